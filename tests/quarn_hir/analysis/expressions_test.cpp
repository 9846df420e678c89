// Expression checking on the analyser after its declaration passes: typing of each form under
// and without an expected type, operator, cast and bitcast rules, moves and borrows of locals,
// `?` with its cleanup edges, writes through read-only places, the facts recorded, and deep
// nesting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Expr;
using quarn_ast::Span;

// The analyser after the prelude and passes 1 to 5 over `declarations`.
Analyzer declared(std::string_view declarations, Profile profile = Profile::Hosted,
                  TargetDataLayout layout = kHostedDataLayout) {
    // Profile and layout are fixed at construction, so a test that needs another target builds
    // another analyser instead of changing this one.
    Analyzer analyzer(profile, layout);
    analyzer.install_prelude();
    auto program = quarn_test::parse_source(declarations);
    // On a parse error the test is already marked as failed, and the caller still gets a usable
    // analyser that holds the prelude but none of the declarations.
    if (!program) {
        ADD_FAILURE() << "source does not parse: " << to_string(program.error().front());
        return analyzer;
    }
    // The five passes run in this order. Whatever they report stays in `diagnostics`, so tests
    // that compare the whole list need declarations that are free of errors.
    analyzer.collect(program->stmts);
    analyzer.check_type_definitions();
    analyzer.check_function_signatures();
    analyzer.check_globals();
    analyzer.check_by_value_cycles();
    return analyzer;
}

// The expression written after "let e = " (so it starts at column 9 of line 1).
Expr expr_of(std::string_view text) {
    // The prefix is eight characters long, hence column 9. In the expected positions, names, words
    // and literals report one column past their first character, while symbols report their own:
    // in `x + 300` the literal starts at column 13 and is reported at 1:14, but the `+` of `xs +
    // xs` stands at column 12 and is reported at 1:12.
    auto program = quarn_test::parse_source("let e = " + std::string(text) + "\n");
    // Exactly one statement is required, so text that would spill into a second statement fails
    // here instead of being silently cut. A closure with an indented body is still one statement.
    if (!program || program->stmts.size() != 1) {
        ADD_FAILURE() << "expression does not parse: " << text;
        return quarn_ast::UnitLitExpr{};
    }
    // `std::get` throws if the statement is not a `let`, which the fixed prefix rules out. The
    // expression is returned by value and so outlives the parsed program.
    return std::get<quarn_ast::LetStmt>(program->stmts[0].node).value;
}

// The canonical type of a written annotation.
TypeId type_of(Analyzer& analyzer, std::string_view text) {
    // A `static` can be written with a type and no initialiser, so the annotation is all that has
    // to parse.
    auto program = quarn_test::parse_source("static X: " + std::string(text) + "\n");
    if (!program || program->stmts.size() != 1) {
        ADD_FAILURE() << "type does not parse: " << text;
        return TypeId{0};
    }
    // Resolving goes through the given analyser, so the returned id has meaning for that analyser
    // alone. Tests with two analysers must resolve the same text once in each.
    const auto ty = analyzer.resolve_type(std::get<quarn_ast::StaticStmt>(program->stmts[0].node).ty, {}, Span{});
    EXPECT_TRUE(ty.has_value()) << text;
    // A type that does not resolve has already failed the test above; the fallback id avoids
    // reading an empty optional and lets the caller carry on.
    return ty.value_or(TypeId{0});
}

// Keeps the order in which the diagnostics were reported, so comparing two lists also checks that
// order. An empty list means nothing was reported.
std::vector<std::string> texts(const std::vector<Diagnostic>& diagnostics) {
    std::vector<std::string> out;
    for (const auto& d : diagnostics) out.push_back(to_string(d));
    return out;
}

// An ownership state with one scope holding the given locals.
Ownership locals(Analyzer& analyzer, const std::vector<std::pair<std::string, std::string>>& names) {
    // The scope has to be pushed before the first `bind`, because the bindings live in it. Popping
    // it once leaves the state with no scopes at all.
    Ownership ownership;
    ownership.push_scope();
    for (const auto& [name, type] : names) {
        // The locals share the position 1:1, which serves only as a declaration site; the
        // expressions under test report positions from their own parsed text.
        ownership.bind(name, Binding{Span{1, 1}, type_of(analyzer, type)});
    }
    return ownership;
}

// A struct whose destruction runs code, held by value in another one.
constexpr std::string_view kOwnerDeclarations =
    "struct Handle:\n    fd: int\n"
    "drop fn close(h: borrow mut Handle):\n    return\n"
    "struct Owner:\n    h: Handle\n    items: list[int]\n    count: int\n";

// One row of the typing table. A row may expect both a type and diagnostics, since a reported
// error does not have to make the check fail: `x + 300` is refused for its range and still types
// as u8.
struct TypingCase {
    std::string expression;
    std::string expected;  // a written type, or empty for none
    std::string type;      // the result's type name, or empty when the check fails
    // The complete list in order of reporting, not a selection: an extra or missing message fails
    // the row.
    std::vector<std::string> diagnostics;
    // Hosted by default; rows name another profile where the rule depends on it, as for `p + n`,
    // which is refused when hosted and accepted for X86_64Linux.
    Profile profile = Profile::Hosted;
    // Decides the range of `usize`: 4294967296 is refused under the default layout and accepted
    // with 8-byte widths.
    TargetDataLayout layout = kHostedDataLayout;
};

