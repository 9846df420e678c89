// The foreign ELF64 reader: hand-built objects for the merge and every refusal, gcc and GNU as
// output judged against readelf, and mutated objects for each target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "allocation_probe.hpp"
#include "object64_support.hpp"
#include "quarn_object/foreign/external_elf64.hpp"
#include "tests/common/foreign64_builders.hpp"

namespace {

using namespace quarn_native::object64;
using foreign64_test::Bytes;
using foreign64_test::Elf64Builder;
using foreign64_test::rela_entry;
using quarn_native::external_elf64::parse_external_x86_64_object;

// The target matters to what the reader admits: kLinux takes a ".note.gnu.property" section that
// kNone refuses.
const auto kNone = object64_test::target_named("x86_64-quarn-none");
const auto kLinux = object64_test::target_named("x86_64-quarn-linux");
const auto kWindows = object64_test::target_named("x86_64-quarn-windows");

// Symbol info bytes, with the binding in the high four bits (1 global, 0 local) and the type in
// the low four (1 object, 2 function, 3 section).
constexpr std::uint8_t kGlobalFunc = 0x12, kGlobalObject = 0x11, kLocalObject = 0x01, kLocalSection = 0x03;

// Returns "<read>" for an accepted object and otherwise the message without its common prefix, so
// the case tables hold just the part that differs. A message that lacks the prefix is reported as
// a failure in its own right.
std::string message_of(const Bytes& bytes, const quarn_native::target::TargetSpec& target = kNone) {
    auto read = parse_external_x86_64_object(bytes, target);
    if (read) return "<read>";
    EXPECT_TRUE(read.error().message.starts_with("E_EXTERNAL_ELF64: ")) << read.error().message;
    return read.error().message.substr(std::string_view("E_EXTERNAL_ELF64: ").size());
}

// .text (8 bytes, align 16) with "f" global at 0, .data (8 bytes, align 8) with "d" local at 4,
// .bss NOBITS 16 with "z" global, and a RELA section for .text built from the given entries.
struct Sample {
    Elf64Builder b;
    std::uint32_t text = 0, data = 0, bss = 0, f = 0, d = 0, z = 0;
    Sample() {
        // The operand of the call is zero because RELA entries carry their own addend, so nothing
        // has to be read from these bytes as in the ELF32 Sample.
        text = b.add({".text", 1, 6, 0, 0, 16, 0, Bytes{0xE8, 0, 0, 0, 0, 0xC3, 0x90, 0x90}});
        data = b.add({".data", 1, 3, 0, 0, 8, 0, Bytes{1, 0, 0, 0, 2, 0, 0, 0}});
        bss = b.add({".bss", 8, 3, 0, 0, 32, 0, {}, 16});
        // The order of these three calls fixes the order of image->symbols, which several tests
        // compare position by position. The last argument is the symbol's size.
        d = b.symbol("d", 4, kLocalObject, static_cast<std::uint16_t>(data), 4);
        f = b.symbol("f", 0, kGlobalFunc, static_cast<std::uint16_t>(text), 6);
        // Value 8 plus size 8 ends exactly at the 16 bytes of .bss.
        z = b.symbol("z", 8, kGlobalObject, static_cast<std::uint16_t>(bss), 8);
    }
    // Finishes the symbol table first, so extra sections and symbols must be added before the
    // call, and it is meant to be called once per Sample. The section is named ".rela.x" whatever
    // it targets, because the reader goes by the target index and not by the name.
    Bytes with_rela(std::uint32_t target, const std::vector<Bytes>& entries) {
        const std::uint32_t symtab = b.finish_symbols();
        b.rela(".rela.x", target, symtab, entries);
        return b.build();
    }
};

TEST(ForeignElf64, HandBuiltObjectMapsSectionsSymbolsAndRelocations) {
    Sample s;
    // Type 4 is R_X86_64_PLT32 and type 11 is R_X86_64_32S. The offsets are given as 1 and then 0
    // on purpose of order: the image must not sort them.
    const Bytes file = s.with_rela(s.text, {rela_entry(1, s.f, 4, -4), rela_entry(0, s.d, 11, 7)});
    auto image = parse_external_x86_64_object(file, kLinux);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->target, kLinux);
    EXPECT_FALSE(image->entry.has_value());
    // The map holds the three sections the object has. No empty Rodata is filled in, unlike in the
    // 32-bit image.
    EXPECT_EQ(image->sections.size(), 3u);
    // The bytes come through unchanged: the reader records relocations and does not apply them.
    EXPECT_EQ(image->sections.at(Section::Text),
              (SectionData{FileBytes{Bytes{0xE8, 0, 0, 0, 0, 0xC3, 0x90, 0x90}}, 16}));
    EXPECT_EQ(image->sections.at(Section::Bss), (SectionData{Uninitialized{16}, 32}));
    EXPECT_EQ(image->symbols,
              (std::vector<Symbol>{{"d", SymbolDefinition{Section::Data, 4}, 4, SymbolBinding::Local, SymbolKind::Object},
                                   {"f", SymbolDefinition{Section::Text, 0}, 6, SymbolBinding::Global, SymbolKind::Function},
                                   {"z", SymbolDefinition{Section::Bss, 8}, 8, SymbolBinding::Global, SymbolKind::Object}}));
    // A relocation refers to its symbol by name here, where the 32-bit image uses an index. That
    // is why repeated names matter in the tests below.
    EXPECT_EQ(image->relocations,
              (std::vector<Relocation>{{"f", 1, -4, RelocationKind::R_X86_64_PLT32, Section::Text},
                                       {"d", 0, 7, RelocationKind::R_X86_64_32S, Section::Text}}));
}

