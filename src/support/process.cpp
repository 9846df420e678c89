#include "support/process.hpp"

#include "support/program_entry.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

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

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// The child runs on a stack borrowed from the parent's frame, in the parent's memory. Code built
// with the address sanitizer would mark its own frames there in the shadow memory the two share,
// and the child never lives to clear those marks (exec replaces it): the parent would then find
// its frame poisoned. The child's functions therefore carry no sanitizer instrumentation.
#define QUARN_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// Moves `fd` above the standard streams so that installing one stream cannot close another.
// Called in the child only.
QUARN_CHILD_CODE int above_standard(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return moved < 0 ? fd : moved;
}

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The children running now, for the forwarding handler: a slot holds a child's pid from its
// start until it has ended (before it is reaped, so a pid is never signalled after it may have
// been given to another process). Each child leads a process group of its own, whose id is its
// pid. A handler reads the slots; only the thread that started a child writes its slot.
constexpr std::size_t kLiveChildSlots = 64;
std::atomic<pid_t> g_live_children[kLiveChildSlots];
// The termination signal the handler forwarded, 0 when none came.
volatile std::sig_atomic_t g_forwarded_signal = 0;
// A pipe the handler writes one byte to when it has forwarded a signal, so that a thread waiting
// for its child's pipes or for its child's end wakes up whichever thread ran the handler. Both
// ends are close-on-exec and non-blocking; -1 until forward_termination_signals made them.
int g_wake_read = -1;
int g_wake_write = -1;

static_assert(std::atomic<pid_t>::is_always_lock_free);

