// The shared state of the x86-64 instruction selector: the Selector of one function, the
// per-function result, the relocation record, the code-generation statistics, the operand width
// of each machine type, and the two ways the selector makes its errors.
//
// Every machine instruction the selector writes goes through `Selector::emit`, which runs one
// encoder operation, counts it in `statistics.selected` when it succeeded and turns an encoder
// failure into the selector's error. A failing operation writes nothing, so the code buffer is a
// sequence of whole instructions after any failure.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarn_codegen/x86_64/encoder.hpp"
#include "quarn_native/mir/native_mir.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_native/opt/regalloc.hpp"

namespace quarn_native::native_select_x86_64 {

using native_mir::BlockId;
using native_mir::MachineType;
using native_mir::NativeMirError;
using native_mir::NativeMirFunction;
using native_mir::RegisterAllocation;
using native_mir::NativeBinaryOp;
using native_mir::NativeCompareOp;
using native_mir::NativeMirBlock;
using native_mir::NativeMirInst;
using native_mir::NativeUnaryOp;
using native_mir::NativeValue;
using native_mir::RegisterLocation;
using native_mir::StackObjectId;
using native_mir::VirtualRegister;

inline constexpr std::string_view kSelectErrorCode = "E_NATIVE_SELECT_X86_64";
inline constexpr std::string_view kUnsupportedErrorCode = "E_NATIVE_MIR_UNSUPPORTED";

// Code-generation counters of one function, or of a whole object (sums, except `frame_max`,
// which is the largest frame). Named in the statistics line as mir, selected, text, frame-max,
// vregs, assigned, spills, reloads, loads, stores, calls, branches.
struct CodegenStatistics {
    std::uint32_t mir = 0;        // native instructions consumed (a fused pair counts 2)
    std::uint32_t selected = 0;   // machine instructions emitted
    std::uint32_t text = 0;       // code bytes of the function
    std::uint32_t frame_max = 0;  // frame size
    std::uint32_t vregs = 0;      // virtual registers
    std::uint32_t assigned = 0;   // virtual registers placed in a physical register
    std::uint32_t spills = 0;     // spill slots
    std::uint32_t reloads = 0;    // loads of spilled virtual registers
    std::uint32_t loads = 0;      // memory loads
    std::uint32_t stores = 0;     // memory stores
    std::uint32_t calls = 0;      // calls emitted
    std::uint32_t branches = 0;   // jumps and conditional jumps emitted

    bool operator==(const CodegenStatistics&) const = default;
};

// Adds `part` into `total`: every counter summed, checked against u32 ("native codegen statistic
// exceeds u32"), `frame_max` by maximum. On failure `total` is unchanged.
std::expected<void, NativeMirError> add_statistics(CodegenStatistics& total,
                                                   const CodegenStatistics& part);

// One reference from selected code to a symbol, at the 4-byte field `offset` of the function's
// code (or a stub). Both kinds become RELA relocations with addend -4.
struct NativeRelocation {
    static constexpr std::uint8_t kPcRelative = 0;  // R_X86_64_PC32 (2)
    static constexpr std::uint8_t kCall = 1;        // R_X86_64_PLT32 (4)

    std::string symbol;
    std::uint32_t offset = 0;
    std::uint8_t kind = kPcRelative;

    // The ELF relocation type: 2 * kind + 2.
    std::uint32_t elf_type() const { return 2u * kind + 2u; }

    bool operator==(const NativeRelocation&) const = default;
};

// The result of selecting one function.
struct SelectedNativeFunction {
    std::string name;
    std::vector<std::uint8_t> code;
    std::vector<NativeRelocation> relocations;
    CodegenStatistics statistics;

    bool operator==(const SelectedNativeFunction&) const = default;
};

// A jump whose displacement field waits for a block's offset.
struct BlockFixup {
    std::uint64_t field = 0;
    BlockId target;

    bool operator==(const BlockFixup&) const = default;
};

// Code limit of one function.
inline constexpr std::uint64_t kFunctionCodeLimit = 0x400000;

// The state of selecting one function, made after register allocation.
struct Selector {
    x86_64::Encoder encoder = x86_64::Encoder::make(kFunctionCodeLimit);
    // Callee-saved registers to preserve, in push order.
    std::vector<x86_64::Register> saved_registers;
    std::vector<BlockFixup> block_fixups;
    // Displacement fields of the jumps to the epilogue.
    std::vector<std::uint64_t> return_fixups;
    std::vector<NativeRelocation> relocations;
    // RBP displacement of the slot that keeps the hidden result pointer.
    std::optional<std::int32_t> hidden_result_slot;
    target::TargetSpec target;
    const NativeMirFunction* function = nullptr;  // borrowed for the selector's life
    RegisterAllocation allocation;
    // End offset of each stack object below RBP.
    std::map<StackObjectId, std::uint32_t> stack_object_offsets;
    // Code offset of each selected block.
    std::map<BlockId, std::uint64_t> block_offsets;
    CodegenStatistics statistics;
    std::uint32_t frame_size = 0;

    // A selector for `function` (which must outlive it), with an empty encoder of the function
    // code limit (4096 bytes reserved).
    static Selector make(const target::TargetSpec& target, const NativeMirFunction& function,
                         RegisterAllocation allocation);

    // Runs one encoder operation (a callable taking the encoder and returning
    // std::expected<T, EncodeError>, such as one form or a short sequence): on success counts
    // one selected instruction and returns the operation's value; on failure returns
    // encode_error of it and counts nothing.
    template <class Op>
        requires std::invocable<Op&, x86_64::Encoder&>
    auto emit(Op&& op)
        -> std::expected<typename std::invoke_result_t<Op&, x86_64::Encoder&>::value_type,
                         NativeMirError>;

