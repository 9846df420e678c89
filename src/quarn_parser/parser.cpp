// The parser record's primitive operations on the token sequence, the nesting bound and the
// convenience entry point.
#include "quarn_parser/parser.hpp"


namespace quarn_parser {

using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

// Stands in for the current token when a hand-built parser holds no tokens at all.
const Token& empty_sequence_eof() {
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
    if (tokens.empty()) {
        return empty_sequence_eof();
    }
    return tokens[pos < tokens.size() ? pos : tokens.size() - 1];
}

const Token& Parser::peek_token(std::size_t offset) const {
    if (tokens.empty()) {
        return empty_sequence_eof();
    }
    const std::size_t index = pos + offset;
    return tokens[index < tokens.size() ? index : tokens.size() - 1];
}

bool Parser::at(TokenTag tag) const { return current_token().kind.tag == tag; }

const Token& Parser::advance() {
    const Token& token = current_token();
    if (pos + 1 < tokens.size()) {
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
        return std::unexpected(error_here(format_message("{} nesting exceeds {} levels",
                                                          {nesting_name(what),
                                                           std::to_string(quarn_ast::kMaxNestingDepth)})));
    }
    ++depth;
    return {};
}

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    std::size_t at = 0;
    while (at < pattern.size()) {
        if (next != args.end() && pattern.compare(at, 2, "{}") == 0) {
            out += *next++;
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
