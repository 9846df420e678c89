#include "support/text.hpp"
#include "support/terminal_characters.hpp"
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", r},
        {"a\xFF\xFE" "b", "a" + r + r + "b"},
        {"\xC3", r},                      // truncated two-byte sequence
        {"\xE2\x82", r},                  // truncated three-byte sequence: one replacement
        {"\xE2\x82x", r + "x"},
        {"\xF0\x9F\x98", r},              // truncated four-byte sequence
        {"\xED\xA0\x80", r + r + r},      // a surrogate: the lead cannot continue with A0
        {"\xC0\xAF", r + r},              // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80", r},
        {"ok\xF0\x9F\x98\x80", "ok\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_support::utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  boom\n", "boom"},
        {"\xC2\xA0x y\xE3\x80\x80", "x y"},        // no-break space, ideographic space
        {"\xE2\x80\xA8 a \xC2\x85", "a"},          // line separator, next line
        {"\xEF\xBF\xBD boom \xEF\xBF\xBD", "\xEF\xBF\xBD boom \xEF\xBF\xBD"},
        {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},        // zero width space is not White_Space
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_support::trim_whitespace(c.text), c.trimmed) << c.text;
}

// No byte below 0x20 other than those listed, no 0x7F, and no C1 control in its UTF-8 form.
bool terminal_safe(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return true;
}

