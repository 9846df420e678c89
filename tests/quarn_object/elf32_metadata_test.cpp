/*
 * Checks the builders and validators that turn marker symbols, whose names start with prefixes
 * such as __quarn_task:, into the bytes of metadata sections. The helpers make symbols and
 * assemble the expected bytes by hand, so results are compared byte for byte. Building comes
 * first: symbols go in, and either a section or a diagnostic comes out. Validation takes a section
 * together with the symbols and must agree with what a builder would make of them. The two stages
 * are told apart by category: Object for markers that cannot be built, InvalidObject for content
 * that disagrees with its symbols.
 */
#include "quarn_object/elf32/metadata.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace quarn_native::object;

// Makes an undefined object symbol of size zero, since selection goes by name. Tests that need a
// definition or another kind change the returned value.
ObjectSymbol marker(std::string name, SymbolBinding binding = SymbolBinding::Global) {
    return ObjectSymbol{std::move(name), Undefined{}, 0, binding, SymbolKind::Object};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Assembles the expected section: magic, three header bytes, then each record with a line feed.
// Records are written in the order given, without sorting or removing repeats, so callers must
// pass them already sorted and distinct.
std::vector<std::uint8_t> section(std::string_view magic, std::vector<std::string> records) {
    std::string text(magic);
    // The length 3 is required: built from the bare literal, the string would end at the first NUL
    // and the header bytes would be lost.
    text += std::string("\x00\x01\x00", 3);
    for (const auto& record : records) text += record + "\n";
    return bytes(text);
}

TEST(ObjectMetadata, WithoutMarkersOnlyInterruptsAndEntryAreWrittenAsBareHeaders) {
    const std::vector<ObjectSymbol> symbols = {marker("main"), marker("__quarn_tas")};
    // The 11 bytes are eight of magic plus three of header, with no records after them. Neither
    // main nor __quarn_tas carries a marker prefix, though the second comes close.
    EXPECT_EQ(build_interrupt_metadata(symbols).value(), bytes(std::string("QUARNINT\x00\x01\x00", 11)));
    EXPECT_EQ(build_entry_metadata(symbols).value(), bytes(std::string("QUARNENT\x00\x01\x00", 11)));
    for (const MetadataKind kind : kMetadataKinds) {
        EXPECT_EQ(has_metadata_markers(symbols, kind), false);
        EXPECT_EQ(metadata_always_written(kind), kind == MetadataKind::Interrupts || kind == MetadataKind::Entry);
    }
    // A kind that is not always written still builds to a bare header rather than to nothing or an
    // error. Whether to leave the section out is therefore the caller's decision, not the
    // builder's.
    EXPECT_EQ(build_drop_metadata(symbols).value(), section("QUARNDRP", {}));
}

TEST(ObjectMetadata, RecordsAreDistinctSortedNamesEachFollowedByALineFeed) {
    const std::vector<ObjectSymbol> twice = {marker("__quarn_task:use:worker", SymbolBinding::Local),
                                             marker("__quarn_task:use:worker")};
    const auto tasks = build_task_metadata(twice).value();
    // 8 bytes of magic, 3 of header, 23 of name and 1 line feed make 35. Had the local and the
    // global symbol each left a record, the size would be 59.
    EXPECT_EQ(tasks.size(), 35u);
    EXPECT_EQ(tasks, section("QUARNTSK", {"__quarn_task:use:worker"}));

    // Input order differs from output order on purpose, and "other" must drop out. The trampoline
    // marker is accepted without a trailing name, unlike def and use.
    const std::vector<ObjectSymbol> mixed = {marker("__quarn_task:use:a"), marker("__quarn_task:trampoline"),
                                             marker("__quarn_task:def:b"), marker("other")};
    EXPECT_EQ(build_task_metadata(mixed).value(),
              section("QUARNTSK", {"__quarn_task:def:b", "__quarn_task:trampoline", "__quarn_task:use:a"}));

    // A prefix sorts first; binding, kind and definition play no part in selection.
    std::vector<ObjectSymbol> interrupts = {marker("__quarn_interrupt:def:b"), marker("__quarn_interrupt:"),
                                            marker("__quarn_interrupt:def")};
    interrupts[0].definition = Defined{ObjectSection::Text, 0};
    interrupts[0].kind = SymbolKind::Function;
    EXPECT_EQ(build_interrupt_metadata(interrupts).value(),
              section("QUARNINT", {"__quarn_interrupt:", "__quarn_interrupt:def", "__quarn_interrupt:def:b"}));
}

// Runs build_metadata over marker names, one list per case. An accepted list must give its sorted,
// distinct names as records; a refused one must give the exact message.
TEST(ObjectMetadata, MarkerGrammar) {
    struct Case {
        MetadataKind kind;
        // Must hold at least one name, because the first one labels the case in failure output.
        std::vector<std::string> names;
        const char* error;  // nullptr: accepted
    };
    // Numbers in generic markers must fit 32 bits: 4294967295 passes and 4294967296 does not. A
    // leading plus is allowed (+7), but a plus without digits or a minus is not. Repeating one
    // entry marker is harmless, while two different ones conflict, and one unsupported profile
    // spoils a list that also holds a good one. A line feed inside a name has to be refused, since
    // it would split one record into two.
    const Case cases[] = {
        {MetadataKind::Entry, {"__quarn_entry:legacy"}, nullptr},
        {MetadataKind::Entry, {"__quarn_entry:multiboot_v1", "__quarn_entry:multiboot_v1"}, nullptr},
        {MetadataKind::Entry, {"__quarn_entry:legacy", "__quarn_entry:multiboot_v1"},
         "object contains conflicting native entry metadata"},
        {MetadataKind::Entry, {"__quarn_entry:other"}, "native entry metadata ABI is unsupported"},
        {MetadataKind::Tasks, {"__quarn_task:def:"}, "task metadata symbol is not canonical"},
        {MetadataKind::Tasks, {"__quarn_task:run:x"}, "task metadata symbol is not canonical"},
        {MetadataKind::Tasks, {"__quarn_task:use:a:b"}, "task metadata symbol is not canonical"},
        {MetadataKind::Tasks, {"__quarn_task:"}, "task metadata symbol is not canonical"},
        {MetadataKind::Tasks, {"__quarn_task:use:\xC3\xA9"}, "task metadata symbol is not canonical"},
        {MetadataKind::Tasks, {"__quarn_task:def:x y"}, nullptr},
        {MetadataKind::Profile, {"__quarn_profile:user"}, nullptr},
        {MetadataKind::Profile, {"__quarn_profile:kernel"}, "object contains unsupported profile metadata"},
        {MetadataKind::Profile, {"__quarn_profile:user", "__quarn_profile:zz"},
         "object contains unsupported profile metadata"},
        {MetadataKind::Generics, {"__quarn_generic:fn:swap:+7:12"}, nullptr},
        {MetadataKind::Generics, {"__quarn_generic:type:Pair_2:0:4294967295"}, nullptr},
        {MetadataKind::Generics, {"__quarn_generic:fn:swap:7"}, "generic metadata symbol is not canonical"},
        {MetadataKind::Generics, {"__quarn_generic:fn:sw-ap:1:2"}, "generic metadata symbol is not canonical"},
        {MetadataKind::Generics, {"__quarn_generic:fn:swap:4294967296:0"},
         "generic metadata symbol is not canonical"},
        {MetadataKind::Generics, {"__quarn_generic:fn:swap:+:0"}, "generic metadata symbol is not canonical"},
        {MetadataKind::Generics, {"__quarn_generic:fn:swap:-1:0"}, "generic metadata symbol is not canonical"},
        {MetadataKind::Generics, {"__quarn_generic:struct:swap:1:0"}, "generic metadata symbol is not canonical"},
        {MetadataKind::Generics, {"__quarn_generic:fn::1:0"}, "generic metadata symbol is not canonical"},
        {MetadataKind::Drop, {"__quarn_drop:List:drop_list:3:1"}, nullptr},
        {MetadataKind::Drop, {"__quarn_drop:List:drop_list:3"}, "drop metadata symbol is not canonical"},
        {MetadataKind::Drop, {"__quarn_drop:List:drop_list:3:1:9"}, "drop metadata symbol is not canonical"},
        {MetadataKind::Interrupts, {"__quarn_interrupt:"}, nullptr},
        {MetadataKind::Interrupts, {"__quarn_interrupt:use:032:error_code:isr"}, nullptr},
        {MetadataKind::Interrupts, {"__quarn_interrupt:\x80"}, "interrupt metadata symbol is not canonical ASCII"},
        {MetadataKind::Interrupts, {"__quarn_interrupt:a\nb"}, "interrupt metadata symbol is not canonical ASCII"},
    };
    for (const Case& c : cases) {
        std::vector<ObjectSymbol> symbols;
        for (const auto& name : c.names) symbols.push_back(marker(name));
        const auto built = build_metadata(c.kind, symbols);
        if (c.error == nullptr) {
            // An assertion rather than an expectation, because the lines below dereference the
            // result. The message expression with error() is evaluated just on failure, when an
            // error exists.
            ASSERT_TRUE(built) << c.names[0] << ": " << built.error().message;
            // The set sorts and removes repeats, which is the form the builder must produce. The
            // doubled multiboot_v1 case thus expects one record.
            const std::set<std::string> records(c.names.begin(), c.names.end());
            // The table holds no magic per kind, so it is taken from the result. The comparison
            // then covers the header bytes and the records.
            const std::string_view magic(reinterpret_cast<const char*>(built->data()), 8);
            EXPECT_EQ(*built, section(magic, {records.begin(), records.end()})) << c.names[0];
        } else {
            ASSERT_FALSE(built) << c.names[0];
            EXPECT_EQ(built.error().category, DiagnosticCategory::Object);
            EXPECT_EQ(built.error().message, c.error) << c.names[0];
        }
    }
}

TEST(ObjectMetadata, ValidatorsCompareAgainstTheSymbols) {
    const std::vector<ObjectSymbol> symbols = {marker("__quarn_task:use:a")};
    // The validator accepts content that equals what the symbols call for. The next call adds a
    // record for b, which no symbol backs, and is refused as InvalidObject.
    EXPECT_TRUE(validate_task_metadata(section("QUARNTSK", {"__quarn_task:use:a"}), symbols));
    const auto lacking = validate_task_metadata(section("QUARNTSK", {"__quarn_task:use:a", "__quarn_task:use:b"}),
                                                symbols);
    ASSERT_FALSE(lacking);
    EXPECT_EQ(lacking.error().category, DiagnosticCategory::InvalidObject);
    EXPECT_EQ(lacking.error().message, "non-canonical .quarn.tasks metadata does not match symbols");
    // With no symbols a bare header is right, so the magic is the sole difference here: QUARNINT
    // is passed where the entry validator expects QUARNENT.
    const auto entry = validate_entry_metadata(section("QUARNINT", {}), {});
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message, "non-canonical .quarn.entry metadata does not match symbols");
    // A builder failure keeps its own category.
    const auto conflicting = validate_entry_metadata(
        section("QUARNENT", {}), std::vector{marker("__quarn_entry:legacy"), marker("__quarn_entry:multiboot_v1")});
    ASSERT_FALSE(conflicting);
    EXPECT_EQ(conflicting.error().category, DiagnosticCategory::Object);
    EXPECT_EQ(conflicting.error().message, "object contains conflicting native entry metadata");
}

