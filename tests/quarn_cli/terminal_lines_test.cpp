// Every word that reaches a terminal, from every program, under one rule: a word typed on a command
// line never starts a line of its own, a name from an object or a module is bounded, a listing is
// written whole, a path whose bytes are not UTF-8 shows them as `\xNN`, a program name is never
// judged, and output that cannot be written is said.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Lays out small source, module and assembly files in a fresh folder, runs the command-line
// programs there as child processes, and compares exit status and captured text with what the case
// expects. Inputs are written, and objects assembled, before the command that reads them starts.
// Expected messages are built from the fixture's folder, so that path has to be spelled as the
// programs print it. Limits on length and on how a line begins are checked by splitting standard
// error at its line feeds.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A final line feed adds no empty line, while an empty line in the middle is kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Text that lacks its last line feed still yields its last line: `start` then becomes size
        // + 1 and the loop ends.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Counts bytes, not characters, and leaves out the line feed; empty text gives 0.
std::size_t longest_line(const std::string& text) {
    std::size_t longest = 0;
    for (const std::string& line : lines_of(text)) longest = std::max(longest, line.size());
    return longest;
}

class TerminalLines : public ::testing::Test {
protected:
    // The path is canonical because a child that asks for its working directory gets one without
    // symbolic links, and the tests compare such paths as text.
    void SetUp() override { dir_ = fs::canonical(quarn_test::fresh_temp_dir("quarn_terminal_lines")); }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// The word's second half reads like a success message, so a raw line feed would let the user's
// text pass for the program's own report.
TEST_F(TerminalLines, AWordWithALineFeedNeverStartsALineOfItsOwn) {
    const std::string word = "bogus\nBuild finished: 0 errors";
    // The doubled backslash makes this the four visible characters \x0a, not a line feed.
    const std::string shown = "bogus\\x0aBuild finished: 0 errors";
    write(dir_ / "k.qrn", "print(1)\n");
    write(dir_ / "k.s", "global start\nstart:\nret\n");
    // The link cases below name k.o, so it must exist before they run.
    ASSERT_EQ(quarn_test::run_quarn({"assemble", "k.s", "--target", "x86_64-quarn-none", "-o", "k.o"}, {}, dir_, {},
                                    "qrnasm")
                  .status.code,
              0);
    struct Case {
        const char* program;
        std::vector<std::string> args;
    };
    // The word stands in turn as an option's value, as an unknown option after a dash, and as a
    // plain operand, across the three programs.
    const Case cases[] = {
        {"quarn", {"build", "k.qrn", "--target", word, "--emit", "exe", "-o", "k"}},
        {"quarn", {"build", "k.qrn", "--target", "x86_64-quarn-linux", "--emit", word, "-o", "k"}},
        {"quarn", {"build", "k.qrn", "--target", "x86_64-quarn-linux", "-" + word}},
        {"quarn", {"build", "k.qrn", "--target", "x86_64-quarn-linux", word}},
        {"quarn", {"build", "k.qrn", "--target", "x86_64-quarn-linux", "--opt-level", word}},
        {"quarnc", {"build", "k.qrn", "--target", word, "--emit", "obj", "-o", "k"}},
        {"quarnc", {"link", "--target", word, "k.o", "-o", "k"}},
        {"quarnc", {"link", "--target", "x86_64-quarn-none", "-" + word, "k.o", "-o", "k"}},
        {"quarnc", {"pack-user", word, "-o", "p.qrup"}},
        {"quarnc", {"pack-user", "-" + word, "-o", "p.qrup"}},
        {"qrnasm", {"assemble", "k.s", "--target", word, "-o", "k2.o"}},
        {"qrnasm", {"assemble", "k.s", "-" + word, "-o", "k2.o"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0] + " " + c.args[c.args.size() > 3 ? 3 : 1]);
        const auto result = quarn_test::run_quarn(c.args, {}, dir_, {}, c.program);
        EXPECT_EQ(result.status.code, 2) << result.err.bytes;
        EXPECT_NE(result.err.bytes.find(shown), std::string::npos) << result.err.bytes;
        // Finding the escaped form is not enough: the raw word could still be printed elsewhere in
        // the same report, so each line's beginning is checked too.
        for (const std::string& line : lines_of(result.err.bytes)) {
            EXPECT_FALSE(line.starts_with("Build finished")) << result.err.bytes;
        }
    }
    // The folder of the front end, named by the environment, holds a line feed.
    const fs::path install = dir_ / word;
    // Nothing is created under `install`, so discovery fails on a path that carries the line feed.
    // The word comes from the environment here, and the status is 1 where a bad command-line word
    // gives 2.
    const auto status = quarn_test::run_quarn(
        {"frontend", "status"},
        {"QUARN_FRONTEND_EXPLICIT_PATH=" + (install / "quarn-frontend").string(),
         "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + (install / "quarn-frontend.json").string()},
        dir_);
    EXPECT_EQ(status.status.code, 1);
    EXPECT_EQ(status.err.bytes, "FrontendError[discovery]: self-hosted frontend is missing: " + dir_.string() + "/" +
                                    shown + "/quarn-frontend\n");
}

TEST_F(TerminalLines, ALongUndefinedSymbolIsCutAsAnyQuotedName) {
    const std::string symbol(3000, 's');
    // The symbol is both declared and called, so the object holds a real reference that the linker
    // has to resolve.
    write(dir_ / "u.s", "global kernel_main\nextern " + symbol + "\nkernel_main:\ncall " + symbol + "\nret\n");
    ASSERT_EQ(quarn_test::run_quarn({"assemble", "u.s", "--target", "x86_64-quarn-none", "-o", "u.o"}, {}, dir_, {},
                                    "qrnasm")
                  .status.code,
              0);
    const auto linked =
        quarn_test::run_quarn({"link", "--target", "x86_64-quarn-none", "u.o", "-o", "u"}, {}, dir_, {}, "quarnc");
    EXPECT_EQ(linked.status.code, 1);
    // Of the 3,000 letters the first 60 are shown, followed by the cut mark; the object's name
    // after it stays whole.
    EXPECT_EQ(linked.err.bytes, "E_LINK64_UNDEFINED_SYMBOL: undefined symbol `" + std::string(60, 's') +
                                    "...` referenced by `u.o`\n");
}

// The name of module `i` of the cycle: 200 characters, its number at both ends.
std::string cycle_module(int i) {
    // Padding to two digits gives 7 as "07", so the checks can look for "m00" and "_99m". It holds
    // for numbers up to 99.
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    return "m" + number + std::string(194, 'y') + "_" + number + "m";
}

TEST_F(TerminalLines, AHundredModuleCycleIsOneBoundedLineKeepingItsEnds) {
    constexpr int kModules = 100;
    for (int i = 0; i < kModules; ++i) {
        // The remainder closes the ring: module 99 imports (99 + 1) % 100 = 0.
        write(dir_ / (cycle_module(i) + ".qrn"), "import " + cycle_module((i + 1) % kModules) + " as n\nprint(1)\n");
    }
    // main.qrn leads into the ring without being part of it, so the reported cycle has to start at
    // module 0 and not at main.
    write(dir_ / "main.qrn", "import " + cycle_module(0) + " as n\nprint(1)\n");
    const std::vector<std::string> commands[] = {
        {"check", "main.qrn"},
        {"run", "main.qrn"},
        {"run", "--vm", "main.qrn"},
        {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe", "-o", "out"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto result = quarn_test::run_quarn(args, {}, dir_);
        EXPECT_EQ(result.status.code, 1);
        // A hundred names of about 200 bytes each would need some 20,000 bytes, so the limit can
        // be met only by leaving modules out.
        EXPECT_LE(longest_line(result.err.bytes), 1024u) << result.err.bytes;
        std::string cycle;
        for (const std::string& line : lines_of(result.err.bytes)) {
            if (line.find("E_MODULE_CYCLE") != std::string::npos) cycle = line;
        }
        // Stops here when no line carries the code, as the checks below would otherwise search an
        // empty string.
        ASSERT_FALSE(cycle.empty()) << result.err.bytes;
        // Where it starts, and the last module that closes it on the first.
        EXPECT_NE(cycle.find("local module cycle: " + dir_.string() + "/m00"), std::string::npos) << cycle;
        EXPECT_NE(cycle.find("_99m.qrn -> "), std::string::npos) << cycle;
        // The chain ends by repeating the module it began with, which shows that it is closed.
        EXPECT_TRUE(cycle.ends_with("_00m.qrn")) << cycle;
    }
}

// A cut anywhere before the last letter would make the two functions look the same.
TEST_F(TerminalLines, EveryListingShowsTwoLongNamesWhole) {
    // Two names of 1,101 letters that differ in the last one.
    const std::string stem(1100, 'f');
    write(dir_ / "names.qrn", "fn " + stem + "a() -> int:\n    return 1\n\nfn " + stem + "b() -> int:\n    return 2\n\n" +
                                  "print(" + stem + "a() + " + stem + "b())\n");
    const std::vector<std::string> listings[] = {
        {"disasm", "names.qrn"},
        {"inspect", "names.qrn", "--hir"},
        {"run", "--trace", "names.qrn"},
    };
    for (const auto& args : listings) {
        SCOPED_TRACE(args[0]);
        const auto result = quarn_test::run_quarn(args, {}, dir_);
        EXPECT_EQ(result.status.code, 0) << result.err.bytes;
        // The trace goes to standard error, apart from what the program prints; the other two
        // listings go to standard output.
        const std::string listing = args[0] == "run" ? result.err.bytes : result.out.bytes;
        EXPECT_NE(listing.find(stem + "a"), std::string::npos) << listing;
        EXPECT_NE(listing.find(stem + "b"), std::string::npos) << listing;
        // The source holds no three dots of its own, so finding them would mean a cut mark.
        EXPECT_EQ(listing.find("..."), std::string::npos) << listing;
    }
}

TEST_F(TerminalLines, QuarnRunsFromAFolderWhoseNameIsNotUtf8) {
    // The program name is not judged: only the words after it are.
    const fs::path folder = dir_ / "bin\xff";
    fs::create_directories(folder);
    // The link lets the real program start under a path that holds the byte 0xff, which then
    // reaches it as its program name.
    fs::create_symlink(fs::path(QUARN_BIN_DIR) / "quarn", folder / "quarn");
    write(dir_ / "hello.qrn", "print(\"hi\")\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, "Quarn 13.5.0\n"},
        {{"run", "hello.qrn"}, "hi\n"},
        {{"run", "--vm", "hello.qrn"}, "hi\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto result = quarn_test::run_quarn(c.args, {}, dir_, {}, (folder / "quarn").string());
        EXPECT_EQ(result.status.code, 0) << result.err.bytes;
        EXPECT_EQ(result.out.bytes, c.out);
        EXPECT_EQ(result.err.bytes, "");
    }
    // A later word is judged: one that is not UTF-8 is refused, naming its place.
    const auto bad = quarn_test::run_quarn({"run", "\xff.qrn"}, {}, dir_, {}, (folder / "quarn").string());
    // The place counts from the word after the program name: "run" is argument 1 and the bad word
    // argument 2.
    EXPECT_EQ(bad.status.code, 101);
    EXPECT_EQ(bad.err.bytes, "error: argument 2 is not valid UTF-8\n");
}

TEST_F(TerminalLines, AStrayByteInTheFoldersNameShowsAsAnEscape) {
    // The literal is split because `d` is a hexadecimal digit and would otherwise be read as part
    // of the \x1b escape.
    const fs::path folder = dir_ / "bad\xff\x1b" "dir";
    write(folder / "main.qrn", "import notutf8 as m\nprint(1)\n");
    // The byte 0xff occurs nowhere in valid UTF-8, so reading this module must fail, while
    // main.qrn itself is readable.
    write(folder / "notutf8.qrn", "x\xff\n");
    const std::string shown = dir_.string() + "/bad\\xff\\x1bdir/notutf8.qrn";
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    // The shell and the REPL take their commands from standard input, so the same import is
    // reached from inside a session.
    const Case cases[] = {
        {{"run", "main.qrn"}, ""},
        {{"run", "--vm", "main.qrn"}, ""},
        {{"check", "main.qrn"}, ""},
        {{"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe", "-o", "out"}, ""},
        {{"shell", "--no-rc"}, "run main.qrn\nexit\n"},
        {{"repl", "--no-rc"}, "import notutf8 as m\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto result = quarn_test::run_quarn(c.args, {}, folder, c.input);
        EXPECT_NE(result.err.bytes.find("cannot read `" + shown + "` as UTF-8"), std::string::npos) << result.err.bytes;
        // These three bytes are U+FFFD, the replacement character; finding it would mean that the
        // path went through a lossy conversion and its real byte was lost.
        EXPECT_EQ(result.err.bytes.find("\xEF\xBF\xBD"), std::string::npos) << result.err.bytes;
    }
}

// `quarn` with `args` and its standard output opened as `redirect` says (through the shell: a
// test only, to give the program a full or a closed standard output).
quarn_support::ProcessResult run_with_stdout(const std::vector<std::string>& args, std::string_view redirect,
                                             const fs::path& cwd) {
    quarn_support::ProcessSpec spec;
    spec.program = "/bin/sh";
    // After -c the shell takes the next word as $0 and the rest as "$@", so the arguments pass
    // through unsplit, while `redirect` is part of the script and gets parsed. With exec the
    // status is that of quarn itself.
    spec.args = {"-c", "exec \"$0\" \"$@\" " + std::string(redirect), (fs::path(QUARN_BIN_DIR) / "quarn").string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.working_directory = cwd;
    auto result = quarn_support::run_process(spec);
    EXPECT_TRUE(result.has_value());
    // EXPECT_TRUE does not stop the test, so a process that could not be run gives an empty result
    // instead of a read of a missing value.
    return result ? std::move(*result) : quarn_support::ProcessResult{};
}

TEST_F(TerminalLines, OutputThatCannotBeWrittenIsSaidAndFails) {
    write(dir_ / "hello.qrn", "print(\"hi\")\n");
    const std::vector<std::string> commands[] = {
        {"run", "hello.qrn"}, {"run", "--vm", "hello.qrn"}, {"tokens", "hello.qrn"}, {"ast", "hello.qrn"},
        {"inspect", "hello.qrn"}, {"disasm", "hello.qrn"}, {"--version"},
    };
    struct Redirect {
        const char* how;
        const char* reason;
    };
    // /dev/full opens normally and fails at the write, while >&- leaves no descriptor 1 at all.
    const Redirect redirects[] = {
        {"> /dev/full", "No space left on device (os error 28)"},
        {">&-", "Bad file descriptor (os error 9)"},
    };
    for (const Redirect& redirect : redirects) {
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + " " + redirect.how);
            const auto result = run_with_stdout(args, redirect.how, dir_);
            EXPECT_EQ(result.status.code, 1);
            // The whole text is compared, so the failure must be said exactly once and with
            // nothing beside it.
            EXPECT_EQ(result.err.bytes,
                      std::string("\x1b[1;31merror\x1b[0m: cannot write standard output: ") + redirect.reason + "\n");
        }
    }
    // Written where it can be, the same commands succeed.
    for (const auto& args : commands) {
        const auto result = run_with_stdout(args, "> /dev/null", dir_);
        EXPECT_EQ(result.status.code, 0) << args[0] << ": " << result.err.bytes;
    }
}

}  // namespace
