/*
 * Turns source text into a flat list of tokens, with indentation expressed as Indent and Dedent
 * tokens. `tokenize` drives everything: it measures the start of a line against a stack of widths,
 * then picks a sub-lexer from the next one or two characters. All reading goes through
 * `decode_at`, and only `advance` moves the position, so the offset, line and column stay in step.
 * The sub-lexers expect the position to be at the first character of their token and leave it just
 * past the last. The first error ends the run and discards the tokens gathered so far.
 */
#include "quarn_lexer/lexer.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "frontend/unicode.hpp"
#include "support/utf8.hpp"

namespace quarn_lexer {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that `is_hex_digit` accepts; anything else would fall through to the
// upper-case branch and give a meaningless number.
unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Appends one digit to an integer literal's value; false, leaving the value alone, when the
// result would exceed the largest literal (checked before multiplying, so nothing wraps).
bool append_digit(std::uint64_t& value, unsigned digit, unsigned base) {
    // The division rounds down, which keeps the test exact. With a limit of 255 and base 10, value
    // 25 accepts digit 5, as (255 - 5) / 10 is 25, but refuses 6, as (255 - 6) / 10 is 24.
    if (value > (kMaxIntLiteral - digit) / base) return false;
    value = value * base + digit;
    return true;
}

// May start an identifier. The tables hold no character below U+00AA other than ASCII letters.
bool starts_identifier(char32_t c) {
    // ASCII is decided here without a table lookup; the underscore has to be named because it is
    // not a letter.
    if (c < 0x80) return is_ascii_letter(c) || c == '_';
    return quarn_frontend_program::is_alphabetic(c);
}

// May continue an identifier: letters, digits (of any script: Nd, Nl, No) and the underscore.
bool continues_identifier(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
    return quarn_frontend_program::is_alphanumeric(c);
}

std::string char_text(char32_t c) {
    std::string out;
    quarn_support::append_utf8(out, c);
    return out;
}

}  // namespace

