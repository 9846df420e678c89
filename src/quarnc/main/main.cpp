// Process entry of `quarnc`: SIGPIPE ignored, arguments checked for UTF-8 (else status 101), the
// words handed to the dispatcher, a returned command error printed once on standard error with
// status 2 (arguments) or 1, memory running out reported with status 1, and every other internal
// failure (an escaped exception) status 101. Success prints nothing on standard error.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "quarnc/dispatch.hpp"
#include "support/utf8.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::vector<std::string> args;
        args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
        for (int i = 1; i < argc; ++i) {
            std::string arg(argv[i]);
            if (!quarn_support::is_valid_utf8(arg)) {
                std::fprintf(stderr, "error: argument %d is not valid UTF-8\n", i);
                return 101;
            }
            args.push_back(std::move(arg));
        }
        auto result = quarn_native::cli::run_args(args);
        if (!result) return quarn_native::cli::report(result.error(), stderr);
        return 0;
    } catch (const std::bad_alloc&) {
        // A large enough input can need more memory than the machine grants: that is the
        // input's limit, not a fault of the program.
        std::fflush(stdout);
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