TEST(ForeignElf64, RodataSectionsMergeAtTheirAlignments) {
    Elf64Builder b;
    // Comes first, so it is based at 0, and its alignment of 8 becomes that of the merged section.
    const auto ro = b.add({".rodata", 1, 2, 0, 0, 8, 0, Bytes(12, 0xAA)});
    // Alignment 1 needs no padding, so these bytes follow at base 12 and the merged section has 12
    // + 5 = 17 bytes.
    const auto rox = b.add({".rodata.x", 1, 2, 0, 0, 1, 0, Bytes{1, 2, 3, 4, 5}});
    const auto text = b.add({".text", 1, 6, 0, 0, 1, 0, Bytes(8, 0)});
    // Value 2 counts from the start of .rodata.x and becomes 12 + 2 = 14 in the merged Rodata.
    const auto sym = b.symbol("s", 2, kGlobalObject, static_cast<std::uint16_t>(rox));
    // A section symbol has no name of its own, yet relocations refer to symbols by name, so the
    // reader has to make one up.
    const auto section_symbol = b.symbol("", 0, kLocalSection, static_cast<std::uint16_t>(ro));
    const auto symtab = b.finish_symbols();
    // Type 10 is R_X86_64_32. Its place is rebased just as symbol values are: offset 0 of
    // .rodata.x becomes 12 in Rodata.
    b.rela(".rela.rodata.x", rox, symtab, {rela_entry(0, sym, 10, 0)});
    b.rela(".rela.text", text, symtab, {rela_entry(0, section_symbol, 1, 3)});
    auto image = parse_external_x86_64_object(b.build(), kNone);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    const Bytes rodata = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 4, 5};
    EXPECT_EQ(image->sections.at(Section::Rodata), (SectionData{FileBytes{rodata}, 8}));
    // The leading NUL is built by count because a literal that starts with "\0" would convert to
    // an empty string. A name from an ELF string table ends at its NUL, so it cannot clash with
    // this one. The number is the input section's header index, which keeps the names of merged
    // sections apart.
    const std::string section_name = std::string(1, '\0') + "external-section:" + std::to_string(ro);
    EXPECT_EQ(image->symbols,
              (std::vector<Symbol>{{"s", SymbolDefinition{Section::Rodata, 14}, 0, SymbolBinding::Global, SymbolKind::Object},
                                   {section_name, SymbolDefinition{Section::Rodata, 0}, 0, SymbolBinding::Local,
                                    SymbolKind::Object}}));
    EXPECT_EQ(image->relocations,
              (std::vector<Relocation>{{"s", 12, 0, RelocationKind::R_X86_64_32, Section::Rodata},
                                       {section_name, 0, 3, RelocationKind::R_X86_64_64, Section::Text}}));
}

TEST(ForeignElf64, EhFrameAndUnusedRepeatedNamesArePassedOver) {
    Sample s;
    // Flag 2 marks it as loaded, yet the reader skips it together with its RELA section, where it
    // refuses other unmapped loaded sections such as .text.startup.
    const auto eh = s.b.add({".eh_frame", 1, 2, 0, 0, 8, 0, Bytes(16, 0)});
    s.b.add({".comment", 1, 0x30, 0, 0, 1, 1, Bytes{'x', 0}});
    s.b.add({".debug_info", 1, 0, 0, 0, 1, 0, Bytes(4, 0)});
    s.b.symbol("d", 0, kLocalObject, static_cast<std::uint16_t>(s.data));  // a second "d", never relocated
    s.b.symbol("", 0, kLocalSection, static_cast<std::uint16_t>(eh));     // dropped: .eh_frame is not mapped
    s.b.symbol("file.c", 0, 0x04, 0xFFF1);                                 // a local file symbol, dropped
    s.b.symbol("abs", 5, kLocalObject, 0xFFF1);                           // a local absolute symbol, dropped
    const auto symtab = s.b.finish_symbols();
    // This entry is well formed, so if the reader did not pass over its section the count of one
    // relocation below would not hold.
    s.b.rela(".rela.eh_frame", eh, symtab, {rela_entry(0, 1, 2, 0)});
    s.b.rela(".rela.text", s.text, symtab, {rela_entry(1, s.f, 2, -4)});
    auto image = parse_external_x86_64_object(s.b.build(), kNone);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    std::vector<std::string> names;
    for (const auto& symbol : image->symbols) names.push_back(symbol.name);
    // The section, file and absolute symbols leave no trace. Both "d" symbols stay, because a
    // repeated name is refused when a relocation uses it and not merely for being there.
    EXPECT_EQ(names, (std::vector<std::string>{"d", "f", "z", "d"}));
    ASSERT_EQ(image->relocations.size(), 1u);
    EXPECT_EQ(image->relocations[0].symbol, "f");
}

