/*
 * Builds the machine code that wraps an interrupt handler, and the marker names for handlers and
 * their uses. interrupt_class_of supplies the class that select_interrupt_stub needs; the stub is
 * encoded in execution order, from the pushes to iretq, with its own encoder. Its call is tied to
 * the body only by the name from interrupt_body_symbol, so the body must be emitted under that
 * same name.
 */
#include "quarn_codegen/x86_64/interrupt_stubs.hpp"

#include <array>
#include <cstdio>

#include "quarn_ast/text.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::EncodeResult;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

// The fifteen general registers in the stub's push order; the pops run backwards.
constexpr std::array<Register, 15> kSavedOrder = {
    Register::RAX, Register::RBX, Register::RCX, Register::RDX, Register::RBP,
    Register::RSI, Register::RDI, Register::R8,  Register::R9,  Register::R10,
    Register::R11, Register::R12, Register::R13, Register::R14, Register::R15,
};

// Bytes from R11 (the stack pointer after the pushes) to the processor's frame.
constexpr std::int32_t kFrameTop = 15 * 8;

// Reads the low bit of the enum value, so classes with an error code must keep odd values.
bool has_error_code(InterruptClass interrupt_class) { return (static_cast<unsigned>(interrupt_class) & 1u) != 0; }

}  // namespace

std::expected<std::optional<InterruptClass>, NativeMirError> interrupt_class_of(const NativeMirFunction& function) {
    std::optional<InterruptClass> found;
    for (const auto& block : function.blocks) {
        for (const auto& spanned : block.instructions) {
            const auto* definition = spanned.inst.get_if<NativeMirInst::InterruptDefinition>();
            if (definition == nullptr) continue;
            // The scan goes on after the first hit so that a second definition, even in another
            // block, is reported.
            if (found) {
                return std::unexpected(codegen_error("function '" + function.name +
                                                     "' contains duplicate interrupt definition metadata"));
            }
            found = definition->interrupt_class;
        }
    }
    return found;
}

std::expected<SelectedInterruptStub, NativeMirError> select_interrupt_stub(const NativeMirFunction& function,
                                                                           InterruptClass interrupt_class) {
    // This flag steers the address passed in RAX, the load of RDX and the final stack adjustment;
    // the three must agree, or iretq would read the wrong words.
    const bool error_code = has_error_code(interrupt_class);
    Encoder e = Encoder::make(kInterruptStubLimit);
    // Runs the steps in order; the first encoder failure ends the stub.
    const auto run = [&](auto&&... steps) -> EncodeResult {
        // A default EncodeResult counts as success, so the first step runs. The fold goes from
        // left to right, and after a failure it passes the same error on without calling the later
        // steps.
        EncodeResult result;
        ((result = result ? steps() : result), ...);
        return result;
    };

    EncodeResult saved;
    // RAX, pushed first, ends at offset 112 and R15 at 0, which makes the 120 bytes of kFrameTop.
    // From here on the stub may use these registers freely.
    for (Register reg : kSavedOrder) {
        if (saved = e.push(reg); !saved) return std::unexpected(encode_error(saved.error()));
    }
    // R11 keeps the stack pointer of the saved registers; the body runs on a 16-aligned stack
    // with that pointer at [rsp].
    auto setup = run([&] { return e.mov_reg(Register::R11, Register::RSP, OperandWidth::Qword); },
                     [&] { return e.mov_imm64(Register::R10, static_cast<std::uint64_t>(-16)); },
                     [&] { return e.binary_reg(0x20, 0x21, Register::RSP, Register::R10, OperandWidth::Qword); },
                     [&] { return e.sub_imm32(Register::RSP, 16); },
                     [&] { return e.mov_base_disp32_from_reg(Register::RSP, 0, Register::R11, OperandWidth::Qword); },
                     // RAX: the saved RIP, above the error code when there is one.
                     [&] { return e.lea_base_disp32(Register::RAX, Register::R11, kFrameTop + (error_code ? 8 : 0)); });
    if (!setup) return std::unexpected(encode_error(setup.error()));
    // The error code lies at offset 120, just below the saved RIP at 128. It is read through R11
    // because RSP has already been aligned.
    if (error_code) {
        auto loaded = e.mov_reg_from_base_disp32(Register::RDX, Register::R11, kFrameTop, OperandWidth::Qword);
        if (!loaded) return std::unexpected(encode_error(loaded.error()));
    }
    auto field = e.call_relative_placeholder();
    if (!field) return std::unexpected(encode_error(field.error()));
    if (*field > 0xFFFFFFFFu) return std::unexpected(codegen_error("interrupt body relocation exceeds u32"));

    // The body may have changed R11, so the pointer is read back from the slot at [rsp]. Alignment
    // dropped an unknown number of bytes, so RSP cannot be restored by a fixed addition.
    auto restore = run([&] { return e.mov_reg_from_base_disp32(Register::R11, Register::RSP, 0, OperandWidth::Qword); },
                       [&] { return e.mov_reg(Register::RSP, Register::R11, OperandWidth::Qword); });
    if (!restore) return std::unexpected(encode_error(restore.error()));
    for (auto it = kSavedOrder.rbegin(); it != kSavedOrder.rend(); ++it) {
        if (auto popped = e.pop(*it); !popped) return std::unexpected(encode_error(popped.error()));
    }
    // iretq expects RIP on top of the stack and does not remove an error code. The add changes the
    // flags, but iretq reloads them from the frame.
    if (error_code) {
        if (auto dropped = e.add_imm32(Register::RSP, 8); !dropped) return std::unexpected(encode_error(dropped.error()));
    }
    if (auto returned = e.iretq(); !returned) return std::unexpected(encode_error(returned.error()));

    SelectedInterruptStub stub;
    stub.code = std::move(e).take_bytes();
    stub.relocations.push_back(NativeRelocation{interrupt_body_symbol(function.name), static_cast<std::uint32_t>(*field),
                                                NativeRelocation::kPcRelative});
    return stub;
}

std::string interrupt_body_symbol(const std::string& function_name) {
    return "__quarn_interrupt_" + function_name + "_body";
}

std::string interrupt_definition_marker(InterruptClass interrupt_class, const std::string& function_name) {
    return "__quarn_interrupt:def:" + std::string(quarn_ast::surface(interrupt_class)) + ":" + function_name;
}

std::string interrupt_use_marker(std::uint8_t vector, InterruptClass interrupt_class, const std::string& symbol) {
    // Three digits and the terminator fit, as a vector is at most 255; vector 14 gives "014".
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(vector));
    return "__quarn_interrupt:use:" + std::string(digits) + ":" + std::string(quarn_ast::surface(interrupt_class)) + ":" +
           symbol;
}

// Adds to the set without clearing it, so one set can gather several functions; equal uses merge
// into one marker.
void collect_interrupt_use_markers(const NativeMirFunction& function, std::set<std::string>& markers) {
    for (const auto& block : function.blocks) {
        for (const auto& spanned : block.instructions) {
            if (const auto* use = spanned.inst.get_if<NativeMirInst::InterruptAddress>()) {
                markers.insert(interrupt_use_marker(use->vector, use->interrupt_class, use->symbol));
            }
        }
    }
}

}  // namespace quarn_native::native_select_x86_64
