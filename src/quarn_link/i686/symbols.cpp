/*
 * Turns the parsed inputs of a link into names and numbers: a flat symbol list for the executable,
 * and a map from global names to definitions for resolving references. Both views start from one
 * shared list of linker-made names, so they agree on which of those exist for a given kind of
 * link. Positions stay section-relative through the list and the map; they become load addresses
 * in definition_address, which therefore needs the section addresses to be settled. The map stores
 * indices into the inputs, so the same input sequence has to be passed to the steps that use it.
 * Arithmetic is done in 64 bits and checked before it is narrowed, and failures come back as
 * diagnostics.
 */
#include "quarn_link/i686/symbols.hpp"

#include <cstdio>

#include "support/text.hpp"

namespace quarn_native::linker {
namespace {

using elf32::ExecutableSymbol;
using object::ObjectSection;
using object::SymbolBinding;
using object::SymbolKind;
using quarn_support::quoted_text;

// Names with these prefixes are left out of the executable's symbol list. build_global_map does
// not consult this table, so a global with such a name still resolves references and still counts
// as a duplicate.
constexpr std::string_view kHiddenMarkers[] = {"__quarn_interrupt:", "__quarn_task:", "__quarn_entry:",
                                               "__quarn_profile:"};

bool is_hidden_marker(std::string_view name) {
    for (std::string_view prefix : kHiddenMarkers) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// One linker-defined name, in both views.
struct SyntheticSymbol {
    std::string_view name;
    ObjectSection section;
    std::uint32_t offset;
    std::uint32_t size;
    SymbolKind kind;
};

// The single source of linker-made names for both views. Offsets are relative to the given
// section, so the list can be built before section addresses exist.
std::vector<SyntheticSymbol> synthetic_symbols(const BootstrapFacts& facts) {
    std::vector<SyntheticSymbol> symbols;
    symbols.push_back({"_start", ObjectSection::Text, 0, facts.bootstrap_size, SymbolKind::Function});
    // User links get none of these four names: a reference to one fails as undefined unless an
    // input defines it.
    if (facts.kind == LinkKind::Kernel) {
        symbols.push_back({"__quarn_stack_bottom", ObjectSection::Bss, facts.stack_bottom, 0x4000, SymbolKind::Object});
        symbols.push_back({"__quarn_stack_top", ObjectSection::Bss, facts.stack_top, 0, SymbolKind::Object});
        symbols.push_back({"__quarn_image_start", ObjectSection::Text, 0, 0, SymbolKind::Object});
        // The offset equals the .bss size, one past its last byte. With size 0 the symbol ends
        // exactly at the section bound, which the kernel image check accepts; a nonzero size would
        // be rejected.
        symbols.push_back({"__quarn_image_end", ObjectSection::Bss, facts.bss_size, 0, SymbolKind::Object});
    }
    // The offset means something only when the field is marked present, so an absent trampoline
    // adds no name.
    if (facts.task_trampoline.present != 0) {
        symbols.push_back(
            {"__quarn_task_trampoline", ObjectSection::Text, facts.task_trampoline.offset, 3, SymbolKind::Function});
    }
    return symbols;
}

std::string_view kind_text(SymbolKind kind) { return object::name(kind); }

Diagnostic link_error(std::string_view message) { return Diagnostic::make(DiagnosticCategory::Link, message); }
Diagnostic overflow(std::string message) { return Diagnostic::make(DiagnosticCategory::LayoutOverflow, message); }

// Drops the digits of every "__quarn_m<digits>_".
std::string strip_module_numbers(std::string_view name) {
    constexpr std::string_view kMarker = "__quarn_m";
    std::string out;
    std::size_t pos = 0;
    // Each pass copies text up to and including one marker, then resumes behind it.
    // "__quarn_m12_foo" is found at 0, its digits span 9 to 11, and the result is "__quarn_m_foo".
    while (true) {
        const std::size_t found = name.find(kMarker, pos);
        if (found == std::string_view::npos) {
            out.append(name.substr(pos));
            return out;
        }
        const std::size_t after = found + kMarker.size();
        std::size_t digits_end = after;
        while (digits_end < name.size() && name[digits_end] >= '0' && name[digits_end] <= '9') ++digits_end;
        // Both a digit and a closing underscore are required. "__quarn_m_x" and "__quarn_m12x"
        // fail the test and come out unchanged, because only the marker is copied here and the
        // scan goes on right after it.
        if (digits_end > after && digits_end < name.size() && name[digits_end] == '_') {
            out.append(name.substr(pos, after - pos));
            out.push_back('_');
            pos = digits_end + 1;
        } else {
            out.append(name.substr(pos, after - pos));
            pos = after;
        }
    }
}

}  // namespace

BootstrapFacts bootstrap_facts(const MergedImage& image, LinkKind kind) {
    return BootstrapFacts{image.bootstrap_size, image.task_trampoline, image.stack_bottom,
                          image.stack_top,      image.bss_size,        kind};
}

std::string qualified_local_name(std::string_view input_name, ObjectSection section, std::string_view name,
                                 std::uint32_t value) {
    // Module numbers go first, so the string-literal test below sees the stripped name.
    std::string local = name.empty() ? std::string(object::section_name(section)) : strip_module_numbers(name);
    // The literal's own name is replaced by its merged offset: value 0x40 in input "a" gives
    // "a::__quarn_string_at_00000040". The caller must therefore pass the offset after merging,
    // not the one within the input.
    if (local.starts_with("__quarn_string_")) local = "__quarn_string_at_" + object::hex8(value);
    return std::string(input_name) + "::" + local;
}

std::expected<std::vector<ExecutableSymbol>, Diagnostic> build_executable_symbols(
    std::span<const ParsedInput> inputs, const PlacementMap& placements, const BootstrapFacts& facts) {
    std::vector<ExecutableSymbol> symbols;
    for (const SyntheticSymbol& synthetic : synthetic_symbols(facts)) {
        symbols.push_back(ExecutableSymbol{std::string(synthetic.name), synthetic.offset, synthetic.size,
                                           SymbolBinding::Global, synthetic.kind, synthetic.section});
    }
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const ParsedInput& input = inputs[index];
        for (const object::ObjectSymbol& symbol : input.object.symbols) {
            const auto* defined = std::get_if<object::Defined>(&symbol.definition);
            // The null test has to come first, since the code below dereferences the definition.
            // Section symbols are dropped here, so inputs add none to the executable's list.
            if (defined == nullptr || symbol.kind == SymbolKind::Section || is_hidden_marker(symbol.name)) continue;
            // Placement is looked up by input index and section, giving where that input's part
            // starts in the merged section. A part placed at 0x100 with a symbol at 0x20 yields
            // the merged offset 0x120.
            const auto placement = placements.find({index, defined->section});
            if (placement == placements.end()) return std::unexpected(link_error("missing merged symbol placement"));
            const std::uint64_t value = std::uint64_t{placement->second} + defined->value;
            if (value > 0xFFFFFFFFull) return std::unexpected(overflow("merged symbol offset overflow"));
            const auto merged = static_cast<std::uint32_t>(value);
            // Globals keep their name because references match on it; other names may repeat
            // between inputs and get the input's name in front.
            std::string name = symbol.binding == SymbolBinding::Global
                                   ? symbol.name
                                   : qualified_local_name(input.name, defined->section, symbol.name, merged);
            symbols.push_back(
                ExecutableSymbol{std::move(name), merged, symbol.size, symbol.binding, symbol.kind, defined->section});
        }
    }
    return symbols;
}

std::expected<GlobalMap, Diagnostic> build_global_map(std::span<const ParsedInput> inputs, const BootstrapFacts& facts) {
    GlobalMap globals;
    // Linker names go in before the inputs. An input that defines "_start" globally then fails its
    // own insertion below and is reported as a duplicate instead of replacing the stub's entry.
    for (const SyntheticSymbol& synthetic : synthetic_symbols(facts)) {
        globals.emplace(std::string(synthetic.name),
                        GlobalDefinition{definition_location::Synthetic{synthetic.section, synthetic.offset},
                                         synthetic.kind});
    }
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const auto& symbols = inputs[index].object.symbols;
        for (std::size_t s = 0; s < symbols.size(); ++s) {
            const object::ObjectSymbol& symbol = symbols[s];
            if (symbol.binding != SymbolBinding::Global || !std::holds_alternative<object::Defined>(symbol.definition)) {
                continue;
            }
            // The map holds the pair of input and symbol index rather than a pointer. emplace
            // leaves an existing entry untouched, so its result alone tells whether the name was
            // taken.
            const bool inserted =
                globals.emplace(symbol.name, GlobalDefinition{definition_location::Input{index, s}, symbol.kind}).second;
            if (!inserted) {
                return std::unexpected(Diagnostic::make(DiagnosticCategory::DuplicateSymbol,
                                                        "duplicate global symbol '" + quoted_text(symbol.name) + "'"));
            }
        }
    }
    return globals;
}

