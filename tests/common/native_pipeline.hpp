// Quarn source text through the native back end in this process, for the back end's tests.
//
// i686: analysis for the I686None (kernel) or I686User profile with the 4/4/4/4 data layout,
// monomorphisation, the profile check, lowering (C functions under their names in their module),
// and selection at O1 into an ELF32 object. User programs carry the "__quarn_profile:user" marker
// unless asked not to.
//
// x86-64: analysis for an x86-64 profile with the 8-byte data layout, monomorphisation, the
// profile check, native lowering, then the object driver; the object is linked by ld.lld behind a
// start stub from the GNU assembler and run on this machine. The start stub calls `main` and
// exits with its result:
//     _start: call main; mov %rax, %rdi; mov $60, %eax; syscall
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_codegen/i686/object_driver.hpp"
#include "quarn_codegen/x86_64/driver.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_native/lower/lower.hpp"
#include "quarn_native/mir/target.hpp"
#include "tests/common/native_tools.hpp"
#include "tests/common/pipeline.hpp"

namespace native_pipeline {

// i686 objects.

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

// x86-64 programs on this machine.

namespace nm = quarn_native::native_mir;

inline constexpr std::string_view kLinuxStartStub = R"(    .text
    .globl _start
_start:
    call main
    mov %rax, %rdi
    mov $60, %eax
    syscall
)";

// The native program of `source` for `profile` (8-byte layout); the C functions named in `c_names`
// link under their own names. A failure is one text naming the stage.
inline std::expected<nm::NativeMirProject, std::string> x86_64_native_program_of(
    std::string_view source, quarn_hir::Profile profile = quarn_hir::Profile::X86_64Linux,
    const std::set<std::string>& c_names = {}) {
    auto project = quarn_test::concrete_project_of(source, "main.qrn", profile, quarn_hir::TargetDataLayout{8, 8, 8, 8});
    if (!project) return std::unexpected("analysis failed:\n" + quarn_test::diagnostics_text(project.error()));
    if (auto checked = quarn_hir::executable::validate_project_profile(*project, profile); !checked) {
        return std::unexpected("profile check failed: " + checked.error().code + ": " + checked.error().message);
    }
    std::map<quarn_hir::SymbolId, std::string> link_names;
    for (const auto& definition : project->program.program.functions) {
        if (c_names.contains(definition.name)) link_names.emplace(definition.symbol, definition.name);
    }
    auto native = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(project->program, link_names);
    if (!native) return std::unexpected("lowering failed: " + native.error().code + ": " + native.error().message);
    return std::move(*native);
}

// What a linked program did: its exit status and standard output, and readelf's complaints
// about the object (empty when it read the object cleanly).
struct LinuxRun {
    quarn_support::ExitStatus status;
    std::string out;
    std::string readelf_complaints;
};

// The object of `program` at `level`, read by `readelf -a`, linked by `ld.lld -static -e _start`
// with the start stub, and run.
inline std::expected<LinuxRun, std::string> run_linux_program(const nm::NativeMirProject& program,
                                                             nm::NativeOptimizationLevel level, std::string_view stem) {
    const auto target = quarn_native::target::parse_target("x86_64-quarn-linux");
    auto object = quarn_native::native_select_x86_64::select_project_object(program, *target, level);
    if (!object) return std::unexpected("selection failed: " + object.error().code + ": " + object.error().message);

    // The directory goes on every path out.
    const quarn_test::native::ScratchDirectory scratch(stem);
    const auto& dir = scratch.path;
    const auto write = [](const std::filesystem::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    };
    const std::string object_bytes(object->object.begin(), object->object.end());
    if (!write(dir / "main.o", object_bytes) || !write(dir / "start.s", kLinuxStartStub)) {
        return std::unexpected("could not write into " + dir.string());
    }
    LinuxRun run;
    auto readelf = quarn_test::native::run_tool("readelf", "binutils", {"-a", "-W", (dir / "main.o").string()});
    if (!readelf) return std::unexpected(readelf.error());
    if (!readelf->status.success() || !readelf->err.empty()) run.readelf_complaints = readelf->err + readelf->status.text();
    for (std::string_view word : {"arning", "rror"}) {
        if (readelf->out.find(word) != std::string::npos) run.readelf_complaints += readelf->out;
    }

    auto as = quarn_test::native::run_tool("as", "binutils", {"--64", "-o", (dir / "start.o").string(), (dir / "start.s").string()});
    if (!as) return std::unexpected(as.error());
    if (!as->status.success()) return std::unexpected("as failed: " + as->err);
    auto ld = quarn_test::native::run_tool("ld.lld", "lld", {"-static", "-e", "_start", "-o", (dir / "program").string(),
                                                (dir / "start.o").string(), (dir / "main.o").string()});
    if (!ld) return std::unexpected(ld.error());
    if (!ld->status.success()) return std::unexpected("ld.lld failed: " + ld->err);
    auto ran = quarn_test::native::run_program(dir / "program", {});
    if (!ran) return std::unexpected(ran.error());
    run.status = ran->status;
    run.out = std::move(ran->out);
    return run;
}

}  // namespace native_pipeline
