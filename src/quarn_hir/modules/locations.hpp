// Where a merged position came from. Merging moves every line of module n up by n * 1,000,000
// (shift.hpp), and a module has fewer than 1,000,000 lines, so a merged line names both its module
// and the line in that module's own file. Code that a `comptime` block generated stands at its
// block's line, with columns of its own that name the place in the generated text. source_position is the one
// place that turns a position back into a file, line and column: every report goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/module_id.hpp"
#include "quarn_hir/modules/shift.hpp"

namespace quarn_hir::project {

struct ModuleLine {
    ModuleId module = 0;
    std::uint64_t line = 0;  // in the module's own file, from 1
};

// The module and module-relative line of a merged line; nothing when the line belongs to no
// module of a project of `module_count` modules (line 0 of a module, a hand-built position, or a
// module number past the table).
constexpr std::optional<ModuleLine> split_module_line(std::uint64_t merged_line, std::size_t module_count) {
    const std::uint64_t module = merged_line / kModuleLineStride;
    const std::uint64_t line = merged_line % kModuleLineStride;
    if (line == 0 || module >= module_count) return std::nullopt;
    return ModuleLine{static_cast<ModuleId>(module), line};
}

// Where a position stands in the files of a project of `module_count` modules (0 when no module
// table is known: the position then counts in the root file).
struct SourcePosition {
    std::optional<ModuleId> module;  // nothing: counted in the root file as it is
    std::uint64_t line = 0;          // in the module's own file
    std::uint64_t column = 0;
    // For generated code, the place in the generated text; `line` and `column` then name the
    // top-level `comptime` block that generated it.
    std::optional<quarn_ast::Span> generated;
};
SourcePosition source_position(quarn_ast::Span merged, std::size_t module_count);

// A message as a report at `at` shows it: for generated code, followed by where in the generated
// text the error stands. Merged names are left to names_as_written.
std::string located_message(std::string_view message, const SourcePosition& at);

// A merged position written into a message as "L:C" (merged lines as they are); generated code as
// "L:C of the code generated at B:1", its place in the generated text and its block.
std::string position_in_message(quarn_ast::Span merged);

// The path a module file is shown with: relative to `base` (the directory the user works in) when
// one is given and the two share a root, else the canonical path itself; in display form.
std::string module_display_path(const std::filesystem::path& canonical, const std::filesystem::path& base);

// A message text with every merged name shown as the module that declares it writes it: each
// "__quarn_m<digits>_", "__quarn_pub_m<digits>_" and "__quarn_host_m<digits>_" prefix that starts a
// name is removed (a private declaration, a public one that several modules declare, the alias of a
// standard host-module import). Other text is kept. Every report of a message that may hold merged
// names passes through here: drawings, the native build's reports, the REPL and the shell.
std::string names_as_written(std::string_view message);

// The length of the merged prefix ("__quarn_m<digits>_" and the others names_as_written removes)
// that starts a name at `pos` of `text`, or 0. Messages cut the names they quote without it
// (quarn_support::UncountedText), so that a name is cut as the user wrote it.
std::size_t merged_prefix_length(std::string_view text, std::size_t pos);

}  // namespace quarn_hir::project
