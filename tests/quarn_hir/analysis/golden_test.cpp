// Data-file cases of the analysis (tests/data/analysis), and the test support that runs them.
#include "tests/common/hir_support.hpp"

namespace quarn_test {
namespace {

TEST(AnalysisGolden, DataFiles) { run_analysis_cases("tests/data/analysis"); }

// A profile or layout line counts only in the leading run of comment lines. Here `let x = 1` comes
// first, so the `Vm` line after it is ignored and both defaults stay.
TEST(AnalysisSupport, HeaderChoosesProfileAndLayout) {
    const AnalysisSetup defaults = setup_from_header("let x = 1\n# profile: Vm\n");
    EXPECT_EQ(defaults.profile, quarn_hir::Profile::Hosted);
    EXPECT_EQ(defaults.layout, quarn_hir::kHostedDataLayout);

    const AnalysisSetup chosen = setup_from_header("# profile: X86_64User\n# layout: 8\nlet x = 1\n");
    EXPECT_EQ(chosen.profile, quarn_hir::Profile::X86_64User);
    // A single number fills all four layout fields, so `8` reads as 8, 8, 8, 8.
    EXPECT_EQ(chosen.layout, (quarn_hir::TargetDataLayout{8, 8, 8, 8}));

    // An ordinary comment does not end the header, and the carriage return before each newline
    // does not spoil the last number. Four numbers fill the fields in written order.
    const AnalysisSetup fields = setup_from_header("# a note\r\n# layout: 4/2/8/1\r\n");
    EXPECT_EQ(fields.layout, (quarn_hir::TargetDataLayout{4, 2, 8, 1}));

    // Two numbers are neither the one-value nor the four-value form, and an empty field, as in
    // `4//4/4`, rejects the whole text.
    EXPECT_EQ(layout_named("8/8"), std::nullopt);
    EXPECT_EQ(layout_named(""), std::nullopt);
    EXPECT_EQ(layout_named("4//4/4"), std::nullopt);
    EXPECT_EQ(layout_named("x"), std::nullopt);
    EXPECT_EQ(profile_named("hosted"), std::nullopt);
    EXPECT_EQ(profile_named("I686User"), quarn_hir::Profile::I686User);
}

TEST(AnalysisSupport, FrontEndFailuresBecomeOneDiagnostic) {
    const auto lex = diagnostics_of("let s = \"open\n");
    ASSERT_EQ(lex.size(), 1u);
    // Only the prefix is compared, which fixes the code and line but leaves column and wording
    // open.
    EXPECT_TRUE(lex[0].starts_with("E_LEX at 1:")) << lex[0];
    const auto parse = diagnostics_of("let x = 1 +\n");
    ASSERT_EQ(parse.size(), 1u);
    EXPECT_TRUE(parse[0].starts_with("E_PARSE at 1:")) << parse[0];
}

TEST(AnalysisSupport, CleanSourceGivesTheDump) {
    const auto result = analyze_source("# profile: Vm\n", setup_from_header("# profile: Vm\n"));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(analysis_text(result).starts_with("HIR v12\nmodule m0 profile Vm\n"));
}

}  // namespace
}  // namespace quarn_test
