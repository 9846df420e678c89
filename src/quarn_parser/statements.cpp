// The program with its top-level `comptime` blocks, indented blocks, the statement dispatch,
// every statement form, `let` / `const` / `static`, and capture lists.

#include "quarn_parser/grammar.hpp"

namespace quarn_parser {

using namespace quarn_ast;
using quarn_lexer::Token;
using quarn_lexer::TokenTag;

// Collects top-level statements until Eof. The first error from any rule leaves through QUARN_TRY,
// and the statements gathered so far are dropped with it. A sequence holding nothing but line
// breaks and Eof gives an empty Program.
ParseResult<Program> Parser::parse_program() {
    // Every loop below stops at Eof; a hand-built sequence without its closing Eof gets one.
    if (tokens.empty() || tokens.back().kind.tag != TokenTag::Eof) {
        std::uint64_t line = 1;
        std::uint64_t column = 1;
        if (!tokens.empty()) {
            // The position is read before the append, because afterwards `back()` is the new
            // token. With a last token at 7:12 the added Eof also stands at 7:12, so an error
            // about a premature end points near the text; an empty vector gives 1:1.
            line = tokens.back().line;
            column = tokens.back().column;
        }
        tokens.emplace_back();  // a default token is Eof
        tokens.back().line = line;
        tokens.back().column = column;
    }

    Program program;
    for (;;) {
        skip_newlines();
        if (at(TokenTag::Eof)) {
            return program;
        }
        const Token& token = current_token();
        // `comptime` arrives as an ordinary identifier, so it is recognised by its text. The test
        // is made here and not in parse_stmt, which is why the word opens a block at the top level
        // but is a plain name inside any nested body.
        const bool comptime = token.kind.tag == TokenTag::Ident && token.kind.text() == "comptime";
        QUARN_TRY(stmt, comptime ? parse_comptime() : parse_stmt());
        program.stmts.push_back(std::move(stmt));
    }
}

// Reads `{`, statements and `}`, starting with `comptime` as the current token. Unlike parse_block
// it is closed by a brace, so layout tokens cannot end it, and Eof is an error here instead of an
// accepted end.
ParseResult<Stmt> Parser::parse_comptime() {
    const Span span = span_of(advance());
    QUARN_CHECK(expect(TokenTag::LBrace));
    NestingLevels levels(*this);
    // The braces cost one block level, as an indented block does. `levels` gives it back in its
    // destructor, so the error returns below need no cleanup.
    QUARN_CHECK(levels.take(Nesting::Block));
    std::vector<Stmt> body;
    for (;;) {
        // The body's layout is free: line breaks and indentation inside the braces mean nothing.
        while (at(TokenTag::Newline) || at(TokenTag::Indent) || at(TokenTag::Dedent)) {
            // A nested `if` or `while` body takes its own Indent and Dedent inside parse_block;
            // what is dropped here is the layout left between this body's own statements.
            advance();
        }
        if (at(TokenTag::RBrace)) {
            advance();
            break;
        }
        if (at(TokenTag::Eof)) {
            // Reported at the `comptime` keyword, since the Eof position would not tell which
            // block was left open.
            return std::unexpected(error_at(span, "unterminated `comptime` block"));
        }
        QUARN_TRY(stmt, parse_stmt());
        body.push_back(std::move(stmt));
    }
    consume_newline_or_eof();
    return Stmt(ComptimeStmt{std::move(body), span});
}

// Expects the header's `:` to be consumed already, as grammar::colon_block does. A body on the
// header's own line has no Indent and fails with "expected indented block" at its first token. An
// Indent followed at once by a Dedent gives an empty vector.
ParseResult<std::vector<Stmt>> Parser::parse_block() {
    skip_newlines();
    if (!at(TokenTag::Indent)) {
        return std::unexpected(error_here("expected indented block"));
    }
    NestingLevels levels(*this);
    // Taken while the Indent is still current, so a depth error points at the Indent that opened
    // the block too many.
    QUARN_CHECK(levels.take(Nesting::Block));
    advance();
    std::vector<Stmt> stmts;
    // A tree holds many small blocks: each keeps exactly the room its statements need.
    const auto fitted = [&stmts]() -> std::vector<Stmt> {
        if (stmts.capacity() > stmts.size()) stmts.shrink_to_fit();
        // `stmts` belongs to the enclosing function and is captured by reference, so a plain
        // return would copy it. The move leaves the vector drained, which is fine because each
        // path calls this once, as its last act.
        return std::move(stmts);
    };
    for (;;) {
        skip_newlines();
        if (at(TokenTag::Dedent)) {
            advance();
            return fitted();
        }
        if (at(TokenTag::Eof)) {
            // Eof is left in place so that every enclosing block can end on the same token: three
            // open blocks at the end of the text all close on one Eof.
            return fitted();
        }
        QUARN_TRY(stmt, parse_stmt());
        stmts.push_back(std::move(stmt));
    }
}

// Chooses a rule from the current token, looking one further where that is not enough. Most rules
// are entered with their keyword still current and consume it themselves without checking it, so a
// new case must keep to that.
ParseResult<Stmt> Parser::parse_stmt() {
    skip_newlines();
    switch (current_token().kind.tag) {
        case TokenTag::Let: return parse_let(false);
        case TokenTag::Const: return parse_const(false);
        case TokenTag::Static: return parse_static(false);
        case TokenTag::Fn:
            return parse_fn_with_convention(false, std::nullopt, CallConvention::Quarn, false,
                                            FunctionKind::Normal);
        case TokenTag::Drop:
            // `drop` begins a declaration only when `fn` follows; otherwise it is left for the
            // expression parser.
            if (peek_token(1).kind.tag == TokenTag::Fn) {
                return parse_drop_fn();
            }
            return parse_expr_or_store();
        case TokenTag::Interrupt: return parse_interrupt_fn(false);
        case TokenTag::Extern: return parse_extern_fn(false);
        case TokenTag::Struct: {
            // The struct rule starts after its keyword, so the keyword is consumed here and its
            // position handed over.
            const Span span = span_of(advance());
            return parse_struct_after_keyword_with_repr(false, false, Repr::Quarn, span);
        }
        case TokenTag::Packed: return parse_packed_struct(false);
        case TokenTag::Enum: return parse_enum(false);
        case TokenTag::At: return parse_attributed_stmt(false);
        case TokenTag::Pub: return parse_public();
        case TokenTag::Return: return parse_return();
        case TokenTag::If: return parse_if();
        case TokenTag::While: return parse_while();
        case TokenTag::For: return parse_for();
        case TokenTag::Import: return parse_import();
        case TokenTag::Match: return parse_match();
        case TokenTag::Defer: return parse_defer();
        case TokenTag::Break: {
            const Span span = span_of(advance());
            consume_newline_or_eof();
            return Stmt(BreakStmt{span});
        }
        case TokenTag::Continue: {
            const Span span = span_of(advance());
            consume_newline_or_eof();
            return Stmt(ContinueStmt{span});
        }
        case TokenTag::Ident:
            // The second token separates `x = 1` from expressions that merely start with a name,
            // such as `x[0] = 1`, whose `=` is found by parse_expr_or_store after the whole target
            // is read.
            if (peek_token(1).kind.tag == TokenTag::Equal) {
                return parse_assign();
            }
            return parse_expr_or_store();
        default:
            return parse_expr_or_store();
    }
}

ParseResult<Stmt> Parser::parse_public() {
    // The declaration rules take their span from their own keyword, so a public `let` is
    // positioned at `let`, not at `pub`.
    advance();  // pub
    switch (current_token().kind.tag) {
        case TokenTag::Let: return parse_let(true);
        case TokenTag::Const: return parse_const(true);
        case TokenTag::Static: return parse_static(true);
        case TokenTag::Fn:
            return parse_fn_with_convention(true, std::nullopt, CallConvention::Quarn, false,
                                            FunctionKind::Normal);
        case TokenTag::Interrupt: return parse_interrupt_fn(true);
        case TokenTag::Extern: return parse_extern_fn(true);
        // Entered with `struct` still current and without a visibility argument, unlike its
        // neighbours.
        case TokenTag::Struct: return parse_struct();
        case TokenTag::Packed: return parse_packed_struct(true);
        case TokenTag::Enum: return parse_enum(true);
        case TokenTag::At: return parse_attributed_stmt(true);
        default:
            // Line breaks are not skipped after `pub`, so a `pub` alone on its line ends here too,
            // with the error at the Newline.
            return std::unexpected(error_here("expected a public declaration after `pub`"));
    }
}

ParseResult<Stmt> Parser::parse_return() {
    const Span span = span_of(advance());
    if (at(TokenTag::Newline)) {
        advance();
        return Stmt(ReturnStmt{std::nullopt, span});
    }
    // A bare `return` on the last line of a text without a final line feed stands before the
    // Dedent that closes its block (or before Eof at the top level): no value, and the token is
    // left for the block. No expression can begin with either.
    if (at(TokenTag::Eof) || at(TokenTag::Dedent)) {
        return Stmt(ReturnStmt{std::nullopt, span});
    }
    QUARN_TRY(value, parse_expr());
    consume_newline_or_eof();
    return Stmt(ReturnStmt{std::move(value), span});
}

// The `else` is looked for directly after the first block, whose closing Dedent parse_block has
// consumed. It must be followed by `:`, so `else if` is rejected; a chain is written as an `if`
// inside the `else` block.
ParseResult<Stmt> Parser::parse_if() {
    const Span span = span_of(advance());
    QUARN_TRY(cond, parse_expr());
    QUARN_TRY(then_body, grammar::colon_block(*this));
    // Stays empty when there is no `else`, which keeps that case distinct from an `else` with an
    // empty block.
    std::optional<std::vector<Stmt>> else_body;
    if (at(TokenTag::Else)) {
        advance();
        QUARN_TRY(body, grammar::colon_block(*this));
        else_body = std::move(body);
    }
    return Stmt(IfStmt{std::move(cond), std::move(then_body), std::move(else_body), span});
}

ParseResult<Stmt> Parser::parse_while() {
    const Span span = span_of(advance());
    QUARN_TRY(cond, parse_expr());
    QUARN_TRY(body, grammar::colon_block(*this));
    return Stmt(WhileStmt{std::move(cond), std::move(body), span});
}

ParseResult<Stmt> Parser::parse_for() {
    const Span span = span_of(advance());
    QUARN_TRY(var, grammar::expect_ident(*this, "expected variable name after `for`"));
    QUARN_CHECK(expect(TokenTag::In));
    QUARN_TRY(iterable, parse_expr());
    QUARN_TRY(body, grammar::colon_block(*this));
    return Stmt(ForStmt{std::move(var), std::move(iterable), std::move(body), span});
}

// Both spellings end in one string: `import a.b.c as m` stores the path "a.b.c", just as a string
// literal with that text would. The alias is mandatory in either form.
ParseResult<Stmt> Parser::parse_import() {
    const Span span = span_of(advance());
    std::string path;
    if (at(TokenTag::Str)) {
        path = advance().kind.text();
    } else if (at(TokenTag::Ident)) {
        path = advance().kind.text();
        QUARN_CHECK(grammar::dotted_tail(*this, path, "expected identifier after `.`"));
    } else {
        return std::unexpected(error_here("expected string or identifier after `import`"));
    }
    QUARN_CHECK(expect(TokenTag::As));
    QUARN_TRY(alias, grammar::expect_ident(*this, "expected alias identifier after `as`"));
    consume_newline_or_eof();
    return Stmt(ImportStmt{std::move(path), std::move(alias), span});
}

ParseResult<Stmt> Parser::parse_match() {
    const Span span = span_of(advance());
    MatchMode mode = MatchMode::Move;
    // `borrow` and `mut` are consumed here as the mode, before parse_expr sees the matched value.
    // Without them the match moves its value.
    if (at(TokenTag::Borrow)) {
        advance();
        mode = MatchMode::Borrow;
        if (at(TokenTag::Mut)) {
            advance();
            mode = MatchMode::BorrowMut;
        }
    }
    QUARN_TRY(value, parse_expr());
    // colon_block does not fit here, because the indented lines are `case` arms and not
    // statements; the Indent is taken by open_entries and the matching Dedent by each_entry.
    QUARN_CHECK(expect(TokenTag::Colon));
    QUARN_CHECK(grammar::open_entries(*this));
    // The arms form one indented level of their own.
    NestingLevels levels(*this);
    // Each arm's body takes a further level in parse_block, so statements in an arm sit two block
    // levels below the `match`.
    QUARN_CHECK(levels.take(Nesting::Block));
    std::vector<MatchArm> arms;
    // The macros inside the lambda return from the lambda; each_entry passes that error on, and
    // the outer QUARN_CHECK returns it from parse_match.
    QUARN_CHECK(grammar::each_entry(*this, [&]() -> ParseResult<void> {
        const Span arm_span = span_of(current_token());
        QUARN_CHECK(expect(TokenTag::Case));
        QUARN_TRY(pattern, parse_pattern());
        QUARN_TRY(body, grammar::colon_block(*this));
        arms.push_back(MatchArm{std::move(pattern), std::move(body), arm_span});
        return {};
    }));
    if (arms.empty()) {
        // Reached when the Indent is followed by nothing but blank lines before its Dedent or Eof.
        // That token is already behind or is the end, so the error is put at `match`.
        return std::unexpected(error_at(span, "match requires at least one case"));
    }
    return Stmt(MatchStmt{mode, std::move(value), std::move(arms), span});
}

// The capture list is not optional: a defer that captures nothing is written `defer []:`.
ParseResult<Stmt> Parser::parse_defer() {
    const Span span = span_of(advance());
    QUARN_TRY(captures, parse_capture_list());
    QUARN_TRY(body, grammar::colon_block(*this));
    return Stmt(DeferStmt{std::move(captures), std::move(body), span});
}

ParseResult<Stmt> Parser::parse_expr_or_store() {
    QUARN_TRY(target, parse_expr());
    if (!at(TokenTag::Equal)) {
        consume_newline_or_eof();
        return Stmt(ExprStmt{std::move(target)});
    }
    // A parenthesised plain name, `(x) = v`, is the same assignment as `x = v`.
    const auto* name = std::get_if<IdentExpr>(&target.node);
    const auto* unary = std::get_if<UnaryExpr>(&target.node);
    const bool is_place = std::holds_alternative<IndexExpr>(target.node) ||
                          std::holds_alternative<MemberExpr>(target.node) ||
                          (unary != nullptr && unary->op == UnaryOp::Deref);
    if (name == nullptr && !is_place) {
        return std::unexpected(
            error_at(target.span(), "assignment target must be a name, dereference, index, or field"));
    }
    advance();  // =
    QUARN_TRY(value, parse_expr());
    consume_newline_or_eof();
    // Copied before the StoreStmt is built, since its first initialiser moves `target` away and
    // the span could no longer be read from it.
    const Span span = target.span();
    if (name != nullptr) {
        return Stmt(AssignStmt{name->name, std::move(value), span});
    }
    return Stmt(StoreStmt{std::move(target), std::move(value), span});
}

// Each entry needs an explicit mode, so a bare `[x]` fails at `x`. `[]` and a trailing comma are
// accepted, and a repeated name gives two entries.
ParseResult<std::vector<Capture>> Parser::parse_capture_list() {
    QUARN_CHECK(expect(TokenTag::LBracket));
    std::vector<Capture> captures;
    QUARN_CHECK(grammar::comma_list(*this, TokenTag::RBracket, [&]() -> ParseResult<void> {
        const Span span = span_of(current_token());
        CaptureMode mode = CaptureMode::Move;
        if (at(TokenTag::Borrow)) {
            advance();
            mode = CaptureMode::Borrow;
            if (at(TokenTag::Mut)) {
                advance();
                mode = CaptureMode::BorrowMut;
            }
        } else if (at(TokenTag::Move)) {
            advance();
        } else {
            return std::unexpected(error_here("capture must begin with `borrow`, `borrow mut`, or `move`"));
        }
        QUARN_TRY(name, grammar::expect_ident(*this, "expected captured binding name"));
        captures.push_back(Capture{mode, std::move(name), span});
        return {};
    }));
    // comma_list also stops after an item without a comma, so this check is what rejects `[move a
    // move b]`, at the second `move`.
    QUARN_CHECK(expect(TokenTag::RBracket));
    return captures;
}

// The type may be omitted, which leaves InferredType in the node, but the initialiser may not.
// parse_const requires both, and parse_static requires the type and leaves the value optional.
ParseResult<Stmt> Parser::parse_let(bool is_pub) {
    const Span span = span_of(advance());
    QUARN_TRY(name, grammar::expect_ident(*this, "expected identifier after `let`"));
    TypeAnnotation ty = InferredType{};
    if (at(TokenTag::Colon)) {
        advance();
        QUARN_TRY(written, parse_type_full());
        // `written` refers into a result local to this branch, so the type has to be moved out
        // before the branch ends.
        ty = std::move(written);
    }
    QUARN_CHECK(expect(TokenTag::Equal));
    QUARN_TRY(value, parse_expr());
    consume_newline_or_eof();
    return Stmt(LetStmt{is_pub, std::move(name), std::move(ty), std::move(value), span});
}

ParseResult<Stmt> Parser::parse_const(bool is_pub) {
    const Span span = span_of(advance());
    QUARN_TRY(name, parse_declaration_name("const"));
    QUARN_CHECK(expect(TokenTag::Colon));
    QUARN_TRY(ty, parse_type_full());
    QUARN_CHECK(expect(TokenTag::Equal));
    QUARN_TRY(value, parse_expr());
    consume_newline_or_eof();
    return Stmt(ConstStmt{is_pub, std::move(name), std::move(ty), std::move(value), span});
}

ParseResult<Stmt> Parser::parse_static(bool is_pub) {
    const Span span = span_of(advance());
    // Remembered before advancing, because it also picks the wording of the name error: `static
    // mut` or plain `static`.
    const bool is_mut = at(TokenTag::Mut);
    if (is_mut) {
        advance();
    }
    QUARN_TRY(name, parse_declaration_name(is_mut ? "static mut" : "static"));
    QUARN_CHECK(expect(TokenTag::Colon));
    QUARN_TRY(ty, parse_type_full());
    // Remains empty for a declaration without `=`, so the node tells a missing initialiser from a
    // written one.
    std::optional<Expr> value;
    if (at(TokenTag::Equal)) {
        advance();
        QUARN_TRY(initialiser, parse_expr());
        value = std::move(initialiser);
    }
    consume_newline_or_eof();
    return Stmt(StaticStmt{is_pub, is_mut, std::move(name), std::move(ty), std::move(value), span});
}

}  // namespace quarn_parser