TEST(Text, EscapeControlsWritesEveryControlCharacterAndStrayByteAsEscapes) {
    struct Case {
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"caf\xC3\xA9 \xE2\x80\x8D", "caf\xC3\xA9 \xE2\x80\x8D"},  // letters and a joiner stay
        {"x\xE2\x80\xAEgnp.qrn", "x\\xe2\\x80\\xaegnp.qrn"},  // a right-to-left override would reorder the line
        {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
        {"a\tb\r\n", "a\\x09b\\x0d\\x0a"},
        {"\xC2\x9B" "31m", "\\xc2\\x9b31m"},  // U+009B, the C1 introducer of a control sequence
        {"\xC2\xA0", "\xC2\xA0"},             // U+00A0 is no control
        {"\x9B\xFF" "x\xE2\x82", "\\x9b\\xffx\\xe2\\x82"},  // bytes outside well-formed UTF-8
        {"\x7F", "\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {" ~\x80\xff" "caf\xC3\xA9", " ~\\x80\\xffcaf\xC3\xA9"},  // stray bytes escaped, characters kept
        {"a\\x41", "a\\x41"},                                    // text that looks escaped stays as it is
        {".te\x1bxt", ".te\\x1bxt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_support::escape_controls(c.text), c.printed) << c.printed;
        EXPECT_TRUE(terminal_safe(quarn_support::escape_controls(c.text))) << c.printed;
    }
}

// Every bidirectional formatting character is escaped byte by byte, wherever it stands; the
// characters around each range stay.
TEST(Text, BidirectionalFormattingCharactersAreEscapedTheirNeighboursKept) {
    const char32_t escaped[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    const char32_t kept[] = {0x061B, 0x061D, 0x200D, 0x2010, 0x2029, 0x202F, 0x2065, 0x206A};
    const auto utf8 = [](char32_t c) {
        std::string out;
        quarn_support::append_utf8(out, c);
        return out;
    };
    for (const char32_t c : escaped) {
        const std::string bytes = utf8(c);
        std::string want;
        for (const char byte : bytes) {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto b = static_cast<unsigned char>(byte);
            want += {'\\', 'x', kHex[b >> 4], kHex[b & 0x0F]};
        }
        EXPECT_TRUE(quarn_support::is_escaped_character(c)) << static_cast<std::uint32_t>(c);
        EXPECT_EQ(quarn_support::escape_controls("a" + bytes + "b"), "a" + want + "b");
        EXPECT_EQ(quarn_support::escape_line("\t" + bytes), "\t" + want);
    }
    for (const char32_t c : kept) {
        EXPECT_FALSE(quarn_support::is_escaped_character(c)) << static_cast<std::uint32_t>(c);
        EXPECT_EQ(quarn_support::escape_controls(utf8(c)), utf8(c));
    }
}

TEST(Text, ALineDrawnWholeKeepsItsTabsAndALongerTextItsLineBreaks) {
    struct Case {
        std::string text;
        std::string line;   // escape_line
        std::string lines;  // printable_lines
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a\tb", "a\tb", "a\tb"},
        {"a\nb", "a\\x0ab", "a\nb"},
        {"\x1b]0;PWNED\x07\n\x1b[2J\t\xC2\x9B\xFF\r\n", "\\x1b]0;PWNED\\x07\\x0a\\x1b[2J\t\\xc2\\x9b\\xff\\x0d\\x0a",
         "\\x1b]0;PWNED\\x07\n\\x1b[2J\t\\xc2\\x9b\\xff\\x0d\n"},
        {"\n\n", "\\x0a\\x0a", "\n\n"},
        {"caf\xC3\xA9\x7F", "caf\xC3\xA9\\x7f", "caf\xC3\xA9\\x7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_support::escape_line(c.text), c.line) << c.line;
        EXPECT_EQ(quarn_support::printable_lines(c.text), c.lines) << c.lines;
    }
    // Only the tab differs from the rule of a quoted piece.
    EXPECT_EQ(quarn_support::escape_controls("a\tb"), "a\\x09b");
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Text, QuotedTextIsBoundedEscapedAndStable) {
    const std::string sixty(60, 'a');
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"name", "name"},
        {"", ""},
        {sixty + "bcd", sixty + "bcd"},  // at most 63 bytes stay whole
        {sixty + "bcde", sixty + "..."},
        {std::string(1000000, 'a'), sixty + "..."},
        // A character that would cross the limit is left out whole.
        {std::string(59, 'a') + e_acute + std::string(10, 'z'), std::string(59, 'a') + "..."},
        {std::string(58, 'a') + e_acute + std::string(10, 'z'), std::string(58, 'a') + e_acute + "..."},
        // So is an escape.
        {std::string(58, 'a') + "\x1b" + std::string(10, 'z'), std::string(58, 'a') + "..."},
        {std::string(20, '\n'), repeat("\\x0a", 15) + "..."},  // escapes count as what they print
        {"line\nbreak", "line\\x0abreak"},
    };
    for (const auto& c : cases) {
        const std::string quoted = quarn_support::quoted_text(c.text);
        EXPECT_EQ(quoted, c.quoted) << c.quoted;
        EXPECT_LE(quoted.size(), quarn_support::kQuotedTextLimit + 3);
        EXPECT_TRUE(terminal_safe(quoted));
        EXPECT_EQ(quarn_support::quoted_text(quoted), quoted) << "quoting twice changes " << quoted;
    }
}

// A prefix "<n>:" that a later step removes, as a merged prefix is removed from a name.
std::size_t numbered_prefix(std::string_view text, std::size_t pos) {
    if (pos != 0) return 0;
    std::size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end > 0 && end < text.size() && text[end] == ':' ? end + 1 : 0;
}

TEST(Text, QuotedTextCutsAPieceAsItIsShownWithoutItsUncountedPrefix) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"12:" + std::string(63, 'n'), "12:" + std::string(63, 'n')},  // 63 bytes shown: whole
        {"12345678901:" + std::string(58, 'n'), "12345678901:" + std::string(58, 'n')},
        {"12:" + std::string(64, 'n'), "12:" + std::string(60, 'n') + "..."},
        {"12:" + std::string(1000, 'n'), "12:" + std::string(60, 'n') + "..."},
        {"x12:" + std::string(70, 'n'), "x12:" + std::string(56, 'n') + "..."},  // not a prefix there
    };
    for (const auto& c : cases) {
        const std::string quoted = quarn_support::quoted_text(c.text, numbered_prefix);
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_EQ(quarn_support::quoted_text(quoted, numbered_prefix), quoted) << "quoting twice changes " << quoted;
    }
    // Without the prefix the piece is cut at the one limit as quoted_text cuts it.
    EXPECT_EQ(quarn_support::quoted_text("12:" + std::string(63, 'n')), "12:" + std::string(57, 'n') + "...");
    EXPECT_EQ(quarn_support::bounded_message("struct `7:" + std::string(63, 'S') + "` is missing", numbered_prefix),
              "struct `7:" + std::string(63, 'S') + "` is missing");
}

