// Child processes: the one way the toolchain starts another program.
//
// A child gets an argument vector (never a shell), its standard streams on fresh pipes created
// close-on-exec, and SIGPIPE back at its default action (the toolchain itself ignores it, and an
// ignored signal would survive exec). The child is started without copying the caller's address
// space (it borrows it until exec, as vfork does), which keeps the start cheap however large the
// caller is. The input is written and standard output and standard error are drained together,
// on the calling thread, by one poll loop, each output keeping at most its bound; a child that
// writes before it has read all its input therefore cannot deadlock against us. When an output
// passes its bound the child is killed (SIGKILL) at once, unless the spec says otherwise for that
// stream: the result then has that stream's overflow flag set and the kill as its status. The child is reaped on every path once it has
// been started.
//
// Every child leads a process group of its own, which whatever it starts joins (unless that makes
// a group or a session of its own): once forward_termination_signals (support/program_entry.hpp)
// has been called, a SIGTERM, SIGINT or SIGHUP that reaches the caller goes on to that whole
// group, the child has its `termination_grace` to end, whatever of the group still runs then is
// killed (SIGKILL), and the caller ends by the signal. Each child also carries a parent-death
// signal (SIGKILL): a caller killed outright takes the child with it, though not what the child
// started.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_support {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
    bool exited = true;     // a normal exit with `code`; otherwise ended by `signal`
    int code = 0;
    int signal = 0;
    bool core_dumped = false;

    bool success() const { return exited && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string text() const;
    static ExitStatus from_wait_status(int status);
};

// Bytes kept from one stream and whether it delivered more than the bound.
struct BoundedOutput {
    std::string bytes;
    bool overflowed = false;
};

// How long a child is given to end after a termination signal has been forwarded to its group.
inline constexpr std::chrono::milliseconds kTerminationGrace{300};

// The grace of a child that is a program of this toolchain: it ends its own children within
// kTerminationGrace of the signal, and is given twice that, so that it has done so before its
// group is killed.
inline constexpr std::chrono::milliseconds kToolchainChildTerminationGrace = 2 * kTerminationGrace;

// Size of one read from a pipe.
inline constexpr std::size_t kPipeReadChunk = 8192;

// Reads `fd` to its end, keeping at most `bound` bytes: reserves the smaller of the bound and
// 64 KiB, grows only as data arrives, and after the bound keeps draining (and discarding) so the
// writer is never blocked. A failed read returns its error and drops what was kept. Does not
// close `fd`.
std::expected<BoundedOutput, std::error_code> read_bounded(int fd, std::size_t bound);

// Consumer of one output stream: receives the kept bytes (those within the bound) in order, as
// they arrive, instead of the runner collecting them; the stream's `BoundedOutput::bytes` then
// stays empty, its overflow flag is set as usual. Returning an error or throwing ends the
// consumption: the run fails with that stream's stage after the child has ended (`panicked` when
// it threw), and the rest of the stream is drained and discarded so the child is never blocked.
using StreamSink = std::function<std::error_code(std::string_view chunk)>;

struct ProcessSpec {
    // Path of the program; passed as argv[0] and used for exec unless `program_fd` is set.
    std::filesystem::path program;
    // When set, a `program` without a slash is looked up on the directories of PATH, as execvp
    // does, before the child is started (find_program_on_path); the name stays argv[0]. The
    // file found is executed directly, never through a shell.
    bool search_path = false;
    // An already-open program file to execute instead of looking `program` up again, so that
    // the file that was checked is the file that runs. Not closed by the helper.
    int program_fd = -1;
    std::vector<std::string> args;  // argv[1..]
    // Environment as "NAME=value" entries; absent inherits the caller's.
    std::optional<std::vector<std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
    // Written to the child's standard input, which is then closed.
    std::string_view input;
    // What a child that stops reading before it has taken all of `input` (it closed its standard
    // input, or ended) means. By default the write fails and so does the run (stage `Write`): a
    // child that must read its whole request has failed it. A caller that feeds a program input
    // the program may ignore (a command that stops on an error before reading, say) sets this:
    // the rest of the input is then dropped and the run ends as the child did, with its status
    // and output. Whether any of the input was left unread is not reported: a child that exits
    // without reading may still have found all of it already in the pipe.
    bool input_may_go_unread = false;
    std::size_t stdout_bound = 1 << 20;
    std::size_t stderr_bound = 1 << 16;
    StreamSink stdout_sink;  // empty: keep the bytes in the result
    StreamSink stderr_sink;  // empty: keep the bytes in the result
    // Whether a stream past its bound ends the child at once. A caller that must hear its child
    // out whatever it writes on a stream (a trusted child whose diagnostics may be long, say)
    // turns this off for that stream: the bytes past the bound are then drained and dropped.
    bool stdout_overflow_kills = true;
    bool stderr_overflow_kills = true;
    // How long the child (with its group) may take to end once a termination signal has been
    // forwarded to it, before what is left of its group is killed.
    std::chrono::milliseconds termination_grace = kTerminationGrace;
};

// Where a run failed.
enum class ProcessStage {
    Start,         // pipes, starting the child or exec failed; no child is left behind
    Write,         // writing standard input failed (the child was stopped and reaped); a child
                   // that stopped reading counts only without `input_may_go_unread`
    Wait,          // waiting for the child failed
    StdoutReader,  // reading standard output failed or its sink failed
    StderrReader,  // reading standard error failed or its sink failed
};

struct ProcessError {
    ProcessStage stage = ProcessStage::Start;
    std::error_code error;  // the OS error (or the sink's); empty when `panicked`
    bool panicked = false;  // the stage's sink ended by throwing
};

struct ProcessResult {
    ExitStatus status;
    BoundedOutput out;
    BoundedOutput err;
};

// The file that execvp would run for `name`: a name holding a slash is returned unchanged;
// otherwise each directory of the PATH environment variable in turn (an empty entry is the
// current directory; without PATH, the system's default search path) is tried for an
// executable regular file of that name. Fails with ENOENT when none exists, or EACCES when one
// exists but may not be executed.
std::expected<std::filesystem::path, std::error_code> find_program_on_path(std::string_view name);

// Starts the child, writes `input` while draining both outputs, and waits for the child once both
// outputs have ended (or kills it as soon as one passes its bound). Checked in this order: writing (a failed write stops and reaps the child),
// waiting, then standard output, then standard error.
std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec);

}  // namespace quarn_support