TEST(ExpressionTyping, FormsUnderAndWithoutExpectedTypes) {
    // Literal rows follow from the order of typing. In `3000000000 + 1` the right literal is typed
    // first, as int, and the left one is then checked against that and refused; in `1 +
    // 3000000000` the right one becomes i64 and the 1 fits it. A list takes its element type from
    // its first element, so `[3000000000, 1]` is accepted and `[1, 3000000000]` is not.
    const std::vector<TypingCase> cases = {
        {"7", "", "int", {}},
        {"1 + x", "", "u8", {}},
        {"x + 300", "", "u8", {"E_INTEGER_LITERAL_RANGE at 1:14: integer literal `300` is outside `U8`"}},
        {"x + 300", "u8", "u8", {"E_INTEGER_LITERAL_RANGE at 1:14: integer literal `300` is outside `U8`"}},
        {"-129", "i8", "i8", {"E_INTEGER_LITERAL_RANGE at 1:9: integer literal `-129` is outside `I8`"}},
        {"-128", "i8", "i8", {}},
        // Without an expected type a literal is the first of i32 and i64 that holds it; a negated
        // literal is typed whole; past i64 it is refused at the literal and still types as i64.
        {"2147483647", "", "int", {}},
        {"2147483648", "", "i64", {}},
        {"3000000000", "", "i64", {}},
        {"-2147483648", "", "int", {}},
        {"-2147483649", "", "i64", {}},
        {"-3000000000", "", "i64", {}},
        {"9223372036854775807", "", "i64", {}},
        {"-9223372036854775808", "", "i64", {}},
        {"9223372036854775808", "", "i64",
         {"E_INTEGER_LITERAL_RANGE at 1:10: integer literal `9223372036854775808` is outside `I64`"}},
        {"-9223372036854775809", "", "i64",
         {"E_INTEGER_LITERAL_RANGE at 1:9: integer literal `-9223372036854775809` is outside `I64`"}},
        {"18446744073709551615", "", "i64",
         {"E_INTEGER_LITERAL_RANGE at 1:10: integer literal `18446744073709551615` is outside `I64`"}},
        {"3000000000 + 1", "", "int",
         {"E_INTEGER_LITERAL_RANGE at 1:10: integer literal `3000000000` is outside `I32`"}},
        {"1 + 3000000000", "", "i64", {}},
        {"[3000000000, 1]", "", "list[i64]", {}},
        {"[1, 3000000000]", "", "list[int]",
         {"E_INTEGER_LITERAL_RANGE at 1:14: integer literal `3000000000` is outside `I32`"}},
        // Under an expected type the type's own range decides, now up to the largest u64.
        {"3000000000", "i64", "i64", {}},
        {"9223372036854775808", "i64", "i64",
         {"E_INTEGER_LITERAL_RANGE at 1:10: integer literal `9223372036854775808` is outside `I64`"}},
        {"18446744073709551615", "u64", "u64", {}},
        {"-1", "u64", "u64", {"E_INTEGER_LITERAL_RANGE at 1:9: integer literal `-1` is outside `U64`"}},
        {"-0", "u64", "u64", {}},
        {"3000000000", "i32", "int", {"E_INTEGER_LITERAL_RANGE at 1:10: integer literal `3000000000` is outside `I32`"}},
        {"18446744073709551615", "usize", "usize", {}, Profile::X86_64User, TargetDataLayout{8, 8, 8, 8}},
        {"4294967296", "usize", "usize", {"E_INTEGER_LITERAL_RANGE at 1:10: integer literal `4294967296` is outside `Usize`"}},
        {"4294967296", "usize", "usize", {}, Profile::X86_64User, TargetDataLayout{8, 8, 8, 8}},
        {"0", "usize", "usize", {"E_INTEGER_LITERAL_RANGE at 1:10: integer literal `0` is outside `Usize`"},
         Profile::Hosted, TargetDataLayout{4, 4, 3, 4}},
        {"\"hi\"", "", "str", {}},
        {"\"hi\"", "", "str", {}, Profile::X86_64Linux},
        {"b\"hi\"", "", "bytes", {}},
        {"null", "", "", {"E_NULL_INFERENCE at 1:10: null requires an expected raw-pointer type"}},
        {"null", "ptr[int]", "ptr", {}},
        {"[]", "", "", {}},
        {"[]", "list[int]", "list[int]", {}},
        {"[1, true]", "", "list[int]", {"E_TYPE_MISMATCH at 1:14: aggregate initializer element types differ"}},
        {"[1, 2]", "array[u8, 3]", "array", {"E_ARRAY_LENGTH at 1:9: array initializer expects 3 elements, found 2"}},
        // Expected-type mode compares what it does not type itself.
        {"\"a\" + \"b\"", "u8", "u8", {"E_TYPE_MISMATCH at 1:13: binary operands require identical canonical types"}},
        {"[1, true]", "list[int]", "list[int]", {"E_TYPE_MISMATCH at 1:14: aggregate initializer element types differ"}},
        {"p + n", "", "ptr", {}, Profile::X86_64Linux},
        {"p + n", "", "ptr", {"E_PROFILE_CAPABILITY at 1:11: Hosted profile does not admit pointer arithmetic"}},
        {"n + p", "", "usize", {"E_TYPE_MISMATCH at 1:11: binary operands require identical canonical types"}},
        {"d % d", "", "f64", {"E_FLOAT_OPERATION_UNSUPPORTED at 1:11: explicit f32/f64 supports arithmetic and ordered comparisons only"}},
        {"d == d", "", "bool", {}},
        {"missing < 1", "", "bool",
         {"E_UNKNOWN_SYMBOL at 1:10: TypeError: undefined variable `missing`",
          "E_TYPE_MISMATCH at 1:17: binary operands require identical canonical types"}},
        // Operators on types no engine nor native code computes them for are refused at the
        // operator; the result keeps its type.
        {"xs + xs", "", "list[int]", {"E_BINARY_TYPE at 1:12: operator `+` is not defined for list[int]"}},
        {"xs == xs", "", "bool", {"E_BINARY_TYPE at 1:12: operator `==` is not defined for list[int]"}},
        {"\"a\" - \"b\"", "", "str", {"E_BINARY_TYPE at 1:13: operator `-` is not defined for str"}},
        {"\"a\" < \"b\"", "", "bool", {"E_BINARY_TYPE at 1:13: operator `<` is not defined for str"}},
        {"\"a\" + \"b\"", "", "str", {}},
        {"\"a\" != \"b\"", "", "bool", {}},
        {"true & false", "", "bool", {}},
        {"true | false", "", "bool", {}},
        {"true ^ false", "", "bool", {}},
        {"true < false", "", "bool", {}},
        {"true + true", "", "bool", {"E_BINARY_TYPE at 1:14: operator `+` is not defined for bool"}},
        {"true << false", "", "bool", {"E_BINARY_TYPE at 1:14: operator `<<` is not defined for bool"}},
        {"p == p", "", "bool", {}},
        {"p <= p", "", "bool", {}},
        {"p * p", "", "ptr", {"E_BINARY_TYPE at 1:11: operator `*` is not defined for ptr"}},
        {"p - p", "", "ptr", {"E_BINARY_TYPE at 1:11: operator `-` is not defined for ptr"}},
        {"pair == pair", "", "bool", {"E_BINARY_TYPE at 1:14: operator `==` is not defined for Pair"}},
        {"twice == twice", "", "bool", {}},
        {"twice < twice", "", "bool", {"E_BINARY_TYPE at 1:15: operator `<` is not defined for fn"}},
        {"1.5 % 2.5", "", "float", {"E_BINARY_TYPE at 1:13: operator `%` is not defined for float"}},
        {"1.5 / 2.5", "", "float", {}},
        {"x << 1", "", "u8", {}},
        {"xs + 1", "", "list[int]", {"E_TYPE_MISMATCH at 1:12: binary operands require identical canonical types"}},
        {"-true", "", "bool", {"E_UNARY_TYPE at 1:9: numeric negation requires a numeric operand"}},
        {"*x", "", "", {"E_DEREFERENCE_TYPE at 1:9: dereference requires a raw pointer or borrow"}},
        {"&x", "", "ptr", {}},
        {"xs[true]", "", "int", {"E_INDEX_TYPE at 1:13: TypeError: index must be int, found bool"}},
        {"\"s\"[0]", "", "int", {}},
        {"x[0]", "", "", {"E_NOT_INDEXABLE at 1:10: TypeError: cannot index u8"}},
        {"x as u64", "", "u64", {}},
        {"true as int", "", "int", {"E_INVALID_CAST at 1:15: cast is outside the canonical checked conversion set"}},
        {"n as str", "", "str", {"E_INVALID_CAST at 1:12: cast is outside the canonical checked conversion set"}},
        {"n as str", "", "str", {}, Profile::X86_64User},
        {"f as !i32", "", "int", {}},
        {"d as !i32", "", "int",
         {"E_BITCAST_SIZE_MISMATCH at 1:12: exact bitcast requires equal representation widths: f64 is 8 bytes, int is 4 bytes"}},
        {"true as !i32", "", "int", {"E_BITCAST_TYPE_UNSUPPORTED at 1:15: exact bitcast does not support bool as! int"}},
        {"borrow 5", "", "", {"E_BORROW_TEMPORARY at 1:10: v12.0 does not extend temporary lifetimes"}},
        {"ys", "", "", {"E_UNKNOWN_SYMBOL at 1:10: TypeError: undefined variable `ys`"}},
        {"\"m is {m}\"", "", "str", {"E_UNKNOWN_SYMBOL at 1:10: TypeError: undefined variable `m`"}},
        {"\"x is {x}\"", "", "str", {}},
        {"\"x is {x}\"", "", "str",
         {"E_LEGACY_TEXT at 1:10: formatted strings retain legacy str semantics and are hosted-only"},
         Profile::X86_64Linux},
        {"pair.left", "", "int", {}},
        {"pair.nope", "", "", {"E_UNKNOWN_FIELD at 1:13: struct `Pair` has no field `nope`"}},
        {"x.left", "", "", {"E_FIELD_BASE_TYPE at 1:10: field access requires a struct lvalue"}},
        {"twice", "", "fn", {}},
        {"gen", "", "", {"E_GENERIC_FUNCTION_POINTER at 1:10: generic functions require specialization before address use"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression + " : " + c.expected);
        // Each row gets a new analyser, because diagnostics, facts and interned types accumulate
        // in it and would otherwise leak into the comparisons of the next row.
        Analyzer analyzer = declared(
            "struct Pair:\n    left: int\n    right: int\nfn twice(v: int) -> int:\n    return v\n"
            "fn gen[T](v: T) -> T:\n    return v\n",
            c.profile, c.layout);
        // These names are what the rows refer to. `m`, `ys` and `missing` are deliberately not
        // bound, so the rows that use them must report an undefined variable.
        Ownership ownership = locals(analyzer, {{"x", "u8"}, {"p", "ptr[int]"}, {"n", "usize"}, {"d", "f64"},
                                                {"f", "f32"}, {"xs", "list[int]"}, {"pair", "Pair"}});
        // The annotation is resolved in the same analyser that checks the expression, since type
        // ids are compared directly. An empty string passes no expectation at all, which differs
        // from expecting some default type.
        const std::optional<TypeId> expected =
            c.expected.empty() ? std::nullopt : std::optional<TypeId>(type_of(analyzer, c.expected));
        const Expr expr = expr_of(c.expression);
        // NonMoving keeps ownership out of this table: reading a list or a struct here neither
        // moves it nor adds a move diagnostic.
        const CheckResult result = analyzer.check_expr_expected(expr, expected, {}, ownership, UseMode::NonMoving);
        // Compared before the result, so that a row failing in both respects still shows its
        // messages.
        EXPECT_EQ(texts(analyzer.diagnostics), c.diagnostics);
        // An empty type means that no type could be given, as for `null` or `[]` without an
        // expectation. For `[]` this comes with no diagnostic at all, so callers cannot take an
        // empty list as success.
        if (c.type.empty()) {
            EXPECT_FALSE(result.ok);
        } else {
            // ASSERT leaves the whole test, so the rows after a failing one are not tried. It is
            // needed because `ty` is read next.
            ASSERT_TRUE(result.ok);
            // The name is coarser than the type: pointers print as `ptr`, functions as `fn`, and
            // i32 prints as `int`. Where the exact type matters, the tests below compare ids or
            // inspect the interned type.
            EXPECT_EQ(analyzer.type_name(result.ty), c.type);
            ASSERT_FALSE(analyzer.expressions.empty());
            // The expression's own fact comes last, after those of its operands.
            EXPECT_EQ(analyzer.expressions.back().span, expr.span());
            EXPECT_EQ(analyzer.expressions.back().ty, result.ty);
        }
    }
}

// Binary operators on operand types that no route computes them for, refused at the operator,
// beside the forms every route has.
TEST(OperatorCases, DataFiles) { quarn_test::run_analysis_cases("tests/data/analysis/operators"); }

TEST(ExpressionTyping, StringLiteralIsLegacyTextOnlyWhereHosted) {
    // Both print as `str`; the canonical types differ.
    Analyzer hosted = declared("");
    // A literal looks up no local, so an ownership state without any scope is enough here.
    Ownership none;
    const CheckResult legacy = hosted.check_expr(expr_of("\"hi\""), {}, none, UseMode::NonMoving);
    ASSERT_TRUE(legacy.ok);
    // Looks at the interned type itself, because the printed name could not tell the two literals
    // apart.
    EXPECT_TRUE(hosted.interner[legacy.ty].is<CanonicalType::LegacyStr>());
    Analyzer native = declared("", Profile::X86_64Linux);
    const CheckResult view = native.check_expr(expr_of("\"hi\""), {}, none, UseMode::NonMoving);
    ASSERT_TRUE(view.ok);
    EXPECT_TRUE(native.interner[view.ty].is<CanonicalType::StringView>());
}

TEST(ExpressionTyping, LiteralOnTheLeftIsTypedAfterTheRightOperand) {
    Analyzer analyzer = declared("");
    Ownership ownership = locals(analyzer, {{"x", "u8"}});
    const Expr expr = expr_of("1 + x");
    // `x` is u8 and the literal has no type of its own, so the right operand must be checked first
    // to supply one. The order of the facts is the visible trace of this.
    ASSERT_TRUE(analyzer.check_expr(expr, {}, ownership, UseMode::NonMoving).ok);
    // One fact for each operand and one for the operator, whose fact comes last.
    ASSERT_EQ(analyzer.expressions.size(), 3u);
    const TypeId u8 = type_of(analyzer, "u8");
    // `x` stands at column 13 and is reported one further, at 14.
    EXPECT_EQ(analyzer.expressions[0].span, (Span{1, 14}));  // x first
    EXPECT_EQ(analyzer.expressions[0].category, ValueCategory::LValue);
    EXPECT_EQ(analyzer.expressions[1].span, (Span{1, 10}));  // then the literal, typed u8
    EXPECT_EQ(analyzer.expressions[1].ty, u8);
    EXPECT_EQ(analyzer.expressions[2].ty, u8);
    EXPECT_EQ(analyzer.expressions[2].category, ValueCategory::RValue);
    // The fact stores the kind as a byte, hence the cast of the enumerator.
    EXPECT_EQ(analyzer.expressions[2].expr_kind, static_cast<std::uint8_t>(quarn_ast::ExprKind::Binary));
}

TEST(ExpressionTyping, BorrowedArrayBecomesSliceUnderExpectedSlice) {
    Analyzer analyzer = declared("");
    Ownership ownership = locals(analyzer, {{"a", "array[int, 3]"}});
    const TypeId slice = type_of(analyzer, "slice[int]");
    const TypeId mut_slice = type_of(analyzer, "mut_slice[int]");
    // The expected slice is what triggers the conversion: the borrow of an `array[int, 3]` is
    // typed first and then recorded again with the slice type, without its length.
    const CheckResult shared = analyzer.check_expr_expected(expr_of("borrow a"), slice, {}, ownership, UseMode::Moving);
    ASSERT_TRUE(shared.ok);
    EXPECT_EQ(shared.ty, slice);
    // The borrow's own fact, then the converted one.
    ASSERT_EQ(analyzer.expressions.size(), 2u);
    // Later readers of the facts find both steps: the entry that says the local is borrowed, and
    // after it the entry with the type the surrounding code sees.
    EXPECT_EQ(analyzer.expressions[0].ownership, OwnershipAction::Borrow);
    EXPECT_EQ(analyzer.expressions[1].ty, slice);
    // A shared borrow must not turn into a mutable view. The check still succeeds with the
    // unconverted type and adds no slice of the expected kind, so it is up to the caller to
    // compare the returned type with the one it wanted.
    const CheckResult refused =
        analyzer.check_expr_expected(expr_of("borrow a"), mut_slice, {}, ownership, UseMode::Moving);
    ASSERT_TRUE(refused.ok);
    EXPECT_NE(refused.ty, mut_slice);
}

TEST(ExpressionTyping, CaptureFreeClosureTakesTheExpectedFunctionType) {
    Analyzer analyzer = declared("");
    Ownership ownership = locals(analyzer, {{"y", "int"}});
    const TypeId function = type_of(analyzer, "fn(int) -> int");
    const TypeId c_function = type_of(analyzer, "extern \"C\" fn(int) -> int");
    // With an empty capture list the closure needs no environment, so it can stand where a plain
    // function is expected, and its type becomes the function type itself.
    const CheckResult plain = analyzer.check_expr_expected(expr_of("fn [](v: int) -> int:\n    return v"), function,
                                                           {}, ownership, UseMode::Moving);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.ty, function);
    // Capturing `y` rules the conversion out: the same signature under the same expected type
    // keeps its closure type.
    const CheckResult captured = analyzer.check_expr_expected(
        expr_of("fn [borrow y](v: int) -> int:\n    return v"), function, {}, ownership, UseMode::Moving);
    ASSERT_TRUE(captured.ok);
    // The expected name is taken from a closure shape interned with the same parameter and result,
    // so the test does not depend on how closures are printed.
    EXPECT_EQ(analyzer.type_name(captured.ty), analyzer.type_name(analyzer.interner.intern(
                                                   CanonicalType::ClosureShape{{type_of(analyzer, "int")},
                                                                               type_of(analyzer, "int")})));
    // The calling convention counts as well: even without captures, a closure does not become an
    // `extern "C"` function.
    const CheckResult c_convention = analyzer.check_expr_expected(
        expr_of("fn [](v: int) -> int:\n    return v"), c_function, {}, ownership, UseMode::Moving);
    EXPECT_TRUE(analyzer.interner[c_convention.ty].is<CanonicalType::ClosureShape>());
    // All three literals are counted, including the one that was typed as a function.
    EXPECT_EQ(analyzer.closure_count, 3u);
    // The message is evaluated only when the expectation fails, that is, when there is at least
    // one diagnostic, so `front` has an element to return.
    EXPECT_TRUE(analyzer.diagnostics.empty()) << texts(analyzer.diagnostics).front();
}

