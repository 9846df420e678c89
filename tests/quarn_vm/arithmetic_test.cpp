// The machine's operators, casts, bit casts and lengths, called directly and through BINARY,
// UNARY, CAST, BITCAST and LENGTH instructions.
#include "quarn_vm/arithmetic.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "vm_fixture.hpp"

namespace {

using namespace vm_test;
using quarn_vm::canonical::binary;
using quarn_vm::canonical::LocalSlot;
using quarn_vm::canonical::make_cell;
using quarn_vm::canonical::make_empty_cell;
using quarn_vm::canonical::VmCellRef;
using Kind = VmValue::Kind;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// This value has no positive counterpart in 64 bits. Legacy negation and legacy division by -1
// must fail on it, while negation under I64 wraps and gives it back unchanged.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Under this layout the cases expect 32-bit addresses: 0xffffffff + 2 wraps to 0x00000001, and 1 -
// 2 gives 0xffffffff.
const quarn_hir::TargetDataLayout kLayout = quarn_hir::kHostedDataLayout;

// A sized type makes the integer operators reduce their operands to its width and wrap sums and
// differences. legacy() selects checked 64-bit arithmetic instead, where overflow is an error.
// Dividing the smallest value by -1 fails under both.
CanonicalOperandType of(IntegerType type) { return CanonicalOperandType::of_integer(type); }
// For operand types that are not integers. Two ints under the Bool kind are refused, so for ints
// the type has to fit the values.
CanonicalOperandType kind(CanonicalOperandType::Kind k) { return CanonicalOperandType::of_kind(k); }

// make_f32 takes a bit pattern, not a number. Copying the bits lets a test state an exact result,
// NaN included.
std::uint32_t f32_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// One binary case: the operands, operator and operand type, and the expected text form of the
// result or the failure message.
struct BinaryCase {
    std::string name;
    VmValue left;
    BinOp op;
    // An int added to or taken from a pointer counts bytes and is not scaled by the pointee: 4096
    // + 3 gives 4099, shown as 0x00001003.
    VmValue right;
    // For ints this type chooses the arithmetic. Typed floats, bools, text, null and pointers give
    // their results under legacy(), so there the kinds of the two values choose the rules.
    CanonicalOperandType type;
    std::string expected;  // the result's text form, or the failure message
    bool fails = false;
};

TEST(VmBinary, Table) {
    // The same NaN stands on both sides, so its bits are equal, yet == must give false and !=
    // true. Comparing bits would fail these rows.
    const VmValue nan = VmValue::make_f32(f32_bits(std::nanf("")));
    // Operands are reduced before the operator runs: 300 as u8 is 44, and 256 as u8 is 0, hence
    // the division by zero. 250 + 10 = 260 leaves 4 in u8, and 127 + 1 in i8 is held as -128. For
    // u64, -1 stands for 2^64 - 1, so half of it is 9223372036854775807. A legacy shift count is
    // cut to its low 32 bits and then checked: 4294967297 becomes 1 and the result is 2, while 64
    // and -1 are refused.
    const std::vector<BinaryCase> cases = {
        {"u8 wraps", VmValue::make_int(250), BinOp::Add, VmValue::make_int(10), of(IntegerType::U8), "4"},
        {"u8 reduces operands", VmValue::make_int(300), BinOp::Add, VmValue::make_int(0), of(IntegerType::U8), "44"},
        {"i8 result is held sign-extended", VmValue::make_int(127), BinOp::Add, VmValue::make_int(1), of(IntegerType::I8), "-128"},
        {"i32 result is held sign-extended", VmValue::make_int(0), BinOp::Sub, VmValue::make_int(5), of(IntegerType::I32), "-5"},
        {"u64 all ones compares above 1", VmValue::make_int(-1), BinOp::Gt, VmValue::make_int(1), of(IntegerType::U64), "true"},
        {"u64 all ones / 2", VmValue::make_int(-1), BinOp::Div, VmValue::make_int(2), of(IntegerType::U64), "9223372036854775807"},
        {"i8 ordering is signed", VmValue::make_int(-1), BinOp::Lt, VmValue::make_int(1), of(IntegerType::I8), "true"},
        {"u8 ordering is unsigned", VmValue::make_int(255), BinOp::Lt, VmValue::make_int(1), of(IntegerType::U8), "false"},
        {"u32 equality on reduced bits", VmValue::make_int(-1), BinOp::EqEq, VmValue::make_int(0xffffffff), of(IntegerType::U32), "true"},
        {"u8 division by zero", VmValue::make_int(1), BinOp::Div, VmValue::make_int(256), of(IntegerType::U8), "division by zero", true},
        {"i32 overflow of division", VmValue::make_int(0x80000000), BinOp::Div, VmValue::make_int(-1), of(IntegerType::I32), "integer overflow", true},
        {"legacy add overflow", VmValue::make_int(kMax), BinOp::Add, VmValue::make_int(1), legacy(), "integer overflow", true},
        {"legacy min / -1", VmValue::make_int(kMin), BinOp::Div, VmValue::make_int(-1), legacy(), "integer overflow", true},
        {"legacy rem sign of left", VmValue::make_int(7), BinOp::Rem, VmValue::make_int(-3), legacy(), "1"},
        {"legacy rem negative left", VmValue::make_int(-7), BinOp::Rem, VmValue::make_int(3), legacy(), "-1"},
        {"legacy div truncates", VmValue::make_int(-7), BinOp::Div, VmValue::make_int(2), legacy(), "-3"},
        {"legacy shift of 64", VmValue::make_int(1), BinOp::Shl, VmValue::make_int(64), legacy(), "invalid shift", true},
        {"legacy shift of -1", VmValue::make_int(1), BinOp::Shl, VmValue::make_int(-1), legacy(), "invalid shift", true},
        {"legacy shift low 32 bits", VmValue::make_int(1), BinOp::Shl, VmValue::make_int(4294967297), legacy(), "2"},
        {"legacy shr arithmetic", VmValue::make_int(-8), BinOp::Shr, VmValue::make_int(1), legacy(), "-4"},
        {"legacy division by zero", VmValue::make_int(1), BinOp::Rem, VmValue::make_int(0), legacy(), "division by zero", true},
        {"ints under a bool type", VmValue::make_int(1), BinOp::Add, VmValue::make_int(1), kind(CanonicalOperandType::Kind::Bool), "integer opcode has non-integer type", true},
        {"f32 add", VmValue::make_f32(f32_bits(1.5f)), BinOp::Add, VmValue::make_f32(f32_bits(2.0f)), legacy(), "<f32 bits=0x40600000>"},
        {"f32 nan ==", nan, BinOp::EqEq, nan, legacy(), "false"},
        {"f32 nan !=", nan, BinOp::NotEq, nan, legacy(), "true"},
        {"f32 rem", VmValue::make_f32(0), BinOp::Rem, VmValue::make_f32(0), legacy(), "invalid f32 operation", true},
        {"f64 shift", VmValue::make_f64(0), BinOp::Shl, VmValue::make_f64(0), legacy(), "invalid f64 operation", true},
        {"f64 lt", VmValue::make_f64(std::bit_cast<std::uint64_t>(1.0)), BinOp::Lt, VmValue::make_f64(std::bit_cast<std::uint64_t>(2.0)), legacy(), "true"},
        {"untyped floats add", VmValue::make_float(1.5), BinOp::Add, VmValue::make_float(2.0), kind(CanonicalOperandType::Kind::Float), "3.5"},
        {"untyped floats compare", VmValue::make_float(1.5), BinOp::Lt, VmValue::make_float(2.0), kind(CanonicalOperandType::Kind::Float), "true"},
        {"untyped float division by zero", VmValue::make_float(1.5), BinOp::Div, VmValue::make_float(0.0), kind(CanonicalOperandType::Kind::Float), "invalid float operation", true},
        {"untyped float remainder", VmValue::make_float(1.5), BinOp::Rem, VmValue::make_float(2.0), kind(CanonicalOperandType::Kind::Float), "invalid float operation", true},
        {"bool equality", VmValue::make_bool(true), BinOp::NotEq, VmValue::make_bool(false), legacy(), "true"},
        {"bool ordering", VmValue::make_bool(true), BinOp::Lt, VmValue::make_bool(false), legacy(), "false"},
        {"bool false below true", VmValue::make_bool(false), BinOp::Lt, VmValue::make_bool(true), legacy(), "true"},
        {"bool and", VmValue::make_bool(true), BinOp::BitAnd, VmValue::make_bool(false), legacy(), "false"},
        {"bool or", VmValue::make_bool(false), BinOp::BitOr, VmValue::make_bool(true), legacy(), "true"},
        {"bool xor", VmValue::make_bool(true), BinOp::BitXor, VmValue::make_bool(true), legacy(), "false"},
        {"bool sum", VmValue::make_bool(true), BinOp::Add, VmValue::make_bool(true), legacy(), "invalid bool operation", true},
        {"text concatenation", VmValue::make_string("ab"), BinOp::Add, VmValue::make_string("cd"), legacy(), "abcd"},
        {"text equality", VmValue::make_string("ab"), BinOp::EqEq, VmValue::make_string("ab"), legacy(), "true"},
        {"text ordering", VmValue::make_string("a"), BinOp::Lt, VmValue::make_string("b"), legacy(), "invalid string operation", true},
        {"text against bytes", VmValue::make_string("a"), BinOp::EqEq, VmValue::make_bytes(SharedBytes(std::string_view("a"))), legacy(), "binary operand mismatch", true},
        {"bytes against bytes", VmValue::make_bytes(SharedBytes()), BinOp::EqEq, VmValue::make_bytes(SharedBytes()), legacy(), "binary operand mismatch", true},
        {"null equals null", VmValue::make_null(), BinOp::EqEq, VmValue::make_null(), legacy(), "true"},
        {"null against pointer", VmValue::make_null(), BinOp::EqEq, VmValue::make_pointer(8, TypeId{}), legacy(), "false"},
        {"pointer against null", VmValue::make_pointer(0, TypeId{}), BinOp::EqEq, VmValue::make_null(), legacy(), "true"},
        {"pointers compare addresses", VmValue::make_pointer(8, TypeId{1}), BinOp::EqEq, VmValue::make_pointer(8, TypeId{2}), legacy(), "true"},
        {"pointers order by address", VmValue::make_pointer(8, TypeId{1}), BinOp::Lt, VmValue::make_pointer(9, TypeId{1}), legacy(), "true"},
        {"null below pointer", VmValue::make_null(), BinOp::GtEq, VmValue::make_pointer(4, TypeId{}), legacy(), "false"},
        {"pointer minus pointer", VmValue::make_pointer(9, TypeId{}), BinOp::Sub, VmValue::make_pointer(8, TypeId{}), legacy(), "binary operand mismatch", true},
        {"pointer plus bytes", VmValue::make_pointer(4096, TypeId{3}), BinOp::Add, VmValue::make_int(3), legacy(), "0x00001003"},
        {"pointer wraps at usize", VmValue::make_pointer(0xffffffff, TypeId{}), BinOp::Add, VmValue::make_int(2), legacy(), "0x00000001"},
        {"pointer minus below zero", VmValue::make_pointer(1, TypeId{}), BinOp::Sub, VmValue::make_int(2), legacy(), "0xffffffff"},
        {"list operand", VmValue::make_list(std::vector<LocalSlot>{}), BinOp::EqEq, VmValue::make_list(std::vector<LocalSlot>{}), legacy(), "binary operand mismatch", true},
        {"int against float", VmValue::make_int(1), BinOp::Add, VmValue::make_float(1), legacy(), "binary operand mismatch", true},
    };
    for (const auto& c : cases) {
        auto result = binary(c.left, c.op, c.right, c.type, kLayout, 7, 9);
        if (c.fails) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), (VmError{c.expected, 7, 9})) << c.name;
        } else {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
            // The text form tells kinds apart as well as values: a bool prints as a word, and
            // typed floats print their bits.
            EXPECT_EQ(result->display(), c.expected) << c.name;
        }
    }
}

