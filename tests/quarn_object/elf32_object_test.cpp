/*
 * Pins down the in-memory object model: its text forms, its orderings for symbols and relocations,
 * alignment arithmetic and the checks on an image's shape. Most checks are driven by tables that
 * start from a valid image, change it and compare the result with an expected outcome. An outcome
 * is empty for a pass and otherwise a category and message, so one comparison covers both. Symbol
 * and section faults are reported as Object, relocation faults as InvalidRelocation. Limits are
 * probed on both sides, with the last accepted value next to the first refused one.
 */
#include "quarn_object/elf32/object.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quarn_native::object;

// Takes its arguments in a different order from the fields of ObjectSymbol, with the size last so
// that it can default to zero.
ObjectSymbol symbol(std::string name, SymbolBinding binding, SymbolKind kind, SymbolDefinition definition,
                    std::uint32_t size = 0) {
    return ObjectSymbol{std::move(name), definition, size, binding, kind};
}

// Starts from the empty image and gives .text the requested number of bytes, leaving the other
// sections empty. std::get would throw if .text were not file-backed, which ObjectImage::empty()
// rules out.
ObjectImage image_with_text(std::size_t text_bytes) {
    ObjectImage image = ObjectImage::empty();
    std::get<FileBytes>(image.sections.at(ObjectSection::Text).payload).bytes.assign(text_bytes, 0x90);
    return image;
}

// The message and category of a failed check, or nothing when it passes.
std::optional<std::pair<DiagnosticCategory, std::string>> outcome(const std::expected<void, Diagnostic>& result) {
    // Flattening the result this way lets EXPECT_EQ compare passes and failures alike, and show
    // the unexpected message when they differ.
    if (result) return std::nullopt;
    return std::pair{result.error().category, result.error().message};
}

using Outcome = std::optional<std::pair<DiagnosticCategory, std::string>>;
// Gives a pass a readable name in the case tables, where a bare nullopt would say little.
const Outcome kPasses = std::nullopt;
Outcome object_error(std::string message) { return std::pair{DiagnosticCategory::Object, std::move(message)}; }
Outcome relocation_error(std::string message) {
    return std::pair{DiagnosticCategory::InvalidRelocation, std::move(message)};
}

TEST(ObjectModel, TextForms) {
    EXPECT_EQ(name(ObjectSection::Rodata), "Rodata");
    EXPECT_EQ(section_name(ObjectSection::Bss), ".bss");
    EXPECT_EQ(name(SymbolBinding::Local), "Local");
    EXPECT_EQ(name(SymbolKind::Section), "Section");
    EXPECT_EQ(name(RelocationKind::Pc32), "Pc32");
    // These are the ELF numbers for i386, R_386_32 and R_386_PC32. They end up in object files, so
    // they must not change with the order of the enum.
    EXPECT_EQ(elf_relocation_type(RelocationKind::Abs32), 1u);
    EXPECT_EQ(elf_relocation_type(RelocationKind::Pc32), 2u);
    EXPECT_EQ(to_string(SymbolDefinition{Defined{ObjectSection::Text, 16}}), "Defined { section: Text, value: 16 }");
    EXPECT_EQ(to_string(SymbolDefinition{Undefined{}}), "Undefined");
}

// An empty image is already valid: the sections exist with no content, and .bss is uninitialized
// where the others are file-backed. Other tests rely on this as their starting point.
TEST(ObjectModel, EmptyImageHasTheFourSectionsAndPassesTheShapeCheck) {
    const ObjectImage image = ObjectImage::empty();
    ASSERT_EQ(image.sections.size(), 4u);
    EXPECT_EQ(image.sections.at(ObjectSection::Text).alignment, 16u);
    EXPECT_EQ(image.sections.at(ObjectSection::Rodata).alignment, 4u);
    // The extra parentheses keep the macro from splitting the braced value at its comma.
    EXPECT_EQ(image.sections.at(ObjectSection::Bss), (ObjectSectionData{Uninitialized{0}, 4}));
    EXPECT_TRUE(validate_image_shape(image));
}

