// Real tools judge the inspection report: for an executable linked by `ld -m elf_i386` and for a
// kernel linked from a `quarn build` object (and that object itself) the symbol lines agree with `readelf -sW` and the call
// decodes to the target `objdump -d` shows; for objects of the toolchain's own writer the
// relocation lines agree with `readelf -rW`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../common/test_support.hpp"
#include "image_test_support.hpp"
#include "quarn_link/i686/driver.hpp"
#include "quarn_link/image/inspection.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace {

namespace inspection = quarn_native::inspection;
namespace object = quarn_native::object;
using quarn_test::image::run_tool;
using quarn_test::image::write_file;
using Bytes = std::vector<std::uint8_t>;

// Reads a whole file unchanged. A file that cannot be opened gives an empty vector rather than an
// error, which then shows up as a failure in whatever parses it.
Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the lines of one kind in their original order, without their newlines, so that they
// compare directly with a list built from a tool's output.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Assembles and links a small program, then holds the report against two tools that parse the same
// file: readelf for the symbols and objdump for the target of the call.
TEST(InspectionTools, LinkedExecutableAgreesWithReadelfAndObjdump) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_inspect_tools");
    {
        // The inner block closes the stream, so the source is fully written before the assembler
        // opens it.
        std::ofstream source(dir / "k.s");
        // With _start at 0x100010, cli takes one byte, the call five and hlt one, which puts
        // kernel_main at 0x100017. The .size directive gives readelf and the report a size other
        // than zero to agree on.
        source << ".globl _start, kernel_main\n"
                  ".text\n"
                  "_start:\n  cli\n  call kernel_main\n  hlt\n"
                  "kernel_main:\n  push %ebp\n  mov %esp, %ebp\n  pop %ebp\n  ret\n"
                  ".size kernel_main, .-kernel_main\n"
                  ".data\nvalue: .long 7\n";
    }
    const auto as = run_tool("as", {"--32", "-o", (dir / "k.o").string(), (dir / "k.s").string()}, "binutils");
    // The result may be empty, so it is tested before its exit status is read.
    ASSERT_TRUE(as);
    ASSERT_TRUE(as->status.success()) << as->err.bytes;
    // The text address is fixed here because the expected first line below names 00100010.
    const auto ld = run_tool("ld", {"-m", "elf_i386", "-Ttext", "0x100010", "-e", "_start", "-o",
                                    (dir / "k.elf").string(), (dir / "k.o").string()},
                             "binutils");
    ASSERT_TRUE(ld);
    ASSERT_TRUE(ld->status.success()) << ld->err.bytes;
    const Bytes file = read_bytes(dir / "k.elf");

    const auto report = inspection::inspect_elf(file, true, true, true);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // A match at position 0 means the report begins with this line.
    EXPECT_EQ(report->rfind("ELF32 EM_386 type=2 bytes=" + std::to_string(file.size()) + "\n", 0), 0u) << *report;

    // readelf: "   Num:    Value  Size Type    Bind   Vis      Ndx Name"
    const auto readelf = run_tool("readelf", {"-sW", (dir / "k.elf").string()}, "binutils");
    ASSERT_TRUE(readelf);
    ASSERT_TRUE(readelf->status.success()) << readelf->err.bytes;
    // The groups are number, value, size, section index and name. The space before the name is
    // optional so that symbols without one, such as entry 0, still match; headings and blank lines
    // do not match and are skipped.
    const std::regex row(R"(^\s*(\d+): ([0-9a-f]{8})\s+(\d+) \S+\s+\S+\s+\S+\s+(\S+) ?(.*)$)");
    std::vector<std::string> expected;
    std::istringstream rows(readelf->out.bytes);
    for (std::string line; std::getline(rows, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::string index = m[4];
        // readelf prints words for the reserved section indexes where the report prints numbers:
        // undefined is 0 and absolute is 0xFFF1, or 65521.
        if (index == "UND") index = "0";
        if (index == "ABS") index = "65521";
        char number[16];
        // readelf does not pad the number with zeros, the report pads it to four digits.
        std::snprintf(number, sizeof number, "%04d", std::stoi(m[1]));
        expected.push_back("SYMBOL " + std::string(number) + " value=0x" + std::string(m[2]) + " size=" +
                           std::string(m[3]) + " section=" + index + " " + std::string(m[5]));
    }
    // Two empty lists would compare equal, so this makes sure the pattern really matched readelf's
    // rows.
    ASSERT_GE(expected.size(), 4u) << readelf->out.bytes;
    // Compares the symbols as whole lines and in order, with nothing extra on either side.
    EXPECT_EQ(lines_starting(*report, "SYMBOL "), expected);
    EXPECT_NE(report->find("SYMBOL 0000 value=0x00000000 size=0 section=0 \n"), std::string::npos);

    const auto code = lines_starting(*report, "DISASM ");
    // The lines are indexed below, so a short list has to stop the test here.
    ASSERT_GE(code.size(), 3u) << *report;
    EXPECT_EQ(code[0], "DISASM 00100010 fa             cli");
    // The call: objdump names its absolute target; ours gives the displacement from the next byte.
    const std::regex call(R"(^DISASM ([0-9a-f]{8}) e8 [0-9a-f ]{11} call rel32 ([+-]\d+)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(code[1], m, call)) << code[1];
    // Both numbers are copied out now because m is filled again by the objdump search below.
    const long address = std::stol(m[1], nullptr, 16);
    const long displacement = std::stol(m[2]);
    const auto objdump = run_tool("objdump", {"-d", (dir / "k.elf").string()}, "binutils");
    ASSERT_TRUE(objdump);
    ASSERT_TRUE(objdump->status.success()) << objdump->err.bytes;
    // Takes the address of the call and the absolute target, and accepts only the call whose
    // target objdump labels kernel_main.
    const std::regex objdump_call(R"(\s*([0-9a-f]+):\s+e8 [0-9a-f ]+\s+call\s+([0-9a-f]+) <kernel_main>)");
    ASSERT_TRUE(std::regex_search(objdump->out.bytes, m, objdump_call)) << objdump->out.bytes;
    EXPECT_EQ(std::stol(m[1], nullptr, 16), address);
    // The displacement counts from the end of the five-byte call. With the source above, 0x100011
    // + 5 + 1 = 0x100017.
    EXPECT_EQ(std::stol(m[2], nullptr, 16), address + 5 + displacement);
    char target[16];
    // Brings the target to the eight-digit form of the report's addresses.
    std::snprintf(target, sizeof target, "%08lx", std::stoul(m[2], nullptr, 16));
    // The line at the target must be push ebp, the first instruction of kernel_main, so decoding
    // is still in step with the code after the call.
    EXPECT_NE(report->find("DISASM " + std::string(target) + " 55             push ebp\n"), std::string::npos) << *report;
}

// The "SYMBOL" lines readelf's symbol table calls for. readelf names a section symbol after its
// section, whatever its own name is, so for those only the part before the name is known.
struct ExpectedSymbol {
    std::string line;
    // When false, line stops after the space that follows the section index and is to be compared
    // as a prefix.
    bool name_known = true;
};

// Turns readelf's symbol table into the lines the report should have, in readelf's order. Without
// a readelf result the list is empty, which the caller has to rule out before comparing.
std::vector<ExpectedSymbol> readelf_symbol_lines(const std::string& path) {
    const auto readelf = run_tool("readelf", {"-sW", path}, "binutils");
    if (!readelf) return {};
    EXPECT_TRUE(readelf->status.success()) << readelf->err.bytes;
    // The symbol type is captured here as group 4, so the section index is group 5 and the name
    // group 6.
    const std::regex row(R"(^\s*(\d+): ([0-9a-f]{8})\s+(\d+) (\S+)\s+\S+\s+\S+\s+(\S+) ?(.*)$)");
    std::vector<ExpectedSymbol> lines;
    std::istringstream rows(readelf->out.bytes);
    for (std::string line; std::getline(rows, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::string index = m[5];
        if (index == "UND") index = "0";
        if (index == "ABS") index = "65521";
        char number[16];
        std::snprintf(number, sizeof number, "%04d", std::stoi(m[1]));
        // The linked image may hold section symbols, and for these the name column cannot be used.
        const bool section_symbol = m[4] == "SECTION";
        lines.push_back({"SYMBOL " + std::string(number) + " value=0x" + std::string(m[2]) + " size=" +
                             std::string(m[3]) + " section=" + index + " " + (section_symbol ? "" : std::string(m[6])),
                         !section_symbol});
    }
    return lines;
}

// Follows two programs through the compiler: one is linked and checked as an executable, the other
// is checked as an object because its call to ext has no definition to link against.
TEST(InspectionTools, KernelAndObjectFromQuarnBuild) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_inspect_build");
    {
        // Used in the second half only; ext stays undefined there and so produces the relocation
        // to look for.
        std::ofstream source(dir / "k.qrn");
        source << "extern \"C\" fn ext() -> u32\n"
                  "pub fn kernel_main() -> u32:\n"
                  "    native.io_out8(0xF4, 0x10)\n"
                  "    return ext()\n";
    }
    // The kernel: `quarn build --emit obj` of a kernel without the external call (which would not
    // link), linked by the i686 linker into a Multiboot kernel image.
    {
        std::ofstream source(dir / "plain.qrn");
        source << "pub fn kernel_main() -> u32:\n    native.io_out8(0xF4, 0x10)\n    return 0\n";
    }
    const auto plain = quarn_test::run_quarn({"build", "plain.qrn", "--target", "i686-quarn-none", "--emit", "obj",
                                              "-o", "plain.o"},
                                             {}, dir);
    ASSERT_TRUE(plain.status.success()) << plain.err.bytes;
    // The linker takes bytes with a name for each input, so the object is read into memory first.
    const std::vector<quarn_native::linker::LinkInput> inputs = {{"plain.o", read_bytes(dir / "plain.o")}};
    const auto kernel = quarn_native::linker::link_object_bytes(inputs);
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message;
    write_file(dir / "plain.elf", kernel->bytes);
    // Read back from disk so that the inspection and the tools work on the same file.
    const Bytes file = read_bytes(dir / "plain.elf");
    const auto report = inspection::inspect_elf(file, true, true, true);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // Checks only the start of the report: the header line followed directly by the null symbol.
    EXPECT_EQ(report->rfind("ELF32 EM_386 type=2 bytes=" + std::to_string(file.size()) + "\n" +
                                "SYMBOL 0000 value=0x00000000 size=0 section=0 \n",
                            0),
              0u)
        << *report;
    const auto expected_symbols = readelf_symbol_lines((dir / "plain.elf").string());
    // Catches both a missing readelf result and a pattern that matched no rows.
    ASSERT_FALSE(expected_symbols.empty());
    const auto symbols = lines_starting(*report, "SYMBOL ");
    // The loop uses one index for both lists, so unequal lengths must end the test first.
    ASSERT_EQ(symbols.size(), expected_symbols.size()) << *report;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (expected_symbols[i].name_known) {
            EXPECT_EQ(symbols[i], expected_symbols[i].line);
        } else {
            // For a section symbol only the part up to the name is compared.
            EXPECT_EQ(symbols[i].rfind(expected_symbols[i].line, 0), 0u) << symbols[i];
        }
    }

    const auto code = lines_starting(*report, "DISASM ");
    ASSERT_GE(code.size(), 2u) << *report;
    EXPECT_EQ(code[0], "DISASM 00100010 fa             cli");
    // The decoder has no row for 0xBC and steps over that one byte, so what follows may be split
    // differently from objdump's listing. The call is therefore looked up by its address below,
    // not by its place in the list.
    EXPECT_EQ(code[1], "DISASM 00100011 bc             db 0xbc");
    // The stub's call of kernel_main, as objdump shows it.
    const auto objdump = run_tool("objdump", {"-d", (dir / "plain.elf").string()}, "binutils");
    ASSERT_TRUE(objdump);
    std::smatch m;
    const std::regex objdump_call(R"(\s*([0-9a-f]+):\s+e8 [0-9a-f ]+\s+call\s+([0-9a-f]+) <kernel_main>)");
    ASSERT_TRUE(std::regex_search(objdump->out.bytes, m, objdump_call)) << objdump->out.bytes;
    // m points into objdump's output and is used again later, so the addresses are converted at
    // once.
    const long call = std::stol(m[1], nullptr, 16);
    const long target = std::stol(m[2], nullptr, 16);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "DISASM %08lx e8 ", call);
    // Finds the line with the call's address and its opcode e8; failing to find one means that the
    // decoder did not start an instruction there.
    const auto line = std::find_if(code.begin(), code.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(line, code.end()) << *report;
    // Measured from the end of the five-byte call: a call at 0x100020 to 0x100030 would give
    // 0x100030 - 0x100025 = 11.
    const long displacement = target - (call + 5);
    // The report writes the sign of a positive number and std::to_string does not, so a plus is
    // added, for zero as well.
    EXPECT_EQ(line->substr(line->find(" call rel32 ")), std::string(" call rel32 ") + (displacement >= 0 ? "+" : "") +
                                                            std::to_string(displacement));

    // The object: symbols in the reader's order, relocations as readelf lists them.
    const auto obj = quarn_test::run_quarn({"build", "k.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o",
                                            "k.o"},
                                           {}, dir);
    ASSERT_TRUE(obj.status.success()) << obj.err.bytes;
    const Bytes object_file = read_bytes(dir / "k.o");
    // Disassembly is left off; this half is about symbols and relocations.
    const auto object_report = inspection::inspect_elf(object_file, true, true, false);
    ASSERT_TRUE(object_report.has_value()) << object_report.error().message;
    // The symbol number and the size are left open, since they depend on the reader's order and on
    // the code the compiler generates. The newlines at both ends make the pattern cover a whole
    // line.
    EXPECT_TRUE(std::regex_search(*object_report, std::regex(R"(\nSYMBOL \d{4} Global Function kernel_main size=\d+ Text\+0x00000000\n)")))
        << *object_report;
    EXPECT_TRUE(std::regex_search(*object_report, std::regex(R"(\nSYMBOL \d{4} Global Function ext size=0 UND\n)")))
        << *object_report;
    const auto readelf = run_tool("readelf", {"-rW", (dir / "k.o").string()}, "binutils");
    ASSERT_TRUE(readelf);
    // Matches only the two relocation types the report names Pc32 and Abs32. The info column is
    // skipped, as the type and the symbol name beside it say the same.
    const std::regex entry(R"(^([0-9a-f]{8})\s+[0-9a-f]{8}\s+R_386_(PC32|32)\s+[0-9a-f]{8}\s+(\S+)$)");
    std::vector<std::string> expected;
    std::istringstream rows(readelf->out.bytes);
    for (std::string row; std::getline(rows, row);) {
        if (std::regex_match(row, m, entry)) {
            // Text is written in directly because this pattern does not see which section a row
            // belongs to; it holds while the compiler's object has relocations for its code only.
            expected.push_back("Text+0x" + std::string(m[1]) + (m[2] == "PC32" ? " Pc32 " : " Abs32 ") + std::string(m[3]));
        }
    }
    std::vector<std::string> relocations;
    // Drops the addend from the comparison, because readelf has no addend column for REL entries.
    const std::regex ours(R"(^RELOCATION (\w+\+0x[0-9a-f]{8}) (\w+) addend=-?\d+ (\S+)$)");
    for (const auto& row : lines_starting(*object_report, "RELOCATION ")) {
        if (std::regex_match(row, m, ours)) relocations.push_back(std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]));
    }
    // Keeps the comparison below from passing on two empty lists.
    EXPECT_FALSE(expected.empty()) << readelf->out.bytes;
    EXPECT_EQ(relocations, expected) << *object_report << readelf->out.bytes;
    // The addend left out above is checked here for the external call: -4, the distance from the
    // operand to the next instruction.
    EXPECT_NE(object_report->find(" Pc32 addend=-4 ext\n"), std::string::npos) << *object_report;
}