// The text form of a pointer shows only its address, so the table cannot notice a lost pointee.
// The 4 is a number of bytes: 16 - 4 = 12.
TEST(VmBinary, PointerArithmeticKeepsThePointee) {
    auto moved = binary(VmValue::make_pointer(16, TypeId{5}), BinOp::Sub, VmValue::make_int(4), legacy(), kLayout, 1, 1);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->pointer_pointee(), TypeId{5});
    EXPECT_EQ(moved->pointer_address(), 12u);
}

// The same rules, reached by running a program: the left operand is pushed first, and the
// instruction takes both from the stack and leaves the result. An error must carry the position
// that pos gave to the instruction.
TEST(VmBinary, ThroughInstructionsWithTheirPosition) {
    EXPECT_EQ(output_of(prints({cint(250), cint(10), bin(BinOp::Add, of(IntegerType::U8))})), "4\n");
    // 3 * 4 leaves 12 on the stack, which becomes the left operand of the comparison with 5. With
    // the operands swapped the answer would be false.
    EXPECT_EQ(output_of(prints({cint(3), cint(4), bin(BinOp::Mul), cint(5), bin(BinOp::GtEq)})), "true\n");
    EXPECT_EQ(output_of(prints({cstr("a"), cstr("b"), bin(BinOp::Add)})), "ab\n");
    // Signed sized division truncates toward zero; results are held as values of the type.
    EXPECT_EQ(output_of(prints({cint(-7), cint(2), bin(BinOp::Div, of(IntegerType::I8))})), "-3\n");
    // The remainder takes the sign of the left operand: -7 = -2 * 3 - 1.
    EXPECT_EQ(output_of(prints({cint(-7), cint(3), bin(BinOp::Rem, of(IntegerType::I32))})), "-1\n");
    EXPECT_EQ(output_of(prints({cint(250), cint(7), bin(BinOp::Rem, of(IntegerType::U8))})), "5\n");
    // The quotient 128 does not fit in i8. Division reports this as an error, where a sized
    // addition would wrap.
    EXPECT_EQ(error_of(prints({cint(-128), cint(-1), pos(bin(BinOp::Div, of(IntegerType::I8)), 2, 3)})),
              at_pos("integer overflow", 2, 3));
    EXPECT_EQ(error_of(prints({cint(5), cint(0), pos(bin(BinOp::Rem, of(IntegerType::U64)), 2, 4)})),
              at_pos("division by zero", 2, 4));
    EXPECT_EQ(output_of(prints({cint(-8), cint(2), bin(BinOp::Div, of(IntegerType::I64))})), "-4\n");

    // The int is not converted to a float; operands of mixed kinds are refused.
    EXPECT_EQ(error_of(prints({cint(1), cfloat(2.0), pos(bin(BinOp::Add), 3, 8)})),
              at_pos("binary operand mismatch", 3, 8));
    EXPECT_EQ(error_of(prints({cint(1), cint(0), pos(bin(BinOp::Div), 2, 4)})), at_pos("division by zero", 2, 4));
    // Only one value is on the stack where two are needed. The lack is reported as an error of the
    // run, at the instruction that wanted them.
    EXPECT_EQ(error_of(prints({cint(1), pos(bin(BinOp::Add), 2, 4)})), at_pos("canonical stack underflow", 2, 4));
}