// The result is a list of indices into the input, one for each output position, so callers can
// renumber references without moving symbols. The numbers beside the entries are those indices.
TEST(ObjectModel, CanonicalSymbolOrder) {
    const SymbolDefinition text0 = Defined{ObjectSection::Text, 0};
    const std::vector<ObjectSymbol> symbols = {
        symbol("alpha", SymbolBinding::Global, SymbolKind::Function, text0),       // 0
        symbol("zeta", SymbolBinding::Local, SymbolKind::Function, text0),         // 1
        symbol("b", SymbolBinding::Global, SymbolKind::Object, Undefined{}),       // 2
        symbol("ab", SymbolBinding::Global, SymbolKind::Object, Undefined{}),      // 3
        symbol("a", SymbolBinding::Global, SymbolKind::Object, Undefined{}),       // 4
        symbol("same", SymbolBinding::Global, SymbolKind::Object, Undefined{}),    // 5
        symbol("same", SymbolBinding::Global, SymbolKind::Object, Undefined{}),    // 6
        symbol("k", SymbolBinding::Global, SymbolKind::Object, Defined{ObjectSection::Data, 4}),  // 7
        symbol("k", SymbolBinding::Global, SymbolKind::Object, Defined{ObjectSection::Rodata, 8}),  // 8
        symbol("k", SymbolBinding::Global, SymbolKind::Object, Undefined{}),       // 9
        symbol("k", SymbolBinding::Global, SymbolKind::Function, text0, 3),        // 10
        symbol("k", SymbolBinding::Global, SymbolKind::Function, text0, 2),        // 11
        symbol("\xC3\xA9", SymbolBinding::Global, SymbolKind::Object, Undefined{}),  // 12: high bytes last
    };
    // Local zeta (1) comes before the globals, which then go by name: a, ab, alpha, b, k, same.
    // The five symbols named k settle the later keys: functions before objects, the smaller size
    // first (11 before 10), undefined before defined, then .rodata before .data even though its
    // value 8 exceeds 4. The identical pair 5 and 6 keeps its input order.
    const std::vector<std::size_t> expected = {1, 4, 3, 0, 2, 11, 10, 9, 8, 7, 5, 6, 12};
    EXPECT_EQ(canonical_symbol_order(symbols), expected);
    EXPECT_EQ(symbols[0].name, "alpha");  // the list itself is not moved
}

// The keys in order are section, offset, kind, symbol and addend. Each entry differs from a
// neighbour in the sorted list at a different key, so swapping two keys would change the result.
TEST(ObjectModel, RelocationOrderIsStableOverAllFiveKeys) {
    std::vector<ObjectRelocation> relocations = {
        {ObjectSection::Data, 0, RelocationKind::Abs32, 0, 0},
        {ObjectSection::Text, 8, RelocationKind::Pc32, 1, -4},
        {ObjectSection::Text, 8, RelocationKind::Abs32, 2, 0},
        {ObjectSection::Text, 8, RelocationKind::Abs32, 1, 5},
        {ObjectSection::Text, 8, RelocationKind::Abs32, 1, -5},
        {ObjectSection::Text, 0, RelocationKind::Pc32, 9, 0},
    };
    sort_relocations(relocations);
    // Section outranks offset, so .data at 0 comes after .text at 8. Kind outranks symbol, so
    // Abs32 on symbol 2 precedes Pc32 on symbol 1. Addends compare as signed numbers, which puts
    // -5 before 5.
    const std::vector<ObjectRelocation> expected = {
        {ObjectSection::Text, 0, RelocationKind::Pc32, 9, 0},
        {ObjectSection::Text, 8, RelocationKind::Abs32, 1, -5},
        {ObjectSection::Text, 8, RelocationKind::Abs32, 1, 5},
        {ObjectSection::Text, 8, RelocationKind::Abs32, 2, 0},
        {ObjectSection::Text, 8, RelocationKind::Pc32, 1, -4},
        {ObjectSection::Data, 0, RelocationKind::Abs32, 0, 0},
    };
    EXPECT_EQ(relocations, expected);
}

