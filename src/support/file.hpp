// Bounded file reading and atomic replacement.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn_support {

// Why a bounded read failed: an OS error (with its code), the file exceeding the limit, or (for
// reads of regular files only) a path that names a directory, device, FIFO or socket.
struct ReadFileError {
    enum class Kind { Io, TooLarge, NotRegular } kind;
    std::error_code error;  // set for Io
    // For TooLarge from read_regular_file_bounded: the first `limit + 1` bytes, for callers whose
    // own check of an overlong input needs to see it.
    std::string prefix = {};
};

// Reads at most `limit + 1` bytes of the file; more than `limit` bytes is TooLarge.
std::expected<std::string, ReadFileError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t limit);

// Reads a regular file, never more than `limit + 1` bytes: the file is opened without blocking
// (a FIFO without a writer cannot hang the open), checked to be a regular file before a byte is
// read (a device or FIFO is NotRegular, a directory too), and read up to the limit plus one byte;
// more than `limit` bytes is TooLarge with those bytes in `prefix`.
std::expected<std::string, ReadFileError> read_regular_file_bounded(const std::filesystem::path& path,
                                                                    std::size_t limit);

}  // namespace quarn_support

namespace quarn_support {

// The platform's text for an OS error, with its number: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);

// Most bytes read_text_file takes by default: the bound every source text has.
inline constexpr std::size_t kTextFileLimit = std::size_t{64} << 20;

// The reason a bounded read failed, as messages show it: the OS error's text, "not a regular
// file", or "file is larger than {limit}" (the limit in MiB when it is a whole number of them,
// else in bytes).
std::string read_error_text(const ReadFileError& error, std::size_t limit);

// Reads a regular file of at most `limit` bytes as UTF-8 text (read_regular_file_bounded: a FIFO
// or a device is refused before a byte is read). On failure returns the reason's text:
// read_error_text, or "stream did not contain valid UTF-8" for bytes that are not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t limit = kTextFileLimit);

}  // namespace quarn_support
