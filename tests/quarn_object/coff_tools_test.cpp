// The real tools judge a writer-made COFF object: llvm-readobj and the MinGW objdump read it, and
// lld-link links it with an object from llvm-mc so that its call reaches f and its 64-bit data
// word holds f's address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>

#include "object64_support.hpp"
#include "tests/common/test_support.hpp"

namespace {

using namespace object64_test;

// start calls f and returns; .data holds f's address.
ObjectImage program_image() {
    // The call's displacement field begins at byte 1, after the E8 opcode, and the processor
    // counts from the end of that four-byte field. The addend of -4 makes up the difference: field
    // at 1, next instruction at 5. The eight zero bytes of .data leave room for a full 64-bit
    // address, and f stays undefined so that the linker has to take it from another object.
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
    // Leaving off the first letter matches both "warning" and "Warning", and likewise "error" and
    // "Error". Words wholly in capitals do not match.
    return text.find("arning") != std::string::npos || text.find("rror") != std::string::npos;
}

// The blank-separated words of each line of a tool's output.
std::vector<std::vector<std::string>> lines_of_words(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        // Extraction skips runs of blanks and tabs, so indentation and column padding vanish. A
        // blank line still gives a row, an empty one, so callers check the size before they index.
        for (std::string word; words >> word;) row.push_back(word);
        out.push_back(std::move(row));
    }
    return out;
}

// The first line whose leading words are `prefix`.
std::optional<std::vector<std::string>> line_starting(const std::string& text,
                                                      const std::vector<std::string>& prefix) {
    for (auto& words : lines_of_words(text))
        if (words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin()))
            return words;
    return std::nullopt;
}

// The Rva+Base column of `symbol` in an lld-link map.
std::optional<std::uint64_t> map_address(const std::string& map, const std::string& symbol) {
    std::istringstream lines(map);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string section, name, address;
        // The name must match in full, so "f" does not pick up a longer symbol containing that
        // letter. Asking for 16 digits passes over rows whose third word is not a full 64-bit
        // address.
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
    // An exit status of zero does not rule out complaints, so the error stream must be empty as
    // well.
    EXPECT_TRUE(readobj.result.err.bytes.empty()) << readobj.result.err.bytes;
    EXPECT_FALSE(mentions_warning(readobj.output())) << readobj.output();
    // The image's PLT32 relocation has to come out as COFF's own 32-bit relative type, still
    // naming f.
    EXPECT_NE(readobj.result.out.bytes.find("IMAGE_REL_AMD64_REL32 f"), std::string::npos) << readobj.output();
    EXPECT_NE(readobj.result.out.bytes.find("Name: .quarn.target"), std::string::npos) << readobj.output();

    const ToolRun objdump =
        run_tool("x86_64-w64-mingw32-objdump", {"-x", "-dr", object}, "binutils-mingw-w64-x86-64");
    ASSERT_TRUE(objdump.started);
    EXPECT_TRUE(objdump.result.status.success()) << objdump.output();
    EXPECT_TRUE(objdump.result.err.bytes.empty()) << objdump.result.err.bytes;
    // "   0:\te8 00 00 00 00  \tcall   5 <start+0x5>", then "\t\t\t1: IMAGE_REL_AMD64_REL32\tf".
    const auto call = line_starting(objdump.result.out.bytes, {"0:", "e8", "00", "00", "00", "00", "call", "5"});
    // With the displacement still zero, the call's target is the next instruction, which is why
    // the last word expected is 5.
    EXPECT_TRUE(call.has_value()) << objdump.output();
    const auto relocation = line_starting(objdump.result.out.bytes, {"1:", "IMAGE_REL_AMD64_REL32", "f"});
    // Exactly three words means nothing follows the symbol, and an addend printed against the
    // name, as in "f+0x4", would not equal "f".
    EXPECT_TRUE(relocation.has_value() && relocation->size() == 3) << objdump.output();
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
    // The object, map and output names are relative to dir, which is passed as the last argument.
    // Without default libraries, f can only come from callee.obj.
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
    // "140001000: e8 0b 00 00 00  callq 0x140001010 <.text+0x10>"
    std::ostringstream address;
    // The disassembler prints addresses as bare lower-case hex with a colon attached, and this
    // builds the same word. The call is the first instruction of start, so the address of start is
    // also that of the call.
    address << std::hex << *start << ':';
    const auto call = line_starting(disassembly.result.out.bytes, {address.str(), "e8"});
    // Word 0 is the address, words 1 to 5 are the instruction bytes, word 6 is the mnemonic and
    // word 7 the target, so eight words are needed before indexing.
    ASSERT_TRUE(call.has_value() && call->size() >= 8) << disassembly.output();
    EXPECT_TRUE((*call)[6] == "call" || (*call)[6] == "callq") << disassembly.output();
    ASSERT_TRUE((*call)[7].starts_with("0x")) << disassembly.output();
    // In the sample line the call ends at 0x140001005, and adding the displacement 0xb gives
    // 0x140001010, which must be the map's address for f.
    EXPECT_EQ(std::stoull((*call)[7], nullptr, 16), *f) << disassembly.output();

    const ToolRun data = run_tool("llvm-objdump", {"-s", "-j", ".data", (dir / "t.exe").string()}, "llvm");
    ASSERT_TRUE(data.started && data.result.status.success()) << data.output();
    // " 140002000 10100040 01000000 ...": the first eight bytes, little-endian.
    std::optional<std::uint64_t> word;
    for (const auto& words : lines_of_words(data.result.out.bytes)) {
        // A dump row has an address and then groups of eight digits. This passes over headings and
        // blank lines, and guards the indexing below.
        if (words.size() < 3 || words[1].size() != 8 || words[2].size() != 8) continue;
        const std::string hex_bytes = words[1] + words[2];
        // Eight-letter words would pass the length test, and std::stoull throws when it finds no
        // digits to convert.
        if (!std::ranges::all_of(hex_bytes, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            continue;
        std::uint64_t value = 0;
        // Starting from the last byte puts the most significant one on top: "10100040" and
        // "01000000" become 0x140001010.
        for (int i = 7; i >= 0; --i) value = (value << 8) | std::stoull(hex_bytes.substr(2 * i, 2), nullptr, 16);
        word = value;
        break;
    }
    ASSERT_TRUE(word.has_value()) << data.output();
    // Both sides are absolute addresses: the map column includes the image base, and the 64-bit
    // relocation stores the full address with an addend of 0.
    EXPECT_EQ(*word, *f);
    std::filesystem::remove_all(dir);
}

}  // namespace
