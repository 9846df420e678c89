// Everything a program starts ends with `quarn`: on every route that runs a program (`run`,
// `run --vm`, `test`, `bench`, the REPL and the shell), a signal that ends `quarn` (SIGTERM,
// SIGINT, SIGHUP) ends the program's child and everything that child started, even what ignores
// the signal, and `quarn` ends by that signal; a `quarn` killed outright (SIGKILL) takes the
// child with it, while what the child started lives on. Processes are found in the process table
// (/proc) by a marker of this test's own in their command line, never by a program's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/file.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// One live process of the table: its pid and its command line, arguments joined by spaces.
struct Process {
    pid_t pid = 0;
    std::string command;
    bool operator==(const Process&) const = default;
};

// The live processes whose command line holds `marker`. A process that has ended (a zombie) has
// no command line left and is not counted.
std::vector<Process> processes_holding(const std::string& marker) {
    std::vector<Process> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto bytes = quarn_support::read_file_bounded(entry.path() / "cmdline", std::size_t{1} << 16);
        if (!bytes || bytes->empty()) continue;  // gone meanwhile, or a zombie
        if (bytes->back() == '\0') bytes->pop_back();
        std::replace(bytes->begin(), bytes->end(), '\0', ' ');
        if (bytes->find(marker) != std::string::npos) found.push_back({static_cast<pid_t>(std::stol(name)), *bytes});
    }
    return found;
}

// Polls `done` until it holds or `limit` has passed; whether it held. The limit only keeps a
// broken build from hanging the suite: no outcome depends on how long anything takes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A `quarn` started by the test: its pid and the write end of its standard input, held open so
// that the REPL and the shell wait for more lines instead of ending at the end of their input.
struct Started {
    pid_t pid = -1;
    int input = -1;
};

// Starts `quarn` with `args` in `dir`, `input` written to its standard input, its output into
// files there, the termination signals at their default actions and unblocked whatever this
// process has.
Started start_quarn(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
    const std::string program = (fs::path(QUARN_BIN_DIR) / "quarn").string();
    const std::string out = (dir / "quarn.out").string();
    const std::string err = (dir / "quarn.err").string();
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(pipe_fds[0], STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[0]);
    // A few short lines: they fit in the pipe whether or not the child has started reading.
    if (pid > 0 && !input.empty() && ::write(pipe_fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "cannot write the input of quarn";
    }
    return {pid, pipe_fds[1]};
}

// Waits for `pid` to end (bounded as `eventually` is); its wait status, or nothing.
std::optional<int> wait_for_end(pid_t pid) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) return std::nullopt;
    return status;
}

// How a program is given to `quarn` on one route.
struct Route {
    const char* name;
    std::vector<std::string> args;
    // Where the program's text goes: a file under the folder, or the lines of standard input
    // (each with `line_prefix` before it).
    const char* file;
    const char* line_prefix;
};

const Route kRoutes[] = {
    {"run", {"run", "main.qrn"}, "main.qrn", nullptr},
    {"vm", {"run", "--vm", "main.qrn"}, "main.qrn", nullptr},
    {"test", {"test"}, "tests/waits.qrn", nullptr},
    {"bench", {"bench", "--engine", "tree"}, "benchmarks/waits.qrn", nullptr},
    {"repl", {"repl", "--no-rc"}, nullptr, ""},
    {"shell", {"shell", "--no-rc"}, nullptr, ":"},
};

// What the program's child does: two sleeps, one in the background; `ignoring` makes the child
// and both sleeps ignore the termination signals, so that only the kill after the grace ends them.
std::string child_script(const std::string& marker, bool ignoring) {
    const std::string trap = ignoring ? "trap '' TERM INT HUP; " : "";
    return trap + "sleep " + marker + " & sleep " + marker + "; wait";
}

struct RunningCase {
    fs::path dir;
    std::string marker;  // the sleeps' duration, in seconds: their command line is "sleep MARKER"
    Started quarn;
};

// Writes the route's program into a fresh folder and starts `quarn` on it; the child of the
// program is running once both sleeps are.
RunningCase start_route(const Route& route, bool ignoring, std::mt19937_64& random) {
    RunningCase setup;
    setup.dir = quarn_test::fresh_temp_dir("quarn_child_lifetime");
    // Nine digits and more than a day: no sleep ends by itself during the test, and no other
    // process holds the number by chance.
    setup.marker = std::to_string(100000000 + random() % 800000000);
    const std::string lines[] = {
        "import std.process as p",
        "print(p.run(\"sh\", [\"-c\", \"" + child_script(setup.marker, ignoring) + "\"]))",
    };
    std::string input;
    if (route.file != nullptr) {
        fs::create_directories((setup.dir / route.file).parent_path());
        std::ofstream program(setup.dir / route.file);
        for (const std::string& line : lines) program << line << "\n";
        // A test runs only beside an expectation.
        if (std::string_view(route.name) == "test") std::ofstream(setup.dir / "tests" / "waits.out") << "never\n";
    } else {
        for (const std::string& line : lines) input += route.line_prefix + line + "\n";
    }
    setup.quarn = start_quarn(setup.dir, route.args, input);
    return setup;
}

