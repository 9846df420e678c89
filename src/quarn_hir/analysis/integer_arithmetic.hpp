// The integer primitives: the one place where the result of an integer operator is computed.
// The tree interpreter, the VM, bytecode constant folding, the analyser's and comptime's
// compile-time evaluation and native block folding all call these, so that a program computes the
// same bits however it is run or compiled.
//
// Two families, as the language defines its integers:
// - `sized`: an integer of `width` bits (8, 16, 32 or 64), signed or not, that wraps. + - * and
//   << give the low `width` bits of the exact result; a shift count is masked (with 63 at width
//   64, else 31, also for 8- and 16-bit values); >> is arithmetic for a signed type and logical
//   otherwise; / and % truncate (the remainder takes the dividend's sign) and fail on a zero
//   divisor, and for a signed type on the smallest value divided by -1 (Overflow, for % as well).
//   Operands are bit patterns of which only the low `width` bits count; results are those bits
//   zero-extended, which `held_integer` turns into the engines' held form.
// - `checked`: a signed 64-bit integer that never wraps (the plain `int` on the engines, and every
//   compile-time evaluator). + - *, negation and the smallest value divided by -1 fail with
//   Overflow when the exact result leaves the range; / and % fail on a zero divisor; a shift count
//   (the right operand read as unsigned) must be below 64, else ShiftOutOfRange; << drops the bits
//   shifted out and >> is arithmetic.
// In each family `compute` takes any of the sixteen binary operators of the language (a comparison
// gives 1 or 0) and answers true with the result or false with the fault, the form the engines'
// inner loops call (a std::expected there would cost a test of its flag on every success);
// `arithmetic` and the operators by name give the same as a std::expected; `compare` takes the
// six comparisons.
//
// Everything is constexpr, inline, allocation-free and free of undefined behaviour: each fault is
// tested before the operation that would overflow or trap (the smallest value divided by -1 traps
// on x86-64).
#pragma once

#include <cstdint>
#include <expected>
#include <limits>

#include "quarn_ast/ast.hpp"

namespace quarn_hir::integer_semantics {

// Why an operator has no result.
enum class IntegerFault : std::uint8_t {
    Overflow,         // the exact result leaves the checked range; the smallest value divided by -1
    DivisionByZero,   // a zero divisor of / or %
    ShiftOutOfRange,  // a checked shift count of 64 or more
};

template <class T>
using Checked = std::expected<T, IntegerFault>;

// ---------------------------------------------------------------------------------------------
// Widths and the forms in which a value is held.

// The low `width` bits of `bits`, for a width of 1 to 64. Written without a branch, as one AND
// with a mask, so that a value cut twice (an operator's result, then its held form) costs one.
[[gnu::always_inline]] constexpr std::uint64_t mask_to_width(std::uint64_t bits, unsigned width) noexcept {
    return bits & (~std::uint64_t{0} >> ((64 - width) & 63));
}

// The low `width` bits of `bits` read as a signed number of that width (two's complement), for a
// width of 1 to 64: the bits moved to the top and shifted back arithmetically.
[[gnu::always_inline]] constexpr std::int64_t sign_extend(std::uint64_t bits, unsigned width) noexcept {
    const unsigned unused = (64 - width) & 63;
    return static_cast<std::int64_t>(bits << unused) >> unused;
}

// How the engines hold a value of `width` bits in their 64-bit integer: the low `width` bits of
// `bits`, sign-extended for a signed type and zero-extended otherwise, so that the held number is
// the value itself (the i32 -5 is held as -5, the u64 2^64 - 1 as the pattern of all ones, which
// only its type tells apart from the i64 -1). A conversion between integer types (`as`) is this
// form of the value's bits at the target's width and signedness.
[[gnu::always_inline]] constexpr std::int64_t held_integer(std::uint64_t bits, unsigned width,
                                                           bool is_signed) noexcept {
    return is_signed ? sign_extend(bits, width) : static_cast<std::int64_t>(mask_to_width(bits, width));
}

// The smallest signed value of `width` bits, -2^(width-1).
constexpr std::int64_t smallest_signed(unsigned width) noexcept {
    return width >= 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (width - 1));
}

// The largest value of `width` bits: 2^(width-1) - 1 when signed, 2^width - 1 otherwise.
constexpr std::uint64_t largest_value(unsigned width, bool is_signed) noexcept {
    const std::uint64_t all = mask_to_width(~std::uint64_t{0}, width);
    return is_signed ? all >> 1 : all;
}

