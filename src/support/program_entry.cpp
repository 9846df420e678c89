/*
 * Sets up process-wide state before a program body runs and turns whatever escapes the body into
 * an exit status. The signal setup and the check of descriptor 1 come first, so they are in place
 * before the body can open files or start children. What the check finds stays in one flag that
 * callers can query.
 */
#include "support/program_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "support/utf8.hpp"

namespace quarn_support {
namespace {

bool g_standard_output_closed = false;

}  // namespace

void claim_standard_output() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return;
    g_standard_output_closed = true;
    // open takes the lowest free descriptor, so with descriptor 0 open it returns 1 itself, which
    // must then stay open.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || null == STDOUT_FILENO) return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

bool standard_output_was_closed() { return g_standard_output_closed; }

int run_program_entry(int argc, char** argv, int first, std::string_view out_of_memory,
                      const std::function<int(const std::vector<std::string>&)>& body) {
    std::signal(SIGPIPE, SIG_IGN);
    forward_termination_signals();
    claim_standard_output();
    try {
        std::vector<std::string> args;
        if (argc > first) args.reserve(static_cast<std::size_t>(argc - first));
        for (int i = first; i < argc; ++i) {
            std::string arg(argv[i]);
            if (i > 0 && !is_valid_utf8(arg)) {
                std::fprintf(stderr, "error: argument %d is not valid UTF-8\n", i);
                return 101;
            }
            args.push_back(std::move(arg));
        }
        return body(args);
    } catch (const std::bad_alloc&) {
        // Text already buffered goes out ahead of the message.
        std::fflush(stdout);
        std::fwrite(out_of_memory.data(), 1, out_of_memory.size(), stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
        return 101;
    }
}

}  // namespace quarn_support
