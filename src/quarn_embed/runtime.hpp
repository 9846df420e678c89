// The embedding runtime: source fragments run one after another as if each were appended to one
// growing program. Every fragment is joined to the text of the fragments that succeeded before
// it, and the whole text is tokenised, parsed, expanded, loaded, analysed and monomorphised
// again; only the top-level statements not yet executed then run on the tree interpreter inside
// a kept ConcreteSession, so functions, globals, variables and heap contents stay visible. A
// fragment that fails at any step leaves no trace. The REPL and the shell each own one runtime.
//
// What already ran is remembered by place, not by count: a top-level statement is the statement
// at some index of its module (after comptime expansion), and the accumulated text only grows,
// so the statements of earlier fragments keep their places while a new analysis may number the
// entry, the globals and the top-level variables differently. (A top-level let that a function
// comes to use turns into a mutable static once the function is defined; that static then takes
// over the variable's cell, its current value, rather than running its initialiser again.) The
// values kept are then bound to the new analysis by identity (session_binding.hpp), never by the
// numbers the analysis gives. The work the top-level block does at its end (deferred blocks,
// drops of owned top-level values) runs once, when the session ends, as it runs at the end of a
// file.
//
// Nothing here prints: every failure comes back as a QuarnError, whose text form callers print.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_embed/session_binding.hpp"
#include "quarn_interp/concrete/session.hpp"

namespace quarn_embed {

// A failure of the runtime. The positioned kinds carry the label of the failing source ("<repl>",
// "<shell>", or a file's display form) and a line and column over the accumulated text; an error
// inside an imported module carries that module's path and its own line instead.
struct IoError {
    std::filesystem::path path;
    std::string msg;
};
struct LexError {
    std::string label;
    std::string msg;
    quarn_ast::Span span;
};
struct ParseError {
    std::string label;
    std::string msg;
    quarn_ast::Span span;
};
struct TypeError {
    std::string label;
    std::string msg;
    quarn_ast::Span span;
};
struct RuntimeError {
    std::string label;
    std::string msg;
    quarn_ast::Span span;
};

struct QuarnError {
    std::variant<IoError, LexError, ParseError, TypeError, RuntimeError> kind;

    // "IoError: {path}: {msg}", "LexError: {label} at {line}:{col}: {msg}", and the same form
    // with ParseError, TypeError and RuntimeError.
    std::string text() const;
};

// What a successful run printed; empty when the caller asked for no capture.
struct RunOutput {
    std::string output;
};

// The display form of a path: its bytes as they are; the message that shows it escapes a byte
// outside UTF-8 as `\xNN`, as every other.
std::string display_path(const std::filesystem::path& path);

// The canonical form of `path`, which must name an existing directory.
std::expected<std::filesystem::path, QuarnError> normalize_existing_dir(const std::filesystem::path& path);

// Rewrites every line of `fragment` that imports a quoted path (after leading white space, the
// text `import "` with a further quote after it) so that the path, taken relative to `base`,
// becomes relative to `root`; the indentation and everything from the closing quote on are kept.
// Any other line is copied unchanged.
std::expected<std::string, QuarnError> normalize_fragment_imports(std::string_view fragment,
                                                                 const std::filesystem::path& base,
                                                                 const std::filesystem::path& root);

// `accumulated`, a line feed if it is not empty and lacks one at its end, then `fragment`, then a
// line feed if the result is empty or lacks one at its end.
std::string append_source(std::string_view accumulated, std::string_view fragment);

// Tokenises (through the front end), parses and comptime-expands one text.
std::expected<quarn_ast::Program, QuarnError> parse_source(std::string_view label, std::string_view text);

// Loads the program standing for `root_file` with its imports, analyses it under the hosted
// profile and data layout, and monomorphises it.
std::expected<quarn_hir::executable::ConcreteHirProject, QuarnError> analyze_concrete_program(
    const std::filesystem::path& root_file, quarn_ast::Program program, std::string_view label);

// The same for a file read from disk with its imports.
std::expected<quarn_hir::executable::ConcreteHirProject, QuarnError> analyze_concrete_file(
    const std::filesystem::path& path, std::string_view label);

// The first diagnostic as a TypeError (the rest are dropped); E_UNKNOWN_SYMBOL shows its message
// alone, every other code as "{code}: {message}".
QuarnError hir_error(std::string_view label, std::vector<quarn_hir::Diagnostic> diagnostics);

class QuarnRuntime {
public:
    // A runtime for an existing directory (checked and canonicalised first).
    static std::expected<QuarnRuntime, QuarnError> with_current_dir(const std::filesystem::path& dir);
    // A runtime for `dir` as given, without any check.
    static QuarnRuntime from_current_dir_unchecked(std::filesystem::path dir);

