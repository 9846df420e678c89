// Block constant folding. Per instruction: substitute known registers into Binary and Compare
// operands, evaluate, forget the written register, and either record the new constant or try the
// algebraic simplification of a Binary. After the last instruction a Branch on a known register
// becomes a Jump.
#include "quarn_native/opt/fold.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quarn_native/mir/liveness.hpp"

namespace quarn_native::native_mir {
namespace {

using Inst = NativeMirInst;

// The type whose width governs an integer operation: a Pointer of a 4-byte project is an I32.
MachineType width_type(MachineType type, std::uint8_t pointer_bytes) {
    return type == MachineType::Pointer && pointer_bytes == 4 ? MachineType::I32 : type;
}

bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

// Sign extension from the width of I8, I16 or I32; any other type leaves the value unchanged.
std::int64_t sign_extend(std::uint64_t value, MachineType type) {
    switch (type) {
        case MachineType::I8: return static_cast<std::int8_t>(static_cast<std::uint8_t>(value));
        case MachineType::I16: return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
        case MachineType::I32: return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        default: return static_cast<std::int64_t>(value);
    }
}

std::int64_t signed_minimum(MachineType type) {
    switch (type) {
        case MachineType::I8: return std::numeric_limits<std::int8_t>::min();
        case MachineType::I16: return std::numeric_limits<std::int16_t>::min();
        case MachineType::I32: return std::numeric_limits<std::int32_t>::min();
        default: return std::numeric_limits<std::int64_t>::min();
    }
}

// Shift counts: modulo 64 for 64-bit values, modulo 32 for every narrower one.
unsigned shift_mask(MachineType type) { return type == MachineType::I64 || type == MachineType::Pointer ? 63 : 31; }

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

// Integer operation at the width of `type` (already mapped through width_type); the result is not
// yet reduced.
std::optional<std::uint64_t> fold_integer_binary(NativeBinaryOp op, std::uint64_t left, std::uint64_t right,
                                                 MachineType type, std::uint8_t pointer_bytes) {
    using Op = NativeBinaryOp;
    const unsigned count = static_cast<unsigned>(right) & shift_mask(type);
    switch (op) {
        case Op::Add: return left + right;
        case Op::Sub: return left - right;
        case Op::Mul: return left * right;
        case Op::BitAnd: return left & right;
        case Op::BitOr: return left | right;
        case Op::BitXor: return left ^ right;
        case Op::ShiftLeft: return left << count;
        case Op::SignedShiftRight: return static_cast<std::uint64_t>(sign_extend(left, type) >> count);
        case Op::UnsignedShiftRight: return reduce_value(left, type, pointer_bytes) >> count;
        case Op::UnsignedDiv:
        case Op::UnsignedRem: {
            // The machine divides the operands' low bits; so does the fold.
            const std::uint64_t l = reduce_value(left, type, pointer_bytes);
            const std::uint64_t r = reduce_value(right, type, pointer_bytes);
            if (r == 0) return std::nullopt;
            return op == Op::UnsignedDiv ? l / r : l % r;
        }
        case Op::SignedDiv:
        case Op::SignedRem: {
            const std::int64_t l = sign_extend(left, type);
            const std::int64_t r = sign_extend(right, type);
            if (r == 0 || (r == -1 && l == signed_minimum(type))) return std::nullopt;
            return static_cast<std::uint64_t>(op == Op::SignedDiv ? l / r : l % r);
        }
    }
    return std::nullopt;
}

std::uint64_t fold_unary(NativeUnaryOp op, std::uint64_t value, MachineType type) {
    switch (op) {
        case NativeUnaryOp::Negate:
            if (type == MachineType::F32) return value ^ (std::uint64_t{1} << 31);
            if (type == MachineType::F64) return value ^ (std::uint64_t{1} << 63);
            return std::uint64_t{0} - value;
        case NativeUnaryOp::BitNot: return ~value;
        case NativeUnaryOp::BoolNot: return value == 0 ? 1 : 0;
    }
    return value;
}

// A Cast moves bits: extend from `from` (sign or zero), then reduce to `to`.
std::uint64_t fold_cast(std::uint64_t value, MachineType from, MachineType to, bool is_signed,
                        std::uint8_t pointer_bytes) {
    const MachineType source = width_type(from, pointer_bytes);
    std::uint64_t extended = value;
    if (is_signed) {
        extended = static_cast<std::uint64_t>(sign_extend(value, source));
    } else {
        switch (source) {
            case MachineType::Bool: extended = value != 0 ? 1 : 0; break;
            case MachineType::I8: extended = value & 0xFF; break;
            case MachineType::I16: extended = value & 0xFFFF; break;
            case MachineType::I32:
            case MachineType::F32: extended = value & 0xFFFF'FFFF; break;
            default: break;
        }
    }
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
    const auto result = fold_integer_binary(op, left, right, width, pointer_bytes);
    if (!result) return std::nullopt;
    return reduce_value(*result, width, pointer_bytes);
}

std::uint64_t fold_compare(NativeCompareOp op, std::uint64_t left, std::uint64_t right, MachineType type,
                           std::uint8_t pointer_bytes) {
    using Op = NativeCompareOp;
    if (is_float(type)) {
        // IEEE comparison: every ordering and Equal fail on a NaN, NotEqual holds.
        const auto compare = [op](auto l, auto r) {
            switch (op) {
                case Op::Equal: return l == r;
                case Op::NotEqual: return l != r;
                case Op::SignedLess:
                case Op::UnsignedLess: return l < r;
                case Op::SignedLessEqual:
                case Op::UnsignedLessEqual: return l <= r;
                case Op::SignedGreater:
                case Op::UnsignedGreater: return l > r;
                case Op::SignedGreaterEqual:
                case Op::UnsignedGreaterEqual: return l >= r;
            }
            return false;
        };
        const bool holds = type == MachineType::F32 ? compare(as_f32(left), as_f32(right))
                                                    : compare(as_f64(left), as_f64(right));
        return holds ? 1 : 0;
    }
    const MachineType width = width_type(type, pointer_bytes);
    const std::uint64_t ul = reduce_value(left, width, pointer_bytes);
    const std::uint64_t ur = reduce_value(right, width, pointer_bytes);
    const std::int64_t sl = sign_extend(left, width);
    const std::int64_t sr = sign_extend(right, width);
    bool holds = false;
    switch (op) {
        case Op::Equal: holds = ul == ur; break;
        case Op::NotEqual: holds = ul != ur; break;
        case Op::SignedLess: holds = sl < sr; break;
        case Op::SignedLessEqual: holds = sl <= sr; break;
        case Op::SignedGreater: holds = sl > sr; break;
        case Op::SignedGreaterEqual: holds = sl >= sr; break;
        case Op::UnsignedLess: holds = ul < ur; break;
        case Op::UnsignedLessEqual: holds = ul <= ur; break;
        case Op::UnsignedGreater: holds = ul > ur; break;
        case Op::UnsignedGreaterEqual: holds = ul >= ur; break;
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
