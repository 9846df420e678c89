// Level-1 constant folding: the value of one folded operation per integer type, the rewriting
// of instruction lists with their jump and match targets, and folding as the compiler runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "compiler_fixtures.hpp"

using namespace quarn_test::bytecode;
namespace compiler = quarn_compiler::canonical;
using Lines = std::vector<std::string>;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Operands are signed 64-bit for every type, so a large unsigned value is written by its bit
// pattern: -1 stands for the highest U64. An expected nullopt means that the operation must not be
// folded.
struct ValueCase {
    std::int64_t a;
    BinOp op;
    std::int64_t b;
    IntegerType type;
    std::optional<compiler::FoldedValue> expected;
};

// The first member separates a boolean from an integer, so truth(true) and number(1) hold the same
// value but differ in kind.
compiler::FoldedValue number(std::int64_t value) { return {false, value}; }
compiler::FoldedValue truth(bool value) { return {true, value ? 1 : 0}; }

// LegacyInt refuses a result that leaves 64 bits, while sized types wrap: U8 200 + 100 is 300,
// less 256 gives 44, and I8 100 + 100 is 200, read as -56. Division is the exception, as the
// lowest value by -1 is refused for I8 and I64 too. It truncates toward zero: -7 / 2 is -3, which
// leaves the remainder -1.
TEST(FoldValue, OneOperationPerTypeAndOperator) {
    using enum IntegerType;
    // Shift counts follow two rules. LegacyInt takes the low 32 bits of the count and refuses 64
    // or more, so 2^32 + 3 shifts by 3, while -1 becomes 4294967295 and is refused. A U32 count is
    // masked instead: 33 becomes 1, and 1 shifted left gives 2. Right shifts follow the sign of
    // the type, so -1 >> 1 stays -1 as I32 but is 0x7FFFFFFF as U32.
    const std::vector<ValueCase> cases{
        // The language's `int`: signed 64-bit, nothing that overflows or traps.
        {2, BinOp::Add, 3, LegacyInt, number(5)},
        {kMax, BinOp::Add, 1, LegacyInt, std::nullopt},
        {kMin, BinOp::Sub, 1, LegacyInt, std::nullopt},
        {kMax, BinOp::Mul, 2, LegacyInt, std::nullopt},
        {1 << 20, BinOp::Mul, 1 << 20, LegacyInt, number(std::int64_t{1} << 40)},
        {7, BinOp::Div, 0, LegacyInt, std::nullopt},
        {7, BinOp::Rem, 0, LegacyInt, std::nullopt},
        {kMin, BinOp::Div, -1, LegacyInt, std::nullopt},
        {kMin, BinOp::Rem, -1, LegacyInt, std::nullopt},
        {-7, BinOp::Div, 2, LegacyInt, number(-3)},
        {-7, BinOp::Rem, 2, LegacyInt, number(-1)},
        {12, BinOp::BitAnd, 10, LegacyInt, number(8)},
        {12, BinOp::BitOr, 10, LegacyInt, number(14)},
        {12, BinOp::BitXor, 10, LegacyInt, number(6)},
        {1, BinOp::Shl, 63, LegacyInt, number(kMin)},
        {1, BinOp::Shl, 64, LegacyInt, std::nullopt},
        {-16, BinOp::Shr, 2, LegacyInt, number(-4)},
        {1, BinOp::Shl, (std::int64_t{1} << 32) + 3, LegacyInt, number(8)},  // the low 32 bits count
        {1, BinOp::Shl, -1, LegacyInt, std::nullopt},                       // 0xFFFFFFFF
        {-1, BinOp::Lt, 0, LegacyInt, truth(true)},
        {3, BinOp::GtEq, 3, LegacyInt, truth(true)},
        {3, BinOp::NotEq, 3, LegacyInt, truth(false)},
        // Sized types: both values cut to the width first.
        {255, BinOp::EqEq, -1, U8, truth(true)},
        {256, BinOp::EqEq, 0, U8, truth(true)},
        {255, BinOp::Lt, 0, I8, truth(true)},  // 255 reads as -1
        {255, BinOp::Lt, 0, U8, truth(false)},
        {200, BinOp::Add, 100, U8, number(44)},
        {0, BinOp::Sub, 1, I8, number(-1)},  // results are held as values of the type
        {0, BinOp::Sub, 1, U8, number(255)},
        {100, BinOp::Add, 100, I8, number(-56)},
        {-128, BinOp::Div, -1, I8, std::nullopt},
        {5, BinOp::Div, 256, U8, std::nullopt},  // the divisor cuts to 0
        {-1, BinOp::Shr, 1, I32, number(-1)},
        {-1, BinOp::Shr, 1, U32, number(0x7FFFFFFF)},
        {1, BinOp::Shl, 33, U32, number(2)},  // counts are masked at 32-bit widths
        {0xFFFF, BinOp::Mul, 0xFFFF, U16, number(1)},
        {-2, BinOp::LtEq, 1, I16, truth(true)},
        {-2, BinOp::Gt, 1, U16, truth(true)},
        {kMax, BinOp::Add, 1, I64, number(kMin)},  // I64 wraps instead of refusing
        {-1, BinOp::Gt, 0, U64, truth(true)},
        {kMin, BinOp::Div, -1, I64, std::nullopt},
        {0xFFFFFFFF, BinOp::Add, 1, Usize, number(0)},  // usize is 32 bits in the hosted layout
        {0x100000000, BinOp::EqEq, 0, Usize, truth(true)},
    };
    for (const ValueCase& c : cases) {
        // Operator and type appear as their enum numbers, which together with the operands
        // identify the failing row.
        SCOPED_TRACE(std::to_string(c.a) + " op" + std::to_string(static_cast<int>(c.op)) + " " +
                     std::to_string(c.b) + " type" + std::to_string(static_cast<int>(c.type)));
        EXPECT_EQ(compiler::fold_integer_binary(c.a, c.op, c.b, c.type, kHostedDataLayout), c.expected);
    }
}

