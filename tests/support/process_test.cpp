#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using quarn_support::BoundedOutput;
using quarn_support::ExitStatus;
using quarn_support::ProcessSpec;
using quarn_support::ProcessStage;
using quarn_support::run_process;
using quarn_support::UniqueFd;

const std::filesystem::path kFake = std::filesystem::path(QUARN_BIN_DIR) / "fake-frontend";

ProcessSpec fake(std::string mode, std::string_view input = {}) {
    ProcessSpec spec;
    spec.program = kFake;
    spec.environment = std::vector<std::string>{"FAKE_FRONTEND_MODE=" + mode};
    spec.input = input;
    return spec;
}

// No child of this process is left unreaped.
void expect_no_children() {
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn-process-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Restores a signal's disposition and the thread's signal mask when the test ends.
struct SignalGuard {
    int sig;
    struct sigaction saved;
    sigset_t saved_mask;
    explicit SignalGuard(int s) : sig(s) {
        ::sigaction(sig, nullptr, &saved);
        ::pthread_sigmask(SIG_BLOCK, nullptr, &saved_mask);
    }
    ~SignalGuard() {
        ::sigaction(sig, &saved, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    }
};

TEST(Process, InputLargerThanPipeCapacityComesBackWhole) {
    std::string input(1 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
    auto spec = fake("cat", input);
    spec.stdout_bound = input.size();
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->status.text(), "exit status: 0");
    EXPECT_FALSE(result->out.overflowed);
    EXPECT_EQ(result->out.bytes, input);
    EXPECT_EQ(result->err.bytes, "");
    expect_no_children();
}

TEST(Process, OutputBeyondTheBoundIsCutAndFlagged) {
    struct Case {
        std::size_t written, bound, kept;
        bool overflowed;
    };
    for (const Case c : {Case{0, 0, 0, false}, Case{100, 100, 100, false}, Case{101, 100, 100, true},
                         Case{100000, 8192, 8192, true}, Case{100000, 8193, 8193, true}, Case{5, 0, 0, true}}) {
        SCOPED_TRACE(testing::Message() << c.written << " bytes, bound " << c.bound);
        const std::string input(c.written, 'q');
        auto spec = fake("cat", input);
        spec.stdout_bound = c.bound;
        auto result = run_process(spec);
        ASSERT_TRUE(result.has_value());
        // Past the bound the child is killed, unless it had already finished.
        const bool killed = !result->status.exited && result->status.signal == SIGKILL;
        EXPECT_TRUE(result->status.success() || (c.overflowed && killed)) << result->status.text();
        EXPECT_EQ(result->out.bytes, std::string(c.kept, 'q'));
        EXPECT_EQ(result->out.overflowed, c.overflowed);
        expect_no_children();
    }
}

// A child that writes without end on either stream is killed once the output passes its bound,
// and reaped: the call returns with what was kept.
TEST(Process, EndlessOutputPastTheBoundKillsTheChild) {
    struct Case {
        std::string label;
        std::vector<std::string> args;
        bool on_stderr;
    };
    const Case cases[] = {
        {"stdout", {"-c", "exec yes a"}, false},
        {"stderr", {"-c", "exec yes b >&2"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = c.args;
        spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 20;
        auto result = run_process(spec);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status.text(), "signal: 9 (SIGKILL)");
        const quarn_support::BoundedOutput& flooded = c.on_stderr ? result->err : result->out;
        EXPECT_TRUE(flooded.overflowed);
        EXPECT_EQ(flooded.bytes.size(), std::size_t{1} << 20);
        EXPECT_EQ(flooded.bytes.substr(0, 4), c.on_stderr ? "b\nb\n" : "a\na\n");
        expect_no_children();
    }
}

TEST(Process, StandardErrorIsKeptWithItsOwnBound) {
    auto result = run_process(fake("fail", "abc"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status.text(), "exit status: 1");
    EXPECT_FALSE(result->status.success());
    EXPECT_EQ(result->err.bytes, "boom\n");

    // The loud child writes far more on standard error than a pipe holds before it answers: once
    // the runner stops draining at the bound, the child is stuck until it is killed, so it cannot
    // finish first however the two are scheduled.
    auto spec = fake("loud", "abc");
    spec.stderr_bound = 1000;
    auto noisy = run_process(spec);
    ASSERT_TRUE(noisy.has_value());
    EXPECT_EQ(noisy->status.text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(noisy->err.bytes, std::string(1000, 'n'));
    EXPECT_TRUE(noisy->err.overflowed);
    EXPECT_EQ(noisy->out.bytes, "");
    EXPECT_FALSE(noisy->out.overflowed);
    expect_no_children();

    // A caller that hears the child out: the rest is drained and dropped, the child finishes.
    spec.stderr_overflow_kills = false;
    auto heard_out = run_process(spec);
    ASSERT_TRUE(heard_out.has_value());
    EXPECT_TRUE(heard_out->status.success()) << heard_out->status.text();
    EXPECT_EQ(heard_out->err.bytes, std::string(1000, 'n'));
    EXPECT_TRUE(heard_out->err.overflowed);
    EXPECT_FALSE(heard_out->out.bytes.empty());

    spec = fake("noise", "abc");
    spec.stderr_bound = 100000;
    auto within = run_process(spec);
    ASSERT_TRUE(within.has_value());
    EXPECT_TRUE(within->status.success());
    EXPECT_EQ(within->err.bytes, std::string(100000, 'n'));
    EXPECT_FALSE(within->err.overflowed);
    EXPECT_FALSE(within->out.bytes.empty());
}

TEST(Process, ExitStatusTexts) {
    struct Case {
        int raw;
        const char* text;
    };
    for (const Case c : {Case{0, "exit status: 0"}, Case{1 << 8, "exit status: 1"}, Case{255 << 8, "exit status: 255"},
                         Case{SIGKILL, "signal: 9 (SIGKILL)"}, Case{SIGTERM, "signal: 15 (SIGTERM)"},
                         Case{SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"}}) {
        EXPECT_EQ(ExitStatus::from_wait_status(c.raw).text(), c.text);
    }
    auto killed = run_process(fake("kill"));
    ASSERT_TRUE(killed.has_value());
    EXPECT_FALSE(killed->status.success());
    EXPECT_EQ(killed->status.text(), "signal: 9 (SIGKILL)");
    expect_no_children();
}

TEST(Process, MissingProgramFailsToStartAndLeavesNoChild) {
    ProcessSpec spec;
    spec.program = "/nonexistent/quarn-test-program";
    auto result = run_process(spec);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, ProcessStage::Start);
    EXPECT_EQ(result.error().error, std::errc::no_such_file_or_directory);
    expect_no_children();

    auto bad_dir = fake("pwd");
    bad_dir.working_directory = "/nonexistent/quarn-test-dir";
    auto dir_result = run_process(bad_dir);
    ASSERT_FALSE(dir_result.has_value());
    EXPECT_EQ(dir_result.error().stage, ProcessStage::Start);
    expect_no_children();
}

TEST(Process, OpenDescriptorRunsTheFileThatWasOpenedNotTheOneAtThePathNow) {
    TempDir dir;
    const auto program = dir.path / "program";
    std::filesystem::copy_file(kFake, program);
    UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());

    // Swap another executable in at the same path after the file was opened.
    const auto impostor = dir.path / "impostor";
    {
        std::ofstream out(impostor);
        out << "#!/bin/sh\ncat >/dev/null\nexit 42\n";
    }
    std::filesystem::permissions(impostor, std::filesystem::perms::owner_all);
    std::filesystem::rename(impostor, program);

    auto spec = fake("cat", "through the descriptor");
    spec.program = program;
    spec.program_fd = fd.get();
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->out.bytes, "through the descriptor");

    // By path, the impostor runs.
    auto by_path = fake("cat", "x");
    by_path.program = program;
    auto swapped = run_process(by_path);
    ASSERT_TRUE(swapped.has_value());
    EXPECT_EQ(swapped->status.text(), "exit status: 42");
    expect_no_children();
}

TEST(Process, ProgramDescriptorOnAStandardStreamNumberStillRuns) {
    // A caller started with a standard stream closed gets that number back from open(): the
    // program's descriptor must survive the child installing its own standard streams.
    UniqueFd program(::open(kFake.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program.valid());
    for (const int number : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(number);
        UniqueFd saved(::fcntl(number, F_DUPFD_CLOEXEC, 10));
        ASSERT_TRUE(saved.valid());
        ASSERT_EQ(::dup2(program.get(), number), number);
        auto spec = fake("cat", "through a low descriptor");
        spec.program_fd = number;
        auto result = run_process(spec);
        ASSERT_EQ(::dup2(saved.get(), number), number);
        ASSERT_TRUE(result.has_value()) << result.error().error.message();
        EXPECT_TRUE(result->status.success()) << result->status.text() << " " << result->err.bytes;
        EXPECT_EQ(result->out.bytes, "through a low descriptor");
    }
    expect_no_children();
}

TEST(Process, EnvironmentArgumentsAndDirectory) {
    auto spec = fake("echo-env");
    spec.environment->push_back("FAKE_FRONTEND_VALUE=hello world");
    auto explicit_env = run_process(spec);
    ASSERT_TRUE(explicit_env.has_value());
    EXPECT_EQ(explicit_env->out.bytes, "hello world");

    // Without an explicit environment the child inherits ours.
    struct EnvGuard {
        ~EnvGuard() {
            ::unsetenv("FAKE_FRONTEND_MODE");
            ::unsetenv("FAKE_FRONTEND_VALUE");
        }
    } guard;
    ASSERT_EQ(std::getenv("FAKE_FRONTEND_MODE"), nullptr);
    ::setenv("FAKE_FRONTEND_MODE", "echo-env", 1);
    ::setenv("FAKE_FRONTEND_VALUE", "inherited", 1);
    ProcessSpec inherit;
    inherit.program = kFake;
    auto inherited = run_process(inherit);
    ASSERT_TRUE(inherited.has_value());
    EXPECT_EQ(inherited->out.bytes, "inherited");

    auto pwd = fake("pwd");
    pwd.working_directory = "/";
    auto in_root = run_process(pwd);
    ASSERT_TRUE(in_root.has_value());
    EXPECT_EQ(in_root->out.bytes, "/");

    // Arguments reach the child: the check mode refuses any.
    auto with_args = fake("check", "");
    with_args.args = {"--flag", "two words"};
    auto refused = run_process(with_args);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status.text(), "exit status: 3");
    EXPECT_EQ(refused->err.bytes, "arguments given; ");
}

TEST(Process, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
    SignalGuard pipe_guard(SIGPIPE);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    auto result = run_process(fake("check", "request"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->err.bytes, "");
    EXPECT_TRUE(result->status.success());
}

// The child leads a process group of its own (its id is the child's pid), and what the child
// starts joins it: a termination signal forwarded to the group reaches them all.
TEST(Process, ChildLeadsAProcessGroupThatWhatItStartsJoins) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c",
                 "echo $$; read -r pid comm state ppid pgid rest < /proc/$$/stat; echo $pgid; "
                 "sh -c 'read -r pid comm state ppid pgid rest < /proc/$$/stat; echo $pgid'"};
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    const std::string& out = result->out.bytes;
    const std::string pid = out.substr(0, out.find('\n'));
    ASSERT_FALSE(pid.empty()) << out;
    EXPECT_NE(pid, std::to_string(::getpgrp()));
    EXPECT_EQ(out, pid + "\n" + pid + "\n" + pid + "\n");
    EXPECT_TRUE(result->status.success());
}

TEST(Process, ChildThatStopsReadingGivesAWriteErrorNotADeadCaller) {
    // SIGPIPE keeps its default action here: a write into the closed pipe must not end us.
    SignalGuard pipe_guard(SIGPIPE);
    ::signal(SIGPIPE, SIG_DFL);
    const std::string input(4 << 20, 'w');
    auto result = run_process(fake("close-stdin", input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, ProcessStage::Write);
    EXPECT_EQ(result.error().error, std::errc::broken_pipe);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    expect_no_children();
}

// A caller that allows its input to go unread gets the run of a child that ends without reading
// it, status and output, the same whether the input still fitted into the pipe or our write met
// the closed pipe; no SIGPIPE is left pending and the child is reaped.
TEST(Process, ChildThatEndsWithoutReadingIsItsOwnResultWhenInputMayGoUnread) {
    SignalGuard pipe_guard(SIGPIPE);
    ::signal(SIGPIPE, SIG_DFL);
    struct Case {
        std::string mode;
        std::size_t input_size;
        std::string status, out, err;
    };
    const Case cases[] = {
        {"refuse", 3, "exit status: 2", "refused\n", "no input wanted\n"},
        {"refuse", 4 << 20, "exit status: 2", "refused\n", "no input wanted\n"},
        {"close-stdin", 4 << 20, "exit status: 0", "", ""},
        // A child that does read it all is unaffected.
        {"cat", 1 << 20, "exit status: 0", std::string(1 << 20, 'u'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " with " << c.input_size << " bytes of input");
        const std::string input(c.input_size, 'u');
        auto spec = fake(c.mode, input);
        spec.input_may_go_unread = true;
        auto result = run_process(spec);
        ASSERT_TRUE(result.has_value()) << result.error().error.message();
        EXPECT_EQ(result->status.text(), c.status);
        EXPECT_EQ(result->out.bytes, c.out);
        EXPECT_EQ(result->err.bytes, c.err);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
        expect_no_children();
    }
}

TEST(Process, ChildThatWritesBeforeReadingDoesNotDeadlock) {
    const std::string input(4 << 20, 'r');
    auto result = run_process(fake("early", input));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->out.bytes.size(), 300000u);
}

TEST(Process, SinkFailuresAreReportedPerStreamAndTheChildIsReaped) {
    struct Case {
        bool on_stdout;
        bool throws;
        ProcessStage stage;
    };
    for (const Case c : {Case{true, true, ProcessStage::StdoutReader}, Case{false, true, ProcessStage::StderrReader},
                         Case{true, false, ProcessStage::StdoutReader}, Case{false, false, ProcessStage::StderrReader}}) {
        SCOPED_TRACE(testing::Message() << "stdout " << c.on_stdout << " throws " << c.throws);
        auto spec = fake("noise", "abc");
        quarn_support::StreamSink faulty = [throws = c.throws](std::string_view) -> std::error_code {
            if (throws) throw std::runtime_error("sink fault");
            return std::make_error_code(std::errc::io_error);
        };
        (c.on_stdout ? spec.stdout_sink : spec.stderr_sink) = faulty;
        // The child's noise on standard error must not pass its bound (which would end the child
        // before it answers on standard output).
        spec.stderr_bound = 64u << 20;
        auto result = run_process(spec);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().stage, c.stage);
        EXPECT_EQ(result.error().panicked, c.throws);
        if (!c.throws) {
            EXPECT_EQ(result.error().error, std::errc::io_error);
        }
        expect_no_children();
    }
}

// A sink sees exactly the bytes a kept stream would hold, in order and cut at the bound, in
// pieces no larger than one pipe read; the result then keeps nothing of that stream.
TEST(Process, SinksReceiveTheKeptBytesInOrder) {
    struct Case {
        std::size_t written, bound;
    };
    for (const Case c : {Case{0, 100}, Case{300000, 1 << 20}, Case{300000, 100001}, Case{5, 0}}) {
        SCOPED_TRACE(testing::Message() << c.written << " bytes, bound " << c.bound);
        std::string input(c.written, '\0');
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 13 + i / 509);
        auto spec = fake("cat", input);
        spec.stdout_bound = c.bound;
        std::string seen;
        std::size_t largest = 0;
        spec.stdout_sink = [&](std::string_view chunk) -> std::error_code {
            EXPECT_FALSE(chunk.empty());
            largest = std::max(largest, chunk.size());
            seen.append(chunk);
            return {};
        };
        auto result = run_process(spec);
        ASSERT_TRUE(result.has_value());
        // A child whose output passes the bound is ended (one whose whole output fits the pipe may
        // have finished before the bound was seen).
        if (c.written > c.bound + (1u << 17)) {
            EXPECT_EQ(result->status.text(), "signal: 9 (SIGKILL)");
        } else if (c.written > c.bound) {
            EXPECT_TRUE(result->status.success() || result->status.text() == "signal: 9 (SIGKILL)")
                << result->status.text();
        } else {
            EXPECT_TRUE(result->status.success());
        }
        EXPECT_EQ(seen, input.substr(0, c.bound));
        EXPECT_LE(largest, quarn_support::kPipeReadChunk);
        EXPECT_EQ(result->out.bytes, "");
        EXPECT_EQ(result->out.overflowed, c.written > c.bound);
    }
}

// A program named without a slash is looked up on PATH (an empty entry meaning the current
// directory) and executed directly; a name found nowhere fails to start.
TEST(Process, SearchPathFindsTheProgramByName) {
    TempDir dir;
    const auto program = dir.path / "quarn-fake-on-path";
    std::filesystem::copy_file(kFake, program);
    struct PathGuard {
        std::string saved;
        bool had;
        PathGuard() : had(std::getenv("PATH") != nullptr) {
            if (had) saved = std::getenv("PATH");
        }
        ~PathGuard() {
            if (had) {
                ::setenv("PATH", saved.c_str(), 1);
            } else {
                ::unsetenv("PATH");
            }
        }
    } guard;
    ::setenv("PATH", ("/nonexistent/quarn-dir:" + dir.path.string()).c_str(), 1);
    auto spec = fake("cat", "found on the path");
    spec.program = "quarn-fake-on-path";
    spec.search_path = true;
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value()) << result.error().error.message();
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->out.bytes, "found on the path");

    ::setenv("PATH", "/nonexistent/quarn-dir", 1);
    auto missing = run_process(spec);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().stage, ProcessStage::Start);
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
    expect_no_children();
}

