// The binary operators on scalar numbers, apart from any engine's value type: the plain `int`
// type's checked 64-bit arithmetic and the sized integer types, both by the integer primitives
// (quarn_hir/analysis/integer_arithmetic.hpp), and the exact-width floats. Both engines map the
// outcome to their own values and the failure to their own message, so the two cannot drift apart
// in what they compute.
//
// Everything here is inline, allocation-free and free of undefined behaviour: overflow, the
// smallest value divided by -1 and over-long shifts are tested before they could happen.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <type_traits>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/integer_arithmetic.hpp"
#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_interp {

// What an operator gives: a number (an integer, or a float's bit pattern) or a truth value.
struct ScalarOutcome {
    bool is_bool = false;
    std::uint64_t bits = 0;  // the number; for a truth value 0 or 1

    static constexpr ScalarOutcome number(std::uint64_t bits) noexcept { return {false, bits}; }
    static constexpr ScalarOutcome truth(bool value) noexcept { return {true, value ? 1u : 0u}; }
    friend constexpr bool operator==(const ScalarOutcome&, const ScalarOutcome&) = default;
};

// The integer faults first, numbered as IntegerFault numbers them.
enum class ScalarFailure : std::uint8_t {
    IntegerOverflow,  // "integer overflow"
    DivisionByZero,   // "division by zero"
    InvalidShift,     // "invalid shift": a plain-int shift count of 64 or more
    NotDefined,       // the operator does not apply to these operands (each engine has its message)
};

using ScalarResult = std::expected<ScalarOutcome, ScalarFailure>;

using quarn_hir::integer_semantics::is_comparison;

[[gnu::always_inline]] constexpr ScalarFailure scalar_failure(quarn_hir::integer_semantics::IntegerFault fault) noexcept {
    return static_cast<ScalarFailure>(fault);
}

// The six comparisons on any ordered type; IEEE rules for floats fall out of the C++ operators
// (NaN is unequal to everything and unordered, 0.0 equals -0.0). Requires is_comparison(op).
template <class T>
constexpr bool compare_scalars(T a, quarn_ast::BinOp op, T b) noexcept {
    return quarn_hir::integer_semantics::compare_numbers(a, op, b);
}

// `bool` operands, as native code computes them on the bytes 0 and 1: `&`, `|` and `^` are
// and, or and exclusive or; the comparisons order false below true. The arithmetic and shift
// operators do not apply (analysis refuses them).
constexpr ScalarResult bool_op(bool left, quarn_ast::BinOp op, bool right) noexcept {
    using quarn_ast::BinOp;
    switch (op) {
        case BinOp::BitAnd: return ScalarOutcome::truth(left && right);
        case BinOp::BitOr: return ScalarOutcome::truth(left || right);
        case BinOp::BitXor: return ScalarOutcome::truth(left != right);
        default:
            if (is_comparison(op)) return ScalarOutcome::truth(compare_scalars(int{left}, op, int{right}));
            return std::unexpected(ScalarFailure::NotDefined);
    }
}

// The plain `int` type: signed 64-bit, checked. Add, Sub, Mul overflow; Div and Rem by 0, and the
// smallest value by -1 (Rem too); the shift count is the low 32 bits of `right` read unsigned and
// must be below 64; Shl drops the bits shifted out, Shr is arithmetic.
[[gnu::always_inline]] constexpr ScalarResult legacy_integer_op(std::int64_t left, quarn_ast::BinOp op,
                                                                std::int64_t right) noexcept {
    std::int64_t result = 0;
    quarn_hir::integer_semantics::IntegerFault fault{};
    if (!quarn_hir::integer_semantics::checked::legacy_compute(op, left, right, result, fault)) {
        return std::unexpected(scalar_failure(fault));
    }
    if (is_comparison(op)) return ScalarOutcome::truth(result != 0);
    return ScalarOutcome::number(static_cast<std::uint64_t>(result));
}

