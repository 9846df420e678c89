// `quarn shell` in a fresh directory: what the checked-in cases cannot hold (an empty directory).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(ShellLs, AnEmptyDirectoryListsNothing) {
    std::string pattern = (fs::temp_directory_path() / "quarn_shell_ls_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = fs::canonical(pattern);
    fs::create_directories(dir / "empty");
    const auto result = quarn_test::run_quarn({"shell", "--no-rc"}, {}, dir, "cd empty\nls\npwd\n");
    EXPECT_EQ(result.out.bytes, (dir / "empty").string() + "\n");
    EXPECT_EQ(result.err.bytes, "");
    EXPECT_EQ(result.status.code, 0);
    fs::remove_all(dir);
}

// A shell that stops on its rc file never reads the commands given to it. The harness judges it
// by what it printed and its status, even when its input is far more than a pipe holds (so that
// writing it meets a closed pipe on every run, not only when the shell ends first).
TEST(ShellRc, AShellStoppedByItsRcFileIsJudgedByItsOwnReport) {
    std::string pattern = (fs::temp_directory_path() / "quarn_shell_rc_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = fs::canonical(pattern);
    {
        std::ofstream rc(dir / ".quarnrc", std::ios::binary);
        rc << "@shell no_such_directive\n";
    }
    std::string input;
    while (input.size() < (std::size_t{1} << 20)) input += "pwd\n";
    for (const std::string& given : {std::string("pwd\n"), input}) {
        SCOPED_TRACE(given.size());
        const auto result = quarn_test::run_quarn({"shell"}, {}, dir, given);
        EXPECT_EQ(result.status.text(), "exit status: 1");
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_EQ(result.err.bytes, "ShellError: " + (dir / ".quarnrc").string() +
                                        " line 1: unknown shell directive: no_such_directive\n"
                                        "  @shell no_such_directive\n");
    }
    fs::remove_all(dir);
}

}  // namespace
