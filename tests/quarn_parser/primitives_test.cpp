// The parser record's primitive operations on hand-built token sequences, and sequences that do
// not keep the usual promise of a closing Eof.
#include "parse_helpers.hpp"

namespace parser_test {
namespace {

using quarn_lexer::Token;
using quarn_lexer::TokenKind;
using quarn_lexer::TokenTag;

Token tok(TokenKind kind, std::uint64_t line, std::uint64_t column) { return Token{std::move(kind), line, column}; }

TEST(ParserPrimitives, AdvanceStopsAtTheLastToken) {
    Parser parser{{tok(TokenKind::ident("a"), 1, 2), tok(TokenTag::Eof, 1, 2)}, 0, 0};
    EXPECT_EQ(parser.advance().kind.tag, TokenTag::Ident);
    EXPECT_EQ(parser.pos, 1u);
    EXPECT_EQ(parser.advance().kind.tag, TokenTag::Eof);
    EXPECT_EQ(parser.pos, 1u);
    EXPECT_EQ(parser.advance().kind.tag, TokenTag::Eof);
    EXPECT_EQ(parser.pos, 1u);
}

TEST(ParserPrimitives, ExpectComparesKindsOnly) {
    Parser parser{{tok(TokenKind::ident("anything"), 3, 4), tok(TokenTag::Eof, 3, 12)}, 0, 0};
    auto ident = parser.expect(TokenTag::Ident);
    ASSERT_TRUE(ident);
    EXPECT_EQ(ident->kind.text(), "anything");
    EXPECT_EQ(parser.pos, 1u);

    auto colon = parser.expect(TokenTag::Colon);
    ASSERT_FALSE(colon);
    EXPECT_EQ(colon.error(), (ParseError{"expected `:`, found `<eof>`", 3, 12}));
    EXPECT_EQ(parser.pos, 1u);

    // The found token is shown in its display form, payloads included.
    Parser strings{{tok(TokenKind::str("a\"b"), 2, 5), tok(TokenTag::Eof, 2, 9)}, 0, 0};
    auto failed = strings.expect(TokenTag::Indent);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (ParseError{"expected `<indent>`, found `\"a\"b\"`", 2, 5}));
    EXPECT_EQ(strings.pos, 0u);
}

TEST(ParserPrimitives, NewlineHelpers) {
    Parser parser{{tok(TokenTag::Newline, 1, 1), tok(TokenTag::Newline, 2, 1), tok(TokenTag::Eof, 3, 1)}, 0, 0};
    parser.consume_newline_or_eof();
    EXPECT_EQ(parser.pos, 1u);
    parser.skip_newlines();
    EXPECT_EQ(parser.pos, 2u);
    parser.consume_newline_or_eof();  // never consumes Eof, never fails
    EXPECT_EQ(parser.pos, 2u);
    parser.skip_newlines();
    EXPECT_EQ(parser.pos, 2u);
}

TEST(ParserPrimitives, DeclarationName) {
    Parser parser{{tok(TokenKind::ident("Point"), 1, 8), tok(TokenKind::integer(1), 1, 15), tok(TokenTag::Eof, 1, 16)}, 0, 0};
    auto name = parser.parse_declaration_name("struct");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "Point");
    for (const std::string keyword : {"const", "static", "static mut", "struct", "enum"}) {
        auto failed = parser.parse_declaration_name(keyword);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), (ParseError{"expected identifier after `" + keyword + "`", 1, 15}));
        EXPECT_EQ(parser.pos, 1u);
    }
}

TEST(ParserPrimitives, SequencesWithoutAClosingEof) {
    // No tokens at all: an empty program.
    Parser empty{{}, 0, 0};
    EXPECT_EQ(empty.current_token().kind.tag, TokenTag::Eof);
    auto nothing = empty.parse_program();
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->stmts.empty());

    // A sequence whose Eof is missing ends as if it were there, instead of looping on its last
    // token.
    auto program = quarn_parser::parse_program({tok(TokenTag::Break, 1, 2), tok(TokenTag::Continue, 1, 8)});
    ASSERT_TRUE(program);
    EXPECT_EQ(program->stmts.size(), 2u);

    auto unfinished = quarn_parser::parse_program(
        {tok(TokenTag::If, 1, 2), tok(TokenKind::ident("x"), 1, 5), tok(TokenTag::Colon, 1, 5)});
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error(), (ParseError{"expected indented block", 1, 5}));
}

TEST(ParserPrimitives, ParseFunctionsEndOnASequenceWithoutEof) {
    // Driven directly, without parse_program's repair: past the last token the parser sees an
    // Eof, so the block loop ends instead of re-reading `x` for ever.
    Parser parser{{tok(TokenTag::Indent, 1, 1), tok(TokenKind::ident("x"), 1, 2)}, 0, 0};
    auto block = parser.parse_block();
    ASSERT_TRUE(block) << error_text(block.error());
    EXPECT_EQ(block->size(), 1u);
    EXPECT_EQ(parser.current_token().kind.tag, TokenTag::Eof);
    EXPECT_EQ(parser.pos, 2u);
    parser.advance();
    EXPECT_EQ(parser.pos, 2u);

    Parser list{{tok(TokenTag::LBracket, 1, 1), tok(TokenKind::integer(1), 1, 3)}, 0, 0};
    auto failed = list.parse_expr();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (ParseError{"expected `]`, found `<eof>`", 1, 1}));
}

TEST(ParserPrimitives, OnlyEofOrNewlinesGiveAnEmptyProgram) {
    for (const char* source : {"", "\n", "\n\n\n", "# only a comment\n"}) {
        auto program = quarn_parser::parse_program(lex(source));
        ASSERT_TRUE(program) << source;
        EXPECT_EQ(dump(*program), "Program {\n    stmts: [],\n}") << source;
    }
}

}  // namespace
}  // namespace parser_test