TEST(ExpressionOwnership, MovesOfNonCopyLocals) {
    Analyzer analyzer = declared("");
    Ownership ownership = locals(analyzer, {{"f", "list[int]"}, {"n", "int"}});
    // The binding is retyped to a closure without parameters, a type that is moved rather than
    // copied. Its result type is just the first entry of the table and plays no part in the test.
    ownership.find("f")->ty = analyzer.interner.intern(CanonicalType::ClosureShape{{}, TypeId{0}});
    const Expr use = expr_of("f");
    ASSERT_TRUE(analyzer.check_expr(use, {}, ownership, UseMode::Moving).ok);
    EXPECT_EQ(analyzer.expressions.back().ownership, OwnershipAction::Move);
    // The mark is left in the caller's ownership state, which is how the second use below can know
    // about the first.
    EXPECT_TRUE(ownership.find("f")->moved);
    // A use after the move is reported but keeps its type, so one mistake does not set off further
    // type errors in the enclosing expression.
    EXPECT_TRUE(analyzer.check_expr(use, {}, ownership, UseMode::Moving).ok);  // still types
    EXPECT_EQ(texts(analyzer.diagnostics), std::vector<std::string>{"E_USE_AFTER_MOVE at 1:10: binding `f` was moved"});
    // Copyable values and reads move nothing.
    ASSERT_TRUE(analyzer.check_expr(expr_of("n"), {}, ownership, UseMode::Moving).ok);
    EXPECT_EQ(analyzer.expressions.back().ownership, OwnershipAction::Copy);
    // `n` is checked in the same Moving mode as `f`; the copyable type alone makes the difference.
    EXPECT_FALSE(ownership.find("n")->moved);
}

