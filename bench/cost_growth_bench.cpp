// How the cost of the toolchain grows with three shapes of program that a team reaches as a
// project grows; a doubling of the size should cost about twice as much (at most x2.2):
//   BM_CheckManyFunctions      `quarn check` of one file of K small functions
//                              (`fn fI(x: i64) -> i64:` / `let y = x + I` / `return y`);
//   BM_*NestedDefers           `defer []:` blocks nested D deep around one statement, in each
//                              of 10 functions that the program calls: `check`, `run` (tree),
//                              `run --vm` and a native x86-64 Linux build up to its object; the
//                              loading is not timed: the indentation makes the file's bytes grow
//                              with the square of the depth, and loading costs per byte;
//   BM_BuildI686KernelModules  an i686 kernel (`--emit elf`) of M modules, each importing the next;
//   BM_*TwoExitDefers          `defer` blocks nested D deep, each holding a loop whose body holds
//                              the next block and leaves it by `break` and by its end (two exits
//                              per level), in each of 10 functions: `run --vm`, and the bytecode
//                              compilation with its listing (`disasm`); two blocks of nesting per
//                              level keep D under the parser's nesting bound.
//   BM_BuildTwoExitDefers      a native x86-64 Linux build up to its object of nests D blocks
//                              deep, each a loop holding a deferred block run by two exits (the
//                              loop's `break` and its body's end) whose body is the next loop.
// The figures are the CPU time of this process; the front-end child processes that tokenise each
// module are not in them (loader_bench measures those).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "check_support.hpp"
#include "quarn_build/build_command.hpp"
#include "quarn_bytecode/compiler.hpp"
#include "quarn_bytecode/listing.hpp"
#include "quarn_codegen/x86_64/driver.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "quarn_native/lower/lower.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_vm/machine.hpp"

namespace {

namespace fs = std::filesystem;

// What the engine routes do with a program: `check`, then nothing more or a run on one engine.
enum class Route { Check, Tree, Vm };

// The route once per iteration; a failure marks the benchmark. Without `time_loading` the timer
// stops while the source is loaded, whose cost follows the file's bytes (see the nested blocks).
void engine_route(benchmark::State& state, const fs::path& root, Route route, bool time_loading = true) {
    for (auto _ : state) {
        if (!time_loading) state.PauseTiming();
        auto input = quarn_bench::loaded(state, root);
        if (!input) break;  // marked failed, which stops the timer: resuming it would abort
        if (!time_loading) state.ResumeTiming();
        auto concrete = quarn_bench::analysed(state, *input);
        if (!concrete) break;
        if (route == Route::Check) {
            benchmark::DoNotOptimize(concrete->program);
            continue;
        }
        if (route == Route::Tree) {
            auto result = quarn_interp::concrete::execute_concrete_project_with_args(*concrete, {});
            if (!result) {
                state.SkipWithError(result.error().message.c_str());
                break;
            }
            benchmark::DoNotOptimize(result->output);
            continue;
        }
        auto compiled = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
        if (!compiled) {
            state.SkipWithError(compiled.error().message.c_str());
            break;
        }
        auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(*compiled, {});
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result->output);
    }
}

// ---------------------------------------------------------------------------------------------
// Many small functions

std::string many_functions(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        text += "fn f" + n + "(x: i64) -> i64:\n    let y = x + " + n + "\n    return y\n\n";
    }
    text += "print(f0(1))\n";
    return text;
}

void BM_CheckManyFunctions(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const quarn_bench::TemporaryFolder project("quarn-cost-growth");
    engine_route(state, project.write("main.qrn", many_functions(count)), Route::Check);
    state.counters["functions"] = count;
}
BENCHMARK(BM_CheckManyFunctions)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// Nested deferred blocks

// kNestedCopies functions `n0`, `n1`, ... each with `depth` nested `defer []:` lines around
// `innermost`, and then `caller` (a first line, or none for the top level) calling them all, once
// each. One nest alone costs a millisecond or two, too little to time its growth; the copies make
// it measurable (the indentation makes a nest of 400 levels 320 KB, and a source file may have 4 MB).
constexpr int kNestedCopies = 10;

std::string nested_defers(int depth, const std::string& innermost, const std::string& caller) {
    std::string text;
    std::string calls = caller;
    const std::string call_indent = caller.empty() ? "" : "    ";
    for (int copy = 0; copy < kNestedCopies; ++copy) {
        const std::string name = "n" + std::to_string(copy);
        text += "fn " + name + "() -> i32:\n";
        std::string indent = "    ";
        for (int i = 0; i < depth; ++i) {
            text += indent + "defer []:\n";
            indent += "    ";
        }
        text += indent + innermost + "\n    return 0\n\n";
        calls += call_indent + name + "()\n";
    }
    return text + calls;
}

