// A REPL or shell session whose input cannot be read to its end has not succeeded: it says why
// and ends with status 1, whatever stands at its standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Starts quarn by fork and exec with a standard input that fails on its first read, then collects
// the exit status and what was written to standard error. The child sets up its own descriptors
// before exec, and the parent reads the error file only after waiting for the child. Each case
// gets its own folder, which also serves as the unreadable input.
enum class Input { Closed, Directory };

// The status stays -1 when the fork or the wait fails or a signal ends the child.
struct Ended {
    int status = -1;
    std::string err;
};

// Runs build/bin/quarn with `args` and standard input closed or open on a directory, its
// standard error into a file of `dir`.
Ended run_with_input(const std::vector<std::string>& args, Input input, const fs::path& dir) {
    const std::string program = (fs::path(QUARN_BIN_DIR) / "quarn").string();
    const std::string err = (dir / "err.txt").string();
    const std::string out = (dir / "out.txt").string();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `words`, which must not change from here until
    // exec.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 127 marks a failed setup, so it cannot be mistaken for the expected status 1.
        if (out_fd < 0 || err_fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // Standard input is closed only after both files are open: open returns the lowest free
        // descriptor, and would otherwise place a file at 0.
        if (input == Input::Closed) {
            ::close(STDIN_FILENO);
        } else {
            // A directory can be opened for reading, but read on it fails, so the error comes at
            // the first read.
            const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            if (folder < 0) ::_exit(127);
            ::dup2(folder, STDIN_FILENO);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    Ended ended;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    ended.err = quarn_test::read_fixture(err);
    return ended;
}

TEST(UnreadableInput, ASessionWhoseInputCannotBeReadEndsWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        Input input;
        const char* said;
    };
    // The expected text stops before the reason, which differs between a closed descriptor and a
    // directory.
    const Case cases[] = {
        {{"repl", "--no-rc"}, Input::Closed, "ReplError: failed to read input: "},
        {{"repl", "--no-rc"}, Input::Directory, "ReplError: failed to read input: "},
        {{"shell", "--no-rc"}, Input::Closed, "failed to read input: "},
        {{"shell", "--no-rc"}, Input::Directory, "failed to read input: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.input == Input::Closed ? " closed" : " directory"));
        const fs::path dir = quarn_test::fresh_temp_dir("quarn_unreadable_input");
        const Ended ended = run_with_input(c.args, c.input, dir);
        EXPECT_EQ(ended.status, 1) << ended.err;
        EXPECT_NE(ended.err.find(c.said), std::string::npos) << ended.err;
        // With an error code, a failed removal does not throw and so cannot fail the test.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

}  // namespace
