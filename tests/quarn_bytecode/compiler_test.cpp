// The bytecode compiler on small hand-built concrete projects: the project's shape, the
// instructions of each expression and statement kind, control-flow shapes, local slots, the
// deferred error paths of `?`, the global stores of the entry, and every failure.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "compiler_fixtures.hpp"

using namespace quarn_test::bytecode;
namespace compiler = quarn_compiler::canonical;
using quarn_bytecode::canonical::CanonicalFormatPart;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_bytecode::canonical::disassemble_canonical_bytecode;
using quarn_bytecode::canonical::SymbolNames;
using Lines = std::vector<std::string>;

namespace {

// The listing prints a name where this map has one and a number otherwise. LOAD_GLOBAL of symbol
// 30 reads "LOAD_GLOBAL g Borrow" with the map and "LOAD_GLOBAL symbol#30 Copy" without it. Place
// bases stay numeric even with the map: RESOLVE_PLACE prints global#30.
SymbolNames fixture_names() {
    return {{SymbolId{11}, "f11"}, {SymbolId{30}, "g"}, {SymbolId{40}, "E"}, {SymbolId{50}, "S"}};
}

// The entry lines of a project whose entry is `statements` and which has one function, f11
// (symbol 11, no type arguments) returning unit.
Lines entry_lines(std::vector<HirStatement> statements, std::uint8_t level = 1) {
    // The statements become the entry itself, so the lines end in CONST_UNIT, HALT rather than in
    // CONST_UNIT, RETURN as they do for function_lines.
    ConcreteHirProject project = project_with(std::move(statements));
    // Calls and function values of symbol 11 need an instance to resolve to. Without this one, the
    // "call" and "function" expression cases would fail with E_VM_HIR_UNRESOLVED_INSTANCE.
    add_function(project, 11, {});
    return lines_of(compile(project, level).entry, fixture_names());
}

// Compiles the body as function f11 beside an empty entry, at the level that compile uses by
// default, and lists that function alone. Indices and jump targets therefore count from the start
// of the function.
Lines function_lines(std::vector<HirStatement> body, std::vector<HirLocal> locals = {}) {
    ConcreteHirProject project = project_with();
    add_function(project, 11, std::move(body), {}, std::move(locals));
    const auto compiled = compile(project);
    // A result without functions gives no lines, so the caller's comparison fails with a readable
    // difference instead of indexing an empty vector.
    return compiled.functions.empty() ? Lines{} : lines_of(compiled.functions[0].body, fixture_names());
}

// The node's own type and the expression's type are both kI64, which these tests never rely on.
// The default position 12:9 is the one AClosureSharesItsCapturesAndIsCompiledOnce expects as the
// compiled closure's span, so the two must change together.
HirExpr closure_expr(std::uint32_t id, std::vector<HirCapture> captures, std::vector<HirLocal> params,
                     std::vector<HirStatement> body, Span span = {12, 9}) {
    return ex(HirExprKind::Closure{ClosureId{id}, std::move(captures), std::move(params), std::move(body),
                                   TypeId{kI64}, {}},
              kI64, span);
}

// Position and type are fixed, so two calls with the same arguments give equal captures. The
// closure test depends on this when it rebuilds the expected list to compare with the operand of
// MakeClosure.
HirCapture capture(std::uint32_t local, quarn_ast::CaptureMode mode = quarn_ast::CaptureMode::Borrow) {
    return HirCapture{at(12, 10), LocalId{local}, TypeId{kI64}, mode};
}

// ---------------------------------------------------------------------------------------------
// The project

TEST(CompilerProject, EmptyProgramListsAsTheEntryOfTwoInstructions) {
    // Even without statements the entry needs a value to finish with, so the closing pair
    // CONST_UNIT, HALT is what remains. A file name is given to the disassembler and ends up in
    // the title line.
    const auto compiled = compile(project_with());
    EXPECT_EQ(disassemble_canonical_bytecode(compiled, "main.qrn"),
              "== main.qrn ==\nentry slots=0\n0000 CONST_UNIT\n0001 HALT");
    ASSERT_EQ(compiled.entry.instructions.size(), 2u);
    // The closing pair belongs to no statement and so has no node to take a position from; it
    // carries 1:1.
    for (const auto& instruction : compiled.entry.instructions) {
        EXPECT_EQ(instruction.line, 1u);
        EXPECT_EQ(instruction.column, 1u);
    }
    EXPECT_TRUE(compiled.entry.local_kinds.empty());
    EXPECT_TRUE(compiled.functions.empty());
    EXPECT_TRUE(compiled.closures.empty());
}

TEST(CompilerProject, FunctionsKeepTheirInstanceOrderAndRecords) {
    ConcreteHirProject project = project_with();
    // Parameter a appears in both lists: the first gives the parameters, the second all locals
    // that need slots. Local b is in the second list alone, so it adds a slot but no parameter.
    add_function(project, 11, {return_stmt(num(1))}, {local(0, "a")}, {local(0, "a"), local(1, "b")});
    auto& external = add_function(project, 12, {}, {}, {}, {TypeId{kU8}});
    external.declaration_only = true;
    external.convention = quarn_ast::CallConvention::C;
    project.symbol_names = fixture_names();
    const auto compiled = compile(project);
    ASSERT_EQ(compiled.functions.size(), 2u);
    const auto& first = compiled.functions[0];
    EXPECT_EQ(first.instance.value, 0u);
    EXPECT_EQ(first.symbol.value, 11u);
    EXPECT_EQ(first.params, std::vector<HirLocal>{local(0, "a")});
    // Slots are counted up to the highest local id, here 1, so ids 0 and 1 need two.
    EXPECT_EQ(first.body.slots, 2u);
    // The closing CONST_UNIT, RETURN is appended even after an explicit return. Control does not
    // reach 0002 here, but a body that falls off its end depends on that pair.
    EXPECT_EQ(lines_of(first.body), (Lines{"0000 CONST_I64 1", "0001 RETURN", "0002 CONST_UNIT", "0003 RETURN"}));
    EXPECT_EQ(first.span, at(20, 1));
    // An external declaration's body compiles like any other; the flag is copied.
    const auto& second = compiled.functions[1];
    EXPECT_EQ(second.instance.value, 1u);
    EXPECT_TRUE(second.external);
    EXPECT_EQ(second.convention, quarn_ast::CallConvention::C);
    EXPECT_EQ(second.type_args, std::vector<TypeId>{TypeId{kU8}});
    EXPECT_EQ(lines_of(second.body), (Lines{"0000 CONST_UNIT", "0001 RETURN"}));
    // The checked program and the names are copied.
    EXPECT_EQ(compiled.program.types, fixture_types());
    EXPECT_EQ(compiled.symbol_names, fixture_names());
}

// Both globals lack an initialiser and still each cost a constant and a store, so the entry's own
// expression starts at index 4. The globals list keeps the order of the program's table and each
// record's span.
TEST(CompilerProject, GlobalsAreListedInTableOrderWithOrWithoutInitialiser) {
    ConcreteHirProject project = project_with({expr_stmt(num(9))});
    project.program.globals.push_back(HirGlobal{"a", std::nullopt, at(3, 1), SymbolId{30}, TypeId{kI64}});
    project.program.globals.push_back(HirGlobal{"b", std::nullopt, at(4, 1), SymbolId{31}, TypeId{kI64}});
    const auto compiled = compile(project);
    ASSERT_EQ(compiled.globals.size(), 2u);
    EXPECT_EQ(compiled.globals[0].symbol.value, 30u);
    EXPECT_EQ(compiled.globals[0].span, at(3, 1));
    EXPECT_EQ(compiled.globals[1].symbol.value, 31u);
    // A global without an initialiser holds its type's zero value, stored before the entry statements.
    EXPECT_EQ(lines_of(compiled.entry), (Lines{"0000 CONST_I64 0", "0001 STORE_GLOBAL 30", "0002 CONST_I64 0",
                                               "0003 STORE_GLOBAL 31", "0004 CONST_I64 9", "0005 POP",
                                               "0006 CONST_UNIT", "0007 HALT"}));
}

// ---------------------------------------------------------------------------------------------
// Global stores

HirGlobal global(std::uint32_t symbol, std::optional<HirExpr> initializer, Span span) {
    // The declared type is kI64 whatever the initialiser is. Global 30 below is given a list under
    // that type, so these tests look at the stores and not at the agreement of types.
    return HirGlobal{"g" + std::to_string(symbol), std::move(initializer), span, SymbolId{symbol}, TypeId{kI64}};
}

// The stores come in two passes: first the zero values of globals without an initialiser, here 31,
// then the initialisers in table order, 30 and 32. A store order of 31, 30, 32 from a table order
// of 30, 31, 32 is therefore right.
TEST(CompilerGlobals, EachInitialiserEndsInTheStoreOfItsOwnGlobal) {
    // The first initialiser holds drop glue with an expression statement, so its own code has a
    // POP before the one that closes it; only the closing one becomes the store.
    HirExpr drop = ex(HirExprKind::Drop{local_place(0), {expr_stmt(num(5, kI64, at(3, 20)))}}, kUnit, at(3, 12));
    // The drop comes first in the list, so its inner POP at 0003 lies in the middle of the
    // initialiser, well before MAKE_LIST at 0008. Replacing the first POP found would store 5 into
    // global 30 and leave the list unstored.
    std::vector<HirExpr> elements;
    elements.push_back(std::move(drop));
    elements.push_back(num(42, kI64, at(3, 30)));
    HirExpr list = ex(HirExprKind::List{std::move(elements)}, kList, at(3, 10));

    ConcreteHirProject project = project_with({expr_stmt(ex(HirExprKind::Global{SymbolId{30}}, kList, at(9, 1)))});
    project.program.globals.push_back(global(30, std::move(list), at(3, 1)));
    project.program.globals.push_back(global(31, std::nullopt, at(4, 1)));
    // The listing shows CONST_I64 5 at 0010 and no addition: at compile's default level, constant
    // operands are folded. The expression cases further down pass level 0 to keep both operands
    // and the operator visible.
    project.program.globals.push_back(global(32, bin(BinOp::Add, num(2), num(3), at(5, 14)), at(5, 1)));
    const auto compiled = compile(project);
    // The global without an initialiser gets its zero value first.
    EXPECT_EQ(lines_of(compiled.entry), (Lines{
                                            "0000 CONST_I64 0",
                                            "0001 STORE_GLOBAL 31",
                                            "0002 CONST_I64 5",
                                            "0003 POP",
                                            "0004 RESOLVE_PLACE local#0",
                                            "0005 CLEAR_PLACE",
                                            "0006 CONST_UNIT",
                                            "0007 CONST_I64 42",
                                            "0008 MAKE_LIST 2",
                                            "0009 STORE_GLOBAL 30",
                                            "0010 CONST_I64 5",
                                            "0011 STORE_GLOBAL 32",
                                            "0012 LOAD_GLOBAL symbol#30 Copy",
                                            "0013 POP",
                                            "0014 CONST_UNIT",
                                            "0015 HALT",
                                        }));
    // The store keeps the position of the POP it replaced: the initialiser's.
    EXPECT_EQ(compiled.entry.instructions[9].line, 3u);
    EXPECT_EQ(compiled.entry.instructions[9].column, 10u);
    EXPECT_EQ(compiled.globals.size(), 3u);
    // Local 0 is named by the dropped place alone and is never declared in the entry, yet it gets
    // its slot.
    EXPECT_EQ(compiled.entry.slots, 1u);
}

// ---------------------------------------------------------------------------------------------
// Expressions

struct ExprCase {
    const char* name;
    // The test moves the expression out of the case, so a case can be lowered once.
    HirExpr expr;
    Lines lines;  // the expression's instructions, before its POP
};

// Builds local 3, field 1 at offset 8, then an index with stride 4, printed as
// local#3.field#1@8[stack-index]*4. The index is an expression, so its value 2 must be on the
// stack before RESOLVE_PLACE runs.
HirPlace indexed_field_place() {
    HirPlace place = local_place(3);
    place.projections.push_back(HirProjection::Field{FieldId{1}, TypeId{kI64}, TypeId{kI64}, 8});
    place.projections.push_back(HirProjection::Index{num(2), TypeId{kI64}, 4});
    return place;
}

// A place whose base is a value and not a variable. The base is lowered first, so LOAD_LOCAL
// precedes RESOLVE_PLACE and the place prints as stack-pointer. The projection prints variant 2,
// payload 0 and offset 4 as payload#2:0@4.
HirPlace payload_place() {
    HirPlace place;
    place.base = HirPlaceBase::Expr{read_local(0)};
    place.projections.push_back(HirProjection::EnumPayload{VariantId{2}, 0, TypeId{kI64}, 4});
    place.span = at(3, 3);
    return place;
}

// Each case gives an expression and the bare instruction texts it should lower to; the test adds
// the indices and the closing instructions. The texts assume level 0 and the names of
// fixture_names.
std::vector<ExprCase> expression_cases() {
    std::vector<ExprCase> cases;
    const auto add = [&](const char* name, HirExpr expr, Lines lines) {
        cases.push_back(ExprCase{name, std::move(expr), std::move(lines)});
    };
    add("unit", unit(), {"CONST_UNIT"});
    add("int", num(-7), {"CONST_I64 -7"});
    // The flag picks the instruction: false gives the size, true the alignment. Both name the type
    // and not a number, so the compiler leaves the value itself to later stages.
    add("size", ex(HirExprKind::Layout{TypeId{kU8}, false}), {"CONST_SIZE type#3"});
    add("align", ex(HirExprKind::Layout{TypeId{kU8}, true}), {"CONST_ALIGN type#3"});
    add("length", ex(HirExprKind::Length{ex(HirExprKind::List{}, kList)}), {"MAKE_LIST 0", "LENGTH"});
    add("float", ex(HirExprKind::Float{1.5}, kFloat), {"CONST_F64 1.5"});
    add("bool", boolean(false), {"CONST_BOOL false"});
    // The listing gives the length in bytes, not in characters: é takes two bytes in UTF-8, so h,
    // é, l, l, o make 1 + 2 + 3 = 6. The escape \xa9 ends before the l, which is no hex digit.
    add("string", ex(HirExprKind::String{"h\xc3\xa9llo"}, kStr), {"CONST_STRING 6 bytes"});
    add("bytes", ex(HirExprKind::Bytes{{1, 2, 3}}), {"CONST_BYTES 3 bytes"});
    add("null", ex(HirExprKind::Null{}), {"CONST_NULL"});
    add("local", read_local(2, OwnershipAction::Move), {"LOAD_LOCAL 2 Move"});
    {
        HirExpr global = ex(HirExprKind::Global{SymbolId{30}});
        // The ownership is set after construction because ex takes no such argument. Borrow
        // differs from the Copy that an untouched global read shows, so the case proves that the
        // node's action reaches the instruction.
        global.ownership = OwnershipAction::Borrow;
        add("global", std::move(global), {"LOAD_GLOBAL g Borrow"});
    }
    // The constant's symbol 33 leaves no trace in the code: the value is lowered in place, with no
    // load and no need for symbol 33 to exist in the project.
    add("constant is its initialiser", ex(HirExprKind::Constant{num(4), SymbolId{33}}), {"CONST_I64 4"});
    add("function", ex(HirExprKind::Function{{}, SymbolId{11}}), {"FUNCTION f11"});
    {
        std::vector<HirExpr> elements;
        elements.push_back(num(1));
        elements.push_back(num(2));
        add("list", ex(HirExprKind::List{std::move(elements)}, kList), {"CONST_I64 1", "CONST_I64 2", "MAKE_LIST 2"});
    }
    // Both operands are constants, but level 0 leaves them unfolded, so the F64 suffix of the
    // comparison can be seen.
    add("binary on floats",
        bin(BinOp::Lt, ex(HirExprKind::Float{1.0}, kFloat), ex(HirExprKind::Float{2.0}, kFloat)),
        {"CONST_F64 1", "CONST_F64 2", "LT_F64"});
    // The right operand is typed kBool on purpose. The suffix is still I64, from local 0 on the
    // left, so a compiler that looked at the right side would fail here.
    add("binary takes the left operand's type",
        bin(BinOp::Add, read_local(0), num(1, kBool)), {"LOAD_LOCAL 0 Copy", "CONST_I64 1", "ADD_I64"});
    // A type without a suffix of its own is named by its number in the type table; the list type
    // is number 9, hence EQEQ_TYPE9.
    add("binary on another type", bin(BinOp::EqEq, ex(HirExprKind::List{}, kList), ex(HirExprKind::List{}, kList)),
        {"MAKE_LIST 0", "MAKE_LIST 0", "EQEQ_TYPE9"});
    add("unary keeps the operator's case", ex(HirExprKind::Unary{quarn_ast::UnaryOp::Neg, read_local(1)}),
        {"LOAD_LOCAL 1 Copy", "UNARY_Neg_I64"});
    add("unary not", ex(HirExprKind::Unary{quarn_ast::UnaryOp::Not, boolean(true)}, kBool),
        {"CONST_BOOL true", "UNARY_Not_BOOL"});
    add("cast", ex(HirExprKind::Cast{num(1), TypeId{kU8}}, kU8), {"CONST_I64 1", "CAST type#3"});
    // A bitcast prints both source and target type, while the plain cast above prints the target
    // alone. The source comes from the operand, an i64 with type number 1.
    add("bitcast", ex(HirExprKind::Bitcast{num(1), TypeId{kFloat}}, kFloat), {"CONST_I64 1", "BITCAST type#1 -> type#7"});
    {
        std::vector<HirExpr> args;
        args.push_back(num(1));
        args.push_back(read_local(0));
        // Arguments are pushed left to right, then the call names its target, the calling
        // convention and the argument count 2.
        add("call", ex(HirExprKind::Call{{}, SymbolId{11}, std::move(args), quarn_ast::CallConvention::Quarn}),
            {"CONST_I64 1", "LOAD_LOCAL 0 Copy", "CALL_DIRECT f11 Quarn 2"});
    }
    {
        std::vector<HirExpr> args;
        args.push_back(num(1));
        // The callee is lowered before the arguments and so lies beneath them on the stack. The
        // count in CALL_INDIRECT C 1 covers the arguments and leaves the callee out.
        add("call of a value: callee first",
            ex(HirExprKind::CallIndirect{ex(HirExprKind::Function{{}, SymbolId{11}}), std::move(args),
                                         quarn_ast::CallConvention::C}),
            {"FUNCTION f11", "CONST_I64 1", "CALL_INDIRECT C 1"});
    }
    {
        std::vector<HirExpr> args;
        args.push_back(num(16));
        args.push_back(num(4));
        add("intrinsic", ex(HirExprKind::Intrinsic{HirIntrinsic::RuntimeMemoryAlloc, std::move(args)}),
            {"CONST_I64 16", "CONST_I64 4", "INTRINSIC RuntimeMemoryAlloc 2"});
    }
    {
        std::vector<HirExpr> args;
        args.push_back(ex(HirExprKind::String{"p"}, kStr));
        add("host call", ex(HirExprKind::HostCall{HostCapabilityId::FsReadText, std::move(args)}),
            {"CONST_STRING 1 bytes", "HOST_CALL FsReadText 1"});
    }
    {
        std::vector<HirFormatPart> parts;
        parts.push_back(HirFormatPart::Literal{"a="});
        parts.push_back(HirFormatPart::Expr{read_local(0)});
        parts.push_back(HirFormatPart::Literal{"!"});
        // Literal parts push nothing. Of the three parts one is a value, so one load and FORMAT 1
        // come out; the literals travel in the operand, which
        // OperandsCarryWhatTheListingDoesNotShow checks.
        add("format", ex(HirExprKind::Format{std::move(parts)}, kStr), {"LOAD_LOCAL 0 Copy", "FORMAT 1"});
    }
    {
        std::vector<std::pair<FieldId, HirExpr>> fields;
        // Field 1 is written before field 0, and the values 7 and 8 come out in that written
        // order. Sorting the fields by id would change the order in which their initialisers run.
        fields.emplace_back(FieldId{1}, num(7));
        fields.emplace_back(FieldId{0}, num(8));
        add("struct", ex(HirExprKind::StructInit{std::move(fields), SymbolId{50}}),
            {"CONST_I64 7", "CONST_I64 8", "MAKE_STRUCT S 2"});
    }
    {
        std::vector<HirExpr> payloads;
        payloads.push_back(num(3));
        // The variant id 1 and the tag 5 differ here, so a compiler that used the id as the tag
        // would be caught.
        add("variant", ex(HirExprKind::Variant{std::move(payloads), SymbolId{40}, VariantId{1}, 5}),
            {"CONST_I64 3", "MAKE_ENUM E variant#1 tag=5 payloads=1"});
    }
    {
        HirExpr read = ex(HirExprKind::Read{indexed_field_place()});
        // The action of the read goes into READ_PLACE. RESOLVE_PLACE shows no ownership, because
        // it just works out where the value lies.
        read.ownership = OwnershipAction::Move;
        add("read of an indexed field", std::move(read),
            {"CONST_I64 2", "RESOLVE_PLACE local#3.field#1@8[stack-index]*4", "READ_PLACE Move"});
    }
    add("read through a value", ex(HirExprKind::Read{payload_place()}),
        {"LOAD_LOCAL 0 Copy", "RESOLVE_PLACE stack-pointer.payload#2:0@4", "READ_PLACE Copy"});
    {
        HirPlace place;
        place.base = HirPlaceBase::Global{SymbolId{30}};
        add("shared borrow of a global", ex(HirExprKind::Borrow{place, false}),
            {"RESOLVE_PLACE global#30", "BORROW_PLACE"});
    }
    add("mutable borrow", ex(HirExprKind::Borrow{local_place(1), true}), {"RESOLVE_PLACE local#1", "BORROW_MUT_PLACE"});
    // The drop is an expression, so it must leave a value behind: the final CONST_UNIT is what the
    // statement's POP takes. The glue comes before CLEAR_PLACE and so still finds the old value in
    // the place.
    add("drop: glue, then the place cleared",
        ex(HirExprKind::Drop{local_place(1), {expr_stmt(num(6))}}, kUnit),
        {"CONST_I64 6", "POP", "RESOLVE_PLACE local#1", "CLEAR_PLACE", "CONST_UNIT"});
    return cases;
}

// "0003 POP" for index 3 and text "POP".
std::string numbered(std::size_t index, const std::string& text) {
    // Pads to four digits, as the listing does: 12 becomes 0012.
    std::string digits = std::to_string(index);
    // The test on the size also guards the subtraction: sizes are unsigned, so 4 minus 5 would
    // wrap to a huge count of zeros.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return digits + " " + text;
}

// Each expression is lowered alone as one statement of the entry. For a case of n texts the whole
// listing has n + 3 lines: the texts from index 0, the statement's POP at n, then CONST_UNIT and
// HALT. Comparing the whole list also catches instructions that should not be there.
TEST(CompilerExpressions, EachKindLowersToItsInstructions) {
    for (ExprCase& c : expression_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<HirStatement> statements;
        statements.push_back(expr_stmt(std::move(c.expr)));
        // Level 0 keeps constant operands unfolded; at the default level a case built from
        // constants could shrink to a single load.
        const Lines lines = entry_lines(std::move(statements), 0);
        Lines expected;
        for (std::size_t i = 0; i < c.lines.size(); ++i) expected.push_back(numbered(i, c.lines[i]));
        const std::size_t n = c.lines.size();
        expected.push_back(numbered(n, "POP"));
        expected.push_back(numbered(n + 1, "CONST_UNIT"));
        expected.push_back(numbered(n + 2, "HALT"));
        EXPECT_EQ(lines, expected);
    }
}

// The entry's layout fixes the indices used below: 0 load, 1 FORMAT, 2 POP, 3 constant, 4
// CALL_DIRECT, 5 POP, 6 INTRINSIC, then its POP. A change to the statements moves them.
TEST(CompilerExpressions, OperandsCarryWhatTheListingDoesNotShow) {
    std::vector<HirFormatPart> parts;
    parts.push_back(HirFormatPart::Literal{"a="});
    parts.push_back(HirFormatPart::Expr{read_local(0)});
    parts.push_back(HirFormatPart::Literal{"!"});
    std::vector<HirExpr> args;
    args.push_back(num(1));
    ConcreteHirProject project = project_with({
        expr_stmt(ex(HirExprKind::Format{std::move(parts)}, kStr)),
        expr_stmt(ex(HirExprKind::Call{{TypeId{kU8}}, SymbolId{12}, std::move(args), quarn_ast::CallConvention::Quarn})),
        expr_stmt(ex(HirExprKind::Intrinsic{HirIntrinsic::RuntimeMemoryRead8, {}}, kU8)),
    });
    add_function(project, 11, {});
    // The called function comes second, so its instance is 1. Its type argument must match the
    // call's, or the lookup by symbol and type arguments finds nothing.
    add_function(project, 12, {}, {}, {}, {TypeId{kU8}});
    const auto compiled = compile(project);
    const auto& code = compiled.entry.instructions;
    // Stops the test before the fixed indices up to 6 read past the end of the code.
    ASSERT_GE(code.size(), 7u);

    const auto* format = code[1].opcode.get_if<Op::Format>();
    ASSERT_NE(format, nullptr);
    // All three parts stay in the operand in source order, while value_count counts just the one
    // that is taken from the stack.
    ASSERT_EQ(format->parts->size(), 3u);
    EXPECT_EQ(format->value_count, 1u);
    EXPECT_EQ((*format->parts)[0], CanonicalFormatPart(CanonicalFormatPart::Literal{quarn_interp::SharedBytes("a=")}));
    EXPECT_EQ((*format->parts)[1].tag(), CanonicalFormatPart::Tag::Value);

    const auto* call = code[4].opcode.get_if<Op::CallDirect>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->instance.value, 1u);  // found by symbol and type arguments
    EXPECT_EQ(call->site->type_args, std::vector<TypeId>{TypeId{kU8}});
    EXPECT_EQ(call->site->symbol.value, 12u);

