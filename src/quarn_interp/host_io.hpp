// File reading and writing shared by the host functions of std.fs and std.buffer. Failures are
// the host's description of the problem, for the caller's "… failed for `{}`: {}" message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarn_interp::host_io {

// Joins texts and integers (in decimal, signed ones with their sign) into one message.
template <class... Parts>
std::string join(const Parts&... parts) {
    std::string out;
    auto append = [&out](const auto& part) {
        using Part = std::decay_t<decltype(part)>;
        if constexpr (std::is_integral_v<Part>) {
            static_assert(!std::is_same_v<Part, char> && !std::is_same_v<Part, bool>);
            out += std::to_string(part);
        } else {
            out += std::string_view(part);
        }
    };
    (append(parts), ...);
    return out;
}

// The whole file at `path`, at most kMaxHostFileBytes long ("file exceeds 1073741824 bytes"
// beyond). A path holding a NUL byte is refused rather than cut short.
std::expected<std::string, std::string> read_whole_file(std::string_view path);

// Creates or truncates the file at `path` (mode 0666 before the creation mask) and writes
// `bytes` to it.
std::expected<void, std::string> write_whole_file(std::string_view path, std::string_view bytes);

// "{operation} failed for `{path}`: {why}", the path quoted as every message quotes one (cut to its
// beginning and end, control characters escaped), so that a long path never crowds out the reason.
std::string failed_for(std::string_view operation, std::string_view path, std::string_view why);

// "path contains a NUL byte" when `path` cannot name a file as given.
std::expected<void, std::string> check_path(std::string_view path);

// The host's description of the current errno, or of `error`: "No such file or directory (os
// error 2)".
std::string errno_text();
std::string errno_text(int error);

}  // namespace quarn_interp::host_io
