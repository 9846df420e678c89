/*
 * Checks how diagnostics are rendered, cut off and ordered. A small helper builds them from a
 * line, a column and a code, and the tests compare the rendered text or the order of codes after
 * an in-place sort. The sort key runs from position to code, with generated code placed at the
 * line of the block that made it, and diagnostics with equal keys stay in the order in which they
 * were emitted. The report keeps the order of the list it is given, so a caller who wants sorted
 * output has to sort first.
 */
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/diagnostic_report.hpp"

#include <gtest/gtest.h>

#include "quarn_hir/modules/shift.hpp"
#include "support/report_bounds.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using quarn_hir::Diagnostic;

// The message defaults to a fixed "m", so the sorting tests differ only in the parts of the key
// they are about.
Diagnostic diag(std::uint64_t line, std::uint64_t col, std::string code, std::string message = "m") {
    return quarn_hir::make_diagnostic(code, quarn_ast::Span{line, col}, std::move(message));
}

// An empty message still leaves the colon and the space after the position, so the text ends in a
// blank.
TEST(DiagnosticText, CodeAtLineColonColumnThenMessage) {
    EXPECT_EQ(quarn_hir::to_string(diag(3, 5, "E_CTFE_FUEL", "comptime evaluator fuel exhausted")),
              "E_CTFE_FUEL at 3:5: comptime evaluator fuel exhausted");
    EXPECT_EQ(quarn_hir::to_string(diag(2000003, 5, "E_TYPE_MISMATCH", "x")), "E_TYPE_MISMATCH at 2000003:5: x");
    EXPECT_EQ(quarn_hir::to_string(diag(1, 1, "E_X", "")), "E_X at 1:1: ");
}

// The cases sit around the limit: nothing, one, exactly the limit, one over it and far over it.
// Exactly the limit gets no closing count line, and one over uses the singular "diagnostic".
TEST(DiagnosticReport, ShowsTheFirstOnesThenCountsTheRest) {
    const std::size_t limit = quarn_support::kShownDiagnosticLimit;
    struct Case {
        std::size_t count;
        std::string last_line;
    };
    const Case cases[] = {
        {0, ""},
        {1, "E_X at 1:1: m"},
        {limit, "E_X at " + std::to_string(limit) + ":1: m"},
        {limit + 1, "... and 1 more diagnostic"},
        {limit + 19950, "... and 19950 more diagnostics"},
    };
    for (const Case& c : cases) {
        std::vector<Diagnostic> list;
        // Diagnostic i stands on line i, so the line number in the output tells which entries were
        // kept.
        for (std::size_t i = 1; i <= c.count; ++i) list.push_back(diag(i, 1, "E_X"));
        const std::string text = quarn_hir::diagnostics_report(list);
        // The report has no newline at its end, so a non-empty text has one line more than it has
        // newlines. The empty text must be handled apart, or it would count as one line.
        const std::size_t lines = text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_EQ(lines, std::min(c.count, limit) + (c.count > limit ? 1 : 0)) << c.count;
        EXPECT_EQ(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1), c.last_line) << c.count;
        // The shown ones are the first ones, in list order.
        EXPECT_EQ(text.starts_with("E_X at 1:1: m"), c.count > 0) << c.count;
        // The first entry past the limit must not be shown, even when it is the only one left out.
        EXPECT_EQ(text.find("E_X at " + std::to_string(limit + 1) + ":"), std::string::npos) << c.count;
    }
    // Each line may be given by the caller.
    const std::string custom = quarn_hir::diagnostics_report(
        {diag(4, 2, "E_A", "x"), diag(5, 3, "E_B", "y")},
        [](const Diagnostic& d) { return d.code + "|" + d.message; });
    EXPECT_EQ(custom, "E_A|x\nE_B|y");
}

// Takes the list by value because the sort works in place; the caller's list is left alone.
std::vector<std::string> order_of(std::vector<Diagnostic> list) {
    quarn_hir::sort_diagnostics(list);
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(quarn_hir::to_string(d));
    return out;
}

TEST(DiagnosticSort, ByLineThenColumnThenCode) {
    auto sorted = order_of({
        diag(10, 1, "E_A"),
        diag(2, 9, "E_TYPE_MISMATCH"),
        diag(2, 9, "E_DUPLICATE_FIELD"),
        diag(2, 3, "E_Z"),
        diag(1, 1, "E_ZZZ"),
        diag(1, 1, "E_GENERIC"),
    });
    EXPECT_EQ(sorted, (std::vector<std::string>{
                          "E_GENERIC at 1:1: m",
                          "E_ZZZ at 1:1: m",
                          "E_Z at 2:3: m",
                          "E_DUPLICATE_FIELD at 2:9: m",
                          "E_TYPE_MISMATCH at 2:9: m",
                          "E_A at 10:1: m",
                      }));
}

