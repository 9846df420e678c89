// The program's lexer against the reference lexer: for every valid UTF-8 text, the program's
// response bytes equal the reference lexer's tokens (or its error) put through the wire codec.
// Most texts run in-process through the same lexer and writer the executable is built from; a
// sample also runs through the executable itself, and through the client with its identity
// checks, so that the build and the manifest are covered too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "program_support.hpp"
#include "quarn_frontend/client.hpp"
#include "quarn_lexer/lexer.hpp"
#include "support/utf8.hpp"

namespace {

using frontend_test::respond_in_process;

// The whole result of tokenize goes to the codec, tokens or error alike, so a source that does not
// lex has an expected byte string too, and its message, line and column are compared as well.
std::string reference_response(const std::string& source) {
    return quarn_frontend::protocol::encode_response(quarn_lexer::tokenize(source));
}

// Compares both lexers on `source`; returns an empty string on agreement, else a description.
std::string disagreement(const std::string& source) {
    const auto program = respond_in_process(source);
    const std::string expected = reference_response(source);
    // A lexical error travels in the bytes and still goes with status 0, so a nonzero status
    // counts as a disagreement even when the bytes match.
    if (program.status == 0 && program.bytes == expected) {
        return "";
    }
    return "source " + frontend_test::to_hex(source) + "\n  program:   " + frontend_test::render(program.bytes) +
           "\n  reference: " + frontend_test::render(expected);
}

// Texts that sit on the lexical edges: indentation, every literal form and its errors, numbers
// at their limits, Unicode identifier classes, byte-order marks, line ends.
const std::vector<std::string>& edge_corpus() {
    // Built once, on the first call, so the returned reference stays good for the rest of the run.
    // A text with a zero byte needs the constructor with a length, since the plain one stops at
    // the zero. A hexadecimal escape in C++ swallows every hexadecimal digit after it, hence the
    // literal split before a digit 1. 9007199254740993.0 is 2^53 + 1, halfway between two doubles,
    // so both lexers must round the tie alike.
    static const std::vector<std::string> corpus = {
        "", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBFx", "x\xEF\xBB\xBF", "\xEF\xBB\xBF \xEF\xBB\xBF",
        "x", ";", "$", "'", "`", "\\", std::string("\0", 1), "\x01", "\x7f", "ab", "+", "\"s\"", "b\"s\"", "b", "bx",
        "b1", "b\"", "b\"\"", "if x:\n    y = 0x1F\nz\n", "a\n\tb\n    c\n", "a\n    b\n        c\n  d\n  e\n",
        "a\n    b\n        c\n      d\n      e\n", "a\n    b\n\t  c\n", "a\n    b\n\n  \n# c\n    d\n", "a\n b\n  c",
        "a:\n    b\n    ", "a\n    b\n\r c\n", "a\r\n    b\r\nc\r\n", "  a", "\ta", " \t a\n", "a\n  \n", "\n\n\n",
        "#", "# only a comment", "#\n#\n", "x # trailing\n", "\r", "\r\n", " \r\n x",
        "9223372036854775807", "9223372036854775808", "99999999999999999999999", "0x7fffffffffffffff",
        "0x7FFFFFFFFFFFFFFF", "0x8000000000000000", "0x", "0xg", "0X1", "0x_", "1.", ".5", "1.5.3", "1e5", "1_000",
        "007", "0.1", "00.000", "1.0", "2.5", "9007199254740993.0", "9007199254740995.0",
        "1" + std::string(400, '0') + ".5", "0." + std::string(323, '0') + "24703282292062327",
        "0." + std::string(323, '0') + "24703282292062328", "0." + std::string(323, '0') + "49406564584124654",
        "1..2", "1.a", "0x1.5", "00x1", "0xx", "12abc",
        "\"a\\qb\"", "\"\\n\\t\\r\\\\\\\"\"", "\"a\\\nb\" c", "\"\\\xC3\xA9\"", "\"{x} \xE2\x82\xAC\"", "\"\"",
        "x \"abc", "\"abc\\", "\"\\", "\"", "\"\t\r\n\"",
        "b\"\\x41\\x7e\\xFF\\n\\r\\t\\\\\\\"\"", "b\"a\nb\" c", "b\"\\q\"", "b\"\\\n\"", "b\"\\", "b\"\\\xC3\xA9\"",
        "b\"\\x4", "b\"\\x", "b\"\\x4g\"", "b\"\\xZ1\"", "b\"\\xg", "b\"\\x\xC3\xA9" "1\"", "b\"\\x4\xE2\x82\xAC\"",
        "b\"\\x\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "b\"\\x\xC3\xA9", "b\"\xC3\xA9\"", "b\"abc", "b\"\\x4\"", "b\"\\x\"\"",
        "-> << >> <= >= == != <<= =>", "+-*/%!&|^~=<>:,()[]{}.?@", "&& ||", "- >", "!", "<", ">", "=", "-",
        "let Let fn unit interrupt continue false lets", "let fn drop unit interrupt return if else while for in",
        "import as pub const static mut struct enum packed match case borrow move defer break continue extern null "
        "true false",
        "d\xC3\xA9j\xC3\xA0 x", "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC", "x\xD9\xA1", "\xD9\xA1", "\xC2\xAA\xC2\xB2",
        "x\xC2\xB2", "\xC2\xB2", "\xC2\xB5x", "\xCD\x85", "a\xCD\x85", "\xCC\x80", "a\xCC\x80", "\xE2\x85\xA0",
        "\xE2\x92\xB6", "\xF0\xB2\x8E\xB0", "\xF0\xB3\x91\xB9", "\xF0\xB3\x91\xBA", "\xF0\x91\xB6\xB0",
        "x\xF0\x91\xB7\xA0", "\xF0\x91\xB7\xA0", "\xF0\x90\xA5\x80", "\xC2\xA0", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
        "_", "__init__", "_1", "\xE4\xB8\xAD\xE6\x96\x87 = 1", "x\n  y \xE2\x82\xAC",
        "fn main() -> i64:\n    let s = f\"{a} and {b}\"\n    return 0\n",
        "struct P:\n\tx: i64\n\ty: i64\n\nfn f(p: P) -> i64:\n\tif p.x >= 0 && p.y != 1:\n\t\treturn p.x << 2\n\treturn ~p.y\n",
    };
    return corpus;
}

TEST(ProgramLexerDifferential, AgreesWithTheReferenceLexerOnTheEdgeCorpus) {
    for (const auto& source : edge_corpus()) {
        // An invalid entry is a mistake in the corpus and stops the test, while a disagreement is
        // recorded and the loop goes on, so one run reports them all.
        ASSERT_TRUE(quarn_support::is_valid_utf8(source)) << frontend_test::to_hex(source);
        EXPECT_EQ(disagreement(source), "");
    }
}

// Random texts built from lexical fragments, so that most of them lex cleanly to the end and
// exercise long token streams, with rarer fragments that end in each kind of error.
class FragmentText {
public:
    explicit FragmentText(std::uint64_t seed) : random_(seed) {}

