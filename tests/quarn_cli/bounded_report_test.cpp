// However many diagnostics a source gives and however long its lines, `quarn check` writes a
// report of bounded size: the first diagnostics drawn with a window of their line, then one line
// counting the rest. The sources are generated here, not kept in the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/report_bounds.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// A report this size is read by a person; the two sources below would give gigabytes drawn whole.
constexpr std::size_t kReportBound = 300 * 1024;

struct Report {
    std::string err;
    int status = -1;
};

Report check_source(const std::string& name, const std::string& text) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_bounded_report");
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    auto result = quarn_test::run_quarn({"check", path.filename().string()}, {}, dir);
    fs::remove_all(dir);
    EXPECT_FALSE(result.err.overflowed);
    EXPECT_EQ(result.out.bytes, "");
    return Report{std::move(result.err.bytes), result.status.code};
}

std::size_t count_of(const std::string& text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// The report holds the limit's number of drawings and ends with the count of the rest.
void expect_bounded(const Report& report, std::size_t total) {
    EXPECT_EQ(report.status, 1);
    EXPECT_LT(report.err.size(), kReportBound);
    EXPECT_EQ(count_of(report.err, "\x1b[1;34m-->\x1b[0m "), quarn_support::kShownDiagnosticLimit);
    const std::string last = quarn_support::more_diagnostics_line(total - quarn_support::kShownDiagnosticLimit) + "\n";
    // No line of the report grows with the source.
    std::size_t longest = 0;
    for (std::size_t start = 0; start < report.err.size();) {
        const std::size_t end = std::min(report.err.find('\n', start), report.err.size());
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    EXPECT_LT(longest, 200u);
    EXPECT_TRUE(report.err.ends_with("\n\n" + last)) << report.err.substr(report.err.size() - std::min<std::size_t>(report.err.size(), 300));
}

TEST(BoundedReport, OneLineOfAHundredThousandUnknownNames) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "a ";
    text += '\n';
    ASSERT_EQ(text.size(), 200001u);
    const Report report = check_source("line.qrn", text);
    expect_bounded(report, 100000);
    // The drawings show windows of the line: the first ones its start, the later ones a piece
    // with text left out on both sides, the caret under an `a` in the middle.
    EXPECT_EQ(count_of(report.err, "\x1b[1;34m  1 |\x1b[0m a a a "), 48u);
    EXPECT_EQ(count_of(report.err, "\x1b[1;34m  1 |\x1b[0m ...a a "), 2u);
    EXPECT_TRUE(report.err.ends_with("\x1b[1;34m|\x1b[0m " + std::string(50, ' ') + "\x1b[1;31m^\x1b[0m\n\n" +
                                     quarn_support::more_diagnostics_line(99950) + "\n"));
}

TEST(BoundedReport, TwentyThousandLinesOfUnknownNames) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "print(a)\n";
    const Report report = check_source("lines.qrn", text);
    expect_bounded(report, 20000);
    // The first diagnostics of today's order are the ones drawn.
    EXPECT_NE(report.err.find(" lines.qrn:1:8\n"), std::string::npos);
    EXPECT_NE(report.err.find(" lines.qrn:50:8\n"), std::string::npos);
    EXPECT_EQ(report.err.find(" lines.qrn:51:8\n"), std::string::npos);
}

}  // namespace