    const auto* intrinsic = code[6].opcode.get_if<Op::Intrinsic>();
    ASSERT_NE(intrinsic, nullptr);
    EXPECT_EQ(intrinsic->result.value, kU8);  // the call's own type
    EXPECT_EQ(intrinsic->argument_count, 0u);
}

// Every node gets a position of its own, so a position taken from the wrong node shows as a wrong
// pair. An operator uses its own position and not that of its left operand: the addition is at
// 5:11, between the operands at 5:9 and 5:13.
TEST(CompilerExpressions, InstructionsCarryTheirNodesPositions) {
    HirStatement::Assign assign{local_place(2, at(6, 3)), num(1, kI64, at(6, 8)), std::nullopt, at(6, 1)};
    // The branch is empty, so the JUMP that leaves it directly follows JUMP_IF_FALSE. The first
    // carries the position of the whole statement, the second that of the condition.
    HirStatement::If branch{boolean(true, at(7, 4)), {}, std::nullopt, at(7, 1)};
    const auto compiled = compile(project_with({
        let(0, bin(BinOp::Add, read_local(1, OwnershipAction::Copy, at(5, 9)), num(2, kI64, at(5, 13)), at(5, 11)),
            at(5, 1)),
        assign,
        branch,
    }));
    using Position = std::pair<std::uint64_t, std::uint64_t>;
    std::vector<Position> positions;
    for (const auto& instruction : compiled.entry.instructions) positions.emplace_back(instruction.line, instruction.column);
    EXPECT_EQ(positions, (std::vector<Position>{
                             {5, 9}, {5, 13}, {5, 11}, {5, 1},  // LOAD_LOCAL, CONST_I64, ADD, STORE_LOCAL
                             {6, 8}, {6, 3}, {6, 1},            // value, RESOLVE_PLACE at the place, STORE_PLACE
                             {7, 4}, {7, 4}, {7, 1},            // condition, JUMP_IF_FALSE, JUMP
                             {1, 1}, {1, 1},                    // CONST_UNIT, HALT
                         }));
}