// For the engines the innermost blocks print, called from the top level; native code counts in
// a static, which `main` returns.
std::string engine_defers(int depth) { return nested_defers(depth, "print(1)", ""); }
std::string native_defers(int depth) {
    return "static mut hits: i32 = 0\n\n" + nested_defers(depth, "hits = hits + 1", "pub fn main() -> i32:\n") +
           "    return hits\n";
}

void nested_defers_on(benchmark::State& state, Route route) {
    const auto depth = static_cast<int>(state.range(0));
    const quarn_bench::TemporaryFolder project("quarn-cost-growth");
    engine_route(state, project.write("main.qrn", engine_defers(depth)), route, false);
    state.counters["depth"] = depth;
}

void BM_CheckNestedDefers(benchmark::State& state) { nested_defers_on(state, Route::Check); }
BENCHMARK(BM_CheckNestedDefers)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RunNestedDefers(benchmark::State& state) { nested_defers_on(state, Route::Tree); }
BENCHMARK(BM_RunNestedDefers)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RunVmNestedDefers(benchmark::State& state) { nested_defers_on(state, Route::Vm); }
BENCHMARK(BM_RunVmNestedDefers)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

// The whole `build` command in this process; a failure marks the benchmark.
void build(benchmark::State& state, const std::vector<std::string>& words) {
    auto built = quarn_native::cli::run_build_args(words);
    if (!built) state.SkipWithError(quarn_native::cli::to_string(built.error()).c_str());
}

// A native x86-64 Linux build of the program at `root` in this process, once per iteration:
// analysis, monomorphisation, lowering to native MIR and the object (linking and writing the image
// add a cost per byte of code). The loading is not timed.
void native_object_build(benchmark::State& state, const fs::path& root) {
    const auto target = *quarn_native::target::parse_target("x86_64-quarn-linux");
    for (auto _ : state) {
        state.PauseTiming();
        auto input = quarn_bench::loaded(state, root);
        if (!input) break;  // marked failed, which stops the timer
        state.ResumeTiming();
        auto concrete = quarn_bench::analysed(state, *input, target.profile, target.layout);
        if (!concrete) break;
        auto native = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(
            concrete->program, concrete->symbol_names);
        if (!native) {
            state.SkipWithError(native.error().message.c_str());
            break;
        }
        auto object = quarn_native::native_select_x86_64::select_project_object(
            *native, target, quarn_native::native_mir::NativeOptimizationLevel::O0);
        if (!object) {
            state.SkipWithError(object.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(object->object);
    }
}

// The native build of the program `nest` writes for the benchmark's depth.
void native_nest_build(benchmark::State& state, std::string (*nest)(int depth)) {
    const auto depth = static_cast<int>(state.range(0));
    const quarn_bench::TemporaryFolder project("quarn-cost-growth");
    native_object_build(state, project.write("main.qrn", nest(depth)));
    state.counters["depth"] = depth;
}

void BM_BuildNestedDefers(benchmark::State& state) { native_nest_build(state, native_defers); }
BENCHMARK(BM_BuildNestedDefers)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// A kernel of many modules

std::string kernel_module_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "m%05d", i);
    return buf;
}

// Module i imports module i + 1 (a chain, as the loader counts only finished modules), and has
// a public function, a private one and a static of its own.
std::string kernel_module(int i, int count) {
    const bool next = i + 1 < count;
    std::string text;
    if (next) text += "import " + kernel_module_name(i + 1) + " as next\n\n";
    text += "pub static mut hits: i32 = " + std::to_string(i % 7) + "\n\n";
    text += "fn helper(x: i32) -> i32:\n    return x * 2 + hits\n\n";
    text += "pub fn value(x: i32) -> i32:\n    hits = hits + 1\n    if x <= 0:\n        return helper(1)\n";
    text += next ? "    return next.value(x - 1) + helper(x)\n" : "    return helper(x)\n";
    return text;
}

void BM_BuildI686KernelModules(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const quarn_bench::TemporaryFolder project("quarn-cost-growth");
    for (int i = 0; i < count; ++i) project.write(kernel_module_name(i) + ".qrn", kernel_module(i, count));
    const fs::path root = project.write(
        "main.qrn", "import " + kernel_module_name(0) + " as first\n\npub fn kernel_main() -> u32:\n"
                    "    return first.value(3) as u32\n");
    const std::vector<std::string> words{"build", root.string(), "--target", "i686-quarn-none", "--emit", "elf",
                                         "-o", (project.path() / "kernel.elf").string()};
    for (auto _ : state) build(state, words);
    state.counters["modules"] = count;
}
BENCHMARK(BM_BuildI686KernelModules)->Arg(100)->Arg(200)->Arg(400)->Arg(800)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// Nested deferred blocks with two exits per level

