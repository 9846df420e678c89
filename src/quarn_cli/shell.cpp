// The shell's start, line loop and built-in commands.
#include "quarn_cli/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "quarn_cli/driver.hpp"
#include "quarn_cli/repl.hpp"
#include "quarn_cli/terminal.hpp"
#include "quarn_lexer/lexer.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// "ShellError: " and the message, its user text escaped and cut as it was put in.
void shell_error(TerminalText message) {
    write_text(stderr, TerminalText().own("ShellError: ").then(std::move(message)).end_line());
}

// A message made elsewhere (its quoted pieces already cut), escaped here.
void shell_error(std::string_view message) { shell_error(TerminalText().text(message)); }

// Results of `:` code, of scripts and of the end of the session are written here. The value holds
// either output or an error, so a failed run shows its error text and nothing of what it had
// printed before.
void print_run(const std::expected<quarn_embed::RunOutput, quarn_embed::QuarnError>& ran) {
    if (ran) {
        write_text(stdout, TerminalText().program_output(ran->output));
    } else {
        write_text(stderr, append_quarn_error(TerminalText(), ran.error()).end_line());
    }
}

// The line without its line end, leading byte-order marks and surrounding white space.
std::string_view clean_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The line end goes first, then the marks, then the white space, because blanks that follow a
    // mark become leading blanks once the mark is gone: a mark followed by "  ls \r\n" comes out
    // as "ls".
    line = quarn_lexer::without_byte_order_marks(line);
    return quarn_support::trim_whitespace(line);
}

// Looks in the same table that `help` prints. The chain in dispatch is written out separately, so
// a command added there also needs its table entry, or `which` and `help` will not know it.
bool is_builtin(std::string_view name) {
    return std::any_of(std::begin(SHELL_BUILTINS), std::end(SHELL_BUILTINS),
                       [&](const ShellBuiltin& builtin) { return builtin.name == name; });
}

std::string help_line(std::string_view usage, std::string_view help) {
    std::string line = "  ";
    line += usage;
    // The help texts line up in one column: ": <code>" has 8 characters and gets 16 spaces, plus
    // the single space added below. The size test also keeps the unsigned subtraction from
    // wrapping for a usage longer than 24, which is then followed by that one space alone.
    if (usage.size() < 24) line.append(24 - usage.size(), ' ');
    line += ' ';
    line += help;
    line += '\n';
    return line;
}

// A fresh runtime in `dir` runs the file; nothing of the shell's runtime is visible to it.
std::expected<quarn_embed::RunOutput, quarn_embed::QuarnError> run_script_capture(const fs::path& dir,
                                                                                  const fs::path& file,
                                                                                  std::vector<std::string> args) {
    // The runtime is local to this call, so variables and functions the script defines are gone
    // when it returns, and a directory change inside that runtime does not move the shell.
    auto runtime = quarn_embed::QuarnRuntime::with_current_dir(dir);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    auto ran = runtime->run_file_inner_with_args(file, true, std::move(args));
    // A failed run returns at once with its error; end_session is not called for it.
    if (!ran) return ran;
    // The script ends here: its top-level block's end work runs now.
    auto ended = runtime->end_session();
    // When the end work fails, the caller gets that error alone, and the output already collected
    // from the script is dropped with `ran`.
    if (!ended) return std::unexpected(std::move(ended.error()));
    // Appended after the main output, so deferred blocks show in the order in which they ran.
    ran->output += ended->output;
    return ran;
}

void command_ls(const fs::path& dir) {
    std::error_code error;
    // The error_code forms of the constructor and of increment report through `error` instead of
    // throwing, so a directory that cannot be opened becomes a message and the shell keeps
    // running.
    fs::directory_iterator entries(dir, error);
    if (error) {
        shell_error(TerminalText().own("failed to list directory: ").text(quarn_support::os_error_text(error)));
        return;
    }
    // Directory iteration has no defined order, so the names are collected before anything is
    // written. "." and ".." are not among them, as the iterator skips both.
    std::vector<std::string> names;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        names.push_back(it->path().filename().native());
    }
    // Compares the native names byte by byte, without regard to locale: "Zoo" comes before
    // "apple".
    std::sort(names.begin(), names.end());
    // One entry a line, each escaped whole (a line feed in a name cannot start another).
    TerminalText out;
    for (const auto& name : names) out.text(name).end_line();
    write_text(stdout, std::move(out));
}