    // Runs a fragment; its output is discarded.
    std::expected<void, QuarnError> run_source(std::string_view label, std::string_view source);
    // Runs a fragment and returns what it printed.
    std::expected<RunOutput, QuarnError> run_source_capture(std::string_view label, std::string_view source);
    // A fragment without program arguments, its imports taken relative to `cwd`.
    std::expected<RunOutput, QuarnError> run_source_inner(std::string_view label, std::string_view source,
                                                         bool capture);
    // The fragment pipeline. Nothing of the runtime changes unless every step succeeds.
    std::expected<RunOutput, QuarnError> run_source_inner_with_args(std::string_view label, std::string_view source,
                                                                   bool capture, std::vector<std::string> args,
                                                                   const std::filesystem::path& base_dir);
    // Reads a file (relative to `cwd`) and runs it as one fragment with the program arguments.
    std::expected<RunOutput, QuarnError> run_file_inner_with_args(const std::filesystem::path& path, bool capture,
                                                                 std::vector<std::string> args);
    // Loads and analyses a file with its imports; the runtime's state is neither used nor changed.
    std::expected<void, QuarnError> check_file(const std::filesystem::path& path) const;
    // Moves `cwd` (relative paths against the current `cwd`); unchanged on failure.
    std::expected<void, QuarnError> set_current_dir(const std::filesystem::path& path);
    // Ends the session: runs the top-level block's end work (deferred blocks, drops of owned
    // top-level values) of the program so far, once, and returns what it printed. Afterwards the
    // runtime is empty again, as a new one in the same directories, whether the work succeeded
    // or not.
    std::expected<RunOutput, QuarnError> end_session();

    const std::filesystem::path& cwd() const { return cwd_; }
    const std::filesystem::path& root_file() const { return root_file_; }
    const std::string& accumulated_source() const { return accumulated_source_; }
    // The number of top-level entry statements run so far (the block's end work not counted).
    std::size_t cursor() const { return layout_.statements; }

private:
    // The path relative to `cwd` unless it is absolute.
    std::filesystem::path resolve(const std::filesystem::path& path) const;
    // An analysis or run error of the fragment text `joined`, at its own module's file and line.
    // A failed load, drawn in the imported module whose own text it lies in, else at the fragment.
    QuarnError load_error(quarn_hir::source::LoadFailure failure, std::string_view label) const;
    QuarnError in_fragment_modules(QuarnError error, std::string_view label, std::string_view joined) const;
    // A runtime error of the fragment text `joined`, with the names as the user wrote them.
    QuarnError run_error(const quarn_interp::concrete::RuntimeError& error, std::string_view label,
                         std::string_view joined) const;

    quarn_interp::concrete::ConcreteSession concrete_session_;
    // The text of every fragment that succeeded, as joined by append_source.
    std::string accumulated_source_;
    // The virtual root file "<embed>" in the creation directory; imports resolve next to it.
    std::filesystem::path root_file_;
    // The runtime's own current directory (canonical); the process's is never changed.
    std::filesystem::path cwd_;
    // The program of the last successful fragment, the session's ids are this project's, and
    // how its entry lines up with the source; its block's end work runs when the session ends.
    std::optional<quarn_hir::executable::ConcreteHirProject> project_;
    EntryLayout layout_;
    // The label of the last successful fragment, for an error of the end work.
    std::string last_label_;
};

}  // namespace quarn_embed
