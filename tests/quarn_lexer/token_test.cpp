#include "quarn_lexer/token.hpp"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.kind), c.display) << c.debug;
        EXPECT_EQ(debug(c.kind), c.debug);
    }
}

TEST(TokenDisplay, InfinityDisplaysAsInf) {
    EXPECT_EQ(display(TokenKind::floating(std::numeric_limits<double>::infinity())), "inf");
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

TEST(TokenModel, CopyIsDeep) {
    Token a{TokenKind::str("hello"), 2, 3};
    Token b = a;
    a.kind = TokenKind::str("other");
    EXPECT_EQ(b.kind.text(), "hello");
    EXPECT_EQ(b.line, 2u);
}