// Covers the one drop rule that looks beyond the marker itself. When the last number is 0, the
// named function must be among the symbols as a function with a definition; with 1 it may be
// absent.
TEST(ObjectMetadata, DropMarkersOfArityZeroNeedTheirFunctionDefinedHere) {
    const ObjectSymbol defined{"drop_x", Defined{ObjectSection::Text, 0}, 0, SymbolBinding::Local,
                               SymbolKind::Function};
    ObjectSymbol undefined = defined;
    // The copy is made global as well as undefined, which keeps it a well-formed symbol. The
    // missing definition is then what the validator objects to.
    undefined.definition = Undefined{};
    undefined.binding = SymbolBinding::Global;
    ObjectSymbol object = defined;
    object.kind = SymbolKind::Object;
    struct Case {
        std::vector<ObjectSymbol> symbols;
        const char* error;
    };
    // The third case writes the number as +0, which must count as zero, so the rule applies by
    // value and not by spelling.
    const Case cases[] = {
        {{marker("__quarn_drop:T:drop_x:0:0"), defined}, nullptr},
        {{marker("__quarn_drop:T:drop_x:0:1")}, nullptr},
        {{marker("__quarn_drop:T:drop_x:0:+0"), undefined}, "drop metadata references missing function 'drop_x'"},
        {{marker("__quarn_drop:T:drop_x:0:0"), object}, "drop metadata references missing function 'drop_x'"},
    };
    for (const Case& c : cases) {
        // Building succeeds in all four cases, including the two that fail later: the builder
        // checks the grammar of a marker but not whether its function exists.
        const auto content = build_drop_metadata(c.symbols).value();
        // The content comes from the same symbols, so the bytes match and any refusal must come
        // from the function check.
        const auto checked = validate_drop_metadata(content, c.symbols);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().category, DiagnosticCategory::InvalidObject);
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

}  // namespace
