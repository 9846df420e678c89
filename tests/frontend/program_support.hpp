// Helpers shared by the front-end program's tests: the program's response computed in-process
// through the same lexer and writer the executable uses, a readable rendering of responses, and
// a runner for the real executable as a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/lexer.hpp"
#include "quarn_frontend/protocol.hpp"
#include "quarn_lexer/token.hpp"
#include "support/sha256.hpp"

namespace frontend_test {

namespace program = quarn_frontend_program;

inline bool append_to_string(void* context, const std::uint8_t* data, std::uint64_t size) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
    return true;
}

// The response bytes the program writes for `source`, with the status of the response phase.
struct InProcessResponse {
    std::uint8_t status = 0;
    std::string bytes;
};

// Runs the program's lexer and writer in-process; `buffer_size` is the output buffer, which
// the executable sets to 64 KiB (a small one exercises the flushing paths).
inline InProcessResponse respond_in_process(std::string_view source, std::size_t buffer_size = 65536) {
    std::vector<std::uint64_t> indentation(source.size() + 1);
    std::vector<std::uint32_t> scratch(6 * (source.size() + 64));
    std::vector<std::uint8_t> buffer(buffer_size);
    program::LexerState scan{};
    program::LexerState tokens{};
    InProcessResponse result;
    program::ResponseBuffer out{buffer.data(), buffer.size(), 0, program::ResponseSink{&result.bytes, append_to_string}};
    result.status = program::write_response(reinterpret_cast<const std::uint8_t*>(source.data()), source.size(),
                                            indentation.data(), scratch.data(), scan, tokens, out);
    return result;
}

// A response in readable form: "Ident(\"x\")@1:2 Eof@1:2", or "error@1:1 unexpected character ';'",
// or "protocol: <display text>" when the bytes do not decode.
inline std::string render(std::string_view response) {
    const auto decoded = quarn_frontend::protocol::decode_response(response);
    if (!decoded) {
        return "protocol: " + quarn_frontend::protocol::display(decoded.error());
    }
    if (const auto* error = std::get_if<quarn_lexer::LexError>(&*decoded)) {
        return "error@" + std::to_string(error->line) + ":" + std::to_string(error->column) + " " + error->message;
    }
    std::string out;
    for (const auto& token : std::get<std::vector<quarn_lexer::Token>>(*decoded)) {
        if (!out.empty()) {
            out += ' ';
        }
        out += quarn_lexer::debug(token.kind) + "@" + std::to_string(token.line) + ":" + std::to_string(token.column);
    }
    return out;
}

inline std::string render_source(std::string_view source) {
    return render(respond_in_process(source).bytes);
}

inline std::string program_path() {
    return std::string(QUARN_BIN_DIR) + "/quarn-frontend";
}

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Stdout {
    File,    // a regular file, optionally under a file-size limit
    Closed,  // descriptor 1 is not open at all
};

struct ProgramRun {
    bool exited = false;  // ended through exit rather than a signal
    int status = -1;
    std::string output;
    std::string errors;  // standard error, which the program never writes
};

// A temporary file that removes itself.
struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        char name[] = "/tmp/quarn-frontend-test-XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~TempFile() {
        if (fd >= 0) {
            close(fd);
        }
        unlink(path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

// Runs the executable with `input` as its standard input (a regular file, so that short input
// is plain end of file) and collects its standard output and standard error. `size_limit` >= 0 caps the bytes the
// output file may reach; writes beyond it fail instead of raising a signal.
inline ProgramRun run_program(std::string_view input, Stdout mode = Stdout::File, long size_limit = -1,
                              const std::string& executable = program_path()) {
    TempFile in;
    TempFile out;
    TempFile err;
    if (in.fd < 0 || out.fd < 0 || err.fd < 0) {
        return {};
    }
    if (write(in.fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) || lseek(in.fd, 0, SEEK_SET) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child < 0) {
        return {};
    }
    if (child == 0) {
        dup2(in.fd, 0);
        dup2(err.fd, 2);
        if (mode == Stdout::File) {
            dup2(out.fd, 1);
        } else {
            close(1);
        }
        if (size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit{static_cast<rlim_t>(size_limit), static_cast<rlim_t>(size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int wait_status = 0;
    if (waitpid(child, &wait_status, 0) != child) {
        return {};
    }
    ProgramRun run;
    run.exited = WIFEXITED(wait_status);
    run.status = run.exited ? WEXITSTATUS(wait_status) : -1;
    run.output = read_whole_file(out.path);
    run.errors = read_whole_file(err.path);
    return run;
}

inline std::string frame(std::string_view source) {
    return quarn_frontend::protocol::encode_source(source);
}

// Bytes as lower-case hexadecimal text, for readable comparisons of responses.
using quarn_support::to_hex;

}  // namespace frontend_test
