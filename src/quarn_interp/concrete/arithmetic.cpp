/*
 * Operators are chosen by the kind of the left or sole operand and, for numbers, computed on raw
 * bits by shared scalar operations. In binary those return bits with a truth-value flag, or a
 * ScalarFailure; to_value turns either into a ConcreteValue or an error with a position. Pairs of
 * kinds that do not fit usually break out of the switch to one failure at the end of the function.
 * bitcast works in two stages, collecting source bits and then reading them as the target. No
 * state survives a call: layouts, integer types and positions arrive as arguments.
 */
#include "quarn_interp/concrete/arithmetic.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_interp/scalar_ops.hpp"

namespace quarn_interp::concrete {

namespace {

using Kind = ConcreteValue::Kind;
using quarn_ast::BinOp;
using quarn_ast::Span;
using quarn_ast::UnaryOp;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::TargetDataLayout;
namespace integers = quarn_hir::integer_semantics;

// Masks for the top bit of a binary64 and a binary32 pattern; unary negates a float by XOR with
// them.
constexpr std::uint64_t kSign64 = std::uint64_t{1} << 63;
constexpr std::uint32_t kSign32 = std::uint32_t{1} << 31;

// noinline keeps this out of binary, whose flatten attribute would otherwise pull the error
// construction into each operator's path.
[[gnu::cold, gnu::noinline]] std::unexpected<RuntimeError> fail(std::string_view message, Span position) {
    return std::unexpected(runtime_error(message, position));
}

// A scalar outcome as a value: a truth value is a Bool, a number is made by `number`.
template <class MakeNumber>
ValueResult to_value(const ScalarResult& result, std::string_view not_defined, Span position, MakeNumber number) {
    // The flag wins over the caller's maker: 7 < 9 on integers yields Bool true although int_of
    // was passed, while 7 + 9 goes through int_of and yields Int 16.
    if (result) return result->is_bool ? ConcreteValue::make_bool(result->bits != 0) : number(result->bits);
    switch (result.error()) {
        case ScalarFailure::IntegerOverflow: return fail("integer overflow", position);
        case ScalarFailure::DivisionByZero: return fail("division by zero", position);
        case ScalarFailure::InvalidShift: return fail("invalid shift", position);
        // The one failure whose text depends on the operand kinds, so it falls through to the
        // caller's not_defined message.
        case ScalarFailure::NotDefined: break;
    }
    return fail(not_defined, position);
}

// These makers reinterpret bits and do not convert numbers: all 64 bits set becomes Int -1, and
// f32_of keeps the low 32 bits as a binary32 pattern.
ConcreteValue int_of(std::uint64_t bits) { return ConcreteValue::make_int(static_cast<std::int64_t>(bits)); }
ConcreteValue f32_of(std::uint64_t bits) { return ConcreteValue::make_f32(static_cast<std::uint32_t>(bits)); }
ConcreteValue f64_of(std::uint64_t bits) { return ConcreteValue::make_f64(bits); }
ConcreteValue float_of(std::uint64_t bits) { return ConcreteValue::make_float(std::bit_cast<double>(bits)); }

// The untyped `float` type: binary64 arithmetic, except that division by zero (either sign)
// fails like the operators that do not apply.
ValueResult float_binary(double a, BinOp op, double b, Span position) {
    return to_value(legacy_float_op(a, op, b), "invalid float operation", position, float_of);
}

// Pointers compare by address, null as address 0, ordered as native code orders them.
ValueResult pointer_comparison(std::uint64_t left, BinOp op, std::uint64_t right, Span position) {
    // Both addresses are compared as unsigned 64-bit numbers, so one with the top bit set orders
    // above the low ones. Arithmetic between two pointers ends in the mismatch below.
    if (is_comparison(op)) return ConcreteValue::make_bool(compare_scalars(left, op, right));
    return fail("binary operand type mismatch", position);
}

}  // namespace

// Computed once per type so that the fast path need not consult the layout again. Code using a
// shape must test kind for LegacyInt before it relies on width, because plain int takes the
// checked 64-bit route instead.
IntegerShape integer_shape(IntegerType kind, const TargetDataLayout& layout) {
    return IntegerShape{kind, static_cast<std::uint8_t>(integers::integer_width(kind, layout)),
                        integers::integer_is_signed(kind)};
}

ValueResult legacy_integer_binary(std::int64_t left, BinOp op, std::int64_t right, Span position) {
    return to_value(legacy_integer_op(left, op, right), "binary operand type mismatch", position, int_of);
}

// Flattened: the shared scalar operations are inlined here, so an operator costs one call.
[[gnu::flatten]] ValueResult binary(ConcreteValue left, BinOp op, ConcreteValue right,
                                    std::optional<IntegerType> integer_type, const TargetDataLayout& layout,
                                    Span position) {
    // Each case first tests the right operand's kind and breaks to the mismatch at the end if it
    // does not fit. Nothing is converted implicitly, so Int + Float fails, and operand order
    // matters: Pointer + Int works, Int + Pointer does not.
    switch (left.kind()) {
        case Kind::Int:
            if (!right.is(Kind::Int)) break;
            // Tested after the right operand's kind, so Int + Bool reports a mismatch even when
            // the integer type is absent.
            if (!integer_type) return fail("integer operation lost its canonical type", position);
            // Plain int must leave here, before the typed path, because it reports overflow where
            // the sized types wrap.
            if (*integer_type == IntegerType::LegacyInt) {
                return legacy_integer_binary(left.int_value(), op, right.int_value(), position);
            }
            // The casts pass the two's complement bits on unchanged. For I8, 100 + 100 gives 200,
            // which is held as Int -56; for U8, 200 + 100 gives 300, cut to 44.
            return to_value(typed_integer_op(static_cast<std::uint64_t>(left.int_value()), op,
                                             static_cast<std::uint64_t>(right.int_value()), *integer_type, layout),
                            "binary operand type mismatch", position, int_of);
        case Kind::Float:
            if (!right.is(Kind::Float)) break;
            return float_binary(left.float_value(), op, right.float_value(), position);
        case Kind::F32:
            if (!right.is(Kind::F32)) break;
            return to_value(ieee_float_op(left.f32_bits(), op, right.f32_bits()), "invalid f32 operation", position,
                            f32_of);
        case Kind::F64:
            if (!right.is(Kind::F64)) break;
            return to_value(ieee_float_op(left.f64_bits(), op, right.f64_bits()), "invalid f64 operation", position,
                            f64_of);
        case Kind::Bool:
            if (!right.is(Kind::Bool)) break;
            return to_value(bool_op(left.bool_value(), op, right.bool_value()), "invalid bool operation", position,
                            int_of);
        case Kind::String:
            if (!right.is(Kind::String)) break;
            if (op == BinOp::Add) {
                // The left bytes are ours: when nothing else holds them they grow in place.
                SharedBytes bytes = std::move(left.bytes_mut());
                // left gave up its handle in the move above, so it does not count as another
                // holder of the bytes being extended.
                bytes.append(right.bytes().view());
                return ConcreteValue::make_string(std::move(bytes));
            }
            if (op == BinOp::EqEq) return ConcreteValue::make_bool(left.bytes() == right.bytes());
            if (op == BinOp::NotEq) return ConcreteValue::make_bool(!(left.bytes() == right.bytes()));
            // Reached by the ordering operators too: strings can be tested for equality but not
            // sorted with <.
            return fail("invalid string operation", position);
        case Kind::Borrow:
            // The same place is the same cell, as in native code it is the same address.
            if (!right.is(Kind::Borrow) || (op != BinOp::EqEq && op != BinOp::NotEq)) break;
            // Comparing the sameness with (op == EqEq) serves both operators: for one shared cell,
            // == gives true == true, and != gives true == false, hence false. Two cells with equal
            // contents still count as different.
            return ConcreteValue::make_bool((left.borrowed_cell().get() == right.borrowed_cell().get()) ==
                                            (op == BinOp::EqEq));
        case Kind::Function:
            // One function instance, one address.
            if (!right.is(Kind::Function) || (op != BinOp::EqEq && op != BinOp::NotEq)) break;
            // Type arguments are compared in order, so two instances of one generic function with
            // different arguments are unequal. The outer == flips the answer for != as in the
            // Borrow case.
            return ConcreteValue::make_bool((left.function_symbol() == right.function_symbol() &&
                                             std::ranges::equal(left.function_type_args(),
                                                                right.function_type_args())) == (op == BinOp::EqEq));
        case Kind::Null:
            // Null stands in as address 0 on either side, so null == null is true and null < p
            // holds for a pointer p at address 16.
            if (right.is(Kind::Null)) return pointer_comparison(0, op, 0, position);
            if (right.is(Kind::Pointer)) return pointer_comparison(0, op, right.pointer_address(), position);
            break;
        case Kind::Pointer:
            if (right.is(Kind::Int) && (op == BinOp::Add || op == BinOp::Sub)) {
                // A negative offset becomes its two's complement, and the wrapping addition still
                // lands correctly: address 16 plus -4 gives 12.
                const auto offset = static_cast<std::uint64_t>(right.int_value());
                const std::uint64_t address = left.pointer_address();
                // The wrap follows the target's pointer size, not the host's: with 32-bit usize,
                // 0xFFFFFFFF + 1 gives address 0.
                const unsigned width = integers::integer_width(IntegerType::Usize, layout);
                const std::uint64_t moved = op == BinOp::Add ? integers::sized::add(address, offset, width)
                                                             : integers::sized::sub(address, offset, width);
                // The pointee type is carried over but does not scale the offset, which counts
                // bytes.
                return ConcreteValue::make_pointer(moved, left.pointer_pointee());
            }
            if (right.is(Kind::Null)) return pointer_comparison(left.pointer_address(), op, 0, position);
            if (right.is(Kind::Pointer)) {
                return pointer_comparison(left.pointer_address(), op, right.pointer_address(), position);
            }
            break;
        default: break;
    }
    return fail("binary operand type mismatch", position);
}

ValueResult unary(UnaryOp op, ConcreteValue value, Span position, const IntegerShape* sized) {
    // True when Neg and BitNot must wrap at a width. A null shape, the plain int type or a value
    // that is not an Int leaves the unsized rules in force.
    const bool is_sized = sized != nullptr && sized->kind != IntegerType::LegacyInt && value.is(Kind::Int);
    switch (op) {
        case UnaryOp::Neg:
            switch (value.kind()) {
                case Kind::Int:
                    // Wrapping means this cannot fail: negating the I8 value -128 gives -128
                    // again, and negating the U8 value 1 gives 255.
                    if (is_sized) return ConcreteValue::make_int(sized_negate(value.int_value(), sized->width, sized->is_signed));
                    // Empty for the smallest 64-bit value, whose positive counterpart does not
                    // fit.
                    if (const auto negated = integers::checked::negate(value.int_value())) {
                        return ConcreteValue::make_int(*negated);
                    }
                    return fail("integer overflow", position);
                case Kind::Float:
                    // Flipping the sign bit turns 0.0 into -0.0 and keeps a NaN's payload;
                    // subtracting from zero would give 0.0 for the first.
                    return ConcreteValue::make_float(
                        std::bit_cast<double>(std::bit_cast<std::uint64_t>(value.float_value()) ^ kSign64));
                case Kind::F64: return ConcreteValue::make_f64(value.f64_bits() ^ kSign64);
                case Kind::F32: return ConcreteValue::make_f32(value.f32_bits() ^ kSign32);
                default: break;
            }
            break;
        case UnaryOp::Not:
            // An Int operand yields a Bool, so applying Not twice to 5 gives true, not 5.
            if (value.is(Kind::Int)) return ConcreteValue::make_bool(value.int_value() == 0);
            if (value.is(Kind::Bool)) return ConcreteValue::make_bool(!value.bool_value());
            return fail("condition is not bool", position);
        case UnaryOp::BitNot:
            // Wrapped to the width, the complement of 0 is 255 for U8 and -1 for I8.
            if (is_sized) return ConcreteValue::make_int(sized_complement(value.int_value(), sized->width, sized->is_signed));
            if (value.is(Kind::Int)) return ConcreteValue::make_int(integers::checked::complement(value.int_value()));
            break;
        case UnaryOp::AddressOf:
            if (value.is(Kind::Borrow)) return value;
            break;
        case UnaryOp::Deref:
            if (value.is(Kind::Borrow)) {
                const ConcreteValue* target = value.borrowed_cell()->get();
                // get returns null for a cell whose value was moved out, so this test must come
                // before the copy below.
                if (target == nullptr) return fail("dereference of dead value", position);
                return *target;
            }
            break;
    }
    return fail("invalid canonical unary operand", position);
}

namespace {

// The value's text is produced here, out of line, so successful casts never pay for formatting.
[[gnu::cold, gnu::noinline]] std::unexpected<RuntimeError> unsupported_cast(const ConcreteValue& value,
                                                                            Span position) {
    std::string message = "unsupported canonical cast from ";
    append_display(message, value);
    return std::unexpected(runtime_error(message, position));
}

}  // namespace

ValueResult cast(ConcreteValue value, const CanonicalType& target, const TargetDataLayout& layout, Span position) {
    const auto* pointer = target.get_if<CanonicalType::Pointer>();
    const auto* integer = target.get_if<CanonicalType::Integer>();
    const bool to_integer = integer != nullptr;
    // Float, F32 and F64 have no case and reach the failure through default, whatever the target.
    switch (value.kind()) {
        case Kind::Int: {
            const std::int64_t number = value.int_value();
            if (to_integer) return ConcreteValue::make_int(cast_integer(number, integer->kind, layout));
            if (target.is<CanonicalType::Bool>()) return ConcreteValue::make_bool(number != 0);
            // Zero must become Null rather than a Pointer, 4096 becomes a Pointer with the
            // target's pointee, and -1 falls through to the failure.
            if (pointer != nullptr && number >= 0) {
                if (number == 0) return ConcreteValue::make_null();
                return ConcreteValue::make_pointer(static_cast<std::uint64_t>(number), pointer->pointee);
            }
            break;
        }
        case Kind::Bool:
            if (to_integer) return ConcreteValue::make_int(value.bool_value() ? 1 : 0);
            break;
        case Kind::Null:
            if (pointer != nullptr) return ConcreteValue::make_null();
            break;
        case Kind::Pointer:
            if (to_integer) return ConcreteValue::make_int(static_cast<std::int64_t>(value.pointer_address()));
            // The address stays the same; the pointee type is what changes.
            if (pointer != nullptr) return ConcreteValue::make_pointer(value.pointer_address(), pointer->pointee);
            break;
        case Kind::Borrow:
            if (to_integer) return ConcreteValue::make_int(1);
            break;
        default: break;
    }
    // No branch moves out of value before breaking, so it is still intact for display in the
    // message.
    return unsupported_cast(value, position);
}

ValueResult bitcast(ConcreteValue value, const CanonicalType& source, const CanonicalType& target,
                    std::uint32_t usize_size, Span position) {
    TargetDataLayout layout;
    // The width of the pointer-sized integer types depends on this field, so it must be set before
    // the width lookups below.
    layout.usize_size = usize_size;
    std::uint64_t bits = 0;
    const auto* source_integer = source.get_if<CanonicalType::Integer>();
    // The runtime kind and the declared source type must agree; an Int declared as F32 ends in the
    // failure below.
    if (value.is(Kind::Int) && source_integer != nullptr) {
        // Signed values are held sign-extended, so the upper bits must go: I32 -1 becomes
        // 0xFFFFFFFF, and read as an F64 its top half is zero rather than all ones.
        bits = integers::mask_to_width(static_cast<std::uint64_t>(value.int_value()),
                                       integers::integer_width(source_integer->kind, layout));
    } else if (value.is(Kind::F32) && source.is<CanonicalType::F32>()) {
        bits = value.f32_bits();
    } else if (value.is(Kind::F64) && source.is<CanonicalType::F64>()) {
        bits = value.f64_bits();
    } else {
        return fail("invalid exact-bit source representation", position);
    }
    if (const auto* integer = target.get_if<CanonicalType::Integer>()) {
        return ConcreteValue::make_int(bitcast_integer(bits, integer->kind, layout));
    }
    // The pattern is kept, not the numeric value: the I32 1065353216, which is 0x3F800000, becomes
    // the F32 1.0. From a 64-bit source the upper half is dropped.
    if (target.is<CanonicalType::F32>()) return ConcreteValue::make_f32(static_cast<std::uint32_t>(bits));
    if (target.is<CanonicalType::F64>()) return ConcreteValue::make_f64(bits);
    return fail("invalid exact-bit target representation", position);
}

}  // namespace quarn_interp::concrete
