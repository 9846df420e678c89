// Test support for the native lowering: a source text analysed for a native profile, monomorphised
// and lowered in this process, and the golden cases of tests/data/native/lower.
//
// Golden convention: a case is a `.qrn` source whose leading comment lines choose the profile and
// the data layout (as in tests/common/hir_support.hpp, so the spans in the dump count those lines
// too); its expected `.mir` file beside it holds the project dump, or the one failure as
// "CODE: message". QUARN_UPDATE_GOLDEN=1 rewrites the expected files instead of comparing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_native/lower/lower.hpp"
#include "tests/common/hir_support.hpp"
#include "tests/common/pipeline.hpp"

namespace quarn_test {

namespace lower = quarn_native::native_mir_lower;
namespace mir = quarn_native::native_mir;

inline quarn_hir::TargetDataLayout data_layout_of(std::uint32_t width) { return {width, width, width, width}; }

// The concrete program of `source` for `profile` and a data layout of `width` bytes; analysis
// failures fail the test (the returned program is then empty).
inline quarn_hir::executable::ConcreteHirProgram concrete_program_of(std::string_view source, quarn_hir::Profile profile,
                                                                     std::uint32_t width) {
    auto project = concrete_project_of(source, "main.qrn", profile, data_layout_of(width));
    if (!project) {
        ADD_FAILURE() << "analysis failed:\n" << diagnostics_text(project.error());
        return {};
    }
    return std::move(project->program);
}

inline std::string error_text(const mir::NativeMirError& error) { return error.code + ": " + error.message; }

// The lowered project of `source`, or its failure as "CODE: message".
inline std::expected<mir::NativeMirProject, std::string> lower_source(
    std::string_view source, quarn_hir::Profile profile, std::uint32_t width,
    const std::map<quarn_hir::SymbolId, std::string>& link_names = {}) {
    const auto program = concrete_program_of(source, profile, width);
    auto project = lower::lower_program_to_native_mir_with_link_names(program, link_names);
    if (!project) return std::unexpected(error_text(project.error()));
    return std::move(*project);
}

// The dump of a lowered source, or its failure text; failures of analysis fail the test.
inline std::string lowered_text(std::string_view source, quarn_hir::Profile profile, std::uint32_t width) {
    auto project = lower_source(source, profile, width);
    if (!project) return project.error() + "\n";
    return project->dump();
}

// The function of `project` named `name`; a missing one fails the test.
inline const mir::NativeMirFunction* function_named(const mir::NativeMirProject& project, std::string_view name) {
    for (const auto& function : project.functions) {
        if (function.name == name) return &function;
    }
    ADD_FAILURE() << "no function named " << name;
    return nullptr;
}

// The debug texts of a block's instructions, each with its span.
inline std::vector<std::string> instruction_texts(const mir::NativeMirBlock& block) {
    std::vector<std::string> texts;
    for (const auto& inst : block.instructions) {
        texts.push_back(mir::debug_text(inst.inst) + " @ " + std::to_string(inst.span.line) + ":" +
                        std::to_string(inst.span.col));
    }
    return texts;
}

// Runs every `.qrn` case of `dir` (relative to the source tree) against its `.mir` file.
inline void run_lowering_cases(const std::filesystem::path& relative_dir) {
    namespace fs = std::filesystem;
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    const std::vector<fs::path> sources = qrn_cases(relative_dir);
    ASSERT_FALSE(sources.empty()) << "no .qrn files in " << relative_dir;
    for (const fs::path& source_path : sources) {
        SCOPED_TRACE(source_path.filename().string());
        const std::string source = read_fixture(source_path);
        const AnalysisSetup setup = setup_from_header(source);
        auto project = concrete_project_of(source, source_path, setup.profile, setup.layout);
        ASSERT_TRUE(project.has_value()) << diagnostics_text(project.error());
        auto lowered = lower::lower_program_to_native_mir_with_link_names(project->program, {});
        const std::string actual = lowered ? lowered->dump() : error_text(lowered.error()) + "\n";
        fs::path expected_path = source_path;
        expected_path.replace_extension(".mir");
        if (update) {
            std::ofstream(expected_path, std::ios::binary) << actual;
            continue;
        }
        ASSERT_TRUE(fs::exists(expected_path)) << expected_path << " is missing (QUARN_UPDATE_GOLDEN=1 writes it)";
        EXPECT_EQ(actual, read_fixture(expected_path));
    }
}

}  // namespace quarn_test
