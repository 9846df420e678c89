// The program with its top-level `comptime` blocks, indented blocks, the statement dispatch,
// every statement form, `let` / `const` / `static`, and capture lists.

#include "quarn_parser/parser.hpp"

namespace quarn_parser {

using namespace quarn_ast;
using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

// `consume_newline_or_eof` followed by `parse_block`: the body after a header's `:`.
ParseResult<std::vector<Stmt>> parse_body(Parser& parser) {
    parser.consume_newline_or_eof();
    return parser.parse_block();
}

}  // namespace

ParseResult<Program> Parser::parse_program() {
    // Every loop below stops at Eof; a hand-built sequence without its closing Eof gets one.
    if (tokens.empty() || tokens.back().kind.tag != TokenTag::Eof) {
        std::uint64_t line = 1;
        std::uint64_t column = 1;
        if (!tokens.empty()) {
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
        auto stmt = token.kind.tag == TokenTag::Ident && token.kind.text() == "comptime" ? parse_comptime()
                                                                                          : parse_stmt();
        if (!stmt) {
            return std::unexpected(std::move(stmt.error()));
        }
        program.stmts.push_back(std::move(*stmt));
    }
}

ParseResult<Stmt> Parser::parse_comptime() {
    const Token& word = advance();
    const Span span = span_of(word);
    if (auto open = expect(TokenTag::LBrace); !open) {
        return std::unexpected(std::move(open.error()));
    }
    NestingLevels levels(*this);
    if (auto entered = levels.take(Nesting::Block); !entered) {
        return std::unexpected(std::move(entered.error()));
    }
    std::vector<Stmt> body;
    for (;;) {
        while (at(TokenTag::Newline) || at(TokenTag::Indent) || at(TokenTag::Dedent)) {
            advance();
        }
        if (at(TokenTag::RBrace)) {
            advance();
            break;
        }
        if (at(TokenTag::Eof)) {
            return std::unexpected(error_at(span, "unterminated `comptime` block"));
        }
        auto stmt = parse_stmt();
        if (!stmt) {
            return stmt;
        }
        body.push_back(std::move(*stmt));
    }
    consume_newline_or_eof();
    return Stmt(ComptimeStmt{std::move(body), span});
}

ParseResult<std::vector<Stmt>> Parser::parse_block() {
    skip_newlines();
    if (!at(TokenTag::Indent)) {
        return std::unexpected(error_here("expected indented block"));
    }
    NestingLevels levels(*this);
    if (auto entered = levels.take(Nesting::Block); !entered) {
        return std::unexpected(std::move(entered.error()));
    }
    advance();
    std::vector<Stmt> stmts;
    for (;;) {
        skip_newlines();
        if (at(TokenTag::Dedent)) {
            advance();
            return stmts;
        }
        if (at(TokenTag::Eof)) {
            return stmts;
        }
        auto stmt = parse_stmt();
        if (!stmt) {
            return std::unexpected(std::move(stmt.error()));
        }
        stmts.push_back(std::move(*stmt));
    }
}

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
            if (peek_token(1).kind.tag == TokenTag::Fn) {
                return parse_drop_fn();
            }
            return parse_expr_or_store();
        case TokenTag::Interrupt: return parse_interrupt_fn(false);
        case TokenTag::Extern: return parse_extern_fn(false);
        case TokenTag::Struct: {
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
            if (peek_token(1).kind.tag == TokenTag::Equal) {
                return parse_assign();
            }
            return parse_expr_or_store();
        default:
            return parse_expr_or_store();
    }
}

ParseResult<Stmt> Parser::parse_public() {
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
        case TokenTag::Struct: return parse_struct();
        case TokenTag::Packed: return parse_packed_struct(true);
        case TokenTag::Enum: return parse_enum(true);
        case TokenTag::At: return parse_attributed_stmt(true);
        default:
            return std::unexpected(error_here("expected a public declaration after `pub`"));
    }
}

ParseResult<Stmt> Parser::parse_return() {
    const Span span = span_of(advance());
    if (at(TokenTag::Newline)) {
        advance();
        return Stmt(ReturnStmt{std::nullopt, span});
    }
    if (at(TokenTag::Eof)) {
        return Stmt(ReturnStmt{std::nullopt, span});
    }
    auto value = parse_expr();
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    consume_newline_or_eof();
    return Stmt(ReturnStmt{std::move(*value), span});
}

