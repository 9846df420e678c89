// The PE32+ console image: the RVA plan, the import block and its COFF object, the entry stub,
// the header fields the writer puts down, its refusals, and the header check.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image_test_support.hpp"
#include "quarn_link/image/pe64.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_object/coff/coff64.hpp"

namespace {

namespace pe64 = quarn_native::pe64;
namespace object64 = quarn_native::object64;
using quarn_test::image::le;
using Bytes = std::vector<std::uint8_t>;

// The image base. An absolute address is B plus an RVA: the stub at RVA 0x1000 is at 0x140001000.
constexpr std::uint64_t B = 0x140000000;

// Parsed on first use and kept in a static, so the returned reference stays valid for the rest of
// the run.
const quarn_native::target::TargetSpec& windows() {
    static const auto spec = *quarn_native::target::parse_target("x86_64-quarn-windows");
    return spec;
}

// Sections as a link at `layout` gives them: the import block first in rodata, entry at the text.
quarn_native::linker64::LinkedSections linked(const pe64::PeLayout& layout, Bytes text, Bytes rodata_tail,
                                             Bytes data, std::uint64_t bss) {
    quarn_native::linker64::LinkedSections out;
    out.text = std::move(text);
    // The import block holds RVAs, so it must be built for the very rodata_rva that is later
    // passed to the writer, which refuses a block made for another one. Callers that want more
    // rodata add it behind the block through rodata_tail.
    out.rodata = pe64::imports(layout.rodata_rva).value().bytes;
    out.rodata.insert(out.rodata.end(), rodata_tail.begin(), rodata_tail.end());
    out.data = std::move(data);
    out.bss_size = bss;
    out.target = windows();
    out.entry = B + layout.text_rva;
    return out;
}

// Stops at a NUL or at the end of the buffer, so an unterminated name or an offset past the end
// does not read out of bounds.
std::string cstring(const Bytes& bytes, std::size_t at) {
    std::string out;
    while (at < bytes.size() && bytes[at] != 0) out += static_cast<char>(bytes[at++]);
    return out;
}

TEST(Pe64Layout, PlanFollowsTheLinkedLengths) {
    struct Row {
        std::uint64_t text, rodata, data;
        pe64::PeLayout expected;
    };
    // Each start is the previous start plus its length, rounded up to a 0x1000 page, but not below
    // the defaults 0x10000, 0x20000 and 0x30000. For text of 0xE001 bytes, 0x2000 + 0xE001 =
    // 0x10001, which rounds to 0x11000. One byte less ends exactly at 0x10000 and moves nothing.
    // The last row reaches the highest page a u32 can hold, and the empty sections after it stay
    // there.
    const Row rows[] = {
        {0, 0, 0, {0x2000, 0x10000, 0x20000, 0x30000}},
        {0xE000, 0x10000, 0x10000, {0x2000, 0x10000, 0x20000, 0x30000}},
        {0xE001, 0, 0, {0x2000, 0x11000, 0x20000, 0x30000}},
        {0xE001, 0xF001, 0, {0x2000, 0x11000, 0x21000, 0x30000}},
        {0x100, 0x10001, 0x10000, {0x2000, 0x10000, 0x21000, 0x31000}},
        {0xFFFFD000, 0, 0, {0x2000, 0xFFFFF000, 0xFFFFF000, 0xFFFFF000}},
    };
    for (const Row& row : rows) {
        const auto layout = pe64::layout_for_lengths(row.text, row.rodata, row.data);
        ASSERT_TRUE(layout) << row.text << ": " << layout.error();
        EXPECT_EQ(*layout, row.expected) << pe64::debug_text(*layout);
    }
    // layout_for takes the lengths from the sections themselves, so text of 0xE001 bytes must give
    // the same plan as the third row.
    quarn_native::linker64::LinkedSections sections;
    sections.text.resize(0xE001);
    EXPECT_EQ(pe64::layout_for(sections).value(), (pe64::PeLayout{0x2000, 0x11000, 0x20000, 0x30000}));
}

TEST(Pe64Layout, SumsPastTheLastPageFail) {
    // The failing sum moves from text to rodata to data. 0x2000 + 0xFFFFD001 = 0xFFFFF001 still
    // fits in 32 bits, but rounding it up to a page gives 0x100000000. The rows with the largest
    // u64 would wrap to a small number if the addition itself were not checked.
    const std::uint64_t rows[][3] = {
        {0xFFFFD001, 0, 0},
        {0xFFFFFFFFFFFFFFFF, 0, 0},
        {0xFFFFD000, 1, 0},
        {0, 0xFFFFFFFFFFFFFFFF, 0},
        {0, 0xFFFEF001, 0},
        {0, 0xFFFEF000 - 0x10000, 0x10001},
        {0, 0, 0xFFFFFFFFFFFFFFFF},
    };
    for (const auto& row : rows) {
        const auto layout = pe64::layout_for_lengths(row[0], row[1], row[2]);
        ASSERT_FALSE(layout) << row[0] << " " << row[1] << " " << row[2];
        EXPECT_EQ(layout.error(), "E_PE_RANGE: u32 overflow");
    }
    // The largest rodata that fits: 0x10000 + 0xFFFEF000 = 0xFFFFF000, already on a page boundary.
    EXPECT_TRUE(pe64::layout_for_lengths(0, 0xFFFEF000, 0));
}

TEST(Pe64Layout, DebugText) {
    // The numbers are printed in decimal. The same text ends the E_PE_TARGET message, so a change
    // of format shows up in that test as well.
    EXPECT_EQ(pe64::debug_text(pe64::kProvisionalLayout),
              "PeLayout { text_rva: 8192, rodata_rva: 65536, data_rva: 131072, bss_rva: 196608 }");
}

TEST(Pe64Imports, BlockAtAnRva) {
    constexpr std::uint32_t A = 0x10000;
    const auto block = pe64::imports(A);
    ASSERT_TRUE(block) << block.error();
    const Bytes& b = block->bytes;
    // The parts add up as 40 bytes for two descriptors, 72 for the lookup table, 72 for the
    // address table, then the hint and name entries from 184 and the DLL name from 308, which
    // takes 13 bytes with its NUL.
    ASSERT_EQ(b.size(), 321u);
    EXPECT_EQ(block->rva, A);
    EXPECT_EQ(block->iat_rva, A + 112);
    // Descriptor, then a zero descriptor.
    EXPECT_EQ(le(b, 0, 4), A + 40);
    EXPECT_EQ(le(b, 4, 4), 0u);
    EXPECT_EQ(le(b, 8, 4), 0u);
    // The descriptor names the DLL and the address table by RVA, not by offset in the block, which
    // is why A is added.
    EXPECT_EQ(le(b, 12, 4), A + 308);
    EXPECT_EQ(le(b, 16, 4), A + 112);
    for (std::size_t i = 20; i < 40; ++i) EXPECT_EQ(b[i], 0) << i;
    // Offsets of the hint and name entries, each of them even. The first takes 2 bytes of hint, 11
    // for ExitProcess and a NUL, so the second starts at 184 + 14 = 198.
    const std::uint32_t entries[] = {184, 198, 214, 226, 238, 252, 268, 282};
    const auto names = pe64::imported_functions();
    for (std::size_t i = 0; i < 8; ++i) {
        // The lookup table at 40 and the address table at 112 hold the same values in the file. On
        // loading, Windows overwrites the address table with the real function addresses, and code
        // calls through those slots.
        EXPECT_EQ(le(b, 40 + 8 * i, 8), A + entries[i]) << i;
        EXPECT_EQ(le(b, 112 + 8 * i, 8), A + entries[i]) << i;
        EXPECT_EQ(le(b, entries[i], 2), 0u) << "hint " << i;
        EXPECT_EQ(cstring(b, entries[i] + 2), names[i]);
        // Symbol values are offsets within the block, not RVAs, because the import object defines
        // them relative to its rodata section.
        EXPECT_EQ(block->symbols.at("__imp_" + std::string(names[i])), 112 + 8 * i);
    }
    // Eight entries of 8 bytes take 64, and a zero ninth entry ends each table. That makes 72
    // bytes per table, the size the header gives for the address table.
    EXPECT_EQ(le(b, 40 + 64, 8), 0u);
    EXPECT_EQ(le(b, 112 + 64, 8), 0u);
    EXPECT_EQ(cstring(b, 308), "KERNEL32.dll");
    EXPECT_EQ(b[320], 0);
    EXPECT_EQ(block->symbols.size(), 8u);
    EXPECT_EQ(block->symbols.at("__imp_ExitProcess"), 112u);
    EXPECT_EQ(block->symbols.at("__imp_QueryPerformanceCounter"), 168u);

    // Another RVA moves every RVA field by the difference and nothing else.
    const auto moved = pe64::imports(A + 0x1000).value();
    std::size_t differing = 0;
    for (std::size_t i = 0; i < b.size(); ++i) differing += b[i] != moved.bytes[i];
    // The two RVAs differ only in bit 12, and the offsets below 321 cause no carry, so exactly one
    // byte changes per field: three fields in the descriptor and eight entries in each of the two
    // tables.
    EXPECT_EQ(differing, 3u + 16u) << "one byte of each RVA field";
    EXPECT_EQ(pe64::imports(0xFFFFFFFF).error(), "E_PE_RANGE: u32 overflow");
}

TEST(Pe64Imports, ObjectCarriesTheBlockThroughCoff) {
    const auto input = pe64::import_object_at(0x11000);
    ASSERT_TRUE(input) << input.error();
    // The length is passed because a plain C string would end at the leading NUL. With that NUL
    // the name sorts ahead of ordinary object names, and the linker orders inputs by name, so the
    // block comes first in rodata.
    EXPECT_EQ(input->name, std::string("\0__quarn_imports.obj", 20));
    const auto image = quarn_native::coff64::parse_object(input->bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->target, windows());
    EXPECT_FALSE(image->entry);
    // The RVAs are already written into the bytes for 0x11000, so there is nothing left to
    // relocate, and the object is only right when rodata really starts there.
    EXPECT_TRUE(image->relocations.empty());
    const auto& rodata = image->sections.at(object64::Section::Rodata);
    EXPECT_EQ(std::get<object64::FileBytes>(rodata.payload).bytes, pe64::imports(0x11000).value().bytes);
    for (const auto kind : {object64::Section::Text, object64::Section::Data, object64::Section::Bss}) {
        const auto found = image->sections.find(kind);
        // The reader may leave an unused section out or keep it with size zero, and either passes.
        EXPECT_TRUE(found == image->sections.end() || found->second.size() == 0);
    }
    ASSERT_EQ(image->symbols.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::string name = "__imp_" + std::string(pe64::imported_functions()[i]);
        const auto symbol = std::find_if(image->symbols.begin(), image->symbols.end(),
                                         [&](const object64::Symbol& s) { return s.name == name; });
        ASSERT_NE(symbol, image->symbols.end()) << name;
        ASSERT_TRUE(symbol->definition);
        EXPECT_EQ(symbol->definition->section, object64::Section::Rodata);
        // The value is the offset of the function's slot in the address table, so an indirect call
        // through an __imp_ symbol reads the pointer the loader stored there.
        EXPECT_EQ(symbol->definition->value, 112 + 8 * i);
        EXPECT_EQ(symbol->binding, object64::SymbolBinding::Global);
        EXPECT_EQ(symbol->kind, object64::SymbolKind::Object);
    }
}

TEST(Pe64Stub, BytesAndRange) {
    const auto stub = pe64::entry_stub(0x140002000, 0x140010070);
    ASSERT_TRUE(stub) << stub.error();
    // Reserves 0x28 bytes of stack, calls the program entry, moves its result to ecx as the first
    // argument and calls ExitProcess through its slot, with int3 behind it. The stub sits at
    // 0x140001000, and each displacement counts from the end of its instruction: 0x140002000 -
    // 0x140001009 = 0xFF7 and 0x140010070 - 0x140001011 = 0xF05F.
    const Bytes expected = {0x48, 0x83, 0xEC, 0x28, 0xE8, 0xF7, 0x0F, 0x00, 0x00, 0x89,
                            0xC1, 0xFF, 0x15, 0x5F, 0xF0, 0x00, 0x00, 0xCC};
    EXPECT_EQ(Bytes(stub->begin(), stub->end()), expected);
    // Backwards displacements are negative.
    const auto back = pe64::entry_stub(0x140001000, 0x140001000).value();
    // Offset 5 is the first displacement, after the 4-byte stack adjustment and the call opcode.
    // 0x140001000 - 0x140001009 = -9, stored as 0xFFFFFFF7.
    EXPECT_EQ(le(Bytes(back.begin(), back.end()), 5, 4), 0xFFFFFFF7u);
    // The call distance is 0x80000000, one more than a signed 32-bit value can hold. The next
    // check puts the ExitProcess slot one below the minimum, and the last one accepts both
    // extremes at once.
    EXPECT_EQ(pe64::entry_stub(0x140001009 + 0x80000000ull, 0x140010070).error(), "E_PE_RANGE: rel32 overflow");
    EXPECT_EQ(pe64::entry_stub(0x140002000, 0x140001011 - 0x80000001ull).error(), "E_PE_RANGE: rel32 overflow");
    EXPECT_TRUE(pe64::entry_stub(0x140001009 + 0x7FFFFFFF, 0x140001011 - 0x80000000ull));
}

TEST(Pe64Bytes, HelpersCheckTheirRange) {
    Bytes buffer(8, 0);
    EXPECT_TRUE(pe64::p16(buffer, 6, 0xBEEF));
    EXPECT_EQ(le(buffer, 6, 2), 0xBEEFu);
    EXPECT_EQ(pe64::p16(buffer, 7, 1).error(), "E_PE_RANGE: u16 write");
    EXPECT_EQ(pe64::p32(buffer, 5, 1).error(), "E_PE_RANGE: u32 write");
    EXPECT_EQ(pe64::p64(buffer, 1, 1).error(), "E_PE_RANGE: u64 write");
    // Offset plus 8 wraps to 7 in 64 bits, so a bounds check that simply adds would let this write
    // through.
    EXPECT_EQ(pe64::p64(buffer, 0xFFFFFFFFFFFFFFFF, 1).error(), "E_PE_RANGE: u64 write");
    EXPECT_TRUE(pe64::p64(buffer, 0, 0x0807060504030201));
    // Values are little-endian: the p64 above leaves 07 at offset 6 and 08 at offset 7, replacing
    // the 0xBEEF written earlier.
    EXPECT_EQ(pe64::g16(buffer, 6).value(), 0x0807);
    EXPECT_EQ(pe64::g16(buffer, 7).error(), "E_PE_RANGE: u16 read");
    EXPECT_EQ(pe64::g32(buffer, 5).error(), "E_PE_RANGE: u32 read");
    EXPECT_EQ(pe64::u32v(0xFFFFFFFF).value(), 0xFFFFFFFFu);
    EXPECT_EQ(pe64::u32v(0x100000000).error(), "E_PE_RANGE: u32 overflow");
    EXPECT_EQ(pe64::align(0, 512).value(), 0u);
    EXPECT_EQ(pe64::align(513, 512).value(), 1024u);
    // Adding 4095 to this value wraps to zero, so the helper has to report the overflow instead of
    // returning 0 as an aligned result.
    EXPECT_EQ(pe64::align(0xFFFFFFFFFFFFF001, 4096).error(), "E_PE_RANGE: alignment overflow");
    EXPECT_EQ(pe64::err("E_PE_HEADER", "x"), "E_PE_HEADER: x");
    // Filled with 0xAA so that a byte the helper fails to write stays visible. The name padding
    // and the fields at 24 to 35 must come out as explicit zeros.
    Bytes header(40, 0xAA);
    EXPECT_EQ(pe64::section(header, 0, ".text", 0x100000000, 0, 0, 0, 0).error(), "E_PE_RANGE: u32 overflow");
    ASSERT_TRUE(pe64::section(header, 0, ".rdata", 1, 2, 3, 4, 0x40000040));
    EXPECT_EQ(cstring(header, 0), ".rdata");
    EXPECT_EQ(le(header, 6, 2), 0u);
    // Two 32-bit fields read as one number: virtual size 1 in the low half and RVA 2 in the high
    // half. The next check reads file size 3 and file offset 4 the same way.
    EXPECT_EQ(le(header, 8, 8), 0x200000001u);
    EXPECT_EQ(le(header, 16, 8), 0x400000003u);
    EXPECT_EQ(le(header, 24, 8) | le(header, 32, 4), 0u);
    EXPECT_EQ(le(header, 36, 4), 0x40000040u);
}

// Header fields at their offsets.
void expect_headers(const Bytes& f, unsigned sections, std::uint64_t text_file, std::uint64_t init_data,
                    std::uint64_t image_size, std::uint32_t q) {
    // The field at 0x3C puts the PE signature at 0x80, so the COFF header starts at 0x84 and the
    // optional header at 0x98. The latter is 0xF0 bytes long, which puts the section table at
    // 0x188. Only the section count varies among these fields.
    const std::pair<std::size_t, std::uint64_t> u16s[] = {
        {0x00, 0x5A4D}, {0x02, 0x90}, {0x04, 3},       {0x08, 4},     {0x0A, 0},     {0x0C, 0xFFFF},
        {0x10, 0xB8},   {0x18, 0x40}, {0x84, 0x8664},  {0x86, sections}, {0x94, 0xF0}, {0x96, 0x23},
        {0x98, 0x20B},  {0x9A, 1},    {0xC0, 6},       {0xC8, 6},     {0xDC, 3},     {0xDE, 0x100},
    };
    for (const auto& [at, value] : u16s) EXPECT_EQ(le(f, at, 2), value) << std::hex << at;
    // The entry point at 0xA8 is the stub's RVA 0x1000, not the program's own entry. The import
    // directory at 0x110 points to the start of rodata with the 40 bytes of descriptors, and the
    // address table directory at 0x168 points 112 bytes further with 72 bytes.
    const std::pair<std::size_t, std::uint64_t> u32s[] = {
        {0x3C, 0x80},      {0x80, 0x4550},   {0x88, 0},        {0x8C, 0},        {0x90, 0},
        {0x9C, text_file}, {0xA0, init_data}, {0xA4, 0},       {0xA8, 0x1000},   {0xAC, 0x1000},
        {0xB8, 0x1000},    {0xBC, 0x200},    {0xD0, image_size}, {0xD4, 0x200},  {0xD8, 0},
        {0x104, 16},       {0x108, 0},       {0x110, q},       {0x114, 40},      {0x168, q + 112},
        {0x16C, 72},
    };
    for (const auto& [at, value] : u32s) EXPECT_EQ(le(f, at, 4), value) << std::hex << at;
    EXPECT_EQ(le(f, 0xB0, 8), B);
    EXPECT_EQ(le(f, 0xE0, 8), 0x100000u);
    EXPECT_EQ(le(f, 0xE8, 8), 0x1000u);
    EXPECT_EQ(le(f, 0xF0, 8), 0x100000u);
    EXPECT_EQ(le(f, 0xF8, 8), 0x1000u);
}

// virtual_size is the extent in memory and file_size the bytes stored, rounded up to 0x200. They
// part ways where BSS takes up memory without file bytes.
struct SectionRow {
    std::string name;
    std::uint64_t virtual_size, rva, file_size, file_offset, characteristics;
};
void expect_section(const Bytes& f, unsigned index, const SectionRow& row) {
    // Section headers are 40 bytes each, so three of them end at 0x188 + 120 = 0x200, exactly
    // where the file data of .text begins.
    const std::size_t at = 0x188 + 40 * index;
    EXPECT_EQ(cstring(f, at), row.name);
    EXPECT_EQ(le(f, at + 8, 4), row.virtual_size) << row.name;
    EXPECT_EQ(le(f, at + 12, 4), row.rva) << row.name;
    EXPECT_EQ(le(f, at + 16, 4), row.file_size) << row.name;
    EXPECT_EQ(le(f, at + 20, 4), row.file_offset) << row.name;
    EXPECT_EQ(le(f, at + 24, 8) | le(f, at + 32, 4), 0u) << row.name;
    EXPECT_EQ(le(f, at + 36, 4), row.characteristics) << row.name;
}

TEST(Pe64Writer, ImageWithDataAndBss) {
    const pe64::PeLayout layout = pe64::kProvisionalLayout;
    auto sections = linked(layout, Bytes{0xB8, 7, 0, 0, 0, 0xC3}, Bytes{'h', 'i'}, Bytes(600, 0x5A), 0x2345);
    sections.entry = B + 0x2000;
    const auto image = pe64::write_console_image_at(sections, layout);
    ASSERT_TRUE(image) << image.error();
    // The reported entry is the stub, which then calls the linked entry at B + 0x2000.
    EXPECT_EQ(image->entry, 0x140001000u);
    EXPECT_EQ(image->imports, 1u);
    const Bytes& f = image->bytes;
    // .text is Q - 0x1000 bytes; .rdata is padded to P - Q; .data holds the data only.
    const std::uint64_t text_file = 0xF000, rdata_file = 0x10000, data_file = 0x400;
    ASSERT_EQ(f.size(), 0x200 + text_file + rdata_file + data_file);
    // The image ends behind the BSS: 0x30000 + 0x2345 = 0x32345, rounded up to the page 0x33000.
    expect_headers(f, 3, text_file, rdata_file + data_file, 0x33000, 0x10000);
    expect_section(f, 0, {".text", 0xF000, 0x1000, text_file, 0x200, 0x60000020});
    expect_section(f, 1, {".rdata", 0x10000, 0x10000, rdata_file, 0x200 + text_file, 0x40000040});
    // In memory .data runs from P through the gap up to O and then over the BSS, 0x12345 bytes in
    // total. The loader zeroes what the file does not supply, so the BSS needs no section of its
    // own.
    expect_section(f, 2, {".data", 0x30000 - 0x20000 + 0x2345, 0x20000, data_file, 0x200 + text_file + rdata_file,
                          0xC0000040});
    for (std::size_t i = 0x188 + 120; i < 0x200; ++i) ASSERT_EQ(f[i], 0) << i;

    // The stub, 0xCC up to the linked text, the text, 0xCC to the end of the window.
    const auto stub = pe64::entry_stub(B + 0x2000, B + 0x10000 + 112).value();
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), f.begin() + 0x200));
    // The .text section starts at RVA 0x1000 and file offset 0x200, so the linked text at RVA
    // 0x2000 is found at 0x1200. The 18-byte stub is followed by int3 bytes up to there.
    for (std::size_t i = 0x200 + 18; i < 0x200 + 0x1000; ++i) ASSERT_EQ(f[i], 0xCC) << i;
    EXPECT_TRUE(std::equal(sections.text.begin(), sections.text.end(), f.begin() + 0x1200));
    for (std::size_t i = 0x1200 + 6; i < 0x200 + text_file; ++i) ASSERT_EQ(f[i], 0xCC) << i;
    const std::size_t rdata_at = 0x200 + text_file;
    EXPECT_TRUE(std::equal(sections.rodata.begin(), sections.rodata.end(), f.begin() + rdata_at));
    for (std::size_t i = rdata_at + sections.rodata.size(); i < rdata_at + rdata_file; ++i) ASSERT_EQ(f[i], 0) << i;
    const std::size_t data_at = rdata_at + rdata_file;
    EXPECT_TRUE(std::equal(sections.data.begin(), sections.data.end(), f.begin() + data_at));
    for (std::size_t i = data_at + 600; i < f.size(); ++i) ASSERT_EQ(f[i], 0) << i;

    EXPECT_TRUE(pe64::inspect(f)) << pe64::inspect(f).error();
    const auto again = pe64::write_console_image_at(sections, layout);
    ASSERT_TRUE(again);
    // Equal bytes require that nothing like the current time gets into the file. The timestamp
    // field at 0x88 is checked to be zero.
    EXPECT_EQ(again->bytes, f) << "two writes give the same bytes";
}