// The sleeps of `marker` running now.
std::vector<Process> sleeps(const std::string& marker) {
    std::vector<Process> found = processes_holding(marker);
    std::erase_if(found, [&](const Process& p) { return p.command != "sleep " + marker; });
    return found;
}

// Ends whatever of the case is left and removes its folder.
void clean_up(RunningCase& setup) {
    for (const Process& left : processes_holding(setup.marker)) ::kill(left.pid, SIGKILL);
    if (setup.quarn.input >= 0) ::close(setup.quarn.input);
    if (setup.quarn.pid > 0 && ::waitpid(setup.quarn.pid, nullptr, WNOHANG) == 0) {
        ::kill(setup.quarn.pid, SIGKILL);
        ::waitpid(setup.quarn.pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(setup.dir, ignored);
}

std::string describe(const std::vector<Process>& processes) {
    std::string out;
    for (const Process& p : processes) out += "\n  " + std::to_string(p.pid) + " " + p.command;
    return out.empty() ? " none" : out;
}

struct SignalCase {
    int signal;
    const char* name;
};

const SignalCase kForwarded[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};

// Once both sleeps run, signals `quarn` with `sig`, waits for it to end and expects it to end by
// that signal.
void signal_when_running(RunningCase& setup, int sig) {
    ASSERT_GT(setup.quarn.pid, 0);
    EXPECT_TRUE(eventually([&] { return sleeps(setup.marker).size() == 2; }))
        << quarn_test::read_fixture(setup.dir / "quarn.err");
    ASSERT_EQ(::kill(setup.quarn.pid, sig), 0);
    const std::optional<int> status = wait_for_end(setup.quarn.pid);
    ASSERT_TRUE(status.has_value()) << "quarn is still running";
    setup.quarn.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << "status " << *status;
}

// Starts the route's program, signals `quarn` with `sig` once both sleeps run, and expects
// `quarn` to end by that signal with nothing of the program's child left.
void expect_all_ended(const Route& route, int sig, bool ignoring, std::mt19937_64& random) {
    RunningCase setup = start_route(route, ignoring, random);
    signal_when_running(setup, sig);
    EXPECT_TRUE(eventually([&] { return processes_holding(setup.marker).empty(); }))
        << "left:" << describe(processes_holding(setup.marker));
    clean_up(setup);
}

// A forwarded signal on every route: `quarn` ends by it, and of the program's child and the
// sleeps it started nothing is left, the background sleep included (a shell that runs no job
// control starts it with SIGINT ignored).
TEST(ChildLifetime, ASignalThatEndsQuarnEndsAllThatItsProgramStartedOnEveryRoute) {
    std::mt19937_64 random(std::random_device{}());
    for (const Route& route : kRoutes) {
        for (const SignalCase& c : kForwarded) {
            SCOPED_TRACE(std::string(route.name) + " SIG" + c.name);
            expect_all_ended(route, c.signal, false, random);
        }
    }
}

// A child that ignores the signal, with all it started, is killed once its grace has passed, on
// the program's own route and through the test runner, whose child is itself a `quarn` that
// does the same for its program first.
TEST(ChildLifetime, WhatIgnoresTheSignalIsKilledAfterTheGrace) {
    std::mt19937_64 random(std::random_device{}());
    for (const Route& route : kRoutes) {
        const std::string_view name = route.name;
        if (name != "run" && name != "test") continue;
        SCOPED_TRACE(route.name);
        expect_all_ended(route, SIGTERM, true, random);
    }
}

// `quarn` killed outright: the kernel ends its child (and, through the test runner, the child's
// child) by their parent-death signal; the sleeps that the program's child started live on, as
// the README says.
TEST(ChildLifetime, AQuarnKilledOutrightTakesItsChildButNotWhatTheChildStarted) {
    std::mt19937_64 random(std::random_device{}());
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        RunningCase setup = start_route(route, false, random);
        signal_when_running(setup, SIGKILL);
        // The shell that the program started (the only holder of the marker besides the sleeps).
        EXPECT_TRUE(eventually([&] { return processes_holding(setup.marker).size() == sleeps(setup.marker).size(); }))
            << "left:" << describe(processes_holding(setup.marker));
        EXPECT_EQ(sleeps(setup.marker).size(), 2u);
        clean_up(setup);
    }
}

}  // namespace
