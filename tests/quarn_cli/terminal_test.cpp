// The one writer of the commands' lines: the user's text escaped and cut where it is put in, our own
// words and colours kept, the line cap cutting only the user's text (before it is escaped) and
// keeping the line's beginning and end, a listing never cut, a program's output untouched.
#include "quarn_cli/terminal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

namespace {

std::string finished(quarn::TerminalText&& text) { return std::move(text).finish(); }

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TerminalText, OwnWordsAndColoursStayAndTheUsersTextIsEscaped) {
    EXPECT_EQ(finished(std::move(quarn::TerminalText()
                                     .own("\x1b[1;32mok\x1b[0m: `")
                                     .path(std::string_view("a\x1b[2J\xC2\x9B\xff\tb"))
                                     .own("` ")
                                     .quoted("x\x07\n")
                                     .own(" ")
                                     .text("\x7f\r")
                                     .end_line())),
              "\x1b[1;32mok\x1b[0m: `a\\x1b[2J\\xc2\\x9b\\xff\\x09b` x\\x07\\x0a \\x7f\\x0d\n");
}

TEST(TerminalText, QuotedPiecesAndPathsAreCutWhereTheyArePutIn) {
    const std::string line = finished(std::move(quarn::TerminalText().own("[").quoted(std::string(500, 'q')).own("]")));
    EXPECT_EQ(line, "[" + std::string(quarn_support::kQuotedTextLimit, 'q') + "...]");
    const std::string path = "/" + std::string(400, 'd') + "/file.qrn";
    const std::string shown = finished(std::move(quarn::TerminalText().path(path)));
    EXPECT_LE(shown.size(), quarn_support::kQuotedPathLimit);
    EXPECT_TRUE(shown.starts_with("/ddd")) << shown;
    EXPECT_TRUE(shown.ends_with("/file.qrn")) << shown;
}

TEST(TerminalText, TheLineCapCutsTheUsersTextBeforeItIsEscapedAndKeepsBothEnds) {
    // "E_CODE: `" and "`: the reason" are our words (22 bytes): of the 1,024 bytes of a line, 999
    // are left for the user's text after the cut mark, 499 for its beginning and 500 for its end.
    struct Case {
        const char* label;
        std::string text;
        std::string head;
        std::string tail;
    };
    const Case cases[] = {
        {"letters", std::string(5000, 'a'), std::string(499, 'a'), std::string(500, 'a')},
        // An escape is one unit: never split, counted as the four bytes it shows.
        {"controls", std::string(3000, '\x01'), repeat("\\x01", 124), repeat("\\x01", 125)},
        // A backslash and an x the user wrote are two characters like any others, not an escape.
        {"the user's backslash-x", repeat("\\x", 1500), repeat("\\x", 249) + "\\", repeat("\\x", 250)},
        {"the user's backslash-x beside a control", repeat("\\x0", 1000) + "\x01", repeat("\\x0", 166) + "\\",
         "0" + repeat("\\x0", 165) + "\\x01"},
        // A character is one unit too.
        {"two-byte characters", repeat("\xC3\xA9", 2000), repeat("\xC3\xA9", 249), repeat("\xC3\xA9", 250)},
        {"a character at the end", std::string(3000, 'x') + "\xC3\xA9", std::string(499, 'x'),
         std::string(498, 'x') + "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = finished(
            std::move(quarn::TerminalText().own("E_CODE: `").text(c.text).own("`: the reason").end_line().own("next")));
        const std::string first = out.substr(0, out.find('\n'));
        EXPECT_EQ(first, "E_CODE: `" + c.head + "..." + c.tail + "`: the reason");
        EXPECT_LE(first.size(), quarn_support::kMessageLimit);
        EXPECT_TRUE(out.ends_with("\nnext")) << out;
    }
}

TEST(TerminalText, OurOwnWordsAreNeverCutAndQuotedPiecesGoWhole) {
    // Our words alone past the cap (a chunk of a dump the command wrote itself): kept as they are.
    const std::string own(5000, 'o');
    EXPECT_EQ(finished(std::move(quarn::TerminalText().own(own))), own);
    // Many quoted names: those in the middle are left out whole, our words between them stay.
    quarn::TerminalText names;
    names.own("names:");
    for (int i = 0; i < 40; ++i) names.own(" ").quoted(std::string(50, static_cast<char>('a' + i % 26)));
    names.own(" are unknown");
    const std::string line = finished(std::move(names));
    EXPECT_LE(line.size(), quarn_support::kMessageLimit);
    EXPECT_TRUE(line.starts_with("names: " + std::string(50, 'a') + " " + std::string(50, 'b'))) << line;
    EXPECT_TRUE(line.ends_with(std::string(50, 'n') + " are unknown")) << line;
    EXPECT_EQ(line.find("a..."), std::string::npos) << "a quoted piece was split: " << line;
}

TEST(TerminalText, AMessageMadeElsewhereContinuesTheLineAndIsCappedWithIt) {
    struct Case {
        const char* label;
        quarn::TerminalText rest;
        std::string expected;
    };
    Case cases[] = {
        {"one line", std::move(quarn::TerminalText().own("unknown command: ").text(std::string(5000, 'w'))),
         "ShellError: unknown command: " + std::string(496, 'w') + "..." + std::string(496, 'w') + "\n"},
        // A message of several lines: its first line is still capped with what stands before it.
        {"several lines",
         std::move(quarn::TerminalText().own("unknown command: ").text(std::string(5000, 'w')).end_line().own("more")),
         "ShellError: unknown command: " + std::string(496, 'w') + "..." + std::string(496, 'w') + "\nmore\n"},
        {"a report's lines",
         std::move(quarn::TerminalText().own("failed: ").lines(std::string(5000, 'r') + "\nsecond")),
         "ShellError: failed: " + std::string(500, 'r') + "..." + std::string(501, 'r') + "\nsecond\n"},
        {"a program's output",
         std::move(quarn::TerminalText().own("Got:").end_line().program_output("\x1b[2J").own(" tail")),
         "ShellError: Got:\n\x1b[2J tail\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out =
            finished(std::move(quarn::TerminalText().own("ShellError: ").then(std::move(c.rest)).end_line()));
        EXPECT_EQ(out, c.expected);
        EXPECT_LE(out.find('\n'), quarn_support::kMessageLimit);
    }
}

TEST(TerminalText, AReportsLinesAreCappedOneByOneAndAListingsAreNeverCut) {
    const std::string long_line(3000, 'l');
    const std::string text = "a\tb\x1b[2J\n" + long_line + "\nc\xC2\x85";
    EXPECT_EQ(finished(std::move(quarn::TerminalText().lines(text))),
              "a\tb\\x1b[2J\n" + std::string(510, 'l') + "..." + std::string(511, 'l') + "\nc\\xc2\\x85");
    EXPECT_EQ(finished(std::move(quarn::TerminalText().listing(text))), "a\tb\\x1b[2J\n" + long_line + "\nc\\xc2\\x85");
}

TEST(TerminalText, AProgramsOutputIsWrittenAsItIs) {
    const std::string output = "\x1b]0;title\x07" + std::string(5000, 'o') + "\n\xff";
    EXPECT_EQ(finished(std::move(quarn::TerminalText().own("Got:").end_line().program_output(output).end_line())),
              "Got:\n" + output + "\n");
}

}  // namespace