TEST(VmUnary, Table) {
    struct Case {
        UnaryOp op;
        VmValue value;
        std::string expected;
        bool fails = false;
    };
    // One row takes the address of a borrow of this cell and another reads 7 through it. With an
    // empty cell the same read fails as a dead dereference.
    auto cell = make_cell(VmValue::make_int(7));
    // Negating a typed float flips the top bit of its pattern, so f64 zero becomes minus zero,
    // where 0 - x would give plus zero. Not accepts ints, with zero as false, but refuses null.
    // These rows run under legacy(), so 128 negates without being cut to a width and kMin
    // overflows.
    const std::vector<Case> cases = {
        {UnaryOp::Neg, VmValue::make_int(5), "-5"},
        {UnaryOp::Neg, VmValue::make_int(kMin), "integer overflow", true},
        {UnaryOp::Neg, VmValue::make_int(128), "-128"},  // no width reduction
        {UnaryOp::Neg, VmValue::make_float(1.5), "-1.5"},
        {UnaryOp::Neg, VmValue::make_f32(0x3f800000u), "<f32 bits=0xbf800000>"},
        {UnaryOp::Neg, VmValue::make_f64(0), "<f64 bits=0x8000000000000000>"},
        {UnaryOp::Not, VmValue::make_bool(false), "true"},
        {UnaryOp::Not, VmValue::make_int(0), "true"},
        {UnaryOp::Not, VmValue::make_int(3), "false"},
        {UnaryOp::Not, VmValue::make_null(), "condition is not bool", true},
        {UnaryOp::BitNot, VmValue::make_int(0), "-1"},
        {UnaryOp::BitNot, VmValue::make_bool(true), "invalid unary operand", true},
        {UnaryOp::AddressOf, VmValue::make_borrow(cell), "<borrow>"},
        {UnaryOp::Deref, VmValue::make_borrow(cell), "7"},
        {UnaryOp::Deref, VmValue::make_borrow(make_empty_cell()), "dead dereference", true},
        {UnaryOp::Deref, VmValue::make_int(1), "invalid unary operand", true},
        {UnaryOp::Neg, VmValue::make_string("x"), "invalid unary operand", true},
    };
    // Under a sized operand type, negation and complement wrap to the width.
    const std::vector<std::tuple<UnaryOp, std::int64_t, IntegerType, std::string>> sized = {
        {UnaryOp::Neg, -128, IntegerType::I8, "-128"},     {UnaryOp::Neg, 5, IntegerType::U8, "251"},
        {UnaryOp::Neg, kMin, IntegerType::I64, std::to_string(kMin)}, {UnaryOp::BitNot, 5, IntegerType::U8, "250"},
        {UnaryOp::BitNot, 0, IntegerType::U32, "4294967295"}, {UnaryOp::BitNot, 0, IntegerType::I16, "-1"},
    };
    // The result is cut to the type's width and read with its sign: -5 as u8 is 256 - 5 = 251, and
    // the complement of 5 is -6, which is 250. In i8, -128 negates to 128 and wraps back to -128.
    for (const auto& [op, number, type, expected] : sized) {
        auto result = quarn_vm::canonical::unary(op, VmValue::make_int(number), of(type), kLayout, 2, 3);
        ASSERT_TRUE(result.has_value()) << expected;
        EXPECT_EQ(result->display(), expected);
    }
    for (const auto& c : cases) {
        auto result = quarn_vm::canonical::unary(c.op, c.value, legacy(), kLayout, 2, 3);
        if (c.fails) {
            ASSERT_FALSE(result.has_value()) << c.expected;
            EXPECT_EQ(result.error(), (VmError{c.expected, 2, 3}));
        } else {
            ASSERT_TRUE(result.has_value()) << c.expected << ": " << result.error().message;
            EXPECT_EQ(result->display(), c.expected);
        }
    }
}