TEST(ForeignElf64, RefusalsOfSectionsSymbolsAndRelocations) {
    // Objects are built on demand, each from its own Sample, so the edits of one case cannot reach
    // another.
    struct Case {
        std::string name;
        std::function<Bytes()> make;
        std::string message;
    };
    // A patch is as wide as its type demands: type 2 takes 4 bytes and type 1 takes 8. In the
    // 8-byte .text, 4 + 4 and 0 + 8 both end at 8 and are read, while 5 + 4 and 1 + 8 end at 9 and
    // are refused. The offset ~0ull - 1 plus 4 wraps to 2, so a bound check by plain addition
    // would let that case through.
    const std::vector<Case> cases = {
        {"PC32 at size - 4", [] { Sample s; return s.with_rela(s.text, {rela_entry(4, s.f, 2, 0)}); }, "<read>"},
        {"PC32 at size - 3", [] { Sample s; return s.with_rela(s.text, {rela_entry(5, s.f, 2, 0)}); },
         "external ELF64 relocation exceeds target section"},
        {"R_X86_64_64 at size - 8", [] { Sample s; return s.with_rela(s.text, {rela_entry(0, s.f, 1, 0)}); }, "<read>"},
        {"R_X86_64_64 at size - 7", [] { Sample s; return s.with_rela(s.text, {rela_entry(1, s.f, 1, 0)}); },
         "external ELF64 relocation exceeds target section"},
        {"offset near 2^64", [] { Sample s; return s.with_rela(s.text, {rela_entry(~0ull - 1, s.f, 2, 0)}); },
         "external ELF64 relocation exceeds target section"},
        {"relocation into NOBITS .bss", [] { Sample s; return s.with_rela(s.bss, {rela_entry(0, s.f, 2, 0)}); },
         "external ELF64 relocation cannot target NOBITS"},
        {"type 9", [] { Sample s; return s.with_rela(s.text, {rela_entry(0, s.f, 9, 0)}); },
         "unsupported x86-64 relocation type 9"},
        {"symbol 0", [] { Sample s; return s.with_rela(s.text, {rela_entry(0, 0, 2, 0)}); },
         "external ELF64 relocation references unsupported symbol"},
        {"symbol beyond the table", [] { Sample s; return s.with_rela(s.text, {rela_entry(0, 99, 2, 0)}); },
         "external ELF64 relocation references unsupported symbol"},
        {"a dropped local",
         [] {
             Sample s;
             // The debug section is not loaded, so its local symbol is dropped, and a relocation
             // that needs it then has nothing to name.
             const auto debug = s.b.add({".debug_info", 1, 0, 0, 0, 1, 0, Bytes(4, 0)});
             const auto dropped = s.b.symbol("dbg", 0, kLocalObject, static_cast<std::uint16_t>(debug));
             return s.with_rela(s.text, {rela_entry(0, dropped, 2, 0)});
         },
         "external ELF64 relocation references unsupported symbol"},
        {"a repeated name used by a relocation",
         [] {
             Sample s;
             // A second "d", this time in .text. With two symbols of that name, the name stored in
             // a relocation would not tell which is meant, even though the entry's index does.
             s.b.symbol("d", 0, kLocalObject, static_cast<std::uint16_t>(s.text));
             return s.with_rela(s.text, {rela_entry(0, s.d, 2, 0)});
         },
         "external ELF64 relocation references ambiguous symbol 'd'"},
        {"a local and a global of one name",
         [] {
             Sample s;
             // Binding does not settle the matter: the global "f" is not preferred over a local of
             // the same name.
             s.b.symbol("f", 0, kLocalObject, static_cast<std::uint16_t>(s.data));
             return s.with_rela(s.text, {rela_entry(0, s.f, 2, 0)});
         },
         "external ELF64 relocation references ambiguous symbol 'f'"},
        {"RELA for a section index past the table", [] { Sample s; return s.with_rela(99, {}); },
         "external ELF64 relocation targets an unsupported section (index 99)"},
        {"RELA linked to another section",
         [] {
             Sample s;
             const auto symtab = s.b.finish_symbols();
             // symtab + 1 is the header after the symbol table. The link alone makes the section
             // malformed, since it has no entries that could be at fault.
             s.b.rela(".rela.text", s.text, symtab + 1, {});
             return s.b.build();
         },
         "external ELF64 RELA section is malformed"},
        {"weak undefined", [] { Sample s; s.b.symbol("w", 0, 0x20, 0); return s.with_rela(s.text, {}); },
         "weak or processor-specific ELF64 symbols are unsupported"},
        {"symbol type 5", [] { Sample s; s.b.symbol("t", 0, 0x15, 0); return s.with_rela(s.text, {}); },
         "unsupported external ELF64 symbol type"},
        {"global section symbol", [] { Sample s; s.b.symbol("", 0, 0x13, 1); return s.with_rela(s.text, {}); },
         "unsupported external ELF64 symbol type"},
        {"common global", [] { Sample s; s.b.symbol("c", 8, kGlobalObject, 0xFFF2); return s.with_rela(s.text, {}); },
         "global external symbol 'c' is defined in an unsupported section"},
        {"escape in a name",
         [] { Sample s; s.b.symbol("\x1b[2J", 8, kGlobalObject, 0xFFF1); return s.with_rela(s.text, {}); },
         "global external symbol '\\x1b[2J' is defined in an unsupported section"},
        {"unnamed function", [] { Sample s; s.b.symbol("", 0, kGlobalFunc, 1); return s.with_rela(s.text, {}); },
         "external ELF64 non-section symbol has no name"},
        {"value past 2^64 after rebasing",
         [] {
             Sample s;
             const auto second = s.b.add({".bss", 8, 3, 0, 0, 1, 0, {}, 64});  // based at 16
             // ~0ull - 15 is 2^64 - 16, and adding the base of 16 gives exactly 2^64, which no
             // longer fits. It is the smallest value that overflows at this base.
             s.b.symbol("v", ~0ull - 15, kGlobalObject, static_cast<std::uint16_t>(second));
             return s.with_rela(s.text, {});
         },
         "external ELF64 symbol value overflows merged section"},
        {".text.startup",
         [] { Sample s; s.b.add({".text.startup", 1, 6, 0, 0, 1, 0, Bytes(1, 0)}); return s.with_rela(s.text, {}); },
         "unsupported allocatable external section '.text.startup'"},
        {".data.rel.local",
         [] { Sample s; s.b.add({".data.rel.local", 1, 3, 0, 0, 8, 0, Bytes(8, 0)}); return s.with_rela(s.text, {}); },
         "unsupported allocatable external section '.data.rel.local'"},
        {"PROGBITS then NOBITS .rodata.*",
         [] {
             Sample s;
             s.b.add({".rodata", 1, 2, 0, 0, 1, 0, Bytes(4, 0)});
             // Both sections belong in Rodata, whose payload is either file bytes or an
             // uninitialized size, so a NOBITS part cannot join bytes already there.
             s.b.add({".rodata.z", 8, 2, 0, 0, 1, 0, {}, 4});
             return s.with_rela(s.text, {});
         },
         "external section '.rodata.z' changes canonical section storage kind"},
        {"NOBITS .data", [] { Sample s; s.b.sections[1].type = 8; return s.with_rela(s.text, {}); },
         "external section '.data' has unsupported type 8"},
        {"NOTE .text", [] { Sample s; s.b.sections[0].type = 7; return s.with_rela(s.text, {}); },
         "external section '.text' has unsupported type 7"},
        {"two NOBITS .bss merge",
         [] { Sample s; s.b.add({".bss", 8, 3, 0, 0, 64, 0, {}, 1}); return s.with_rela(s.text, {}); }, "<read>"},
        {"alignment 0", [] { Sample s; s.b.sections[0].align = 0; return s.with_rela(s.text, {}); },
         "external ELF64 section alignment is unsupported"},
        {"alignment 8192", [] { Sample s; s.b.sections[0].align = 8192; return s.with_rela(s.text, {}); },
         "external ELF64 section alignment is unsupported"},
        {"alignment 3", [] { Sample s; s.b.sections[0].align = 3; return s.with_rela(s.text, {}); },
         "external ELF64 section alignment is unsupported"},
        {"quarn metadata",
         [] { Sample s; s.b.add({".quarn.target", 1, 0, 0, 0, 1, 0, Bytes(4, 0)}); return s.with_rela(s.text, {}); },
         "Quarn metadata object must pass the canonical parser"},
        {"no symbol table", [] { Sample s; return s.b.build(); }, "external ELF64 object has no symbol table"},
        {"symbol entry size 16",
         [] {
             Sample s;
             s.b.finish_symbols();
             // finish_symbols() leaves the symbol table second from the end. Its entries take 24
             // bytes in ELF64, and 16 is the ELF32 size. build() is called directly because
             // with_rela() would finish the symbols a second time.
             s.b.sections[s.b.sections.size() - 2].entsize = 16;
             return s.b.build();
         },
         "external ELF64 symbol table has invalid entry size"},
        {"symbol table linked to .text",
         [] {
             Sample s;
             s.b.finish_symbols();
             // Header 1 is .text, the first section added, whose type is not that of a string
             // table.
             s.b.sections[s.b.sections.size() - 2].link = 1;
             return s.b.build();
         },
         "external ELF64 symbol link is not a string table"},
    };
    // message_of() uses its default target here, so each message is the one given for kNone.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.make()), c.message) << c.name;
}

