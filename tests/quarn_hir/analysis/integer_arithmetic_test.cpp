// The integer primitives: the sized (wrapping) and checked (64-bit, no wrapping) operators at the
// edges of every width, and both families against exact 128-bit arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quarn_hir/analysis/integer_arithmetic.hpp"

namespace quarn_hir::integer_semantics {
namespace {

using quarn_ast::BinOp;
using Fault = IntegerFault;

// The negative side reaches one further than the positive: -kMin64 is 2^63, while kMax64 is 2^63 -
// 1. The overflow rows for kMin64 / -1 and 0 - kMin64 rest on that single missing value.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Usable in constant expressions, which also proves them free of undefined behaviour there.
static_assert(sized::add(0xFF, 1, 8) == 0);
// Read as signed 8-bit numbers this is -128 / -1. The quotient 128 is one past the largest value,
// 127, so this division faults where an addition would wrap.
static_assert(sized::div(0x80, 0xFF, 8, true).error() == Fault::Overflow);
// At width 64 the count is taken modulo 64, so 64 becomes 0 and the operand comes back unchanged.
static_assert(sized::shl(1, 64, 64) == 1);
static_assert(checked::div(kMin64, -1).error() == Fault::Overflow);
// The same operands as in the sized shift above, with the other outcome: the checked family
// refuses a count of 64 instead of reducing it.
static_assert(checked::shl(1, 64).error() == Fault::ShiftOutOfRange);
static_assert(held_integer(0xFF, 8, true) == -1);

// The numeric value of the operator is the index, so the sixteen strings must stay in the order in
// which BinOp declares its operators, and only values 0 to 15 may be passed. Reordering one side
// alone would leave the tests passing or failing as before but put the wrong operator in the
// failure messages.
std::string text(BinOp op) {
    static const char* const kNames[] = {"+", "-", "*", "/", "%", "==", "!=", "<", ">", "<=", ">=", "&", "|", "^",
                                         "<<", ">>"};
    return kNames[static_cast<int>(op)];
}

std::string text(Fault fault) {
    switch (fault) {
        case Fault::Overflow: return "Overflow";
        case Fault::DivisionByZero: return "DivisionByZero";
        case Fault::ShiftOutOfRange: return "ShiftOutOfRange";
    }
    // Reached only by a value that matches no enumerator. Without a default label in the switch, a
    // compiler that checks enum switches can point out a fault that has no name here.
    return "?";
}

// The outcome `result` against the expected value, or against `fault` when none is expected.
template <class T, class U>
void expect_outcome(const Checked<T>& result, const std::optional<U>& expected, Fault fault, const std::string& where) {
    // Presence is compared first, because the lines below read either the value or the error, and
    // each exists in only one of the two states. A fatal assertion returns from this helper alone,
    // not from the test that called it, so callers that want to stop must check for the failure
    // themselves.
    ASSERT_EQ(result.has_value(), expected.has_value())
        << where << ": " << (result ? std::to_string(*result) : text(result.error()));
    if (expected) {
        // The cast lets the expected value be held in a type other than the result's, so the
        // comparison is made in the result's own type.
        EXPECT_EQ(*result, static_cast<T>(*expected)) << where;
    } else {
        // Compared by name rather than by enum value, so a failing test prints "DivisionByZero"
        // instead of a bare number.
        EXPECT_EQ(text(result.error()), text(fault)) << where;
    }
}

// ---------------------------------------------------------------------------------------------
// Sized integers, case by case.

struct SizedCase {
    BinOp op;
    unsigned width;
    bool is_signed;
    // Both operands are raw bit patterns, not numbers: 0xF9 with width 8 means -7 when signed and
    // 249 when unsigned. They may carry bits above the width, which some rows do on purpose.
    std::uint64_t left;
    std::uint64_t right;
    std::optional<std::uint64_t> bits;  // the zero-extended result, or none for a fault
    // Compared only when `bits` is empty. Rows that expect a result therefore leave it out, and
    // the default has no effect on them.
    Fault fault = Fault::Overflow;
};

TEST(SizedIntegers, EdgesOfEachWidth) {
    // As a signed 64-bit operand this pattern is -1, as an unsigned one it is the largest value,
    // so the same constant serves both kinds of row.
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    const std::optional<std::uint64_t> none;
    // Masking the count and dropping high bits are separate steps, which the shift rows tell
    // apart. At width 8, 1 << 8 keeps the count 8 and pushes the bit out, giving 0, while 1 << 33
    // has the count 33 mod 32 = 1 and gives 2. At width 32, 1 << 32 has the count 0 and gives 1.
    // For a signed right shift the sign fills in: 0x80 is -128, and shifting it by 8 leaves -1,
    // that is 0xFF. Operands are cut first too: 0x10A / 0x205 at width 8 is 10 / 5 = 2.
    const std::vector<SizedCase> cases = {
        // Addition, subtraction and multiplication wrap past MAX and MIN.
        {BinOp::Add, 8, true, 0x7F, 1, 0x80},
        {BinOp::Add, 8, false, 0xFF, 1, 0},
        {BinOp::Sub, 8, true, 0x80, 1, 0x7F},
        {BinOp::Sub, 8, false, 0, 1, 0xFF},
        {BinOp::Mul, 8, true, 0x80, 0xFF, 0x80},  // MIN * -1 is MIN again
        {BinOp::Add, 16, true, 0x7FFF, 1, 0x8000},
        {BinOp::Sub, 16, false, 0, 1, 0xFFFF},
        {BinOp::Mul, 16, false, 0x100, 0x100, 0},
        {BinOp::Add, 32, true, 0x7FFFFFFF, 1, 0x80000000u},
        {BinOp::Sub, 32, true, 0x80000000u, 1, 0x7FFFFFFF},
        {BinOp::Mul, 32, false, 0x10000, 0x10000, 0},
        {BinOp::Mul, 32, true, 0xFFFFFFFFu, 0xFFFFFFFFu, 1},  // -1 * -1
        {BinOp::Add, 64, true, 0x7FFFFFFFFFFFFFFFULL, 1, 0x8000000000000000ULL},
        {BinOp::Add, 64, false, kAll, 1, 0},
        {BinOp::Sub, 64, false, 0, 1, kAll},
        {BinOp::Mul, 64, true, 0x8000000000000000ULL, kAll, 0x8000000000000000ULL},
        // Operands with bits above the width: only the low bits count.
        {BinOp::Add, 8, false, 0x1FF, 0x301, 0},
        {BinOp::Div, 8, false, 0x10A, 0x205, 2},
        {BinOp::Div, 16, false, 0x10000, 1, 0},  // the dividend is 0 at this width
        {BinOp::Div, 16, false, 7, 0x10000, none, Fault::DivisionByZero},  // so is the divisor
        // Division and remainder: zero divisors, MIN / -1, truncation, the dividend's sign.
        {BinOp::Div, 8, true, 0x80, 0xFF, none, Fault::Overflow},
        {BinOp::Rem, 8, true, 0x80, 0xFF, none, Fault::Overflow},
        {BinOp::Div, 8, false, 0x80, 0xFF, 0},  // 128 / 255 unsigned
        {BinOp::Div, 8, true, 0x80, 1, 0x80},
        {BinOp::Div, 8, true, 0xF9, 2, 0xFD},  // -7 / 2 = -3
        {BinOp::Rem, 8, true, 0xF9, 2, 0xFF},  // -7 % 2 = -1
        {BinOp::Rem, 8, true, 7, 0xFE, 1},     // 7 % -2 = 1
        {BinOp::Div, 8, true, 7, 0, none, Fault::DivisionByZero},
        {BinOp::Rem, 8, false, 7, 0, none, Fault::DivisionByZero},
        {BinOp::Div, 16, true, 0x8000, 0xFFFF, none, Fault::Overflow},
        {BinOp::Rem, 16, true, 0x8000, 0xFFFF, none, Fault::Overflow},
        {BinOp::Div, 16, true, 0x8000, 0, none, Fault::DivisionByZero},  // zero is reported first
        {BinOp::Div, 32, true, 0x80000000u, 0xFFFFFFFFu, none, Fault::Overflow},
        {BinOp::Rem, 32, true, 0x80000000u, 0xFFFFFFFFu, none, Fault::Overflow},
        {BinOp::Div, 32, true, 0x80000001u, 0xFFFFFFFFu, 0x7FFFFFFF},
        {BinOp::Rem, 32, true, 0x7FFFFFFF, 0xFFFFFFFFu, 0},
        {BinOp::Div, 32, false, 0xFFFFFFFFu, 2, 0x7FFFFFFF},
        {BinOp::Div, 32, false, 0x80000000u, 0xFFFFFFFFu, 0},
        {BinOp::Div, 64, true, 0x8000000000000000ULL, kAll, none, Fault::Overflow},
        {BinOp::Rem, 64, true, 0x8000000000000000ULL, kAll, none, Fault::Overflow},
        {BinOp::Div, 64, false, kAll, 2, 0x7FFFFFFFFFFFFFFFULL},
        {BinOp::Rem, 64, false, kAll, 0, none, Fault::DivisionByZero},
        {BinOp::Div, 64, true, static_cast<std::uint64_t>(-9), 2, static_cast<std::uint64_t>(-4)},
        // Shifts by width - 1, width, more, and a count of -1: the count is masked (31 below 64).
        {BinOp::Shl, 8, false, 1, 7, 0x80},
        {BinOp::Shl, 8, false, 1, 8, 0},
        {BinOp::Shl, 8, false, 1, 9, 0},
        {BinOp::Shl, 8, false, 1, 33, 2},
        {BinOp::Shl, 8, true, 1, 0xFF, 0},  // -1 counts 31
        {BinOp::Shr, 8, true, 0x80, 7, 0xFF},
        {BinOp::Shr, 8, true, 0x80, 8, 0xFF},
        {BinOp::Shr, 8, true, 0x80, 0xFF, 0xFF},
        {BinOp::Shr, 8, false, 0x80, 7, 1},
        {BinOp::Shr, 8, false, 0x80, 8, 0},
        {BinOp::Shr, 8, false, 0x80, 33, 0x40},
        {BinOp::Shl, 16, false, 1, 15, 0x8000},
        {BinOp::Shl, 16, false, 1, 16, 0},
        {BinOp::Shr, 16, true, 0x8000, 1, 0xC000},
        {BinOp::Shr, 16, false, 0x8000, 1, 0x4000},
        {BinOp::Shr, 16, true, 0x8000, 15, 0xFFFF},
        {BinOp::Shl, 32, true, 1, 31, 0x80000000u},
        {BinOp::Shl, 32, true, 1, 32, 1},
        {BinOp::Shl, 32, true, 1, 0xFFFFFFFFu, 0x80000000u},  // -1 counts 31
        {BinOp::Shr, 32, true, 0x80000000u, 31, 0xFFFFFFFFu},
        {BinOp::Shr, 32, true, 0x80000000u, 32, 0x80000000u},
        {BinOp::Shr, 32, false, 0x80000000u, 31, 1},
        {BinOp::Shl, 64, true, 1, 63, 0x8000000000000000ULL},
        {BinOp::Shl, 64, true, 1, 64, 1},
        {BinOp::Shl, 64, true, 1, kAll, 0x8000000000000000ULL},  // -1 counts 63
        {BinOp::Shr, 64, true, 0x8000000000000000ULL, 63, kAll},
        {BinOp::Shr, 64, true, 0x8000000000000000ULL, 64, 0x8000000000000000ULL},
        {BinOp::Shr, 64, false, 0x8000000000000000ULL, 63, 1},
        // Bit operators stay inside the width.
        {BinOp::BitAnd, 8, false, 0xF0, 0x3C, 0x30},
        {BinOp::BitOr, 8, true, 0xF0, 0x0F, 0xFF},
        {BinOp::BitXor, 8, true, 0xFF, 0x10F, 0xF0},
        {BinOp::BitXor, 64, false, kAll, 1, kAll - 1},
        // Comparisons: 1 or 0; ordering signed or unsigned, equality on the low bits.
        {BinOp::Lt, 8, true, 0x80, 0x7F, 1},
        {BinOp::Lt, 8, false, 0x80, 0x7F, 0},
        {BinOp::GtEq, 8, true, 0xFF, 0, 0},
        {BinOp::GtEq, 8, false, 0xFF, 0, 1},
        {BinOp::EqEq, 8, true, 0x1FF, 0xFF, 1},
        {BinOp::NotEq, 16, false, 0x10000, 0, 0},
        {BinOp::Gt, 32, true, 0x7FFFFFFF, 0x80000000u, 1},
        {BinOp::LtEq, 64, true, 0x8000000000000000ULL, 0x7FFFFFFFFFFFFFFFULL, 1},
        {BinOp::LtEq, 64, false, 0x8000000000000000ULL, 0x7FFFFFFFFFFFFFFFULL, 0},
    };
    for (const SizedCase& c : cases) {
        // The message prints both operands as unsigned decimals, whatever the row's signedness, so
        // -1 at width 8 shows up as 255. The width and signedness at the end are needed to read
        // them back.
        expect_outcome(sized::arithmetic(c.op, c.left, c.right, c.width, c.is_signed), c.bits, c.fault,
                       std::to_string(c.left) + ' ' + text(c.op) + ' ' + std::to_string(c.right) + " at " +
                           std::to_string(c.width) + (c.is_signed ? " signed" : " unsigned"));
    }
}

// Neither function takes a signedness, because in two's complement the resulting bits are the same
// for both readings. For 0x105 at width 8 the value used is 5: its negation is 256 - 5 = 251 =
// 0xFB, and its complement is 255 - 5 = 250 = 0xFA.
TEST(SizedIntegers, NegationAndComplementWrap) {
    struct Case {
        unsigned width;
        std::uint64_t value;
        std::uint64_t negated;
        std::uint64_t complemented;
    };
    const std::vector<Case> cases = {
        {8, 0x80, 0x80, 0x7F},  // -MIN is MIN
        {8, 0, 0, 0xFF},
        {8, 1, 0xFF, 0xFE},
        {8, 0x105, 0xFB, 0xFA},  // bits above the width are ignored
        {16, 0x8000, 0x8000, 0x7FFF},
        {32, 0x80000000u, 0x80000000u, 0x7FFFFFFF},
        {32, 0xFFFFFFFFu, 1, 0},
        {64, 0x8000000000000000ULL, 0x8000000000000000ULL, 0x7FFFFFFFFFFFFFFFULL},
        {64, 1, ~std::uint64_t{0}, ~std::uint64_t{1}},
    };
    for (const Case& c : cases) {
        // Adds the value and width to a failure of either expectation below, which would otherwise
        // show only two numbers without the row they came from.
        SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.width));
        EXPECT_EQ(sized::negate(c.value, c.width), c.negated);
        EXPECT_EQ(sized::complement(c.value, c.width), c.complemented);
    }
}

