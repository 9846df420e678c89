/*
 * Turns token kinds and their payloads into text, and keyword spellings into tags. One table
 * indexed by tag ordinal serves both directions: the name and display lookups index it, and the
 * keyword search scans its leading rows. The display form writes payloads plainly, while the debug
 * form puts the variant name first and escapes text. Both float forms handle infinities and NaN
 * first, then split the value into shortest digits and a decimal exponent, from which the
 * positional text is built.
 */
#include "quarn_lexer/token.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quarn_lexer {
namespace {

struct TagInfo {
    std::string_view name;
    std::string_view display;
};

// Row order must match TokenTag exactly, because the ordinal is the index, and the keywords must
// fill the first kKeywordCount rows. A row left out at the end would still compile, as std::array
// fills the rest with empty views.
constexpr std::array<TagInfo, kTokenKindCount> kTags = {{
    {"Let", "let"}, {"Fn", "fn"}, {"Drop", "drop"}, {"Unit", "unit"}, {"Interrupt", "interrupt"},
    {"Return", "return"}, {"If", "if"}, {"Else", "else"}, {"While", "while"}, {"For", "for"},
    {"In", "in"}, {"Import", "import"}, {"As", "as"}, {"Pub", "pub"}, {"Const", "const"},
    {"Static", "static"}, {"Mut", "mut"}, {"Struct", "struct"}, {"Enum", "enum"},
    {"Packed", "packed"}, {"Match", "match"}, {"Case", "case"}, {"Borrow", "borrow"},
    {"Move", "move"}, {"Defer", "defer"}, {"Break", "break"}, {"Continue", "continue"},
    {"Extern", "extern"}, {"Null", "null"}, {"True", "true"}, {"False", "false"},
    {"Ident", "Ident"}, {"Int", "Int"}, {"Float", "Float"}, {"Str", "Str"}, {"Bytes", "b\"...\""},
    {"Plus", "+"}, {"Minus", "-"}, {"Star", "*"}, {"Slash", "/"}, {"Percent", "%"},
    {"Bang", "!"}, {"Ampersand", "&"}, {"Pipe", "|"}, {"Caret", "^"}, {"Tilde", "~"},
    {"Equal", "="}, {"EqualEqual", "=="}, {"BangEqual", "!="}, {"Less", "<"},
    {"LessEqual", "<="}, {"Greater", ">"}, {"GreaterEqual", ">="}, {"ShiftLeft", "<<"},
    {"ShiftRight", ">>"}, {"Arrow", "->"}, {"Colon", ":"}, {"Comma", ","}, {"LParen", "("},
    {"RParen", ")"}, {"LBracket", "["}, {"RBracket", "]"}, {"LBrace", "{"}, {"RBrace", "}"},
    {"Dot", "."}, {"Question", "?"}, {"At", "@"}, {"Newline", "<newline>"},
    {"Indent", "<indent>"}, {"Dedent", "<dedent>"}, {"Eof", "<eof>"},
}};

}  // namespace

// Shared by the kinds that own no text, since empty text is never put on the heap. The
// function-local static is built on first use, and the returned reference stays valid after the
// kind is gone.
const std::string& TokenKind::empty_text() {
    static const std::string empty;
    return empty;
}

const std::vector<std::uint8_t>& TokenKind::empty_bytes() {
    static const std::vector<std::uint8_t> empty;
    return empty;
}

std::string_view tag_name(TokenTag tag) { return kTags[static_cast<std::size_t>(tag)].name; }

std::string_view tag_display(TokenTag tag) { return kTags[static_cast<std::size_t>(tag)].display; }

// Scans only the keyword rows, so spellings such as "Ident" or "+" never match. On failure `out`
// is left untouched.
bool keyword_tag(std::string_view word, TokenTag& out) {
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
        if (kTags[i].display == word) {
            out = static_cast<TokenTag>(i);
            return true;
        }
    }
    return false;
}

namespace {

// The shortest significant digits that read back as `value` (finite; the sign is kept apart),
// with the decimal exponent of the first digit: value = d.ddd x 10^exponent. The digits come
// from the shortest scientific form; the fixed form of std::to_chars cannot serve, because for
// large magnitudes it prints the exact binary value (1e23 as 99999999999999991611392).
struct ShortestDecimal {
    bool negative = false;
    // Holds no decimal point and at least one digit; zero is the single digit "0" with exponent 0.
    std::string digits;
    int exponent = 0;
};

ShortestDecimal shortest_decimal(double value) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    ShortestDecimal out;
    std::size_t i = 0;
    if (text[i] == '-') {
        out.negative = true;
        ++i;
    }
    const std::size_t e = text.find('e');
    for (; i < e; ++i) {
        if (text[i] != '.') out.digits += text[i];
    }
    int exponent = 0;
    // std::from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over
    // first.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    out.exponent = exponent;
    return out;
}