// Relocations of sections that are never loaded are passed over whatever they hold; a RELA
// section for a loaded section the reader does not map is refused by that section's name.
TEST(ForeignElf64, RelocationsOfUnloadedSectionsArePassedOver) {
    struct Case {
        std::string name;
        Elf64Builder::Section unloaded;
    };
    const std::vector<Case> cases = {
        {"debug information", {".debug_info", 1, 0, 0, 0, 1, 0, Bytes(8, 0)}},
        {"debug line table", {".debug_line", 1, 0, 0, 0, 1, 0, Bytes(8, 0)}},
        {"a comment", {".comment", 1, 0x30, 0, 0, 1, 1, Bytes(8, 0)}},
        {"a note", {".note.custom", 7, 0, 0, 0, 4, 0, Bytes(8, 0)}},
    };
    for (const auto& c : cases) {
        Sample s;
        const auto unloaded = s.b.add(c.unloaded);
        const auto symtab = s.b.finish_symbols();
        // A type, a symbol and an offset the mapped sections could not take.
        s.b.rela(".rela" + c.unloaded.name, unloaded, symtab, {rela_entry(4000, 0, 9, 0), rela_entry(0, s.f, 1, 0)});
        // This is the one relocation expected in the image. The unloaded section's table also
        // holds a type 1 entry at offset 0 that would be acceptable in .text, and it must not
        // appear.
        s.b.rela(".rela.text", s.text, symtab, {rela_entry(1, s.f, 4, -4)});
        auto image = parse_external_x86_64_object(s.b.build(), kNone);
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message;
        EXPECT_EQ(image->relocations,
                  (std::vector<Relocation>{{"f", 1, -4, RelocationKind::R_X86_64_PLT32, Section::Text}}))
            << c.name;
    }
    Sample s;
    // For kLinux the note itself is accepted, but it does not become a section of the image.
    const auto note = s.b.add({".note.gnu.property", 7, 2, 0, 0, 8, 0, foreign64_test::gnu_property_note({{0xC0010002, 1}})});
    const auto symtab = s.b.finish_symbols();
    // The entry list is empty, so the refusal rests on the section being targeted and not on the
    // contents of a relocation.
    s.b.rela(".rela.note.gnu.property", note, symtab, {});
    EXPECT_EQ(message_of(s.b.build(), kLinux),
              "external ELF64 relocation targets an unsupported section '.note.gnu.property'");
}

// A patch past its own input section is the linker's relocation-range fault, and says so; every
// other refusal is one of the file.
TEST(ForeignElf64, PatchOutsideItsSectionIsMarkedForTheLinker) {
    // The lambdas are called on the spot, so the vector holds finished files. What is compared
    // below is the fault code and not the wording of the message.
    const std::vector<std::pair<std::string, Bytes>> outside = {
        {"PC32 at size - 3", [] { Sample s; return s.with_rela(s.text, {rela_entry(5, s.f, 2, 0)}); }()},
        {"R_X86_64_64 at size - 7", [] { Sample s; return s.with_rela(s.text, {rela_entry(1, s.f, 1, 0)}); }()},
        {"offset near 2^64", [] { Sample s; return s.with_rela(s.text, {rela_entry(~0ull - 1, s.f, 2, 0)}); }()},
        {"past the first of two merged .rodata",
         [] {
             Sample s;
             const auto first = s.b.add({".rodata", 1, 2, 0, 0, 1, 0, Bytes(4, 0)});
             s.b.add({".rodata.more", 1, 2, 0, 0, 1, 0, Bytes(16, 0)});
             // Offset 2 plus 4 bytes ends at 6. That is past the 4 bytes of the first .rodata but
             // well inside the 20 bytes of the merged section, so the bound has to be that of the
             // input section.
             return s.with_rela(first, {rela_entry(2, s.f, 10, 0)});
         }()},
    };
    for (const auto& [name, bytes] : outside) {
        auto read = parse_external_x86_64_object(bytes, kNone);
        ASSERT_FALSE(read.has_value()) << name;
        EXPECT_EQ(read.error().fault, quarn_native::external_elf64::ExternalElf64Fault::PatchOutsideSection) << name;
    }
    Sample s;
    // The offset is in range and type 9 is what the reader does not support, so the fault is the
    // general Malformed.
    auto refused = parse_external_x86_64_object(s.with_rela(s.text, {rela_entry(0, s.f, 9, 0)}), kNone);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().fault, quarn_native::external_elf64::ExternalElf64Fault::Malformed);
}

