// The tree interpreter on an arithmetic loop, front end excluded: the program is built once, and
// each iteration is one whole run of it.
//
//     let s: i64 = 0
//     let i: i64 = 0
//     while i < 3000000:
//         s = (s + i * i) % 1000003
//         i = i + 1
//
// The same loop in CPython, for comparison:
//     python3 -c 's=0;i=0
//     while i < 3000000:
//         s = (s + i * i) % 1000003
//         i = i + 1'
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "quarn_interp/concrete/session.hpp"
#include "tests/common/pipeline.hpp"

namespace {

constexpr const char* kLoop =
    "let s: i64 = 0\n"
    "let i: i64 = 0\n"
    "while i < 3000000:\n"
    "    s = (s + i * i) % 1000003\n"
    "    i = i + 1\n"
    "print(s)\n";

void BM_TreeArithmeticLoop(benchmark::State& state) {
    auto project = quarn_test::concrete_project_of(kLoop);
    if (!project) {
        state.SkipWithError(quarn_test::diagnostics_text(project.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto result = quarn_interp::concrete::execute_concrete_project_with_args(*project, {});
        if (!result || result->output != "999718\n") {
            state.SkipWithError("the loop did not print its sum");
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
    state.SetItemsProcessed(state.iterations() * 3'000'000);
}
BENCHMARK(BM_TreeArithmeticLoop)->Unit(benchmark::kMillisecond);

}  // namespace
