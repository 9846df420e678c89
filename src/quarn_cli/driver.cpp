#include "quarn_cli/driver.hpp"

#include <cstdio>
#include <optional>

#include "quarn_build/build_command.hpp"
#include "quarn_cli/bench_runner.hpp"
#include "quarn_cli/commands.hpp"
#include "quarn_cli/disasm.hpp"
#include "quarn_cli/project_commands.hpp"
#include "quarn_cli/repl.hpp"
#include "quarn_cli/shell.hpp"
#include "quarn_cli/terminal.hpp"
#include "quarn_cli/test_runner.hpp"

namespace quarn {
namespace {

void write_stdout(std::string_view text) { write_text(stdout, TerminalText().own(text)); }

int usage_error() {
    write_stdout(kUsageText);
    return 1;
}

int dispatch(const std::vector<std::string>& args) {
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
        // Options until the source file; every word after the file goes to the program. Without
        // a file, the current project's entry runs.
        std::size_t at = 2;
        bool vm = false;
        bool trace = false;
        for (; at < args.size(); ++at) {
            if (args[at] == "--vm") {
                vm = true;
            } else if (args[at] == "--trace") {
                vm = trace = true;
            } else if (args[at] != "--no-check") {
                break;
            }
        }
        if (at >= args.size()) return cmd_run_project(vm, trace);
        return cmd_run(args[at], vm, trace, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end()));
    }
    if (word == "check") {
        if (args.size() < 3) return cmd_check_project();
        return cmd_check(args[2]);
    }
    if (word == "disasm") {
        if (args.size() < 3) return usage_error();
        return cmd_disasm(args[2]);
    }
    if (word == "inspect") {
        if (args.size() < 3) return usage_error();
        return cmd_inspect(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    }
    if (word == "test") {
        // Every word is looked at; only "--engine" and its value count, the last one winning.
        TestEngine engine = TestEngine::Tree;
        for (std::size_t at = 2; at < args.size(); ++at) {
            if (args[at] != "--engine") continue;
            if (at + 1 >= args.size()) return usage_error();
            const std::string& value = args[++at];
            if (value == "tree") {
                engine = TestEngine::Tree;
            } else if (value == "vm") {
                engine = TestEngine::Vm;
            } else {
                return usage_error();
            }
        }
        return cmd_test(engine);
    }
    if (word == "bench") {
        // Every later word must be an option; a later --engine overrides an earlier one.
        auto options = parse_bench_options(std::vector<std::string>(args.begin() + 2, args.end()));
        if (!options) return usage_error();
        return cmd_bench(*options);
    }
    if (word == "new") {
        if (args.size() < 3) return usage_error();
        return cmd_new(args[2]);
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
    if (word == "build") {
        // Every later word goes to the build command, which prints nothing of its own failure.
        // It writes its dumps itself, and a dump that could not be written is its one error.
        const std::vector<std::string> words(args.begin() + 2, args.end());
        auto built = quarn_native::cli::run_build_args(words);
        standard_output_answered();
        if (!built) {
            return quarn_native::cli::report(built.error(), stderr);
        }
        return 0;
    }
    // Command words join the dispatch as their commands are built.
    return usage_error();
}

}  // namespace

// The command, and then whether its output reached standard output.
int main(const std::vector<std::string>& args) {
    claim_standard_output();
    return finish_output(dispatch(args));
}

}  // namespace quarn
