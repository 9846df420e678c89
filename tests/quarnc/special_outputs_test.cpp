// What every native command does with an output path where something other than a regular file
// stands: a character device is written through and stays a device; a FIFO and a directory are
// refused at once, left as they were, and no temporary file is left beside them. The commands are
// the real programs (quarn build, quarnc build, quarnc link, quarnc pack-user, qrnasm assemble).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/test_support.hpp"

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

quarn_support::ProcessResult run(std::string_view program, std::vector<std::string> args, const fs::path& cwd) {
    return quarn_test::run_quarn(std::move(args), {}, cwd, {}, program);
}

// One native command writing `-o out` (or the output path the case gives) in the fixture folder.
struct Command {
    const char* label;
    const char* program;
    std::vector<std::string> words;  // before "-o <path>"
};

// The inputs every command needs, built once per test in a fresh folder.
class SpecialOutputs : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::canonical(quarn_test::fresh_temp_dir("quarn_special_outputs"));
        write_text(dir / "main.qrn", "pub fn main() -> i32:\n    return 0\n");
        write_text(dir / "kernel.qrn", "pub fn kernel_main(magic: u32, info: usize) -> u32:\n    return 0\n");
        write_text(dir / "init.qrn", "pub fn user_main() -> i32:\n    return 0\n");
        write_text(dir / "k.s", "global start\nstart:\nret\n");
        const auto object = run("quarn", {"build", "kernel.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"}, dir);
        ASSERT_EQ(object.status.code, 0) << object.err.bytes;
        const auto user = run("quarn", {"build", "init.qrn", "--target", "i686-quarn-user", "--emit", "elf", "-o", "init.elf"}, dir);
        ASSERT_EQ(user.status.code, 0) << user.err.bytes;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Names in the folder that a temporary output would have.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".quarnc-") != std::string::npos) out.push_back(name);
        }
        return out;
    }

    static std::vector<Command> commands() {
        return {
            {"quarn build", "quarn", {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe"}},
            {"quarnc build", "quarnc", {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe"}},
            {"quarnc link", "quarnc", {"link", "k.o"}},
            {"quarnc pack-user", "quarnc", {"pack-user", "INIT=init.elf"}},
            {"qrnasm assemble", "qrnasm", {"assemble", "k.s", "--target", "x86_64-quarn-none"}},
        };
    }

    static quarn_support::ProcessResult run_command(const Command& command, const std::string& output, const fs::path& cwd) {
        std::vector<std::string> words = command.words;
        if (std::string_view(command.program) == "qrnasm") words.erase(words.begin());  // the program is the command
        words.insert(words.end(), {"-o", output});
        return run(command.program, std::move(words), cwd);
    }

    fs::path dir;
};

mode_t kind_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & S_IFMT;
}

TEST_F(SpecialOutputs, AFifoIsRefusedAtOnceAndStaysAFifo) {
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A reader holds the FIFO open while the commands run: a command that opened it for writing
    // would not block but go on, and one that replaced it would leave a regular file; either
    // fails below instead of hanging the test.
    const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.label);
        const auto result = run_command(command, "pipe", dir);
        EXPECT_EQ(result.status.code, 1);
        EXPECT_EQ(result.err.bytes, "error[output]: will not replace 'pipe': it is a FIFO, not a regular file\n");
        EXPECT_EQ(kind_of(dir / "pipe"), S_IFIFO);
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the command wrote into the FIFO";
        EXPECT_TRUE(temporaries().empty());
    }
    ::close(reader);
}

TEST_F(SpecialOutputs, ADirectoryIsRefusedAndKeepsItsContents) {
    fs::create_directory(dir / "outdir");
    write_text(dir / "outdir" / "inner", "old");
    fs::create_directory_symlink("outdir", dir / "dirlink");
    for (const Command& command : commands()) {
        for (const char* output : {"outdir", "dirlink"}) {
            SCOPED_TRACE(std::string(command.label) + " -o " + output);
            const auto result = run_command(command, output, dir);
            EXPECT_EQ(result.status.code, 1);
            EXPECT_EQ(result.err.bytes,
                      std::string("error[output]: will not replace '") + output + "': it is a directory, not a regular file\n");
            EXPECT_EQ(quarn_test::read_fixture(dir / "outdir" / "inner"), "old");
            EXPECT_EQ(kind_of(dir / "dirlink"), S_IFLNK);
            EXPECT_TRUE(temporaries().empty());
        }
    }
}

TEST_F(SpecialOutputs, ACharacterDeviceIsWrittenThroughAndStaysADevice) {
    // The device is one of the test's own, made in its folder; making one needs the right to.
    const fs::path device = dir / "null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "making a device node needs root; the FIFO and directory cases cover the refusal";
    }
    fs::create_symlink("null", dir / "nulllink");
    for (const Command& command : commands()) {
        for (const char* output : {"null", "nulllink"}) {
            SCOPED_TRACE(std::string(command.label) + " -o " + output);
            const auto result = run_command(command, output, dir);
            EXPECT_EQ(result.status.code, 0) << result.err.bytes;
            EXPECT_EQ(result.err.bytes, "");
            EXPECT_EQ(kind_of(device), S_IFCHR);
            EXPECT_EQ(kind_of(dir / "nulllink"), S_IFLNK);
            EXPECT_TRUE(temporaries().empty());
        }
    }
    EXPECT_EQ(kind_of("/dev/null"), S_IFCHR);
}

TEST_F(SpecialOutputs, ARegularFileOrALinkToOneIsStillReplaced) {
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.label);
        write_text(dir / "out", "old");
        write_text(dir / "target", "kept");
        fs::remove(dir / "link");
        fs::create_symlink("target", dir / "link");
        for (const char* output : {"out", "link"}) {
            const auto result = run_command(command, output, dir);
            EXPECT_EQ(result.status.code, 0) << result.err.bytes;
            EXPECT_EQ(kind_of(dir / output), S_IFREG);
            EXPECT_NE(quarn_test::read_fixture(dir / output), "old");
        }
        EXPECT_EQ(quarn_test::read_fixture(dir / "target"), "kept");
    }
}

}  // namespace
