// Drawing errors of a project of several modules against the file they belong to: a merged
// position (module n's lines moved up by n * 1,000,000) is turned back into the module's own path,
// line and source text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/diagnostic.hpp"

namespace quarn {

struct ModuleSource {
    std::string path;  // as the user would name it
    std::string text;  // empty when the file cannot be read any more
};

struct ProjectSources {
    std::string root_path;  // the root as given
    std::string root_text;
    std::vector<ModuleSource> modules;  // by module id; empty when the project does not load
    // When the project does not load: the imported module whose lines the load's error counts in.
    std::optional<ModuleSource> failed_module;
};

// Makes every path that drawings show, the root's included, relative to `directory`: the
// directory the user works in when the command itself works elsewhere (a project's command runs in
// the project root, whatever subdirectory the user typed it in).
void show_paths_from(std::filesystem::path directory);

// A path as drawings show it: relative to the directory set by show_paths_from when there is
// one, else as given.
std::string shown_path(const std::string& path);

// The sources of the project rooted at `root_path`, shown as given (or as shown_path shows it).
// Every other module is shown relative to the directory set by show_paths_from, else relative to
// the current directory when the root was given relative, else by its absolute path. Built only
// for drawing: a project that does not load gives no module table.
ProjectSources project_sources(const std::string& root_path);

// The file, line, column and text a merged position is drawn against, and the message drawn
// (quarn_hir::project::located_message). A position that belongs to no module is drawn against the
// root file at the line as it is; generated code at the `comptime` block that generated it.
struct DrawnPosition {
    std::string_view path;
    std::string_view text;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string message;
};
DrawnPosition locate(const ProjectSources& sources, quarn_ast::Span merged, std::string_view message);

// print_error at the module-relative position, with merged names in the message as written.
void print_project_error(const ProjectSources& sources, std::string_view kind, std::string_view message,
                         std::uint64_t line, std::uint64_t column);

// The diagnostics in list order (print_diagnostics), each at its module-relative position (the
// error of an imported module that failed to load in that module's file), its code as the kind.
void print_project_diagnostics(const ProjectSources& sources, const std::vector<quarn_hir::Diagnostic>& diagnostics);

}  // namespace quarn
