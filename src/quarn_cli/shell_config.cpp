// The configurable side of the shell: word splitting, aliases, the rc file and its directives,
// command-script search and the prompt preference file.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "quarn_cli/repl.hpp"
#include "quarn_cli/shell.hpp"
#include "quarn_cli/terminal.hpp"
#include "support/file.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultPrompt = "quarn-shell>";
constexpr std::string_view kPromptHead = "pub let system_prompt: str = \"";
constexpr std::string_view kDirectiveHead = "@shell ";

// Whether the text holds a Unicode white-space character (invalid bytes count as none).
bool has_white_space(std::string_view text) {
    // An invalid byte is stepped over singly, so white space right after it is still found; a
    // valid character is skipped by its whole encoded length.
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = quarn_support::decode_utf8(text, at);
        if (!decoded) {
            ++at;
            continue;
        }
        if (quarn_support::is_white_space(decoded->value)) return true;
        at += decoded->length;
    }
    return false;
}

// True for anything the status query can resolve, directories included. A missing file, a dangling
// link or a directory that may not be searched sets the error code and so counts as absent,
// without an exception.
bool path_exists(const fs::path& path) {
    std::error_code error;
    (void)fs::status(path, error);
    return !error;
}

bool regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The trimmed view points into `line`, so the distance between the two data pointers is the number
// of leading bytes to drop. White space at the end stays.
std::string_view skip_leading_space(std::string_view line) {
    const std::string_view trimmed = quarn_support::trim_whitespace(line);
    return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

// Keeps the indentation and drops only the tail: the length is the offset of the trimmed view plus
// its size, so "  ab " (offset 2, size 2) gives its first 4 bytes.
std::string without_trailing_space(std::string_view text) {
    const std::string_view trimmed = quarn_support::trim_whitespace(text);
    return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

// The roots listed in one roots file: trimmed lines, without blank ones and comments.
std::vector<std::string> roots_of(const fs::path& file) {
    // An unreadable file and one holding just blanks and comments both give an empty list, which
    // command_script_roots answers with its built-in roots.
    std::vector<std::string> roots;
    auto text = quarn_support::read_text_file(file);
    if (!text) return roots;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = quarn_support::trim_whitespace(rest.substr(0, newline));
        // The last line may lack a newline. Without the npos test, npos + 1 would wrap to 0,
        // `rest` would never shrink and the loop would not end.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty() && !line.starts_with('#')) roots.emplace_back(line);
    }
    return roots;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_shell_command(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // `started` records that a quote was seen in the current word, which is how "" becomes an
    // empty word while a run of spaces produces none. Quotes may also open in mid-word: a"b c"d is
    // the single word `ab cd`.
    bool started = false;
    bool quoted = false;
    auto finish_word = [&] {
        if (started || !word.empty()) words.push_back(std::move(word));
        word.clear();
        started = false;
    };
    for (std::size_t at = 0; at < line.size();) {
        auto decoded = quarn_support::decode_utf8(line, at);
        // A byte that does not decode is taken as one character and copied into the word
        // unchanged, so invalid UTF-8 passes through and never separates words.
        const std::size_t length = decoded ? decoded->length : 1;
        const std::string_view character = line.substr(at, length);
        at += length;
        if (character == "\"") {
            started = true;
            quoted = !quoted;
        } else if (decoded && quarn_support::is_white_space(decoded->value) && !quoted) {
            finish_word();
        } else {
            word += character;
        }
    }
    if (quoted) return std::unexpected("unterminated quote");
    // The last word has no white space after it to end it, so it is pushed here; after trailing
    // white space this adds nothing.
    finish_word();
    return words;
}

std::expected<std::pair<std::string, std::string>, std::string> parse_alias_definition(
    const std::vector<std::string>& words) {
    // Three words are the minimum: for `ll = ls` they are the name, "=" and one command word. The
    // "=" must stand as its own word, so `ll=ls` is refused.
    if (words.size() < 3) return std::unexpected("alias expects: alias <name> = <command>");
    if (words[1] != "=") return std::unexpected("alias expects `=` between name and command");
    std::string expansion;
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (i > 2) expansion += ' ';
        expansion += words[i];
    }
    // The word count alone does not rule out an empty command: `x = ""` has three words, yet its
    // expansion is empty.
    if (quarn_support::trim_whitespace(expansion).empty()) return std::unexpected("alias command cannot be empty");
    return std::pair{words[0], std::move(expansion)};
}

std::expected<void, std::string> ShellSession::set_alias(std::string name, std::string expansion) {
    if (name.empty()) return std::unexpected("alias name cannot be empty");
    // A name with white space could not be typed as one plain word, and a leading ":" marks a code
    // line. The rc file and any other caller share these checks, since they sit here and not in
    // the parser.
    if (name.starts_with('.') || name.starts_with(':') || name.starts_with('@') || has_white_space(name)) {
        return std::unexpected("invalid alias name: " + quarn_support::quoted_text(name));
    }
    aliases.insert_or_assign(std::move(name), std::move(expansion));
    return {};
}

std::expected<std::vector<std::string>, std::string> ShellSession::expand_aliases(
    std::vector<std::string> words) const {
    // The names expanded so far, in order. They serve both the cycle test and the expansion count.
    std::vector<std::string> expanded;
    for (;;) {
        if (words.empty()) return words;
        const auto alias = aliases.find(words.front());
        if (alias == aliases.end()) return words;
        // The cycle test comes before the limit, so a loop is reported as such. With a = b and b =
        // a, the third round finds "a" again and the chain reads a -> b -> a; names expanded
        // before the loop was entered are left out. An alias whose command starts with its own
        // name is a cycle too.
        const auto seen = std::find(expanded.begin(), expanded.end(), words.front());
        if (seen != expanded.end()) {
            std::string chain;
            for (auto it = seen; it != expanded.end(); ++it) chain += quarn_support::quoted_text(*it) + " -> ";
            return std::unexpected("alias expansion cycle detected: " + chain +
                                   quarn_support::quoted_text(words.front()));
        }
        // Sixteen expansions pass; it is a seventeenth that fails here.
        if (expanded.size() >= kMaxAliasExpansions) return std::unexpected("alias expansion limit exceeded");
        expanded.push_back(words.front());
        auto replacement = split_shell_command(alias->second);
        if (!replacement) return std::unexpected(std::move(replacement.error()));
        // The words typed after the alias follow its expansion: with ll = `ls -a`, `ll x` becomes
        // `ls -a x`. `words` is not empty at this point, so begin() + 1 is valid.
        replacement->insert(replacement->end(), std::make_move_iterator(words.begin() + 1),
                            std::make_move_iterator(words.end()));
        words = std::move(*replacement);
    }
}

std::expected<void, std::string> validate_autopath_command_name(std::string_view word) {
    if (word.empty()) return std::unexpected("command name cannot be empty");
    const auto invalid = [&] { return std::unexpected("invalid command name: " + quarn_support::quoted_text(word)); };
    if (word.starts_with('.') || word.starts_with(':') || word.starts_with('@')) return invalid();
    // Refusing both slashes, along with a leading dot, keeps the word a plain file name directly
    // inside a root, never a path leading elsewhere.
    if (has_white_space(word) || word.find_first_of("\"&'();/<>\\|") != std::string_view::npos) return invalid();
    return {};
}

fs::path resolve_shell_run_script(const fs::path& dir, std::string_view text) {
    const fs::path path(text);
    if (path.is_absolute()) return path;
    if (path_exists(dir / path)) return dir / path;
    const fs::path example = dir / "examples" / "quarnos" / path;
    if (path_exists(example)) return example;
    // Returned although nothing was found there, so a result does not prove that the file exists;
    // resolve_quarnos_command_script tests it again.
    return dir / path;
}

std::vector<std::string> command_script_roots(const fs::path& dir) {
    const fs::path own = dir / "etc" / "cmd_path_roots.txt";
    const fs::path example = dir / "examples" / "quarnos" / "etc" / "cmd_path_roots.txt";
    std::vector<std::string> roots;
    // The first file that exists decides. If the directory's own file lists no roots, the built-in
    // ones apply and the example tree's file is not consulted.
    if (regular_file(own)) {
        roots = roots_of(own);
    } else if (regular_file(example)) {
        roots = roots_of(example);
    }
    if (roots.empty()) roots = {"bin", "tmp", "home/vellmoor"};
    return roots;
}

std::optional<fs::path> resolve_quarnos_command_script(const fs::path& dir, std::string_view word) {
    if (!validate_autopath_command_name(word)) return std::nullopt;
    std::vector<std::string> candidates = {std::string(word) + ".qrn"};
    std::string underscored(word);
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    if (underscored != word) candidates.push_back(underscored + ".qrn");
    // Roots form the outer loop, so an earlier root wins over a closer spelling: for `list-files`,
    // bin/list_files.qrn is chosen before tmp/list-files.qrn. Each pair is looked for under `dir`
    // first and then in the example tree.
    for (const auto& root : command_script_roots(dir)) {
        for (const auto& candidate : candidates) {
            const fs::path script = resolve_shell_run_script(dir, root + "/" + candidate);
            if (regular_file(script)) return script;
        }
    }
    return std::nullopt;
}

std::string shell_prompt_text(const std::optional<fs::path>& prompt_root) {
    if (!prompt_root) return std::string(kDefaultPrompt);
    auto text = quarn_support::read_text_file(*prompt_root / "home" / "vellmoor" / "preferences.qrn");
    if (!text) return std::string(kDefaultPrompt);
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = quarn_support::trim_whitespace(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // The first line with this head settles the result: every path after this test returns the
        // value or breaks to the default, so later declarations are not read. The line was
        // trimmed, so it may be indented.
        if (!line.starts_with(kPromptHead)) continue;
        const std::string_view after = line.substr(kPromptHead.size());
        const std::size_t close = after.find('"');
        if (close == std::string_view::npos) break;
        const std::string_view value = after.substr(0, close);
        // Only white space may follow the closing quote; anything else on the line gives the
        // default prompt.
        if (!quarn_support::trim_whitespace(after.substr(close + 1)).empty()) break;
        if (value == "quarnos>" || value == "vellmoor>" || value == "quarn-shell>") return std::string(value);
        break;
    }
    return std::string(kDefaultPrompt);
}

std::expected<void, std::string> apply_shell_directive(ShellSession& session, std::string_view directive,
                                                       const fs::path& rc_dir) {
    // The space is part of the match, and 6 is the length of "alias ". The other directives are
    // compared whole, so extra spaces inside them make them unknown.
    if (directive.starts_with("alias ")) {
        auto words = split_shell_command(directive.substr(6));
        if (!words) return std::unexpected(std::move(words.error()));
        auto definition = parse_alias_definition(*words);
        if (!definition) return std::unexpected(std::move(definition.error()));
        return session.set_alias(std::move(definition->first), std::move(definition->second));
    }
    if (directive == "quarnos_prompt on") {
        // Only the directory is stored; shell_prompt_text reads the preference file below it when
        // the prompt is asked for.
        session.prompt_root = rc_dir;
    } else if (directive == "quarnos_prompt off") {
        session.prompt_root.reset();
    } else if (directive == "quarnos_autopath on") {
        session.autopath = true;
    } else if (directive == "quarnos_autopath off") {
        session.autopath = false;
    } else {
        return std::unexpected("unknown shell directive: " + quarn_support::quoted_text(directive));
    }
    return {};
}

std::optional<int> load_shell_rc(ShellSession& session, const std::optional<std::string>& rc_path) {
    const fs::path& cwd = session.runtime.cwd();
    auto rc = read_rc_file(cwd, rc_path);
    // The error is already an exit status and is passed on as it is. An empty result means there
    // is no rc file to apply, and the shell starts.
    if (!rc) return rc.error();
    if (!*rc) return std::nullopt;
    const fs::path& path = (*rc)->path;
    // The label the rc file's errors carry: its path cut and escaped as any path a line shows.
    const std::string shown = quarn_support::quoted_path(path.native());
    // A bare file name has no parent part, so the shell's current directory stands in for it.
    const fs::path rc_dir = path.has_parent_path() ? path.parent_path() : cwd;
    // Directives take effect at once, in file order; code lines are gathered.
    std::string code;
    // `code.empty()` could not replace this flag: when the first code line is blank, `code` is
    // still empty but the next line needs its newline.
    bool first = true;
    std::size_t number = 0;
    std::string_view rest = (*rc)->text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // Counts directives, code and blank lines alike from 1, so the number in an error is the
        // line's place in the file.
        ++number;
        const std::string_view lead = skip_leading_space(line);
        if (lead.starts_with(kDirectiveHead)) {
            const std::string_view directive = quarn_support::trim_whitespace(lead.substr(kDirectiveHead.size()));
            auto applied = apply_shell_directive(session, directive, rc_dir);
            if (!applied) {
                write_text(stderr, TerminalText()
                                       .own("ShellError: ")
                                       .path(path)
                                       .own(" line ")
                                       .number(number)
                                       .own(": ")
                                       .text(applied.error())
                                       .end_line()
                                       .own("  ")
                                       .text(without_trailing_space(line))
                                       .end_line());
                // Code runs only after the whole file is read, so a bad directive stops the shell
                // before any rc code has run, even code above it. Directives applied earlier stay
                // in the session.
                return 1;
            }
            continue;
        }
        if (!first) code += '\n';
        code += line;
        first = false;
    }
    // With directives alone, or no text at all, the runtime is not called.
    if (quarn_support::trim_whitespace(code).empty()) return std::nullopt;
    auto ran = session.runtime.run_source(shown, code);
    if (!ran) {
        write_text(stderr,
                   append_quarn_error(TerminalText().own("RcError: failed to load ").path(path).own(": "), ran.error())
                       .end_line());
        return 1;
    }
    return std::nullopt;
}

}  // namespace quarn
