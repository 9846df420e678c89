// The engine-independent scalar operators are usable at compile time (bytecode folding) and give
// the same answers there as at run time.
#include "quarn_interp/scalar_ops.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace {

using quarn_ast::BinOp;
using quarn_hir::IntegerType;
using quarn_hir::kHostedDataLayout;
using quarn_interp::ieee_float_op;
using quarn_interp::legacy_integer_op;
using quarn_interp::ScalarFailure;
using quarn_interp::ScalarOutcome;
using quarn_interp::typed_integer_op;
using quarn_interp::sized_integer_op;
using quarn_interp::cast_integer;
using quarn_interp::integer_cast_keeps_value;
using quarn_hir::integer_semantics::integer_is_signed;
using quarn_hir::integer_semantics::integer_width;

// The one left operand whose quotient by -1, which is 2^63, does not fit in 64 signed bits. The
// overflow checks for Div and Rem rest on it, and it is also an edge value in the tables below.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The count is 2^32 + 1 and only its low bits take effect, so this is 1 << 1 = 2. A large positive
// count is therefore reduced rather than refused, unlike a negative one, which fails with
// InvalidShift at run time below.
static_assert(legacy_integer_op(1, BinOp::Shl, 4294967297) == ScalarOutcome::number(2));
// The remainder would mathematically be 0, but the matching quotient overflows, and plain C++
// leaves this case undefined. The operator reports a failure instead, which also lets it stay a
// constant expression.
static_assert(legacy_integer_op(kMin, BinOp::Rem, -1).error() == ScalarFailure::IntegerOverflow);
static_assert(legacy_integer_op(-3, BinOp::Lt, 2) == ScalarOutcome::truth(true));
// 200 + 100 = 300 wraps to 300 - 256 = 44 in eight bits; overflow of a sized type is not a failure
// here.
static_assert(typed_integer_op(200, BinOp::Add, 100, IntegerType::U8, kHostedDataLayout) == ScalarOutcome::number(44));
// The left operand is not given sign-extended: 0xFF read as an i8 is -1, so -1 < 1 holds. Compared
// as the plain number 255 it would be false.
static_assert(typed_integer_op(0xFF, BinOp::Lt, 1, IntegerType::I8, kHostedDataLayout) == ScalarOutcome::truth(true));
static_assert(typed_integer_op(1, BinOp::Rem, 0, IntegerType::U32, kHostedDataLayout).error() ==
              ScalarFailure::DivisionByZero);
// Sized results are held as the values of their type: sign-extended for signed types.
static_assert(typed_integer_op(0, BinOp::Sub, 5, IntegerType::I32, kHostedDataLayout) ==
              ScalarOutcome::number(static_cast<std::uint64_t>(std::int64_t{-5})));
static_assert(typed_integer_op(0, BinOp::Sub, 1, IntegerType::U64, kHostedDataLayout) ==
              ScalarOutcome::number(~std::uint64_t{0}));
static_assert(cast_integer(300, IntegerType::U8, kHostedDataLayout) == 44);
// Floats travel as bit patterns, and the 32-bit pattern makes this a single-precision operation.
// Rem has no float meaning even for ordinary operands such as 1.0 and 1.0.
static_assert(ieee_float_op(std::bit_cast<std::uint32_t>(1.0f), BinOp::Rem, std::bit_cast<std::uint32_t>(1.0f)).error() ==
              ScalarFailure::NotDefined);

TEST(ScalarOps, RunTimeAgreesWithCompileTime) {
    volatile std::int64_t count = 4294967297;  // kept from folding
    EXPECT_EQ(legacy_integer_op(1, BinOp::Shl, count), ScalarOutcome::number(2));
    volatile std::int64_t minus_one = -1;
    EXPECT_EQ(legacy_integer_op(kMin, BinOp::Div, minus_one).error(), ScalarFailure::IntegerOverflow);
    EXPECT_EQ(legacy_integer_op(8, BinOp::Shr, minus_one).error(), ScalarFailure::InvalidShift);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both operands have identical bits, yet they must compare unequal. This holds only if the
    // operator compares them as floats and not as bit patterns.
    EXPECT_EQ(ieee_float_op(std::bit_cast<std::uint64_t>(nan), BinOp::NotEq, std::bit_cast<std::uint64_t>(nan)),
              ScalarOutcome::truth(true));
    // Float division by zero gives infinity as an ordinary result, where the integer operators
    // report DivisionByZero.
    EXPECT_EQ(ieee_float_op(std::bit_cast<std::uint64_t>(1.0), BinOp::Div, std::bit_cast<std::uint64_t>(0.0)),
              ScalarOutcome::number(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity())));
}

