// Whole programs through the compile pipeline and the link routes, judged by running them: Windows
// console programs under wine (an exit status, WriteFile through the import intrinsics, floating C
// arguments and an indirect C callee, returns whose deferred blocks change what they return), real tools reading one of them, and a Linux program linked
// with a gcc object and a GNU as function (System V calls both ways, run here at O0 and O1).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/pe64_wine.hpp"
#include "../common/test_support.hpp"
#include "quarn_build/modern_native/link_routes.hpp"
#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_build/modern_native/windows_route.hpp"
#include "quarn_native/mir/target.hpp"
#include "support/file.hpp"

namespace {

namespace modern = quarn_native::modern_native;
using quarn_native::linker64::LinkInput;
using Bytes = std::vector<std::uint8_t>;

// The fixture folder hangs off the source directory compiled into the test, so the programs are
// found whatever the working directory is.
const std::filesystem::path kData = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/native/windows_route";

// Truncating replaces a file left at the same path, and the stream closes on return, so the file
// is complete before a caller runs it.
void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const std::filesystem::path& path) {
    const std::string text = quarn_test::read_fixture(path);
    return Bytes(text.begin(), text.end());
}

// Runs a program found on PATH; a missing one fails the test naming its package.
std::optional<quarn_support::ProcessResult> run_tool(const std::string& tool, std::vector<std::string> args,
                                                     const std::string& package) {
    const auto program = quarn_support::find_program_on_path(tool);
    if (!program) {
        // ADD_FAILURE records the failure and lets the function go on to its return; the fatal
        // ASSERT macros need a function that returns void.
        ADD_FAILURE() << tool << " is not installed: install the Debian package " << package << " (scripts/setup.sh)";
        return std::nullopt;
    }
    quarn_support::ProcessSpec spec;
    spec.program = *program;
    spec.args = std::move(args);
    auto result = quarn_support::run_process(spec);
    // An empty result from this helper means the tool could not be found or run, and the failure
    // is then already recorded. A tool that ran and exited with an error still yields a result, so
    // callers check its status themselves.
    if (!result) {
        ADD_FAILURE() << "cannot run " << tool << ": " << result.error().error.message();
        return std::nullopt;
    }
    return std::move(*result);
}

// The Windows console image of a fixture program at `level`, written into `dir`.
std::optional<std::filesystem::path> windows_program(const std::string& name, std::uint8_t level,
                                                     const std::filesystem::path& dir) {
    const auto windows = *quarn_native::target::parse_target("x86_64-quarn-windows");
    const auto object = modern::compile_mir_object_source_inner(kData / (name + ".qrn"), windows, level, true);
    if (!object) {
        ADD_FAILURE() << name << ": " << object.error();
        return std::nullopt;
    }
    // The program's object is the sole input: the route itself supplies the import table through
    // which the Windows functions are called.
    const std::vector<LinkInput> inputs = {{"m0000.o", object->object}};
    const auto image = modern::link_windows_object_bytes(inputs);
    if (!image) {
        ADD_FAILURE() << name << ": " << image.error();
        return std::nullopt;
    }
    // The level is part of the name, so the O0 and O1 images of one program sit side by side in
    // `dir`, as in hello_o0.exe and hello_o1.exe.
    const auto path = dir / (name + "_o" + std::to_string(level) + ".exe");
    write_bytes(path, image->bytes);
    return path;
}

TEST(WindowsRoutePrograms, ConsoleProgramsRunUnderWine) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_windows_programs");
    struct Row {
        const char* name;
        int status;
        const char* out;
    };
    // `out` is compared with the whole standard output, so an empty string also demands that
    // nothing is printed. The nonzero statuses, 7 and 115, show that the program's own value
    // reaches the process exit code.
    const Row rows[] = {{"exit7", 7, ""}, {"hello", 0, "hi\n"}, {"c_floats", 0, ""}, {"return_after_defer", 115, ""}};
    for (const std::uint8_t level : {0, 1}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " O" + std::to_string(level));
            const auto path = windows_program(row.name, level, dir);
            // windows_program has already recorded the reason, so the loop moves on and the other
            // programs and levels still get their turn.
            if (!path) continue;
            const auto run = quarn_test::wine::run({path->string()});
            ASSERT_TRUE(run);
            // Checked apart from the code, so that a process that ended in some other way is
            // reported as such and not just as a wrong number.
            EXPECT_TRUE(run->status.exited) << run->status.text();
            EXPECT_EQ(run->status.code, row.status) << run->err.bytes;
            EXPECT_EQ(run->out.bytes, row.out);
        }
    }
}

