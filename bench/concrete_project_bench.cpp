// analyze_project plus monomorphize_project on the generated multi-module project of the
// analysis benchmark (analysis_project_bench.cpp), in source lines per second: the whole road from
// loaded modules to the concrete project that the engines run. A second benchmark times
// monomorphize_project alone on a project analysed once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "generated_project.hpp"
#include "quarn_hir/executable/monomorph.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

using quarn_bench::GeneratedProject;
using quarn_bench::generated_project;

// Both benchmarks call this after their timing loop has ended normally, so a run that returns
// early on an error reports none of these counters.
void set_counters(benchmark::State& state, const GeneratedProject& project, std::size_t instances) {
    state.counters["lines"] = static_cast<double>(project.lines);
    state.counters["instances"] = static_cast<double>(instances);
    // The flag multiplies the value by the number of iterations before dividing by the elapsed
    // time: 10,000 lines over 50 iterations in 2 seconds give 250,000 lines per second.
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(project.lines), benchmark::Counter::kIsIterationInvariantRate);
}

// state.range(0): groups per module; 8 modules, about 10,000 lines at 25 and 20,000 at 50.
void BM_AnalyzeAndMonomorphizeProject(benchmark::State& state) {
    // The project is generated before the loop, so writing its source text is not part of the
    // measured time.
    const GeneratedProject project = generated_project(8, static_cast<int>(state.range(0)));
    std::size_t instances = 0;
    for (auto _ : state) {
        // Analysis sits inside the loop here, so each iteration pays for both stages;
        // BM_MonomorphizeProject keeps it outside.
        auto canonical = quarn_hir::executable::analyze_project(project.input, quarn_hir::Profile::Hosted,
                                                                 quarn_hir::kHostedDataLayout);
        if (!canonical) {
            // The analysis error is a list and only its first entry is reported, while
            // monomorphisation below yields a single error.
            state.SkipWithError(("analysis failed: " + quarn_hir::to_string(canonical.error().front())).c_str());
            return;
        }
        auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
        if (!concrete) {
            state.SkipWithError(("monomorphisation failed: " + quarn_hir::to_string(concrete.error())).c_str());
            return;
        }
        // Each iteration overwrites the count, so the counter shows the last concrete project
        // rather than a sum over iterations.
        instances = concrete->program.functions.size();
        benchmark::DoNotOptimize(concrete);
    }
    set_counters(state, project, instances);
}
BENCHMARK(BM_AnalyzeAndMonomorphizeProject)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_MonomorphizeProject(benchmark::State& state) {
    const GeneratedProject project = generated_project(8, static_cast<int>(state.range(0)));
    // One untimed analysis serves all iterations. The result must outlive the loop, since each
    // pass reads it again through `*canonical`.
    auto canonical = quarn_hir::executable::analyze_project(project.input, quarn_hir::Profile::Hosted,
                                                             quarn_hir::kHostedDataLayout);
    if (!canonical) {
        state.SkipWithError(("analysis failed: " + quarn_hir::to_string(canonical.error().front())).c_str());
        return;
    }
    std::size_t instances = 0;
    for (auto _ : state) {
        auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
        if (!concrete) {
            state.SkipWithError(("monomorphisation failed: " + quarn_hir::to_string(concrete.error())).c_str());
            return;
        }
        instances = concrete->program.functions.size();
        // Nothing else uses the whole result, so this keeps the optimiser from dropping work whose
        // outcome looks unused.
        benchmark::DoNotOptimize(concrete);
    }
    set_counters(state, project, instances);
}
// The sizes match those of the combined benchmark, so subtracting the times at equal arguments
// gives an estimate of the analysis alone.
BENCHMARK(BM_MonomorphizeProject)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
