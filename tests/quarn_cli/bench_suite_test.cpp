// The benchmark suite stays correct: every program under benchmarks/ runs once on each engine
// and prints the checksum kept beside it. Nothing is timed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Turns each .qrn program lying directly in the suite folder into a test of its own, named after
// the file's stem. The programs are listed from disk when the tests are registered, so a new one
// needs no change here, only its .out file and its Python twin. Standard output must match in full
// and standard error must stay empty.
const fs::path kSuite = fs::path(QUARN_SOURCE_DIR) / "benchmarks";

// Subfolders are not entered. The iterator gives no fixed order, so the sort keeps the order of
// the tests stable.
std::vector<fs::path> suite_programs() {
    std::vector<fs::path> programs;
    for (const auto& entry : fs::directory_iterator(kSuite)) {
        if (entry.is_regular_file() && entry.path().extension() == ".qrn") programs.push_back(entry.path());
    }
    std::sort(programs.begin(), programs.end());
    return programs;
}

class SuiteProgram : public testing::TestWithParam<fs::path> {};

TEST_P(SuiteProgram, PrintsItsChecksumOnEachEngine) {
    const fs::path program = GetParam();
    fs::path expected_path = program;
    expected_path.replace_extension(".out");
    ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
    fs::path twin = kSuite / "python" / program.filename();
    twin.replace_extension(".py");
    EXPECT_TRUE(fs::exists(twin)) << "no Python twin " << twin;
    const std::string expected = quarn_test::read_fixture(expected_path);
    // words[1] labels a failure: it is "--vm" for the second run and the program's path for the
    // first.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"run", program.string()},
                                                  std::vector<std::string>{"run", "--vm", program.string()}}) {
        const auto result = quarn_test::run_quarn(words);
        EXPECT_TRUE(result.status.success()) << words[1] << ": " << result.err.bytes;
        EXPECT_EQ(result.out.bytes, expected) << words[1];
        EXPECT_EQ(result.err.bytes, "") << words[1];
    }
}

INSTANTIATE_TEST_SUITE_P(Benchmarks, SuiteProgram, testing::ValuesIn(suite_programs()),
                         [](const testing::TestParamInfo<fs::path>& info) { return info.param.stem().string(); });

}  // namespace