void remember_child(pid_t pid) {
    for (auto& slot : g_live_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
    // More children at once than slots: this one is still ended with us by the kernel (its
    // parent-death signal), only not forwarded the signal first.
}

void forget_child(pid_t pid) {
    for (auto& slot : g_live_children) {
        pid_t held = pid;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

// Ends this process by `sig` as if it had never been caught.
[[noreturn]] void end_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action of a termination signal ends us
}

// The handler of SIGTERM, SIGINT and SIGHUP: the signal goes on to the process group of every
// child running now (the child and all it started that stayed in its group), and the thread that
// waits for that child ends us once the group has ended (end_with_child). With no child running
// we end by it at once.
void forward_termination(int sig) {
    const int saved_errno = errno;
    bool any = false;
    for (auto& slot : g_live_children) {
        const pid_t pid = slot.load();
        if (pid <= 0) continue;
        // A group leader cannot leave its group for a session of its own; should the child have
        // joined another group, it gets the signal alone.
        if (::kill(-pid, sig) != 0) ::kill(pid, sig);
        any = true;
    }
    g_forwarded_signal = sig;
    if (!any) {
        // The signal is blocked while its handler runs: raised here, it arrives with its default
        // action as soon as the handler returns.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    } else if (g_wake_write >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(g_wake_write, &byte, 1);  // a full pipe has woken its reader already
        (void)ignored;
    }
    errno = saved_errno;
}

bool termination_forwarded() { return g_forwarded_signal != 0; }

// A child between its start and its reaping.
struct Child {
    pid_t pid = 0;
    UniqueFd ended;  // a pidfd, readable once the child has ended; invalid where the kernel has none
    std::chrono::milliseconds grace{};
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: -1 without one, never below 0.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// Whether `pid` has ended, without reaping it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid != 0;
}

// Waits, without reaping it, until `child` has ended (true), until `deadline` has passed or, when
// `stop_on_signal`, until a termination signal has been forwarded (false).
bool wait_until_ended(const Child& child, std::optional<Clock::time_point> deadline, bool stop_on_signal) {
    if (!child.ended.valid()) {
        // A kernel without pidfds (before Linux 5.3): a short poll.
        for (;;) {
            if (has_ended(child.pid)) return true;
            if (stop_on_signal && termination_forwarded()) return false;
            if (deadline && Clock::now() >= *deadline) return false;
            ::usleep(5000);
        }
    }
    for (;;) {
        pollfd fds[2] = {{child.ended.get(), POLLIN, 0}, {stop_on_signal ? g_wake_read : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, poll_timeout(deadline));
        if (ready < 0 && errno != EINTR) return has_ended(child.pid);
        if (fds[0].revents != 0) return true;
        if (stop_on_signal && termination_forwarded()) return false;
        if (ready == 0) return false;  // the deadline has passed
    }
}

// Reaps `pid`, which has left the table of running children; returns its raw wait status.
std::expected<int, std::error_code> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

// Ends this process once a termination signal has been forwarded to `child`'s group: the child
// has its grace to end; then whatever of its group still runs is killed, the child is reaped and
// we end by the signal. The child is unreaped until then, so its pid still names its group.
[[noreturn]] void end_with_child(Child& child) {
    (void)wait_until_ended(child, Clock::now() + child.grace, false);
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    forget_child(child.pid);
    (void)reap(child.pid);
    end_by_signal(g_forwarded_signal);
}

// Waits for `child` and reaps it; returns the raw wait status or the error. The child leaves the
// table of running children once it has ended and before it is reaped. A termination signal
// forwarded meanwhile ends us here (end_with_child).
std::expected<int, std::error_code> wait_child(Child& child) {
    if (!wait_until_ended(child, std::nullopt, true)) end_with_child(child);
    forget_child(child.pid);
    // A signal forwarded before the child left the table: the rest of its group is killed.
    if (termination_forwarded()) end_with_child(child);
    return reap(child.pid);
}

// Stops a child we give up on, with all its group, and reaps it, so that no zombie is left
// behind; returns the raw wait status (or the error of the wait).
std::expected<int, std::error_code> kill_and_reap(Child& child) {
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    return wait_child(child);
}

// What the child needs between its start and exec, all prepared by the parent. The child runs
// in the parent's memory (the parent's thread is suspended until exec or exit), so it writes
// nothing but `error` and its own stack.
struct ChildPlan {
    int in = -1, out = -1, err = -1;
    int report = -1;  // write end of the pipe that carries the errno of a failed start
    int program_fd = -1;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    pid_t parent = 0;  // our pid, for the child to see whether we are still there
    int error = 0;     // errno of the step that failed; 0 when exec succeeded
};

// Ends a child whose start failed: the errno goes both into the plan and down the report pipe
// (where the start is emulated by a copying fork, as under valgrind, only the pipe reaches the
// parent).
QUARN_CHILD_CODE [[noreturn]] void child_fail(ChildPlan* plan, int report) {
    const int code = errno != 0 ? errno : EINVAL;
    plan->error = code;
    ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Child side, between the start and exec: system calls only (no allocation, no locks).
QUARN_CHILD_CODE int child_main(void* arg) {
    auto* plan = static_cast<ChildPlan*>(arg);
    const int report = above_standard(plan->report);
    // A handler of the parent must never run here, in the parent's memory: every caught signal
    // goes back to its default action (ignored ones stay ignored, as exec keeps them), and
    // SIGPIPE to its default whatever the parent chose.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (caught || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
    }
    // The child never outlives us: the kernel ends it when we end, however we end (even by
    // SIGKILL, which no handler of ours sees). If we ended before this was set, it ends now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, report);
    if (::getppid() != plan->parent) ::_exit(127);
    // The child leads a process group of its own, which everything it starts joins unless it
    // makes its own: a termination signal we receive goes on to that whole group.
    if (::setpgid(0, 0) != 0) child_fail(plan, report);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int in = above_standard(plan->in);
    int out = above_standard(plan->out);
    int err = above_standard(plan->err);
    int program_fd = plan->program_fd >= 0 ? above_standard(plan->program_fd) : -1;
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        child_fail(plan, report);
    }
    if (plan->cwd != nullptr && ::chdir(plan->cwd) != 0) child_fail(plan, report);
    if (program_fd >= 0) {
        ::execveat(program_fd, "", plan->argv, plan->envp, AT_EMPTY_PATH);
    } else {
        ::execve(plan->path, plan->argv, plan->envp);
    }
    child_fail(plan, report);
    return 127;
}

// A pidfd of `pid`, or an invalid one where the kernel has none.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
    (void)pid;
#endif
    return UniqueFd();
}

// Starts the child on `plan` without copying our address space: the child borrows it (and a
// stack taken from this frame) until it has called exec or exited, while this thread waits.
// All signals are blocked meanwhile, so that none is handled in the child before it has reset
// its dispositions. `report` is the pipe whose write end the plan names; its read end tells
// whether exec failed (an errno arrives) or succeeded (the pipe closes at exec). Returns the
// child; a child whose exec failed has been reaped and its error is returned.
std::expected<Child, std::error_code> start_child(ChildPlan& plan, Pipe report, std::chrono::milliseconds grace) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's interceptors of the calls the child makes want more room.
    constexpr std::size_t kChildStack = 256 * 1024;
#else
    constexpr std::size_t kChildStack = 32 * 1024;
#endif
    alignas(64) std::byte stack[kChildStack];

    sigset_t all;
    sigfillset(&all);
    sigset_t old_mask;
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    plan.parent = ::getpid();
    const pid_t pid = ::clone(child_main, stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_errno = errno;
    if (pid > 0) {
        // Its group exists before any signal can be forwarded to it, even where the start is
        // emulated by a copying fork (the child's own call may then come later; after exec
        // this one fails, the child having made the group already).
        (void)::setpgid(pid, pid);
        // Known to the forwarding handler before any signal can reach it.
        remember_child(pid);
    }
    // Whatever the child's calls left marked in the borrowed stack is cleared before this frame
    // goes on (a no-op without the address sanitizer).
    ASAN_UNPOISON_MEMORY_REGION(stack, sizeof stack);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    report.write.reset();
    if (pid < 0) return std::unexpected(std::error_code(clone_errno, std::generic_category()));
    Child child{pid, open_pidfd(pid), grace};
    int exec_errno = 0;
    std::size_t got = 0;
    while (got < sizeof exec_errno) {
        const ssize_t n = ::read(report.read.get(), reinterpret_cast<char*>(&exec_errno) + got, sizeof exec_errno - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof exec_errno || plan.error != 0) {
        (void)wait_child(child);
        return std::unexpected(
            std::error_code(got == sizeof exec_errno ? exec_errno : plan.error, std::generic_category()));
    }
    return child;
}

// One output stream of the child while the poll loop drains it.
struct OutputStream {
    UniqueFd fd;
    std::size_t bound = 0;
    std::size_t kept = 0;
    const StreamSink* sink = nullptr;  // null: keep the bytes in `out`
    bool overflow_kills = true;        // passing the bound ends the child
    BoundedOutput out;
    std::error_code error;  // a read failure, or the sink's error
    bool panicked = false;  // the sink threw
    bool failed = false;    // nothing more goes to the sink or into `out`

    // Takes one chunk read from the pipe: the part within the bound goes to the sink or into
    // `out`, anything beyond it only sets the overflow flag.
    void take(const char* data, std::size_t size) {
        const std::size_t room = bound - kept;
        if (size > room) out.overflowed = true;
        const std::size_t use = std::min(size, room);
        kept += use;
        if (use == 0 || failed) return;
        if (sink == nullptr) {
            out.bytes.append(data, use);
            return;
        }
        try {
            if (std::error_code ec = (*sink)(std::string_view(data, use))) {
                error = ec;
                failed = true;
            }
        } catch (...) {
            panicked = true;
            failed = true;
        }
    }

    // Reads what the pipe holds, a chunk at a time, up to a fair share before the caller polls
    // again; false once the stream has ended or failed (the descriptor is then closed).
    bool read_some() {
        constexpr int kReadsPerTurn = 16;
        char chunk[kPipeReadChunk];
        for (int reads = 0; reads < kReadsPerTurn;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n > 0) {
                take(chunk, static_cast<std::size_t>(n));
                ++reads;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && !failed) {
                error = last_error();
                failed = true;
            }
            fd.reset();
            return false;
        }
        return true;
    }
};

// How the exchange with a child ended early, if it did.
struct ExchangeFailure {
    std::error_code write;    // writing the input failed
    std::error_code poll;     // waiting for the pipes failed
    bool overflow = false;    // an output passed its bound
    bool terminated = false;  // a termination signal was forwarded to the child
};

// Writes `input` to the child's standard input while draining both outputs, until the input is
// written and both outputs have ended. SIGPIPE is blocked meanwhile so that a child that stops
// reading gives EPIPE here instead of ending the caller; a SIGPIPE raised by our own write is
// consumed before the old mask returns. A child that stops reading fails the write, unless
// `unread_allowed`: then its input ends there and its outputs are drained as usual. Stops at
// once when writing or polling fails, when an output passes its bound (a child writing
// without end would otherwise never be left), or when a termination signal has been forwarded
// (whatever the child started may hold its pipes open after it has ended).
ExchangeFailure exchange(UniqueFd& input_fd, std::string_view input, bool unread_allowed, OutputStream& out,
                         OutputStream& err) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ExchangeFailure failure;
    std::error_code& write_error = failure.write;
    bool broke_pipe = false;  // one of our writes met a closed pipe (and raised SIGPIPE)
    std::size_t written = 0;
    if (input.empty()) input_fd.reset();
    while (input_fd.valid() || out.fd.valid() || err.fd.valid()) {
        if (termination_forwarded()) {
            failure.terminated = true;
            break;
        }
        // The wake pipe first, then standard input and the outputs.
        pollfd fds[4] = {{g_wake_read, POLLIN, 0}};
        OutputStream* streams[4] = {nullptr, nullptr, nullptr, nullptr};
        nfds_t count = 1;
        if (input_fd.valid()) fds[count++] = pollfd{input_fd.get(), POLLOUT, 0};
        for (OutputStream* stream : {&out, &err}) {
            if (!stream->fd.valid()) continue;
            streams[count] = stream;
            fds[count++] = pollfd{stream->fd.get(), POLLIN, 0};
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            failure.poll = last_error();
            break;
        }
        for (nfds_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (streams[i] != nullptr) {
                streams[i]->read_some();
                continue;
            }
            const ssize_t n = ::write(input_fd.get(), input.data() + written, input.size() - written);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                broke_pipe = broke_pipe || errno == EPIPE;
                if (errno == EPIPE && unread_allowed) {
                    input_fd.reset();
                    continue;
                }
                write_error = last_error();
                break;
            }
            written += static_cast<std::size_t>(n);
            if (written == input.size()) input_fd.reset();
        }
        if (write_error) break;
        if ((out.out.overflowed && out.overflow_kills) || (err.out.overflowed && err.overflow_kills)) {
            failure.overflow = true;
            break;
        }
    }
    input_fd.reset();

    if (broke_pipe && !was_pending) {
        const timespec zero{};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return failure;
}

}  // namespace

