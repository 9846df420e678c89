// End-to-end checks of the `quarn` entry: usage, help and version texts byte for byte on
// standard output, and the exit statuses, by running build/bin/quarn as a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;   // exit status, or -1 when the child did not exit normally
    int signal = 0;    // the terminating signal, if any
};

std::string read_all(int fd) {
    std::string data;
    char buf[4096];
    while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return data;
}

// Runs quarn with `args` after the program name. With `close_stdout` the read end of the
// standard-output pipe is closed before the child writes, so its writes meet a broken pipe.
Outcome run_quarn(const std::vector<std::string>& args, bool close_stdout = false) {
    const std::string program = std::string(QUARN_BIN_DIR) + "/quarn";
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    if (close_stdout) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The parent may ignore SIGPIPE, and an ignored signal stays ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome outcome;
    if (out_pipe[0] >= 0) outcome.out = read_all(out_pipe[0]);
    outcome.err = read_all(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

std::string usage_text() {
    std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/quarn_cli/data/usage.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(QuarnEntry, UsageVersionAndExitStatuses) {
    const std::string usage = usage_text();
    ASSERT_EQ(usage.size(), 662u);
    const std::string version = "Quarn 13.5.0\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{}, usage, 1},
        {{"-h"}, usage, 0},
        {{"--help"}, usage, 0},
        {{"-h", "--version"}, usage, 0},      // later words are ignored
        {{"--version"}, version, 0},
        {{"--version", "nonsense"}, version, 0},
        {{"nonsense"}, usage, 1},
        {{"help"}, usage, 1},
        {{"-H"}, usage, 1},                   // words are case-sensitive
        {{"--Version"}, usage, 1},
        {{""}, usage, 1},
        {{"-v"}, usage, 1},
    };
    for (const auto& c : cases) {
        const Outcome o = run_quarn(c.args);
        const std::string name = c.args.empty() ? "(no word)" : c.args[0];
        EXPECT_EQ(o.out, c.out) << name;
        EXPECT_EQ(o.err, "") << name;
        EXPECT_EQ(o.status, c.status) << name;
    }
}

TEST(QuarnEntry, ArgumentThatIsNotUtf8EndsWith101) {
    const Outcome o = run_quarn({"\xff"});
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.out, "");
    const Outcome later = run_quarn({"--version", "ok", "\xc0\x80"});
    EXPECT_EQ(later.status, 101);
    EXPECT_EQ(later.out, "");
}

TEST(QuarnEntry, BrokenStandardOutputDoesNotKillTheProcess) {
    // SIGPIPE is ignored: writing the usage text into a closed pipe must not end the process
    // by the signal.
    const Outcome o = run_quarn({"-h"}, /*close_stdout=*/true);
    EXPECT_EQ(o.signal, 0);
    EXPECT_NE(o.status, -1);
    // A reader that went away ends the command quietly, with its own status.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
}

}  // namespace
