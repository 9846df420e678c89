// Native lowering of a generated program of 10,000 public straight-line functions (lets, calls,
// operators, casts, borrows, `?`, closures), in functions per second. Analysis and
// monomorphisation run once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "quarn_native/lower/lower.hpp"
#include "tests/common/pipeline.hpp"

namespace {

// Ten function shapes repeated until `count` functions exist.
std::string straight_line_source(int count) {
    std::string source = "extern \"C\" fn ext(a: i8, b: u16) -> i32\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
            case 0:
                source += "pub fn f" + n + "(a: i32, b: i32) -> i32:\n    let c = a * b + 3\n    let d = c as i64\n"
                          "    return (d >> 2) as i32 - b\n";
                break;
            case 1:
                source += "pub fn f" + n + "(x: i32) -> i32:\n    let p = borrow x\n    return ext(-1 as i8, 7 as u16) + x\n";
                break;
            case 2:
                source += "pub fn f" + n + "(r: Result[u8, u16]) -> Result[u8, u16]:\n    let x = r?\n"
                          "    return r\n";
                break;
            case 3:
                source += "pub fn f" + n + "(n: i32) -> i32:\n    let k = fn[borrow n](x: i32) -> i32:\n"
                          "        return x + n\n    return k(1) + k(2)\n";
                break;
            default:
                source += "pub fn f" + n + "(a: u32, b: u32) -> bool:\n    let s = a / b\n    return s < a\n";
                break;
        }
    }
    return source;
}

void BM_LowerStraightLineProgram(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto project = quarn_test::concrete_project_of(straight_line_source(count), "main.qrn", quarn_hir::Profile::X86_64Linux,
                                                   quarn_hir::TargetDataLayout{8, 8, 8, 8});
    if (!project) {
        state.SkipWithError(("analysis failed: " + quarn_test::diagnostics_text(project.error())).c_str());
        return;
    }
    const std::map<quarn_hir::SymbolId, std::string> link_names;
    for (auto _ : state) {
        auto lowered = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(project->program,
                                                                                                  link_names);
        if (!lowered) {
            state.SkipWithError(("lowering failed: " + lowered.error().message).c_str());
            return;
        }
        benchmark::DoNotOptimize(lowered->functions.data());
    }
    state.counters["functions_per_second"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LowerStraightLineProgram)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
