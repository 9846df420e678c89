// Hostile input through the `quarn` program, where the checked-in cases cannot hold it: manifests
// built in the test, FIFOs and devices, files past a size bound, children that write forever.
// Every case ends with its message and status, never a crash or a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A sparse file of `size` bytes: a line break, then zero bytes (so that a drawing of the first
// line stays short).
void sparse_file(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override { dir_ = fs::canonical(quarn_test::fresh_temp_dir("quarn_hostile")); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// A manifest whose table header has 300,000 dotted components (600 KB, within the manifest's size
// bound) is refused before the TOML reader descends into it.
TEST_F(HostileInput, ManifestWithADeepTableHeaderFailsToParse) {
    std::string header = "[k";
    for (int i = 1; i < 300000; ++i) header += ".k";
    header += "]\n";
    write(dir_ / "Quarn.toml",
          "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nentry = \"src/main.qrn\"\n" + header);
    write(dir_ / "src" / "main.qrn", "print(1)\n");
    for (const char* command : {"check", "run"}) {
        SCOPED_TRACE(command);
        const auto result = quarn_test::run_quarn({command}, {}, dir_);
        EXPECT_EQ(result.status.code, 1) << result.status.text();
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_EQ(result.err.bytes, "ProjectError: failed to parse Quarn.toml\n");
    }
}

// An expectation file that is a FIFO or a device fails its own test with a message; the other
// tests still run and the summary is written.
TEST_F(HostileInput, TestRunnerFailsATestWhoseExpectationIsNoRegularFile) {
    write(dir_ / "tests" / "a_fifo.qrn", "print(1)\n");
    ASSERT_EQ(::mkfifo((dir_ / "tests" / "a_fifo.out").c_str(), 0600), 0);
    write(dir_ / "tests" / "b_zero.qrn", "print(2)\n");
    fs::create_symlink("/dev/zero", dir_ / "tests" / "b_zero.err");
    write(dir_ / "tests" / "c_ok.qrn", "print(3)\n");
    write(dir_ / "tests" / "c_ok.out", "3\n");
    const auto result = quarn_test::run_quarn({"test"}, {}, dir_);
    EXPECT_EQ(result.status.code, 1);
    const fs::path tests = dir_ / "tests";
    EXPECT_EQ(result.out.bytes,
              "\x1b[1mRunning Quarn Tests [engine=tree]...\x1b[0m\n"
              "test " + (tests / "a_fifo.qrn").string() + " ... \x1b[31mFAILED\x1b[0m\n"
              "cannot read expectation `" + (tests / "a_fifo.out").string() + "`: not a regular file\n"
              "test " + (tests / "b_zero.qrn").string() + " ... \x1b[31mFAILED\x1b[0m\n"
              "cannot read expectation `" + (tests / "b_zero.err").string() + "`: not a regular file\n"
              "test " + (tests / "c_ok.qrn").string() + " ... \x1b[32mok\x1b[0m\n"
              "\nTest result: 1 passed, 2 failed\n");
    EXPECT_EQ(result.err.bytes, "");
}

// The shell's `run` reads like `quarn run`: a device or FIFO is not a file, a long file is over
// the loader's bound, and the shell goes on with the next line.
TEST_F(HostileInput, ShellRunRefusesDevicesFifosAndLongFiles) {
    ASSERT_EQ(::mkfifo((dir_ / "pipe.qrn").c_str(), 0600), 0);
    sparse_file(dir_ / "long.qrn", (off_t{4} << 20) + 1);
    write(dir_ / "ok.qrn", "print(5)\n");
    const auto result = quarn_test::run_quarn({"shell", "--no-rc"}, {}, dir_,
                                              "run /dev/zero\nrun /dev/urandom\nrun pipe.qrn\nrun long.qrn\n"
                                              "run ok.qrn\n:print(6)\n");
    EXPECT_EQ(result.status.code, 0) << result.status.text();
    EXPECT_EQ(result.out.bytes, "5\n6\n");
    EXPECT_EQ(result.err.bytes, "IoError: /dev/zero: is not a file\n"
                                "IoError: /dev/urandom: is not a file\n"
                                "IoError: " + (dir_ / "pipe.qrn").string() + ": is not a file\n"
                                "IoError: " + (dir_ / "long.qrn").string() + ": exceeds 4194304 bytes\n");
}

// A child that never stops writing is killed once its output passes the bound; the program then
// fails with the bound's message (the test's own time limit bounds it otherwise).
TEST_F(HostileInput, ProcessRunOfAnEndlessWriterEnds) {
    write(dir_ / "yes.qrn", "import std.process as process\nprint(process.run(\"yes\", [\"a\"]))\n");
    for (const bool vm : {false, true}) {
        SCOPED_TRACE(vm ? "vm" : "tree");
        std::vector<std::string> args = {"run"};
        if (vm) args.emplace_back("--vm");
        args.emplace_back("yes.qrn");
        const auto result = quarn_test::run_quarn(args, {}, dir_);
        EXPECT_EQ(result.status.code, 1) << result.status.text();
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_NE(result.err.bytes.find("process.run failed for `yes`: standard output exceeds 67108864 bytes"),
                  std::string::npos)
            << result.err.bytes;
    }
}

// A source one byte over the protocol's limit is refused by the protocol's own check, before the
// front-end program is even looked for (a front end that does not exist is never reached).
TEST_F(HostileInput, SourceOneByteOverTheProtocolLimitGetsTheProtocolError) {
    const fs::path source = dir_ / "huge.qrn";
    sparse_file(source, (off_t{64} << 20) + 1);
    for (const char* command : {"tokens", "ast"}) {
        SCOPED_TRACE(command);
        const auto result = quarn_test::run_quarn({command, source.string()},
                                                  {"QUARN_FRONTEND_EXPLICIT_PATH=" + (dir_ / "missing").string(),
                                                   "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + (dir_ / "missing.json").string()});
        EXPECT_EQ(result.status.code, 1);
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_EQ(result.err.bytes.find("E_FRONTEND_DISCOVERY"), std::string::npos) << result.err.bytes.substr(0, 300);
        EXPECT_NE(result.err.bytes.find("LexError"), std::string::npos) << result.err.bytes.substr(0, 300);
        EXPECT_NE(result.err.bytes.find("E_FRONTEND_PROTOCOL: QRNSRC1 source exceeds the protocol limit"),
                  std::string::npos)
            << result.err.bytes.substr(0, 300);
    }
}

// `inspect` refuses a FIFO (which has no writer: reading it would wait for ever), a device and a
// directory at once, with its "cannot read" error; the test's own time limit bounds a hang.
TEST_F(HostileInput, InspectRefusesWhatIsNoRegularFileAtOnce) {
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder");
    const std::pair<std::string, std::string> cases[] = {
        {(dir_ / "pipe").string(), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {(dir_ / "folder").string(), "Is a directory (os error 21)"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        const auto result = quarn_test::run_quarn({"inspect", path}, {}, dir_);
        EXPECT_EQ(result.status.code, 1) << result.status.text();
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_EQ(result.err.bytes, "InspectError: cannot read `" + path + "`: " + reason + "\n");
    }
}

// A writer for a FIFO that no reader ever has to wait for: a child process opens the FIFO for
// writing (which waits for a reader), writes `text` and ends. A reader that wrongly waits on the
// FIFO therefore gets `text` and an end instead of hanging, and shows it by what it does with the
// text. `finish` releases a writer that no reader met (it opens the FIFO without waiting) and reaps
// it, whichever came first.
class FifoWriter {
public:
    FifoWriter(const fs::path& fifo, std::string text) : fifo_(fifo), text_(std::move(text)) {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) (void)!::write(fd, text_.data(), text_.size());
            ::_exit(0);
        }
        EXPECT_GT(pid_, 0);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    ~FifoWriter() { finish(); }

    void finish() {
        if (pid_ <= 0) return;
        const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        if (fd >= 0) ::close(fd);
        pid_ = -1;
    }

private:
    fs::path fifo_;
    std::string text_;
    pid_t pid_ = -1;
};

// Runs `quarn` with `words` under a memory bound, so that a reader that wrongly reads a device
// without end runs out of memory at once instead of taking the machine's (not under a sanitizer,
// which reserves far more address space than it uses).
quarn_support::ProcessResult run_bounded(std::vector<std::string> words, const fs::path& cwd, std::string_view input,
                                         const std::vector<std::string>& env = {}) {
#if !defined(__SANITIZE_ADDRESS__)
    const auto prlimit = quarn_support::find_program_on_path("prlimit");
    EXPECT_TRUE(prlimit.has_value()) << "this test needs prlimit (util-linux) on the search path";
    if (prlimit) {
        words.insert(words.begin(), {"--as=2147483648", (fs::path(QUARN_BIN_DIR) / "quarn").string()});
        return quarn_test::run_quarn(std::move(words), env, cwd, input, prlimit->string());
    }
#endif
    return quarn_test::run_quarn(std::move(words), env, cwd, input);
}

// An rc file that is a FIFO or a device (the default ".quarnrc" or one named by `--rc`) stops the
// REPL and the shell at once with the read error, as an unreadable rc file does: nothing of it
// runs and no line is read.
TEST_F(HostileInput, RcFilesThatAreNoRegularFileAreRefusedAtOnce) {
    struct Case {
        const char* front;
        bool named;  // by `--rc`, else the default file
        bool fifo;   // else a link to /dev/zero
    };
    const Case cases[] = {
        {"repl", false, true}, {"repl", true, true}, {"repl", false, false}, {"repl", true, false},
        {"shell", false, true}, {"shell", true, true}, {"shell", false, false}, {"shell", true, false},
    };
    for (const Case& c : cases) {
        const fs::path dir = dir_ / (std::string(c.front) + (c.named ? "_named" : "_default") + (c.fifo ? "_fifo" : "_zero"));
        SCOPED_TRACE(dir.filename().string());
        fs::create_directories(dir);
        const fs::path rc = dir / (c.named ? "session.rc" : ".quarnrc");
        std::optional<FifoWriter> writer;
        if (c.fifo) {
            writer.emplace(rc, "print(\"from the rc file\")\n");
        } else {
            fs::create_symlink("/dev/zero", rc);
        }
        std::vector<std::string> words = {c.front};
        if (c.named) words.insert(words.end(), {"--rc", "session.rc"});
        const auto result = run_bounded(words, dir, "print(\"typed\")\n:print(\"typed\")\n");
        if (writer) writer->finish();
        EXPECT_EQ(result.status.code, 1) << result.status.text();
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_EQ(result.err.bytes, "RcError: failed to read " + rc.string() + ": not a regular file\n");
    }
}

// A prompt preference file that is a FIFO or a device gives the default prompt at once, as a
// missing one does. (One prompt only: a second read of a FIFO whose writer has gone would wait.)
TEST_F(HostileInput, APreferenceFileThatIsNoRegularFileGivesTheDefaultPrompt) {
    for (const bool fifo : {true, false}) {
        const fs::path dir = dir_ / (fifo ? "fifo" : "zero");
        SCOPED_TRACE(dir.filename().string());
        fs::create_directories(dir / "home" / "vellmoor");
        write(dir / ".quarnrc", "@shell quarnos_prompt on\n");
        const fs::path preferences = dir / "home" / "vellmoor" / "preferences.qrn";
        std::optional<FifoWriter> writer;
        if (fifo) {
            writer.emplace(preferences, "pub let system_prompt: str = \"quarnos>\"\n");
        } else {
            fs::create_symlink("/dev/zero", preferences);
        }
        const auto result = run_bounded({"shell"}, dir, "", {"QUARN_SHELL_FORCE_PROMPT="});
        if (writer) writer->finish();
        EXPECT_EQ(result.status.code, 0) << result.status.text() << result.err.bytes;
        EXPECT_EQ(result.out.bytes, "quarn-shell> ");
        EXPECT_EQ(result.err.bytes, "");
    }
}

// Nesting past the parser's bound: 1,000 `if` blocks are named as blocks (though the level that
// crosses the bound is the innermost condition's), 1,000 parentheses as expressions.
TEST_F(HostileInput, DeepNestingNamesWhatIsDeep) {
    std::string blocks;
    for (std::size_t i = 0; i < 1000; ++i) blocks += std::string(i, ' ') + "if x:\n";
    blocks += std::string(1000, ' ') + "print(1)\n";
    const std::pair<std::string, std::string> cases[] = {
        {blocks, "block nesting exceeds 512 levels"},
        {"print(" + std::string(1000, '(') + "1" + std::string(1000, ')') + ")\n", "expression nesting exceeds 512 levels"},
    };
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(message);
        write(dir_ / "deep.qrn", source);
        const auto result = quarn_test::run_quarn({"ast", "deep.qrn"}, {}, dir_);
        EXPECT_EQ(result.status.code, 1) << result.status.text();
        EXPECT_TRUE(result.err.bytes.starts_with("\x1b[1;31mParseError\x1b[0m: " + message + "\n"))
            << result.err.bytes.substr(0, 300);
    }
}

}  // namespace
