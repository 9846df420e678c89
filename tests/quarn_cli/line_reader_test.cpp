// The one reader of standard input: line by line with the line feed kept, nothing read ahead
// lost between callers, invalid UTF-8 and over-long lines refused without ending the stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn_cli/line_reader.hpp"

namespace fs = std::filesystem;

namespace {

// What each read_line call gave: a line, "<end>", or "<error: ...>".
std::vector<std::string> read_all(int fd) {
    quarn::LineReader reader(fd);
    std::vector<std::string> results;
    for (;;) {
        auto line = reader.read_line();
        if (!line) {
            results.push_back("<error: " + line.error() + ">");
            continue;
        }
        if (!*line) break;
        results.push_back(**line);
    }
    results.push_back("<end>");
    return results;
}

// Reads `bytes` through a pipe, written in pieces of `piece` bytes by another thread.
std::vector<std::string> read_through_pipe(const std::string& bytes, std::size_t piece) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            if (::write(fds[1], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fds[1]);
    });
    auto results = read_all(fds[0]);
    writer.join();
    ::close(fds[0]);
    return results;
}

TEST(LineReader, HandsOutLinesWithTheirLineFeeds) {
    struct Case {
        std::string input;
        std::vector<std::string> results;
    };
    const std::vector<Case> cases = {
        {"", {"<end>"}},
        {"a\n", {"a\n", "<end>"}},
        {"a\nbc", {"a\n", "bc", "<end>"}},
        {"\n\r\n x \n", {"\n", "\r\n", " x \n", "<end>"}},
        {"\xEF\xBB\xBFhé\n", {"\xEF\xBB\xBFhé\n", "<end>"}},
        // A bad line is refused; the reader goes on after it.
        {"ok\n\xff\nnext\n", {"ok\n", "<error: stream did not contain valid UTF-8>", "next\n", "<end>"}},
        {"\xC3", {"<error: stream did not contain valid UTF-8>", "<end>"}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            EXPECT_EQ(read_through_pipe(c.input, piece), c.results) << "piece " << piece;
        }
    }
}

TEST(LineReader, ALaterReaderOfTheSameStreamLosesNothing) {
    // A nested loop borrows the reader and returns it; the caller reads on where it stopped.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "one\ntwo\nthree\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    quarn::LineReader reader(fds[0]);
    auto first = reader.read_line();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "one\n");
    auto borrowed = [](quarn::LineReader& nested) { return nested.read_line(); };
    auto second = borrowed(reader);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "two\n");
    auto third = reader.read_line();
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(**third, "three\n");
    ::close(fds[0]);
}

TEST(LineReader, RefusesALineLongerThanTheSourceLimit) {
    const std::size_t limit = quarn::LineReader::kMaxLineBytes;
    const fs::path path = fs::temp_directory_path() / ("quarn_line_reader_" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(limit, 'a') << "\n";      // exactly at the limit: accepted
        out << std::string(limit + 1, 'b') << "\n";  // one byte over: refused
        out << "after\n" << std::string(limit + 1, 'c');
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    quarn::LineReader reader(fd);
    auto exact = reader.read_line();
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ((*exact)->size(), limit + 1);
    auto over = reader.read_line();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "line longer than 67108864 bytes");
    auto after = reader.read_line();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, "after\n");
    auto last = reader.read_line();
    EXPECT_FALSE(last);
    auto end = reader.read_line();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    ::close(fd);
    fs::remove(path);
}

}  // namespace
