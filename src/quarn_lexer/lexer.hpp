// The reference lexer: one left-to-right pass from source text to the token vector (ending with
// Eof) or to the first lexical error. It tracks indentation itself and emits Newline, Indent,
// Dedent and Eof; brackets mean nothing to it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_lexer/token.hpp"

namespace quarn_lexer {

// `text` without the byte-order marks at its very start, which the lexer skips (they count no
// column); every reader of a source or a line of one drops them the same way.
std::string_view without_byte_order_marks(std::string_view text);

class Lexer {
public:
    // Borrows `source`, which must outlive the lexer. Every byte-order mark at the very start is
    // dropped (they count no column). The text should be valid UTF-8; a malformed byte is read
    // as U+FFFD so that nothing can make the lexer fail other than with a LexError.
    explicit Lexer(std::string_view source);

    // Runs the whole pass once: the complete tokens or the first error, never a partial vector.
    std::expected<std::vector<Token>, LexError> tokenize();

private:
    static constexpr char32_t kEnd = 0xFFFFFFFF;

    struct Decoded {
        char32_t ch;
        std::size_t length;
    };

    Decoded decode_at(std::size_t pos) const;
    char32_t peek() const { return decode_at(pos_).ch; }
    char32_t peek_second() const;
    char32_t advance();

    void emit(std::vector<Token>& out, TokenKind kind, std::uint64_t line, std::uint64_t column) const;
    LexError error_at(std::string message, std::uint64_t line, std::uint64_t column) const;

    std::expected<Token, LexError> lex_identifier();
    std::expected<Token, LexError> lex_number();
    std::expected<Token, LexError> lex_string();
    std::expected<Token, LexError> lex_bytes();
    Token lex_punctuation(char32_t first);

    std::string_view source_;
    std::size_t pos_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t column_ = 1;
    std::vector<std::uint64_t> indents_{0};
};

// Lexes a whole text with a fresh lexer.
std::expected<std::vector<Token>, LexError> tokenize(std::string_view source);

// True when `text` is one whole identifier as the lexer reads one: a letter (of any script) or an
// underscore, then letters, digits and underscores. Keywords count, as their spelling qualifies.
bool is_identifier_text(std::string_view text);

// Indentation widths: a space counts 1, a tab 4 (a fixed 4, not up to the next multiple of 4).
inline constexpr std::uint64_t kSpaceWidth = 1;
inline constexpr std::uint64_t kTabWidth = 4;

// The largest integer literal value, 2^64 - 1. Which type can hold a literal is decided by
// analysis, which refuses one that no type of its context holds.
inline constexpr std::uint64_t kMaxIntLiteral = 18446744073709551615ull;

}  // namespace quarn_lexer
