// Cost of comptime: how fast the evaluator spends its whole fuel (a block that loops until the
// 1000000 steps are used up), how fast pure-function calls run, and what one `emit_source`
// costs end to end (one front-end child process, the parse and the splice).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quarn_hir/modules/comptime.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

// Parses with the in-process reference lexer, so that only the expansion is timed.
std::vector<quarn_ast::Stmt> parse_in_process(const std::string& text) {
    auto tokens = quarn_lexer::tokenize(text);
    if (!tokens) return {};
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) return {};
    return std::move(program->stmts);
}

void BM_ComptimeFuelExhaustion(benchmark::State& state) {
    const auto stmts = parse_in_process(
        "comptime {\n"
        "    let n = 0\n"
        "    let s = \"\"\n"
        "    while true:\n"
        "        n = n + 1\n"
        "        if n % 100 == 0:\n"
        "            s = \"x\" + str(n)\n"
        "}\n");
    bool exhausted = false;
    for (auto _ : state) {
        auto result = quarn_hir::ctfe::expand_comptime_program(stmts);
        exhausted = !result && result.error()[0].code == "E_CTFE_FUEL";
        benchmark::DoNotOptimize(result);
    }
    if (!exhausted) state.SkipWithError("the block did not run out of fuel");
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(quarn_hir::ctfe::kFuelLimit),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ComptimeFuelExhaustion)->Unit(benchmark::kMillisecond);

void BM_ComptimePureFunctionCalls(benchmark::State& state) {
    // fib(20): 21891 calls, none deeper than 21.
    const auto stmts = parse_in_process(
        "comptime {\n"
        "    fn fib(n: int) -> int:\n"
        "        if n < 2:\n"
        "            return n\n"
        "        return fib(n - 1) + fib(n - 2)\n"
        "    let x = fib(20)\n"
        "}\n");
    for (auto _ : state) {
        auto result = quarn_hir::ctfe::expand_comptime_program(stmts);
        if (!result) state.SkipWithError("fib(20) failed");
        benchmark::DoNotOptimize(result);
    }
    state.counters["calls/s"] = benchmark::Counter(21891.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ComptimePureFunctionCalls)->Unit(benchmark::kMillisecond);

void BM_ComptimeEmitSource(benchmark::State& state) {
    // 16 emits, each through one front-end child process (found beside this program); timed by
    // the wall clock, since the work happens in the children.
    const auto stmts = parse_in_process(
        "comptime {\n"
        "    for i in range(0, 16):\n"
        "        emit_source(\"let v\" + str(i) + \" = \" + str(i * i) + \"\\n\")\n"
        "}\n");
    for (auto _ : state) {
        auto result = quarn_hir::ctfe::expand_comptime_program(stmts);
        if (!result || result->size() != 16) {
            state.SkipWithError("expansion failed (is quarn-frontend built beside quarn_bench?)");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["emits/s"] = benchmark::Counter(16.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ComptimeEmitSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
