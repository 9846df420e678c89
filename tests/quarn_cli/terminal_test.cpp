// The one writer of the commands' lines: the user's text escaped and cut where it is put in, our own
// words and colours kept, the line cap cutting only the user's text, a program's output untouched.
#include "quarn_cli/terminal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

namespace {

std::string finished(quarn::TerminalText&& text) { return std::move(text).finish(); }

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

TEST(TerminalText, TheLineCapCutsTheUsersTextAndKeepsTheCodeAndTheReason) {
    for (const std::string& piece :
         {std::string(5000, 'a'), std::string(3000, '\x01'), std::string(3000, 'x') + "\xC3\xA9"}) {
        const std::string line = finished(
            std::move(quarn::TerminalText().own("E_CODE: `").text(piece).own("`: the reason").end_line().own("next")));
        const std::string first = line.substr(0, line.find('\n'));
        EXPECT_LE(first.size(), quarn_support::kMessageLimit);
        EXPECT_TRUE(first.starts_with("E_CODE: `")) << first;
        EXPECT_TRUE(first.ends_with("...`: the reason")) << first;
        EXPECT_TRUE(line.ends_with("\nnext")) << line;
    }
}

TEST(TerminalText, ACutNeverSplitsAnEscapeOrACharacter) {
    // Every cut position over escapes and two-byte characters lands on a unit's boundary.
    for (std::size_t limit = 4; limit < 40; ++limit) {
        std::string printable;
        for (int i = 0; i < 20; ++i) printable += "\\x01";
        const std::string cut = quarn::cut_printable_text(printable, limit);
        EXPECT_LE(cut.size(), limit);
        ASSERT_TRUE(cut.ends_with("..."));
        EXPECT_EQ((cut.size() - 3) % 4, 0u) << cut;
        std::string characters;
        for (int i = 0; i < 20; ++i) characters += "\xC3\xA9";
        const std::string cut_characters = quarn::cut_printable_text(characters, limit);
        EXPECT_LE(cut_characters.size(), limit);
        EXPECT_EQ((cut_characters.size() - 3) % 2, 0u) << cut_characters;
    }
    EXPECT_EQ(quarn::cut_printable_text("short", 10), "short");
}

TEST(TerminalText, LinesFromElsewhereKeepTheirTabsAndLineFeedsAndAreCappedOneByOne) {
    const std::string long_line(3000, 'l');
    const std::string out =
        finished(std::move(quarn::TerminalText().lines("a\tb\x1b[2J\n" + long_line + "\nc\xC2\x85")));
    EXPECT_TRUE(out.starts_with("a\tb\\x1b[2J\n" + std::string(quarn_support::kMessageLimit - 3, 'l') + "...\n"))
        << out.substr(0, 40);
    EXPECT_TRUE(out.ends_with("\nc\\xc2\\x85")) << out;
}

TEST(TerminalText, AMessageMadeElsewhereContinuesTheLineAndIsCappedWithIt) {
    const std::string one = finished(std::move(
        quarn::TerminalText()
            .own("ShellError: ")
            .then(std::move(quarn::TerminalText().own("unknown command: ").text(std::string(5000, 'w'))))
            .end_line()));
    EXPECT_LE(one.size(), quarn_support::kMessageLimit + 1);
    EXPECT_TRUE(one.starts_with("ShellError: unknown command: www")) << one.substr(0, 40);
    EXPECT_TRUE(one.ends_with("w...\n")) << one;
    const std::string two = finished(std::move(
        quarn::TerminalText()
            .own("test t ... FAILED")
            .end_line()
            .then(std::move(quarn::TerminalText().own("Got:").end_line().program_output("\x1b[2J").own(" tail")))
            .end_line()));
    EXPECT_EQ(two, "test t ... FAILED\nGot:\n\x1b[2J tail\n");
}

TEST(TerminalText, AProgramsOutputIsWrittenAsItIs) {
    const std::string output = "\x1b]0;title\x07" + std::string(5000, 'o') + "\n\xff";
    EXPECT_EQ(finished(std::move(quarn::TerminalText().own("Got:").end_line().program_output(output).end_line())),
              "Got:\n" + output + "\n");
}

}  // namespace
