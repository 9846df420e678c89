/*
 * These tests pin down how a source error is drawn for a terminal, comparing literal strings,
 * colour codes included. The checks start from the pieces, which are picking a line out of the
 * source, cutting a window around the caret and replacing control characters, and go on to
 * render_error, whose output is those results put together. Columns count characters from 1, while
 * caret offsets count from 0. The tests share no state; `characters` splits UTF-8 text so that
 * positions can be compared by character and not by byte.
 */
#include "quarn_cli/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace {

TEST(SourceLine, PicksLinesWithoutTheirEnds) {
    struct Case {
        std::string_view source;
        std::uint64_t line;
        std::string_view expected;
    };
    const Case cases[] = {
        {"a\nb\nc", 2, "b"},
        {"a\r\nb\r\nc", 1, "a"},
        {"a\r\nb\r\n", 2, "b"},
        {"a\nb\n", 3, ""},
        {"a\nb", 0, ""},
        {"", 1, ""},
        {"a\n\nb", 2, ""},
        {"only", 1, "only"},
        {"x\ny", 99, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn::source_line(c.source, c.line), c.expected) << c.source << " line " << c.line;
    }
}

TEST(RenderError, SixPartsWithCaretUnderColumn) {
    // The line number is padded to three places, and one space always follows the gutter bar.
    // Column 5 therefore shows as five spaces before the caret: that one space plus four for the
    // columns before it.
    const std::string drawn = quarn::render_error("ParseError", "expected `:`, found `if`", 2, 5, "m.qrn",
                                                  "if a:\nelse if b:\n");
    EXPECT_EQ(drawn,
              "\x1b[1;31mParseError\x1b[0m: expected `:`, found `if`\n"
              " \x1b[1;34m-->\x1b[0m m.qrn:2:5\n"
              "  \x1b[1;34m|\x1b[0m\n"
              "\x1b[1;34m  2 |\x1b[0m else if b:\n"
              "  \x1b[1;34m|\x1b[0m     \x1b[1;31m^\x1b[0m\n"
              "\n");
}

TEST(RenderError, ColumnZeroAndOnePutCaretAtGutter) {
    // Both columns draw the caret straight after the gutter's single space, so column 0 must not
    // wrap around when 1 is taken from it.
    for (std::uint64_t column : {0u, 1u}) {
        const std::string drawn = quarn::render_error("LexError", "m", 1, column, "p", ";");
        EXPECT_NE(drawn.find("  \x1b[1;34m|\x1b[0m \x1b[1;31m^"), std::string::npos) << column;
    }
}

TEST(RenderError, WideLineNumbersAndMissingLines) {
    std::string source;
    // The `\r\n` ends matter: the row expected below has `\n` right after `line1000`, so a
    // carriage return left on the line would break the match.
    for (int i = 1; i <= 1000; ++i) source += "line" + std::to_string(i) + "\r\n";
    const std::string drawn = quarn::render_error("E_X", "m", 1000, 1, "p", source);
    EXPECT_NE(drawn.find("\x1b[1;34m1000 |\x1b[0m line1000\n"), std::string::npos);
    const std::string past = quarn::render_error("E_X", "m", 3000001, 1, "p", "a\n");
    EXPECT_NE(past.find("\x1b[1;34m3000001 |\x1b[0m \n"), std::string::npos);
}

// The scalar values of UTF-8 text, one string each.
std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = quarn_support::decode_utf8(text, at);
        // Text that does not decode gives an empty vector, not the characters gathered so far.
        if (!decoded) return {};
        out.emplace_back(text.substr(at, decoded->length));
        at += decoded->length;
    }
    return out;
}

TEST(SourceWindow, LinesThatFitAreShownWholeWithTheCaretAsToday) {
    const std::string hundred(100, 'a');
    // This is 18 characters but more bytes, since `é` and `ü` take two each and the emoji four.
    // Column 19 is thus the place just past the end, at offset 18, and a count in bytes would miss
    // it.
    const std::string wide = "let é = \"ü\\t\" + 🙂x";
    struct Case {
        std::string_view line;
        std::uint64_t column;
        std::uint64_t offset;
    };
    // A caret past the end does not force a cut while it stays near: `abc` with column 60 keeps
    // its text and offset 59. A line of exactly 100 characters may even have its caret at offset
    // 100, just after the last one.
    const Case cases[] = {
        {"", 0, 0}, {"", 1, 0}, {"abc", 2, 1}, {"abc", 4, 3}, {"abc", 60, 59},
        {hundred, 1, 0}, {hundred, 100, 99}, {hundred, 101, 100},
        {wide, 5, 4}, {wide, 19, 18},
    };
    for (const Case& c : cases) {
        const quarn::SourceWindow window = quarn::source_window(c.line, c.column);
        EXPECT_EQ(window.text, c.line) << c.line << " column " << c.column;
        EXPECT_EQ(window.caret_offset, c.offset) << c.line << " column " << c.column;
    }
}

