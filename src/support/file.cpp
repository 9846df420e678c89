/*
 * Reads whole files into strings under a byte limit and turns failed reads into message text. Both
 * readers ask for one byte more than the limit, so that a file of exactly the limit can be told
 * from a longer one without trusting its reported size. read_text_file builds on the regular-file
 * reader, adds a UTF-8 check and returns the reason as text instead of a ReadFileError.
 */
#include "support/file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "support/utf8.hpp"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_support {
namespace {

// Must run right after the failed call, since a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every return path. Copying an Fd would close the same descriptor twice,
// so keep it a local that is never copied.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::string, ReadFileError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t limit) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(ReadFileError{ReadFileError::Kind::Io, last_error()});
    std::string out;
    char buf[65536];
    for (;;) {
        // With a limit of 10 the first read asks for 11 bytes; getting all 11 proves the file too
        // large without reading the rest.
        const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
        const ssize_t n = ::read(file.fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFileError{ReadFileError::Kind::Io, last_error()});
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return std::unexpected(ReadFileError{ReadFileError::Kind::TooLarge, {}});
    }
    return out;
}

std::expected<std::string, ReadFileError> read_regular_file_bounded(const std::filesystem::path& path,
                                                                    std::size_t limit) {
    const auto io_error = [] { return std::unexpected(ReadFileError{ReadFileError::Kind::Io, last_error()}); };
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return io_error();
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return io_error();
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFileError{ReadFileError::Kind::NotRegular, {}});
    // The size the file claims only sizes the first reservation; the reads decide.
    const std::size_t ceiling = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    const auto claimed = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
    std::string out;
    // One spare byte beyond the claimed size lets the final read report the end of the file
    // without growing the buffer: 100 claimed bytes give 101. A claimed size of 0 still gives a
    // buffer of 1.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(claimed, ceiling - 1) + 1));
    std::size_t kept = 0;
    for (;;) {
        // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
        // would look like the end. From 1 byte with a limit of 4096 it grows straight to 4097.
        if (kept == out.size()) {
            if (kept >= ceiling) break;
            out.resize(std::min(ceiling, std::max<std::size_t>(2 * kept, 65536)));
        }
        const ssize_t n = ::read(file.fd, out.data() + kept, out.size() - kept);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error();
        }
        if (n == 0) break;
        kept += static_cast<std::size_t>(n);
    }
    out.resize(kept);
    if (kept > limit) return std::unexpected(ReadFileError{ReadFileError::Kind::TooLarge, {}, std::move(out)});
    return out;
}

std::string os_error_text(const std::error_code& error) {
    return std::string(std::strerror(error.value())) + " (os error " + std::to_string(error.value()) + ")";
}

std::string read_error_text(const ReadFileError& error, std::size_t limit) {
    switch (error.kind) {
        case ReadFileError::Kind::NotRegular: return "not a regular file";
        case ReadFileError::Kind::TooLarge: {
            constexpr std::size_t kMiB = std::size_t{1} << 20;
            // 64 << 20 prints as "64 MiB" and 4096 as "4096 bytes"; zero is also a multiple of a
            // MiB, so it is kept out to print "0 bytes".
            if (limit != 0 && limit % kMiB == 0) return "file is larger than " + std::to_string(limit / kMiB) + " MiB";
            return "file is larger than " + std::to_string(limit) + " bytes";
        }
        case ReadFileError::Kind::Io: break;
    }
    return os_error_text(error.error);
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
    auto bytes = read_regular_file_bounded(path, limit);
    if (!bytes) return std::unexpected(read_error_text(bytes.error(), limit));
    if (!is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

}  // namespace quarn_support
