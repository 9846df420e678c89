/*
 * Emits the x86-64 code for integer operators and comparisons. The left operand goes to a working
 * register, mostly RAX, and the right one becomes an immediate or goes to R11; then the operation
 * runs at the operand width and the result is stored to its destination. Binary operations and
 * comparisons on F32 and F64 branch off to the float functions at the start. Shifts also overwrite
 * RCX and divisions RDX. The destination is written last, so it may share its place with an
 * operand.
 */
#include "quarn_codegen/x86_64/integer.hpp"

#include <stdexcept>

#include "quarn_codegen/x86_64/float.hpp"
#include "quarn_codegen/x86_64/registers.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Condition;
using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;
using x86_64::ShiftKind;
using Op = NativeBinaryOp;

namespace {

bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

bool is_division(Op op) {
    return op == Op::SignedDiv || op == Op::UnsignedDiv || op == Op::SignedRem || op == Op::UnsignedRem;
}

// The ALU pair (byte opcode, full opcode) and the immediate digit of the plain operators.
struct AluForm {
    // byte_opcode serves 8-bit operands and full_opcode, one higher, the 16-, 32- and 64-bit ones.
    // digit selects the operation in the ModRM byte of the immediate form and equals byte_opcode /
    // 8: for Sub, 0x28 / 8 = 5.
    std::uint8_t byte_opcode;
    std::uint8_t full_opcode;
    std::uint8_t digit;
};
std::optional<AluForm> alu_form(Op op) {
    switch (op) {
        case Op::Add: return AluForm{0x00, 0x01, 0};
        case Op::Sub: return AluForm{0x28, 0x29, 5};
        case Op::BitAnd: return AluForm{0x20, 0x21, 4};
        case Op::BitOr: return AluForm{0x08, 0x09, 1};
        case Op::BitXor: return AluForm{0x30, 0x31, 6};
        // Multiplication, shifts and divisions have no such form; select_binary takes the empty
        // result as the sign to test for them.
        default: return std::nullopt;
    }
}

}  // namespace

// Signed and unsigned orders read different flags after the same cmp. With 0xFF and 1 compared as
// bytes, L holds because -1 < 1, while B does not because 255 > 1. Equality needs no such split.
Condition condition_of(NativeCompareOp op) {
    using C = NativeCompareOp;
    switch (op) {
        case C::Equal: return Condition::E;
        case C::NotEqual: return Condition::NE;
        case C::SignedLess: return Condition::L;
        case C::SignedLessEqual: return Condition::LE;
        case C::SignedGreater: return Condition::G;
        case C::SignedGreaterEqual: return Condition::GE;
        case C::UnsignedLess: return Condition::B;
        case C::UnsignedLessEqual: return Condition::BE;
        case C::UnsignedGreater: return Condition::A;
        case C::UnsignedGreaterEqual: return Condition::AE;
    }
    throw std::logic_error("x86-64 selector: unknown comparison");
}

