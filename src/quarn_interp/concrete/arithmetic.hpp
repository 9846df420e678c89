// The operators of the language on interpreter values: the sixteen binary operators, the five
// unary operators, conversions (`as`) and exact-bit reinterpretation. Integer operators are
// computed by the integer primitives every engine shares: the sized types wrap at their width,
// the plain `int` type (LegacyInt) is checked signed 64-bit arithmetic.
//
// Every failure carries the position of the expression, and its message is built only then:
// scalar operations allocate nothing and throw nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_interp/concrete/value.hpp"
#include "quarn_interp/scalar_ops.hpp"

namespace quarn_interp::concrete {

using ValueResult = std::expected<ConcreteValue, RuntimeError>;

// `left op right`. `integer_type` is the integer kind of the left operand's type, or none when
// that type is not an integer type. Both operands are consumed.
//   Int Int          LegacyInt: legacy_integer_binary; none: "integer operation lost its
//                    canonical type"; otherwise typed: both operands cut to the kind's width,
//                    == and != on the bits, ordering signed for I8..I64 and unsigned otherwise,
//                    the ten arithmetic and bit operators as IntegerValue::binary (results held
//                    as the value of the type: sign-extended for a signed type, zero-extended
//                    otherwise, so the I8 result -1 is the Int -1 and the U8 result 255 the Int 255)
//   Float Float      + - * /, comparisons; division by zero (either sign), % and the bit and
//                    shift operators: "invalid float operation"
//   F32 F32, F64 F64 + - * / in binary32 / binary64 (division by zero gives the IEEE result),
//                    comparisons; the rest "invalid f32 operation" / "invalid f64 operation"
//   Bool Bool        comparisons (false below true), & | ^; the rest "invalid bool operation"
//   String String    + concatenates, == != compare bytes; the rest "invalid string operation"
//   Null/Pointer     comparisons of the addresses (unsigned), null meaning address 0 (pointer
//                    types are not compared)
//   Pointer Int      + - move the address by that many bytes, wrapped to usize_size * 8 bits
//   Borrow Borrow    == != : the same cell (the same place)
//   Function Function == != : the same function and type arguments
// Everything else: "binary operand type mismatch".
ValueResult binary(ConcreteValue left, quarn_ast::BinOp op, ConcreteValue right,
                   std::optional<quarn_hir::IntegerType> integer_type, const quarn_hir::TargetDataLayout& layout,
                   quarn_ast::Span position);

// Checked signed 64-bit arithmetic of the plain `int` type: "integer overflow" when + - * or the
// smallest value divided by (or taken modulo) -1 leaves the range, "division by zero", and
// "invalid shift" for a shift count (the low 32 bits of `right`, unsigned) of 64 or more. Shifts
// left drop the bits shifted out; shifts right are arithmetic.
ValueResult legacy_integer_binary(std::int64_t left, quarn_ast::BinOp op, std::int64_t right,
                                  quarn_ast::Span position);

// The shape of one integer type for the evaluator's integer fast path: its kind, its width in
// bits under the program's data layout, and whether it orders signed.
struct IntegerShape {
    quarn_hir::IntegerType kind = quarn_hir::IntegerType::LegacyInt;
    std::uint8_t width = 64;
    bool is_signed = true;
};

IntegerShape integer_shape(quarn_hir::IntegerType kind, const quarn_hir::TargetDataLayout& layout);

// An integer operator on two Ints of the type `shape` describes, with exactly the outcome that
// `binary` gives them: for LegacyInt the checked 64-bit arithmetic (legacy_integer_op), for every
// sized type the wrapping arithmetic at its width (sized_integer_op: operands cut to the width,
// == != on the bits, ordering signed or unsigned, results held as values of the type), from the
// precomputed shape instead of looking the width up per operation. A failure is the ScalarFailure
// that `binary` turns into its message.
[[gnu::always_inline]] inline ScalarResult integer_fast_op(const IntegerShape& shape, std::int64_t left,
                                                           quarn_ast::BinOp op, std::int64_t right) noexcept {
    if (shape.kind == quarn_hir::IntegerType::LegacyInt) return legacy_integer_op(left, op, right);
    return sized_integer_op(static_cast<std::uint64_t>(left), op, static_cast<std::uint64_t>(right), shape.width,
                            shape.is_signed);
}

// `op value`:
//   Neg      Int (the smallest value: "integer overflow"); Float, F64, F32 flip the sign bit
//   Not      Int (true for 0), Bool; anything else "condition is not bool"
//   BitNot   Int, all 64 bits
//   AddressOf, Deref on a Borrow: the same borrow / a shallow copy of the borrowed value (an
//            empty cell: "dereference of dead value")
// Any other pair: "invalid canonical unary operand". The value is consumed. `sized` is the shape
// of the operand's type when it is a sized integer type: Neg and BitNot of an Int then wrap to
// its width and hold the result as a value of the type (sized_negate, sized_complement).
ValueResult unary(quarn_ast::UnaryOp op, ConcreteValue value, quarn_ast::Span position,
                  const IntegerShape* sized = nullptr);

// `value as target`: Int to an integer type by cast_integer (reduced to the target's width and
// held as its value; the plain `int` unchanged), Int to Bool (non-zero),
// Int to a pointer (0 is null, a negative number is unsupported), Bool to an integer (1 or 0),
// null to a pointer, a pointer to an integer (its address) or to another pointer type, a borrow to
// an integer (1). Anything else fails with "unsupported canonical cast from " and the value's
// text form; every float conversion among them.
ValueResult cast(ConcreteValue value, const quarn_hir::CanonicalType& target, const quarn_hir::TargetDataLayout& layout,
                 quarn_ast::Span position);

// Exact-bit reinterpretation. The source bits are an Int of an integer source type cut to its
// width (LegacyInt counts as 32 bits), or the pattern of an F32 or F64 of that very type;
// anything else fails with "invalid exact-bit source representation" before the target is
// looked at. The target is an integer type (an Int of the bits cut to its width), F32 (the low 32
// bits) or F64; anything else fails with "invalid exact-bit target representation".
ValueResult bitcast(ConcreteValue value, const quarn_hir::CanonicalType& source, const quarn_hir::CanonicalType& target,
                    std::uint32_t usize_size, quarn_ast::Span position);

}  // namespace quarn_interp::concrete