// The mask of a sized shift count: 63 at width 64, 31 at every narrower width.
[[gnu::always_inline]] constexpr unsigned shift_count_mask(unsigned width) noexcept { return width >= 64 ? 63 : 31; }

[[gnu::always_inline]] constexpr bool is_comparison(quarn_ast::BinOp op) noexcept {
    return op >= quarn_ast::BinOp::EqEq && op <= quarn_ast::BinOp::GtEq;
}

[[gnu::always_inline]] constexpr bool is_shift(quarn_ast::BinOp op) noexcept {
    return op == quarn_ast::BinOp::Shl || op == quarn_ast::BinOp::Shr;
}

// The six comparisons on two numbers of one ordered type. Requires is_comparison(op).
template <class T>
[[gnu::always_inline]] constexpr bool compare_numbers(T a, quarn_ast::BinOp op, T b) noexcept {
    switch (op) {
        case quarn_ast::BinOp::EqEq: return a == b;
        case quarn_ast::BinOp::NotEq: return a != b;
        case quarn_ast::BinOp::Lt: return a < b;
        case quarn_ast::BinOp::Gt: return a > b;
        case quarn_ast::BinOp::LtEq: return a <= b;
        default: return a >= b;
    }
}

// `a / b` (`remainder` false) or `a % b`, truncating, by the 32-bit division when `narrow` says
// that both operands fit it (the same result, sooner). Requires a divisor that is neither 0 nor,
// for a signed smallest dividend, -1.
template <class Number, class Narrow>
[[gnu::always_inline]] constexpr Number quotient(Number a, Number b, bool remainder, bool narrow) noexcept {
    if (narrow) {
        const auto x = static_cast<Narrow>(a);
        const auto y = static_cast<Narrow>(b);
        return static_cast<Number>(remainder ? x % y : x / y);
    }
    return remainder ? a % b : a / b;
}

// ---------------------------------------------------------------------------------------------
// Sized integers: wrapping at `width` bits.

namespace sized {

[[gnu::always_inline]] constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b, unsigned width) noexcept {
    return mask_to_width(a + b, width);
}
[[gnu::always_inline]] constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b, unsigned width) noexcept {
    return mask_to_width(a - b, width);
}
[[gnu::always_inline]] constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b, unsigned width) noexcept {
    return mask_to_width(a * b, width);
}
[[gnu::always_inline]] constexpr std::uint64_t bit_and(std::uint64_t a, std::uint64_t b, unsigned width) noexcept {
    return mask_to_width(a & b, width);
}
[[gnu::always_inline]] constexpr std::uint64_t bit_or(std::uint64_t a, std::uint64_t b, unsigned width) noexcept {
    return mask_to_width(a | b, width);
}
[[gnu::always_inline]] constexpr std::uint64_t bit_xor(std::uint64_t a, std::uint64_t b, unsigned width) noexcept {
    return mask_to_width(a ^ b, width);
}
[[gnu::always_inline]] constexpr std::uint64_t shl(std::uint64_t a, std::uint64_t count, unsigned width) noexcept {
    return mask_to_width(a << (count & shift_count_mask(width)), width);
}
[[gnu::always_inline]] constexpr std::uint64_t shr(std::uint64_t a, std::uint64_t count, unsigned width,
                                                   bool is_signed) noexcept {
    const unsigned shift = static_cast<unsigned>(count & shift_count_mask(width));
    // Right shifts of negative numbers are arithmetic in C++20 and later.
    return is_signed ? mask_to_width(static_cast<std::uint64_t>(sign_extend(a, width) >> shift), width)
                     : mask_to_width(a, width) >> shift;
}
// -a and ~a: the negation of the smallest signed value is that value again, as in native code.
[[gnu::always_inline]] constexpr std::uint64_t negate(std::uint64_t a, unsigned width) noexcept {
    return mask_to_width(std::uint64_t{0} - a, width);
}
[[gnu::always_inline]] constexpr std::uint64_t complement(std::uint64_t a, unsigned width) noexcept {
    return mask_to_width(~a, width);
}

// A comparison of the low `width` bits: == and != on the bits, the ordering signed for a signed
// type and unsigned otherwise. Requires is_comparison(op).
[[gnu::always_inline]] constexpr bool compare(quarn_ast::BinOp op, std::uint64_t a, std::uint64_t b, unsigned width,
                                              bool is_signed) noexcept {
    if (is_signed && op != quarn_ast::BinOp::EqEq && op != quarn_ast::BinOp::NotEq) {
        return compare_numbers(sign_extend(a, width), op, sign_extend(b, width));
    }
    return compare_numbers(mask_to_width(a, width), op, mask_to_width(b, width));
}

