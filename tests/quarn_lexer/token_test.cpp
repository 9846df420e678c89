#include "quarn_lexer/token.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace quarn_lexer;

TEST(TokenDisplay, FixedTextsAndPayloads) {
    struct Case {
        TokenKind kind;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {TokenTag::Let, "let", "Let"},
        {TokenTag::False, "false", "False"},
        {TokenKind::ident("x"), "x", "Ident(\"x\")"},
        {TokenKind::integer(7), "7", "Int(7)"},
        {TokenKind::floating(3.0), "3", "Float(3.0)"},
        {TokenKind::floating(0.1), "0.1", "Float(0.1)"},
        {TokenKind::floating(1e20), "100000000000000000000", "Float(1e+20)"},
        {TokenKind::floating(1.5), "1.5", "Float(1.5)"},
        {TokenKind::str("a\"b"), "\"a\"b\"", "Str(\"a\\\"b\")"},
        {TokenKind::bytes({}), "b\"...\"", "Bytes([])"},
        {TokenKind::bytes({1, 255}), "b\"...\"", "Bytes([1, 255])"},
        {TokenTag::Pipe, "|", "Pipe"},
        {TokenTag::Newline, "<newline>", "Newline"},
        {TokenTag::Indent, "<indent>", "Indent"},
        {TokenTag::Dedent, "<dedent>", "Dedent"},
        {TokenTag::Eof, "<eof>", "Eof"},
        // Payload kinds made from the tag alone: the empty payload of their type.
        {TokenTag::Ident, "", "Ident(\"\")"},
        {TokenTag::Int, "0", "Int(0)"},
        {TokenTag::Float, "0", "Float(0.0)"},
        {TokenTag::Str, "\"\"", "Str(\"\")"},
        {TokenTag::Bytes, "b\"...\"", "Bytes([])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.kind), c.display) << c.debug;
        EXPECT_EQ(debug(c.kind), c.debug);
    }
}

// Debug quoting escapes the quote, the backslash and every control character (C0, DEL and C1);
// the display form shows a Str payload as it is.
TEST(TokenDisplay, DebugQuotingEscapesControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0x", 2), "\"\\u{0}x\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\xC2\x80\xC2\x85\xC2\x9F", "\"\\u{80}\\u{85}\\u{9f}\""},   // C1 controls
        {"\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80", "\"\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80\""},  // not controls
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(quoted_debug_text(text), quoted) << testing::PrintToString(text);
        EXPECT_EQ(debug(TokenKind::str(text)), "Str(" + quoted + ")");
        EXPECT_EQ(display(TokenKind::str(text)), "\"" + text + "\"");
    }
}

TEST(TokenDisplay, InfinityDisplaysAsInf) {
    EXPECT_EQ(display(TokenKind::floating(std::numeric_limits<double>::infinity())), "inf");
}

// Display: the shortest digits that read back, then as many zeros as the magnitude needs (never
// the exact binary expansion of a large value). Debug: the same digits, with a fraction part or
// an exponent always shown.
TEST(TokenDisplay, FloatFormsUseTheShortestDigits) {
    struct Case {
        double value;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {0.0, "0", "0.0"},
        {1.0, "1", "1.0"},
        {0.5, "0.5", "0.5"},
        {123.456, "123.456", "123.456"},
        {0.001, "0.001", "0.001"},
        {1e-7, "0.0000001", "1e-07"},
        {1e15, "1000000000000000", "1000000000000000.0"},
        // 1e23 is 99999999999999991611392 exactly; its shortest digits are a single 1.
        {1e23, "1" + std::string(23, '0'), "1e+23"},
        // 2^70 = 1180591620717411303424; seventeen digits read back.
        {1180591620717411303424.0, "11805916207174113" + std::string(5, '0'), "1.1805916207174113e+21"},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0'),
         "1.7976931348623157e+308"},
        {5e-324, "0." + std::string(323, '0') + "5", "5e-324"},
        {2.5e-8, "0.000000025", "2.5e-08"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display(TokenKind::floating(c.value)), c.display) << c.debug;
        EXPECT_EQ(debug(TokenKind::floating(c.value)), "Float(" + c.debug + ")");
        // Both forms read back as the very same value.
        EXPECT_EQ(std::strtod(c.display.c_str(), nullptr), c.value) << c.display;
        EXPECT_EQ(std::strtod(c.debug.c_str(), nullptr), c.value) << c.debug;
    }
}