TEST(DiagnosticSort, LineComparedNumericallyNotAsText) {
    // 9 < 10 < 1000000 even though "10" < "9" as text.
    auto sorted = order_of({diag(1000000, 1, "E_A"), diag(10, 1, "E_A"), diag(9, 1, "E_A")});
    EXPECT_EQ(sorted, (std::vector<std::string>{"E_A at 9:1: m", "E_A at 10:1: m", "E_A at 1000000:1: m"}));
}

// The bytes have to be compared as unsigned. Where char is signed, 0xC3 would be negative and
// "E_\xC3\xA9" would land before the ASCII codes instead of after them.
TEST(DiagnosticSort, CodeIsComparedBytewiseWithPrefixFirst) {
    // '_' (0x5F) sorts before 'a' (0x61) but after 'Z' (0x5A); a prefix comes first;
    // a byte above 0x7F sorts after every ASCII byte.
    auto sorted = order_of({diag(1, 1, "E_a"), diag(1, 1, "E_\xC3\xA9"), diag(1, 1, "E__"), diag(1, 1, "E_Z"),
                            diag(1, 1, "E_")});
    EXPECT_EQ(sorted, (std::vector<std::string>{"E_ at 1:1: m", "E_Z at 1:1: m", "E__ at 1:1: m", "E_a at 1:1: m",
                                                "E_\xC3\xA9 at 1:1: m"}));
}

// Code a block generated is listed at the block's line, after what that line itself holds and
// before the next line, whatever module the block stands in: by the emit_source call that made
// it, then by line and column of its text.
TEST(DiagnosticSort, GeneratedCodeAtItsBlocksLineByCallThenLineThenColumn) {
    using quarn_hir::project::GeneratedPosition;
    using quarn_hir::project::generated_span;
    // The four numbers of a position are the block's line, the number of the emit_source call, and
    // the line and column within the generated text.
    const auto at = [](GeneratedPosition position, std::string code) {
        return quarn_hir::make_diagnostic(code, generated_span(position), "m");
    };
    // Block lines 3 of module 0 and 3 of module 300, the latter past any 28-bit block line.
    const std::uint64_t late = 300'000'003;
    // The list is shuffled on purpose. Two entries share the position {3, 1, 2, 1}, and the one
    // ending in _B is second here and must stay second.
    std::vector<Diagnostic> list{
        diag(late + 1, 1, "E_NEXT_LINE_LATE"),
        at({late, 1, 1, 4}, "E_LATE_CALL1"),
        at({3, 2, 1, 1}, "E_CALL2_LINE1"),
        diag(4, 1, "E_NEXT_LINE"),
        at({3, 1, 2, 1}, "E_CALL1_LINE2_COL1"),
        at({3, 1, 1, 9}, "E_CALL1_LINE1_COL9"),
        diag(3, 7, "E_BLOCK_LINE_COL7"),
        at({3, 1, 2, 1}, "E_CALL1_LINE2_COL1_B"),
        diag(3, 1, "E_BLOCK_LINE_COL1"),
        diag(late, 1, "E_LATE_BLOCK_LINE"),
        diag(2, 5, "E_BEFORE"),
    };
    quarn_hir::sort_diagnostics(list);
    std::vector<std::string> codes;
    for (const Diagnostic& d : list) codes.push_back(d.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"E_BEFORE", "E_BLOCK_LINE_COL1", "E_BLOCK_LINE_COL7",
                                               "E_CALL1_LINE1_COL9", "E_CALL1_LINE2_COL1",
                                               "E_CALL1_LINE2_COL1_B", "E_CALL2_LINE1", "E_NEXT_LINE",
                                               "E_LATE_BLOCK_LINE", "E_LATE_CALL1", "E_NEXT_LINE_LATE"}));
}

// The message is not part of the key: sorting by it would bring the two "first" entries together,
// but "second" stays between them. Identical diagnostics are not merged, so all four remain.
TEST(DiagnosticSort, EqualKeysKeepEmissionOrderAndDuplicatesRemain) {
    std::vector<Diagnostic> list{diag(4, 2, "E_B", "first"), diag(1, 1, "E_X"), diag(4, 2, "E_B", "second"),
                                 diag(4, 2, "E_B", "first")};
    quarn_hir::sort_diagnostics(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].code, "E_X");
    EXPECT_EQ(list[1].message, "first");
    EXPECT_EQ(list[2].message, "second");
    EXPECT_EQ(list[3].message, "first");
}

}  // namespace