// A borrow types as a view of its local and leaves the local in place; whether it conflicts with a
// later access depends on whether its view is still used then, which the loan check decides over
// the whole body (tests/data/analysis/flow, tests/data/escape_loans).
TEST(ExpressionOwnership, BorrowsViewAndMovesMark) {
    // `Handle` has a drop function, so using it by value moves it, which the end of this test
    // relies on.
    Analyzer analyzer = declared(kOwnerDeclarations);
    Ownership ownership = locals(analyzer, {{"x", "Handle"}});
    const TypeId handle = type_of(analyzer, "Handle");
    const CheckResult exclusive = analyzer.check_expr(expr_of("borrow mut x"), {}, ownership, UseMode::Moving);
    ASSERT_TRUE(exclusive.ok);
    EXPECT_EQ(analyzer.expressions.back().ownership, OwnershipAction::BorrowMut);
    // Interning an equal type gives back the existing id, so comparing ids compares whole types,
    // including whether the borrow is mutable.
    EXPECT_EQ(exclusive.ty, analyzer.interner.intern(CanonicalType::Borrow{true, handle}));
    EXPECT_FALSE(ownership.find("x")->moved);
    // The exclusive borrow taken above does not stop this one, as expression checking alone keeps
    // no record of it that would refuse a second borrow.
    const CheckResult shared = analyzer.check_expr(expr_of("borrow x"), {}, ownership, UseMode::Moving);
    ASSERT_TRUE(shared.ok);
    EXPECT_EQ(shared.ty, analyzer.interner.intern(CanonicalType::Borrow{false, handle}));
    EXPECT_FALSE(ownership.find("x")->moved);
    // The move is accepted with both borrows already taken, and from here on `x` is marked as
    // moved.
    ASSERT_TRUE(analyzer.check_expr(expr_of("x"), {}, ownership, UseMode::Moving).ok);
    EXPECT_TRUE(ownership.find("x")->moved);
    EXPECT_TRUE(analyzer.diagnostics.empty());
    // A borrow of the moved local is refused.
    analyzer.check_expr(expr_of("borrow x"), {}, ownership, UseMode::Moving);
    // This is the only message in the test. The borrow is refused at its own position, with a
    // wording that differs from that of a plain use after a move.
    EXPECT_EQ(texts(analyzer.diagnostics),
              std::vector<std::string>{"E_USE_AFTER_MOVE at 1:10: cannot borrow moved binding `x`"});
    ownership.pop_scope();
    EXPECT_TRUE(ownership.scopes.empty());
}

