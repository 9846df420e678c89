// A global read before its initialiser has run, whole or in part (a field, an element, a borrow
// of it or of its part, a length, a match over it, at any depth), fails with "global `g` is used
// before it is set" on both engines, drawn where the read stands; a global that holds its value
// is read as usual.
//
// Each directory of tests/data/modules/unset_globals is one project (main.qrn and m.qrn) that
// `quarn run` and `quarn run --vm` must both run with the output of run.stdout (empty when the
// file is missing) and run.stderr; a case with an empty run.stderr exits with 0, any other with 1.
// QUARN_UPDATE_GOLDEN=1 rewrites both files from what `quarn run` printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "modules" / "unset_globals";

std::string fixture_or_empty(const fs::path& path) {
    return fs::exists(path) ? quarn_test::read_fixture(path) : std::string();
}

TEST(UnsetGlobals, EveryReadOfAnUnsetGlobalSaysSoOnBothEngines) {
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    const std::vector<std::vector<std::string>> commands = {{"run", "main.qrn"}, {"run", "--vm", "main.qrn"}};
    std::size_t cases = 0;
    for (const auto& entry : fs::directory_iterator(kCases)) {
        if (!entry.is_directory()) continue;
        ++cases;
        const fs::path dir = fs::canonical(entry.path());
        for (const auto& args : commands) {
            SCOPED_TRACE(dir.filename().string() + (args.size() == 3 ? ": run --vm" : ": run"));
            const auto result = quarn_test::run_quarn(args, {}, dir, {});
            if (update && args.size() == 2) {
                std::ofstream(dir / "run.stdout", std::ios::binary | std::ios::trunc) << result.out.bytes;
                std::ofstream(dir / "run.stderr", std::ios::binary | std::ios::trunc) << result.err.bytes;
                continue;
            }
            const std::string expected_err = fixture_or_empty(dir / "run.stderr");
            EXPECT_EQ(result.out.bytes, fixture_or_empty(dir / "run.stdout"));
            EXPECT_EQ(result.err.bytes, expected_err);
            EXPECT_TRUE(result.status.exited && result.status.code == (expected_err.empty() ? 0 : 1))
                << result.status.text();
        }
    }
    EXPECT_GT(cases, 0u) << "no case under " << kCases;
}

}  // namespace
