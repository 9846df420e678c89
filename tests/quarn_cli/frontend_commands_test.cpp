// `quarn frontend status` against the real program, and against a manifest whose digest was
// edited: both outputs name build-specific paths and digests, so they are checked here rather
// than against fixed files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sha256.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kBin = QUARN_BIN_DIR;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

quarn_support::ProcessResult run_quarn(std::vector<std::string> args, std::vector<std::string> extra_env) {
    quarn_support::ProcessSpec spec;
    spec.program = kBin / "quarn";
    spec.args = std::move(args);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("QUARN_FRONTEND_EXPLICIT_")) environment.emplace_back(text);
    }
    for (auto& entry : extra_env) environment.push_back(std::move(entry));
    spec.environment = std::move(environment);
    auto result = quarn_support::run_process(spec);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : quarn_support::ProcessResult{};
}

std::string file_digest(const fs::path& path) { return quarn_support::sha256_hex(read_all(path)); }

TEST(FrontendStatusCommand, PassesBesideTheBuiltProgram) {
    const auto result = run_quarn({"frontend", "status"}, {});
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.err.bytes, "");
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
    std::string manifest = read_all(kBin / "quarn-frontend.json");
    const auto at = manifest.find(real);
    ASSERT_NE(at, std::string::npos);
    const std::string forged(64, real[0] == 'a' ? 'b' : 'a');
    manifest.replace(at, real.size(), forged);

    const fs::path dir = fs::temp_directory_path() / ("quarn-status-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream out(dir / "quarn-frontend.json", std::ios::binary);
        out << manifest;
    }
    const auto result = run_quarn({"frontend", "status"},
                                  {"QUARN_FRONTEND_EXPLICIT_PATH=" + (kBin / "quarn-frontend").string(),
                                   "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + (dir / "quarn-frontend.json").string()});
    fs::remove_all(dir);
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.out.bytes, "");
    EXPECT_EQ(result.err.bytes, "FrontendError[identity]: frontend executable hash mismatch: expected " + forged +
                                    ", found " + real + "\n");
}

}  // namespace
