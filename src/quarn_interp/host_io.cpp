/*
 * Reads and writes whole files for the host functions and turns failures into message text.
 * Reading and writing both refuse a path with a NUL byte before touching the file system, and
 * results come back as std::expected, with the reason but not the path. The caller adds operation
 * and path through failed_for.
 */
#include "quarn_interp/host_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "quarn_interp/host_library.hpp"
#include "support/file.hpp"
#include "support/path_bytes.hpp"
#include "support/text.hpp"

namespace quarn_interp::host_io {

std::string errno_text(int error) { return quarn_support::os_error_text(std::error_code(error, std::generic_category())); }
std::string errno_text() { return errno_text(errno); }

std::string failed_for(std::string_view operation, std::string_view path, std::string_view why) {
    return join(operation, " failed for `", quarn_support::quoted_path(path), "`: ", why);
}

std::expected<void, std::string> check_path(std::string_view path) {
    if (quarn_support::path_has_nul(path)) return std::unexpected(std::string(quarn_support::kPathNulMessage));
    return {};
}

std::expected<std::string, std::string> read_whole_file(std::string_view path) {
    if (auto checked = check_path(path); !checked) return std::unexpected(std::move(checked.error()));
    auto bytes = quarn_support::read_file_bounded(std::string(path), kMaxHostFileBytes);
    if (!bytes) {
        if (bytes.error().kind == quarn_support::ReadFileError::Kind::TooLarge) {
            return std::unexpected(host_io::join("file exceeds ", kMaxHostFileBytes, " bytes"));
        }
        return std::unexpected(quarn_support::os_error_text(bytes.error().error));
    }
    return std::move(*bytes);
}

std::expected<void, std::string> write_whole_file(std::string_view path, std::string_view bytes) {
    if (auto checked = check_path(path); !checked) return std::unexpected(std::move(checked.error()));
    // A string_view need not end in a NUL, so open gets a terminated copy.
    const std::string name(path);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered: if 10 are offered and 6 taken, the next round
        // starts at offset 6 with 4 left. O_TRUNC has already emptied the file, so a failure here
        // leaves a partial one.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(errno_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // A close that fails (a full disk on a network file system) means the bytes may be lost.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text());
    return {};
}

}  // namespace quarn_interp::host_io
