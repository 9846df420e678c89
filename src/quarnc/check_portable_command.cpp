#include "quarnc/check_portable_command.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "quarn_build/output.hpp"
#include "quarn_build/portable.hpp"
#include "quarn_build/source_read.hpp"
#include "quarn_hir/modules/source.hpp"
#include "support/program_entry.hpp"
#include "support/text.hpp"

namespace quarn_native::cli {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<CliError>;

}  // namespace

std::string portable_pass_line(std::uint32_t profiles, std::uint64_t fingerprint) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i, fingerprint >>= 4) hex[static_cast<std::size_t>(i)] = kDigits[fingerprint & 0xf];
    return "QUARN STRICT PORTABLE: PASS profiles=" + std::to_string(profiles) + " interface=" + hex + "\n";
}

std::expected<void, CliError> run_check_portable_args(const std::vector<std::string>& args) {
    if (args.size() != 2) return Fail(CliError::argument("check-portable requires exactly one source path"));
    const fs::path source(args[1]);

    // Readable text first (bounded, never blocking); the loader reads the project itself.
    if (auto readable = pre_read_source(source); !readable) return Fail(readable.error());

    auto project = quarn_hir::source::load_source_project_with_paths(source);
    if (!project) return Fail(compile_text(source, render_load_failure(source, project.error())));

    // Each finding is shown at its module's own line, in the module it lies in.
    auto report = quarn_hir::portable::validate_portable_project(project->input);
    if (!report) {
        const auto modules = module_locations(source, project->paths, static_cast<std::uint32_t>(project->input.root));
        return Fail(compile_text(source, render_hir_diagnostics(report.error(), modules)));
    }

    // The verdict line is the command's one output: lost, it fails the command with its reason;
    // a reader that went away wanted nothing more.
    const std::string line = portable_pass_line(report->profiles, report->fingerprint);
    if (quarn_support::standard_output_was_closed()) return Fail(closed_output("the verdict line"));
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    if (!written || std::fflush(stdout) != 0) {
        const int code = errno != 0 ? errno : EIO;
        if (code == EPIPE) return {};
        return Fail(CliError{CliError::Message{quarn_support::concat(
            "error[output]: could not write the verdict line: ",
            io_error_kind_name(io_error_kind(std::error_code(code, std::generic_category()))))}});
    }
    return {};
}

}  // namespace quarn_native::cli
