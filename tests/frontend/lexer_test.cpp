// The program's lexer and response writer, run in-process: token kinds, positions, payloads and
// error messages for the lexical edge cases, rendered from the decoded response bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "program_support.hpp"

namespace {

using frontend_test::render_source;
using frontend_test::respond_in_process;

// expected has the form that render() gives: tokens with line and column, or the error alone,
// since a response with an error shows no tokens, not even those before the fault.
struct LexCase {
    std::string source;
    std::string expected;
};

void check(const std::vector<LexCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(frontend_test::to_hex(c.source.substr(0, 60)) + " " + c.source.substr(0, 60));
        EXPECT_EQ(render_source(c.source), c.expected);
    }
}

// Identifiers, keywords, numbers and strings are reported one column after their first character,
// byte strings two after it, punctuation and line feeds at their own column. So ab gives Ident at
// 1:2 and Eof at 1:3. Columns count characters, not bytes: the four-letter word with two accented
// letters fills columns 1 to 4, and the euro sign after the space is in column 6. Leading
// byte-order marks take up no column.
TEST(ProgramLexer, PositionsOfEachTokenClass) {
    check({
        {"", "Eof@1:1"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "Eof@1:1"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "Ident(\"x\")@1:2 Eof@1:2"},
        {"ab", "Ident(\"ab\")@1:2 Eof@1:3"},
        {"+", "Plus@1:1 Eof@1:2"},
        {"\"s\"", "Str(\"s\")@1:2 Eof@1:4"},
        {"b\"s\"", "Bytes([115])@1:3 Eof@1:5"},
        {"b bx b1", "Ident(\"b\")@1:2 Ident(\"bx\")@1:4 Ident(\"b1\")@1:7 Eof@1:8"},
        {"if x:\n    y = 0x1F\nz\n",
         "If@1:2 Ident(\"x\")@1:5 Colon@1:5 Newline@1:6 Indent@2:5 Ident(\"y\")@2:6 Equal@2:7 Int(31)@2:10 "
         "Newline@2:13 Dedent@3:1 Ident(\"z\")@3:2 Newline@3:2 Eof@4:1"},
        {"\"a\nb\" x", "Str(\"a\\nb\")@1:2 Ident(\"x\")@2:5 Eof@2:5"},
        {"d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC", "error@1:6 unexpected character '\xE2\x82\xAC'"},
        {"d\xC3\xA9j\xC3\xA0 x", "Ident(\"d\xC3\xA9j\xC3\xA0\")@1:2 Ident(\"x\")@1:7 Eof@1:7"},
        {"\t\"q\"", "Indent@1:2 Str(\"q\")@1:3 Dedent@1:5 Eof@1:5"},
    });
}

