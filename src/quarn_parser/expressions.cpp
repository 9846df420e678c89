// Expressions: ten precedence levels from comparisons down to primaries with their suffixes, the
// splitting of string literals into interpolated parts, calls (plain, member, invoke, layout
// builtins), speculative type arguments, and the assignment statement to a plain name.
//
// The grammar is bound to one line: nothing here skips Newline, Indent or Dedent tokens. A
// closure's body is the one block inside an expression; the line after it is a new statement,
// so the operator, cast and suffix loops stop there (`*out = n` after a closure is a store).
#include <utility>

#include "quarn_ast/text.hpp"
#include "quarn_parser/grammar.hpp"
#include "support/utf8.hpp"

namespace quarn_parser {

using namespace quarn_ast;
using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

// The seven binary levels, from comparisons (1) to the multiplicative operators (7), and the
// operator each token kind builds. 0: not a binary operator.
struct BinaryOperator {
    int level = 0;
    BinOp op = BinOp::Add;
};

BinaryOperator binary_operator(TokenTag tag) {
    switch (tag) {
        case TokenTag::EqualEqual: return {1, BinOp::EqEq};
        case TokenTag::BangEqual: return {1, BinOp::NotEq};
        case TokenTag::Less: return {1, BinOp::Lt};
        case TokenTag::LessEqual: return {1, BinOp::LtEq};
        case TokenTag::Greater: return {1, BinOp::Gt};
        case TokenTag::GreaterEqual: return {1, BinOp::GtEq};
        case TokenTag::Pipe: return {2, BinOp::BitOr};
        case TokenTag::Caret: return {3, BinOp::BitXor};
        case TokenTag::Ampersand: return {4, BinOp::BitAnd};
        case TokenTag::ShiftLeft: return {5, BinOp::Shl};
        case TokenTag::ShiftRight: return {5, BinOp::Shr};
        case TokenTag::Plus: return {6, BinOp::Add};
        case TokenTag::Minus: return {6, BinOp::Sub};
        case TokenTag::Star: return {7, BinOp::Mul};
        case TokenTag::Slash: return {7, BinOp::Div};
        case TokenTag::Percent: return {7, BinOp::Rem};
        default: return {};
    }
}

// Binary levels `min_level` to 7 in one loop (precedence climbing): the same left-associative
// trees as one function per level, with one stack frame instead of seven per nested operand.
// Every operator wraps the tree built so far once more, so each one takes a nesting level.
//
// The operand chain (binary, cast, unary, postfix) is the parser's hot path: it keeps each
// operand inside its ParseResult and returns that result itself, so an operand is not moved out
// and back in at every level on its way up.
ParseResult<Expr> parse_binary(Parser& parser, int min_level) {
    auto left = parser.parse_cast();
    if (!left) {
        return left;
    }
    NestingLevels levels(parser);
    for (;;) {
        const Token& token = parser.current_token();
        const BinaryOperator found = binary_operator(token.kind.tag);
        if (found.level == 0 || found.level < min_level || parser.after_block()) {
            return left;
        }
        QUARN_CHECK(levels.take(Nesting::Expression));
        const Span span = Parser::span_of(token);
        parser.advance();
        auto right = parse_binary(parser, found.level + 1);
        if (!right) {
            return right;
        }
        Expr combined = BinaryExpr{std::move(*left), found.op, std::move(*right), span};
        *left = std::move(combined);
    }
}

// Unicode White_Space.
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `text` without Unicode whitespace at either end (bytes that do not decode count as text).
std::string trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = quarn_support::decode_utf8(text, at);
        const std::size_t length = decoded ? decoded->length : 1;
        if (!decoded || !is_unicode_whitespace(decoded->value)) {
            if (begin == text.size()) {
                begin = at;
            }
            end = at + length;
        }
        at += length;
    }
    if (begin >= end) {
        return {};
    }
    return std::string(text.substr(begin, end - begin));
}

bool starts_with_ascii_capital(const std::string& name) {
    return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

}  // namespace

