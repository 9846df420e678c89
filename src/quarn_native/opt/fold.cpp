// Block constant folding. Per instruction: substitute known registers into Binary and Compare
// operands, evaluate, forget the written register, and either record the new constant or try the
// algebraic simplification of a Binary. After the last instruction a Branch on a known register
// becomes a Jump.
#include "quarn_native/opt/fold.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "quarn_hir/analysis/integer_arithmetic.hpp"
#include "quarn_native/mir/liveness.hpp"

namespace quarn_native::native_mir {
namespace {

using Inst = NativeMirInst;
namespace integers = quarn_hir::integer_semantics;

// The type whose width governs an integer operation: a Pointer of a 4-byte project is an I32.
MachineType width_type(MachineType type, std::uint8_t pointer_bytes) {
    return type == MachineType::Pointer && pointer_bytes == 4 ? MachineType::I32 : type;
}

bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

// The width in bits at which the integer primitives compute an operation of `type` (already
// mapped through width_type): 8, 16 or 32 for I8, I16 and I32, and 64 for the types whose
// operations use the whole register (I64, a Pointer of 8 bytes, and Bool, whose only operators are
// & | ^ and the comparisons on 0 and 1). Sign extension from it leaves a 64-bit value unchanged.
unsigned integer_width(MachineType type) {
    switch (type) {
        case MachineType::I8: return 8;
        case MachineType::I16: return 16;
        case MachineType::I32: return 32;
        default: return 64;
    }
}

float as_f32(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }
double as_f64(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t f32_bits(float value) { return std::bit_cast<std::uint32_t>(value); }
std::uint64_t f64_bits(double value) { return std::bit_cast<std::uint64_t>(value); }

std::optional<std::uint64_t> fold_float_binary(NativeBinaryOp op, std::uint64_t left, std::uint64_t right,
                                               MachineType type) {
    using Op = NativeBinaryOp;
    if (type == MachineType::F32) {
        const float l = as_f32(left);
        const float r = as_f32(right);
        switch (op) {
            case Op::Add: return f32_bits(l + r);
            case Op::Sub: return f32_bits(l - r);
            case Op::Mul: return f32_bits(l * r);
            case Op::SignedDiv:
            case Op::UnsignedDiv: return f32_bits(l / r);
            default: return std::nullopt;
        }
    }
    const double l = as_f64(left);
    const double r = as_f64(right);
    switch (op) {
        case Op::Add: return f64_bits(l + r);
        case Op::Sub: return f64_bits(l - r);
        case Op::Mul: return f64_bits(l * r);
        case Op::SignedDiv:
        case Op::UnsignedDiv: return f64_bits(l / r);
        default: return std::nullopt;
    }
}

// Integer operation at the width of `type` (already mapped through width_type), by the sized
// integer primitives: the operator of the language with the signedness the machine operation
// names; none when it fails (a zero divisor, the signed minimum divided by -1).
std::optional<std::uint64_t> fold_integer_binary(NativeBinaryOp op, std::uint64_t left, std::uint64_t right,
                                                 MachineType type) {
    using Op = NativeBinaryOp;
    using quarn_ast::BinOp;
    BinOp binary = BinOp::Add;
    bool is_signed = false;
    switch (op) {
        case Op::Add: binary = BinOp::Add; break;
        case Op::Sub: binary = BinOp::Sub; break;
        case Op::Mul: binary = BinOp::Mul; break;
        case Op::BitAnd: binary = BinOp::BitAnd; break;
        case Op::BitOr: binary = BinOp::BitOr; break;
        case Op::BitXor: binary = BinOp::BitXor; break;
        case Op::ShiftLeft: binary = BinOp::Shl; break;
        case Op::SignedShiftRight: binary = BinOp::Shr, is_signed = true; break;
        case Op::UnsignedShiftRight: binary = BinOp::Shr; break;
        case Op::SignedDiv: binary = BinOp::Div, is_signed = true; break;
        case Op::UnsignedDiv: binary = BinOp::Div; break;
        case Op::SignedRem: binary = BinOp::Rem, is_signed = true; break;
        case Op::UnsignedRem: binary = BinOp::Rem; break;
    }
    const auto result = integers::sized::arithmetic(binary, left, right, integer_width(type), is_signed);
    if (!result) return std::nullopt;
    return *result;
}

std::uint64_t fold_unary(NativeUnaryOp op, std::uint64_t value, MachineType type) {
    switch (op) {
        case NativeUnaryOp::Negate:
            if (type == MachineType::F32) return value ^ (std::uint64_t{1} << 31);
            if (type == MachineType::F64) return value ^ (std::uint64_t{1} << 63);
            return integers::sized::negate(value, integer_width(type));
        case NativeUnaryOp::BitNot: return integers::sized::complement(value, integer_width(type));
        case NativeUnaryOp::BoolNot: return value == 0 ? 1 : 0;
    }
    return value;
}

// A Cast moves bits: extend from `from` (sign or zero), then reduce to `to`.
std::uint64_t fold_cast(std::uint64_t value, MachineType from, MachineType to, bool is_signed,
                        std::uint8_t pointer_bytes) {
    const MachineType source = width_type(from, pointer_bytes);
    const std::uint64_t extended =
        is_signed ? static_cast<std::uint64_t>(integers::sign_extend(value, integer_width(source)))
                  : reduce_value(value, source, pointer_bytes);
    return reduce_value(extended, to, pointer_bytes);
}

std::optional<std::uint64_t> immediate(const NativeValue& value) {
    if (const auto* imm = value.get_if<NativeValue::Immediate>()) return imm->value;
    return std::nullopt;
}

bool is_immediate(const NativeValue& value, std::uint64_t bits) {
    const auto imm = immediate(value);
    return imm && *imm == bits;
}

// The registers of one block known to hold a constant: a small map kept sorted by register.
class Known {
public:
    std::optional<std::uint64_t> find(VirtualRegister reg) const {
        const auto at = position(reg);
        if (at == entries_.end() || at->first != reg) return std::nullopt;
        return at->second;
    }
    void set(VirtualRegister reg, std::uint64_t value) {
        const auto at = position(reg);
        if (at != entries_.end() && at->first == reg) {
            at->second = value;
        } else {
            entries_.insert(at, {reg, value});
        }
    }
    void erase(VirtualRegister reg) {
        const auto at = position(reg);
        if (at != entries_.end() && at->first == reg) entries_.erase(at);
    }

private:
    using Entry = std::pair<VirtualRegister, std::uint64_t>;
    std::vector<Entry>::iterator position(VirtualRegister reg) {
        return std::lower_bound(entries_.begin(), entries_.end(), reg,
                                [](const Entry& entry, VirtualRegister key) { return entry.first < key; });
    }
    std::vector<Entry>::const_iterator position(VirtualRegister reg) const {
        return std::lower_bound(entries_.begin(), entries_.end(), reg,
                                [](const Entry& entry, VirtualRegister key) { return entry.first < key; });
    }
    std::vector<Entry> entries_;
};

void substitute(NativeValue& value, const Known& known) {
    if (const auto reg = value.as_register()) {
        if (const auto found = known.find(*reg)) value = NativeValue::immediate(*found);
    }
}

std::optional<std::uint64_t> known_value(const Known& known, VirtualRegister reg) { return known.find(reg); }

std::optional<std::uint64_t> evaluate(const Inst& inst, const Known& known, std::uint8_t pointer_bytes) {
    switch (inst.tag()) {
        case Inst::Tag::Const: {
            const auto& c = std::get<Inst::Const>(inst.node);
            return reduce_value(c.value, c.ty, pointer_bytes);
        }
        case Inst::Tag::Copy: {
            const auto& c = std::get<Inst::Copy>(inst.node);
            const auto source = known_value(known, c.source);
            if (!source) return std::nullopt;
            return reduce_value(*source, c.ty, pointer_bytes);
        }
        case Inst::Tag::Cast: {
            const auto& c = std::get<Inst::Cast>(inst.node);
            const auto source = known_value(known, c.value);
            if (!source) return std::nullopt;
            return fold_cast(*source, c.from, c.to, c.is_signed, pointer_bytes);
        }
        case Inst::Tag::Unary: {
            // Only an operand that already is an immediate: a known register is not substituted.
            const auto& u = std::get<Inst::Unary>(inst.node);
            const auto operand = immediate(u.value);
            if (!operand) return std::nullopt;
            return reduce_value(fold_unary(u.op, *operand, u.ty), u.ty, pointer_bytes);
        }
        case Inst::Tag::Binary: {
            const auto& b = std::get<Inst::Binary>(inst.node);
            const auto l = immediate(b.left);
            const auto r = immediate(b.right);
            if (!l || !r) return std::nullopt;
            return fold_binary(b.op, *l, *r, b.ty, pointer_bytes);
        }
        case Inst::Tag::Compare: {
            const auto& c = std::get<Inst::Compare>(inst.node);
            const auto l = immediate(c.left);
            const auto r = immediate(c.right);
            if (!l || !r) return std::nullopt;
            return fold_compare(c.op, *l, *r, c.ty, pointer_bytes);
        }
        default: return std::nullopt;
    }
}

// The instruction that yields an operand as the Binary's result: Copy of a register, Const of an
// immediate reduced to the type.
Inst operand_result(const Inst::Binary& b, const NativeValue& operand, std::uint8_t pointer_bytes) {
    if (const auto reg = operand.as_register()) return Inst::Copy{b.destination, *reg, b.ty};
    return Inst::Const{b.destination, reduce_value(*immediate(operand), b.ty, pointer_bytes), b.ty};
}

// Rules for a Binary that produced no value, comparing immediates as raw patterns. Floats are left
// alone: their bit patterns 0 and 1 are not the numbers 0 and 1, and x + 0 is not x for x = -0.0.
std::optional<Inst> simplify(const Inst::Binary& b, std::uint8_t pointer_bytes) {
    using Op = NativeBinaryOp;
    if (is_float(b.ty)) return std::nullopt;
    const Op op = b.op;
    const bool left_is_register = b.left.as_register().has_value();
    const bool right_is_register = b.right.as_register().has_value();
    const Inst zero = Inst::Const{b.destination, 0, b.ty};

    if (is_immediate(b.right, 0)) {
        switch (op) {
            case Op::Add:
            case Op::Sub:
            case Op::BitOr:
            case Op::BitXor:
            case Op::ShiftLeft:
            case Op::SignedShiftRight:
            case Op::UnsignedShiftRight: return operand_result(b, b.left, pointer_bytes);
            default:
                if (left_is_register) return std::nullopt;
                break;  // An immediate left operand: the rules of an immediate left below.
        }
    } else if (left_is_register) {
        if (!is_immediate(b.right, 1)) return std::nullopt;
        switch (op) {
            case Op::Mul:
            case Op::SignedDiv:
            case Op::UnsignedDiv: return operand_result(b, b.left, pointer_bytes);
            case Op::SignedRem:
            case Op::UnsignedRem: return zero;
            default: return std::nullopt;
        }
    }

    // The left operand is an immediate.
    const std::uint64_t l = *immediate(b.left);
    if (l == 0 && (op == Op::Add || op == Op::BitOr || op == Op::BitXor)) {
        return operand_result(b, b.right, pointer_bytes);
    }
    if (right_is_register) {
        if (op == Op::Mul && l == 1) return operand_result(b, b.right, pointer_bytes);
        return std::nullopt;
    }
    const std::uint64_t r = *immediate(b.right);
    if (r == 1 && (op == Op::Mul || op == Op::SignedDiv || op == Op::UnsignedDiv)) {
        return operand_result(b, b.left, pointer_bytes);
    }
    if (op == Op::Mul && l == 1) return operand_result(b, b.right, pointer_bytes);
    if (r == 1 && (op == Op::SignedRem || op == Op::UnsignedRem)) return zero;
    return std::nullopt;
}

}  // namespace

std::uint64_t reduce_value(std::uint64_t value, MachineType type, std::uint8_t pointer_bytes) {
    switch (width_type(type, pointer_bytes)) {
        case MachineType::Bool: return value != 0 ? 1 : 0;
        case MachineType::I8: return value & 0xFF;
        case MachineType::I16: return value & 0xFFFF;
        case MachineType::I32:
        case MachineType::F32: return value & 0xFFFF'FFFF;
        case MachineType::I64:
        case MachineType::F64:
        case MachineType::Pointer: return value;
    }
    return value;
}

std::optional<std::uint64_t> fold_binary(NativeBinaryOp op, std::uint64_t left, std::uint64_t right,
                                         MachineType type, std::uint8_t pointer_bytes) {
    if (is_float(type)) return fold_float_binary(op, left, right, type);
    const MachineType width = width_type(type, pointer_bytes);
    const auto result = fold_integer_binary(op, left, right, width);
    if (!result) return std::nullopt;
    return reduce_value(*result, width, pointer_bytes);
}

std::uint64_t fold_compare(NativeCompareOp op, std::uint64_t left, std::uint64_t right, MachineType type,
                           std::uint8_t pointer_bytes) {
    // The comparison of the language, with the signedness the machine operation names.
    using Op = NativeCompareOp;
    using quarn_ast::BinOp;
    BinOp binary = BinOp::EqEq;
    bool is_signed = false;
    switch (op) {
        case Op::Equal: binary = BinOp::EqEq; break;
        case Op::NotEqual: binary = BinOp::NotEq; break;
        case Op::SignedLess: binary = BinOp::Lt, is_signed = true; break;
        case Op::SignedLessEqual: binary = BinOp::LtEq, is_signed = true; break;
        case Op::SignedGreater: binary = BinOp::Gt, is_signed = true; break;
        case Op::SignedGreaterEqual: binary = BinOp::GtEq, is_signed = true; break;
        case Op::UnsignedLess: binary = BinOp::Lt; break;
        case Op::UnsignedLessEqual: binary = BinOp::LtEq; break;
        case Op::UnsignedGreater: binary = BinOp::Gt; break;
        case Op::UnsignedGreaterEqual: binary = BinOp::GtEq; break;
    }
    bool holds = false;
    if (type == MachineType::F32) {
        // IEEE comparison: every ordering and Equal fail on a NaN, NotEqual holds.
        holds = integers::compare_numbers(as_f32(left), binary, as_f32(right));
    } else if (type == MachineType::F64) {
        holds = integers::compare_numbers(as_f64(left), binary, as_f64(right));
    } else {
        // Integers: on the operands reduced to the type.
        const MachineType width = width_type(type, pointer_bytes);
        holds = integers::sized::compare(binary, reduce_value(left, width, pointer_bytes),
                                         reduce_value(right, width, pointer_bytes), integer_width(width), is_signed);
    }
    return holds ? 1 : 0;
}

std::expected<void, NativeMirError> fold_block(NativeMirBlock& block, std::span<const MachineType> register_types,
                                               std::uint8_t pointer_bytes) {
    Known known;
    for (auto& spanned : block.instructions) {
        Inst& inst = spanned.inst;
        // Substitution sticks even when the instruction is not folded afterwards.
        if (auto* b = inst.get_if<Inst::Binary>()) {
            substitute(b->left, known);
            substitute(b->right, known);
        } else if (auto* c = inst.get_if<Inst::Compare>()) {
            substitute(c->left, known);
            substitute(c->right, known);
        }

        const auto value = evaluate(inst, known, pointer_bytes);
        const auto written = instruction_definition(inst);
        if (written) known.erase(*written);

        if (value && written) {
            if (written->value >= register_types.size()) {
                return std::unexpected(NativeMirError::make(
                    "constant folding references unknown v" + std::to_string(written->value), "E_NATIVE_MIR_REGISTER"));
            }
            const MachineType type = register_types[written->value];
            const std::uint64_t reduced = reduce_value(*value, type, pointer_bytes);
            inst = Inst::Const{*written, reduced, type};
            known.set(*written, reduced);
        } else if (const auto* b = inst.get_if<Inst::Binary>()) {
            // A simplified destination does not become known.
            if (auto simplified = simplify(*b, pointer_bytes)) inst = std::move(*simplified);
        }
    }

    if (const auto* branch = block.terminator.get_if<NativeTerminator::Branch>()) {
        if (const auto reg = branch->condition.as_register()) {
            if (const auto value = known_value(known, *reg)) {
                const BlockId target = *value != 0 ? branch->then_block : branch->else_block;
                block.terminator = NativeTerminator::Jump{target};
            }
        }
    }
    return {};
}

}  // namespace quarn_native::native_mir