Selector::Status Selector::select_binary(VirtualRegister destination, NativeBinaryOp op, const NativeValue& left,
                                         const NativeValue& right, MachineType type) {
    if (is_float(type)) return select_float_binary(*this, destination, op, left, right, type);
    const OperandWidth width = operand_width(type);

    // 1. The working register: in place for 64-bit operations whose destination and left operand
    //    share a register, RAX otherwise.
    Register work = Register::RAX;
    bool in_place = false;
    // Division is left out because the processor fixes its dividend and results to RDX and RAX.
    if ((type == MachineType::I64 || type == MachineType::Pointer) && !is_division(op)) {
        auto target_location = location_of(destination);
        if (!target_location) return std::unexpected(target_location.error());
        if (const auto left_register = left.as_register()) {
            auto left_location = location_of(*left_register);
            if (!left_location) return std::unexpected(left_location.error());
            const auto* d = target_location->get_if<RegisterLocation::Register>();
            const auto* l = left_location->get_if<RegisterLocation::Register>();
            if (d && l && d->reg == l->reg) {
                work = static_cast<Register>(d->reg);
                in_place = true;
            }
        }
    }
    // Here the destination may share a register with the right operand, as in x = a - x. Computing
    // in RAX keeps x intact until step 3 has read it.
    if (!in_place) {
        if (const auto* immediate = left.get_if<NativeValue::Immediate>()) {
            if (auto r = emit_immediate(Register::RAX, immediate->value); !r) return r;
        } else if (auto r = load_register(*left.as_register(), Register::RAX); !r) {
            return r;
        }
    }

    // 2. The immediate forms.
    bool done = false;
    if (const auto* immediate = right.get_if<NativeValue::Immediate>()) {
        // The processor sign-extends a 32-bit immediate for Qword operands, so a 64-bit constant
        // such as 0x80000000 has no immediate form. If immediate_u32 returns nothing, done stays
        // false and step 3 takes the constant through R11; constant shift counts and divisors go
        // that way too.
        const auto imm = immediate_u32(immediate->value, type);
        if (imm) {
            const auto value = static_cast<std::int32_t>(*imm);
            if (const auto form = alu_form(op)) {
                const std::uint8_t digit = form->digit;
                if (auto r = emit([&](Encoder& e) { return e.alu_reg_imm(work, value, width, digit); }); !r) return r;
                done = true;
            } else if (op == Op::Mul && width != OperandWidth::Byte) {
                // The immediate form of imul has no 8-bit variant, so Byte products are left to
                // step 3.
                if (auto r = emit([&](Encoder& e) { return e.imul_reg_imm32(work, work, value, width); }); !r) return r;
                done = true;
            }
        }
    }

    // 3. The register forms, with the right operand in R11.
    if (!done) {
        if (auto r = load_value(right); !r) return r;
        if (const auto form = alu_form(op)) {
            if (auto r = emit([&](Encoder& e) {
                    return e.binary_reg(form->byte_opcode, form->full_opcode, work, Register::R11, width);
                });
                !r) {
                return r;
            }
        } else if (op == Op::Mul) {
            if (auto r = emit([&](Encoder& e) { return e.imul_reg(work, Register::R11, width); }); !r) return r;
        } else if (op == Op::ShiftLeft || op == Op::SignedShiftRight || op == Op::UnsignedShiftRight) {
            // Sar takes the sign from the top bit of the operand width, not from bit 63, so
            // canonical values need no sign extension first: the I32 value 0xFFFFFFF8 (-8) shifted
            // right by 1 gives 0xFFFFFFFC (-4).
            const ShiftKind kind = op == Op::ShiftLeft         ? ShiftKind::Shl
                                   : op == Op::SignedShiftRight ? ShiftKind::Sar
                                                                : ShiftKind::Shr;
            // x86 takes a variable count from CL alone and uses its low 5 bits, or 6 for Qword, so
            // a count of 33 shifts an I32 by 1.
            if (auto r = emit([](Encoder& e) { return e.mov_reg(Register::RCX, Register::R11, OperandWidth::Qword); }); !r) {
                return r;
            }
            if (auto r = emit([&](Encoder& e) { return e.shift_reg_by_cl(work, kind, width); }); !r) return r;
        } else {
            // 4. Division of RDX:RAX (or EDX:EAX) by R11.
            const bool is_signed = op == Op::SignedDiv || op == Op::SignedRem;
            // The upper half of a signed dividend must repeat its sign. For -7 / 2 as I32, EAX is
            // 0xFFFFFFF9 and cdq sets EDX to 0xFFFFFFFF; idiv then leaves -3 in EAX and the
            // remainder -1 in EDX.
            if (is_signed) {
                Status extended;
                if (width == OperandWidth::Dword) {
                    extended = emit([](Encoder& e) { return e.cdq(); });
                } else if (width == OperandWidth::Qword) {
                    extended = emit([](Encoder& e) { return e.cqo(); });
                } else {
                    return std::unexpected(codegen_error("narrow native MIR division must be legalized before selection"));
                }
                if (!extended) return extended;
            } else if (auto r = emit([](Encoder& e) {
                           // An unsigned dividend needs a zero upper half, or leftovers in RDX
                           // would count as part of the number. The 32-bit xor clears all of RDX.
                           return e.binary_reg(0x30, 0x31, Register::RDX, Register::RDX, OperandWidth::Dword);
                       });
                       !r) {
                return r;
            }
            if (auto r = emit([&](Encoder& e) { return e.div_reg(Register::R11, is_signed, width); }); !r) return r;
            // The remainder arrives in RDX, but step 5 reads the working register, which is RAX
            // for every division.
            if (op == Op::SignedRem || op == Op::UnsignedRem) {
                if (auto r = emit([](Encoder& e) { return e.mov_reg(Register::RAX, Register::RDX, OperandWidth::Qword); }); !r) {
                    return r;
                }
            }
        }
    }

    // 5. Canonical form, then the destination.
    if (auto r = normalize(work, type); !r) return r;
    return store_register(destination, work);
}