TEST(Pe64Writer, NoDataNoBssGivesTwoSections) {
    // Text of 0xE001 bytes is one too long for the default window, so rodata moves up a page to
    // 0x11000. This is the layout the planner gives for that length.
    const pe64::PeLayout layout{0x2000, 0x11000, 0x20000, 0x30000};
    const auto sections = linked(layout, Bytes(0xE001, 0x90), Bytes(300, 1), {}, 0);
    const auto image = pe64::write_console_image_at(sections, layout);
    ASSERT_TRUE(image) << image.error();
    const Bytes& f = image->bytes;
    const std::uint64_t rdata = 321 + 300;
    // With no .data section the image ends behind the rodata: 0x11000 + 621 = 0x1126D, rounded up
    // to 0x12000.
    expect_headers(f, 2, 0x10000, 0x400, (0x11000 + rdata + 0xFFF) & ~0xFFFull, 0x11000);
    expect_section(f, 0, {".text", 0x10000, 0x1000, 0x10000, 0x200, 0x60000020});
    // Nothing follows .rdata, so it keeps its real length of 621 bytes in memory instead of being
    // padded to the start of .data, and takes 0x400 bytes in the file.
    expect_section(f, 1, {".rdata", rdata, 0x11000, 0x400, 0x10200, 0x40000040});
    EXPECT_EQ(le(f, 0x188 + 80, 8), 0u) << "no third section header";
    EXPECT_EQ(f.size(), 0x10200u + 0x400u);
    EXPECT_EQ(f[0x200 + 0x1000 + 0xE000], 0x90) << "text fills the window exactly";
}