// Each line's width is compared with the innermost open level. A deeper line opens one level with
// one Indent, however wide the step; a shallower line gives one Dedent for each level wider than
// itself. One extra space is enough for a level. A tab counts four for the width but one for the
// column, hence Indent@2:2 in the first case. Levels still open at the end are closed at the
// position of Eof.
TEST(ProgramLexer, Indentation) {
    check({
        // One tab and four spaces are the same level.
        {"a\n\tb\n    c\n",
         "Ident(\"a\")@1:2 Newline@1:2 Indent@2:2 Ident(\"b\")@2:3 Newline@2:3 Ident(\"c\")@3:6 Newline@3:6 "
         "Dedent@4:1 Eof@4:1"},
        // Levels 0, 4, 8, then 2: two dedents at the same position, no indent for 2; the next
        // line at 2 is deeper than the remaining base level.
        {"a\n    b\n        c\n  d\n  e\n",
         "Ident(\"a\")@1:2 Newline@1:2 Indent@2:5 Ident(\"b\")@2:6 Newline@2:6 Indent@3:9 Ident(\"c\")@3:10 "
         "Newline@3:10 Dedent@4:3 Dedent@4:3 Ident(\"d\")@4:4 Newline@4:4 Indent@5:3 Ident(\"e\")@5:4 Newline@5:4 "
         "Dedent@6:1 Eof@6:1"},
        // Levels 0, 4, 8, then 6: one dedent; a following 6 pushes.
        {"a\n    b\n        c\n      d\n      e\n",
         "Ident(\"a\")@1:2 Newline@1:2 Indent@2:5 Ident(\"b\")@2:6 Newline@2:6 Indent@3:9 Ident(\"c\")@3:10 "
         "Newline@3:10 Dedent@4:7 Ident(\"d\")@4:8 Newline@4:8 Indent@5:7 Ident(\"e\")@5:8 Newline@5:8 Dedent@6:1 "
         "Dedent@6:1 Eof@6:1"},
        // Tab and two spaces (6) is deeper than four spaces.
        {"a\n    b\n\t  c\n",
         "Ident(\"a\")@1:2 Newline@1:2 Indent@2:5 Ident(\"b\")@2:6 Newline@2:6 Indent@3:4 Ident(\"c\")@3:5 "
         "Newline@3:5 Dedent@4:1 Dedent@4:1 Eof@4:1"},
        // Blank, whitespace-only and comment-only lines change nothing.
        {"a\n    b\n\n  \n# c\n    d\n",
         "Ident(\"a\")@1:2 Newline@1:2 Indent@2:5 Ident(\"b\")@2:6 Newline@2:6 Newline@3:1 Newline@4:3 "
         "Newline@5:4 Ident(\"d\")@6:6 Newline@6:6 Dedent@7:1 Eof@7:1"},
        // End of input inside two levels, no final line feed.
        {"a\n b\n  c",
         "Ident(\"a\")@1:2 Newline@1:2 Indent@2:2 Ident(\"b\")@2:3 Newline@2:3 Indent@3:3 Ident(\"c\")@3:4 "
         "Dedent@3:4 Dedent@3:4 Eof@3:4"},
        // A last line of indentation only: dedents and Eof after it, no Indent.
        {"a:\n    b\n    ",
         "Ident(\"a\")@1:2 Colon@1:2 Newline@1:3 Indent@2:5 Ident(\"b\")@2:6 Newline@2:6 Dedent@3:5 Eof@3:5"},
        // A line that starts with a carriage return gets no indentation check.
        {"a\n    b\n\r c\n",
         "Ident(\"a\")@1:2 Newline@1:2 Indent@2:5 Ident(\"b\")@2:6 Newline@2:6 Ident(\"c\")@3:4 Newline@3:4 "
         "Dedent@4:1 Eof@4:1"},
        // Carriage return and line feed line ends indent like line feeds.
        {"a\r\n    b\r\nc\r\n",
         "Ident(\"a\")@1:2 Newline@1:3 Indent@2:5 Ident(\"b\")@2:6 Newline@2:7 Dedent@3:1 Ident(\"c\")@3:2 "
         "Newline@3:3 Eof@4:1"},
    });
}

// The limit is the largest unsigned 64-bit value, and it is the value that counts, not the number
// of digits: 0x with 22 digits can still be 1. A point joins a number only if a digit follows and
// the number has no point yet, so 1.5.3 gives Float, Dot and Int. There are no exponents or digit
// separators, so 1e5 splits into Int(1) and the identifier e5. Floats out of range become inf or
// 0.0, not errors.
TEST(ProgramLexer, Numbers) {
    check({
        {"9223372036854775807", "Int(9223372036854775807)@1:2 Eof@1:20"},
        {"9223372036854775808", "Int(9223372036854775808)@1:2 Eof@1:20"},
        {"18446744073709551615", "Int(18446744073709551615)@1:2 Eof@1:21"},
        {"18446744073709551616", "error@1:2 integer literal does not fit in 64 bits"},
        {"x 99999999999999999999", "error@1:4 integer literal does not fit in 64 bits"},
        {"0x7fffffffffffffff", "Int(9223372036854775807)@1:2 Eof@1:19"},
        {"0x7FFFFFFFFFFFFFFF", "Int(9223372036854775807)@1:2 Eof@1:19"},
        {"0x0000000000000000000001", "Int(1)@1:2 Eof@1:25"},
        {"0x8000000000000000", "Int(9223372036854775808)@1:2 Eof@1:19"},
        {"0x10000000000000000", "error@1:2 integer literal does not fit in 64 bits"},
        {"0x", "error@1:2 invalid hexadecimal integer literal"},
        {" 0xg", "error@1:3 invalid hexadecimal integer literal"},
        {"0X1", "Int(0)@1:2 Ident(\"X1\")@1:3 Eof@1:4"},
        {"1.", "Int(1)@1:2 Dot@1:2 Eof@1:3"},
        {".5", "Dot@1:1 Int(5)@1:3 Eof@1:3"},
        {"1.5.3", "Float(1.5)@1:2 Dot@1:4 Int(3)@1:6 Eof@1:6"},
        {"1e5", "Int(1)@1:2 Ident(\"e5\")@1:3 Eof@1:4"},
        {"1_000", "Int(1)@1:2 Ident(\"_000\")@1:3 Eof@1:6"},
        {"007", "Int(7)@1:2 Eof@1:4"},
        {"0.1", "Float(0.1)@1:2 Eof@1:4"},
        {"1" + std::string(400, '0') + ".5", "Float(inf)@1:2 Eof@1:404"},
        {"0." + std::string(400, '0') + "1", "Float(0.0)@1:2 Eof@1:404"},
    });
}

