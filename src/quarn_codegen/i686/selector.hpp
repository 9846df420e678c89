// i686 selection of one register-allocated native function: the register policy, the EBP frame,
// the per-function selector state, access to virtual registers, the code at the function's edges,
// and 64-bit values on register pairs.
//
// Every frame is an EBP frame. EAX, ECX and EDX are never allocated: they are the scratch
// registers of the selected code (EAX carries 32-bit values between virtual registers and
// instructions, EDX:EAX 64-bit values). EBX, ESI and EDI hold allocated virtual registers and are
// saved by the function that uses them; ESI (low) with EDI (high) is the one register pair.
//
// Frame, relative to EBP after the prologue:
//   EBP + 8 and up        incoming parameters (an aggregate result's address above them all)
//   EBP + 4               return address
//   EBP + 0               saved EBP
//   EBP - 4 .. - 4·S      saved EBX, ESI, EDI (the used ones, in that order)
//   below                 spill slots in slot order, the saved result address (aggregate return
//                         only), the stack objects in list order, and up to 3 bytes of rounding.
// Items below the saved registers are placed by end offsets e: an item of end offset e lies at
// EBP − (4·S + e).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarn_codegen/x86/encoder.hpp"
#include "quarn_native/mir/native_mir.hpp"
#include "quarn_native/opt/regalloc.hpp"
#include "quarn_object/elf32/object.hpp"

namespace quarn_native::native_select_i686 {

using native_mir::BlockId;
using native_mir::MachineType;
using native_mir::NativeMirBlock;
using native_mir::NativeMirError;
using native_mir::NativeMirFunction;
using native_mir::NativeMirInst;
using native_mir::NativeTerminator;
using native_mir::NativeValue;
using native_mir::RegisterAllocation;
using native_mir::RegisterLocation;
using native_mir::RegisterPolicy;
using native_mir::StackObjectId;
using native_mir::VirtualRegister;

using Status = std::expected<void, NativeMirError>;

// The code of one function may reach 4 MiB.
inline constexpr std::uint64_t kFunctionCodeLimit = 4194304;

// What the refusal of a float value names after "QUARN32 selector does not yet support ".
inline constexpr std::string_view kExplicitFloat = "explicit float, which requires the x86_64 SSE2 selector";

// EBX, ESI, EDI allocatable in that order; the pair ESI (low), EDI (high); nothing clobbered by
// calls; 4-byte registers and pointers.
RegisterPolicy quarn32_register_policy();

// A relocation recorded while selecting one function; `offset` is the position of its 4-byte
// field in the function's code until the driver rebases it to the section.
struct PendingRelocation {
    std::uint32_t offset = 0;
    std::string symbol;
    std::int32_t addend = 0;
    object::RelocationKind kind = object::RelocationKind::Abs32;
    friend bool operator==(const PendingRelocation&, const PendingRelocation&) = default;
};

// The counters of one function, in the order the statistics line prints them.
struct SelectionStatistics {
    std::uint32_t mir = 0;       // native instructions handed to the instruction selector
    std::uint32_t selected = 0;  // machine instructions emitted (encoder operations and raw ones)
    std::uint32_t text = 0;      // bytes of the finished code
    std::uint32_t frame = 0;     // frame_size
    std::uint32_t vregs = 0;     // virtual registers
    std::uint32_t assigned = 0;  // physical registers assigned: 1 per Register, 2 per Pair location
    std::uint32_t spills = 0;    // stack slots of the allocation
    std::uint32_t reloads = 0;   // loads of a virtual register from its spill slot
    std::uint32_t loads = 0;     // memory loads counted by the selector
    std::uint32_t stores = 0;    // memory stores counted by the selector
    std::uint32_t calls = 0;     // calls selected
    std::uint32_t branches = 0;  // jumps emitted for terminators
    friend bool operator==(const SelectionStatistics&, const SelectionStatistics&) = default;
};

// An encoder failure as a selection failure (E_NATIVE_SELECT_I686, the encoder's text).
NativeMirError encode_error(const x86::EncoderError& error);
// `value` narrowed to 32 bits, or "{what} exceeds u32".
std::expected<std::uint32_t, NativeMirError> checked_u32(std::uint64_t value, std::string_view what);
// The SIB scale exponent of a scale of 1, 2, 4 or 8.
std::expected<std::uint8_t, NativeMirError> scale_value(std::uint32_t scale);
// `value` rounded up to the power of two `alignment`, in 32 bits.
std::expected<std::uint32_t, NativeMirError> align_up(std::uint32_t value, std::uint32_t alignment);

// The two halves of a 64-bit value.
enum class WideHalf : std::uint8_t { Low, High };

// The per-function selection state, built after register allocation.
struct Selector {
    x86::Encoder encoder;
    std::vector<x86::Register> saved_registers;
    std::vector<PendingRelocation> relocations;
    std::optional<std::int32_t> sret_slot;
    const NativeMirFunction* function = nullptr;  // borrowed
    RegisterAllocation allocation;
    std::map<BlockId, x86::Label> block_labels;
    std::map<std::uint32_t, std::uint32_t> spill_offsets;          // slot → end offset
    std::map<StackObjectId, std::uint32_t> stack_object_offsets;  // object → end offset
    SelectionStatistics statistics;
    x86::Label epilogue_label;
    std::uint32_t frame_size = 0;
    // The symbol at which the function's code starts: its link name, or the body symbol of an
    // interrupt handler whose name stands at its entry stub. Empty means the link name.
    std::string code_symbol;

