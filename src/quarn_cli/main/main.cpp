// Process entry of `quarn`: SIGPIPE ignored, arguments checked for UTF-8, every internal
// failure (an escaped exception) ends the process with status 101.
#include <csignal>
#include <cstdio>
#include <exception>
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
        return 101;
    }
}