Selector::Status Selector::select_unary(VirtualRegister destination, NativeUnaryOp op, const NativeValue& value,
                                        MachineType type) {
    if (const auto* immediate = value.get_if<NativeValue::Immediate>()) {
        if (auto r = emit_immediate(Register::RAX, immediate->value); !r) return r;
    } else if (auto r = load_register(*value.as_register(), Register::RAX); !r) {
        return r;
    }
    const OperandWidth width = operand_width(type);
    switch (op) {
        case NativeUnaryOp::BoolNot:
            // The test covers all 64 bits and so relies on canonical input: stray upper bits would
            // make a false value read as true. setcc writes AL alone, and movzx then clears the
            // rest, giving exactly 0 or 1.
            if (auto r = emit([](Encoder& e) { return e.test_reg(Register::RAX, Register::RAX, OperandWidth::Qword); }); !r) return r;
            if (auto r = emit([](Encoder& e) { return e.setcc(Condition::E, Register::RAX); }); !r) return r;
            if (auto r = emit([](Encoder& e) { return e.movzx_byte_to_qword(Register::RAX, Register::RAX); }); !r) return r;
            break;
        case NativeUnaryOp::BitNot:
            if (auto r = emit([width](Encoder& e) { return e.not_reg(Register::RAX, width); }); !r) return r;
            break;
        case NativeUnaryOp::Negate:
            // A float is negated from its bit pattern in RAX, since neg would treat that pattern
            // as an integer.
            if (is_float(type)) {
                if (auto r = negate_float_in_rax(*this, type); !r) return r;
            } else if (auto r = emit([width](Encoder& e) { return e.neg_reg(Register::RAX, width); }); !r) {
                return r;
            }
            break;
    }
    if (auto r = normalize(Register::RAX, type); !r) return r;
    return store_register(destination, Register::RAX);
}

// The type is that of the operands; the result is 0 or 1 whatever it is, which is why no normalize
// follows.
Selector::Status Selector::select_compare(VirtualRegister destination, NativeCompareOp op, const NativeValue& left,
                                          const NativeValue& right, MachineType type) {
    if (is_float(type)) return select_float_compare(*this, destination, op, left, right, type);
    if (const auto* immediate = left.get_if<NativeValue::Immediate>()) {
        if (auto r = emit_immediate(Register::RAX, immediate->value); !r) return r;
    } else if (auto r = load_register(*left.as_register(), Register::RAX); !r) {
        return r;
    }
    const OperandWidth width = operand_width(type);
    std::optional<std::uint32_t> imm;
    if (const auto* immediate = right.get_if<NativeValue::Immediate>()) imm = immediate_u32(immediate->value, type);
    if (imm) {
        const auto value = static_cast<std::int32_t>(*imm);
        // Digit 7 selects cmp, as 0x38 / 8 = 7. It sets the flags like a subtraction but leaves
        // RAX unchanged.
        if (auto r = emit([&](Encoder& e) { return e.alu_reg_imm(Register::RAX, value, width, 7); }); !r) return r;
    } else {
        if (auto r = load_value(right); !r) return r;
        if (auto r = emit([&](Encoder& e) { return e.binary_reg(0x38, 0x39, Register::RAX, Register::R11, width); }); !r) {
            return r;
        }
    }
    // No instruction that changes the flags may be emitted between the cmp above and the setcc
    // below.
    const Condition condition = condition_of(op);
    if (auto r = emit([condition](Encoder& e) { return e.setcc(condition, Register::RAX); }); !r) return r;
    if (auto r = emit([](Encoder& e) { return e.movzx_byte_to_qword(Register::RAX, Register::RAX); }); !r) return r;
    return store_register(destination, Register::RAX);
}

// Shifts left and then back by the same amount, so the low 64 - amount bits are extended by sign
// with Sar or by zeros with Shr. With amount 48, 0x8001 becomes 0xFFFFFFFFFFFF8001 or 0x8001. The
// amount must be below 64, because the processor uses just 6 bits of the count. RCX is
// overwritten, so reg must be another register.
Selector::Status Selector::shift_pair(Register reg, std::uint32_t amount, ShiftKind kind) {
    if (auto r = emit_immediate(Register::RCX, amount); !r) return r;
    if (auto r = emit([reg](Encoder& e) { return e.shift_reg_by_cl(reg, ShiftKind::Shl, OperandWidth::Qword); }); !r) return r;
    if (auto r = emit_immediate(Register::RCX, amount); !r) return r;
    return emit([reg, kind](Encoder& e) { return e.shift_reg_by_cl(reg, kind, OperandWidth::Qword); });
}

}  // namespace quarn_native::native_select_x86_64
