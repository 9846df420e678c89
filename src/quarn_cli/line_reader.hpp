// The one reader of standard input in `quarn`. It owns its buffer and hands out one line at a
// time, so that a nested reader (the shell's REPL) never swallows lines meant for its caller:
// whoever holds the reader next reads on exactly where the last line ended.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace quarn {

class LineReader {
public:
    // The front end's source limit: a longer line is refused.
    static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

    // Reads from the file descriptor `fd` (not owned; standard input by default).
    explicit LineReader(int fd = 0) : fd_(fd) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, up to and including its line feed (the last line of the input may lack
    // one); nothing at the end of the input. A line that is not valid UTF-8 or is longer than
    // kMaxLineBytes, and a failed read, give the error's text; the offending line is consumed.
    std::expected<std::optional<std::string>, std::string> read_line();

private:
    // Reads more bytes into the buffer; false at the end of the input.
    std::expected<bool, std::string> fill();

    int fd_;
    std::string buffer_;
    // Start of the unread bytes in `buffer_`.
    std::size_t start_ = 0;
    // Where the search for a line feed goes on (bytes before it hold none).
    std::size_t scanned_ = 0;
    bool at_end_ = false;
    // A line found too long is skipped up to its line feed before reading goes on.
    bool skipping_ = false;
};

}  // namespace quarn
