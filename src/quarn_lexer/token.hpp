// The token model shared by the reference lexer, the front-end client, the wire codec and the
// parser: 71 kinds in a fixed order (the ordinal is the wire code), five of them with a payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
//
// Sixteen bytes: the tag and one word that holds the number itself, or owns the text or bytes
// (kept on the heap, so that token vectors stay small; a source has far more punctuation and
// keywords than texts). Copies are deep; a moved-from kind keeps its tag with an empty payload.
struct TokenKind {
    TokenTag tag = TokenTag::Eof;

    TokenKind() = default;
    // Payload-free kinds convert implicitly. A payload kind made from its tag alone has the
    // empty payload of its type (empty text, 0, 0.0, no bytes), so that the accessors below never
    // meet a missing one.
    TokenKind(TokenTag t) : tag(t) {}  // NOLINT

    TokenKind(const TokenKind& other) : tag(other.tag), owned_(other.owned_), word_(other.word_) {
        if (owned_ == Owned::Text) word_.text = new std::string(*other.word_.text);
        if (owned_ == Owned::Bytes) word_.bytes = new std::vector<std::uint8_t>(*other.word_.bytes);
    }
    TokenKind(TokenKind&& other) noexcept : tag(other.tag), owned_(other.owned_), word_(other.word_) {
        other.owned_ = Owned::None;
        other.word_.number = 0;
    }
    TokenKind& operator=(const TokenKind& other) {
        if (this != &other) *this = TokenKind(other);
        return *this;
    }
    TokenKind& operator=(TokenKind&& other) noexcept {
        if (this != &other) {
            release();
            tag = other.tag;
            owned_ = other.owned_;
            word_ = other.word_;
            other.owned_ = Owned::None;
            other.word_.number = 0;
        }
        return *this;
    }
    ~TokenKind() { release(); }

    static TokenKind ident(std::string text) { return with_text(TokenTag::Ident, std::move(text)); }
    static TokenKind str(std::string text) { return with_text(TokenTag::Str, std::move(text)); }
    static TokenKind integer(std::int64_t v) {
        TokenKind k(TokenTag::Int);
        k.word_.number = v;
        return k;
    }
    static TokenKind floating(double v) {
        TokenKind k(TokenTag::Float);
        k.word_.real = v;
        return k;
    }
    static TokenKind bytes(std::vector<std::uint8_t> b) {
        TokenKind k(TokenTag::Bytes);
        if (!b.empty()) {
            k.word_.bytes = new std::vector<std::uint8_t>(std::move(b));
            k.owned_ = Owned::Bytes;
        }
        return k;
    }

    // Payload accessors; valid only when `tag` says so.
    const std::string& text() const { return owned_ == Owned::Text ? *word_.text : empty_text(); }
    std::int64_t int_value() const { return word_.number; }
    double float_value() const { return word_.real; }
    const std::vector<std::uint8_t>& byte_values() const {
        return owned_ == Owned::Bytes ? *word_.bytes : empty_bytes();
    }

    bool is(TokenTag t) const { return tag == t; }
    std::uint8_t ordinal() const { return static_cast<std::uint8_t>(tag); }

private:
    // What the word owns; kept apart from `tag` so that the word is released correctly whatever
    // the tag has been set to since.
    enum class Owned : std::uint8_t { None, Text, Bytes };
    union Word {
        std::int64_t number;
        double real;
        std::string* text;
        std::vector<std::uint8_t>* bytes;
    };

    static TokenKind with_text(TokenTag t, std::string text) {
        TokenKind k(t);
        if (!text.empty()) {
            k.word_.text = new std::string(std::move(text));
            k.owned_ = Owned::Text;
        }
        return k;
    }
    void release() noexcept {
        if (owned_ == Owned::Text) delete word_.text;
        if (owned_ == Owned::Bytes) delete word_.bytes;
        owned_ = Owned::None;
    }
    static const std::string& empty_text();
    static const std::vector<std::uint8_t>& empty_bytes();

    Owned owned_ = Owned::None;
    Word word_{.number = 0};
};

struct Token {
    TokenKind kind;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};

static_assert(sizeof(TokenKind) == 16 && sizeof(Token) == 32);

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
