// The foreign ELF32 reader: real assembler and compiler output, and small hand-built objects for
// each refusal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <fstream>
#include <iterator>
#include <random>

#include "object64_support.hpp"
#include "quarn_object/foreign/external_elf.hpp"

namespace {

using namespace quarn_native::object;
using quarn_native::external_elf::parse_external_i386_object;
using Bytes = std::vector<std::uint8_t>;

// Overwrites four bytes in place, low byte first, so 0x12345678 lands as 78 56 34 12. The buffer
// does not grow: a field that runs past its end makes at() throw, which turns a wrong offset into
// a failed test.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
// Grows the buffer by one little-endian word, for tables that are written front to back; put32 is
// for fields patched once the file has its size.
void append32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A minimal ELF32 writer for hand-built objects: section 0 is null, the last is ".shstrtab".
struct Elf32Builder {
    // The fields stand in the order that the aggregate initializers below rely on. Address and
    // file offset are absent because build() writes address 0 and works the offset out itself. The
    // defaults describe a PROGBITS section (type 1) with no flags.
    struct Section {
        std::string name;
        std::uint32_t type = 1, flags = 0, link = 0, info = 0, align = 1, entsize = 0;
        Bytes data;
        // Size in memory of a type 8 (NOBITS) section. build() takes it in place of data.size()
        // for that type and ignores it for other types.
        std::uint32_t nobits_size = 0;
    };
    std::vector<Section> sections;
    // Begins with a NUL so that offset 0 is the empty name, as ELF string tables require.
    Bytes strtab{0};
    // These sixteen zero bytes are the null symbol, so the first call of symbol() returns 1 and
    // index 0 keeps its meaning of no symbol.
    Bytes symtab = Bytes(16, 0);