// ---------------------------------------------------------------------------------------------
// Statements and control flow

struct ShapeCase {
    const char* name;
    std::vector<HirStatement> statements;
    // The full listing with indices, unlike ExprCase: jump operands are absolute instruction
    // indices and can be checked only against numbered lines.
    Lines lines;
};

// The cases run through function_lines, so every listing ends in CONST_UNIT, RETURN. Constant
// conditions stay in the code as a load and a JUMP_IF_FALSE, which keeps the branches visible.
std::vector<ShapeCase> shape_cases() {
    std::vector<ShapeCase> cases;
    const auto add = [&](const char* name, std::vector<HirStatement> statements, Lines lines) {
        cases.push_back(ShapeCase{name, std::move(statements), std::move(lines)});
    };
    // The branch still ends in a jump to End although there is no else to skip. Both jumps name
    // 0005, the instruction after that jump.
    add("if without else: Else and End both after the jump",
        {HirStatement::If{boolean(true), {expr_stmt(num(7))}, std::nullopt, at(3, 1)}},
        {"0000 CONST_BOOL true", "0001 JUMP_IF_FALSE 0005", "0002 CONST_I64 7", "0003 POP", "0004 JUMP 0005",
         "0005 CONST_UNIT", "0006 RETURN"});
    // A false condition goes to the else branch at 0005, and the end of the first branch jumps
    // over it to 0007. Without the jump at 0004 both branches would run.
    add("if with else",
        {HirStatement::If{boolean(true), {expr_stmt(num(7))}, std::vector<HirStatement>{expr_stmt(num(8))}, at(3, 1)}},
        {"0000 CONST_BOOL true", "0001 JUMP_IF_FALSE 0005", "0002 CONST_I64 7", "0003 POP", "0004 JUMP 0007",
         "0005 CONST_I64 8", "0006 POP", "0007 CONST_UNIT", "0008 RETURN"});
    // The jump at the bottom goes back to 0000, the load of the condition, and not to the test at
    // 0001. The condition is thus computed anew for each round and a value is there for
    // JUMP_IF_FALSE to take.
    add("empty while", {while_stmt(boolean(true), {})},
        {"0000 CONST_BOOL true", "0001 JUMP_IF_FALSE 0003", "0002 JUMP 0000", "0003 CONST_UNIT", "0004 RETURN"});
    // Statements after a continue are still lowered: the break at 0003 and the loop's own back
    // jump at 0004 are both present though control cannot reach them.
    add("while with break and continue",
        {while_stmt(boolean(true), {continue_stmt(), break_stmt()})},
        {"0000 CONST_BOOL true", "0001 JUMP_IF_FALSE 0005", "0002 JUMP 0000", "0003 JUMP 0005", "0004 JUMP 0000",
         "0005 CONST_UNIT", "0006 RETURN"});
    // An exhausted iterator and the break all arrive at the ITER_END at 0005. The break adds no
    // ITER_END of its own; with one, the same iterator would be ended twice on that way out.
    add("for whose body is one break ends the iterator once, at End",
        {for_stmt(1, ex(HirExprKind::List{}, kList), {break_stmt()})},
        {"0000 MAKE_LIST 0", "0001 ITER_BEGIN 1 0005", "0002 ITER_NEXT 1 0005", "0003 JUMP 0005", "0004 JUMP 0002",
         "0005 ITER_END 1", "0006 CONST_UNIT", "0007 RETURN"});
    // The head is ITER_NEXT at 0002. Going back to ITER_BEGIN at 0001 would start an iterator
    // again, with no list on the stack for it.
    add("continue in a for goes to the head",
        {for_stmt(1, ex(HirExprKind::List{}, kList), {continue_stmt()})},
        {"0000 MAKE_LIST 0", "0001 ITER_BEGIN 1 0005", "0002 ITER_NEXT 1 0005", "0003 JUMP 0002", "0004 JUMP 0002",
         "0005 ITER_END 1", "0006 CONST_UNIT", "0007 RETURN"});
    // The arm was entered inside the loop, so leaving the loop from it must undo the match first:
    // 0004 restores, 0005 jumps out. The restore at 0006 and the jump at 0007 belong to the arm's
    // normal end and are emitted as well.
    add("break in a match arm inside while restores the arm first",
        {while_stmt(boolean(true), {match_stmt(read_local(0), {arm({break_stmt()})})})},
        {"0000 CONST_BOOL true", "0001 JUMP_IF_FALSE 0009", "0002 LOAD_LOCAL 0 Copy", "0003 MATCH_DISPATCH 1",
         "0004 MATCH_RESTORE", "0005 JUMP 0009", "0006 MATCH_RESTORE", "0007 JUMP 0008", "0008 JUMP 0000",
         "0009 CONST_UNIT", "0010 RETURN"});
    // A break undoes what was opened inside its own loop and nothing further out. The break at
    // 0008 goes straight to 0010, which ends iterator 2; the surrounding arm is restored at 0011,
    // and iterator 1 runs on until 0014.
    add("break from an inner for ends the inner iterator only",
        {for_stmt(1, ex(HirExprKind::List{}, kList),
                  {match_stmt(read_local(0), {arm({for_stmt(2, ex(HirExprKind::List{}, kList), {break_stmt()})})})})},
        {"0000 MAKE_LIST 0", "0001 ITER_BEGIN 1 0014", "0002 ITER_NEXT 1 0014", "0003 LOAD_LOCAL 0 Copy",
         "0004 MATCH_DISPATCH 1", "0005 MAKE_LIST 0", "0006 ITER_BEGIN 2 0010", "0007 ITER_NEXT 2 0010",
         "0008 JUMP 0010", "0009 JUMP 0007", "0010 ITER_END 2", "0011 MATCH_RESTORE", "0012 JUMP 0013",
         "0013 JUMP 0002", "0014 ITER_END 1", "0015 CONST_UNIT", "0016 RETURN"});
    // A return jumps to no End label, so it has to close the open loops itself, innermost first:
    // the unit value at 0006, then ITER_END 2, ITER_END 1 and RETURN. The loops' own ITER_END at
    // 0011 and 0013 remain for the normal way out.
    add("return inside two fors ends the inner loop, then the outer, then returns",
        {for_stmt(1, ex(HirExprKind::List{}, kList), {for_stmt(2, ex(HirExprKind::List{}, kList), {return_stmt(std::nullopt)})})},
        {"0000 MAKE_LIST 0", "0001 ITER_BEGIN 1 0013", "0002 ITER_NEXT 1 0013", "0003 MAKE_LIST 0",
         "0004 ITER_BEGIN 2 0011", "0005 ITER_NEXT 2 0011", "0006 CONST_UNIT", "0007 ITER_END 2", "0008 ITER_END 1",
         "0009 RETURN", "0010 JUMP 0005", "0011 ITER_END 2", "0012 JUMP 0002", "0013 ITER_END 1", "0014 CONST_UNIT",
         "0015 RETURN"});
    // The value 4 is pushed first and waits on the stack while the cleanup pushes and pops 5. The
    // arm is restored after that, so the cleanup still runs with the arm's match in force.
    add("return with a value runs its cleanups before the unwind",
        {match_stmt(read_local(0),
                    {arm({HirStatement::Return{num(4), {HirBlock{{expr_stmt(num(5))}}}, at(6, 1)}})})},
        {"0000 LOAD_LOCAL 0 Copy", "0001 MATCH_DISPATCH 1", "0002 CONST_I64 4", "0003 CONST_I64 5", "0004 POP",
         "0005 MATCH_RESTORE", "0006 RETURN", "0007 MATCH_RESTORE", "0008 JUMP 0009", "0009 CONST_UNIT",
         "0010 RETURN"});
    // With no arms the dispatch has no targets, and no restore is emitted since no arm is ever
    // entered.
    add("match without arms", {match_stmt(read_local(0), {})},
        {"0000 LOAD_LOCAL 0 Copy", "0001 MATCH_DISPATCH 0", "0002 CONST_UNIT", "0003 RETURN"});
    // The first arm is for variant 0, the second names none. Even the last arm ends in a jump,
    // which merely leads to the next instruction, so all arms have the same shape.
    add("match arms in order, each restored and leaving to End",
        {match_stmt(read_local(0), {arm({expr_stmt(num(1))}, 0), arm({})})},
        {"0000 LOAD_LOCAL 0 Copy", "0001 MATCH_DISPATCH 2", "0002 CONST_I64 1", "0003 POP", "0004 MATCH_RESTORE",
         "0005 JUMP 0008", "0006 MATCH_RESTORE", "0007 JUMP 0008", "0008 CONST_UNIT", "0009 RETURN"});
    {
        // The new value is computed and the place resolved before the old value is cleaned up, so
        // a right side that reads the old value still finds it. The cleanup must leave the stack
        // as it was, since STORE_PLACE takes what was pushed before it.
        HirStatement::Assign assign{local_place(1), num(3), HirBlock{{expr_stmt(num(4))}}, at(6, 1)};
        add("assign: value, place, old value's cleanup, store", {assign},
            {"0000 CONST_I64 3", "0001 RESOLVE_PLACE local#1", "0002 CONST_I64 4", "0003 POP", "0004 STORE_PLACE",
             "0005 CONST_UNIT", "0006 RETURN"});
    }
    // The deferred statement is not lowered where the defer stands. Exits bring the cleanups they
    // need in their own nodes, as the return and break cases do, so code emitted here would run
    // too early.
    add("defer emits nothing", {HirStatement::Defer{{}, {expr_stmt(num(1))}, at(3, 1), {}}},
        {"0000 CONST_UNIT", "0001 RETURN"});
    // The cleanup blocks run in the order of the list, 1 and then 2, and the jump out follows the
    // last one.
    add("break runs its cleanups, then jumps",
        {while_stmt(boolean(true), {HirStatement::Break{{HirBlock{{expr_stmt(num(1))}}, HirBlock{{expr_stmt(num(2))}}}, at(5, 1)}})},
        {"0000 CONST_BOOL true", "0001 JUMP_IF_FALSE 0008", "0002 CONST_I64 1", "0003 POP", "0004 CONST_I64 2",
         "0005 POP", "0006 JUMP 0008", "0007 JUMP 0000", "0008 CONST_UNIT", "0009 RETURN"});
    return cases;
}

