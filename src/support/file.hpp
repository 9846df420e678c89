// Bounded file reading and atomic replacement.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn_support {

// Why a bounded read failed: an OS error (with its code), or the file exceeding the limit.
struct ReadFileError {
    enum class Kind { Io, TooLarge } kind;
    std::error_code error;  // set for Io
};

// Reads at most `limit + 1` bytes of the file; more than `limit` bytes is TooLarge.
std::expected<std::string, ReadFileError> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t limit);

// As read_file_bounded, for inputs that must be regular files: the file is opened without
// blocking (a FIFO without a writer does not hang the open), and anything but a regular file is
// refused at once, before a byte is read: a directory with EISDIR, a FIFO, device or socket with
// EINVAL.
std::expected<std::string, ReadFileError> read_regular_file_bounded(
    const std::filesystem::path& path, std::size_t limit);

// Writes `bytes` to a new temporary file beside `path`, syncs it and renames it over `path`.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes);

}  // namespace quarn_support

namespace quarn_support {

// The platform's text for an OS error, with its number: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);

// Reads a whole file as UTF-8 text. On failure returns the error's text: the OS error text, or
// "stream did not contain valid UTF-8" for bytes that are not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace quarn_support
