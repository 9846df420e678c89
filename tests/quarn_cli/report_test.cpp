#include "quarn_cli/report.hpp"

#include <gtest/gtest.h>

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
    for (std::uint64_t column : {0u, 1u}) {
        const std::string drawn = quarn::render_error("LexError", "m", 1, column, "p", ";");
        EXPECT_NE(drawn.find("  \x1b[1;34m|\x1b[0m \x1b[1;31m^"), std::string::npos) << column;
    }
}

TEST(RenderError, WideLineNumbersAndMissingLines) {
    std::string source;
    for (int i = 1; i <= 1000; ++i) source += "line" + std::to_string(i) + "\r\n";
    const std::string drawn = quarn::render_error("E_X", "m", 1000, 1, "p", source);
    EXPECT_NE(drawn.find("\x1b[1;34m1000 |\x1b[0m line1000\n"), std::string::npos);
    const std::string past = quarn::render_error("E_X", "m", 3000001, 1, "p", "a\n");
    EXPECT_NE(past.find("\x1b[1;34m3000001 |\x1b[0m \n"), std::string::npos);
}

}  // namespace