// The held form is the 64-bit signed integer that stands for a sized value: sign-extended for
// signed widths, zero-extended for unsigned ones. 0x80 at width 8 is held as -128 or 128. At width
// 64 there is no room left to extend, so the unsigned maximum is held as -1, the same as its
// signed reading.
TEST(SizedIntegers, HeldFormsAndRanges) {
    struct Case {
        unsigned width;
        std::uint64_t bits;
        std::int64_t held_signed;
        std::int64_t held_unsigned;
    };
    const std::vector<Case> cases = {
        {8, 0xFF, -1, 255},
        {8, 0x17F, 127, 127},
        {8, 0x80, -128, 128},
        {16, 0x8000, -32768, 32768},
        {32, 0xFFFFFFFFu, -1, 4294967295},
        {32, 0xFFFFFFFF80000000ULL, -2147483648LL, 2147483648LL},
        {64, ~std::uint64_t{0}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " at " + std::to_string(c.width));
        EXPECT_EQ(held_integer(c.bits, c.width, true), c.held_signed);
        EXPECT_EQ(held_integer(c.bits, c.width, false), c.held_unsigned);
        EXPECT_EQ(sign_extend(c.bits, c.width), c.held_signed);
        // Casting the unsigned held form back gives the zero-extended bits, also in the 64-bit
        // row, where -1 turns back into all ones. One column can therefore check both functions.
        EXPECT_EQ(mask_to_width(c.bits, c.width), static_cast<std::uint64_t>(c.held_unsigned));
    }
    // The smallest value comes back as a signed number and the largest as an unsigned one, since
    // the 64-bit unsigned maximum does not fit in std::int64_t.
    EXPECT_EQ(smallest_signed(8), -128);
    EXPECT_EQ(smallest_signed(32), -2147483648LL);
    EXPECT_EQ(smallest_signed(64), kMin64);
    EXPECT_EQ(largest_value(8, true), 127u);
    EXPECT_EQ(largest_value(8, false), 255u);
    EXPECT_EQ(largest_value(64, true), static_cast<std::uint64_t>(kMax64));
    EXPECT_EQ(largest_value(64, false), ~std::uint64_t{0});
}