    // The null header shifts the numbering by one: the first section added is header 1 but
    // sections[0]. Link, info and shndx fields take the returned number, while tests that alter a
    // section afterwards index the vector.
    std::uint32_t add(Section s) {
        sections.push_back(std::move(s));
        return static_cast<std::uint32_t>(sections.size());  // header index (null is 0)
    }
    // Appends the name with its NUL and returns where it starts. Equal names are stored again
    // rather than shared. In an empty builder "d" goes to offset 1 and a following "f" to offset
    // 3.
    std::uint32_t str(std::string_view s) {
        const auto at = static_cast<std::uint32_t>(strtab.size());
        strtab.insert(strtab.end(), s.begin(), s.end());
        strtab.push_back(0);
        return at;
    }
    // Writes one 16-byte entry: name, value, size (left 0), info, other, section index. info holds
    // the binding in its high four bits and the type in its low four, so 0x12 is a global function
    // and 0x01 a local object. shndx is a header index, or 0 for undefined, 0xFFF1 for absolute
    // and 0xFFF2 for common.
    std::uint32_t symbol(std::string_view name, std::uint32_t value, std::uint8_t info, std::uint16_t shndx) {
        const auto index = static_cast<std::uint32_t>(symtab.size() / 16);
        // An unnamed symbol points at offset 0, the leading NUL, and adds nothing to the string
        // table.
        append32(symtab, name.empty() ? 0 : str(name));
        append32(symtab, value);
        append32(symtab, 0);
        symtab.push_back(info);
        symtab.push_back(0);
        symtab.push_back(static_cast<std::uint8_t>(shndx));
        symtab.push_back(static_cast<std::uint8_t>(shndx >> 8));
        return index;
    }
    // Adds .symtab and .strtab (call after all symbols), returning the symtab index.
    std::uint32_t finish_symbols() {
        // The two sections are about to be appended one after the other, so with n sections
        // present the symbol table becomes header n + 1 and its strings n + 2. In a plain Sample n
        // is 3, which gives 4 and 5.
        const std::uint32_t strtab_index = static_cast<std::uint32_t>(sections.size()) + 2;
        // The section takes a copy of the symbol bytes, so a symbol added after this point would
        // not reach the file.
        const std::uint32_t index = add({".symtab", 2, 0, strtab_index, 1, 4, 16, symtab});
        add({".strtab", 3, 0, 0, 0, 1, 0, strtab});
        return index;
    }
    // Lays the file out as the 52-byte header, the section contents, the section names and then
    // the table of 40-byte headers, which comes last because its entries need the offsets of what
    // precedes it. Field values are not checked, so a deliberately malformed section goes into the
    // file as given. The builder itself is left unchanged.
    Bytes build() const {
        Bytes shstr{0};
        std::vector<std::uint32_t> names;
        for (const auto& s : sections) {
            names.push_back(static_cast<std::uint32_t>(shstr.size()));
            shstr.insert(shstr.end(), s.name.begin(), s.name.end());
            shstr.push_back(0);
        }
        const auto shstr_name = static_cast<std::uint32_t>(shstr.size());
        const std::string shstr_text = ".shstrtab";
        shstr.insert(shstr.end(), shstr_text.begin(), shstr_text.end());
        shstr.push_back(0);
        Bytes file(52, 0);
        std::vector<std::uint32_t> offsets;
        for (const auto& s : sections) {
            while (file.size() % 4) file.push_back(0);
            // A NOBITS section records an offset as well, which keeps offsets[i] in step with
            // sections[i] although no bytes are written for it.
            offsets.push_back(static_cast<std::uint32_t>(file.size()));
            if (s.type != 8) file.insert(file.end(), s.data.begin(), s.data.end());
        }
        const auto shstr_offset = static_cast<std::uint32_t>(file.size());
        file.insert(file.end(), shstr.begin(), shstr.end());
        while (file.size() % 4) file.push_back(0);
        const auto shoff = static_cast<std::uint32_t>(file.size());
        // Two more than the sections added: the null header in front and ".shstrtab" at the end.
        // with_rel() on a plain Sample makes six sections, hence 8 headers with the name table at
        // index 7.
        const auto shnum = static_cast<std::uint16_t>(sections.size() + 2);
        // The new bytes are zero, which already makes header 0 the null header; the writes below
        // fill in the others.
        file.resize(file.size() + 40 * shnum, 0);
        // The magic number, then class 1 for 32-bit, data encoding 1 for little-endian, and
        // version 1.
        const Bytes ident{0x7F, 'E', 'L', 'F', 1, 1, 1};
        std::copy(ident.begin(), ident.end(), file.begin());
        // Type 1 is a relocatable object and machine 3 is the i386. Header fields not written
        // here, among them the program header offset and count, stay zero.
        put16(file, 16, 1);
        put16(file, 18, 3);
        put32(file, 20, 1);
        put32(file, 32, shoff);
        put16(file, 40, 52);
        put16(file, 46, 40);
        put16(file, 48, shnum);
        put16(file, 50, static_cast<std::uint16_t>(shnum - 1));
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const auto& s = sections[i];
            const std::size_t h = shoff + 40 * (i + 1);
            // The ten words of an ELF32 section header in file order: name offset, type, flags,
            // address, file offset, size, link, info, alignment, entry size.
            const std::uint32_t fields[10] = {names[i], s.type, s.flags, 0, offsets[i],
                                              s.type == 8 ? s.nobits_size : static_cast<std::uint32_t>(s.data.size()),
                                              s.link, s.info, s.align, s.entsize};
            for (int f = 0; f < 10; ++f) put32(file, h + 4 * static_cast<std::size_t>(f), fields[f]);
        }
        // The name table describes itself in the last slot, the one that the index at offset 50 of
        // the file header points to.
        const std::size_t h = shoff + 40 * (shnum - 1);
        const std::uint32_t fields[10] = {shstr_name, 3, 0, 0, shstr_offset, static_cast<std::uint32_t>(shstr.size()),
                                          0, 0, 1, 0};
        for (int f = 0; f < 10; ++f) put32(file, h + 4 * static_cast<std::size_t>(f), fields[f]);
        return file;
    }
};

// A REL entry is two words and has no addend: the addend is whatever the section already holds at
// the patched place. The symbol index sits above the low eight bits, so symbol 2 with type 2 gives
// the info word 0x202.
Bytes rel_entry(std::uint32_t offset, std::uint32_t symbol, std::uint32_t type) {
    Bytes b;
    append32(b, offset);
    append32(b, (symbol << 8) | type);
    return b;
}