    // Joins 0 to 119 fragments with nothing between them, so neighbours may fuse: let followed by
    // y1 lexes as the one identifier lety1. Each fragment consists of whole characters, which
    // keeps every text valid UTF-8.
    std::string next() {
        std::string text;
        if (chance(5)) {
            text += "\xEF\xBB\xBF";
        }
        const int fragments = static_cast<int>(below(120));
        for (int i = 0; i < fragments; ++i) {
            text += fragment();
        }
        return text;
    }

private:
    // Gives 0 to n - 1; n must not be zero, as the remainder would be undefined.
    std::uint64_t below(std::uint64_t n) { return random_() % n; }
    // True for percent of the 100 possible draws: chance(3) holds for 0, 1 and 2. Each call uses
    // up one number of the generator, so adding or moving a call changes the texts after it.
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    // Returns a reference into items, which must not be empty. A caller that passes a temporary
    // vector has to copy the string within the same statement, as fragment() does by returning it
    // by value.
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

    std::string digits(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += static_cast<char>('0' + below(10));
        }
        return s;
    }

    std::string character() {
        static const std::vector<std::string> characters = {
            "a", "Z", "_", "0", "9", "\xC3\xA9", "\xCE\xBB", "\xE4\xB8\xAD", "\xD9\xA1", "\xC2\xB2", "\xE2\x85\xA0",
            "\xCD\x85", "\xCC\x80", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xEF\xBB\xBF", "\xF0\xB2\x8E\xB0",
            "\"", "\\", "x", "n", "t", "r", "q", "F", "g", " ", "\t", "\n", "\r", "'", "{", "}", "#",
        };
        return pick(characters);
    }

