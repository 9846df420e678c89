// Lexical, syntax and import errors of an imported module, and of a module that module imports,
// are drawn in that module at its own line and column by every command that loads a project:
// `run`, `run --vm` and `check` draw the module's line (drawn.stderr), `quarn build` and
// `quarnc build` name the module and its position (build.stderr).
//
// Each directory of tests/data/modules/load_errors is one project (main.qrn and its modules).
// The loader's messages carry the module's absolute path, written {dir} for the case directory
// in the expected files; QUARN_UPDATE_GOLDEN=1 rewrites them from what the commands printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "modules" / "load_errors";

std::string with_placeholder(std::string text, const std::string& dir) {
    for (std::size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
        text.replace(at, dir.size(), "{dir}");
    }
    return text;
}

struct Command {
    std::string program;
    std::vector<std::string> args;
    std::string expected;  // the file of the case holding what it writes on standard error
};

TEST(ModuleLoadErrors, AreDrawnInTheModuleTheyLieInByEveryCommand) {
    const fs::path out = quarn_test::fresh_temp_dir("quarn_module_load_errors");
    const std::string image = (out / "out.elf").string();
    const std::vector<Command> commands = {
        {"quarn", {"run", "main.qrn"}, "drawn.stderr"},
        {"quarn", {"run", "--vm", "main.qrn"}, "drawn.stderr"},
        {"quarn", {"check", "main.qrn"}, "drawn.stderr"},
        {"quarn", {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", image}, "build.stderr"},
        {"quarnc", {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", image}, "build.stderr"},
    };
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    std::size_t cases = 0;
    for (const auto& entry : fs::directory_iterator(kCases)) {
        if (!entry.is_directory()) continue;
        ++cases;
        const fs::path dir = fs::canonical(entry.path());
        for (const Command& command : commands) {
            SCOPED_TRACE(dir.filename().string() + ": " + command.program + " " + command.args.front() +
                         (command.args[1] == "--vm" ? " --vm" : ""));
            const auto result = quarn_test::run_quarn(command.args, {}, dir, {}, command.program);
            EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.text();
            EXPECT_EQ(result.out.bytes, "");
            const std::string err = with_placeholder(result.err.bytes, dir.string());
            if (update) {
                std::ofstream(dir / command.expected, std::ios::binary | std::ios::trunc) << err;
                continue;
            }
            EXPECT_EQ(err, quarn_test::read_fixture(dir / command.expected));
        }
    }
    EXPECT_GT(cases, 0u) << "no case under " << kCases;
    fs::remove_all(out);
}

}  // namespace
