// Dumps of whole hand-built trees against expected files in tests/data/ast. Set
// QUARN_UPDATE_GOLDEN=1 to rewrite the files after an intended change, then review the diff.
#include "quarn_ast/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

using namespace quarn_ast;

namespace {

// Rooting the path at the source tree means that update mode rewrites the files kept there,
// whatever the working directory is.
std::string data_path(const std::string& name) {
    return std::string(QUARN_SOURCE_DIR) + "/tests/data/ast/" + name;
}

// In update mode the actual text is written and nothing is compared, so the test passes whatever
// the dump holds. A failed ASSERT leaves only this function, so the caller still goes on to its
// next expected file.
void expect_matches_file(const std::string& actual, const std::string& name) {
    const std::string path = data_path(name);
    const char* update = std::getenv("QUARN_UPDATE_GOLDEN");
    // The null test must come first, since a std::string cannot be built from a null pointer. Only
    // the exact value "1" switches to writing; "0" or an empty value still compares.
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    // Binary mode compares line endings byte for byte, as they were written.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing expected file " << path;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "differs from " << path;
}

// These short builders keep the trees readable. The positions are set by hand and no parser is
// involved, so a change to one shows up in the expected files.
Span at(std::uint64_t line, std::uint64_t col) { return {line, col}; }
Expr id(const char* name, std::uint64_t line, std::uint64_t col) {
    return IdentExpr{name, {line, col}};
}
Expr num(std::int64_t v, std::uint64_t line, std::uint64_t col) {
    return IntLitExpr{v, {line, col}};
}

// Every statement variant at the top level.
Program statements_program() {
    // The order of the push_back calls is the order in the expected files, so moving or inserting
    // a statement changes both of them. The trees are only printed, so they need not be meaningful
    // programs: Pair declares a parameter B that no field uses.
    Program p;
    p.stmts.push_back(ComptimeStmt{{Stmt{ExprStmt{CallExpr{"emit", {StrLitExpr{"fn g():", at(2, 10)}}, at(2, 5)}}}}, at(1, 1)});
    p.stmts.push_back(ImportStmt{"std.io", "io", at(4, 1)});
    p.stmts.push_back(ImportStmt{"util", "u", at(5, 1)});
    p.stmts.push_back(LetStmt{true, "limit", InferredType{}, num(10, 6, 17), at(6, 5)});
    p.stmts.push_back(ConstStmt{false, "MASK", U32Type{}, num(255, 7, 18), at(7, 1)});
    // The two statics cover both states of the optional initial value: absent here, a string
    // literal in the next one.
    p.stmts.push_back(StaticStmt{false, true, "COUNTER", U64Type{}, std::nullopt, at(8, 1)});
    p.stmts.push_back(StaticStmt{true, false, "NAME", StrType{}, Expr{StrLitExpr{"q", at(9, 27)}}, at(9, 5)});
    p.stmts.push_back(StructDefStmt{true, true, Repr::CPacked, "Header", {},
                                    {StructField{"magic", ArrayType{U8Type{}, 4}, at(11, 5)},
                                     StructField{"len", U32Type{}, at(12, 5)}},
                                    at(10, 1)});
    p.stmts.push_back(StructDefStmt{false, false, Repr::Quarn, "Pair", {"A", "B"},
                                    {StructField{"a", NamedType{"A"}, at(14, 5)}}, at(13, 1)});
    // One variant carries a payload type and the other has an empty list, so both forms reach the
    // dump.
    p.stmts.push_back(EnumDefStmt{false, "Shape", {"T"},
                                  {EnumVariant{"Circle", {NamedType{"T"}}, at(16, 5)},
                                   EnumVariant{"Empty", {}, at(17, 5)}},
                                  at(15, 1)});

    // This is the one function here with an interrupt class; the others leave that field empty.
    FnDefStmt handler{false, FunctionKind::Normal, InterruptClass::ErrorCodeCpl3Transition,
                      CallConvention::Quarn, "on_fault", {}, {Param{"code", U64Type{}, at(18, 40)}},
                      UnitType{}, {}, at(18, 1)};
    p.stmts.push_back(handler);

    FnDefStmt ext{true, FunctionKind::Normal, std::nullopt, CallConvention::C, "write", {},
                  {Param{"fd", I32Type{}, at(19, 21)}, Param{"buf", PointerType{U8Type{}}, at(19, 30)}},
                  UsizeType{}, {}, at(19, 5)};
    p.stmts.push_back(ext);

    // Nested blocks are built from the inside out: the loop body first, then the function body
    // that holds the loop, then the function itself. The expected order comes from the tree, not
    // from the order of construction.
    std::vector<Stmt> loop_body;
    loop_body.push_back(IfStmt{BinaryExpr{id("i", 23, 12), BinOp::EqEq, num(3, 23, 17), at(23, 14)},
                               {Stmt{BreakStmt{at(24, 13)}}}, std::nullopt, at(23, 9)});
    // The else branch is present but empty here, while the `if` before it has none. The two are
    // different values of the optional.
    loop_body.push_back(IfStmt{id("skip", 25, 12), {Stmt{ContinueStmt{at(26, 13)}}},
                               std::vector<Stmt>{}, at(25, 9)});
    loop_body.push_back(AssignStmt{"total", BinaryExpr{id("total", 27, 17), BinOp::Add, id("i", 27, 25), at(27, 23)}, at(27, 9)});
    // A store takes an expression as its target, here xs[i], whereas the assignment above names a
    // variable by its text.
    loop_body.push_back(StoreStmt{IndexExpr{id("xs", 28, 9), id("i", 28, 12), at(28, 11)}, num(0, 28, 17), at(28, 11)});

    std::vector<Stmt> body;
    body.push_back(LetStmt{false, "total", IntType{}, num(0, 21, 20), at(21, 5)});
    body.push_back(ForStmt{"i", CallExpr{"range", {num(0, 22, 20), id("n", 22, 23)}, at(22, 14)}, loop_body, at(22, 5)});
    body.push_back(WhileStmt{BoolLitExpr{false, at(29, 11)}, {}, at(29, 5)});
    body.push_back(DeferStmt{{Capture{CaptureMode::BorrowMut, "total", at(30, 12)}, Capture{CaptureMode::Move, "xs", at(30, 30)}},
                             {Stmt{ExprStmt{MemberCallExpr{id("io", 31, 9), "print", {id("total", 31, 18)}, at(31, 11)}}}},
                             at(30, 5)});
    // The arms cover both pattern forms, a variant that binds a name and a wildcard, and their
    // bodies cover return with and without a value.
    body.push_back(MatchStmt{MatchMode::BorrowMut, id("shape", 32, 21),
                             {MatchArm{VariantPattern{"Shape.Circle", {"r"}, at(33, 14)},
                                       {Stmt{ReturnStmt{id("r", 34, 20), at(34, 13)}}}, at(33, 9)},
                              MatchArm{WildcardPattern{at(35, 14)}, {Stmt{ReturnStmt{std::nullopt, at(36, 13)}}}, at(35, 9)}},
                             at(32, 5)});
    body.push_back(ReturnStmt{id("total", 37, 12), at(37, 5)});
    p.stmts.push_back(FnDefStmt{false, FunctionKind::Normal, std::nullopt, CallConvention::Quarn, "sum", {"T"},
                                {Param{"xs", ListType{NamedType{"T"}}, at(20, 12)}, Param{"n", IntType{}, at(20, 25)}},
                                IntType{}, body, at(20, 1)});
    // A drop function with an inferred return type, in contrast to the normal functions above,
    // which state theirs.
    p.stmts.push_back(FnDefStmt{false, FunctionKind::Drop, std::nullopt, CallConvention::Quarn, "drop_pair", {},
                                {Param{"p", NamedType{"Pair"}, at(38, 19)}}, InferredType{}, {}, at(38, 1)});
    p.stmts.push_back(ExprStmt{UnitLitExpr{at(39, 1)}});
    return p;
}

// Every expression variant, each as the value of one `let`.
Program expressions_program() {
    std::vector<Expr> exprs;
    exprs.push_back(UnitLitExpr{at(1, 9)});
    // The sign is part of the literal's value; no unary minus node surrounds it.
    exprs.push_back(IntLitExpr{-42, at(2, 9)});
    // A small value with an exponent, and 1.0 in the bitcast below, let the expected files fix how
    // floats are written.
    exprs.push_back(FloatLitExpr{2.5e-7, at(3, 9)});
    exprs.push_back(BoolLitExpr{true, at(4, 9)});
    // A tab, double quotes and a no-break space (U+00A0) let the expected files fix which
    // characters are escaped in strings.
    exprs.push_back(StrLitExpr{"tab\there \"q\" \u00a0", at(5, 9)});
    // 0 and 255 are the limits of a byte, and 10 is a line feed.
    exprs.push_back(BytesLitExpr{{0, 10, 255}, at(6, 9)});
    // The interpolated part is held as source text, not as an expression node. The last literal is
    // a real line feed, which the one-line form may not print as such.
    exprs.push_back(FStrExpr{{FStrLiteral{"x = "}, FStrInterp{"x + 1"}, FStrLiteral{"\n"}}, at(7, 9)});
    exprs.push_back(NullLitExpr{at(8, 9)});
    exprs.push_back(IdentExpr{"name", at(9, 9)});
    exprs.push_back(ListExpr{{num(1, 10, 10), num(2, 10, 13)}, at(10, 9)});
    exprs.push_back(BinaryExpr{num(1, 11, 9), BinOp::Shl, num(4, 11, 14), at(11, 11)});
    exprs.push_back(UnaryExpr{UnaryOp::Deref, id("p", 12, 10), at(12, 9)});
    exprs.push_back(CallExpr{"f", {}, at(13, 9)});
    exprs.push_back(IndexExpr{id("xs", 14, 9), num(0, 14, 12), at(14, 11)});
    exprs.push_back(MemberExpr{id("pt", 15, 9), "x", at(15, 11)});
    exprs.push_back(MemberCallExpr{id("v", 16, 9), "push", {num(1, 16, 16)}, at(16, 10)});
    exprs.push_back(GenericApplyExpr{id("make", 17, 9), {IntType{}, GenericType{"Map", {StrType{}, BoolType{}}}}, at(17, 9)});
    // Positional and named arguments are kept in separate lists, and a named one has a position of
    // its own besides that of its value.
    exprs.push_back(InvokeExpr{id("g", 18, 9), {num(1, 18, 11)}, {NamedArgument{"mode", StrLitExpr{"r", at(18, 19)}, at(18, 14)}}, at(18, 9)});
    exprs.push_back(BorrowExpr{true, id("buf", 19, 20), at(19, 9)});
    exprs.push_back(TryExpr{CallExpr{"open", {}, at(20, 9)}, at(20, 9)});
    exprs.push_back(DropExpr{id("h", 21, 14), at(21, 9)});
    exprs.push_back(ClosureExpr{{Capture{CaptureMode::Borrow, "k", at(22, 13)}},
                                {Param{"a", IntType{}, at(22, 17)}},
                                BoolType{},
                                {Stmt{ReturnStmt{BinaryExpr{id("a", 23, 16), BinOp::GtEq, id("k", 23, 21), at(23, 18)}, at(23, 9)}}},
                                at(22, 9)});
    exprs.push_back(CastExpr{num(300, 24, 9), U8Type{}, at(24, 13)});
    exprs.push_back(BitcastExpr{FloatLitExpr{1.0, at(25, 9)}, U64Type{}, at(25, 13)});

    Program p;
    std::uint64_t line = 1;
    for (auto& e : exprs) {
        p.stmts.push_back(LetStmt{false, "v", InferredType{}, std::move(e), at(line++, 1)});
    }
    return p;
}

// Every type annotation variant, each as the type of one `let`.
Program types_program() {
    const std::vector<TypeAnnotation> types = {
        UnitType{}, IntType{}, I8Type{}, U8Type{}, I16Type{}, U16Type{}, I32Type{}, U32Type{},
        I64Type{}, U64Type{}, UsizeType{}, FloatType{}, F32Type{}, F64Type{}, BoolType{},
        StrType{}, BytesType{}, BufferType{}, ListType{IntType{}}, PointerType{U8Type{}},
        ConstPointerType{U8Type{}}, SliceType{I32Type{}}, MutSliceType{I32Type{}},
        BorrowType{false, StrType{}}, StringViewType{}, ArrayType{U8Type{}, 4294967295u},
        NamedType{"std.io.File"}, GenericType{"Map", {StrType{}, ListType{IntType{}}}},
        FunctionType{CallConvention::C, {PointerType{U8Type{}}, UsizeType{}}, UnitType{}},
        ClosureType{{}, BoolType{}}, InferredType{},
    };
    Program p;
    std::uint64_t line = 1;
    for (const auto& t : types) {
        // The counter is read twice here, so it is raised in a separate statement; two increments
        // inside the call would skip lines.
        p.stmts.push_back(LetStmt{false, "t", t, NullLitExpr{at(line, 20)}, at(line, 1)});
        ++line;
    }
    return p;
}

}  // namespace

