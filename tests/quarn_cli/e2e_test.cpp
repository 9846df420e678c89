// End-to-end tests of the programs (`quarn` unless the case names another): every directory under
// tests/data/cli is one case.
//
//   program          optional: the program of build/bin to run (default quarn)
//   args             the words after the program, one per line ({examples} is the examples folder)
//   env              optional NAME=VALUE lines added to the environment ({bin} is build/bin)
//   stdin            optional bytes written to the program's standard input (else it is empty)
//   expected.stdout  expected standard output, byte for byte
//   expected.stderr  expected standard error, byte for byte
//   expected.status  expected exit status
//   tree/            optional: copied (links kept as links) into a fresh temporary directory,
//                    which becomes the working directory; {cwd} stands for it in args, env and
//                    the expected files
//   workdir          optional, with tree/: the working directory relative to the copy
//   mask             optional: one regular expression per line, applied to each line of standard
//                    output; the text of its first group (a measured time) is replaced by "#"
//                    right-aligned in the same width, so the expected file keeps the layout
//
// Without tree/ the program runs with the case directory as its working directory, and {cwd}
// stands for that directory. With
// QUARN_UPDATE_GOLDEN=1 the expected files are rewritten from what the program printed (the
// copy's path written back as {cwd}).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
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

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// {cwd} is the copied tree of a case that has one.
std::string substitute(std::string text, const std::string& cwd = {}) {
    const std::pair<std::string, std::string> vars[] = {
        {"{bin}", QUARN_BIN_DIR},
        {"{examples}", std::string(QUARN_SOURCE_DIR) + "/examples"},
        {"{cwd}", cwd},
    };
    for (const auto& [name, value] : vars) {
        if (name == "{cwd}" && cwd.empty()) continue;
        text = replace_all(std::move(text), name, value);
    }
    return text;
}

std::vector<std::string> lines_of(const std::string& text, const std::string& cwd = {}) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(substitute(line, cwd));
    return lines;
}

// Each line of `text` with the first group of every matching pattern masked.
std::string masked(const std::string& text, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return text;
    std::vector<std::regex> regexes(patterns.begin(), patterns.end());
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const std::regex& regex : regexes) {
            std::smatch match;
            if (!std::regex_search(line, match, regex) || match.size() < 2 || !match[1].matched) continue;
            const auto at = static_cast<std::size_t>(match.position(1));
            const auto width = static_cast<std::size_t>(match.length(1));
            if (width > 0) line.replace(at, width, std::string(width - 1, ' ') + "#");
        }
        out += line;
        if (!in.eof()) out += '\n';
    }
    return out;
}

// A fresh copy of a case's tree/ in the temporary directory, removed with the object.
class TreeCopy {
public:
    explicit TreeCopy(const fs::path& tree) {
        std::random_device seed;
        const fs::path base = fs::canonical(fs::temp_directory_path());
        do {
            root_ = base / ("quarn_e2e_" + std::to_string(seed()) + std::to_string(seed()));
        } while (!fs::create_directory(root_));
        fs::copy(tree, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    ~TreeCopy() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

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
    std::optional<TreeCopy> tree;
    if (fs::is_directory(dir / "tree")) tree.emplace(dir / "tree");
    const std::string cwd = tree ? tree->root().string() : fs::canonical(dir).string();
    fs::path working = tree ? tree->root() : dir;
    if (tree && fs::exists(dir / "workdir")) {
        const std::vector<std::string> lines = lines_of(quarn_test::read_fixture(dir / "workdir"));
        if (!lines.empty()) working /= lines.front();
    }
    // The program sees a clean front-end configuration unless the case sets one.
    const std::vector<std::string> env =
        fs::exists(dir / "env") ? lines_of(quarn_test::read_fixture(dir / "env"), cwd) : std::vector<std::string>{};
    const std::string input = fs::exists(dir / "stdin") ? quarn_test::read_fixture(dir / "stdin") : std::string();
    std::string program = "quarn";
    if (fs::exists(dir / "program")) {
        const std::vector<std::string> lines = lines_of(quarn_test::read_fixture(dir / "program"));
        if (!lines.empty()) program = lines.front();
    }
    const auto result = quarn_test::run_quarn(lines_of(quarn_test::read_fixture(dir / "args"), cwd), env,
                                              working, input, program);
    ASSERT_TRUE(result.status.exited) << result.status.text();
    const std::string status = std::to_string(result.status.code) + "\n";
    const std::vector<std::string> masks =
        fs::exists(dir / "mask") ? lines_of(quarn_test::read_fixture(dir / "mask")) : std::vector<std::string>{};
    const std::string out = masked(result.out.bytes, masks);
    const std::string& err = result.err.bytes;

    if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
        write_all(dir / "expected.stdout", replace_all(out, cwd, "{cwd}"));
        write_all(dir / "expected.stderr", replace_all(err, cwd, "{cwd}"));
        write_all(dir / "expected.status", status);
        return;
    }
    // Only {cwd} stands for something in the expected files.
    EXPECT_EQ(out, replace_all(quarn_test::read_fixture(dir / "expected.stdout"), "{cwd}", cwd));
    EXPECT_EQ(err, replace_all(quarn_test::read_fixture(dir / "expected.stderr"), "{cwd}", cwd));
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