TEST(FoldValue, UsizeTakesItsWidthFromTheLayout) {
    // With the wide layout the sum 0x100000000 fits and is kept. The hosted layout cuts the same
    // sum to 32 bits, which leaves 0.
    const TargetDataLayout wide{8, 8, 8, 8};
    EXPECT_EQ(compiler::fold_integer_binary(0xFFFFFFFF, BinOp::Add, 1, IntegerType::Usize, wide),
              number(0x100000000));
    EXPECT_EQ(compiler::fold_integer_binary(0xFFFFFFFF, BinOp::Add, 1, IntegerType::Usize, kHostedDataLayout),
              number(0));
}

// ---------------------------------------------------------------------------------------------
// Rewriting instruction lists

Op add_of(IntegerType type, BinOp op = BinOp::Add) {
    // The operator defaults to Add, but any BinOp can be given: add_of(U8, BinOp::EqEq) builds a
    // comparison.
    return Op::Binary{CanonicalOperandType::of_integer(type), op};
}
// The constant carries no integer type of its own. The type sits on the operator, so the same
// i64(255) is read as 255 under U8 and as -1 under I8.
Op i64(std::int64_t value) { return Op::ConstI64{value}; }

std::vector<CanonicalInstruction> code(std::vector<Op> opcodes) {
    std::vector<CanonicalInstruction> out;
    std::uint64_t line = 1;
    // Instruction i gets line i + 1, so a position found after folding tells which input
    // instruction it came from.
    for (Op& opcode : opcodes) out.push_back(CanonicalInstruction{std::move(opcode), line++, 2});
    return out;
}

Lines folded_lines(std::vector<Op> opcodes) {
    CanonicalBytecodeBody body;
    // Only the instructions are kept; the index map is checked by a separate test. Jump targets
    // show up in the listing as instruction numbers, so renumbering can be compared as text.
    body.instructions = compiler::fold_constants(code(std::move(opcodes)), kHostedDataLayout).instructions;
    return lines_of(body);
}

struct ListCase {
    const char* name;
    std::vector<Op> input;
    Lines expected;
};

