// Analysis foundations on their hot paths: typed integer arithmetic as the engines call it, and
// interning of canonical types.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace {

using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::TypeId;
using quarn_hir::integer_semantics::IntegerOp;
using quarn_hir::integer_semantics::IntegerValue;

// One typed operation per iteration over a rotating mix of operations and kinds.
void BM_IntegerBinary(benchmark::State& state) {
    const quarn_hir::TargetDataLayout layout = quarn_hir::kHostedDataLayout;
    const IntegerType kinds[] = {IntegerType::I32, IntegerType::U8, IntegerType::I64, IntegerType::Usize};
    std::uint64_t acc = 12345;
    std::uint32_t i = 0;
    for (auto _ : state) {
        const IntegerType kind = kinds[i & 3];
        const auto op = static_cast<IntegerOp>(i % 10);
        const auto result = IntegerValue::binary(acc, kind, op, (i & 15) + 1, kind, layout);
        acc = result ? result->bits ^ i : acc + 1;
        ++i;
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntegerBinary);

// Interning a stream of types of which most are already in the table, as the analyser does.
void BM_InternMostlyKnown(benchmark::State& state) {
    const auto distinct = static_cast<std::uint32_t>(state.range(0));
    quarn_hir::Interner interner;
    interner.intern(CanonicalType::Unit{});
    for (std::uint32_t n = 0; n < distinct; ++n) {
        interner.intern(CanonicalType::Struct{quarn_hir::SymbolId{n}, {TypeId{0}, TypeId{n % 7}}});
    }
    std::uint32_t n = 0;
    for (auto _ : state) {
        const TypeId id =
            interner.intern(CanonicalType::Struct{quarn_hir::SymbolId{n % distinct}, {TypeId{0}, TypeId{(n % distinct) % 7}}});
        benchmark::DoNotOptimize(id);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InternMostlyKnown)->Arg(64)->Arg(65536);

}  // namespace