// .text (8 bytes, align 4) with "f" global at 0, .data (8 bytes) with "d" local, .bss NOBITS 16,
// and one REL section for .text with the given entries.
struct Sample {
    Elf32Builder b;
    std::uint32_t text = 0, data = 0, bss = 0, f = 0, d = 0;
    Sample() {
        // These bytes double as addends. Read from offset 1 they are FC FF FF FF, which is -4, and
        // from offset 4 they are FF 05 00 00, which is 0x5FF. Flags 6 mean allocated and
        // executable.
        text = b.add({".text", 1, 6, 0, 0, 4, 0, Bytes{0xE8, 0xFC, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00}});
        data = b.add({".data", 1, 3, 0, 0, 4, 0, Bytes{1, 0, 0, 0, 2, 0, 0, 0}});
        bss = b.add({".bss", 8, 3, 0, 0, 16, 0, {}, 16});
        // Adding "d" first gives it symbol index 1 and "f" index 2. The image leaves out the null
        // entry, so the tests see them at 0 and 1.
        d = b.symbol("d", 4, 0x01, static_cast<std::uint16_t>(data));
        f = b.symbol("f", 0, 0x12, static_cast<std::uint16_t>(text));
    }
    // Finishes the symbol table and then adds the REL section, so extra sections and symbols must
    // be in place before the call. Call it once per Sample, since a second call would append
    // another set of tables. target goes into the info field unchecked, which lets a test aim at
    // .bss or at index 99; the section is called ".rel.text" either way.
    Bytes with_rel(std::uint32_t target, const std::vector<Bytes>& entries) {
        const std::uint32_t symtab = b.finish_symbols();
        Bytes rel;
        for (const auto& e : entries) rel.insert(rel.end(), e.begin(), e.end());
        b.add({".rel.text", 9, 0, symtab, target, 4, 8, rel});
        return b.build();
    }
};

// Folds success and refusal into one string so that a table of cases can list both. "<read>"
// stands for an accepted object, and a refusal is also checked to carry the InvalidObject
// category.
std::string message_of(const Bytes& bytes) {
    auto read = parse_external_i386_object(bytes);
    if (read) return "<read>";
    EXPECT_EQ(read.error().category, quarn_native::diagnostics::DiagnosticCategory::InvalidObject);
    return read.error().message;
}

TEST(ForeignElf32, HandBuiltObjectMapsSectionsSymbolsAndRelocations) {
    Sample s;
    // Type 2 is R_386_PC32 and type 1 is R_386_32. The two patched fields cover bytes 1 to 4 and 4
    // to 7, so they share byte 4, and the reader accepts that.
    const Bytes file = s.with_rel(s.text, {rel_entry(1, s.f, 2), rel_entry(4, s.d, 1)});
    auto image = parse_external_i386_object(file);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->sections.at(ObjectSection::Text).alignment, 4u);
    EXPECT_EQ(std::get<FileBytes>(image->sections.at(ObjectSection::Text).payload).bytes.size(), 8u);
    EXPECT_EQ(image->sections.at(ObjectSection::Bss), (ObjectSectionData{Uninitialized{16}, 16}));
    // The kind the object lacks keeps the empty image's data.
    EXPECT_EQ(image->sections.at(ObjectSection::Rodata), ObjectImage::empty().sections.at(ObjectSection::Rodata));
    ASSERT_EQ(image->symbols.size(), 2u);
    // The expected size is 0 because the builder writes 0 into the size field of each symbol.
    EXPECT_EQ(image->symbols[0], (ObjectSymbol{"d", Defined{ObjectSection::Data, 4}, 0, SymbolBinding::Local,
                                               SymbolKind::Object}));
    EXPECT_EQ(image->symbols[1].name, "f");
    EXPECT_EQ(image->symbols[1].binding, SymbolBinding::Global);
    ASSERT_EQ(image->relocations.size(), 2u);
    // The fourth value is the symbol's place in image->symbols, where 1 is "f", and the last is
    // the addend taken from the bytes of .text and read as a signed word.
    EXPECT_EQ(image->relocations[0], (ObjectRelocation{ObjectSection::Text, 1, RelocationKind::Pc32, 1, -4}));
    EXPECT_EQ(image->relocations[1], (ObjectRelocation{ObjectSection::Text, 4, RelocationKind::Abs32, 0, 0x5FF}));
}