// Positional notation of shortest digits: zeros as the magnitude needs, no exponent, and no
// fraction part when the value is integral.
std::string positional(const ShortestDecimal& d) {
    std::string out = d.negative ? "-" : "";
    // Digits "15" with exponent -3 give "0.", two zeros, then "15": 0.0015.
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
        return out;
    }
    const auto integer_digits = static_cast<std::size_t>(d.exponent) + 1;
    // With exponent 3 there are four integer digits, so "15" is padded to 1500. In the other
    // branch, "1234" with exponent 1 splits after two digits into 12.34.
    if (d.digits.size() <= integer_digits) {
        out += d.digits;
        out.append(integer_digits - d.digits.size(), '0');
    } else {
        out.append(d.digits, 0, integer_digits);
        out += '.';
        out.append(d.digits, integer_digits);
    }
    return out;
}

}  // namespace

std::string float_display(double value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::isnan(value)) return "NaN";
    return positional(shortest_decimal(value));
}

std::string float_debug(double value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::isnan(value)) return "NaN";
    const ShortestDecimal d = shortest_decimal(value);
    // Ordinary magnitudes read best positionally; very large and very small ones with an exponent.
    if (d.exponent < -5 || d.exponent >= 16) {
        // The limits keep 1e15 positional, as "1000000000000000.0", while 1e16 becomes "1e+16";
        // 0.00001 stays positional and 0.000001 becomes "1e-06".
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        return std::string(buf, res.ptr);
    }
    std::string out = positional(d);
    // Keeps an integral float distinct from an integer: 3.0 gives "3.0" here but "3" in the
    // display form.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// Works byte by byte; `continue` in the switch moves on to the next byte of the loop. Bytes of
// other multi-byte UTF-8 characters are copied unchanged.
std::string quoted_debug_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        // Control characters: C0, DEL and C1 (U+0080 to U+009F, the UTF-8 pairs C2 80 to C2 9F).
        const auto next = pos + 1 < text.size() ? static_cast<unsigned char>(text[pos + 1]) : 0u;
        const bool c1 = byte == 0xC2 && next >= 0x80 && next <= 0x9F;
        if (byte < 0x20 || byte == 0x7f || c1) {
            char esc[16];
            std::snprintf(esc, sizeof esc, "\\u{%x}", c1 ? next : static_cast<unsigned>(byte));
            out += esc;
            if (c1) ++pos;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

void append_display(std::string& out, const TokenKind& kind) {
    switch (kind.tag) {
        case TokenTag::Ident: out += kind.text(); break;
        case TokenTag::Int: {
            char digits[24];
            // The payload is stored signed, so literals above 2^63 - 1 are held as negative
            // numbers. The cast restores them: a stored -1 prints as 18446744073709551615, whose
            // 20 digits fit the buffer.
            const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(kind.int_value())).ptr;
            out.append(digits, end);
            break;
        }
        case TokenTag::Float: out += float_display(kind.float_value()); break;
        case TokenTag::Str:
            out += '"';
            out += kind.text();
            out += '"';
            break;
        default: out += tag_display(kind.tag); break;
    }
}

std::string display(const TokenKind& kind) {
    std::string out;
    append_display(out, kind);
    return out;
}

std::string debug(const TokenKind& kind) {
    std::string out(tag_name(kind.tag));
    switch (kind.tag) {
        case TokenTag::Ident:
        case TokenTag::Str:
            out += '(';
            out += quoted_debug_text(kind.text());
            out += ')';
            break;
        case TokenTag::Int:
            out += '(';
            out += std::to_string(static_cast<std::uint64_t>(kind.int_value()));
            out += ')';
            break;
        case TokenTag::Float:
            out += '(';
            out += float_debug(kind.float_value());
            out += ')';
            break;
        // Bytes are listed as decimal numbers, so 1 and 255 give Bytes([1, 255]) and an empty
        // payload gives Bytes([]).
        case TokenTag::Bytes: {
            out += "([";
            bool first = true;
            for (std::uint8_t b : kind.byte_values()) {
                if (!first) out += ", ";
                first = false;
                out += std::to_string(b);
            }
            out += "])";
            break;
        }
        default: break;
    }
    return out;
}

}  // namespace quarn_lexer
