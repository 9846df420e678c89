// Process entry of `quarnc`: the words handed to the dispatcher, a returned command error printed
// once on standard error with status 2 (arguments) or 1; success prints nothing on standard error.
#include <cstdio>

#include "quarnc/dispatch.hpp"
#include "support/program_entry.hpp"

int main(int argc, char** argv) {
    return quarn_support::run_program_entry(argc, argv, 1, "error: out of memory\n", [](const auto& args) {
        auto result = quarn_native::cli::run_args(args);
        return result ? 0 : quarn_native::cli::report(result.error(), stderr);
    });
}
