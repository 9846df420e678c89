// Throughput of the front-end program as a whole process: start it, feed it one request frame
// of a multi-MiB source through a pipe, read its whole response, reap it. Also the same lexing
// and writing in-process, to show what the process and the pipes add.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "frontend/lexer.hpp"
#include "quarn_frontend/protocol.hpp"

namespace {

// A plain string rather than a path, because access and execl take C strings.
const std::string kProgram = std::string(QUARN_BIN_DIR) + "/quarn-frontend";

// Ordinary code: functions, indentation, identifiers, integers, floats, strings, byte strings
// and comments, repeated until the text reaches `bytes`.
std::string source_of_size(std::size_t bytes) {
    // Whole blocks are appended until the text is at least `bytes` long, so it usually overshoots
    // and is cut back below.
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        out += "# block " + n + " of generated code\n";
        out += "fn compute_" + n + "(count: i64, scale: f64) -> f64:\n";
        out += "    let total = 0.0\n";
        // The doubled backslash writes an escape into the generated string literal, not a real
        // line break that would split it.
        out += "    let label = \"item " + n + "\\n\"\n";
        out += "    let raw = b\"\\x41\\x42 bytes\"\n";
        out += "    for k in range(count):\n";
        out += "        if k % 3 == 0 && k != " + n + ":\n";
        // Decimal digits are also valid hexadecimal digits, so i = 1234 writes 0x234.
        out += "            total = total + scale * 1.25 + 0x" + std::to_string(i % 1000) + "\n";
        out += "        else:\n";
        out += "            total = total - (k << 2) / 7\n";
        out += "    return total\n\n";
    }
    // The cut may fall inside a line, so the next step drops the partial tail and the result can
    // be slightly shorter than `bytes`. It may still end in the middle of a function, which
    // matters to a parser but not to lexing. Below 28 bytes not even the first line fits: rfind
    // finds nothing, npos + 1 wraps to 0 and the text is empty.
    out.resize(bytes);
    // End on a complete line so that the text lexes cleanly.
    out.resize(out.rfind('\n') + 1);
    return out;
}

// A status of -1 means that no exit code was obtained, either because the pipes could not be made
// or because a signal ended the child.
struct Response {
    std::string bytes;
    int status = -1;
};

// One whole run of the program on `frame`, through pipes on both sides.
Response run_once(const std::string& frame) {
    int in[2];
    int out[2];
    Response response;
    if (pipe(in) != 0 || pipe(out) != 0) {
        return response;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The child's standard input and output become the pipe ends. The originals are then
        // closed; if the child kept in[1], it would hold its own input open and never see its end.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 makes the caller report a failure.
        _exit(127);
    }
    // The parent drops the child's ends. While it held out[1], the read loop below could never
    // reach end of file.
    close(in[0]);
    close(out[1]);
    // Writing needs its own thread because pipes hold a limited amount: with one thread, the
    // parent could block on a full input pipe while the child blocks on a full output pipe.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < frame.size()) {
            // A write may accept only part of the frame, so `done` moves on by what was taken.
            const ssize_t n = write(in[1], frame.data() + done, frame.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what gives the child end of file on its input.
        close(in[1]);
    });
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        response.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // The thread uses `frame` and `in` by reference and a joinable thread must not be destroyed,
    // so it is joined before returning.
    writer.join();
    int status = 0;
    waitpid(child, &status, 0);
    response.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return response;
}

void BM_FrontendProgramProcess(benchmark::State& state) {
    if (access(kProgram.c_str(), X_OK) != 0) {
        state.SkipWithError("the front-end program is not built");
        return;
    }
    // Without this, a child that exits before reading the whole frame would end the benchmark
    // process by SIGPIPE; ignored, the write fails and the writer stops. It must come before the
    // first run_once.
    signal(SIGPIPE, SIG_IGN);
    const std::string source = source_of_size(static_cast<std::size_t>(state.range(0)));
    const std::string frame = quarn_frontend::protocol::encode_source(source);
    std::size_t response_bytes = 0;
    for (auto _ : state) {
        const Response r = run_once(frame);
        if (r.status != 0) {
            state.SkipWithError("the front-end program failed");
            return;
        }
        response_bytes = r.bytes.size();
        benchmark::DoNotOptimize(r.bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["response_MiB"] = static_cast<double>(response_bytes) / (1 << 20);
}
// Wall time is used because the work happens in a child process, which this process's CPU time
// would leave out.
BENCHMARK(BM_FrontendProgramProcess)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

bool discard(void*, const std::uint8_t*, std::uint64_t) {
    return true;
}

void BM_FrontendProgramInProcess(benchmark::State& state) {
    const std::string source = source_of_size(static_cast<std::size_t>(state.range(0)));
    // The work arrays are sized from the source and allocated once, outside the timing. For 4 MiB
    // of source they take about 32 MiB for `indentation` and 96 MiB for `scratch`.
    std::vector<std::uint64_t> indentation(source.size() + 1);
    std::vector<std::uint32_t> scratch(6 * (source.size() + 64));
    std::vector<std::uint8_t> buffer(1 << 16);
    for (auto _ : state) {
        // Both lexer states and the response buffer are made anew in each iteration, so no
        // position or fill level carries over; only the storage behind them is reused.
        quarn_frontend_program::LexerState scan{};
        quarn_frontend_program::LexerState tokens{};
        quarn_frontend_program::ResponseBuffer out{buffer.data(), buffer.size(), 0, {nullptr, discard}};
        const auto status = quarn_frontend_program::write_response(
            reinterpret_cast<const std::uint8_t*>(source.data()), source.size(), indentation.data(), scratch.data(),
            scan, tokens, out);
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_FrontendProgramInProcess)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