// ---------------------------------------------------------------------------------------------
// Checked 64-bit integers, case by case.

struct CheckedCase {
    BinOp op;
    // Unlike in SizedCase, the operands here are plain signed numbers that use the full 64 bits,
    // so there is no width or signedness to choose.
    std::int64_t left;
    std::int64_t right;
    std::optional<std::int64_t> value;  // the result, or none for a fault
    // Most faulting rows are overflows and rely on this default. It is ignored when `value` is
    // set.
    Fault fault = Fault::Overflow;
};

TEST(CheckedIntegers, EdgesOfTheRange) {
    const std::optional<std::int64_t> none;
    // The rows come in pairs on either side of a limit. -1 - kMax64 is exactly kMin64 and fits,
    // while 0 - kMin64 is 2^63 and does not. 3037000499 squared is just below 2^63, while 2^62 * 2
    // reaches it. A left shift has no overflow fault: 3 << 62 sets bits 63 and 62, which read as a
    // signed number are kMin64 + 2^62.
    const std::vector<CheckedCase> cases = {
        {BinOp::Add, kMax64, 1, none},
        {BinOp::Add, kMax64, 0, kMax64},
        {BinOp::Add, kMin64, -1, none},
        {BinOp::Sub, kMin64, 1, none},
        {BinOp::Sub, -1, kMax64, kMin64},
        {BinOp::Sub, 0, kMin64, none},
        {BinOp::Mul, kMin64, -1, none},
        {BinOp::Mul, kMin64, 1, kMin64},
        {BinOp::Mul, 3037000499, 3037000499, 9223372030926249001},
        {BinOp::Mul, 4611686018427387904, 2, none},
        {BinOp::Div, kMin64, -1, none},
        {BinOp::Rem, kMin64, -1, none},
        {BinOp::Div, kMin64, 0, none, Fault::DivisionByZero},  // zero is reported first
        {BinOp::Rem, 5, 0, none, Fault::DivisionByZero},
        {BinOp::Div, kMax64, -1, -kMax64},
        {BinOp::Rem, kMax64, -1, 0},
        {BinOp::Div, -2147483648LL, -1, 2147483648LL},  // the narrow division's own MIN / -1
        {BinOp::Rem, -2147483648LL, -1, 0},
        {BinOp::Div, -7, 2, -3},
        {BinOp::Rem, -7, 2, -1},
        {BinOp::Rem, 7, -2, 1},
        {BinOp::Div, kMin64, 2, kMin64 / 2},
        {BinOp::Div, 1LL << 40, 3, (1LL << 40) / 3},
        {BinOp::Shl, 1, 63, kMin64},
        {BinOp::Shl, 1, 64, none, Fault::ShiftOutOfRange},
        {BinOp::Shl, 1, -1, none, Fault::ShiftOutOfRange},
        {BinOp::Shl, 3, 62, kMin64 + (1LL << 62)},  // bits shifted out are lost
        {BinOp::Shr, -1, 63, -1},
        {BinOp::Shr, kMin64, 63, -1},
        {BinOp::Shr, kMax64, 63, 0},
        {BinOp::Shr, 256, 64, none, Fault::ShiftOutOfRange},
        {BinOp::Shr, 256, 1LL << 32, none, Fault::ShiftOutOfRange},
        {BinOp::BitAnd, -1, kMin64, kMin64},
        {BinOp::BitOr, kMin64, kMax64, -1},
        {BinOp::BitXor, -1, kMax64, kMin64},
        {BinOp::Lt, kMin64, kMax64, 1},
        {BinOp::GtEq, -1, 0, 0},
        {BinOp::EqEq, kMin64, kMin64, 1},
        {BinOp::NotEq, 0, -1, 1},
    };
    for (const CheckedCase& c : cases) {
        expect_outcome(checked::arithmetic(c.op, c.left, c.right), c.value, c.fault,
                       std::to_string(c.left) + ' ' + text(c.op) + ' ' + std::to_string(c.right));
    }
}