// A sized type given by its width (8, 16, 32 or 64) and signedness: both operands cut to the
// width; == and != on the cut bits; ordering signed for a signed type and unsigned otherwise; the
// ten arithmetic and bit operators wrap at the width, their result held as the engines hold
// every sized value (held_integer: sign-extended for a signed type, zero-extended otherwise).
[[gnu::always_inline]] constexpr ScalarResult sized_integer_op(std::uint64_t left, quarn_ast::BinOp op,
                                                               std::uint64_t right, unsigned width,
                                                               bool is_signed) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    std::uint64_t result = 0;
    integers::IntegerFault fault{};
    if (!integers::sized::compute(op, left, right, width, is_signed, result, fault)) {
        return std::unexpected(scalar_failure(fault));
    }
    if (is_comparison(op)) return ScalarOutcome::truth(result != 0);
    return ScalarOutcome::number(static_cast<std::uint64_t>(integers::held_integer(result, width, is_signed)));
}

// A sized integer type (any kind but LegacyInt): sized_integer_op at the kind's width and
// signedness under the layout, which is what IntegerValue::binary computes for the ten arithmetic
// and bit operators.
constexpr ScalarResult typed_integer_op(std::uint64_t left, quarn_ast::BinOp op, std::uint64_t right,
                                        quarn_hir::IntegerType kind, const quarn_hir::TargetDataLayout& layout) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    return sized_integer_op(left, op, right, integers::integer_width(kind, layout), integers::integer_is_signed(kind));
}

// `value as target` for an integer value and an integer target type: the value reduced to the
// target's width and held as a value of the target (sign-extended from the width for a signed
// target, zero-extended otherwise): 300 as u8 is 44, the i8 -1 as u32 is 4294967295, the u32
// 4294967295 as i32 is -1. The plain `int` type keeps the number unchanged (its own arithmetic is
// checked on 64 bits).
constexpr std::int64_t cast_integer(std::int64_t value, quarn_hir::IntegerType target,
                                    const quarn_hir::TargetDataLayout& layout) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    if (target == quarn_hir::IntegerType::LegacyInt) return value;
    return integers::held_integer(static_cast<std::uint64_t>(value), integers::integer_width(target, layout),
                                  integers::integer_is_signed(target));
}

// Whether `value as target` leaves the held number of every value of `source` unchanged (the
// same type, the plain `int` or a 64-bit type as target, whose held form is all 64 bits, or a
// wider type that holds all of the source's values), so that a fast step may read the operand of
// such a cast as it is.
constexpr bool integer_cast_keeps_value(quarn_hir::IntegerType source, quarn_hir::IntegerType target,
                                        const quarn_hir::TargetDataLayout& layout) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    using quarn_hir::IntegerType;
    if (source == target || target == IntegerType::LegacyInt) return true;
    const unsigned to = integers::integer_width(target, layout);
    if (to >= 64) return true;
    if (source == IntegerType::LegacyInt) return false;
    const unsigned from = integers::integer_width(source, layout);
    const bool source_signed = integers::integer_is_signed(source);
    const bool target_signed = integers::integer_is_signed(target);
    if (source_signed) return target_signed && to >= from;
    return target_signed ? to > from : to >= from;
}

// The integer result of an exact-bit reinterpretation: `bits` reduced to the target's width (the
// plain `int` counts as 32 bits here and stays zero-extended) and held as a value of a sized target,
// so the u8 255 reinterpreted as an i8 is -1.
constexpr std::int64_t bitcast_integer(std::uint64_t bits, quarn_hir::IntegerType target,
                                       const quarn_hir::TargetDataLayout& layout) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    const unsigned width = integers::integer_width(target, layout);
    if (target == quarn_hir::IntegerType::LegacyInt) return static_cast<std::int64_t>(integers::mask_to_width(bits, width));
    return integers::held_integer(bits, width, integers::integer_is_signed(target));
}