// The quotient (`remainder` false) or remainder of / and %: true with `out` set, or false with
// `fault` set.
[[gnu::always_inline]] constexpr bool divide(std::uint64_t a, std::uint64_t b, unsigned width, bool is_signed,
                                             bool remainder, std::uint64_t& out, IntegerFault& fault) noexcept {
    const std::uint64_t x = mask_to_width(a, width);
    const std::uint64_t y = mask_to_width(b, width);
    if (y == 0) {
        fault = IntegerFault::DivisionByZero;
        return false;
    }
    if (!is_signed) {
        out = quotient<std::uint64_t, std::uint32_t>(x, y, remainder, width <= 32);
        return true;
    }
    const std::int64_t sx = sign_extend(x, width);
    const std::int64_t sy = sign_extend(y, width);
    if (sy == -1 && sx == smallest_signed(width)) {
        fault = IntegerFault::Overflow;
        return false;
    }
    out = mask_to_width(static_cast<std::uint64_t>(quotient<std::int64_t, std::int32_t>(sx, sy, remainder, width <= 32)),
                        width);
    return true;
}

// Any of the sixteen binary operators (a comparison gives 1 or 0): true with `out` set, or false
// with `fault` set. This form, a truth value and two places, is what the engines' inner loops call:
// the compiler branches from each failure straight to the caller's failure path.
[[gnu::always_inline]] constexpr bool compute(quarn_ast::BinOp op, std::uint64_t a, std::uint64_t b, unsigned width,
                                              bool is_signed, std::uint64_t& out, IntegerFault& fault) noexcept {
    using quarn_ast::BinOp;
    switch (op) {
        case BinOp::Add: out = add(a, b, width); return true;
        case BinOp::Sub: out = sub(a, b, width); return true;
        case BinOp::Mul: out = mul(a, b, width); return true;
        case BinOp::Div: return divide(a, b, width, is_signed, false, out, fault);
        case BinOp::Rem: return divide(a, b, width, is_signed, true, out, fault);
        case BinOp::BitAnd: out = bit_and(a, b, width); return true;
        case BinOp::BitOr: out = bit_or(a, b, width); return true;
        case BinOp::BitXor: out = bit_xor(a, b, width); return true;
        case BinOp::Shl: out = shl(a, b, width); return true;
        case BinOp::Shr: out = shr(a, b, width, is_signed); return true;
        default: out = compare(op, a, b, width, is_signed) ? 1 : 0; return true;
    }
}

// The same as a result or a fault.
[[gnu::always_inline]] constexpr Checked<std::uint64_t> arithmetic(quarn_ast::BinOp op, std::uint64_t a,
                                                                   std::uint64_t b, unsigned width,
                                                                   bool is_signed) noexcept {
    std::uint64_t out = 0;
    IntegerFault fault = IntegerFault::Overflow;
    if (compute(op, a, b, width, is_signed, out, fault)) return out;
    return std::unexpected(fault);
}

constexpr Checked<std::uint64_t> div(std::uint64_t a, std::uint64_t b, unsigned width, bool is_signed) noexcept {
    return arithmetic(quarn_ast::BinOp::Div, a, b, width, is_signed);
}
constexpr Checked<std::uint64_t> rem(std::uint64_t a, std::uint64_t b, unsigned width, bool is_signed) noexcept {
    return arithmetic(quarn_ast::BinOp::Rem, a, b, width, is_signed);
}

}  // namespace sized

// ---------------------------------------------------------------------------------------------
// Checked signed 64-bit integers: no wrapping.