// Only the shift operators differ between the two entry points. A row that needs the full count
// must go through `arithmetic`, one that needs the reduced count through `legacy_arithmetic`.
TEST(CheckedIntegers, PlainIntShiftCountIsTheLow32Bits) {
    // The plain `int` reads its shift count from the low 32 bits, unsigned: 2^32 counts 0, and -1
    // is out of range like 64.
    EXPECT_EQ(checked::legacy_arithmetic(BinOp::Shl, 5, std::int64_t{1} << 32).value(), 5);
    // The low 32 bits of 2^32 + 1 are 1, so this shifts by one place: -8 becomes -4, with the sign
    // kept.
    EXPECT_EQ(checked::legacy_arithmetic(BinOp::Shr, -8, (std::int64_t{1} << 32) + 1).value(), -4);
    EXPECT_EQ(checked::legacy_arithmetic(BinOp::Shl, 1, 63).value(), kMin64);
    EXPECT_EQ(checked::legacy_arithmetic(BinOp::Shl, 1, 64).error(), Fault::ShiftOutOfRange);
    // The low 32 bits of -1 are 4294967295 as an unsigned count, well beyond 63. Reading them as
    // signed and testing only the upper bound would let this count through.
    EXPECT_EQ(checked::legacy_arithmetic(BinOp::Shl, 1, -1).error(), Fault::ShiftOutOfRange);
    // The whole count for every other evaluator.
    EXPECT_EQ(checked::arithmetic(BinOp::Shl, 5, std::int64_t{1} << 32).error(), Fault::ShiftOutOfRange);
    // Every other operator is the checked one.
    EXPECT_EQ(checked::legacy_arithmetic(BinOp::Add, kMax64, 1).error(), Fault::Overflow);
    // A divisor of 2^32 tells whether the reduction to 32 bits leaks into other operators: its low
    // 32 bits are 0, so a reduced divisor would report DivisionByZero instead of -7.
    EXPECT_EQ(checked::legacy_arithmetic(BinOp::Rem, -7, std::int64_t{1} << 32).value(), -7);
}