// Each program is checked in both the multi-line and the one-line form. The added line feed is
// part of the expected file, in update mode as well.
TEST(GoldenDump, Statements) {
    const Program p = statements_program();
    expect_matches_file(dump(p) + "\n", "statements.dump");
    expect_matches_file(debug_text(p) + "\n", "statements.debug");
}

TEST(GoldenDump, Expressions) {
    const Program p = expressions_program();
    expect_matches_file(dump(p) + "\n", "expressions.dump");
    expect_matches_file(debug_text(p) + "\n", "expressions.debug");
}

TEST(GoldenDump, Types) {
    const Program p = types_program();
    expect_matches_file(dump(p) + "\n", "types.dump");
    expect_matches_file(debug_text(p) + "\n", "types.debug");
}

// The one-line form is the dump with its layout removed: same tokens in the same order.
TEST(GoldenDump, DebugTextIsTheDumpOnOneLine) {
    for (const Program& p : {statements_program(), expressions_program(), types_program()}) {
        const std::string one = debug_text(p);
        // The programs contain a string part with a line feed in it, so this also requires such
        // characters to be escaped.
        EXPECT_EQ(one.find('\n'), std::string::npos);
        std::string squeezed;
        // The dump comes first and is stored; the one-line form comes second and is compared with
        // it.
        for (const std::string& text : {dump(p), one}) {
            std::string s;
            for (char c : text) {
                // Commas are dropped along with the blanks, so differences in them do not count.
                // Blanks inside string literals vanish too, but from both texts alike.
                if (c != ' ' && c != '\n' && c != ',') {
                    s += c;
                }
            }
            if (squeezed.empty()) {
                squeezed = s;
            } else {
                EXPECT_EQ(s, squeezed);
            }
        }
    }
}

// A copy is independent of its source: destroying the source leaves the copy's dump unchanged.
TEST(DeepCopy, SurvivesDestructionOfSource) {
    for (auto make : {statements_program, expressions_program, types_program}) {
        // Holding the source by pointer lets the test destroy it at a chosen point while the
        // copies live on.
        auto source = std::make_unique<Program>(make());
        const std::string before = dump(*source);
        Program copy = clone(*source);
        Program assigned;
        // Assignment to an existing program is checked apart from clone(), because it is a
        // different copying path.
        assigned = *source;
        // The reset must come before the comparisons, and `before` must be taken ahead of it: a
        // node still shared with the source would now be gone when the copies are dumped.
        source.reset();
        EXPECT_EQ(dump(copy), before);
        EXPECT_EQ(dump(assigned), before);
    }
}
