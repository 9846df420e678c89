/*
 * Checks the lexer's tokens, positions and error texts by turning results into text and comparing
 * that text with stored files or with literals. A source goes through tokenize and render; the
 * golden test compares the multi-line form, and the tables compare a one-line form through
 * run_cases. Floats, keywords and random texts are checked on the tokens themselves, because there
 * the exact bits, the tag or an invariant matters more than the rendering. The tests share no
 * state in memory and can run in any order, but with the update variable set the golden test
 * writes into the data directory.
 */
#include "tests/common/test_support.hpp"
#include "quarn_lexer/lexer.hpp"
#include "support/file.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using namespace quarn_lexer;

// One token per line, "line:column Debug", or the single line "error line:column message".
std::string render(const std::expected<std::vector<Token>, LexError>& result) {
    std::string out;
    // A failed result holds no tokens, so the text is the error line alone. Its leading "error"
    // keeps it distinct from a token line, which starts with a number.
    if (!result) {
        const LexError& e = result.error();
        // The message goes in as raw bytes, without quoting, so a table row that expects an error
        // must spell the offending character with the same bytes.
        return "error " + std::to_string(e.line) + ":" + std::to_string(e.column) + " " + e.message + "\n";
    }
    for (const Token& t : *result) {
        out += std::to_string(t.line) + ":" + std::to_string(t.column) + " " + debug(t.kind) + "\n";
    }
    return out;
}

std::string render_source(std::string_view source) { return render(tokenize(source)); }

// The same rendering on one line, for the inline tables: "1:2 Int(7) | 1:3 Eof".
std::string line_of(std::string_view source) {
    // The rendered text ends each token or error with a line feed. Line feeds inside Str payloads
    // are already escaped by debug, so they do not look like token boundaries here.
    std::string text = render_source(source);
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += " | ";
        } else {
            out += c;
        }
    }
    // The last line feed left a separator too many: "1:1 Eof\n" became "1:1 Eof | ". The size
    // check keeps the unsigned subtraction from wrapping around on a shorter text.
    if (out.size() >= 3) out.resize(out.size() - 3);
    return out;
}

// A data file's bytes; a missing or unreadable file fails the test instead of reading as empty.
// Each data/<name>.qrn is lexed and compared byte for byte with data/<name>.tokens. With
// QUARN_UPDATE_GOLDEN=1 the expected files are rewritten instead (review the diff before
// committing).
TEST(LexerGolden, DataFiles) {
    const std::filesystem::path dir = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/quarn_lexer/data";
    // Only the presence of the variable counts, so QUARN_UPDATE_GOLDEN=0 also turns on rewriting.
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    int seen = 0;
    // The iterator does not descend into subdirectories, and its order is unspecified. That is
    // harmless because each file is handled independently of the others.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".qrn") continue;
        // Counted after the extension filter, so that .tokens files alone cannot satisfy the check
        // at the end.
        ++seen;
        std::filesystem::path expected_path = entry.path();
        expected_path.replace_extension(".tokens");
        const std::string actual = render_source(quarn_test::read_fixture(entry.path()));
        // Comes before the existence check, so a new .qrn file gets its first .tokens file this
        // way. Nothing is compared in this mode.
        if (update) {
            // Binary mode prevents line-end translation, which would break the byte comparison on
            // some platforms. The temporary stream closes at the end of the statement.
            std::ofstream(expected_path, std::ios::binary) << actual;
            continue;
        }
        // A missing expected file ends the whole test here, while a mere difference below lets the
        // remaining files be compared.
        ASSERT_TRUE(std::filesystem::exists(expected_path)) << expected_path;
        EXPECT_EQ(actual, quarn_test::read_fixture(expected_path)) << entry.path().filename();
    }
    // Without this, an empty or wrongly chosen directory would pass with no comparison made.
    EXPECT_GT(seen, 0) << "no data files found in " << dir;
}

