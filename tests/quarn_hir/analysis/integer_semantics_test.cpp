// Typed integer arithmetic and compile-time folding.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_parser/parser.hpp"
#include "quarn_lexer/lexer.hpp"

namespace quarn_hir::integer_semantics {
namespace {

using K = IntegerType;
using Op = IntegerOp;
// The layouts matter for Usize, which is 32 bits wide under k4 and 64 under k8. The other kinds
// have fixed widths, so most rows simply use k4.
constexpr TargetDataLayout k4{4, 4, 4, 4};
constexpr TargetDataLayout k8{8, 8, 8, 8};

// The arithmetic is usable in constant expressions, which also proves it free of undefined
// behaviour on these inputs.
static_assert(IntegerValue::binary({200, K::U8}, Op::Add, {100, K::U8}, k4)->bits == 44);
// Folding -2^63 / -1 must return an error instead of executing the division, which is undefined in
// C++ and traps on some processors. As a constant expression it would not even compile.
static_assert(IntegerValue::binary({0x8000000000000000ULL, K::I64}, Op::Div, {~0ULL, K::I64}, k4).error() ==
              IntegerError::Overflow);
static_assert(IntegerValue::binary({1, K::I64}, Op::Shl, {64, K::I64}, k4)->bits == 1);

struct Case {
    const char* name;
    // Each operand is written as its bits followed by its kind. The bits are zero-extended to the
    // kind's width, so -7 as an I8 is 0xF9 and not a negative number.
    IntegerValue left;
    Op op;
    IntegerValue right;
    TargetDataLayout layout;
    std::optional<std::uint64_t> bits;  // the result's bits, or none for an error
    // Compared only when `bits` is empty, so rows with a result leave it out.
    IntegerError error = IntegerError::KindMismatch;
};

TEST(IntegerBinary, OneTable) {
    const std::uint64_t i32_min = 0x80000000u;
    const std::uint64_t i64_min = 0x8000000000000000ULL;
    const std::uint64_t minus1_32 = 0xFFFFFFFFu;
    // The error rows fix the order of the checks: differing kinds come first, then a zero divisor,
    // then MIN / -1. So I32 5 / U32 0 is a mismatch, and I32 MIN / 0 a division by zero. The Usize
    // rows show the layout at work: 1 << 32 has its count masked with 31 at 4 bytes and gives 1,
    // but keeps it at 8 bytes and gives 2^32. Wrapping follows the kind as well: 200 + 100 as U8
    // is 300 - 256 = 44.
    const std::vector<Case> cases = {
        {"U8 200+100 wraps", {200, K::U8}, Op::Add, {100, K::U8}, k4, 44},
        {"I8 127+1 wraps to -128", {127, K::I8}, Op::Add, {1, K::I8}, k4, 0x80},
        {"U8 + U16", {5, K::U8}, Op::Add, {5, K::U16}, k4, std::nullopt, IntegerError::KindMismatch},
        {"mismatch before zero divisor", {5, K::I32}, Op::Div, {0, K::U32}, k4, std::nullopt,
         IntegerError::KindMismatch},
        {"I32 min / -1", {i32_min, K::I32}, Op::Div, {minus1_32, K::I32}, k4, std::nullopt, IntegerError::Overflow},
        {"I32 min % -1", {i32_min, K::I32}, Op::Rem, {minus1_32, K::I32}, k4, std::nullopt, IntegerError::Overflow},
        {"I64 min / -1 (no trap)", {i64_min, K::I64}, Op::Div, {~0ULL, K::I64}, k4, std::nullopt,
         IntegerError::Overflow},
        {"I64 min % -1 (no trap)", {i64_min, K::I64}, Op::Rem, {~0ULL, K::I64}, k4, std::nullopt,
         IntegerError::Overflow},
        {"LegacyInt min / -1", {i32_min, K::LegacyInt}, Op::Div, {minus1_32, K::LegacyInt}, k4, std::nullopt,
         IntegerError::Overflow},
        {"I8 min / -1", {0x80, K::I8}, Op::Div, {0xFF, K::I8}, k4, std::nullopt, IntegerError::Overflow},
        {"U8 128 / 255 is plain", {0x80, K::U8}, Op::Div, {0xFF, K::U8}, k4, 0},
        {"I32 7/0", {7, K::I32}, Op::Div, {0, K::I32}, k4, std::nullopt, IntegerError::DivisionByZero},
        {"U64 7%0", {7, K::U64}, Op::Rem, {0, K::U64}, k4, std::nullopt, IntegerError::DivisionByZero},
        {"I32 min / 0 is division by zero first", {i32_min, K::I32}, Op::Div, {0, K::I32}, k4, std::nullopt,
         IntegerError::DivisionByZero},
        {"I8 -7/2", {0xF9, K::I8}, Op::Div, {2, K::I8}, k4, 0xFD},
        {"I8 -7%2", {0xF9, K::I8}, Op::Rem, {2, K::I8}, k4, 0xFF},
        {"I8 7%-2 takes the dividend's sign", {7, K::I8}, Op::Rem, {0xFE, K::I8}, k4, 1},
        {"U64 max / 2 is unsigned", {~0ULL, K::U64}, Op::Div, {2, K::U64}, k4, 0x7FFFFFFFFFFFFFFFULL},
        {"U8 1<<9", {1, K::U8}, Op::Shl, {9, K::U8}, k4, 0},
        {"U8 1<<33 masks the count with 31", {1, K::U8}, Op::Shl, {33, K::U8}, k4, 2},
        {"I64 1<<64 masks the count with 63", {1, K::I64}, Op::Shl, {64, K::I64}, k4, 1},
        {"U32 1<<32", {1, K::U32}, Op::Shl, {32, K::U32}, k4, 1},
        {"I16 -32768>>1 is arithmetic", {0x8000, K::I16}, Op::Shr, {1, K::I16}, k4, 0xC000},
        {"U16 32768>>1 is logical", {0x8000, K::U16}, Op::Shr, {1, K::U16}, k4, 16384},
        {"I64 -8>>1", {static_cast<std::uint64_t>(-8), K::I64}, Op::Shr, {1, K::I64}, k4,
         static_cast<std::uint64_t>(-4)},
        {"Usize max+1 at 4 bytes", {4294967295u, K::Usize}, Op::Add, {1, K::Usize}, k4, 0},
        {"Usize max+1 at 8 bytes", {4294967295u, K::Usize}, Op::Add, {1, K::Usize}, k8, 4294967296ULL},
        {"Usize 1<<32 at 4 bytes", {1, K::Usize}, Op::Shl, {32, K::Usize}, k4, 1},
        {"Usize 1<<32 at 8 bytes", {1, K::Usize}, Op::Shl, {32, K::Usize}, k8, 4294967296ULL},
        {"LegacyInt max+1", {2147483647u, K::LegacyInt}, Op::Add, {1, K::LegacyInt}, k4, 0x80000000u},
        {"I16 0-1", {0, K::I16}, Op::Sub, {1, K::I16}, k4, 0xFFFF},
        {"U32 mul wraps", {0x10000, K::U32}, Op::Mul, {0x10000, K::U32}, k4, 0},
        {"I32 -1 * -1", {minus1_32, K::I32}, Op::Mul, {minus1_32, K::I32}, k4, 1},
        {"U8 and", {0xF0, K::U8}, Op::BitAnd, {0x3C, K::U8}, k4, 0x30},
        {"U8 or", {0xF0, K::U8}, Op::BitOr, {0x0F, K::U8}, k4, 0xFF},
        {"I8 xor", {0xFF, K::I8}, Op::BitXor, {0x0F, K::I8}, k4, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = IntegerValue::binary(c.left, c.op, c.right, c.layout);
        // The overload that takes bits and kinds separately must agree with the one that takes
        // values, so each row runs through both, and the expected outcome is written only once.
        const auto bare = IntegerValue::binary(c.left.bits, c.left.kind, c.op, c.right.bits, c.right.kind, c.layout);
        // This has to be fatal, since the branches below read the value or the error of both
        // results according to what the row expects.
        ASSERT_EQ(result.has_value(), bare.has_value());
        if (c.bits) {
            ASSERT_TRUE(result.has_value()) << name(result.error());
            EXPECT_EQ(result->bits, *c.bits);
            // The result takes the operands' kind, which is also what makes it usable as an
            // operand of a further operation.
            EXPECT_EQ(result->kind, c.left.kind);
            EXPECT_EQ(*bare, *result);
        } else {
            ASSERT_FALSE(result.has_value()) << result->bits;
            EXPECT_EQ(name(result.error()), name(c.error));
            EXPECT_EQ(bare.error(), result.error());
        }
    }
}

TEST(IntegerBinary, ResultsStayInsideTheWidth) {
    // Every operation on every kind, over operands at the edges of each width: the result must
    // be zero-extended (no bit above the width set).
    const std::vector<std::uint64_t> edges = {0, 1, 2, 7, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                                              0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFFFFFFFFFULL,
                                              0x8000000000000000ULL, ~0ULL};
    // The loops count through the enumerators by number. They rely on LegacyInt being the last
    // kind and Shr the last operation, with no gaps; a kind or operation declared after them would
    // go untested.
    for (int k = 0; k <= static_cast<int>(K::LegacyInt); ++k) {
        const K kind = static_cast<K>(k);
        for (const TargetDataLayout layout : {k4, k8}) {
            const unsigned width = integer_width(kind, layout);
            for (int o = 0; o <= static_cast<int>(Op::Shr); ++o) {
                for (const std::uint64_t a : edges) {
                    for (const std::uint64_t b : edges) {
                        // Operands must already fit their width, so the edges are masked first. At
                        // narrow widths several collapse into one, for instance 0xFF and 0xFFFF as
                        // U8, which only repeats a check.
                        const auto left = IntegerValue{mask_to_width(a, width), kind};
                        const auto right = IntegerValue{mask_to_width(b, width), kind};
                        const auto result = IntegerValue::binary(left, static_cast<Op>(o), right, layout);
                        // Zero divisors and MIN / -1 give an error and have no bits to check, so
                        // they are passed over here; the table above covers them.
                        if (result) {
                            // Masking a value that fits leaves it unchanged, so equality holds
                            // exactly when no bit above the width is set.
                            ASSERT_EQ(result->bits, mask_to_width(result->bits, width))
                                << name(kind) << ' ' << name(static_cast<Op>(o)) << ' ' << a << ' ' << b;
                        }
                    }
                }
            }
        }
    }
}

TEST(IntegerBinary, WidthsSignednessAndMessages) {
    EXPECT_EQ(integer_width(K::I8, k4), 8u);
    EXPECT_EQ(integer_width(K::U16, k4), 16u);
    // LegacyInt stays at 32 bits even under the 8-byte layout; only Usize follows the target.
    EXPECT_EQ(integer_width(K::LegacyInt, k8), 32u);
    EXPECT_EQ(integer_width(K::U64, k4), 64u);
    EXPECT_EQ(integer_width(K::Usize, k4), 32u);
    EXPECT_EQ(integer_width(K::Usize, k8), 64u);
    EXPECT_EQ(integer_width(K::Usize, TargetDataLayout{4, 4, 2, 2}), 16u);
    EXPECT_TRUE(integer_is_signed(K::LegacyInt));
    EXPECT_FALSE(integer_is_signed(K::Usize));
    // `of` takes an ordinary number and stores its low bits, so -1 as an I8 becomes 0xFF.
    // `as_signed` goes the other way and extends the sign to give -1 again.
    EXPECT_EQ(IntegerValue::of(-1, K::I8, k4).bits, 0xFFu);
    EXPECT_EQ(IntegerValue::of(-1, K::I8, k4).as_signed(k4), -1);
    // The wording is compared exactly, so a change to a message has to be made here too.
    EXPECT_EQ(message(IntegerError::KindMismatch), "integer type mismatch");
    EXPECT_EQ(message(IntegerError::DivisionByZero), "division by zero");
    EXPECT_EQ(message(IntegerError::Overflow), "integer overflow");
    EXPECT_EQ(name(Op::BitXor), "BitXor");
}

// --- Folding ---------------------------------------------------------------------------------

// The expression of a one-line source `x = <text>`.
quarn_ast::Expr expression(const std::string& text) {
    // The text is placed on the right of an assignment, so "1 << 63" is read as the one-line
    // program "x = 1 << 63". It must be a single expression that lexes and parses.
    auto tokens = quarn_lexer::tokenize("x = " + text + "\n");
    EXPECT_TRUE(tokens.has_value()) << text;
    auto program = quarn_parser::parse_program(std::move(*tokens));
    EXPECT_TRUE(program.has_value()) << text;
    // The value is returned as an Expr of its own and so outlives the parsed program, which is
    // destroyed at the end of this function.
    return std::get<quarn_ast::AssignStmt>(program->stmts.at(0).node).value;
}

TEST(ConstantIntegerExpression, FoldsWithoutWrapping) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Unlike the sized operators, folding gives none when a result leaves the 64-bit range or a
    // count is not in 0 to 63. A cast to an integer type keeps the number: "300 as u8" is 300, not
    // 44. The mixed bit expression checks precedence: 0xF0 & 0x3C is 0x30, 1 ^ 3 is 2, and
    // together they give 0x32. Comparisons, names, calls, booleans and floats are not integer
    // constants and give none, even where the answer is obvious, as in "1 == 1".
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42", 42},
        {"-7", -7},
        {"~0", -1},
        {"1 << 63", kMin},
        {"1 << 64", std::nullopt},
        {"1 << -1", std::nullopt},
        {"-1 >> 1", -1},
        {"256 >> 64", std::nullopt},
        {"9223372036854775807 + 1", std::nullopt},
        {"-9223372036854775807 - 1", kMin},
        {"-9223372036854775807 - 2", std::nullopt},
        {"-(-9223372036854775807 - 1)", std::nullopt},
        {"(-9223372036854775807 - 1) / -1", std::nullopt},
        {"(-9223372036854775807 - 1) % -1", std::nullopt},
        {"4611686018427387904 * 2", std::nullopt},
        {"3037000499 * 3037000499", 9223372030926249001},
        {"-7 / 2", -3},
        {"-7 % 2", -1},
        {"5 / 0", std::nullopt},
        {"5 % 0", std::nullopt},
        {"0xF0 & 0x3C | 1 ^ 3", (0xF0 & 0x3C) | (1 ^ 3)},
        {"2 + 3 * 4", 14},
        {"300 as u8", 300},
        {"(1 + 2) as i64 * 2", 6},
        {"9223372036854775807", kMax},
        {"1 == 1", std::nullopt},
        {"1 < 2", std::nullopt},
        {"!1", std::nullopt},
        {"y + 1", std::nullopt},
        {"f(1)", std::nullopt},
        {"true", std::nullopt},
        {"1.5", std::nullopt},
        {"7 as !u64", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(constant_integer_expression(expression(text)), expected) << text;
    }
}

TEST(ConstantIntegerExpression, DeepTreesEndInNone) {
    // A hand-built chain of negations deeper than any parsed tree: folding gives up instead of
    // recursing without bound.
    quarn_ast::Expr e = quarn_ast::IntLitExpr{1, {1, 1}};
    // Each step moves the whole tree into the operand of a new root, so building it needs no
    // recursion. The number of complements is even, so a full evaluation would give 1; the
    // expected none can only come from giving up.
    for (int i = 0; i < 100000; ++i) e = quarn_ast::UnaryExpr{quarn_ast::UnaryOp::BitNot, std::move(e), {1, 1}};
    EXPECT_EQ(constant_integer_expression(e), std::nullopt);
    // Unwind without deep recursion in the destructor.
    while (auto* u = std::get_if<quarn_ast::UnaryExpr>(&e.node)) {
        // The operand is moved into a local first because it belongs to the node that `e` holds.
        // Assigning it to `e` directly would destroy the source during the assignment. With the
        // operand emptied, each assignment frees only one level, so the 100000 nodes go one at a
        // time instead of through nested destructor calls.
        quarn_ast::Expr inner = std::move(*u->expr);
        e = std::move(inner);
    }
}

}  // namespace
}  // namespace quarn_hir::integer_semantics
