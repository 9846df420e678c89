// i686 selection of a generated program of a few thousand functions (loops, 64-bit arithmetic,
// structs, matches and calls) into one object at O1, in functions and text bytes per second.
// Analysis, monomorphisation and lowering run once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "quarn_codegen/i686/object_driver.hpp"
#include "quarn_native/lower/lower.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "tests/common/pipeline.hpp"

namespace {

// Four function shapes per group, each group calling into the one before it.
std::string native_friendly_source(int groups) {
    // The two types are emitted once and shared by all groups; only the functions carry a group
    // suffix.
    std::string source = "struct Pair:\n    a: i32\n    b: i64\n\n"
                         "enum Shape:\n    Circle(i32)\n    Rect(i32, i32)\n    Empty\n\n";
    for (int g = 0; g < groups; ++g) {
        const std::string n = std::to_string(g);
        // The counter is raised before the test, so continue cannot stall the loop: with limit 4
        // the passes for 1, 2 and 4 add to total and 3 is skipped. The factor is 2 to the power
        // 32, so the product needs 64-bit arithmetic from i = 1 on.
        source += "pub fn sum" + n + "(limit: i32) -> i64:\n    let total: i64 = 0\n    let i: i32 = 0\n"
                  "    while i < limit:\n        i = i + 1\n        if i % 3 == 0:\n            continue\n"
                  "        total = total + (i as i64) * 4294967296 / 7\n    return total\n\n";
        source += "pub fn area" + n + "(s: Shape) -> i32:\n    match s:\n        case Shape.Circle(r):\n"
                  "            return 3 * r * r\n        case Shape.Rect(w, h):\n            return w * h\n"
                  "        case _:\n            return 0\n\n";
        // The fields cross over with a cast each way, which exercises both narrowing and widening.
        source += "pub fn swap" + n + "(p: Pair) -> Pair:\n    return Pair(a=p.b as i32, b=p.a as i64)\n\n";
        // For x = 5, swap turns (a=5, b=2) into (a=2, b=5), area of Rect(5, 2) gives 10, and that
        // becomes the limit passed to sum.
        source += "pub fn run" + n + "(x: i32) -> i64:\n    let p = swap" + n + "(Pair(a=x, b=2))\n"
                  "    let k = area" + n + "(Shape.Rect(x, p.a))\n";
        // Group 0 ends the chain by returning p.b; each later group adds the result of the run
        // function before it, so run2 reaches run1 and then run0.
        source += g == 0 ? "    return sum0(k) + p.b\n\n" : "    return sum" + n + "(k) + run" + std::to_string(g - 1) + "(x)\n\n";
    }
    return source;
}

void BM_SelectI686Object(benchmark::State& state) {
    const int groups = static_cast<int>(state.range(0));
    auto project = quarn_test::concrete_project_of(native_friendly_source(groups), "main.qrn", quarn_hir::Profile::I686User,
                                                   quarn_hir::TargetDataLayout{4, 4, 4, 4});
    // Failing here reports the error and returns before the loop, so the project is never
    // dereferenced without a value.
    if (!project) {
        state.SkipWithError(("analysis failed: " + quarn_test::diagnostics_text(project.error())).c_str());
        return;
    }
    auto lowered = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(project->program, {});
    if (!lowered) {
        state.SkipWithError(("lowering failed: " + lowered.error().message).c_str());
        return;
    }
    // Zero means not yet measured; the loop fills it in.
    std::uint64_t text_bytes = 0;
    for (auto _ : state) {
        auto object = quarn_native::native_select_i686::select_project_object_with_metadata_and_locals(
            *lowered, quarn_native::native_mir::NativeOptimizationLevel::O1, {}, {});
        if (!object) {
            state.SkipWithError(("selection failed: " + object.error().message).c_str());
            return;
        }
        // The size is taken from the first object that parses with a non-empty text section, and
        // later iterations skip the parse. If parsing fails, the value stays 0 and the next
        // iteration tries again.
        if (text_bytes == 0) {
            auto image = quarn_native::object::parse_relocatable(object->object);
            if (image) {
                text_bytes = std::get<quarn_native::object::FileBytes>(
                                 image->sections.at(quarn_native::object::ObjectSection::Text).payload)
                                 .bytes.size();
            }
        }
        benchmark::DoNotOptimize(object->object.data());
    }
    // This flag takes a per-iteration amount, multiplies it by the iteration count and divides by
    // the elapsed time: 3,000 functions selected in 30 ms would show as 100,000 per second.
    state.counters["functions_per_second"] = benchmark::Counter(static_cast<double>(lowered->functions.size()),
                                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["text_bytes_per_second"] =
        benchmark::Counter(static_cast<double>(text_bytes), benchmark::Counter::kIsIterationInvariantRate);
    // Plain counters without a rate flag, so the sizes behind the two rates are reported as they
    // are.
    state.counters["functions"] = static_cast<double>(lowered->functions.size());
    state.counters["text_bytes"] = static_cast<double>(text_bytes);
}
// 750 groups of four functions give 3,000 functions in the source.
BENCHMARK(BM_SelectI686Object)->Arg(750)->Unit(benchmark::kMillisecond);

}  // namespace