TEST(Pe64Writer, BssOnlyGivesAnEmptyDataSection) {
    const pe64::PeLayout layout = pe64::kProvisionalLayout;
    const auto sections = linked(layout, Bytes{0xC3}, {}, {}, 0x10);
    const auto image = pe64::write_console_image_at(sections, layout);
    ASSERT_TRUE(image) << image.error();
    const Bytes& f = image->bytes;
    expect_headers(f, 3, 0xF000, 0x10000, 0x31000, 0x10000);
    // BSS alone is enough to create .data. It spans 0x10000 up to O plus 0x10 bytes of BSS and
    // stores nothing, so its file offset equals the end of the file.
    expect_section(f, 2, {".data", 0x10010, 0x20000, 0, 0x200 + 0xF000 + 0x10000, 0xC0000040});
    EXPECT_EQ(f.size(), 0x200u + 0xF000u + 0x10000u);
}

TEST(Pe64Writer, EntryOutsideTheTextIsRefusedWithTheWholeState) {
    const pe64::PeLayout layout = pe64::kProvisionalLayout;
    auto sections = linked(layout, Bytes{0xC3}, {}, {}, 0);
    // The start of rodata, outside the one byte of text. The message is compared in full, so a
    // change to the printed form of the target or of the layout has to be made here as well.
    sections.entry = B + 0x10000;
    const auto image = pe64::write_console_image_at(sections, layout);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(),
              "E_PE_TARGET: invalid Windows QUARN64 linked image target=TargetSpec { triple: "
              "\"x86_64-quarn-windows\", machine: X86_64, os: Windows, profile: X86_64Windows, layout: "
              "TargetDataLayout { pointer_size: 8, pointer_align: 8, usize_size: 8, usize_align: 8 }, "
              "quarn_abi: Quarn64, c_abi: Some(Win64), object_format: CoffAmd64, executable_format: Pe32Plus, "
              "entry: WindowsEntry } entry=0x140010000 layout=PeLayout { text_rva: 8192, rodata_rva: 65536, "
              "data_rva: 131072, bss_rva: 196608 }");
}

