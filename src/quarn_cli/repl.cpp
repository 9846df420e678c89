/*
 * Runs the interactive prompt: cmd_repl creates a session for the current directory, runs the rc
 * file's code in it, lets repl_loop evaluate what is typed, and ends the session last. One
 * InteractiveSession carries its runtime through the rc file, the single lines and the blocks,
 * until `.reset` replaces that runtime. A failed evaluation in the loop is reported and the loop
 * goes on, whereas a failed rc file or a failed read of the input makes the exit status 1.
 */
#include "quarn_cli/repl.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "quarn_lexer/lexer.hpp"
#include "support/file.hpp"
#include "support/text.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Passed to the runtime as the source name of typed code, where load_rc passes the rc file's path.
constexpr std::string_view kLabel = "<repl>";

// The line without every carriage return and line feed at its end and every byte-order mark at
// its start.
std::string_view clean_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    line = quarn_lexer::without_byte_order_marks(line);
    return line;
}

// The text after leading Unicode white space.
std::string_view skip_leading_space(std::string_view line) {
    const std::string_view trimmed = quarn_support::trim_whitespace(line);
    // The trimmed view points into `line`, so the distance between the two starts is the number of
    // leading bytes to skip: 2 for `  fn f():`.
    return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

// A line that opens a block: a block keyword and a space after leading white space, and a colon
// as its very last character.
bool opens_block(std::string_view line) {
    const std::string_view rest = skip_leading_space(line);
    const bool keyword =
        rest.starts_with("fn ") || rest.starts_with("if ") || rest.starts_with("while ") || rest.starts_with("for ");
    // The line is tested with its trailing white space, so `if x: ` with a space after the colon
    // opens no block and is evaluated at once, as `if x: y` is.
    return keyword && line.ends_with(':');
}

// Keeps leading white space, which trim_whitespace alone would remove. For two spaces, `a` and a
// space, the trimmed part starts at 2 and has length 1, so the first three bytes stay.
std::string without_trailing_space(std::string_view text) {
    const std::string_view trimmed = quarn_support::trim_whitespace(text);
    return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

// Tells repl_loop whether to read on. Stop makes it return true, as at the end of the input, so
// cmd_repl still ends the session and returns 0.
enum class Command { Go, Stop };

// The command comes trimmed and has to match as a whole: `.help x` is reported as unknown.
Command run_dot_command(InteractiveSession& session, std::string_view command) {
    if (command == ".help") {
        write_text(stdout, TerminalText().own(kReplHelpText));
    } else if (command == ".reset") {
        // A directory that vanished keeps the old runtime: the error is reported and the loop
        // goes on.
        auto fresh = quarn_embed::QuarnRuntime::with_current_dir(session.cwd);
        if (!fresh) {
            write_text(stderr, append_quarn_error(TerminalText().own("ReplError: "), fresh.error()).end_line());
        } else {
            // The old runtime must be ended before the assignment: end() works on session.runtime
            // and prints the output that ending gives, so afterwards it would end the new one.
            session.end();
            session.runtime = std::move(*fresh);
            write_text(stdout, TerminalText().own("reset").end_line());
        }
    } else if (command == ".quit" || command == ".exit") {
        return Command::Stop;
    } else {
        write_text(stderr, TerminalText().own("ReplError: unknown command: ").quoted(command).end_line());
    }
    return Command::Go;
}

}  // namespace

TerminalText& append_quarn_error(TerminalText& text, const quarn_embed::QuarnError& error) {
    // An I/O error is put together from its parts so that its path is written through path(), like
    // the paths in the other error lines here.
    if (const auto* io = std::get_if<quarn_embed::IoError>(&error.kind)) {
        return text.own("IoError: ").path(io->path).own(": ").text(io->msg);
    }
    return text.text(error.text());
}

// Lets a temporary TerminalText be passed and chained. Inside, `text` is a named variable and so
// an lvalue, which makes the call pick the overload above instead of recursing.
TerminalText&& append_quarn_error(TerminalText&& text, const quarn_embed::QuarnError& error) {
    append_quarn_error(text, error);
    return std::move(text);
}

std::expected<InteractiveSession, quarn_embed::QuarnError> InteractiveSession::create(const fs::path& dir) {
    auto runtime = quarn_embed::QuarnRuntime::with_current_dir(dir);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    // The directory is kept beside the runtime because `.reset` needs it to create the next one.
    return InteractiveSession{std::move(*runtime), dir};
}

// The output is captured and written only once the run has succeeded; after a failure only the
// error is written. load_rc gives up on false, while repl_loop ignores the result.
bool InteractiveSession::eval(std::string_view label, std::string_view source) {
    auto ran = runtime.run_source_capture(label, source);
    if (!ran) {
        write_text(stderr, append_quarn_error(TerminalText(), ran.error()).end_line());
        return false;
    }
    write_text(stdout, TerminalText().program_output(ran->output));
    return true;
}

// A failure is printed but not returned, so it changes neither `.reset` nor the exit status of
// cmd_repl.
void InteractiveSession::end() {
    auto ended = runtime.end_session();
    if (!ended) {
        write_text(stderr, append_quarn_error(TerminalText(), ended.error()).end_line());
        return;
    }
    write_text(stdout, TerminalText().program_output(ended->output));
}

bool repl_loop(InteractiveSession& session, LineReader& reader) {
    // Prompts depend on standard input alone: piped input gets none, even when the output is a
    // terminal.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::string pending;
    bool block_open = false;
    for (;;) {
        if (terminal) write_text(stdout, TerminalText().own(block_open ? "... " : "quarn> "));
        auto read = reader.read_line();
        if (!read) {
            write_text(stderr, TerminalText().own("ReplError: failed to read input: ").text(read.error()).end_line());
            return false;
        }
        // The end of the input drops a block still open.
        if (!*read) return true;
        // Both views point into `read`, which lives for one turn of the loop, so block lines have
        // to be copied into `pending`.
        const std::string_view line = clean_line(**read);
        const std::string_view trimmed = quarn_support::trim_whitespace(line);

        if (block_open) {
            // Inside a block only a blank line is special. `.quit` typed there becomes part of the
            // block, and the untrimmed line is added so that its indentation survives.
            if (!trimmed.empty()) {
                pending += line;
                pending += '\n';
                continue;
            }
            // After `fn f():`, `  return 1` and a blank line, the source evaluated is the first
            // two lines joined by a line feed, with none at the end.
            const std::string block = without_trailing_space(pending);
            if (!block.empty()) session.eval(kLabel, block);
            pending.clear();
            block_open = false;
            continue;
        }
        if (trimmed.empty()) continue;
        if (trimmed.starts_with('.')) {
            // Dot commands are matched on the trimmed line, so they may be indented.
            if (run_dot_command(session, trimmed) == Command::Stop) return true;
            continue;
        }
        if (opens_block(line)) {
            pending = std::string(line) + "\n";
            block_open = true;
            continue;
        }
        session.eval(kLabel, line);
    }
}

// Directive lines are dropped without leaving a blank line, so the lines after them move up: `a`,
// `@shell x`, `b` gives `a` and `b`.
std::vector<std::string> strip_shell_directives(std::string_view rc_text) {
    std::vector<std::string> code;
    std::size_t start = 0;
    while (start < rc_text.size()) {
        const std::size_t newline = rc_text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? rc_text.size() : newline;
        std::string_view line = rc_text.substr(start, end - start);
        // A carriage return goes only as part of a line ending; a last line without a line feed
        // keeps its own.
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!skip_leading_space(line).starts_with("@shell ")) code.emplace_back(line);
        // Text that ends in a line feed stops the loop here, so it yields no extra empty line.
        start = newline == std::string_view::npos ? rc_text.size() : newline + 1;
    }
    return code;
}