ParseResult<Stmt> Parser::parse_if() {
    const Span span = span_of(advance());
    auto cond = parse_expr();
    if (!cond) {
        return std::unexpected(std::move(cond.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    auto then_body = parse_body(*this);
    if (!then_body) {
        return std::unexpected(std::move(then_body.error()));
    }
    std::optional<std::vector<Stmt>> else_body;
    if (at(TokenTag::Else)) {
        advance();
        if (auto colon = expect(TokenTag::Colon); !colon) {
            return std::unexpected(std::move(colon.error()));
        }
        auto body = parse_body(*this);
        if (!body) {
            return std::unexpected(std::move(body.error()));
        }
        else_body = std::move(*body);
    }
    return Stmt(IfStmt{std::move(*cond), std::move(*then_body), std::move(else_body), span});
}

ParseResult<Stmt> Parser::parse_while() {
    const Span span = span_of(advance());
    auto cond = parse_expr();
    if (!cond) {
        return std::unexpected(std::move(cond.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    auto body = parse_body(*this);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    return Stmt(WhileStmt{std::move(*cond), std::move(*body), span});
}

ParseResult<Stmt> Parser::parse_for() {
    const Span span = span_of(advance());
    if (!at(TokenTag::Ident)) {
        return std::unexpected(error_here("expected variable name after `for`"));
    }
    std::string var = advance().kind.text();
    if (auto in = expect(TokenTag::In); !in) {
        return std::unexpected(std::move(in.error()));
    }
    auto iterable = parse_expr();
    if (!iterable) {
        return std::unexpected(std::move(iterable.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    auto body = parse_body(*this);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    return Stmt(ForStmt{std::move(var), std::move(*iterable), std::move(*body), span});
}

ParseResult<Stmt> Parser::parse_import() {
    const Span span = span_of(advance());
    std::string path;
    if (at(TokenTag::Str)) {
        path = advance().kind.text();
    } else if (at(TokenTag::Ident)) {
        path = advance().kind.text();
        while (at(TokenTag::Dot)) {
            advance();
            if (!at(TokenTag::Ident)) {
                return std::unexpected(error_here("expected identifier after `.`"));
            }
            path += '.';
            path += advance().kind.text();
        }
    } else {
        return std::unexpected(error_here("expected string or identifier after `import`"));
    }
    if (auto as = expect(TokenTag::As); !as) {
        return std::unexpected(std::move(as.error()));
    }
    if (!at(TokenTag::Ident)) {
        return std::unexpected(error_here("expected alias identifier after `as`"));
    }
    std::string alias = advance().kind.text();
    consume_newline_or_eof();
    return Stmt(ImportStmt{std::move(path), std::move(alias), span});
}

ParseResult<Stmt> Parser::parse_match() {
    const Token& keyword = advance();
    const Span span = span_of(keyword);
    MatchMode mode = MatchMode::Move;
    if (at(TokenTag::Borrow)) {
        advance();
        mode = MatchMode::Borrow;
        if (at(TokenTag::Mut)) {
            advance();
            mode = MatchMode::BorrowMut;
        }
    }
    auto value = parse_expr();
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    consume_newline_or_eof();
    skip_newlines();
    if (auto indent = expect(TokenTag::Indent); !indent) {
        return std::unexpected(std::move(indent.error()));
    }
    // The arms form one indented level of their own.
    NestingLevels levels(*this);
    if (auto entered = levels.take(Nesting::Block); !entered) {
        return std::unexpected(std::move(entered.error()));
    }
    std::vector<MatchArm> arms;
    for (;;) {
        if (at(TokenTag::Dedent) || at(TokenTag::Eof)) {
            break;
        }
        skip_newlines();
        if (at(TokenTag::Dedent) || at(TokenTag::Eof)) {
            break;
        }
        const Span arm_span = span_of(current_token());
        if (auto kw = expect(TokenTag::Case); !kw) {
            return std::unexpected(std::move(kw.error()));
        }
        auto pattern = parse_pattern();
        if (!pattern) {
            return std::unexpected(std::move(pattern.error()));
        }
        if (auto colon = expect(TokenTag::Colon); !colon) {
            return std::unexpected(std::move(colon.error()));
        }
        auto body = parse_body(*this);
        if (!body) {
            return std::unexpected(std::move(body.error()));
        }
        arms.push_back(MatchArm{std::move(*pattern), std::move(*body), arm_span});
    }
    if (at(TokenTag::Dedent)) {
        advance();
    }
    if (arms.empty()) {
        return std::unexpected(error_at(span, "match requires at least one case"));
    }
    return Stmt(MatchStmt{mode, std::move(*value), std::move(arms), span});
}

ParseResult<Stmt> Parser::parse_defer() {
    const Span span = span_of(advance());
    auto captures = parse_capture_list();
    if (!captures) {
        return std::unexpected(std::move(captures.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    auto body = parse_body(*this);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    return Stmt(DeferStmt{std::move(*captures), std::move(*body), span});
}

ParseResult<Stmt> Parser::parse_expr_or_store() {
    auto target = parse_expr();
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    if (!at(TokenTag::Equal)) {
        consume_newline_or_eof();
        return Stmt(ExprStmt{std::move(*target)});
    }
    // A parenthesised plain name, `(x) = v`, is the same assignment as `x = v`.
    if (auto* name = std::get_if<IdentExpr>(&target->node)) {
        advance();
        auto value = parse_expr();
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        consume_newline_or_eof();
        return Stmt(AssignStmt{std::move(name->name), std::move(*value), name->span});
    }
    const bool is_place = std::holds_alternative<IndexExpr>(target->node) ||
                          std::holds_alternative<MemberExpr>(target->node) ||
                          (std::holds_alternative<UnaryExpr>(target->node) &&
                           std::get<UnaryExpr>(target->node).op == UnaryOp::Deref);
    if (!is_place) {
        return std::unexpected(
            error_at(target->span(), "assignment target must be a name, dereference, index, or field"));
    }
    advance();
    auto value = parse_expr();
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    consume_newline_or_eof();
    const Span span = target->span();
    return Stmt(StoreStmt{std::move(*target), std::move(*value), span});
}

ParseResult<std::vector<Capture>> Parser::parse_capture_list() {
    if (auto open = expect(TokenTag::LBracket); !open) {
        return std::unexpected(std::move(open.error()));
    }
    std::vector<Capture> captures;
    while (!at(TokenTag::RBracket) && !at(TokenTag::Eof)) {
        const Span span = span_of(current_token());
        CaptureMode mode;
        if (at(TokenTag::Borrow)) {
            advance();
            mode = CaptureMode::Borrow;
            if (at(TokenTag::Mut)) {
                advance();
                mode = CaptureMode::BorrowMut;
            }
        } else if (at(TokenTag::Move)) {
            advance();
            mode = CaptureMode::Move;
        } else {
            return std::unexpected(error_here("capture must begin with `borrow`, `borrow mut`, or `move`"));
        }
        if (!at(TokenTag::Ident)) {
            return std::unexpected(error_here("expected captured binding name"));
        }
        captures.push_back(Capture{mode, advance().kind.text(), span});
        if (!at(TokenTag::Comma)) {
            break;
        }
        advance();
    }
    if (auto close = expect(TokenTag::RBracket); !close) {
        return std::unexpected(std::move(close.error()));
    }
    return captures;
}

ParseResult<Stmt> Parser::parse_let(bool is_pub) {
    const Span span = span_of(advance());
    if (!at(TokenTag::Ident)) {
        return std::unexpected(error_here("expected identifier after `let`"));
    }
    std::string name = advance().kind.text();
    TypeAnnotation ty = InferredType{};
    if (at(TokenTag::Colon)) {
        advance();
        auto parsed = parse_type_full();
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        ty = std::move(*parsed);
    }
    if (auto equal = expect(TokenTag::Equal); !equal) {
        return std::unexpected(std::move(equal.error()));
    }
    auto value = parse_expr();
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    consume_newline_or_eof();
    return Stmt(LetStmt{is_pub, std::move(name), std::move(ty), std::move(*value), span});
}

ParseResult<Stmt> Parser::parse_const(bool is_pub) {
    const Span span = span_of(advance());
    auto name = parse_declaration_name("const");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    auto ty = parse_type_full();
    if (!ty) {
        return std::unexpected(std::move(ty.error()));
    }
    if (auto equal = expect(TokenTag::Equal); !equal) {
        return std::unexpected(std::move(equal.error()));
    }
    auto value = parse_expr();
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    consume_newline_or_eof();
    return Stmt(ConstStmt{is_pub, std::move(*name), std::move(*ty), std::move(*value), span});
}

ParseResult<Stmt> Parser::parse_static(bool is_pub) {
    const Span span = span_of(advance());
    bool is_mut = false;
    if (at(TokenTag::Mut)) {
        advance();
        is_mut = true;
    }
    auto name = parse_declaration_name(is_mut ? "static mut" : "static");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    auto ty = parse_type_full();
    if (!ty) {
        return std::unexpected(std::move(ty.error()));
    }
    std::optional<Expr> value;
    if (at(TokenTag::Equal)) {
        advance();
        auto parsed = parse_expr();
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        value = std::move(*parsed);
    }
    consume_newline_or_eof();
    return Stmt(StaticStmt{is_pub, is_mut, std::move(*name), std::move(*ty), std::move(value), span});
}

}  // namespace quarn_parser
