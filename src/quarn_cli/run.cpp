// Checking a source program: load its modules, merge them and analyse the result.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarn_cli/commands.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/modules/project.hpp"
#include "quarn_hir/modules/source.hpp"

namespace quarn {

std::optional<quarn_hir::HirProgram> checked_program(const std::string& path, quarn_hir::Profile profile) {
    // The root file's text serves only to draw diagnostics; the loader reports a file it cannot read.
    auto text = read_source_file(path);
    const std::string source = text ? std::move(*text) : std::string();

    // Every module of the project, read, parsed and expanded.
    auto loaded = quarn_hir::source::load_source_project(std::filesystem::path(path));
    if (!loaded) {
        print_hir_diagnostics(path, source, loaded.error());
        return std::nullopt;
    }
    // One flat program with merged names.
    auto merged = quarn_hir::project::resolve_project_ast(*loaded);
    if (!merged) {
        print_hir_diagnostics(path, source, merged.error());
        return std::nullopt;
    }
    // The checked program under the hosted data layout.
    auto checked = quarn_hir::analyze(merged->program, profile, quarn_hir::kHostedDataLayout);
    if (!checked) {
        print_hir_diagnostics(path, source, checked.error());
        return std::nullopt;
    }
    return std::move(*checked);
}

int cmd_check(const std::string& path) {
    if (!checked_program(path, quarn_hir::Profile::Hosted)) return 1;
    const std::string line = "\x1b[1;32mok\x1b[0m: no type errors found in `" + path + "`\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace quarn
