// `quarn repl` and `quarn shell` with standard input on a pseudo-terminal: the prompts appear,
// "quarn> " before a line and "... " inside a block, "quarn-shell> " in the shell, interleaved with
// the program's output.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

struct TerminalRun {
    std::string output;  // standard output and error as the terminal saw them
    int status = -1;
};

// Runs `quarn <command> --no-rc` in the temporary directory on a terminal without echo or output
// translation, types `input` and reads everything until the program ends (at most 60 seconds).
TerminalRun run_on_terminal(std::string_view input, const char* command = "repl") {
    TerminalRun run;
    struct termios settings {};
    ::cfmakeraw(&settings);
    // Lines are delivered one at a time, as typed; nothing is echoed or translated.
    settings.c_lflag |= ICANON;
    settings.c_cc[VEOF] = 4;
    ::cfsetspeed(&settings, B38400);
    int master = -1;
    const std::string program = std::string(QUARN_BIN_DIR) + "/quarn";
    const std::string dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
    const pid_t child = ::forkpty(&master, nullptr, &settings, nullptr);
    if (child < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    if (child == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), command, "--no-rc", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    char buffer[4096];
    for (;;) {
        struct pollfd watch {master, POLLIN, 0};
        const int ready = ::poll(&watch, 1, 60000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ADD_FAILURE() << "the REPL did not end; output so far: " << run.output;
            ::kill(child, SIGKILL);
            break;
        }
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO once the child has closed the terminal
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

TEST(ReplOnTerminal, PromptsBeforeEachLineAndInsideBlocks) {
    const auto run = run_on_terminal("fn f():\n    print(1)\n\nf()\nif true:\n    f()\n\n.quit\n");
    EXPECT_EQ(run.output, "quarn> ... ... quarn> 1\nquarn> ... ... 1\nquarn> ");
    EXPECT_EQ(run.status, 0);
}

TEST(ReplOnTerminal, TheEndOfInputEndsTheLoopAfterItsPrompt) {
    // Control-D on an empty line is the end of the input.
    const auto run = run_on_terminal("print(2)\n\x04");
    EXPECT_EQ(run.output, "quarn> 2\nquarn> ");
    EXPECT_EQ(run.status, 0);
}

TEST(ShellOnTerminal, PromptsAndTheNestedReplPrompts) {
    const std::string dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
    const auto run = run_on_terminal("pwd\nrepl\nprint(1)\n.quit\n:print(2)\nexit\n", "shell");
    EXPECT_EQ(run.output, "quarn-shell> " + dir + "\nquarn-shell> quarn> 1\nquarn> quarn-shell> 2\nquarn-shell> ");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