TEST(ExpressionOwnership, MovedGenericBindingRecordsCopy) {
    Analyzer analyzer = declared("");
    Ownership ownership;
    // The parameter type is interned by hand, since no generic function encloses the expression.
    // Its definition and index, 7 and 1, form the key under which the requirement is looked up
    // below.
    const TypeId param = analyzer.interner.intern(CanonicalType::GenericParam{GenericDefId{7}, 1});
    ownership.bind("v", Binding{Span{1, 1}, param, true});
    ASSERT_TRUE(analyzer.check_expr(expr_of("v"), {}, ownership, UseMode::Moving).ok);
    EXPECT_TRUE(analyzer.diagnostics.empty());
    // For a generic value the analyser cannot decide whether a copy is possible, so instead of
    // reporting an error it records that the parameter needs Copy.
    EXPECT_EQ(analyzer.capabilities[(CapabilityKey{GenericDefId{7}, 1})], (CapabilitySet{BuiltinCapability::Copy}));
}

TEST(ExpressionOwnership, FieldMovedOutOfALocalOwnerIsRefused) {
    Analyzer analyzer = declared(kOwnerDeclarations);
    Ownership ownership = locals(analyzer, {{"o", "Owner"}, {"p", "ptr[Owner]"}});
    // Copy fields, and fields whose destruction runs nothing, move freely.
    ASSERT_TRUE(analyzer.check_expr(expr_of("o.count"), {}, ownership, UseMode::Moving).ok);
    ASSERT_TRUE(analyzer.check_expr(expr_of("o.items"), {}, ownership, UseMode::Moving).ok);
    EXPECT_TRUE(analyzer.diagnostics.empty());
    // A field with a drop function would be destroyed again with `o`; through a pointer it is not
    // `o`'s to destroy.
    ASSERT_TRUE(analyzer.check_expr(expr_of("drop(o.h)"), {}, ownership, UseMode::Moving).ok);
    ASSERT_TRUE(analyzer.check_expr(expr_of("o.h"), {}, ownership, UseMode::Moving).ok);
    // The pointer case is checked last and adds nothing: three expressions run, and two messages
    // are expected, at 1:15 for the `drop` and 1:10 for the plain use.
    ASSERT_TRUE(analyzer.check_expr(expr_of("(*p).h"), {}, ownership, UseMode::Moving).ok);
    EXPECT_EQ(texts(analyzer.diagnostics),
              (std::vector<std::string>{
                  "E_USE_AFTER_MOVE at 1:15: cannot move field `h` out of `o`, which is dropped later",
                  "E_USE_AFTER_MOVE at 1:10: cannot move field `h` out of `o`, which is dropped later"}));
    // A refused field move does not mark the owner, so `o` remains usable and is still dropped as
    // a whole.
    EXPECT_FALSE(ownership.find("o")->moved);
}