// Negation can fault, so its result has to be unwrapped. Complement returns a plain number, since
// ~x is -x - 1 and stays in range for every 64-bit x, kMin64 included.
TEST(CheckedIntegers, NegationAndComplement) {
    EXPECT_EQ(checked::negate(kMin64).error(), Fault::Overflow);
    EXPECT_EQ(checked::negate(kMax64).value(), -kMax64);
    EXPECT_EQ(checked::negate(0).value(), 0);
    EXPECT_EQ(checked::complement(0), -1);
    EXPECT_EQ(checked::complement(kMin64), kMax64);
}

// ---------------------------------------------------------------------------------------------
// Both families against exact arithmetic on 128 bits, over operands at the edges of each width.

__extension__ typedef __int128 Wide;
// The unsigned partner of Wide is for steps that may leave the signed 128-bit range. Its
// arithmetic wraps modulo 2^128, where signed overflow would be undefined. The __extension__
// keyword keeps GCC and Clang from warning about the non-standard type in pedantic builds.
__extension__ typedef unsigned __int128 WideBits;

// Both exhaustive tests below loop over this list. An operator added here also needs a name in
// `text`, a case in `exact_sized` and a case in the switch of the checked test, or its expected
// value would be wrong.
constexpr BinOp kOperators[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::Div, BinOp::Rem,
                                BinOp::EqEq, BinOp::NotEq, BinOp::Lt, BinOp::Gt, BinOp::LtEq,
                                BinOp::GtEq, BinOp::BitAnd, BinOp::BitOr, BinOp::BitXor, BinOp::Shl,
                                BinOp::Shr};

