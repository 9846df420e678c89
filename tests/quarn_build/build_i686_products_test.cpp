// i686 products of `quarn build` judged by real tools: a kernel that boots under
// qemu-system-i386, its flat image, a kernel of several modules with its link report, a user
// program, and the failures of the kernel route.
#include <gtest/gtest.h>

#include <string>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "tests/common/build_project.hpp"
#include "tests/common/build_command_tools.hpp"

namespace {

namespace fs = std::filesystem;
using build_test::ProgramRun;
using build_test::quarn;
using build_test::tool;
using Words = std::vector<std::string>;

// Reports "OK" on the debug console when started by a Multiboot loader, then exits QEMU with
// status (0x21 << 1) | 1 = 67.
constexpr std::string_view kBootKernel = R"(pub fn kernel_main(magic: u32, info: usize) -> u32:
    if magic == 0x2BADB002:
        native.io_out8(0xE9, 79)
        native.io_out8(0xE9, 75)
    native.io_out8(0xF4, 0x21)
    return 0
)";

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) | static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

// The file bytes of the first PT_LOAD segment of an ELF32 file.
std::string first_load_segment(const std::string& elf) {
    const std::uint32_t phoff = u32_at(elf, 28);
    const std::uint16_t phentsize = u16_at(elf, 42);
    const std::uint16_t phnum = u16_at(elf, 44);
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::size_t header = phoff + std::size_t{i} * phentsize;
        if (u32_at(elf, header) != 1) continue;
        return elf.substr(u32_at(elf, header + 4), u32_at(elf, header + 16));
    }
    return {};
}

class I686Build : public ::testing::Test {
protected:
    ProgramRun build(const Words& options) {
        Words words{"build"};
        words.insert(words.end(), options.begin(), options.end());
        return quarn(words, dir_.root());
    }
    build_test::TempDir dir_{"quarn-i686-build"};
};