// A triple is two constants followed by their operator, and folding replaces the three
// instructions by one. When the value cannot be folded or a jump enters the middle, all three stay
// as they were.
TEST(FoldList, TriplesFoldInOnePass) {
    using enum IntegerType;
    const Op halt = Op::Halt{};
    std::vector<ListCase> cases;
    cases.push_back({"a sum", {i64(2), i64(3), add_of(I64), halt}, {"0000 CONST_I64 5", "0001 HALT"}});
    // Indexes 1 to 3 fold to 6. The output 1, 6, ADD is again a triple, but a folded result is not
    // used as an operand in the same pass.
    cases.push_back({"1 + 2 * 3 folds the product only",
                     {i64(1), i64(2), i64(3), add_of(I64, BinOp::Mul), add_of(I64), halt},
                     {"0000 CONST_I64 1", "0001 CONST_I64 6", "0002 ADD_I64", "0003 HALT"}});
    // Here the folded result would be the first operand: indexes 0 to 2 become 3, and the
    // remaining 3, 3, ADD stays.
    cases.push_back({"(1 + 2) + 3 folds the inner sum only",
                     {i64(1), i64(2), add_of(I64), i64(3), add_of(I64), halt},
                     {"0000 CONST_I64 3", "0001 CONST_I64 3", "0002 ADD_I64", "0003 HALT"}});
    // As U8, -1 is cut to 255 and equals the first operand. The result is a CONST_BOOL, not an
    // integer 1.
    cases.push_back({"a comparison becomes a bool", {i64(255), i64(-1), add_of(U8, BinOp::EqEq), halt},
                     {"0000 CONST_BOOL true", "0001 HALT"}});
    cases.push_back({"I8 255 < 0", {i64(255), i64(0), add_of(I8, BinOp::Lt), halt}, {"0000 CONST_BOOL true", "0001 HALT"}});
    cases.push_back({"U8 200 + 100", {i64(200), i64(100), add_of(U8), halt}, {"0000 CONST_I64 44", "0001 HALT"}});
    // Keeping the division leaves its outcome to the running program.
    cases.push_back({"int division by zero stays",
                     {i64(1), i64(0), add_of(LegacyInt, BinOp::Div), halt},
                     {"0000 CONST_I64 1", "0001 CONST_I64 0", "0002 DIV_LEGACYINT", "0003 HALT"}});
    cases.push_back({"an overflowing int sum stays",
                     {i64(kMax), i64(1), add_of(LegacyInt), halt},
                     {"0000 CONST_I64 9223372036854775807", "0001 CONST_I64 1", "0002 ADD_LEGACYINT", "0003 HALT"}});
    cases.push_back({"an int shift by 64 stays",
                     {i64(1), i64(64), add_of(LegacyInt, BinOp::Shl), halt},
                     {"0000 CONST_I64 1", "0001 CONST_I64 64", "0002 SHL_LEGACYINT", "0003 HALT"}});
    // The constants are the same integers as in a foldable sum, so it is the operand type of the
    // operator that prevents the fold.
    cases.push_back({"floats are not folded",
                     {i64(1), i64(2), Op::Binary{CanonicalOperandType::of_kind(CanonicalOperandType::Kind::Float), BinOp::Add}, halt},
                     {"0000 CONST_I64 1", "0001 CONST_I64 2", "0002 ADD_F64", "0003 HALT"}});
    // Two constants with nothing after them must not make the folder look past the end of the
    // list.
    cases.push_back({"a triple cut short by the end", {i64(1), i64(2)}, {"0000 CONST_I64 1", "0001 CONST_I64 2"}});
    // A jump to index 2 skips the first constant. Once folded, the triple would have no
    // instruction that stands for its middle, so such a jump would change meaning.
    cases.push_back({"a branch target on the second constant prevents the fold",
                     {Op::Jump{2}, i64(2), i64(3), add_of(I64), halt},
                     {"0000 JUMP 0002", "0001 CONST_I64 2", "0002 CONST_I64 3", "0003 ADD_I64", "0004 HALT"}});
    cases.push_back({"a branch target on the operator prevents the fold",
                     {Op::JumpIfFalse{3}, i64(2), i64(3), add_of(I64), halt},
                     {"0000 JUMP_IF_FALSE 0003", "0001 CONST_I64 2", "0002 CONST_I64 3", "0003 ADD_I64", "0004 HALT"}});
    // A jump to the first constant runs the whole triple, so it can safely land on the single
    // instruction that replaces it.
    cases.push_back({"a branch target on the first constant lands on the folded one",
                     {Op::Jump{1}, i64(2), i64(3), add_of(I64), halt},
                     {"0000 JUMP 0001", "0001 CONST_I64 5", "0002 HALT"}});
    // Old indexes 1, 2 and 3 all become 1, and those after them move down by two: 4 to 2, 6 to 4,
    // 7 to 5. The case covers the four instructions with a single target, apart from
    // JUMP_IF_FALSE.
    cases.push_back({"jumps past a fold are renumbered",
                     {Op::IterBegin{6, LocalId{1}}, i64(2), i64(3), add_of(I64), Op::IterNext{6, LocalId{1}},
                      Op::Jump{4}, Op::IterEnd{LocalId{1}}, Op::ResultUnwrap{7, VariantId{0}, VariantId{1}}},
                     {"0000 ITER_BEGIN 1 0004", "0001 CONST_I64 5", "0002 ITER_NEXT 1 0004", "0003 JUMP 0002",
                      "0004 ITER_END 1", "0005 RESULT_UNWRAP 0 1 ELSE 0005"}});
    // Target 4 is one past the last of four instructions. It must become 2, one past the last of
    // the two that remain, so the map needs an entry for the end as well.
    cases.push_back({"a target at the end maps to the new end",
                     {Op::Jump{4}, i64(2), i64(3), add_of(I64)},
                     {"0000 JUMP 0002", "0001 CONST_I64 5"}});
    for (ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The input is moved out of the case, which is why the list of cases is not const.
        EXPECT_EQ(folded_lines(std::move(c.input)), c.expected);
    }
}

