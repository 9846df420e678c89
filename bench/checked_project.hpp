// What `quarn check` does to a root source file, for the benchmarks that time it: load, analyse,
// monomorphise.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/source.hpp"

namespace quarn_bench {

// A fresh folder under the temporary directory, named after `stem`; removed with the object.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string_view stem) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The checked program of `root`, or nothing when a step fails (the benchmark is then marked with
// its message).
inline std::optional<quarn_hir::executable::ConcreteHirProject> checked_project(benchmark::State& state,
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
