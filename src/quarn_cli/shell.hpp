// `quarn shell`: a small command interpreter. A line beginning with ":" is code for the shell's
// persistent embedding runtime; any other line is a command: a built-in, an alias expanding to
// another command, or (with autopath on) a command script of the example quarnos tree.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_cli/line_reader.hpp"
#include "quarn_embed/runtime.hpp"

namespace quarn {

struct ShellBuiltin {
    std::string_view name;
    std::string_view usage;
    std::string_view help;
};

// The built-ins in the order `help` lists them.
inline constexpr ShellBuiltin SHELL_BUILTINS[] = {
    {"help", "help", "show shell command help"},
    {"version", "version", "print Quarn version"},
    {"pwd", "pwd", "print shell current directory"},
    {"cd", "cd <path>", "change shell current directory"},
    {"ls", "ls", "list shell current directory"},
    {"run", "run <file.qrn>", "run a Quarn file in persistent shell state"},
    {"check", "check <file.qrn>", "type-check a Quarn file"},
    {"test", "test", "run quarn test from the shell current directory"},
    {"repl", "repl", "enter the Quarn REPL"},
    {"alias", "alias <name> = <command>", "define or replace a shell alias"},
    {"unalias", "unalias <name>", "remove a shell alias"},
    {"aliases", "aliases", "list shell aliases"},
    {"which", "which <name>", "show whether a name is built-in or alias"},
    {"clear", "clear", "clear the terminal"},
    {"exit", "exit", "leave the shell"},
    {"quit", "quit", "leave the shell"},
};

// The most alias expansions one command line may go through.
inline constexpr std::size_t kMaxAliasExpansions = 16;

struct ShellSession {
    quarn_embed::QuarnRuntime runtime;
    // When set, the prompt comes from the preference file under this directory.
    std::optional<std::filesystem::path> prompt_root;
    std::map<std::string, std::string> aliases;
    // Whether an unknown command word is looked up as a command script.
    bool autopath = false;

    // Stores an alias, replacing one of the same name; the error is the message to show.
    std::expected<void, std::string> set_alias(std::string name, std::string expansion);

    // The words with aliases of the first word expanded until it is none; the error is the
    // message to show (a cycle, or more than kMaxAliasExpansions expansions).
    std::expected<std::vector<std::string>, std::string> expand_aliases(std::vector<std::string> words) const;
};

// The words of a command line: split at Unicode white space, double quotes grouping (they are not
// kept and have no escapes; "" is an empty word). An open quote is "unterminated quote".
std::expected<std::vector<std::string>, std::string> split_shell_command(std::string_view line);

// (name, expansion) of the words after `alias`: name, "=", then the command words joined by
// single spaces.
std::expected<std::pair<std::string, std::string>, std::string> parse_alias_definition(
    const std::vector<std::string>& words);

// Whether a word may name a command script.
std::expected<void, std::string> validate_autopath_command_name(std::string_view word);

// The file `text` names for `run` in `dir`: absolute as is; else in `dir` if it exists; else in
// the example quarnos tree under `dir` if it exists there; else in `dir`.
std::filesystem::path resolve_shell_run_script(const std::filesystem::path& dir, std::string_view text);

// The command-script roots of `dir`: from etc/cmd_path_roots.txt of `dir`, else of its example
// quarnos tree, else bin, tmp and home/vellmoor.
std::vector<std::string> command_script_roots(const std::filesystem::path& dir);

// The command script a word names under the roots of `dir`, trying `word.qrn` and then the form
// with every "-" replaced by "_".
std::optional<std::filesystem::path> resolve_quarnos_command_script(const std::filesystem::path& dir,
                                                                    std::string_view word);

// The prompt text (without its trailing space): from home/vellmoor/preferences.qrn under
// `prompt_root` when it names one of the accepted prompts, else "quarn-shell>".
std::string shell_prompt_text(const std::optional<std::filesystem::path>& prompt_root);

// Applies one rc directive (the text after "@shell ", trimmed) to the session; `rc_dir` is the
// directory holding the rc file. The error is the message to show.
std::expected<void, std::string> apply_shell_directive(ShellSession& session, std::string_view directive,
                                                       const std::filesystem::path& rc_dir);

// The shell's rc file: directives applied in file order, then the code lines run once with their
// output discarded. Returns the exit status when the shell must not start.
std::optional<int> load_shell_rc(ShellSession& session, const std::optional<std::string>& rc_path);

// Runs command lines read through `reader` until the input ends, a read fails or `exit`, then
// ends the session's program (the work at the end of its top-level block, printed as a code
// line's output is). False when a read failed (its message is written).
bool run_shell_session(ShellSession& session, LineReader& reader, bool prompt);

// `quarn shell [--no-rc] [--rc <path>]`: returns the exit status.
int cmd_shell(bool no_rc, const std::optional<std::string>& rc_path);

}  // namespace quarn