// The child borrows our memory until exec: a handler we installed must not run in it, and our
// own state must be untouched afterwards. A pending, blocked signal stays pending for us, and a
// caught signal is back at its default action in the child (the check mode reports both).
TEST(Process, CaughtSignalsAreResetInTheChildAndOurMaskIsRestored) {
    SignalGuard usr1_guard(SIGUSR1);
    SignalGuard usr2_guard(SIGUSR2);
    static volatile sig_atomic_t handled;
    handled = 0;  // the test may run again in the same process (--gtest_repeat)
    struct sigaction handler;
    std::memset(&handler, 0, sizeof handler);
    handler.sa_handler = [](int) { handled = handled + 1; };
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, nullptr), 0);
    ::signal(SIGUSR2, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);

    auto spec = fake("signals", "request");
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->status.success()) << result->err.bytes;
    // SIGUSR1 caught here is at its default in the child; SIGUSR2 ignored here stays ignored.
    EXPECT_EQ(result->out.bytes, "usr1=default usr2=ignored pipe=default blocked=none");

    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGUSR2), sigismember(&before, SIGUSR2));
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGUSR1), 1);
    EXPECT_EQ(handled, 0);
    ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    EXPECT_EQ(handled, 1);
    expect_no_children();
}

TEST(Process, ReadBoundedOnAPipe) {
    struct Case {
        std::size_t written, bound;
    };
    for (const Case c : {Case{0, 10}, Case{10, 10}, Case{11, 10}, Case{20000, 16384}, Case{20000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.written << " bytes, bound " << c.bound);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        std::string data(c.written, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(::write(write_end.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        write_end.reset();
        auto got = quarn_support::read_bounded(read_end.get(), c.bound);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, data.substr(0, c.bound));
        EXPECT_EQ(got->overflowed, c.written > c.bound);
    }
    auto closed = quarn_support::read_bounded(-1, 10);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

}  // namespace
