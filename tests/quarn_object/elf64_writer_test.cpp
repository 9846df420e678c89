/*
 * Checks the ELF64 object writer against exact bytes, offsets and error texts. Images come from
 * ImageBuilder; write_elf turns one into file bytes where success is expected, and
 * write_relocatable is called directly where the counts or the error matter. ElfHeaderView and get
 * then read fields back. The tests lean on one section numbering: 1 to 4 are .text, .rodata, .data
 * and .bss, 5 to 7 the relocations of the first three, 8 the target record, 9 the entry record, 10
 * the symbols, 11 their strings and 12 the section names.
 */
#include <gtest/gtest.h>

#include "object64_support.hpp"

namespace {

using namespace object64_test;

// With no content the file is a 64-byte header, the 32-byte target record, five 24-byte symbol
// entries, a one-byte string table and 114 bytes of section names, which end at 331. Rounding up
// to 8 puts the section headers at 336, and 13 of them at 64 bytes each end at 1168.
TEST(Elf64Writer, EmptyImageLayout) {
    const Bytes file = write_elf(ImageBuilder().image);
    // A wrong size must stop the test here, since the reads below use fixed offsets into the file.
    ASSERT_EQ(file.size(), 1168u);
    const ElfHeaderView headers{file};
    EXPECT_EQ(get(file, 40, 8), 336u);  // e_shoff
    EXPECT_EQ(hex(std::span(file).first(24)),
              "7F 45 4C 46 02 01 01 00 00 00 00 00 00 00 00 00 01 00 3E 00 01 00 00 00");
    EXPECT_EQ(get(file, 52, 2), 64u);
    EXPECT_EQ(get(file, 58, 2), 64u);
    EXPECT_EQ(get(file, 60, 2), 13u);
    EXPECT_EQ(get(file, 62, 2), 12u);
    // Empty sections still get the offset where their bytes would start, so these share 64; .bss
    // has no file bytes and gets 0.
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(headers.offset(i), i == 4 ? 0u : 64u) << i;
    EXPECT_EQ(headers.size(8), 32u);
    EXPECT_EQ(headers.offset(10), 96u);
    EXPECT_EQ(headers.size(10), 120u);
    // For a symbol table this field is the index of the first non-local symbol. The null entry and
    // four section symbols are local, so it is 5.
    EXPECT_EQ(headers.info(10), 5u);
    EXPECT_EQ(headers.offset(11), 216u);
    EXPECT_EQ(headers.size(11), 1u);
    EXPECT_EQ(headers.offset(12), 217u);
    EXPECT_EQ(headers.size(12), 114u);
    std::vector<std::uint64_t> names;
    for (int i = 0; i < 13; ++i) names.push_back(headers.name(i));
    // Each step is a name's length plus its terminator: .text takes 6 bytes, so the next name
    // starts at 1 + 6 = 7. The last name starts at 104 and fills the 10 bytes up to the table's
    // end at 114.
    EXPECT_EQ(names, (std::vector<std::uint64_t>{0, 1, 7, 15, 21, 26, 37, 50, 61, 75, 88, 96, 104}));
    const auto record = quarn_native::target::encode_target_metadata(target_named("x86_64-quarn-linux"));
    EXPECT_EQ(headers.contents(8), Bytes(record.begin(), record.end()));
    // Header 0 and the gap before the headers are zero.
    EXPECT_EQ(Bytes(file.begin() + 331, file.begin() + 400), Bytes(69, 0));
}

// The 16-byte entry record goes between the target record and the symbol table, so the symbols
// move from 96 to 112, the headers from 336 to 352, and the file grows from 1168 to 1184.
TEST(Elf64Writer, EntryRecord) {
    const Bytes file = write_elf(ImageBuilder().entry(EntryAbi::ArgcArgvEnvp).image);
    ASSERT_EQ(file.size(), 1184u);
    const ElfHeaderView headers{file};
    EXPECT_EQ(headers.offset(9), 96u);
    EXPECT_EQ(hex(headers.contents(9)), "51 52 4E 45 4E 54 36 34 01 00 10 00 03 00 00 00");
    EXPECT_EQ(headers.offset(10), 112u);
    EXPECT_EQ(get(file, 40, 8), 352u);
    const Bytes plain = write_elf(ImageBuilder().entry(EntryAbi::NoArguments).image);
    // Byte 12 carries the argument form: 3 in the record above, 0 for an entry without arguments.
    EXPECT_EQ(ElfHeaderView{plain}.contents(9)[12], 0);
}

TEST(Elf64Writer, SectionsPackAtTheirFixedAlignments) {
    const Bytes file = write_elf(ImageBuilder()
                                     .bytes(Section::Text, {1, 2, 3})
                                     .bytes(Section::Rodata, {4, 5, 6, 7, 8}, 4096)
                                     .bytes(Section::Data, {9})
                                     .bss(4096)
                                     .image);
    const ElfHeaderView headers{file};
    EXPECT_EQ(headers.offset(1), 64u);
    EXPECT_EQ(headers.size(1), 3u);
    // 67 is 64 + 3, without padding even though the image asks for 4096; .data then follows at 67
    // + 5 = 72.
    EXPECT_EQ(headers.offset(2), 67u);
    EXPECT_EQ(headers.size(2), 5u);
    EXPECT_EQ(headers.offset(3), 72u);
    EXPECT_EQ(headers.contents(2), (Bytes{4, 5, 6, 7, 8}));
    EXPECT_EQ(headers.offset(4), 0u);
    EXPECT_EQ(headers.size(4), 4096u);
    // The image's alignment is checked but never reaches the file.
    const Bytes aligned16 = write_elf(ImageBuilder()
                                          .bytes(Section::Text, {1, 2, 3})
                                          .bytes(Section::Rodata, {4, 5, 6, 7, 8}, 16)
                                          .bytes(Section::Data, {9})
                                          .bss(4096)
                                          .image);
    EXPECT_EQ(file, aligned16);
}

// The symbols are added as b, A, a. ELF wants locals before globals, and within the locals the
// writer sorts by name, so the file holds a, b, A.
TEST(Elf64Writer, SymbolOrderAndStrings) {
    ImageBuilder image;
    image.zeros(Section::Data, 16)
        .defined("b", Section::Data, 8, SymbolBinding::Local, SymbolKind::Object, 8)
        .undefined("A")
        .defined("a", Section::Data, 0, SymbolBinding::Local, SymbolKind::Function, 4);
    auto written = write_relocatable(image.image);
    ASSERT_TRUE(written.has_value()) << written.error();
    // The count covers the image's own symbols, not the five reserved entries.
    EXPECT_EQ(written->symbol_count, 3u);
    EXPECT_EQ(written->relocation_count, 0u);
    const Bytes& file = written->bytes;
    const ElfHeaderView headers{file};
    EXPECT_EQ(headers.info(10), 7u);
    // Names are stored in symbol order, so a starts at 1, b at 3 and A at 5; the entries checked
    // below begin with those offsets.
    EXPECT_EQ(hex(headers.contents(11)), "00 61 00 62 00 41 00");
    const Bytes symtab = headers.contents(10);
    ASSERT_EQ(symtab.size(), 8u * 24);
    // Reserved: the null entry and four section symbols.
    EXPECT_EQ(Bytes(symtab.begin(), symtab.begin() + 24), Bytes(24, 0));
    for (int i = 1; i <= 4; ++i) {
        // Byte 4 packs binding and type, and 3 is a local section symbol. The two bytes at 6 give
        // the section it stands for.
        EXPECT_EQ(symtab[i * 24 + 4], 3);
        EXPECT_EQ(get(symtab, i * 24 + 6, 2), static_cast<std::uint64_t>(i));
    }
    // "a" at 5: local function in .data at 0, size 4; "b" at 6; "A" at 7: global, undefined.
    EXPECT_EQ(hex(std::span(symtab).subspan(5 * 24, 24)),
              "01 00 00 00 02 00 03 00 00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00");
    // An entry is a 4-byte name offset, the info byte, one more byte, a 2-byte section index, then
    // the value and the size at 8 bytes each.
    EXPECT_EQ(hex(std::span(symtab).subspan(6 * 24, 24)),
              "03 00 00 00 01 00 03 00 08 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00");
    // Info 0x12 is a global function, and section index 0 marks it as undefined.
    EXPECT_EQ(hex(std::span(symtab).subspan(7 * 24, 24)),
              "05 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

// The relocations are listed out of order. The file must group them by section and sort each group
// by offset, so the .text entry at 0 comes before the one at 8.
TEST(Elf64Writer, RelocationOrderAndInfo) {
    ImageBuilder image;
    image.zeros(Section::Text, 16)
        .zeros(Section::Data, 8)
        .undefined("z")
        .undefined("f")
        .relocation(Section::Data, 0, "z", RelocationKind::R_X86_64_64, 3)
        .relocation(Section::Text, 8, "f", RelocationKind::R_X86_64_PLT32, -4)
        .relocation(Section::Text, 0, "z", RelocationKind::R_X86_64_32S, -1);
    auto written = write_relocatable(image.image);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->relocation_count, 3u);
    // The info word keeps the symbol index in its upper 32 bits and the type in the lower, so the
    // little-endian bytes 0B 00 00 00 06 00 00 00 mean type 11 against symbol 6. Addends are
    // signed 64-bit: -4 is FC followed by seven FF.
    const ElfHeaderView headers{written->bytes};
    // "f" is index 5 and "z" index 6.
    EXPECT_EQ(hex(headers.contents(5)),
              "00 00 00 00 00 00 00 00 0B 00 00 00 06 00 00 00 FF FF FF FF FF FF FF FF "
              "08 00 00 00 00 00 00 00 04 00 00 00 05 00 00 00 FC FF FF FF FF FF FF FF");
    EXPECT_EQ(headers.size(6), 0u);
    EXPECT_EQ(hex(headers.contents(7)),
              "00 00 00 00 00 00 00 00 01 00 00 00 06 00 00 00 03 00 00 00 00 00 00 00");
    EXPECT_EQ(headers.offset(5) % 8, 0u);
}

// Two relocations share offset 4, so a sort by offset alone would leave their order to the list.
// The tie has to be broken by the relocation's own content for both files to match.
TEST(Elf64Writer, SameImageSameBytesWhateverTheListOrder) {
    ImageBuilder one;
    one.zeros(Section::Text, 16).undefined("g").undefined("f");
    one.relocation(Section::Text, 4, "g").relocation(Section::Text, 4, "f").relocation(Section::Text, 0, "g");
    ImageBuilder two;
    two.zeros(Section::Text, 16).undefined("f").undefined("g");
    two.relocation(Section::Text, 0, "g").relocation(Section::Text, 4, "f").relocation(Section::Text, 4, "g");
    EXPECT_EQ(write_elf(one.image), write_elf(two.image));
}

struct WriterCase {
    const char* what;
    ObjectImage image;
    std::string error;  // empty: written
};

// Cases with several faults pin the order of the checks. The first has a wrong target, a zero
// alignment and an empty name, and the target must be reported. In "offset overflows", 2^64 - 2
// plus 4 would wrap to 2 and look in bounds. In "sorted order decides", the field at 6 runs past
// the 8-byte .text, yet offset 0 is checked first, so its unknown symbol wins.
TEST(Elf64Writer, ChecksInOrder) {
    // An 8-byte .text that writes without error. It sets the bounds used below: a symbol may sit
    // at 8, a 4-byte field at 4 ends at 8, and an 8-byte field at 4 would end at 12.
    auto base = [] { return ImageBuilder().zeros(Section::Text, 8); };
    const std::string symbol_error = "E_OBJECT64_SYMBOL: symbol names must be unique and nonempty";
    const std::string range_error = "E_OBJECT64_SYMBOL_RANGE: defined symbol exceeds its section";
    const std::string reloc_range = "E_OBJECT64_RELOCATION_RANGE: relocation exceeds section bounds";
    const std::string alignment = "E_OBJECT64_ALIGNMENT: section alignment must be a power of two <= 4096";
    std::vector<WriterCase> cases{
        {"i686 target first", ImageBuilder("i686-quarn-none").bytes(Section::Text, {}, 0).undefined("").image,
         "E_OBJECT64_TARGET: ELF64 object requires x86_64 target"},
        {"windows target", ImageBuilder("x86_64-quarn-windows").image, ""},
        {"alignment 0", base().zeros(Section::Data, 1, 0).image, alignment},
        {"alignment 8192", base().zeros(Section::Data, 1, 8192).image, alignment},
        {"alignment 3", base().zeros(Section::Data, 1, 3).image, alignment},
        {"alignment 4096", base().zeros(Section::Data, 1, 4096).image, ""},
        {"uninitialized text", [&] {
             auto b = base();
             b.image.sections[Section::Text] = SectionData{Uninitialized{4}, 16};
             return b.image;
         }(), "E_OBJECT64_SECTION_KIND: only BSS may be uninitialized"},
        {"earlier section's fault first", [&] {
             auto b = base().zeros(Section::Data, 1, 0);
             // Now .data has a zero alignment and .text the wrong kind; .text comes first, so its
             // fault is the one reported.
             b.image.sections[Section::Text] = SectionData{Uninitialized{4}, 16};
             return b.image;
         }(), "E_OBJECT64_SECTION_KIND: only BSS may be uninitialized"},
        {"bss as bytes", base().zeros(Section::Bss, 4).image, ""},
        {"empty name", base().undefined("").image, symbol_error},
        {"duplicate name", base().undefined("a").undefined("a").image, symbol_error},
        {"duplicate local and global", base().defined("a", Section::Text, 0, SymbolBinding::Local).undefined("a").image,
         symbol_error},
        {"value at the end", base().defined("a", Section::Text, 8).image, ""},
        {"value past the end", base().defined("a", Section::Text, 9).image, range_error},
        {"value 0 in a missing section", base().defined("a", Section::Rodata, 0).image, ""},
        {"value 1 in a missing section", base().defined("a", Section::Rodata, 1).image, range_error},
        {"value inside uninitialized bss", base().bss(64).defined("a", Section::Bss, 64).image, ""},
        {"pc32 at size - 4", base().undefined("f").relocation(Section::Text, 4, "f").image, ""},
        {"abs64 at size - 4",
         base().undefined("f").relocation(Section::Text, 4, "f", RelocationKind::R_X86_64_64).image, reloc_range},
        {"offset overflows", base().undefined("f").relocation(Section::Text, ~0ull - 1, "f").image, reloc_range},
        {"missing section", base().undefined("f").relocation(Section::Data, 0, "f").image, reloc_range},
        {"bss relocation", base().bss(16).undefined("f").relocation(Section::Bss, 0, "f").image,
         "E_OBJECT64_RELOCATION: BSS relocations are unsupported"},
        {"unknown symbol", base().relocation(Section::Text, 0, "g").image,
         "E_OBJECT64_RELOCATION_SYMBOL: relocation references unknown symbol"},
        {"sorted order decides", base().relocation(Section::Text, 6, "g").relocation(Section::Text, 0, "g").image,
         "E_OBJECT64_RELOCATION_SYMBOL: relocation references unknown symbol"},
        {"bss huge", base().bss(~0ull).image, ""},
    };
    for (const WriterCase& c : cases) {
        const auto written = write_relocatable(c.image);
        if (c.error.empty()) {
            EXPECT_TRUE(written.has_value()) << c.what << ": " << written.error();
        } else {
            // Has to stop the test on failure, because error() may be read only when there is no
            // value.
            ASSERT_FALSE(written.has_value()) << c.what;
            EXPECT_EQ(written.error(), c.error) << c.what;
        }
    }
}

TEST(Elf64Writer, SizeBound) {
    // The headers and reserved tables take 1168 bytes; .text fills the rest up to the bound.
    const std::size_t fixed = 1168 - 0;
    // 67108864 - 1168 = 67107696 is a multiple of 8, so the padding stays as in the empty file and
    // the total lands exactly on the bound.
    const std::size_t text = (std::size_t{64} << 20) - fixed;
    auto exact = write_relocatable(ImageBuilder().zeros(Section::Text, text).image);
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->bytes.size(), std::size_t{64} << 20);
    auto over = write_relocatable(ImageBuilder().zeros(Section::Text, text + 1).image);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "E_OBJECT64_SIZE: object exceeds 64 MiB bound");
}

// Two bytes at 6 end at 8 and fit; at 7 they end at 9. At 2^64 - 1 the sum would wrap to 1 and
// seem to fit, so that case has an error of its own.
TEST(Elf64Writer, CopyAtChecksItsRange) {
    Bytes buffer(8, 0);
    const Bytes two{1, 2};
    EXPECT_TRUE(copy_at(buffer, 6, two).has_value());
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(copy_at(buffer, 7, two).error(), "E_OBJECT64_RANGE: range exceeds object");
    EXPECT_EQ(copy_at(buffer, ~0ull, two).error(), "E_OBJECT64_OVERFLOW: range overflows");
    EXPECT_EQ(error("E_X", "m"), "E_X: m");
}

}  // namespace
