// The real tools judge a writer-made COFF object: llvm-readobj and the MinGW objdump read it, and
// lld-link links it with an object from llvm-mc so that its call reaches f and its 64-bit data
// word holds f's address.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "object64_support.hpp"
#include "tests/common/test_support.hpp"

namespace {

using namespace object64_test;

// start calls f and returns; .data holds f's address.
ObjectImage program_image() {
    return ImageBuilder("x86_64-quarn-windows")
        .bytes(Section::Text, {
                                  0xE8, 0x00, 0x00, 0x00, 0x00,  // call f
                                  0xC3,                          // ret
                              })
        .zeros(Section::Data, 8)
        .defined("start", Section::Text, 0)
        .undefined("f")
        .relocation(Section::Text, 1, "f", RelocationKind::R_X86_64_PLT32, -4)
        .relocation(Section::Data, 0, "f", RelocationKind::R_X86_64_64, 0)
        .image;
}

bool mentions_warning(const std::string& text) {
    return text.find("arning") != std::string::npos || text.find("rror") != std::string::npos;
}

// The Rva+Base column of `symbol` in an lld-link map.
std::optional<std::uint64_t> map_address(const std::string& map, const std::string& symbol) {
    std::istringstream lines(map);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string section, name, address;
        if (words >> section >> name >> address && name == symbol && address.size() == 16)
            return std::stoull(address, nullptr, 16);
    }
    return std::nullopt;
}

TEST(CoffTools, ReadersAcceptTheObject) {
    const auto dir = quarn_test::fresh_temp_dir("coff_tools");
    write_file(dir / "program.obj", write_coff(program_image()));
    const std::string object = (dir / "program.obj").string();

    const ToolRun readobj = run_tool(
        "llvm-readobj", {"--file-headers", "--sections", "--relocations", "--symbols", object}, "llvm");
    ASSERT_TRUE(readobj.started);
    EXPECT_TRUE(readobj.result.status.success()) << readobj.output();
    EXPECT_TRUE(readobj.result.err.bytes.empty()) << readobj.result.err.bytes;
    EXPECT_FALSE(mentions_warning(readobj.output())) << readobj.output();
    EXPECT_NE(readobj.result.out.bytes.find("IMAGE_REL_AMD64_REL32 f"), std::string::npos) << readobj.output();
    EXPECT_NE(readobj.result.out.bytes.find("Name: .quarn.target"), std::string::npos) << readobj.output();

    const ToolRun objdump =
        run_tool("x86_64-w64-mingw32-objdump", {"-x", "-dr", object}, "binutils-mingw-w64-x86-64");
    ASSERT_TRUE(objdump.started);
    EXPECT_TRUE(objdump.result.status.success()) << objdump.output();
    EXPECT_TRUE(objdump.result.err.bytes.empty()) << objdump.result.err.bytes;
    EXPECT_TRUE(std::regex_search(objdump.result.out.bytes, std::regex(R"(call\s+5 )"))) << objdump.output();
    EXPECT_TRUE(std::regex_search(objdump.result.out.bytes, std::regex(R"(1: IMAGE_REL_AMD64_REL32\s+f\n)")))
        << objdump.output();
    std::filesystem::remove_all(dir);
}

TEST(CoffTools, LinkedByLldLink) {
    const auto dir = quarn_test::fresh_temp_dir("coff_link");
    write_file(dir / "program.obj", write_coff(program_image()));
    const ToolRun mc = run_tool("llvm-mc", {"-filetype=obj", "-triple", "x86_64-pc-windows-msvc", "-o",
                                            (dir / "callee.obj").string(),
                                            std::string(QUARN_SOURCE_DIR) + "/tests/data/native/coff/callee.s"},
                                "llvm");
    ASSERT_TRUE(mc.started && mc.result.status.success()) << mc.output();
    const ToolRun link = run_tool("lld-link", {"/entry:start", "/subsystem:console", "/nodefaultlib",
                                               "/map:t.map", "/out:t.exe", "program.obj", "callee.obj"},
                                  "lld", dir);
    ASSERT_TRUE(link.started);
    ASSERT_TRUE(link.result.status.success()) << link.output();

    const std::string map = quarn_test::read_fixture(dir / "t.map");
    const auto start = map_address(map, "start");
    const auto f = map_address(map, "f");
    ASSERT_TRUE(start && f) << map;

    const ToolRun disassembly = run_tool("llvm-objdump", {"-d", (dir / "t.exe").string()}, "llvm");
    ASSERT_TRUE(disassembly.started && disassembly.result.status.success()) << disassembly.output();
    std::smatch call;
    const std::string& text = disassembly.result.out.bytes;
    std::ostringstream at;
    at << std::hex << *start << R"(:\s+e8( [0-9a-f]{2}){4}\s+callq?\s+0x([0-9a-f]+))";
    ASSERT_TRUE(std::regex_search(text, call, std::regex(at.str()))) << text;
    EXPECT_EQ(std::stoull(call[2].str(), nullptr, 16), *f) << text;

    const ToolRun data = run_tool("llvm-objdump", {"-s", "-j", ".data", (dir / "t.exe").string()}, "llvm");
    ASSERT_TRUE(data.started && data.result.status.success()) << data.output();
    // " 140002000 10100040 01000000 ...": the first eight bytes, little-endian.
    std::smatch words;
    ASSERT_TRUE(std::regex_search(data.result.out.bytes, words,
                                  std::regex(R"(\n [0-9a-f]+ ([0-9a-f]{8}) ([0-9a-f]{8}))")))
        << data.output();
    const std::string hex_bytes = words[1].str() + words[2].str();
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | std::stoull(hex_bytes.substr(2 * i, 2), nullptr, 16);
    EXPECT_EQ(word, *f);
    std::filesystem::remove_all(dir);
}

}  // namespace
