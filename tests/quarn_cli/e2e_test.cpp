// End-to-end tests of the `quarn` program: every directory under tests/data/cli is one case.
//
//   args             the words after `quarn`, one per line ({examples} is the examples folder)
//   env              optional NAME=VALUE lines added to the environment ({bin} is build/bin)
//   expected.stdout  expected standard output, byte for byte
//   expected.stderr  expected standard error, byte for byte
//   expected.status  expected exit status
//
// The program runs with the case directory as its working directory. With QUARN_UPDATE_GOLDEN=1
// the expected files are rewritten from what the program printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "cli";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
    quarn_support::ProcessRequest request;
    request.argv.push_back(std::string(QUARN_BIN_DIR) + "/quarn");
    for (auto& word : lines_of(read_all(dir / "args"))) request.argv.push_back(word);
    request.cwd = dir;
    // The program sees a clean front-end configuration unless the case sets one.
    request.env_remove = {"QUARN_FRONTEND_EXPLICIT_PATH", "QUARN_FRONTEND_EXPLICIT_MANIFEST"};
    if (fs::exists(dir / "env")) {
        for (auto& line : lines_of(read_all(dir / "env"))) {
            const auto eq = line.find('=');
            ASSERT_NE(eq, std::string::npos) << "bad env line: " << line;
            request.env_set.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    auto result = quarn_support::run_process(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->exit_code.has_value()) << "killed by a signal";
    const std::string status = std::to_string(*result->exit_code) + "\n";

    if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
        write_all(dir / "expected.stdout", result->stdout_bytes);
        write_all(dir / "expected.stderr", result->stderr_bytes);
        write_all(dir / "expected.status", status);
        return;
    }
    EXPECT_EQ(result->stdout_bytes, read_all(dir / "expected.stdout"));
    EXPECT_EQ(result->stderr_bytes, read_all(dir / "expected.stderr"));
    EXPECT_EQ(status, read_all(dir / "expected.status"));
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
