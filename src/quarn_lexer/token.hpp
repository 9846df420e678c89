// The token model shared by the reference lexer, the front-end client, the wire codec and the
// parser: 71 kinds in a fixed order (the ordinal is the wire code), five of them with a payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_lexer {

// The 71 token kinds. The numeric value of each enumerator is its ordinal.
enum class TokenTag : std::uint8_t {
    Let, Fn, Drop, Unit, Interrupt, Return, If, Else, While, For, In, Import, As, Pub, Const,
    Static, Mut, Struct, Enum, Packed, Match, Case, Borrow, Move, Defer, Break, Continue, Extern,
    Null, True, False,
    Ident, Int, Float, Str, Bytes,
    Plus, Minus, Star, Slash, Percent, Bang, Ampersand, Pipe, Caret, Tilde, Equal, EqualEqual,
    BangEqual, Less, LessEqual, Greater, GreaterEqual, ShiftLeft, ShiftRight, Arrow, Colon, Comma,
    LParen, RParen, LBracket, RBracket, LBrace, RBrace, Dot, Question, At,
    Newline, Indent, Dedent, Eof,
};

inline constexpr std::size_t kTokenKindCount = 71;
inline constexpr std::size_t kKeywordCount = 31;

// A token kind with its payload: text for Ident and Str, i64 for Int, binary64 for Float, bytes
// for Bytes, nothing for the others. Kind tests compare `tag` only, never the payload.
struct TokenKind {
    using Payload = std::variant<std::monostate, std::string, std::int64_t, double, std::vector<std::uint8_t>>;

    TokenTag tag = TokenTag::Eof;
    Payload payload;

    TokenKind() = default;
    // Payload-free kinds convert implicitly. A payload kind made from its tag alone gets the
    // empty payload of its type (empty text, 0, 0.0, no bytes), so that the tag always says
    // which payload is present and the accessors below never meet a missing one.
    TokenKind(TokenTag t) : tag(t), payload(empty_payload(t)) {}  // NOLINT

    static TokenKind ident(std::string text) { return TokenKind(TokenTag::Ident, std::move(text)); }
    static TokenKind str(std::string text) { return TokenKind(TokenTag::Str, std::move(text)); }
    static TokenKind integer(std::int64_t v) { return TokenKind(TokenTag::Int, v); }
    static TokenKind floating(double v) { return TokenKind(TokenTag::Float, v); }
    static TokenKind bytes(std::vector<std::uint8_t> b) { return TokenKind(TokenTag::Bytes, std::move(b)); }

    // Payload accessors; valid only when `tag` says so.
    const std::string& text() const { return std::get<std::string>(payload); }
    std::int64_t int_value() const { return std::get<std::int64_t>(payload); }
    double float_value() const { return std::get<double>(payload); }
    const std::vector<std::uint8_t>& byte_values() const { return std::get<std::vector<std::uint8_t>>(payload); }

    bool is(TokenTag t) const { return tag == t; }
    std::uint8_t ordinal() const { return static_cast<std::uint8_t>(tag); }

private:
    TokenKind(TokenTag t, Payload p) : tag(t), payload(std::move(p)) {}

    static Payload empty_payload(TokenTag t) {
        switch (t) {
            case TokenTag::Ident:
            case TokenTag::Str: return std::string();
            case TokenTag::Int: return std::int64_t{0};
            case TokenTag::Float: return 0.0;
            case TokenTag::Bytes: return std::vector<std::uint8_t>();
            default: return std::monostate{};
        }
    }
};

struct Token {
    TokenKind kind;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};

struct LexError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};

// The variant name of a tag ("Let", "Ident", "Eof", ...).
std::string_view tag_name(TokenTag tag);

// The keyword spelled `word`, if any.
bool keyword_tag(std::string_view word, TokenTag& out);

// Display text of a payload-free tag ("let", "+", "<newline>", ...); payload tags give their name.
std::string_view tag_display(TokenTag tag);

// Display form of a kind: what the `tokens` command prints and parser messages quote.
std::string display(const TokenKind& kind);
// The display form appended to `out`.
void append_display(std::string& out, const TokenKind& kind);

// Debug form of a kind: the variant name and, for payload kinds, the payload in parentheses.
std::string debug(const TokenKind& kind);

// Float display form: shortest round-trip digits, positional, no fraction when integral, "inf".
std::string float_display(double value);

// Float debug form: shortest round-trip text that always shows a fraction part or an exponent.
std::string float_debug(double value);

// Text between double quotes with backslash escapes for `"`, `\` and control characters.
std::string quoted_debug_text(std::string_view text);

}  // namespace quarn_lexer
