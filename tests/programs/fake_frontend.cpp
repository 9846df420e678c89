// Test double of the front-end program. It reads its whole request first (unless the mode says
// otherwise) and then behaves as FAKE_FRONTEND_MODE selects:
//   tokens      answer with the tokens `x` and end of input, both at 1:2 (the default)
//   noise       write 100,000 bytes on standard error, then answer as `tokens`
//   loud        write 64 MiB on standard error, then answer as `tokens`: a reader that stops
//               draining it after a smaller bound leaves it blocked on a full pipe (which holds
//               far less), so it cannot finish before that reader ends it
//   fail        write "boom\n" on standard error and exit with status 1
//   fail-flood  write 70,000 bytes on standard error ("<" + 'e'... + ">" framing) and exit with 2
//   kill        end by SIGKILL
//   flood       write 32 * n + 4097 bytes on standard output and exit with 0
//   fill        write exactly 32 * n + 4096 bytes on standard output and exit with 0
//   early       write 300,000 bytes on standard output before reading anything, exit with 0
//   lexerr      answer with the lexical error "unexpected character ';'" at 3:7
//   hostile-ident  answer with one identifier at 1:2 holding control bytes and 60,000 letters
//               ("a\e]0;t\a" + 'i' * 60000 + "z"), then end of input
//   close-stdin close standard input without reading and exit with 0
//   refuse      without reading anything, write "refused\n" on standard output and "no input
//               wanted\n" on standard error and exit with 2
//   check       answer as `tokens` only if started with no arguments, SIGPIPE at its default
//               action and no blocked signals; otherwise say why on standard error, exit 3
//   signals     write "usr1=<d> usr2=<d> pipe=<d> blocked=<list>" on standard output, each <d>
//               "default", "ignored" or "caught", the list the blocked signals below 32 or "none"
//   cat         copy standard input to standard output
//   echo-env    write the value of FAKE_FRONTEND_VALUE on standard output
//   pwd         write the current directory on standard output
//   trickle     write the bytes whose hexadecimal digits FAKE_FRONTEND_RESPONSE gives, three
//               bytes per write with a pause between writes, and exit with 0
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(4);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(5);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string header() { return std::string("QRNTOK1\0", 8); }

void put_token(std::string& out, std::uint8_t code, std::uint32_t line, std::uint32_t column, const std::string& payload) {
    out.push_back(1);
    out.push_back(static_cast<char>(code));
    put_u32(out, line);
    put_u32(out, column);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
}

std::string tokens_response() {
    std::string out = header();
    put_token(out, 32, 1, 2, "x");  // Ident
    put_token(out, 69, 1, 2, "");   // Eof
    return out;
}

std::string hostile_ident_response() {
    std::string out = header();
    put_token(out, 32, 1, 2, "a\x1b]0;t\x07" + std::string(60000, 'i') + "z");  // Ident
    put_token(out, 69, 1, 2, "");                                                 // Eof
    return out;
}

std::string lexerr_response() {
    const std::string message = "unexpected character ';'";
    std::string out = header();
    out.push_back(2);
    put_u32(out, 3);
    put_u32(out, 7);
    put_u32(out, static_cast<std::uint32_t>(message.size()));
    out += message;
    return out;
}

// Length of the source in a request frame; 0 if the frame is too short.
std::uint64_t frame_length(const std::string& frame) {
    if (frame.size() < 16) return 0;
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(frame[8 + static_cast<std::size_t>(i)]);
    return n;
}

int check_environment(int argc) {
    std::string problems;
    if (argc != 1) problems += "arguments given; ";
    struct sigaction current;
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) problems += "SIGPIPE not default; ";
    sigset_t mask;
    sigemptyset(&mask);
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int sig = 1; sig < 32; ++sig) {
        if (sigismember(&mask, sig) == 1) problems += "signal " + std::to_string(sig) + " blocked; ";
    }
    if (!problems.empty()) {
        write_all(2, problems);
        return 3;
    }
    write_all(1, tokens_response());
    return 0;
}

std::string disposition(int sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) return "unknown";
    if (current.sa_handler == SIG_DFL) return "default";
    if (current.sa_handler == SIG_IGN) return "ignored";
    return "caught";
}

std::string signal_report() {
    std::string out = "usr1=" + disposition(SIGUSR1) + " usr2=" + disposition(SIGUSR2) + " pipe=" + disposition(SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int sig = 1; sig < 32; ++sig) {
        if (sigismember(&mask, sig) == 1) blocked += (blocked.empty() ? "" : ",") + std::to_string(sig);
    }
    return out + " blocked=" + (blocked.empty() ? "none" : blocked);
}

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    const char* env = std::getenv("FAKE_FRONTEND_MODE");
    const std::string mode = env != nullptr ? env : "tokens";

    if (mode == "early") {
        write_all(1, std::string(300000, 'o'));
        read_all(0);
        return 0;
    }
    if (mode == "close-stdin") {
        ::close(0);
        return 0;
    }
    if (mode == "refuse") {
        write_all(1, "refused\n");
        write_all(2, "no input wanted\n");
        return 2;
    }
    if (mode == "cat") {
        write_all(1, read_all(0));
        return 0;
    }
    if (mode == "echo-env") {
        const char* value = std::getenv("FAKE_FRONTEND_VALUE");
        write_all(1, value != nullptr ? value : "<unset>");
        return 0;
    }
    if (mode == "pwd") {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) == nullptr) return 6;
        write_all(1, buf);
        return 0;
    }

    const std::string request = read_all(0);
    if (mode == "check") return check_environment(argc);
    if (mode == "signals") {
        write_all(1, signal_report());
        return 0;
    }
    if (mode == "noise") {
        write_all(2, std::string(100000, 'n'));
        write_all(1, tokens_response());
        return 0;
    }
    if (mode == "loud") {
        const std::string block(1 << 20, 'n');
        for (int i = 0; i < 64; ++i) write_all(2, block);
        write_all(1, tokens_response());
        return 0;
    }
    if (mode == "fail") {
        write_all(2, "boom\n");
        return 1;
    }
    if (mode == "fail-flood") {
        std::string text = "  <" + std::string(70000 - 6, 'e') + ">  ";
        write_all(2, text);
        return 2;
    }
    if (mode == "kill") {
        ::raise(SIGKILL);
        return 7;
    }
    if (mode == "flood") {
        write_all(1, std::string(32 * frame_length(request) + 4097, 'f'));
        return 0;
    }
    if (mode == "fill") {
        write_all(1, std::string(32 * frame_length(request) + 4096, 'f'));
        return 0;
    }
    if (mode == "trickle") {
        const char* digits = std::getenv("FAKE_FRONTEND_RESPONSE");
        std::string bytes;
        for (const char* d = digits != nullptr ? digits : ""; d[0] != '\0' && d[1] != '\0'; d += 2) {
            bytes += static_cast<char>(std::strtoul(std::string(d, 2).c_str(), nullptr, 16));
        }
        const timespec pause{0, 200000};
        for (std::size_t at = 0; at < bytes.size(); at += 3) {
            write_all(1, bytes.substr(at, 3));
            ::nanosleep(&pause, nullptr);
        }
        return 0;
    }
    if (mode == "hostile-ident") {
        write_all(1, hostile_ident_response());
        return 0;
    }
    if (mode == "lexerr") {
        write_all(1, lexerr_response());
        return 0;
    }
    write_all(1, tokens_response());
    return 0;
}