Expr split_string_literal(const std::string& text, Span span) {
    // `{` and `}` are ASCII, and no byte of a multi-byte UTF-8 sequence is ASCII, so scanning
    // bytes splits exactly where scanning whole characters would.
    std::vector<FStrPart> parts;
    std::string pending;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c != '{') {
            pending += c;
            ++at;
            continue;
        }
        if (!pending.empty()) {
            parts.push_back(FStrLiteral{std::move(pending)});
            pending.clear();
        }
        const std::size_t close = text.find('}', at + 1);
        const std::size_t stop = close == std::string::npos ? text.size() : close;
        std::string interpolation = trim_unicode_whitespace(std::string_view(text).substr(at + 1, stop - at - 1));
        if (!interpolation.empty()) {
            parts.push_back(FStrInterp{std::move(interpolation)});
        }
        at = close == std::string::npos ? text.size() : close + 1;
    }
    if (!pending.empty()) {
        parts.push_back(FStrLiteral{std::move(pending)});
    }
    if (parts.empty() || (parts.size() == 1 && std::holds_alternative<FStrLiteral>(parts[0].node))) {
        return StrLitExpr{text, span};
    }
    return FStrExpr{std::move(parts), span};
}

ParseResult<Expr> Parser::parse_expr() {
    NestingLevels levels(*this);
    QUARN_CHECK(levels.take(Nesting::Expression));
    return parse_binary(*this, 1);
}

ParseResult<Expr> Parser::parse_bitwise_or() { return parse_binary(*this, 2); }
ParseResult<Expr> Parser::parse_bitwise_xor() { return parse_binary(*this, 3); }
ParseResult<Expr> Parser::parse_bitwise_and() { return parse_binary(*this, 4); }
ParseResult<Expr> Parser::parse_shift() { return parse_binary(*this, 5); }
ParseResult<Expr> Parser::parse_additive() { return parse_binary(*this, 6); }
ParseResult<Expr> Parser::parse_multiplicative() { return parse_binary(*this, 7); }

namespace {

// One `as T` / `as !T` suffix wrapped around `operand` (out of line, see parse_call).
[[gnu::noinline]] ParseResult<void> apply_cast(Parser& parser, Expr& operand) {
    const Span span = Parser::span_of(parser.advance());
    const bool bits = parser.at(TokenTag::Bang);
    if (bits) {
        parser.advance();
    }
    QUARN_TRY(target, parser.parse_type_full());
    Expr cast = bits ? Expr(BitcastExpr{std::move(operand), std::move(target), span})
                     : Expr(CastExpr{std::move(operand), std::move(target), span});
    operand = std::move(cast);
    return {};
}

}  // namespace

ParseResult<Expr> Parser::parse_cast() {
    auto operand = parse_unary();
    if (!operand) {
        return operand;
    }
    NestingLevels levels(*this);
    while (at(TokenTag::As) && !after_block()) {
        QUARN_CHECK(levels.take(Nesting::Expression));
        QUARN_CHECK(apply_cast(*this, *operand));
    }
    return operand;
}

ParseResult<Expr> Parser::parse_unary() {
    const Token& token = current_token();
    const TokenTag tag = token.kind.tag;
    UnaryOp op{};
    switch (tag) {
        case TokenTag::Borrow: break;
        case TokenTag::Minus: op = UnaryOp::Neg; break;
        case TokenTag::Star: op = UnaryOp::Deref; break;
        case TokenTag::Bang: op = UnaryOp::Not; break;
        case TokenTag::Ampersand: op = UnaryOp::AddressOf; break;
        case TokenTag::Tilde: op = UnaryOp::BitNot; break;
        default: return parse_postfix();
    }
    NestingLevels levels(*this);
    QUARN_CHECK(levels.take(Nesting::Expression));
    const Span span = span_of(advance());
    const bool is_mutable = tag == TokenTag::Borrow && at(TokenTag::Mut);
    if (is_mutable) {
        advance();
    }
    QUARN_TRY(operand, parse_unary());
    if (tag == TokenTag::Borrow) {
        return Expr(BorrowExpr{is_mutable, std::move(operand), span});
    }
    return Expr(UnaryExpr{op, std::move(operand), span});
}