TEST(ForeignElf32, RefusalsOfSectionsSymbolsAndRelocations) {
    // make is a function and not a byte vector, so each object is built from a fresh Sample when
    // its turn comes.
    struct Case {
        std::string name;
        std::function<Bytes()> make;
        std::string message;
    };
    // .text has 8 bytes and a patch takes 4, so offset 4 ends at 8 and is read, while offset 5
    // ends at 9 and is refused. Offset 0xFFFFFFFC plus 4 wraps to 0 in 32 bits and has a message
    // of its own. Cases that edit sections[0] or sections[1] change .text or .data before the file
    // is built.
    const std::vector<Case> cases = {
        {"relocation at size - 4", [] { Sample s; return s.with_rel(s.text, {rel_entry(4, s.f, 1)}); }, "<read>"},
        {"relocation at size - 3", [] { Sample s; return s.with_rel(s.text, {rel_entry(5, s.f, 1)}); },
         "external relocation exceeds target section"},
        {"relocation into NOBITS", [] { Sample s; return s.with_rel(s.bss, {rel_entry(0, s.f, 1)}); },
         "external relocation cannot target NOBITS"},
        {"relocation type 3", [] { Sample s; return s.with_rel(s.text, {rel_entry(0, s.f, 3)}); },
         "unsupported external i386 relocation type 3"},
        {"relocation to symbol 0", [] { Sample s; return s.with_rel(s.text, {rel_entry(0, 0, 1)}); },
         "external relocation references an unsupported symbol"},
        {"relocation range overflow", [] { Sample s; return s.with_rel(s.text, {rel_entry(0xFFFFFFFC, s.f, 1)}); },
         "external relocation range overflow"},
        {"local in a debug section, and a relocation to it",
         [] {
             Sample s;
             // With flags 0 the section is not allocated, and a local symbol in it is dropped
             // without complaint. The refusal comes from the relocation that needs the symbol. A
             // global in an unsupported section is refused outright, as the common symbol case
             // shows.
             const auto debug = s.b.add({".debug_info", 1, 0, 0, 0, 1, 0, Bytes{0, 0}});
             const auto dropped = s.b.symbol("dbg", 0, 0x00, static_cast<std::uint16_t>(debug));
             return s.with_rel(s.text, {rel_entry(0, dropped, 1)});
         },
         "external relocation references an unsupported symbol"},
        {".comment passed over",
         [] { Sample s; s.b.add({".comment", 1, 0x30, 0, 0, 1, 1, Bytes{'x', 0}}); return s.with_rel(s.text, {}); },
         "<read>"},
        {"weak symbol", [] { Sample s; s.b.symbol("w", 0, 0x22, 0); return s.with_rel(s.text, {}); },
         "weak or processor-specific external symbols are unsupported"},
        {"common global", [] { Sample s; s.b.symbol("c", 4, 0x11, 0xFFF2); return s.with_rel(s.text, {}); },
         "global external symbol 'c' is defined in an unsupported section"},
        {"escape in a name",
         [] { Sample s; s.b.symbol("\x1b[1m", 4, 0x11, 0xFFF1); return s.with_rel(s.text, {}); },
         "global external symbol '\\x1b[1m' is defined in an unsupported section"},
        {"symbol type 5", [] { Sample s; s.b.symbol("t", 0, 0x15, 0); return s.with_rel(s.text, {}); },
         "unsupported external ELF symbol type"},
        {"unnamed function", [] { Sample s; s.b.symbol("", 0, 0x12, 1); return s.with_rel(s.text, {}); },
         "external non-section symbol has no name"},
        {".note.gnu.property",
         [] { Sample s; s.b.add({".note.gnu.property", 7, 2, 0, 0, 4, 0, Bytes(8, 0)}); return s.with_rel(s.text, {}); },
         "unsupported allocatable external section '.note.gnu.property'"},
        {".eh_frame", [] { Sample s; s.b.add({".eh_frame", 1, 2, 0, 0, 4, 0, Bytes(8, 0)}); return s.with_rel(s.text, {}); },
         "unsupported allocatable external section '.eh_frame'"},
        {".text.startup",
         [] { Sample s; s.b.add({".text.startup", 1, 6, 0, 0, 4, 0, Bytes(1, 0)}); return s.with_rel(s.text, {}); },
         "unsupported allocatable external section '.text.startup'"},
        {"two .text", [] { Sample s; s.b.add({".text", 1, 6, 0, 0, 4, 0, Bytes(4, 0)}); return s.with_rel(s.text, {}); },
         "duplicate external section '.text'"},
        {"alignment 0", [] { Sample s; s.b.sections[0].align = 0; return s.with_rel(s.text, {}); },
         "external section alignment is unsupported"},
        {"alignment 8192", [] { Sample s; s.b.sections[0].align = 8192; return s.with_rel(s.text, {}); },
         "external section alignment is unsupported"},
        {"alignment 12", [] { Sample s; s.b.sections[0].align = 12; return s.with_rel(s.text, {}); },
         "external section alignment is unsupported"},
        {"mapped type 4", [] { Sample s; s.b.sections[1].type = 4; return s.with_rel(s.text, {}); },
         "external section '.data' has unsupported type 4"},
        {"quarn metadata", [] { Sample s; s.b.add({".quarn.target", 1, 0, 0, 0, 1, 0, Bytes(4, 0)}); return s.with_rel(s.text, {}); },
         "Quarn metadata object must pass the canonical Quarn parser"},
        {"no symbol table", [] { Sample s; return s.b.build(); }, "external object has no symbol table"},
        {"REL for a section index past the table", [] { Sample s; return s.with_rel(99, {}); },
         "external relocation targets an unsupported section (index 99)"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.make()), c.message) << c.name;
}

