// The analysis front door: module numbering and import checks, merging, analysis and lowering,
// and the symbol maps of the analysed project.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "builder_support.hpp"

namespace {

using namespace quarn_test::builder;
using quarn_hir::ModuleId;

// A parse failure is recorded but does not stop the test: the module comes back with its id, name
// and imports but no statements, and the failure message carries the source text. The imports are
// given by hand, because this helper does not derive them from the source.
ProjectModuleInput module_of(ModuleId id, std::string name, std::string_view source,
                             std::vector<std::pair<std::string, ModuleId>> imports = {}) {
    ProjectModuleInput module;
    module.id = id;
    module.name = std::move(name);
    auto parsed = quarn_test::parse_source(source);
    EXPECT_TRUE(parsed.has_value()) << source;
    if (parsed) module.statements = std::move(parsed->stmts);
    module.imports = std::move(imports);
    return module;
}

// The order of the list is kept, so comparing the result with an expected vector checks the order
// of the diagnostics as well as their text.
std::vector<std::string> texts(const Diagnostics& diagnostics) {
    std::vector<std::string> out;
    for (const Diagnostic& d : diagnostics) out.push_back(to_string(d));
    return out;
}

// For tests that expect a failure. If the analysis succeeds, that is itself recorded as a failure
// and the empty list returned here cannot match any non-empty expectation.
std::vector<std::string> project_errors(const ProjectInput& input) {
    auto result = analyze_project(input, Profile::Hosted, kHostedDataLayout);
    if (result) {
        ADD_FAILURE() << "expected diagnostics";
        return {};
    }
    return texts(result.error());
}

// Both module errors are placed at 1:1 and name no module, so the tests below can tell them apart
// only by their number and their order.
const std::string kOrder = "E_MODULE_ORDER at 1:1: project modules must use dense canonical ModuleId order";
const std::string kImport = "E_MODULE_IMPORT_TARGET at 1:1: module import target is outside the canonical project";

TEST(FrontDoorModules, OutOfOrderIdsGiveOneOrderErrorAndStopTheScan) {
    // The ids 1 and 0 cover the range without gaps, yet they fail: each id must equal its position
    // in the list, and position 0 holds id 1.
    ProjectInput input;
    // Bad imports in both: the scan stops at the first module, so neither is reported.
    input.modules.push_back(module_of(1, "a", "print(1)", {{"x", 9}}));
    input.modules.push_back(module_of(0, "b", "print(2)", {{"y", 9}}));
    EXPECT_EQ(project_errors(input), std::vector<std::string>{kOrder});
}

TEST(FrontDoorModules, OneImportErrorPerModule) {
    ProjectInput input;
    // Both targets are outside a project of two modules, but the module gives a single error. One
    // error per bad import would make three lines here with the one from `util`.
    input.modules.push_back(module_of(0, "main", "print(1)", {{"a", 5}, {"b", 5}}));
    // Target 2 is the edge case: it equals the number of modules, so it is the first id outside
    // the valid range 0 to 1.
    input.modules.push_back(module_of(1, "util", "print(2)", {{"c", 2}}));
    EXPECT_EQ(project_errors(input), (std::vector<std::string>{kImport, kImport}));
}

TEST(FrontDoorModules, ImportErrorsAreListedBeforeTheOrderError) {
    ProjectInput input;
    // Module 0 is in its right place, so its import is checked and reported before the scan gets
    // to position 1, which holds id 4 and gives the order error.
    input.modules.push_back(module_of(0, "main", "print(1)", {{"a", 7}}));
    input.modules.push_back(module_of(4, "util", "print(2)"));
    EXPECT_EQ(project_errors(input), (std::vector<std::string>{kImport, kOrder}));
}

TEST(FrontDoorModules, ImportTargetsInsideTheProjectPass) {
    ProjectInput input;
    // The target is a module later in the list, so an import may point forward.
    input.modules.push_back(module_of(0, "main", "print(1)", {{"util", 1}}));
    input.modules.push_back(module_of(1, "util", "pub fn g() -> int:\n    return 1\n"));
    EXPECT_TRUE(analyze_project(input, Profile::Hosted, kHostedDataLayout).has_value());
}

TEST(FrontDoorProject, EmptyModuleListGivesAnEmptyProgram) {
    ProjectInput input;
    auto result = analyze_project(input, Profile::Hosted, kHostedDataLayout);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not touched
    // on a successful result.
    ASSERT_TRUE(result.has_value()) << texts(result.error()).front();
    EXPECT_TRUE(result->modules.empty());
    EXPECT_TRUE(result->program.functions.empty());
    EXPECT_TRUE(result->program.entry.empty());
}

TEST(FrontDoorProject, SymbolMapsNameTheDefiningModuleAndItsOwnName) {
    ProjectInput input;
    input.root = 0;
    input.modules.push_back(module_of(0, "main", "fn f() -> int:\n    return 1\nprint(f())\n", {{"util", 1}}));
    input.modules.push_back(module_of(1, "util", "pub fn g() -> int:\n    return 2\nfn h() -> int:\n    return 3\n"));
    auto result = analyze_project(input, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(result.has_value()) << texts(result.error()).front();

    EXPECT_EQ(result->modules, (std::vector<ModuleId>{0, 1}));
    EXPECT_EQ(result->module_names, (std::map<ModuleId, std::string>{{0, "main"}, {1, "util"}}));
    EXPECT_EQ(result->root, 0u);
    // Each function's symbol maps to its module and its name there, whatever its merged name.
    std::map<std::string, std::pair<ModuleId, std::string>> seen;
    // Keyed by merged name, so that the lookups below can start from the name in the merged
    // program and arrive at the module and its own name.
    for (const HirFunction& function : result->program.functions) {
        // Checked before the `at` calls, which would throw on a missing symbol and hide the
        // function's name.
        ASSERT_TRUE(result->symbol_modules.contains(function.symbol)) << function.name;
        seen[function.name] = {result->symbol_modules.at(function.symbol), result->symbol_names.at(function.symbol)};
    }
    // The two private functions carry a prefix with their module's id (`f` of module 0 becomes
    // `__quarn_m0_f`), while the public `g` keeps its plain name. The symbol maps give the short
    // name in both cases.
    EXPECT_EQ(seen.at("__quarn_m0_f"), (std::pair<ModuleId, std::string>{0, "f"}));
    EXPECT_EQ(seen.at("g"), (std::pair<ModuleId, std::string>{1, "g"}));
    EXPECT_EQ(seen.at("__quarn_m1_h"), (std::pair<ModuleId, std::string>{1, "h"}));
}

TEST(FrontDoorProject, HostImportsAndLiveRootLetsLowerAcrossTheMerge) {
    ProjectInput input;
    // The module lists no project imports: `std.fs` appears only in the source text, and the call
    // through its alias `fs` must come out as a host call, not as a call to a project function.
    input.modules.push_back(module_of(0, "main",
                                      "import std.fs as fs\n"
                                      "let limit = 3\n"
                                      "fn check(path: str) -> int:\n    return fs.exists(path) + limit\n"
                                      "print(check(\"x\"))\n"));
    auto result = analyze_project(input, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(result.has_value()) << texts(result.error()).front();
    const HirFunction* check = function_named(result->program, "__quarn_m0_check");
    ASSERT_NE(check, nullptr);
    const auto& ret = *check->body.at(0).get_if<HirStatement::Return>();
    const auto& sum = *ret.value->kind.get_if<HirExprKind::Binary>();
    EXPECT_EQ(sum.lhs->kind.get_if<HirExprKind::HostCall>()->capability, HostCapabilityId::FsExists);
    // The root's `limit`, which a function uses, is a global of the merged program.
    EXPECT_TRUE(sum.rhs->kind.is<HirExprKind::Global>());
    EXPECT_EQ(result->symbol_names.at(check->symbol), "check");
}

TEST(FrontDoorProject, AnalysisDiagnosticsPassThroughSorted) {
    ProjectInput input;
    // One type mismatch on each line, so the order of the two diagnostics shows in their line
    // numbers. The checks below look only at the position and leave the wording free.
    input.modules.push_back(module_of(0, "main", "let a: int = \"x\"\nlet b: bool = 3\n"));
    const auto errors = project_errors(input);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].find(" at 1:") != std::string::npos) << errors[0];
    EXPECT_TRUE(errors[1].find(" at 2:") != std::string::npos) << errors[1];
}

TEST(FrontDoorProject, BuilderFailureIsAListOfOne) {
    ProjectInput input;
    // The analysis reports nothing for the empty list, but no fact is recorded where the builder
    // looks for one. Column 7 is the `[`, since `print(` takes columns 1 to 6.
    input.modules.push_back(module_of(0, "main", "print([])\n"));
    EXPECT_EQ(project_errors(input),
              std::vector<std::string>{"E_HIR_MISSING_EXPRESSION at 1:7: canonical expression fact is missing "
                                       "(recorded columns on line: [2])"});
}

TEST(FrontDoorExecutable, MergedProgramIsAnalysedAndLowered) {
    auto program = quarn_test::parse_source("fn double(n: int) -> int:\n    return n * 2\nprint(double(4))\n");
    ASSERT_TRUE(program.has_value());
    // This entry takes one parsed program instead of a module list, so no module prefix is added
    // and the private `double` keeps its name.
    auto lowered = analyze_executable(*program, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(lowered.has_value()) << texts(lowered.error()).front();
    ASSERT_EQ(lowered->functions.size(), 1u);
    EXPECT_EQ(lowered->functions[0].name, "double");
    // The top-level `print` goes to the entry block and does not count as a function.
    EXPECT_EQ(lowered->entry.size(), 1u);
    EXPECT_EQ(lowered->program.profile, Profile::Hosted);
}

}  // namespace