ParseResult<Expr> Parser::parse_primary() {
    const Token& token = current_token();
    const Span span = span_of(token);
    switch (token.kind.tag) {
        case TokenTag::Unit: advance(); return Expr(UnitLitExpr{span});
        case TokenTag::Null: advance(); return Expr(NullLitExpr{span});
        case TokenTag::True: advance(); return Expr(BoolLitExpr{true, span});
        case TokenTag::False: advance(); return Expr(BoolLitExpr{false, span});
        case TokenTag::Int: advance(); return Expr(IntLitExpr{token.kind.int_value(), span});
        case TokenTag::Float: advance(); return Expr(FloatLitExpr{token.kind.float_value(), span});
        case TokenTag::Str: advance(); return split_string_literal(token.kind.text(), span);
        case TokenTag::Bytes: advance(); return Expr(BytesLitExpr{token.kind.byte_values(), span});
        case TokenTag::Ident: advance(); return Expr(IdentExpr{token.kind.text(), span});
        case TokenTag::LParen: {
            advance();
            QUARN_TRY(inner, parse_expr());
            QUARN_CHECK(expect(TokenTag::RParen));
            return std::move(inner);
        }
        case TokenTag::LBracket: {
            advance();
            std::vector<Expr> elements;
            QUARN_CHECK(grammar::comma_list(*this, TokenTag::RBracket, [&]() -> ParseResult<void> {
                QUARN_TRY(element, parse_expr());
                elements.push_back(std::move(element));
                return {};
            }));
            QUARN_CHECK(expect(TokenTag::RBracket));
            return Expr(ListExpr{std::move(elements), span});
        }
        case TokenTag::Drop: {
            advance();
            QUARN_CHECK(expect(TokenTag::LParen));
            QUARN_TRY(operand, parse_expr());
            QUARN_CHECK(expect(TokenTag::RParen));
            return Expr(DropExpr{std::move(operand), span});
        }
        case TokenTag::Fn:
            return parse_closure();
        default:
            return std::unexpected(error_here(
                format_message("unexpected token `{}`", {quarn_lexer::display(token.kind)})));
    }
}

