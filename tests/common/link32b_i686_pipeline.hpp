// Quarn source text to one canonical i686 object in this process, for the i686 linker's tests:
// analysis for the I686None (kernel) or I686User profile with the 4/4/4/4 data layout,
// monomorphisation, the profile check, lowering (C functions under their names in their module),
// and selection at O1 into an ELF32 object. User programs carry the "__quarn_profile:user" marker
// unless asked not to.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_codegen/i686/object_driver.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_native/lower/lower.hpp"
#include "tests/common/pipeline.hpp"

namespace link32b_test {

enum class ProgramKind : std::uint8_t { Kernel, User };

struct CompileOptions {
    bool profile_marker = true;  // user programs only
};

// The object bytes of `source`, or a text naming the step that failed.
inline std::expected<std::vector<std::uint8_t>, std::string> compile_i686_object(std::string_view source,
                                                                                 ProgramKind kind,
                                                                                 CompileOptions options = {}) {
    const quarn_hir::Profile profile =
        kind == ProgramKind::Kernel ? quarn_hir::Profile::I686None : quarn_hir::Profile::I686User;
    auto project = quarn_test::concrete_project_of(source, "main.qrn", profile, quarn_hir::TargetDataLayout{4, 4, 4, 4});
    if (!project) return std::unexpected("analysis failed:\n" + quarn_test::diagnostics_text(project.error()));
    if (auto valid = quarn_hir::executable::validate_project_profile(*project, profile); !valid) {
        return std::unexpected("profile check failed: " + quarn_hir::to_string(valid.error()));
    }
    // C functions link under the name they have in their module.
    auto native =
        quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(project->program, project->symbol_names);
    if (!native) return std::unexpected("lowering failed: " + native.error().code + ": " + native.error().message);
    std::vector<std::string> markers;
    if (kind == ProgramKind::User && options.profile_marker) markers.push_back("__quarn_profile:user");
    auto object = quarn_native::native_select_i686::select_project_object_with_metadata_and_locals(
        *native, quarn_native::native_mir::NativeOptimizationLevel::O1, markers, {});
    if (!object) return std::unexpected("selection failed: " + object.error().code + ": " + object.error().message);
    return std::move(object->object);
}

}  // namespace link32b_test