TEST(VmCast, Table) {
    const CanonicalType u8{CanonicalType::Integer{IntegerType::U8}};
    const CanonicalType boolean{CanonicalType::Bool{}};
    // The pointee 4 differs from the 1 of the pointers being cast, so the check after the loop can
    // tell a changed pointee from a kept one.
    const CanonicalType pointer{CanonicalType::Pointer{false, TypeId{4}}};
    const CanonicalType f64{CanonicalType::F64{}};
    struct Case {
        VmValue value;
        CanonicalType target;
        std::string expected;
        bool fails = false;
    };
    // Ints are cut to the target's width and then read with its sign: 300 - 256 = 44, and
    // 4294967295 as i32 is -1. The cast to bool tests for nonzero and not for the lowest bit, so 2
    // is true. As a pointer, zero becomes null and -1 is refused. A borrow casts to 1 even when
    // its cell is empty, so the result does not depend on what the cell holds. The int to f64 and
    // float to u8 rows are refused.
    const std::vector<Case> cases = {
        {VmValue::make_int(300), u8, "44"},  // reduced to the target's width
        {VmValue::make_int(-1), u8, "255"},
        {VmValue::make_int(4294967295), CanonicalType{CanonicalType::Integer{IntegerType::I32}}, "-1"},
        {VmValue::make_int(-1), CanonicalType{CanonicalType::Integer{IntegerType::I32}}, "-1"},
        {VmValue::make_int(-1), CanonicalType{CanonicalType::Integer{IntegerType::U32}}, "4294967295"},
        {VmValue::make_int(-7), CanonicalType{CanonicalType::Integer{IntegerType::LegacyInt}}, "-7"},
        {VmValue::make_int(2), boolean, "true"},
        {VmValue::make_int(-1), pointer, "unsupported cast", true},
        {VmValue::make_int(0), pointer, "null"},
        {VmValue::make_int(4096), pointer, "0x00001000"},
        {VmValue::make_bool(true), u8, "1"},
        {VmValue::make_null(), pointer, "null"},
        {VmValue::make_pointer(16, TypeId{1}), u8, "16"},
        {VmValue::make_pointer(16, TypeId{1}), pointer, "0x00000010"},
        {VmValue::make_borrow(make_empty_cell()), u8, "1"},
        {VmValue::make_int(1), f64, "unsupported cast", true},
        {VmValue::make_float(1.0), u8, "unsupported cast", true},
        {VmValue::make_string("1"), u8, "unsupported cast", true},
    };
    for (const auto& c : cases) {
        auto result = quarn_vm::canonical::cast(c.value, c.target, kLayout, 5, 6);
        if (c.fails) {
            ASSERT_FALSE(result.has_value()) << c.expected;
            EXPECT_EQ(result.error(), (VmError{c.expected, 5, 6}));
        } else {
            ASSERT_TRUE(result.has_value()) << c.expected << ": " << result.error().message;
            EXPECT_EQ(result->display(), c.expected);
        }
    }
    // The table compares only text, which leaves out the pointee, so the change from 1 to 4 is
    // checked here.
    auto retyped = quarn_vm::canonical::cast(VmValue::make_pointer(16, TypeId{1}), pointer, kLayout, 1, 1);
    ASSERT_TRUE(retyped.has_value());
    EXPECT_EQ(retyped->pointer_pointee(), TypeId{4});
}

