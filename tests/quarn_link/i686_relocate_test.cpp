// Relocation of an i686 link: one value written into a field, the bootstrap stub's references,
// and the input relocations with their report lines.
#include <gtest/gtest.h>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/bootstrap.hpp"
#include "quarn_link/i686/metadata.hpp"
#include "quarn_link/i686/relocate.hpp"
#include "quarn_link/i686/symbols.hpp"

namespace {

using namespace linker32_test;
using Bytes = std::vector<std::uint8_t>;

// Checks how relocation values are computed, range-checked and stored, first for a single field
// and then across a merged image. The image tests share one path: build input objects, replace
// their text with filler, let prepare merge them and resolve globals, then apply relocations at
// chosen section addresses and compare patched bytes, report text or the error. Inputs have to be
// complete before prepare runs, because the merged image takes its bytes from them. Section bases
// are passed in by hand, so the expected S and P follow from base plus placement plus offset.
TEST(I686Relocate, ValuesAreRangeCheckedThenWrittenInsideTheSection) {
    struct Case {
        std::string label;
        std::size_t size;
        std::uint32_t offset;
        bool pc;
        std::uint32_t s;
        std::int32_t a;
        std::uint32_t p;
        // Holds either the whole buffer after the write or the category and exact message of the
        // refusal, so one table covers both outcomes.
        std::expected<Bytes, std::pair<DiagnosticCategory, std::string>> expected;
    };
    using Failure = std::pair<DiagnosticCategory, std::string>;
    const auto out_of_range = DiagnosticCategory::RelocationOutOfRange;
    const auto invalid = DiagnosticCategory::InvalidRelocation;
    // In the first row 0x100000 - 4 - 0x100011 is -0x15, stored little-endian as EB FF FF FF.
    // Absolute results must fit 0 to 0xFFFFFFFF and pc-relative ones the signed 32-bit range. A
    // field takes four bytes: offset 5 in a buffer of 8 would end at 9, while 0xFFFFFFFC + 4 no
    // longer fits in 32 bits and has its own message.
    const std::vector<Case> cases = {
        {"pc32 backwards", 4, 0, true, 0x100000, -4, 0x100011, Bytes{0xEB, 0xFF, 0xFF, 0xFF}},
        {"abs32 with addend", 6, 2, false, 0x100040, 8, 0, Bytes{0, 0, 0x48, 0x00, 0x10, 0x00}},
        {"abs32 largest", 4, 0, false, 0xFFFFFFFE, 1, 0, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        {"pc32 most negative", 4, 0, true, 0, 0, 0x80000000u, Bytes{0x00, 0x00, 0x00, 0x80}},
        {"abs32 above u32", 4, 0, false, 0xFFFFFFFF, 1, 0,
         std::unexpected(Failure{out_of_range, "R_386_32 for 'x' computes 4294967296, outside u32"})},
        {"abs32 below zero", 4, 0, false, 0, -1, 0,
         std::unexpected(Failure{out_of_range, "R_386_32 for 'x' computes -1, outside u32"})},
        {"pc32 above i32", 4, 0, true, 0xFFFFFFFF, 0, 0,
         std::unexpected(Failure{out_of_range, "R_386_PC32 for 'x' computes 4294967295, outside i32"})},
        {"pc32 below i32", 4, 0, true, 0, -4, 0x80000000u,
         std::unexpected(Failure{out_of_range, "R_386_PC32 for 'x' computes -2147483652, outside i32"})},
        {"field in the last three bytes", 8, 5, false, 1, 0, 0,
         std::unexpected(Failure{invalid, "relocation write exceeds merged section"})},
        {"field past the end", 8, 8, false, 1, 0, 0,
         std::unexpected(Failure{invalid, "relocation write exceeds merged section"})},
        {"offset near 2^32", 8, 0xFFFFFFFC, false, 1, 0, 0,
         std::unexpected(Failure{invalid, "relocation write range overflows"})},
        // The value is checked before the place.
        {"value before place", 8, 0xFFFFFFFC, false, 0, -1, 0,
         std::unexpected(Failure{out_of_range, "R_386_32 for 'x' computes -1, outside u32"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes(c.size, 0);
        const auto result = linker::apply_relocation_value(bytes, c.offset, c.pc, c.s, c.a, c.p, "x");
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(bytes, *c.expected);
        } else {
            expect_failure(result, c.expected.error().first, c.expected.error().second);
            // A refusal must come before the first byte is stored, so a failed relocation leaves
            // no half-written field.
            EXPECT_EQ(bytes, Bytes(c.size, 0));
        }
    }
}

// A linked image of `inputs` up to the global map, as the driver builds it before relocation.
struct Prepared {
    linker::MergedImage image;
    linker::GlobalMap globals;
};

// Runs the link steps in the order they depend on: file sections are merged before .bss, and
// bootstrap_facts reads the image once both are in. A failing step throws, since gtest's ASSERT
// macros need a function returning void, and broken setup then can't pass for a relocation
// failure.
Prepared prepare(const std::vector<linker::ParsedInput>& inputs, linker::LinkKind kind) {
    auto image = linker::start_merged_image(kind, linker::LinkMetadata{});
    if (!image) throw std::logic_error(image.error().message);
    if (auto merged = linker::merge_file_sections(*image, inputs); !merged) throw std::logic_error(merged.error().message);
    if (auto bss = linker::merge_bss(*image, inputs, kind); !bss) throw std::logic_error(bss.error().message);
    auto globals = linker::build_global_map(inputs, linker::bootstrap_facts(*image, kind));
    if (!globals) throw std::logic_error(globals.error().message);
    return Prepared{std::move(*image), std::move(*globals)};
}

// Only the bytes change; symbols and relocations keep their offsets. std::get throws if the
// payload isn't FileBytes.
void set_text(linker::ParsedInput& input, Bytes bytes) {
    std::get<object::FileBytes>(input.object.sections[object::ObjectSection::Text].payload).bytes = std::move(bytes);
}

// Reads a little-endian word. The top byte is widened before the shift because a promoted int of
// 0x80 or more shifted by 24 would reach the sign bit. The index isn't checked, so at + 3 must lie
// inside bytes.
std::uint32_t read32(const Bytes& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

// The first base is .text and the third .data: table at .data+4 becomes 0x100200 + 4 = 0x100204.
const linker::SectionAddresses kAddresses{0x100010, 0x100100, 0x100200, 0x100300};

TEST(I686Relocate, InputRelocationsApplyInOrderAndReportOneLineEach) {
    // a.o: kernel_main at 0 and data at .data+4; its relocations arrive in descending offsets.
    auto a = input("a.o", {defined("kernel_main"),
                           defined("table", object::SymbolBinding::Local, object::SymbolKind::Object,
                                   object::ObjectSection::Data, 4),
                           undefined("helper")},
                   {abs32_to(1, 8), pc32_to(2, 4),
                    object::ObjectRelocation{object::ObjectSection::Data, 0, object::RelocationKind::Abs32, 0, 2}});
    set_text(a, Bytes(12, 0x90));
    std::get<object::FileBytes>(a.object.sections[object::ObjectSection::Data].payload).bytes = Bytes(8, 0);
    // b.o: helper, and an undefined local that resolves through the global map.
    auto b = input("b.o", {defined("helper", object::SymbolBinding::Global, object::SymbolKind::Function,
                                   object::ObjectSection::Text, 2),
                           object::ObjectSymbol{"kernel_main", object::Undefined{}, 0, object::SymbolBinding::Local,
                                                object::SymbolKind::Function}},
                   {abs32_to(1, 0)});
    set_text(b, Bytes(6, 0x90));
    // The vector copies a and b, so their bytes must be set before this line. An input's position
    // here is the number used in the placement keys.
    const std::vector<linker::ParsedInput> inputs = {a, b};
    Prepared prepared = prepare(inputs, linker::LinkKind::Kernel);
    const auto placements = prepared.image.placements;
    // .text: stub 0..19, a.o at 32, b.o at 48; .data: a.o at 0.
    ASSERT_EQ(placements.at({0, object::ObjectSection::Text}), 32u);
    // a.o ends at 32 + 12 = 44, and the next multiple of 16 is 48.
    ASSERT_EQ(placements.at({1, object::ObjectSection::Text}), 48u);

    std::string report;
    const auto applied =
        linker::apply_input_relocations(prepared.image, kAddresses, prepared.globals, inputs, placements, report);
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    // Within a.o's text the field at 4 is reported before the one at 8, although the input lists
    // them the other way round. For the first line, S is base plus placement plus symbol offset,
    // 0x100010 + 48 + 2 = 0x100042, and P is the address of the field, 0x100010 + 32 + 4 =
    // 0x100034.
    EXPECT_EQ(report,
              "apply a.o .text+0x00000024 Pc32 helper S=0x00100042 A=-4 P=0x00100034\n"
              "apply a.o .text+0x00000028 Abs32 table S=0x00100204 A=0 P=0x00100038\n"
              "apply a.o .data+0x00000000 Abs32 kernel_main S=0x00100030 A=2 P=0x00100200\n"
              "apply b.o .text+0x00000030 Abs32 kernel_main S=0x00100030 A=0 P=0x00100040\n");
    EXPECT_EQ(read32(prepared.image.text, 0x24), 0x100042u - 4 - 0x100034u);
    EXPECT_EQ(read32(prepared.image.text, 0x28), 0x100204u);
    // The relocation's addend of 2 comes on top of kernel_main's 0x100030.
    EXPECT_EQ(read32(prepared.image.data, 0), 0x100032u);
    EXPECT_EQ(read32(prepared.image.text, 0x30), 0x100030u);
}

TEST(I686Relocate, InputRelocationFailures) {
    struct Case {
        std::string label;
        std::vector<object::ObjectSymbol> symbols;
        object::ObjectRelocation relocation;
        DiagnosticCategory category;
        std::string message;
    };
    // Each row has to get through prepare, which throws otherwise, so an unresolved or mismatched
    // symbol is reported only once a relocation uses it. The last two rows expect unprintable
    // bytes to be spelled as escapes, which keeps terminal control sequences out of messages. The
    // literal is split before b because b would otherwise be read as another hex digit.
    const std::vector<Case> cases = {
        {"missing symbol", {defined("kernel_main")}, abs32_to(7), DiagnosticCategory::InvalidRelocation,
         "a.o relocation references missing symbol 7"},
        {"undefined", {defined("kernel_main"), undefined("h")}, abs32_to(1), DiagnosticCategory::UndefinedSymbol,
         "undefined symbol 'h'"},
        {"kind conflict", {defined("kernel_main"), undefined("kernel_main", object::SymbolKind::Object)}, abs32_to(1),
         DiagnosticCategory::UndefinedSymbol, "symbol 'kernel_main' has conflicting kinds"},
        {"bss", {defined("kernel_main")},
         object::ObjectRelocation{object::ObjectSection::Bss, 0, object::RelocationKind::Abs32, 0, 0},
         DiagnosticCategory::InvalidRelocation, "cannot relocate .bss bytes"},
        {"past the section", {defined("kernel_main")}, abs32_to(0, 3), DiagnosticCategory::InvalidRelocation,
         "relocation write exceeds merged section"},
        {"printable name", {defined("kernel_main"), undefined("a\x1b[31mb")}, abs32_to(1),
         DiagnosticCategory::UndefinedSymbol, "undefined symbol 'a\\x1b[31mb'"},
        {"C1 control and stray byte", {defined("kernel_main"), undefined("a\xC2\x9B" "b\xFF")}, abs32_to(1),
         DiagnosticCategory::UndefinedSymbol, "undefined symbol 'a\\xc2\\x9bb\\xff'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto a = input("a.o", c.symbols, {c.relocation});
        // Six bytes are too few for a field at offset 3. Placed at 32, the text ends at 38 and the
        // field would end at 39, with no later input to absorb the write.
        set_text(a, Bytes(6, 0));
        const std::vector<linker::ParsedInput> inputs = {a};
        Prepared prepared = prepare(inputs, linker::LinkKind::Kernel);
        std::string report;
        const auto placements = prepared.image.placements;
        const auto result =
            linker::apply_input_relocations(prepared.image, kAddresses, prepared.globals, inputs, placements, report);
        expect_failure(result, c.category, c.message);
    }
}

TEST(I686Relocate, BootstrapRelocationsOfBothLinkKinds) {
    auto kernel = input("m0000.o", {defined("kernel_main")});
    set_text(kernel, Bytes(6, 0xC3));
    {
        const std::vector<linker::ParsedInput> inputs = {kernel};
        Prepared prepared = prepare(inputs, linker::LinkKind::Kernel);
        std::string report;
        const auto placements = prepared.image.placements;
        // The stack top lies 0x4000 above the last address given here: 0x100040 + 0x4000 =
        // 0x104040.
        const linker::SectionAddresses addresses{0x100010, 0x100040, 0x100040, 0x100040};
        ASSERT_TRUE(linker::apply_bootstrap_relocations(prepared.image, addresses, prepared.globals, inputs, placements,
                                                        report, "kernel_main"));
        EXPECT_EQ(report,
                  "apply bootstrap .text+0x00000002 Abs32 __quarn_stack_top S=0x00104040 A=0\n"
                  "apply bootstrap .text+0x00000009 Pc32 kernel_main S=0x00100030 A=-4 P=0x00100019\n");
        // The field at 2 holds 0x00104040 and the one at 9 holds 0x100030 - 4 - 0x100019 = 0x13.
        // The comparison stops after 19 bytes, where the stub ends and padding up to the input's
        // text begins.
        EXPECT_EQ(Bytes(prepared.image.text.begin(), prepared.image.text.begin() + 19),
                  (Bytes{0xFA, 0xBC, 0x40, 0x40, 0x10, 0x00, 0x31, 0xED, 0xE8, 0x13, 0x00, 0x00, 0x00, 0xF4, 0xE9, 0xFA,
                         0xFF, 0xFF, 0xFF}));
    }
    {
        auto user = input("m0000.o", {defined("user_main")});
        set_text(user, Bytes(3, 0xC3));
        const std::vector<linker::ParsedInput> inputs = {user};
        Prepared prepared = prepare(inputs, linker::LinkKind::User);
        std::string report;
        const auto placements = prepared.image.placements;
        const linker::SectionAddresses addresses{0x400000, 0x400020, 0x401000, 0x401000};
        ASSERT_TRUE(linker::apply_bootstrap_relocations(prepared.image, addresses, prepared.globals, inputs, placements,
                                                        report, "user_main"));
        // Only the call to user_main: user links have no stack immediate.
        EXPECT_EQ(report, "apply bootstrap .text+0x00000001 Pc32 user_main S=0x00400010 A=-4 P=0x00400001\n");
        EXPECT_EQ(read32(prepared.image.text, 1), 0x400010u - 4 - 0x400001u);
    }
    {
        const std::vector<linker::ParsedInput> inputs = {kernel};
        Prepared prepared = prepare(inputs, linker::LinkKind::Kernel);
        std::string report;
        const auto placements = prepared.image.placements;
        // The stack top's address is computed before the place of its field.
        const linker::SectionAddresses addresses{0xFFFFFFFFu, 0x100040, 0x100040, 0x100040};
        // The field's place, 0xFFFFFFFF + 2, doesn't fit in 32 bits, while the stack top at
        // 0x104040 still does, so the message names the place.
        expect_failure(linker::apply_bootstrap_relocations(prepared.image, addresses, prepared.globals, inputs,
                                                           placements, report, "kernel_main"),
                       DiagnosticCategory::LayoutOverflow, "bootstrap stack relocation place overflow");
        // 0xFFFFD000 + 0x4000 is 0x100001000, past 32 bits, so here the stack top itself can't be
        // represented.
        const linker::SectionAddresses high_bss{0x100010, 0x100040, 0x100040, 0xFFFFD000u};
        expect_failure(linker::apply_bootstrap_relocations(prepared.image, high_bss, prepared.globals, inputs,
                                                           placements, report, "kernel_main"),
                       DiagnosticCategory::LayoutOverflow, "synthetic symbol address overflow");
        expect_failure(linker::apply_bootstrap_relocations(prepared.image, kAddresses, prepared.globals, inputs,
                                                           placements, report, "other_main"),
                       DiagnosticCategory::UndefinedSymbol, "undefined entry symbol 'other_main'");
    }
}

}  // namespace