    std::string fragment() {
        // The number of case labels is the weight: words have 2 of 24 draws, blanks 3 of 24, and
        // the default takes 20 to 23, a sixth of them.
        switch (below(24)) {
            case 0:
            case 1: {
                static const std::vector<std::string> words = {
                    "let", "fn", "return", "if", "else", "while", "for", "in", "match", "case", "true", "false", "null",
                    "struct", "enum", "pub", "mut", "x", "y1", "_tmp", "Let", "lets", "b", "bx", "\xC3\xA9t\xC3\xA9",
                    "\xCE\xBB\xCE\xB1", "\xE4\xB8\xAD\xE6\x96\x87", "x\xD9\xA1\xD9\xA2", "a\xCD\x85", "\xC2\xAA", "_\xC2\xB2",
                };
                return pick(words);
            }
            case 2:
            case 3: {
                static const std::vector<std::string> punctuation = {
                    "+", "-", "*", "/", "%", "!", "&", "|", "^", "~", "=", "==", "!=", "<", "<=", ">", ">=", "<<",
                    ">>", "->", ":", ",", "(", ")", "[", "]", "{", "}", ".", "?", "@", "<<=", "=>", "&&", "- >",
                };
                return pick(punctuation);
            }
            case 4:
            case 5:
            case 6:
                return pick(std::vector<std::string>{" ", " ", "  ", "\t", "\r"});
            case 7:
            case 8: {
                // A line end and the next line's indentation.
                std::string s = chance(20) ? "\r\n" : "\n";
                // Up to three steps of four spaces, a tab or two spaces. Mixed steps give widths
                // such as 6, which may fall between two open levels and so exercise dedents that
                // land on no earlier level.
                const auto width = below(4);
                for (std::uint64_t i = 0; i < width; ++i) {
                    s += chance(70) ? "    " : (chance(50) ? "\t" : "  ");
                }
                // The note follows the indentation and ends its own line, so that indentation
                // belongs to a comment-only line and the next fragment starts at column 1.
                if (chance(10)) {
                    s += "# note \xE2\x82\xAC\n";
                }
                return s;
            }
            case 9:
                return digits(1 + below(4));
            case 10:
                // Up to 19 digits always fit in 64 bits, while 20 or 21 may exceed
                // 18446744073709551615. That error ends the lexing of the text, so the long form
                // stays at 3 percent.
                return chance(3) ? digits(19 + below(3)) : digits(1 + below(18));
            case 11:
                return digits(1 + below(30)) + "." + digits(1 + below(40));
            case 12:
                // The rare form puts 290 to 329 zeros after the point, which takes the value from
                // ordinary doubles through the subnormal ones down to zero.
                return chance(5) ? "0." + std::string(290 + below(40), '0') + digits(1 + below(20))
                                 : digits(1 + below(3)) + "." + digits(1 + below(3));
            case 13: {
                static const char kHex[] = "0123456789abcdefABCDEF";
                std::string s = "0x";
                // Mostly 0 to 14 digits, rarely 16 to 18; sixteen always fit in 64 bits, more only
                // with leading zeros. With n at 0 the bare 0x is an error unless the next fragment
                // starts with a hexadecimal digit.
                const auto n = chance(5) ? 16 + below(3) : below(15);
                for (std::uint64_t i = 0; i < n; ++i) {
                    // 22 is the number of characters in kHex without its closing zero byte, which
                    // must not get into the text.
                    s += kHex[below(22)];
                }
                return s;
            }
            case 14:
            case 15: {
                std::string s = "\"";
                const auto n = below(12);
                for (std::uint64_t i = 0; i < n; ++i) {
                    std::string c = character();
                    // A bare quote would end the literal early, so it is escaped. A backslash
                    // takes a second character with it, so that it cannot escape the closing quote
                    // instead.
                    if (c == "\"") {
                        c = "\\\"";
                    } else if (c == "\\") {
                        c = "\\" + character();  // any character may be escaped
                    }
                    s += c;
                }
                // In 3 of 100 draws the closing quote is left out, and the literal runs on into
                // the following fragments up to their next quote or the end of the text.
                return s + (chance(97) ? "\"" : "");
            }
            case 16:
            case 17: {
                static const std::vector<std::string> pieces = {
                    "a", "Z", " ", "0", "\\n", "\\r", "\\t", "\\\\", "\\\"", "\\x41", "\\x7f", "\\xff", "\\x0A", "{",
                    "}", "\n", "'", "#",
                };
                static const std::vector<std::string> faults = {
                    "\\q", "\\x4", "\\xg1", "\\x4g", "\\x\xC3\xA9", "\\x4\xE2\x82\xAC", "\xC3\xA9", "\\", "\\\n",
                };
                std::string s = "b\"";
                const auto n = below(10);
                for (std::uint64_t i = 0; i < n; ++i) {
                    // The odds hold for each piece, so a literal of nine pieces has a fault about
                    // one time in six. What follows may mend a fault: \x4 before the piece 0 reads
                    // as the valid \x40.
                    s += chance(2) ? pick(faults) : pick(pieces);
                }
                return s + (chance(97) ? "\"" : "");
            }
            case 18:
                // One of the three characters may be a line feed, which ends the comment early and
                // leaves the rest to be lexed as ordinary text.
                return "# " + character() + character() + character() + "\n";
            case 19:
                // Rare characters that start no token.
                return chance(15) ? pick(std::vector<std::string>{";", "$", "'", "`", "\\", "\xE2\x82\xAC",
                                                                  "\xC2\xA0", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF",
                                                                  "\xD9\xA1", std::string("\0", 1), "\x1b"})
                                  : "z";
            default:
                return chance(50) ? "x" : " ";
        }
    }

