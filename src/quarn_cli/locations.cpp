/*
 * Turns positions in a project's merged source back into a file, a line and the text to draw an
 * error against. project_sources loads the project's files into a table, locate picks the entry
 * for a merged position, and the print functions hand the result on to the report code. The
 * directory set through show_paths_from is shared by the whole process and read while the table is
 * built, so it must be set before that.
 */
#include "quarn_cli/locations.hpp"

#include <filesystem>
#include <system_error>

#include "quarn_cli/report.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_hir/modules/source.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// The directory the user works in, when it is not the current one.
std::optional<fs::path>& user_directory() {
    static std::optional<fs::path> directory;
    return directory;
}

// The directory every module but the root is shown relative to; empty for absolute paths.
fs::path module_base(bool relative_root) {
    // The set directory wins even over an absolute root path. If the current directory cannot be
    // read, the base is empty and drawing goes on, since only the look of the paths depends on it.
    if (user_directory()) return *user_directory();
    if (!relative_root) return {};
    std::error_code error;
    fs::path current = fs::current_path(error);
    return error ? fs::path() : current;
}

}  // namespace

void show_paths_from(fs::path directory) { user_directory() = std::move(directory); }

std::string shown_path(const std::string& path) {
    if (!user_directory()) return path;
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) return path;
    // Normalising works on the text of the path alone: `/p/./src/a.qrn` becomes `/p/src/a.qrn`
    // without a look at the disk, and symbolic links stay as they are.
    return quarn_hir::project::module_display_path(absolute.lexically_normal(), *user_directory());
}

ProjectSources project_sources(const std::string& root_path) {
    ProjectSources sources;
    sources.root_path = shown_path(root_path);
    // A failed read leaves the text empty, and the table is still built.
    if (auto text = read_source_file(root_path)) sources.root_text = std::move(*text);
    const fs::path base = module_base(fs::path(root_path).is_relative());
    const auto module_source = [&base](const fs::path& path) {
        ModuleSource module;
        module.path = quarn_hir::project::module_display_path(path, base);
        if (auto text = read_source_file(path.string())) module.text = std::move(*text);
        return module;
    };
    auto files = quarn_hir::source::load_source_project_files(fs::path(root_path));
    if (files.failed_module) sources.failed_module = module_source(*files.failed_module);
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(root_path), error);
    for (const fs::path& path : files.paths) {
        // The root is also among the loaded files; its entry reuses the path as shown and the text
        // already read. If the canonical path could not be had, no file counts as the root and
        // each goes through module_source.
        if (!error && path == root) {
            sources.modules.push_back(ModuleSource{sources.root_path, sources.root_text});
        } else {
            sources.modules.push_back(module_source(path));
        }
    }
    return sources;
}

// The path and text of the result are views into `sources`, which must outlive it; only the
// message is owned.
DrawnPosition locate(const ProjectSources& sources, quarn_ast::Span merged, std::string_view message) {
    const auto at = quarn_hir::project::source_position(merged, sources.modules.size());
    std::string shown = quarn_hir::project::located_message(quarn_hir::project::names_as_written(message), at);
    if (at.module) {
        // Module ids index this table directly, so project_sources must keep the order of the
        // loaded paths.
        const ModuleSource& module = sources.modules[*at.module];
        return DrawnPosition{module.path, module.text, at.line, at.column, std::move(shown)};
    }
    return DrawnPosition{sources.root_path, sources.root_text, at.line, at.column, std::move(shown)};
}

void print_project_error(const ProjectSources& sources, std::string_view kind, std::string_view message,
                         std::uint64_t line, std::uint64_t column) {
    const DrawnPosition at = locate(sources, quarn_ast::Span{line, column}, message);
    print_error(kind, at.message, at.line, at.column, at.path, at.text);
}

void print_project_diagnostics(const ProjectSources& sources, const std::vector<quarn_hir::Diagnostic>& diagnostics) {
    // A module that failed to load: its own file, its own lines.
    ProjectSources failed;
    // The failed module takes the place of the root, with an empty module table, so its lines are
    // drawn against its own file.
    if (sources.failed_module) {
        failed.root_path = sources.failed_module->path;
        failed.root_text = sources.failed_module->text;
    }
    const ProjectSources& drawn = sources.failed_module ? failed : sources;
    print_diagnostics(diagnostics, [&drawn](const quarn_hir::Diagnostic& d) {
        print_project_error(drawn, d.code, d.message, d.span.line, d.span.col);
    });
}

}  // namespace quarn