TEST(FoldList, FoldedInstructionTakesTheOperatorsPositionAndTheMapCoversEveryIndex) {
    const auto folded = compiler::fold_constants(code({i64(2), i64(3), add_of(IntegerType::I64), Op::Pop{}}),
                                                 kHostedDataLayout);
    ASSERT_EQ(folded.instructions.size(), 2u);
    EXPECT_EQ(folded.instructions[0].line, 3u);  // the BINARY's line
    EXPECT_EQ(folded.instructions[0].column, 2u);
    EXPECT_EQ(folded.instructions[1].line, 4u);
    // The three folded instructions share new index 0 and the POP moves from 3 to 1. The fifth
    // entry is for the end of the list, old index 4, which becomes 2.
    EXPECT_EQ(folded.index_map, (std::vector<std::uint64_t>{0, 0, 0, 1, 2}));
}

// Match targets sit in a list inside the instruction and not in a single field. The fold moves the
// dispatch from 3 to 1 and its targets from 4 and 5 to 2 and 3, while the variant of the first
// target must survive the rewrite.
TEST(FoldList, MatchTargetsAreRenumbered) {
    quarn_bytecode::canonical::CanonicalMatchTarget first;
    first.target = 4;
    first.variant = VariantId{0};
    quarn_bytecode::canonical::CanonicalMatchTarget second;
    second.target = 5;
    const auto folded = compiler::fold_constants(
        code({i64(1), i64(2), add_of(IntegerType::I64), Op::MatchDispatch{std::vector{first, second}, {}}, Op::Pop{},
              Op::Halt{}}),
        kHostedDataLayout);
    ASSERT_EQ(folded.instructions.size(), 4u);
    const auto* dispatch = folded.instructions[1].opcode.get_if<Op::MatchDispatch>();
    ASSERT_NE(dispatch, nullptr);
    ASSERT_EQ(dispatch->targets->size(), 2u);
    EXPECT_EQ((*dispatch->targets)[0].target, 2u);
    EXPECT_EQ((*dispatch->targets)[0].variant, VariantId{0});
    EXPECT_EQ((*dispatch->targets)[1].target, 3u);
}