TEST(CompilerStatements, ControlFlowShapes) {
    for (ShapeCase& c : shape_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(function_lines(std::move(c.statements)), c.lines);
    }
}

// The entry is laid out as RESOLVE_PLACE, BORROW_PLACE, MATCH_DISPATCH, then a restore and a jump
// for each of the two empty arms. The arms therefore start at 3 and 5, and the dispatch is at
// index 2.
TEST(CompilerStatements, MatchTargetsHoldArmsBindingsAndVariants) {
    const std::vector<HirLocal> bindings{local(4, "v")};
    HirStatement match = match_stmt(read_local(0), {arm({}, 3, bindings), arm({})});
    // The other match tests keep the helper's mode, which loads the matched local with Copy.
    // Changing the mode here is what turns that load into a place and a borrow.
    match.get_if<HirStatement::Match>()->mode = quarn_ast::MatchMode::BorrowMut;
    const auto compiled = compile(project_with({match}));
    // A borrowing match of a local borrows the local's own cell, whose payload cells the arm binds.
    const auto* resolved = compiled.entry.instructions[0].opcode.get_if<Op::ResolvePlace>();
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->base, CanonicalPlaceBase{CanonicalPlaceBase::Local{LocalId{0}}});
    EXPECT_TRUE(resolved->projections->empty());
    const auto* borrowed = compiled.entry.instructions[1].opcode.get_if<Op::BorrowPlace>();
    ASSERT_NE(borrowed, nullptr);
    EXPECT_TRUE(borrowed->is_mutable);
    const auto* dispatch = compiled.entry.instructions[2].opcode.get_if<Op::MatchDispatch>();
    ASSERT_NE(dispatch, nullptr);
    ASSERT_EQ(dispatch->targets->size(), 2u);
    EXPECT_EQ((*dispatch->targets)[0].bindings, bindings);
    EXPECT_EQ((*dispatch->targets)[0].variant, VariantId{3});
    EXPECT_EQ((*dispatch->targets)[0].target, 3u);
    // An arm without a variant keeps an empty optional, which sets it apart from an arm for
    // variant 0.
    EXPECT_EQ((*dispatch->targets)[1].variant, std::nullopt);
    EXPECT_EQ((*dispatch->targets)[1].target, 5u);
    EXPECT_EQ(dispatch->mode, quarn_ast::MatchMode::BorrowMut);
    // Local 4 occurs only as the binding of the first arm, so arm bindings have to count towards
    // the slots: 4 + 1 = 5.
    EXPECT_EQ(compiled.entry.slots, 5u);  // the binding's slot
}