std::expected<void, Diagnostic> check_global_references(const GlobalMap& globals, std::span<const ParsedInput> inputs,
                                                        std::string_view entry) {
    // The entry is checked even when no input refers to it, because the bootstrap stub calls it.
    const auto found_entry = globals.find(entry);
    if (found_entry == globals.end()) {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::UndefinedSymbol,
                                                "undefined entry symbol '" + quoted_text(entry) + "'"));
    }
    if (found_entry->second.kind != SymbolKind::Function) {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::UndefinedSymbol,
                                                "entry symbol '" + quoted_text(entry) + "' is not a function"));
    }
    for (const ParsedInput& input : inputs) {
        for (const object::ObjectSymbol& symbol : input.object.symbols) {
            if (symbol.binding != SymbolBinding::Global || std::holds_alternative<object::Defined>(symbol.definition)) {
                continue;
            }
            const auto found = globals.find(symbol.name);
            if (found == globals.end()) {
                return std::unexpected(Diagnostic::make(DiagnosticCategory::UndefinedSymbol,
                                                        "undefined symbol '" + quoted_text(symbol.name) +
                                                            "' referenced by " + quarn_support::quoted_path(input.name)));
            }
            // Kinds are compared for linker names too: declaring "_start" as an object is an
            // error, although the name is found.
            if (found->second.kind != symbol.kind) {
                return std::unexpected(Diagnostic::make(
                    DiagnosticCategory::UndefinedSymbol,
                    "symbol '" + quoted_text(symbol.name) + "' kind mismatch: " + std::string(kind_text(symbol.kind)) +
                        " declaration, " + std::string(kind_text(found->second.kind)) + " definition"));
            }
        }
    }
    return {};
}

