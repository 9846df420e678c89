// Typed integer arithmetic shared by the tree interpreter, the bytecode VM and bytecode constant
// folding, and the analyser's compile-time folding of integer expressions.
//
// An IntegerValue holds its bits zero-extended above the kind's width, also for signed kinds
// (the I8 value -1 is 0xFF). `IntegerValue::binary` computes one of ten operations on two
// values of the same kind by the sized integer primitives (integer_arithmetic.hpp) at the kind's
// width and signedness: addition, subtraction, multiplication and left shifts wrap at the width;
// shift counts are masked (63 at width 64, else 31); division and remainder are signed for
// signed kinds (truncating, the remainder takes the dividend's sign) and fail on a zero divisor
// and on the signed minimum divided by -1. It is allocation-free and throws nothing; the engines'
// inner loops call the same primitives directly, on the width they decided once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/integer_arithmetic.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_hir::integer_semantics {

// The operations, numbered 0 to 9.
enum class IntegerOp : std::uint8_t { Add, Sub, Mul, Div, Rem, BitAnd, BitOr, BitXor, Shl, Shr };
// The failures, checked in this order: kinds first, then a zero divisor, then overflow.
enum class IntegerError : std::uint8_t { KindMismatch, DivisionByZero, Overflow };

static_assert(static_cast<int>(IntegerOp::Add) == 0 && static_cast<int>(IntegerOp::Sub) == 1 &&
              static_cast<int>(IntegerOp::Mul) == 2 && static_cast<int>(IntegerOp::Div) == 3 &&
              static_cast<int>(IntegerOp::Rem) == 4 && static_cast<int>(IntegerOp::BitAnd) == 5 &&
              static_cast<int>(IntegerOp::BitOr) == 6 && static_cast<int>(IntegerOp::BitXor) == 7 &&
              static_cast<int>(IntegerOp::Shl) == 8 && static_cast<int>(IntegerOp::Shr) == 9);
static_assert(static_cast<int>(IntegerError::KindMismatch) == 0 &&
              static_cast<int>(IntegerError::DivisionByZero) == 1 &&
              static_cast<int>(IntegerError::Overflow) == 2);

// The operator of the language that an operation is: Add..Rem keep their numbers, BitAnd..Shr
// are 11..15 among the operators.
constexpr quarn_ast::BinOp binary_operator(IntegerOp op) noexcept {
    const auto number = static_cast<unsigned>(op);
    return static_cast<quarn_ast::BinOp>(number <= 4 ? number : number + 6);
}
static_assert(binary_operator(IntegerOp::Rem) == quarn_ast::BinOp::Rem &&
              binary_operator(IntegerOp::BitAnd) == quarn_ast::BinOp::BitAnd &&
              binary_operator(IntegerOp::Shr) == quarn_ast::BinOp::Shr);

std::string_view name(IntegerOp value);
std::string_view name(IntegerError value);
// The runtime message of a failure: "integer type mismatch", "division by zero",
// "integer overflow".
std::string_view message(IntegerError value);

// Width in bits: 8, 16, 32 or 64; Usize takes usize_size * 8 of the layout (a layout no target
// produces, with usize_size 0 or above 8, counts as 64 bits).
constexpr unsigned integer_width(IntegerType kind, const TargetDataLayout& layout) noexcept {
    switch (kind) {
        case IntegerType::I8:
        case IntegerType::U8: return 8;
        case IntegerType::I16:
        case IntegerType::U16: return 16;
        case IntegerType::I32:
        case IntegerType::U32:
        case IntegerType::LegacyInt: return 32;
        case IntegerType::I64:
        case IntegerType::U64: return 64;
        case IntegerType::Usize: {
            const std::uint32_t size = layout.usize_size;
            return size == 0 || size >= 8 ? 64 : size * 8;
        }
    }
    return 64;
}

constexpr bool integer_is_signed(IntegerType kind) noexcept {
    return kind == IntegerType::I8 || kind == IntegerType::I16 || kind == IntegerType::I32 ||
           kind == IntegerType::I64 || kind == IntegerType::LegacyInt;
}

struct IntegerValue {
    std::uint64_t bits = 0;
    IntegerType kind = IntegerType::LegacyInt;

    friend constexpr bool operator==(const IntegerValue&, const IntegerValue&) = default;

    // The value `number` of `kind`, cut to the kind's width.
    static constexpr IntegerValue of(std::int64_t number, IntegerType kind, const TargetDataLayout& layout) noexcept {
        return IntegerValue{mask_to_width(static_cast<std::uint64_t>(number), integer_width(kind, layout)), kind};
    }

    // The bits read as a signed number of the kind's width (for signed kinds), or unsigned.
    constexpr std::int64_t as_signed(const TargetDataLayout& layout) const noexcept {
        return sign_extend(bits, integer_width(kind, layout));
    }

    static constexpr std::expected<IntegerValue, IntegerError> binary(IntegerValue left, IntegerOp op,
                                                                      IntegerValue right,
                                                                      const TargetDataLayout& layout) noexcept {
        return binary(left.bits, left.kind, op, right.bits, right.kind, layout);
    }

    // The same operation on bare bits and kinds, as the engines hold them.
    static constexpr std::expected<IntegerValue, IntegerError> binary(std::uint64_t left_bits, IntegerType left_kind,
                                                                      IntegerOp op, std::uint64_t right_bits,
                                                                      IntegerType right_kind,
                                                                      const TargetDataLayout& layout) noexcept {
        if (left_kind != right_kind) return std::unexpected(IntegerError::KindMismatch);
        const auto result = sized::arithmetic(binary_operator(op), left_bits, right_bits,
                                              integer_width(left_kind, layout), integer_is_signed(left_kind));
        if (!result) {
            return std::unexpected(result.error() == IntegerFault::DivisionByZero ? IntegerError::DivisionByZero
                                                                                   : IntegerError::Overflow);
        }
        return IntegerValue{*result, left_kind};
    }
};

}  // namespace quarn_hir::integer_semantics

namespace quarn_hir {

// The analyser's compile-time value of an integer expression, in signed 64-bit arithmetic that
// never wraps: literals, negation and complement, the ten arithmetic and bit operators, and casts
// (which keep their operand's value). Anything that cannot be folded without leaving the signed
// 64-bit range, any other expression and every comparison give none.
std::optional<std::int64_t> constant_integer_expression(const quarn_ast::Expr& expression);

}  // namespace quarn_hir