TEST(Text, QuotedPathKeepsBothEndsOfALongPath) {
    EXPECT_EQ(quarn_support::quoted_path("dir/main.qrn"), "dir/main.qrn");
    const std::string deep = "/" + std::string(300, 'd') + "/module\x1b.qrn";
    const std::string quoted = quarn_support::quoted_path(deep);
    EXPECT_LE(quoted.size(), quarn_support::kQuotedPathLimit);
    EXPECT_TRUE(quoted.starts_with("/ddd"));
    EXPECT_TRUE(quoted.ends_with("/module\\x1b.qrn")) << quoted;
    EXPECT_NE(quoted.find("..."), std::string::npos);
    EXPECT_TRUE(terminal_safe(quoted));
    // A tail made of escapes never starts inside one.
    const std::string escapes = quarn_support::quoted_path(std::string(400, '\x01'));
    EXPECT_LE(escapes.size(), quarn_support::kQuotedPathLimit);
    EXPECT_TRUE(escapes.ends_with("\\x01")) << escapes;
    EXPECT_EQ(escapes.substr(escapes.find("...") + 3).find_first_not_of("\\x01"), std::string::npos) << escapes;
    EXPECT_EQ(escapes.substr(escapes.find("...") + 3).size() % 4, 0u) << escapes;
}

TEST(Text, QuotedPathEndsWithWholeCharactersAndEscapes) {
    const std::string e_acute = "\xC3\xA9";
    const std::string dirs = "/" + std::string(300, 'd') + "/";
    struct Case {
        std::string path;
        std::string quoted;
    };
    const Case cases[] = {
        // The end is 79 bytes at most: 37 two-byte characters and ".qrn"; the 79th byte from the
        // end is the second byte of a character, which is left out with it.
        {dirs + repeat(e_acute, 40) + ".qrn", "/" + std::string(77, 'd') + "..." + repeat(e_acute, 37) + ".qrn"},
        // A three-byte character whose last byte would be the first of the end.
        {dirs + repeat("\xE2\x82\xAC", 30) + ".qr", "/" + std::string(77, 'd') + "..." + repeat("\xE2\x82\xAC", 25) + ".qr"},
        // A C1 control is escaped whole, a stray byte alone.
        {dirs + "x\xC2\x9B.qrn\xFF", "/" + std::string(77, 'd') + "..." + std::string(61, 'd') + "/x\\xc2\\x9b.qrn\\xff"},
        // A truncated character before the end: each byte is an escape of its own.
        {dirs + "\xE2\x82" + std::string(70, 'y'), "/" + std::string(77, 'd') + "..." + "/\\xe2\\x82" + std::string(70, 'y')},
    };
    for (const auto& c : cases) {
        const std::string quoted = quarn_support::quoted_path(c.path);
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_LE(quoted.size(), quarn_support::kQuotedPathLimit);
        EXPECT_TRUE(terminal_safe(quoted));
    }
}

TEST(Text, BoundedMessageQuotesEachBacktickPieceAndCapsTheWhole) {
    const std::string sixty(60, 'v');
    struct Case {
        std::string message;
        std::string bounded;
    };
    const Case cases[] = {
        {"undefined variable `x`", "undefined variable `x`"},
        {"undefined variable `" + std::string(1000000, 'v') + "`", "undefined variable `" + sixty + "...`"},
        {"struct `" + std::string(70, 'S') + "` has no field `" + std::string(70, 'f') + "`",
         "struct `" + std::string(60, 'S') + "...` has no field `" + std::string(60, 'f') + "...`"},
        {"expected `)`, found `\"\x1b]0;t\x07\"`", "expected `)`, found `\"\\x1b]0;t\\x07\"`"},
        {"bare \x1b[2J text", "bare \\x1b[2J text"},
        {"unclosed `quote\x07", "unclosed `quote\\x07"},
    };
    for (const auto& c : cases) {
        const std::string bounded = quarn_support::bounded_message(c.message);
        EXPECT_EQ(bounded, c.bounded);
        EXPECT_EQ(quarn_support::bounded_message(bounded), bounded) << "bounding twice changes " << bounded;
    }
    // A piece is cut at the one limit: 63 bytes stay whole, 64 do not.
    EXPECT_EQ(quarn_support::bounded_message("`" + std::string(63, 'p') + "`"), "`" + std::string(63, 'p') + "`");
    EXPECT_EQ(quarn_support::bounded_message("`" + std::string(64, 'p') + "`"), "`" + std::string(60, 'p') + "...`");
    // A piece quoted where it was made is not cut again.
    const std::string quoted = "`" + quarn_support::quoted_text(std::string(200, '\x01')) + "`";
    EXPECT_EQ(quarn_support::bounded_message(quoted), quoted);
}

