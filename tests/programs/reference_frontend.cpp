// Test double of the front-end program that answers with the reference lexer: reads one request
// frame on standard input and writes the response for the whole text, as the real program does.
// Lets the client's round trip be checked with real token streams independently of the
// freestanding program.
#include <cerrno>
#include <cstdint>
#include <string>
#include <unistd.h>

#include "quarn_frontend/protocol.hpp"
#include "quarn_lexer/lexer.hpp"

int main() {
    std::string request;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 3;
        if (n == 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view magic = quarn_frontend::protocol::kSourceMagic;
    if (request.size() < 16 || request.compare(0, magic.size(), magic) != 0) return 2;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(request[8 + static_cast<std::size_t>(i)]);
    if (length != request.size() - 16) return 2;

    const std::string response =
        quarn_frontend::protocol::encode_response(quarn_lexer::tokenize(std::string_view(request).substr(16)));
    std::size_t done = 0;
    while (done < response.size()) {
        const ssize_t n = ::write(1, response.data() + done, response.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 4;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