// Relocations of sections that are never loaded are passed over whatever they hold, since
// nothing of them reaches the image; those of the mapped sections are still read and checked.
TEST(ForeignElf32, RelocationsOfUnloadedSectionsArePassedOver) {
    struct Case {
        std::string name;
        // The entries lack the allocation flag 2; the 0x30 on the comment section marks mergeable
        // strings.
        Elf32Builder::Section unloaded;
    };
    const std::vector<Case> cases = {
        {"debug information", {".debug_info", 1, 0, 0, 0, 1, 0, Bytes(8, 0)}},
        {"debug frames", {".debug_frame", 1, 0, 0, 0, 4, 0, Bytes(8, 0)}},
        {"a comment", {".comment", 1, 0x30, 0, 0, 1, 1, Bytes(8, 0)}},
        {"a note", {".note.custom", 7, 0, 0, 0, 4, 0, Bytes(8, 0)}},
    };
    for (const auto& c : cases) {
        Sample s;
        const std::uint32_t unloaded = s.b.add(c.unloaded);
        const std::uint32_t symtab = s.b.finish_symbols();
        Bytes rel = rel_entry(1, s.f, 2);
        // A type and a symbol the mapped sections could not take, at an offset past the section.
        const Bytes odd = rel_entry(4000, 0, 9);
        // The odd entry comes first and a valid one follows. The test therefore fails if the
        // reader checks this section's entries, and also if it skips the bad one but carries the
        // good one into the image.
        Bytes unloaded_rel = odd;
        unloaded_rel.insert(unloaded_rel.end(), rel.begin(), rel.end());
        // The info field names the unloaded section. This REL section stands before the one for
        // .text, so passing over it must not keep the reader from reaching the next.
        s.b.add({".rel" + c.unloaded.name, 9, 0, symtab, unloaded, 4, 8, unloaded_rel});
        s.b.add({".rel.text", 9, 0, symtab, s.text, 4, 8, rel});
        auto image = parse_external_i386_object(s.b.build());
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message;
        // A count of 1 shows that the valid entry was taken from ".rel.text" and not a second time
        // from the unloaded section's table.
        ASSERT_EQ(image->relocations.size(), 1u) << c.name;
        EXPECT_EQ(image->relocations[0], (ObjectRelocation{ObjectSection::Text, 1, RelocationKind::Pc32, 1, -4}))
            << c.name;
    }
}

