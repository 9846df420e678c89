// Programs, blocks, statements and declarations: what each form builds (the fields a dump would
// bury), and every error message with its position. Whole-tree dumps of every form are in the
// data files (golden_test.cpp).
#include "parse_helpers.hpp"

namespace parser_test {
namespace {

// The sources and expected strings go through program_error_of, which yields "ok" for a text that
// parses, so accepted forms can sit beside refused ones. When working out a column by hand, note
// that words, numbers and strings are reported one past their first character, while punctuation,
// line ends and indents are reported where they stand: in `if x: y` the `y` is the 7th character
// and gives 1:8, in `comptime = 1` the `=` is the 10th and gives 1:10.
void run_errors(const std::vector<Case>& cases) { expect_each(cases, program_error_of); }

// The result refers into the caller's Program, so the Program must be held in a named variable for
// as long as the reference is used. A wrong count or kind is recorded as a failure and the caller
// gets a default-built T, which means T must be default-constructible; the fallback is static so
// that the reference outlives the call.
template <class T>
const T& only_stmt(const Program& program) {
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(program.stmts.size(), 1u);
    static const T fallback{};
    // The emptiness test has to come first, since stmts[0] on an empty vector is undefined
    // behaviour. Checking the alternative here also keeps the std::get below from throwing
    // std::bad_variant_access.
    if (program.stmts.empty() || !std::holds_alternative<T>(program.stmts[0].node)) {
        ADD_FAILURE() << "first statement has another kind";
        return fallback;
    }
    return std::get<T>(program.stmts[0].node);
}

// A `comptime` body is closed by a brace, not by a Dedent. When the brace is missing the error
// points back at the keyword (1:2) and not at the end of the text, where the loss was noticed. The
// nested rows fail at the `{`, in column 14, because there `comptime` has already been taken as an
// ordinary name and a brace cannot follow it.
TEST(ParserStatements, ProgramAndComptimeErrors) {
    run_errors({
        {"comptime {}\n", "ok"},
        {"comptime {\n    let x = 1\n}\n", "ok"},
        {"comptime x\n", "error 1:11 expected `{`, found `x`"},
        {"comptime {\n    let x = 1\n", "error 1:2 unterminated `comptime` block"},
        // Only at the start of a top-level statement is `comptime` special.
        {"comptime {\n    comptime {}\n}\n", "error 2:14 unexpected token `{`"},
        {"if x:\n    comptime {}\n", "error 2:14 unexpected token `{`"},
        {"comptime = 1\n", "error 1:10 expected `{`, found `=`"},
    });
    // After `let` the same word is a plain binding name, so both readings stand side by side in
    // one program. An empty body still produces a ComptimeStmt, placed at its keyword.
    const Program program = program_of("comptime {}\nlet comptime = 1\n");
    ASSERT_EQ(program.stmts.size(), 2u);
    const auto& comptime = std::get<ComptimeStmt>(program.stmts[0].node);
    EXPECT_TRUE(comptime.body.empty());
    EXPECT_EQ(comptime.span, (Span{1, 2}));
    EXPECT_EQ(std::get<LetStmt>(program.stmts[1].node).name, "comptime");
}

// A block needs a line end and then an Indent: a body on the header's line and a body that is not
// indented both give "expected indented block", placed at the token found instead. There is no
// `else if` form, so `else` asks for its colon straight away. In `return return` the second word
// does not end the statement, so it is tried as the value and refused there.
TEST(ParserStatements, BlockAndControlFlowErrors) {
    run_errors({
        {"if x: y\n", "error 1:8 expected indented block"},
        {"if x:\ny\n", "error 2:2 expected indented block"},
        {"if x:\n    y\nelse if z:\n    w\n", "error 3:7 expected `:`, found `if`"},
        {"if x\n    y\n", "error 1:5 expected `:`, found `<newline>`"},
        {"while x:\n", "error 2:1 expected indented block"},
        {"for 1 in xs:\n    x\n", "error 1:6 expected variable name after `for`"},
        {"for x xs:\n    x\n", "error 1:8 expected `in`, found `xs`"},
        {"    x\n", "error 1:5 unexpected token `<indent>`"},
        {"x\n    y\n", "error 2:5 unexpected token `<indent>`"},
        {"return return\n", "error 1:9 unexpected token `return`"},
    });
}

// The alias is required, and a keyword does not count as a name: in `import std. as io` the `as`
// is the 13th character and is reported at 1:14 as the missing part of the path. The path itself
// may be dotted names or one string.
TEST(ParserStatements, ImportErrors) {
    run_errors({
        {"import std.io\n", "error 1:14 expected `as`, found `<newline>`"},
        {"import std. as io\n", "error 1:14 expected identifier after `.`"},
        {"import 1 as x\n", "error 1:9 expected string or identifier after `import`"},
        {"import a as 1\n", "error 1:14 expected alias identifier after `as`"},
        {"import \"lib/x.qrn\" as x\n", "ok"},
    });
    const Program program = program_of("import \"lib/x{y}.qrn\" as x\n");
    const auto& import = only_stmt<ImportStmt>(program);
    EXPECT_EQ(import.path, "lib/x{y}.qrn");  // the string's text, not split
    EXPECT_EQ(import.alias, "x");
}

// The case list asks for the Indent token by name, so its failures read "expected `<indent>`"
// where an `if` body would say "expected indented block". The line end before it is optional to
// the parser, which is why `match x: y` fails at `y` and not at a missing newline.
TEST(ParserStatements, MatchErrorsAndModes) {
    run_errors({
        {"match x:\n    case _:\n        y\n", "ok"},
        {"match x:\ncase _:\n    y\n", "error 2:2 expected `<indent>`, found `case`"},
        {"match x:\n    y\n", "error 2:6 expected `case`, found `y`"},
        {"match x:\n    case 1:\n        y\n", "error 2:11 expected qualified variant or `_` pattern"},
        {"match x:\n    case A\n        y\n", "error 2:11 expected `:`, found `<newline>`"},
        {"match x: y\n", "error 1:11 expected `<indent>`, found `y`"},
    });
    // The words between `match` and the subject choose the mode and do not become part of the
    // subject expression. With neither word the mode is Move, and BorrowMut takes both `borrow`
    // and `mut`.
    const struct {
        std::string source;
        MatchMode mode;
    } modes[] = {
        {"match x:\n    case _:\n        y\n", MatchMode::Move},
        {"match borrow x:\n    case _:\n        y\n", MatchMode::Borrow},
        {"match borrow mut x:\n    case _:\n        y\n", MatchMode::BorrowMut},
    };
    for (const auto& c : modes) {
        const Program program = program_of(c.source);
        EXPECT_EQ(only_stmt<MatchStmt>(program).mode, c.mode) << c.source;
    }
}

// With the reference lexer an entry list that is present but empty cannot occur: blank lines
// open no indentation, so `match x:` or `enum E:` with nothing indented fails at the missing
// Indent (see the error tables). Another token source could send an Indent directly followed by
// a Dedent; hand-built sequences stand in for one and reach the checks for an empty list.
TEST(ParserStatements, EmptyEntryListsFromAnotherTokenSource) {
    using quarn_lexer::Token;
    using quarn_lexer::TokenKind;
    using quarn_lexer::TokenTag;
    // One token shape serves both rows, because `match E:` and `enum E:` differ in nothing but the
    // keyword. The expected position is the keyword's 1:2, not the 2:5 of the Dedent where the
    // list turns out to be empty.
    const struct {
        TokenTag keyword;
        std::string expected;
    } cases[] = {
        {TokenTag::Match, "error 1:2 match requires at least one case"},
        {TokenTag::Enum, "error 1:2 enum must declare at least one variant"},
    };
    for (const auto& c : cases) {
        Parser parser{{Token{c.keyword, 1, 2}, Token{TokenKind::ident("E"), 1, 7}, Token{TokenTag::Colon, 1, 8},
                       Token{TokenTag::Newline, 1, 9}, Token{TokenTag::Indent, 2, 5}, Token{TokenTag::Dedent, 2, 5},
                       Token{TokenTag::Eof, 2, 5}},
                      0, 0};
        auto program = parser.parse_program();
        // ASSERT_FALSE stops the test when the parse succeeds, since error() may be read only from
        // a failed result.
        ASSERT_FALSE(program) << c.expected;
        EXPECT_EQ(error_text(program.error()), c.expected);
    }
}

// The forms differ in what they may leave out: `let` can drop its type but not its value, `const`
// needs its type, and `static` can drop its value. The name errors quote the whole introducer, so
// `static mut 1` mentions `static mut`. After `pub` the next token is checked before the
// declaration is parsed, hence `pub match x:` is refused at `match` (1:6) and its missing cases
// are not reported.
TEST(ParserStatements, DeclarationStatementErrors) {
    run_errors({
        {"let x: i32\n", "error 1:11 expected `=`, found `<newline>`"},
        {"let mut x = 1\n", "error 1:6 expected identifier after `let`"},
        {"let x i32 = 1\n", "error 1:8 expected `=`, found `i32`"},
        {"const X = 1\n", "error 1:9 expected `:`, found `=`"},
        {"const 1: i32 = 1\n", "error 1:8 expected identifier after `const`"},
        {"static 1: i32\n", "error 1:9 expected identifier after `static`"},
        {"static mut 1: i32\n", "error 1:13 expected identifier after `static mut`"},
        {"static mut X: i32\n", "ok"},
        {"pub drop fn f():\n    x\n", "error 1:6 expected a public declaration after `pub`"},
        {"pub import a as b\n", "error 1:6 expected a public declaration after `pub`"},
        {"pub match x:\n", "error 1:6 expected a public declaration after `pub`"},
        {"pub\n", "error 1:4 expected a public declaration after `pub`"},
    });
    // A `static` without `=` leaves the value as an empty optional, which later code can tell
    // apart from a value that was written.
    const Program program = program_of("static mut X: i32\n");
    const auto& stat = only_stmt<StaticStmt>(program);
    EXPECT_TRUE(stat.is_mut);
    EXPECT_FALSE(stat.value.has_value());
    EXPECT_EQ(stat.ty, TypeAnnotation(I32Type{}));
}

// A bare name on the left gives an AssignStmt holding just the name; a dereference, index or field
// gives a StoreStmt holding the whole target tree. A store stands at its outermost operator: in
// `a.b.c[1].d = 2` that is the last dot, the 9th character, so 1:9. Parentheses leave no node
// behind, so `(x)` is placed at the `x` itself.
TEST(ParserStatements, AssignmentsAndStores) {
    const struct {
        std::string source;
        std::string expected;  // kind, target, span
    } cases[] = {
        {"x = 1\n", "Assign x @1:2"},
        {"a.b = 1\n", "Store Member(a.b) @1:2"},
        {"xs[0] = 1\n", "Store Index(xs, 0) @1:3"},
        {"*p = 1\n", "Store Deref(p) @1:1"},
        {"a.b.c[1].d = 2\n", "Store Member(Index(Member(Member(a.b).c), 1).d) @1:9"},
        // A parenthesised name is assigned like the plain name.
        {"(x) = 1\n", "Assign x @1:3"},
    };
    // If the statement is neither an assignment nor a store, `got` stays empty and the comparison
    // below fails showing the expected text, so no separate branch is needed.
    for (const auto& c : cases) {
        const Program program = program_of(c.source);
        ASSERT_EQ(program.stmts.size(), 1u) << c.source;
        std::string got;
        if (const auto* assign = std::get_if<AssignStmt>(&program.stmts[0].node)) {
            got = "Assign " + assign->name + " @" + surface(assign->span);
        } else if (const auto* store = std::get_if<StoreStmt>(&program.stmts[0].node)) {
            got = "Store " + sexpr(store->target) + " @" + surface(store->span);
            EXPECT_EQ(store->span, store->target.span()) << c.source;
        }
        EXPECT_EQ(got, c.expected) << c.source;
    }
    // Refused targets are reported at the position of the whole left-hand expression and not at
    // the `=`: `a + b = 2` points at the `+`, the 3rd character. In the last row the target is
    // fine and it is the missing value that fails, at the line end in column 5.
    run_errors({
        {"f(x) = 1\n", "error 1:2 assignment target must be a name, dereference, index, or field"},
        {"1 = 2\n", "error 1:2 assignment target must be a name, dereference, index, or field"},
        {"a + b = 2\n", "error 1:3 assignment target must be a name, dereference, index, or field"},
        {"-x = 2\n", "error 1:1 assignment target must be a name, dereference, index, or field"},
        {"x = \n", "error 1:5 unexpected token `<newline>`"},
    });
}

// One line per statement: its kind and the tree it holds, so that a row shows where one statement
// ends and the next begins.
std::string statement_lines(const std::vector<Stmt>& stmts) {
    // Each branch below appends some text, so `out` is empty for the first statement alone and the
    // separator lands between statements, not before the first or after the last.
    std::string out;
    for (const Stmt& stmt : stmts) {
        if (!out.empty()) out += " ; ";
        if (const auto* let = std::get_if<LetStmt>(&stmt.node)) {
            out += "Let " + let->name + " = " + sexpr(let->value);
        } else if (const auto* store = std::get_if<StoreStmt>(&stmt.node)) {
            out += "Store " + sexpr(store->target) + " = " + sexpr(store->value);
        } else if (const auto* assign = std::get_if<AssignStmt>(&stmt.node)) {
            out += "Assign " + assign->name + " = " + sexpr(assign->value);
        } else if (const auto* expr = std::get_if<ExprStmt>(&stmt.node)) {
            out += "Expr " + sexpr(expr->expr);
        } else if (const auto* branch = std::get_if<IfStmt>(&stmt.node)) {
            // The recursion covers the `then` body and leaves an `else` body out of the text, so a
            // row with an `else` would not show it. Nested statements use the same separator, and
            // the square brackets mark where the inner list ends.
            out += "If [" + statement_lines(branch->then_body) + "]";
        } else if (const auto* ret = std::get_if<ReturnStmt>(&stmt.node)) {
            out += "Return " + (ret->value ? sexpr(*ret->value) : std::string("-"));
        } else {
            // Kinds without a branch collapse to one word. A row that needs to tell two of them
            // apart needs a new branch here first.
            out += "other";
        }
    }
    return out;
}

// A closure's block ends its line's expression: the line after the block, at the statement's
// indentation or less, is the next statement whatever token opens it, and tokens that only
// continue an expression are refused there. Inside brackets the closing token still belongs to
// the enclosing expression, whose suffixes go on after it.
TEST(ParserStatements, LineAfterAClosureBlockStartsAStatement) {
    const std::string k = "let k = fn[]() -> i64:\n    return 1\n";
    const std::string closure = "Closure(0 captures, 0 params, -> i64, 1 stmts)";
    // The appended lines open with tokens that could also carry on an expression. Were the
    // closure's line not closed by its block, `(f)(x)` would call the closure and `[1, 2][0]`
    // would index it, leaving one statement where two are expected. In the bracketed rows the
    // opposite holds: after `)` the suffix `.g` or `()` applies to the enclosing expression,
    // giving Member and Invoke nodes around the closure.
    const std::vector<Case> cases = {
        {k + "*out = n\n", "Let k = " + closure + " ; Store Deref(out) = n"},
        {k + "*p.f = 2\n", "Let k = " + closure + " ; Store Deref(Member(p.f)) = 2"},
        {k + "-x\n", "Let k = " + closure + " ; Expr Neg(x)"},
        {k + "(f)(x)\n", "Let k = " + closure + " ; Expr Call f(x)"},
        {k + "[1, 2][0]\n", "Let k = " + closure + " ; Expr Index([1, 2], 0)"},
        {k + "&x\n", "Let k = " + closure + " ; Expr AddressOf(x)"},
        {k + "x = 3\n", "Let k = " + closure + " ; Assign x = 3"},
        // The closure's own block may end deeper blocks too.
        {"if c:\n    let k = fn[]() -> i64:\n        if d:\n            return 1\n        return 2\n*out = n\n",
         "If [Let k = Closure(0 captures, 0 params, -> i64, 2 stmts)] ; Store Deref(out) = n"},
        // In brackets: the closing token ends the closure and the suffixes go on.
        {"let v = f(fn[]() -> i64:\n    return 1\n).g\n",
         "Let v = Member(Call f(" + closure + ").g)"},
        {"let v = (fn[]() -> i64:\n    return 1\n)()\n", "Let v = Invoke(" + closure + "; ;)"},
        {"return fn[]() -> i64:\n    return 1\n*out = n\n", "Return " + closure + " ; Store Deref(out) = n"},
    };
    // The Program here is a temporary that lives until the end of the return expression. That is
    // long enough, because statement_lines builds its own string and keeps no reference into the
    // tree.
    expect_each(cases, [](const std::string& source) { return statement_lines(program_of(source).stmts); });

    // Here the line after the closure's block is still inside a function body: the Dedent closes
    // the closure but not `f`. `*out = n` must therefore become the second statement of that body,
    // while the program still holds one statement. The closure also omits its return type, which
    // is shown as `<inferred>`.
    const Program nested = program_of("fn f():\n    k = fn[]():\n        x\n    *out = n\n");
    ASSERT_EQ(nested.stmts.size(), 1u);
    EXPECT_EQ(statement_lines(std::get<FnDefStmt>(nested.stmts[0].node).body),
              "Assign k = Closure(0 captures, 0 params, -> <inferred>, 1 stmts) ; Store Deref(out) = n");

    run_errors({
        {k + "+ 1\n", "error 3:1 unexpected token `+`"},
        {k + ".f\n", "error 3:1 unexpected token `.`"},
        {k + "as i64\n", "error 3:2 unexpected token `as`"},
        {k + "== 1\n", "error 3:1 unexpected token `==`"},
        {k + "?\n", "error 3:1 unexpected token `?`"},
    });
}

// No line end is required between two statements; the next one starts where the previous one is
// complete. Four statements from two lines check this for keywords and for expressions, where
// `f()` has to stop before `g`.
TEST(ParserStatements, StatementsSharingALine) {
    const Program program = program_of("break continue\nf() g()\n");
    ASSERT_EQ(program.stmts.size(), 4u);
    EXPECT_EQ(program.stmts[0].kind(), StmtKind::Break);
    EXPECT_EQ(program.stmts[1].kind(), StmtKind::Continue);
    EXPECT_EQ(program.stmts[2].kind(), StmtKind::Expr);
    EXPECT_EQ(program.stmts[3].kind(), StmtKind::Expr);
    // An expression statement's position is its expression's.
    EXPECT_EQ(program.stmts[3].span(), (Span{2, 6}));
}

TEST(ParserStatements, ReturnAndElseForms) {
    // With no line feed after it, `return` is followed directly by the end of the text, which must
    // count as "no value" and not as the start of an expression.
    const Program program = program_of("return");
    const auto& ret = only_stmt<ReturnStmt>(program);
    EXPECT_FALSE(ret.value.has_value());

    // The same bare `return` closing a block of a text without a final line feed.
    const Program nested = program_of("fn f():\n    return");
    const auto& body = only_stmt<FnDefStmt>(nested).body;
    ASSERT_EQ(body.size(), 1u);
    EXPECT_FALSE(std::get<ReturnStmt>(body[0].node).value.has_value());

    // Blank lines between a block and its `else` do not separate them.
    const Program with_else = program_of("if a:\n    b\n\n\nelse:\n    c\n");
    const auto& branch = only_stmt<IfStmt>(with_else);
    ASSERT_TRUE(branch.else_body.has_value());
    EXPECT_EQ(branch.else_body->size(), 1u);

    // Looking past line ends for an `else` must not swallow what is found there: `c` remains a
    // second statement. The missing branch is an empty optional, distinct from a present but empty
    // body.
    const Program without_else = program_of("if a:\n    b\nc\n");
    ASSERT_EQ(without_else.stmts.size(), 2u);
    EXPECT_FALSE(std::get<IfStmt>(without_else.stmts[0].node).else_body.has_value());
}

// The list is required even when nothing is captured, so `defer []:` parses and `defer:` does not.
// A capture has no default mode: a bare `x` is refused at the name. The two missing-name rows
// agree on 1:14 by different routes, since `]` is the 14th character while the `1` is the 13th and
// is reported one further.
TEST(ParserStatements, CaptureLists) {
    run_errors({
        {"defer []:\n    x\n", "ok"},
        {"defer:\n    x\n", "error 1:6 expected `[`, found `:`"},
        {"defer [x]:\n    y\n", "error 1:9 capture must begin with `borrow`, `borrow mut`, or `move`"},
        {"defer [borrow]:\n    y\n", "error 1:14 expected captured binding name"},
        {"defer [move 1]:\n    y\n", "error 1:14 expected captured binding name"},
        {"defer [move a b]:\n    y\n", "error 1:16 expected `]`, found `b`"},
    });
    // The trailing comma after `move c` must not produce a fourth capture. `borrow mut` has to be
    // read as one mode with `b` as the name; its `borrow` is the 18th character, which gives
    // column 19.
    const Program program = program_of("defer [borrow a, borrow mut b, move c,]:\n    x\n");
    const auto& defer = only_stmt<DeferStmt>(program);
    ASSERT_EQ(defer.captures.size(), 3u);
    EXPECT_EQ(defer.captures[0].mode, CaptureMode::Borrow);
    EXPECT_EQ(defer.captures[1].mode, CaptureMode::BorrowMut);
    EXPECT_EQ(defer.captures[2].mode, CaptureMode::Move);
    EXPECT_EQ(defer.captures[1].name, "b");
    EXPECT_EQ(defer.captures[1].span, (Span{1, 19}));  // the capture's first word
}

// An empty generic list is noticed after its closing bracket has been consumed, so `fn f[]()`
// reports the `(` in column 7. A duplicate is reported at the second `T`, the 9th character, hence
// 1:10. A trailing comma is accepted in both lists, which is why `fn f(x: i32,` asks for `)` and
// not for another parameter. A line end inside the parentheses is refused like other unexpected
// tokens.
TEST(ParserDeclarations, FunctionErrors) {
    run_errors({
        {"fn (x: i32):\n    x\n", "error 1:4 expected function name"},
        {"fn f(x):\n    x\n", "error 1:7 expected `:`, found `)`"},
        {"fn f(1: i32):\n    x\n", "error 1:7 expected parameter name"},
        {"fn f(x: i32\n", "error 1:12 expected `)`, found `<newline>`"},
        {"fn f(x: i32,", "error 1:13 expected `)`, found `<eof>`"},
        {"fn f()\n", "error 1:7 expected `:`, found `<newline>`"},
        {"fn f[T, T]():\n    x\n", "error 1:10 duplicate generic parameter `T`"},
        {"fn f[]():\n    x\n", "error 1:7 generic parameter list cannot be empty"},
        {"fn f[1]():\n    x\n", "error 1:7 expected generic parameter name"},
        {"fn f[T U]():\n    x\n", "error 1:9 expected `]`, found `U`"},
        {"fn f[T,]():\n    x\n", "ok"},
        {"fn f(a: i32,):\n    x\n", "ok"},
        {"drop fn (x):\n    x\n", "error 1:9 expected function name"},
    });
}

// Kind and spelling both count: the ABI must be a string with a capital `C`, whereas an interrupt
// class must be a bare word, so the quoted "error_code" is refused. When `fn` is missing after a
// complete prefix, the error goes back to the introducing keyword at 1:2; a missing parenthesis is
// reported at the token found in its place.
TEST(ParserDeclarations, ExternAndInterruptErrors) {
    run_errors({
        {"extern \"C\" fn f(x: i32) -> i32\nlet y = 1\n", "ok"},
        {"extern \"c\" fn f()\n", "error 1:9 expected ABI string `\"C\"` after `extern`"},
        {"extern fn f()\n", "error 1:9 expected ABI string `\"C\"` after `extern`"},
        {"extern \"C\" f()\n", "error 1:2 expected `fn` after C ABI declaration"},
        {"interrupt(error_code, cpl3_transition) fn h():\n    x\n", "ok"},
        {"interrupt(\"error_code\") fn h():\n    x\n", "error 1:12 expected interrupt class `no_error_code` or `error_code`"},
        {"interrupt(ErrorCode) fn h():\n    x\n", "error 1:12 expected interrupt class `no_error_code` or `error_code`"},
        {"interrupt(fn) fn h():\n    x\n", "error 1:12 expected interrupt class `no_error_code` or `error_code`"},
        {"interrupt(error_code, cpl0) fn h():\n    x\n", "error 1:24 expected interrupt frame class `cpl3_transition`"},
        {"interrupt(error_code) h():\n    x\n", "error 1:2 expected `fn` after interrupt class"},
        {"interrupt error_code fn h():\n    x\n", "error 1:12 expected `(`, found `error_code`"},
        {"interrupt(error_code fn h():\n    x\n", "error 1:23 expected `)`, found `fn`"},
    });

    // An external declaration without body ends at its line; the next statement follows.
    const Program program = program_of("extern \"C\" fn puts(s: ptr[u8]) -> i32\nlet y = 1\n");
    ASSERT_EQ(program.stmts.size(), 2u);
    const auto& decl = std::get<FnDefStmt>(program.stmts[0].node);
    EXPECT_EQ(decl.call_convention, CallConvention::C);
    EXPECT_TRUE(decl.body.empty());
    EXPECT_EQ(decl.span, (Span{1, 13}));  // the `fn` keyword
    EXPECT_EQ(program.stmts[1].kind(), StmtKind::Let);

    // The class word and the optional `cpl3_transition` are folded into a single enumerator, so
    // the two words give four values. The table covers each combination.
    const struct {
        std::string header;
        InterruptClass expected;
    } classes[] = {
        {"interrupt(no_error_code)", InterruptClass::NoErrorCode},
        {"interrupt(error_code)", InterruptClass::ErrorCode},
        {"interrupt(no_error_code, cpl3_transition)", InterruptClass::NoErrorCodeCpl3Transition},
        {"interrupt(error_code, cpl3_transition)", InterruptClass::ErrorCodeCpl3Transition},
    };
    for (const auto& c : classes) {
        const Program handler = program_of(c.header + " fn h():\n    x\n");
        const auto& fn = only_stmt<FnDefStmt>(handler);
        // The optional is dereferenced on the next line, so a handler without a class has to stop
        // the test here.
        ASSERT_TRUE(fn.interrupt.has_value()) << c.header;
        EXPECT_EQ(*fn.interrupt, c.expected) << c.header;
    }
}

// Order matters in a declaration's prefix: `pub` comes before the attribute, and after
// `@repr(...)` nothing but `struct` may follow, so packing is then written inside the attribute
// and not as a separate word. `@repr` takes the bare word `C`, so a quoted "C" is refused although
// `extern` requires one. An unknown attribute is reported at its `@`, without looking at the
// declaration below it.
TEST(ParserDeclarations, StructureAndAttributeErrors) {
    run_errors({
        {"struct P:\nx: i32\n", "error 2:2 expected `<indent>`, found `x`"},
        {"struct 1:\n    x: i32\n", "error 1:9 expected identifier after `struct`"},
        {"struct P:\n    1: i32\n", "error 2:6 expected struct field name"},
        {"struct P:\n    x i32\n", "error 2:8 expected `:`, found `i32`"},
        {"struct P\n    x: i32\n", "error 1:9 expected `:`, found `<newline>`"},
        {"@repr(D)\nstruct P:\n    x: i32\n", "error 1:8 v12 supports only `@repr(C)` and `@repr(C, packed)`"},
        {"@repr(\"C\")\nstruct P:\n    x: i32\n", "error 1:8 v12 supports only `@repr(C)` and `@repr(C, packed)`"},
        {"@repr(C, align)\nstruct P:\n    x: i32\n", "error 1:11 expected `packed` after `@repr(C,`"},
        {"@inline\nfn f():\n    x\n", "error 1:1 unsupported attribute `@inline`"},
        {"@1\n", "error 1:3 expected attribute name"},
        {"@repr(C)\nfn f():\n    x\n", "error 2:2 expected `struct`, found `fn`"},
        {"@repr(C)\npub struct P:\n    x: i32\n", "error 2:2 expected `struct`, found `pub`"},
        {"@repr(C) packed struct P:\n    x: i32\n", "error 1:11 expected `struct`, found `packed`"},
        {"packed enum E:\n    A\n", "error 1:9 expected `struct`, found `enum`"},
        {"@repr C\n", "error 1:8 expected `(`, found `C`"},
    });
    // The span is the first token after an optional `pub`: in `pub packed struct P:` that is
    // `packed`, the 5th character, so 1:6, and in the last row it is the `@`, reported at 1:5 as
    // punctuation. The word `packed` sets the flag and leaves the repr at Quarn; `@repr(C,
    // packed)` sets the flag as well as CPacked, so the two fields have to be read together.
    const struct {
        std::string source;
        bool is_pub;
        bool is_packed;
        Repr repr;
        Span span;
    } forms[] = {
        {"struct P:\n    x: i32\n", false, false, Repr::Quarn, {1, 2}},
        {"pub struct P:\n    x: i32\n", true, false, Repr::Quarn, {1, 6}},
        {"packed struct P:\n    x: i32\n", false, true, Repr::Quarn, {1, 2}},
        {"pub packed struct P:\n    x: i32\n", true, true, Repr::Quarn, {1, 6}},
        {"@repr(C)\nstruct P:\n    x: i32\n", false, false, Repr::C, {1, 1}},
        {"@repr(C, packed)\nstruct P:\n    x: i32\n", false, true, Repr::CPacked, {1, 1}},
        {"pub @repr(C, packed) struct P:\n    x: i32\n", true, true, Repr::CPacked, {1, 5}},
    };
    for (const auto& f : forms) {
        const Program program = program_of(f.source);
        const auto& def = only_stmt<StructDefStmt>(program);
        EXPECT_EQ(def.is_pub, f.is_pub) << f.source;
        EXPECT_EQ(def.is_packed, f.is_packed) << f.source;
        EXPECT_EQ(def.repr, f.repr) << f.source;
        EXPECT_EQ(def.span, f.span) << f.source;
    }
    // The newline after a field is optional: two fields may share a line.
    const Program two = program_of("struct P:\n    x: i32 y: i32\n");
    EXPECT_EQ(only_stmt<StructDefStmt>(two).fields.size(), 2u);
}

// With nothing after the header, the line end is consumed first and the missing Indent is reported
// at the end of the text, 2:1. As with functions, an empty generic list is reported at the token
// after its `]`, here the `:` in column 9.
TEST(ParserDeclarations, EnumerationErrors) {
    run_errors({
        {"enum E:\n", "error 2:1 expected `<indent>`, found `<eof>`"},
        {"enum E:\nA\n", "error 2:2 expected `<indent>`, found `A`"},
        {"enum 1:\n    A\n", "error 1:7 expected identifier after `enum`"},
        {"enum E:\n    1\n", "error 2:6 expected enum variant name"},
        {"enum E:\n    A(i32 u8)\n", "error 2:12 expected `)`, found `u8`"},
        {"enum E[]:\n    A\n", "error 1:9 generic parameter list cannot be empty"},
    });
    // Empty parentheses are allowed for a payload, unlike an empty generic list, and `A()` leaves
    // the same empty vector as a bare `B`. The tree does not record which was written.
    const Program program = program_of("enum E[T]:\n    A()\n    B\n    C(T, list[T],)\n");
    const auto& def = only_stmt<EnumDefStmt>(program);
    ASSERT_EQ(def.variants.size(), 3u);
    EXPECT_TRUE(def.variants[0].payload.empty());
    EXPECT_TRUE(def.variants[1].payload.empty());
    EXPECT_EQ(type_list(def.variants[2].payload), "T, list[T]");
    EXPECT_EQ(def.generic_params, std::vector<std::string>{"T"});
}

TEST(ParserDeclarations, FunctionFields) {
    const Program program = program_of(
        "pub fn f[T, U](a: T, b: list[U]) -> i32:\n    return 1\n"
        "fn g():\n    x\n"
        "drop fn d(self: Point):\n    x\n");
    ASSERT_EQ(program.stmts.size(), 3u);
    const auto& f = std::get<FnDefStmt>(program.stmts[0].node);
    EXPECT_TRUE(f.is_pub);
    EXPECT_EQ(f.generic_params, (std::vector<std::string>{"T", "U"}));
    ASSERT_EQ(f.params.size(), 2u);
    EXPECT_EQ(f.params[1].ty, TypeAnnotation(ListType{NamedType{"U"}}));
    EXPECT_EQ(f.params[1].span, (Span{1, 23}));
    EXPECT_EQ(f.ret_ty, TypeAnnotation(I32Type{}));
    EXPECT_EQ(f.span, (Span{1, 6}));
    const auto& g = std::get<FnDefStmt>(program.stmts[1].node);
    // Leaving out `->` is recorded as InferredType and not as the unit type, so the tree still
    // shows that no return type was written.
    EXPECT_EQ(g.ret_ty, TypeAnnotation(InferredType{}));
    EXPECT_FALSE(g.interrupt.has_value());
    const auto& d = std::get<FnDefStmt>(program.stmts[2].node);
    EXPECT_EQ(d.kind, FunctionKind::Drop);
    EXPECT_EQ(d.span, (Span{5, 7}));  // the `fn` keyword, not `drop`
}

}  // namespace
}  // namespace parser_test
