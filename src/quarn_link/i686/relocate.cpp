/*
 * Patches final addresses into the merged section bytes, first for the linker's own startup stub
 * and then for each input object. Both passes work out the target address S and the address P of
 * the field, hand them with the addend A to apply_relocation_value, and add a line to the report
 * after each successful patch. The image's bytes, the placements and the section addresses must
 * describe the same layout, because the results are written as fixed numbers. A failure stops the
 * pass but does not undo patches already written.
 */
#include "quarn_link/i686/relocate.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "quarn_link/i686/symbols.hpp"
#include "support/text.hpp"

namespace quarn_native::linker {
namespace {

using object::ObjectSection;
using quarn_support::escape_controls;
using quarn_support::quoted_text;

Diagnostic fail(DiagnosticCategory category, std::string message) {
    return Diagnostic::make(category, message);
}

// `base + offset` as u32, or LayoutOverflow "{what} overflow".
std::expected<std::uint32_t, Diagnostic> checked_add(std::uint32_t base, std::uint32_t offset, std::string_view what) {
    // Added in 64 bits so the carry stays visible: 0xFFFFFFF0 + 0x20 gives 0x100000010, which is
    // refused instead of wrapping to 0x10.
    const std::uint64_t sum = std::uint64_t{base} + offset;
    if (sum > 0xFFFFFFFFull) return std::unexpected(fail(DiagnosticCategory::LayoutOverflow, std::string(what) + " overflow"));
    return static_cast<std::uint32_t>(sum);
}

// Gives the buffer to patch, or null for .bss, which has only a size in the merged image and no
// bytes. Callers must test for null before writing.
std::vector<std::uint8_t>* merged_bytes(MergedImage& image, ObjectSection section) {
    switch (section) {
        case ObjectSection::Text: return &image.text;
        case ObjectSection::Rodata: return &image.rodata;
        case ObjectSection::Data: return &image.data;
        case ObjectSection::Bss: return nullptr;
    }
    return nullptr;
}

}  // namespace

// Computes S + A, or S + A - P when `pc_relative` is set, and stores it as four little-endian
// bytes. The old field content is overwritten and not added in, so the whole addend must come
// through `a`. All checks precede the write, so a failure leaves `bytes` unchanged. `p` has no
// effect on an absolute relocation.
std::expected<void, Diagnostic> apply_relocation_value(std::span<std::uint8_t> bytes, std::uint32_t offset,
                                                       bool pc_relative, std::uint32_t s, std::int32_t a,
                                                       std::uint32_t p, std::string_view symbol_name) {
    // 64-bit signed arithmetic holds any combination of these 32-bit operands, so the range tests
    // see the true result and not a wrapped one.
    std::int64_t value = static_cast<std::int64_t>(s) + a;
    if (pc_relative) {
        value -= static_cast<std::int64_t>(p);
        // A relative field is signed and an absolute one unsigned, hence the two ranges. With
        // S=0x101000, A=-4 and P=0x100010 the value is 0xFEC, stored as EC 0F 00 00.
        if (value < -2147483648LL || value > 2147483647LL) {
            return std::unexpected(fail(DiagnosticCategory::RelocationOutOfRange,
                                        "R_386_PC32 for '" + quoted_text(symbol_name) + "' computes " +
                                            std::to_string(value) + ", outside i32"));
        }
    } else if (value < 0 || value > 4294967295LL) {
        return std::unexpected(fail(DiagnosticCategory::RelocationOutOfRange,
                                    "R_386_32 for '" + quoted_text(symbol_name) + "' computes " +
                                        std::to_string(value) + ", outside u32"));
    }
    // 0xFFFFFFFB is the largest offset to which 4 can be added within 32 bits. Testing it first
    // keeps the sum below from wrapping where size_t is 32 bits wide.
    if (offset > 0xFFFFFFFBu) {
        return std::unexpected(fail(DiagnosticCategory::InvalidRelocation, "relocation write range overflows"));
    }
    if (std::size_t{offset} + 4 > bytes.size()) {
        return std::unexpected(fail(DiagnosticCategory::InvalidRelocation, "relocation write exceeds merged section"));
    }
    // The conversion to unsigned keeps the two's complement bits, so a backward distance of -20
    // becomes 0xFFFFFFEC.
    const auto word = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
    for (std::size_t b = 0; b < 4; ++b) bytes[offset + b] = static_cast<std::uint8_t>(word >> (8 * b));
    return {};
}

std::expected<void, Diagnostic> apply_bootstrap_relocations(MergedImage& image, const SectionAddresses& addresses,
                                                            const GlobalMap& globals,
                                                            std::span<const ParsedInput> inputs,
                                                            const PlacementMap& placements, std::string& report,
                                                            std::string_view entry) {
    // The stack field is optional, while the entry call further down is patched in every link.
    if (image.stack_relocation.present != 0) {
        constexpr std::string_view kStackTop = "__quarn_stack_top";
        const auto found = globals.find(kStackTop);
        if (found == globals.end()) {
            return std::unexpected(fail(DiagnosticCategory::UndefinedSymbol, "undefined symbol '__quarn_stack_top'"));
        }
        auto s = definition_address(found->second.location, inputs, placements, addresses);
        if (!s) return std::unexpected(s.error());
        // Stub offsets count from the start of merged .text, so the section address alone turns
        // them into a place address. An absolute patch does not use the result, but an overflow
        // still ends the link here.
        auto p = checked_add(addresses.text, image.stack_relocation.offset, "bootstrap stack relocation place");
        if (!p) return std::unexpected(p.error());
        if (auto applied = apply_relocation_value(image.text, image.stack_relocation.offset, false, *s, 0, *p, kStackTop);
            !applied) {
            return applied;
        }
        report += "apply bootstrap .text+0x" + object::hex8(image.stack_relocation.offset) + " Abs32 " +
                  std::string(kStackTop) + " S=0x" + object::hex8(*s) + " A=0\n";
    }
    const auto found = globals.find(entry);
    if (found == globals.end()) {
        return std::unexpected(
            fail(DiagnosticCategory::UndefinedSymbol, "undefined entry symbol '" + quoted_text(entry) + "'"));
    }
    auto s = definition_address(found->second.location, inputs, placements, addresses);
    if (!s) return std::unexpected(s.error());
    auto p = checked_add(addresses.text, image.entry_relocation_offset, "bootstrap entry relocation place");
    if (!p) return std::unexpected(p.error());
    // The addend is -4 because the processor adds a rel32 to the address after the four-byte
    // field, while P is the address of the field itself.
    if (auto applied = apply_relocation_value(image.text, image.entry_relocation_offset, true, *s, -4, *p, entry);
        !applied) {
        return applied;
    }
    report += "apply bootstrap .text+0x" + object::hex8(image.entry_relocation_offset) + " Pc32 " +
              escape_controls(entry) + " S=0x" + object::hex8(*s) + " A=-4 P=0x" + object::hex8(*p) + "\n";
    return {};
}

std::expected<void, Diagnostic> apply_input_relocations(MergedImage& image, const SectionAddresses& addresses,
                                                        const GlobalMap& globals, std::span<const ParsedInput> inputs,
                                                        const PlacementMap& placements, std::string& report) {
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const ParsedInput& input = inputs[index];
        const auto& symbols = input.object.symbols;
        // Sorted as a copy because the inputs are read-only. The order fixes both the report lines
        // and which error comes first; entries that differ only in their addend keep their
        // original order.
        std::vector<object::ObjectRelocation> relocations = input.object.relocations;
        std::stable_sort(relocations.begin(), relocations.end(), [](const auto& x, const auto& y) {
            return std::tie(x.section, x.offset, x.kind, x.symbol) < std::tie(y.section, y.offset, y.kind, y.symbol);
        });
        for (const object::ObjectRelocation& relocation : relocations) {
            // Must come before the table is indexed, since the symbol number is taken from the
            // object as it stands.
            if (relocation.symbol >= symbols.size()) {
                return std::unexpected(fail(DiagnosticCategory::InvalidRelocation,
                                            quarn_support::quoted_path(input.name) + " relocation references missing symbol " +
                                                std::to_string(relocation.symbol)));
            }
            const object::ObjectSymbol& symbol = symbols[relocation.symbol];
            // A symbol defined in this object resolves to that very definition, without a lookup
            // by name. A local symbol therefore cannot be mistaken for a global of the same name
            // in another input.
            DefinitionLocation location = definition_location::Input{index, relocation.symbol};
            if (!std::holds_alternative<object::Defined>(symbol.definition)) {
                const auto found = globals.find(symbol.name);
                if (found == globals.end()) {
                    return std::unexpected(fail(DiagnosticCategory::UndefinedSymbol,
                                                "undefined symbol '" + quoted_text(symbol.name) + "'"));
                }
                // The referring object and the definition must agree on the symbol's kind, so a
                // reference to a function cannot bind to a definition of another kind.
                if (found->second.kind != symbol.kind) {
                    return std::unexpected(fail(DiagnosticCategory::UndefinedSymbol,
                                                "symbol '" + quoted_text(symbol.name) + "' has conflicting kinds"));
                }
                location = found->second.location;
            }
            auto s = definition_address(location, inputs, placements, addresses);
            if (!s) return std::unexpected(s.error());
            const auto placement = placements.find({index, relocation.section});
            if (placement == placements.end()) {
                return std::unexpected(fail(DiagnosticCategory::Link, "missing relocation section placement"));
            }
            // Two positions are needed: the offset in the merged section, where the bytes are
            // written, and the loaded address, which serves as P. With a placement of 0x40, an
            // offset of 0x12 and .text at 0x100000 they are 0x52 and 0x100052.
            auto merged_offset = checked_add(placement->second, relocation.offset, "merged relocation offset");
            if (!merged_offset) return std::unexpected(merged_offset.error());
            auto p = checked_add(addresses.of(relocation.section), *merged_offset, "relocation place address");
            if (!p) return std::unexpected(p.error());
            std::vector<std::uint8_t>* bytes = merged_bytes(image, relocation.section);
            if (bytes == nullptr) {
                return std::unexpected(fail(DiagnosticCategory::InvalidRelocation, "cannot relocate .bss bytes"));
            }
            // Any kind other than Pc32 is applied as an absolute address.
            const bool pc_relative = relocation.kind == object::RelocationKind::Pc32;
            if (auto applied =
                    apply_relocation_value(*bytes, *merged_offset, pc_relative, *s, relocation.addend, *p, symbol.name);
                !applied) {
                return applied;
            }
            report += "apply " + escape_controls(input.name) + " " + std::string(object::section_name(relocation.section)) +
                      "+0x" + object::hex8(*merged_offset) + " " + std::string(object::name(relocation.kind)) + " " +
                      escape_controls(symbol.name) + " S=0x" + object::hex8(*s) + " A=" +
                      std::to_string(relocation.addend) + " P=0x" + object::hex8(*p) + "\n";
        }
    }
    return {};
}

}  // namespace quarn_native::linker
