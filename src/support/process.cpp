#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quarn_support {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string ExitStatus::text() const {
    if (exited) return "exit status: " + std::to_string(code);
    std::string out = "signal: " + std::to_string(signal);
    if (const char* abbrev = ::sigabbrev_np(signal)) out += std::string(" (SIG") + abbrev + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else {
        out.exited = false;
        out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        out.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
    }
    return out;
}

std::expected<BoundedOutput, std::error_code> read_bounded(int fd, std::size_t bound) {
    BoundedOutput out;
    out.bytes.reserve(std::min<std::size_t>(bound, 65536));
    char chunk[kPipeReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal handler installed without SA_RESTART must not fail the whole request.
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = bound - out.bytes.size();
        if (got > room) out.overflowed = true;
        out.bytes.append(chunk, std::min(got, room));
    }
    return out;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// One reader thread and the state it shares with the caller. The state is shared so that a
// reader left running (detached) on a failure path never touches freed memory.
struct ReaderState {
    UniqueFd fd;
    std::size_t bound = 0;
    StreamReader reader;
    std::expected<BoundedOutput, std::error_code> result{BoundedOutput{}};
    bool panicked = false;
};

class Reader {
public:
    Reader(UniqueFd fd, std::size_t bound, StreamReader reader) : state_(std::make_shared<ReaderState>()) {
        state_->fd = std::move(fd);
        state_->bound = bound;
        state_->reader = reader ? std::move(reader) : StreamReader(read_bounded);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // A joinable std::thread destroyed unjoined would end the process: let it finish alone.
    ~Reader() {
        if (thread_.joinable()) thread_.detach();
    }

    // Throws std::system_error when no thread can be created.
    void start() {
        thread_ = std::thread([state = state_] {
            try {
                state->result = state->reader(state->fd.get(), state->bound);
            } catch (...) {
                state->panicked = true;
            }
            state->fd.reset();
        });
    }

    ReaderState& join() {
        thread_.join();
        return *state_;
    }

    // Closes our read end when the thread was never started.
    void abandon() {
        if (!thread_.joinable()) state_->fd.reset();
    }

private:
    std::shared_ptr<ReaderState> state_;
    std::thread thread_;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Writes all of `data`, with SIGPIPE blocked in this thread so that a child that stops reading
// gives EPIPE here instead of ending the caller. A SIGPIPE raised by our own write is consumed
// before the old mask returns.
std::error_code write_all(int fd, std::string_view data) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    std::error_code error;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = last_error();
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == std::errc::broken_pipe && !was_pending) {
        const timespec zero{};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return error;
}

// Waits for `pid`; returns the raw wait status or the error.
std::expected<int, std::error_code> wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

// Stops a child we give up on and reaps it, so that no zombie is left behind.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    (void)wait_child(pid);
}

// Moves `fd` above the standard streams so that installing one stream cannot close another.
int above_standard(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return moved < 0 ? fd : moved;
}

// Child side: tells the parent why the child could not become the program, then ends.
[[noreturn]] void report_and_exit(int report) {
    const int code = errno;
    ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Child side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int in, int out, int err, int report, int program_fd, const char* path,
                             char* const* argv, char* const* envp, const char* cwd) {
    report = above_standard(report);
    auto fail = [report]() { report_and_exit(report); };
    in = above_standard(in);
    out = above_standard(out);
    err = above_standard(err);
    if (program_fd >= 0) program_fd = above_standard(program_fd);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) fail();

    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (cwd != nullptr && ::chdir(cwd) != 0) fail();
    if (program_fd >= 0) {
        ::execveat(program_fd, "", argv, envp, AT_EMPTY_PATH);
    } else {
        ::execve(path, argv, envp);
    }
    report_and_exit(report);
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> find_program_on_path(std::string_view name) {
    if (name.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
    std::string search;
    if (const char* path = ::getenv("PATH")) {
        search = path;
    } else {
        const std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
        if (length > 0) {
            search.resize(length);
            ::confstr(_CS_PATH, search.data(), length);
            search.resize(length - 1);
        } else {
            search = "/bin:/usr/bin";
        }
    }
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(search.find(':', start), search.size());
        const std::string_view dir = std::string_view(search).substr(start, end - start);
        std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::path(std::move(candidate));
            denied = true;
        }
        if (end == search.size()) break;
        start = end + 1;
    }
    return std::unexpected(std::make_error_code(denied ? std::errc::permission_denied
                                                       : std::errc::no_such_file_or_directory));
}