// The edge values of every width, as 64-bit numbers.
const std::int64_t kEdges[] = {0, -1, 1, 300, 4294967295, -128, 127, 255, -32768, 32767, 65535, -2147483648,
                               2147483647, kMin, std::numeric_limits<std::int64_t>::max(), -5, 7};
// LegacyInt is left out, so tests that need it name it separately. Usize stands beside U32
// although both are 32 bits wide under the hosted layout.
const IntegerType kSized[] = {IntegerType::I8,  IntegerType::U8,  IntegerType::I16, IntegerType::U16,
                              IntegerType::I32, IntegerType::U32, IntegerType::I64, IntegerType::U64,
                              IntegerType::Usize};

// The value `number` of type `kind`, computed independently: its low bits read signed or not.
std::int64_t value_of(std::int64_t number, IntegerType kind) {
    const unsigned width = integer_width(kind, kHostedDataLayout);
    // Must come before the mask below: shifting a 64-bit one by 64 is undefined. At full width the
    // bits are already the held form, for u64 too.
    if (width == 64) return number;
    const std::uint64_t low = static_cast<std::uint64_t>(number) & ((std::uint64_t{1} << width) - 1);
    // A set top bit means a negative number, so 2^width is subtracted in wrapping unsigned
    // arithmetic. For 255 as i8, low is 255, its bit 7 is set, and 255 - 256 gives -1.
    if (integer_is_signed(kind) && (low >> (width - 1)) != 0) return static_cast<std::int64_t>(low - (std::uint64_t{1} << width));
    return static_cast<std::int64_t>(low);
}

TEST(ScalarOps, CastsReduceToTheTargetAndKeepItsSign) {
    struct Row {
        std::int64_t value;
        IntegerType target;
        std::int64_t expected;
    };
    const Row rows[] = {
        {300, IntegerType::U8, 44},
        {-1, IntegerType::I32, -1},
        {4294967295, IntegerType::I32, -1},
        {-1, IntegerType::U32, 4294967295},
        {-1, IntegerType::U64, -1},  // all 64 bits set: the u64 2^64 - 1
        {128, IntegerType::I8, -128},
        {65535, IntegerType::I16, -1},
        {-32769, IntegerType::I16, 32767},
        {-1, IntegerType::Usize, 4294967295},  // usize is 32 bits wide in hosted runs
        {-7, IntegerType::LegacyInt, -7},
        {kMin, IntegerType::LegacyInt, kMin},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cast_integer(row.value, row.target, kHostedDataLayout), row.expected)
            << row.value << " as " << static_cast<int>(row.target);
    }
    // The rows above fix known answers; this loop checks every edge value against every sized
    // target using value_of, which does not call cast_integer.
    for (const std::int64_t value : kEdges) {
        for (const IntegerType target : kSized) {
            EXPECT_EQ(cast_integer(value, target, kHostedDataLayout), value_of(value, target))
                << value << " as " << static_cast<int>(target);
        }
    }
}

TEST(ScalarOps, ACastKeepsTheValueExactlyWhereTheTargetHoldsTheWholeSource) {
    for (const IntegerType source : kSized) {
        for (const IntegerType target : kSized) {
            bool every_value_kept = true;
            for (const std::int64_t edge : kEdges) {
                // The edge is first turned into a value the source type can hold, otherwise a loss
                // could come from the source and not from the cast. From u8 to i8, 255 becomes -1
                // and is lost; from u8 to i16 it stays 255.
                const std::int64_t value = value_of(edge, source);
                if (cast_integer(value, target, kHostedDataLayout) != value) every_value_kept = false;
            }
            EXPECT_EQ(integer_cast_keeps_value(source, target, kHostedDataLayout), every_value_kept)
                << static_cast<int>(source) << " as " << static_cast<int>(target);
        }
        EXPECT_TRUE(integer_cast_keeps_value(source, IntegerType::LegacyInt, kHostedDataLayout));
        // The plain `int` holds any 64-bit number: only a 64-bit target keeps all of them.
        EXPECT_EQ(integer_cast_keeps_value(IntegerType::LegacyInt, source, kHostedDataLayout),
                  integer_width(source, kHostedDataLayout) == 64);
    }
}

