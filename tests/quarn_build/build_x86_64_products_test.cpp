// x86-64 products of `quarn build` judged by real tools: a Linux program run on this machine, a
// Multiboot2 kernel accepted by grub-file and booted from a GRUB ISO, a compact user program, a
// Windows console program run under wine, objects and archives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "tests/common/buildcmd_project.hpp"
#include "tests/common/buildcmd_tools.hpp"
#include "tests/common/pe64_wine.hpp"
#include "tests/common/x64img_boot.hpp"

namespace {

namespace fs = std::filesystem;
using buildcmd_test::ProgramRun;
using buildcmd_test::tool;
using Words = std::vector<std::string>;

// Writes "OK" and a line feed to COM1 when GRUB passed the Multiboot2 magic, then exits QEMU with
// status (0x10 << 1) | 1 = 33.
constexpr std::string_view kKernel = R"(pub fn kernel_main(magic: u32, info: usize) -> u32:
    if magic == 0x36D76289:
        native.io_out8(0x3F8, 79)
        native.io_out8(0x3F8, 75)
    native.io_out8(0x3F8, 10)
    native.io_out8(0xF4, 0x10)
    return 0
)";

// The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, so the
// result compares directly with values such as 0755. A failed stat gives 0, which matches none of
// the modes expected below, so a missing file fails the comparison.
mode_t file_mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Each test gets a new fixture object, and with it an empty directory and a known umask. The tests
// write sources into the directory, build there and inspect the files by the same relative names.
class X86_64Build : public ::testing::Test {
protected:
    // The umask belongs to the whole process and is inherited by the programs it starts. Fixing it
    // at 022 keeps the expected modes independent of the shell that runs the tests: 0777 without
    // 022 is 0755, and 0666 without 022 is 0644.
    void SetUp() override { saved_umask_ = ::umask(022); }
    // Tests that run later in the same process must see the umask they would have had without this
    // fixture.
    void TearDown() override { ::umask(saved_umask_); }

    // The command word goes in front and the options follow in the given order. The outcome is
    // returned unjudged, because some tests expect status 0 and others a failure.
    ProgramRun build(const Words& options) {
        Words words{"build"};
        words.insert(words.end(), options.begin(), options.end());
        return buildcmd_test::quarn(words, dir_.root());
    }

    buildcmd_test::TempDir dir_{"quarn-x86-64-build"};
    mode_t saved_umask_ = 0;
};

