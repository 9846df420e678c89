// Process entry of `qrnasm`: the `assemble` command and nothing else. Arguments must be UTF-8
// (else status 101); a failure prints the command error once and exits 2 (arguments) or 1;
// success prints nothing. Any escaped exception is an internal failure, status 101.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "qrnasm/assemble_command.hpp"
#include "support/utf8.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            std::string arg(argv[i]);
            if (!quarn_support::is_valid_utf8(arg)) {
                std::fprintf(stderr, "error: argument %d is not valid UTF-8\n", i);
                return 101;
            }
            args.push_back(std::move(arg));
        }
        auto result = quarn_native::cli::run_assemble_args(args);
        if (!result) return quarn_native::cli::report(result.error(), stderr);
        return 0;
    } catch (const std::bad_alloc&) {
        std::fputs("error: out of memory\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
        return 101;
    }
}
