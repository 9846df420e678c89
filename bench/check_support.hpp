// What `quarn check` does to a source file in this process (load, analyse, monomorphise), for
// the benchmarks that measure it or run its result.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/source.hpp"

namespace quarn_bench {

// The concrete project of the program rooted at `root`; nothing when a step fails (the benchmark
// is then marked with its message).
inline std::optional<quarn_hir::executable::ConcreteHirProject> checked(benchmark::State& state,
                                                                      const std::filesystem::path& root) {
    auto loaded = quarn_hir::source::load_source_project(root);
    if (!loaded) {
        state.SkipWithError(loaded.error().front().message.c_str());
        return std::nullopt;
    }
    auto canonical =
        quarn_hir::executable::analyze_project(*loaded, quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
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

}  // namespace quarn_bench