TEST(Pe64Writer, TargetAndLayoutChecks) {
    // Compares only the fixed start of the message, because the target, entry and layout printed
    // after it differ from case to case.
    const auto target_refused = [](const quarn_native::linker64::LinkedSections& s, const pe64::PeLayout& l) {
        const auto image = pe64::write_console_image_at(s, l);
        return !image && image.error().starts_with("E_PE_TARGET: invalid Windows QUARN64 linked image target=");
    };
    const pe64::PeLayout good = pe64::kProvisionalLayout;
    auto s = linked(good, Bytes{0xC3}, {}, {}, 0);
    // The unchanged input must be accepted first, so that each refusal below can be put down to
    // the one thing it alters.
    ASSERT_TRUE(pe64::write_console_image_at(s, good));

    auto linux_target = s;
    linux_target.target = *quarn_native::target::parse_target("x86_64-quarn-linux");
    EXPECT_TRUE(target_refused(linux_target, good));
    auto other_profile = s;
    // The triple and the other target fields still say Windows, so the writer has to look at more
    // than the name.
    other_profile.target.profile = quarn_hir::Profile::X86_64Linux;
    EXPECT_TRUE(target_refused(other_profile, good));
    auto before_text = s;
    before_text.entry = B + 0x1FFF;
    EXPECT_TRUE(target_refused(before_text, good));
    EXPECT_TRUE(target_refused(s, pe64::PeLayout{0x2000, 0x20000, 0x20000, 0x30000})) << "Q = P";
    EXPECT_TRUE(target_refused(s, pe64::PeLayout{0x2000, 0x10000, 0x30000, 0x20000})) << "P > O";
    // The stub needs 18 bytes at 0x1000 before the linked text.
    for (const std::uint32_t x : {0x0u, 0xFFFu, 0x1000u, 0x1011u}) {
        // The sections are linked at the same low x, which keeps the entry at the start of the
        // text, so the refusal is due to the room for the stub. At 0x1011 there are only 17 bytes.
        auto low = linked(pe64::PeLayout{x, 0x10000, 0x20000, 0x30000}, Bytes{0xC3}, {}, {}, 0);
        EXPECT_TRUE(target_refused(low, pe64::PeLayout{x, 0x10000, 0x20000, 0x30000})) << x;
    }
    // 0x1012 - 0x1000 = 18, just enough for the stub with no padding behind it.
    auto tight = linked(pe64::PeLayout{0x1012, 0x10000, 0x20000, 0x30000}, Bytes{0xC3}, {}, {}, 0);
    EXPECT_TRUE(pe64::write_console_image_at(tight, pe64::PeLayout{0x1012, 0x10000, 0x20000, 0x30000}));
}

