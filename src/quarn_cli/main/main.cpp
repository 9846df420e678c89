// Process entry of `quarn`: the whole argument list (program name included) goes to the driver.
#include "quarn_cli/driver.hpp"
#include "support/program_entry.hpp"

int main(int argc, char** argv) {
    return quarn_support::run_program_entry(argc, argv, 0, "\x1b[1;31merror\x1b[0m: out of memory\n",
                                            [](const auto& args) { return quarn::main(args); });
}
