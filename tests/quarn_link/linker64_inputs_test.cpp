// The x86-64 linker's readers and layout: the foreign fallback per target, Windows links of
// canonical and foreign COFF with the `_fltused` word, archive members that are never pulled, and
// the merge and relocation passes on objects no reader would deliver.
#include <gtest/gtest.h>

#include <algorithm>

#include "quarn_link/x86_64/linker.hpp"
#include "quarn_object/archive/archive.hpp"
#include "tests/common/foreign64_builders.hpp"
#include "tests/quarn_object/object64_support.hpp"

namespace {

using namespace quarn_native;
using foreign64_test::Bytes;
using foreign64_test::Elf64Builder;
using foreign64_test::rela_entry;
using linker64::LinkInput;
using object64::Section;
using object64_test::ImageBuilder;

// The expected values below show the order: text starts at 0x100000, rodata at 0x200000 and data
// at 0x300000.
constexpr std::array<std::uint64_t, 4> kBases = {0x100000, 0x200000, 0x300000, 0x400000};

// Success becomes the text "<linked>", so a link that should have failed shows up as a plain
// string mismatch, and a test can also expect success through the same call.
std::string link_error(const std::vector<LinkInput>& inputs, std::string_view triple, std::string entry = "start") {
    auto result = linker64::link_objects_with_image_start(inputs, object64_test::target_named(triple), kBases, entry,
                                                          std::nullopt);
    return result ? std::string("<linked>") : result.error();
}

// A foreign ELF64 object: "start" calls "helper" (PLT32) and returns; ".rodata.str1.1" holds "hi"
// and a quad in ".data" points at it through the section symbol.
Bytes foreign_start() {
    Elf64Builder b;
    const auto text = b.add({".text", 1, 6, 0, 0, 16, 0, Bytes{0xE8, 0, 0, 0, 0, 0xC3}});
    const auto str = b.add({".rodata.str1.1", 1, 0x32, 0, 0, 1, 1, Bytes{'h', 'i', 0}});
    const auto data = b.add({".data", 1, 3, 0, 0, 8, 0, Bytes(8, 0)});
    // The nameless symbol is tied to the string section by its index, and the data relocation goes
    // through it rather than through a named label.
    const auto section_symbol = b.symbol("", 0, 0x03, static_cast<std::uint16_t>(str));
    b.symbol("start", 0, 0x12, static_cast<std::uint16_t>(text));
    // Section index 0 leaves `helper` undefined here; `own_helper` supplies the definition.
    const auto helper = b.symbol("helper", 0, 0x10, 0);
    // The relocation sections need the symbol table's index, so the symbols are finished before
    // the `rela` calls, and the section and symbol indexes above are collected before that.
    const auto symtab = b.finish_symbols();
    b.rela(".rela.text", text, symtab, {rela_entry(1, helper, 4, -4)});
    // The addend 1 goes on top of the section's start, so the pointer lands on the 'i' of "hi". A
    // linker that dropped the addend would give a different quad.
    b.rela(".rela.data", data, symtab, {rela_entry(0, section_symbol, 1, 1)});
    return b.build();
}

// `helper` sits at offset 1, behind a one-byte filler, so a call resolved to the section's start
// instead of the symbol's value would be off by one.
Bytes own_helper(std::string_view triple) {
    return object64_test::write_elf(ImageBuilder(triple).bytes(Section::Text, {0x90, 0xC3}, 4).defined("helper", Section::Text, 1).image);
}

TEST(Linker64Inputs, ForeignElfObjectsLinkForNoneAndLinuxOnly) {
    // The helper object is rebuilt for the triple under test, while the foreign object is the same
    // for both.
    for (const std::string triple : {"x86_64-quarn-none", "x86_64-quarn-linux"}) {
        const std::vector<LinkInput> inputs = {{"a.o", foreign_start()}, {"b.o", own_helper(triple)}};
        auto linked = linker64::link_objects_with_image_start(inputs, object64_test::target_named(triple), kBases, "start",
                                                              std::nullopt);
        ASSERT_TRUE(linked) << triple << ": " << linked.error();
        // a.o's 6 bytes, then b.o at 16 (its canonical text alignment): helper at 17, the call ends at 5.
        const Bytes text = {0xE8, 12, 0, 0, 0, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0xC3};
        // The field is at 1 and the addend is -4, so the stored displacement is 17 - 4 - 1 = 12.
        // Bytes 6 to 15 are zero padding.
        EXPECT_EQ(linked->text, text) << triple;
        EXPECT_EQ(linked->rodata, (Bytes{'h', 'i', 0}));
        // The rodata base 0x200000 plus the addend 1 is 0x200001, stored in little-endian order as
        // 01 00 20 and then zeros.
        EXPECT_EQ(linked->data, (Bytes{1, 0, 0x20, 0, 0, 0, 0, 0}));
        EXPECT_EQ(linked->symbols.at("helper"), 0x100011u);
        // Both relocations come from a.o, the call and the data pointer; b.o has none.
        EXPECT_EQ(linked->relocations_applied, 2u);
    }
    // The user target reads only this toolchain's objects.
    const std::string user = link_error({{"a.o", foreign_start()}, {"b.o", own_helper("x86_64-quarn-user")}},
                                        "x86_64-quarn-user");
    // Only the prefix is compared. It shows that the toolchain's own reader gave the refusal,
    // without tying the test to that reader's exact wording.
    EXPECT_TRUE(user.starts_with("E_LINK64_OBJECT: a.o: E_OBJECT64_")) << user;
}

TEST(Linker64Inputs, ReaderErrorsFollowTheQuarnMarker) {
    Elf64Builder startup;
    // The object defines no `start` either, but the expected text shows that the reader's refusal
    // is reported first.
    startup.add({".text.startup", 1, 6, 0, 0, 1, 0, Bytes{0xC3}});
    startup.finish_symbols();
    EXPECT_EQ(link_error({{"a.o", startup.build()}}, "x86_64-quarn-none"),
              "E_LINK64_EXTERNAL_OBJECT: a.o: E_EXTERNAL_ELF64: unsupported allocatable external section '.text.startup'");
    // An object holding ".quarn." never reaches the foreign reader.
    Elf64Builder marked;
    // The section name alone puts the marker into the file's bytes; the object is otherwise made
    // by the same foreign builder.
    marked.add({".quarn.notes", 1, 0, 0, 0, 1, 0, Bytes{1}});
    marked.finish_symbols();
    // Linux accepts foreign ELF objects, as the test above shows, so the own-reader prefix here
    // comes from the marker and not from the target.
    const std::string own = link_error({{"a.o", marked.build()}}, "x86_64-quarn-linux");
    EXPECT_TRUE(own.starts_with("E_LINK64_OBJECT: a.o: E_OBJECT64_")) << own;
    // Windows: a damaged own COFF object, then a foreign one the foreign reader refuses.
    Bytes coff = object64_test::write_coff(ImageBuilder("x86_64-quarn-windows").bytes(Section::Text, {0xC3}).defined("start", Section::Text, 0).image);
    // This changes the low byte of the count, so the header claims nine sections while the rest of
    // the file is unchanged. The damage must not turn the object into a foreign one.
    coff[2] = 9;  // the section count
    const std::string damaged = link_error({{"a.obj", coff}}, "x86_64-quarn-windows");
    EXPECT_TRUE(damaged.starts_with("E_LINK64_COFF_OBJECT: a.obj: E_COFF_")) << damaged;
    foreign64_test::CoffBuilder xdata;
    xdata.add({".xdata", foreign64_test::kCoffRdata | foreign64_test::coff_align(2), Bytes(4, 0), {}});
    EXPECT_EQ(link_error({{"a.obj", xdata.build()}}, "x86_64-quarn-windows"),
              "E_LINK64_EXTERNAL_OBJECT: a.obj: E_EXTERNAL_COFF64: unsupported external COFF section `.xdata`");
}

TEST(Linker64Inputs, WindowsLinkJoinsOwnAndForeignCoffAndAddsFltused) {
    // `_fltused` is listed as undefined but no relocation uses it, so the reference alone makes
    // the linker add the word. The five data bytes with alignment 1 force padding before the next
    // object's quad.
    const Bytes own = object64_test::write_coff(ImageBuilder("x86_64-quarn-windows")
                                                    .bytes(Section::Text, {0xE8, 0, 0, 0, 0, 0xC3})
                                                    .bytes(Section::Data, {1, 2, 3, 4, 5}, 1)
                                                    .defined("main", Section::Text, 0)
                                                    .undefined("helper")
                                                    .undefined("_fltused")
                                                    .relocation(Section::Text, 1, "helper", object64::RelocationKind::R_X86_64_PC32, -4)
                                                    .image);
    // The foreign helper returns the address of main, from an ADDR64 in its .data.
    foreign64_test::CoffBuilder foreign;
    // `coff_align` takes the exponent: 4 means 16-byte alignment here, and 3 means 8-byte
    // alignment for the data.
    foreign.add({".text", foreign64_test::kCoffCode | foreign64_test::coff_align(4), Bytes{0xC3}, {}});
    // The relocation names its symbol by index, and 1 is `main` only because the `symbol` calls
    // below add `helper` first. Keep that order.
    foreign.add({".data", foreign64_test::kCoffData | foreign64_test::coff_align(3), Bytes(8, 0),
                 {foreign64_test::coff_relocation(0, 1, 1)}});
    // Sections count from 1, so `helper` lies at offset 0 of .text. `main` has section 0 and is
    // therefore undefined in this object.
    foreign.symbol("helper", 0, 1, 0x20, 2);
    foreign.symbol("main", 0, 0, 0x20, 2);
    // The inputs are given in reverse name order on purpose for the checks: a.obj still comes
    // first in the merged sections, so layout follows the names and not the argument order.
    const std::vector<LinkInput> inputs = {{"b.obj", foreign.build()}, {"a.obj", own}};
    auto linked = linker64::link_objects_with_image_start(inputs, object64_test::target_named("x86_64-quarn-windows"),
                                                          kBases, "main", std::nullopt);
    ASSERT_TRUE(linked) << linked.error();
    // a.obj's text, then b.obj's at 16: the call reaches 16 from 5.
    EXPECT_EQ(linked->text, (Bytes{0xE8, 11, 0, 0, 0, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC3}));
    // a.obj's 5 bytes, b.obj's quad at 8 holding main's address, then the `_fltused` word at 16.
    EXPECT_EQ(linked->data, (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    // The data base 0x300000 plus 16, the end of b.obj's quad, gives the address of the added
    // word.
    EXPECT_EQ(linked->symbols.at("_fltused"), 0x300010u);
    EXPECT_EQ(linked->symbols.at("helper"), 0x100010u);

    // Defined by an object, `_fltused` is that object's: no word is added.
    foreign.symbol("_fltused", 0, 1, 0, 2);
    // The builder now holds a third symbol, so the object is built again. `_fltused` shares
    // section 1 and offset 0 with `helper`.
    auto defined = linker64::link_objects_with_image_start(
        std::vector<LinkInput>{{"b.obj", foreign.build()}, {"a.obj", own}},
        object64_test::target_named("x86_64-quarn-windows"), kBases, "main", std::nullopt);
    ASSERT_TRUE(defined) << defined.error();
    // Five bytes padded to 8 and the 8-byte quad make 16; the added word would have made it 20.
    EXPECT_EQ(defined->data.size(), 16u);
    EXPECT_EQ(defined->symbols.at("_fltused"), 0x100010u);
}

TEST(Linker64Inputs, ArchiveMembersNeverPulledAreStillRead) {
    // The code is one five-byte call without a return, which is enough because the tests compare
    // linked bytes and do not run them.
    const Bytes main = object64_test::write_elf(ImageBuilder("x86_64-quarn-none")
                                                    .bytes(Section::Text, {0xE8, 0, 0, 0, 0})
                                                    .defined("start", Section::Text, 0)
                                                    .undefined("f")
                                                    .relocation(Section::Text, 1, "f", object64::RelocationKind::R_X86_64_PC32, -4)
                                                    .image);
    // The two definitions of `f` differ in their single byte, 0xC3 here and 0xCC in the member, so
    // the output shows which one was linked.
    const Bytes plain_f = object64_test::write_elf(ImageBuilder("x86_64-quarn-none").bytes(Section::Text, {0xC3}).defined("f", Section::Text, 0).image);
    const Bytes member_f = object64_test::write_elf(ImageBuilder("x86_64-quarn-none").bytes(Section::Text, {0xCC}).defined("f", Section::Text, 0).image);
    // A plain definition: the member that would clash is not pulled.
    auto plain = linker64::link_objects_with_image_start(
        std::vector<LinkInput>{{"main.o", main}, {"f.o", plain_f}, {"lib.a", foreign64_test::archive_without_index({{"f.o", member_f}})}},
        object64_test::target_named("x86_64-quarn-none"), kBases, "start", std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    // f.o sorts before main.o: f at 0, main at 16; the member's 0xCC is nowhere.
    EXPECT_EQ(plain->text.size(), 21u);
    EXPECT_EQ(plain->text[0], 0xC3);
    // The call itself cannot add a 0xCC: from the field at 17 back to 0 the displacement is 0 - 4
    // - 17 = -21, stored as EB FF FF FF.
    EXPECT_EQ(std::count(plain->text.begin(), plain->text.end(), 0xCC), 0);

    // A damaged own member fails the link though nothing needs it.
    Bytes damaged = member_f;
    // The member stops being an x86-64 object but keeps the rest of its bytes, so it still goes to
    // the own reader, as the expected prefix shows.
    damaged[18] = 3;  // e_machine
    const std::string unpulled =
        link_error({{"main.o", main}, {"f.o", plain_f}, {"lib.a", foreign64_test::archive_without_index({{"m.o", damaged}})}}, "x86_64-quarn-none");
    // The outer part names the archive and the member, and the inner part is the error from
    // reading that member.
    EXPECT_TRUE(unpulled.starts_with("E_LINK64_OBJECT: lib.a(m.o): E_LINK64_OBJECT: E_OBJECT64_")) << unpulled;
    // A foreign member gets the foreign reader's error, names printed safely.
    EXPECT_EQ(link_error({{"main.o", main}, {"f.o", plain_f}, {"lib\x1b.a", foreign64_test::archive_without_index({{"j\x07.o", Bytes{1, 2}}})}},
                         "x86_64-quarn-none"),
              "E_LINK64_OBJECT: lib\\x1b.a(j\\x07.o): E_LINK64_EXTERNAL_OBJECT: E_EXTERNAL_ELF64: external ELF64 object "
              "size is outside the supported bound");
}

// Builds the linker's input directly, with no file and no reader, so the layout tests can hand the
// passes states that reading would refuse. The target is set on both the input and the object
// inside it, so the two agree.
linker64::InputObject input(std::string name, std::map<Section, object64::SectionData> sections,
                            std::vector<object64::Symbol> symbols = {}, std::vector<object64::Relocation> relocations = {}) {
    linker64::InputObject object;
    object.name = std::move(name);
    object.target = object64_test::target_named("x86_64-quarn-none");
    object.object.target = object.target;
    object.object.sections = std::move(sections);
    object.object.symbols = std::move(symbols);
    object.object.relocations = std::move(relocations);
    return object;
}

std::string merge_error(const std::vector<linker64::InputObject>& objects) {
    auto merged = linker64::merge_sections(objects);
    return merged ? std::string("<merged>") : merged.error();
}

TEST(Linker64Layout, MergeRefusesBadAlignmentsAndStorage) {
    // One byte of text is enough: once a.o has taken offset 0, the second object's place depends
    // on its alignment alone.
    const auto text = [](std::uint64_t alignment) {
        return std::map<Section, object64::SectionData>{{Section::Text, {object64::FileBytes{Bytes{0xC3}}, alignment}}};
    };
    // Zero and values that are not powers of two are refused. 12 is there because it is a multiple
    // of 4 and still not a power of two.
    for (const std::uint64_t alignment : {0ull, 3ull, 12ull}) {
        EXPECT_EQ(merge_error({input("a.o", text(1)), input("b.o", text(alignment))}),
                  "E_LINK64_ALIGNMENT: invalid section alignment")
            << alignment;
    }
    // a.o ends at 1, so b.o moves up to 4096, and its one byte makes the merged size 4097.
    auto good = linker64::merge_sections({input("a.o", text(1)), input("b.o", text(4096))});
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->sections.at(Section::Text).size(), 4097u);
    // Placements are keyed by the object's position in the vector and the section, so b.o is 1.
    EXPECT_EQ(good->placements.at({1, Section::Text}), 4096u);
    // b.o has no BSS, yet a placement of 0 is recorded, so this lookup finds an entry instead of
    // throwing.
    EXPECT_EQ(good->placements.at({1, Section::Bss}), 0u);

    // Storage must match the section in both directions: BSS may not carry file bytes, even a
    // single zero, and in the next check data may not be without them.
    EXPECT_EQ(merge_error({input("a.o", {{Section::Bss, {object64::FileBytes{Bytes{0}}, 1}}})}),
              "E_LINK64_SECTION: BSS must be uninitialized");
    EXPECT_EQ(merge_error({input("a.o", {{Section::Data, {object64::Uninitialized{4}, 1}}})}),
              "E_LINK64_SECTION: file section is uninitialized");
    // The first BSS ends at 2^64 - 1, which still fits. Rounding that up to the second object's
    // alignment of 2 would need 2^64 and wrap to 0, so the merge must report it.
    EXPECT_EQ(merge_error({input("a.o", {{Section::Bss, {object64::Uninitialized{~0ull}, 1}}}),
                           input("b.o", {{Section::Bss, {object64::Uninitialized{1}, 2}}})}),
              "E_LINK64_OVERFLOW: section alignment overflows");
}

TEST(Linker64Layout, RelocationsResolveLocalsFirstAndNeedBytes) {
    using object64::RelocationKind;
    // The offset 2 is not zero, so the patched address shows that the symbol's value was added to
    // the section's place.
    const object64::Symbol global_f{"f", object64::SymbolDefinition{Section::Text, 2}, 0, object64::SymbolBinding::Global,
                                    object64::SymbolKind::Function};
    // It has the same name as the global but local binding and no definition, so a lookup that
    // stopped at the local symbol would find no address.
    const object64::Symbol local_undefined_f{"f", std::nullopt, 0, object64::SymbolBinding::Local,
                                             object64::SymbolKind::Function};
    const std::map<Section, object64::SectionData> sections = {
        {Section::Text, {object64::FileBytes{Bytes(8, 0)}, 1}}, {Section::Bss, {object64::Uninitialized{8}, 8}}};
    // b.o's relocation is at offset 0 of its own text. With a.o's eight bytes in front and
    // alignment 1, it patches merged bytes 8 to 15.
    std::vector<linker64::InputObject> objects = {
        input("a.o", sections, {global_f}),
        input("b.o", sections, {local_undefined_f},
              {{"f", 0, 0, RelocationKind::R_X86_64_64, Section::Text}})};
    auto merged = linker64::merge_sections(objects);
    ASSERT_TRUE(merged) << merged.error();
    // The table is written by hand because symbol resolution is not run here. It says that `f` is
    // in object 0, in Text, at offset 2.
    const std::map<std::string, linker64::GlobalDefinition> globals = {{"f", {0, Section::Text, 2}}};
    // A local undefined name resolves to the global definition.
    auto applied = linker64::apply_relocations(objects, *merged, {}, globals, kBases);
    // The call returns the number of relocations applied and patches the bytes inside `merged`,
    // which is why `merged` is not const.
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, 1u);
    // The text base 0x100000, a.o's placement 0 and the offset 2 give 0x100002, stored as 02 00 10
    // and zeros. a.o's own eight bytes stay untouched.
    EXPECT_EQ(merged->sections.at(Section::Text),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x10, 0, 0, 0, 0, 0}));
    // A relocation in BSS has no bytes to patch.
    objects[1].object.relocations = {{"f", 0, 0, RelocationKind::R_X86_64_64, Section::Bss}};
    auto in_bss = linker64::apply_relocations(objects, *merged, {}, globals, kBases);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(in_bss);
    EXPECT_EQ(in_bss.error(), "E_LINK64_RELOCATION: relocation section is absent");
}

