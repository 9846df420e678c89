// The children `quarn` starts end with it: a signal that ends `quarn test` is passed on to the
// test program it runs, and even a `quarn` killed outright leaves no child running. Processes are
// found by a marker of this test's own in their command line, never by a program's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/file.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The live processes whose command line holds `marker`. A process that has ended (a zombie) has
// no command line left and is not counted.
std::vector<pid_t> processes_holding(const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto bytes = quarn_support::read_file_bounded(entry.path() / "cmdline", std::size_t{1} << 16);
        if (!bytes) continue;  // gone meanwhile
        std::replace(bytes->begin(), bytes->end(), '\0', ' ');
        if (bytes->find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Polls `done` until it holds or `limit` has passed; whether it held. The limit only keeps a
// broken build from hanging the suite: no outcome depends on how long anything takes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts `quarn test` in `dir`, its output into files there, the termination signals at their
// default actions whatever this process inherited.
pid_t start_quarn_test(const fs::path& dir) {
    const std::string program = (fs::path(QUARN_BIN_DIR) / "quarn").string();
    const std::string out = (dir / "report.out").string();
    const std::string err = (dir / "report.err").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
        const int null = ::open("/dev/null", O_RDONLY);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || out_fd < 0 || err_fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("test"), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    return pid;
}

TEST(ChildLifetime, ATestProgramEndsWithItsRunnerWhateverEndsIt) {
    struct Case {
        int signal;
        const char* name;
        bool forwarded;  // the runner sees the signal and waits for its child; else the kernel ends it
    };
    const Case cases[] = {
        {SIGTERM, "term", true},
        {SIGHUP, "hup", true},
        {SIGINT, "int", true},
        {SIGKILL, "kill", false},
    };
    std::random_device seed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = quarn_test::fresh_temp_dir("quarn_child_lifetime");
        const std::string marker = "spin_" + std::string(c.name) + "_" + std::to_string(::getpid()) + "_" +
                                   std::to_string(seed()) + std::to_string(seed());
        fs::create_directories(dir / "tests");
        std::ofstream(dir / "tests" / (marker + ".qrn"))
            << "let n: i64 = 0\nwhile true:\n    n = (n + 1) % 1000\n";
        std::ofstream(dir / "tests" / (marker + ".out")) << "never\n";

        const pid_t runner = start_quarn_test(dir);
        ASSERT_GT(runner, 0);
        const bool started = eventually([&] { return !processes_holding(marker).empty(); }, std::chrono::seconds(120));
        EXPECT_TRUE(started) << quarn_test::read_fixture(dir / "report.err");
        ASSERT_EQ(::kill(runner, c.signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(runner, &status, 0), runner);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        if (c.forwarded) {
            // The runner ended only after its child had: nothing is left at this point.
            EXPECT_EQ(processes_holding(marker), std::vector<pid_t>{});
        } else {
            EXPECT_TRUE(eventually([&] { return processes_holding(marker).empty(); }, std::chrono::seconds(60)));
        }
        for (const pid_t left : processes_holding(marker)) ::kill(left, SIGKILL);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

}  // namespace
