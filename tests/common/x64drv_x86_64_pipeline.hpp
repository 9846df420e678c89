// Source text to a running x86-64 Linux process, for the x86-64 back end's tests: analysis for an
// x86-64 profile with the 8-byte data layout, monomorphisation, the profile check, native
// lowering, then the object driver; the object is linked by ld.lld behind a start stub from the
// GNU assembler and run on this machine.
//
// The start stub calls `main` and exits with its result:
//     _start: call main; mov %rax, %rdi; mov $60, %eax; syscall
#pragma once

#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_codegen/x86_64/driver.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_native/lower/lower.hpp"
#include "quarn_native/mir/target.hpp"
#include "support/process.hpp"
#include "tests/common/pipeline.hpp"

namespace x64drv_test {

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

// A fresh directory of its own under the temporary directory.
inline std::filesystem::path x86_64_scratch_directory(std::string_view stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

struct ToolResult {
    quarn_support::ExitStatus status;
    std::string out;
    std::string err;
};

// Runs the program at `path` with `args`.
inline std::expected<ToolResult, std::string> run_x86_64_program(const std::filesystem::path& path,
                                                                 std::vector<std::string> args) {
    quarn_support::ProcessSpec spec;
    spec.program = path;
    spec.args = std::move(args);
    spec.stdout_bound = 16u << 20;
    spec.stderr_bound = 1u << 20;
    auto result = quarn_support::run_process(spec);
    if (!result) return std::unexpected("could not run " + path.string() + ": " + result.error().error.message());
    return ToolResult{result->status, std::move(result->out.bytes), std::move(result->err.bytes)};
}

// Runs `program` from PATH; a missing tool is an error naming its Debian package.
inline std::expected<ToolResult, std::string> run_x86_64_tool(std::string_view program, std::string_view package,
                                                              std::vector<std::string> args) {
    auto path = quarn_support::find_program_on_path(program);
    if (!path) {
        return std::unexpected("required tool '" + std::string(program) + "' is not installed (Debian package " +
                               std::string(package) + ", installed by scripts/setup.sh)");
    }
    return run_x86_64_program(*path, std::move(args));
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

    const auto dir = x86_64_scratch_directory(stem);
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
    auto readelf = run_x86_64_tool("readelf", "binutils", {"-a", "-W", (dir / "main.o").string()});
    if (!readelf) return std::unexpected(readelf.error());
    if (!readelf->status.success() || !readelf->err.empty()) run.readelf_complaints = readelf->err + readelf->status.text();
    for (std::string_view word : {"arning", "rror"}) {
        if (readelf->out.find(word) != std::string::npos) run.readelf_complaints += readelf->out;
    }

    auto as = run_x86_64_tool("as", "binutils", {"--64", "-o", (dir / "start.o").string(), (dir / "start.s").string()});
    if (!as) return std::unexpected(as.error());
    if (!as->status.success()) return std::unexpected("as failed: " + as->err);
    auto ld = run_x86_64_tool("ld.lld", "lld", {"-static", "-e", "_start", "-o", (dir / "program").string(),
                                                (dir / "start.o").string(), (dir / "main.o").string()});
    if (!ld) return std::unexpected(ld.error());
    if (!ld->status.success()) return std::unexpected("ld.lld failed: " + ld->err);
    auto ran = run_x86_64_program(dir / "program", {});
    std::filesystem::remove_all(dir);
    if (!ran) return std::unexpected(ran.error());
    run.status = ran->status;
    run.out = std::move(ran->out);
    return run;
}

}  // namespace x64drv_test