void command_test(const fs::path& dir) {
    std::error_code error;
    // The link names the binary that is running now, so the tests use the same executable as this
    // shell, whatever the search path holds.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        shell_error(
            TerminalText().own("failed to find current executable: ").text(quarn_support::os_error_text(error)));
        return;
    }
    quarn_support::ProcessSpec spec;
    spec.program = self;
    spec.args = {"test"};
    spec.working_directory = dir;
    // 64 << 20 is 67,108,864 bytes, set as the bound for each of the two streams separately.
    spec.stdout_bound = spec.stderr_bound = std::size_t{64} << 20;
    spec.termination_grace = quarn_support::kToolchainChildTerminationGrace;
    auto result = quarn_support::run_process(spec);
    if (!result) {
        shell_error(
            TerminalText().own("failed to run test: ").text(quarn_support::os_error_text(result.error().error)));
        return;
    }
    // The child is `quarn test`: its report was escaped as it wrote it, and the program output it
    // quotes stays as it is.
    write_text(stdout, TerminalText().program_output(quarn_support::utf8_lossy(result->out.bytes)));
    write_text(stderr, TerminalText().program_output(result->err.bytes));
    // A child ended by a signal has no exit code to go by, so `exited` is tested first; such an
    // end counts as a failed test just as a nonzero code does. The shell itself goes on either
    // way.
    if (!result->status.exited || result->status.code != 0) shell_error("test failed");
}

// False when reading the input failed inside the REPL: the shell's input is the same.
bool command_repl(const fs::path& dir, LineReader& reader) {
    // The REPL gets a runtime of its own in the shell's directory: names defined with `:` in the
    // shell are not visible there, and nothing defined there comes back.
    auto session = InteractiveSession::create(dir);
    if (!session) {
        write_text(stderr, append_quarn_error(TerminalText().own("ReplError: "), session.error()).end_line());
        // No input was consumed, so the shell can go on with its next line; false is kept for a
        // failed read.
        return true;
    }
    const bool read_to_end = repl_loop(*session, reader);
    // Runs after a failed read too, so the deferred work of the fragments already entered is still
    // done and its output shown before the result is passed up.
    session->end();
    return read_to_end;
}

void command_aliases(const ShellSession& session) {
    TerminalText out;
    for (const auto& [name, expansion] : session.aliases) out.quoted(name).own(" = ").text(expansion).end_line();
    write_text(stdout, std::move(out));
}

void command_which(const ShellSession& session, const std::string& name) {
    // The order is the one a typed line meets: aliases are expanded before dispatch, built-ins are
    // tried next, and scripts are looked up last and just when autopath is on. An alias named "ls"
    // is therefore reported as an alias, not as the built-in.
    if (const auto alias = session.aliases.find(name); alias != session.aliases.end()) {
        write_text(stdout, TerminalText().quoted(name).own(": alias -> ").text(alias->second).end_line());
    } else if (is_builtin(name)) {
        write_text(stdout, TerminalText().quoted(name).own(": built-in").end_line());
    } else if (auto script = session.autopath ? resolve_quarnos_command_script(session.runtime.cwd(), name)
                                               : std::nullopt) {
        std::string shown = script->native();
        std::replace(shown.begin(), shown.end(), '\\', '/');
        write_text(stdout, TerminalText().quoted(name).own(": quarnos -> ").path(shown).end_line());
    } else {
        write_text(stdout, TerminalText().quoted(name).own(": not found").end_line());
    }
}

// Go on with the next line, stop (`exit`), or stop because the input could not be read.
enum class Flow { Go, Stop, InputFailed };

