#include "support/file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_support::ReadFileError;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Holds a FIFO open for writing (opened for both directions, so the open never waits for a
// reader) with `bytes` already in it, until it goes.
class FifoWriter {
public:
    FifoWriter(const fs::path& fifo, const std::string& bytes)
        : fd_(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << fifo;
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~FifoWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    int fd_;
};

TEST(RegularFileRead, KeepsFilesWithinTheLimitAndRefusesLongerOnesWithTheirPrefix) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_regular_read");
    struct Case {
        std::size_t size;
        std::size_t limit;
        bool fits;
    };
    const Case cases[] = {
        {0, 0, true}, {0, 10, true}, {10, 10, true}, {11, 10, false}, {200000, 200000, true},
        {200001, 200000, false}, {300000, 70000, false},
    };
    for (const Case& c : cases) {
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        const fs::path file = dir / "f";
        write_file(file, bytes);
        auto read = quarn_support::read_regular_file_bounded(file, c.limit);
        if (c.fits) {
            ASSERT_TRUE(read.has_value()) << c.size << " within " << c.limit;
            EXPECT_EQ(*read, bytes);
        } else {
            ASSERT_FALSE(read.has_value()) << c.size << " over " << c.limit;
            EXPECT_EQ(read.error().kind, ReadFileError::Kind::TooLarge);
            // Never more than one byte past the limit is read, and that prefix is handed back.
            EXPECT_EQ(read.error().prefix, bytes.substr(0, c.limit + 1));
        }
    }
    fs::remove_all(dir);
}

TEST(RegularFileRead, DevicesFifosAndDirectoriesAreRefusedWithoutReadingOrBlocking) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_regular_read");
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO has a writer holding more than the limit: a reader that opened and read it would get
    // text or TooLarge and fail here, never hang. /dev/zero never ends.
    const FifoWriter writer(fifo, std::string(4096, 'f'));
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), fs::path("/dev/null"), dir}) {
        auto read = quarn_support::read_regular_file_bounded(path, 10);
        ASSERT_FALSE(read.has_value()) << path;
        EXPECT_EQ(read.error().kind, ReadFileError::Kind::NotRegular) << path;
    }
    auto missing = quarn_support::read_regular_file_bounded(dir / "missing", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ReadFileError::Kind::Io);
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
    fs::remove_all(dir);
}

TEST(RegularFileRead, ASymbolicLinkToARegularFileIsFollowed) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_regular_read");
    write_file(dir / "target", "hello");
    fs::create_symlink(dir / "target", dir / "link");
    auto read = quarn_support::read_regular_file_bounded(dir / "link", 5);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "hello");
    fs::create_symlink("/dev/zero", dir / "zero");
    auto zero = quarn_support::read_regular_file_bounded(dir / "zero", 5);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind, ReadFileError::Kind::NotRegular);
    fs::remove_all(dir);
}

// The text reader on top: the reason each refusal shows, and the limit named in MiB or bytes.
TEST(TextFileRead, RefusalsGiveTheirReasons) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_text_read");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A writer with more than the limit in the FIFO: a regression that read it fails, never hangs.
    const FifoWriter writer(dir / "pipe", std::string(4096, 'f'));
    write_file(dir / "text", "h\xc3\xa9\n");
    write_file(dir / "bytes", "\xff\n");
    const struct {
        fs::path path;
        std::size_t limit;
        std::string result;  // the text read, or the reason after "!"
    } cases[] = {
        {dir / "text", 4, "h\xc3\xa9\n"},
        {dir / "text", 3, "!file is larger than 3 bytes"},
        {dir / "text", std::size_t{0}, "!file is larger than 0 bytes"},
        {dir / "bytes", 10, "!stream did not contain valid UTF-8"},
        {dir / "pipe", 10, "!not a regular file"},
        {"/dev/zero", 10, "!not a regular file"},
        {dir, 10, "!not a regular file"},
        {dir / "missing", 10, "!No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " within " + std::to_string(c.limit));
        const auto read = quarn_support::read_text_file(c.path, c.limit);
        EXPECT_EQ(read ? *read : "!" + read.error(), c.result);
    }
    EXPECT_EQ(quarn_support::read_error_text({ReadFileError::Kind::TooLarge, {}}, std::size_t{64} << 20),
              "file is larger than 64 MiB");
    fs::remove_all(dir);
}

}  // namespace