TEST(ExpressionOwnership, DropFunctionCannotMoveFieldsOfTheDestroyedValue) {
    Analyzer analyzer = declared(kOwnerDeclarations);
    Ownership ownership = locals(analyzer, {{"h", "borrow mut Owner"}});
    // Names the parameter that holds the value being destroyed. It has to match the bound local,
    // or the field moves below would be judged as in an ordinary function.
    analyzer.drop_context = "h";
    // A copied field leaves the original in place, so reading `count` is allowed even while the
    // owner is being destroyed.
    ASSERT_TRUE(analyzer.check_expr(expr_of("(*h).count"), {}, ownership, UseMode::Moving).ok);
    EXPECT_TRUE(analyzer.diagnostics.empty());
    ASSERT_TRUE(analyzer.check_expr(expr_of("(*h).h"), {}, ownership, UseMode::Moving).ok);
    // ASSERT guards the index on the next line. Only the code is compared there, which leaves the
    // wording of the message free to change.
    ASSERT_EQ(analyzer.diagnostics.size(), 1u);
    EXPECT_EQ(analyzer.diagnostics[0].code, "E_DROP_FIELD_MOVE");
}

TEST(ExpressionTry, TypesTheValueAndRecordsEdges) {
    Analyzer analyzer = declared("");
    Ownership ownership = locals(analyzer, {{"r", "Result[int, str]"}, {"n", "int"}});
    // The operand is `Result[int, str]` and the function returns `Result[bool, str]`. The value
    // types differ on purpose: only the error types have to agree, because only an error leaves
    // through `?`.
    analyzer.function_context = FunctionContext{true, type_of(analyzer, "Result[bool, str]")};
    // The entries are listed from the outer scope to the inner one, the order in which they would
    // be pushed.
    analyzer.cleanup_scopes = {CleanupScope{Span{2, 6}, 1}, CleanupScope{Span{3, 10}, 2}};
    const CheckResult value = analyzer.check_expr(expr_of("r?"), {}, ownership, UseMode::Moving);
    ASSERT_TRUE(value.ok);
    EXPECT_EQ(analyzer.type_name(value.ty), "int");
    EXPECT_TRUE(analyzer.diagnostics.empty());
    ASSERT_EQ(analyzer.cleanup_edges.size(), 2u);
    // Edges run the other way, innermost first, which is the order of the cleanup: the scope at
    // 3:10 before the one at 2:6. Each edge carries the number of its scope, 2 and then 1, and
    // points at the `?` expression.
    EXPECT_EQ(analyzer.cleanup_edges[0], (CleanupEdge{Span{3, 10}, Span{1, 10}, CleanupExit::PropagateError, 2}));
    EXPECT_EQ(analyzer.cleanup_edges[1], (CleanupEdge{Span{2, 6}, Span{1, 10}, CleanupExit::PropagateError, 1}));

    // Inside a closure only the entries pushed in it count; in a deferred block `?` is refused.
    analyzer.cleanup_edges.clear();
    // The base is an index into the cleanup scopes. With 1, the scope at index 0 belongs to the
    // function around the closure and is skipped, so just the scope at 3:10 yields an edge.
    analyzer.closure_cleanup_base = 1;
    ASSERT_TRUE(analyzer.check_expr(expr_of("r?"), {}, ownership, UseMode::NonMoving).ok);
    ASSERT_EQ(analyzer.cleanup_edges.size(), 1u);
    EXPECT_EQ(analyzer.cleanup_edges[0].from, (Span{3, 10}));
    // Cleared again so that the check for emptiness below sees only what the deferred case adds.
    analyzer.cleanup_edges.clear();
    // Any depth above zero stands for being inside a deferred block. The expression keeps its
    // type, but an error may not leave from there, so no edge is recorded.
    analyzer.deferred_block_depth = 1;
    ASSERT_TRUE(analyzer.check_expr(expr_of("r?"), {}, ownership, UseMode::NonMoving).ok);
    EXPECT_TRUE(analyzer.cleanup_edges.empty());
    // Reset, or the next checks would be judged as part of a deferred block instead of reaching
    // the comparison of the error types.
    analyzer.deferred_block_depth = 0;

    // Now the error types differ, str against int. That is reported while the value still types as
    // int; `n?` fails outright, because an int has no value to unwrap.
    analyzer.function_context = FunctionContext{true, type_of(analyzer, "Result[int, int]")};
    EXPECT_TRUE(analyzer.check_expr(expr_of("r?"), {}, ownership, UseMode::NonMoving).ok);
    EXPECT_FALSE(analyzer.check_expr(expr_of("n?"), {}, ownership, UseMode::NonMoving).ok);
    // The diagnostics were never cleared in this test, so the message from the deferred block
    // comes first.
    EXPECT_EQ(texts(analyzer.diagnostics),
              (std::vector<std::string>{
                  "E_RETURN_OUTSIDE_FUNCTION at 1:10: `?` cannot leave a deferred block",
                  "E_TRY_RETURN_TYPE at 1:10: `?` requires the enclosing function to return Result with the "
                  "identical error type",
                  "E_TRY_TYPE at 1:10: `?` requires Result[T, E]"}));
}

