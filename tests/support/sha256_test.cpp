#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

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
        quarn_support::Sha256 split;
        split.update(std::string_view(c.input).substr(0, c.input.size() / 3));
        split.update(std::string_view(c.input).substr(c.input.size() / 3));
        EXPECT_EQ(quarn_support::to_hex(split.finish()), c.digest);
    }
}

TEST(Sha256, FilesAreHashedAcrossBlockBoundaries) {
    const auto path = std::filesystem::temp_directory_path() / ("quarn-sha-" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(1000000, 'a');
    }
    auto digest = quarn_support::sha256_file(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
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
    EXPECT_EQ(quarn_support::to_hex(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
    EXPECT_EQ(quarn_support::to_hex(std::string_view()), "");
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string good(64, 'a');
    for (const auto& c : {Case{good, true}, Case{std::string(64, 'F'), true}, Case{std::string(32, '0') + std::string(32, '9'), true},
                          Case{std::string(63, 'a'), false}, Case{std::string(65, 'a'), false},
                          Case{std::string(63, 'a') + "g", false}, Case{std::string(63, 'a') + " ", false},
                          Case{"", false}}) {
        EXPECT_EQ(quarn_support::is_sha256_hex(c.text), c.ok) << c.text;
    }
}

}  // namespace
