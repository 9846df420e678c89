// Process entry of `quarn`: SIGPIPE ignored, arguments checked for UTF-8, memory running out
// reported as an ordinary error with status 1, every other internal failure (an escaped
// exception) ends the process with status 101.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "quarn_cli/driver.hpp"
#include "support/utf8.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::vector<std::string> args;
        args.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) {
            std::string arg(argv[i]);
            if (!quarn_support::is_valid_utf8(arg)) {
                std::fprintf(stderr, "error: argument %d is not valid UTF-8\n", i);
                return 101;
            }
            args.push_back(std::move(arg));
        }
        return quarn::main(args);
    } catch (const std::bad_alloc&) {
        // A large enough input can need more memory than the machine grants: that is the
        // input's limit, not a fault of the program.
        std::fflush(stdout);
        std::fputs("\x1b[1;31merror\x1b[0m: out of memory\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
        return 101;
    }
}