TEST(TokenModel, OrdinalsAndKeywords) {
    EXPECT_EQ(TokenKind(TokenTag::Let).ordinal(), 0);
    EXPECT_EQ(TokenKind(TokenTag::False).ordinal(), 30);
    EXPECT_EQ(TokenKind(TokenTag::Ident).ordinal(), 31);
    EXPECT_EQ(TokenKind(TokenTag::Bytes).ordinal(), 35);
    EXPECT_EQ(TokenKind(TokenTag::At).ordinal(), 66);
    EXPECT_EQ(TokenKind(TokenTag::Eof).ordinal(), 70);
    TokenTag tag{};
    ASSERT_TRUE(keyword_tag("continue", tag));
    EXPECT_EQ(tag, TokenTag::Continue);
    EXPECT_FALSE(keyword_tag("Ident", tag));
    EXPECT_FALSE(keyword_tag("<eof>", tag));
}

// A payload kind built from its tag alone carries the empty payload of its type (its display and
// debug forms are in the table of FixedTextsAndPayloads).
TEST(TokenModel, PayloadKindFromTagAloneHasAnEmptyPayload) {
    EXPECT_EQ(TokenKind(TokenTag::Ident).text(), "");
    EXPECT_EQ(TokenKind(TokenTag::Str).text(), "");
    EXPECT_EQ(TokenKind(TokenTag::Int).int_value(), 0);
    EXPECT_EQ(TokenKind(TokenTag::Float).float_value(), 0.0);
    EXPECT_TRUE(TokenKind(TokenTag::Bytes).byte_values().empty());
}

TEST(TokenModel, CopyIsDeep) {
    Token a{TokenKind::str("hello"), 2, 3};
    Token b = a;
    a.kind = TokenKind::str("other");
    EXPECT_EQ(b.kind.text(), "hello");
    EXPECT_EQ(b.line, 2u);
}


// Texts and bytes live on the heap behind the kind: copies and assignments own their payload,
// a moved-from kind keeps its tag with the empty payload.
TEST(TokenModel, PayloadOwnershipThroughCopiesAndMoves) {
    TokenKind text = TokenKind::ident("a fairly long identifier, past any inline buffer");
    TokenKind bytes = TokenKind::bytes({0, 1, 255});
    TokenKind text_copy = text;
    TokenKind bytes_copy = bytes;
    TokenKind moved = std::move(text);
    EXPECT_EQ(moved.text(), "a fairly long identifier, past any inline buffer");
    EXPECT_EQ(text_copy.text(), moved.text());
    EXPECT_EQ(text.tag, TokenTag::Ident);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(text.text(), "");            // NOLINT(bugprone-use-after-move)
    bytes_copy = moved;  // a text replaces bytes
    EXPECT_EQ(bytes_copy.text(), moved.text());
    moved = std::move(bytes);
    EXPECT_EQ(moved.byte_values(), (std::vector<std::uint8_t>{0, 1, 255}));
    moved = moved;  // NOLINT(clang-diagnostic-self-assign-overloaded)
    EXPECT_EQ(moved.byte_values().size(), 3u);
    moved.tag = TokenTag::Plus;  // retagging leaves the payload's ownership intact
    EXPECT_EQ(display(moved), "+");
    EXPECT_EQ(TokenKind::integer(-5).int_value(), -5);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(TokenKind::floating(-0.0).float_value()), 0x8000000000000000u);
}
