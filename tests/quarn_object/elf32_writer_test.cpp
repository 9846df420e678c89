/*
 * Checks the bytes, dump text and error messages that write_relocatable gives for images built by
 * hand. Two small images are pinned by file size and SHA-256, while other tests look at single
 * headers, symbol entries, relocations and offsets. The written bytes are decoded by the small
 * readers below, with headers_of as the base for lookups by section name, so the checks do not
 * depend on split_sections. Each test builds its own images and shares no state with the others.
 * The last test calls the byte and string-table functions directly at their limits.
 */
#include "quarn_object/elf32/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "elf32_test_images.hpp"
#include "support/sha256.hpp"

namespace {

using namespace quarn_test::elf32;

// Reads through at(), so a wrong offset throws and fails the test. Only the top byte needs the
// cast, as shifting it by 24 could overflow an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return bytes.at(offset) | bytes.at(offset + 1) << 8 | bytes.at(offset + 2) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}
// The iterators are not bounds-checked as at() is, so offset + size must stay within `bytes`.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

// The headers of a written file by name, read straight from its bytes.
struct WrittenHeader {
    // Counts the null section, so it is the same number that sh_link, sh_info and a symbol's
    // section field use.
    std::size_t index;
    SectionHeader header;
};
std::vector<std::pair<std::string, WrittenHeader>> headers_of(const std::vector<std::uint8_t>& file) {
    const std::uint32_t shoff = u32_at(file, 32);
    const std::uint16_t shnum = u16_at(file, 48);
    const std::uint16_t shstrndx = u16_at(file, 50);
    const auto header_at = [&](std::size_t i) {
        const std::size_t at = shoff + 40 * i;
        return SectionHeader{u32_at(file, at),      u32_at(file, at + 4),  u32_at(file, at + 8),
                             u32_at(file, at + 12), u32_at(file, at + 16), u32_at(file, at + 20),
                             u32_at(file, at + 24), u32_at(file, at + 28), u32_at(file, at + 32),
                             u32_at(file, at + 36)};
    };
    // Read first because each sh_name is an offset into this section's bytes.
    const SectionHeader names = header_at(shstrndx);
    std::vector<std::pair<std::string, WrittenHeader>> out;
    for (std::size_t i = 0; i < shnum; ++i) {
        const SectionHeader h = header_at(i);
        out.emplace_back(std::string(reinterpret_cast<const char*>(file.data() + names.sh_offset + h.sh_name)),
                         WrittenHeader{i, h});
    }
    return out;
}
// Since it returns a value it cannot use ASSERT; it records a failure and returns an empty header,
// so later checks on that header can fail as well.
WrittenHeader header_named(const std::vector<std::uint8_t>& file, std::string_view name) {
    for (const auto& [found, header] : headers_of(file)) {
        if (found == name) return header;
    }
    ADD_FAILURE() << "no section " << name;
    return {};
}

std::string sha256_of(const std::vector<std::uint8_t>& bytes) {
    return quarn_support::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The size adds up as follows: .text starts at 64 (52 rounded up to 16), two 11-byte metadata
// sections end at 86, .symtab takes 16 bytes from 88, .strtab 1, .shstrtab 83, ending at 188. Ten
// headers of 40 bytes make 588.
TEST(ObjectWriter, EmptyImageIsTheExact588ByteObject) {
    const auto written = write_relocatable(ObjectImage::empty());
    ASSERT_TRUE(written) << written.error().message;
    const auto& bytes = written->bytes;
    ASSERT_EQ(bytes.size(), 588u);
    EXPECT_EQ(sha256_of(bytes), "6db2425d3db373e93fb4767c04b750ef35e507d0475132893e9b298c8a89c1a4");
    EXPECT_EQ(u32_at(bytes, 32), 188u);
    EXPECT_EQ(u16_at(bytes, 48), 10u);
    EXPECT_EQ(u16_at(bytes, 50), 9u);
    EXPECT_EQ(slice(bytes, 52, 12), std::vector<std::uint8_t>(12, 0));
    const auto symtab = header_named(bytes, ".symtab");
    // 8 is the section number of .strtab. sh_info is the index of the first symbol that is not
    // local: 1, as only the null entry is there.
    EXPECT_EQ(symtab.header.sh_link, 8u);
    EXPECT_EQ(symtab.header.sh_info, 1u);
    std::vector<std::uint32_t> name_offsets;
    for (const auto& [name, header] : headers_of(bytes)) name_offsets.push_back(header.header.sh_name);
    // Each offset is the one before plus the name's length and its zero byte: ".text" at 1 puts
    // ".rodata" at 7, and that puts ".data" at 15.
    EXPECT_EQ(name_offsets, (std::vector<std::uint32_t>{0, 1, 7, 15, 21, 26, 44, 57, 65, 73}));
    EXPECT_EQ(written->dump,
              "ELF32 little-endian ET_REL EM_386\n"
              "section .text offset=0x00000040 size=0x0 align=16 type=1\n"
              "section .rodata offset=0x00000040 size=0x0 align=4 type=1\n"
              "section .data offset=0x00000040 size=0x0 align=4 type=1\n"
              "section .bss offset=0x00000040 size=0x0 align=4 type=8\n"
              "section .quarn.interrupts offset=0x00000040 size=0xb align=1 type=1\n"
              "section .quarn.entry offset=0x0000004b size=0xb align=1 type=1\n"
              "section .symtab offset=0x00000058 size=0x10 align=4 type=2\n"
              "section .strtab offset=0x00000068 size=0x1 align=1 type=3\n"
              "section .shstrtab offset=0x00000069 size=0x53 align=1 type=3\n");
}

// The 5 bytes of .text end at 69, so the next sections move to 72 and the metadata ends at 94.
// Then come .rel.text at 96, three symbols at 104, .strtab at 152 and .shstrtab at 160. It ends at
// 253, the headers start at 256, and 11 * 40 brings the file to 696.
TEST(ObjectWriter, CallExampleIsTheExact696ByteObject) {
    const ObjectImage image = call_example();
    const auto written = write_relocatable(image);
    ASSERT_TRUE(written) << written.error().message;
    const auto& bytes = written->bytes;
    ASSERT_EQ(bytes.size(), 696u);
    EXPECT_EQ(sha256_of(bytes), "86a62feae1a2f0efec7e91fc98093676e01d9abf6e00f852baab9d0d74230658");
    // The entries of .rel.text have no addend field, so the writer puts -4 into the bytes of the
    // call.
    EXPECT_EQ(slice(bytes, 64, 5), (std::vector<std::uint8_t>{0xE8, 0xFC, 0xFF, 0xFF, 0xFF}));
    // The second word is the file's symbol index times 256 plus the type: 1 * 256 + 2 gives 02 01
    // 00 00.
    EXPECT_EQ(slice(bytes, 96, 8), (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 1, 0, 0}));
    EXPECT_EQ(slice(bytes, 152, 8), (std::vector<std::uint8_t>{0x00, 0x66, 0x00, 0x6D, 0x61, 0x69, 0x6E, 0x00}));
    const auto rel = header_named(bytes, ".rel.text");
    // Link 8 is .symtab and info 1 is .text, the section being patched. The name starts at 57,
    // right after ".quarn.entry".
    EXPECT_EQ(rel.header, (SectionHeader{57, 9, 0, 0, 96, 8, 8, 1, 4, 8}));
    EXPECT_EQ(header_named(bytes, ".rodata").header.sh_offset, 72u);
    EXPECT_EQ(header_named(bytes, ".quarn.entry").header.sh_offset, 83u);
    EXPECT_EQ(header_named(bytes, ".shstrtab").header.sh_size, 93u);
    EXPECT_EQ(u32_at(bytes, 32), 256u);
    // "f" (st_name 1, FUNC GLOBAL, undefined), then "main" (st_name 3, size 5, in .text).
    EXPECT_EQ(slice(bytes, 120, 16), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0, 0, 0}));
    // 0x12 joins binding 1 (global) in the high four bits with type 2 (function) in the low four.
    // The last two bytes are the section number: 1 here, 0 for the undefined "f".
    EXPECT_EQ(slice(bytes, 136, 16), (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x12, 0, 1, 0}));
    const auto lines = lines_of(written->dump);
    // One title line, ten sections without the null one, two symbols and one relocation.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[7], "section .rel.text offset=0x00000060 size=0x8 align=4 type=9");
    // Symbols are printed in file order, but the id is the position in `image.symbols`, so "f"
    // comes first with id 1.
    EXPECT_EQ(lines[11], "symbol id=1 name=\"f\" binding=Global kind=Function definition=Undefined size=0");
    EXPECT_EQ(lines[12],
              "symbol id=0 name=\"main\" binding=Global kind=Function definition=Defined { section: Text, value: 0 } "
              "size=5");
    EXPECT_EQ(lines[13], "relocation .text+0x00000001 Pc32 symbol=1 addend=-4");
    EXPECT_EQ(image, call_example());  // the image is not changed
}