// The fast steps' form by width and signedness gives exactly the shared typed arithmetic, for
// every operator, sized type and pair of edge values; every result is the value of the type.
TEST(ScalarOps, SizedOperatorsAgreeWithTheTypedArithmeticAndHoldValues) {
    const BinOp ops[] = {BinOp::Add, BinOp::Sub,   BinOp::Mul,   BinOp::Div,    BinOp::Rem, BinOp::EqEq,
                         BinOp::NotEq, BinOp::Lt,  BinOp::Gt,    BinOp::LtEq,   BinOp::GtEq, BinOp::BitAnd,
                         BinOp::BitOr, BinOp::BitXor, BinOp::Shl, BinOp::Shr};
    for (const IntegerType kind : kSized) {
        const unsigned width = integer_width(kind, kHostedDataLayout);
        for (const std::int64_t left : kEdges) {
            for (const std::int64_t right : kEdges) {
                // sized_integer_op is given operands already held as values of the type, so both
                // sides are normalized before either form runs.
                const auto a = static_cast<std::uint64_t>(value_of(left, kind));
                const auto b = static_cast<std::uint64_t>(value_of(right, kind));
                for (const BinOp op : ops) {
                    const auto typed = typed_integer_op(a, op, b, kind, kHostedDataLayout);
                    const auto sized = sized_integer_op(a, op, b, width, integer_is_signed(kind));
                    // Whole outcomes are compared, so a failure such as a zero divisor must also
                    // match in kind.
                    ASSERT_EQ(typed, sized) << static_cast<int>(kind) << " " << left << " op " << static_cast<int>(op)
                                            << " " << right;
                    // Failures carry no bits, and a comparison's truth value is not a number of
                    // the operand type.
                    if (typed && !typed->is_bool) {
                        const auto held = static_cast<std::int64_t>(typed->bits);
                        // value_of leaves a number unchanged only if it is already extended
                        // correctly. An i32 result of -5 must have its upper 32 bits set; with
                        // them clear it would read as 4294967291 and fail here.
                        EXPECT_EQ(held, value_of(held, kind)) << "not held as a value of its type";
                    }
                }
            }
        }
    }
}

// Agreement between the two forms would not reveal an error they share, so these results are fixed
// numbers.
TEST(ScalarOps, SizedResultsAreTheNumbersNativeCodeComputes) {
    struct Row {
        std::int64_t left;
        BinOp op;
        std::int64_t right;
        IntegerType kind;
        std::int64_t expected;
    };
    // Signed division truncates toward zero (-5 / 2 = -2, remainder -1), while the right shift
    // rounds down (-5 >> 1 = -3). The u32 product is 2^64 - 2^33 + 1, whose low 32 bits are 1, and
    // -32768 * -1 = 32768 wraps back to -32768 in i16.
    const Row rows[] = {
        {0, BinOp::Sub, 5, IntegerType::I32, -5},
        {-5, BinOp::Div, 2, IntegerType::I32, -2},
        {-5, BinOp::Rem, 2, IntegerType::I32, -1},
        {-5, BinOp::Shr, 1, IntegerType::I32, -3},
        {127, BinOp::Add, 1, IntegerType::I8, -128},
        {200, BinOp::Add, 100, IntegerType::U8, 44},
        {0, BinOp::Sub, 1, IntegerType::U64, -1},  // 2^64 - 1
        {-1, BinOp::Div, 2, IntegerType::U64, std::numeric_limits<std::int64_t>::max()},
        {-1, BinOp::Shr, 63, IntegerType::U64, 1},
        {-2, BinOp::Rem, 3, IntegerType::U64, 2},  // (2^64 - 2) mod 3
        {4294967295, BinOp::Mul, 4294967295, IntegerType::U32, 1},
        {-32768, BinOp::Mul, -1, IntegerType::I16, -32768},
    };
    for (const Row& row : rows) {
        const auto outcome = sized_integer_op(static_cast<std::uint64_t>(row.left), row.op,
                                              static_cast<std::uint64_t>(row.right),
                                              integer_width(row.kind, kHostedDataLayout), integer_is_signed(row.kind));
        // Stops before the outcome is dereferenced, since a failed one holds no bits.
        ASSERT_TRUE(outcome.has_value()) << row.left << " op " << static_cast<int>(row.op) << " " << row.right;
        EXPECT_EQ(static_cast<std::int64_t>(outcome->bits), row.expected)
            << row.left << " op " << static_cast<int>(row.op) << " " << row.right;
    }
    // u64 orders as unsigned numbers, i64 as signed ones, on the same bits.
    EXPECT_EQ(sized_integer_op(~std::uint64_t{0}, BinOp::Gt, 1, 64, false), ScalarOutcome::truth(true));
    EXPECT_EQ(sized_integer_op(~std::uint64_t{0}, BinOp::Gt, 1, 64, true), ScalarOutcome::truth(false));
    // Negation and complement wrap to the width.
    EXPECT_EQ(quarn_interp::sized_negate(-128, 8, true), -128);
    // 256 - 5 = 251, kept positive because the type is unsigned.
    EXPECT_EQ(quarn_interp::sized_negate(5, 8, false), 251);
    EXPECT_EQ(quarn_interp::sized_complement(5, 8, false), 250);
    // All 32 low bits are set and the sign extends upward, giving -1; read as unsigned they would
    // be 4294967295.
    EXPECT_EQ(quarn_interp::sized_complement(0, 32, true), -1);
    EXPECT_EQ(quarn_interp::sized_complement(0, 64, false), -1);
}

}  // namespace