    // Lays out the frame of `function` under `allocation` and issues the block labels and the
    // epilogue label; the first failure is returned.
    static std::expected<Selector, NativeMirError> make(const NativeMirFunction& function, RegisterAllocation allocation);

    // Runs one encoder operation: success counts one `selected`, failure is `encode_error`.
    template <class Op, class... Args>
    auto emit(Op op, Args&&... args) {
        auto result = (encoder.*op)(std::forward<Args>(args)...);
        using Value = typename decltype(result)::value_type;
        if (!result) return std::expected<Value, NativeMirError>(std::unexpect, encode_error(result.error()));
        ++statistics.selected;
        if constexpr (std::is_void_v<Value>) {
            return std::expected<Value, NativeMirError>();
        } else {
            return std::expected<Value, NativeMirError>(std::move(*result));
        }
    }
    // One instruction written out by hand, counted as one `selected`.
    Status emit_raw(std::initializer_list<std::uint8_t> instruction);

    // Frame displacements from EBP.
    std::expected<std::int32_t, NativeMirError> spill_displacement(std::uint32_t slot) const;
    std::expected<std::int32_t, NativeMirError> stack_object_displacement(StackObjectId object) const;

    // 32-bit value access: operands and registers into a hardware register, EAX into a register,
    // and EAX normalised to a narrow type.
    Status load_value(const NativeValue& value, x86::Register reg);
    Status load_register(VirtualRegister v, x86::Register reg);
    Status store_register(VirtualRegister v);
    Status extend_or_truncate(MachineType type, bool is_signed);

    // The value of a register defined by exactly one Const, as an unsigned 16-bit number.
    static std::expected<std::uint16_t, NativeMirError> constant_u16(const std::vector<NativeMirBlock>& blocks,
                                                                     VirtualRegister v);

    // The function's edges, emitted in this order: prologue, parameter moves, each block (its
    // label bound by `bind_block`, its instructions, `select_terminator`), epilogue.
    Status emit_prologue();
    Status move_parameters();
    Status bind_block(BlockId block);
    Status select_terminator(const NativeTerminator& terminator);
    Status emit_epilogue();

    // 64-bit values: homes to registers and back.
    Status load_wide(VirtualRegister v, x86::Register low, x86::Register high);
    Status load_wide_value(const NativeValue& value, x86::Register low, x86::Register high);
    Status load_wide_half_value(const NativeValue& value, WideHalf half, x86::Register reg);
    Status store_wide_pair(VirtualRegister v);
    Status copy_wide(VirtualRegister destination, VirtualRegister source);
    Status store_wide_immediate(VirtualRegister destination, std::uint64_t value);

    // One native instruction into machine code; every I64 form goes to the 64-bit entries below.
    Status select_instruction(const NativeMirInst& instruction);
    Status select_call(const NativeMirInst::Call& call);
    Status select_intrinsic(const NativeMirInst::Intrinsic& intrinsic);
    Status select_aggregate_copy(const NativeMirInst::AggregateCopy& copy);

    // The 64-bit instruction kinds, handed over unchanged by the instruction dispatch.
    Status select_wide_const(const NativeMirInst::Const& inst);
    Status select_wide_copy(const NativeMirInst::Copy& inst);
    Status select_wide_load(const NativeMirInst::Load& inst);
    Status select_wide_store(const NativeMirInst::Store& inst);
    Status select_wide_binary(const NativeMirInst::Binary& inst);
    Status select_wide_compare(const NativeMirInst::Compare& inst);
    Status select_wide_unary(const NativeMirInst::Unary& inst);

    // Sequences on the working registers: EDX:EAX left operand and result, EBX:ECX right operand.
    Status emit_wide_multiply();
    Status emit_wide_shift(native_mir::NativeBinaryOp op);
    Status emit_wide_division(native_mir::NativeBinaryOp op);
    Status emit_unsigned_wide_division();
    Status emit_signed_wide_division_prelude();
    Status emit_signed_wide_division_finish();
    Status emit_abs_wide(x86::Register low, x86::Register high);
    Status emit_negate_wide(x86::Register low, x86::Register high);

private:
    explicit Selector(x86::Encoder encoder_) : encoder(std::move(encoder_)) {}

    std::expected<RegisterLocation, NativeMirError> location(VirtualRegister v) const;
    std::expected<x86::Label, NativeMirError> new_label();
    Status bind(x86::Label label);
    x86::Label label_of(BlockId block) const;
    Status move_reg(x86::Register target, x86::Register source);
    std::expected<std::uint32_t, NativeMirError> parameter_size(std::size_t index) const;

    // Pieces of the 32-bit instruction kinds (select.cpp).
    Status load_narrow_operand(const NativeValue& value, MachineType type, x86::Register reg);
    Status sign_extend_operands(MachineType type);
    Status select_binary(const NativeMirInst::Binary& inst);
    Status select_compare(const NativeMirInst::Compare& inst);
    Status select_cast(const NativeMirInst::Cast& inst);
    Status select_symbol_address(VirtualRegister destination, const std::string& symbol);
    Status select_user_syscall(const NativeMirInst::Intrinsic& intrinsic, std::size_t arguments);
    Status select_reload_segments(const NativeMirInst::Intrinsic& intrinsic);
    Status store_destination(const std::optional<VirtualRegister>& destination);
};

}  // namespace quarn_native::native_select_i686
