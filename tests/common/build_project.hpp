// Test support for the native build: source files of a project in a fresh temporary directory,
// and the project's analysed, concrete and lowered forms as the i686 pipelines make them (the real
// loader, which runs the front-end program beside the test program).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

#include "quarn_hir/executable/project.hpp"
#include "tests/common/temp_dir.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_native/lower/lower.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace build_test {

namespace fs = std::filesystem;

using test_support::TempDir;
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A project in its three forms: analysed, monomorphised and lowered once for the whole program.
struct AnalysedProject {
    quarn_hir::executable::CanonicalHirProject canonical;
    quarn_hir::executable::ConcreteHirProject concrete;
    quarn_native::native_mir::NativeMirProject native;
};

inline std::string diagnostics_text(const quarn_hir::Diagnostics& diagnostics) {
    std::string text;
    for (const auto& d : diagnostics) text += quarn_hir::to_string(d) + "\n";
    return text;
}

// The project rooted at `root`, for the i686 kernel profile and layout unless told otherwise.
inline std::expected<AnalysedProject, std::string> analyse(
    const fs::path& root, quarn_hir::Profile profile = quarn_hir::Profile::I686None,
    quarn_hir::TargetDataLayout layout = quarn_hir::TargetDataLayout{4, 4, 4, 4}) {
    auto loaded = quarn_hir::source::load_source_project(root);
    if (!loaded) return std::unexpected("load: " + diagnostics_text(loaded.error()));
    auto canonical = quarn_hir::executable::analyze_project(*loaded, profile, layout);
    if (!canonical) return std::unexpected("analysis: " + diagnostics_text(canonical.error()));
    auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
    if (!concrete) return std::unexpected("monomorphisation: " + quarn_hir::to_string(concrete.error()));
    auto native = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(concrete->program,
                                                                                            concrete->symbol_names);
    if (!native) return std::unexpected("lowering: " + native.error().code + ": " + native.error().message);
    return AnalysedProject{std::move(*canonical), std::move(*concrete), std::move(*native)};
}

}  // namespace build_test
