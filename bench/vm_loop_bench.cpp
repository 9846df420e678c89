// The bytecode machine on loop kernels compiled from source, compile included: each iteration of
// a benchmark lexes, parses, analyses, monomorphises and compiles the program, then runs it.
//
//   s = (s + i * i) % 1000003 for i below 3,000,000, with the plain `int` type and with `u64`
//   s = (s + add3(i, i, 1)) % 1000003 for i below 1,000,000, a loop of 3-argument calls, once of a
//   function that only returns an integer expression (called without a frame) and once of one
//   that branches first (called with a frame)
//   the elements of a 4 x 16 list of lists updated and summed 8,000 times (whole loops of
//   integer statements over list paths)
//   two struct fields updated 500,000 times with a call in the loop (integer statements run
//   one by one, the counter moved on with the loop's test in one step)
//
// The output is checked against the value the same loop computes in Python.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"
#include "quarn_vm/machine.hpp"

namespace {

constexpr std::string_view kSquareSumInt = R"(let s: int = 0
let i: int = 0
while i < 3000000:
    s = (s + i * i) % 1000003
    i = i + 1
print(s)
)";

constexpr std::string_view kSquareSumU64 = R"(let s: u64 = 0
let i: u64 = 0
while i < 3000000:
    s = (s + i * i) % 1000003
    i = i + 1
print(s)
)";

constexpr std::string_view kThreeArgumentCalls = R"(fn add3(a: int, b: int, c: int) -> int:
    return a + b + c
let s: int = 0
let i: int = 0
while i < 1000000:
    s = (s + add3(i, i, 1)) % 1000003
    i = i + 1
print(s)
)";

constexpr std::string_view kGridUpdate = R"(let g = [[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]]
let s: int = 0
let round: int = 0
while round < 8000:
    let r: int = 0
    while r < 4:
        let c: int = 0
        while c < 16:
            g[r][c] = (g[r][c] * 3 + r + c + round) % 65521
            s = (s + g[r][c]) % 1000003
            c = c + 1
        r = r + 1
    round = round + 1
print(s)
)";

constexpr std::string_view kFieldsAndCall = R"(struct Point:
    x: int
    y: int
fn nudge(v: int) -> int:
    return v % 7
let p = Point(x=0, y=0)
let i: int = 0
while i < 500000:
    p.x = (p.x + i) % 1000003
    p.y = (p.y + p.x + nudge(i)) % 1000003
    i = i + 1
print(p.x + p.y)
)";

constexpr std::string_view kThreeArgumentFramedCalls = R"(fn add3(a: int, b: int, c: int) -> int:
    if a < 0:
        return c
    return a + b + c
let s: int = 0
let i: int = 0
while i < 1000000:
    s = (s + add3(i, i, 1)) % 1000003
    i = i + 1
print(s)
)";

// Source to output; an empty text on any failure.
std::string compile_and_run(std::string_view source) {
    using namespace quarn_hir::executable;
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) return {};
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) return {};
    auto expanded = quarn_hir::ctfe::expand_comptime_program(std::move(program->stmts));
    if (!expanded) return {};
    ProjectInput input;
    ProjectModuleInput module;
    module.name = "main";
    module.statements = std::move(*expanded);
    input.modules.push_back(std::move(module));
    auto analysed = analyze_project(input, quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
    if (!analysed) return {};
    auto concrete = monomorphize_project(*analysed);
    if (!concrete) return {};
    auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
    if (!bytecode) return {};
    auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(*bytecode, {});
    return result ? std::move(result->output) : std::string();
}

void run_source(benchmark::State& state, std::string_view source, std::string_view expected) {
    for (auto _ : state) {
        const std::string output = compile_and_run(source);
        if (output != expected) {
            state.SkipWithError("unexpected output");
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
}

void BM_VmSquareSumInt(benchmark::State& state) { run_source(state, kSquareSumInt, "999718\n"); }
BENCHMARK(BM_VmSquareSumInt)->Unit(benchmark::kMillisecond);

void BM_VmSquareSumU64(benchmark::State& state) { run_source(state, kSquareSumU64, "999718\n"); }
BENCHMARK(BM_VmSquareSumU64)->Unit(benchmark::kMillisecond);

void BM_VmThreeArgumentCalls(benchmark::State& state) { run_source(state, kThreeArgumentCalls, "9\n"); }
BENCHMARK(BM_VmThreeArgumentCalls)->Unit(benchmark::kMillisecond);

void BM_VmGridUpdate(benchmark::State& state) { run_source(state, kGridUpdate, "655559\n"); }
BENCHMARK(BM_VmGridUpdate)->Unit(benchmark::kMillisecond);

void BM_VmFieldsAndCall(benchmark::State& state) { run_source(state, kFieldsAndCall, "1312495\n"); }
BENCHMARK(BM_VmFieldsAndCall)->Unit(benchmark::kMillisecond);
void BM_VmThreeArgumentFramedCalls(benchmark::State& state) { run_source(state, kThreeArgumentFramedCalls, "9\n"); }
BENCHMARK(BM_VmThreeArgumentFramedCalls)->Unit(benchmark::kMillisecond);

}  // namespace
