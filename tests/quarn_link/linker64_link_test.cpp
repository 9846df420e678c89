/*
 * Builds small x86-64 objects in memory, links them at fixed section addresses and compares the
 * merged bytes, the symbol table and the exact error text. A test describes an object as an
 * ObjectSpec, object() serializes it, and link() or link_error() hands the named inputs to the
 * linker. The tests share no mutable state. The expected numbers follow from three things: inputs
 * are taken in name order, each text starts at a multiple of 16, and the bases are those in
 * kBases.
 */
#include "quarn_link/x86_64/linker.hpp"

#include <gtest/gtest.h>

#include "quarn_object/archive/archive.hpp"

namespace {

using namespace quarn_native;
using object64::Section;
using Bytes = std::vector<std::uint8_t>;
using linker64::LinkInput;

// The triple must be one that parse_target accepts, because the result is dereferenced without a
// check.
target::TargetSpec tgt(std::string_view triple) { return *target::parse_target(triple); }

object64::Symbol defined(std::string name, Section section, std::uint64_t value,
                         object64::SymbolBinding binding = object64::SymbolBinding::Global,
                         object64::SymbolKind kind = object64::SymbolKind::Function) {
    return {std::move(name), object64::SymbolDefinition{section, value}, 0, binding, kind};
}
// An empty definition makes the symbol a reference that another input, an archive member or the
// linker itself has to satisfy.
object64::Symbol undefined(std::string name) {
    return {std::move(name), std::nullopt, 0, object64::SymbolBinding::Global, object64::SymbolKind::Function};
}

// The constructor is not explicit, so a test can pass a nested brace list straight to object() and
// leave off the trailing arguments. An absent rodata means the object gets no .rodata section at
// all, which is different from an empty one.
struct ObjectSpec {
    ObjectSpec(std::vector<object64::Symbol> symbols_, Bytes text_, std::uint64_t text_align_ = 16,
               std::vector<object64::Relocation> relocations_ = {}, std::string triple_ = "x86_64-quarn-none",
               std::optional<Bytes> rodata_ = std::nullopt, std::optional<object64::EntryAbi> entry_ = std::nullopt)
        : symbols(std::move(symbols_)), text(std::move(text_)), text_align(text_align_),
          relocations(std::move(relocations_)), triple(std::move(triple_)), rodata(std::move(rodata_)), entry(entry_) {}
    std::vector<object64::Symbol> symbols;
    Bytes text;
    std::uint64_t text_align;
    std::vector<object64::Relocation> relocations;
    std::string triple;
    std::optional<Bytes> rodata;
    std::optional<object64::EntryAbi> entry;
};

// Text is written even when the test cares about another section, while data and BSS are never
// set. A write failure throws, so a badly described object stops the test instead of passing for a
// linker result.
Bytes object(const ObjectSpec& s) {
    object64::ObjectImage image;
    image.target = tgt(s.triple);
    image.symbols = s.symbols;
    image.relocations = s.relocations;
    image.sections[Section::Text] = {object64::FileBytes{s.text}, s.text_align};
    if (s.rodata) image.sections[Section::Rodata] = {object64::FileBytes{*s.rodata}, 8};
    image.entry = s.entry;
    auto written = object64::write_relocatable(image);
    if (!written) throw std::runtime_error(written.error());
    return written->bytes;
}

// Text is based at the first address and rodata at the second. The bases lie 0x100000 apart, so an
// expected address shows at once which section it belongs to: 0x200001 is byte 1 of the merged
// rodata.
constexpr std::array<std::uint64_t, 4> kBases = {0x100000, 0x200000, 0x300000, 0x400000};

// The last argument gives no image start, so a kernel link falls back to 0x100000, which here
// equals the text base.
std::expected<linker64::LinkedSections, std::string> link(const std::vector<LinkInput>& inputs,
                                                          std::string entry = "start",
                                                          std::string_view triple = "x86_64-quarn-none") {
    return linker64::link_objects_with_image_start(inputs, tgt(triple), kBases, entry, std::nullopt);
}

// Success becomes the text "<linked>", so one string comparison covers both outcomes and an
// unexpected error shows up in the failure message.
std::string link_error(const std::vector<LinkInput>& inputs, std::string entry = "start") {
    auto result = link(inputs, entry);
    return result ? std::string("<linked>") : result.error();
}

TEST(Linker64Link, ObjectsLinkInNameOrderWithRelocations) {
    // b.o is given first, a.o is object 0: its text comes first.
    const std::vector<LinkInput> inputs = {
        {"b.o", object({{defined("kmain", Section::Text, 0)}, {0xC3}})},
        {"a.o", object({{defined("start", Section::Text, 0), defined("halt", Section::Text, 6, object64::SymbolBinding::Local),
                         undefined("kmain")},
                        {0xFA, 0xE8, 0, 0, 0, 0, 0xF4, 0xE9, 0xFA, 0xFF, 0xFF, 0xFF}, 16,
                        {{"kmain", 2, -4, object64::RelocationKind::R_X86_64_PC32, Section::Text}}})},
    };
    // The jump at 7 in a.o already holds -6 and ends at 12, so it goes back to `halt` at 6. It has
    // no relocation and its bytes must come through unchanged.
    auto linked = link(inputs);
    ASSERT_TRUE(linked) << linked.error();
    // a.o: 12 bytes at 0; b.o at 16 (alignment 16). call at 1: 16 - 6 = 10.
    Bytes expected = {0xFA, 0xE8, 10, 0, 0, 0, 0xF4, 0xE9, 0xFA, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xC3};
    EXPECT_EQ(linked->text, expected);
    EXPECT_EQ(linked->entry, 0x100000u);
    // `halt` is local and stays out of the map. The two image symbols come from the linker: the
    // end is 0x400000 because the last base has zero BSS bytes after it.
    EXPECT_EQ(linked->symbols, (std::map<std::string, std::uint64_t>{{"__quarn_image_end", 0x400000},
                                                                      {"__quarn_image_start", 0x100000},
                                                                      {"kmain", 0x100010},
                                                                      {"start", 0x100000}}));
    // The single relocation is the call to `kmain`.
    EXPECT_EQ(linked->relocations_applied, 1u);
    EXPECT_TRUE(linked->data.empty());
    EXPECT_EQ(linked->bss_size, 0u);
}

TEST(Linker64Link, InputAndCheckErrors) {
    const Bytes start = object({{defined("start", Section::Text, 0)}, {0xC3}});
    const Bytes junk = {1, 2, 3};
    struct Case {
        std::vector<LinkInput> inputs;
        std::string error;
        std::string entry = "start";
    };
    // The expected texts also fix some rules. A local `start` does not count as the entry. An
    // undefined symbol fails even when no relocation uses it, and the first in name order is
    // reported: `alpha`, though `zeta` is declared earlier. When a relocation does use the symbol,
    // the message names the object as well.
    const std::vector<Case> cases = {
        {{}, "E_LINK64_INPUT: link requires at least one object"},
        // Duplicate names fail before any read.
        {{{"x.o", junk}, {"x.o", junk}}, "E_LINK64_INPUT: input names must be unique"},
        {{{"a.o", object({{defined("start", Section::Text, 0)}, {0xC3}, 16, {}, "x86_64-quarn-user"})}},
         "E_TARGET_MISMATCH: input 0 is `x86_64-quarn-user` but link target is `x86_64-quarn-none`"},
        {{{"a.o", object({{defined("start", Section::Text, 0)}, {0xC3}, 16, {}, "x86_64-quarn-none", {}, object64::EntryAbi::NoArguments})},
          {"b.o", object({{}, {0xC3}, 16, {}, "x86_64-quarn-none", {}, object64::EntryAbi::NoArguments})}},
         "E_LINK64_ENTRY_METADATA: multiple objects define .quarn.entry"},
        {{{"a.o", start}, {"b.o", start}}, "E_LINK64_DUPLICATE_SYMBOL: duplicate strong symbol `start`"},
        {{{"a.o", object({{defined("start", Section::Text, 0, object64::SymbolBinding::Local)}, {0xC3}})}},
         "E_LINK64_ENTRY: missing entry symbol `start`"},
        {{{"a.o", object({{defined("start", Section::Text, 0), undefined("zeta"), undefined("alpha")}, {0xC3}})}},
         "E_LINK64_UNDEFINED_SYMBOL: undefined symbol `alpha`"},
        {{{"a.o", object({{defined("start", Section::Text, 0), undefined("f")}, {0xE8, 0, 0, 0, 0},
                          16, {{"f", 1, -4, object64::RelocationKind::R_X86_64_PC32, Section::Text}}})}},
         "E_LINK64_UNDEFINED_SYMBOL: undefined symbol `f` referenced by `a.o`"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_error(c.inputs, c.entry), c.error) << c.error;
    // A corrupted own object gets the canonical reader's error.
    Bytes corrupt = start;
    // The first half keeps the start of the file, so the input is still recognized as an own
    // object and fails in that reader, not as a foreign one.
    corrupt.resize(corrupt.size() / 2);
    EXPECT_TRUE(link_error({{"a.o", corrupt}}).starts_with("E_LINK64_OBJECT: a.o: E_OBJECT64_")) << link_error({{"a.o", corrupt}});
}

TEST(Linker64Link, MergeAlignmentPlacementsAndLocals) {
    // Text 16 then text 4: a zero gap; an object without .rodata takes the current length.
    const std::vector<LinkInput> inputs = {
        {"a.o", object({{defined("start", Section::Text, 0), defined("same", Section::Text, 0, object64::SymbolBinding::Local)},
                        {1, 2, 3}, 16, {}, "x86_64-quarn-none", Bytes{9}})},
        {"b.o", object({{defined("b", Section::Text, 0), defined("same", Section::Text, 0, object64::SymbolBinding::Local),
                         defined("bro", Section::Rodata, 0, object64::SymbolBinding::Global, object64::SymbolKind::Object)},
                        {4}, 4, {}, "x86_64-quarn-none", std::nullopt})},
        {"c.o", object({{defined("cro", Section::Rodata, 0, object64::SymbolBinding::Global, object64::SymbolKind::Object)},
                        {5}, 1, {}, "x86_64-quarn-none", Bytes{7}})},
    };
    // `same` is defined in both a.o and b.o. Both definitions are local, so this must link without
    // a duplicate symbol error.
    auto linked = link(inputs);
    ASSERT_TRUE(linked) << linked.error();
    // The canonical file fixes the alignments (text 16, rodata 1): zero gaps up to 16 in .text.
    Bytes text(33, 0);
    // The three bytes of a.o end at 3, so b.o goes to 16; it ends at 17, so c.o goes to 32, and
    // the total is 33. The alignments 4 and 1 given to object() do not bring the texts closer
    // together.
    text[0] = 1, text[1] = 2, text[2] = 3, text[16] = 4, text[32] = 5;
    EXPECT_EQ(linked->text, text);
    // The 7 follows the 9 directly, although object() asks for alignment 8 on rodata.
    EXPECT_EQ(linked->rodata, (Bytes{9, 7}));
    EXPECT_EQ(linked->symbols.at("b"), 0x100010u);
    EXPECT_EQ(linked->symbols.at("bro"), 0x200001u);  // b.o has no .rodata: placed at the length then
    // The rodata of c.o also starts at length 1, so `cro` and `bro` share one address.
    EXPECT_EQ(linked->symbols.at("cro"), 0x200001u);
    EXPECT_FALSE(linked->symbols.contains("same"));
}

TEST(Linker64Link, ArchiveMembersArePulledInOrder) {
    // Pulling this member creates a new need, `b_fn`, which nothing in main.o mentions. The second
    // member is reached through the first.
    const Bytes member_a = object({{defined("a_fn", Section::Text, 0), undefined("b_fn")}, {0xE8, 0, 0, 0, 0}, 16,
                                   {{"b_fn", 1, -4, object64::RelocationKind::R_X86_64_PC32, Section::Text}}});
    const Bytes member_b = object({{defined("b_fn", Section::Text, 0)}, {0xC3}});
    // No relocation refers to `a_fn` here; the undefined symbol alone is enough to pull a member.
    const Bytes entry_only = object({{defined("start", Section::Text, 0), undefined("a_fn")}, {0x90}});
    auto lib = archive::write_archive(std::vector<archive::ArchiveMember>{{"a.o", member_a}, {"b.o", member_b}});
    ASSERT_TRUE(lib);
    auto linked = link({{"main.o", entry_only}, {"lib.a", *lib}});
    ASSERT_TRUE(linked) << linked.error();
    // main.o, then lib.a(a.o), then lib.a(b.o).
    EXPECT_EQ(linked->symbols.at("a_fn"), 0x100010u);
    // The text of a.o is 5 bytes at 16 and ends at 21, so b.o starts at 32, which is 0x20.
    EXPECT_EQ(linked->symbols.at("b_fn"), 0x100020u);
    // A member that defines only the entry is pulled.
    auto entry_lib = archive::write_archive(std::vector<archive::ArchiveMember>{{"s.o", object({{defined("start", Section::Text, 0)}, {0xC3}})}});
    ASSERT_TRUE(entry_lib);
    // There is no plain object among the inputs. The entry name itself counts as needed from the
    // beginning.
    auto only = link({{"lib.a", *entry_lib}});
    ASSERT_TRUE(only) << only.error();
    EXPECT_EQ(only->text, (Bytes{0xC3}));
}

// Interrupt metadata travels in symbol names: a `def` row gives a class and a handler, a `use` row
// puts a vector number before them. The linker checks that the rows are well formed, that the
// vector suits the class, and that each use has a matching def.
TEST(Linker64Link, InterruptMetadataRows) {
    auto marker = [](std::string name, object64::SymbolBinding binding = object64::SymbolBinding::Local,
                     object64::SymbolKind kind = object64::SymbolKind::Function) {
        return defined(std::move(name), Section::Text, 0, binding, kind);
    };
    // Adds the entry symbol, so the link would succeed without the markers and the result depends
    // on them alone.
    auto with = [&](std::vector<object64::Symbol> markers) {
        markers.push_back(defined("start", Section::Text, 0));
        return link_error({{"a.o", object({markers, {0xC3}})}});
    };
    // Leading zeros and a plus sign are accepted, and both spellings mean vector 8. One def row
    // serves both uses.
    EXPECT_EQ(with({marker("__quarn_interrupt:def:error_code:h"), marker("__quarn_interrupt:use:008:error_code:h"),
                    marker("__quarn_interrupt:use:+8:error_code:h")}), "<linked>");
    // 256 is one past the last vector, 255. These rows have no def either, yet the vector error is
    // reported, so the number is checked before the handler is looked up.
    for (std::string bad : {"256", "-1", "", "x"}) {
        EXPECT_EQ(with({marker("__quarn_interrupt:use:" + bad + ":error_code:h")}),
                  "E_LINK64_INTERRUPT_METADATA: invalid interrupt vector metadata '__quarn_interrupt:use:" + bad + ":error_code:h'");
    }
    // The CPU pushes an error code for vector 8, so a handler without one does not fit. The class
    // is checked before the missing def is noticed.
    EXPECT_EQ(with({marker("__quarn_interrupt:use:8:no_error_code:h")}),
              "E_LINK64_INTERRUPT_CLASS: interrupt vector 8 is incompatible with no_error_code handler 'h'");
    EXPECT_EQ(with({marker("__quarn_interrupt:use:128:no_error_code:h")}),
              "E_LINK64_INTERRUPT_CLASS: interrupt vector 128 is incompatible with no_error_code handler 'h'");
    // Vector 128 was refused just above with plain no_error_code; the cpl3_transition suffix makes
    // it acceptable. Vector 3 takes the same class.
    EXPECT_EQ(with({marker("__quarn_interrupt:def:no_error_code,cpl3_transition:h"),
                    marker("__quarn_interrupt:use:128:no_error_code,cpl3_transition:h"),
                    marker("__quarn_interrupt:use:3:no_error_code,cpl3_transition:h")}), "<linked>");
    // The additional colon gives the row one field too many, so a handler name cannot contain a
    // colon.
    EXPECT_EQ(with({marker("__quarn_interrupt:def:error_code:a:b")}),
              "E_LINK64_INTERRUPT_METADATA: malformed interrupt metadata symbol '__quarn_interrupt:def:error_code:a:b'");
    // A metadata symbol must be a local function. This row breaks the binding, the next one the
    // kind.
    EXPECT_EQ(with({marker("__quarn_interrupt:def:error_code:h", object64::SymbolBinding::Global)}),
              "E_LINK64_INTERRUPT_METADATA: invalid interrupt metadata symbol '__quarn_interrupt:def:error_code:h'");
    EXPECT_EQ(with({marker("__quarn_interrupt:def:error_code:h", object64::SymbolBinding::Local, object64::SymbolKind::Object)}),
              "E_LINK64_INTERRUPT_METADATA: invalid interrupt metadata symbol '__quarn_interrupt:def:error_code:h'");
    // Vector 14 does push an error code, so the row passes the class check and fails only for want
    // of a def.
    EXPECT_EQ(with({marker("__quarn_interrupt:use:14:error_code:h")}),
              "E_LINK64_INTERRUPT_UNDEFINED: interrupt vector 14 references error_code handler 'h' without matching metadata");
}

TEST(Linker64Link, SyntheticSymbolsAndReservedNames) {
    const Bytes uses = object({{defined("start", Section::Text, 0), undefined("__quarn_image_end")}, {0, 0, 0, 0, 0, 0, 0, 0}, 16,
                               {{"__quarn_image_end", 0, 0, object64::RelocationKind::R_X86_64_64, Section::Text}}});
    auto kernel = link({{"a.o", uses}});
    ASSERT_TRUE(kernel) << kernel.error();
    EXPECT_EQ(kernel->symbols.at("__quarn_image_start"), 0x100000u);
    EXPECT_EQ(kernel->symbols.at("__quarn_image_end"), 0x400000u);
    // The absolute address 0x400000 in little-endian order puts 0x40 in the third byte.
    EXPECT_EQ(kernel->text, (Bytes{0, 0, 0x40, 0, 0, 0, 0, 0}));
    // The same object for a Linux target, where the linker supplies no image symbols and the name
    // stays undefined.
    const Bytes linux_uses = object({{defined("start", Section::Text, 0), undefined("__quarn_image_end")}, {0, 0, 0, 0, 0, 0, 0, 0}, 16,
                                     {{"__quarn_image_end", 0, 0, object64::RelocationKind::R_X86_64_64, Section::Text}}, "x86_64-quarn-linux"});
    EXPECT_EQ(link({{"a.o", linux_uses}}, "start", "x86_64-quarn-linux").error(),
              "E_LINK64_UNDEFINED_SYMBOL: undefined symbol `__quarn_image_end` referenced by `a.o`");
    // Even a local definition of a reserved name is refused, though locals otherwise never clash
    // between objects.
    EXPECT_EQ(link_error({{"a.o", object({{defined("start", Section::Text, 0),
                                          defined("__quarn_image_start", Section::Text, 0, object64::SymbolBinding::Local)}, {0xC3}})}}),
              "E_LINK64_RESERVED_SYMBOL: input defines reserved linker symbol `__quarn_image_start`");
}

}  // namespace
