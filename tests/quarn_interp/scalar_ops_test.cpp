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

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

static_assert(legacy_integer_op(1, BinOp::Shl, 4294967297) == ScalarOutcome::number(2));
static_assert(legacy_integer_op(kMin, BinOp::Rem, -1).error() == ScalarFailure::IntegerOverflow);
static_assert(legacy_integer_op(-3, BinOp::Lt, 2) == ScalarOutcome::truth(true));
static_assert(typed_integer_op(200, BinOp::Add, 100, IntegerType::U8, kHostedDataLayout) == ScalarOutcome::number(44));
static_assert(typed_integer_op(0xFF, BinOp::Lt, 1, IntegerType::I8, kHostedDataLayout) == ScalarOutcome::truth(true));
static_assert(typed_integer_op(1, BinOp::Rem, 0, IntegerType::U32, kHostedDataLayout).error() ==
              ScalarFailure::DivisionByZero);
static_assert(ieee_float_op(std::bit_cast<std::uint32_t>(1.0f), BinOp::Rem, std::bit_cast<std::uint32_t>(1.0f)).error() ==
              ScalarFailure::NotDefined);

TEST(ScalarOps, RunTimeAgreesWithCompileTime) {
    volatile std::int64_t count = 4294967297;  // kept from folding
    EXPECT_EQ(legacy_integer_op(1, BinOp::Shl, count), ScalarOutcome::number(2));
    volatile std::int64_t minus_one = -1;
    EXPECT_EQ(legacy_integer_op(kMin, BinOp::Div, minus_one).error(), ScalarFailure::IntegerOverflow);
    EXPECT_EQ(legacy_integer_op(8, BinOp::Shr, minus_one).error(), ScalarFailure::InvalidShift);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ieee_float_op(std::bit_cast<std::uint64_t>(nan), BinOp::NotEq, std::bit_cast<std::uint64_t>(nan)),
              ScalarOutcome::truth(true));
    EXPECT_EQ(ieee_float_op(std::bit_cast<std::uint64_t>(1.0), BinOp::Div, std::bit_cast<std::uint64_t>(0.0)),
              ScalarOutcome::number(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity())));
}

}  // namespace