namespace checked {

// Requires is_comparison(op).
[[gnu::always_inline]] constexpr bool compare(quarn_ast::BinOp op, std::int64_t a, std::int64_t b) noexcept {
    return compare_numbers(a, op, b);
}

// Any of the sixteen binary operators, a shift count being `b` read as unsigned (a comparison
// gives 1 or 0): true with `out` set, or false with `fault` set. This form, a truth value and two
// places, is what the engines' inner loops call: the compiler branches from each failure straight
// to the caller's failure path.
[[gnu::always_inline]] constexpr bool compute(quarn_ast::BinOp op, std::int64_t a, std::int64_t b, std::int64_t& out,
                                              IntegerFault& fault) noexcept {
    using quarn_ast::BinOp;
    switch (op) {
        case BinOp::Add:
            if (!__builtin_add_overflow(a, b, &out)) return true;
            fault = IntegerFault::Overflow;
            return false;
        case BinOp::Sub:
            if (!__builtin_sub_overflow(a, b, &out)) return true;
            fault = IntegerFault::Overflow;
            return false;
        case BinOp::Mul:
            if (!__builtin_mul_overflow(a, b, &out)) return true;
            fault = IntegerFault::Overflow;
            return false;
        case BinOp::Div:
        case BinOp::Rem: {
            const bool remainder = op == BinOp::Rem;
            if (b == 0) {
                fault = IntegerFault::DivisionByZero;
                return false;
            }
            if (b == -1) {
                if (a == std::numeric_limits<std::int64_t>::min()) {
                    fault = IntegerFault::Overflow;
                    return false;
                }
                out = remainder ? 0 : -a;
            } else {
                // -1, which would trap on INT32_MIN in the narrower division, was taken above.
                out = quotient<std::int64_t, std::int32_t>(
                    a, b, remainder, a == static_cast<std::int32_t>(a) && b == static_cast<std::int32_t>(b));
            }
            return true;
        }
        case BinOp::BitAnd: out = a & b; return true;
        case BinOp::BitOr: out = a | b; return true;
        case BinOp::BitXor: out = a ^ b; return true;
        case BinOp::Shl:
        case BinOp::Shr: {
            // << drops the bits shifted out, >> is arithmetic.
            const auto count = static_cast<std::uint64_t>(b);
            if (count >= 64) {
                fault = IntegerFault::ShiftOutOfRange;
                return false;
            }
            out = op == BinOp::Shl ? static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << count) : a >> count;
            return true;
        }
        default: out = compare(op, a, b) ? 1 : 0; return true;
    }
}

// The same as a result or a fault.
[[gnu::always_inline]] constexpr Checked<std::int64_t> arithmetic(quarn_ast::BinOp op, std::int64_t a,
                                                                  std::int64_t b) noexcept {
    std::int64_t out = 0;
    IntegerFault fault = IntegerFault::Overflow;
    if (compute(op, a, b, out, fault)) return out;
    return std::unexpected(fault);
}

constexpr Checked<std::int64_t> add(std::int64_t a, std::int64_t b) noexcept {
    return arithmetic(quarn_ast::BinOp::Add, a, b);
}
constexpr Checked<std::int64_t> sub(std::int64_t a, std::int64_t b) noexcept {
    return arithmetic(quarn_ast::BinOp::Sub, a, b);
}
constexpr Checked<std::int64_t> mul(std::int64_t a, std::int64_t b) noexcept {
    return arithmetic(quarn_ast::BinOp::Mul, a, b);
}
constexpr Checked<std::int64_t> div(std::int64_t a, std::int64_t b) noexcept {
    return arithmetic(quarn_ast::BinOp::Div, a, b);
}
constexpr Checked<std::int64_t> rem(std::int64_t a, std::int64_t b) noexcept {
    return arithmetic(quarn_ast::BinOp::Rem, a, b);
}
constexpr Checked<std::int64_t> shl(std::int64_t a, std::uint64_t count) noexcept {
    return arithmetic(quarn_ast::BinOp::Shl, a, static_cast<std::int64_t>(count));
}
constexpr Checked<std::int64_t> shr(std::int64_t a, std::uint64_t count) noexcept {
    return arithmetic(quarn_ast::BinOp::Shr, a, static_cast<std::int64_t>(count));
}

constexpr Checked<std::int64_t> negate(std::int64_t a) noexcept {
    if (a == std::numeric_limits<std::int64_t>::min()) return std::unexpected(IntegerFault::Overflow);
    return -a;
}
constexpr std::int64_t complement(std::int64_t a) noexcept { return ~a; }

// The plain `int` of the engines: `compute`, with the shift count taken from the low 32 bits of
// the right operand read as unsigned (so a count of -1 is out of range and one of 2^32 is 0).
[[gnu::always_inline]] constexpr bool legacy_compute(quarn_ast::BinOp op, std::int64_t a, std::int64_t b,
                                                     std::int64_t& out, IntegerFault& fault) noexcept {
    if (is_shift(op)) b = static_cast<std::int64_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(b)));
    return compute(op, a, b, out, fault);
}

// The same as a result or a fault.
constexpr Checked<std::int64_t> legacy_arithmetic(quarn_ast::BinOp op, std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    IntegerFault fault = IntegerFault::Overflow;
    if (legacy_compute(op, a, b, out, fault)) return out;
    return std::unexpected(fault);
}

}  // namespace checked

}  // namespace quarn_hir::integer_semantics