TEST_F(I686Build, KernelBootsUnderQemuAndItsFlatImageIsTheLoadSegment) {
    dir_.write("kernel_src.qrn", kBootKernel);
    ProgramRun run = build({"kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "elf", "-o", "k.elf"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = build({"kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "bin", "-o", "k.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string elf = build_test::read_file(dir_ / "k.elf");
    const std::string bin = build_test::read_file(dir_ / "k.bin");
    EXPECT_EQ(bin, first_load_segment(elf));
    ASSERT_GE(bin.size(), 4u);
    EXPECT_EQ(bin.substr(0, 4), std::string("\x02\xB0\xAD\x1B", 4));

    const auto boot = build_test::boot_i686_kernel(dir_ / "k.elf", dir_ / "debug.txt");
    ASSERT_TRUE(boot) << boot.error();
    EXPECT_EQ(boot->status, 67) << boot->err;
    EXPECT_EQ(build_test::read_file(dir_ / "debug.txt"), "OK");
}

// Returns whose deferred blocks change what they return give the value they read, in a booted
// kernel at both levels (the program reports its result through QEMU's exit status).
TEST_F(I686Build, KernelReturnsTheValuesReadBeforeTheDeferredBlocksRun) {
    const fs::path source = fs::path(QUARN_SOURCE_DIR) / "tests/data/native/i686/return_after_defer_kernel.qrn";
    dir_.write("kernel_src.qrn", build_test::read_file(source));
    for (const char* level : {"0", "1"}) {
        SCOPED_TRACE(std::string("O") + level);
        const ProgramRun run =
            build({"kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "elf", "-o", "k.elf", "--opt-level", level});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto boot = build_test::boot_i686_kernel(dir_ / "k.elf", dir_ / "debug.txt");
        ASSERT_TRUE(boot) << boot.error();
        EXPECT_EQ(boot->status, 231) << boot->err;
    }
}

TEST_F(I686Build, AKernelOfThreeModulesLinksOneInputPerModule) {
    dir_.write("alpha.qrn", "fn twice(x: u32) -> u32:\n    return x + x\npub fn four() -> u32:\n    return twice(2)\n");
    dir_.write("beta.qrn", "import alpha as a\npub fn five() -> u32:\n    return a.four() + 1\n");
    dir_.write("kernel_src.qrn", "import alpha as a\nimport beta as b\nfn kernel_main() -> u32:\n    return a.four() + b.five()\n");
    ProgramRun run = build({"kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "elf", "-o", "k.elf", "--dump-ir",
                            "--dump-machine-code"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The modules' texts, each closed by a line feed, then the statistics and the link report.
    const auto report = run.out.find("QUARN STATIC LINK ELF32 EM_386\n");
    ASSERT_NE(report, std::string::npos) << run.out;
    const std::string link = run.out.substr(report);
    EXPECT_NE(link.find("input 0 alpha.o\n"), std::string::npos) << link;
    EXPECT_NE(link.find("input 1 beta.o\n"), std::string::npos) << link;
    EXPECT_NE(link.find("input 2 kernel_src.o\n"), std::string::npos) << link;
    const std::string texts = run.out.substr(0, report);
    std::size_t modules = 0;
    for (std::size_t at = texts.find("optimization=O1\n"); at != std::string::npos; at = texts.find("optimization=O1\n", at + 1)) {
        EXPECT_TRUE(at == 0 || texts[at - 1] == '\n');
        ++modules;
    }
    EXPECT_EQ(modules, 3u) << texts;
    // One statistics line at least per module comes before the report.
    EXPECT_NE(texts.find("function kernel_main opt=O1"), std::string::npos);
}

// A kernel whose root module reads another module's static, assigns it and reads it again (also
// through a function of that module): the root's object declares the static as data, so it links
// against the other object's definition, built in one command or as two objects linked by
// `quarnc link`. The kernel writes "378" to the debug console.
TEST_F(I686Build, AKernelReadsAndWritesAnotherModulesStatic) {
    const fs::path folder = fs::path(QUARN_SOURCE_DIR) / "tests/data/native/i686/module_static";
    for (const char* name : {"lc.qrn", "main3.qrn"}) dir_.write(name, build_test::read_file(folder / name));
    for (const char* level : {"0", "1"}) {
        SCOPED_TRACE(std::string("O") + level);
        const ProgramRun run =
            build({"main3.qrn", "--target", "i686-quarn-none", "--emit", "elf", "-o", "k.elf", "--opt-level", level});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto boot = build_test::boot_i686_kernel(dir_ / "k.elf", dir_ / "debug.txt");
        ASSERT_TRUE(boot) << boot.error();
        EXPECT_EQ(boot->status, 67) << boot->err;
        EXPECT_EQ(build_test::read_file(dir_ / "debug.txt"), "378");
    }

    // The root module's object alone: `base` is an undefined data symbol, the function of lc an
    // undefined function.
    ProgramRun run = build({"main3.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "main3.o"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto symbols = tool({"readelf", "-W", "-s", (dir_ / "main3.o").string()}, "binutils");
    ASSERT_TRUE(symbols) << symbols.error();
    std::string base_line;
    std::string function_line;
    std::istringstream lines(*symbols);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(" base")) base_line = line;
        if (line.ends_with(" next_of_base")) function_line = line;
    }
    EXPECT_NE(base_line.find("OBJECT  GLOBAL DEFAULT  UND"), std::string::npos) << *symbols;
    EXPECT_NE(function_line.find("FUNC    GLOBAL DEFAULT  UND"), std::string::npos) << *symbols;

    // lc's own object defines it; `quarnc link` joins the two into the same kernel.
    run = build({"lc.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "lc.o"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto linked = quarn_test::run_quarn({"link", "main3.o", "lc.o", "-o", "k2.elf"}, {}, dir_.root(), {}, "quarnc");
    ASSERT_TRUE(linked.status.exited && linked.status.code == 0) << linked.err.bytes;
    const auto boot = build_test::boot_i686_kernel(dir_ / "k2.elf", dir_ / "debug2.txt");
    ASSERT_TRUE(boot) << boot.error();
    EXPECT_EQ(boot->status, 67) << boot->err;
    EXPECT_EQ(build_test::read_file(dir_ / "debug2.txt"), "378");
}

TEST_F(I686Build, ModulesOfTheSameFileNameLinkSideBySide) {
    dir_.write("a/util.qrn", "pub fn one() -> u32:\n    return 1\n");
    dir_.write("b/util.qrn", "pub fn two() -> u32:\n    return 2\n");
    dir_.write("kernel_src.qrn", "import a.util as x\nimport b.util as y\npub fn kernel_main() -> u32:\n    return x.one() + y.two()\n");
    ProgramRun run = build({"kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "elf", "-o", "k.elf",
                            "--dump-machine-code"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" util.o\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" util-1.o\n"), std::string::npos) << run.out;
}

TEST_F(I686Build, UserProgramIsCompact) {
    dir_.write("user_src.qrn", "pub fn user_main() -> i32:\n    return 5\n");
    const ProgramRun run = build({"user_src.qrn", "--target", "i686-quarn-user", "--emit", "exe", "-o", "u.elf"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LE(fs::file_size(dir_ / "u.elf"), 4096u);
    auto headers = tool({"readelf", "-W", "-l", (dir_ / "u.elf").string()}, "binutils");
    ASSERT_TRUE(headers) << headers.error();
    std::vector<std::string> loads;
    std::istringstream lines(*headers);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("LOAD") != std::string::npos) loads.push_back(line);
    }
    ASSERT_EQ(loads.size(), 2u) << *headers;
    EXPECT_NE(loads[0].find("0x00400000"), std::string::npos) << loads[0];
    for (const auto& load : loads) EXPECT_TRUE(load.ends_with("0x1")) << load;
}

// The failures of the kernel route: status 1, nothing written, an older output unchanged, no dump.
TEST_F(I686Build, KernelFailures) {
    const std::pair<const char*, const char*> cases[] = {
        {"pub fn other() -> u32:\n    return 1\n", "kernel_src.qrn: E_ENTRY_MISSING: missing `kernel_main`\n"},
        {"pub fn kernel_main() -> i64:\n    return 1\n",
         "kernel_src.qrn: E_ENTRY_SIGNATURE: i686 native entry must return int, i32, or u32\n"},
    };
    for (const auto& [source, expected] : cases) {
        dir_.write("kernel_src.qrn", source);
        dir_.write("k.elf", "older");
        const ProgramRun run = build({"kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "elf", "-o", "k.elf",
                                      "--dump-ir", "--dump-machine-code"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(build_test::read_file(dir_ / "k.elf"), "older");
    }
}

TEST_F(I686Build, UserFailures) {
    const std::pair<const char*, const char*> cases[] = {
        {"fn user_main() -> i32:\n    return 0\n",
         "user_src.qrn: E_ENTRY_SIGNATURE: entry must be a defined function `user_main` for this profile\n"},
        {"pub fn user_main(m: u32, i: usize) -> i32:\n    return 0\n",
         "user_src.qrn: E_ENTRY_SIGNATURE: user_main must use () or the checked i686 Multiboot (u32, usize) entry\n"},
    };
    for (const auto& [source, expected] : cases) {
        dir_.write("user_src.qrn", source);
        const ProgramRun run = build({"user_src.qrn", "--target", "i686-quarn-user", "--emit", "elf", "-o", "u.elf"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, expected);
        EXPECT_FALSE(fs::exists(dir_ / "u.elf"));
    }
}

}  // namespace
