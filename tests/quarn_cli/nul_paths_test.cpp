// A path that holds a NUL byte names no file: the system would read it cut at the NUL, and so use
// another file. Every route that takes a path from a file or a typed line refuses it, each in its
// own error form, and nothing of the file the cut path names is used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const std::string kNul("\0", 1);

class NulPaths : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::canonical(quarn_test::fresh_temp_dir("quarn_nul_paths"));
        // The files a cut path would name: each prints 7 (8 in the folder a cut `cd` would enter).
        write(dir / "x.qrn", "print(7)\n");
        write(dir / "m.qrn", "pub fn seven() -> int:\n    return 7\n");
        fs::create_directory(dir / "a");
        write(dir / "a" / "x.qrn", "print(8)\n");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

// The manifest's entry, written with the TOML escape for NUL, on every command that takes it.
TEST_F(NulPaths, AManifestEntryWithANulIsRefused) {
    const fs::path project = dir / "proj";
    write(project / "Quarn.toml", "[package]\nname = \"p\"\nversion = \"0.1.0\"\nentry = \"src/main.qrn\\u0000zz\"\n");
    write(project / "src" / "main.qrn", "print(7)\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"run"}, {"run", "--vm"}, {"check"}}) {
        SCOPED_TRACE(args.back());
        const auto result = quarn_test::run_quarn(args, {}, project);
        EXPECT_EQ(result.status.code, 1);
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_EQ(result.err.bytes, "ProjectError: package.entry: path contains a NUL byte\n");
    }
}

// Lines typed to the REPL and the shell: an import, a folder, a file to run or check.
TEST_F(NulPaths, InteractiveRoutesRefuseAPathWithANul) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string input;
        std::string out;
        std::string error;  // a line of standard error
    };
    const std::string shown_dir = dir.string();
    const Case cases[] = {
        {"repl import", {"repl", "--no-rc"}, "import \"m.qrn" + kNul + "zz\" as m\nprint(m.seven())\n", "",
         "IoError: " + shown_dir + "/m.qrn\\x00zz: path contains a NUL byte"},
        {"shell code import", {"shell", "--no-rc"}, ": import \"m.qrn" + kNul + "zz\" as m\n", "",
         "IoError: " + shown_dir + "/m.qrn\\x00zz: path contains a NUL byte"},
        {"shell cd", {"shell", "--no-rc"}, "cd a" + kNul + "b\nrun x.qrn\n", "7\n",
         "ShellError: failed to cd `a\\x00b`: IoError: " + shown_dir + "/a\\x00b: path contains a NUL byte"},
        {"shell run", {"shell", "--no-rc"}, "run x.qrn" + kNul + "zz\n", "",
         "IoError: " + shown_dir + "/x.qrn\\x00zz: path contains a NUL byte"},
        {"shell check", {"shell", "--no-rc"}, "check x.qrn" + kNul + "zz\n", "",
         "IoError: " + shown_dir + "/x.qrn\\x00zz: path contains a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = quarn_test::run_quarn(c.args, {}, dir, c.input);
        EXPECT_EQ(result.status.code, 0) << result.err.bytes;
        EXPECT_EQ(result.out.bytes, c.out);
        EXPECT_NE(result.err.bytes.find(c.error + "\n"), std::string::npos) << result.err.bytes;
    }
}

}  // namespace