// Gives the file, nothing, or an exit status after a report. A missing file is an error only when
// the user named it; a missing `.quarnrc` gives nothing.
std::expected<std::optional<RcFile>, int> read_rc_file(const fs::path& cwd, const std::optional<std::string>& rc_path) {
    fs::path path = rc_path ? (fs::path(*rc_path).is_absolute() ? fs::path(*rc_path) : cwd / *rc_path)
                            : cwd / ".quarnrc";
    // A path whose metadata cannot be read does not exist.
    std::error_code error;
    (void)fs::status(path, error);
    if (error) {
        if (!rc_path) return std::nullopt;
        write_text(stderr, TerminalText().own("RcError: --rc file not found: ").path(path).end_line());
        return std::unexpected(1);
    }
    // Bounded, and refused at once unless it is a regular file: a FIFO would wait for a writer
    // and a device might never end.
    auto text = quarn_support::read_text_file(path, quarn_support::kTextFileLimit);
    // Unlike a missing file, a `.quarnrc` that is there but cannot be read is an error too.
    if (!text) {
        write_text(stderr,
                   TerminalText().own("RcError: failed to read ").path(path).own(": ").text(text.error()).end_line());
        return std::unexpected(1);
    }
    return RcFile{std::move(path), std::move(*text)};
}

namespace {

// Runs the rc file's code lines; the exit status when the REPL must not start.
std::optional<int> load_rc(InteractiveSession& session, const fs::path& cwd, const std::optional<std::string>& rc_path) {
    auto rc = read_rc_file(cwd, rc_path);
    // The outer result holds the exit status of a failed read; the inner one is empty when there
    // is no rc file, and the REPL then starts without running anything.
    if (!rc) return rc.error();
    if (!*rc) return std::nullopt;
    const fs::path& path = (*rc)->path;
    // The label the rc file's errors carry: its path cut and escaped as any path a line shows.
    const std::string shown = quarn_support::quoted_path(path.native());
    // The code lines joined by line feeds; run even when empty.
    std::string code;
    bool first = true;
    for (const auto& line : strip_shell_directives((*rc)->text)) {
        if (!first) code += '\n';
        code += line;
        first = false;
    }
    // eval has already printed the error itself; the line below adds which file it stopped.
    if (!session.eval(shown, code)) {
        write_text(stderr, TerminalText().own("RcError: failed to load ").path(path).end_line());
        return 1;
    }
    return std::nullopt;
}

}  // namespace

int cmd_repl(bool no_rc, const std::optional<std::string>& rc_path) {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) {
        write_text(stderr, TerminalText()
                               .own("ReplError: failed to read current directory: ")
                               .text(quarn_support::os_error_text(error))
                               .end_line());
        return 1;
    }
    auto session = InteractiveSession::create(cwd);
    if (!session) {
        write_text(stderr, append_quarn_error(TerminalText().own("ReplError: "), session.error()).end_line());
        return 1;
    }
    // With no_rc set, rc_path is not even looked at, so a wrong path goes unreported.
    if (!no_rc) {
        if (auto status = load_rc(*session, cwd, rc_path)) return *status;
    }
    // One reader serves the whole loop, because it may already hold bytes beyond the line it last
    // returned.
    LineReader reader;
    const bool read_to_end = repl_loop(*session, reader);
    // Runs after a failed read as well, so the output of ending the session is printed before the
    // status 1 is returned.
    session->end();
    return read_to_end ? 0 : 1;
}

}  // namespace quarn
