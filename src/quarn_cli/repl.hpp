// `quarn repl`: lines and blocks read from standard input, each run at once as a fragment of one
// growing program kept by an embedding runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_cli/line_reader.hpp"
#include "quarn_cli/terminal.hpp"
#include "quarn_embed/runtime.hpp"

namespace quarn {

// The help text of `.help`.
inline constexpr std::string_view kReplHelpText =
    "Quarn REPL commands:\n"
    "  .help          show this help\n"
    "  .reset         clear variables, functions, imports, and module state\n"
    "  .quit, .exit   leave the REPL\n"
    "Use a blank line to finish multiline fn/if/while/for blocks.\n";

struct InteractiveSession {
    quarn_embed::QuarnRuntime runtime;
    // The directory the session was started for, as given; `.reset` starts afresh there.
    std::filesystem::path cwd;

    // A session whose runtime lives in `dir`, which must exist.
    static std::expected<InteractiveSession, quarn_embed::QuarnError> create(const std::filesystem::path& dir);

    // Runs one fragment: its output goes to standard output unchanged, an error's text and a
    // line feed to standard error. True on success; a failure leaves the runtime unchanged.
    bool eval(std::string_view label, std::string_view source);

    // Ends the program run so far: the work at the end of its top-level block (deferred blocks,
    // drops) runs once, written as eval writes, and the runtime starts empty again.
    void end();
};

// Reads lines through `reader` and runs them until the input ends, a read fails, or `.quit` or
// `.exit` is entered. Prompts are written only when standard input is a terminal. False when a
// read failed (its message is written): the input was not taken to its end, and a session fed a
// script that lost its tail has not succeeded.
bool repl_loop(InteractiveSession& session, LineReader& reader);

// The code lines of an rc text, in order: every line except those that begin, after leading
// white space, with "@shell " (a carriage return before a line feed is removed).
std::vector<std::string> strip_shell_directives(std::string_view rc_text);

// An rc file read whole.
struct RcFile {
    std::filesystem::path path;
    std::string text;
};

// Reads the rc file the REPL and the shell start with: the `--rc` path (joined onto `cwd` unless
// absolute), else ".quarnrc" in `cwd`. Nothing when there is no rc file (no `--rc` and no
// default file). When it cannot be read, the report is on standard error ("RcError: --rc file
// not found: {}", or "RcError: failed to read {}: {}", where a FIFO, a device or a directory is
// refused before a byte is read as "not a regular file") and the error is the exit status.
std::expected<std::optional<RcFile>, int> read_rc_file(const std::filesystem::path& cwd,
                                                       const std::optional<std::string>& rc_path);

// `error` put into `text`: the path of a file error cut to its beginning and end, so that the
// system's reason after it stays on the line; any other error's text escaped.
TerminalText& append_quarn_error(TerminalText& text, const quarn_embed::QuarnError& error);
TerminalText&& append_quarn_error(TerminalText&& text, const quarn_embed::QuarnError& error);

// `quarn repl [--no-rc] [--rc <path>]` after its options were parsed: the session for the current
// directory, the rc file, then the loop. Returns the exit status.
int cmd_repl(bool no_rc, const std::optional<std::string>& rc_path);

}  // namespace quarn