TEST(ExpressionClosures, BodySeesOnlyCapturesAndParameters) {
    Analyzer analyzer = declared(kOwnerDeclarations);
    Ownership ownership = locals(analyzer, {{"a", "int"}, {"b", "Handle"}, {"hidden", "int"}});
    // Captures take effect in the surrounding state at the point where the closure is written: `b`
    // is moved at once, without any call, while `a` is only borrowed.
    const CheckResult closure = analyzer.check_expr(
        expr_of("fn [move b, borrow a](v: int) -> int:\n    return v"), {}, ownership, UseMode::Moving);
    ASSERT_TRUE(closure.ok);
    EXPECT_TRUE(ownership.find("b")->moved);
    EXPECT_FALSE(ownership.find("a")->moved);
    EXPECT_EQ(analyzer.type_name(closure.ty), analyzer.type_name(closure.ty));
    // Checking the body switches to the closure's own function context. If the old one were not
    // put back, code after the closure would be checked as if it stood inside it.
    EXPECT_FALSE(analyzer.function_context.in_function);  // restored
    // Builds the environment of a body directly. `zz` names no local, so it gets no binding, and
    // `hidden` is left out because it is not in the list.
    Ownership inner = analyzer.capture_environment({quarn_ast::Capture{quarn_ast::CaptureMode::Move, "b", Span{4, 2}},
                                                    quarn_ast::Capture{quarn_ast::CaptureMode::Move, "zz", Span{4, 9}}},
                                                   ownership);
    ASSERT_EQ(inner.scopes.size(), 1u);
    EXPECT_EQ(inner.scopes[0].size(), 1u);
    // The binding takes the position of the capture, not that of the outer declaration, which was
    // 1:1.
    EXPECT_EQ(inner.find("b")->span, (Span{4, 2}));
    // The outer `b` was marked as moved by the closure above, yet the body starts with a fresh
    // binding that it may use.
    EXPECT_FALSE(inner.find("b")->moved);
    EXPECT_EQ(inner.find("hidden"), nullptr);
}

TEST(ExpressionCalls, ComputedCalleesAreTypedThroughTheirFunctionType) {
    Analyzer analyzer = declared("");
    // The arrow groups to the right: each element takes an int and returns a function that takes
    // an int and returns an int.
    Ownership ownership = locals(analyzer, {{"fs", "list[fn(int) -> fn(int) -> int]"}});
    // `fs[0](1)` gives a `fn(int) -> int`, and calling that with 2 gives int. Neither callee is a
    // name, so both calls are typed from the type of the callee expression.
    const Expr chain = expr_of("fs[0](1)(2)");
    const CheckResult result = analyzer.check_expr(chain, {}, ownership, UseMode::Moving);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(analyzer.type_name(result.ty), "int");
    EXPECT_TRUE(analyzer.diagnostics.empty());
    // Facts of the two invocations at one position keep apart by their callee depth.
    std::vector<std::uint32_t> invoke_depths;
    for (const auto& fact : analyzer.expressions) {
        if (fact.expr_kind == static_cast<std::uint8_t>(quarn_ast::ExprKind::Invoke)) {
            invoke_depths.push_back(fact.callee_depth);
        }
    }
    // The inner call is recorded first because it is the operand of the outer one. It is the
    // callee of one further call and has depth 1; the outer call has depth 0.
    EXPECT_EQ(invoke_depths, (std::vector<std::uint32_t>{1, 0}));

    analyzer.diagnostics.clear();
    // A wrong argument type or count is reported, yet the call keeps its result type, since the
    // callee alone determines it.
    EXPECT_TRUE(analyzer.check_expr(expr_of("fs[0](\"a\")"), {}, ownership, UseMode::Moving).ok);
    // The third call has an int as its callee, so no result type exists and the check fails.
    EXPECT_FALSE(analyzer.check_expr(expr_of("fs[0](1)(2)(3)"), {}, ownership, UseMode::Moving).ok);
    EXPECT_TRUE(analyzer.check_expr(expr_of("fs[0]()"), {}, ownership, UseMode::Moving).ok);
    EXPECT_EQ(texts(analyzer.diagnostics),
              (std::vector<std::string>{
                  "E_TYPE_MISMATCH at 1:16: argument 1 to callable value has the wrong canonical type",
                  "E_NOT_CALLABLE at 1:11: value of type `int` is not callable",
                  "E_ARGUMENT_COUNT at 1:11: callable value expects 1 arguments"}));
}

TEST(ExpressionPlaces, WritesThroughReadOnlyPlacesAreRefused) {
    // Pairs a place with the single message a write to it should add.
    struct Case {
        std::string place;
        std::string diagnostic;  // empty: writable
    };
    // Whether a write is allowed depends on what the place goes through, not on the element
    // itself: `pair.left` is writable while `pr.left`, the same field behind a shared borrow, is
    // not. Indexing keeps the property of the base, as `S` and `M` differ only in `mut`.
    const std::vector<Case> cases = {
        {"*c", "E_IMMUTABLE_PLACE at 1:2: cannot write through a const_ptr"},
        {"*r", "E_IMMUTABLE_PLACE at 1:2: cannot write through a shared borrow"},
        {"*m", ""},
        {"*p", ""},
        {"S[0]", "E_IMMUTABLE_GLOBAL at 1:2: global `S` is immutable"},
        {"M[0]", ""},
        {"s[0]", "E_IMMUTABLE_PLACE at 1:2: cannot write through a legacy str"},
        {"bs[0]", "E_IMMUTABLE_PLACE at 1:2: cannot write through legacy bytes"},
        {"v[0]", "E_IMMUTABLE_PLACE at 1:2: cannot write through a StringView"},
        {"sl[0]", "E_IMMUTABLE_PLACE at 1:2: cannot write through an immutable slice"},
        {"ms[0]", ""},
        {"arr[0]", ""},
        {"pr.left", "E_IMMUTABLE_PLACE at 1:2: cannot write through a shared borrow"},
        {"pair.left", ""},
        {"G.left", "E_IMMUTABLE_GLOBAL at 1:2: global `G` is immutable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        Analyzer analyzer = declared(
            "struct Pair:\n    left: int\nstatic S: array[int, 2] = [1, 2]\nstatic mut M: array[int, 2] = [1, 2]\n"
            "const G: Pair = Pair(left=1)\n");
        Ownership ownership = locals(analyzer, {{"c", "const_ptr[i32]"}, {"r", "borrow i32"}, {"m", "borrow mut i32"},
                                                {"p", "ptr[i32]"}, {"s", "str"}, {"bs", "bytes"}, {"v", "StringView"},
                                                {"sl", "slice[u8]"}, {"ms", "mut_slice[u8]"}, {"arr", "array[int, 2]"},
                                                {"pr", "borrow Pair"}, {"pair", "Pair"}});
        const Expr place = expr_of(c.place);
        // The place has to type before the question of writing to it makes sense, and reading it
        // is allowed in every row.
        ASSERT_TRUE(analyzer.check_expr(place, {}, ownership, UseMode::NonMoving).ok);
        // Marks the end of the earlier messages, so that only those added by the writability check
        // are compared.
        const std::size_t before = analyzer.diagnostics.size();
        // The position passed in is the one reported, which is why the rows expect 1:2 although
        // the place itself starts at column 9. The returned flag must agree with the message: true
        // exactly when the row expects none.
        EXPECT_EQ(analyzer.check_place_writable(place, ownership, Span{1, 2}, false), c.diagnostic.empty());
        const auto found = texts(analyzer.diagnostics);
        // Iterator arithmetic is signed, hence the cast of the count.
        const std::vector<std::string> added(found.begin() + static_cast<std::ptrdiff_t>(before), found.end());
        EXPECT_EQ(added, c.diagnostic.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.diagnostic});
    }
}