// An untyped symbol is code only in an executable section.
TEST(ForeignElf64, UntypedSymbolsTakeTheirSectionsKind) {
    // info sets binding and type, and in_data picks the section. The expected kind follows from
    // the two together when the type is 0.
    struct Case {
        std::string name;
        std::uint8_t info;
        bool in_data;
        SymbolKind kind;
    };
    const std::vector<Case> cases = {
        {"untyped label in .data", 0x10, true, SymbolKind::Object},
        {"untyped local label in .data", 0x00, true, SymbolKind::Object},
        {"untyped label in .text", 0x10, false, SymbolKind::Function},
        {"function in .text", kGlobalFunc, false, SymbolKind::Function},
    };
    for (const auto& c : cases) {
        Sample s;
        // Value 4 lies inside both 8-byte sections, so position has no bearing on the result.
        s.b.symbol("label", 4, c.info, static_cast<std::uint16_t>(c.in_data ? s.data : s.text));
        // Undefined and untyped, so there is no section to take a kind from, and it is expected to
        // count as a function.
        s.b.symbol("elsewhere", 0, 0x10, 0);
        auto image = parse_external_x86_64_object(s.with_rela(s.text, {}), kNone);
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message;
        // Three symbols from the Sample, then "label" and "elsewhere", which fixes the positions 3
        // and 4 used below.
        ASSERT_EQ(image->symbols.size(), 5u) << c.name;
        EXPECT_EQ(image->symbols[3].name, "label");
        EXPECT_EQ(image->symbols[3].kind, c.kind) << c.name;
        EXPECT_EQ(image->symbols[4].kind, SymbolKind::Function) << c.name;
    }
}

TEST(ForeignElf64, HeaderAndSizeBounds) {
    Sample s;
    const Bytes good = s.with_rela(s.text, {});
    ASSERT_EQ(message_of(good), "<read>");
    // One byte less than the 64-byte ELF64 file header.
    EXPECT_EQ(message_of(Bytes(63, 0)), "external ELF64 object size is outside the supported bound");
    Bytes limit = good;
    // Exactly 64 MiB, reached by zero padding behind the section table, is still accepted; the
    // single byte pushed next is what goes over.
    limit.resize(67108864, 0);
    EXPECT_EQ(message_of(limit), "<read>");
    limit.push_back(0);
    EXPECT_EQ(message_of(limit), "external ELF64 object size is outside the supported bound");
    // One overwrite in the file header: the offset of the field, its width in bytes and the value
    // put there.
    struct Field {
        std::size_t at;
        int width;
        std::uint64_t value;
        std::string message;
    };
    // Offset 4 is the class (1 means 32-bit), 16 the object type, 18 the machine (3 is i386) and
    // 58 the section header size. 32 and 56 are the program header offset and count, 60 and 62 the
    // section count and name table index. At 40, the section table offset, ~0ull - 8 wraps once
    // the table length is added, and good.size() - 63 leaves one byte fewer than a header needs.
    const std::vector<Field> fields = {
        {4, 1, 1, "external object is not canonical ELF64/x86-64 ET_REL"},
        {16, 2, 2, "external object is not canonical ELF64/x86-64 ET_REL"},
        {18, 2, 3, "external object is not canonical ELF64/x86-64 ET_REL"},
        {58, 2, 40, "external object is not canonical ELF64/x86-64 ET_REL"},
        {32, 8, 64, "external relocatable object must not contain program headers"},
        {56, 2, 1, "external relocatable object must not contain program headers"},
        {60, 2, 0, "external ELF64 section count or shstr index is invalid"},
        {60, 2, 513, "external ELF64 section count or shstr index is invalid"},
        {62, 2, 99, "external ELF64 section count or shstr index is invalid"},
        {40, 8, ~0ull - 8, "external ELF64 section table is truncated"},
        {40, 8, good.size() - 63, "external ELF64 section table is truncated"},
    };
    for (const auto& f : fields) {
        // A fresh copy for each entry, so a file has a single wrong field and the message can be
        // traced to it.
        Bytes changed = good;
        foreign64_test::put(changed, f.at, f.width, f.value);
        EXPECT_EQ(message_of(changed), f.message) << f.at;
    }
    // The shstrtab header: its type, its range.
    const std::size_t shstr = foreign64_test::get(good, 40, 8) + 64 * foreign64_test::get(good, 62, 2);
    Bytes not_strtab = good;
    // Offset 4 within a section header is its type. 1 is PROGBITS, where a string table has 3.
    foreign64_test::put(not_strtab, shstr + 4, 4, 1);
    EXPECT_EQ(message_of(not_strtab), "external ELF64 shstr index is not a string table");
    Bytes overflow = good;
    // Offset 24 is the section's file offset. At the largest 64-bit value, adding the section's
    // size passes 2^64.
    foreign64_test::put(overflow, shstr + 24, 8, ~0ull);
    EXPECT_EQ(message_of(overflow), "external ELF64 range overflows");
    Bytes past = good;
    // Offset 32 is the section's size. The section starts behind the file header, so a length
    // equal to the whole file ends past its end without wrapping, which is a different refusal
    // from the one above.
    foreign64_test::put(past, shstr + 32, 8, good.size());
    EXPECT_EQ(message_of(past), "external ELF64 section is truncated");
    Bytes name = good;
    // Offset 0 is the offset of the section's own name, and 0xFFFF lies far past the end of this
    // short name table.
    foreign64_test::put(name, shstr, 4, 0xFFFF);
    EXPECT_EQ(message_of(name), "external ELF64 string offset is invalid");
}

