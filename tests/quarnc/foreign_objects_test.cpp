// Objects a C programmer makes the ordinary way, linked with Quarn objects and run by real tools:
// `gcc -g` objects for i686 (a kernel under QEMU) and x86-64 (a Linux program), an `as --32`
// object whose table is a plain data label, and a Quarn Windows object linked by mingw's GNU ld
// and by lld-link, run under wine. A missing tool fails the test naming its Debian package.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/build_command_tools.hpp"
#include "tests/common/pe64_wine.hpp"
#include "tests/common/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using build_test::ProgramRun;

ProgramRun quarnc(const std::vector<std::string>& words, const fs::path& cwd) {
    return build_test::program_run(quarn_test::run_quarn(words, {}, cwd, {}, "quarnc"));
}

// A tool that must run and succeed in `cwd`; its failure is the test's.
void run_ok(const std::string& program, std::string_view package, std::vector<std::string> args, const fs::path& cwd) {
    const auto run = build_test::run_program(program, package, std::move(args), cwd);
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_EQ(run->status, 0) << program << ": " << run->err << run->out;
}

#define ASSERT_RAN(run) ASSERT_EQ((run).status, 0) << (run).err

// An i686 kernel calling C built with debug information; the C side reads .rodata and updates
// .data, so the debug sections hold relocations against all of them.
constexpr std::string_view kDebugKernel = R"(extern "C" fn ext(x: i32) -> i32

pub fn kernel_main(magic: u32, info: usize) -> u32:
    native.io_out8(0xE9, (ext(3) + 48) as u8)
    native.io_out8(0xE9, (ext(1) + 48) as u8)
    native.io_out8(0xF4, 0x21)
    return 0
)";

constexpr std::string_view kDebugC =
    "static const int squares[4] = {0, 1, 4, 9};\n"
    "int counter = 5;\n"
    "int ext(int x) { counter += x; return squares[x & 3] + counter; }\n";

TEST(ForeignObjects, GccDebugObjectLinksIntoAnI686KernelThatBoots) {
    const fs::path dir = quarn_test::fresh_temp_dir("foreign_gcc32");
    quarn_test::native::write_text(dir / "k.qrn", kDebugKernel);
    quarn_test::native::write_text(dir / "ext.c", kDebugC);
    run_ok("gcc", "gcc-multilib",
           {"-m32", "-g", "-O1", "-fno-pic", "-fno-asynchronous-unwind-tables", "-ffreestanding", "-c", "ext.c", "-o",
            "ext.o"},
           dir);
    const auto sections = build_test::tool({"readelf", "-S", (dir / "ext.o").string()}, "binutils");
    ASSERT_TRUE(sections.has_value()) << sections.error();
    ASSERT_NE(sections->find(".rel.debug_info"), std::string::npos) << *sections;
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("--opt-level " + level);
        const auto built = build_test::quarn(
            {"build", "k.qrn", "--target", "i686-quarn-none", "--emit", "obj", "--opt-level", level, "-o", "k.o"}, dir);
        ASSERT_RAN(built);
        const auto linked = quarnc({"link", "k.o", "ext.o", "-o", "k.elf"}, dir);
        ASSERT_RAN(linked);
        const auto boot = build_test::boot_i686_kernel(dir / "k.elf", dir / "debug.txt");
        ASSERT_TRUE(boot.has_value()) << boot.error();
        EXPECT_EQ(boot->status, 67) << boot->err;
        // ext(3): counter 8 + 9 = 17 ('A'); ext(1): counter 9 + 1 = 10 (':').
        EXPECT_EQ(quarn_test::native::read_text(dir / "debug.txt"), "A:");
        fs::remove(dir / "debug.txt");
    }
    fs::remove_all(dir);
}

TEST(ForeignObjects, GccDebugObjectLinksIntoALinuxProgramThatRuns) {
    const fs::path dir = quarn_test::fresh_temp_dir("foreign_gcc64");
    quarn_test::native::write_text(dir / "main.qrn",
                                   "extern \"C\" fn ext(x: i32) -> i32\n\npub fn main() -> i32:\n"
                                   "    return ext(3) * 2 + ext(1)\n");
    quarn_test::native::write_text(dir / "ext.c", kDebugC);
    // The compiler's own defaults otherwise: position-independent code and unwind tables.
    run_ok("gcc", "gcc", {"-g", "-O1", "-c", "ext.c", "-o", "ext.o"}, dir);
    const auto sections = build_test::tool({"readelf", "-S", (dir / "ext.o").string()}, "binutils");
    ASSERT_TRUE(sections.has_value()) << sections.error();
    ASSERT_NE(sections->find(".rela.debug_info"), std::string::npos) << *sections;
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("--opt-level " + level);
        const auto built = build_test::quarn({"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "obj",
                                              "--opt-level", level, "-o", "main.o"},
                                             dir);
        ASSERT_RAN(built);
        const auto linked = quarnc({"link", "--target", "x86_64-quarn-linux", "main.o", "ext.o", "-o", "p"}, dir);
        ASSERT_RAN(linked);
        const auto run = quarn_test::native::run_program(dir / "p", {});
        ASSERT_TRUE(run.has_value()) << run.error();
        // ext(3) = 17, ext(1) = 10: 17 * 2 + 10.
        EXPECT_TRUE(run->status.exited && run->status.code == 44) << run->status.text();
    }
    fs::remove_all(dir);
}