TEST(Text, BoundedMessageCapsALongMessageKeepingItsBeginningAndEndAndWholePieces) {
    // Text outside backticks: the beginning and the end stay.
    const std::string capped = quarn_support::bounded_message("found " + std::string(100000, 'w') + " here");
    EXPECT_EQ(capped, "found " + std::string(376, 'w') + "..." + std::string(378, 'w') + " here");
    EXPECT_EQ(capped.size(), quarn_support::kMessageTextLimit);
    EXPECT_EQ(quarn_support::bounded_message(capped), capped);
    // Many quoted pieces: the cap drops whole pieces, so the pieces left pair up as before and
    // bounding again changes nothing.
    std::string many = "names ";
    for (int i = 0; i < 1000; ++i) many += "`" + std::string(100, 'q') + "` ";
    many += "are unknown";
    const std::string bounded = quarn_support::bounded_message(many);
    const std::string piece = "`" + std::string(60, 'q') + "...` ";
    EXPECT_LE(bounded.size(), quarn_support::kMessageTextLimit);
    EXPECT_TRUE(bounded.starts_with("names " + piece + piece)) << bounded;
    EXPECT_TRUE(bounded.ends_with(piece + piece + "are unknown")) << bounded;
    EXPECT_EQ(std::count(bounded.begin(), bounded.end(), '`') % 2, 0) << bounded;
    EXPECT_EQ(quarn_support::bounded_message(bounded), bounded);
    // An escape is never split by the cap.
    const std::string escapes = quarn_support::bounded_message("E " + std::string(5000, '\x1b') + " reason");
    EXPECT_EQ(escapes, "E " + repeat("\\x1b", 95) + "..." + repeat("\\x1b", 94) + " reason");
}

TEST(Text, PrintableReportEscapesAndCapsEachLineAndKeepsTheLineFeeds) {
    EXPECT_EQ(quarn_support::printable_report("E_A at 1:1: a\x1b\nE_B at 2:2: `b`"), "E_A at 1:1: a\\x1b\nE_B at 2:2: `b`");
    const std::string report = quarn_support::printable_report(std::string(5000, 'x') + "\n\n" + std::string(10, 'y'));
    EXPECT_EQ(report, std::string(510, 'x') + "..." + std::string(511, 'x') + "\n\n" + std::string(10, 'y'));
    EXPECT_EQ(quarn_support::printable_message("path \x07"), "path \\x07");
}

TEST(Text, TheLineCapKeepsTheCodeAndTheReasonAndNeverSplitsAnEscape) {
    struct Case {
        std::string message;
        std::string printed;
    };
    const Case cases[] = {
        {std::string(1024, 'm'), std::string(1024, 'm')},  // fits whole
        {std::string(1025, 'm'), std::string(510, 'm') + "..." + std::string(511, 'm')},
        {"E_CODE at 1:2: " + std::string(5000, 'p') + ": the reason",
         "E_CODE at 1:2: " + std::string(495, 'p') + "..." + std::string(499, 'p') + ": the reason"},
        // An escape that would cross the end of the beginning, or the start of the end, is left out.
        {std::string(508, 'm') + "\x01" + std::string(2000, 'm') + "\x02" + std::string(508, 'm'),
         std::string(508, 'm') + "..." + std::string(508, 'm')},
        {std::string(506, 'm') + "\x01" + std::string(2000, 'm') + "\x02" + std::string(507, 'm'),
         std::string(506, 'm') + "\\x01..." + "\\x02" + std::string(507, 'm')},
        // A character too.
        {std::string(509, 'm') + "\xC3\xA9" + std::string(2000, 'm') + "\xC3\xA9" + std::string(510, 'm'),
         std::string(509, 'm') + "..." + std::string(510, 'm')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_support::printable_message(c.message), c.printed);
        EXPECT_LE(quarn_support::printable_message(c.message).size(), quarn_support::kMessageLimit);
    }
    // Another cap for a text that may rightly be longer than a line.
    const std::string long_text(70000, 'e');
    EXPECT_EQ(quarn_support::printable_message(long_text, 100000), long_text);
    EXPECT_EQ(quarn_support::printable_message(long_text, 1000).size(), 1000u);
}