// A ".note.gnu.property" next to the Sample's sections.
Bytes with_note(const Bytes& note, std::uint64_t flags = 2, std::uint32_t type = 7) {
    Sample s;
    // The defaults, type 7 and flag 2, make an allocated note section. Passing other values tests
    // the section header apart from the contents of the note.
    s.b.add({".note.gnu.property", type, flags, 0, 0, 8, 0, note});
    return s.with_rela(s.text, {});
}

TEST(ForeignElf64, GnuPropertyNoteOnlyForLinux) {
    const Bytes isa = foreign64_test::gnu_property_note({{0xC0010002, 1}});
    // Twelve bytes of note header, four for the owner "GNU" with its NUL, and one 16-byte property
    // made of type, data size, four data bytes and four of padding. The fixed offsets patched
    // below depend on this layout.
    ASSERT_EQ(isa.size(), 32u);
    EXPECT_EQ(message_of(with_note(isa), kLinux), "<read>");
    // For kNone the section is refused by name, whatever the note holds.
    EXPECT_EQ(message_of(with_note(isa), kNone), "unsupported allocatable external section '.note.gnu.property'");
    // Two properties of different types may share one note; the refusal of duplicates below
    // concerns the same type given twice.
    EXPECT_EQ(message_of(with_note(foreign64_test::gnu_property_note({{0xC0010002, 1}, {0xC0010001, 1}})), kLinux),
              "<read>");
    struct Case {
        std::string name;
        Bytes file;
        std::string message;
    };
    Bytes bad_owner = isa;
    // The owner starts right after the 12-byte note header, so this changes "GNU" to "gNU".
    bad_owner[12] = 'g';
    Bytes bad_size = isa;
    // Offset 4 is the descriptor size, truly 16 here. 20 claims more than the section holds.
    foreign64_test::put(bad_size, 4, 4, 20);
    Bytes datasz = isa;
    // Offset 20 is the data size of the first property, set to 8 where the note has 4 bytes of
    // data.
    foreign64_test::put(datasz, 20, 4, 8);
    Bytes padding = isa;
    // The four data bytes end at 28, where the padding begins.
    padding[28] = 1;
    Bytes header = isa;
    // Offset 8 is the note type, which is 5 for a GNU property note.
    foreign64_test::put(header, 8, 4, 1);
    Bytes empty = foreign64_test::gnu_property_note({});
    Bytes truncated_entry = isa;
    // The descriptor size of 4 agrees with the 16 + 4 bytes kept, so the note as a whole is
    // consistent. What fails is the property inside, whose type and data size alone need 8 bytes.
    foreign64_test::put(truncated_entry, 4, 4, 4);
    truncated_entry.resize(20);
    const std::vector<Case> cases = {
        {"FEATURE_1_AND", with_note(foreign64_test::gnu_property_note({{0xC0000002, 3}})),
         "unsupported GNU property type 0xc0000002"},
        {"small type", with_note(foreign64_test::gnu_property_note({{5, 3}})), "unsupported GNU property type 0x00000005"},
        {"twice", with_note(foreign64_test::gnu_property_note({{0xC0010002, 1}, {0xC0010002, 1}})),
         "duplicate external GNU property type"},
        {"writable", with_note(isa, 3), "external .note.gnu.property must be an allocatable SHT_NOTE section"},
        {"PROGBITS", with_note(isa, 2, 1), "external .note.gnu.property must be an allocatable SHT_NOTE section"},
        {"short", with_note(Bytes(12, 0)), "external GNU property note is truncated"},
        {"owner", with_note(bad_owner), "external GNU property note owner is not GNU"},
        {"note type", with_note(header), "unsupported external GNU property note header"},
        {"size", with_note(bad_size), "external GNU property note size is malformed"},
        {"data size", with_note(datasz), "external GNU property data size is unsupported"},
        {"padding", with_note(padding), "external GNU property padding is nonzero"},
        {"empty", with_note(empty), "external GNU property descriptor is empty"},
        {"entry truncated", with_note(truncated_entry), "external GNU property entry is truncated"},
    };
    // kLinux is needed here, since kNone would refuse these files by section name and the messages
    // about the note would not be reached.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.file, kLinux), c.message) << c.name;
}

// Real compiler and assembler output.

namespace fs = std::filesystem;

