// The interpreter's operators: binary, the plain-int arithmetic, unary, casts and bit casts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quarn_interp/concrete/arithmetic.hpp"
#include "tests/quarn_interp/concrete/value_builders.hpp"

namespace {

using quarn_ast::BinOp;
using quarn_ast::Span;
using quarn_ast::UnaryOp;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::kHostedDataLayout;
using quarn_hir::TargetDataLayout;
using quarn_interp::concrete::binary;
using quarn_interp::concrete::bitcast;
using quarn_interp::concrete::cast;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::concrete::integer_shape;
using quarn_interp::concrete::IntegerShape;
using quarn_interp::concrete::legacy_integer_binary;
using quarn_interp::concrete::RuntimeError;
using quarn_interp::concrete::TypeId;
using quarn_interp::concrete::unary;
using quarn_interp::concrete::ValueResult;
using quarn_test::cell_of;
using quarn_test::empty_cell;
using quarn_test::int_value;
using quarn_test::text_value;
using Kind = ConcreteValue::Kind;

// Each operator call in this file passes kAt as its source position, and err() spells the same
// position as "@12:5". The two must change together, or each expected error stops matching.
constexpr Span kAt{12, 5};
// Two's complement has one more negative value than positive ones, so negating kMin or dividing it
// by -1 has no 64-bit answer. The overflow rows for the plain int are built on that.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Takes the double as it is, while the f32 and f64 builders below hand over raw bits. Float and
// F64 are separate kinds with different rules: 1.0 / 0.0 is an error for the first and infinity
// for the second.
ConcreteValue flt(double value) { return ConcreteValue::make_float(value); }
// make_f32 and make_f64 take bit patterns, not numbers. Without the bit_cast, 1.0f would convert
// to the integer 1, a tiny denormal, instead of 0x3f800000.
ConcreteValue f32(float value) { return ConcreteValue::make_f32(std::bit_cast<std::uint32_t>(value)); }
ConcreteValue f64(double value) { return ConcreteValue::make_f64(std::bit_cast<std::uint64_t>(value)); }
ConcreteValue boolean(bool value) { return ConcreteValue::make_bool(value); }
// The pointee type defaults to 1 because the display text leaves it out. A test that cares about
// it passes its own id and reads pointer_pointee() directly.
ConcreteValue pointer(std::uint64_t address, std::uint32_t type = 1) {
    return ConcreteValue::make_pointer(address, TypeId{type});
}

// The outcome of an operator as one comparable text: "Kind:display" or "error:message@line:col".
std::string outcome(const ValueResult& result) {
    // The failure branch must come first, since the result holds no value to read when the
    // operator failed. Message, line and column all go into the text, so a right message at the
    // wrong position still fails the comparison.
    if (!result) {
        return "error:" + result.error().message + "@" + std::to_string(result.error().line) + ":" +
               std::to_string(result.error().column);
    }
    // The kind is part of the text because display alone can't tell results apart: an Int and a
    // Float holding 3 both display as "3". With the prefix they become "Int:3" and "Float:3".
    return std::string(quarn_interp::concrete::kind_name(result->kind())) + ":" + result->display();
}

// Mirrors the error form built by outcome(), with the position of kAt filled in. err("invalid
// shift") gives "error:invalid shift@12:5".
std::string err(const std::string& message) { return "error:" + message + "@12:5"; }

// One row of the binary table. The name is printed only when the row fails, so it should say which
// rule the row pins down.
struct BinaryCase {
    const char* name;
    ConcreteValue left;
    BinOp op;
    ConcreteValue right;
    // The integer type the operation is done in. Rows on two non-integer operands leave it empty;
    // for two Ints an empty type is itself an error, even for a comparison. Pointer plus Int rows
    // pass the plain int type.
    std::optional<IntegerType> type;
    std::string expected;
};

// Runs all operand kinds through the single entry point binary(), which picks the rules from the
// two kinds and, for integers, from the type. Where the pair of kinds has no rule, the expected
// answer is "binary operand type mismatch"; where the kinds fit but the operator doesn't, the
// message names the kind.
TEST(Binary, OperatorTable) {
    // LegacyInt is the 64-bit plain int. Unlike the sized types, it reports overflow instead of
    // wrapping: kMax + 1 is an error here but gives kMin for I64.
    const auto legacy = IntegerType::LegacyInt;
    const double nan = std::nan("");
    // Operands are cut to the type's width before the operation. For u8, 200 + 100 = 300 wraps to
    // 300 - 256 = 44, and a divisor of 256 becomes 0, hence "division by zero". For i8, 0x80 is
    // -128, and dividing by -1 would need 128, which is an error rather than a wrap. The plain int
    // reads a shift count from its low 32 bits: 2^32 + 3 becomes 3, so 1 shifted left gives 8,
    // while -1 becomes a count far above 63 and is refused.
    const BinaryCase cases[] = {
        // Typed integers wrap at their width and are held as values of their type: sign-extended
        // for a signed type, zero-extended otherwise.
        {"u8 wraps", int_value(200), BinOp::Add, int_value(100), IntegerType::U8, "Int:44"},
        {"i8 -1 + 0 is -1", int_value(-1), BinOp::Add, int_value(0), IntegerType::I8, "Int:-1"},
        {"i8 127 + 1 is -128", int_value(127), BinOp::Add, int_value(1), IntegerType::I8, "Int:-128"},
        {"u8 0 - 1 is 255", int_value(0), BinOp::Sub, int_value(1), IntegerType::U8, "Int:255"},
        {"i32 0 - 5 is -5", int_value(0), BinOp::Sub, int_value(5), IntegerType::I32, "Int:-5"},
        {"u64 0 - 1 is all ones", int_value(0), BinOp::Sub, int_value(1), IntegerType::U64, "Int:-1"},
        {"u64 all ones / 2", int_value(-1), BinOp::Div, int_value(2), IntegerType::U64, "Int:9223372036854775807"},
        {"i8 0xFF < 0x01", int_value(0xFF), BinOp::Lt, int_value(0x01), IntegerType::I8, "Bool:true"},
        {"u8 0xFF < 0x01", int_value(0xFF), BinOp::Lt, int_value(0x01), IntegerType::U8, "Bool:false"},
        {"i8 255 still compares as -1", int_value(255), BinOp::Lt, int_value(0), IntegerType::I8, "Bool:true"},
        {"i8 equality on the cut bits", int_value(-1), BinOp::EqEq, int_value(255), IntegerType::I8, "Bool:true"},
        {"i16 ge", int_value(0x8000), BinOp::GtEq, int_value(0x7FFF), IntegerType::I16, "Bool:false"},
        {"u64 compares unsigned", int_value(-1), BinOp::Gt, int_value(1), IntegerType::U64, "Bool:true"},
        {"i64 compares signed", int_value(-1), BinOp::Gt, int_value(1), IntegerType::I64, "Bool:false"},
        {"usize is 32 bits hosted", int_value(0xFFFFFFFF), BinOp::Add, int_value(2), IntegerType::Usize, "Int:1"},
        {"i64 max + 1 wraps", int_value(kMax), BinOp::Add, int_value(1), IntegerType::I64, "Int:-9223372036854775808"},
        {"u32 mul wraps", int_value(0x10000), BinOp::Mul, int_value(0x10000), IntegerType::U32, "Int:0"},
        {"i32 div truncates", int_value(-7), BinOp::Div, int_value(2), IntegerType::I32, "Int:-3"},
        {"u8 div by zero", int_value(1), BinOp::Div, int_value(256), IntegerType::U8, err("division by zero")},
        {"i8 smallest / -1", int_value(0x80), BinOp::Div, int_value(-1), IntegerType::I8, err("integer overflow")},
        {"u16 shr", int_value(0x8000), BinOp::Shr, int_value(15), IntegerType::U16, "Int:1"},
        {"i16 shr is arithmetic", int_value(0x8000), BinOp::Shr, int_value(15), IntegerType::I16, "Int:-1"},
        {"u32 xor", int_value(0xF0F0), BinOp::BitXor, int_value(0xFFFF), IntegerType::U32, "Int:3855"},
        {"no integer type", int_value(1), BinOp::Add, int_value(1), std::nullopt,
         err("integer operation lost its canonical type")},
        {"no integer type, comparison", int_value(1), BinOp::EqEq, int_value(1), std::nullopt,
         err("integer operation lost its canonical type")},
        // The plain int type.
        {"legacy max + 1", int_value(kMax), BinOp::Add, int_value(1), legacy, err("integer overflow")},
        {"legacy min - 1", int_value(kMin), BinOp::Sub, int_value(1), legacy, err("integer overflow")},
        {"legacy mul overflow", int_value(kMax / 2 + 1), BinOp::Mul, int_value(2), legacy, err("integer overflow")},
        {"legacy min / -1", int_value(kMin), BinOp::Div, int_value(-1), legacy, err("integer overflow")},
        {"legacy min % -1", int_value(kMin), BinOp::Rem, int_value(-1), legacy, err("integer overflow")},
        {"legacy div by zero", int_value(5), BinOp::Div, int_value(0), legacy, err("division by zero")},
        {"legacy rem by zero", int_value(5), BinOp::Rem, int_value(0), legacy, err("division by zero")},
        {"legacy div truncates", int_value(-7), BinOp::Div, int_value(2), legacy, "Int:-3"},
        {"legacy rem takes the left sign", int_value(-7), BinOp::Rem, int_value(2), legacy, "Int:-1"},
        {"legacy shl 63", int_value(1), BinOp::Shl, int_value(63), legacy, "Int:-9223372036854775808"},
        {"legacy shl 64", int_value(1), BinOp::Shl, int_value(64), legacy, err("invalid shift")},
        {"legacy shr -1 count", int_value(8), BinOp::Shr, int_value(-1), legacy, err("invalid shift")},
        {"legacy shift count is the low 32 bits", int_value(1), BinOp::Shl, int_value((std::int64_t{1} << 32) + 3),
         legacy, "Int:8"},
        {"legacy shr is arithmetic", int_value(-16), BinOp::Shr, int_value(2), legacy, "Int:-4"},
        {"legacy shl drops bits", int_value(-1), BinOp::Shl, int_value(63), legacy, "Int:-9223372036854775808"},
        {"legacy lt", int_value(-2), BinOp::Lt, int_value(1), legacy, "Bool:true"},
        {"legacy bit and", int_value(-1), BinOp::BitAnd, int_value(6), legacy, "Int:6"},
        // Floats.
        {"float add", flt(0.1), BinOp::Add, flt(0.2), std::nullopt, "Float:0.30000000000000004"},
        {"float div by zero", flt(1.0), BinOp::Div, flt(0.0), std::nullopt, err("invalid float operation")},
        {"float div by -0", flt(1.0), BinOp::Div, flt(-0.0), std::nullopt, err("invalid float operation")},
        {"float rem", flt(5.0), BinOp::Rem, flt(2.0), std::nullopt, err("invalid float operation")},
        {"float shl", flt(5.0), BinOp::Shl, flt(2.0), std::nullopt, err("invalid float operation")},
        {"float 0 == -0", flt(0.0), BinOp::EqEq, flt(-0.0), std::nullopt, "Bool:true"},
        {"NaN ==", flt(nan), BinOp::EqEq, flt(nan), std::nullopt, "Bool:false"},
        {"NaN !=", flt(nan), BinOp::NotEq, flt(nan), std::nullopt, "Bool:true"},
        {"NaN <", flt(nan), BinOp::Lt, flt(nan), std::nullopt, "Bool:false"},
        {"NaN >=", flt(1.0), BinOp::GtEq, flt(nan), std::nullopt, "Bool:false"},
        {"f64 div by zero is infinity", f64(1.0), BinOp::Div, f64(0.0), std::nullopt,
         "F64:<f64 bits=0x7ff0000000000000>"},
        {"f64 rem", f64(1.0), BinOp::Rem, f64(1.0), std::nullopt, err("invalid f64 operation")},
        {"f64 NaN <=", f64(nan), BinOp::LtEq, f64(1.0), std::nullopt, "Bool:false"},
        {"f32 add in binary32", f32(1.5f), BinOp::Add, f32(2.25f), std::nullopt, "F32:<f32 bits=0x40700000>"},
        {"f32 rounds to binary32", f32(16777216.0f), BinOp::Add, f32(1.0f), std::nullopt,
         "F32:<f32 bits=0x4b800000>"},
        {"f32 div by zero", f32(-1.0f), BinOp::Div, f32(0.0f), std::nullopt, "F32:<f32 bits=0xff800000>"},
        {"f32 bit and", f32(1.0f), BinOp::BitAnd, f32(1.0f), std::nullopt, err("invalid f32 operation")},
        {"f32 <", f32(1.0f), BinOp::Lt, f32(2.0f), std::nullopt, "Bool:true"},
        // Booleans and texts.
        {"bool ==", boolean(true), BinOp::EqEq, boolean(true), std::nullopt, "Bool:true"},
        {"bool !=", boolean(true), BinOp::NotEq, boolean(false), std::nullopt, "Bool:true"},
        {"bool and", boolean(true), BinOp::BitAnd, boolean(false), std::nullopt, "Bool:false"},
        {"bool or", boolean(false), BinOp::BitOr, boolean(true), std::nullopt, "Bool:true"},
        {"bool xor of equals", boolean(true), BinOp::BitXor, boolean(true), std::nullopt, "Bool:false"},
        {"bool false below true", boolean(false), BinOp::Lt, boolean(true), std::nullopt, "Bool:true"},
        {"bool >=", boolean(false), BinOp::GtEq, boolean(true), std::nullopt, "Bool:false"},
        {"bool +", boolean(true), BinOp::Add, boolean(true), std::nullopt, err("invalid bool operation")},
        {"text + text", text_value("ab"), BinOp::Add, text_value("cd"), std::nullopt, "String:abcd"},
        {"text ==", text_value("ab"), BinOp::EqEq, text_value("ab"), std::nullopt, "Bool:true"},
        {"text !=", text_value("ab"), BinOp::NotEq, text_value("ab"), std::nullopt, "Bool:false"},
        {"text - text", text_value("ab"), BinOp::Sub, text_value("b"), std::nullopt, err("invalid string operation")},
        {"text < text", text_value("a"), BinOp::Lt, text_value("b"), std::nullopt, err("invalid string operation")},
        {"text + int", text_value("a"), BinOp::Add, int_value(1), legacy, err("binary operand type mismatch")},
        // Null and pointers.
        {"null == null", ConcreteValue::make_null(), BinOp::EqEq, ConcreteValue::make_null(), std::nullopt,
         "Bool:true"},
        {"null != null", ConcreteValue::make_null(), BinOp::NotEq, ConcreteValue::make_null(), std::nullopt,
         "Bool:false"},
        {"null < null", ConcreteValue::make_null(), BinOp::Lt, ConcreteValue::make_null(), std::nullopt,
         "Bool:false"},
        {"null below pointer", ConcreteValue::make_null(), BinOp::Lt, pointer(4), std::nullopt, "Bool:true"},
        {"null == pointer at 0", ConcreteValue::make_null(), BinOp::EqEq, pointer(0), std::nullopt, "Bool:true"},
        {"null != pointer", ConcreteValue::make_null(), BinOp::NotEq, pointer(4), std::nullopt, "Bool:true"},
        {"pointer at 0 == null", pointer(0), BinOp::EqEq, ConcreteValue::make_null(), std::nullopt, "Bool:true"},
        {"pointer + 3", pointer(0x1000'0000, 7), BinOp::Add, int_value(3), legacy, "Pointer:0x10000003"},
        {"pointer - 1 wraps at 2^32", pointer(0), BinOp::Sub, int_value(1), legacy, "Pointer:0xffffffff"},
        {"pointer + wraps at 2^32", pointer(0xFFFF'FFFF), BinOp::Add, int_value(2), legacy, "Pointer:0x00000001"},
        {"pointer * int", pointer(8), BinOp::Mul, int_value(2), legacy, err("binary operand type mismatch")},
        {"pointers compare addresses only", pointer(8, 1), BinOp::EqEq, pointer(8, 2), std::nullopt, "Bool:true"},
        {"pointer < pointer", pointer(8), BinOp::Lt, pointer(9), std::nullopt, "Bool:true"},
        {"pointer >= pointer", pointer(8), BinOp::GtEq, pointer(9), std::nullopt, "Bool:false"},
        {"pointer - pointer", pointer(9), BinOp::Sub, pointer(8), std::nullopt, err("binary operand type mismatch")},
        {"int + pointer", int_value(1), BinOp::Add, pointer(8), legacy, err("binary operand type mismatch")},
        // Kinds without operators.
        {"unit", ConcreteValue(), BinOp::EqEq, ConcreteValue(), std::nullopt, err("binary operand type mismatch")},
        {"list", quarn_test::list_value({}), BinOp::Add, quarn_test::list_value({}), std::nullopt,
         err("binary operand type mismatch")},
        {"float + int", flt(1.0), BinOp::Add, int_value(1), legacy, err("binary operand type mismatch")},
        {"f32 + f64", f32(1.0f), BinOp::Add, f64(1.0), std::nullopt, err("binary operand type mismatch")},
    };
    // Rows don't depend on each other, and EXPECT lets the loop go on after a mismatch, so one run
    // lists every broken row.
    for (const auto& c : cases) {
        // The hosted layout makes usize and pointers 32 bits wide, which the rows rely on:
        // 0xFFFFFFFF + 2 in usize is 1, and address 0 minus 1 is 0xffffffff. Another layout here
        // would change those expected texts.
        EXPECT_EQ(outcome(binary(c.left, c.op, c.right, c.type, kHostedDataLayout, kAt)), c.expected) << c.name;
    }
}

// Pointer arithmetic takes its width from the layout argument, not from the integer type given for
// the operation. The table above covers the 32-bit wrap; this test repeats the step with 64-bit
// addresses.
TEST(Binary, PointerArithmeticWrapsAtTheLayoutsUsizeWidth) {
    // With this layout, address 0 minus 1 wraps at 2^64, so the result has sixteen f digits
    // instead of the eight seen with the hosted layout.
    const TargetDataLayout wide{8, 8, 8, 8};
    EXPECT_EQ(outcome(binary(pointer(0), BinOp::Sub, int_value(1), IntegerType::LegacyInt, wide, kAt)),
              "Pointer:0xffffffffffffffff");
    // A negative offset is added as a number: 0x10 + (-16) = 0. The unusual pointee id 42 makes it
    // visible that the result takes its type from the left operand and not from some default.
    const auto moved = binary(pointer(0x10, 42), BinOp::Add, int_value(-16), IntegerType::LegacyInt, wide, kAt);
    // Must stop the test on failure, because the next lines read through the result, which holds
    // no value after an error.
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->pointer_address(), 0u);  // still a pointer, not null
    // Moving a pointer changes only its address. If the pointee type were lost, a later use of the
    // moved pointer would see the wrong element type.
    EXPECT_EQ(moved->pointer_pointee(), TypeId{42});
}

// Concatenation must build a new text. If it appended in place to storage shared between copies,
// kept would also change and read "abab".
TEST(Binary, TextConcatenationLeavesOtherHoldersAlone) {
    const ConcreteValue left = text_value("ab");
    // A second holder of the same text, made before the operation so that any in-place change
    // would show in it.
    const ConcreteValue kept = left;
    // The same value serves as both operands, so the operator also has to cope with the right side
    // being the very text it is copying from on the left.
    const auto joined = binary(left, BinOp::Add, left, std::nullopt, kHostedDataLayout, kAt);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->display(), "abab");
    // kept was copied before the join and takes no part in it, so it must still be the
    // two-character text.
    EXPECT_EQ(kept.display(), "ab");
}

// This function takes raw 64-bit numbers and needs neither an integer type nor a layout. It must
// give the same results and errors as binary() does for two plain ints, as the rows with the same
// operands in the table show.
TEST(LegacyIntegerBinary, CalledDirectly) {
    EXPECT_EQ(outcome(legacy_integer_binary(kMax, BinOp::Add, 1, kAt)), err("integer overflow"));
    EXPECT_EQ(outcome(legacy_integer_binary(6, BinOp::Mul, 7, kAt)), "Int:42");
    // A shift that moves a bit into the sign position is allowed, unlike an addition or
    // multiplication that overflows: 1 shifted by 63 sets only the top bit, which reads as the
    // smallest value.
    EXPECT_EQ(outcome(legacy_integer_binary(1, BinOp::Shl, 63, kAt)), "Int:-9223372036854775808");
    // Comparisons go through the same function but return a Bool, so callers can't assume that the
    // result is an Int.
    EXPECT_EQ(outcome(legacy_integer_binary(3, BinOp::GtEq, 3, kAt)), "Bool:true");
}

// One row of the unary table. There is no type column: these rows run without an integer shape,
// and SizedOperandsWrapToTheirWidth covers the operators with one.
struct UnaryCase {
    const char* name;
    UnaryOp op;
    ConcreteValue value;
    std::string expected;
};

TEST(Unary, OperatorTable) {
    // Two rows share this cell. The address-of row runs before the deref row, so if either
    // operator moved the list out of the cell instead of leaving it there, the deref row or a
    // later reader would find a dead value.
    const auto borrowed = cell_of(quarn_test::list_value({int_value(1)}));
    // Negating 0.0 must give -0, so it can't be worked out as 0 - x, which would yield +0. Not
    // accepts an Int as well as a Bool and is true only for zero. BitNot equals -x - 1, so 255
    // becomes -256. Address-of accepts a borrow and returns a borrow, while deref reads the
    // borrowed cell and fails when it is empty.
    const UnaryCase cases[] = {
        {"neg int", UnaryOp::Neg, int_value(5), "Int:-5"},
        {"neg smallest", UnaryOp::Neg, int_value(kMin), err("integer overflow")},
        {"neg float", UnaryOp::Neg, flt(1.5), "Float:-1.5"},
        {"neg float zero", UnaryOp::Neg, flt(0.0), "Float:-0"},
        {"neg f64", UnaryOp::Neg, f64(2.0), "F64:<f64 bits=0xc000000000000000>"},
        {"neg f32", UnaryOp::Neg, f32(1.0f), "F32:<f32 bits=0xbf800000>"},
        {"neg bool", UnaryOp::Neg, boolean(true), err("invalid canonical unary operand")},
        {"not 0", UnaryOp::Not, int_value(0), "Bool:true"},
        {"not 7", UnaryOp::Not, int_value(7), "Bool:false"},
        {"not false", UnaryOp::Not, boolean(false), "Bool:true"},
        {"not text", UnaryOp::Not, text_value("x"), err("condition is not bool")},
        {"bitnot 0", UnaryOp::BitNot, int_value(0), "Int:-1"},
        {"bitnot 255", UnaryOp::BitNot, int_value(255), "Int:-256"},
        {"bitnot bool", UnaryOp::BitNot, boolean(true), err("invalid canonical unary operand")},
        {"address of borrow", UnaryOp::AddressOf, ConcreteValue::make_borrow(borrowed), "Borrow:<borrow>"},
        {"address of int", UnaryOp::AddressOf, int_value(1), err("invalid canonical unary operand")},
        {"deref", UnaryOp::Deref, ConcreteValue::make_borrow(borrowed), "List:[1]"},
        {"deref of dead value", UnaryOp::Deref, ConcreteValue::make_borrow(empty_cell()),
         err("dereference of dead value")},
        {"deref of pointer", UnaryOp::Deref, pointer(8), err("invalid canonical unary operand")},
    };
    for (const auto& c : cases) {
        // Without a shape an Int is treated as the plain int, so negating kMin is an overflow
        // error and BitNot works on all 64 bits.
        EXPECT_EQ(outcome(unary(c.op, c.value, kAt)), c.expected) << c.name;
    }
}

// With a shape, Neg and BitNot work as usual and the result is then cut to the width and sign of
// the type. The shape of the plain int switches none of the overflow checks off.
TEST(Unary, SizedOperandsWrapToTheirWidth) {
    struct Case {
        const char* name;
        UnaryOp op;
        std::int64_t value;
        IntegerType kind;
        std::string expected;
    };
    // Negating 5 gives -5, whose low 8 bits are 256 - 5 = 251 for u8; BitNot of 5 is -6, which
    // gives 250. Negating -128 in i8 needs 128, which wraps back to -128. Not tests the whole
    // number: 256 cut to 8 bits would be 0 and give true, but the expected answer is false.
    const Case cases[] = {
        {"neg i8 smallest wraps", UnaryOp::Neg, -128, IntegerType::I8, "Int:-128"},
        {"neg u8", UnaryOp::Neg, 5, IntegerType::U8, "Int:251"},
        {"neg i32", UnaryOp::Neg, 5, IntegerType::I32, "Int:-5"},
        {"neg i64 smallest wraps", UnaryOp::Neg, kMin, IntegerType::I64, "Int:-9223372036854775808"},
        {"bitnot u8", UnaryOp::BitNot, 5, IntegerType::U8, "Int:250"},
        {"bitnot i16", UnaryOp::BitNot, 0, IntegerType::I16, "Int:-1"},
        {"bitnot u32", UnaryOp::BitNot, 0, IntegerType::U32, "Int:4294967295"},
        {"neg int stays checked", UnaryOp::Neg, kMin, IntegerType::LegacyInt, err("integer overflow")},
        {"not is not wrapped", UnaryOp::Not, 256, IntegerType::U8, "Bool:false"},
    };
    for (const auto& c : cases) {
        // unary() takes the shape by pointer, so it is kept in a named local that outlives the
        // call.
        const IntegerShape shape = integer_shape(c.kind, quarn_hir::kHostedDataLayout);
        EXPECT_EQ(outcome(unary(c.op, int_value(c.value), kAt, &shape)), c.expected) << c.name;
    }
}

// Deref copies the outer value but not what it holds: the new list refers to the same element
// cells, so a change to an element through one list is visible through the other.
TEST(Unary, DerefIsAShallowCopyOfTheBorrowedValue) {
    const auto borrowed = cell_of(quarn_test::list_value({int_value(1)}));
    const auto copy = unary(UnaryOp::Deref, ConcreteValue::make_borrow(borrowed), kAt);
    ASSERT_TRUE(copy.has_value());
    // The borrow only lends the value, so the cell must still hold it after the read.
    EXPECT_TRUE(borrowed->full());
    // Compares the identity of the cells, not their contents. A deep copy would also display as
    // [1], so only this check tells the two apart.
    EXPECT_TRUE(same(copy->list().cells[0], borrowed->get()->list().cells[0]));
}

// One row of the cast table. There is no source type column because cast() goes by the kind of the
// value and the target type alone.
struct CastCase {
    const char* name;
    ConcreteValue value;
    CanonicalType target;
    std::string expected;
};

// Covers which pairs of value kind and target type convert at all, and how numbers are cut. An
// unsupported pair fails with the display text of the value in the message, so a change in display
// also changes these expectations.
TEST(Cast, ConversionTable) {
    const CanonicalType u8 = CanonicalType::Integer{IntegerType::U8};
    const CanonicalType i64 = CanonicalType::Integer{IntegerType::I64};
    // Pointee id 6 differs from the ids of the pointers cast below, so a cast that kept the old
    // pointee type would be noticed.
    const CanonicalType ptr = CanonicalType::Pointer{true, TypeId{6}};
    // Integers keep their low bits and are then read in the target type: 300 - 256 = 44 for u8,
    // and 2^32 - 1 is all ones in 32 bits, so -1 for i32. To u64, -1 stays -1 because values are
    // held in a signed 64-bit number. Casting 0 to a pointer gives Null rather than a pointer at
    // 0, and a negative number is refused. A borrow casts to 1 even when its cell is empty, so the
    // cell's content doesn't matter.
    const CastCase cases[] = {
        {"300 to u8 is 44", int_value(300), u8, "Int:44"},
        {"-1 to u8 is 255", int_value(-1), u8, "Int:255"},
        {"-1 to i32 stays -1", int_value(-1), CanonicalType::Integer{IntegerType::I32}, "Int:-1"},
        {"2^32 - 1 to i32 is -1", int_value(4294967295), CanonicalType::Integer{IntegerType::I32}, "Int:-1"},
        {"-1 to u32", int_value(-1), CanonicalType::Integer{IntegerType::U32}, "Int:4294967295"},
        {"-1 to u64 keeps its bits", int_value(-1), CanonicalType::Integer{IntegerType::U64}, "Int:-1"},
        {"128 to i8 is -128", int_value(128), CanonicalType::Integer{IntegerType::I8}, "Int:-128"},
        {"-1 to usize is 32 bits hosted", int_value(-1), CanonicalType::Integer{IntegerType::Usize}, "Int:4294967295"},
        {"int keeps the number", int_value(kMin), CanonicalType::Integer{IntegerType::LegacyInt},
         "Int:-9223372036854775808"},
        {"true to i8", boolean(true), CanonicalType::Integer{IntegerType::I8}, "Int:1"},
        {"int to bool", int_value(-3), CanonicalType::Bool{}, "Bool:true"},
        {"0 to bool", int_value(0), CanonicalType::Bool{}, "Bool:false"},
        {"0 to pointer is null", int_value(0), ptr, "Null:null"},
        {"int to pointer", int_value(0x1000), ptr, "Pointer:0x00001000"},
        {"negative to pointer", int_value(-4), ptr, err("unsupported canonical cast from -4")},
        {"bool to int", boolean(true), i64, "Int:1"},
        {"bool to bool", boolean(true), CanonicalType::Bool{}, err("unsupported canonical cast from true")},
        {"null to pointer", ConcreteValue::make_null(), ptr, "Null:null"},
        {"null to int", ConcreteValue::make_null(), i64, err("unsupported canonical cast from null")},
        {"pointer to int", pointer(0x1000'0010), i64, "Int:268435472"},
        {"borrow to int", ConcreteValue::make_borrow(empty_cell()), i64, "Int:1"},
        {"float to int", flt(1.5), i64, err("unsupported canonical cast from 1.5")},
        {"int to float", int_value(1), CanonicalType::Float{}, err("unsupported canonical cast from 1")},
        {"f32 to f64", f32(1.0f), CanonicalType::F64{}, err("unsupported canonical cast from <f32 bits=0x3f800000>")},
        {"list to int", quarn_test::list_value({text_value("a")}), i64, err("unsupported canonical cast from [a]")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(cast(c.value, c.target, quarn_hir::kHostedDataLayout, kAt)), c.expected) << c.name;
    }
    // A pointer cast keeps the address and takes the target's pointee type.
    const auto retyped = cast(pointer(0x20, 1), ptr, quarn_hir::kHostedDataLayout, kAt);
    // Guards the two reads below, which need a value.
    ASSERT_TRUE(retyped.has_value());
    EXPECT_EQ(retyped->pointer_address(), 0x20u);
    // The pointer came in with pointee type 1 and must leave with the target's 6.
    EXPECT_EQ(retyped->pointer_pointee(), TypeId{6});
}

// One row of the bitcast table. Unlike a cast, a bitcast needs the source type as well, since an
// Int doesn't carry its own width.
struct BitcastCase {
    const char* name;
    ConcreteValue value;
    // Sets how many bits are read from the value. It must fit the kind of the value: an F32 value
    // declared as f64 is refused.
    CanonicalType source;
    CanonicalType target;
    std::string expected;
};

// A bitcast takes the source's bits, zero-extends or cuts them to the target's width, and reads
// them as the target type. No numeric conversion takes place.
TEST(Bitcast, ReinterpretationTable) {
    // Turns an integer kind into a full CanonicalType, to keep the rows short.
    const auto integer = [](IntegerType kind) { return CanonicalType(CanonicalType::Integer{kind}); };
    // For i8, -1 and 255 have the same eight bits, so both give 255 in u64: the sign is not
    // carried over. 0x12345 cut to 16 bits is 0x2345 = 9029. The plain int counts as 32 bits here,
    // although its arithmetic uses 64, so -1 becomes 4294967295. When both types are unusable the
    // source error wins.
    const BitcastCase cases[] = {
        {"f32 1.0 to u32", f32(1.0f), CanonicalType::F32{}, integer(IntegerType::U32), "Int:1065353216"},
        {"i8 255 to u64", int_value(255), integer(IntegerType::I8), integer(IntegerType::U64), "Int:255"},
        {"i8 -1 to u64", int_value(-1), integer(IntegerType::I8), integer(IntegerType::U64), "Int:255"},
        {"u64 to i16 cuts", int_value(0x12345), integer(IntegerType::U64), integer(IntegerType::I16), "Int:9029"},
        {"u8 255 to i8 is -1", int_value(255), integer(IntegerType::U8), integer(IntegerType::I8), "Int:-1"},
        {"i32 -1 to u32", int_value(-1), integer(IntegerType::I32), integer(IntegerType::U32), "Int:4294967295"},
        {"legacy is 32 bits", int_value(-1), integer(IntegerType::LegacyInt), integer(IntegerType::I64),
         "Int:4294967295"},
        {"usize follows usize_size", int_value(-1), integer(IntegerType::Usize), integer(IntegerType::U64),
         "Int:4294967295"},
        {"u32 to f32", int_value(0x3f800000), integer(IntegerType::U32), CanonicalType::F32{},
         "F32:<f32 bits=0x3f800000>"},
        {"u64 to f32 takes the low bits", int_value(0x1'3f800000), integer(IntegerType::U64), CanonicalType::F32{},
         "F32:<f32 bits=0x3f800000>"},
        {"f64 to i64", f64(1.0), CanonicalType::F64{}, integer(IntegerType::I64), "Int:4607182418800017408"},
        {"i64 to f64", int_value(-1), integer(IntegerType::I64), CanonicalType::F64{},
         "F64:<f64 bits=0xffffffffffffffff>"},
        {"float source", flt(1.0), CanonicalType::Float{}, integer(IntegerType::U64),
         err("invalid exact-bit source representation")},
        {"source checked before target", flt(1.0), CanonicalType::Float{}, CanonicalType::Bool{},
         err("invalid exact-bit source representation")},
        {"f32 value of f64 type", f32(1.0f), CanonicalType::F64{}, integer(IntegerType::U32),
         err("invalid exact-bit source representation")},
        {"int value of bool type", int_value(1), CanonicalType::Bool{}, integer(IntegerType::U32),
         err("invalid exact-bit source representation")},
        {"bool target", int_value(1), integer(IntegerType::U8), CanonicalType::Bool{},
         err("invalid exact-bit target representation")},
        {"float target", int_value(1), integer(IntegerType::U64), CanonicalType::Float{},
         err("invalid exact-bit target representation")},
    };
    for (const auto& c : cases) {
        // The argument 4 is the size of usize in bytes, so the usize row reads only 32 bits.
        EXPECT_EQ(outcome(bitcast(c.value, c.source, c.target, 4, kAt)), c.expected) << c.name;
    }
    // The same -1 as in the usize row, but with 8 bytes: all 64 bits are read, and the result is
    // -1 instead of 4294967295.
    EXPECT_EQ(outcome(bitcast(int_value(-1), CanonicalType::Integer{IntegerType::Usize},
                              CanonicalType::Integer{IntegerType::U64}, 8, kAt)),
              "Int:-1");
}

}  // namespace