// Uses an image with relocations in two sections, so both the section name and the order across
// sections are compared with readelf.
TEST(InspectionTools, ObjectRelocationsAgreeWithReadelf) {
    object::ObjectImage image = object::ObjectImage::empty();
    // Thirteen bytes, the size given to kernel_main. The calls start at 1 and 6, so their
    // operands, and the relocations, are at 2 and 7.
    image.sections[object::ObjectSection::Text].payload =
        object::FileBytes{{0x55, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0x5D, 0xC3}};
    // Two words, with only the second relocated, so its offset of 4 cannot be mistaken for a
    // default.
    image.sections[object::ObjectSection::Data].payload = object::FileBytes{{0, 0, 0, 0, 0, 0, 0, 0}};
    image.symbols = {{"kernel_main", object::Defined{object::ObjectSection::Text, 0}, 13,
                      object::SymbolBinding::Global, object::SymbolKind::Function},
                     {"ext_a", object::Undefined{}, 0, object::SymbolBinding::Global, object::SymbolKind::Function},
                     {"ext_b", object::Undefined{}, 0, object::SymbolBinding::Global, object::SymbolKind::Function}};
    // The fourth field is the position in the symbol list above: ext_a is 1, ext_b is 2 and
    // kernel_main is 0.
    image.relocations = {{object::ObjectSection::Text, 2, object::RelocationKind::Pc32, 1, -4},
                         {object::ObjectSection::Text, 7, object::RelocationKind::Pc32, 2, -4},
                         {object::ObjectSection::Data, 4, object::RelocationKind::Abs32, 0, 0}};
    const auto written = object::write_relocatable(image);
    ASSERT_TRUE(written.has_value());
    const auto dir = quarn_test::fresh_temp_dir("quarn_inspect_object");
    const auto path = write_file(dir / "k.o", written->bytes);

    const auto report = inspection::inspect_elf(written->bytes, true, true, false);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    const auto relocations = lines_starting(*report, "RELOCATION ");

    const auto readelf = run_tool("readelf", {"-rW", path.string()}, "binutils");
    ASSERT_TRUE(readelf);
    ASSERT_TRUE(readelf->status.success()) << readelf->err.bytes;
    // "Relocation section '.rel.text' at offset 0x… contains 2 entries:", then
    // "00000002  00000502 R_386_PC32             00000000   ext_a"
    const std::regex section_line(R"(^Relocation section '\.rel\.(\w+)')");
    const std::regex entry(R"(^([0-9a-f]{8})\s+[0-9a-f]{8}\s+R_386_(PC32|32)\s+[0-9a-f]{8}\s+(\S+)$)");
    std::vector<std::string> expected;
    // Rows do not name their section, so the one from the last heading is remembered and applies
    // until the next heading.
    std::string section;
    std::istringstream rows(readelf->out.bytes);
    for (std::string line; std::getline(rows, line);) {
        std::smatch m;
        if (std::regex_search(line, m, section_line)) {
            section = m[1];
            // Turns text into Text, the spelling of the report. The cast to unsigned char is
            // needed because toupper is undefined for negative values.
            section[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(section[0])));
        } else if (std::regex_match(line, m, entry)) {
            const bool pc = m[2] == "PC32";
            // The addends come from the image above, since readelf shows none: -4 for both calls
            // and 0 for the data word. Changing them there means changing them here.
            expected.push_back("RELOCATION " + section + "+0x" + std::string(m[1]) + (pc ? " Pc32 addend=-4 " : " Abs32 addend=0 ") +
                               std::string(m[3]));
        }
    }
    EXPECT_EQ(relocations, expected) << readelf->out.bytes;
    // Three relocations went in, so this also rules out a match between two lists that are both
    // too short.
    EXPECT_EQ(relocations.size(), 3u);

    // Symbols in the reader's order: entry k of readelf's table is SYMBOL k - 1.
    const auto read = object::parse_relocatable(written->bytes);
    ASSERT_TRUE(read.has_value());
    const auto symbols = lines_starting(*report, "SYMBOL ");
    // Stops the test before the loop could index past the shorter list.
    ASSERT_EQ(symbols.size(), read->symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // The space before the name and the size after it make the match cover the full name, not
        // a part of a longer one.
        EXPECT_NE(symbols[i].find(" " + read->symbols[i].name + " size="), std::string::npos) << symbols[i];
    }
    EXPECT_NE(report->find(" Global Function kernel_main size=13 Text+0x00000000\n"), std::string::npos) << *report;
    EXPECT_NE(report->find(" Global Function ext_a size=0 UND\n"), std::string::npos) << *report;
}

}  // namespace
