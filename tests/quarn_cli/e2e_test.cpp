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

#include <unistd.h>

#include <algorithm>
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
    quarn_support::ProcessSpec spec;
    spec.program = std::string(QUARN_BIN_DIR) + "/quarn";
    spec.args = lines_of(read_all(dir / "args"));
    spec.working_directory = dir;
    spec.stdout_bound = spec.stderr_bound = 1 << 24;
    // The program sees a clean front-end configuration unless the case sets one.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("QUARN_FRONTEND_EXPLICIT_")) environment.emplace_back(text);
    }
    if (fs::exists(dir / "env")) {
        for (auto& line : lines_of(read_all(dir / "env"))) environment.push_back(line);
    }
    spec.environment = std::move(environment);
    auto result = quarn_support::run_process(spec);
    ASSERT_TRUE(result.has_value()) << "cannot run quarn";
    ASSERT_TRUE(result->status.exited) << result->status.text();
    const std::string status = std::to_string(result->status.code) + "\n";
    const std::string& out = result->out.bytes;
    const std::string& err = result->err.bytes;

    if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
        write_all(dir / "expected.stdout", out);
        write_all(dir / "expected.stderr", err);
        write_all(dir / "expected.status", status);
        return;
    }
    EXPECT_EQ(out, read_all(dir / "expected.stdout"));
    EXPECT_EQ(err, read_all(dir / "expected.stderr"));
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