// Rounds up to the next multiple and leaves exact multiples alone: 69 becomes 72 for 8, while 64
// stays 64 for 16.
TEST(ObjectModel, AlignUp) {
    EXPECT_EQ(align_up(69, 8).value(), 72u);
    EXPECT_EQ(align_up(64, 16).value(), 64u);
    EXPECT_EQ(align_up(5, 1).value(), 5u);
    EXPECT_EQ(align_up(1, 4096).value(), 4096u);
    EXPECT_EQ(align_up(0xFFFFFFF0u, 16).value(), 0xFFFFFFF0u);
    // The next multiple of 16 after 0xFFFFFFF1 is 2^32, which does not fit 32 bits. It must be an
    // error, since wrapping would give 0. The line above shows that 0xFFFFFFF0 still works, as it
    // needs no rounding.
    EXPECT_EQ(align_up(0xFFFFFFF1u, 16).error().message, "object alignment overflow");
    // 0 and 3 are not powers of two. 8192 and 0x80000000 are, but lie above 4096, so both halves
    // of the rule are exercised.
    for (const std::uint32_t bad : {0u, 3u, 8192u, 0x80000000u}) {
        const auto result = align_up(1, bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().category, DiagnosticCategory::Object);
        EXPECT_EQ(result.error().message, "invalid section alignment " + std::to_string(bad) +
                                              "; expected power of two through 4096");
    }
}

TEST(ObjectModel, SymbolShapeRules) {
    // .text holds 16 bytes while .data and .bss are empty, and the bounds in the table follow from
    // that.
    const auto sections = image_with_text(16).sections;
    struct Case {
        ObjectSymbol symbol;
        Outcome expected;
    };
    // A symbol may start right at the end of its section if its size is zero, as "end" does at 16.
    // "main" fails because 8 + 9 = 17 passes 16. For "big", 0xFFFFFFFF + 1 does not fit 32 bits
    // and gets its own message ahead of the bounds check. The control byte in the name of another
    // symbol must appear escaped, so that a diagnostic cannot send it raw to a terminal.
    const Case cases[] = {
        {symbol("f", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 0}, 16), kPasses},
        {symbol("end", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 16}), kPasses},
        {symbol("f", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Data, 0}),
         object_error("function symbol 'f' is not defined in .text")},
        {symbol("o", SymbolBinding::Local, SymbolKind::Object, Defined{ObjectSection::Bss, 0}), kPasses},
        {symbol("", SymbolBinding::Local, SymbolKind::Section, Defined{ObjectSection::Rodata, 0}), kPasses},
        {symbol("", SymbolBinding::Global, SymbolKind::Section, Defined{ObjectSection::Rodata, 0}),
         object_error("section symbols must be local with zero value and size")},
        {symbol("", SymbolBinding::Local, SymbolKind::Section, Defined{ObjectSection::Text, 4}),
         object_error("section symbols must be local with zero value and size")},
        {symbol("", SymbolBinding::Global, SymbolKind::Object, Undefined{}),
         object_error("function and object symbols require names")},
        {symbol(std::string("a\0b", 3), SymbolBinding::Global, SymbolKind::Object, Undefined{}),
         object_error("symbol names cannot contain NUL bytes")},
        {symbol("main", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 8}, 9),
         object_error("symbol 'main' exceeds .text bounds")},
        {symbol("big", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 0xFFFFFFFFu}, 1),
         object_error("symbol 'big' range overflows")},
        {symbol("x\x1b[2J", SymbolBinding::Global, SymbolKind::Object, Defined{ObjectSection::Data, 1}),
         object_error("symbol 'x\\x1b[2J' exceeds .data bounds")},
        {symbol("u", SymbolBinding::Local, SymbolKind::Object, Undefined{}),
         object_error("undefined symbols must have global binding")},
        {symbol("u", SymbolBinding::Global, SymbolKind::Section, Undefined{}),
         object_error("section symbols cannot be undefined")},
        {symbol("u", SymbolBinding::Global, SymbolKind::Object, Undefined{}, 4),
         object_error("undefined symbols must have size zero")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(validate_symbol(c.symbol, sections)), c.expected) << c.symbol.name;
    }
    // validate_symbol takes the sections alone, so it can be called before the image's own section
    // count is checked. It must then answer an absent section with a diagnostic rather than a
    // failed lookup.
    auto missing = sections;
    missing.erase(ObjectSection::Data);
    EXPECT_EQ(outcome(validate_symbol(symbol("d", SymbolBinding::Global, SymbolKind::Object,
                                             Defined{ObjectSection::Data, 0}),
                                      missing)),
              object_error("missing required section .data"));
}

