// Process entry of `qrnasm`: the `assemble` command and nothing else. A failure prints the command
// error once and exits 2 (arguments) or 1; success prints nothing.
#include <cstdio>

#include "qrnasm/assemble_command.hpp"
#include "support/program_entry.hpp"

int main(int argc, char** argv) {
    return quarn_support::run_program_entry(argc, argv, 1, "error: out of memory\n", [](const auto& args) {
        auto result = quarn_native::cli::run_assemble_args(args);
        return result ? 0 : quarn_native::cli::report(result.error(), stderr);
    });
}
