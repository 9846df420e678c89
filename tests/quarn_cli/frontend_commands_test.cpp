// `quarn frontend status` against the real program, and against a manifest whose digest was
// edited: both outputs name build-specific paths and digests, so they are checked here rather
// than against fixed files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "support/sha256.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kBin = QUARN_BIN_DIR;

// Both tests compute the digest from the built file at run time, so a rebuilt front end needs no
// change here.
std::string file_digest(const fs::path& path) { return quarn_support::sha256_hex(quarn_test::read_fixture(path)); }

TEST(FrontendStatusCommand, PassesBesideTheBuiltProgram) {
    const auto result = quarn_test::run_quarn({"frontend", "status"}, {});
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.err.bytes, "");
    // Adjacent literals and the QUARN_ macros join at compile time, so each macro must itself be a
    // string literal; `+` is needed only around the run-time strings. The whole text is compared,
    // so line order counts too.
    const std::string expected = "IMPLEMENTATION=self-hosted-sidecar\n"
                                 "HOST_TARGET=" QUARN_HOST_TRIPLE "\n"
                                 "SOURCE_PROTOCOL=QRNSRC1\n"
                                 "TOKEN_PROTOCOL=QRNTOK1\n"
                                 "ARTIFACT=" + (kBin / "quarn-frontend").string() + "\n"
                                 "ARTIFACT_SHA256=" + file_digest(kBin / "quarn-frontend") + "\n"
                                 "MANIFEST=" + (kBin / "quarn-frontend.json").string() + "\n"
                                 "BOOTSTRAP_TAG=" QUARN_BOOTSTRAP_RELEASE_TAG "\n"
                                 "BOOTSTRAP_COMMIT=" QUARN_BOOTSTRAP_COMMIT "\n"
                                 "QUARN FRONTEND STATUS: PASS\n";
    EXPECT_EQ(result.out.bytes, expected);
}

TEST(FrontendStatusCommand, EditedDigestIsAnIdentityError) {
    const std::string real = file_digest(kBin / "quarn-frontend");
    std::string manifest = quarn_test::read_fixture(kBin / "quarn-frontend.json");
    const auto at = manifest.find(real);
    // Stops the test here if the manifest lacks the digest in this exact spelling, since `replace`
    // at npos would throw.
    ASSERT_NE(at, std::string::npos);
    // Keeps the 64-digit length of a SHA-256 in hex and always differs from the real digest in its
    // first digit: "a3..." gives 64 times 'b', "7f..." gives 64 times 'a'.
    const std::string forged(64, real[0] == 'a' ? 'b' : 'a');
    manifest.replace(at, real.size(), forged);

    const fs::path dir = fs::temp_directory_path() / ("quarn-status-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The inner block closes the stream, which flushes the manifest to disk before the program
        // reads it.
        std::ofstream out(dir / "quarn-frontend.json", std::ios::binary);
        out << manifest;
    }
    // The real executable is paired with the edited manifest, so the message must give the
    // manifest's digest as expected and the file's own as found.
    const auto result = quarn_test::run_quarn({"frontend", "status"},
                                  {"QUARN_FRONTEND_EXPLICIT_PATH=" + (kBin / "quarn-frontend").string(),
                                   "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + (dir / "quarn-frontend.json").string()});
    fs::remove_all(dir);
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.out.bytes, "");
    EXPECT_EQ(result.err.bytes, "FrontendError[identity]: frontend executable hash mismatch: expected " + forged +
                                    ", found " + real + "\n");
}

}  // namespace
