// The tree interpreter on the kernels of benchmarks/ (the programs `quarn bench` times), front end
// excluded: each program is built once, and each iteration is one whole run of it, checked
// against the kernel's recorded checksum.
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "quarn_interp/concrete/session.hpp"
#include "tests/common/pipeline.hpp"

namespace {

// An empty optional means the file could not be opened; an empty file still yields an empty
// string. Binary mode keeps line ends as stored, so the later comparison with a program's output
// is byte for byte.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The name is the stem of two files under benchmarks/: loop_int reads loop_int.qrn as the program
// and loop_int.out as the output it must print. A failure in this setup returns before the timed
// loop starts.
void run_kernel(benchmark::State& state, const char* name) {
    const std::string base = std::string(QUARN_SOURCE_DIR) + "/benchmarks/" + name;
    const auto source = read_text(base + ".qrn");
    const auto expected = read_text(base + ".out");
    if (!source || !expected) {
        state.SkipWithError("the kernel or its checksum is missing");
        return;
    }
    auto project = quarn_test::concrete_project_of(*source);
    if (!project) {
        state.SkipWithError(quarn_test::diagnostics_text(project.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto result = quarn_interp::concrete::execute_concrete_project_with_args(*project, {});
        // The result is tested first, because a failed run has no output to read. The comparison
        // covers the whole text and is part of the measured time. A range-for over the state does
        // not stop by itself after SkipWithError, hence the return.
        if (!result || result->output != *expected) {
            state.SkipWithError("the kernel did not print its checksum");
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
}

// The string must match the kernel's file stem. No item count is set, so the report gives time per
// run.
void BM_TreeKernelLoopInt(benchmark::State& state) { run_kernel(state, "loop_int"); }
void BM_TreeKernelLoopU64(benchmark::State& state) { run_kernel(state, "loop_u64"); }
void BM_TreeKernelStructFields(benchmark::State& state) { run_kernel(state, "struct_fields"); }
void BM_TreeKernelNestedLists(benchmark::State& state) { run_kernel(state, "nested_lists"); }
void BM_TreeKernelEnumMatch(benchmark::State& state) { run_kernel(state, "enum_match"); }
void BM_TreeKernelCallArgs(benchmark::State& state) { run_kernel(state, "call_args"); }
void BM_TreeKernelClosureCalls(benchmark::State& state) { run_kernel(state, "closure_calls"); }

BENCHMARK(BM_TreeKernelLoopInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeKernelLoopU64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeKernelStructFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeKernelNestedLists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeKernelEnumMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeKernelCallArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeKernelClosureCalls)->Unit(benchmark::kMillisecond);

}  // namespace
