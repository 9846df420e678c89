/*
 * Lowers float arithmetic, negation and comparison to instructions emitted through the Selector.
 * Arithmetic and comparison share a path: float_width picks the width, operands_into_xmm brings
 * both bit patterns into XMM0 and XMM1, the operation runs, and the result goes through RAX to the
 * destination. Negation stays in general registers. A failed step ends the sequence and returns
 * its error, with earlier instructions already emitted.
 */
#include "quarn_codegen/x86_64/float.hpp"

#include <optional>
#include <stdexcept>

namespace quarn_native::native_select_x86_64 {

using x86_64::Condition;
using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

// The scalar SSE opcode of an arithmetic operator (58 ADD, 5C SUB, 59 MUL, 5E DIV).
std::optional<std::uint8_t> sse_opcode(NativeBinaryOp op) {
    // Both divisions share 5E, as SSE has no signed and unsigned variants; nullopt becomes an
    // error in select_float_binary.
    switch (op) {
        case NativeBinaryOp::Add: return 0x58;
        case NativeBinaryOp::Sub: return 0x5C;
        case NativeBinaryOp::Mul: return 0x59;
        case NativeBinaryOp::SignedDiv:
        case NativeBinaryOp::UnsignedDiv: return 0x5E;
        default: return std::nullopt;
    }
}

// How a comparison reads the flags of UCOMIS: the condition into AL, and, for the tests that an
// unordered pair (ZF = PF = CF = 1) would pass by mistake, the parity condition into CL combined
// into AL by AND (parity clear required) or OR (parity set accepted).
struct FloatTest {
    Condition condition;
    // Empty when the main condition is already false for an unordered pair.
    std::optional<Condition> parity;
    bool combine_with_or = false;
};

FloatTest float_test(NativeCompareOp op) {
    using C = NativeCompareOp;
    // UCOMIS sets CF when left is less, ZF when equal and neither when greater. An unordered pair
    // sets both, so E, B and BE need the parity guard while A and AE fail by themselves. Equal
    // with a NaN: E gives 1, NP gives 0, AND gives 0. NotEqual with a NaN: NE gives 0, P gives 1,
    // OR gives 1.
    switch (op) {
        case C::Equal: return {Condition::E, Condition::NP, false};
        case C::NotEqual: return {Condition::NE, Condition::P, true};
        case C::SignedLess:
        case C::UnsignedLess: return {Condition::B, Condition::NP, false};
        case C::SignedLessEqual:
        case C::UnsignedLessEqual: return {Condition::BE, Condition::NP, false};
        case C::SignedGreater:
        case C::UnsignedGreater: return {Condition::A, std::nullopt, false};
        case C::SignedGreaterEqual:
        case C::UnsignedGreaterEqual: return {Condition::AE, std::nullopt, false};
    }
    throw std::logic_error("x86-64 selector: unknown comparison");
}

OperandWidth float_width(MachineType type) {
    if (type == MachineType::F32) return OperandWidth::Dword;
    if (type == MachineType::F64) return OperandWidth::Qword;
    throw std::logic_error("x86-64 selector: scalar SSE form of a non-float type");
}

// left into RAX, right into R11, then into XMM0 and XMM1.
Selector::Status operands_into_xmm(Selector& s, const NativeValue& left, const NativeValue& right, OperandWidth width) {
    if (const auto* immediate = left.get_if<NativeValue::Immediate>()) {
        if (auto r = s.emit_immediate(Register::RAX, immediate->value); !r) return r;
    } else if (auto r = s.load_register(*left.as_register(), Register::RAX); !r) {
        return r;
    }
    // The left bits wait in RAX during this load, so it must not disturb RAX.
    if (auto r = s.load_value(right); !r) return r;
    if (auto r = s.emit([width](Encoder& e) { return e.mov_xmm_from_gpr(0, Register::RAX, width); }); !r) return r;
    return s.emit([width](Encoder& e) { return e.mov_xmm_from_gpr(1, Register::R11, width); });
}

}  // namespace

Selector::Status select_float_binary(Selector& s, VirtualRegister destination, NativeBinaryOp op,
                                     const NativeValue& left, const NativeValue& right, MachineType type) {
    const OperandWidth width = float_width(type);
    if (auto r = operands_into_xmm(s, left, right, width); !r) return r;
    const auto opcode = sse_opcode(op);
    if (!opcode) return std::unexpected(codegen_error("unsupported scalar SSE arithmetic operation"));
    const std::uint8_t code = *opcode;
    // XMM0 is both left operand and result, so Sub computes XMM0 - XMM1.
    if (auto r = s.emit([code, width](Encoder& e) { return e.sse_scalar(code, 0, 1, width); }); !r) return r;
    if (auto r = s.emit([width](Encoder& e) { return e.mov_gpr_from_xmm(Register::RAX, 0, width); }); !r) return r;
    if (auto r = s.normalize(Register::RAX, type); !r) return r;
    return s.store_register(destination, Register::RAX);
}

Selector::Status negate_float_in_rax(Selector& s, MachineType type) {
    if (float_width(type) == OperandWidth::Dword) {
        // A 32-bit XOR also clears the upper half of RAX, so the F32 stays zero-extended: 1.0,
        // 0x3F800000, becomes 0xBF800000.
        constexpr auto kSign32 = static_cast<std::int32_t>(0x80000000u);
        return s.emit([](Encoder& e) { return e.alu_reg_imm(Register::RAX, kSign32, OperandWidth::Dword, 6); });
    }
    // A Qword XOR sign-extends its 32-bit immediate, so 0x80000000 would flip bits 31 to 63; the
    // full mask needs R11, whose old value is lost.
    if (auto r = s.emit([](Encoder& e) { return e.mov_imm64(Register::R11, 0x8000000000000000ull); }); !r) return r;
    return s.emit([](Encoder& e) { return e.binary_reg(0x30, 0x31, Register::RAX, Register::R11, OperandWidth::Qword); });
}

Selector::Status select_float_compare(Selector& s, VirtualRegister destination, NativeCompareOp op,
                                      const NativeValue& left, const NativeValue& right, MachineType type) {
    const OperandWidth width = float_width(type);
    if (auto r = operands_into_xmm(s, left, right, width); !r) return r;
    if (auto r = s.emit([width](Encoder& e) { return e.ucomis(0, 1, width); }); !r) return r;
    const FloatTest test = float_test(op);
    const Condition condition = test.condition;
    if (auto r = s.emit([condition](Encoder& e) { return e.setcc(condition, Register::RAX); }); !r) return r;
    if (test.parity) {
        const Condition parity = *test.parity;
        // SETcc leaves the flags alone, so this still reads the UCOMIS result.
        if (auto r = s.emit([parity](Encoder& e) { return e.setcc(parity, Register::RCX); }); !r) return r;
        // or al, cl (08 C8) or and al, cl (20 C8).
        const std::uint8_t opcode = test.combine_with_or ? 0x08 : 0x20;
        const std::uint8_t full = test.combine_with_or ? 0x09 : 0x21;
        if (auto r = s.emit([opcode, full](Encoder& e) {
                return e.binary_reg(opcode, full, Register::RAX, Register::RCX, OperandWidth::Byte);
            });
            !r) {
            return r;
        }
    }
    // Only AL was written since the operands were loaded; the rest of RAX still holds left operand
    // bits and must be cleared.
    if (auto r = s.emit([](Encoder& e) { return e.movzx_byte_to_qword(Register::RAX, Register::RAX); }); !r) return r;
    return s.store_register(destination, Register::RAX);
}

}  // namespace quarn_native::native_select_x86_64
