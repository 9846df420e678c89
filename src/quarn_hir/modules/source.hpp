// The source project loader: turns one root source file into a loaded project, the root module
// and every local module it imports, directly or indirectly, each read, tokenised, parsed and
// comptime-expanded exactly once and numbered in path order.
//
// This is the only place where the files of a project are found and read. It enforces the
// module graph's limits (cycles, module count, file size, line count) and turns import texts
// into file paths. Every failure is a list holding exactly one diagnostic; the first failure
// ends the load and nothing of it survives.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/project.hpp"

namespace quarn_hir::source {

// Largest accepted module file; one byte more is refused.
inline constexpr std::size_t kMaxModuleBytes = 4194304;
// A module may begin to load only while fewer than this many modules have finished loading.
inline constexpr std::size_t kMaxModules = 256;
// Largest accepted number of lines of one module. Merging adds module id * 1,000,000 to every
// line, so a module with 1,000,000 lines or more would overlap the next module's positions.
inline constexpr std::uint64_t kMaxModuleLines = 999999;

// One resolved local import of a module.
struct PendingImport {
    std::string alias;
    std::filesystem::path path;  // canonical path of the imported file
};

// One loaded module before numbering.
struct PendingModule {
    std::string name;
    std::vector<quarn_ast::Stmt> statements;  // after comptime expansion
    std::vector<PendingImport> imports;       // sorted by alias, then by path order
};

// One import statement met by collect_imports, borrowed from the statements it was found in.
struct ImportSite {
    std::string_view text;
    std::string_view alias;
    quarn_ast::Span span;
};

// Path order: component by component, each name compared by its bytes; a path that is a prefix
// of another sorts first. So /p/a/b.qrn sorts before /p/a-b.qrn.
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

struct PathLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
        return compare_paths(a, b) < 0;
    }
};

// Loads the project whose root file is `path`.
std::expected<executable::ProjectInput, Diagnostics> load_source_project(
    const std::filesystem::path& path);

// A failed load as a report draws it: the one diagnostic, and the canonical path of the module
// file other than the root's that its position lies in (a lexical, syntax or comptime error of
// that module, or a fault of one of its imports). Absent for a fault of the root's own text and
// for one without a position in any text (a cycle, a limit, a file that cannot be read).
struct LoadFailure {
    Diagnostics diagnostics;
    std::optional<std::filesystem::path> module;
};

// load_source_project, telling which module file a failure lies in.
std::expected<executable::ProjectInput, LoadFailure> load_source_project_located(
    const std::filesystem::path& path);

// The canonical paths of every module of the project rooted at `path`, in path order.
std::expected<std::vector<std::filesystem::path>, Diagnostics> load_source_project_paths(
    const std::filesystem::path& path);

// The files of the project rooted at `path`, for drawing its errors: every module's canonical path
// in path order; or, when the load fails, the imported module whose own lines the load's
// diagnostic counts in (a `comptime` failure of that module), nothing when it counts in the root.
struct ProjectFiles {
    std::vector<std::filesystem::path> paths;  // empty when the load fails
    std::optional<std::filesystem::path> failed_module;
};
ProjectFiles load_source_project_files(const std::filesystem::path& path);

// The canonical paths of every module of a project whose root was parsed already, in path order;
// the root's path is formed as load_source_project_from_program forms it.
std::expected<std::vector<std::filesystem::path>, Diagnostics> load_source_project_paths_from_program(
    const std::filesystem::path& path, quarn_ast::Program program);

// Loads a project whose root was parsed already (its text never was a file). A relative `path`
// is joined to the current directory; the root path is neither canonicalised nor checked.
std::expected<executable::ProjectInput, Diagnostics> load_source_project_from_program(
    const std::filesystem::path& path, quarn_ast::Program program);

// A loaded project with the canonical path of each module, in ModuleId order.
struct LoadedProject {
    executable::ProjectInput input;
    std::vector<std::filesystem::path> paths;
};

// load_source_project_located together with the modules' paths, from one load.
std::expected<LoadedProject, LoadFailure> load_source_project_with_paths(const std::filesystem::path& path);

// load_source_project_from_program together with the modules' paths, from one load; a failure
// tells which module file it lies in, as load_source_project_located does.
std::expected<LoadedProject, LoadFailure> load_source_project_with_paths_from_program(
    const std::filesystem::path& path, quarn_ast::Program program);

// The canonical absolute form of `path`, which must name a regular file; failures are reported
// at the given position.
std::expected<std::filesystem::path, Diagnostics> canonical_file(const std::filesystem::path& path,
                                                                  std::uint64_t line,
                                                                  std::uint64_t column);

// Every import statement of `statements`, in source order, including those inside function
// bodies, branches, loops, defer bodies and match arms (but not inside closures or nested
// comptime blocks).
std::vector<ImportSite> collect_imports(const std::vector<quarn_ast::Stmt>& statements);

// The path's bytes with every backslash replaced by a forward slash, then quoted as a path
// (quarn_support::quoted_path: control characters and bytes outside UTF-8 escaped as `\xNN`, a
// long path cut in the middle): the form every message uses.
std::string display(const std::filesystem::path& path);

// The name of the kind of an operating-system failure ("NotFound", "PermissionDenied", ...).
std::string_view error_kind_name(std::error_code error);

}  // namespace quarn_hir::source
