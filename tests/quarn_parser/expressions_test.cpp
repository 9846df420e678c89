// Expressions: precedence and associativity, casts, prefixes, primaries, string splitting,
// calls, type arguments against indexing, suffixes, and their error messages and positions.
#include "parse_helpers.hpp"

namespace parser_test {
namespace {

// Each row goes through expr_of, which parses one expression and no statement around it. An
// expected text is therefore a tree, a tree followed by "| rest" and the token where parsing
// stopped, or an "error L:C" message.
void run(const std::vector<Case>& cases) { expect_each(cases, expr_of); }

// The rows fix these rules: `*`, `/` and `%` bind tighter than `+`, which binds tighter than
// shifts; `&` binds tighter than `^`, and `^` tighter than `|`. Unlike in C, `&` also binds
// tighter than `==`, so `a & b == c` compares the masked value. Comparisons group from left to
// right with no separate tier for equality. A cast binds tighter than `*` but looser than a
// prefix, so `-x as u8` casts the negated value. The type after `as` takes a dotted name whole but
// stops before `+`.
TEST(ParserExpressions, PrecedenceAndAssociativity) {
    run({
        {"1 + 2 * 3", "Add(1, Mul(2, 3))"},
        {"a - b - c", "Sub(Sub(a, b), c)"},
        {"a << 1 + 2", "Shl(a, Add(1, 2))"},
        {"a >> b << c", "Shl(Shr(a, b), c)"},
        {"a | b ^ c & d", "BitOr(a, BitXor(b, BitAnd(c, d)))"},
        {"a & b == c", "EqEq(BitAnd(a, b), c)"},
        {"a == b == c", "EqEq(EqEq(a, b), c)"},
        {"a < b < c", "Lt(Lt(a, b), c)"},
        {"a != b <= c >= d > e", "Gt(GtEq(LtEq(NotEq(a, b), c), d), e)"},
        {"a * b / c % d", "Rem(Div(Mul(a, b), c), d)"},
        {"(1 + 2) * 3", "Mul(Add(1, 2), 3)"},
        {"a * b as i64", "Mul(a, Cast(b as i64))"},
        {"x as u8 as i32", "Cast(Cast(x as u8) as i32)"},
        {"x as ! u32", "Bitcast(x as u32)"},
        {"x as !u32", "Bitcast(x as u32)"},
        {"-x as u8", "Cast(Neg(x) as u8)"},
        {"x as T.f", "Cast(x as T.f)"},
        {"x as ptr[u8] + 1", "Add(Cast(x as ptr[u8]), 1)"},
        // `=` ends an expression; there are no logical or assignment operators inside one.
        {"a = b", "a | rest ="},
    });
}

// Suffixes are applied before prefixes: `&xs[0]` is the address of the element and `*p.next`
// dereferences the member. There are no negative literals, so `-1` is Neg around 1. Prefixes nest
// from the outside in, and `+` is not one of them.
TEST(ParserExpressions, Prefixes) {
    run({
        {"-x", "Neg(x)"},
        {"- - x", "Neg(Neg(x))"},
        {"!a", "Not(a)"},
        {"~a", "BitNot(a)"},
        {"&xs[0]", "AddressOf(Index(xs, 0))"},
        {"*p.next", "Deref(Member(p.next))"},
        {"-f(x)", "Neg(Call f(x))"},
        {"-x.f(1)", "Neg(MemberCall(x.f; 1))"},
        {"borrow x", "Borrow(x)"},
        {"borrow mut x.y", "BorrowMut(Member(x.y))"},
        {"borrow borrow x", "Borrow(Borrow(x))"},
        {"-1", "Neg(1)"},
        {"+x", "error 1:1 unexpected token `+`"},
    });
}

// Parentheses leave no node behind, so `(a)` renders as `a` and `(f)(x)` becomes the same Call as
// `f(x)`. A trailing comma adds no list element. `drop(x)` has a node of its own instead of being
// a Call, and `a?.b` is a Try inside a Member, not a single operator. Closure rows need a line
// break and an indented body, because the body is a block.
TEST(ParserExpressions, Primaries) {
    run({
        {"unit", "unit"},
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"42", "42"},
        {"1.5", "1.5"},
        {"b\"\\x00\\xff\"", "Bytes[0, 255]"},
        {"(a)", "a"},
        {"[]", "[]"},
        {"[a]", "[a]"},
        {"[1, 2,]", "[1, 2]"},
        {"[[1], [2, 3]]", "[[1], [2, 3]]"},
        {"drop(x)", "Drop(x)"},
        {"[1, 2][0]", "Index([1, 2], 0)"},
        {"\"s\".len()", "MemberCall(Str\"s\".len; )"},
        {"(f)(x)", "Call f(x)"},
        {"a?", "Try(a)"},
        {"a?.b", "Member(Try(a).b)"},
        {"fn[](x: i32) -> i32:\n    return x\n", "Closure(0 captures, 1 params, -> i32, 1 stmts)"},
        {"fn[borrow a, move b]():\n    a\n", "Closure(2 captures, 0 params, -> <inferred>, 1 stmts)"},
    });
}

// Columns follow the lexer: names, keywords and numbers are reported at their second character,
// punctuation at its own. In `[1 2]` the `2` stands in column 4 and is reported at 5, while the
// `(` of `fn(` is reported at its real column 3. Open brackets do not hide line ends, so `[1`
// followed by a line feed stops at the newline token.
TEST(ParserExpressions, PrimaryAndSuffixErrors) {
    run({
        {"[1 2]", "error 1:5 expected `]`, found `2`"},
        {"(1", "error 1:3 expected `)`, found `<eof>`"},
        {"f(1,\n", "error 1:5 unexpected token `<newline>`"},
        {"[1\n", "error 1:3 expected `]`, found `<newline>`"},
        {"x.1", "error 1:4 expected identifier after `.`"},
        {"drop x", "error 1:7 expected `(`, found `x`"},
        {"drop(x", "error 1:7 expected `)`, found `<eof>`"},
        {"let", "error 1:2 unexpected token `let`"},
        {"if", "error 1:2 unexpected token `if`"},
        {"", "error 1:1 unexpected token `<eof>`"},
        {")", "error 1:1 unexpected token `)`"},
        {"x as", "error 1:5 expected type, found `<eof>`"},
        {"fn(x: i32):\n    x\n", "error 1:3 expected `[`, found `(`"},
        {"fn[]() 1", "error 1:9 expected `:`, found `1`"},
        {"fn[]():  x", "error 1:11 expected indented block"},
    });
}

// A string becomes an FStr only when the braces split it. Blank braces add no part: `{}` alone and
// `a{ }` stay plain strings with their braces, while `a{}b` splits into two literals. An unclosed
// `{` takes the rest of the text as its interpolation. Inside braces a second `{` is ordinary
// text, and so is a `}` with no opening brace before it.
TEST(ParserExpressions, StringSplitting) {
    run({
        {"\"plain\"", "Str\"plain\""},
        {"\"\"", "Str\"\""},
        {"\"{x}\"", "FStr[Interp\"x\"]"},
        {"\"a{ x }b\"", "FStr[Lit\"a\", Interp\"x\", Lit\"b\"]"},
        {"\"{}\"", "Str\"{}\""},
        {"\"a{ }\"", "Str\"a{ }\""},
        {"\"a{}b\"", "FStr[Lit\"a\", Lit\"b\"]"},
        {"\"a{b\"", "FStr[Lit\"a\", Interp\"b\"]"},
        {"\"}\"", "Str\"}\""},
        {"\"{a{b}\"", "FStr[Interp\"a{b\"]"},
        {"\"x = {x}!\"", "FStr[Lit\"x = \", Interp\"x\", Lit\"!\"]"},
        {"\"{a}{b}\"", "FStr[Interp\"a\", Interp\"b\"]"},
        {"\"a}b{c}\"", "FStr[Lit\"a}b\", Interp\"c\"]"},
        // Unicode whitespace (no-break space, ideographic space, tab) is trimmed; the inner
        // blank stays.
        {"\"{\xC2\xA0x y\xE3\x80\x80\t}\"", "FStr[Interp\"x y\"]"},
        // Multi-byte characters pass through whole on both sides of the braces.
        {"\"\xC3\xA9{\xE2\x82\xAC}\xC3\xA9\"", "FStr[Lit\"\xC3\xA9\", Interp\"\xE2\x82\xAC\", Lit\"\xC3\xA9\"]"},
    });
}

// The callee and the arguments choose the node. A plain name with positional arguments gives Call,
// and a member gives MemberCall. A named argument, or a callee such as `f(x)`, gives Invoke, which
// keeps positional and named arguments apart, so both orders of `x` and `y = 2` render alike. Only
// a single `=` names an argument; `a == b` is a comparison. The layout builtins read their
// argument as a type and store it as an expression, which is why `i32` and `ptr[u8]` are refused.
// As a member, `size_of` is an ordinary method.
TEST(ParserExpressions, Calls) {
    run({
        {"f(x)", "Call f(x)"},
        {"f()", "Call f()"},
        {"f(x,)", "Call f(x)"},
        {"o.m(x)", "MemberCall(o.m; x)"},
        {"f(x, y = 2)", "Invoke(f; x; y=2)"},
        {"f(y = 2, x)", "Invoke(f; x; y=2)"},
        {"o.m(y = 2)", "Invoke(Member(o.m); ; y=2)"},
        {"f(x)(y)", "Invoke(Call f(x); y;)"},
        {"f(a == b)", "Call f(EqEq(a, b))"},
        {"size_of(Point)", "Call size_of(Point)"},
        {"size_of(io.File)", "Call size_of(io.File)"},
        {"align_of(Box[i32])", "Call align_of(Apply(Box[i32]))"},
        {"size_of()", "Call size_of()"},
        {"x.size_of(T)", "MemberCall(x.size_of; T)"},
        {"size_of(i32)", "error 1:10 layout builtin type `i32` is not representable"},
        {"size_of(ptr[u8])", "error 1:10 layout builtin type `ptr[u8]` is not representable"},
        {"size_of(A, B)", "error 1:10 layout builtin accepts exactly one type expression"},
        {"size_of(1)", "error 1:10 expected type, found `1`"},
        {"f(x y)", "error 1:6 expected `)`, found `y`"},
    });
}

// `name[i]` can be read both ways, so the token after `]` decides. Before `(` the brackets hold
// type arguments, even for `handlers[i](x)`. Before `.` they do so only when the name starts with
// a capital: `Table[k].size` is an Apply, `xs[i].len` an Index. Anywhere else they index, and
// contents that cannot be types, such as `1`, always do.
TEST(ParserExpressions, TypeArgumentsAgainstIndexing) {
    run({
        {"f[i32](x)", "Invoke(Apply(f[i32]); x;)"},
        {"Pair[i32].new(1)", "MemberCall(Apply(Pair[i32]).new; 1)"},
        {"xs[1]", "Index(xs, 1)"},
        {"xs[i]", "Index(xs, i)"},
        {"xs[i].len", "Member(Index(xs, i).len)"},
        {"Table[k].size", "Member(Apply(Table[k]).size)"},
        {"handlers[i](x)", "Invoke(Apply(handlers[i]); x;)"},
        {"m.get[T](x)", "Invoke(Apply(Member(m.get)[T]); x;)"},
        {"xs[i][j]", "Index(Index(xs, i), j)"},
        {"xs[i + 1]", "Index(xs, Add(i, 1))"},
        {"f(x)[0]", "Index(Call f(x), 0)"},
        {"f[]", "error 1:3 unexpected token `]`"},
    });
}

// A node's position is not always its leftmost character: in `a + b` the Add stands at the
// operator, {1, 3}, while a call by name stands at the name.
TEST(ParserExpressions, SpansComeFromTheNamedTokens) {
    struct SpanCase {
        std::string source;
        Span span;  // of the outermost node
    };
    // Identifiers and numbers are placed at their second character, punctuation at its own.
    const SpanCase cases[] = {
        {"a + b", {1, 3}},           // the operator
        {"x as u8", {1, 4}},         // `as`
        {"-x", {1, 1}},              // the prefix
        {"borrow x", {1, 2}},        // `borrow`
        {"(a)", {1, 3}},             // the inner node's own
        {"o.m(x)", {1, 2}},          // MemberCall at the `.`
        {"f(x, y = 2)", {1, 2}},     // Invoke at the callee
        {"f(x)", {1, 2}},            // Call at the name
        {"xs[1]", {1, 3}},           // Index at the `[`
        {"f[i32](x)", {1, 2}},       // Invoke at GenericApply's span, the name's
        {"a.b", {1, 2}},             // Member at the `.`
        {"a?", {1, 2}},              // Try at the `?`
        {"[1]", {1, 1}},             // List at the `[`
        {"drop(x)", {1, 2}},         // Drop at `drop`
    };
    for (const SpanCase& c : cases) {
        Parser parser = parser_for(c.source);
        auto expr = parser.parse_expr();
        // Fatal, because the next line reads the expression, which exists only on success.
        ASSERT_TRUE(expr) << c.source << ": " << error_text(expr.error());
        EXPECT_EQ(expr->span(), c.span) << c.source << " gave " << surface(expr->span());
    }

    Parser parser = parser_for("f(x, y = 2)");
    auto invoke = parser.parse_expr();
    ASSERT_TRUE(invoke);
    // Both std::get and at() throw on a mismatch, so a wrong node kind or a missing named argument
    // fails the test here.
    const auto& named = std::get<InvokeExpr>(invoke->node).named_args.at(0);
    EXPECT_EQ(named.span, (Span{1, 7}));  // `y`, placed at its second character
}

TEST(ParserExpressions, FailedTypeArgumentAttemptRestoresThePosition) {
    // The attempt reads `[1` as far as the `1` and fails; the index then starts again at `[`.
    Parser parser = parser_for("xs[1] + 2");
    auto expr = parser.parse_expr();
    ASSERT_TRUE(expr) << error_text(expr.error());
    EXPECT_EQ(sexpr(*expr), "Add(Index(xs, 1), 2)");
    // Reaching Eof shows that going back to `[` neither skipped a token nor left one unread.
    EXPECT_EQ(parser.current_token().kind.tag, quarn_lexer::TokenTag::Eof);
    // The failed attempt must also give back the nesting levels it took. Leaked levels would add
    // up over a wide source until it hit the nesting bound without being deep.
    EXPECT_EQ(parser.depth, 0u);

    // A successful attempt that is then discarded (`[T]` followed by neither `.` nor `(`).
    Parser discarded = parser_for("xs[T] + 1");
    // `T` is a valid type, so the attempt succeeds, but `+` follows the bracket. The parser must
    // go back and read `T` again as an index expression.
    auto index = discarded.parse_expr();
    ASSERT_TRUE(index) << error_text(index.error());
    EXPECT_EQ(sexpr(*index), "Add(Index(xs, T), 1)");
    // Lower-case name before `.`: the type arguments are not applied.
    EXPECT_EQ(expr_of("table[k].size"), "Member(Index(table, k).size)");
}

TEST(ParserExpressions, AssignmentStatement) {
    Parser parser = parser_for("x = 1\ny");
    auto stmt = parser.parse_assign();
    ASSERT_TRUE(stmt) << error_text(stmt.error());
    const auto& assign = std::get<AssignStmt>(stmt->node);
    EXPECT_EQ(assign.name, "x");
    EXPECT_EQ(sexpr(assign.value), "1");
    // The statement takes its position from the assigned name, not from the `=`.
    EXPECT_EQ(assign.span, (Span{1, 2}));
    // Exactly one Newline consumed: the parser now stands at `y`.
    EXPECT_EQ(parser.current_token().kind.tag, quarn_lexer::TokenTag::Ident);

    // The target must be a name; the number stands in column 1 and is reported at 2.
    Parser not_a_name = parser_for("1 = 2");
    auto failed = not_a_name.parse_assign();
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "error 1:2 expected identifier");

    // Here the name is accepted and the missing `=` is reported at the token found in its place:
    // `1` in column 3, reported at 4.
    Parser no_equal = parser_for("x 1");
    auto missing = no_equal.parse_assign();
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), "error 1:4 expected `=`, found `1`");
}

}  // namespace
}  // namespace parser_test
