// What `quarn check` does to a program whose one expression has very many operands: a list
// literal, an array literal, a list literal whose last element leaves by `?` (so that every
// element before it is followed by one), each of 16,384, 65,536 and 262,144 elements, and a call
// of 1,000 and 4,000 arguments. Building each operand asks whether a later operand holds a `?`;
// the cost should grow with the operands, not with their square: at most about twice as much
// per doubling (the sizes step by four: at most about 4.8 times as much per step). The figure is
// the CPU time of this process; the front-end child process that tokenises the file is not in it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check_support.hpp"

namespace {

namespace fs = std::filesystem;

// `count` copies of `item` joined by ", ".
std::string repeated(std::string_view item, std::int64_t count) {
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * (item.size() + 2));
    for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += item;
    }
    return out;
}

std::string list_literal(std::int64_t count) {
    return "let flags: list[bool] = [" + repeated("true", count) + "]\nprint(len(flags))\n";
}

std::string array_literal(std::int64_t count) {
    return "fn first() -> i64:\n    let xs: array[i64, " + std::to_string(count) + "] = [" + repeated("7", count) +
           "]\n    return xs[0]\n\nprint(first())\n";
}

// The elements before the last are followed by a `?`; a type with a drop function makes the
// builder look at each of them as it would at a value to keep owned until the `?` has passed.
std::string literal_before_try(std::int64_t count) {
    return "struct R:\n    id: int\n\ndrop fn rel(r: borrow mut R):\n    r.id = 0\n\n"
           "fn fails(fail: bool) -> Result[int, int]:\n    if fail:\n        return Result[int, int].Err(1)\n"
           "    return Result[int, int].Ok(2)\n\n"
           "fn build(fail: bool) -> Result[int, int]:\n    let xs: list[int] = [" +
           repeated("1", count - 1) + ", fails(fail)?]\n    return Result[int, int].Ok(len(xs))\n\nprint(build(false))\n";
}

std::string call(std::int64_t count) {
    std::string params;
    std::string args;
    for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) {
            params += ", ";
            args += ", ";
        }
        params += "a" + std::to_string(i) + ": int";
        args += std::to_string(i);
    }
    return "fn f(" + params + ") -> int:\n    return a0\n\nprint(f(" + args + "))\n";
}

void check(benchmark::State& state, std::string (*program)(std::int64_t)) {
    const quarn_bench::TemporaryFolder folder("quarn-literal-scale");
    const fs::path root = folder.path() / "main.qrn";
    std::ofstream(root) << program(state.range(0));
    for (auto _ : state) {
        auto concrete = quarn_bench::checked(state, root);
        if (!concrete) break;
        benchmark::DoNotOptimize(concrete->program);
    }
    state.counters["operands"] = static_cast<double>(state.range(0));
}

void BM_CheckListLiteral(benchmark::State& state) { check(state, list_literal); }
void BM_CheckArrayLiteral(benchmark::State& state) { check(state, array_literal); }
void BM_CheckListLiteralBeforeTry(benchmark::State& state) { check(state, literal_before_try); }
void BM_CheckCallArguments(benchmark::State& state) { check(state, call); }

BENCHMARK(BM_CheckListLiteral)->Arg(16384)->Arg(65536)->Arg(262144)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckArrayLiteral)->Arg(16384)->Arg(65536)->Arg(262144)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckListLiteralBeforeTry)->Arg(16384)->Arg(65536)->Arg(262144)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCallArguments)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
