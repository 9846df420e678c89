// The bytecode program records: out-of-line operands, opcode numbering and jump targets, operand
// types, and deep copies of whole programs.
#include "quarn_bytecode/program.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace quarn_bytecode::canonical;
using quarn_bytecode::LocalKind;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using Op = CanonicalOpcode;

namespace {

// Pins down how the bytecode records behave as values: when two of them compare equal, what a copy
// shares with its source, and which fields can be rewritten in place. OutOfLine is tried alone
// first, then as the list operand of several opcodes, and finally inside a whole project built by
// sample_project. Reading goes through -> and writing through mutate(), while get_if gives a
// pointer to the payload of the opcode alternative it names. The tests share no state, so their
// order does not matter.
TEST(OutOfLine, EmptyListsAndDefaultsAllocateNothing) {
    OutOfLine<std::vector<TypeId>> none;
    // An empty vector handed in counts as the default, so this wrapper cannot be told apart from
    // one that was never given a value.
    OutOfLine<std::vector<TypeId>> empty{std::vector<TypeId>{}};
    EXPECT_TRUE(none.holds_default());
    EXPECT_TRUE(empty.holds_default());
    // Reading through -> also works on a default and yields an empty vector, so a reader needs no
    // holds_default() check first.
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(none, empty);

    OutOfLine<std::vector<TypeId>> two{std::vector<TypeId>{TypeId{1}, TypeId{2}}};
    EXPECT_FALSE(two.holds_default());
    EXPECT_NE(two, none);
}

// Each edit goes through mutate() on one wrapper and is then looked for in the other. The source
// holds {4}; after the push the copy holds {4, 5} and the source must still have one element.
TEST(OutOfLine, CopiesAreDeepAndTakeLeavesTheDefault) {
    OutOfLine<std::vector<TypeId>> original{std::vector<TypeId>{TypeId{4}}};
    OutOfLine<std::vector<TypeId>> copy = original;
    copy.mutate().push_back(TypeId{5});
    EXPECT_EQ(original->size(), 1u);
    EXPECT_EQ(copy->size(), 2u);

    OutOfLine<std::vector<TypeId>> empty;
    // Here mutate() starts from a default, so it has to provide a real vector to write into; the
    // pushed element must be there afterwards.
    empty.mutate().push_back(TypeId{9});
    EXPECT_EQ(empty->size(), 1u);

    // take() hands the vector out and puts the wrapper back to its default, so the wrapper stays
    // usable: it reads as empty and is assigned again below.
    std::vector<TypeId> taken = copy.take();
    EXPECT_EQ(taken, (std::vector<TypeId>{TypeId{4}, TypeId{5}}));
    EXPECT_TRUE(copy.holds_default());
    EXPECT_TRUE(copy->empty());

    // Assignment replaces the value and survives self-assignment.
    copy = original;
    // Both sides are the same object. An assignment that dropped its old vector before reading the
    // source would lose {4} here.
    copy = *&copy;
    EXPECT_EQ(copy, original);
    // Only the destination is checked after the move; nothing here relies on what the moved-from
    // wrapper holds.
    OutOfLine<std::vector<TypeId>> moved = std::move(copy);
    EXPECT_EQ(moved, original);
}

// The expected numbers are literals, not computed from the type, so renumbering a listed opcode
// fails its row. The word comes from the tag alone, so operands cannot change it, and it need not
// match the type's name: ConstLayout reads CONST_SIZE.
TEST(CanonicalOpcode, EachAlternativeCarriesItsNumberAndWord) {
    struct Row {
        CanonicalOpcode opcode;
        unsigned number;
        std::string_view word;
    };
    const std::vector<Row> rows = {
        {Op::ConstUnit{}, 0, "CONST_UNIT"},
        {Op::ConstLayout{TypeId{3}, true}, 2, "CONST_SIZE"},
        {Op::LoadLocal{}, 8, "LOAD_LOCAL"},
        {Op::Binary{}, 12, "BINARY"},
        {Op::CallDirect{}, 17, "CALL_DIRECT"},
        {Op::ResolvePlace{}, 24, "RESOLVE_PLACE"},
        {Op::BorrowPlace{true}, 26, "BORROW_PLACE"},
        {Op::StoreGlobal{}, 30, "STORE_GLOBAL"},
        {Op::ResultUnwrap{}, 34, "RESULT_UNWRAP"},
        {Op::MatchDispatch{}, 38, "MATCH_DISPATCH"},
        {Op::Halt{}, 42, "HALT"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.opcode.number(), row.number) << row.word;
        EXPECT_EQ(name(row.opcode.tag()), row.word);
    }
    // HALT is number 42, so 43 is the first value after it. name() must throw for it rather than
    // return some word.
    EXPECT_THROW(name(static_cast<Op::Tag>(43)), std::logic_error);
}

// jump_target() returns a pointer into the opcode itself, or null when there is no single target.
// That lets a caller fill in a target without knowing which kind of jump it holds.
TEST(CanonicalOpcode, JumpTargetIsTheTargetOfTheFiveSingleTargetJumps) {
    std::vector<CanonicalOpcode> jumps = {
        Op::Jump{10},
        Op::JumpIfFalse{11},
        Op::ResultUnwrap{12, quarn_hir::VariantId{0}, quarn_hir::VariantId{1}},
        Op::IterBegin{13, LocalId{2}},
        Op::IterNext{14, LocalId{2}},
    };
    // The targets run from 10 to 14 in list order, so a pointer to a neighbouring field, such as a
    // local with id 2, would not match.
    std::uint64_t expected = 10;
    for (CanonicalOpcode& opcode : jumps) {
        // This has to be an ASSERT, because the following lines dereference the pointer.
        ASSERT_NE(opcode.jump_target(), nullptr) << name(opcode.tag());
        EXPECT_EQ(*opcode.jump_target(), expected++);
        *opcode.jump_target() = 99;
    }
    // The 99 written through the pointer shows up in the typed payload, and the field next to a
    // target keeps its value.
    EXPECT_EQ(jumps[2].get_if<Op::ResultUnwrap>()->target, 99u);
    EXPECT_EQ(jumps[4].get_if<Op::IterNext>()->local, LocalId{2});

    // MatchDispatch belongs here although it jumps: its targets sit in its arms, one per arm, so
    // they must be reached through its list instead.
    const std::vector<CanonicalOpcode> others = {
        Op::ConstI64{5}, Op::IterEnd{LocalId{1}}, Op::MatchDispatch{}, Op::Return{}, Op::Pop{},
    };
    for (const CanonicalOpcode& opcode : others) {
        EXPECT_EQ(opcode.jump_target(), nullptr) << name(opcode.tag());
    }
    // A jump made without a target holds the placeholder.
    EXPECT_EQ(Op::Jump{}.target, kTargetPlaceholder);
    EXPECT_EQ(CanonicalMatchTarget{}.target, kTargetPlaceholder);
}

// This is the reverse of == on doubles in both cases. With ==, an opcode holding NaN would differ
// from its own copy, and 0.0 would equal -0.0 although the two have different bits.
TEST(CanonicalOpcode, FloatConstantsCompareByTheirBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(CanonicalOpcode(Op::ConstF64{nan}), CanonicalOpcode(Op::ConstF64{nan}));
    EXPECT_NE(CanonicalOpcode(Op::ConstF64{0.0}), CanonicalOpcode(Op::ConstF64{-0.0}));
}

// from_type() keeps only as much of the type as an operand needs: pointers and borrows both become
// PTR, and the two string types both become STRING. A type without a word of its own is known by
// its id.
TEST(CanonicalOperandType, MadeFromTheCanonicalType) {
    struct Row {
        CanonicalType type;
        CanonicalOperandType expected;
        std::string_view text;
    };
    using Kind = CanonicalOperandType::Kind;
    // The same id goes in with every row, but only the last three rows show it, as TYPE17.
    const TypeId id{17};
    const std::vector<Row> rows = {
        {quarn_hir::integer_type(IntegerType::U8), CanonicalOperandType::of_integer(IntegerType::U8), "U8"},
        {quarn_hir::integer_type(IntegerType::Usize), CanonicalOperandType::of_integer(IntegerType::Usize), "USIZE"},
        {quarn_hir::integer_type(IntegerType::LegacyInt), CanonicalOperandType::of_integer(IntegerType::LegacyInt), "LEGACYINT"},
        {CanonicalType::Bool{}, CanonicalOperandType::of_kind(Kind::Bool), "BOOL"},
        {CanonicalType::Float{}, CanonicalOperandType::of_kind(Kind::Float), "F64"},
        {CanonicalType::F32{}, CanonicalOperandType::of_kind(Kind::F32), "F32"},
        {CanonicalType::F64{}, CanonicalOperandType::of_kind(Kind::F64Explicit), "F64_EXPLICIT"},
        {CanonicalType::Pointer{true, TypeId{1}}, CanonicalOperandType::of_kind(Kind::Pointer), "PTR"},
        {CanonicalType::Borrow{false, TypeId{1}}, CanonicalOperandType::of_kind(Kind::Pointer), "PTR"},
        {CanonicalType::LegacyStr{}, CanonicalOperandType::of_kind(Kind::String), "STRING"},
        {CanonicalType::StringView{}, CanonicalOperandType::of_kind(Kind::String), "STRING"},
        {CanonicalType::LegacyBytes{}, CanonicalOperandType::of_other(id), "TYPE17"},
        {CanonicalType::Slice{false, TypeId{2}}, CanonicalOperandType::of_other(id), "TYPE17"},
        {CanonicalType::Unit{}, CanonicalOperandType::of_other(id), "TYPE17"},
    };
    for (const Row& row : rows) {
        const CanonicalOperandType made = CanonicalOperandType::from_type(row.type, id);
        EXPECT_EQ(made, row.expected) << row.text;
        EXPECT_EQ(operand_type_text(made), row.text);
    }
    // The unused fields stay zero, so equal words compare equal whatever the id was.
    EXPECT_EQ(CanonicalOperandType::from_type(CanonicalType::Bool{}, TypeId{1}),
              CanonicalOperandType::from_type(CanonicalType::Bool{}, TypeId{2}));
}

// A program with every kind of out-of-line operand.
CanonicalBytecodeProject sample_project() {
    CanonicalBytecodeProject project;
    auto& entry = project.entry.instructions;
    // The order of these instructions matters to CopiesAreDeep, which reaches them by index: the
    // string is 0, the five with list operands are 1 to 5, and Halt is 6. The two numbers after an
    // opcode are its line and column.
    entry.push_back({Op::ConstString{SharedBytes(std::string_view("hello"))}, 2, 3});
    entry.push_back({Op::Function{std::vector<TypeId>{TypeId{1}}, quarn_hir::SymbolId{4},
                                  FunctionInstanceId{0}},
                     2, 5});
    entry.push_back({Op::Format{std::vector<CanonicalFormatPart>{
                                    CanonicalFormatPart::Literal{SharedBytes(std::string_view("x="))},
                                    CanonicalFormatPart::Value{}},
                                1},
                     3, 1});
    // The arm jumps to 5; the copy test later changes that to 6 in the copy and expects 5 here.
    CanonicalMatchTarget arm;
    arm.bindings.push_back(HirLocal{"v", {4, 2}, LocalId{1}, TypeId{2}, true, false});
    arm.variant = quarn_hir::VariantId{0};
    arm.target = 5;
    entry.push_back({Op::MatchDispatch{std::vector<CanonicalMatchTarget>{arm},
                                       quarn_ast::MatchMode::Borrow},
                     4, 1});
    entry.push_back({Op::MakeClosure{std::vector<HirCapture>{HirCapture{{5, 9}, LocalId{1}, TypeId{2},
                                                                        quarn_ast::CaptureMode::Move}},
                                     quarn_hir::ClosureId{0}},
                     5, 9});
    entry.push_back({Op::ResolvePlace{std::vector<CanonicalProjection>{CanonicalProjection::Field{
                                          quarn_hir::FieldId{1}, TypeId{2}, 8}},
                                      CanonicalPlaceBase::Local{LocalId{1}}},
                     6, 1});
    entry.push_back({Op::Halt{}, 1, 1});
    // Two slots go with two local kinds, one for each slot.
    project.entry.slots = 2;
    project.entry.local_kinds = {LocalKind::Plain, LocalKind::Shared};
    return project;
}

// Equality is checked before any edit, so the differences found later come from the edits and not
// from the copying.
TEST(CanonicalBytecodeProject, CopiesAreDeep) {
    const CanonicalBytecodeProject original = sample_project();
    CanonicalBytecodeProject copy = original;
    EXPECT_EQ(copy.entry, original.entry);

    auto& copied = copy.entry.instructions;
    // The edits append, clear or overwrite an element in place. A list shared between the two
    // projects would show any of these in the original.
    copied[1].opcode.get_if<Op::Function>()->type_args.mutate().push_back(TypeId{7});
    copied[2].opcode.get_if<Op::Format>()->parts.mutate().clear();
    copied[3].opcode.get_if<Op::MatchDispatch>()->targets.mutate()[0].target = 6;
    copied[4].opcode.get_if<Op::MakeClosure>()->captures.mutate()[0].local = LocalId{0};
    copied[5].opcode.get_if<Op::ResolvePlace>()->projections.mutate().clear();

    // The values expected here are the ones sample_project put in: one type argument, two format
    // parts, target 5, local 1 and one projection.
    const auto& kept = original.entry.instructions;
    EXPECT_EQ(kept[1].opcode.get_if<Op::Function>()->type_args->size(), 1u);
    EXPECT_EQ(kept[2].opcode.get_if<Op::Format>()->parts->size(), 2u);
    EXPECT_EQ(kept[3].opcode.get_if<Op::MatchDispatch>()->targets->at(0).target, 5u);
    EXPECT_EQ(kept[4].opcode.get_if<Op::MakeClosure>()->captures->at(0).local, LocalId{1});
    EXPECT_EQ(kept[5].opcode.get_if<Op::ResolvePlace>()->projections->size(), 1u);
    // This proves the edits reached the copy; without it, the checks above would also pass if
    // mutate() changed nothing.
    for (std::size_t i = 1; i <= 5; ++i) EXPECT_NE(copied[i], kept[i]) << i;
    // The string constant's bytes are shared storage, and still read the same in both.
    EXPECT_EQ(copied[0], kept[0]);
    EXPECT_EQ(kept[0].opcode.get_if<Op::ConstString>()->bytes.view(), "hello");
}

TEST(CanonicalBytecodeProject, AnInstructionStandsForLineOneColumnOneByDefault) {
    const CanonicalInstruction instruction{Op::ConstUnit{}};
    EXPECT_EQ(instruction.line, 1u);
    EXPECT_EQ(instruction.column, 1u);
    EXPECT_EQ(quarn_bytecode::name(LocalKind::Shared), "Shared");
    EXPECT_EQ(static_cast<int>(LocalKind::Shared), 1);
}

}  // namespace
