// The evaluator's integer fast path (integer_fast_op over a precomputed IntegerShape) against the
// general operator `binary`: every operator, every integer kind and a table of operands at the
// edges of each width give the same value, or the same failure message.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarn_hir/analysis/types.hpp"
#include "quarn_interp/concrete/arithmetic.hpp"

namespace {

using quarn_ast::BinOp;
using quarn_ast::Span;
using quarn_hir::IntegerType;
using quarn_hir::TargetDataLayout;
using quarn_interp::ScalarFailure;
using quarn_interp::ScalarResult;
using quarn_interp::concrete::binary;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::concrete::integer_fast_op;
using quarn_interp::concrete::integer_shape;
using quarn_interp::concrete::ValueResult;

// Feeds the same operands to integer_fast_op and to `binary`, turns both results into text with
// the two describe overloads, and compares the strings. An operator mismatch therefore shows up as
// a difference in value, in bool against int, or in failure text. The shape for the fast side is
// worked out once per kind and layout, while `binary` gets the kind and layout on each call. A
// smaller test checks the shape itself. The position given here only satisfies `binary`; the
// comparison reads just the error's message, so the position plays no part.
constexpr Span kAt{3, 7};

// What `binary` reports for a failure of the fast path.
std::string failure_message(ScalarFailure failure) {
    // The wording has to match the messages of `binary` letter for letter, because failures are
    // compared as text. A new ScalarFailure value needs its own case here; without one it would
    // fall through to the empty string below.
    switch (failure) {
        case ScalarFailure::IntegerOverflow: return "integer overflow";
        case ScalarFailure::DivisionByZero: return "division by zero";
        case ScalarFailure::InvalidShift: return "invalid shift";
        case ScalarFailure::NotDefined: return "binary operand type mismatch";
    }
    return "";
}

// The "bool " or "int " prefix keeps a comparison that gives true apart from an integer result of
// 1. Whatever is not Bool is labelled "int ", so the kind is not checked further.
std::string describe(const ValueResult& result) {
    if (!result) return "error: " + result.error().message;
    return std::string(result->is(ConcreteValue::Kind::Bool) ? "bool " : "int ") + result->display();
}

std::string describe(const ScalarResult& result) {
    if (!result) return "error: " + failure_message(result.error());
    // A bool result carries its truth in `bits`, so the flag has to be looked at before the bits
    // are printed as a number.
    if (result->is_bool) return std::string("bool ") + (result->bits != 0 ? "true" : "false");
    // The bits are printed as signed 64-bit, so an unsigned result with all 64 bits set reads "int
    // -1". The general side must display the same stored pattern the same way for the strings to
    // agree.
    return "int " + std::to_string(static_cast<std::int64_t>(result->bits));
}

TEST(IntegerFastPath, AgreesWithBinaryForEveryKindOperatorAndEdgeOperand) {
    const std::vector<IntegerType> kinds = {IntegerType::LegacyInt, IntegerType::I8,  IntegerType::U8,
                                            IntegerType::I16,       IntegerType::U16, IntegerType::I32,
                                            IntegerType::U32,       IntegerType::I64, IntegerType::U64,
                                            IntegerType::Usize};
    const std::vector<BinOp> operators = {BinOp::Add,  BinOp::Sub,    BinOp::Mul,   BinOp::Div,    BinOp::Rem,
                                          BinOp::EqEq, BinOp::NotEq,  BinOp::Lt,    BinOp::Gt,     BinOp::LtEq,
                                          BinOp::GtEq, BinOp::BitAnd, BinOp::BitOr, BinOp::BitXor, BinOp::Shl,
                                          BinOp::Shr};
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Both extremes go into the table next to -1, which brings in pairs such as kMin / -1, whose
    // quotient does not fit a signed 64-bit integer.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Zero, signs, every width's boundaries (held zero-extended or not), shift counts past the
    // width, and upper bits a typed value should not carry.
    const std::vector<std::int64_t> operands = {0,     1,          -1,         2,          7,           -7,
                                                31,    32,         63,         64,         65,          127,
                                                128,   255,        256,        -128,       32767,       32768,
                                                65535, -32768,     0x7fffffff, 0x80000000, 0xffffffff,  -2147483648LL,
                                                kMax,  kMin,       kMin + 1,   1000003,    0x1234567890, -1000003};
    // The grid is 2 layouts x 10 kinds x 16 operators x 30 x 30 operand pairs, or 288,000
    // comparisons. The layout varies because the width of Usize depends on it.
    for (const std::uint32_t usize_size : {4u, 8u}) {
        TargetDataLayout layout;
        layout.usize_size = usize_size;
        for (const IntegerType kind : kinds) {
            const auto shape = integer_shape(kind, layout);
            for (const BinOp op : operators) {
                for (const std::int64_t a : operands) {
                    for (const std::int64_t b : operands) {
                        const ValueResult general =
                            binary(ConcreteValue::make_int(a), op, ConcreteValue::make_int(b), kind, layout, kAt);
                        const ScalarResult fast = integer_fast_op(shape, a, op, b);
                        // ASSERT ends the test at the first mismatch instead of printing thousands
                        // of them. The enumerators are cast to int so that they can be streamed.
                        ASSERT_EQ(describe(fast), describe(general))
                            << "kind " << static_cast<int>(kind) << " op " << static_cast<int>(op) << " a " << a
                            << " b " << b << " usize " << usize_size;
                    }
                }
            }
        }
    }
}

TEST(IntegerFastPath, ShapeCarriesWidthAndSignedness) {
    TargetDataLayout layout;
    // usize_size counts bytes and width counts bits: 4 gives 32.
    layout.usize_size = 4;
    EXPECT_EQ(integer_shape(IntegerType::Usize, layout).width, 32);
    EXPECT_FALSE(integer_shape(IntegerType::Usize, layout).is_signed);
    EXPECT_EQ(integer_shape(IntegerType::I8, layout).width, 8);
    EXPECT_TRUE(integer_shape(IntegerType::I8, layout).is_signed);
    // U64 stays at 64 bits even though this layout has a 4-byte usize.
    EXPECT_EQ(integer_shape(IntegerType::U64, layout).width, 64);
}

}  // namespace