// One command line's words after alias expansion.
Flow dispatch(ShellSession& session, const std::vector<std::string>& words, LineReader& reader) {
    const std::string& command = words.front();
    const std::size_t count = words.size();
    const fs::path& dir = session.runtime.cwd();
    if (command == "help") {
        std::string out = "Quarn shell commands:\n";
        for (const auto& builtin : SHELL_BUILTINS) out += help_line(builtin.usage, builtin.help);
        out += help_line(": <code>", "execute Quarn code in persistent shell state");
        write_text(stdout, TerminalText().own(out));
    } else if (command == "version") {
        write_text(stdout, TerminalText().own(kVersionText));
    } else if (command == "pwd") {
        write_text(stdout, TerminalText().path(dir).end_line());
    } else if (command == "cd") {
        // The comma runs the void call first and then gives Flow::Go as the returned value: a
        // usage mistake is reported and the shell reads on. The other argument checks here do the
        // same.
        if (count != 2) return shell_error("cd expects 1 path"), Flow::Go;
        if (auto moved = session.runtime.set_current_dir(words[1]); !moved) {
            shell_error(
                append_quarn_error(TerminalText().own("failed to cd `").quoted(words[1]).own("`: "), moved.error()));
        }
    } else if (command == "ls") {
        if (count != 1) return shell_error("ls expects 0 args"), Flow::Go;
        command_ls(dir);
    } else if (command == "run") {
        if (count < 2) return shell_error("run expects a file"), Flow::Go;
        const fs::path file = resolve_shell_run_script(dir, words[1]);
        // The arguments start after the command and the file: `run a x y` passes {"x", "y"}. The
        // count test above guarantees two words, so begin() + 2 is at most end().
        print_run(run_script_capture(dir, file, std::vector<std::string>(words.begin() + 2, words.end())));
    } else if (command == "check") {
        if (count != 2) return shell_error("check expects 1 file"), Flow::Go;
        if (auto checked = session.runtime.check_file(words[1]); !checked) {
            write_text(stderr, append_quarn_error(TerminalText(), checked.error()).end_line());
        } else {
            // Joining with `/` keeps an absolute argument as it is: in /w, "a" is shown as /w/a,
            // while "/t/a" stays /t/a.
            write_text(stdout, TerminalText()
                                   .own("\x1b[1;32mok\x1b[0m: no type errors found in `")
                                   .path(dir / words[1])
                                   .own("`")
                                   .end_line());
        }
    } else if (command == "test") {
        if (count != 1) return shell_error("test expects 0 args"), Flow::Go;
        command_test(dir);
    } else if (command == "repl") {
        if (count != 1) return shell_error("repl expects 0 args"), Flow::Go;
        // The REPL reads through the shell's own reader, so a read that failed there ends the
        // shell as well. Leaving the REPL normally falls through to Flow::Go.
        if (!command_repl(dir, reader)) return Flow::InputFailed;
    } else if (command == "alias") {
        auto definition = parse_alias_definition(std::vector<std::string>(words.begin() + 1, words.end()));
        if (!definition) return shell_error(definition.error()), Flow::Go;
        if (auto set = session.set_alias(std::move(definition->first), std::move(definition->second)); !set) {
            shell_error(set.error());
        }
    } else if (command == "unalias") {
        if (count != 2) return shell_error("unalias expects 1 name"), Flow::Go;
        // erase returns the number of entries removed, so one call both deletes the alias and
        // tells whether it existed.
        if (session.aliases.erase(words[1]) == 0) {
            shell_error(TerminalText().own("alias not found: ").quoted(words[1]));
        }
    } else if (command == "aliases") {
        if (count != 1) return shell_error("aliases expects 0 args"), Flow::Go;
        command_aliases(session);
    } else if (command == "which") {
        if (count != 2) return shell_error("which expects 1 name"), Flow::Go;
        command_which(session, words[1]);
    } else if (command == "clear") {
        // Erases the display, then moves the cursor to the top left corner; the first sequence
        // alone would leave the cursor where it was.
        write_text(stdout, TerminalText().own("\x1b[2J\x1b[H"));
    } else if (command == "exit" || command == "quit") {
        return Flow::Stop;
    } else if (session.autopath) {
        // Reached when no built-in matched, so a script sharing a built-in's name cannot be
        // started by that name alone. The name is validated before it is used to look for a file.
        if (auto valid = validate_autopath_command_name(command); !valid) return shell_error(valid.error()), Flow::Go;
        if (auto script = resolve_quarnos_command_script(dir, command)) {
            print_run(run_script_capture(dir, *script, std::vector<std::string>(words.begin() + 1, words.end())));
        } else {
            shell_error(TerminalText().own("unknown command: ").quoted(command));
        }
    } else {
        shell_error(TerminalText().own("unknown command: ").quoted(command));
    }
    return Flow::Go;
}

