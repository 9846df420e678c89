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

std::string_view tag_name(TokenTag tag) { return kTags[static_cast<std::size_t>(tag)].name; }

std::string_view tag_display(TokenTag tag) { return kTags[static_cast<std::size_t>(tag)].display; }

bool keyword_tag(std::string_view word, TokenTag& out) {
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
        if (kTags[i].display == word) {
            out = static_cast<TokenTag>(i);
            return true;
        }
    }
    return false;
}

std::string float_display(double value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::isnan(value)) return "NaN";
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string float_debug(double value) {
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::isnan(value)) return "NaN";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, res.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string quoted_debug_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[16];
                    std::snprintf(esc, sizeof esc, "\\u{%x}", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string display(const TokenKind& kind) {
    switch (kind.tag) {
        case TokenTag::Ident: return kind.text();
        case TokenTag::Int: return std::to_string(kind.int_value());
        case TokenTag::Float: return float_display(kind.float_value());
        case TokenTag::Str: return "\"" + kind.text() + "\"";
        default: return std::string(tag_display(kind.tag));
    }
}

std::string debug(const TokenKind& kind) {
    std::string out(tag_name(kind.tag));
    switch (kind.tag) {
        case TokenTag::Ident:
        case TokenTag::Str: out += "(" + quoted_debug_text(kind.text()) + ")"; break;
        case TokenTag::Int: out += "(" + std::to_string(kind.int_value()) + ")"; break;
        case TokenTag::Float: out += "(" + float_debug(kind.float_value()) + ")"; break;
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