TEST(Pe64Writer, ImportBlockAndWindowRefusals) {
    const pe64::PeLayout layout = pe64::kProvisionalLayout;
    const std::string missing = "E_PE_IMPORT: linked image is missing canonical import object";
    auto other_rva = linked(layout, Bytes{0xC3}, {}, {}, 0);
    // A well-formed block, but its RVAs belong to 0x11000. The writer looks for the exact bytes of
    // the block for this layout, so it counts as missing.
    other_rva.rodata = pe64::imports(0x11000).value().bytes;
    EXPECT_EQ(pe64::write_console_image_at(other_rva, layout).error(), missing);
    auto short_rodata = linked(layout, Bytes{0xC3}, {}, {}, 0);
    // Takes off the NUL that ends the DLL name. A block cut by a single byte is not accepted.
    short_rodata.rodata.pop_back();
    EXPECT_EQ(pe64::write_console_image_at(short_rodata, layout).error(), missing);
    auto empty = linked(layout, Bytes{0xC3}, {}, {}, 0);
    empty.rodata.clear();
    EXPECT_EQ(pe64::write_console_image_at(empty, layout).error(), missing);

    // The window runs from 0x2000 to 0x10000, so 0xE000 bytes fit exactly and one more is refused.
    auto text_full = linked(layout, Bytes(0xE000, 0x90), {}, {}, 0);
    EXPECT_TRUE(pe64::write_console_image_at(text_full, layout));
    auto text_over = linked(layout, Bytes(0xE001, 0x90), {}, {}, 0);
    EXPECT_EQ(pe64::write_console_image_at(text_over, layout).error(),
              "E_PE_LAYOUT: linked text exceeds fixed PE text window");
    // Block and tail together make 0x10001 bytes, one over the window. The single data byte
    // matters: it brings .data into being, which is what puts a limit on the rodata.
    auto rodata_over = linked(layout, Bytes{0xC3}, Bytes(0x10000 - 321 + 1, 0), Bytes{1}, 0);
    EXPECT_EQ(pe64::write_console_image_at(rodata_over, layout).error(),
              "E_PE_LAYOUT: linked rodata exceeds fixed PE window");
    auto rodata_alone = linked(layout, Bytes{0xC3}, Bytes(0x10000, 0), {}, 0);
    EXPECT_TRUE(pe64::write_console_image_at(rodata_alone, layout)) << "without .data the rodata is not bounded";
    // Data that would reach into the BSS the link placed at O.
    auto data_over = linked(layout, Bytes{0xC3}, {}, Bytes(0x10001, 0), 8);
    EXPECT_EQ(pe64::write_console_image_at(data_over, layout).error(),
              "E_PE_LAYOUT: linked data exceeds fixed PE window");
}