TEST(SourceWindow, LongLinesShowAHundredCharactersAroundTheCaret) {
    std::string line;
    // Repeating digits make each character equal its index modulo 10, so a window that starts one
    // character off does not match.
    for (int i = 0; i < 200; ++i) line += static_cast<char>('0' + i % 10);
    struct Case {
        std::uint64_t column;
        std::string text;
        std::uint64_t offset;
    };
    // A left window is 97 characters and a mark, a middle one is 94 between two marks, and a right
    // one is a mark and 97. In the middle the caret rests at offset 50: column 98 is index 97, the
    // window starts at index 50, and 97 - 50 + 3 = 50. Column 153 still leaves one character out
    // on the right; from 154 the window stays at the end and the caret moves instead. Column 201
    // is past the end, so one character fewer is shown to keep offset 99.
    const Case cases[] = {
        {1, line.substr(0, 97) + "...", 0},
        {97, line.substr(0, 97) + "...", 96},
        {98, "..." + line.substr(50, 94) + "...", 50},
        {150, "..." + line.substr(102, 94) + "...", 50},
        {153, "..." + line.substr(105, 94) + "...", 50},
        {154, "..." + line.substr(103), 53},
        {200, "..." + line.substr(103), 99},
        {201, "..." + line.substr(104), 99},
        {100000, "...", 99},
    };
    for (const Case& c : cases) {
        const quarn::SourceWindow window = quarn::source_window(line, c.column);
        EXPECT_EQ(window.text, c.text) << "column " << c.column;
        EXPECT_EQ(window.caret_offset, c.offset) << "column " << c.column;
    }
    // A short line with a caret far past its end is drawn in a window too.
    const quarn::SourceWindow far = quarn::source_window("abc", 5000);
    EXPECT_EQ(far.text, "...");
    EXPECT_EQ(far.caret_offset, 99u);
}

TEST(SourceWindow, TheCaretStaysUnderTheSameCharacterOfAMultibyteLine) {
    std::string line;
    // The mix has characters of one, two and four bytes at uneven distances, so byte and character
    // offsets drift apart along the 304 characters.
    for (int i = 0; i < 301; ++i) line += i % 3 == 0 ? "é" : i % 5 == 0 ? "🙂" : i % 7 == 0 ? "\t" : "x";
    line += "END";
    const std::vector<std::string> original = characters(line);
    // The loop goes one column past the last character, where an error at the end of a line
    // points. That column has no character to compare, so only the bounds and the body are checked
    // for it.
    for (std::uint64_t column = 1; column <= original.size() + 1; ++column) {
        const quarn::SourceWindow window = quarn::source_window(line, column);
        const std::vector<std::string> shown = characters(window.text);
        ASSERT_LE(shown.size(), quarn::kSourceWindowWidth) << column;
        ASSERT_LT(window.caret_offset, quarn::kSourceWindowWidth) << column;
        if (column <= original.size()) {
            // This has to stop the test before the next line uses the offset as an index into
            // `shown`.
            ASSERT_LT(window.caret_offset, shown.size()) << column;
            EXPECT_EQ(shown[window.caret_offset], original[column - 1]) << column;
        }
        // What is shown between the marks is a piece of the line (which holds no full stop).
        std::string_view body = window.text;
        // The marks come off first because they are not part of the line. What remains must be
        // found in it byte for byte, which fails if a cut splits a character or joins distant
        // pieces.
        if (body.starts_with(quarn::kLeftOutMark)) body.remove_prefix(quarn::kLeftOutMark.size());
        if (body.ends_with(quarn::kLeftOutMark)) body.remove_suffix(quarn::kLeftOutMark.size());
        EXPECT_NE(line.find(body), std::string::npos) << column;
    }
}

