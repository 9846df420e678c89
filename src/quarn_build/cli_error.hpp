// The one error of every native command (build, link, assemble, pack-user, check-portable).
//
// A command never prints its own failure: it returns a CliError, and the program's entry prints
// the error's text once on standard error, followed by a line feed, and exits with its status
// (`report`). Below the commands, failures are back-end diagnostics, texts or analysis
// diagnostics; the conversions here turn each into a CliError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_native/mir/diagnostics.hpp"
#include "support/file.hpp"
#include "support/io_error.hpp"

namespace quarn_native::cli {

// Only the kind of an I/O failure is kept; the OS error number and message are dropped.
using quarn_support::IoErrorKind;
using quarn_support::io_error_kind;
using quarn_support::io_error_kind_name;

// Usage of the native commands, shared by quarnc, qrnasm and `quarn build`: eleven lines joined
// by line feeds, no line feed after the last.
extern const std::string_view kUsage;

struct CliError {
    // Exit status 2; printed with the usage text.
    struct Argument {
        std::string message;
        bool operator==(const Argument&) const = default;
    };
    // A file that could not be read.
    struct Input {
        std::filesystem::path path;
        IoErrorKind kind = IoErrorKind::Uncategorized;
        bool operator==(const Input&) const = default;
    };
    // A failure about `path` (the source, an ELF input or the output).
    struct Compile {
        std::filesystem::path path;
        std::string message;
        bool operator==(const Compile&) const = default;
    };
    // A text printed unchanged.
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };
    // A step of writing the output that failed; `path` is the output path as typed.
    struct Output {
        std::string_view action;
        std::filesystem::path path;
        IoErrorKind kind = IoErrorKind::Uncategorized;
        bool operator==(const Output&) const = default;
    };
    // Writing a dump to standard output failed.
    struct Dump {
        IoErrorKind kind = IoErrorKind::Uncategorized;
        bool operator==(const Dump&) const = default;
    };

    // The alternatives' order is the tag order.
    std::variant<Argument, Input, Compile, Message, Output, Dump> value;

    static CliError argument(std::string_view message);

    bool operator==(const CliError&) const = default;
};

// The error's text (no final line feed):
//   Argument  "error[cli]: {message}", a line feed, the usage text
//   Input     "error[input]: could not read '{path}': {kind}"
//   Compile   the message alone when it contains the path's text, else "{path}: {message}"
//   Message   the text unchanged
//   Output    "error[output]: could not {action} '{path}': {kind}"
//   Dump      "error[output]: could not write dump: {kind}"
// Paths are shown with invalid UTF-8 sequences replaced by U+FFFD.
std::string to_string(const CliError& error);

// 2 for Argument, 1 for every other variant.
int exit_status(const CliError& error);

// Prints the error's text and one line feed on `stream`; returns the exit status.
int report(const CliError& error, std::FILE* stream);

// A path as messages take it: its bytes as they are. Where a message quotes it
// (quarn_support::quoted_path), a byte outside UTF-8 is shown as `\xNN`, as every other.
std::string path_text(const std::filesystem::path& path);

// A word of the command line as an argument error quotes it: between single quotes, escaped and
// cut as quarn_support::quoted_text cuts, so that it cannot start a line of its own.
std::string quoted_word(std::string_view word);

// A back-end diagnostic about the source: one without a path gets the source path's text first,
// so that its text form names the file (and the Compile text is then the message alone).
CliError compile_diagnostic(const std::filesystem::path& source,
                            diagnostics::Diagnostic diagnostic);

// A back-end diagnostic taken as it is: its text form becomes the message of a Compile about the
// source, which then prints as "{source}: {text}" unless the text names the source already.
CliError compile_diagnostic_without_path(const std::filesystem::path& source,
                                         const diagnostics::Diagnostic& diagnostic);

// A failure that a pipeline reports as text. The text is shown as it is: a stage that names the
// program's merged symbols maps them to the names as written where it makes its text, once.
CliError compile_text(const std::filesystem::path& source, std::string text);

// An input file that could not be read (`error` of kind Io or NotRegular): a directory reads as
// such; a FIFO, device or socket is not an input at all.
CliError input_read_error(const std::filesystem::path& path, const quarn_support::ReadFileError& error);

// The text forms ("CODE at line:column: message") of analysis diagnostics, in order, joined by
// line feeds, no line feed after the last; an empty list gives empty text. Merged names in the
// messages read as written. A long list stops after the first ones with a line counting the rest
// (quarn_hir::diagnostics_report).
std::string render_hir_diagnostics(const quarn_hir::Diagnostics& diagnostics);

// Where the modules of a merged project came from: merging moves module n's lines to
// n * 1,000,000 + line, so a merged position names both its module and its own line.
struct ModuleLocations {
    // The path text of each module, indexed by module id.
    std::vector<std::string> paths;
    std::uint32_t root = 0;
};

// As above, with every position given in its own module: the line is the line of the module's
// own file, and a fault outside the root module names that module's path
// ("CODE at path:line:column: message"). A position that belongs to no module (beyond the known
// modules, or a module's line 0) is shown as it is. Merged names in the message read as written.
std::string render_hir_diagnostics(const quarn_hir::Diagnostics& diagnostics,
                                   const ModuleLocations& modules);

// The path text a report names a module other than the root by: relative to the current
// directory when the root `source` was given relative, else the module's absolute path.
std::string module_path_text(const std::filesystem::path& source, const std::filesystem::path& module);

// The locations of the project rooted at `source` whose modules' canonical paths are `paths`
// (in ModuleId order), each named by module_path_text.
ModuleLocations module_locations(const std::filesystem::path& source, const std::vector<std::filesystem::path>& paths,
                                  std::uint32_t root);

// A merged position as a message writes it (quarn_hir::project::position_in_message), counted in
// its own module's file and with the module named when it is not the root: "path:L:C", or for
// generated code "G:C of the code generated at path:B:1". A position in no known module is written
// as position_in_message writes it.
std::string position_text(quarn_ast::Span merged, const ModuleLocations& modules);

// A failure of one diagnostic after analysis (monomorphisation, the profile gate): "{code}: {message}",
// or "{code} at {path}:{line}:{column}: {message}" when its position lies in a module other than
// the root. The position 1:1 is no position. Merged names in the message read as written.
std::string render_stage_diagnostic(const quarn_hir::Diagnostic& diagnostic, const ModuleLocations& modules);

// The failure of loading the project rooted at `source`: where it lies in a module other than the
// root, "CODE at path:line:column: message" with that module's path (module_path_text); else as
// render_hir_diagnostics.
std::string render_load_failure(const std::filesystem::path& source, const quarn_hir::source::LoadFailure& failure);

}  // namespace quarn_native::cli