    using Status = std::expected<void, NativeMirError>;

    // --- Frame (frame.cpp) ---
    // A selector whose frame is laid out: `saved` are the callee-saved registers in push order
    // (`saved_registers` of the allocation). Fails on a frame that does not fit the limits.
    static std::expected<Selector, NativeMirError> make(const target::TargetSpec& target,
                                                        const NativeMirFunction& function,
                                                        RegisterAllocation allocation,
                                                        std::vector<x86_64::Register> saved);
    // RBP displacement of a stack object (its end offset below the saved registers).
    std::expected<std::int32_t, NativeMirError> stack_object_displacement(StackObjectId object) const;
    // push rbp; mov rbp, rsp; the saved pushes; sub rsp, frame.
    Status emit_prologue();
    // add rsp, frame; the saved pops in reverse; pop rbp; ret.
    Status emit_epilogue();

    // --- Virtual-register access (registers.cpp) ---
    Status load_register(VirtualRegister reg, x86_64::Register destination);
    Status store_register(VirtualRegister reg, x86_64::Register source);
    // The operand's value in R11.
    Status load_value(const NativeValue& operand);
    Status emit_immediate(x86_64::Register destination, std::uint64_t value);
    // The register holding the operand: its own register, or `scratch` after a load.
    std::expected<x86_64::Register, NativeMirError> comparison_register(const NativeValue& operand,
                                                                        x86_64::Register scratch);
    // Clears the bits above the type's width (Bool and I8 only in RAX; I16 clobbers RCX).
    Status normalize(x86_64::Register reg, MachineType type);
    // The allocated location of a virtual register.
    std::expected<RegisterLocation, NativeMirError> location_of(VirtualRegister reg) const;
    // The register an instruction writes its result to: the destination's own register, or RAX
    // when it is spilled (the caller then ends with `finish_destination`).
    std::expected<x86_64::Register, NativeMirError> destination_register(VirtualRegister reg) const;
    // Stores RAX into a spilled destination; nothing for a register destination.
    Status finish_destination(VirtualRegister reg, x86_64::Register computed);

    // --- Parameter moves (parameters.cpp) ---
    Status move_parameters();
    // Parameters of a C function with F32/F64 parameters: delivered with the C conventions.
    Status move_c_float_parameters();

    // --- Instructions (instructions.cpp, integer.cpp) ---
    Status select_instruction(const NativeMirInst& inst);
    Status select_unsigned_load_widening_cast(VirtualRegister destination, VirtualRegister address,
                                              MachineType type);
    Status select_binary(VirtualRegister destination, NativeBinaryOp op, const NativeValue& left,
                         const NativeValue& right, MachineType type);
    Status select_unary(VirtualRegister destination, NativeUnaryOp op, const NativeValue& value,
                        MachineType type);
    Status select_compare(VirtualRegister destination, NativeCompareOp op, const NativeValue& left,
                          const NativeValue& right, MachineType type);
    // mov ecx, n; shl reg, cl; mov ecx, n; shr/sar reg, cl (all Qword; clobbers RCX).
    Status shift_pair(x86_64::Register reg, std::uint32_t amount, x86_64::ShiftKind kind);

    // --- Blocks (blocks.cpp) ---
    // Selects the whole function: prologue, parameter moves, blocks, epilogue, patching and
    // statistics. The selector is consumed.
    std::expected<SelectedNativeFunction, NativeMirError> select() &&;

private:
    // lea d, [rip+0] with a PC-relative relocation of `symbol` at its displacement field.
    Status select_symbol_address(VirtualRegister destination, const std::string& symbol);
    // The register holding a load address: its own register, or R11 after a reload.
    std::expected<x86_64::Register, NativeMirError> address_base(VirtualRegister address);
    // Chunks of 8, 4, 2 and 1 bytes from [rax+o] to [r11+o] through R10, or zeros from RAX.
    Status copy_chunks(std::uint32_t bytes, bool zero);
    Status select_branch(const NativeMirBlock& block, const std::optional<BlockId>& next,
                         const native_mir::NativeMirInst::Compare* fused);
    Status branch_pattern(x86_64::Condition condition, BlockId then_block, BlockId else_block,
                          const std::optional<BlockId>& next);
    Status jump_to_block(BlockId target);
    Status select_terminator(const NativeMirBlock& block, const std::optional<BlockId>& next,
                             const native_mir::NativeMirInst::Compare* fused);
};

// Operand width of a machine type: Bool and I8 Byte, I16 Word, I32 and F32 Dword, I64, F64 and
// Pointer Qword.
x86_64::OperandWidth operand_width(MachineType type);

// A selector error with a fixed message and the code E_NATIVE_SELECT_X86_64.
NativeMirError codegen_error(std::string_view message);
// An encoder failure as a selector error: its display text, E_NATIVE_SELECT_X86_64.
NativeMirError encode_error(const x86_64::EncodeError& error);
// A feature the selector does not implement: "QUARN64 selector does not yet support {feature}",
// E_NATIVE_MIR_UNSUPPORTED.
NativeMirError unsupported(std::string_view feature);

template <class Op>
    requires std::invocable<Op&, x86_64::Encoder&>
auto Selector::emit(Op&& op)
    -> std::expected<typename std::invoke_result_t<Op&, x86_64::Encoder&>::value_type,
                     NativeMirError> {
    auto result = std::invoke(op, encoder);
    if (!result) return std::unexpected(encode_error(result.error()));
    // The code limit keeps the count far below 2^32 (every instruction is at least one byte).
    ++statistics.selected;
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace quarn_native::native_select_x86_64
