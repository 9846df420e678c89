// The engine corpus, run through `quarn run` on the tree interpreter.
//
// tests/data/engines is laid out as a project: every tests/<case>.qrn has either <case>.out, the
// exact standard output of a successful run, or <case>.err, text that standard error of a failed
// run contains (a failed run writes nothing on standard output). The program runs with
// tests/data/engines as its working directory. QUARN_UPDATE_GOLDEN=1 rewrites the .out files of
// cases that have one.
//
// Beside it, a seeded fuzz test mutates the corpus programs and checks that `quarn run` always
// ends with status 0 or 1: never a signal, never an internal failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "engines";

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kRoot / "tests")) {
        if (entry.path().extension() == ".qrn") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class EngineCorpus : public testing::TestWithParam<std::string> {};

TEST_P(EngineCorpus, TreeInterpreter) {
    const std::string name = GetParam();
    const fs::path out_path = kRoot / "tests" / (name + ".out");
    const fs::path err_path = kRoot / "tests" / (name + ".err");
    const bool has_out = fs::exists(out_path);
    ASSERT_TRUE(has_out || fs::exists(err_path)) << name << " has neither .out nor .err";
    const auto result = quarn_test::run_quarn({"run", "tests/" + name + ".qrn"}, {}, kRoot);
    ASSERT_TRUE(result.status.exited) << result.status.text();
    if (has_out) {
        if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
            std::ofstream(out_path, std::ios::binary | std::ios::trunc) << result.out.bytes;
            return;
        }
        EXPECT_EQ(result.status.code, 0) << result.err.bytes;
        EXPECT_EQ(result.out.bytes, quarn_test::read_fixture(out_path));
        EXPECT_EQ(result.err.bytes, "");
        return;
    }
    const std::string expected = quarn_test::read_fixture(err_path);
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.bytes.find(expected), std::string::npos) << "stderr:\n" << result.err.bytes;
    // What the program printed before failing is discarded.
    EXPECT_EQ(result.out.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineCorpus, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// One random edit of a program's bytes: delete, duplicate or swap a span, or put in a byte that
// often changes meaning.
std::string mutate(std::string text, std::mt19937& random) {
    static const std::string kBytes = "0123456789()[]{}:,.-+*/%<>=!\"'\n _abcxyz";
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        const std::size_t span = 1 + random() % std::min<std::size_t>(8, text.size() - at);
        switch (random() % 4) {
            case 0: text.erase(at, span); break;
            case 1: text.insert(at, text.substr(at, span)); break;
            case 2: text[at] = kBytes[random() % kBytes.size()]; break;
            default: {
                const std::size_t other = random() % text.size();
                std::swap(text[at], text[other]);
                break;
            }
        }
    }
    return text;
}

TEST(EngineCorpusFuzz, MutatedProgramsEndWithStatusZeroOrOne) {
    std::mt19937 random(20261214);
    const auto names = case_names();
    ASSERT_FALSE(names.empty());
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_tree_fuzz");
    fs::create_directories(dir);
    const fs::path program = dir / "mutated.qrn";
    for (int round = 0; round < 60; ++round) {
        const std::string& name = names[random() % names.size()];
        const std::string text = mutate(quarn_test::read_fixture(kRoot / "tests" / (name + ".qrn")), random);
        std::ofstream(program, std::ios::binary | std::ios::trunc) << text;
        const auto result = quarn_test::run_quarn({"run", program.string()}, {}, dir);
        ASSERT_TRUE(result.status.exited) << result.status.text() << "\nprogram:\n" << text;
        ASSERT_TRUE(result.status.code == 0 || result.status.code == 1)
            << "status " << result.status.code << "\nstderr:\n" << result.err.bytes << "\nprogram:\n" << text;
    }
    fs::remove_all(dir);
}

// A program that doubles a text forever, under an address-space limit, ends with the ordinary
// runtime error instead of a crash.
TEST(EngineHostile, RunawayAllocationEndsWithOutOfMemory) {
    auto prlimit = quarn_support::find_program_on_path("prlimit");
    if (!prlimit) GTEST_SKIP() << "prlimit is not installed";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_tree_oom");
    fs::create_directories(dir);
    std::ofstream(dir / "double.qrn", std::ios::binary | std::ios::trunc) << "let s = \"x\"\nwhile true:\n    s = s + s\n";
    quarn_support::ProcessSpec spec;
    spec.program = *prlimit;
    spec.args = {"--as=400000000", (fs::path(QUARN_BIN_DIR) / "quarn").string(), "run", "double.qrn"};
    spec.working_directory = dir;
    spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 20;
    const auto result = quarn_support::run_process(spec);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->status.exited) << result->status.text();
    EXPECT_EQ(result->status.code, 1);
    EXPECT_NE(result->err.bytes.find("out of memory"), std::string::npos) << result->err.bytes;
    EXPECT_EQ(result->out.bytes, "");
    fs::remove_all(dir);
}

}  // namespace
