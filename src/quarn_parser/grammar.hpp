// Private to the parser's source files: the error-propagation idiom and the few token-sequence
// shapes that many rules share, so that each rule reads as its grammar.
//
//     QUARN_TRY(cond, parser.parse_expr());        // `cond` is the Expr, or the error returns
//     QUARN_CHECK(parser.expect(TokenTag::Colon));   // the value is not needed
//
// Both return the first ParseError unchanged from the enclosing function, whatever its
// ParseResult<T>; partly built nodes are dropped with the function's locals.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_parser/parser.hpp"

#define QUARN_PARSER_CONCAT_INNER(a, b) a##b
#define QUARN_PARSER_CONCAT(a, b) QUARN_PARSER_CONCAT_INNER(a, b)

// Declares `var` naming the value inside the ParseResult `expr`, or returns its error. `var` is a
// reference into the result, so nothing is moved until the caller moves it into a node; return
// it as `return std::move(var);` (a plain `return var;` would copy the whole subtree).
#define QUARN_TRY(var, expr)                                                               \
    auto QUARN_PARSER_CONCAT(var, _result_) = (expr);                                      \
    if (!QUARN_PARSER_CONCAT(var, _result_)) {                                             \
        return std::unexpected(std::move(QUARN_PARSER_CONCAT(var, _result_).error()));     \
    }                                                                                      \
    auto& var = *QUARN_PARSER_CONCAT(var, _result_)

// Evaluates the ParseResult `expr` for its success only; returns its error.
#define QUARN_CHECK(expr)                                              \
    do {                                                               \
        if (auto quarn_checked_ = (expr); !quarn_checked_) {           \
            return std::unexpected(std::move(quarn_checked_.error())); \
        }                                                              \
    } while (false)

namespace quarn_parser::grammar {

// The current token must be an identifier: returns its text and advances, else `message` at it.
inline ParseResult<std::string> expect_ident(Parser& parser, std::string_view message) {
    if (!parser.at(quarn_lexer::TokenTag::Ident)) {
        return std::unexpected(parser.error_here(std::string(message)));
    }
    return parser.advance().kind.text();
}

// The rest of a qualified name: while a `.` follows, appends `.` and the identifier after it to
// `name`; an identifier missing after a `.` gives `message` at the token there.
inline ParseResult<void> dotted_tail(Parser& parser, std::string& name, std::string_view message) {
    while (parser.at(quarn_lexer::TokenTag::Dot)) {
        parser.advance();
        QUARN_TRY(part, expect_ident(parser, message));
        name += '.';
        name += part;
    }
    return {};
}

// Items separated by `,` up to (not including) `close` or Eof: calls `item` (which returns a
// ParseResult<void>) for each; a trailing comma is accepted and an empty list is nothing at all.
// After an item that is not followed by a comma the list ends wherever the parser stands.
template <class Item>
ParseResult<void> comma_list(Parser& parser, quarn_lexer::TokenTag close, Item&& item) {
    while (!parser.at(close) && !parser.at(quarn_lexer::TokenTag::Eof)) {
        QUARN_CHECK(item());
        if (!parser.at(quarn_lexer::TokenTag::Comma)) {
            break;
        }
        parser.advance();
    }
    return {};
}

// `-> T`, or the Inferred type when no arrow follows.
inline ParseResult<quarn_ast::TypeAnnotation> optional_result_type(Parser& parser) {
    if (!parser.at(quarn_lexer::TokenTag::Arrow)) {
        return quarn_ast::TypeAnnotation(quarn_ast::InferredType{});
    }
    parser.advance();
    return parser.parse_type_full();
}

// A header's `:`, the end of its line and the indented block under it.
inline ParseResult<std::vector<quarn_ast::Stmt>> colon_block(Parser& parser) {
    QUARN_CHECK(parser.expect(quarn_lexer::TokenTag::Colon));
    parser.consume_newline_or_eof();
    return parser.parse_block();
}

// The Indent that opens a list of entries (fields, variants, match arms) after blank lines.
inline ParseResult<void> open_entries(Parser& parser) {
    parser.skip_newlines();
    QUARN_CHECK(parser.expect(quarn_lexer::TokenTag::Indent));
    return {};
}

// Calls `entry` (a ParseResult<void>) for each entry of an opened list, skipping blank lines,
// until a Dedent (consumed) or Eof (left in place).
template <class Entry>
ParseResult<void> each_entry(Parser& parser, Entry&& entry) {
    for (;;) {
        parser.skip_newlines();
        if (parser.at(quarn_lexer::TokenTag::Dedent)) {
            parser.advance();
            return {};
        }
        if (parser.at(quarn_lexer::TokenTag::Eof)) {
            return {};
        }
        QUARN_CHECK(entry());
    }
}

}  // namespace quarn_parser::grammar
