// Process entry of `quarn`: the whole argument list (program name included) goes to the driver. A
// word that is not UTF-8 fails as a command does (status 1).
#include "quarn_cli/driver.hpp"
#include "support/program_entry.hpp"

int main(int argc, char** argv) {
    return quarn_support::run_program_entry(argc, argv, 0, 1, "\x1b[1;31merror\x1b[0m: out of memory\n",
                                            [](const auto& args) { return quarn::main(args); });
}
