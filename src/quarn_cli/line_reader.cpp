/*
 * Lines are cut out of one growing buffer. read_line looks for a line feed from scanned_ onwards
 * and calls fill for another chunk only when none is buffered. Both functions keep start_ <=
 * scanned_ <= buffer_.size(), and fill moves the two offsets together when it drops consumed
 * bytes. A refused line is reported once, and the next call goes on after it.
 */
#include "quarn_cli/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/file.hpp"
#include "support/utf8.hpp"

namespace quarn {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

std::string too_long_text() {
    return "line longer than " + std::to_string(LineReader::kMaxLineBytes) + " bytes";
}

}  // namespace

std::expected<bool, std::string> LineReader::fill() {
    if (at_end_) return false;
    // Drop what was handed out already before the buffer grows.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        // read_line moves scanned_ to the end of the buffer before it calls fill, so scanned_ is
        // at least start_ and this cannot wrap.
        scanned_ -= start_;
        start_ = 0;
    }
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data() + old_size, kChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Copied first, because the resize may change errno.
            const int error = errno;
            buffer_.resize(old_size);
            return std::unexpected(quarn_support::os_error_text(std::error_code(error, std::generic_category())));
        }
        buffer_.resize(old_size + static_cast<std::size_t>(got));
        if (got == 0) at_end_ = true;
        return got > 0;
    }
}

std::expected<std::optional<std::string>, std::string> LineReader::read_line() {
    for (;;) {
        const std::size_t newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            const std::size_t end = newline + 1;
            const std::size_t length = end - start_;
            const std::size_t begin = start_;
            start_ = scanned_ = end;
            if (skipping_) {
                // The rest of a line already refused.
                skipping_ = false;
                continue;
            }
            // The length counts the line feed and the limit does not, hence the + 1.
            if (length > kMaxLineBytes + 1) return std::unexpected(too_long_text());
            std::string line = buffer_.substr(begin, length);
            if (!quarn_support::is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
            return line;
        }
        scanned_ = buffer_.size();
        if (scanned_ - start_ > kMaxLineBytes) {
            // Never buffer more than one line's bound: refuse the line now and skip its rest.
            start_ = scanned_;
            if (!skipping_) {
                skipping_ = true;
                return std::unexpected(too_long_text());
            }
        }
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) continue;
        // End of the input: the last line without a line feed, if any.
        if (start_ == buffer_.size()) return std::nullopt;
        std::string line = buffer_.substr(start_);
        start_ = scanned_ = buffer_.size();
        // These bytes end a line whose error was already returned, so they count as the end of the
        // input.
        if (skipping_) {
            skipping_ = false;
            return std::nullopt;
        }
        if (!quarn_support::is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
        return line;
    }
}

}  // namespace quarn