// kNestedCopies functions, each `depth` blocks deep; the innermost statement prints. Each block
// is indented by one space, which keeps a file of 240 levels under the source size limit.
std::string two_exit_defers(int depth) {
    std::string text;
    std::string calls;
    for (int copy = 0; copy < kNestedCopies; ++copy) {
        const std::string name = "t" + std::to_string(copy);
        text += "fn " + name + "() -> i32:\n for i in [1]:\n";
        for (int i = 0; i < depth; ++i) {
            const std::string indent(2 + 2 * static_cast<std::size_t>(i), ' ');
            text += indent + "defer []:\n" + indent + " for i in [1]:\n";
        }
        text += std::string(2 + 2 * static_cast<std::size_t>(depth), ' ') + "print(i)\n";
        for (int i = depth; i >= 0; --i) {
            const std::string indent(2 + 2 * static_cast<std::size_t>(i), ' ');
            text += indent + "if i > 5:\n" + indent + " break\n";
        }
        text += " return 0\n\n";
        calls += name + "()\n";
    }
    return text + calls;
}

void BM_RunVmTwoExitDefers(benchmark::State& state) {
    const auto depth = static_cast<int>(state.range(0));
    const quarn_bench::TemporaryFolder project("quarn-cost-growth");
    engine_route(state, project.write("main.qrn", two_exit_defers(depth)), Route::Vm, false);
    state.counters["depth"] = depth;
}
BENCHMARK(BM_RunVmTwoExitDefers)->Arg(60)->Arg(120)->Arg(240)->Iterations(1)->Unit(benchmark::kSecond);

// What `disasm` does after the analysis: the bytecode compilation and its listing.
void BM_DisasmTwoExitDefers(benchmark::State& state) {
    const auto depth = static_cast<int>(state.range(0));
    const quarn_bench::TemporaryFolder project("quarn-cost-growth");
    const fs::path root = project.write("main.qrn", two_exit_defers(depth));
    for (auto _ : state) {
        state.PauseTiming();
        auto input = quarn_bench::loaded(state, root);
        auto concrete = input ? quarn_bench::analysed(state, *input) : std::nullopt;
        if (!concrete) break;  // marked failed; the timer stays paused
        state.ResumeTiming();
        auto compiled = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
        if (!compiled) {
            state.SkipWithError(compiled.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(quarn_bytecode::canonical::disassemble_canonical_bytecode(*compiled, "main.qrn"));
    }
    state.counters["depth"] = depth;
}
BENCHMARK(BM_DisasmTwoExitDefers)->Arg(60)->Arg(120)->Arg(240)->Iterations(1)->Unit(benchmark::kSecond);

// kNestedCopies functions `t0`, `t1`, ..., each a nest of blocks `depth` deep: a loop whose body
// holds a deferred block and then a `break`, the deferred block's body the next such loop. Every
// deferred block is thus run by two exits of its loop's body, the `break` and the body's end, and
// a build that copied each body into each exit would grow with 2^(depth/2). `main` calls each
// function once. The blocks are indented by one space each: four would make the file of 400
// levels larger than a source file may be.
std::string two_exit_while_defers(int depth) {
    std::string text = "static mut hits: i32 = 0\n\n";
    std::string calls = "pub fn main() -> i32:\n";
    const int levels = depth / 2;
    for (int copy = 0; copy < kNestedCopies; ++copy) {
        const std::string name = "t" + std::to_string(copy);
        text += "fn " + name + "() -> i32:\n";
        for (int k = 0; k < levels; ++k) {
            const std::string loop(static_cast<std::size_t>(2 * k + 1), ' ');
            text += loop + "while hits < 100:\n" + loop + " defer []:\n" + loop + "  hits = hits + 1\n";
        }
        for (int k = levels; k-- > 0;) {
            const std::string loop(static_cast<std::size_t>(2 * k + 1), ' ');
            text += loop + " if hits > 50:\n" + loop + "  break\n";
        }
        text += " return hits\n\n";
        calls += " " + name + "()\n";
    }
    return text + calls + " return hits\n";
}

void BM_BuildTwoExitDefers(benchmark::State& state) { native_nest_build(state, two_exit_while_defers); }
BENCHMARK(BM_BuildTwoExitDefers)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