namespace {

// The call and bracket suffixes stay out of line so that parse_postfix, which every nested
// expression passes through, keeps a small stack frame.

// The argument of `size_of(T)` / `align_of(T)`: a named or generic type as an expression.
ParseResult<Expr> parse_layout_argument(Parser& parser) {
    const Span span = Parser::span_of(parser.current_token());
    QUARN_TRY(type, parser.parse_type_full());
    Expr argument;
    if (auto* named = std::get_if<NamedType>(&type.node)) {
        argument = IdentExpr{std::move(named->name), span};
    } else if (auto* generic = std::get_if<GenericType>(&type.node)) {
        argument = GenericApplyExpr{IdentExpr{std::move(generic->base), span}, std::move(generic->args), span};
    } else {
        return std::unexpected(Parser::error_at(
            span, format_message("layout builtin type `{}` is not representable", {surface(type)})));
    }
    if (!parser.at(TokenTag::RParen) && !parser.at(TokenTag::Eof)) {
        return std::unexpected(parser.error_here("layout builtin accepts exactly one type expression"));
    }
    return argument;
}

// The call suffix: `(` arguments `)` after `callee`.
[[gnu::noinline]] ParseResult<Expr> parse_call(Parser& parser, Expr callee) {
    const Span span = callee.span();
    parser.advance();  // (
    std::vector<Expr> args;
    std::vector<NamedArgument> named_args;

    const auto* ident = std::get_if<IdentExpr>(&callee.node);
    const bool layout_builtin = ident != nullptr && (ident->name == "size_of" || ident->name == "align_of") &&
                                !parser.at(TokenTag::RParen) && !parser.at(TokenTag::Eof);
    if (layout_builtin) {
        QUARN_TRY(argument, parse_layout_argument(parser));
        args.push_back(std::move(argument));
    } else {
        QUARN_CHECK(grammar::comma_list(parser, TokenTag::RParen, [&]() -> ParseResult<void> {
            if (parser.at(TokenTag::Ident) && parser.peek_token(1).kind.tag == TokenTag::Equal) {
                const Token& name = parser.advance();
                parser.advance();  // =
                QUARN_TRY(value, parser.parse_expr());
                named_args.push_back(NamedArgument{name.kind.text(), std::move(value), Parser::span_of(name)});
            } else {
                QUARN_TRY(value, parser.parse_expr());
                args.push_back(std::move(value));
            }
            return {};
        }));
    }
    QUARN_CHECK(parser.expect(TokenTag::RParen));

    if (!named_args.empty()) {
        return Expr(InvokeExpr{std::move(callee), std::move(args), std::move(named_args), span});
    }
    if (auto* name = std::get_if<IdentExpr>(&callee.node)) {
        return Expr(CallExpr{std::move(name->name), std::move(args), span});
    }
    if (auto* member = std::get_if<MemberExpr>(&callee.node)) {
        return Expr(MemberCallExpr{std::move(*member->object), std::move(member->property), std::move(args),
                                   member->span});
    }
    return Expr(InvokeExpr{std::move(callee), std::move(args), {}, span});
}

// The bracket suffix: type arguments (when they fit) or an index.
[[gnu::noinline]] ParseResult<Expr> parse_brackets(Parser& parser, Expr target) {
    const std::size_t bracket = parser.pos;
    const Span bracket_span = Parser::span_of(parser.current_token());

    const std::string* name = nullptr;
    if (const auto* ident = std::get_if<IdentExpr>(&target.node)) {
        name = &ident->name;
    } else if (const auto* member = std::get_if<MemberExpr>(&target.node)) {
        name = &member->property;
    }
    if (name != nullptr) {
        auto args = parser.parse_type_arguments();
        if (args) {
            const bool applies = (parser.at(TokenTag::Dot) && starts_with_ascii_capital(*name)) ||
                                 parser.at(TokenTag::LParen);
            if (applies) {
                const Span span = target.span();
                return Expr(GenericApplyExpr{std::move(target), std::move(*args), span});
            }
        }
        // Not type arguments after all: nothing of the attempt remains but the position.
        parser.pos = bracket;
    }

    parser.advance();  // [
    QUARN_TRY(index, parser.parse_expr());
    QUARN_CHECK(parser.expect(TokenTag::RBracket));
    return Expr(IndexExpr{std::move(target), std::move(index), bracket_span});
}

// One suffix (call, brackets, member, `?`) wrapped around `expr`.
[[gnu::noinline]] ParseResult<void> apply_suffix(Parser& parser, TokenTag tag, Expr& expr) {
    ParseResult<Expr> next;
    switch (tag) {
        case TokenTag::LParen:
            next = parse_call(parser, std::move(expr));
            break;
        case TokenTag::LBracket:
            next = parse_brackets(parser, std::move(expr));
            break;
        case TokenTag::Dot: {
            const Span span = Parser::span_of(parser.advance());
            QUARN_TRY(property, grammar::expect_ident(parser, "expected identifier after `.`"));
            next = Expr(MemberExpr{std::move(expr), std::move(property), span});
            break;
        }
        default: {
            const Span span = Parser::span_of(parser.advance());
            next = Expr(TryExpr{std::move(expr), span});
            break;
        }
    }
    QUARN_TRY(wrapped, std::move(next));
    expr = std::move(wrapped);
    return {};
}

}  // namespace

ParseResult<Expr> Parser::parse_postfix() {
    auto expr = parse_primary();
    if (!expr) {
        return expr;
    }
    NestingLevels levels(*this);
    for (;;) {
        const TokenTag tag = current_token().kind.tag;
        if ((tag != TokenTag::LParen && tag != TokenTag::LBracket && tag != TokenTag::Dot &&
             tag != TokenTag::Question) ||
            after_block()) {
            return expr;
        }
        QUARN_CHECK(levels.take(Nesting::Expression));
        QUARN_CHECK(apply_suffix(*this, tag, *expr));
    }
}

ParseResult<Stmt> Parser::parse_assign() {
    const Span span = span_of(current_token());
    QUARN_TRY(name, grammar::expect_ident(*this, "expected identifier"));
    QUARN_CHECK(expect(TokenTag::Equal));
    QUARN_TRY(value, parse_expr());
    consume_newline_or_eof();
    return Stmt(AssignStmt{std::move(name), std::move(value), span});
}

}  // namespace quarn_parser
