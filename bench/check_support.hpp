// What `quarn check` does to a source file in this process (load, analyse, monomorphise), for
// the benchmarks that measure it or run its result; a step that fails marks the benchmark with
// its message and gives nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/source.hpp"

namespace quarn_bench {

// Loading: reading, tokenising, parsing and comptime expansion of every module.
inline std::optional<quarn_hir::executable::ProjectInput> loaded(benchmark::State& state,
                                                                 const std::filesystem::path& root) {
    auto loaded = quarn_hir::source::load_source_project(root);
    if (!loaded) {
        state.SkipWithError(loaded.error().front().message.c_str());
        return std::nullopt;
    }
    return std::move(*loaded);
}

// Analysis, the executable form and monomorphisation of a loaded project.
inline std::optional<quarn_hir::executable::ConcreteHirProject> analysed(
    benchmark::State& state, const quarn_hir::executable::ProjectInput& input,
    quarn_hir::Profile profile = quarn_hir::Profile::Hosted,
    const quarn_hir::TargetDataLayout& layout = quarn_hir::kHostedDataLayout) {
    auto canonical = quarn_hir::executable::analyze_project(input, profile, layout);
    if (!canonical) {
        state.SkipWithError(canonical.error().front().message.c_str());
        return std::nullopt;
    }
    auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
    if (!concrete) {
        state.SkipWithError(concrete.error().message.c_str());
        return std::nullopt;
    }
    return std::move(*concrete);
}

// Both, for a hosted run.
inline std::optional<quarn_hir::executable::ConcreteHirProject> checked(benchmark::State& state,
                                                                      const std::filesystem::path& root) {
    auto input = loaded(state, root);
    if (!input) return std::nullopt;
    return analysed(state, *input);
}

}  // namespace quarn_bench