// A relocation patches four bytes, so it needs offset + 4 to stay within its section and must
// share no byte with another in the same section.
TEST(ObjectModel, RelocationShapeRules) {
    struct Case {
        std::vector<ObjectRelocation> relocations;
        Outcome expected;
    };
    // The symbol defaults to 0, which is the single symbol the loop adds. Passing 1 therefore
    // names a symbol that does not exist.
    const auto at = [](ObjectSection section, std::uint32_t offset, SymbolId symbol = 0) {
        return ObjectRelocation{section, offset, RelocationKind::Abs32, symbol, 0};
    };
    // With 33 bytes of .text, offset 29 ends exactly at 33 and passes, while 30 ends at 34. At
    // 0xFFFFFFFD the end would wrap to 1 in 32 bits, yet it must still count as out of range.
    // Offsets 0 and 3 collide on byte 3. The .data pair is listed as 6 then 3, and the report
    // names 6, the later of the two by offset rather than by position in the list.
    const Case cases[] = {
        {{at(ObjectSection::Text, 29)}, kPasses},
        {{at(ObjectSection::Text, 30)}, relocation_error("relocation at 0x0000001e exceeds .text")},
        {{at(ObjectSection::Text, 0xFFFFFFFDu)}, relocation_error("relocation at 0xfffffffd exceeds .text")},
        {{at(ObjectSection::Text, 0), at(ObjectSection::Text, 4)}, kPasses},
        {{at(ObjectSection::Text, 0), at(ObjectSection::Text, 3)},
         relocation_error("overlapping relocations in .text at 0x00000003")},
        {{at(ObjectSection::Text, 8), at(ObjectSection::Text, 8)},
         relocation_error("overlapping relocations in .text at 0x00000008")},
        {{at(ObjectSection::Data, 6), at(ObjectSection::Data, 3)},
         relocation_error("overlapping relocations in .data at 0x00000006")},
        {{at(ObjectSection::Text, 0), at(ObjectSection::Data, 0)}, kPasses},
        {{at(ObjectSection::Bss, 0)}, relocation_error("relocations cannot target .bss")},
        {{at(ObjectSection::Text, 0, 1)}, relocation_error("relocation references unknown symbol 1")},
    };
    for (const Case& c : cases) {
        ObjectImage image = image_with_text(33);
        // 16 bytes are enough for the fields at 3 and 6, which end at 7 and 10. The .data case
        // then fails for its overlap and not for its bounds.
        std::get<FileBytes>(image.sections.at(ObjectSection::Data).payload).bytes.assign(16, 0);
        image.symbols.push_back(symbol("s", SymbolBinding::Global, SymbolKind::Object, Undefined{}));
        image.relocations = c.relocations;
        EXPECT_EQ(outcome(validate_image_shape(image)), c.expected)
            << (c.expected ? c.expected->second : "passes");
    }
    // The overlap check is called here without an image, so no bounds check has run before it. The
    // end, 0xFFFFFFFC + 4 = 2^32, does not fit 32 bits and has to be caught by this function
    // itself.
    const ObjectRelocation far{ObjectSection::Rodata, 0xFFFFFFFCu, RelocationKind::Pc32, 0, 0};
    EXPECT_EQ(outcome(validate_non_overlapping_relocations(std::vector{far})),
              relocation_error("relocation target range overflows"));
}

