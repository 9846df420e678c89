// End-to-end tests of the `quarn` program: every directory under tests/data/cli is one case.
//
//   args             the words after `quarn`, one per line ({examples} is the examples folder)
//   env              optional NAME=VALUE lines added to the environment ({bin} is build/bin)
//   stdin            optional bytes written to the program's standard input (else it is empty)
//   expected.stdout  expected standard output, byte for byte ({cwd} stands for the case directory)
//   expected.stderr  expected standard error, byte for byte
//   expected.status  expected exit status
//
// The program runs with the case directory as its working directory. With QUARN_UPDATE_GOLDEN=1
// the expected files are rewritten from what the program printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "cli";

void write_all(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string substitute(std::string text) {
    const std::pair<std::string, std::string> vars[] = {
        {"{bin}", QUARN_BIN_DIR},
        {"{examples}", std::string(QUARN_SOURCE_DIR) + "/examples"},
    };
    for (const auto& [name, value] : vars) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(substitute(line));
    return lines;
}

std::string with_cwd_placeholder(std::string text, const fs::path& dir) {
    const std::string cwd = fs::canonical(dir).string();
    for (std::size_t at = text.find(cwd); at != std::string::npos; at = text.find(cwd, at + 5)) {
        text.replace(at, cwd.size(), "{cwd}");
    }
    return text;
}

std::vector<fs::path> case_dirs() {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(kCases)) {
        if (entry.is_directory() && fs::exists(entry.path() / "args")) dirs.push_back(entry.path());
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

class CliCase : public testing::TestWithParam<fs::path> {};

TEST_P(CliCase, MatchesExpectedOutput) {
    const fs::path dir = GetParam();
    // The program sees a clean front-end configuration unless the case sets one.
    const std::vector<std::string> env =
        fs::exists(dir / "env") ? lines_of(quarn_test::read_fixture(dir / "env")) : std::vector<std::string>{};
    const std::string input = fs::exists(dir / "stdin") ? quarn_test::read_fixture(dir / "stdin") : std::string();
    const auto result = quarn_test::run_quarn(lines_of(quarn_test::read_fixture(dir / "args")), env, dir, input);
    ASSERT_TRUE(result.status.exited) << result.status.text();
    const std::string status = std::to_string(result.status.code) + "\n";
    // The working directory shows as {cwd} in the expected files.
    const std::string out = with_cwd_placeholder(result.out.bytes, dir);
    const std::string err = with_cwd_placeholder(result.err.bytes, dir);

    if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
        write_all(dir / "expected.stdout", out);
        write_all(dir / "expected.stderr", err);
        write_all(dir / "expected.status", status);
        return;
    }
    EXPECT_EQ(out, quarn_test::read_fixture(dir / "expected.stdout"));
    EXPECT_EQ(err, quarn_test::read_fixture(dir / "expected.stderr"));
    EXPECT_EQ(status, quarn_test::read_fixture(dir / "expected.status"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliCase, testing::ValuesIn(case_dirs()),
                         [](const testing::TestParamInfo<fs::path>& info) {
                             std::string name = info.param.filename().string();
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
