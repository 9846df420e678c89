// The parser record's primitive operations on the token sequence, the nesting bound and the
// convenience entry point.
#include "quarn_parser/parser.hpp"

#include "support/text.hpp"

namespace quarn_parser {

using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

// Stands in for the Eof that closes every sequence from the lexer or the token-stream decoder,
// when a hand-built sequence lacks it: a parser past the last real token sees this Eof, so every
// loop that stops at Eof ends. parse_program appends a real Eof (at the last token's position)
// instead, so this one, at 1:1, only meets callers that drive the parse functions directly.
const Token& virtual_eof() {
    static const Token eof{quarn_lexer::TokenKind(TokenTag::Eof), 1, 1};
    return eof;
}

std::string_view nesting_name(Nesting what) {
    switch (what) {
        case Nesting::Expression: return "expression";
        case Nesting::Type: return "type";
        case Nesting::Block: return "block";
    }
    return "syntax";
}

}  // namespace

const Token& Parser::current_token() const {
    return pos < tokens.size() ? tokens[pos] : virtual_eof();
}

const Token& Parser::peek_token(std::size_t offset) const {
    const std::size_t index = pos + offset;
    if (index < tokens.size()) {
        return tokens[index];
    }
    // Past the end: the closing Eof, real or virtual.
    return !tokens.empty() && tokens.back().kind.tag == TokenTag::Eof ? tokens.back() : virtual_eof();
}

bool Parser::at(TokenTag tag) const { return current_token().kind.tag == tag; }

bool Parser::after_block() const {
    return pos > 0 && pos < tokens.size() && tokens[pos - 1].kind.tag == TokenTag::Dedent;
}

const Token& Parser::advance() {
    const Token& token = current_token();
    // Never past the closing Eof; past the last token only when that is not an Eof.
    if (pos + 1 < tokens.size() || (pos < tokens.size() && token.kind.tag != TokenTag::Eof)) {
        ++pos;
    }
    return token;
}

ParseResult<Token> Parser::expect(TokenTag tag) {
    if (!at(tag)) {
        return std::unexpected(expected_error(tag));
    }
    return advance();
}

void Parser::skip_newlines() {
    while (at(TokenTag::Newline)) {
        advance();
    }
}

void Parser::consume_newline_or_eof() {
    if (at(TokenTag::Newline)) {
        advance();
    }
}

ParseResult<std::string> Parser::parse_declaration_name(std::string_view keyword) {
    if (!at(TokenTag::Ident)) {
        return std::unexpected(error_here(format_message("expected identifier after `{}`", {keyword})));
    }
    return advance().kind.text();
}

ParseError Parser::error_here(std::string message) const {
    return error_at(current_token(), std::move(message));
}

ParseError Parser::error_at(const Token& token, std::string message) {
    return ParseError{std::move(message), static_cast<std::size_t>(token.line),
                      static_cast<std::size_t>(token.column)};
}

ParseError Parser::error_at(quarn_ast::Span span, std::string message) {
    return ParseError{std::move(message), static_cast<std::size_t>(span.line),
                      static_cast<std::size_t>(span.col)};
}

quarn_ast::Span Parser::span_of(const Token& token) { return quarn_ast::Span{token.line, token.column}; }

ParseError Parser::expected_error(TokenTag wanted) const {
    return error_here(format_message("expected `{}`, found `{}`",
                                     {quarn_lexer::tag_display(wanted), quarn_lexer::display(current_token().kind)}));
}

ParseResult<void> Parser::enter(Nesting what) {
    if (depth >= quarn_ast::kMaxNestingDepth) {
        // The construct that holds most of the depth, counting the level asked for: deep blocks
        // are named as blocks even where the level that crosses the bound is a condition's.
        const std::size_t blocks = block_depth + (what == Nesting::Block ? 1 : 0);
        const Nesting named = 2 * blocks > depth + 1 ? Nesting::Block : what;
        return std::unexpected(error_here(format_message("{} nesting exceeds {} levels",
                                                          {nesting_name(named),
                                                           std::to_string(quarn_ast::kMaxNestingDepth)})));
    }
    ++depth;
    if (what == Nesting::Block) ++block_depth;
    return {};
}

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    std::size_t at = 0;
    while (at < pattern.size()) {
        if (next != args.end() && pattern.compare(at, 2, "{}") == 0) {
            out += quarn_support::quoted_text(*next++);
            at += 2;
        } else {
            out += pattern[at++];
        }
    }
    return out;
}

ParseResult<quarn_ast::Program> parse_program(std::vector<Token> tokens) {
    Parser parser{std::move(tokens), 0, 0};
    return parser.parse_program();
}

}  // namespace quarn_parser
