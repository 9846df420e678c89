// Block constant folding: evaluation per type, algebraic simplification, branch folding, and the
// guard against untyped registers.
#include "quarn_native/opt/fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mir_builder.hpp"

namespace {

using namespace mir_test;
using Op = NativeBinaryOp;
using Cmp = NativeCompareOp;

// One block holding `insts`, folded; the debug line of instruction `index` (the last by default).
std::string fold_line(const std::vector<MT>& types, const std::vector<NativeMirInst>& insts,
                      std::uint8_t pointer_bytes = 8, std::optional<std::size_t> index = std::nullopt) {
    // At least one instruction is needed: with an empty list the default index, size minus one,
    // wraps around and at() throws.
    NativeMirBlock block;
    for (const auto& inst : insts) block.instructions.push_back({inst, Span{1, 1}});
    // A return without a value has no operand to fold, so the terminator cannot influence the
    // instruction under test.
    block.terminator = T::Return{std::nullopt};
    // Folding rewrites the block in place and returns only success or an error. The error becomes
    // text, so a failed fold appears as a readable mismatch in the calling test.
    const auto folded = fold_block(block, types, pointer_bytes);
    if (!folded) return "error: " + folded.error().message;
    // The index refers to the block after folding. It still finds the intended instruction because
    // a folded instruction is replaced at its own position.
    return debug_text(block.instructions.at(index.value_or(block.instructions.size() - 1)).inst);
}

// The value prints as an unsigned decimal bit pattern, so a negative result must be given in its
// type's width: -1 as an I8 is 255, and as an I32 it is 4294967295.
std::string const_line(std::uint32_t reg, std::uint64_t value, std::string_view type) {
    return "Const { destination: VirtualRegister(" + std::to_string(reg) + "), value: " + std::to_string(value) +
           ", ty: " + std::string(type) + " }";
}

// The types are indexed by register number, so entry 0 is the type of v0, and each written
// register needs an entry. The expected text describes the last instruction only; earlier ones
// just set up known values.
struct FoldRow {
    std::string what;
    std::vector<MT> types;
    std::vector<NativeMirInst> insts;
    std::uint8_t pointer_bytes;
    std::string expected;
};

// Results are cut to the type's width: I8 200 + 100 is 300, which leaves 44. Bool instead maps
// nonzero to 1, so 1 + 1 gives 1, where keeping the low bit would give 0. Operands are cut as
// well: 0x1FE as an I8 is 254, and 254 / 2 is 0x7F. The I8 shift by 9 really shifts by 9, so 1
// becomes 512 and leaves 0; a count taken modulo 8 would give 2.
TEST(BlockFolding, EvaluatesEachTypeAtItsWidth) {
    // The exponent bits are all ones and the fraction is not zero, which makes this an F32 NaN. It
    // is unequal even to itself, so comparing the bit patterns would give the wrong answer.
    const std::uint64_t nan32 = 0x7FC0'0000;
    // Binary replaces known registers by immediates even when it cannot be evaluated, as the
    // division rows show, while Unary folds an immediate but leaves a known register in place.
    // Division by zero stays, and so does the I32 minimum divided by -1, because 2147483648 does
    // not fit a signed I32. The same bits as an 8-byte Pointer are two positive numbers, so that
    // quotient folds to 0. Floats are computed as numbers: 1.5 + 2.25 gives 3.75, and -0.0 equals
    // 0.0 although the bits differ.
    const std::vector<FoldRow> rows{
        {"I8 Add wraps", {MT::I8}, {I::Binary{v(0), Op::Add, imm(200), imm(100), MT::I8}}, 8, const_line(0, 44, "I8")},
        {"Bool Add", {MT::Bool}, {I::Binary{v(0), Op::Add, imm(1), imm(1), MT::Bool}}, 8, const_line(0, 1, "Bool")},
        {"I8 signed shift right",
         {MT::I8},
         {I::Binary{v(0), Op::SignedShiftRight, imm(0x80), imm(1), MT::I8}},
         8,
         const_line(0, 0xC0, "I8")},
        {"I8 unsigned shift right",
         {MT::I8},
         {I::Binary{v(0), Op::UnsignedShiftRight, imm(0x80), imm(1), MT::I8}},
         8,
         const_line(0, 0x40, "I8")},
        // Narrow shift counts are taken modulo 32, 64-bit ones modulo 64.
        {"I8 shift left by 9", {MT::I8}, {I::Binary{v(0), Op::ShiftLeft, imm(1), imm(9), MT::I8}}, 8, const_line(0, 0, "I8")},
        {"I8 signed shift right by 9",
         {MT::I8},
         {I::Binary{v(0), Op::SignedShiftRight, imm(0x80), imm(9), MT::I8}},
         8,
         const_line(0, 0xFF, "I8")},
        {"I16 shift left by 17",
         {MT::I16},
         {I::Binary{v(0), Op::ShiftLeft, imm(1), imm(17), MT::I16}},
         8,
         const_line(0, 0, "I16")},
        {"I32 shift left by 33",
         {MT::I32},
         {I::Binary{v(0), Op::ShiftLeft, imm(1), imm(33), MT::I32}},
         8,
         const_line(0, 2, "I32")},
        {"I64 shift left by 64",
         {MT::I64},
         {I::Binary{v(0), Op::ShiftLeft, imm(1), imm(64), MT::I64}},
         8,
         const_line(0, 1, "I64")},
        {"I32 signed remainder keeps the sign of the dividend",
         {MT::I32},
         {I::Binary{v(0), Op::SignedRem, imm(0xFFFF'FFF9), imm(2), MT::I32}},
         8,
         const_line(0, 0xFFFF'FFFF, "I32")},
        {"I64 signed division truncates towards zero",
         {MT::I64},
         {I::Binary{v(0), Op::SignedDiv, imm(~std::uint64_t{6}), imm(2), MT::I64}},  // -7 / 2
         8,
         const_line(0, ~std::uint64_t{2}, "I64")},                                       // -3
        {"I8 unsigned division of the low bits",
         {MT::I8},
         {I::Binary{v(0), Op::UnsignedDiv, imm(0x1FE), imm(2), MT::I8}},
         8,
         const_line(0, 0x7F, "I8")},
        {"Cast I8 to I32 signed",
         {MT::I8, MT::I32},
         {I::Const{v(0), 255, MT::I8}, I::Cast{v(1), v(0), MT::I8, MT::I32, true}},
         8,
         const_line(1, 4294967295, "I32")},
        {"Cast I8 to I32 unsigned",
         {MT::I8, MT::I32},
         {I::Const{v(0), 255, MT::I8}, I::Cast{v(1), v(0), MT::I8, MT::I32, false}},
         8,
         const_line(1, 255, "I32")},
        {"Cast I64 to I16 truncates",
         {MT::I64, MT::I16},
         {I::Const{v(0), 0x12345, MT::I64}, I::Cast{v(1), v(0), MT::I64, MT::I16, true}},
         8,
         const_line(1, 0x2345, "I16")},
        {"Copy of a known register",
         {MT::I32, MT::I32},
         {I::Const{v(0), 7, MT::I32}, I::Copy{v(1), v(0), MT::I32}},
         8,
         const_line(1, 7, "I32")},
        {"Negate of a known register stays",
         {MT::I32, MT::I32},
         {I::Const{v(0), 5, MT::I32}, I::Unary{v(1), NativeUnaryOp::Negate, r(0), MT::I32}},
         8,
         "Unary { destination: VirtualRegister(1), op: Negate, value: Register(VirtualRegister(0)), ty: I32 }"},
        {"Negate of an immediate",
         {MT::I32},
         {I::Unary{v(0), NativeUnaryOp::Negate, imm(5), MT::I32}},
         8,
         const_line(0, 4294967291, "I32")},
        {"F64 negate flips the sign bit",
         {MT::F64},
         {I::Unary{v(0), NativeUnaryOp::Negate, imm(0x3FF8'0000'0000'0000), MT::F64}},
         8,
         const_line(0, 0xBFF8'0000'0000'0000, "F64")},
        {"BoolNot", {MT::Bool}, {I::Unary{v(0), NativeUnaryOp::BoolNot, imm(0), MT::Bool}}, 8, const_line(0, 1, "Bool")},
        {"I32 minimum divided by -1 stays, operands substituted",
         {MT::I32, MT::I32, MT::I32},
         {I::Const{v(0), 0x8000'0000, MT::I32}, I::Const{v(1), 0xFFFF'FFFF, MT::I32},
          I::Binary{v(2), Op::SignedDiv, r(0), r(1), MT::I32}},
         8,
         "Binary { destination: VirtualRegister(2), op: SignedDiv, left: Immediate(2147483648), right: "
         "Immediate(4294967295), ty: I32 }"},
        {"unsigned division by zero stays",
         {MT::I32, MT::I32, MT::I32},
         {I::Const{v(0), 9, MT::I32}, I::Const{v(1), 0, MT::I32}, I::Binary{v(2), Op::UnsignedDiv, r(0), r(1), MT::I32}},
         8,
         "Binary { destination: VirtualRegister(2), op: UnsignedDiv, left: Immediate(9), right: Immediate(0), ty: I32 }"},
        {"signed remainder by zero stays",
         {MT::I64, MT::I64},
         {I::Const{v(0), 0, MT::I64}, I::Binary{v(1), Op::SignedRem, imm(9), r(0), MT::I64}},
         8,
         "Binary { destination: VirtualRegister(1), op: SignedRem, left: Immediate(9), right: Immediate(0), ty: I64 }"},
        {"F64 Add",
         {MT::F64},
         {I::Binary{v(0), Op::Add, imm(0x3FF8'0000'0000'0000), imm(0x4002'0000'0000'0000), MT::F64}},
         8,
         const_line(0, 0x400E'0000'0000'0000, "F64")},
        {"F32 Mul of 1.5 by 2",
         {MT::F32},
         {I::Binary{v(0), Op::Mul, imm(0x3FC0'0000), imm(0x4000'0000), MT::F32}},
         8,
         const_line(0, 0x4040'0000, "F32")},
        {"F64 remainder is not folded",
         {MT::F64},
         {I::Binary{v(0), Op::SignedRem, imm(0x3FF8'0000'0000'0000), imm(0x4002'0000'0000'0000), MT::F64}},
         8,
         "Binary { destination: VirtualRegister(0), op: SignedRem, left: Immediate(4609434218613702656), right: "
         "Immediate(4612248968380809216), ty: F64 }"},
        {"F32 NaN Equal", {MT::Bool}, {I::Compare{v(0), Cmp::Equal, imm(nan32), imm(nan32), MT::F32}}, 8,
         const_line(0, 0, "Bool")},
        {"F32 NaN NotEqual", {MT::Bool}, {I::Compare{v(0), Cmp::NotEqual, imm(nan32), imm(nan32), MT::F32}}, 8,
         const_line(0, 1, "Bool")},
        {"F64 -0.0 equals 0.0",
         {MT::Bool},
         {I::Compare{v(0), Cmp::Equal, imm(0x8000'0000'0000'0000), imm(0), MT::F64}},
         8,
         const_line(0, 1, "Bool")},
        {"I8 signed compare", {MT::Bool}, {I::Compare{v(0), Cmp::SignedLess, imm(0x80), imm(1), MT::I8}}, 8,
         const_line(0, 1, "Bool")},
        {"I8 unsigned compare", {MT::Bool}, {I::Compare{v(0), Cmp::UnsignedLess, imm(0x80), imm(1), MT::I8}}, 8,
         const_line(0, 0, "Bool")},
        {"I16 Equal of the low bits", {MT::Bool}, {I::Compare{v(0), Cmp::Equal, imm(0x1'0005), imm(5), MT::I16}}, 8,
         const_line(0, 1, "Bool")},
        // A Pointer of a 4-byte project behaves as an I32.
        {"Pointer Add wraps at 32 bits on 4-byte projects",
         {MT::Pointer, MT::Pointer},
         {I::Const{v(0), 0xFFFF'FFFF, MT::Pointer}, I::Binary{v(1), Op::Add, r(0), imm(1), MT::Pointer}},
         4,
         const_line(1, 0, "Pointer")},
        {"Pointer Add on 8-byte projects",
         {MT::Pointer, MT::Pointer},
         {I::Const{v(0), 0xFFFF'FFFF, MT::Pointer}, I::Binary{v(1), Op::Add, r(0), imm(1), MT::Pointer}},
         8,
         const_line(1, 4294967296, "Pointer")},
        {"wrapped Pointer compares equal to 0 on 4-byte projects",
         {MT::Pointer, MT::Pointer, MT::Bool},
         {I::Const{v(0), 0xFFFF'FFFF, MT::Pointer}, I::Binary{v(1), Op::Add, r(0), imm(1), MT::Pointer},
          I::Compare{v(2), Cmp::Equal, r(1), imm(0), MT::Pointer}},
         4,
         const_line(2, 1, "Bool")},
        {"Pointer signed shift right on 4-byte projects",
         {MT::Pointer},
         {I::Binary{v(0), Op::SignedShiftRight, imm(0x8000'0000), imm(31), MT::Pointer}},
         4,
         const_line(0, 0xFFFF'FFFF, "Pointer")},
        {"Pointer signed minimum divided by -1 stays on 4-byte projects",
         {MT::Pointer},
         {I::Binary{v(0), Op::SignedDiv, imm(0x8000'0000), imm(0xFFFF'FFFF), MT::Pointer}},
         4,
         "Binary { destination: VirtualRegister(0), op: SignedDiv, left: Immediate(2147483648), right: "
         "Immediate(4294967295), ty: Pointer }"},
        {"Pointer signed division on 8-byte projects",
         {MT::Pointer},
         {I::Binary{v(0), Op::SignedDiv, imm(0x8000'0000), imm(0xFFFF'FFFF), MT::Pointer}},
         8,
         const_line(0, 0, "Pointer")},
    };
    for (const auto& row : rows) {
        // A refused fold comes back as "error: " text and fails this comparison too, so no
        // separate success check is needed.
        EXPECT_EQ(fold_line(row.types, row.insts, row.pointer_bytes), row.expected) << row.what;
    }
}

TEST(BlockFolding, KnownValuesStayInTheirBlock) {
    // The first block sets v0 to 5 and the second adds 1 to it. If knowledge crossed the jump, the
    // Add would become Const 6. It must not, because registers can be written more than once and
    // another path into a block could bring a different value.
    auto function = FunctionBuilder("f", {MT::I32, MT::I32})
                        .block()
                        .inst(I::Const{v(0), 5, MT::I32})
                        .end(T::Jump{b(1)})
                        .block()
                        .inst(I::Binary{v(1), Op::Add, r(0), imm(1), MT::I32})
                        .end(T::Return{v(1)})
                        .build();
    // Each call handles one block and starts with no known values, while the register types are
    // shared by the whole function.
    for (auto& block : function.blocks) ASSERT_TRUE(fold_block(block, function.register_types, 8));
    EXPECT_EQ(debug_text(function.blocks[1].instructions[0].inst),
              "Binary { destination: VirtualRegister(1), op: Add, left: Register(VirtualRegister(0)), right: "
              "Immediate(1), ty: I32 }");
}

TEST(BlockFolding, RedefinitionForgetsTheKnownValue) {
    // v0 is known, then overwritten by a Load: later uses must not see the old constant.
    const std::string line = fold_line({MT::I32, MT::Pointer, MT::I32},
                                       {I::Const{v(0), 5, MT::I32}, I::Load{v(0), v(1), MT::I32, false},
                                        I::Binary{v(2), Op::Add, r(0), imm(1), MT::I32}});
    // A stale entry for v0 would turn this into Const 6. The operand must still be the register,
    // since the loaded value is known only at run time.
    EXPECT_EQ(line,
              "Binary { destination: VirtualRegister(2), op: Add, left: Register(VirtualRegister(0)), right: "
              "Immediate(1), ty: I32 }");
}

// The operation is printed in full when nothing applies, so the expected text is a Copy, a Const
// or the unchanged Binary.
struct SimplifyRow {
    Op op;
    NativeValue left;
    NativeValue right;
    MT type;
    std::string expected;
};

TEST(BlockFolding, SimplifiesOperandsZeroAndOne) {
    // v0 = x and v1 = y are unknown registers; v2 is the result.
    const std::string copy_x = "Copy { destination: VirtualRegister(2), source: VirtualRegister(0), ty: I32 }";
    // A simplified operation becomes a Copy of the operand that survives, so a zero or one on the
    // left must yield v1, not v0.
    const std::string copy_y = "Copy { destination: VirtualRegister(2), source: VirtualRegister(1), ty: I32 }";
    // Builds the text of a Binary that folding left alone. The operands are passed as already
    // printed text, so registers and immediates can be mixed.
    const auto unchanged = [](std::string_view op, std::string_view left, std::string_view right, std::string_view ty) {
        return "Binary { destination: VirtualRegister(2), op: " + std::string(op) + ", left: " + std::string(left) +
               ", right: " + std::string(right) + ", ty: " + std::string(ty) + " }";
    };
    const std::string x = "Register(VirtualRegister(0))";
    // A right-hand 0 is dropped for Add, Sub, BitOr, BitXor and the shifts, and a right-hand 1 for
    // Mul and the divisions; a remainder by 1 is 0 whatever x is. On the left only commutative
    // operations qualify, since 0 - y is a negation, not y. Multiplying or masking by 0 is left
    // alone. Floats are excluded: -0.0 + 0.0 is +0.0, so copying x would change the sign, and bit
    // pattern 1 is a tiny subnormal, not 1.0.
    const std::vector<SimplifyRow> rows{
        {Op::Add, r(0), imm(0), MT::I32, copy_x},
        {Op::Sub, r(0), imm(0), MT::I32, copy_x},
        {Op::BitOr, r(0), imm(0), MT::I32, copy_x},
        {Op::BitXor, r(0), imm(0), MT::I32, copy_x},
        {Op::ShiftLeft, r(0), imm(0), MT::I32, copy_x},
        {Op::SignedShiftRight, r(0), imm(0), MT::I32, copy_x},
        {Op::UnsignedShiftRight, r(0), imm(0), MT::I32, copy_x},
        {Op::Mul, r(0), imm(0), MT::I32, unchanged("Mul", x, "Immediate(0)", "I32")},
        {Op::BitAnd, r(0), imm(0), MT::I32, unchanged("BitAnd", x, "Immediate(0)", "I32")},
        {Op::UnsignedDiv, r(0), imm(0), MT::I32, unchanged("UnsignedDiv", x, "Immediate(0)", "I32")},
        {Op::SignedRem, r(0), imm(1), MT::I32, const_line(2, 0, "I32")},
        {Op::UnsignedRem, r(0), imm(1), MT::I32, const_line(2, 0, "I32")},
        {Op::Mul, r(0), imm(1), MT::I32, copy_x},
        {Op::SignedDiv, r(0), imm(1), MT::I32, copy_x},
        {Op::UnsignedDiv, r(0), imm(1), MT::I32, copy_x},
        {Op::Sub, r(0), imm(1), MT::I32, unchanged("Sub", x, "Immediate(1)", "I32")},
        {Op::Add, imm(0), r(1), MT::I32, copy_y},
        {Op::BitOr, imm(0), r(1), MT::I32, copy_y},
        {Op::BitXor, imm(0), r(1), MT::I32, copy_y},
        {Op::Mul, imm(1), r(1), MT::I32, copy_y},
        {Op::Sub, imm(0), r(1), MT::I32, unchanged("Sub", "Immediate(0)", "Register(VirtualRegister(1))", "I32")},
        {Op::Mul, r(0), r(1), MT::I32, unchanged("Mul", x, "Register(VirtualRegister(1))", "I32")},
        // Both immediates, division by zero: left as it is.
        {Op::UnsignedDiv, imm(7), imm(0), MT::I32, unchanged("UnsignedDiv", "Immediate(7)", "Immediate(0)", "I32")},
        // Float bit patterns 0 and 1 are not the numbers 0 and 1.
        {Op::Mul, r(0), imm(1), MT::F64, unchanged("Mul", x, "Immediate(1)", "F64")},
        {Op::Add, r(0), imm(0), MT::F64, unchanged("Add", x, "Immediate(0)", "F64")},
        {Op::Add, imm(0), r(1), MT::F32, unchanged("Add", "Immediate(0)", "Register(VirtualRegister(1))", "F32")},
    };
    for (const auto& row : rows) {
        // All three registers share the row's type, so the result register has a valid entry and
        // the operands match the operation.
        const std::vector<MT> types{row.type, row.type, row.type};
        // With a single instruction in the block nothing defines v0 or v1, so their values stay
        // unknown and only the algebraic rules can apply.
        EXPECT_EQ(fold_line(types, {I::Binary{v(2), row.op, row.left, row.right, row.type}}), row.expected)
            << name(row.op) << " " << debug_text(I::Binary{v(2), row.op, row.left, row.right, row.type});
    }
}

TEST(BlockFolding, SimplifiedResultIsNotAKnownConstant) {
    // x SignedRem 1 becomes Const 0, but its register is not known to later instructions.
    const std::string line = fold_line(
        {MT::I32, MT::I32, MT::I32},
        {I::Binary{v(1), Op::SignedRem, r(0), imm(1), MT::I32}, I::Binary{v(2), Op::Add, r(1), imm(3), MT::I32}});
    EXPECT_EQ(line,
              "Binary { destination: VirtualRegister(2), op: Add, left: Register(VirtualRegister(1)), right: "
              "Immediate(3), ty: I32 }");
}

TEST(BlockFolding, FoldsBranchesOnKnownRegistersOnly) {
    // The block always defines v0 with the given value, but the branch tests whichever condition
    // is passed in. That lets the last case use an immediate while a known register is also
    // present.
    const auto folded_terminator = [](std::uint64_t value, NativeValue condition) {
        NativeMirBlock block;
        block.instructions.push_back({I::Const{v(0), value, MT::Bool}, Span{1, 1}});
        block.terminator = T::Branch{condition, b(1), b(2)};
        // The fatal ASSERT form returns without a value, so it cannot be used in a lambda that
        // returns a string; the non-fatal form is needed here.
        EXPECT_TRUE(fold_block(block, std::vector<MT>{MT::Bool}, 4));
        return debug_text(block.terminator);
    };
    // Zero selects the else block, 2, and one selects the then block, 1. The Branch is replaced by
    // a Jump, so the block it drops loses this incoming edge.
    EXPECT_EQ(folded_terminator(0, r(0)), "Jump(BlockId(2))");
    EXPECT_EQ(folded_terminator(1, r(0)), "Jump(BlockId(1))");
    // An immediate condition is left as a Branch even though its outcome is plain: only a register
    // with a known value triggers the rewrite.
    EXPECT_EQ(folded_terminator(1, imm(0)),
              "Branch { condition: Immediate(0), then_block: BlockId(1), else_block: BlockId(2) }");
}

TEST(BlockFolding, RefusesAWrittenRegisterWithoutType) {
    NativeMirBlock block;
    // The instruction writes v5 while the type list below has a single entry, for v0. The register
    // number indexes that list, so folding has to report an error instead of reading past its end.
    block.instructions.push_back({I::Const{v(5), 1, MT::I32}, Span{1, 1}});
    const auto folded = fold_block(block, std::vector<MT>{MT::I32}, 8);
    // This must be fatal, because the error read on the next lines exists only when folding
    // failed.
    ASSERT_FALSE(folded);
    // The message names the register as v5, which leads straight to the instruction that lacks a
    // type.
    EXPECT_EQ(folded.error().message, "constant folding references unknown v5");
    EXPECT_EQ(folded.error().code, "E_NATIVE_MIR_REGISTER");
}

}  // namespace
