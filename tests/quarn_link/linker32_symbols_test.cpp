// The executable symbol list, the global map and its checks, and definition addresses.
#include <gtest/gtest.h>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/symbols.hpp"

namespace {

using namespace linker32_test;
using linker::LinkKind;
using object::ObjectSection;
using object::SymbolBinding;
using object::SymbolKind;

// Facts for a kernel link whose _start is 19 bytes long. The stack begins at offset 16 of .bss and
// ends at 0x4010, so its size is 0x4010 - 0x10 = 0x4000, and the image ends at the same offset.
// Tests that need a trampoline or another link kind change their own copy.
linker::BootstrapFacts kernel_facts() {
    return linker::BootstrapFacts{19, {0, 0}, 16, 0x4010, 0x4010, LinkKind::Kernel};
}

TEST(Linker32Symbols, LocalNamesAreQualifiedAndShortened) {
    struct Case {
        ObjectSection section;
        const char* name;
        std::uint32_t value;
        const char* expected;
    };
    // An empty name is replaced by the section name. "__quarn_m" followed by digits and an
    // underscore loses the digits, wherever it occurs in the name: "__quarn_m12_count" becomes
    // "__quarn_m_count". Without digits, or without the underscore after them, the text stays, as
    // in "__quarn_mx_a" and "__quarn_m12". A string name drops its number and takes the value as
    // eight hex digits, so 0x1C gives "0000001c".
    const Case cases[] = {
        {ObjectSection::Rodata, "", 0, "m0000.o::.rodata"},
        {ObjectSection::Bss, "", 0, "m0000.o::.bss"},
        {ObjectSection::Text, "__quarn_m12_count", 0, "m0000.o::__quarn_m_count"},
        {ObjectSection::Text, "__quarn_m1_a__quarn_m22_b", 0, "m0000.o::__quarn_m_a__quarn_m_b"},
        {ObjectSection::Text, "__quarn_mx_a", 0, "m0000.o::__quarn_mx_a"},
        {ObjectSection::Text, "__quarn_m12", 0, "m0000.o::__quarn_m12"},
        {ObjectSection::Text, "__quarn_m__quarn_m3_x", 0, "m0000.o::__quarn_m__quarn_m_x"},
        {ObjectSection::Rodata, "__quarn_string_7", 0x1C, "m0000.o::__quarn_string_at_0000001c"},
        {ObjectSection::Text, "helper", 0, "m0000.o::helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linker::qualified_local_name("m0000.o", c.section, c.name, c.value), c.expected);
    }
}

TEST(Linker32Symbols, ExecutableListHoldsSyntheticsThenInputSymbols) {
    // The input mixes symbols that must be listed with ones that must vanish: a section symbol, an
    // undefined symbol, and the interrupt, task, entry and profile markers. The drop marker is the
    // exception among the markers and stays in the list as a local function.
    std::vector<linker::ParsedInput> inputs = {
        input("m0000.o",
              {defined("kernel_main"), defined("", SymbolBinding::Local, SymbolKind::Object, ObjectSection::Rodata),
               defined("__quarn_string_0", SymbolBinding::Local, SymbolKind::Object, ObjectSection::Rodata, 0x0C),
               defined(".text", SymbolBinding::Local, SymbolKind::Section), undefined("other"),
               local_function("__quarn_interrupt:def:no_error_code:h"), local_function("__quarn_task:def:w"),
               local_function("__quarn_entry:legacy"), local_function("__quarn_profile:user"),
               local_function("__quarn_drop:T:f:1:7")})};
    // Keys are input index and section; values are the offset of that input's part in the merged
    // section. The string at 0x0C in .rodata thus lands at 0x10 + 0x0C = 0x1C, and its new name
    // carries this merged offset, not the one from the input.
    const linker::PlacementMap placements = {{{0, ObjectSection::Text}, 32}, {{0, ObjectSection::Rodata}, 0x10}};
    auto facts = kernel_facts();
    facts.task_trampoline = {1, 19};
    const auto symbols = linker::build_executable_symbols(inputs, placements, facts);
    ASSERT_TRUE(symbols.has_value()) << symbols.error().message;
    // After the name come offset, size, binding, kind and section. Offsets are relative to the
    // merged section, not addresses. The linker's own symbols come first in a fixed order, then
    // the input symbols in input order; the vector comparison checks that order as well as the
    // contents.
    const std::vector<quarn_native::elf32::ExecutableSymbol> expected = {
        {"_start", 0, 19, SymbolBinding::Global, SymbolKind::Function, ObjectSection::Text},
        {"__quarn_stack_bottom", 16, 0x4000, SymbolBinding::Global, SymbolKind::Object, ObjectSection::Bss},
        {"__quarn_stack_top", 0x4010, 0, SymbolBinding::Global, SymbolKind::Object, ObjectSection::Bss},
        {"__quarn_image_start", 0, 0, SymbolBinding::Global, SymbolKind::Object, ObjectSection::Text},
        {"__quarn_image_end", 0x4010, 0, SymbolBinding::Global, SymbolKind::Object, ObjectSection::Bss},
        {"__quarn_task_trampoline", 19, 3, SymbolBinding::Global, SymbolKind::Function, ObjectSection::Text},
        {"kernel_main", 32, 0, SymbolBinding::Global, SymbolKind::Function, ObjectSection::Text},
        {"m0000.o::.rodata", 0x10, 0, SymbolBinding::Local, SymbolKind::Object, ObjectSection::Rodata},
        {"m0000.o::__quarn_string_at_0000001c", 0x1C, 0, SymbolBinding::Local, SymbolKind::Object, ObjectSection::Rodata},
        {"m0000.o::__quarn_drop:T:f:1:7", 32, 0, SymbolBinding::Local, SymbolKind::Function, ObjectSection::Text},
    };
    EXPECT_EQ(*symbols, expected);

    // A user link gets none of the stack or image symbols, so with no inputs _start is the whole
    // list. Its size follows the first fact, here 16.
    const linker::BootstrapFacts user{16, {0, 0}, 0, 0, 0, LinkKind::User};
    const auto user_symbols = linker::build_executable_symbols({}, {}, user);
    ASSERT_TRUE(user_symbols.has_value());
    // front() on an empty vector is undefined, so the test must stop here if the size is wrong.
    ASSERT_EQ(user_symbols->size(), 1u);
    EXPECT_EQ(user_symbols->front().name, "_start");
    EXPECT_EQ(user_symbols->front().size, 16u);
}

TEST(Linker32Symbols, ExecutableListFailures) {
    // The value is chosen to overflow with the placement used below: 0xFFFFFFF0 + 0x10 is 2^32,
    // which would wrap to offset 0.
    std::vector<linker::ParsedInput> inputs = {input("a.o", {defined("g", SymbolBinding::Global, SymbolKind::Object,
                                                                     ObjectSection::Data, 0xFFFFFFF0)})};
    // An empty placement map makes the lookup fail before there is an offset to add, so this is a
    // Link error and not an overflow.
    expect_failure(linker::build_executable_symbols(inputs, {}, kernel_facts()), DiagnosticCategory::Link,
                   "missing merged symbol placement");
    expect_failure(linker::build_executable_symbols(inputs, {{{0, ObjectSection::Data}, 0x10}}, kernel_facts()),
                   DiagnosticCategory::LayoutOverflow, "merged symbol offset overflow");
}

TEST(Linker32Symbols, GlobalMapAndReferenceChecks) {
    struct Case {
        const char* label;
        LinkKind kind;
        std::vector<linker::ParsedInput> inputs;
        std::optional<std::pair<DiagnosticCategory, std::string>> failure;
    };
    // Kernel rows about other rules include this function, since a link without it would fail on
    // the missing entry symbol.
    const auto main_fn = defined("kernel_main");
    // Names the linker supplies take part in the same map as input symbols. In a kernel link an
    // input that defines __quarn_stack_top therefore clashes, while a reference to it resolves
    // without a definition in the inputs. In a user link the name is free. The entry must be a
    // global function, so a local one counts as undefined and a data symbol gets its own message.
    // References must agree with the definition in kind as well as name. Control bytes in names
    // are printed as visible text.
    const std::vector<Case> cases = {
        {"valid", LinkKind::Kernel, {input("a.o", {main_fn, undefined("g")}), input("b.o", {defined("g")})}, std::nullopt},
        {"input defines _start", LinkKind::Kernel, {input("a.o", {main_fn, defined("_start")})},
         std::pair{DiagnosticCategory::DuplicateSymbol, std::string("duplicate global symbol '_start'")}},
        {"input defines stack top", LinkKind::Kernel,
         {input("a.o", {main_fn, defined("__quarn_stack_top", SymbolBinding::Global, SymbolKind::Object)})},
         std::pair{DiagnosticCategory::DuplicateSymbol, std::string("duplicate global symbol '__quarn_stack_top'")}},
        {"user link may define kernel names", LinkKind::User,
         {input("a.o", {defined("user_main"), defined("__quarn_stack_top", SymbolBinding::Global, SymbolKind::Object)})},
         std::nullopt},
        {"two definitions", LinkKind::Kernel, {input("a.o", {main_fn, defined("g")}), input("b.o", {defined("g")})},
         std::pair{DiagnosticCategory::DuplicateSymbol, std::string("duplicate global symbol 'g'")}},
        {"no entry", LinkKind::Kernel, {input("a.o")},
         std::pair{DiagnosticCategory::UndefinedSymbol, std::string("undefined entry symbol 'kernel_main'")}},
        {"entry only local", LinkKind::Kernel, {input("a.o", {local_function("kernel_main")})},
         std::pair{DiagnosticCategory::UndefinedSymbol, std::string("undefined entry symbol 'kernel_main'")}},
        {"entry is data", LinkKind::Kernel,
         {input("a.o", {defined("kernel_main", SymbolBinding::Global, SymbolKind::Object)})},
         std::pair{DiagnosticCategory::UndefinedSymbol, std::string("entry symbol 'kernel_main' is not a function")}},
        {"undefined reference", LinkKind::Kernel, {input("a.o", {main_fn}), input("b.o", {undefined("f")})},
         std::pair{DiagnosticCategory::UndefinedSymbol, std::string("undefined symbol 'f' referenced by b.o")}},
        {"kind mismatch", LinkKind::Kernel,
         {input("a.o", {main_fn, undefined("x", SymbolKind::Object)}), input("b.o", {defined("x")})},
         std::pair{DiagnosticCategory::UndefinedSymbol,
                   std::string("symbol 'x' kind mismatch: Object declaration, Function definition")}},
        {"escaped names", LinkKind::Kernel, {input("a.o", {main_fn}), input("x.o", {undefined("a\x1b[31mb")})},
         std::pair{DiagnosticCategory::UndefinedSymbol, std::string("undefined symbol 'a\\x1b[31mb' referenced by x.o")}},
        {"reference to a linker name", LinkKind::Kernel,
         {input("a.o", {main_fn, undefined("__quarn_stack_top", SymbolKind::Object)})}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        linker::BootstrapFacts facts = kernel_facts();
        // The other facts keep their kernel values in user rows too, so it is the kind that
        // decides whether the kernel names are reserved.
        facts.kind = c.kind;
        auto globals = linker::build_global_map(c.inputs, facts);
        // A default-constructed expected<void> means success, but both branches below assign it.
        // It joins the two steps into one result: references are checked only if the map was
        // built, and a row does not say which step should fail.
        std::expected<void, Diagnostic> checked;
        if (!globals) {
            checked = std::unexpected(globals.error());
        } else {
            checked = linker::check_global_references(*globals, c.inputs, linker::entry_symbol(c.kind));
        }
        if (!c.failure) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            expect_failure(checked, c.failure->first, c.failure->second);
        }
    }
}

TEST(Linker32Symbols, GlobalMapLocations) {
    std::vector<linker::ParsedInput> inputs = {input("a.o", {local_function("l"), defined("kernel_main")})};
    auto facts = kernel_facts();
    facts.task_trampoline = {1, 19};
    const auto globals = linker::build_global_map(inputs, facts);
    ASSERT_TRUE(globals.has_value());
    // Seven entries: _start, two stack symbols, two image symbols, the trampoline enabled above,
    // and kernel_main. The local "l" is left out.
    EXPECT_EQ(globals->size(), 7u);
    // Input{0, 1} means input 0, symbol 1. The index counts the local "l" at position 0, so it
    // refers to the full symbol list and not to the globals alone.
    EXPECT_EQ(globals->at("kernel_main").location, (linker::DefinitionLocation{linker::definition_location::Input{0, 1}}));
    EXPECT_EQ(globals->at("__quarn_image_end").location,
              (linker::DefinitionLocation{linker::definition_location::Synthetic{ObjectSection::Bss, 0x4010}}));
    EXPECT_EQ(globals->at("__quarn_task_trampoline").kind, SymbolKind::Function);
    EXPECT_FALSE(globals->contains("l"));
}

TEST(Linker32Symbols, DefinitionAddresses) {
    using linker::definition_location::Input;
    using linker::definition_location::Synthetic;
    // The cases below use these positions: 0 is f at offset 4 of .text, 1 is the undefined u, and
    // 2 is d in .data.
    std::vector<linker::ParsedInput> inputs = {
        input("a.o", {defined("f", SymbolBinding::Global, SymbolKind::Function, ObjectSection::Text, 4), undefined("u"),
                      defined("d", SymbolBinding::Global, SymbolKind::Object, ObjectSection::Data, 8)})};
    // The placement for .data is left out on purpose, so that looking up d fails.
    const linker::PlacementMap placements = {{{0, ObjectSection::Text}, 32}};
    const linker::SectionAddresses addresses{0x100000, 0x101000, 0x102000, 0x100030};
    struct Case {
        linker::DefinitionLocation location;
        linker::SectionAddresses addresses;
        std::expected<std::uint32_t, std::pair<DiagnosticCategory, std::string>> expected;
    };
    // A .text base 16 bytes below 2^32, so that adding either 0x20 or f's offset of 36 overflows.
    const linker::SectionAddresses high{0xFFFFFFF0, 0, 0, 0};
    // A synthetic location adds its offset to the section address: 0x100030 + 0x4000 = 0x104030.
    // An input location also adds the placement: 0x100000 + 32 + 4 = 0x100024. Input{1, 0} names
    // an input that does not exist, and Input{0, 3} is one past the last symbol; both must be
    // caught before indexing.
    const std::vector<Case> cases = {
        {Synthetic{ObjectSection::Bss, 0x4000}, addresses, 0x104030u},
        {Input{0, 0}, addresses, 0x100024u},
        {Synthetic{ObjectSection::Text, 0x20}, high,
         std::unexpected(std::pair{DiagnosticCategory::LayoutOverflow, std::string("synthetic symbol address overflow")})},
        {Input{1, 0}, addresses,
         std::unexpected(std::pair{DiagnosticCategory::Link, std::string("global definition points outside input symbols")})},
        {Input{0, 3}, addresses,
         std::unexpected(std::pair{DiagnosticCategory::Link, std::string("global definition points outside input symbols")})},
        {Input{0, 1}, addresses,
         std::unexpected(std::pair{DiagnosticCategory::Link, std::string("global definition unexpectedly has no section")})},
        {Input{0, 2}, addresses,
         std::unexpected(std::pair{DiagnosticCategory::Link, std::string("missing definition section placement")})},
        {Input{0, 0}, high,
         std::unexpected(std::pair{DiagnosticCategory::LayoutOverflow, std::string("definition address overflow")})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // These rows have no label, so the row index identifies a failure.
        SCOPED_TRACE(i);
        const auto result = linker::definition_address(cases[i].location, inputs, placements, cases[i].addresses);
        if (cases[i].expected) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, *cases[i].expected);
        } else {
            expect_failure(result, cases[i].expected.error().first, cases[i].expected.error().second);
        }
    }
    // Here the first addition overflows, 0xFFFFFFFE + 4, before the section address comes in. It
    // has its own message, which separates it from an overflow of the final address.
    const linker::PlacementMap far = {{{0, ObjectSection::Text}, 0xFFFFFFFE}};
    expect_failure(linker::definition_address(Input{0, 0}, inputs, far, addresses), DiagnosticCategory::LayoutOverflow,
                   "definition section offset overflow");
}

}  // namespace
