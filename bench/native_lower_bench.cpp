// Native lowering in functions per second, on generated programs of 10,000 public functions:
//   - straight-line functions (lets, calls, operators, casts, borrows, `?`, closures), lowering only;
//   - functions with structs, enums and `match`, `while` loops over slices, closures and calls:
//     lowering alone, and the whole road lower -> optimize(O1) -> allocate_registers for the i686
//     and the x86-64 register policies.
// Analysis and monomorphisation run once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "quarn_native/lower/lower.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"
#include "tests/common/pipeline.hpp"

namespace {

namespace mir = quarn_native::native_mir;

// Five function shapes repeated until `count` functions exist.
std::string straight_line_source(int count) {
    // Declared once, ahead of the generated functions, because shape 1 calls it. It has no body,
    // so it adds nothing to the `count` functions that the rate is worked out from.
    std::string source = "extern \"C\" fn ext(a: i8, b: u16) -> i32\n";
    for (int i = 0; i < count; ++i) {
        // The running number keeps the names unique (f0, f1, ...), since a shape's text is
        // otherwise the same each time it is repeated.
        const std::string n = std::to_string(i);
        // The shapes are interleaved rather than grouped: f7 gets shape 2, and a count of 10000
        // gives 2000 functions of each shape.
        switch (i % 5) {
            case 0:
                source += "pub fn f" + n + "(a: i32, b: i32) -> i32:\n    let c = a * b + 3\n    let d = c as i64\n"
                          "    return (d >> 2) as i32 - b\n";
                break;
            case 1:
                // The casts on the literals match the i8 and u16 parameters of `ext`, so this
                // shape has to change together with that declaration.
                source += "pub fn f" + n + "(x: i32) -> i32:\n    let p = borrow x\n    return ext(-1 as i8, 7 as u16) + x\n";
                break;
            case 2:
                source += "pub fn f" + n + "(r: Result[u8, u16]) -> Result[u8, u16]:\n    let x = r?\n"
                          "    return r\n";
                break;
            case 3:
                // The closure borrows `n` and is called twice, so one function covers both making
                // a closure and calling it repeatedly.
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
    // Built once before the loop, so parsing, analysis and monomorphisation stay out of the
    // measurement. The four 8s in the layout have to agree with the 64-bit profile beside them.
    auto project = quarn_test::concrete_project_of(straight_line_source(count), "main.qrn", quarn_hir::Profile::X86_64Linux,
                                                   quarn_hir::TargetDataLayout{8, 8, 8, 8});
    if (!project) {
        // Reporting the error does not leave the function, so the return is needed to keep the
        // code below from dereferencing a failed project.
        state.SkipWithError(("analysis failed: " + quarn_test::diagnostics_text(project.error())).c_str());
        return;
    }
    // Empty, so no link name is supplied for any symbol. It sits outside the loop, so building it
    // costs no measured time.
    const std::map<quarn_hir::SymbolId, std::string> link_names;
    for (auto _ : state) {
        auto lowered = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(project->program,
                                                                                                  link_names);
        if (!lowered) {
            state.SkipWithError(("lowering failed: " + lowered.error().message).c_str());
            return;
        }
        // Makes the result observable so that the compiler cannot drop the work. `lowered` is
        // destroyed at the end of each iteration, so freeing it is part of the measured time.
        benchmark::DoNotOptimize(lowered->functions.data());
    }
    // The library multiplies this value by the iteration count and divides by the time: 10000
    // functions over 20 iterations in 2 s read as 100000 per second.
    state.counters["functions_per_second"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LowerStraightLineProgram)->Arg(10000)->Unit(benchmark::kMillisecond);

// Structs, enums with `match`, loops over slices, closures and calls, five shapes repeated.
std::string control_flow_source(int count) {
    // Shared declarations written once: shape 1 uses `P`, and shapes 1 and 2 build `Shape` values
    // and call `area`. The rate leaves `area` out, as it counts only the numbered functions.
    std::string source =
        "struct P:\n    a: i32\n    b: i32\n"
        "enum Shape:\n    Dot\n    Line(i32)\n    Box(i32, i32)\n"
        "fn area(s: Shape) -> i32:\n    match s:\n        case Shape.Dot:\n            return 0\n"
        "        case Shape.Line(n):\n            return n\n        case Shape.Box(w, h):\n            return w * h\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
            case 0:
                // Sums a slice by index. An empty slice fails the first test and returns 0.
                source += "pub fn f" + n + "(s: slice[i32]) -> i32:\n    let v = s\n    let total: i32 = 0\n"
                          "    let i: usize = 0\n    while i < len(v):\n        total = total + v[i]\n"
                          "        i = i + 1\n    return total\n";
                break;
            case 1:
                // Has two exits: a=5, b=3 returns 2 from the early return, while a=2, b=3 goes
                // through `Shape.Box` and `area` and returns 6.
                source += "pub fn f" + n + "(a: i32, b: i32) -> i32:\n    let p = P(a=a, b=b)\n"
                          "    if p.a > p.b:\n        return p.a - p.b\n    return area(Shape.Box(p.a, p.b))\n";
                break;
            case 2:
                // Matches on an enum built in the same function, with a wildcard arm for the other
                // variants. For w=4 the `Line` arm returns 4 + 1 = 5.
                source += "pub fn f" + n + "(w: i32) -> i32:\n    let s = Shape.Line(w)\n    match s:\n"
                          "        case Shape.Line(x):\n            return x + area(Shape.Line(1))\n"
                          "        case _:\n            return 0\n";
                break;
            case 3:
                // Calls a borrowing closure on each turn of a loop: n=3 adds 0, 3 and 6 and
                // returns 9.
                source += "pub fn f" + n + "(n: i32) -> i32:\n    let k = fn[borrow n](x: i32) -> i32:\n"
                          "        return x * n\n    let i: i32 = 0\n    let t: i32 = 0\n    while i < n:\n"
                          "        t = t + k(i)\n        i = i + 1\n    return t\n";
                break;
            default:
                // Returns the smaller of `a` and `b`, leaving the loop either by its test (a=3,
                // b=5) or by `break` (a=5, b=3), so the exit block has two ways in.
                source += "pub fn f" + n + "(a: u32, b: u32) -> u32:\n    let c: u32 = 0\n    while c < a:\n"
                          "        if c == b:\n            break\n        c = c + 1\n    return c\n";
                break;
        }
    }
    return source;
}

// Registers are given by their x86 encoding numbers. The usual i386 C convention preserves these
// three across calls; a register it does not preserve, such as ECX, would also have to go in the
// clobber list.
mir::RegisterPolicy i686_policy() {
    // EBX, ESI, EDI; the pair (ESI, EDI); nothing clobbered across calls.
    return mir::RegisterPolicy{{3, 6, 7}, {mir::RegisterPair{6, 7}}, {}, 4, 4};
}

// The pair list is empty because a 64-bit value fits in one register here, whereas i686 needs two.
// The clobbered registers also appear in the first list, so they can still hold values that do not
// live across a call.
mir::RegisterPolicy x86_64_policy() {
    // RDI, RSI, R8, R9, RBX, R12 to R15; RDI, RSI, R8 and R9 clobbered across calls.
    return mir::RegisterPolicy{{7, 6, 8, 9, 3, 12, 13, 14, 15}, {}, {7, 6, 8, 9}, 8, 8};
}

// state.range(0): functions; state.range(1): 0 lowering only, 1 the whole road.
template <int Width>
void BM_LowerControlFlowProgram(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool whole_road = state.range(1) != 0;
    // Anything but 4 selects the x86-64 profile, while the layout below takes `Width` as it is.
    // The two agree for 4 and 8, the widths registered at the end.
    const auto profile = Width == 4 ? quarn_hir::Profile::I686None : quarn_hir::Profile::X86_64Linux;
    auto project = quarn_test::concrete_project_of(control_flow_source(count), "main.qrn", profile,
                                                   quarn_hir::TargetDataLayout{Width, Width, Width, Width});
    if (!project) {
        state.SkipWithError(("analysis failed: " + quarn_test::diagnostics_text(project.error())).c_str());
        return;
    }
    // Chosen by the same test as the profile, so the register sizes fit the pointer width the
    // program was analysed for.
    const mir::RegisterPolicy policy = Width == 4 ? i686_policy() : x86_64_policy();
    for (auto _ : state) {
        // Lowered afresh in each iteration, which matters for the whole road: `optimize` rewrites
        // the result in place, and a reused one would already be optimised on the second pass.
        auto lowered = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(project->program, {});
        if (!lowered) {
            state.SkipWithError(("lowering failed: " + lowered.error().message).c_str());
            return;
        }
        if (whole_road) {
            if (auto optimized = mir::optimize(*lowered, mir::NativeOptimizationLevel::O1); !optimized) {
                state.SkipWithError(("optimisation failed: " + optimized.error().message).c_str());
                return;
            }
            // Runs after the optimiser has finished the whole program, so allocation sees the
            // optimised functions. The first failure ends the benchmark with its message.
            for (const auto& function : lowered->functions) {
                auto allocation = mir::allocate_registers(function, policy, mir::NativeOptimizationLevel::O1);
                if (!allocation) {
                    state.SkipWithError(("allocation failed: " + allocation.error().message).c_str());
                    return;
                }
                benchmark::DoNotOptimize(allocation->stack_slots);
            }
        }
        benchmark::DoNotOptimize(lowered->functions.data());
    }
    // Both modes use the same `count`, so their rates compare directly: 50 ms for lowering alone
    // and 120 ms for the whole road put the optimiser and allocator at about 70 ms.
    state.counters["functions_per_second"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
// The first number is the function count and the second the mode, so each width is measured with
// lowering alone and then with the whole road.
BENCHMARK(BM_LowerControlFlowProgram<4>)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerControlFlowProgram<8>)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
