#include "support/text.hpp"

#include <gtest/gtest.h>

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

TEST(Text, PrintableNameEscapesControlBytesOnly) {
    struct Case {
        std::string name;
        std::string printed;
    };
    const Case cases[] = {
        {"main", "main"},
        {"", ""},
        {".te\x1bxt", ".te\\x1bxt"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\n\x1f\x7f", "\\x0a\\x1f\\x7f"},
        {" ~\x80\xff" "caf\xC3\xA9", " ~\x80\xff" "caf\xC3\xA9"},  // 0x20, 0x7E and high bytes unchanged
        {"a\\x41", "a\\x41"},
        {"line\nbreak\r", "line\\x0abreak\\x0d"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_support::printable_name(c.name), c.printed) << c.printed;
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
        {"caf\xC3\xA9 \xE2\x80\xAE", "caf\xC3\xA9 \xE2\x80\xAE"},  // letters and format characters stay
        {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
        {"a\tb\r\n", "a\\x09b\\x0d\\x0a"},
        {"\xC2\x9B" "31m", "\\xc2\\x9b31m"},  // U+009B, the C1 introducer of a control sequence
        {"\xC2\xA0", "\xC2\xA0"},             // U+00A0 is no control
        {"\x9B\xFF" "x\xE2\x82", "\\x9b\\xffx\\xe2\\x82"},  // bytes outside well-formed UTF-8
        {"\x7F", "\\x7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_support::escape_controls(c.text), c.printed) << c.printed;
        EXPECT_TRUE(terminal_safe(quarn_support::escape_controls(c.text))) << c.printed;
    }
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
    // Text outside backticks is capped with the whole message.
    const std::string capped = quarn_support::bounded_message("found " + std::string(100000, 'w') + " here");
    EXPECT_EQ(capped.size(), quarn_support::kMessageLimit);
    EXPECT_TRUE(capped.ends_with("..."));
    EXPECT_EQ(quarn_support::bounded_message(capped), capped);
    // Many quoted pieces are capped too.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "`" + std::string(100, 'q') + "` ";
    EXPECT_LE(quarn_support::bounded_message(many).size(), quarn_support::kMessageLimit);
}

TEST(Text, PrintableReportEscapesAndCapsEachLineAndKeepsTheLineFeeds) {
    EXPECT_EQ(quarn_support::printable_report("E_A at 1:1: a\x1b\nE_B at 2:2: `b`"), "E_A at 1:1: a\\x1b\nE_B at 2:2: `b`");
    const std::string report = quarn_support::printable_report(std::string(5000, 'x') + "\n\n" + std::string(10, 'y'));
    EXPECT_EQ(report, std::string(quarn_support::kMessageLimit - 3, 'x') + "...\n\n" + std::string(10, 'y'));
    EXPECT_EQ(quarn_support::printable_message("path \x07"), "path \\x07");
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