TEST(WindowsRoutePrograms, ToolsReadABuiltProgram) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_windows_tools");
    const auto path = windows_program("hello", 1, dir);
    ASSERT_TRUE(path);
    const auto objdump = run_tool("objdump", {"-x", path->string()}, "binutils");
    ASSERT_TRUE(objdump);
    const std::string& x = objdump->out.bytes;
    EXPECT_TRUE(objdump->status.success()) << objdump->err.bytes;
    EXPECT_NE(x.find("ImageBase\t\t0000000140000000"), std::string::npos) << x;
    EXPECT_NE(x.find("Subsystem\t\t00000003\t(Windows CUI)"), std::string::npos) << x;
    EXPECT_NE(x.find("DLL Name: KERNEL32.dll"), std::string::npos) << x;
    // The two leading spaces and the newline tie each match to a whole name in objdump's import
    // listing, so a longer name that merely contains it does not count.
    for (const char* name : {"ExitProcess", "GetStdHandle", "ReadFile", "WriteFile", "CloseHandle", "VirtualAlloc",
                             "VirtualFree", "QueryPerformanceCounter"}) {
        EXPECT_NE(x.find(std::string("  ") + name + "\n"), std::string::npos) << name;
    }
    const auto readobj =
        run_tool("llvm-readobj", {"--file-headers", "--sections", "--coff-imports", path->string()}, "llvm");
    ASSERT_TRUE(readobj);
    EXPECT_TRUE(readobj->status.success()) << readobj->err.bytes;
    // A tool can succeed and still warn about a malformed header on its error stream, so that
    // stream must be empty too.
    EXPECT_EQ(readobj->err.bytes, "");
    // 0x10070 is the section's RVA 0x10000 plus 112 bytes, where the address table starts inside
    // the import block.
    EXPECT_NE(readobj->out.bytes.find("ImportAddressTableRVA: 0x10070"), std::string::npos) << readobj->out.bytes;
    EXPECT_NE(readobj->out.bytes.find("Symbol: WriteFile (0)"), std::string::npos) << readobj->out.bytes;
    const auto disassembly = run_tool("objdump", {"-d", path->string()}, "binutils");
    ASSERT_TRUE(disassembly);
    const std::string& d = disassembly->out.bytes;
    // The entry code opens with `sub rsp, 40`: 32 bytes of shadow space for the callee and 8 that
    // bring RSP back to a multiple of 16 after the pushed return address.
    EXPECT_NE(d.find("140001000:\t48 83 ec 28 "), std::string::npos) << d.substr(0, 2000);
    // The displacement counts from the end of the 6-byte call: it starts at 0x14000100b and ends
    // at 0x140001011, and 0x140001011 + 0xf05f = 0x140010070, the first import slot.
    EXPECT_NE(d.find("call   *0xf05f(%rip)        # 0x140010070"), std::string::npos) << d.substr(0, 2000);
}

TEST(WindowsRoutePrograms, GccObjectLinksIntoALinuxProgram) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_c_abi_gcc");
    // The flags keep the helper object plain: no unwind tables, no reference to the stack
    // protector's failure function, which a program linked without the C library would lack, and
    // no control-flow protection markers.
    const auto gcc = run_tool("gcc",
                              {"-c", "-O2", "-fno-pic", "-fno-asynchronous-unwind-tables", "-fno-stack-protector",
                               "-fcf-protection=none", "-o", (dir / "helpers.o").string(), (kData / "helpers.c").string()},
                              "gcc");
    ASSERT_TRUE(gcc);
    ASSERT_TRUE(gcc->status.success()) << gcc->err.bytes;
    const auto as = run_tool("as", {"--64", "-o", (dir / "dirty.o").string(), (kData / "dirty_false.s").string()},
                             "binutils");
    ASSERT_TRUE(as);
    ASSERT_TRUE(as->status.success()) << as->err.bytes;

    const auto linux_target = *quarn_native::target::parse_target("x86_64-quarn-linux");
    for (const std::uint8_t level : {0, 1}) {
        SCOPED_TRACE("O" + std::to_string(level));
        const auto object = modern::compile_mir_object_source_inner(kData / "c_program.qrn", linux_target, level, true);
        ASSERT_TRUE(object) << object.error();
        // The two foreign objects are built once and linked with both levels of the program, so a
        // difference between the rounds comes from our own code.
        const std::vector<LinkInput> inputs = {{"m0000.o", object->object},
                                               {"helpers.o", read_bytes(dir / "helpers.o")},
                                               {"dirty.o", read_bytes(dir / "dirty.o")}};
        const auto image = modern::link_object_bytes(inputs, linux_target);
        ASSERT_TRUE(image) << image.error();
        const auto path = dir / ("c_program_o" + std::to_string(level));
        write_bytes(path, image->bytes);
        // A file made through an ofstream has no execute permission, so it must be added before
        // the program can be started.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        quarn_support::ProcessSpec spec;
        spec.program = path;
        const auto run = quarn_support::run_process(spec);
        ASSERT_TRUE(run) << run.error().error.message();
        EXPECT_TRUE(run->status.exited) << run->status.text();
        // The program reports through its exit status: zero means that its checks passed, any
        // other value points at the check that failed.
        EXPECT_EQ(run->status.code, 0) << "the first failing check";
    }
}

}  // namespace