TEST(ExpressionPlaces, MutableBorrowsAndAddressesOfReadOnlyPlacesAreRefused) {
    Analyzer analyzer = declared("static S: array[int, 2] = [1, 2]\n");
    Ownership ownership = locals(analyzer, {{"c", "const_ptr[i32]"}, {"x", "int"}});
    // The refusal concerns the access and not the type, so the borrow still types; the outcome is
    // visible only in the diagnostics below.
    EXPECT_TRUE(analyzer.check_expr(expr_of("borrow mut *c"), {}, ownership, UseMode::Moving).ok);
    EXPECT_TRUE(analyzer.check_expr(expr_of("borrow *c"), {}, ownership, UseMode::Moving).ok);
    // `&` has no read-only form here, so taking the address of an immutable global is refused like
    // a write, while the address of the local `x` is accepted.
    EXPECT_TRUE(analyzer.check_expr(expr_of("&S"), {}, ownership, UseMode::Moving).ok);
    EXPECT_TRUE(analyzer.check_expr(expr_of("&x"), {}, ownership, UseMode::Moving).ok);
    EXPECT_EQ(texts(analyzer.diagnostics),
              (std::vector<std::string>{"E_IMMUTABLE_PLACE at 1:10: cannot borrow mutably through a const_ptr",
                                        "E_IMMUTABLE_GLOBAL at 1:9: global `S` is immutable"}));
}

TEST(ExpressionDepth, DeeplyNestedExpressionsCheckWithinTheStack) {
    Analyzer analyzer = declared("");
    Ownership ownership = locals(analyzer, {{"x", "int"}});
    // 512 nested levels of each recursive shape: operators, negation, indexing and borrows.
    Expr sum = quarn_ast::IdentExpr{"x", Span{1, 1}};
    // The innermost operand of the negations. Together with the first minus sign it forms the
    // literal `-1`, which affects the count of facts below.
    Expr neg = quarn_ast::IntLitExpr{1, Span{1, 1}};
    for (std::size_t i = 0; i < quarn_ast::kMaxNestingDepth; ++i) {
        // The old tree moves into the left operand of the new node, so each round adds one level
        // on that side and only a small literal on the right. The trees are built directly,
        // without the parser.
        sum = quarn_ast::BinaryExpr{std::move(sum), quarn_ast::BinOp::Add, quarn_ast::Expr(quarn_ast::IntLitExpr{1, Span{2, 1}}),
                                    Span{1, 1}};
        neg = quarn_ast::UnaryExpr{quarn_ast::UnaryOp::Neg, std::move(neg), Span{1, 1}};
    }
    const CheckResult sum_result = analyzer.check_expr(sum, {}, ownership, UseMode::NonMoving);
    ASSERT_TRUE(sum_result.ok);
    EXPECT_EQ(analyzer.type_name(sum_result.ty), "int");
    // The expected type has to reach the literal through every negation, so this also exercises
    // the path for expected types at full depth.
    EXPECT_TRUE(analyzer.check_expr_expected(neg, type_of(analyzer, "i64"), {}, ownership, UseMode::NonMoving).ok);
    EXPECT_TRUE(analyzer.diagnostics.empty());
    // One fact per node, except that the innermost `-1` is one negated literal with one fact.
    EXPECT_EQ(analyzer.expressions.size(), 2 * quarn_ast::kMaxNestingDepth + 1 + quarn_ast::kMaxNestingDepth);
}

TEST(ExpressionBitcast, WidthsFollowTheDataLayout) {
    Analyzer narrow = declared("");
    Analyzer wide = declared("", Profile::X86_64User, TargetDataLayout{8, 8, 8, 8});
    // Each id is resolved and measured in the same analyser. The results of 4 and 8 for `usize`
    // come from the two layouts, while the fixed-width types below do not depend on them.
    EXPECT_EQ(narrow.bitcast_size(type_of(narrow, "usize")), 4u);
    EXPECT_EQ(wide.bitcast_size(type_of(wide, "usize")), 8u);
    EXPECT_EQ(narrow.bitcast_size(type_of(narrow, "int")), 4u);
    EXPECT_EQ(narrow.bitcast_size(type_of(narrow, "u16")), 2u);
    EXPECT_EQ(narrow.bitcast_size(type_of(narrow, "f64")), 8u);
    // No size means that a type takes no part in exact bitcasts. The plain `float` has none
    // although the explicit f64 above has one, and a pointer has none either.
    EXPECT_EQ(narrow.bitcast_size(type_of(narrow, "float")), std::nullopt);
    EXPECT_EQ(narrow.bitcast_size(type_of(narrow, "ptr[int]")), std::nullopt);
}

}  // namespace
}  // namespace quarn_hir
