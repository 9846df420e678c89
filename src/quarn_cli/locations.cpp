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
    return quarn_hir::project::module_display_path(absolute.lexically_normal(), *user_directory());
}

namespace {

// A module other than the root, as drawings show it.
ModuleSource module_source(const std::string& root_path, const fs::path& canonical) {
    ModuleSource module;
    module.path = quarn_hir::project::module_display_path(canonical, module_base(fs::path(root_path).is_relative()));
    if (auto text = read_source_file(canonical.string())) module.text = std::move(*text);
    return module;
}

}  // namespace

ProjectSources project_sources(const std::string& root_path) {
    ProjectSources sources;
    sources.root_path = shown_path(root_path);
    if (auto text = read_source_file(root_path)) sources.root_text = std::move(*text);
    auto paths = quarn_hir::source::load_source_project_paths(fs::path(root_path));
    if (!paths) return sources;
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(root_path), error);
    for (const fs::path& path : *paths) {
        if (!error && path == root) {
            sources.modules.push_back(ModuleSource{sources.root_path, sources.root_text});
        } else {
            sources.modules.push_back(module_source(root_path, path));
        }
    }
    return sources;
}

void print_load_failure(const std::string& root_path, const quarn_hir::source::LoadFailure& failure) {
    if (failure.module) {
        const ModuleSource module = module_source(root_path, *failure.module);
        print_hir_diagnostics(module.path, module.text, failure.diagnostics);
        return;
    }
    // The root's text, read again only to draw against; empty when it cannot be read (the
    // failure says why).
    auto text = read_source_file(root_path);
    print_hir_diagnostics(shown_path(root_path), text ? *text : std::string(), failure.diagnostics);
}

DrawnPosition locate(const ProjectSources& sources, std::uint64_t merged_line) {
    if (const auto split = quarn_hir::project::split_module_line(merged_line, sources.modules.size())) {
        const ModuleSource& module = sources.modules[split->module];
        return DrawnPosition{module.path, module.text, split->line};
    }
    return DrawnPosition{sources.root_path, sources.root_text, merged_line};
}

void print_project_error(const ProjectSources& sources, std::string_view kind, std::string_view message,
                         std::uint64_t line, std::uint64_t column) {
    const DrawnPosition at = locate(sources, line);
    print_error(kind, quarn_hir::project::names_as_written(message), at.line, column, at.path, at.text);
}

void print_project_diagnostics(const ProjectSources& sources, const std::vector<quarn_hir::Diagnostic>& diagnostics) {
    print_diagnostics(diagnostics, [&sources](const quarn_hir::Diagnostic& d) {
        print_project_error(sources, d.code, d.message, d.span.line, d.span.col);
    });
}

}  // namespace quarn