TEST(FoldList, AMatchTargetOnASecondConstantPreventsTheFold) {
    quarn_bytecode::canonical::CanonicalMatchTarget arm;
    arm.target = 2;
    // Target 2 is the second constant, counted with the dispatch at index 0. The 1 printed after
    // MATCH_DISPATCH is therefore not the target.
    EXPECT_EQ(folded_lines({Op::MatchDispatch{std::vector{arm}, {}}, i64(1), i64(2), add_of(IntegerType::I64)}),
              (Lines{"0000 MATCH_DISPATCH 1", "0001 CONST_I64 1", "0002 CONST_I64 2", "0003 ADD_I64"}));
}

// ---------------------------------------------------------------------------------------------
// Folding as the compiler runs it

TEST(FoldInCompiler, LevelOneFoldsEveryBodyAndLevelZeroNone) {
    // Both levels compile this one project, so a difference between the listings comes from the
    // level alone. It has a foldable operation in the entry, in a function and in a closure.
    const auto program = [] {
        ConcreteHirProject project = project_with({expr_stmt(bin(BinOp::Add, num(1), bin(BinOp::Mul, num(2), num(3))))});
        add_function(project, 11, {return_stmt(bin(BinOp::Sub, num(9), num(4)))});
        project.program.entry.push_back(
            expr_stmt(ex(HirExprKind::Closure{ClosureId{0}, {}, {}, {return_stmt(bin(BinOp::Mul, num(6), num(7)))},
                                              TypeId{kI64}, {}})));
        return project;
    }();
    const auto folded = compile(program, 1);
    EXPECT_EQ(lines_of(folded.entry), (Lines{"0000 CONST_I64 1", "0001 CONST_I64 6", "0002 ADD_I64", "0003 POP",
                                             "0004 MAKE_CLOSURE 0 captures=0", "0005 POP", "0006 CONST_UNIT",
                                             "0007 HALT"}));
    // The closing CONST_UNIT and RETURN are emitted even after an explicit return, so a body of
    // one return statement still lists four lines.
    EXPECT_EQ(lines_of(folded.functions.at(0).body),
              (Lines{"0000 CONST_I64 5", "0001 RETURN", "0002 CONST_UNIT", "0003 RETURN"}));
    EXPECT_EQ(lines_of(folded.closures.at(0).body),
              (Lines{"0000 CONST_I64 42", "0001 RETURN", "0002 CONST_UNIT", "0003 RETURN"}));

    const auto plain = compile(program, 0);
    // Ten lines against eight at level one: the single fold in the entry turns three instructions
    // into one.
    EXPECT_EQ(lines_of(plain.entry), (Lines{"0000 CONST_I64 1", "0001 CONST_I64 2", "0002 CONST_I64 3", "0003 MUL_I64",
                                            "0004 ADD_I64", "0005 POP", "0006 MAKE_CLOSURE 0 captures=0", "0007 POP",
                                            "0008 CONST_UNIT", "0009 HALT"}));
    EXPECT_EQ(lines_of(plain.functions.at(0).body),
              (Lines{"0000 CONST_I64 9", "0001 CONST_I64 4", "0002 SUB_I64", "0003 RETURN", "0004 CONST_UNIT",
                     "0005 RETURN"}));
    // The six lines are the two constants, MUL and RETURN, then the closing CONST_UNIT and RETURN.
    EXPECT_EQ(lines_of(plain.closures.at(0).body).size(), 6u);
}

TEST(FoldInCompiler, LoopsKeepTheirTargetsAcrossAFold) {
    // while 1 < 2 { 3 + 4 }: the condition folds to a bool, the loop's jumps follow.
    const auto compiled = compile(project_with(
        {while_stmt(bin(BinOp::Lt, num(1), num(2)), {expr_stmt(bin(BinOp::Add, num(3), num(4)))})}));
    // Each of the two folds removes two instructions, so the exit target moves from 9 to 5. The
    // jump back to 0 lands on the first constant of the condition, which does not prevent its
    // fold.
    EXPECT_EQ(lines_of(compiled.entry), (Lines{"0000 CONST_BOOL true", "0001 JUMP_IF_FALSE 0005", "0002 CONST_I64 7",
                                               "0003 POP", "0004 JUMP 0000", "0005 CONST_UNIT", "0006 HALT"}));
}

}  // namespace