TEST(Linker64Inputs, DuplicateInterruptDefinitionsAcrossObjects) {
    // The markers are local symbols at offset 0, so a clash between objects is not an ordinary
    // duplicate of global names; it has to be found from the marker names.
    const auto marker_object = [](std::vector<std::string> names) {
        ImageBuilder b("x86_64-quarn-none");
        b.bytes(Section::Text, {0xC3});
        for (auto& name : names) b.defined(std::move(name), Section::Text, 0, object64::SymbolBinding::Local);
        return object64_test::write_elf(b.image);
    };
    // The entry point has an object of its own, so the marker objects define nothing but markers.
    const Bytes start = object64_test::write_elf(ImageBuilder("x86_64-quarn-none").bytes(Section::Text, {0xC3}).defined("start", Section::Text, 0).image);
    // The same handler `h` with two different kinds links, so the handler name alone does not make
    // a duplicate.
    EXPECT_EQ(link_error({{"s.o", start},
                          {"a.o", marker_object({"__quarn_interrupt:def:error_code:h"})},
                          {"b.o", marker_object({"__quarn_interrupt:def:no_error_code:h"})}},
                         "x86_64-quarn-none"),
              "<linked>");
    // Now kind and handler both match across a.o and b.o. The error names only the handler, the
    // part after the last colon.
    EXPECT_EQ(link_error({{"s.o", start},
                          {"a.o", marker_object({"__quarn_interrupt:def:error_code:h"})},
                          {"b.o", marker_object({"__quarn_interrupt:def:error_code:h"})}},
                         "x86_64-quarn-none"),
              "E_LINK64_INTERRUPT_DUPLICATE: duplicate interrupt definition metadata for h");
}

}  // namespace