// The body mixes the constructs whose targets are filled in later: both loop kinds, match arms,
// break, continue and the error path of a `?`. The loop then looks at all jumps and all arm
// targets, and a target left beyond the end of the body fails.
TEST(CompilerStatements, ReturnedBodiesHoldNoPlaceholder) {
    std::vector<HirStatement> body{
        for_stmt(1, ex(HirExprKind::List{}, kList),
                 {match_stmt(read_local(0), {arm({expr_stmt(try_expr(read_local(0)))}, 0), arm({continue_stmt()})})}),
        while_stmt(boolean(false), {break_stmt()}),
    };
    const auto compiled = compile(project_with(body));
    for (const auto& instruction : compiled.entry.instructions) {
        // jump_target gives null for instructions without a single target. MATCH_DISPATCH is one
        // of these: it has a target per arm, which the other branch checks.
        if (const auto* target = instruction.opcode.jump_target()) {
            EXPECT_LE(*target, compiled.entry.instructions.size());
        } else if (const auto* dispatch = instruction.opcode.get_if<Op::MatchDispatch>()) {
            for (const auto& arm : *dispatch->targets) EXPECT_LT(arm.target, compiled.entry.instructions.size());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Slots

TEST(CompilerSlots, ReadingALocalPastTheDeclaredOnesGrowsThePlainSlots) {
    // The declared ids go up to 3, which makes four slots; the read of local 7 raises that to
    // eight. Ids that nothing names, such as 2 and 4 to 6, get a slot too, because a local's id is
    // its slot index.
    ConcreteHirProject project = project_with();
    add_function(project, 11, {expr_stmt(read_local(7))}, {local(0)}, {local(0), local(1), local(3)});
    // The body is copied out of the temporary result of compile, so it can be used in the lines
    // that follow.
    const auto body = compile(project).functions.at(0).body;
    EXPECT_EQ(body.slots, 8u);
    EXPECT_EQ(body.local_kinds, std::vector<LocalKind>(8, LocalKind::Plain));
}

// The entry has no list of declared locals, so its slots come from use alone: storing to local 9
// makes ten, each with a kind.
TEST(CompilerSlots, ALetInTheEntryGrowsItsSlots) {
    const auto compiled = compile(project_with({let(9, num(1))}));
    EXPECT_EQ(compiled.entry.slots, 10u);
    EXPECT_EQ(compiled.entry.local_kinds.size(), 10u);
}

// A local becomes Shared when its own cell is borrowed. Borrowing a field of local 1 shares the
// whole local, and mutable and shared borrows count alike. Borrowing through the value of local 2
// leaves it Plain, as does reading local 3.
TEST(CompilerSlots, BorrowedLocalsBecomeShared) {
    HirPlace field_of_one = local_place(1);
    field_of_one.projections.push_back(HirProjection::Field{FieldId{0}, TypeId{kI64}, TypeId{kI64}, 0});
    HirPlace through_value;
    through_value.base = HirPlaceBase::Expr{read_local(2)};
    ConcreteHirProject project = project_with();
    add_function(project, 11,
                 {expr_stmt(ex(HirExprKind::Borrow{field_of_one, false})),
                  expr_stmt(ex(HirExprKind::Borrow{local_place(4), true})),
                  expr_stmt(ex(HirExprKind::Borrow{through_value, false})),
                  expr_stmt(ex(HirExprKind::Read{local_place(3)}))},
                 {}, {local(0), local(1), local(2)});
    const auto body = compile(project).functions.at(0).body;
    // Five kinds come from three declared locals: the borrow of local 4 both adds the slots up to
    // 4 and marks the last one.
    EXPECT_EQ(body.local_kinds, (std::vector<LocalKind>{LocalKind::Plain, LocalKind::Shared, LocalKind::Plain,
                                                        LocalKind::Plain, LocalKind::Shared}));
}

TEST(CompilerSlots, AClosureSharesItsCapturesAndIsCompiledOnce) {
    const HirLocal param = HirLocal{"p", at(12, 3), LocalId{1}, TypeId{kI64}, true, true};
    // Builds an equal closure expression with the same id 0 on each call, as if one source closure
    // were met twice.
    const auto make = [&] {
        return closure_expr(0, {capture(2), capture(5, quarn_ast::CaptureMode::BorrowMut)}, {param},
                            {return_stmt(bin(BinOp::Add, read_local(5), read_local(1)))});
    };
    ConcreteHirProject project = project_with();
    // Two MAKE_CLOSURE instructions come out, but both name closure 0 and its body is listed once.
    // The captured locals 2 and 5 become Shared in the outer function, while local 3, which merely
    // holds the closure, stays Plain.
    add_function(project, 11, {let(3, make()), expr_stmt(make())}, {}, {local(0), local(2), local(3), local(5)});
    project.program.program.closure_count = 1;
    const auto compiled = compile(project);

    EXPECT_EQ(compiled.functions.at(0).body.local_kinds,
              (std::vector<LocalKind>{LocalKind::Plain, LocalKind::Plain, LocalKind::Shared, LocalKind::Plain,
                                      LocalKind::Plain, LocalKind::Shared}));
    EXPECT_EQ(lines_of(compiled.functions.at(0).body),
              (Lines{"0000 MAKE_CLOSURE 0 captures=2", "0001 STORE_LOCAL 3", "0002 MAKE_CLOSURE 0 captures=2",
                     "0003 POP", "0004 CONST_UNIT", "0005 RETURN"}));
    const auto* make_closure = compiled.functions.at(0).body.instructions[0].opcode.get_if<Op::MakeClosure>();
    ASSERT_NE(make_closure, nullptr);
    EXPECT_EQ(*make_closure->captures, (std::vector<HirCapture>{capture(2), capture(5, quarn_ast::CaptureMode::BorrowMut)}));

    ASSERT_EQ(compiled.closures.size(), 1u);
    const auto& closure = compiled.closures[0];
    EXPECT_EQ(closure.closure.value, 0u);
    EXPECT_EQ(closure.params, std::vector<HirLocal>{param});  // the captures are not parameters
    EXPECT_EQ(closure.span, at(12, 9));
    // The body's slots run to the last capture's local: parameters, then capture#2, capture#5.
    EXPECT_EQ(closure.body.slots, 6u);
    // Inside the closure a capture keeps the local id it had outside, so local 5 is read as slot 5
    // and the parameter as slot 1. The count of six slots covers the unused ids between them.
    EXPECT_EQ(lines_of(closure.body), (Lines{"0000 LOAD_LOCAL 5 Copy", "0001 LOAD_LOCAL 1 Copy", "0002 ADD_I64",
                                             "0003 RETURN", "0004 CONST_UNIT", "0005 RETURN"}));
}

// The entry meets closure 2 first, then 1, and 0 lies inside the body of 1. The output is ordered
// by id all the same, so that closures[k] is closure k here.
TEST(CompilerSlots, ClosuresAreListedByIdWhateverTheOrderTheyAreMet) {
    HirExpr inner = closure_expr(0, {}, {}, {expr_stmt(num(1))});
    HirExpr outer = closure_expr(1, {}, {}, {expr_stmt(std::move(inner))});
    ConcreteHirProject project = project_with({expr_stmt(closure_expr(2, {}, {}, {})), expr_stmt(std::move(outer))});
    const auto compiled = compile(project);
    ASSERT_EQ(compiled.closures.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(compiled.closures[k].closure.value, k);
    // The nested closure appears in the outer body as a MAKE_CLOSURE and not as inlined code; its
    // own body is a separate entry of the list.
    EXPECT_EQ(lines_of(compiled.closures[1].body),
              (Lines{"0000 MAKE_CLOSURE 0 captures=0", "0001 POP", "0002 CONST_UNIT", "0003 RETURN"}));
}

// ---------------------------------------------------------------------------------------------
// Error paths of `?`

TEST(CompilerErrorPaths, APathUnwindsForAndArmAfterItsCleanups) {
    // The failing way out of the `?` is placed after the body's closing RETURN, so the normal path
    // never runs into it. It starts at 0014 with the cleanup 99, then closes the loop and the arm,
    // innermost first. No CONST_UNIT precedes the path's RETURN, unlike the normal exit.
    const auto body = function_lines({match_stmt(
        read_local(0),
        {arm({for_stmt(1, ex(HirExprKind::List{}, kList),
                       {expr_stmt(try_expr(read_local(0), {HirBlock{{expr_stmt(num(99))}}}))})})})});
    EXPECT_EQ(body, (Lines{"0000 LOAD_LOCAL 0 Copy", "0001 MATCH_DISPATCH 1", "0002 MAKE_LIST 0",
                           "0003 ITER_BEGIN 1 0009", "0004 ITER_NEXT 1 0009", "0005 LOAD_LOCAL 0 Copy",
                           "0006 RESULT_UNWRAP 0 1 ELSE 0014", "0007 POP", "0008 JUMP 0004", "0009 ITER_END 1",
                           "0010 MATCH_RESTORE", "0011 JUMP 0012", "0012 CONST_UNIT", "0013 RETURN",
                           "0014 CONST_I64 99", "0015 POP", "0016 ITER_END 1", "0017 MATCH_RESTORE", "0018 RETURN"}));
}

TEST(CompilerErrorPaths, PathsComeOutInQueueOrderAtTheirPositions) {
    // The first `?`'s cleanup holds a third `?`, whose path follows the two already queued.
    HirExpr nested = try_expr(read_local(1), {HirBlock{{expr_stmt(num(3))}}}, at(12, 2));
    ConcreteHirProject project = project_with();
    // While the body is lowered, the two outer `?` queue their paths. Lowering the first path
    // meets the nested `?` and queues a third, so the order is 0008, 0014, 0017. A loop that emits
    // these paths must allow for the queue growing while it runs.
    add_function(project, 11,
                 {expr_stmt(try_expr(read_local(0), {HirBlock{{expr_stmt(num(1)), expr_stmt(std::move(nested))}}},
                                     at(10, 4))),
                  expr_stmt(try_expr(read_local(0), {HirBlock{{expr_stmt(num(2))}}}, at(11, 4)))});
    const auto body = compile(project).functions.at(0).body;
    EXPECT_EQ(lines_of(body), (Lines{"0000 LOAD_LOCAL 0 Copy", "0001 RESULT_UNWRAP 0 1 ELSE 0008", "0002 POP",
                                     "0003 LOAD_LOCAL 0 Copy", "0004 RESULT_UNWRAP 0 1 ELSE 0014", "0005 POP",
                                     "0006 CONST_UNIT", "0007 RETURN",
                                     // the first path, with the third `?` inside its cleanup
                                     "0008 CONST_I64 1", "0009 POP", "0010 LOAD_LOCAL 1 Copy",
                                     "0011 RESULT_UNWRAP 0 1 ELSE 0017", "0012 POP", "0013 RETURN",
                                     // the second
                                     "0014 CONST_I64 2", "0015 POP", "0016 RETURN",
                                     // the third
                                     "0017 CONST_I64 3", "0018 POP", "0019 RETURN"}));
    using Position = std::pair<std::uint64_t, std::uint64_t>;
    const auto position = [&](std::size_t i) { return Position{body.instructions[i].line, body.instructions[i].column}; };
    // Indices 13, 16 and 19 are the RETURNs that close the three paths. Each carries the position
    // of its own `?`, so the nested one reports 12:2 and not the 10:4 of the path that holds it.
    EXPECT_EQ(position(13), (Position{10, 4}));
    EXPECT_EQ(position(16), (Position{11, 4}));
    EXPECT_EQ(position(19), (Position{12, 2}));
}

// ---------------------------------------------------------------------------------------------
// Failures

struct FailureCase {
    const char* name;
    ConcreteHirProject project;
    // The text of the single diagnostic, or "compiled" for a project that must succeed.
    std::string failure;
};

std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases;
    const auto add = [&](const char* name, ConcreteHirProject project, std::string failure) {
        cases.push_back(FailureCase{name, std::move(project), std::move(failure)});
    };
    {
        std::vector<HirExpr> args;
        args.push_back(num(1));
        // The project has no functions at all. The diagnostic is at 3:7, the position of the call
        // expression.
        add("call without an instance",
            project_with({expr_stmt(ex(HirExprKind::Call{{}, SymbolId{12}, std::move(args), quarn_ast::CallConvention::Quarn},
                                       kI64, at(3, 7)))}),
            "E_VM_HIR_UNRESOLVED_INSTANCE at 3:7: concrete function instance is missing for symbol#12");
    }
    {
        // The reference asks for type argument kI8 while the project holds kU8 for the same
        // symbol. Finding the symbol is not enough; the type arguments must match too.
        ConcreteHirProject project = project_with(
            {expr_stmt(ex(HirExprKind::Function{{TypeId{kI8}}, SymbolId{12}}, kI64, at(3, 2)))});
        add_function(project, 12, {}, {}, {}, {TypeId{kU8}});  // another instance of the same generic
        add("function value of a missing generic instance", std::move(project),
            "E_VM_HIR_UNRESOLVED_INSTANCE at 3:2: concrete function instance is missing for symbol#12");
    }
    // Symbol 11 has no instance in this project either, but the report is that the address is
    // unsupported. The same holds for the task address below.
    add("interrupt address",
        project_with({expr_stmt(ex(HirExprKind::InterruptAddress{{}, SymbolId{11}, {}, 3}, kI64, at(4, 5)))}),
        "E_VM_HIR_UNSUPPORTED at 4:5: target address metadata is unavailable in VM bytecode");
    add("task address", project_with({expr_stmt(ex(HirExprKind::TaskAddress{{}, SymbolId{11}}, kI64, at(4, 6)))}),
        "E_VM_HIR_UNSUPPORTED at 4:6: target address metadata is unavailable in VM bytecode");
    add("break outside a loop", project_with({break_stmt(at(5, 2))}),
        "E_VM_HIR_INTERNAL at 5:2: break has no loop target");
    // The arm is something to unwind but not a loop, so the search for a loop target must pass
    // over it and fail.
    add("continue outside a loop, inside an arm",
        project_with({match_stmt(read_local(0), {arm({continue_stmt(at(5, 3))})})}),
        "E_VM_HIR_INTERNAL at 5:3: continue has no loop target");
    {
        ConcreteHirProject project = project_with({expr_stmt(closure_expr(0, {}, {}, {})),
                                                   expr_stmt(closure_expr(2, {}, {}, {}))});
        // Functions without an instance leave gaps in the closure ids: they compile.
        add("closure ids with a gap", std::move(project), "compiled");
    }
    // No closure 0 exists here, which is no error either: ids need be neither dense nor start at
    // zero.
    add("closure ids not starting at zero", project_with({expr_stmt(closure_expr(1, {}, {}, {}))}), "compiled");
    // The diagnostic points at the break inside the closure, 13:1, and not at the closure
    // expression at 12:9.
    add("a failing closure body fails the expression",
        project_with({expr_stmt(closure_expr(0, {}, {}, {break_stmt(at(13, 1))}))}),
        "E_VM_HIR_INTERNAL at 13:1: break has no loop target");
    add("a failing global initialiser",
        [] {
            ConcreteHirProject project = project_with();
            // The position reported is 2:9, that of the initialiser; the global's own 2:1 does not
            // appear.
            project.program.globals.push_back(
                global(30, ex(HirExprKind::TaskAddress{{}, SymbolId{11}}, kI64, at(2, 9)), at(2, 1)));
            return project;
        }(),
        "E_VM_HIR_UNSUPPORTED at 2:9: target address metadata is unavailable in VM bytecode");
    {
        // A failing function stops the compilation before later functions and the entry.
        ConcreteHirProject project = project_with({break_stmt(at(30, 1))});
        // The three bodies fail at 21:1, 22:1 and 30:1, and with different messages for the first,
        // so the text tells which of them was compiled first.
        add_function(project, 11, {continue_stmt(at(21, 1))});
        add_function(project, 12, {break_stmt(at(22, 1))});
        add("the first failing body wins", std::move(project), "E_VM_HIR_INTERNAL at 21:1: continue has no loop target");
    }
    // The operator's suffix needs the type of its left operand, so number 99 fails at the
    // operator, 3:3. The two constants carry the same number and raise nothing themselves.
    add("a binary operand type outside the type table",
        project_with({expr_stmt(bin(BinOp::Add, num(1, 99), num(2, 99), at(3, 3)))}),
        "E_VM_HIR_INTERNAL at 3:3: operand type#99 is outside the type table");
    return cases;
}

TEST(CompilerFailures, EachFailureIsOneDiagnostic) {
    for (FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, code, position and message together, so an additional
        // diagnostic or a shifted position would show.
        EXPECT_EQ(failure_of(c.project), c.failure);
    }
}

// ---------------------------------------------------------------------------------------------
// The body builder's own checks

struct BuilderFixture {
    // Must stay declared before context: members are initialised in order of declaration, and the
    // context is built from this project's contents.
    ConcreteHirProject project = project_with();
    compiler::LoweringContext context{project.program.program, project.program.functions, 1};
};

// The patch claims that instruction 0 is a JUMP_IF_FALSE while it is a CONST_BOOL. Finishing the
// body must refuse it instead of writing a target into the wrong instruction, and reports the
// position of that instruction, 7:3.
TEST(CompilerBodyBuilder, APatchMustFindItsOpcode) {
    BuilderFixture fixture;
    compiler::BodyBuilder builder(fixture.context, {});
    const compiler::Label target = builder.label();
    builder.emit(Op::ConstBool{true}, 7, 3);
    // The label is bound, so the failure can come only from the kind of the patch and not from a
    // missing target.
    builder.mark(target);
    builder.add_patch(compiler::Patch{compiler::PatchKind::JumpIfFalse, 0, 0, target});
    const auto finished = builder.finish(Op::Halt{});
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(quarn_hir::to_string(finished.error()), "E_VM_HIR_INTERNAL at 7:3: bytecode label patch kind mismatch");
}

// The dispatch is built without targets, so arm 0 does not exist. The opcode matches the patch
// this time, and the missing arm alone causes the same message.
TEST(CompilerBodyBuilder, AMatchPatchMustNameAnExistingArm) {
    BuilderFixture fixture;
    compiler::BodyBuilder builder(fixture.context, {});
    const compiler::Label target = builder.label();
    builder.emit(Op::MatchDispatch{}, 4, 4);
    builder.mark(target);
    builder.add_patch(compiler::Patch{compiler::PatchKind::MatchTarget, 0, 0, target});
    const auto finished = builder.finish(Op::Halt{});
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(quarn_hir::to_string(finished.error()), "E_VM_HIR_INTERNAL at 4:4: bytecode label patch kind mismatch");
}

TEST(CompilerBodyBuilder, AnUnboundLabelIsNotFinalized) {
    BuilderFixture fixture;
    compiler::BodyBuilder builder(fixture.context, {});
    // The label is created and used by the jump but never marked. The report is at 1:1, not at the
    // jump's 9:9, since it concerns the label and not an instruction.
    builder.emit_to(compiler::PatchKind::Jump, builder.label(), Op::Jump{}, 9, 9);
    const auto finished = builder.finish(Op::Halt{});
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(quarn_hir::to_string(finished.error()), "E_VM_HIR_INTERNAL at 1:1: bytecode label was not finalized");
}

TEST(CompilerBodyBuilder, LabelsBindOnceToTheNextIndex) {
    BuilderFixture fixture;
    compiler::BodyBuilder builder(fixture.context, {local(2)});
    // The one declared local has id 2, and slots run from 0 to the highest id, which makes three.
    EXPECT_EQ(builder.slots(), 3u);
    const compiler::Label back = builder.label();
    // Nothing has been emitted yet, so the label is bound to index 0 and the jump emitted later
    // prints as JUMP 0000. Marking it again would move a target already in use, hence the
    // logic_error.
    builder.mark(back);
    EXPECT_THROW(builder.mark(back), std::logic_error);
    builder.emit(Op::ConstUnit{}, 1, 1);
    builder.emit_to(compiler::PatchKind::Jump, back, Op::Jump{}, 1, 1);
    // finish adds the unit value and the given last instruction, so two emitted instructions
    // become four.
    const auto finished = builder.finish(Op::Return{});
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(lines_of(*finished), (Lines{"0000 CONST_UNIT", "0001 JUMP 0000", "0002 CONST_UNIT", "0003 RETURN"}));
}

// Lowering pushes an entry for the arm and another for the loop inside it, which breaks and
// returns read to know what to close. Both must be gone afterwards, or later exits would close a
// loop or an arm that has already ended.
TEST(CompilerBodyBuilder, LoopsAndArmsLeaveTheUnwindStackAsTheyFoundIt) {
    BuilderFixture fixture;
    compiler::BodyBuilder builder(fixture.context, {});
    ASSERT_TRUE(builder.lower_statement(match_stmt(read_local(0), {arm({for_stmt(1, ex(HirExprKind::List{}, kList), {})})}))
                    .has_value());
    EXPECT_TRUE(builder.unwind_stack().empty());
    builder.emit_unwind(0, 2, 2);  // nothing above height 0
    // The stack is empty, so height 1 lies above it. That is a mistake in the caller and throws,
    // whereas unwinding to the present height does nothing.
    EXPECT_THROW(builder.emit_unwind(1, 2, 2), std::logic_error);
}

}  // namespace
