// The tree interpreter on calls, front end excluded: each program is built once, and each
// iteration is one whole run of it (a million calls in a loop).
//   - WithFrame: a function whose body needs a frame (a `let`, then `return`);
//   - Integer: a function whose body only returns an integer expression of its parameters,
//     computed from the arguments without a frame;
//   - ClosureInteger: the same through a closure with a moved capture.
#include <benchmark/benchmark.h>

#include <string>

#include "quarn_interp/concrete/session.hpp"
#include "tests/common/pipeline.hpp"

namespace {

constexpr const char* kWithFrame =
    "fn f(a: int, b: int) -> int:\n"
    "    let t = a * 3\n"
    "    return (t + b) % 1000003\n"
    "fn work() -> int:\n"
    "    let s = 0\n"
    "    let i = 0\n"
    "    while i < 1000000:\n"
    "        s = f(s, i)\n"
    "        i = i + 1\n"
    "    return s\n"
    "print(work())\n";

constexpr const char* kInteger =
    "fn f(a: int, b: int) -> int:\n"
    "    return (a * 3 + b) % 1000003\n"
    "fn work() -> int:\n"
    "    let s = 0\n"
    "    let i = 0\n"
    "    while i < 1000000:\n"
    "        s = f(s, i)\n"
    "        i = i + 1\n"
    "    return s\n"
    "print(work())\n";

constexpr const char* kClosureInteger =
    "fn work() -> int:\n"
    "    let k = 3\n"
    "    let f = fn [move k](a: int, b: int) -> int:\n"
    "        return (a * k + b) % 1000003\n"
    "    let s = 0\n"
    "    let i = 0\n"
    "    while i < 1000000:\n"
    "        s = f(s, i)\n"
    "        i = i + 1\n"
    "    return s\n"
    "print(work())\n";

void run_calls(benchmark::State& state, const char* source) {
    auto project = quarn_test::concrete_project_of(source);
    if (!project) {
        state.SkipWithError(quarn_test::diagnostics_text(project.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto result = quarn_interp::concrete::execute_concrete_project_with_args(*project, {});
        if (!result || result->output != "55557\n") {
            state.SkipWithError("the loop did not print its checksum");
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}

void BM_TreeCallWithFrame(benchmark::State& state) { run_calls(state, kWithFrame); }
void BM_TreeCallInteger(benchmark::State& state) { run_calls(state, kInteger); }
void BM_TreeCallClosureInteger(benchmark::State& state) { run_calls(state, kClosureInteger); }

}  // namespace

BENCHMARK(BM_TreeCallWithFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeCallInteger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeCallClosureInteger)->Unit(benchmark::kMillisecond);