TEST(ObjectWriter, LocalsComeFirstAndRelocationsCarryFileIndices) {
    ObjectImage image = ObjectImage::empty();
    section_bytes(image, ObjectSection::Data) = std::vector<std::uint8_t>(8, 0xAA);
    image.symbols = {make_symbol("a", SymbolBinding::Global, SymbolKind::Object, Defined{ObjectSection::Data, 0}, 4),
                     make_symbol("b", SymbolBinding::Local, SymbolKind::Object, Defined{ObjectSection::Data, 4}, 4)};
    image.relocations = {{ObjectSection::Data, 4, RelocationKind::Abs32, 0, 0x01020304}};
    const auto written = write_relocatable(image);
    ASSERT_TRUE(written) << written.error().message;
    const auto& bytes = written->bytes;
    const auto symtab = header_named(bytes, ".symtab").header;
    const auto strtab = header_named(bytes, ".strtab").header;
    // The null entry and the local "b" come before the first global, so "a" has file index 2
    // although it is symbol 0 of the image.
    EXPECT_EQ(symtab.sh_info, 2u);
    EXPECT_EQ(bytes.at(strtab.sh_offset + u32_at(bytes, symtab.sh_offset + 16)), 'b');
    EXPECT_EQ(bytes.at(strtab.sh_offset + u32_at(bytes, symtab.sh_offset + 32)), 'a');
    EXPECT_EQ(bytes.at(symtab.sh_offset + 16 + 12), 0x01);  // local OBJECT
    EXPECT_EQ(bytes.at(symtab.sh_offset + 32 + 12), 0x11);  // global OBJECT
    // Only .data has relocations: one ".rel.data", patching section 3, after the metadata.
    std::vector<std::string> names;
    for (const auto& [name, header] : headers_of(bytes)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".rodata", ".data", ".bss", ".quarn.interrupts",
                                               ".quarn.entry", ".rel.data", ".symtab", ".strtab", ".shstrtab"}));
    const auto rel = header_named(bytes, ".rel.data").header;
    const auto entry = header_named(bytes, ".quarn.entry").header;
    EXPECT_EQ(rel.sh_info, 3u);
    EXPECT_EQ(rel.sh_offset % 4, 0u);
    EXPECT_GE(rel.sh_offset, entry.sh_offset + entry.sh_size);
    // The padding is the least that reaches a multiple of 4. Here the metadata ends at 94 and 94 %
    // 4 = 2, so it is 2 bytes; the outer % 4 turns a result of 4 into 0 when the end is already
    // aligned.
    EXPECT_EQ(rel.sh_offset - (entry.sh_offset + entry.sh_size), (4 - (entry.sh_offset + entry.sh_size) % 4) % 4);
    // Carries the file index 2 of "a" and type 1 for Abs32; the dump line checked below keeps the
    // image's index 0.
    EXPECT_EQ(u32_at(bytes, rel.sh_offset + 4), 2u * 256 + 1);
    const auto data = header_named(bytes, ".data").header;
    // The addend replaces the four 0xAA bytes it patches and leaves the other four as they were.
    EXPECT_EQ(slice(bytes, data.sh_offset, 8), (std::vector<std::uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 4, 3, 2, 1}));
    EXPECT_NE(written->dump.find("relocation .data+0x00000004 Abs32 symbol=0 addend=16909060\n"), std::string::npos);
}