// The table is a plain label in .data, without a type: the kernel reads it through the
// assembler's function and writes each byte to the debug console.
TEST(ForeignObjects, AssemblerDataLabelKernelBootsAndWritesTheTable) {
    const fs::path dir = quarn_test::fresh_temp_dir("foreign_as32");
    quarn_test::native::write_text(dir / "a32.s",
                                   ".data\n"
                                   ".globl table\n"
                                   "table:\n"
                                   "  .byte 'T', 'a', 'b', 'l', 'e'\n"
                                   ".text\n"
                                   ".globl lookup\n"
                                   ".type lookup, @function\n"
                                   "lookup:\n"
                                   "  movl 4(%esp), %ecx\n"
                                   "  movzbl table(%ecx), %eax\n"
                                   "  ret\n");
    quarn_test::native::write_text(dir / "k.qrn",
                                   "extern \"C\" fn lookup(i: i32) -> i32\n\n"
                                   "pub fn kernel_main(magic: u32, info: usize) -> u32:\n"
                                   "    let i: i32 = 0\n"
                                   "    while i < 5:\n"
                                   "        native.io_out8(0xE9, lookup(i) as u8)\n"
                                   "        i = i + 1\n"
                                   "    native.io_out8(0xF4, 0x21)\n"
                                   "    return 0\n");
    run_ok("as", "binutils", {"--32", "-o", "a32.o", "a32.s"}, dir);
    const auto symbols = build_test::tool({"readelf", "-s", (dir / "a32.o").string()}, "binutils");
    ASSERT_TRUE(symbols.has_value()) << symbols.error();
    // "     1: 00000000     0 NOTYPE  GLOBAL DEFAULT    3 table"
    const auto table = symbols->find(" table\n");
    ASSERT_NE(table, std::string::npos) << *symbols;
    const auto line = symbols->rfind('\n', table);
    ASSERT_NE(symbols->substr(line, table - line).find("NOTYPE  GLOBAL"), std::string::npos) << *symbols;
    const auto built =
        build_test::quarn({"build", "k.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"}, dir);
    ASSERT_RAN(built);
    const auto linked = quarnc({"link", "k.o", "a32.o", "-o", "k.elf"}, dir);
    ASSERT_RAN(linked);
    const auto boot = build_test::boot_i686_kernel(dir / "k.elf", dir / "debug.txt");
    ASSERT_TRUE(boot.has_value()) << boot.error();
    EXPECT_EQ(boot->status, 67) << boot->err;
    EXPECT_EQ(quarn_test::native::read_text(dir / "debug.txt"), "Table");
    fs::remove_all(dir);
}

// A Quarn object for x86_64-quarn-windows with a mingw C object that holds the entry: linked by
// mingw's gcc (GNU ld) and by lld-link, both programs run under wine with the Quarn result as
// their exit status.
TEST(ForeignObjects, WindowsObjectLinksWithGnuLdAndLldLinkAndRunsUnderWine) {
    const fs::path dir = quarn_test::fresh_temp_dir("foreign_mingw");
    quarn_test::native::write_text(dir / "q.qrn", "pub extern \"C\" fn quarn_twice(x: i32) -> i32:\n    return x * 2\n");
    quarn_test::native::write_text(dir / "start.c",
                                   "int quarn_twice(int);\n"
                                   "__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n"
                                   "void start(void) { ExitProcess((unsigned)quarn_twice(21)); }\n");
    const auto built =
        build_test::quarn({"build", "q.qrn", "--target", "x86_64-quarn-windows", "--emit", "obj", "-o", "q.obj"}, dir);
    ASSERT_RAN(built);
    run_ok("x86_64-w64-mingw32-gcc", "gcc-mingw-w64-x86-64", {"-O1", "-c", "start.c", "-o", "start.o"}, dir);
    const auto gnu = build_test::run_program(
        "x86_64-w64-mingw32-gcc", "gcc-mingw-w64-x86-64",
        {"-nostdlib", "-Wl,-e,start", "-o", "gnu.exe", "start.o", "q.obj", "-lkernel32"}, dir);
    ASSERT_TRUE(gnu.has_value()) << gnu.error();
    ASSERT_EQ(gnu->status, 0) << gnu->err;
    EXPECT_EQ(gnu->err, "");  // GNU ld keeps a section it may not remove below the image base
    run_ok("lld-link", "lld",
           {"/entry:start", "/subsystem:console", "/nodefaultlib", "/out:lld.exe", "start.o", "q.obj",
            "/libpath:/usr/x86_64-w64-mingw32/lib", "libkernel32.a"},
           dir);
    for (const std::string program : {"gnu.exe", "lld.exe"}) {
        const auto run = quarn_test::wine::run({(dir / program).string()});
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(run->status.exited && run->status.code == 42) << program << ": " << run->status.text() << "\n"
                                                                  << run->err.bytes;
    }
    fs::remove_all(dir);
}

}  // namespace