TEST(VmCast, ThroughTheTypeTable) {
    // The body is empty at first because the cast instruction names its target by what type()
    // returns. The types are added first and the entry is written after.
    Program program(body({}));
    const auto pointer = program.type(CanonicalType::Pointer{false, TypeId{0}});
    const auto integer = program.type(CanonicalType::Integer{IntegerType::I64});
    program.project.entry = body({cint(-1), pos(cast(pointer), 4, 2), print(1), pop(), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("unsupported cast", 4, 2));
    // The type table stays and only the entry is replaced. 5 is stored in local 0, whose place is
    // then borrowed, and casting the borrow gives 1, not the 5 behind it.
    program.project.entry =
        body({cint(5), place_local(0), store_place(), place_local(0), borrow_place(), cast(integer), print(1), pop(), halt()},
             1);
    EXPECT_EQ(output_of(program.project), "1\n");
}

TEST(VmBitcast, Table) {
    const CanonicalType f32{CanonicalType::F32{}};
    const CanonicalType f64{CanonicalType::F64{}};
    const CanonicalType u32{CanonicalType::Integer{IntegerType::U32}};
    const CanonicalType i32{CanonicalType::Integer{IntegerType::I32}};
    const CanonicalType u8{CanonicalType::Integer{IntegerType::U8}};
    const CanonicalType usize{CanonicalType::Integer{IntegerType::Usize}};
    const CanonicalType boolean{CanonicalType::Bool{}};
    struct Case {
        VmValue value;
        // The value must really be of this type: an F32 value declared as u32 is refused, and so
        // is a make_float value declared as F64.
        CanonicalType source;
        CanonicalType target;
        std::string expected;
        bool fails = false;
    };
    // Unlike a cast, this carries bits over and not numbers. A narrower target keeps the low bits:
    // -1 as u8 is 255, and f64 1.0 is 0x3ff0000000000000, whose low 32 bits give 0 for usize. A
    // wider one gets zeros above, so u32 all ones becomes 0x00000000ffffffff. A signed target
    // reads its top bit as the sign, so 255 as i8 is -1. Bool is refused as a target.
    const std::vector<Case> cases = {
        {VmValue::make_f32(f32_bits(1.0f)), f32, u32, std::to_string(0x3f800000)},
        {VmValue::make_int(-1), i32, f32, "<f32 bits=0xffffffff>"},
        {VmValue::make_int(-1), i32, u8, "255"},
        {VmValue::make_int(255), u8, CanonicalType{CanonicalType::Integer{IntegerType::I8}}, "-1"},
        {VmValue::make_int(-1), u32, f64, "<f64 bits=0x00000000ffffffff>"},
        {VmValue::make_f64(std::bit_cast<std::uint64_t>(1.0)), f64, usize, "0"},
        {VmValue::make_f32(0), u32, u32, "invalid exact-bit source representation", true},
        {VmValue::make_float(1.0), f64, u32, "invalid exact-bit source representation", true},
        {VmValue::make_int(1), u8, boolean, "invalid exact-bit target representation", true},
    };
    for (const auto& c : cases) {
        auto result = quarn_vm::canonical::bitcast(c.value, c.source, c.target, 4, 8, 1);
        if (c.fails) {
            ASSERT_FALSE(result.has_value()) << c.expected;
            EXPECT_EQ(result.error(), (VmError{c.expected, 8, 1}));
        } else {
            ASSERT_TRUE(result.has_value()) << c.expected << ": " << result.error().message;
            EXPECT_EQ(result->display(), c.expected);
        }
    }
}

TEST(VmLength, Table) {
    std::vector<LocalSlot> elements;
    elements.push_back(LocalSlot::of_value(VmValue::make_int(1)));
    // A slot may hold its value directly or through a cell. Both count as one element, which makes
    // the length 2.
    elements.push_back(LocalSlot::of_cell(make_cell(VmValue::unit())));
    auto list = VmValue::make_list(std::move(elements));
    auto buffer = quarn_interp::Buffer::zeroed(3);
    // Checked before the table below dereferences buffer.
    ASSERT_TRUE(buffer.has_value());
    // The row that borrows this cell puts two borrows in front of the list, so length has to
    // follow the chain and not stop after one step.
    auto borrowed = make_cell(VmValue::make_borrow(make_cell(list)));
    struct Case {
        VmValue value;
        std::string expected;
        bool fails = false;
    };
    // Text is measured in bytes, not characters: h takes one and é two, which gives 3. A view
    // answers with the count it carries. A borrow of an empty cell is reported as moved, while a
    // value that has no length, such as an int, is invalid.
    const std::vector<Case> cases = {
        {VmValue::make_string("h\xc3\xa9"), "3"},
        {VmValue::make_bytes(SharedBytes(std::string_view("ab"))), "2"},
        {VmValue::make_buffer(*buffer), "3"},
        {list, "2"},
        {VmValue::make_view(quarn_vm::canonical::VmView{0, 9, TypeId{}, false, false}), "9"},
        {VmValue::make_borrow(borrowed), "2"},
        {VmValue::make_borrow(make_empty_cell()), "len operand moved", true},
        {VmValue::make_int(4), "len operand invalid", true},
    };
    for (const auto& c : cases) {
        auto result = quarn_vm::canonical::length(c.value, 3, 3);
        if (c.fails) {
            ASSERT_FALSE(result.has_value()) << c.expected;
            EXPECT_EQ(result.error(), (VmError{c.expected, 3, 3}));
        } else {
            ASSERT_TRUE(result.has_value()) << c.expected << ": " << result.error().message;
            EXPECT_EQ(result->display(), c.expected);
        }
    }
    EXPECT_EQ(error_of(prints({cint(1), pos(length(), 6, 1)})), at_pos("len operand invalid", 6, 1));
}

TEST(VmStackHelpers, PopManyKeepsOrderAndLeavesTheStackOnFailure) {
    quarn_vm::canonical::ValueStack stack;
    for (int i = 1; i <= 3; ++i) stack.push_back(VmValue::make_int(i));
    // The stack size has to be checked before anything is taken. Popping one by one until the
    // stack ran out would lose the three values.
    EXPECT_EQ(quarn_vm::canonical::pop_many(stack, 4, 1, 2).error(), (VmError{"canonical stack underflow", 1, 2}));
    EXPECT_EQ(stack.size(), 3u);
    auto top = quarn_vm::canonical::pop_many(stack, 2, 1, 1);
    ASSERT_TRUE(top.has_value());
    // The values come back in push order, the deeper one first: 2, 3 and not 3, 2. Operands can so
    // be read from left to right.
    EXPECT_EQ((*top)[0].int_value(), 2);
    EXPECT_EQ((*top)[1].int_value(), 3);
    ASSERT_EQ(stack.size(), 1u);
    // The value below the two that were taken is untouched, and removing it leaves the stack empty
    // for the underflow check that follows.
    EXPECT_EQ(quarn_vm::canonical::pop(stack, 1, 1)->int_value(), 1);
    EXPECT_EQ(quarn_vm::canonical::pop(stack, 9, 9).error(), (VmError{"canonical stack underflow", 9, 9}));
}

}  // namespace