struct Workspace {
    fs::path dir;
    Workspace() {
        // The prefix differs from that of the ELF32 tests, so the two directories stay apart even
        // within one process.
        dir = fs::temp_directory_path() / ("quarn_foreign64_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Workspace() {
        // Takes the error of a failed removal, so the destructor does not throw.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Takes a name inside dir. A file that cannot be opened yields empty Bytes, which the reader
    // would refuse for its size.
    Bytes read(const fs::path& path) const {
        std::ifstream in(dir / path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Gives the full path for a tool's command line, while read() takes the bare file name.
    std::string path(const char* name) const { return (dir / name).string(); }
};

// The source reaches several sections: "table" and the pointer "motto" are initialized data,
// "counter" is zero-initialized, and the strings are read-only. "motto" needs a relocation to its
// string, and "ext" stays undefined.
const char* const kCSource =
    "extern int ext(int);\n"
    "int table[4] = {1, 2, 3, 4};\n"
    "const char *motto = \"carry on\";\n"
    "static int counter;\n"
    "const char *greet(void) { return \"hi there\"; }\n"
    "int add3(int x) { counter += x; return ext(x + 3) + table[x & 3]; }\n";

// Spells each kind the way readelf prints it. The final "?" matches no type that readelf prints,
// so an unexpected kind fails the comparison.
const char* relocation_type_name(RelocationKind kind) {
    switch (kind) {
    case RelocationKind::R_X86_64_64: return "R_X86_64_64";
    case RelocationKind::R_X86_64_PC32: return "R_X86_64_PC32";
    case RelocationKind::R_X86_64_PLT32: return "R_X86_64_PLT32";
    case RelocationKind::R_X86_64_32: return "R_X86_64_32";
    case RelocationKind::R_X86_64_32S: return "R_X86_64_32S";
    }
    return "?";
}

TEST(ForeignElf64Tools, GccOutputReadsAndRelocationsAgreeWithReadelf) {
    Workspace w;
    object64_test::write_text(w.dir / "c.c", kCSource);
    // Unwind tables are not switched off, unlike in the ELF32 test, because this reader passes
    // over .eh_frame.
    auto gcc = object64_test::run_tool("gcc", {"-c", "-O1", "-fno-pic", "-o", w.path("c.o"), w.path("c.c")}, "gcc");
    ASSERT_TRUE(gcc.started && gcc.result.status.code == 0) << gcc.output();
    const Bytes file = w.read("c.o");
    auto image = parse_external_x86_64_object(file, kNone);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // ".rodata.str1.1" is merged into Rodata; ".eh_frame" and its RELA are passed over.
    ASSERT_TRUE(image->sections.contains(Section::Rodata));
    const auto& rodata = std::get<FileBytes>(image->sections.at(Section::Rodata).payload).bytes;
    EXPECT_NE(std::search(rodata.begin(), rodata.end(), std::begin("hi there"), std::end("hi there")), rodata.end());
    std::set<std::string> globals;
    for (const auto& symbol : image->symbols) {
        // "counter" is static and so missing from the expected set, while "ext" is undefined but
        // global.
        if (symbol.binding == SymbolBinding::Global) globals.insert(symbol.name);
    }
    EXPECT_EQ(globals, (std::set<std::string>{"add3", "ext", "greet", "motto", "table"}));

    // Section header names by index, for the section symbols readelf shows by section name.
    auto sections = object64_test::run_tool("readelf", {"-W", "-S", w.path("c.o")}, "binutils");
    ASSERT_TRUE(sections.started);
    std::map<std::string, std::string> section_names;
    // Takes index and name from rows such as "[ 1] .text". The index stays text, so it can be
    // looked up with the digits that end a made-up section symbol name.
    const std::regex header_row(R"(\[\s*(\d+)\]\s+(\S+))");
    for (std::sregex_iterator it(sections.result.out.bytes.begin(), sections.result.out.bytes.end(), header_row), end;
         it != end; ++it) {
        section_names[(*it)[1]] = (*it)[2];
    }
    auto readelf = object64_test::run_tool("readelf", {"-W", "-r", w.path("c.o")}, "binutils");
    ASSERT_TRUE(readelf.started);
    std::istringstream rows(readelf.result.out.bytes);
    std::string line, section;
    std::size_t index = 0;
    while (std::getline(rows, line)) {
        if (line.starts_with("Relocation section '")) {
            // The name starts after the 20 characters of "Relocation section '" and ends at the
            // next quote.
            section = line.substr(20, line.find('\'', 20) - 20);
            continue;
        }
        std::istringstream fields(line);
        std::string offset, info, type, value, name, sign, addend;
        // readelf prints the sign and the addend as separate fields, as in "ext - 4", so a full
        // row has seven. Headings fail on the number of fields or on the type.
        if (!(fields >> offset >> info >> type >> value >> name >> sign >> addend) || !type.starts_with("R_X86_64_")) continue;
        // The image holds no relocations of .eh_frame, so these rows must be skipped before index
        // advances, or the later pairs would be shifted.
        if (section == ".rela.eh_frame") continue;
        ASSERT_LT(index, image->relocations.size()) << line;
        // Rows and image are paired by position, which relies on the image keeping the order of
        // the file.
        const Relocation& r = image->relocations[index++];
        EXPECT_EQ(r.offset, std::stoull(offset, nullptr, 16)) << line;
        EXPECT_EQ(relocation_type_name(r.kind), type) << line;
        // A leading NUL marks a name made up for a section symbol. The "?" in the literal takes
        // the place of that NUL so that its size is the 18 characters to drop, which leaves the
        // header index to look up.
        const std::string shown = r.symbol.starts_with('\0')
                                      ? section_names[r.symbol.substr(std::string_view("?external-section:").size())]
                                      : r.symbol;
        EXPECT_EQ(shown, name) << line;
        // The number is a hexadecimal magnitude, and the sign read before it decides whether it is
        // negated.
        const auto magnitude = static_cast<std::int64_t>(std::stoull(addend, nullptr, 16));
        EXPECT_EQ(r.addend, sign == "-" ? -magnitude : magnitude) << line;
    }
    // Equality catches an image relocation that readelf does not list, and the lower bound catches
    // a run in which hardly any row was matched.
    EXPECT_EQ(index, image->relocations.size());
    EXPECT_GE(index, 4u);
}

TEST(ForeignElf64Tools, PositionIndependentAndProtectedOutputIsRefused) {
    Workspace w;
    object64_test::write_text(w.dir / "c.c", kCSource);
    // With -fpie the compiler puts "motto", a writable pointer to a string in the same object,
    // into .data.rel.local, which the reader refuses.
    auto pie = object64_test::run_tool("gcc", {"-c", "-O1", "-fpie", "-o", w.path("p.o"), w.path("c.c")}, "gcc");
    ASSERT_TRUE(pie.started && pie.result.status.code == 0) << pie.output();
    EXPECT_EQ(message_of(w.read("p.o")), "unsupported allocatable external section '.data.rel.local'");
    auto cet = object64_test::run_tool(
        "gcc", {"-c", "-O1", "-fno-pic", "-fcf-protection=full", "-o", w.path("cet.o"), w.path("c.c")}, "gcc");
    ASSERT_TRUE(cet.started && cet.result.status.code == 0) << cet.output();
    // kLinux lets the reader go into the note, so the refusal concerns the property type that
    // -fcf-protection=full adds and not the section as such.
    auto read = parse_external_x86_64_object(w.read("cet.o"), kLinux);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "E_EXTERNAL_ELF64: unsupported GNU property type 0xc0000002");
}

TEST(ForeignElf64Tools, AssemblerUsedNoteIsIgnorableOnlyForLinux) {
    Workspace w;
    // The call takes 5 bytes with its operand at 1. The movq starts at 5 and has three bytes
    // before its immediate, which puts that at 8. The immediate is sign-extended from 32 bits,
    // hence R_X86_64_32S, and the .quad needs all 64.
    object64_test::write_text(w.dir / "a.s",
                              ".text\n.globl f\nf:\n call g\n movq $table, %rax\n ret\n"
                              ".data\n.globl table\ntable: .quad f\n");
    // -mx86-used-note=yes makes the assembler write a ".note.gnu.property" section.
    auto as = object64_test::run_tool("as", {"--64", "-mx86-used-note=yes", "-o", w.path("a.o"), w.path("a.s")},
                                      "binutils");
    ASSERT_TRUE(as.started && as.result.status.code == 0) << as.output();
    const Bytes file = w.read("a.o");
    auto image = parse_external_x86_64_object(file, kLinux);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->relocations,
              (std::vector<Relocation>{{"g", 1, -4, RelocationKind::R_X86_64_PLT32, Section::Text},
                                       {"table", 8, 0, RelocationKind::R_X86_64_32S, Section::Text},
                                       {"f", 0, 0, RelocationKind::R_X86_64_64, Section::Data}}));
    // The same bytes as above; the target alone turns acceptance into a refusal.
    EXPECT_EQ(message_of(file, kNone), "unsupported allocatable external section '.note.gnu.property'");
}

TEST(ForeignElf64Hostile, MutatedObjectsEndInAnImageOrTheReadersError) {
    // A fixed seed repeats the same inputs on each run, so the seed and round printed on failure
    // lead back to the input.
    constexpr std::uint32_t kSeed = 0x5EED6401;
    std::mt19937 random(kSeed);
    Sample plain;
    const Bytes sample = plain.with_rela(plain.text, {rela_entry(1, plain.f, 2, -4), rela_entry(0, plain.d, 1, 0)});
    // This second object takes the reader through merging, a made-up section symbol name and a
    // skipped .eh_frame, which the plain Sample does not contain.
    Elf64Builder merged;
    const auto ro = merged.add({".rodata", 1, 2, 0, 0, 8, 0, Bytes(12, 1)});
    // Flags 0x32 are allocated, mergeable and strings, as compilers set them for string literals.
    const auto rox = merged.add({".rodata.str1.1", 1, 0x32, 0, 0, 1, 1, Bytes{'h', 'i', 0}});
    merged.add({".eh_frame", 1, 2, 0, 0, 8, 0, Bytes(8, 0)});
    const auto sym = merged.symbol("s", 0, kGlobalObject, static_cast<std::uint16_t>(rox));
    merged.symbol("", 0, kLocalSection, static_cast<std::uint16_t>(ro));
    const auto symtab = merged.finish_symbols();
    merged.rela(".rela.rodata", ro, symtab, {rela_entry(0, sym, 1, 0)});
    // 3 is the header index of .eh_frame, the third section added.
    merged.rela(".rela.eh_frame", 3, symtab, {rela_entry(0, 1, 2, 0)});
    const std::vector<Bytes> seeds = {sample, merged.build(),
                                      with_note(foreign64_test::gnu_property_note({{0xC0010002, 1}, {0xC0010001, 1}}))};
    std::size_t read_count = 0;
    // The generator is not reseeded between targets, so each target meets a different run of
    // mutations.
    for (const auto& target : {kNone, kLinux, kWindows}) {
        for (int round = 0; round < 1500; ++round) {
            // The remainder walks through the three seeds in turn, so each gets 500 of the 1500
            // rounds.
            const Bytes input = foreign64_test::mutate(seeds[static_cast<std::size_t>(round) % seeds.size()], random);
            // Set up after the input exists and directly before the parse, so that the measurement
            // concerns the reader.
            quarn_test::allocation::Probe probe;
            auto read = parse_external_x86_64_object(input, target);
            // 256 << 20 bytes is 256 MiB. A damaged size or count must not be turned into a single
            // allocation beyond that.
            ASSERT_LE(probe.largest(), std::size_t{256} << 20) << "seed " << kSeed << " round " << round;
            // Accepted inputs are counted and not examined, as a changed byte of content can leave
            // a valid object.
            if (read) {
                ++read_count;
                continue;
            }
            ASSERT_TRUE(read.error().message.starts_with("E_EXTERNAL_ELF64: "))
                << "seed " << kSeed << " round " << round << ": " << read.error().message;
            // Names from the damaged file can appear in a message, so control bytes must have been
            // escaped, as with '\x1b' in the refusal cases.
            for (const char c : read.error().message) {
                ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << "seed " << kSeed << " round " << round;
            }
        }
    }
    // Some mutations (a changed byte of code or data) leave a valid object.
    EXPECT_GT(read_count, 0u);
}

}  // namespace
