// `quarn shell` in a fresh directory: what the checked-in cases cannot hold (an empty directory).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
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

}  // namespace