TEST(ObjectWriter, PlacementRules) {
    // .rodata aligned after a 5-byte .text.
    ObjectImage aligned = ObjectImage::empty();
    section_bytes(aligned, ObjectSection::Text) = {0x90, 0x90, 0x90, 0x90, 0xC3};
    aligned.sections.at(ObjectSection::Rodata).alignment = 8;
    section_bytes(aligned, ObjectSection::Rodata) = {7};
    const auto aligned_bytes = write_relocatable(aligned).value().bytes;
    // 64 + 5 = 69, rounded up to a multiple of 8.
    EXPECT_EQ(header_named(aligned_bytes, ".rodata").header.sh_offset, 72u);

    // A .bss of 4096 takes no file bytes: only its own size field changes.
    ObjectImage big_bss = ObjectImage::empty();
    big_bss.sections.at(ObjectSection::Bss) = ObjectSectionData{Uninitialized{4096}, 4};
    const auto small = write_relocatable(ObjectImage::empty()).value().bytes;
    const auto big = write_relocatable(big_bss).value().bytes;
    ASSERT_EQ(big.size(), small.size());
    for (const auto& [name, header] : headers_of(big)) {
        EXPECT_EQ(header.header.sh_offset, header_named(small, name).header.sh_offset) << name;
    }
    EXPECT_EQ(header_named(big, ".bss").header.sh_size, 4096u);
    EXPECT_EQ(header_named(big, ".quarn.interrupts").header.sh_offset, header_named(big, ".bss").header.sh_offset);

    // A task marker adds ".quarn.tasks" as section 7 and moves ".symtab" to 8.
    ObjectImage tasks = ObjectImage::empty();
    // The name alone makes this a task marker; it is undefined and global, unlike the local,
    // defined markers in full_image.
    tasks.symbols = {make_symbol("__quarn_task:use:t", SymbolBinding::Global, SymbolKind::Object, Undefined{})};
    const auto task_bytes = write_relocatable(tasks).value().bytes;
    EXPECT_EQ(header_named(task_bytes, ".quarn.tasks").index, 7u);
    EXPECT_EQ(header_named(task_bytes, ".symtab").index, 8u);
    EXPECT_EQ(header_named(task_bytes, ".symtab").header.sh_link, 9u);

    // Equal names are stored twice, and an empty name gets its own zero byte.
    ObjectImage twins = ObjectImage::empty();
    twins.symbols = {make_symbol("x", SymbolBinding::Global, SymbolKind::Object, Undefined{}),
                     make_symbol("x", SymbolBinding::Global, SymbolKind::Object, Undefined{}),
                     make_symbol("", SymbolBinding::Local, SymbolKind::Section, Defined{ObjectSection::Text, 0})};
    const auto twin_bytes = write_relocatable(twins).value().bytes;
    const auto strtab = header_named(twin_bytes, ".strtab").header;
    // The local section symbol is moved ahead of the two globals. Byte 0 belongs to the null
    // entry, byte 1 is the empty name, and the two "x" names start at 2 and 4.
    EXPECT_EQ(slice(twin_bytes, strtab.sh_offset, strtab.sh_size), (std::vector<std::uint8_t>{0, 0, 'x', 0, 'x', 0}));
    EXPECT_EQ(u32_at(twin_bytes, header_named(twin_bytes, ".symtab").header.sh_offset + 16), 1u);
}

