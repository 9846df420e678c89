#include "quarn_cli/driver.hpp"

#include <cstdio>
#include <optional>

#include "quarn_cli/commands.hpp"
#include "quarn_cli/repl.hpp"
#include "quarn_cli/shell.hpp"

namespace quarn {
namespace {

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int usage_error() {
    write_stdout(kUsageText);
    return 1;
}

}  // namespace

int main(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage_error();
    const std::string& word = args[1];
    if (word == "-h" || word == "--help") {
        write_stdout(kUsageText);
        return 0;
    }
    if (word == "--version") {
        write_stdout(kVersionText);
        return 0;
    }
    if (word == "tokens" || word == "ast") {
        if (args.size() < 3) return usage_error();
        return word == "tokens" ? cmd_tokens(args[2]) : cmd_ast(args[2]);
    }
    if (word == "frontend") {
        if (args.size() == 3 && args[2] == "status") return cmd_frontend_status();
        if (args.size() == 4 && args[2] == "compare") return cmd_frontend_compare(args[3]);
        return usage_error();
    }
    if (word == "run") {
        // Options until the source file; every word after the file goes to the program. The
        // project form (no file) waits for the project manifest.
        std::size_t at = 2;
        while (at < args.size() && args[at] == "--no-check") ++at;
        if (at >= args.size()) return usage_error();
        return cmd_run(args[at], false, false, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end()));
    }
    if (word == "check") {
        // Checking the current project waits for the project manifest.
        if (args.size() < 3) return usage_error();
        return cmd_check(args[2]);
    }
    if (word == "inspect") {
        if (args.size() < 3) return usage_error();
        return cmd_inspect(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    }
    if (word == "repl" || word == "shell") {
        // Every later word is an option; --no-rc wins over any --rc, a later --rc over an earlier.
        bool no_rc = false;
        std::optional<std::string> rc_path;
        for (std::size_t at = 2; at < args.size(); ++at) {
            if (args[at] == "--no-rc") {
                no_rc = true;
            } else if (args[at] == "--rc" && at + 1 < args.size()) {
                rc_path = args[++at];
            } else {
                return usage_error();
            }
        }
        return word == "repl" ? cmd_repl(no_rc, rc_path) : cmd_shell(no_rc, rc_path);
    }
    // Command words join the dispatch as their commands are built.
    return usage_error();
}

}  // namespace quarn
