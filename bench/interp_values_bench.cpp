// Tree-interpreter values on their hot paths: copying and dropping values, the operators as the
// evaluator calls them, and the text form of a list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn_interp/concrete/arithmetic.hpp"
#include "quarn_interp/concrete/value.hpp"

namespace {

using quarn_ast::BinOp;
using quarn_ast::Span;
using quarn_hir::IntegerType;
using quarn_hir::kHostedDataLayout;
using quarn_interp::make_cell;
using quarn_interp::concrete::binary;
using quarn_interp::concrete::CloneMemo;
using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteValue;

ConcreteValue int_list(std::int64_t length) {
    std::vector<ConcreteCellRef> cells;
    for (std::int64_t i = 0; i < length; ++i) cells.push_back(make_cell(ConcreteValue::make_int(i)));
    return ConcreteValue::make_list(std::move(cells));
}

// Copy and drop of a list value of state.range(0) elements (a `Copy` read of a list local): one
// count up and down, whatever the length.
void BM_ListValueCopyDrop(benchmark::State& state) {
    const ConcreteValue list = int_list(state.range(0));
    for (auto _ : state) {
        ConcreteValue copy = list;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ListValueCopyDrop)->Arg(4)->Arg(1024);

// Copy and drop of an integer value, for comparison: no call, no count.
void BM_IntValueCopyDrop(benchmark::State& state) {
    const ConcreteValue value = ConcreteValue::make_int(42);
    for (auto _ : state) {
        ConcreteValue copy = value;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_IntValueCopyDrop);

// Making a list of state.range(0) fresh cells and dropping it (a list literal), per element.
void BM_ListValueMakeDrop(benchmark::State& state) {
    const std::int64_t length = state.range(0);
    for (auto _ : state) {
        ConcreteValue list = int_list(length);
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * length);
}
BENCHMARK(BM_ListValueMakeDrop)->Arg(16)->Arg(1024);

// Deep copy of a list of state.range(0) integers, per element (memo included).
void BM_ListValueDeepCopy(benchmark::State& state) {
    const ConcreteValue list = int_list(state.range(0));
    for (auto _ : state) {
        CloneMemo memo;
        ConcreteValue copy = quarn_interp::concrete::clone_value(list, memo);
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListValueDeepCopy)->Arg(1024);

// `binary` on typed integers as the evaluator calls it: a dependent chain of i32 additions,
// multiplications and comparisons through IntegerValue::binary.
void BM_BinaryTyped(benchmark::State& state) {
    const Span at{1, 1};
    ConcreteValue acc = ConcreteValue::make_int(1);
    std::int64_t i = 0;
    for (auto _ : state) {
        auto sum = binary(acc, BinOp::Add, ConcreteValue::make_int(i), IntegerType::I32, kHostedDataLayout, at);
        auto product = binary(std::move(*sum), BinOp::Mul, ConcreteValue::make_int(3), IntegerType::I32,
                              kHostedDataLayout, at);
        auto less = binary(*product, BinOp::Lt, ConcreteValue::make_int(1000), IntegerType::I32, kHostedDataLayout, at);
        benchmark::DoNotOptimize(less);
        acc = std::move(*product);
        ++i;
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_BinaryTyped);

// The same chain on the plain `int` type (checked 64-bit arithmetic), kept inside the range.
void BM_BinaryLegacy(benchmark::State& state) {
    const Span at{1, 1};
    ConcreteValue acc = ConcreteValue::make_int(1);
    std::int64_t i = 0;
    for (auto _ : state) {
        auto sum = binary(acc, BinOp::Add, ConcreteValue::make_int(i & 1023), IntegerType::LegacyInt,
                          kHostedDataLayout, at);
        auto rest = binary(std::move(*sum), BinOp::Rem, ConcreteValue::make_int(1'000'003), IntegerType::LegacyInt,
                           kHostedDataLayout, at);
        auto less = binary(*rest, BinOp::Lt, ConcreteValue::make_int(1000), IntegerType::LegacyInt,
                           kHostedDataLayout, at);
        benchmark::DoNotOptimize(less);
        acc = std::move(*rest);
        ++i;
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_BinaryLegacy);

// Float arithmetic of the untyped `float` type.
void BM_BinaryFloat(benchmark::State& state) {
    const Span at{1, 1};
    ConcreteValue acc = ConcreteValue::make_float(1.0);
    for (auto _ : state) {
        auto product = binary(acc, BinOp::Mul, ConcreteValue::make_float(1.0000001), std::nullopt,
                              kHostedDataLayout, at);
        auto sum = binary(std::move(*product), BinOp::Add, ConcreteValue::make_float(0.5), std::nullopt,
                          kHostedDataLayout, at);
        acc = std::move(*sum);
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BinaryFloat);

// The text form of a list of 1024 integers (print of a list).
void BM_DisplayIntList(benchmark::State& state) {
    const ConcreteValue list = int_list(1024);
    std::string out;
    for (auto _ : state) {
        out.clear();
        quarn_interp::concrete::append_display(out, list);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_DisplayIntList);

}  // namespace