// An untyped symbol is code only in an executable section: an assembler's plain data label is a
// data object, while an untyped label in code stays a function. Undefined untyped symbols are
// taken as functions, as before.
TEST(ForeignElf32, UntypedSymbolsTakeTheirSectionsKind) {
    struct Case {
        std::string name;
        // 0x10 is a global and 0x00 a local symbol, both of type 0, which says nothing of code or
        // data. The low digits 1 and 2 state object and function outright.
        std::uint8_t info;
        bool in_data;
        SymbolKind kind;
    };
    const std::vector<Case> cases = {
        {"untyped label in .data", 0x10, true, SymbolKind::Object},
        {"untyped local label in .data", 0x00, true, SymbolKind::Object},
        {"untyped label in .text", 0x10, false, SymbolKind::Function},
        {"function in .text", 0x12, false, SymbolKind::Function},
        {"object in .data", 0x11, true, SymbolKind::Object},
    };
    for (const auto& c : cases) {
        Sample s;
        s.b.symbol("label", 4, c.info, static_cast<std::uint16_t>(c.in_data ? s.data : s.text));
        // Undefined, since its section index is 0, and added last, so symbols.back() below is this
        // symbol.
        s.b.symbol("elsewhere", 0, 0x10, 0);
        auto image = parse_external_i386_object(s.with_rel(s.text, {}));
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message;
        const auto label = std::find_if(image->symbols.begin(), image->symbols.end(),
                                        [](const ObjectSymbol& symbol) { return symbol.name == "label"; });
        ASSERT_NE(label, image->symbols.end()) << c.name;
        EXPECT_EQ(label->kind, c.kind) << c.name;
        EXPECT_EQ(image->symbols.back().kind, SymbolKind::Function) << c.name;
    }
    // A ".data" that says it is executable holds code.
    Sample s;
    // 7 adds the executable bit 4 to the allocated and writable 3. The change takes effect because
    // build() reads the section later, inside with_rel().
    s.b.sections[1].flags = 7;
    s.b.symbol("label", 4, 0x10, static_cast<std::uint16_t>(s.data));
    auto image = parse_external_i386_object(s.with_rel(s.text, {}));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // No symbol follows "label" in this object, so back() finds it.
    EXPECT_EQ(image->symbols.back().kind, SymbolKind::Function);
}

TEST(ForeignElf32, HeaderAndSizeBounds) {
    Sample s;
    const Bytes good = s.with_rel(s.text, {});
    ASSERT_EQ(message_of(good), "<read>");
    // One byte less than the 52-byte ELF32 file header.
    EXPECT_EQ(message_of(Bytes(51, 0)), "external ELF object size is outside the supported bound");
    // The largest accepted size is 16777216 bytes, or 16 MiB, and this is one byte more.
    EXPECT_EQ(message_of(Bytes(16777217, 0)), "external ELF object size is outside the supported bound");
    Bytes limit = good;
    // Zeros behind the section table are accepted, so padding a valid object meets the limit
    // exactly.
    limit.resize(16777216, 0);
    EXPECT_EQ(message_of(limit), "<read>");
    Bytes big_endian = good;
    // Byte 5 is the data encoding, where 2 means big-endian.
    big_endian[5] = 2;
    EXPECT_EQ(message_of(big_endian), "external object is not canonical ELF32/i386 ET_REL");
    Bytes phdrs = good;
    // Offset 44 holds the program header count.
    put16(phdrs, 44, 1);
    EXPECT_EQ(message_of(phdrs), "external relocatable object must not contain program headers");
    Bytes shstrndx = good;
    // Offset 50 holds the index of the section name table, and 99 lies beyond the 8 headers of
    // this file.
    put16(shstrndx, 50, 99);
    EXPECT_EQ(message_of(shstrndx), "external ELF section count or shstr index is invalid");
    Bytes shoff = good;
    // This leaves 39 bytes for the section table, one fewer than a single 40-byte header.
    put32(shoff, 32, static_cast<std::uint32_t>(good.size()) - 39);
    EXPECT_EQ(message_of(shoff), "external ELF section table is truncated");
}

// Real assembler and compiler output.

namespace fs = std::filesystem;