// Replaces one section of an empty image per case. The size limit is 8388608 bytes for each
// section, and alignments run from 1 to 4096.
TEST(ObjectModel, SectionRules) {
    struct Case {
        // Label printed on failure, since several cases share a section and a message.
        const char* what;
        ObjectSection section;
        ObjectSectionData data;
        Outcome expected;
    };
    const std::vector<std::uint8_t> at_bound(8388608);
    const std::vector<std::uint8_t> above_bound(8388609);
    // The order of the checks shows in the uninitialized cases: 8 bytes in .data are refused for
    // not being file-backed, but 8388609 bytes in .rodata are refused for their size, which is
    // looked at first. An oversized .bss costs no memory here, as it stores a length and no bytes.
    const Case cases[] = {
        {"text at bound", ObjectSection::Text, {FileBytes{at_bound}, 16}, kPasses},
        {"text above bound", ObjectSection::Text, {FileBytes{above_bound}, 16},
         object_error(".text size 8388609 exceeds bound 8388608")},
        {"alignment 1", ObjectSection::Rodata, {FileBytes{}, 1}, kPasses},
        {"alignment 4096", ObjectSection::Data, {FileBytes{}, 4096}, kPasses},
        {"alignment 0", ObjectSection::Text, {FileBytes{}, 0},
         object_error("invalid section alignment 0; expected power of two through 4096")},
        {"alignment 3", ObjectSection::Rodata, {FileBytes{}, 3},
         object_error("invalid section alignment 3; expected power of two through 4096")},
        {"alignment 8192", ObjectSection::Bss, {Uninitialized{0}, 8192},
         object_error("invalid section alignment 8192; expected power of two through 4096")},
        {"uninitialized data", ObjectSection::Data, {Uninitialized{8}, 4}, object_error(".data must be file-backed")},
        {"huge uninitialized rodata", ObjectSection::Rodata, {Uninitialized{8388609}, 4},
         object_error(".rodata size 8388609 exceeds bound 8388608")},
        {"file-backed bss", ObjectSection::Bss, {FileBytes{{0}}, 4}, object_error(".bss must be uninitialized")},
        {"bss at bound", ObjectSection::Bss, {Uninitialized{8388608}, 4}, kPasses},
        {"bss above bound", ObjectSection::Bss, {Uninitialized{8388609}, 4},
         object_error(".bss size 8388609 exceeds bound 8388608")},
    };
    for (const Case& c : cases) {
        ObjectImage image = ObjectImage::empty();
        // at() replaces an existing entry and adds none, so the count stays at four and the
        // section's own rules decide the outcome.
        image.sections.at(c.section) = c.data;
        EXPECT_EQ(outcome(validate_image_shape(image)), c.expected) << c.what;
    }
    // Removing a section is reported through the count, before any rule on a single section could
    // apply.
    ObjectImage missing = ObjectImage::empty();
    missing.sections.erase(ObjectSection::Rodata);
    EXPECT_EQ(outcome(validate_image_shape(missing)),
              object_error("object image must contain exactly four core sections"));
}

TEST(ObjectModel, SymbolAndRelocationCountBounds) {
    // 262145 relocations of four bytes need 1048580 bytes of .text. Making room for one more than
    // the limit ensures the last step fails on the count and not on the bounds.
    ObjectImage image = image_with_text(4 * 262145);
    // Copies of one symbol are enough, because repeated names are accepted by the shape check.
    image.symbols.assign(65535, symbol("s", SymbolBinding::Global, SymbolKind::Object, Undefined{}));
    EXPECT_TRUE(validate_image_shape(image));
    image.symbols.push_back(image.symbols.back());
    EXPECT_EQ(outcome(validate_image_shape(image)), object_error("symbol count 65536 exceeds bound 65535"));
    // Brings the symbol count back under its limit, so that the relocation limit is tested alone.
    // One symbol must stay, as the relocations refer to index 0.
    image.symbols.resize(1);
    for (std::uint32_t i = 0; i < 262144; ++i) {
        // Steps of four place the fields side by side with no shared byte, so the overlap check
        // passes.
        image.relocations.push_back({ObjectSection::Text, 4 * i, RelocationKind::Abs32, 0, 0});
    }
    EXPECT_TRUE(validate_image_shape(image));
    // Offset 1048576 ends at 1048580, the exact size of .text, and touches no earlier field. The
    // count is all that is wrong.
    image.relocations.push_back({ObjectSection::Text, 4 * 262144, RelocationKind::Abs32, 0, 0});
    EXPECT_EQ(outcome(validate_image_shape(image)),
              relocation_error("relocation count 262145 exceeds bound 262144"));
}

}  // namespace
