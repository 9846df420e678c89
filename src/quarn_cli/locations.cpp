#include "quarn_cli/locations.hpp"

#include <filesystem>
#include <system_error>

#include "quarn_cli/report.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_hir/modules/source.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// The path text a module is shown with.
std::string module_path_text(const fs::path& canonical, bool relative_root) {
    if (relative_root) {
        std::error_code error;
        const fs::path current = fs::current_path(error);
        if (!error) {
            const fs::path relative = canonical.lexically_relative(current);
            if (!relative.empty()) return quarn_hir::source::display(relative);
        }
    }
    return quarn_hir::source::display(canonical);
}

}  // namespace

ProjectSources project_sources(const std::string& root_path) {
    ProjectSources sources;
    sources.root_path = root_path;
    if (auto text = read_source_file(root_path)) sources.root_text = std::move(*text);
    auto paths = quarn_hir::source::load_source_project_paths(fs::path(root_path));
    if (!paths) return sources;
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(root_path), error);
    const bool relative_root = fs::path(root_path).is_relative();
    for (const fs::path& path : *paths) {
        ModuleSource module;
        if (!error && path == root) {
            module.path = root_path;
            module.text = sources.root_text;
        } else {
            module.path = module_path_text(path, relative_root);
            if (auto text = read_source_file(path.string())) module.text = std::move(*text);
        }
        sources.modules.push_back(std::move(module));
    }
    return sources;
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
    for (const auto& d : diagnostics) print_project_error(sources, d.code, d.message, d.span.line, d.span.col);
}

}  // namespace quarn