// The value whose low `width` bits `bits` are, as a number.
Wide number_of(std::uint64_t bits, unsigned width, bool is_signed) {
    // At width 64 the modulus is 2^64, which needs the 128-bit type; in 64 bits the shift itself
    // would be undefined.
    const WideBits modulus = WideBits{1} << width;
    const auto low = static_cast<Wide>(static_cast<WideBits>(bits) % modulus);
    // The upper half of the patterns stands for the negative numbers. 0xF9 at width 8 is 249,
    // which is at least 128, so the result is 249 - 256 = -7.
    if (is_signed && low >= static_cast<Wide>(modulus / 2)) return low - static_cast<Wide>(modulus);
    return low;
}

// `value` divided by 2^count and rounded down, which is what an arithmetic right shift gives.
Wide halved(Wide value, std::uint64_t count) {
    // C++ division rounds toward zero, so an odd negative value is first lowered by one to round
    // down instead: -7 becomes -8 and then -4, where -7 / 2 would give -3. Further steps give -2,
    // then -1, and -1 stays -1, as a sign-filling shift does. A count of 0 returns the value
    // untouched.
    for (std::uint64_t i = 0; i < count; ++i) value = (value - (value < 0 && value % 2 != 0 ? 1 : 0)) / 2;
    return value;
}

// `value` modulo 2^width, as the low `width` bits.
std::uint64_t wrapped(Wide value, unsigned width) {
    // The cast to unsigned adds 2^128 to a negative value. That is a multiple of the modulus, so
    // the remainder is still the right one: -1 at width 8 gives 255.
    const WideBits modulus = WideBits{1} << width;
    return static_cast<std::uint64_t>(static_cast<WideBits>(value) % modulus);
}