// Shows how positions are reported. Words, numbers and strings give the column after their first
// character: "if" starts at 1 and reports 2, 0x1F starts at 9 and reports 10. Punctuation and
// Newline give their own column, so the colon reports 5. Indent and Dedent give the column where
// the line's content starts, and Eof the place after the last character.
TEST(Lexer, WorkedExample) {
    // The worked example, inline as well, so that a broken data directory cannot hide it.
    EXPECT_EQ(line_of("if x:\n    y = 0x1F\nz\n"),
              "1:2 If | 1:5 Ident(\"x\") | 1:5 Colon | 1:6 Newline | 2:5 Indent | 2:6 Ident(\"y\") | "
              "2:7 Equal | 2:10 Int(31) | 2:13 Newline | 3:1 Dedent | 3:2 Ident(\"z\") | 3:2 Newline | 4:1 Eof");
}

// Owning strings, not char pointers, let a row hold a NUL byte. Such a row must pass an explicit
// length, since construction from a plain literal stops at the first NUL.
struct Case {
    std::string source;
    std::string expected;
};

// A failing row does not stop the ones after it. PrintToString escapes the source, so control
// characters stay readable in the failure message.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(line_of(c.source), c.expected) << testing::PrintToString(c.source);
}

// Byte order marks at the very start are skipped, even when repeated, and take no column: x after
// one mark still reports 1:2. Later in the text the same bytes are an unexpected character.
// Whitespace alone moves the column but opens no indentation level.
TEST(Lexer, EmptyTextsAndByteOrderMarks) {
    run_cases({
        {"", "1:1 Eof"},
        {"\xEF\xBB\xBF", "1:1 Eof"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF", "1:1 Eof"},
        {"\xEF\xBB\xBFx", "1:2 Ident(\"x\") | 1:2 Eof"},
        {"x\xEF\xBB\xBF", "error 1:2 unexpected character '\xEF\xBB\xBF'"},
        {"\n", "1:1 Newline | 2:1 Eof"},
        {"x", "1:2 Ident(\"x\") | 1:2 Eof"},
        {"   ", "1:4 Eof"},
        {"\t", "1:2 Eof"},
    });
}

// Depth is compared by width, a space counting 1 and a tab 4, while columns count a tab as one
// character. Each level still open at the end gets its own Dedent at Eof's position. In "a\n b\n
// c\nd" the widths run 0, 1, 2, 0, so two levels open and both close at 4:1, before d.
TEST(Lexer, Indentation) {
    run_cases({
        // Without a final line feed: last token, Dedents and Eof at the end, no Newline.
        {"if a:\n    b", "1:2 If | 1:5 Ident(\"a\") | 1:5 Colon | 1:6 Newline | 2:5 Indent | 2:6 Ident(\"b\") | "
                        "2:6 Dedent | 2:6 Eof"},
        // Tab and four spaces are the same width; tab plus two spaces is deeper.
        {"a\n\tb\n    c\n", "1:2 Ident(\"a\") | 1:2 Newline | 2:2 Indent | 2:3 Ident(\"b\") | 2:3 Newline | "
                             "3:6 Ident(\"c\") | 3:6 Newline | 4:1 Dedent | 4:1 Eof"},
        {"a\n    b\n\t  c\n", "1:2 Ident(\"a\") | 1:2 Newline | 2:5 Indent | 2:6 Ident(\"b\") | 2:6 Newline | "
                             "3:4 Indent | 3:5 Ident(\"c\") | 3:5 Newline | 4:1 Dedent | 4:1 Dedent | 4:1 Eof"},
        // A tab is a fixed 4, not up to the next multiple of 4: " \t" is 5, deeper than 4.
        {"a\n    b\n \tc", "1:2 Ident(\"a\") | 1:2 Newline | 2:5 Indent | 2:6 Ident(\"b\") | 2:6 Newline | "
                           "3:3 Indent | 3:4 Ident(\"c\") | 3:4 Dedent | 3:4 Dedent | 3:4 Eof"},
        // Back to zero from two levels at once.
        {"a\n b\n  c\nd", "1:2 Ident(\"a\") | 1:2 Newline | 2:2 Indent | 2:3 Ident(\"b\") | 2:3 Newline | "
                          "3:3 Indent | 3:4 Ident(\"c\") | 3:4 Newline | 4:1 Dedent | 4:1 Dedent | "
                          "4:2 Ident(\"d\") | 4:2 Eof"},
        // Whitespace-only last line: Dedent and Eof after the whitespace, no Indent.
        {"a\n  b\n        ", "1:2 Ident(\"a\") | 1:2 Newline | 2:3 Indent | 2:4 Ident(\"b\") | 2:4 Newline | "
                              "3:9 Dedent | 3:9 Eof"},
        // A carriage return first on a line skips the check even though tokens follow.
        {"a\n  \rb\n", "1:2 Ident(\"a\") | 1:2 Newline | 2:5 Ident(\"b\") | 2:5 Newline | 3:1 Eof"},
    });
}

// A number ends at the first character that cannot continue it, and the rest starts a new token. A
// dot joins only when a digit follows. The limit is on the value, not the digit count, so leading
// zeros are free. 18446744073709551616 is the tight case: 1844674407370955161 * 10 still fits in
// 64 bits, and adding the final 6 passes the maximum by one.
TEST(Lexer, Numbers) {
    run_cases({
        {"0", "1:2 Int(0) | 1:2 Eof"},
        {"007", "1:2 Int(7) | 1:4 Eof"},
        {"9223372036854775807", "1:2 Int(9223372036854775807) | 1:20 Eof"},
        // Past i64 a literal still lexes: analysis decides whether its context holds it.
        {"9223372036854775808", "1:2 Int(9223372036854775808) | 1:20 Eof"},
        {"18446744073709551615", "1:2 Int(18446744073709551615) | 1:21 Eof"},
        {"92233720368547758070", "error 1:2 integer literal does not fit in 64 bits"},
        {"18446744073709551616", "error 1:2 integer literal does not fit in 64 bits"},
        {"000000000000000000000000009223372036854775807", "1:2 Int(9223372036854775807) | 1:46 Eof"},
        {"0x7FFFFFFFFFFFFFFF", "1:2 Int(9223372036854775807) | 1:19 Eof"},
        {"0x8000000000000000", "1:2 Int(9223372036854775808) | 1:19 Eof"},
        {"0xFFFFFFFFFFFFFFFF", "1:2 Int(18446744073709551615) | 1:19 Eof"},
        {"0x10000000000000000", "error 1:2 integer literal does not fit in 64 bits"},
        {"0x1000000000000000", "1:2 Int(1152921504606846976) | 1:19 Eof"},
        {"0x0000000000000000001f", "1:2 Int(31) | 1:23 Eof"},
        {"0xabcDEF", "1:2 Int(11259375) | 1:9 Eof"},
        {"0x", "error 1:2 invalid hexadecimal integer literal"},
        {"0xg", "error 1:2 invalid hexadecimal integer literal"},
        {"  0x;", "error 1:4 invalid hexadecimal integer literal"},
        {"0X1", "1:2 Int(0) | 1:3 Ident(\"X1\") | 1:4 Eof"},
        {"0x1g", "1:2 Int(1) | 1:5 Ident(\"g\") | 1:5 Eof"},
        {"1x2", "1:2 Int(1) | 1:3 Ident(\"x2\") | 1:4 Eof"},
        {"1e5", "1:2 Int(1) | 1:3 Ident(\"e5\") | 1:4 Eof"},
        {"1_000", "1:2 Int(1) | 1:3 Ident(\"_000\") | 1:6 Eof"},
        {"1.", "1:2 Int(1) | 1:2 Dot | 1:3 Eof"},
        {"1.x", "1:2 Int(1) | 1:2 Dot | 1:4 Ident(\"x\") | 1:4 Eof"},
        {".5", "1:1 Dot | 1:3 Int(5) | 1:3 Eof"},
        {"1.5", "1:2 Float(1.5) | 1:4 Eof"},
        {"1.2.3", "1:2 Float(1.2) | 1:4 Dot | 1:6 Int(3) | 1:6 Eof"},
        {"0.1", "1:2 Float(0.1) | 1:4 Eof"},
        {"3.0", "1:2 Float(3.0) | 1:4 Eof"},
        {"-1", "1:1 Minus | 1:3 Int(1) | 1:3 Eof"},
        {"0x.5", "error 1:2 invalid hexadecimal integer literal"},
        // A digit of another script neither continues a number nor starts a token.
        {"7\xD9\xA1", "error 1:2 unexpected character '\xD9\xA1'"},
    });
}

// Magnitude never makes a float literal an error here: too large gives infinity, too small gives
// zero. The long inputs need exact decimal handling, since a single digit far to the right can
// decide the rounding.
TEST(Lexer, FloatsAreCorrectlyRounded) {
    struct FloatCase {
        std::string source;
        double value;
    };
    // Float literals have no exponent form ("1e5" is an Int and an Ident), so extreme magnitudes
    // must be spelled out in digits. 400 zeros pass the range of a double at both ends, about
    // 1.8e308 and 5e-324.
    const std::string zeros400(400, '0');
    // The digits of 2^-1075 after its 323 leading zeros.
    const std::string kHalfSmallestSubnormal =
        "247032822920623272088284396434110686182529901307162382212792841250337753635104375932649918180817"
        "996189898282347722858865463328355177969898199387398005390939063150356595155702263922908583924491"
        "051844359318028499365361525003193704576782492193656236698636584807570015857692699037063119282795"
        "585513329278343384093519780155312465972635795746227664652728272200563740064854999770965994704540"
        "208281662262378573934507363390079677619305775067401763246736009689513405355374585166611342237666"
        "786041621596804619144672918403005300575308490487653917113865916462395249126236538818796362393732"
        "804238910186723484976682350898633885879256283027559956575244555072551893136908362547791869486679"
        "94968324049705821028513185451396213837722826145437693412532098591327667236328125";
    // The large values end in ".0" or ".5" because without a fraction they would be integer
    // literals, and those fail beyond 64 bits.
    const FloatCase cases[] = {
        {"0.1", 0.1},
        {"1.5", 1.5},
        {"123456.789", 123456.789},
        // Halfway between 1 and the next double (1 + 2^-52): ties to even gives 1.
        {"1.00000000000000011102230246251565404236316680908203125", 1.0},
        // Just above halfway rounds up.
        {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
        // Halfway between 1 + 2^-52 and 1 + 2^-51: ties to even gives 1 + 2^-51.
        {"1.00000000000000033306690738754696212708950042724609375", 1.0000000000000004},
        {"17976931348623157" + std::string(292, '0') + ".0", std::numeric_limits<double>::max()},
        // Halfway between the largest double and 2^1024 rounds (to even) out of range.
        {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792.0", std::numeric_limits<double>::infinity()},
        {"9" + zeros400 + ".5", std::numeric_limits<double>::infinity()},
        {"1" + zeros400 + ".0", std::numeric_limits<double>::infinity()},
        // Below the smallest subnormal: rounds to zero.
        {"0." + zeros400 + "1", 0.0},
        // A subnormal value.
        {"0." + std::string(323, '0') + "5", 5e-324},
        // Exactly half the smallest subnormal rounds (to even) to zero; a hair above it rounds up.
        {"0." + std::string(323, '0') + kHalfSmallestSubnormal, 0.0},
        {"0." + std::string(323, '0') + kHalfSmallestSubnormal + "1", 5e-324},
        {"0.0", 0.0},
    };
    for (const auto& c : cases) {
        auto tokens = tokenize(c.source);
        // Must stop the test on failure, because the next line dereferences the result, which is
        // undefined when it holds an error.
        ASSERT_TRUE(tokens.has_value()) << c.source;
        ASSERT_EQ((*tokens)[0].kind.tag, TokenTag::Float) << c.source;
        // Comparing bits allows no tolerance and also tells 0.0 from -0.0, which == treats as
        // equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*tokens)[0].kind.float_value()), std::bit_cast<std::uint64_t>(c.value))
            << c.source << " gave " << (*tokens)[0].kind.float_value();
    }
}

// The characters allowed first are a narrower set than those allowed later: the superscript two
// and the Arabic-Indic digit may follow a letter but not start a name. The letter b is an ordinary
// name unless a double quote comes directly after it. Keywords match by exact case. A multi-byte
// character takes one column, so the second word of the accented row starts at 6 and reports 7.
TEST(Lexer, Identifiers) {
    run_cases({
        {"let Let LET", "1:2 Let | 1:6 Ident(\"Let\") | 1:10 Ident(\"LET\") | 1:12 Eof"},
        {"_ _a a_1", "1:2 Ident(\"_\") | 1:4 Ident(\"_a\") | 1:7 Ident(\"a_1\") | 1:9 Eof"},
        {"b bx b1", "1:2 Ident(\"b\") | 1:4 Ident(\"bx\") | 1:7 Ident(\"b1\") | 1:8 Eof"},
        {"b'", "error 1:2 unexpected character '''"},
        {"caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "1:2 Ident(\"caf\xC3\xA9\") | 1:7 Ident(\"\xC3\xA9t\xC3\xA9\") | 1:9 Eof"},
        {"\xCE\xB1\xCE\xB2\xCE\xB3", "1:2 Ident(\"\xCE\xB1\xCE\xB2\xCE\xB3\") | 1:4 Eof"},      // Greek
        {"\xE5\x90\x8D\xE5\x89\x8D", "1:2 Ident(\"\xE5\x90\x8D\xE5\x89\x8D\") | 1:3 Eof"},      // CJK
        {"x\xD9\xA1", "1:2 Ident(\"x\xD9\xA1\") | 1:3 Eof"},                                      // Arabic-Indic one
        {"\xD9\xA1x", "error 1:1 unexpected character '\xD9\xA1'"},
        {"x\xC2\xB2", "1:2 Ident(\"x\xC2\xB2\") | 1:3 Eof"},                                      // superscript two (No)
        {"\xC2\xB2", "error 1:1 unexpected character '\xC2\xB2'"},
        {"\xE2\x85\xA0x", "1:2 Ident(\"\xE2\x85\xA0x\") | 1:3 Eof"},                              // Roman numeral one (Nl)
        {"\xC2\xAA", "1:2 Ident(\"\xC2\xAA\") | 1:2 Eof"},                                        // ordinal indicator
        {"a\xCC\x80", "error 1:2 unexpected character '\xCC\x80'"},                              // combining grave
        {"a\xCD\x85", "1:2 Ident(\"a\xCD\x85\") | 1:3 Eof"},                                      // U+0345, Other_Alphabetic
        {"x\xE2\x82\xAC", "error 1:2 unexpected character '\xE2\x82\xAC'"},                      // euro sign
        {"\xF0\x9F\x98\x80", "error 1:1 unexpected character '\xF0\x9F\x98\x80'"},               // emoji
        {"\xC2\xA0", "error 1:1 unexpected character '\xC2\xA0'"},                               // no-break space
        {"\xF0\xB2\x8E\xB0", "1:2 Ident(\"\xF0\xB2\x8E\xB0\") | 1:2 Eof"},                        // U+323B0, 17.0 addition
    });
    // Every keyword spelling lexes to its kind, and nothing else does.
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
        // Relies on the keywords holding the first kKeywordCount ordinals of TokenTag. A tag of
        // another kind placed among them would be lexed here from its display text and break the
        // loop.
        const auto tag = static_cast<TokenTag>(i);
        auto tokens = tokenize(std::string(tag_display(tag)));
        ASSERT_TRUE(tokens.has_value());
        // The keyword and Eof: a spelling split into several tokens fails here.
        ASSERT_EQ(tokens->size(), 2u);
        EXPECT_EQ((*tokens)[0].kind.tag, tag) << tag_display(tag);
    }
}

// Two-character operators win over single ones, matched from the left, and there are no longer
// ones. So "<<=" is ShiftLeft then Equal, and ">>>" is ShiftRight then Greater. In "--->" the
// first two characters do not form an operator, so they come out as two Minus tokens before the
// Arrow.
TEST(Lexer, Punctuation) {
    run_cases({
        {"+-*/%!&|^~=<>:,()[]{}.?@",
         "1:1 Plus | 1:2 Minus | 1:3 Star | 1:4 Slash | 1:5 Percent | 1:6 Bang | 1:7 Ampersand | 1:8 Pipe | "
         "1:9 Caret | 1:10 Tilde | 1:11 Equal | 1:12 Less | 1:13 Greater | 1:14 Colon | 1:15 Comma | "
         "1:16 LParen | 1:17 RParen | 1:18 LBracket | 1:19 RBracket | 1:20 LBrace | 1:21 RBrace | 1:22 Dot | "
         "1:23 Question | 1:24 At | 1:25 Eof"},
        {"-> << >> <= >= == !=", "1:1 Arrow | 1:4 ShiftLeft | 1:7 ShiftRight | 1:10 LessEqual | "
                                 "1:13 GreaterEqual | 1:16 EqualEqual | 1:19 BangEqual | 1:21 Eof"},
        {"<<=", "1:1 ShiftLeft | 1:3 Equal | 1:4 Eof"},
        {"=>", "1:1 Equal | 1:2 Greater | 1:3 Eof"},
        {"&&||", "1:1 Ampersand | 1:2 Ampersand | 1:3 Pipe | 1:4 Pipe | 1:5 Eof"},
        {"--->", "1:1 Minus | 1:2 Minus | 1:3 Arrow | 1:5 Eof"},
        {"<>", "1:1 Less | 1:2 Greater | 1:3 Eof"},
        {"!!=", "1:1 Bang | 1:2 BangEqual | 1:4 Eof"},
        {"===", "1:1 EqualEqual | 1:3 Equal | 1:4 Eof"},
        {">>>", "1:1 ShiftRight | 1:3 Greater | 1:4 Eof"},
        {"+=", "1:1 Plus | 1:2 Equal | 1:3 Eof"},
    });
}

// The error position is the character's own column, not the one after it as for words. The NUL row
// builds both strings by hand, because a plain literal would be cut at the zero byte.
TEST(Lexer, UnexpectedCharacters) {
    run_cases({
        {";", "error 1:1 unexpected character ';'"},
        {"a $", "error 1:3 unexpected character '$'"},
        {"'", "error 1:1 unexpected character '''"},
        {"\\", "error 1:1 unexpected character '\\'"},
        {"`", "error 1:1 unexpected character '`'"},
        {"x\n  \x01", "error 2:3 unexpected character '\x01'"},
        {std::string("a\0", 2), std::string("error 1:2 unexpected character '") + '\0' + "'"},
        {"\x7f", "error 1:1 unexpected character '\x7f'"},
        {"\x0b", "error 1:1 unexpected character '\x0b'"},
        // Columns count characters, not bytes.
        {"\xC3\xA9\xC3\xA9 ;", "error 1:4 unexpected character ';'"},
        // The first error wins; nothing before it is returned.
        {"a b ; \"", "error 1:5 unexpected character ';'"},
    });
}

// An unknown escape drops the backslash and keeps the character, so \0 yields the digit 0 and not
// a NUL. A line feed may stand inside a string, raw or after a backslash, and it advances the line
// count for the tokens that follow. An unterminated string is reported just after its opening
// quote, not at the end of the text. The expected payloads are escaped once more because debug
// quotes them.
TEST(Lexer, Strings) {
    run_cases({
        {"\"\"", "1:2 Str(\"\") | 1:3 Eof"},
        {"a \"abc\"", "1:2 Ident(\"a\") | 1:4 Str(\"abc\") | 1:8 Eof"},
        {"\"a\\qb\"", "1:2 Str(\"aqb\") | 1:7 Eof"},
        {"\"\\n\\r\\t\\\\\\\"\"", "1:2 Str(\"\\n\\r\\t\\\\\\\"\") | 1:13 Eof"},
        {"\"\\0\\x\\u\\'\"", "1:2 Str(\"0xu'\") | 1:11 Eof"},
        {"\"a\\\nb\" c", "1:2 Str(\"a\\nb\") | 2:5 Ident(\"c\") | 2:5 Eof"},
        {"\"a\nb\"", "1:2 Str(\"a\\nb\") | 2:3 Eof"},
        {"\"\t\r\"", "1:2 Str(\"\\t\\r\") | 1:5 Eof"},
        {"\"{x} # ;\"", "1:2 Str(\"{x} # ;\") | 1:10 Eof"},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "1:2 Str(\"\xC3\xA9\xF0\x9F\x98\x80\") | 1:5 Eof"},
        {"\"abc", "error 1:2 unterminated string"},
        {"x \"abc\\", "error 1:4 unterminated string"},
        {"\"a\\\"", "error 1:2 unterminated string"},
        {"\"", "error 1:2 unterminated string"},
    });
}

// Stricter than text strings: an unknown escape or a non-ASCII character is an error, reported
// just after the opening quote. \x takes the next two characters whatever they are, even quotes,
// and only then checks them, so \xAb gives 10 * 16 + 11 = 171. It counts characters, not bytes, as
// the row with the accented letter shows. That row writes the digit 1 as \x31 because a plain 1
// would extend the C++ escape before it.
TEST(Lexer, ByteStrings) {
    run_cases({
        {"b\"\"", "1:3 Bytes([]) | 1:4 Eof"},
        {"b\"AZ\"", "1:3 Bytes([65, 90]) | 1:6 Eof"},
        {"b\"\\n\\r\\t\\\\\\\"\"", "1:3 Bytes([10, 13, 9, 92, 34]) | 1:14 Eof"},
        {"b\"\\x00\\xff\\xAb\"", "1:3 Bytes([0, 255, 171]) | 1:16 Eof"},
        {"b\"a\nb\" c", "1:3 Bytes([97, 10, 98]) | 2:5 Ident(\"c\") | 2:5 Eof"},
        {"b\"\t\x7f\"", "1:3 Bytes([9, 127]) | 1:6 Eof"},
        {"  b\"\\q\"", "error 1:5 invalid byte escape"},
        {"b\"\\x4", "error 1:3 invalid byte escape: incomplete hex sequence"},
        {"b\"\\x", "error 1:3 invalid byte escape: incomplete hex sequence"},
        {"b\"\\x4g\"", "error 1:3 invalid byte escape: '\\x4g' is not a valid hex sequence"},
        {"b\"\\x\"\"", "error 1:3 invalid byte escape: '\\x\"\"' is not a valid hex sequence"},
        {"b\"\\x\xC3\xA9\x31\"", "error 1:3 invalid byte escape: '\\x\xC3\xA9\x31' is not a valid hex sequence"},
        {"b\"\xC3\xA9\"", "error 1:3 non-ASCII character in byte literal"},
        {"b\"\\", "error 1:3 invalid byte escape"},
        {"b\"\\\n\"", "error 1:3 invalid byte escape"},
        {"b\"abc", "error 1:3 unterminated byte literal"},
        {"b\"", "error 1:3 unterminated byte literal"},
    });
}

// A comment stops before the line feed, which still yields its Newline token, and blank lines
// yield one too. A carriage return is plain whitespace that takes a column, so the Newline of
// "a\r\n" is at 1:3.
TEST(Lexer, CommentsAndWhitespace) {
    run_cases({
        {"# only a comment", "1:17 Eof"},
        {"a # b ; $\nc", "1:2 Ident(\"a\") | 1:10 Newline | 2:2 Ident(\"c\") | 2:2 Eof"},
        {"a\r\nb\r\n", "1:2 Ident(\"a\") | 1:3 Newline | 2:2 Ident(\"b\") | 2:3 Newline | 3:1 Eof"},
        {"a \t\r b", "1:2 Ident(\"a\") | 1:7 Ident(\"b\") | 1:7 Eof"},
        {"\n\n", "1:1 Newline | 2:1 Newline | 3:1 Eof"},
    });
}

// The last row holds an encoded surrogate, which is not valid UTF-8. Its three bytes are replaced
// one by one, giving three characters, and so Eof lands at column 6: two quotes, three
// replacements, plus one.
TEST(Lexer, MalformedUtf8IsAnErrorNotACrash) {
    // Callers pass valid UTF-8; a stray byte is read as U+FFFD and rejected like any symbol.
    run_cases({
        {"a \xff", "error 1:3 unexpected character '\xEF\xBF\xBD'"},
        {"\xC3", "error 1:1 unexpected character '\xEF\xBF\xBD'"},
        {"\"\xed\xa0\x80\"", "1:2 Str(\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\") | 1:6 Eof"},
    });
}

}  // namespace

namespace {

// Random texts built from fragments that exercise every rule (and malformed UTF-8): whatever the
// input, the lexer ends normally, and a successful result keeps the token model's invariants.
TEST(LexerProperties, InvariantsOnRandomTexts) {
    // Fragments that keep a text lexable most of the time, and rarer ones that mostly fail.
    const std::string common[] = {
        " ", "  ", "\t", "\n", "\r", "\r\n", "# c", "\"s\"", "b\"\\x4F\"", "\"\\q\"", "0", "7", "0x1f", "1.",
        ".5", "2.25", "9223372036854775807", "x", "b", "_", "let", "if", ":", "->", "<<", "=", "!", "(",
        ")", "\xC3\xA9", "x\xD9\xA1", "\"\n\"",
    };
    // The NUL fragment is built by count, since a string made from the literal "\0" would be
    // empty.
    const std::string rare[] = {
        "\"", "b\"", "\\", "\\x", "0x", "99999999999999999999", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80",
        "\xff", "\xC3", "\xed\xa0\x80", ";", "$", "4g", "\xCC\x80", std::string(1, '\0'), "\xD9\xA1",
    };
    // The fixed seed makes a run repeatable, so a text that fails once fails again.
    std::uint64_t state = 12345;
    // A linear congruential generator that relies on unsigned arithmetic wrapping at 2^64. The
    // shift discards the low bits, which repeat with short periods in such generators. The
    // argument must not be zero.
    auto next = [&state](std::uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    int lexed = 0;
    int failed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Gives 0 to 23 fragments, so the empty text is covered as well.
        const std::uint64_t parts = next(24);
        for (std::uint64_t i = 0; i < parts; ++i) {
            // One fragment in 16 is rare on average. Even the longest text, with 23 fragments,
            // avoids them all with a chance of (15/16)^23, about 23 percent, which leaves many
            // long texts lexable.
            text += next(16) == 0 ? rare[next(std::size(rare))] : common[next(std::size(common))];
        }
        const auto result = tokenize(text);
        ++(result ? lexed : failed);
        if (!result) {
            EXPECT_FALSE(result.error().message.empty());
            EXPECT_GE(result.error().line, 1u);
            EXPECT_GE(result.error().column, 1u);
            continue;
        }
        const std::vector<Token>& tokens = *result;
        // Even an empty text yields Eof, and calling back() on an empty vector would be undefined.
        ASSERT_FALSE(tokens.empty());
        EXPECT_EQ(tokens.back().kind.tag, TokenTag::Eof) << testing::PrintToString(text);
        // The position of the previous token, starting at the smallest possible one. Equal
        // positions are allowed, because closing Dedents and Eof share one, as in "3:4 Dedent |
        // 3:4 Dedent | 3:4 Eof".
        std::uint64_t line = 1;
        std::uint64_t column = 1;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const Token& t = tokens[i];
            if (i + 1 < tokens.size()) {
                EXPECT_NE(t.kind.tag, TokenTag::Eof) << testing::PrintToString(text);
            }
            // Positions never go backwards.
            EXPECT_TRUE(t.line > line || (t.line == line && t.column >= column)) << testing::PrintToString(text);
            line = t.line;
            column = t.column;
            switch (t.kind.tag) {
                case TokenTag::Float:
                    // Infinity is a legal result for a huge literal, so only NaN and a sign are
                    // ruled out. A minus in the source is a token of its own.
                    EXPECT_FALSE(std::isnan(t.kind.float_value()));
                    EXPECT_FALSE(std::signbit(t.kind.float_value()));
                    break;
                case TokenTag::Ident: {
                    // Only receives keyword_tag's output. The check is on the return value: a name
                    // that spells a keyword should have come out with the keyword's tag instead of
                    // Ident.
                    TokenTag keyword{};
                    EXPECT_FALSE(t.kind.text().empty());
                    EXPECT_FALSE(keyword_tag(t.kind.text(), keyword)) << t.kind.text();
                    break;
                }
                default: break;
            }
        }
    }
    // The generator must reach both outcomes, or the loop above checks little.
    EXPECT_GT(lexed, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
