// Standard output that cannot take what a command writes, in all three programs: a full device
// fails the command once with the real reason; a pipe whose reader is gone is quiet and loses
// nothing anyone wanted; a closed standard output fails only a command that had something to
// print, and names it as closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// How the child's standard output is given to it.
enum class Stdout {
    Full,      // /dev/full: every write fails with "no space"
    NoReader,  // a pipe whose reading end was closed before the child started
    Closed,    // no standard output at all
};

struct Ended {
    int status = -1;
    std::string err;
};

// `program` of build/bin with `args` in `cwd`, its standard output as `how` says and its standard
// error kept in a file. The reading end of a NoReader pipe is closed before the child starts, so a
// write always finds no reader.
Ended run_with_stdout(std::string_view program, const std::vector<std::string>& args, Stdout how, const fs::path& cwd) {
    const fs::path err_path = cwd / ".stderr";
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(err, 0);
    int out = -1;
    if (how == Stdout::Full) {
        out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        EXPECT_GE(out, 0) << "this test needs /dev/full";
    } else if (how == Stdout::NoReader) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        out = fds[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    }
    const std::string path = (fs::path(QUARN_BIN_DIR) / program).string();
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out >= 0) ::close(out);
    ::close(err);
    EXPECT_EQ(spawned, 0) << "cannot start " << path;
    Ended ended;
    if (spawned != 0) return ended;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended.err = quarn_test::read_fixture(err_path);
    fs::remove(err_path);
    return ended;
}

class LostOutput : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::canonical(quarn_test::fresh_temp_dir("quarn_lost_output"));
        write_text(dir / "main.qrn", "pub fn main() -> i32:\n    return 0\n");
        write_text(dir / "silent.qrn", "let x = 1 + 2\n");
        write_text(dir / "k.s", "global start\nstart:\nret\n");
        write_text(dir / "kernel.qrn", "pub fn kernel_main(magic: u32, info: usize) -> u32:\n    return 0\n");
        write_text(dir / "init.qrn", "pub fn user_main() -> i32:\n    return 0\n");
        const auto object = quarn_test::run_quarn(
            {"build", "kernel.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"}, {}, dir);
        ASSERT_EQ(object.status.code, 0) << object.err.bytes;
        const auto user = quarn_test::run_quarn(
            {"build", "init.qrn", "--target", "i686-quarn-user", "--emit", "elf", "-o", "init.elf"}, {}, dir);
        ASSERT_EQ(user.status.code, 0) << user.err.bytes;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
};

const std::vector<std::string> kDumps = {"--dump-ir", "--dump-native-mir", "--dump-machine-code"};

std::vector<std::string> build_words(std::string_view output, bool dumps) {
    std::vector<std::string> words{"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe", "-o",
                                   std::string(output)};
    if (dumps) words.insert(words.end(), kDumps.begin(), kDumps.end());
    return words;
}

// The dumps of both build commands: the one Dump error where they are lost, nothing where the
// reader went away (and the product is written all the same).
TEST_F(LostOutput, BuildDumpsNameOneTrueReason) {
    struct Case {
        const char* label;
        Stdout how;
        int status;
        std::string err;
        bool written;
    };
    const Case cases[] = {
        {"full", Stdout::Full, 1, "error[output]: could not write dump: StorageFull\n", false},
        {"no reader", Stdout::NoReader, 0, "", true},
        {"closed", Stdout::Closed, 1, "error[output]: could not write dump: standard output is closed\n", false},
    };
    for (const char* program : {"quarn", "quarnc"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + ", " + c.label);
            fs::remove(dir / "prog");
            const Ended ended = run_with_stdout(program, build_words("prog", true), c.how, dir);
            EXPECT_EQ(ended.status, c.status);
            EXPECT_EQ(ended.err, c.err);
            EXPECT_EQ(fs::exists(dir / "prog"), c.written);
        }
    }
}

// A command with nothing to print loses nothing when standard output is closed or unwritable.
TEST_F(LostOutput, NothingToPrintNeverFails) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"quarn", build_words("prog", false)},
        {"quarnc", build_words("prog", false)},
        {"quarnc", {"link", "k.o", "-o", "k.elf"}},
        {"quarnc", {"pack-user", "INIT=init.elf", "-o", "p.qrup"}},
        {"qrnasm", {"k.s", "--target", "x86_64-quarn-none", "-o", "k2.o"}},
        {"quarn", {"run", "silent.qrn"}},
        {"quarn", {"run", "--vm", "silent.qrn"}},
    };
    for (const Stdout how : {Stdout::Closed, Stdout::Full, Stdout::NoReader}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.program) + " " + c.args[0] + " " + c.args[1] + ", stdout " +
                         std::to_string(static_cast<int>(how)));
            const Ended ended = run_with_stdout(c.program, c.args, how, dir);
            EXPECT_EQ(ended.status, 0) << ended.err;
            EXPECT_EQ(ended.err, "");
        }
    }
    for (const char* product : {"prog", "k.elf", "p.qrup", "k2.o"}) EXPECT_TRUE(fs::is_regular_file(dir / product)) << product;
}

// The verdict line of check-portable is its output, not a dump: lost, it fails with its reason.
TEST_F(LostOutput, ThePortableVerdictLineIsNotADump) {
    struct Case {
        const char* label;
        Stdout how;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"full", Stdout::Full, 1, "error[output]: could not write the verdict line: StorageFull\n"},
        {"no reader", Stdout::NoReader, 0, ""},
        {"closed", Stdout::Closed, 1, "error[output]: could not write the verdict line: standard output is closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ended ended = run_with_stdout("quarnc", {"check-portable", "main.qrn"}, c.how, dir);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.err, c.err);
    }
}

// What quarn prints and loses is still a failure with the system's reason, said once.
TEST_F(LostOutput, PrintedOutputThatIsLostFailsOnce) {
    write_text(dir / "hello.qrn", "print(\"hi\")\n");
    struct Case {
        Stdout how;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {Stdout::Full, 1, "\x1b[1;31merror\x1b[0m: cannot write standard output: No space left on device (os error 28)\n"},
        {Stdout::Closed, 1, "\x1b[1;31merror\x1b[0m: cannot write standard output: Bad file descriptor (os error 9)\n"},
        {Stdout::NoReader, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        const Ended ended = run_with_stdout("quarn", {"run", "hello.qrn"}, c.how, dir);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.err, c.err);
    }
}

}  // namespace
