// The real tools judge a writer-made ELF64 object: readelf and llvm-readobj read it without
// warnings, and GNU ld and ld.lld link it with an object from the GNU assembler into a program
// that runs here.
#include <gtest/gtest.h>

#include <filesystem>

#include "object64_support.hpp"
#include "tests/common/test_support.hpp"

namespace {

using namespace object64_test;

// _start calls f (40), adds the byte that a .data pointer addresses in .rodata (2), and exits with
// the sum through the exit system call.
ObjectImage program_image() {
    return ImageBuilder("x86_64-quarn-linux")
        .bytes(Section::Text,
               {
                   0xE8, 0x00, 0x00, 0x00, 0x00,              // call f
                   0x48, 0x8B, 0x0D, 0x00, 0x00, 0x00, 0x00,  // mov rcx, [rip + pointer]
                   0x0F, 0xB6, 0x09,                          // movzx ecx, byte [rcx]
                   0x01, 0xC8,                                // add eax, ecx
                   0x89, 0xC7,                                // mov edi, eax
                   0xB8, 0x3C, 0x00, 0x00, 0x00,              // mov eax, 60 (exit)
                   0x0F, 0x05,                                // syscall
               })
        .bytes(Section::Rodata, {'x', 'y', 2})
        .zeros(Section::Data, 8)
        .defined("_start", Section::Text, 0, SymbolBinding::Global, SymbolKind::Function, 26)
        .defined("message", Section::Rodata, 0, SymbolBinding::Local, SymbolKind::Object, 3)
        .defined("pointer", Section::Data, 0, SymbolBinding::Local, SymbolKind::Object, 8)
        .undefined("f")
        .relocation(Section::Text, 1, "f", RelocationKind::R_X86_64_PLT32, -4)
        .relocation(Section::Text, 8, "pointer", RelocationKind::R_X86_64_PC32, -4)
        .relocation(Section::Data, 0, "message", RelocationKind::R_X86_64_64, 2)
        .entry(EntryAbi::NoArguments)
        .image;
}

bool mentions_warning(const std::string& text) {
    return text.find("arning") != std::string::npos || text.find("rror") != std::string::npos;
}

TEST(Elf64Tools, ReadersAcceptTheObject) {
    const auto dir = quarn_test::fresh_temp_dir("elf64_tools");
    write_file(dir / "program.o", write_elf(program_image()));
    const std::string object = (dir / "program.o").string();

    const ToolRun readelf = run_tool("readelf", {"-W", "-a", object}, "binutils");
    ASSERT_TRUE(readelf.started);
    EXPECT_TRUE(readelf.result.status.success()) << readelf.output();
    EXPECT_TRUE(readelf.result.err.bytes.empty()) << readelf.result.err.bytes;
    EXPECT_FALSE(mentions_warning(readelf.output())) << readelf.output();
    EXPECT_NE(readelf.result.out.bytes.find("R_X86_64_PLT32"), std::string::npos) << readelf.output();
    EXPECT_NE(readelf.result.out.bytes.find(".quarn.target"), std::string::npos) << readelf.output();

    const ToolRun readobj =
        run_tool("llvm-readobj", {"--sections", "--relocations", "--symbols", object}, "llvm");
    ASSERT_TRUE(readobj.started);
    EXPECT_TRUE(readobj.result.status.success()) << readobj.output();
    EXPECT_TRUE(readobj.result.err.bytes.empty()) << readobj.result.err.bytes;
    EXPECT_FALSE(mentions_warning(readobj.output())) << readobj.output();
    EXPECT_NE(readobj.result.out.bytes.find("R_X86_64_64 message 0x2"), std::string::npos)
        << readobj.output();
    std::filesystem::remove_all(dir);
}

TEST(Elf64Tools, LinkedByGnuLdAndLldAndRun) {
    const auto dir = quarn_test::fresh_temp_dir("elf64_link");
    write_file(dir / "program.o", write_elf(program_image()));
    const ToolRun as = run_tool("as", {"--64", "-o", (dir / "callee.o").string(),
                                       std::string(QUARN_SOURCE_DIR) + "/tests/data/native/elf64/callee.s"},
                                "binutils");
    ASSERT_TRUE(as.started && as.result.status.success()) << as.output();

    for (const auto& [linker, package] : {std::pair{"ld", "binutils"}, std::pair{"ld.lld", "lld"}}) {
        const std::string program = (dir / (std::string("program-") + linker)).string();
        // GNU ld may warn that the object lacks a .note.GNU-stack section.
        const ToolRun link = run_tool(linker, {"-o", program, (dir / "program.o").string(),
                                               (dir / "callee.o").string()},
                                      package);
        ASSERT_TRUE(link.started);
        ASSERT_TRUE(link.result.status.success()) << linker << ": " << link.output();
        quarn_support::ProcessSpec spec;
        spec.program = program;
        const auto run = quarn_support::run_process(spec);
        ASSERT_TRUE(run.has_value()) << linker;
        EXPECT_TRUE(run->status.exited) << linker << ": " << run->status.text();
        EXPECT_EQ(run->status.code, 42) << linker;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