TEST(ObjectWriter, FullImageWritesSeventeenHeaders) {
    const auto written = write_relocatable(full_image());
    ASSERT_TRUE(written) << written.error().message;
    std::vector<std::string> names;
    for (const auto& [name, header] : headers_of(written->bytes)) names.push_back(name);
    // Relocation sections follow the order of the sections they patch, not that of
    // `image.relocations`, which starts with .data.
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".rodata", ".data", ".bss", ".quarn.interrupts",
                                               ".quarn.entry", ".quarn.tasks", ".quarn.profile", ".quarn.generics",
                                               ".quarn.drop", ".rel.text", ".rel.rodata", ".rel.data", ".symtab",
                                               ".strtab", ".shstrtab"}));
    EXPECT_EQ(header_named(written->bytes, ".rel.rodata").header.sh_link, 14u);
    EXPECT_EQ(header_named(written->bytes, ".rel.rodata").header.sh_info, 2u);
    const auto profile = header_named(written->bytes, ".quarn.profile").header;
    // The length 11 is needed because the literal contains zero bytes; without it the string would
    // end after eight characters. The marker's name and a newline follow this prefix.
    const std::string expected = std::string("QUARNPRO\x00\x01\x00", 11) + "__quarn_profile:user\n";
    EXPECT_EQ(slice(written->bytes, profile.sh_offset, profile.sh_size),
              std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST(ObjectWriter, FailuresOfTheImageAndOfTheFileSize) {
    struct Case {
        const char* what;
        ObjectImage image;
        DiagnosticCategory category;
        std::string message;
    };
    std::vector<Case> cases;
    {
        ObjectImage image = ObjectImage::empty();
        // Two times 8388608 is exactly the bound of 16777216, so the headers, tables and padding
        // are what push the file over it.
        section_bytes(image, ObjectSection::Text).assign(8388608, 0x90);
        section_bytes(image, ObjectSection::Rodata).assign(8388608, 0);
        // .text 64..8388672, .rodata ..16777280, metadata 22 bytes, .symtab 16, .strtab 1,
        // .shstrtab 83, then 10 headers: 16777404 + 400.
        cases.push_back({"above 16 MiB", std::move(image), DiagnosticCategory::Object,
                         "object size 16777804 exceeds bound 16777216"});
    }
    {
        ObjectImage image = ObjectImage::empty();
        image.sections.at(ObjectSection::Data).alignment = 3;
        cases.push_back({"shape", std::move(image), DiagnosticCategory::Object,
                         "invalid section alignment 3; expected power of two through 4096"});
    }
    {
        ObjectImage image = ObjectImage::empty();
        image.symbols = {make_symbol("__quarn_entry:legacy", SymbolBinding::Global, SymbolKind::Object, Undefined{}),
                         make_symbol("__quarn_entry:multiboot_v1", SymbolBinding::Global, SymbolKind::Object,
                                     Undefined{})};
        cases.push_back({"metadata", std::move(image), DiagnosticCategory::Object,
                         "object contains conflicting native entry metadata"});
    }
    {
        ObjectImage image = call_example();
        // This field covers bytes 0 to 3 and the call's relocation covers 1 to 4. The message
        // gives the offset of the later one, and the category differs from that of the other
        // cases.
        image.relocations.push_back({ObjectSection::Text, 0, RelocationKind::Abs32, 0, 0});
        cases.push_back({"overlap", std::move(image), DiagnosticCategory::InvalidRelocation,
                         "overlapping relocations in .text at 0x00000001"});
    }
    for (const Case& c : cases) {
        const auto written = write_relocatable(c.image);
        // ASSERT rather than EXPECT, because error() below may only be read when the write has
        // failed.
        ASSERT_FALSE(written) << c.what;
        EXPECT_EQ(written.error().category, c.category) << c.what;
        EXPECT_EQ(written.error().message, c.message) << c.what;
        EXPECT_FALSE(written.error().span.has_value());
    }
}

TEST(ObjectWriter, Helpers) {
    EXPECT_EQ(checked_usize_u32(0xFFFFFFFFull, "x").value(), 0xFFFFFFFFu);
    EXPECT_EQ(checked_usize_u32(0x100000000ull, "symbol index").error().message, "symbol index exceeds u32");
    // One byte more than 16 MiB.
    EXPECT_EQ(bounded_zeros(16777217, "object file").error().message, "object file exceeds object size bound");
    EXPECT_EQ(bounded_zeros(3, "x").value(), std::vector<std::uint8_t>(3, 0));
    std::vector<std::uint8_t> file(6, 0);
    // Offset 2 is the last one that fits, as 2 + 4 equals the size of 6; offset 3 fails below.
    EXPECT_TRUE(write_u32(file, 2, 0x04030201));
    EXPECT_EQ(file, (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(write_u32(file, 3, 0).error().message, "object byte write is out of bounds");
    EXPECT_EQ(write_u8(file, 6, 0).error().message, "object u8 write is out of bounds");
    // SIZE_MAX - 1 + 4 would wrap around to 2 and look like a valid end, so the overflow has its
    // own error.
    EXPECT_EQ(write_u32(file, SIZE_MAX - 1, 0).error().message, "object byte range overflow");
    std::vector<std::uint8_t> table;
    // The explicit length keeps the zero byte and the "b" after it in the view.
    EXPECT_EQ(extend_string_table(table, std::string_view("a\0b", 3)).error().message,
              "ELF strings cannot contain NUL bytes");
    const std::vector<std::string_view> texts = {"", "ab", "ab"};
    const auto built = build_string_table(texts).value();
    // The empty first text supplies the zero byte at 0. "ab" takes three bytes with its
    // terminator, and the second "ab" gets its own copy at 4.
    EXPECT_EQ(built.offsets, (std::vector<std::uint32_t>{0, 1, 4}));
    EXPECT_EQ(built.bytes, (std::vector<std::uint8_t>{0, 'a', 'b', 0, 'a', 'b', 0}));
    // Six more characters would reach 16777216 exactly, so it is the terminating zero byte that
    // goes over the bound.
    std::vector<std::uint8_t> nearly_full(16777210, 'x');
    EXPECT_EQ(extend_string_table(nearly_full, "abcdef").error().message, "string table exceeds object size bound");
    EXPECT_EQ(required_section({}, ObjectSection::Rodata).error().message, "missing required section .rodata");
}

}  // namespace