// Runs command lines until the input ends or `exit`; false when a read failed (its message is
// written), as repl_loop.
bool shell_loop(ShellSession& session, LineReader& reader, bool prompt) {
    for (;;) {
        if (prompt) write_text(stdout, TerminalText().own(shell_prompt_text(session.prompt_root)).own(" "));
        auto read = reader.read_line();
        if (!read) {
            shell_error(TerminalText().own("failed to read input: ").text(read.error()));
            return false;
        }
        // An empty optional is the end of the input, which counts as success; a blank line is a
        // present value and is skipped below.
        if (!*read) return true;
        const std::string_view line = clean_line(**read);
        if (line.empty()) continue;
        // Tested before the line is split, so the code keeps its quotes and spacing and is not
        // subject to aliases. It runs in the session's runtime, where definitions last for later
        // `:` lines.
        if (line.starts_with(':')) {
            const std::string_view code = quarn_support::trim_whitespace(line.substr(1));
            print_run(session.runtime.run_source_capture("<shell>", code));
            continue;
        }
        auto words = split_shell_command(line);
        if (!words) {
            shell_error(words.error());
            continue;
        }
        if (!session.aliases.empty()) {
            auto expanded = session.expand_aliases(std::move(*words));
            if (!expanded) {
                shell_error(expanded.error());
                continue;
            }
            words = std::move(expanded);
        }
        // dispatch takes words.front() without a test, which would be undefined for an empty list.
        if (words->empty()) continue;
        switch (dispatch(session, *words, reader)) {
            case Flow::Go: break;
            case Flow::Stop: return true;
            case Flow::InputFailed: return false;
        }
    }
}

}  // namespace

// The end work of the code entered with `:` runs once here, whether the loop stopped by `exit`, by
// the end of the input or by a failed read. An error in that work is printed but does not change
// the result.
bool run_shell_session(ShellSession& session, LineReader& reader, bool prompt) {
    const bool read_to_end = shell_loop(session, reader, prompt);
    print_run(session.runtime.end_session());
    return read_to_end;
}

int cmd_shell(bool no_rc, const std::optional<std::string>& rc_path) {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) {
        shell_error(TerminalText().own("failed to read current directory: ").text(quarn_support::os_error_text(error)));
        return 1;
    }
    auto runtime = quarn_embed::QuarnRuntime::with_current_dir(cwd);
    if (!runtime) {
        shell_error(append_quarn_error(TerminalText().own("failed to create shell runtime: "), runtime.error()));
        return 1;
    }
    ShellSession session{std::move(*runtime), std::nullopt, {}, false};
    if (!no_rc) {
        // A returned status ends the command with that status before any line of input is read;
        // without one, the session goes on as the rc step left it.
        if (auto status = load_shell_rc(session, rc_path)) return *status;
    }
    // Both are looked at once, here.
    const bool prompt = std::getenv("QUARN_SHELL_FORCE_PROMPT") != nullptr || ::isatty(STDIN_FILENO) == 1;
    // One reader serves the shell and any REPL started from it, so both take their lines in turn
    // from the same input.
    LineReader reader;
    // The status tells whether the input was read properly: commands that failed along the way
    // still give 0, a failed read gives 1.
    return run_shell_session(session, reader, prompt) ? 0 : 1;
}

}  // namespace quarn