    std::mt19937_64 random_;
};

// Texts of random characters from a small alphabet: no structure at all, so every character
// meets every other in every state.
std::string random_characters(std::mt19937_64& random) {
    static const std::vector<std::string> alphabet = {
        "a", "b", "x", "0", "1", "9", "_", ".", "\"", "\\", " ", "\t", "\n", "\r", "#", "-", ">", "<", "=", "!",
        "\xC3\xA9", "\xD9\xA1", "\xE2\x82\xAC", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80", "\xC2\xB2", ";", "f", "{",
    };
    std::string s;
    const auto n = random() % 40;
    for (std::uint64_t i = 0; i < n; ++i) {
        s += alphabet[random() % alphabet.size()];
    }
    return s;
}

TEST(ProgramLexerDifferential, AgreesWithTheReferenceLexerOnRandomTexts) {
    FragmentText fragments(0x5eed5eed);
    std::mt19937_64 random(0xc0ffee);
    int clean = 0;
    for (int i = 0; i < 40000; ++i) {
        // Indices 3, 7, 11 and so on take the unstructured texts, 10000 of the 40000. The bound on
        // clean below is more than these could reach alone, so fragment texts must contribute to
        // it.
        const std::string source = (i % 4 == 3) ? random_characters(random) : fragments.next();
        ASSERT_TRUE(quarn_support::is_valid_utf8(source));
        const std::string problem = disagreement(source);
        ASSERT_EQ(problem, "") << "text " << i;
        clean += quarn_lexer::tokenize(source).has_value() ? 1 : 0;
    }
    // The generator must keep producing texts that lex to the end, or the long token streams
    // would go untested.
    EXPECT_GT(clean, 10000);
}

TEST(ProgramLexerDifferential, TheExecutableAnswersAsTheInProcessLexer) {
    FragmentText fragments(0xabcdef);
    std::vector<std::string> sources = edge_corpus();
    for (int i = 0; i < 200; ++i) {
        sources.push_back(fragments.next());
    }
    // One source whose response is many times the program's output buffer: texts that lex
    // cleanly on their own still do when joined by line feeds.
    std::string large;
    while (large.size() < (1u << 20)) {
        const std::string piece = fragments.next();
        if (quarn_lexer::tokenize(piece).has_value()) {
            large += piece + "\n";
        }
    }
    sources.push_back(large);
    for (const auto& source : sources) {
        const auto run = frontend_test::run_program(frontend_test::frame(source));
        // Also false when the temporary files, fork or wait failed, so a setup fault ends the test
        // here. If the executable cannot be started, the child exits with 127 and the status check
        // fails instead.
        ASSERT_TRUE(run.exited);
        ASSERT_EQ(run.status, 0) << frontend_test::to_hex(source);
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.output, reference_response(source)) << frontend_test::to_hex(source);
    }
}

TEST(ProgramLexerDifferential, TheClientAcceptsTheBuiltProgramAndGetsTheReferenceTokens) {
    const quarn_frontend::FrontendConfig config{frontend_test::program_path(), frontend_test::program_path() + ".json"};
    const auto resolved = quarn_frontend::resolve_and_validate(config);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    EXPECT_EQ(resolved->manifest.source_sha256.size(), 4u);

    const std::string source = "fn f(x: i64) -> i64:\n    return x * 2 + 0x10\n\nlet s = b\"\\x41\" \"\xC3\xA9\"\n";
    const auto tokens = quarn_frontend::tokenize_with_config(source, config);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
    const auto reference = quarn_lexer::tokenize(source);
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(quarn_frontend::protocol::encode_stage0_tokens(*tokens),
              quarn_frontend::protocol::encode_stage0_tokens(*reference));

    const auto failure = quarn_frontend::tokenize_with_config("a\n  b \xE2\x82\xAC", config);
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().kind, quarn_frontend::FrontendError::Kind::Lexical);
    EXPECT_EQ(failure.error().lex.message, "unexpected character '\xE2\x82\xAC'");
    EXPECT_EQ(failure.error().lex.line, 2u);
    EXPECT_EQ(failure.error().lex.column, 5u);
}

}  // namespace
