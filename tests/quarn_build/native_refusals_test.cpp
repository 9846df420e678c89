// The native refusals a checked program can meet, held in one table (quarn_build/refusals.hpp):
// - the README's native section shows exactly the table's rows, in its order;
// - every program of tests/data/native/refusals passes `quarn check`, and `quarn build` refuses
//   it on each target named by a line "# refused on TARGET: LINE" with that line exactly (after
//   the file name), a line whose code and reason are one row of the table; every row has such a
//   program.
#include "quarn_build/refusals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/build_command_tools.hpp"
#include "tests/common/build_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace mn = quarn_native::modern_native;

const fs::path kSource = fs::path(QUARN_SOURCE_DIR);

// The README row of one refusal.
std::string readme_row(const mn::NativeRefusal& refusal) {
    return "| `" + std::string(refusal.code) + "` | " + std::string(refusal.reason) + " | " + std::string(refusal.forms) +
           " |";
}

// The table rows of the README: the lines that start a row with a code in backticks.
std::vector<std::string> readme_rows() {
    std::istringstream lines(build_test::read_file(kSource / "README.md"));
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("| `E_")) rows.push_back(line);
    }
    return rows;
}

// The row whose code and reason the printed line carries, or nothing.
const mn::NativeRefusal* row_of(const std::string& printed) {
    for (const mn::NativeRefusal& refusal : mn::native_refusals()) {
        const bool code = printed.starts_with(std::string(refusal.code) + ":") ||
                          printed.starts_with(std::string(refusal.code) + " at ");
        if (code && printed.find(refusal.reason) != std::string::npos) return &refusal;
    }
    return nullptr;
}

TEST(NativeRefusals, TheReadmeShowsEveryRowOfTheTableInItsOrder) {
    std::vector<std::string> expected;
    for (const mn::NativeRefusal& refusal : mn::native_refusals()) expected.push_back(readme_row(refusal));
    EXPECT_EQ(readme_rows(), expected);
}

TEST(NativeRefusals, EveryRowsProgramsAreRefusedWithTheirLineOnTheirTargets) {
    std::map<std::string, int> programs_per_reason;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kSource / "tests/data/native/refusals")) {
        if (entry.path().extension() == ".qrn") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    test_support::TempDir dir{"quarn-native-refusals"};
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const std::string source = build_test::read_file(file);
        dir.write(name, source);
        const build_test::ProgramRun checked = build_test::quarn({"check", name}, dir.root());
        EXPECT_EQ(checked.status, 0) << checked.err;

        std::istringstream lines(source);
        int refusals = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::string mark = "# refused on ";
            if (!line.starts_with(mark)) continue;
            const auto colon = line.find(": ", mark.size());
            ASSERT_NE(colon, std::string::npos) << line;
            const std::string target = line.substr(mark.size(), colon - mark.size());
            const std::string printed = line.substr(colon + 2);
            SCOPED_TRACE(target);
            const mn::NativeRefusal* row = row_of(printed);
            ASSERT_NE(row, nullptr) << "no row of the table gives: " << printed;
            ++programs_per_reason[std::string(row->reason)];
            ++refusals;
            const build_test::ProgramRun built =
                build_test::quarn({"build", name, "--target", target, "--emit", "obj", "-o", "refused.o"}, dir.root());
            EXPECT_EQ(built.status, 1);
            EXPECT_EQ(built.err, name + ": " + printed + "\n");
            EXPECT_FALSE(fs::exists(dir / "refused.o"));
        }
        EXPECT_GT(refusals, 0) << "a program of the refusals folder names no refusal";
    }
    for (const mn::NativeRefusal& refusal : mn::native_refusals()) {
        EXPECT_GT(programs_per_reason[std::string(refusal.reason)], 0) << "no program gives: " << refusal.reason;
    }
}

}  // namespace