TEST(Text, TheOneCapKeepsOurWordsAndCutsTheUsersPiecesKeepingBothEnds) {
    using Kind = quarn_support::LinePiece::Kind;
    struct Case {
        const char* label;
        std::vector<quarn_support::LinePiece> pieces;
        std::size_t limit;
        std::string line;
    };
    const std::string a(100, 'a');
    const std::string backslash_x = repeat("\\x", 50);
    const std::string k(30, 'k');
    const std::string controls(20, '\x02');
    const Case cases[] = {
        {"fits", {{Kind::Kept, "E: "}, {Kind::Text, "a\x01"}}, 40, "E: a\\x01"},
        // Of 40 bytes, our 7 and the mark leave 30: 15 for the beginning, 15 for the end.
        {"the user's text cut in its middle", {{Kind::Kept, "E: "}, {Kind::Text, a}, {Kind::Kept, " why"}}, 40,
         "E: " + std::string(15, 'a') + "..." + std::string(15, 'a') + " why"},
        // What the user wrote is cut as written, before it is escaped: a backslash and an x are
        // two characters like others, and an escape made from a control is never split.
        {"the user's backslash-x", {{Kind::Text, backslash_x}}, 23, repeat("\\x", 5) + "..." + repeat("\\x", 5)},
        {"escapes", {{Kind::Text, controls}}, 23, repeat("\\x02", 2) + "..." + repeat("\\x02", 2)},
        // A quoted piece is kept or left out whole; our words between the pieces stay.
        {"quoted pieces",
         {{Kind::Kept, "n: "},
          {Kind::Whole, "aaaaaaaaaa"},
          {Kind::Kept, " "},
          {Kind::Whole, "bbbbbbbbbb"},
          {Kind::Kept, " "},
          {Kind::Whole, "cccccccccc"},
          {Kind::Kept, "."}},
         30, "n: aaaaaaaaaa ... cccccccccc."},
        // Our words alone past the limit are kept whole; nothing of the user's is left.
        {"our words alone", {{Kind::Kept, k}}, 10, k},
        {"our words and the user's", {{Kind::Kept, k}, {Kind::Text, "abc"}}, 20, k + "..."},
        // A line from elsewhere keeps its tab; the user's piece escapes it.
        {"tabs", {{Kind::TextLine, "a\tb\x1b"}, {Kind::Text, "\t"}}, 100, "a\tb\\x1b\\x09"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quarn_support::capped_line(c.pieces, c.limit), c.line) << c.label;
    }
}

TEST(Text, WritePrintableMessageWritesWhatPrintableMessageGives) {
    const std::string cases[] = {
        "out of memory",
        "found `\x1b]0;t\x07` \xC2\x9B",
        std::string(5000, 'm'),
        std::string(1019, 'm') + "\x01\x02",  // an escape that would cross the limit is left out whole
        std::string(1021, 'm'),
        std::string(1024, 'm'),                // fits whole
        std::string(1020, 'm') + "\x01",       // fits whole with its escape
        std::string(1021, 'm') + "\x01",       // one byte too long
        "E_CODE " + std::string(3000, '\x1b') + " reason",  // the beginning and the end stay
    };
    for (const std::string& message : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        quarn_support::write_printable_message(file, message);
        std::rewind(file);
        std::string written(8192, '\0');
        written.resize(std::fread(written.data(), 1, written.size(), file));
        std::fclose(file);
        EXPECT_EQ(written, quarn_support::printable_message(message));
    }
}

}  // namespace
