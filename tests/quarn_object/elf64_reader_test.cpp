/*
 * Checks the ELF64 reader against files made by the writer, first for what it accepts and then for
 * the exact text of its refusals. Images go through writer and reader and must come back in
 * canonical form, and writing that form again must give the same bytes. For the refusals, one good
 * file is copied for each case, edited in place and parsed. The edits find their bytes through
 * offsets stored in the file, but they rely on fixed section numbers and on the order of the
 * symbol entries. The last tests take the boundary values of tables and of the low-level helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "object64_support.hpp"

namespace {

using namespace object64_test;

// The image a canonical file reads back as: symbols locals then globals by name, relocations by
// section then offset, sections of size 0 missing, alignments 16, 1, 8, 8.
ObjectImage canonical(ObjectImage image) {
    // Binding compares before name, so the locals of the last writer row come out as "a", "b"
    // although "b" was added first.
    std::ranges::sort(image.symbols, [](const Symbol& a, const Symbol& b) {
        return std::pair(a.binding, a.name) < std::pair(b.binding, b.name);
    });
    // Section and offset alone would not settle the order: the last writer row has two relocations
    // at .text offset 0 against the same symbol, and these are told apart by kind.
    std::ranges::sort(image.relocations, [](const Relocation& a, const Relocation& b) {
        return std::tuple(a.section, a.offset, a.symbol, a.kind, a.addend) <
               std::tuple(b.section, b.offset, b.symbol, b.kind, b.addend);
    });
    std::map<Section, SectionData> sections;
    for (auto& [section, data] : image.sections) {
        // The file has a header for a section even when the image lacks it, so an empty section
        // and an absent one read back alike.
        if (data.size() == 0) continue;
        static constexpr std::uint64_t kAlign[] = {16, 1, 8, 8};
        SectionData out = data;
        out.alignment = kAlign[static_cast<int>(section)];
        // BSS has a size in the file but no bytes. A row that fills it with zeros() therefore
        // comes back as Uninitialized of the same size, 24 in the windows row.
        if (section == Section::Bss) out.payload = Uninitialized{data.size()};
        sections[section] = out;
    }
    image.sections = sections;
    return image;
}

// The rows go from an empty image to one with symbols and relocations in mixed order, so that the
// sorting shows. One row has a .text without bytes, which must vanish on reading.
std::vector<ObjectImage> writer_rows() {
    std::vector<ObjectImage> rows;
    rows.push_back(ImageBuilder().image);
    rows.push_back(ImageBuilder("x86_64-quarn-user").entry(EntryAbi::ArgcArgvEnvp).image);
    rows.push_back(ImageBuilder("x86_64-quarn-none").entry(EntryAbi::NoArguments).bytes(Section::Text, {}).image);
    rows.push_back(ImageBuilder("x86_64-quarn-windows")
                       .bytes(Section::Text, {1, 2, 3})
                       .bytes(Section::Rodata, {4, 5, 6, 7, 8}, 4096)
                       .zeros(Section::Data, 16)
                       .zeros(Section::Bss, 24)
                       .image);
    // Holds values at the limit: "bss_end" at 4096 and the long name at 16 equal the sizes of
    // their sections, and the relocation at .text offset 12 covers bytes 12 to 15, the last four.
    rows.push_back(ImageBuilder()
                       .zeros(Section::Text, 16)
                       .zeros(Section::Data, 16)
                       .bss(4096)
                       .defined("b", Section::Data, 8, SymbolBinding::Local, SymbolKind::Object, 8)
                       .undefined("A")
                       .defined("a", Section::Text, 0, SymbolBinding::Local, SymbolKind::Function, 4)
                       .defined("bss_end", Section::Bss, 4096, SymbolBinding::Global, SymbolKind::Object)
                       .defined("a_long_name_for_the_table", Section::Text, 16)
                       .relocation(Section::Data, 0, "A", RelocationKind::R_X86_64_64, 3)
                       .relocation(Section::Text, 8, "b", RelocationKind::R_X86_64_PLT32, -4)
                       .relocation(Section::Text, 0, "A", RelocationKind::R_X86_64_32S, -1)
                       .relocation(Section::Text, 0, "A", RelocationKind::R_X86_64_32, 7)
                       .relocation(Section::Text, 12, "a", RelocationKind::R_X86_64_PC32, -4)
                       .image);
    return rows;
}

// The comparison is with canonical(row), not the row, because order, alignments and empty sections
// change on the way through the file.
TEST(Elf64Reader, WriterRowsReadBack) {
    for (const ObjectImage& row : writer_rows()) {
        const Bytes file = write_elf(row);
        const auto image = parse_relocatable(file);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(*image, canonical(row)) << row.target.triple;
        // The target is also read on its own from the same file, and must agree with the row
        // without any normalizing.
        const auto target = read_target(file);
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(*target, row.target);
        // Reading back and writing again gives the same file.
        EXPECT_EQ(write_elf(*image), file);
    }
}

// A canonical file with one change, and the reader's answer.
struct ReaderCase {
    const char* what;
    // Gets a private copy of the good file and may edit or shorten it. The file is passed in so
    // that the change can look up offsets before it writes.
    std::function<void(Bytes&)> change;
    std::string error;  // empty: accepted
};

// Byte 40 of the file header holds the start of the section table, whose entries are 64 bytes
// each. The indices used below are 1 to 4 for text, rodata, data and bss, 5 and 7 for the
// relocations of text and data, 8 for the target, 9 for the entry record, 10 for the symbol table
// and 11 for its strings. Within a header, type is at +4, offset at +24, size at +32, alignment at
// +48 and entry size at +56.
std::size_t header(const Bytes& file, int index) {
    return static_cast<std::size_t>(get(file, 40, 8)) + 64 * static_cast<std::size_t>(index);
}
// Reads the section's file offset from its header, so a change that moves that offset must look up
// the contents first.
std::size_t contents(const Bytes& file, int index) {
    return static_cast<std::size_t>(get(file, header(file, index) + 24, 8));
}

TEST(Elf64Reader, RefusesWithItsOwnErrors) {
    // The sizes here fix the numbers in the cases. .text has 16 bytes, so a 4-byte relocation fits
    // at 12 but not at 13, and a symbol value may be 16 but not 17. The string table is 0, "a", 0,
    // "f", 0: offset 1 names "a" and offset 5 is its end.
    const ObjectImage base = ImageBuilder()
                                 .zeros(Section::Text, 16)
                                 .zeros(Section::Data, 8)
                                 .entry(EntryAbi::NoArguments)
                                 .defined("a", Section::Text, 4, SymbolBinding::Local)
                                 .undefined("f")
                                 .relocation(Section::Text, 8, "f", RelocationKind::R_X86_64_PLT32, -4)
                                 .relocation(Section::Data, 0, "a", RelocationKind::R_X86_64_64)
                                 .image;
    // Symbols: "a" at entry 5, "f" at 6. Relocations: .rela.text holds one, .rela.data one.
    const auto symbol = [](const Bytes& f, int entry) { return contents(f, 10) + 24 * static_cast<std::size_t>(entry); };
    // Expected when "f" is given name offset 1 and so becomes a second "a". An empty name is
    // refused with a different text.
    const std::string symbol_error = "E_OBJECT64_SYMBOL: symbol names must be unique and nonempty";
    // Some numbers are chosen to wrap. A relocation offset of ~0 - 2 plus 4 bytes comes to 1 in 64
    // bits, which would pass a plain comparison with the section size. A symbol table of 96 bytes
    // is a whole number of 24-byte entries but has four, one short of the reserved five; 121 bytes
    // is no whole number. In a symbol's byte 4 the high half is the binding and the low half the
    // kind, so 0x22 tests the first and 0x13 the second.
    const std::vector<ReaderCase> cases{
        {"63 bytes", [](Bytes& f) { f.resize(63); }, "E_OBJECT64_HEADER: invalid ELF64 identification"},
        {"ELF32 class", [](Bytes& f) { f[4] = 1; }, "E_OBJECT64_HEADER: invalid ELF64 identification"},
        {"big endian", [](Bytes& f) { f[5] = 2; }, "E_OBJECT64_HEADER: invalid ELF64 identification"},
        {"ET_EXEC", [](Bytes& f) { set(f, 16, 2, 2); }, "E_OBJECT64_KIND: expected ELF64 ET_REL EM_X86_64"},
        {"EM_386", [](Bytes& f) { set(f, 18, 2, 3); }, "E_OBJECT64_KIND: expected ELF64 ET_REL EM_X86_64"},
        {"14 headers", [](Bytes& f) { set(f, 60, 2, 14); },
         "E_OBJECT64_SECTIONS: unexpected canonical section table"},
        {"OS ABI, flags, shstrndx ignored", [](Bytes& f) { f[7] = 3; set(f, 48, 4, 9); set(f, 62, 2, 0); }, ""},
        {"e_shoff overflows", [](Bytes& f) { set(f, 40, 8, ~0ull - 100); },
         "E_OBJECT64_OVERFLOW: target section header overflows"},
        {"e_shoff beyond file", [](Bytes& f) { set(f, 40, 8, f.size()); }, "E_OBJECT64_RANGE: range exceeds object"},
        {"truncated headers", [](Bytes& f) { f.resize(f.size() - 128); }, "E_OBJECT64_RANGE: range exceeds object"},
        {"target record changed", [](Bytes& f) { f[contents(f, 8) + 22] = 6; },
         "E_TARGET_METADATA_CONFLICT: unknown or conflicting target tuple"},
        {"target record empty", [](Bytes& f) { set(f, header(f, 8) + 32, 8, 0); },
         "E_TARGET_METADATA_SIZE: expected 32 bytes, found 0"},
        {"text not PROGBITS", [](Bytes& f) { set(f, header(f, 1) + 4, 4, 8); },
         "E_OBJECT64_SECTION_KIND: loadable section must be SHT_PROGBITS"},
        {"bss not NOBITS", [](Bytes& f) { set(f, header(f, 4) + 4, 4, 1); },
         "E_OBJECT64_SECTION_KIND: BSS must be SHT_NOBITS"},
        {"text beyond file", [](Bytes& f) { set(f, header(f, 1) + 32, 8, f.size()); },
         "E_OBJECT64_RANGE: range exceeds object"},
        {"text range overflows", [](Bytes& f) { set(f, header(f, 1) + 32, 8, ~0ull); },
         "E_OBJECT64_OVERFLOW: range overflows"},
        {"empty rodata beyond file", [](Bytes& f) { set(f, header(f, 2) + 24, 8, f.size() + 1); },
         "E_OBJECT64_RANGE: range exceeds object"},
        {"bss of 4096 beyond file", [](Bytes& f) { set(f, header(f, 4) + 32, 8, 4096); set(f, header(f, 4) + 24, 8, 1u << 30); }, ""},
        {"entry ABI 1", [](Bytes& f) { f[contents(f, 9) + 12] = 1; }, "E_OBJECT64_ENTRY: unsupported entry ABI"},
        {"entry byte 15", [](Bytes& f) { f[contents(f, 9) + 15] = 1; },
         "E_OBJECT64_ENTRY: noncanonical .quarn.entry record"},
        {"entry version 2", [](Bytes& f) { f[contents(f, 9) + 8] = 2; },
         "E_OBJECT64_ENTRY: noncanonical .quarn.entry record"},
        {"entry of 8 bytes", [](Bytes& f) { set(f, header(f, 9) + 32, 8, 8); },
         "E_OBJECT64_ENTRY: malformed .quarn.entry record"},
        {"entry magic", [](Bytes& f) { f[contents(f, 9)] = 'q'; }, "E_OBJECT64_ENTRY: malformed .quarn.entry record"},
        {"strtab empty", [](Bytes& f) { set(f, header(f, 11) + 32, 8, 0); },
         "E_OBJECT64_STRTAB: string table lacks empty entry"},
        {"strtab first byte", [](Bytes& f) { f[contents(f, 11)] = 'x'; },
         "E_OBJECT64_STRTAB: string table lacks empty entry"},
        {"symtab type", [](Bytes& f) { set(f, header(f, 10) + 4, 4, 11); },
         "E_OBJECT64_SYMTAB: invalid canonical symbol table"},
        {"symtab entsize", [](Bytes& f) { set(f, header(f, 10) + 56, 8, 16); },
         "E_OBJECT64_SYMTAB: invalid canonical symbol table"},
        {"symtab of 96 bytes", [](Bytes& f) { set(f, header(f, 10) + 32, 8, 96); },
         "E_OBJECT64_SYMTAB: malformed symbol table size"},
        {"symtab of 121 bytes", [](Bytes& f) { set(f, header(f, 10) + 32, 8, 121); },
         "E_OBJECT64_SYMTAB: malformed symbol table size"},
        {"name offset beyond strtab", [&](Bytes& f) { set(f, symbol(f, 5), 4, 100); },
         "E_OBJECT64_STRTAB: name offset exceeds string table"},
        {"name at the strtab's end", [&](Bytes& f) { set(f, symbol(f, 5), 4, 5); },
         "E_OBJECT64_STRTAB: unterminated symbol name"},
        {"empty name", [&](Bytes& f) { set(f, symbol(f, 5), 4, 0); },
         "E_OBJECT64_SYMBOL: symbol name must not be empty"},
        {"name not UTF-8", [&](Bytes& f) { f[contents(f, 11) + 1] = 0xFF; },
         "E_OBJECT64_STRTAB: symbol name is not UTF-8"},
        {"binding 2", [&](Bytes& f) { f[symbol(f, 5) + 4] = 0x22; },
         "E_OBJECT64_SYMBOL_BINDING: unsupported symbol binding"},
        {"section symbol", [&](Bytes& f) { f[symbol(f, 5) + 4] = 0x13; },
         "E_OBJECT64_SYMBOL_KIND: unsupported symbol kind"},
        {"absolute symbol", [&](Bytes& f) { set(f, symbol(f, 5) + 6, 2, 0xFFF1); },
         "E_OBJECT64_SYMBOL_SECTION: symbol references invalid section"},
        {"st_other ignored", [&](Bytes& f) { f[symbol(f, 5) + 5] = 2; }, ""},
        {"relocation names a section symbol", [&](Bytes& f) { set(f, contents(f, 5) + 12, 4, 1); },
         "E_OBJECT64_RELOCATION_SYMBOL: relocation references invalid symbol"},
        {"relocation names entry 7", [&](Bytes& f) { set(f, contents(f, 5) + 12, 4, 7); },
         "E_OBJECT64_RELOCATION_SYMBOL: relocation references invalid symbol"},
        {"relocation type 9", [&](Bytes& f) { set(f, contents(f, 5) + 8, 4, 9); },
         "E_OBJECT64_RELOCATION_KIND: unsupported x86_64 relocation"},
        {"rela of 25 bytes", [&](Bytes& f) { set(f, header(f, 5) + 32, 8, 25); },
         "E_OBJECT64_RELOCATION: malformed RELA section size"},
        {"rela type", [&](Bytes& f) { set(f, header(f, 7) + 4, 4, 9); },
         "E_OBJECT64_RELOCATION: invalid canonical RELA section"},
        {"text alignment 0", [&](Bytes& f) { set(f, header(f, 1) + 48, 8, 0); },
         "E_OBJECT64_ALIGNMENT: section alignment must be a power of two <= 4096"},
        // The writer's own rules.
        {"duplicate name", [&](Bytes& f) { set(f, symbol(f, 6), 4, 1); }, symbol_error},
        {"value past its section", [&](Bytes& f) { set(f, symbol(f, 5) + 8, 8, 17); },
         "E_OBJECT64_SYMBOL_RANGE: defined symbol exceeds its section"},
        {"value at its section's end", [&](Bytes& f) { set(f, symbol(f, 5) + 8, 8, 16); }, ""},
        {"value in a missing section", [&](Bytes& f) { set(f, symbol(f, 5) + 6, 2, 2); },
         "E_OBJECT64_SYMBOL_RANGE: defined symbol exceeds its section"},
        {"relocation past its section", [&](Bytes& f) { set(f, contents(f, 5), 8, 13); },
         "E_OBJECT64_RELOCATION_RANGE: relocation exceeds section bounds"},
        {"relocation at its section's end", [&](Bytes& f) { set(f, contents(f, 5), 8, 12); }, ""},
        {"relocation offset overflows", [&](Bytes& f) { set(f, contents(f, 5), 8, ~0ull - 2); },
         "E_OBJECT64_RELOCATION_RANGE: relocation exceeds section bounds"},
        {"relocation into an empty section", [&](Bytes& f) { set(f, header(f, 3) + 32, 8, 0); },
         "E_OBJECT64_RELOCATION_RANGE: relocation exceeds section bounds"},
    };
    const Bytes good = write_elf(base);
    // The unchanged file must be accepted, or a refusal below would say nothing about the change.
    ASSERT_TRUE(parse_relocatable(good).has_value());
    for (const ReaderCase& c : cases) {
        // A fresh copy for each case keeps one change from reaching the next.
        Bytes file = good;
        c.change(file);
        const auto image = parse_relocatable(file);
        if (c.error.empty()) {
            // The message after << is evaluated only when the check fails, so error() is not
            // called on an image that holds a value.
            EXPECT_TRUE(image.has_value()) << c.what << ": " << image.error();
        } else {
            // Stops the test if the file was accepted, because the next line needs an error to
            // read. That line compares the whole text, so rewording a message in the reader means
            // changing it here too.
            ASSERT_FALSE(image.has_value()) << c.what;
            EXPECT_EQ(image.error(), c.error) << c.what;
        }
    }
}

TEST(Elf64Reader, SmallestSymbolTableAndEmptyAlignedText) {
    // A symbol table of exactly the five reserved entries: no symbols. A .text header of size 0
    // with alignment 0 is accepted (the section is not kept); size 1 is then refused.
    Bytes file = write_elf(ImageBuilder().bytes(Section::Text, {}).image);
    set(file, header(file, 1) + 48, 8, 0);
    auto image = parse_relocatable(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_TRUE(image->symbols.empty());
    EXPECT_TRUE(image->sections.empty());
    set(file, header(file, 1) + 32, 8, 1);
    // The edits add up: the alignment is still 0 from the first one, and only the size has changed
    // since.
    EXPECT_EQ(parse_relocatable(file).error(),
              "E_OBJECT64_ALIGNMENT: section alignment must be a power of two <= 4096");
}

TEST(Elf64Reader, Helpers) {
    const Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Reads bytes 5 to 8 in little-endian order, ending exactly at the size of 9. Starting at 6
    // would need a tenth byte and is refused below.
    EXPECT_EQ(*get_u32(bytes, 5), 0x09080706u);
    EXPECT_EQ(*get_u64(bytes, 1), 0x0908070605040302ull);
    EXPECT_EQ(get_u32(bytes, 6).error(), "E_OBJECT64_RANGE: range exceeds object");
    // The offset is 2^64 - 4, and adding 8 wraps to 4, which looks like a place inside the buffer.
    // The overflow must be found before the range is compared.
    EXPECT_EQ(get_u64(bytes, ~0ull - 3).error(), "E_OBJECT64_OVERFLOW: range overflows");
    // An empty range may start at the end of the buffer, but not one byte past it, even though it
    // reads nothing.
    EXPECT_EQ(range(bytes, 9, 0)->size(), 0u);
    EXPECT_EQ(range(bytes, 10, 0).error(), "E_OBJECT64_RANGE: range exceeds object");

    // Offset 3 starts a two-byte UTF-8 sequence whose second byte, 0x28, is not a continuation
    // byte. The final "b" has no zero after it.
    const Bytes strtab{0, 'a', 0, 0xC3, 0x28, 0, 'b'};
    EXPECT_EQ(*read_name(strtab, 1), "a");
    EXPECT_EQ(read_name(strtab, 0).error(), "E_OBJECT64_SYMBOL: symbol name must not be empty");
    EXPECT_EQ(read_name(strtab, 3).error(), "E_OBJECT64_STRTAB: symbol name is not UTF-8");
    EXPECT_EQ(read_name(strtab, 6).error(), "E_OBJECT64_STRTAB: unterminated symbol name");
    // Offset 7 equals the table's size and counts as a name without a terminator; only from 8 on
    // is the offset itself refused.
    EXPECT_EQ(read_name(strtab, 7).error(), "E_OBJECT64_STRTAB: unterminated symbol name");
    EXPECT_EQ(read_name(strtab, 8).error(), "E_OBJECT64_STRTAB: name offset exceeds string table");

    // No record is a valid answer and not an error: the result holds a value, and that value is an
    // empty optional.
    EXPECT_EQ(*decode_entry({}), std::nullopt);
    const Bytes record{'Q', 'R', 'N', 'E', 'N', 'T', '6', '4', 1, 0, 16, 0, 3, 0, 0, 0};
    EXPECT_EQ(*decode_entry(record), EntryAbi::ArgcArgvEnvp);
}

}  // namespace