void forward_termination_signals() {
    if (g_wake_read < 0) {
        // Above the standard streams: one that is closed now must not become this pipe.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            const int read_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(fds[0]);
            ::close(fds[1]);
            if (read_end >= 0 && write_end >= 0) {
                g_wake_read = read_end;
                g_wake_write = write_end;
            } else {
                if (read_end >= 0) ::close(read_end);
                if (write_end >= 0) ::close(write_end);
            }
        }
    }
    struct sigaction action {};
    action.sa_handler = forward_termination;
    sigemptyset(&action.sa_mask);
    // The other termination signals wait while one is being forwarded.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        // A signal ignored by whoever started us stays ignored.
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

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

    // Everything the child needs is built before it starts: it may not allocate.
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
    // Our ends do not block: one thread serves all three.
    if (!set_nonblocking(in->write.get()) || !set_nonblocking(out->read.get()) || !set_nonblocking(err->read.get())) {
        return start_error(last_error());
    }
    OutputStream out_stream;
    out_stream.fd = std::move(out->read);
    out_stream.bound = spec.stdout_bound;
    out_stream.sink = spec.stdout_sink ? &spec.stdout_sink : nullptr;
    out_stream.overflow_kills = spec.stdout_overflow_kills;
    OutputStream err_stream;
    err_stream.fd = std::move(err->read);
    err_stream.bound = spec.stderr_bound;
    err_stream.sink = spec.stderr_sink ? &spec.stderr_sink : nullptr;
    err_stream.overflow_kills = spec.stderr_overflow_kills;
    if (!out_stream.sink) out_stream.out.bytes.reserve(std::min<std::size_t>(spec.stdout_bound, 65536));
    if (!err_stream.sink) err_stream.out.bytes.reserve(std::min<std::size_t>(spec.stderr_bound, 65536));

    ChildPlan plan;
    plan.in = in->read.get();
    plan.out = out->write.get();
    plan.err = err->write.get();
    plan.report = report->write.get();
    plan.program_fd = spec.program_fd;
    plan.path = exec_path.c_str();
    plan.argv = argv.data();
    plan.envp = spec.environment ? envp.data() : environ;
    plan.cwd = spec.working_directory ? cwd.c_str() : nullptr;
    auto started = start_child(plan, std::move(*report), spec.termination_grace);
    in->read.reset();
    out->write.reset();
    err->write.reset();
    if (!started) return start_error(started.error());
    Child& child = *started;

    const ExchangeFailure failure = exchange(in->write, spec.input, spec.input_may_go_unread, out_stream, err_stream);
    if (failure.terminated) end_with_child(child);
    if (failure.write || failure.poll) {
        // The request has failed; stop the child rather than leave it running unwatched.
        (void)kill_and_reap(child);
        if (failure.write) return std::unexpected(ProcessError{ProcessStage::Write, failure.write, false});
        return std::unexpected(ProcessError{ProcessStage::StdoutReader, failure.poll, false});
    }

    // An output past its bound ends the child: what it writes next would only be thrown away.
    // The result then carries the overflow flag and the status of the kill.
    auto status = failure.overflow ? kill_and_reap(child) : wait_child(child);
    out_stream.fd.reset();
    err_stream.fd.reset();
    if (!status) return std::unexpected(ProcessError{ProcessStage::Wait, status.error(), false});

    if (out_stream.failed) {
        return std::unexpected(ProcessError{ProcessStage::StdoutReader, out_stream.error, out_stream.panicked});
    }
    if (err_stream.failed) {
        return std::unexpected(ProcessError{ProcessStage::StderrReader, err_stream.error, err_stream.panicked});
    }
    ProcessResult result;
    result.status = ExitStatus::from_wait_status(*status);
    result.out = std::move(out_stream.out);
    result.err = std::move(err_stream.out);
    return result;
}

}  // namespace quarn_support