// A backslash before n, t or r gives the control character; before another character it gives that
// character itself, so \q is q and an escaped line feed stays a line feed. An unterminated string
// is reported where its token would have been, one column after the opening quote, not where the
// input ends.
TEST(ProgramLexer, Strings) {
    check({
        {"\"a\\qb\"", "Str(\"aqb\")@1:2 Eof@1:7"},
        {"\"\\n\\t\\r\\\\\\\"\"", "Str(\"\\n\\t\\r\\\\\\\"\")@1:2 Eof@1:13"},
        {"\"a\\\nb\" c", "Str(\"a\\nb\")@1:2 Ident(\"c\")@2:5 Eof@2:5"},
        {"\"\\\xC3\xA9\"", "Str(\"\xC3\xA9\")@1:2 Eof@1:5"},
        {"\"{x} \xE2\x82\xAC\"", "Str(\"{x} \xE2\x82\xAC\")@1:2 Eof@1:8"},
        {"\"\"", "Str(\"\")@1:2 Eof@1:3"},
        {"x \"abc", "error@1:4 unterminated string"},
        {"\"abc\\", "error@1:2 unterminated string"},
    });
}

// Unlike in a string, an unknown escape or a character beyond ASCII is an error, reported at the
// position of the literal and not of the fault, hence 1:3 throughout. After \x two characters are
// taken first and judged second: with fewer than two left the sequence is incomplete, even if the
// one present is no hexadecimal digit, as in \xg at the end of input.
TEST(ProgramLexer, ByteStrings) {
    check({
        {"b\"\\x41\\x7e\\xFF\\n\\r\\t\\\\\\\"\"", "Bytes([65, 126, 255, 10, 13, 9, 92, 34])@1:3 Eof@1:26"},
        {"b\"\"", "Bytes([])@1:3 Eof@1:4"},
        {"b\"a\nb\" c", "Bytes([97, 10, 98])@1:3 Ident(\"c\")@2:5 Eof@2:5"},
        {"b\"\\q\"", "error@1:3 invalid byte escape"},
        {"b\"\\\n\"", "error@1:3 invalid byte escape"},
        {"b\"\\", "error@1:3 invalid byte escape"},
        {"b\"\\\xC3\xA9\"", "error@1:3 invalid byte escape"},
        {"b\"\\x4", "error@1:3 invalid byte escape: incomplete hex sequence"},
        {"b\"\\x", "error@1:3 invalid byte escape: incomplete hex sequence"},
        {"b\"\\x4g\"", "error@1:3 invalid byte escape: '\\x4g' is not a valid hex sequence"},
        {"b\"\\xZ1\"", "error@1:3 invalid byte escape: '\\xZ1' is not a valid hex sequence"},
        {"b\"\\xg", "error@1:3 invalid byte escape: incomplete hex sequence"},
        // The two places after x hold whole characters, never half of one.
        {"b\"\\x\xC3\xA9" "1\"", "error@1:3 invalid byte escape: '\\x\xC3\xA9" "1' is not a valid hex sequence"},
        {"b\"\\x4\xE2\x82\xAC\"", "error@1:3 invalid byte escape: '\\x4\xE2\x82\xAC' is not a valid hex sequence"},
        {"b\"\\x\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "error@1:3 invalid byte escape: '\\x\xF0\x9F\x98\x80\xF0\x9F\x98\x80' is not a valid hex sequence"},
        {"b\"\\x\xC3\xA9", "error@1:3 invalid byte escape: incomplete hex sequence"},
        {"b\"\xC3\xA9\"", "error@1:3 non-ASCII character in byte literal"},
        {"b\"abc", "error@1:3 unterminated byte literal"},
    });
}

// The longest punctuation tokens have two characters and are reported at the first of them. So <<=
// gives ShiftLeft at 22 and Equal at 24, and && is two Ampersands. Keywords must match the whole
// word and its case, which makes Let and lets identifiers.
TEST(ProgramLexer, PunctuationAndKeywords) {
    check({
        {"-> << >> <= >= == != <<= =>",
         "Arrow@1:1 ShiftLeft@1:4 ShiftRight@1:7 LessEqual@1:10 GreaterEqual@1:13 EqualEqual@1:16 BangEqual@1:19 "
         "ShiftLeft@1:22 Equal@1:24 Equal@1:26 Greater@1:27 Eof@1:28"},
        {"+-*/%!&|^~=<>:,()[]{}.?@",
         "Plus@1:1 Minus@1:2 Star@1:3 Slash@1:4 Percent@1:5 Bang@1:6 Ampersand@1:7 Pipe@1:8 Caret@1:9 Tilde@1:10 "
         "Equal@1:11 Less@1:12 Greater@1:13 Colon@1:14 Comma@1:15 LParen@1:16 RParen@1:17 LBracket@1:18 "
         "RBracket@1:19 LBrace@1:20 RBrace@1:21 Dot@1:22 Question@1:23 At@1:24 Eof@1:25"},
        {"&& ||", "Ampersand@1:1 Ampersand@1:2 Pipe@1:4 Pipe@1:5 Eof@1:6"},
        {"let Let fn unit interrupt continue false lets",
         "Let@1:2 Ident(\"Let\")@1:6 Fn@1:10 Unit@1:13 Interrupt@1:18 Continue@1:28 False@1:37 "
         "Ident(\"lets\")@1:43 Eof@1:46"},
        // A digit of another script continues an identifier but starts nothing.
        {"x\xD9\xA1", "Ident(\"x\xD9\xA1\")@1:2 Eof@1:3"},
        {"\xD9\xA1", "error@1:1 unexpected character '\xD9\xA1'"},
    });
}

// The character is quoted as its raw bytes, without escaping. The case with the zero byte needs
// explicit lengths, as a plain literal would end there: 32 bytes up to and including the opening
// quote mark, then the zero byte and the closing mark, make 34.
TEST(ProgramLexer, UnexpectedCharacters) {
    check({
        {";", "error@1:1 unexpected character ';'"},
        {"a $", "error@1:3 unexpected character '$'"},
        {"'", "error@1:1 unexpected character '''"},
        {"`", "error@1:1 unexpected character '`'"},
        {"\\", "error@1:1 unexpected character '\\'"},
        {std::string("\0", 1), std::string("error@1:1 unexpected character '\0'", 34)},
        {"\x7f", "error@1:1 unexpected character '\x7f'"},
        {"\xC2\xA0", "error@1:1 unexpected character '\xC2\xA0'"},
        {"\xF0\x9F\x98\x80", "error@1:1 unexpected character '\xF0\x9F\x98\x80'"},
        {"a\xEF\xBB\xBF", "error@1:2 unexpected character '\xEF\xBB\xBF'"},
        {"x\n  y \xE2\x82\xAC", "error@2:5 unexpected character '\xE2\x82\xAC'"},
    });
}

// The rejected forms are bytes that never occur in UTF-8 (FF, F5), a sequence cut short (C3), a
// surrogate (ED A0 80), overlong forms (C0 AF, E0 80 80) and a value above U+10FFFF (F4 90 80 80).
// Inside a literal the position is the literal's, elsewhere that of the bad bytes.
TEST(ProgramLexer, MalformedUtf8IsAnErrorWhereverACharacterIsDecoded) {
    // The client never sends such text; the program still answers with an orderly error.
    check({
        {"\xFF", "error@1:1 unterminated string"},
        {"a\xC3", "error@1:2 unterminated string"},
        {"ab\xED\xA0\x80", "error@1:3 unterminated string"},
        {"# \xC0\xAF", "error@1:3 unterminated string"},
        {"x \"\xE0\x80\x80\"", "error@1:4 unterminated string"},
        {"\"\\\xF5\"", "error@1:2 unterminated string"},
        {"b\"\\x\xF4\x90\x80\x80" "1\"", "error@1:3 unterminated string"},
        // Inside a comment only the decoding matters; the comment itself is skipped.
        {"# \xE2\x82\xAC ok\nx", "Newline@1:7 Ident(\"x\")@2:2 Eof@2:2"},
    });
}

TEST(ProgramLexer, ArbitraryBytesAlwaysGiveAWellFormedResponse) {
    // Whatever the bytes, every payload and quoted character the program writes has been decoded
    // strictly, so the client's decoder accepts the response: tokens or one lexical error.
    static const std::vector<std::string> pieces = {
        "a", "1", ".", "\"", "b\"", "\\", "\\x", " ", "\t", "\n", "\r", "#", "0x", "\xC3\xA9", "\xE2\x82\xAC",
        "\x80", "\xC0", "\xC3", "\xE0\x80", "\xED\xA0\x80", "\xF0\x8F", "\xF4\x90\x80\x80", "\xF5", "\xFF",
        "\xEF\xBB\xBF", "\xF0\x9F\x98", "=", ";",
    };
    std::mt19937_64 random(99);
    for (int i = 0; i < 20000; ++i) {
        std::string source;
        const auto n = random() % 24;
        for (std::uint64_t k = 0; k < n; ++k) {
            // Broken pieces can also join into valid characters: F0 9F 98 followed by 80 is one
            // whole character, and so is C3 followed by 80.
            source += pieces[random() % pieces.size()];
        }
        const auto response = respond_in_process(source);
        ASSERT_EQ(response.status, 0) << frontend_test::to_hex(source);
        const auto decoded = quarn_frontend::protocol::decode_response(response.bytes);
        // A value here means only that the bytes decode; a lexical error is a decoded value too.
        ASSERT_TRUE(decoded.has_value()) << frontend_test::to_hex(source) << " "
                                         << quarn_frontend::protocol::display(decoded.error());
    }
}

TEST(ProgramLexer, ResponseDoesNotDependOnTheOutputBufferSize) {
    std::string source;
    // Names of 100 to 299 letters cannot fit into a 64-byte buffer in one piece, and the strings
    // grow by one letter per round, so that records end at changing places in it.
    for (int i = 0; i < 200; ++i) {
        source += "fn f" + std::to_string(i) + "(" + std::string(100 + i, 'p') + ": i64) -> \"" +
                  std::string(i, 'q') + "\\n\" b\"\\x41" + std::string(i % 7, 'r') + "\" 1.25 0x" +
                  std::to_string(i) + "\n    return " + std::to_string(i * 977) + "\n";
    }
    const auto large = respond_in_process(source);
    const auto small = respond_in_process(source, 64);
    ASSERT_EQ(large.status, 0);
    ASSERT_EQ(small.status, 0);
    EXPECT_EQ(small.bytes, large.bytes);
    // Equal bytes could also come from two responses that hold the same error, so the start of the
    // rendering shows that tokens were written.
    EXPECT_EQ(frontend_test::render(large.bytes).substr(0, 40), "Fn@1:2 Ident(\"f0\")@1:5 LParen@1:6 Ident(");
}

// A sink whose context points to the number of bytes it will still accept. A write is taken whole
// or refused whole, and a refused one leaves the budget as it was.
bool refuse_after(void* context, const std::uint8_t*, std::uint64_t size) {
    auto& budget = *static_cast<std::uint64_t*>(context);
    if (size > budget) {
        return false;
    }
    budget -= size;
    return true;
}

TEST(ProgramLexer, WriteFailuresGiveThePhaseStatus) {
    struct Case {
        const char* source;
        std::uint64_t budget;
        std::uint8_t status;
    };
    // The header takes 8 bytes and must reach the sink on its own, or budgets 0 and 8 could not
    // give different statuses. For $, 24 is the length of the message with the quoted character
    // and 13 the rest of the error record. For x, 37 leaves 29 bytes after the header for the
    // records of Ident and Eof.
    const Case cases[] = {
        {"x", 0, quarn_frontend_program::kStatusHeaderWrite},
        {"$", 0, quarn_frontend_program::kStatusHeaderWrite},
        {"$", 8, quarn_frontend_program::kStatusErrorRecord},
        {"x", 8, quarn_frontend_program::kStatusTokenWrite},
        {"x", 37, quarn_frontend_program::kStatusOk},
        {"$", 8 + 13 + 24, quarn_frontend_program::kStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string source = c.source;
        // The same sizes as in respond_in_process: for one character, 2 levels and 6 * 65 = 390
        // words. write_response gets bare pointers to both without their lengths, so the two
        // places must be kept in step.
        std::vector<std::uint64_t> indentation(source.size() + 1);
        std::vector<std::uint32_t> scratch(6 * (source.size() + 64));
        std::uint8_t buffer[256];
        quarn_frontend_program::LexerState scan{};
        quarn_frontend_program::LexerState tokens{};
        // A copy, since the sink counts it down and the table is constant. It must live as long as
        // out, which holds its address.
        std::uint64_t budget = c.budget;
        quarn_frontend_program::ResponseBuffer out{buffer, sizeof buffer, 0, {&budget, refuse_after}};
        EXPECT_EQ(quarn_frontend_program::write_response(reinterpret_cast<const std::uint8_t*>(source.data()),
                                                         source.size(), indentation.data(), scratch.data(), scan,
                                                         tokens, out),
                  c.status);
    }
}

}  // namespace