TEST(RenderError, ALongLineIsDrawnAsAWindowWithTheCaretUnderItsCharacter) {
    const std::string source = "ok\nlet s = \"" + std::string(300, 'x') + "\" + name_here + 1\n";
    // The line has 326 characters and its last 97 start at index 229. Column 313 is index 312, so
    // the caret's offset is 312 - 229 + 3 = 86, the number of spaces expected below.
    const std::string drawn = quarn::render_error("E_UNKNOWN_SYMBOL", "m", 2, 313, "p.qrn", source);
    // The window ends with the line: 80 of the x, then the rest of the line, 97 characters.
    const std::string row = "\x1b[1;34m  2 |\x1b[0m ..." + std::string(80, 'x') + "\" + name_here + 1\n";
    EXPECT_NE(drawn.find(row), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("  \x1b[1;34m|\x1b[0m " + std::string(86, ' ') + "\x1b[1;31m^"), std::string::npos) << drawn;
    // Uncut, the 326 characters and the 312 spaces before the caret would pass this bound by
    // themselves.
    EXPECT_LT(drawn.size(), 400u);
}

TEST(RenderError, ControlCharactersOfTheLineAreDrawnAsOneVisibleCharacterEach) {
    struct Case {
        std::string line;
        std::string shown;
    };
    // Control characters below 0x20 and DEL become their Unicode control pictures, and a C1
    // control becomes U+FFFD. The NUL case passes its length, 11, because the literal would
    // otherwise end at the NUL. Literals are split after some hex escapes, as in `\x08` before
    // `del`, since the escape would swallow the hex digits that follow.
    const Case cases[] = {
        {"plain line", "plain line"},
        {"tab\there", "tab\there"},  // tabs are drawn as they are
        {"s = \"\x1b]0;pwned\x07\x1b[2J\"", "s = \"\xE2\x90\x9B]0;pwned\xE2\x90\x87\xE2\x90\x9B[2J\""},
        {std::string("nul\0bs\x08" "del\x7F", 11), "nul\xE2\x90\x80" "bs\xE2\x90\x88" "del\xE2\x90\xA1"},
        {"cr\rin the middle", "cr\xE2\x90\x8Din the middle"},
        {"c1 \xC2\x9B" "31m", "c1 \xEF\xBF\xBD" "31m"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn::visible_line(c.line), c.shown);
        // One character in must be one character out, because the caret is placed by counting
        // characters of the original line.
        EXPECT_EQ(characters(quarn::visible_line(c.line)).size(), characters(c.line).size()) << c.shown;
    }
    // The caret keeps its place: it stands under `m` of `missing` after the drawn escapes.
    const std::string source = "let s = \"\x1b[2J\x07\" + missing\n";
    // Nine characters come before the escape, which takes columns 10 to 13, and the bell is column
    // 14. That puts `m` at column 19, after 18 spaces.
    const std::string drawn = quarn::render_error("E_UNKNOWN_SYMBOL", "undefined variable `missing`", 1, 19, "p.qrn", source);
    EXPECT_NE(drawn.find("\x1b[1;34m  1 |\x1b[0m let s = \"\xE2\x90\x9B[2J\xE2\x90\x87\" + missing\n"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("  \x1b[1;34m|\x1b[0m " + std::string(18, ' ') + "\x1b[1;31m^"), std::string::npos) << drawn;
}

TEST(RenderError, MessageAndPathReachTheTerminalEscaped) {
    // Unlike the source line, message and path have no column to keep, so a control character may
    // grow to a four-character escape such as `\x1b`. The newline must be escaped too, or the
    // heading would take two lines.
    const std::string drawn =
        quarn::render_error("ParseError", "found `\x1b]0;t\x07`\nnext", 1, 1, "we\x1b[2Jird.qrn", "x\n");
    EXPECT_NE(drawn.find("ParseError\x1b[0m: found `\\x1b]0;t\\x07`\\x0anext\n"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("-->\x1b[0m we\\x1b[2Jird.qrn:1:1\n"), std::string::npos) << drawn;
    // The heading is one line under the one line cap, whatever the message carries (a failing
    // front end's standard error among them): its kind and beginning stay, and so does its end.
    struct Case {
        std::string message;
        std::string begins;
        std::string ends;
    };
    // Escaping turns 65536 control characters into 262144, so the limit has to hold for the
    // escaped text. The expected end also shows that the escape just before `end` comes through
    // whole.
    const Case cases[] = {
        {"E_FRONTEND_EXECUTION: " + std::string(65536, '\x01') + "end", "E_FRONTEND_EXECUTION: \\x01\\x01", "\\x01end"},
        {"E_CODE " + std::string(1000000, 'm') + " reason", "E_CODE mmm", "m reason"},
    };
    for (const Case& c : cases) {
        const std::string drawn = quarn::render_error("LexError", c.message, 1, 1, "p.qrn", "x\n");
        const std::string heading = drawn.substr(0, drawn.find('\n'));
        // The size is taken from the drawn heading, so the label and its colour codes count
        // towards the limit as well.
        EXPECT_LE(heading.size(), quarn_support::kMessageLimit);
        EXPECT_TRUE(heading.starts_with("\x1b[1;31mLexError\x1b[0m: " + c.begins)) << heading.substr(0, 100);
        EXPECT_TRUE(heading.ends_with(c.ends)) << heading.substr(heading.size() - 100);
        EXPECT_NE(heading.find(quarn_support::kCutMark), std::string::npos);
    }
}

TEST(RenderError, ALongPathKeepsItsBeginningAndItsFileName) {
    const std::string deep = "/" + std::string(5, 'a') + "/" + std::string(1200, 'f') + "/module_name\x1b.qrn";
    const std::string drawn = quarn::render_error("E_TYPE_MISMATCH", "initializer has type t5, expected t4", 1, 1, deep, "x\n");
    const std::string arrow = " \x1b[1;34m-->\x1b[0m ";
    const std::size_t at = drawn.find(arrow);
    ASSERT_NE(at, std::string::npos) << drawn;
    // This is the rest of the arrow's row up to its line break: the quoted path with line and
    // column.
    const std::string line = drawn.substr(at + arrow.size(), drawn.find('\n', at) - at - arrow.size());
    EXPECT_EQ(line, quarn_support::quoted_path(deep) + ":1:1");
    EXPECT_TRUE(line.starts_with("/aaaaa/fff")) << line;
    EXPECT_TRUE(line.ends_with("fff/module_name\\x1b.qrn:1:1")) << line;
    // The 4 is the length of `:1:1`, which is added after the path has been shortened.
    EXPECT_LE(line.size(), quarn_support::kQuotedPathLimit + 4);
    EXPECT_TRUE(drawn.starts_with("\x1b[1;31mE_TYPE_MISMATCH\x1b[0m: initializer has type t5, expected t4\n")) << drawn;
}

TEST(RenderError, ColumnsOnTheFirstLineCountFromAfterTheByteOrderMarks) {
    // The lexer skips every mark at the start of the file; 162 is the column of `+`.
    for (const std::string marks : {"\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF"}) {
        // Without the marks the line has 175 characters, so it is drawn as a window and the
        // caret's offset differs from the column. The test therefore looks up which character
        // stands above the caret.
        const std::string source = marks + "let s = \"" + std::string(150, 'x') + "\" + missing_name\n";
        const std::string drawn = quarn::render_error("E_TYPE_MISMATCH", "m", 1, 162, "p.qrn", source);
        const std::string row_start = "\x1b[1;34m  1 |\x1b[0m ";
        const std::size_t row = drawn.find(row_start);
        ASSERT_NE(row, std::string::npos) << drawn;
        const std::string shown = drawn.substr(row + row_start.size(), drawn.find('\n', row) - row - row_start.size());
        const std::string caret_start = "  \x1b[1;34m|\x1b[0m ";
        // The search starts after the source row because the caret's row is the next one. The
        // blank gutter row above the source has no space after its bar.
        const std::size_t caret_row = drawn.find(caret_start, drawn.find('\n', row));
        const std::size_t spaces = drawn.find("\x1b[1;31m^", caret_row) - caret_row - caret_start.size();
        const std::vector<std::string> chars = characters(shown);
        ASSERT_LT(spaces, chars.size()) << drawn;
        EXPECT_EQ(chars[spaces], "+") << drawn;
        EXPECT_EQ(shown.find("\xEF\xBB\xBF"), std::string::npos);
    }
    // A mark anywhere else is a character of its line like any other.
    const std::string drawn = quarn::render_error("E", "m", 2, 2, "p.qrn", "a\n\xEF\xBB\xBFx\n");
    EXPECT_NE(drawn.find("\x1b[1;34m  2 |\x1b[0m \xEF\xBB\xBFx\n"), std::string::npos) << drawn;
}

}  // namespace