// The result of `a op b` at a width, computed on exact numbers; none with the fault.
std::optional<std::uint64_t> exact_sized(BinOp op, std::uint64_t a, std::uint64_t b, unsigned width, bool is_signed,
                                         Fault& fault) {
    // The operands are decoded with this file's own `number_of` and not with `held_integer`, so an
    // error in the tested decoding cannot cancel itself out in the expected value.
    const Wide x = number_of(a, width, is_signed);
    const Wide y = number_of(b, width, is_signed);
    // The count is decoded as unsigned even for signed operands. A signed -1 at width 8 is
    // therefore 255, and 255 % 32 = 31. Widths 8, 16 and 32 share the modulus 32.
    const unsigned count = static_cast<unsigned>(number_of(b, width, false) % (width == 64 ? 64 : 32));
    switch (op) {
        case BinOp::Add: return wrapped(x + y, width);
        case BinOp::Sub: return wrapped(x - y, width);
        // Two unsigned 64-bit operands can have a product close to 2^128, too large for Wide.
        // Multiplying as unsigned wraps modulo 2^128, which leaves the low `width` bits correct.
        case BinOp::Mul: return wrapped(static_cast<Wide>(static_cast<WideBits>(x) * static_cast<WideBits>(y)), width);
        case BinOp::Div:
        case BinOp::Rem:
            // Tested before the overflow case, so MIN / 0 counts as a division by zero.
            if (y == 0) {
                fault = Fault::DivisionByZero;
                return std::nullopt;
            }
            // The fault covers the remainder as well, although -128 % -1 would be 0 as a number.
            // The sized operators report Overflow for both, so the model must not compute it.
            if (is_signed && y == -1 && x == -(Wide{1} << (width - 1))) {
                fault = Fault::Overflow;
                return std::nullopt;
            }
            // C++ truncates the quotient toward zero and gives the remainder the dividend's sign,
            // as the hand-written rows expect: -7 / 2 = -3 and -7 % 2 = -1.
            return wrapped(op == BinOp::Div ? x / y : x % y, width);
        // Negative operands are sign-extended to 128 bits here. That changes only bits above the
        // width, and `wrapped` removes those again.
        case BinOp::BitAnd: return wrapped(x & y, width);
        case BinOp::BitOr: return wrapped(x | y, width);
        case BinOp::BitXor: return wrapped(x ^ y, width);
        // Shifting the unsigned form avoids overflow of the signed type. The count is at most 63,
        // so the bits that matter still lie within 128.
        case BinOp::Shl: return wrapped(static_cast<Wide>(static_cast<WideBits>(x) << count), width);
        // One expression serves both kinds of shift: for unsigned operands x is not negative, and
        // rounding down equals shifting in zeros.
        case BinOp::Shr: return wrapped(halved(x, count), width);
        case BinOp::EqEq: return x == y;
        case BinOp::NotEq: return x != y;
        case BinOp::Lt: return x < y;
        case BinOp::Gt: return x > y;
        case BinOp::LtEq: return x <= y;
        case BinOp::GtEq: return x >= y;
    }
    // Reached only by an operator without a case above. The caller would then expect a fault and
    // see a mismatch for any operator that yields a value.
    return std::nullopt;
}

// Numbers at the edges of a width: around 0, MIN and MAX, and shift counts around the width.
std::vector<Wide> edge_numbers(unsigned width, bool is_signed) {
    // For unsigned widths the negative entries in the list are still useful: the caller wraps
    // them, so -1, -2 and -7 become values just below the maximum, such as 249 for -7 at width 8.
    // largest / 3 gives alternating bits, for example 85 = 0x55 for unsigned 8 bits. Some entries
    // coincide at some widths, which only repeats a check.
    const Wide smallest = is_signed ? -(Wide{1} << (width - 1)) : 0;
    const Wide largest = is_signed ? (Wide{1} << (width - 1)) - 1 : (Wide{1} << width) - 1;
    return {0, 1, 2, 3, 7, -1, -2, -7, smallest, smallest + 1, largest, largest - 1, largest / 3,
            static_cast<Wide>(width) - 1, static_cast<Wide>(width), static_cast<Wide>(width) + 1, 31, 32, 33, 63, 64};
}

