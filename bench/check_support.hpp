// What `quarn check` does to a source file in this process (load, analyse, monomorphise), for
// the benchmarks that measure it or run its result; a step that fails marks the benchmark with
// its message and gives nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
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
    // Writes `text` to the file `name` in the folder and gives its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream(file) << text;
        return file;
    }

private:
    std::filesystem::path path_;
};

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
