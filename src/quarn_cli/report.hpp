// Source-error drawing and the shared front half of the commands that read one file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_frontend/client.hpp"
#include "quarn_frontend/protocol.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_lexer/token.hpp"
#include "support/text.hpp"

namespace quarn {

// A source line as a drawing shows it: a line of at most kSourceWindowWidth characters (Unicode
// scalar values) whole, a longer one as a window of that many characters around the caret, with
// kLeftOutMark where text is left out; `caret_offset` is the number of characters before the caret
// in the shown text. A line that fits keeps the caret as the column gives it; a caret beyond the
// window width is brought into a window too, so a drawing never grows with the column.
inline constexpr std::uint64_t kSourceWindowWidth = 100;
inline constexpr std::string_view kLeftOutMark = "...";
struct SourceWindow {
    std::string text;
    std::uint64_t caret_offset = 0;
};
SourceWindow source_window(std::string_view line, std::uint64_t column);

// A source line as a drawing shows it: each escaped character but the tab as one visible one (C0
// and DEL as their control pictures, C1 and the bidirectional formatting characters as U+FFFD),
// so that no byte of the file drives or reorders the terminal and the caret keeps its place.
std::string visible_line(std::string_view line);

// The drawing of one source error: the kind in bold red with the message, a blue arrow with the
// path and position, an empty gutter line, the source line with its number, a red caret under
// the column, and an empty line. The kind and the message are one line through the one line cap
// (quarn_support::capped_line: the message escaped, and a long one, such as a failing front end's
// standard error, kept to its beginning and its end), the path cut to its beginning and end
// (quarn_support::quoted_path), so that its file name shows.
std::string render_error(std::string_view kind, std::string_view message, std::uint64_t line,
                         std::uint64_t column, std::string_view path, std::string_view source);

// Draws one source error on standard error: the kind and message, the position, and the source
// line with a caret under the column.
void print_error(std::string_view kind, std::string_view message, std::uint64_t line,
                 std::uint64_t column, std::string_view path, std::string_view source);

// Draws the diagnostics in list order with `draw`, the first quarn_support::kShownDiagnosticLimit
// of them, then writes one line counting the rest. Every drawing of a list of diagnostics goes
// through here.
void print_diagnostics(const std::vector<quarn_hir::Diagnostic>& diagnostics,
                       const std::function<void(const quarn_hir::Diagnostic&)>& draw);

// Draws the diagnostics (print_diagnostics) with their codes as the kinds.
void print_hir_diagnostics(std::string_view path, std::string_view source,
                           const std::vector<quarn_hir::Diagnostic>& diagnostics);

// The source line `line` (counted from 1) without its line end; empty past the end or for 0.
std::string_view source_line(std::string_view source, std::uint64_t line);

// Reads one source file for the commands that take a path: a regular file of at most 64 MiB
// holding UTF-8. A FIFO, a device or anything else that is not a regular file is refused without
// reading. At most one byte more than 64 MiB is ever read: a longer file gives those bytes, which
// the front end's size check then refuses with the protocol's own error. The error is the reason
// that "cannot read" shows.
std::expected<std::string, std::string> read_source_file(const std::string& path);

// The reason "cannot read" shows for a path that is no regular file: the system's text for a
// directory, "not a regular file" for a FIFO, a device or a socket.
std::string not_regular_file_reason(const std::string& path);

struct TokenizedFile {
    std::string text;
    quarn_frontend::protocol::TokenRecords records;  // the checked records, in order
};

// Reads one file as UTF-8 text and tokenises it through the front end. On failure the report
// ("cannot read" or a drawn LexError) is already on standard error and nothing is returned.
std::optional<TokenizedFile> tokenize_file(const std::string& path);

struct ParsedFile {
    std::string text;
    quarn_ast::Program program;
};

// Reads, tokenises, parses and comptime-expands one file (imports are not followed). On failure
// the report is already on standard error and nothing is returned.
std::optional<ParsedFile> parse_file(const std::string& path);

// "\e[1;31merror\e[0m: cannot read `{path}`: {reason}" on standard error.
void print_cannot_read(std::string_view path, std::string_view reason);

}  // namespace quarn