TEST(Pe64Inspect, HeaderRows) {
    const pe64::PeLayout layout = pe64::kProvisionalLayout;
    const Bytes good = pe64::write_console_image_at(linked(layout, Bytes{0xC3}, {}, {}, 0), layout).value().bytes;
    ASSERT_TRUE(pe64::inspect(good));
    const std::string header = "E_PE_HEADER: invalid PE32+ AMD64 image";
    // Changes one byte in a copy, so good stays intact for the other rows.
    const auto mutated = [&](std::size_t at, std::uint8_t value) {
        Bytes copy = good;
        copy[at] = value;
        return copy;
    };
    struct Row {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    // The rows follow the order of the check: MZ, the offset at 0x3C, the PE signature, the
    // machine and the magic. A file cut inside a number gives E_PE_RANGE from the read helper, as
    // with 63 bytes, where the u32 at 0x3C needs 64. One cut inside the signature counts as a
    // wrong header instead.
    const Row rows[] = {
        {"empty", {}, header},
        {"1 byte", {'M'}, header},
        {"no MZ", mutated(1, 'X'), header},
        {"63 bytes", Bytes(good.begin(), good.begin() + 63), "E_PE_RANGE: u32 read"},
        {"e_lfanew 0x40", mutated(0x3C, 0x40), header},
        {"e_lfanew high byte", mutated(0x3F, 1), header},
        {"cut before PE", Bytes(good.begin(), good.begin() + 0x83), header},
        {"no PE", mutated(0x81, 'F'), header},
        {"PE\\0\\1", mutated(0x83, 1), header},
        {"cut in machine", Bytes(good.begin(), good.begin() + 0x85), "E_PE_RANGE: u16 read"},
        {"machine i386", mutated(0x85, 0x01), header},
        {"cut before magic", Bytes(good.begin(), good.begin() + 0x99), "E_PE_RANGE: u16 read"},
        {"magic 0x10B", mutated(0x99, 0x01), header},
    };
    for (const Row& row : rows) {
        const auto result = pe64::inspect(row.bytes);
        ASSERT_FALSE(result) << row.what;
        EXPECT_EQ(result.error(), row.error) << row.what;
    }
    // 0x9A is the end of the 2-byte magic at 0x98, so a file with no section table still passes.
    EXPECT_TRUE(pe64::inspect(Bytes(good.begin(), good.begin() + 0x9A))) << "the header check reads no further";
}

TEST(Pe64Inspect, MutatedImagesNeverCrash) {
    const pe64::PeLayout layout = pe64::kProvisionalLayout;
    const Bytes good = pe64::write_console_image_at(linked(layout, Bytes{0xC3}, {}, Bytes{1}, 4), layout)
                           .value()
                           .bytes;
    // A fixed seed makes each run produce the same images, so a failure can be repeated.
    std::mt19937_64 random(0x9E64);
    std::size_t accepted = 0, refused = 0;
    for (int round = 0; round < 2000; ++round) {
        // Keeps a prefix of 0 to 0x23F bytes, so the cuts fall within the headers or shortly
        // behind them.
        Bytes copy(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(random() % 0x240));
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips && !copy.empty(); ++i) {
            // The XOR value lies between 1 and 255, so a flip does change its byte. The test for
            // an empty copy in the loop condition prevents a modulo by zero here.
            copy[random() % std::min<std::size_t>(copy.size(), 0x200)] ^= static_cast<std::uint8_t>(1 + random() % 255);
        }
        const auto result = pe64::inspect(copy);
        if (result) {
            ++accepted;
            // Acceptance requires the magic field to have been read, and that ends at 0x9A.
            ASSERT_GE(copy.size(), 0x9Au);
        } else {
            ++refused;
            ASSERT_TRUE(result.error().starts_with("E_PE_HEADER: ") || result.error().starts_with("E_PE_RANGE: "))
                << result.error();
        }
    }
    // Both outcomes have to occur, otherwise one branch of the loop would have checked nothing.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
