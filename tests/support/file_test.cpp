#include "support/file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path fresh_directory() {
    std::string pattern = (fs::temp_directory_path() / "regular_read_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

TEST(ReadRegularFileBounded, ReadsUpToTheLimitAndRefusesOtherKindsAtOnce) {
    const fs::path dir = fresh_directory();
    std::ofstream(dir / "f", std::ios::binary) << "abcd";
    using Kind = quarn_support::ReadFileError::Kind;

    auto exact = quarn_support::read_regular_file_bounded(dir / "f", 4);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, "abcd");
    auto over = quarn_support::read_regular_file_bounded(dir / "f", 3);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::TooLarge);

    auto missing = quarn_support::read_regular_file_bounded(dir / "none", 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Io);
    EXPECT_EQ(missing.error().error.value(), ENOENT);

    auto directory = quarn_support::read_regular_file_bounded(dir, 4);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().error.value(), EISDIR);

    // A FIFO with no writer would block a plain open; here it is refused without waiting.
    ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
    auto fifo = quarn_support::read_regular_file_bounded(dir / "p", 4);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, Kind::Io);
    EXPECT_EQ(fifo.error().error.value(), EINVAL);

    auto device = quarn_support::read_regular_file_bounded("/dev/zero", 4);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().error.value(), EINVAL);
    fs::remove_all(dir);
}

}  // namespace