// Every number is paired with every other and with itself, in both orders, for each of the sixteen
// operators. Order matters because subtraction, division and the shifts are not symmetric.
TEST(SizedIntegers, AgreeWithExactArithmeticAtEveryWidth) {
    for (const unsigned width : {8u, 16u, 32u, 64u}) {
        for (const bool is_signed : {true, false}) {
            const std::vector<Wide> numbers = edge_numbers(width, is_signed);
            for (std::size_t i = 0; i < numbers.size(); ++i) {
                for (std::size_t j = 0; j < numbers.size(); ++j) {
                    // Bits above the width, set in some operands, must not count.
                    const std::uint64_t high_a = width < 64 && i % 3 == 1 ? ~std::uint64_t{0} << width : 0;
                    // The different remainders of i and j make pairs in which one operand, both or
                    // neither has high bits set. With width 8 and i = 1, a becomes
                    // 0xFFFFFFFFFFFFFF01. The test for width < 64 is needed because a 64-bit shift
                    // by 64 is undefined, and at that width no higher bits exist.
                    const std::uint64_t high_b = width < 64 && j % 3 == 2 ? std::uint64_t{0x5A} << width : 0;
                    const std::uint64_t a = wrapped(numbers[i], width) | high_a;
                    const std::uint64_t b = wrapped(numbers[j], width) | high_b;
                    for (const BinOp op : kOperators) {
                        // Set anew for each operator, since `exact_sized` writes it only when it
                        // returns none. A fault left by one operator would otherwise carry over to
                        // the next.
                        Fault fault = Fault::Overflow;
                        const auto expected = exact_sized(op, a, b, width, is_signed, fault);
                        expect_outcome(sized::arithmetic(op, a, b, width, is_signed), expected, fault,
                                       std::to_string(a) + ' ' + text(op) + ' ' + std::to_string(b) + " at " +
                                           std::to_string(width) + (is_signed ? " signed" : " unsigned"));
                        // The first mismatch ends the test. An assertion inside `expect_outcome`
                        // does not stop these loops, and a single wrong operator could otherwise
                        // print thousands of messages.
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

TEST(CheckedIntegers, AgreeWithExactArithmetic) {
    // 3037000499 is the largest number whose square fits in 64 bits, and -3037000500 squared is
    // just too large, so the products fall on both sides of the limit. 2^32 and -2^31 lie at the
    // edges of 32-bit operands, and 63, 64 and 65 surround the limit for shift counts.
    const std::vector<std::int64_t> numbers = {0,      1,      2,       3,       7,          -1,         -2,
                                               -7,     31,     32,      63,      64,         65,         -64,
                                               kMin64, kMax64, kMin64 + 1, kMax64 - 1, 3037000499, -3037000500,
                                               std::int64_t{1} << 32, -(std::int64_t{1} << 31)};
    for (const std::int64_t a : numbers) {
        for (const std::int64_t b : numbers) {
            for (const BinOp op : kOperators) {
                // Widened before the operator is applied, so no step overflows. Even kMin64 *
                // kMin64 is only 2^126, which is why the product here can stay signed while the
                // one in `exact_sized` cannot.
                const Wide x = a;
                const Wide y = b;
                Wide exact = 0;
                bool defined = true;
                Fault fault = Fault::Overflow;
                switch (op) {
                    case BinOp::Add: exact = x + y; break;
                    case BinOp::Sub: exact = x - y; break;
                    case BinOp::Mul: exact = x * y; break;
                    case BinOp::Div:
                    case BinOp::Rem:
                        if (y == 0) {
                            defined = false;
                            fault = Fault::DivisionByZero;
                        } else if (x == kMin64 && y == -1) {
                            // The quotient 2^63 would also be caught by the range check below, but
                            // the remainder would come out as 0 and pass as a valid result.
                            // `fault` already holds Overflow.
                            defined = false;  // for % as well
                        } else {
                            exact = op == BinOp::Div ? x / y : x % y;
                        }
                        break;
                    case BinOp::BitAnd: exact = x & y; break;
                    case BinOp::BitOr: exact = x | y; break;
                    case BinOp::BitXor: exact = x ^ y; break;
                    case BinOp::Shl:
                    case BinOp::Shr:
                        // The cast turns negative counts into huge ones, -1 into 2^64 - 1, so a
                        // single comparison rejects both ends.
                        if (static_cast<std::uint64_t>(b) >= 64) {
                            defined = false;
                            fault = Fault::ShiftOutOfRange;
                        } else if (op == BinOp::Shl) {
                            // Reading the low 64 bits as a signed number brings the result back
                            // into range, so a left shift does not trip the overflow check below:
                            // 1 << 63 becomes kMin64.
                            exact = number_of(static_cast<std::uint64_t>(static_cast<WideBits>(x) << b), 64, true);
                        } else {
                            exact = halved(x, static_cast<std::uint64_t>(b));
                        }
                        break;
                    case BinOp::EqEq: exact = x == y; break;
                    case BinOp::NotEq: exact = x != y; break;
                    case BinOp::Lt: exact = x < y; break;
                    case BinOp::Gt: exact = x > y; break;
                    case BinOp::LtEq: exact = x <= y; break;
                    case BinOp::GtEq: exact = x >= y; break;
                }
                // An exact result outside the 64-bit range is an overflow.
                if (exact < kMin64 || exact > kMax64) defined = false;
                // The cast keeps the value, since anything outside the 64-bit range has been
                // marked undefined. After a zero divisor or a bad count `exact` is still 0, passes
                // the range check and leaves the fault chosen in the switch.
                const std::optional<std::int64_t> expected =
                    defined ? std::optional<std::int64_t>(static_cast<std::int64_t>(exact)) : std::nullopt;
                expect_outcome(checked::arithmetic(op, a, b), expected, fault,
                               std::to_string(a) + ' ' + text(op) + ' ' + std::to_string(b));
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace quarn_hir::integer_semantics
