// Lexical, syntax and import errors of an imported module, and of a module that module imports,
// are drawn in that module at its own line and column by every command that loads a project (a
// module file that cannot be read at all, at the import that names it):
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

// A module file that cannot be taken as a whole (too large, too many lines, not UTF-8, not a
// regular file) has no line of its own to show: every command draws its fault at the import that
// names it, in the module that imports it. The files are made here, the large ones being too
// large to keep among the fixtures.
TEST(ModuleLoadErrors, AModuleFileThatCannotBeReadIsDrawnAtItsImport) {
    struct Case {
        std::string name;
        void (*make)(const fs::path& module);
        std::string code;
        std::string message;  // {module} stands for the module's absolute path
    };
    const std::vector<Case> cases = {
        {"too large", [](const fs::path& m) { std::ofstream(m, std::ios::binary) << "#" << std::string(4194304, 'x') << "\n"; },
         "E_MODULE_SIZE", "`{module}` exceeds 4194304 bytes"},
        {"too many lines", [](const fs::path& m) { std::ofstream(m, std::ios::binary) << std::string(1000000, '\n'); },
         "E_MODULE_SIZE", "`{module}` exceeds 999999 lines"},
        {"not UTF-8", [](const fs::path& m) { std::ofstream(m, std::ios::binary) << "pub let x: int = 1\n# \xC3\x28\n"; },
         "E_MODULE_READ", "cannot read `{module}` as UTF-8: InvalidData"},
        // A directory is no module file: the import finds none.
        {"a directory", [](const fs::path& m) { fs::create_directory(m); }, "E_UNRESOLVED_IMPORT",
         "ImportError: local module not found: b"},
    };
    // Where the import stands: the root's line 3, or line 4 of the module `a` the root imports.
    struct Layout {
        std::string name;
        std::string main;
        std::string a;
        std::string at;  // the position in the build's text: the import's, in its module
        std::string drawn;  // the file and line the drawing names
    };
    const std::vector<Layout> layouts = {
        {"imported by the root", "# one\n# two\nimport b as b\nprint(1)\n", "", "3:2", "main.qrn:3:2"},
        {"imported by a module", "import a as a\nprint(a.g())\n", "# a\n\n\nimport b as b\npub fn g() -> int:\n    return 1\n",
         "a.qrn:4:2", "a.qrn:4:2"},
    };
    const fs::path out = quarn_test::fresh_temp_dir("quarn_module_read_errors");
    const std::string image = (out / "out.elf").string();
    for (const Case& c : cases) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(c.name + ", " + layout.name);
            const fs::path dir = out / "project";
            fs::remove_all(dir);
            fs::create_directories(dir);
            std::ofstream(dir / "main.qrn", std::ios::binary) << layout.main;
            if (!layout.a.empty()) std::ofstream(dir / "a.qrn", std::ios::binary) << layout.a;
            c.make(dir / "b.qrn");
            std::string message = c.message;
            if (const auto at = message.find("{module}"); at != std::string::npos) {
                message.replace(at, 8, (fs::canonical(dir) / "b.qrn").string());
            }
            const std::string build = "main.qrn: " + c.code + " at " + layout.at + ": " + message + "\n";
            const std::string header = "\x1b[1;31m" + c.code + "\x1b[0m: " + message + "\n";
            const std::string location = "\x1b[1;34m-->\x1b[0m " + layout.drawn + "\n";
            for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                     {"run", "main.qrn"}, {"run", "--vm", "main.qrn"}, {"check", "main.qrn"}}) {
                SCOPED_TRACE(args[1]);
                const auto result = quarn_test::run_quarn(args, {}, dir);
                EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.text();
                EXPECT_EQ(result.err.bytes.substr(0, header.size()), header);
                EXPECT_NE(result.err.bytes.find(location), std::string::npos) << result.err.bytes;
            }
            for (const std::string program : {"quarn", "quarnc"}) {
                SCOPED_TRACE(program + " build");
                const auto result = quarn_test::run_quarn(
                    {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", image}, {}, dir, {},
                    program);
                EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.text();
                EXPECT_EQ(result.err.bytes, build);
            }
        }
    }
    fs::remove_all(out);
}

}  // namespace