std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec) {
    auto start_error = [](std::error_code ec) {
        return std::unexpected(ProcessError{ProcessStage::Start, ec, false});
    };

    // Everything the child needs is built before fork: it may not allocate afterwards.
    const std::string path = spec.program.string();
    std::string exec_path = path;
    if (spec.search_path && spec.program_fd < 0) {
        auto found = find_program_on_path(path);
        if (!found) return start_error(found.error());
        exec_path = found->string();
    }
    std::vector<std::string> arg_strings;
    arg_strings.push_back(path);
    arg_strings.insert(arg_strings.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (spec.environment) {
        env_strings = *spec.environment;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    const std::string cwd = spec.working_directory ? spec.working_directory->string() : std::string();

    auto in = make_pipe();
    if (!in) return start_error(in.error());
    auto out = make_pipe();
    if (!out) return start_error(out.error());
    auto err = make_pipe();
    if (!err) return start_error(err.error());
    auto report = make_pipe();
    if (!report) return start_error(report.error());
    // The readers are set up (and allocate) before the child exists, so that no allocation
    // failure after the fork can leave a child behind unreaped.
    Reader stdout_reader(std::move(out->read), spec.stdout_bound, spec.stdout_reader);
    Reader stderr_reader(std::move(err->read), spec.stderr_bound, spec.stderr_reader);

    const pid_t pid = ::fork();
    if (pid < 0) return start_error(last_error());
    if (pid == 0) {
        exec_child(in->read.get(), out->write.get(), err->write.get(), report->write.get(), spec.program_fd,
                   exec_path.c_str(), argv.data(), spec.environment ? envp.data() : environ,
                   spec.working_directory ? cwd.c_str() : nullptr);
    }

    in->read.reset();
    out->write.reset();
    err->write.reset();
    report->write.reset();

    // The report pipe closes at a successful exec; an errno arrives when exec failed.
    int exec_errno = 0;
    std::size_t got = 0;
    while (got < sizeof exec_errno) {
        const ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(&exec_errno) + got, sizeof exec_errno - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    report->read.reset();
    if (got == sizeof exec_errno) {
        (void)wait_child(pid);
        return start_error(std::error_code(exec_errno, std::generic_category()));
    }

    UniqueFd child_stdin = std::move(in->write);
    try {
        stdout_reader.start();
        stderr_reader.start();
    } catch (...) {
        child_stdin.reset();
        stdout_reader.abandon();
        stderr_reader.abandon();
        kill_and_reap(pid);
        throw std::runtime_error("failed to spawn thread");
    }

    const std::error_code write_error = write_all(child_stdin.get(), spec.input);
    child_stdin.reset();
    if (write_error) {
        // The request has failed; stop the child rather than leave it running unwatched.
        kill_and_reap(pid);
        stdout_reader.join();
        stderr_reader.join();
        return std::unexpected(ProcessError{ProcessStage::Write, write_error, false});
    }

    auto status = wait_child(pid);
    if (!status) return std::unexpected(ProcessError{ProcessStage::Wait, status.error(), false});

    ProcessResult result;
    result.status = ExitStatus::from_wait_status(*status);
    ReaderState& out_state = stdout_reader.join();
    if (out_state.panicked) return std::unexpected(ProcessError{ProcessStage::StdoutReader, {}, true});
    if (!out_state.result) return std::unexpected(ProcessError{ProcessStage::StdoutReader, out_state.result.error(), false});
    ReaderState& err_state = stderr_reader.join();
    if (err_state.panicked) return std::unexpected(ProcessError{ProcessStage::StderrReader, {}, true});
    if (!err_state.result) return std::unexpected(ProcessError{ProcessStage::StderrReader, err_state.result.error(), false});
    result.out = std::move(*out_state.result);
    result.err = std::move(*err_state.result);
    return result;
}

}  // namespace quarn_support
