/*
 * Checks SHA-256 digests of strings, files and open descriptors, along with the hex helpers.
 * Streaming cases build a hasher for a chosen engine, pass it bytes through update, then call
 * finish once and turn the result into text with to_hex. Fixed digests anchor the results; the
 * engine and descriptor cases compare two routes to the same digest instead. File cases write
 * their own temporary file and remove it, and failures are expected as error values, except for an
 * empty block, which must throw.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

using quarn_support::HashFileError;

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_support::sha256_hex(c.input), c.digest);
        for (const auto engine : {quarn_support::Sha256Engine::Auto, quarn_support::Sha256Engine::Portable}) {
            quarn_support::Sha256 split(engine);
            // Cutting at a third makes the hasher carry a partial block between calls: the 56-byte
            // input arrives as 18 and 38 bytes. For the empty input both updates are empty and
            // must leave the digest unchanged.
            split.update(std::string_view(c.input).substr(0, c.input.size() / 3));
            split.update(std::string_view(c.input).substr(c.input.size() / 3));
            EXPECT_EQ(quarn_support::to_hex(split.finish()), c.digest);
        }
    }
}

// Lengths around the padding boundaries (55, 56, 63, 64 bytes and their multiples) decide whether
// the length goes into the last block or a block of its own.
TEST(Sha256, PaddingBoundaries) {
    struct Case {
        std::size_t length;
        const char* digest;  // of `length` bytes 'a'
    };
    // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 fills a block exactly,
    // while 56 spills into a second. 119 and 120 are the same pair one block later.
    const Case cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const auto& c : cases) {
        for (const auto engine : {quarn_support::Sha256Engine::Auto, quarn_support::Sha256Engine::Portable}) {
            quarn_support::Sha256 hash(engine);
            hash.update(std::string(c.length, 'a'));
            EXPECT_EQ(quarn_support::to_hex(hash.finish()), c.digest) << c.length;
        }
    }
}

// The instruction-set path and the portable path agree on every length up to a few blocks, fed
// whole and in uneven pieces.
TEST(Sha256, EnginesAgree) {
    if (!quarn_support::sha256_hardware_available()) GTEST_SKIP() << "no SHA instructions on this processor";
    std::uint32_t seed = 12345;
    // The fixed seed yields the same bytes on every run, so a failure can be reproduced. Unsigned
    // arithmetic wraps modulo 2^32, and the shift takes higher bits because the low bits of such a
    // generator repeat quickly.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<char>(seed >> 16);
    };
    std::string data;
    for (std::size_t length = 0; length <= 300; ++length) {
        // The byte is added before hashing, so the inputs run from 1 to 301 bytes, each extending
        // the last.
        data.push_back(next());
        quarn_support::Sha256 whole(quarn_support::Sha256Engine::Auto);
        whole.update(data);
        quarn_support::Sha256 pieces(quarn_support::Sha256Engine::Portable);
        // Steps go 1, 4, 13, 40, 50, 9 and so on. The remainder plus one stays within 1 to 71, so
        // the loop always advances, and `at` moves by the old step before the new one is computed.
        // substr shortens the last piece.
        for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 71 + 1) {
            pieces.update(std::string_view(data).substr(at, step));
        }
        ASSERT_EQ(quarn_support::to_hex(whole.finish()), quarn_support::to_hex(pieces.finish())) << length;
    }
    std::string large(200000, '\0');
    for (char& c : large) c = next();
    quarn_support::Sha256 hardware(quarn_support::Sha256Engine::Auto);
    hardware.update(large);
    quarn_support::Sha256 portable(quarn_support::Sha256Engine::Portable);
    portable.update(large);
    EXPECT_EQ(quarn_support::to_hex(hardware.finish()), quarn_support::to_hex(portable.finish()));
}

TEST(Sha256, FilesAreHashedAcrossBlockBoundaries) {
    const auto path = std::filesystem::temp_directory_path() / ("quarn-sha-" + std::to_string(::getpid()));
    {
        // The inner scope closes the stream, so its buffered bytes are written before the file is
        // hashed.
        std::ofstream out(path, std::ios::binary);
        out << std::string(1000000, 'a');
    }
    auto digest = quarn_support::sha256_file(path);
    // Removal comes before the assertion, because a failed ASSERT returns from the test and would
    // leave the file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A caller's block of any size gives the digest of the whole file, whether the file is shorter
// than one block, a whole number of blocks or a part of one more; a read failure is reported.
TEST(Sha256, FilesAreHashedThroughTheCallersBlock) {
    const auto path = std::filesystem::temp_directory_path() / ("quarn-sha-block-" + std::to_string(::getpid()));
    const std::string contents(10000, 'q');
    {
        std::ofstream out(path, std::ios::binary);
        out << contents;
    }
    const std::string expected = quarn_support::sha256_hex(contents);
    // Of 10000 bytes, 2500 divides evenly into four reads, 4096 leaves a last read of 1808, and
    // 16384 holds the file at once. 1 and 63 never line up with the 64-byte hash block.
    for (const std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{2500},
                                   std::size_t{4096}, std::size_t{16384}}) {
        // Reopened for each size so that reading starts at offset zero.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<char> block(size);
        auto digest = quarn_support::sha256_fd(fd, block);
        ::close(fd);
        ASSERT_TRUE(digest.has_value()) << size;
        EXPECT_EQ(*digest, expected) << size;
    }
    std::filesystem::remove(path);

    const int directory = ::open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    std::array<char, 64> block;
    auto failed = quarn_support::sha256_fd(directory, block);
    ::close(directory);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::errc::is_a_directory);
    // An empty block could never receive data, and a zero-length read looks like end of file, so
    // this is a caller's error and not a read failure.
    EXPECT_THROW((void)quarn_support::sha256_fd(0, std::span<char>()), std::logic_error);
}

TEST(Sha256, FileFailuresSayWhichStepFailed) {
    auto missing = quarn_support::sha256_file("/nonexistent/quarn-file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().stage, HashFileError::Stage::Open);
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);

    // A directory opens for reading but cannot be read.
    auto directory = quarn_support::sha256_file(std::filesystem::temp_directory_path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().stage, HashFileError::Stage::Read);
    EXPECT_EQ(directory.error().error, std::errc::is_a_directory);
}

TEST(Sha256, HexText) {
    // The explicit length is needed because the text starts with a zero byte, which would
    // otherwise end it at once. Bytes from 0x80 up check that a signed char does not spoil the
    // digits.
    EXPECT_EQ(quarn_support::to_hex(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
    EXPECT_EQ(quarn_support::to_hex(std::string_view()), "");
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string good(64, 'a');
    // Either letter case is accepted, but the length must be exactly 64; `g` is the first letter
    // past the hex digits.
    for (const auto& c : {Case{good, true}, Case{std::string(64, 'F'), true}, Case{std::string(32, '0') + std::string(32, '9'), true},
                          Case{std::string(63, 'a'), false}, Case{std::string(65, 'a'), false},
                          Case{std::string(63, 'a') + "g", false}, Case{std::string(63, 'a') + " ", false},
                          Case{"", false}}) {
        EXPECT_EQ(quarn_support::is_sha256_hex(c.text), c.ok) << c.text;
    }
}

}  // namespace