// Works out section address plus offset. Linker names already carry a merged offset; input symbols
// first need their placement added. With a section at 0x101000, a placement of 0x100 and a value
// of 0x20, the result is 0x101120.
std::expected<std::uint32_t, Diagnostic> definition_address(const DefinitionLocation& location,
                                                            std::span<const ParsedInput> inputs,
                                                            const PlacementMap& placements,
                                                            const SectionAddresses& addresses) {
    if (const auto* synthetic = std::get_if<definition_location::Synthetic>(&location)) {
        const std::uint64_t address = std::uint64_t{addresses.of(synthetic->section)} + synthetic->offset;
        if (address > 0xFFFFFFFFull) return std::unexpected(overflow("synthetic symbol address overflow"));
        return static_cast<std::uint32_t>(address);
    }
    const auto& input = std::get<definition_location::Input>(location);
    // The indices are only meaningful for the inputs the map was built from, so both are
    // range-checked before use.
    if (input.input >= inputs.size() || input.symbol >= inputs[input.input].object.symbols.size()) {
        return std::unexpected(link_error("global definition points outside input symbols"));
    }
    const object::ObjectSymbol& symbol = inputs[input.input].object.symbols[input.symbol];
    const auto* defined = std::get_if<object::Defined>(&symbol.definition);
    if (defined == nullptr) return std::unexpected(link_error("global definition unexpectedly has no section"));
    const auto placement = placements.find({input.input, defined->section});
    if (placement == placements.end()) return std::unexpected(link_error("missing definition section placement"));
    // The offset and the address are checked separately, so the diagnostic tells an oversized
    // section from one that runs past the end of the address space.
    const std::uint64_t offset = std::uint64_t{placement->second} + defined->value;
    if (offset > 0xFFFFFFFFull) return std::unexpected(overflow("definition section offset overflow"));
    const std::uint64_t address = std::uint64_t{addresses.of(defined->section)} + offset;
    if (address > 0xFFFFFFFFull) return std::unexpected(overflow("definition address overflow"));
    return static_cast<std::uint32_t>(address);
}

}  // namespace quarn_native::linker