// One source goes through three output kinds. Only the program gets execute permission; the object
// and the archive stay at 0644.
TEST_F(X86_64Build, LinuxProgramRunsAndIsExecutable) {
    dir_.write("main_src.qrn", "pub fn main() -> i32:\n    return 42\n");
    ProgramRun run = build({"main_src.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe", "-o", "prog"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_mode(dir_ / "prog"), 0755u);
    auto ran = buildcmd_test::run_program((dir_ / "prog").string(), "none", {});
    ASSERT_TRUE(ran) << ran.error();
    // A Linux exit status carries the low eight bits of the value, so 42 arrives unchanged and
    // shows that the result of `main` became the status of the process.
    EXPECT_EQ(ran->status, 42);

    run = build({"main_src.qrn", "--target", "x86_64-quarn-linux", "--emit", "obj", "-o", "prog.o"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_mode(dir_ / "prog.o"), 0644u);
    auto header = tool({"readelf", "-h", (dir_ / "prog.o").string()}, "binutils");
    ASSERT_TRUE(header) << header.error();
    EXPECT_NE(header->find("REL (Relocatable file)"), std::string::npos) << *header;
    EXPECT_NE(header->find("Advanced Micro Devices X86-64"), std::string::npos) << *header;

    run = build({"main_src.qrn", "--target", "x86_64-quarn-linux", "--emit", "staticlib", "-o", "prog.a"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(file_mode(dir_ / "prog.a"), 0644u);
    auto members = tool({"ar", "t", (dir_ / "prog.a").string()}, "binutils");
    ASSERT_TRUE(members) << members.error();
    // `ar t` prints one member name per line, so the exact comparison also proves that there is no
    // second member. The name is a numbered one and is not taken from `main_src.qrn`.
    EXPECT_EQ(*members, "m0000.o\n");
}

// The first build passes no level and must report O1, which pins the default; the second passes 0
// and must report O0. Only the start of the dump is compared, so the rest may change freely.
TEST_F(X86_64Build, NativeMirDumpNamesTheLevel) {
    dir_.write("main_src.qrn", "pub fn main() -> i32:\n    return 42\n");
    ProgramRun run = build({"main_src.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", "prog",
                            "--dump-native-mir"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("optimization=O1\nnative-mir pointer-bytes=8")) << run.out;
    run = build({"main_src.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", "prog", "--dump-native-mir",
                 "--opt-level", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("optimization=O0\n")) << run.out;
}

TEST_F(X86_64Build, KernelBootsFromAGrubIsoAndItsFlatFormIsTheSameImage) {
    dir_.write("kernel_src.qrn", kKernel);
    ProgramRun run = build({"kernel_src.qrn", "--target", "x86_64-quarn-none", "--emit", "elf", "-o", "k.elf"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = build({"kernel_src.qrn", "--target", "x86_64-quarn-none", "--emit", "bin", "-o", "k.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string elf = buildcmd_test::read_file(dir_ / "k.elf");
    // The flat form equals the ELF file byte for byte here. The i686 kernel differs: its flat
    // image is only the first load segment.
    EXPECT_EQ(buildcmd_test::read_file(dir_ / "k.bin"), elf);

    // `grub-file` prints no verdict and answers through its exit status, 0 meaning yes. Asking it
    // before the boot separates a bad Multiboot2 header from a kernel that fails later.
    auto checked = buildcmd_test::run_program("grub-file", "grub-common", {"--is-x86-multiboot2", (dir_ / "k.elf").string()});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->status, 0) << checked->err;

    const std::vector<std::uint8_t> image(elf.begin(), elf.end());
    auto booted = quarn_test::x64img::boot_multiboot2(dir_.root(), image);
    ASSERT_TRUE(booted) << booted.error();
    EXPECT_TRUE(booted->status.exited) << booted->status.text();
    EXPECT_EQ(booted->status.code, 33) << booted->qemu_errors;
    // The status alone does not prove the handover. The kernel writes the line feed and leaves
    // QEMU outside its `if`, so a wrong magic would still give 33, but with "\n" as the serial
    // text.
    EXPECT_EQ(booted->serial, "OK\n");
}

TEST_F(X86_64Build, UserProgramIsACompactExecutable) {
    dir_.write("user_src.qrn", "pub fn user_main() -> i32:\n    return 3\n");
    const ProgramRun run = build({"user_src.qrn", "--target", "x86_64-quarn-user", "--emit", "elf", "-o", "u.elf"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LE(fs::file_size(dir_ / "u.elf"), 4096u);
    auto headers = tool({"readelf", "-h", "-l", (dir_ / "u.elf").string()}, "binutils");
    ASSERT_TRUE(headers) << headers.error();
    EXPECT_NE(headers->find("ELF64"), std::string::npos) << *headers;
    // EXEC means the program is linked for fixed addresses, not as a position-independent file,
    // which readelf would call DYN.
    EXPECT_NE(headers->find("EXEC (Executable file)"), std::string::npos) << *headers;
    EXPECT_NE(headers->find("Advanced Micro Devices X86-64"), std::string::npos) << *headers;
    // "Executable" in this test is the ELF type. The file written for `--emit elf` carries no
    // execute permission, unlike the Linux program built with `--emit exe`.
    EXPECT_EQ(file_mode(dir_ / "u.elf"), 0644u);
}

TEST_F(X86_64Build, WindowsProgramRunsUnderWine) {
    dir_.write("main_src.qrn", "pub fn main() -> i32:\n    return 7\n");
    ProgramRun run = build({"main_src.qrn", "--target", "x86_64-quarn-windows", "--emit", "exe", "-o", "prog.exe",
                            "--dump-machine-code"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The summary must be the last line of the output and start on a line of its own. The entry
    // 0x140001000 lies 0x1000 above 0x140000000, the usual base of a 64-bit Windows program.
    EXPECT_TRUE(run.out.ends_with("\nPE32+ entry=0x0000000140001000 imports=1\n")) << run.out;
    const auto ran = quarn_test::wine::run({(dir_ / "prog.exe").string()});
    ASSERT_TRUE(ran.has_value());
    // The code on the next line says something only about a process that ended by itself, so this
    // is checked first.
    EXPECT_TRUE(ran->status.exited) << ran->status.text();
    EXPECT_EQ(ran->status.code, 7) << ran->err.bytes;

    // The Windows archive's member keeps the name of the other targets.
    run = build({"main_src.qrn", "--target", "x86_64-quarn-windows", "--emit", "staticlib", "-o", "prog.a"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto members = tool({"ar", "t", (dir_ / "prog.a").string()}, "binutils");
    ASSERT_TRUE(members) << members.error();
    EXPECT_EQ(*members, "m0000.o\n");
}

TEST_F(X86_64Build, CompileFailures) {
    struct Case {
        const char* source;
        Words options;
        const char* expected;
    };
    const Case cases[] = {
        {"pub fn other() -> i32:\n    return 1\n", {"--target", "x86_64-quarn-linux", "--emit", "elf"},
         "main_src.qrn: E_ENTRY_MISSING: missing `main`\n"},
        {"pub fn other() -> i32:\n    return 1\n", {"--target", "x86_64-quarn-windows", "--emit", "exe"},
         "main_src.qrn: E_ENTRY_MISSING: missing `main`\n"},
        // An entry that is present is checked also when it is not required.
        {"pub fn main() -> bool:\n    return true\n", {"--target", "x86_64-quarn-linux", "--emit", "obj"},
         "main_src.qrn: E_ENTRY_SIGNATURE: native entry must return int, i32, u32, i64, or u64\n"},
    };
    for (const auto& c : cases) {
        dir_.write("main_src.qrn", c.source);
        // `--dump-ir` is asked for on purpose: the empty output checked below then shows that a
        // failed build prints no dump. The options of the row follow the common ones.
        Words options{"main_src.qrn", "-o", "out", "--dump-ir"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const ProgramRun run = build(options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.expected);
        EXPECT_EQ(run.out, "");
        // The rows share one directory, so an `out` left behind by one row would also be seen by
        // the next.
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
}

}  // namespace