// A scratch directory named by process id, so that test processes running side by side do not
// share it. Tests within one process reuse the name in turn, each destructor clearing it for the
// next.
struct Workspace {
    fs::path dir;
    Workspace() {
        dir = fs::temp_directory_path() / ("quarn_foreign32_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    // The error_code overload reports a failed removal instead of throwing, so a leftover
    // directory cannot end the run from inside a destructor.
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // The path is taken relative to dir. A file that cannot be opened comes back as empty Bytes,
    // not as an error.
    Bytes read(const fs::path& path) const {
        std::ifstream in(dir / path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST(ForeignElf32Tools, AssemblerOutputReadsAndRelocationsAgreeWithReadelf) {
    Workspace w;
    // Four relocations are expected: a PC-relative one for the call, and absolute ones for $table,
    // counter and main+3. counter is not global, so the assembler refers to it through the .bss
    // section symbol. The +3 ends up in the data word itself, as REL addends do.
    object64_test::write_text(w.dir / "a.s",
                              ".text\n.p2align 2\n.globl main\nmain:\n call helper\n movl $table, %eax\n"
                              " movl counter, %ecx\n ret\n.data\n.globl table\ntable: .long 7, main+3\n"
                              ".bss\ncounter: .zero 4\n");
    auto as = object64_test::run_tool("as", {"--32", "-o", (w.dir / "a.o").string(), (w.dir / "a.s").string()},
                                      "binutils");
    ASSERT_TRUE(as.started && as.result.status.code == 0) << as.output();
    const Bytes file = w.read("a.o");
    auto image = parse_external_i386_object(file);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->sections.at(ObjectSection::Text).alignment, 4u);
    EXPECT_EQ(image->sections.at(ObjectSection::Rodata), ObjectImage::empty().sections.at(ObjectSection::Rodata));
    auto readelf = object64_test::run_tool("readelf", {"-W", "-r", (w.dir / "a.o").string()}, "binutils");
    ASSERT_TRUE(readelf.started);
    // Each readelf row: offset, info, type, symbol value, symbol name.
    std::istringstream rows(readelf.result.out.bytes);
    std::string line;
    std::size_t index = 0;
    std::string section;
    while (std::getline(rows, line)) {
        if (line.starts_with("Relocation section '")) {
            // "Relocation section '" is 20 characters long, so the name runs from there to the
            // next quote.
            section = line.substr(20, line.find('\'', 20) - 20);
            continue;
        }
        std::istringstream fields(line);
        std::string offset, info, type, value, name;
        // Headings and blank rows either have fewer than four fields or lack an R_386_ type, and
        // drop out here.
        if (!(fields >> offset >> info >> type >> value) || !type.starts_with("R_386_")) continue;
        fields >> name;
        ASSERT_LT(index, image->relocations.size());
        // Pairing by position relies on the image keeping the relocations in file order, the order
        // in which readelf prints them.
        const ObjectRelocation& r = image->relocations[index++];
        EXPECT_EQ(".rel" + std::string(section_name(r.section)), section);
        EXPECT_EQ(r.offset, std::stoul(offset, nullptr, 16)) << line;
        EXPECT_EQ(type, r.kind == RelocationKind::Abs32 ? "R_386_32" : "R_386_PC32") << line;
        const ObjectSymbol& symbol = image->symbols.at(r.symbol);
        // readelf shows a section symbol under its section's name, so that name is worked out from
        // the definition; other symbols are compared by their own.
        EXPECT_EQ(symbol.kind == SymbolKind::Section ? std::string(section_name(std::get<Defined>(symbol.definition).section))
                                                     : symbol.name,
                  name)
            << line;
        const auto& bytes = std::get<FileBytes>(image->sections.at(r.section).payload).bytes;
        // Rebuilds the little-endian word at the patched place. For the call it is FC FF FF FF,
        // which the cast turns into -4.
        const auto site = static_cast<std::int32_t>(bytes[r.offset] | bytes[r.offset + 1] << 8 |
                                                    bytes[r.offset + 2] << 16 | bytes[r.offset + 3] << 24);
        EXPECT_EQ(r.addend, site);
    }
    // Equality with the image's count catches a relocation that readelf does not list, and the 4
    // below catches a run in which no row was matched.
    EXPECT_EQ(index, image->relocations.size());
    EXPECT_EQ(index, 4u);
}

TEST(ForeignElf32Tools, CompilerOutputReadsOnlyWithoutPicAndUnwindTables) {
    Workspace w;
    object64_test::write_text(w.dir / "c.c",
                              "extern int ext(int);\nint table[4] = {1, 2, 3, 4};\nstatic int counter;\n"
                              "const char *greet(void) { return \"hi\"; }\n"
                              "int add3(int x) { counter += x; return ext(x + 3) + table[x & 3]; }\n");
    // -fno-pic avoids position-independent addressing, -fno-asynchronous-unwind-tables avoids the
    // .eh_frame that this reader refuses, and -fno-merge-constants keeps the string in plain
    // .rodata instead of a mergeable section with a longer name.
    auto gcc = object64_test::run_tool(
        "gcc", {"-m32", "-c", "-O1", "-fno-pic", "-fno-asynchronous-unwind-tables", "-fno-merge-constants", "-o",
                (w.dir / "c.o").string(), (w.dir / "c.c").string()},
        "gcc-multilib");
    ASSERT_TRUE(gcc.started && gcc.result.status.code == 0) << gcc.output();
    auto image = parse_external_i386_object(w.read("c.o"));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    std::set<std::string> globals;
    // "counter" is static and so stays out of the set, while "ext" is undefined here yet still
    // bound as global.
    for (const auto& s : image->symbols) {
        if (s.binding == SymbolBinding::Global) globals.insert(s.name);
    }
    EXPECT_EQ(globals, (std::set<std::string>{"add3", "ext", "greet", "table"}));
    EXPECT_FALSE(image->relocations.empty());

    auto pie = object64_test::run_tool("gcc", {"-m32", "-c", "-fpie", "-o", (w.dir / "p.o").string(),
                                               (w.dir / "c.c").string()},
                                       "gcc-multilib");
    ASSERT_TRUE(pie.started && pie.result.status.code == 0) << pie.output();
    // Which refused section is met first depends on the compiler, so the check stops at the quote
    // that opens its name.
    const std::string message = message_of(w.read("p.o"));
    EXPECT_TRUE(message.starts_with("unsupported allocatable external section '")) << message;
}

TEST(ForeignElf32Hostile, MutatedObjectsEndInAnImageOrADiagnostic) {
    // The fixed seed makes each run try the same inputs, and a failure prints seed and round so
    // that the input can be rebuilt.
    constexpr std::uint32_t kSeed = 0x5EED3201;
    std::mt19937 random(kSeed);
    Sample s;
    const Bytes seed = s.with_rel(s.text, {rel_entry(1, s.f, 2), rel_entry(4, s.d, 1)});
    // Values next to the file's length, and the largest 8-, 16- and 32-bit numbers, aim at
    // off-by-one and wraparound mistakes in range checks.
    const std::uint64_t values[] = {0, 1, seed.size() - 1, seed.size(), seed.size() + 1, 0xFF, 0xFFFF, 0xFFFFFFFF};
    for (int round = 0; round < 4000; ++round) {
        Bytes input = seed;
        // The rounds rotate through cutting the file short, flipping bits and overwriting a field.
        switch (round % 3) {
        case 0:
            // The remainder is below seed.size(), so the result loses at least one byte and may be
            // empty.
            input.resize(random() % seed.size());
            break;
        case 1:
            // Flips three bits, though two flips that hit the same bit cancel each other.
            for (int k = 0; k < 3; ++k) input[random() % input.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        default: {
            // Gives 1 << 1 or 1 << 2, so 2 or 4 bytes, the widths of most ELF32 header fields. A
            // larger value is cut to that width: 0xFFFFFFFF becomes FF FF in two bytes.
            const int width = 1 << (1 + random() % 2);
            // The offset need not be aligned to a field, and the modulus keeps at + width inside
            // the input.
            const std::size_t at = random() % (input.size() - width);
            const std::uint64_t v = values[random() % std::size(values)];
            for (int i = 0; i < width; ++i) input[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        }
        auto read = parse_external_i386_object(input);
        // An accepted mutation is a valid outcome and is not examined further; a refusal must
        // still have the right category and a printable message.
        if (!read) {
            ASSERT_EQ(read.error().category, quarn_native::diagnostics::DiagnosticCategory::InvalidObject)
                << "seed " << kSeed << " round " << round;
            // Messages can quote names taken from the file, so this checks that control bytes in
            // them were escaped. Bytes from 0x80 up are let through.
            for (const char c : read.error().message) {
                ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << "seed " << kSeed << " round " << round;
            }
        }
    }
}

}  // namespace
