// Merging plus analysis of a generated multi-module project, in source lines per second. Each
// module declares structs, a generic enum, generic functions used with several type arguments,
// loops, matches, closures, defers and host calls; the next module calls into the previous one
// through an import alias. The project is parsed once; each iteration merges it and analyses the
// merged program under the hosted profile.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "generated_project.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/project.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

using quarn_bench::GeneratedProject;
using quarn_bench::generated_project;

// state.range(0): groups per module; 8 modules. About 49 lines per group, so 25 groups make
// about 10,000 lines and 50 about 20,000.
void BM_MergeAndAnalyzeProject(benchmark::State& state) {
    const GeneratedProject project = generated_project(8, static_cast<int>(state.range(0)));
    std::size_t diagnostics = 0;
    for (auto _ : state) {
        auto merged = quarn_hir::project::resolve_project_ast(project.input);
        if (!merged) {
            state.SkipWithError("merge failed");
            return;
        }
        auto checked = quarn_hir::analyze(merged->program, quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
        diagnostics = checked ? 0 : checked.error().size();
        benchmark::DoNotOptimize(checked);
    }
    state.counters["lines"] = static_cast<double>(project.lines);
    state.counters["diagnostics"] = static_cast<double>(diagnostics);
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(project.lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MergeAndAnalyzeProject)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