std::string_view without_byte_order_marks(std::string_view text) {
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

// The marks are dropped before scanning starts, so they count towards neither offsets nor columns.
Lexer::Lexer(std::string_view source) : source_(without_byte_order_marks(source)) {}

// Decodes without moving. The end of the text has length 0, while a malformed byte counts as one
// U+FFFD of length 1, so a caller that advances over it still makes progress.
Lexer::Decoded Lexer::decode_at(std::size_t pos) const {
    if (pos >= source_.size()) return {kEnd, 0};
    const auto b = static_cast<unsigned char>(source_[pos]);
    if (b < 0x80) return {b, 1};
    if (auto d = quarn_support::decode_utf8(source_, pos)) return {d->value, d->length};
    return {kReplacement, 1};
}

char32_t Lexer::peek_second() const {
    const Decoded first = decode_at(pos_);
    if (first.ch == kEnd) return kEnd;
    // The first character may take several bytes, so the second is found by its decoded length and
    // not at `pos_ + 1`.
    return decode_at(pos_ + first.length).ch;
}

// At the end of the text nothing changes, so loops may call it again and keep getting kEnd.
// Columns count decoded characters, not bytes: a tab or a two-byte letter adds one.
char32_t Lexer::advance() {
    const Decoded d = decode_at(pos_);
    if (d.ch == kEnd) return kEnd;
    pos_ += d.length;
    if (d.ch == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    return d.ch;
}

void Lexer::emit(std::vector<Token>& out, TokenKind kind, std::uint64_t line, std::uint64_t column) const {
    out.push_back(Token{std::move(kind), line, column});
}

LexError Lexer::error_at(std::string message, std::uint64_t line, std::uint64_t column) const {
    return LexError{std::move(message), line, column};
}

// Meant to run once per lexer: after a successful run the position stays at the end, and a second
// call would return only Eof.
std::expected<std::vector<Token>, LexError> Lexer::tokenize() {
    std::vector<Token> out;
    // Ordinary code has roughly one token per four to five bytes; reserving avoids most of the
    // regrowth (and the moves of every token it implies) on large texts.
    out.reserve(source_.size() / 4 + 1);
    // Starts true so that the first line is measured like the others.
    bool line_start = true;
    while (true) {
        if (line_start) {
            line_start = false;
            std::uint64_t width = 0;
            for (char32_t c = peek(); c == ' ' || c == '\t'; c = peek()) {
                width += c == ' ' ? kSpaceWidth : kTabWidth;
                advance();
            }
            const char32_t c = peek();
            // Blank lines, comment lines and lines starting with a carriage return leave the
            // indentation alone; so does the end of the text (handled below).
            if (c != kEnd && c != '\n' && c != '\r' && c != '#') {
                if (width > indents_.back()) {
                    // However large the step, a deeper line adds one stack entry and one Indent,
                    // so going from 0 to 8 opens a single block.
                    indents_.push_back(width);
                    emit(out, TokenTag::Indent, line_, column_);
                } else {
                    // A width between two stacked widths stops at the first one not greater.
                    while (indents_.back() > width) {
                        // With 0, 4 and 8 stacked, a width of 6 pops only the 8, gives one Dedent
                        // and leaves 4 on top. The bottom entry has to be 0 so that the loop ends
                        // there at the latest.
                        indents_.pop_back();
                        emit(out, TokenTag::Dedent, line_, column_);
                    }
                }
            }
        }

        const char32_t c = peek();
        if (c == kEnd) break;
        switch (c) {
            case ' ':
            case '\t':
            // Skipping the carriage return makes a CR LF ending produce the same kinds of tokens
            // as a bare line feed.
            case '\r':
                advance();
                continue;
            case '\n':
                // Emitted before advancing, so the token carries the line it ends. Blank lines and
                // line breaks inside brackets get one too; a line feed inside a string literal
                // does not, as the literal consumes it.
                emit(out, TokenTag::Newline, line_, column_);
                advance();
                line_start = true;
                continue;
            case '#':
                while (peek() != '\n' && peek() != kEnd) advance();
                // The line feed is left unread so that the case above still emits Newline and
                // restarts the indentation.
                continue;
            default: break;
        }

        std::expected<Token, LexError> token;
        if (c == '"') {
            token = lex_string();
        } else if (c == 'b' && peek_second() == '"') {
            // Has to be tested before identifiers, because `b` alone also starts one.
            token = lex_bytes();
        } else if (is_ascii_digit(c)) {
            token = lex_number();
        } else if (starts_identifier(c)) {
            token = lex_identifier();
        } else {
            switch (c) {
                case '+': case '-': case '*': case '/': case '%': case '!': case '&': case '|':
                case '^': case '~': case '=': case '<': case '>': case ':': case ',': case '(':
                case ')': case '[': case ']': case '{': case '}': case '.': case '?': case '@':
                    token = lex_punctuation(c);
                    break;
                default:
                    return std::unexpected(error_at("unexpected character '" + char_text(c) + "'", line_, column_));
            }
        }
        if (!token) return std::unexpected(std::move(token.error()));
        out.push_back(std::move(*token));
    }

    // Closes the blocks still open at the end, so Indent and Dedent tokens balance. No Newline is
    // added when the last line lacks one: the text `a` gives just an identifier and Eof.
    while (indents_.size() > 1) {
        indents_.pop_back();
        emit(out, TokenTag::Dedent, line_, column_);
    }
    emit(out, TokenTag::Eof, line_, column_);
    return out;
}

std::expected<Token, LexError> Lexer::lex_identifier() {
    // An identifier is a contiguous run of the source, so its text is copied in one piece.
    const std::size_t start = pos_;
    advance();
    // Read after the first character, so an identifier that opens a line following a line feed
    // carries column 2. Numbers do the same, and quoted literals take the position after their
    // opening quote.
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    while (continues_identifier(peek())) advance();
    std::string text(source_.substr(start, pos_ - start));
    TokenTag keyword{};
    // The lookup sees the complete run, so a word that merely begins with a keyword stays an
    // identifier.
    if (keyword_tag(text, keyword)) return Token{keyword, line, column};
    return Token{TokenKind::ident(std::move(text)), line, column};
}

std::expected<Token, LexError> Lexer::lex_number() {
    const char32_t first = advance();
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;

    auto out_of_range = [&] {
        return std::unexpected(error_at("integer literal does not fit in 64 bits", line, column));
    };

    // Only a lower-case `x` is a prefix: `0X1F` becomes the integer 0 followed by the identifier
    // `X1F`.
    if (first == '0' && peek() == 'x') {
        advance();
        if (!is_hex_digit(peek())) return std::unexpected(error_at("invalid hexadecimal integer literal", line, column));
        std::uint64_t value = 0;
        while (is_hex_digit(peek())) {
            // `0x1F` goes from 0 to 1 to 1 * 16 + 15 = 31.
            if (!append_digit(value, hex_value(advance()), 16)) return out_of_range();
        }
        return Token{TokenKind::integer(static_cast<std::int64_t>(value)), line, column};
    }

    std::string text(1, static_cast<char>(first));
    bool has_dot = false;
    while (true) {
        const char32_t c = peek();
        // A dot belongs to the number only when a digit follows and no dot came before. `1.x`
        // therefore leaves the dot as its own token, and `1.2.3` gives 1.2, a Dot and 3.
        if (is_ascii_digit(c) || (c == '.' && !has_dot && is_ascii_digit(peek_second()))) {
            has_dot = has_dot || c == '.';
            text += static_cast<char>(advance());
        } else {
            break;
        }
    }

    if (!has_dot) {
        std::uint64_t value = 0;
        for (char d : text) {
            if (!append_digit(value, static_cast<unsigned>(d - '0'), 10)) return out_of_range();
        }
        return Token{TokenKind::integer(static_cast<std::int64_t>(value)), line, column};
    }

    // Correctly rounded, ties to even. Out of range means overflow when the integer part is not
    // zero (the value is then at least 1), and underflow to zero otherwise: there is no exponent.
    double value = 0.0;
    // The text is digits, one dot and digits, so it is consumed whole. On a range error
    // `from_chars` leaves `value` alone, which is why it is set by hand below.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
        // Without a nonzero integer digit the first search stops at the dot itself: for `00.5`
        // both give index 2, so the test is false. For `10.0` it compares 0 with 2 and is true.
        const bool at_least_one = text.find_first_not_of('0') < text.find('.');
        value = at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return Token{TokenKind::floating(value), line, column};
}

std::expected<Token, LexError> Lexer::lex_string() {
    advance();  // the opening quote
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    std::string text;
    while (true) {
        const char32_t c = advance();
        // Only the end of the text leaves a string unterminated; a raw line feed is kept as part
        // of it. The error points at the start of the literal, not at the end of the text.
        if (c == kEnd) return std::unexpected(error_at("unterminated string", line, column));
        if (c == '"') return Token{TokenKind::str(std::move(text)), line, column};
        if (c != '\\') {
            // The character is encoded again from its decoded value, so a malformed source byte
            // ends up in the string as the three bytes of U+FFFD.
            quarn_support::append_utf8(text, c);
            continue;
        }
        const char32_t e = advance();
        switch (e) {
            // Needs its own case, or the end marker would reach the default branch and be appended
            // as a character.
            case kEnd: return std::unexpected(error_at("unterminated string", line, column));
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            // A backslash, a double quote and every other character stand for themselves.
            default: quarn_support::append_utf8(text, e); break;
        }
    }
}

std::expected<Token, LexError> Lexer::lex_bytes() {
    advance();  // b
    advance();  // the opening quote
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    auto fail = [&](std::string message) { return std::unexpected(error_at(std::move(message), line, column)); };
    std::vector<std::uint8_t> bytes;
    while (true) {
        const char32_t c = advance();
        if (c == kEnd) return fail("unterminated byte literal");
        if (c == '"') return Token{TokenKind::bytes(std::move(bytes)), line, column};
        // Malformed bytes are refused here as well, since they decode to U+FFFD. Values from 0x80
        // up can only be written with an `\x` escape.
        if (c >= 0x80) return fail("non-ASCII character in byte literal");
        if (c != '\\') {
            bytes.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        const char32_t e = advance();
        switch (e) {
            case 'n': bytes.push_back(0x0A); break;
            case 'r': bytes.push_back(0x0D); break;
            case 't': bytes.push_back(0x09); break;
            case '\\': bytes.push_back(0x5C); break;
            case '"': bytes.push_back(0x22); break;
            case 'x': {
                // Exactly two characters are taken, so `\x414` is the byte 0x41 followed by the
                // character `4`. Both are read before either is checked so that the message can
                // show the pair; a closing quote in second place is taken as a digit and rejected.
                const char32_t high = advance();
                if (high == kEnd) return fail("invalid byte escape: incomplete hex sequence");
                const char32_t low = advance();
                if (low == kEnd) return fail("invalid byte escape: incomplete hex sequence");
                if (!is_hex_digit(high) || !is_hex_digit(low)) {
                    return fail("invalid byte escape: '\\x" + char_text(high) + char_text(low) +
                                "' is not a valid hex sequence");
                }
                bytes.push_back(static_cast<std::uint8_t>(hex_value(high) * 16 + hex_value(low)));
                break;
            }
            default: return fail("invalid byte escape");  // also a line feed or the end of the text
        }
    }
}

Token Lexer::lex_punctuation(char32_t first) {
    // Read before advancing, so the token carries the position of its first character.
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    advance();
    // A two-character token when the next character completes one; otherwise it stays unread.
    auto pair = [&](char32_t second, TokenTag both, TokenTag single) {
        if (peek() != second) return single;
        advance();
        return both;
    };
    // Eof is only a placeholder. A character added to the list in `tokenize` needs a case here
    // too, or it would come out as an Eof token in the middle of the text.
    TokenTag tag = TokenTag::Eof;
    switch (first) {
        case '+': tag = TokenTag::Plus; break;
        case '-': tag = pair('>', TokenTag::Arrow, TokenTag::Minus); break;
        case '*': tag = TokenTag::Star; break;
        case '/': tag = TokenTag::Slash; break;
        case '%': tag = TokenTag::Percent; break;
        case '!': tag = pair('=', TokenTag::BangEqual, TokenTag::Bang); break;
        case '&': tag = TokenTag::Ampersand; break;
        case '|': tag = TokenTag::Pipe; break;
        case '^': tag = TokenTag::Caret; break;
        case '~': tag = TokenTag::Tilde; break;
        case '=': tag = pair('=', TokenTag::EqualEqual, TokenTag::Equal); break;
        case '<':
            // The peek picks which pair to try, since `pair` tests a single candidate. `<<=` gives
            // ShiftLeft and then Equal, as no token is longer than two characters.
            tag = peek() == '<' ? pair('<', TokenTag::ShiftLeft, TokenTag::Less)
                                : pair('=', TokenTag::LessEqual, TokenTag::Less);
            break;
        case '>':
            tag = peek() == '>' ? pair('>', TokenTag::ShiftRight, TokenTag::Greater)
                                : pair('=', TokenTag::GreaterEqual, TokenTag::Greater);
            break;
        case ':': tag = TokenTag::Colon; break;
        case ',': tag = TokenTag::Comma; break;
        case '(': tag = TokenTag::LParen; break;
        case ')': tag = TokenTag::RParen; break;
        case '[': tag = TokenTag::LBracket; break;
        case ']': tag = TokenTag::RBracket; break;
        case '{': tag = TokenTag::LBrace; break;
        case '}': tag = TokenTag::RBrace; break;
        case '.': tag = TokenTag::Dot; break;
        case '?': tag = TokenTag::Question; break;
        case '@': tag = TokenTag::At; break;
        default: break;  // the caller passes punctuation characters only
    }
    return Token{tag, line, column};
}

std::expected<std::vector<Token>, LexError> tokenize(std::string_view source) {
    // A fresh lexer for each call, so no position or open indentation carries over.
    return Lexer(source).tokenize();
}

// Applies the same character rules as the lexer, but malformed UTF-8 fails instead of being
// replaced. Keywords are not looked up, so they pass as well.
bool is_identifier_text(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = quarn_support::decode_utf8(text, at);
        if (!decoded) return false;
        if (!(at == 0 ? starts_identifier(decoded->value) : continues_identifier(decoded->value))) return false;
        at += decoded->length;
    }
    // Empty text skips the loop and is refused here.
    return !text.empty();
}

}  // namespace quarn_lexer