// An integer of `kind` read from `size` bytes of memory (their little-endian value in `raw`): held
// as the type holds it, sign-extended from the bytes read for a signed type (the plain `int`
// included), zero-extended otherwise; a size outside 1..8 keeps `raw`.
constexpr std::int64_t integer_from_memory(std::uint64_t raw, std::uint64_t size, quarn_hir::IntegerType kind) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    if (size == 0 || size > 8) return static_cast<std::int64_t>(raw);
    return integers::held_integer(raw, static_cast<unsigned>(size * 8), integers::integer_is_signed(kind));
}

// Negation and complement of a sized integer of `width` bits: wrapped to the width and held, so
// that -x of the smallest value of the width is that value again (as in native code) and the
// complement of the u8 5 is 250.
constexpr std::int64_t sized_negate(std::int64_t value, unsigned width, bool is_signed) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    return integers::held_integer(integers::sized::negate(static_cast<std::uint64_t>(value), width), width, is_signed);
}
constexpr std::int64_t sized_complement(std::int64_t value, unsigned width, bool is_signed) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    return integers::held_integer(integers::sized::complement(static_cast<std::uint64_t>(value), width), width,
                                  is_signed);
}

// The decimal text of an integer of a type whose values reach 2^63 and above (u64, and usize where
// it is 64 bits wide): its bits read unsigned.
inline bool integer_prints_unsigned(quarn_hir::IntegerType kind, const quarn_hir::TargetDataLayout& layout) noexcept {
    return kind == quarn_hir::IntegerType::U64 ||
           (kind == quarn_hir::IntegerType::Usize && quarn_hir::integer_semantics::integer_width(kind, layout) == 64);
}

static_assert(scalar_failure(quarn_hir::integer_semantics::IntegerFault::Overflow) == ScalarFailure::IntegerOverflow &&
              scalar_failure(quarn_hir::integer_semantics::IntegerFault::DivisionByZero) ==
                  ScalarFailure::DivisionByZero &&
              scalar_failure(quarn_hir::integer_semantics::IntegerFault::ShiftOutOfRange) ==
                  ScalarFailure::InvalidShift);

// An IEEE float type given by its bit pattern (binary32 in a std::uint32_t, binary64 in a
// std::uint64_t): + - * / with IEEE results (division by zero included) and the comparisons;
// Rem and the bit and shift operators are NotDefined. A number outcome is the result's pattern.
template <class Bits>
constexpr ScalarResult ieee_float_op(Bits left, quarn_ast::BinOp op, Bits right) noexcept {
    static_assert(sizeof(Bits) == 4 || sizeof(Bits) == 8);
    using Float = std::conditional_t<sizeof(Bits) == 4, float, double>;
    const auto a = std::bit_cast<Float>(left);
    const auto b = std::bit_cast<Float>(right);
    const auto number = [](Float value) { return ScalarOutcome::number(std::bit_cast<Bits>(value)); };
    switch (op) {
        case quarn_ast::BinOp::Add: return number(a + b);
        case quarn_ast::BinOp::Sub: return number(a - b);
        case quarn_ast::BinOp::Mul: return number(a * b);
        case quarn_ast::BinOp::Div: return number(a / b);
        default:
            if (is_comparison(op)) return ScalarOutcome::truth(compare_scalars(a, op, b));
            return std::unexpected(ScalarFailure::NotDefined);
    }
}

// The language's `float` (binary64): as ieee_float_op, except that a division by zero is
// NotDefined.
constexpr ScalarResult legacy_float_op(double left, quarn_ast::BinOp op, double right) noexcept {
    if (op == quarn_ast::BinOp::Div && right == 0.0) return std::unexpected(ScalarFailure::NotDefined);
    return ieee_float_op(std::bit_cast<std::uint64_t>(left), op, std::bit_cast<std::uint64_t>(right));
}

}  // namespace quarn_interp
