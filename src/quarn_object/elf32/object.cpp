/*
 * Keeps the rules that an object image must meet and the canonical order of its symbols and
 * relocations. validate_image_shape is the full check: it goes through the four core sections
 * first, then the symbols, then the relocations, because symbol and relocation ranges are measured
 * against section sizes and relocations refer to symbols by index. Each step stops at the first
 * failure and returns it as a Diagnostic. The ordering functions do not validate; they only give
 * equal content an equal sequence. The remaining helpers turn enum values into text or ELF
 * numbers.
 */
#include "quarn_object/elf32/object.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "support/text.hpp"

namespace quarn_native::object {
namespace {

std::unexpected<Diagnostic> fail(DiagnosticCategory category, std::string message) {
    return std::unexpected(Diagnostic::make(category, message));
}

bool valid_alignment(std::uint32_t alignment) {
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, but 12 & 11 is 8. Zero
    // needs its own test, since it would pass this one.
    return alignment != 0 && alignment <= kMaxSectionAlignment && (alignment & (alignment - 1)) == 0;
}

std::unexpected<Diagnostic> bad_alignment(std::uint32_t alignment) {
    return fail(DiagnosticCategory::Object,
                quarn_support::concat("invalid section alignment ", alignment,
                                      "; expected power of two through ", kMaxSectionAlignment));
}

std::unexpected<Diagnostic> size_exceeds_bound(ObjectSection section, std::uint64_t size) {
    return fail(DiagnosticCategory::Object,
                quarn_support::concat(section_name(section), " size ", size, " exceeds bound ",
                                      kMaxSectionBytes));
}

// Every check of one core section: present, aligned, of the right payload and within bounds.
std::expected<void, Diagnostic> validate_core_section(
    ObjectSection section, const std::map<ObjectSection, ObjectSectionData>& sections) {
    const auto found = sections.find(section);
    if (found == sections.end()) {
        return fail(DiagnosticCategory::Object,
                    quarn_support::concat("missing required section ", section_name(section)));
    }
    const ObjectSectionData& data = found->second;
    if (!valid_alignment(data.alignment)) return bad_alignment(data.alignment);
    if (const auto* bytes = std::get_if<FileBytes>(&data.payload)) {
        const std::uint64_t n = bytes->bytes.size();
        // Tested ahead of the section bound, so a length beyond 32 bits gets its own message.
        if (n > UINT32_MAX) return fail(DiagnosticCategory::Object, "section byte length exceeds u32");
        if (n > kMaxSectionBytes) return size_exceeds_bound(section, n);
        // File bytes are refused for .bss even when there are none of them; it has to hold an
        // Uninitialized size.
        if (section == ObjectSection::Bss) {
            return fail(DiagnosticCategory::Object, ".bss must be uninitialized");
        }
        return {};
    }
    const std::uint32_t n = std::get<Uninitialized>(data.payload).size;
    if (n > kMaxSectionBytes) return size_exceeds_bound(section, n);
    // The reverse rule: .text, .rodata and .data need FileBytes, even for a size of zero.
    if (section != ObjectSection::Bss) {
        return fail(DiagnosticCategory::Object,
                    quarn_support::concat(section_name(section), " must be file-backed"));
    }
    return {};
}

std::expected<std::uint32_t, Diagnostic> section_size(
    ObjectSection section, const std::map<ObjectSection, ObjectSectionData>& sections) {
    // find leaves the map as it is, and a missing section becomes a failure here. This matters to
    // validate_symbol, which can be called with a map that was not checked before.
    const auto found = sections.find(section);
    if (found == sections.end()) {
        return fail(DiagnosticCategory::Object,
                    quarn_support::concat("missing required section ", section_name(section)));
    }
    return found->second.size();
}

constexpr std::uint32_t kLastRelocationOffset = UINT32_MAX - 4;  // offset + 4 still fits

}  // namespace

std::string_view name(ObjectSection section) {
    // Indexed by the enum value, so the order must follow ObjectSection; the same holds for the
    // other name arrays below.
    static constexpr std::array<std::string_view, 4> names = {"Text", "Rodata", "Data", "Bss"};
    return names.at(static_cast<std::size_t>(section));
}

std::string_view name(SymbolBinding binding) {
    return binding == SymbolBinding::Local ? "Local" : "Global";
}

std::string_view name(SymbolKind kind) {
    static constexpr std::array<std::string_view, 3> names = {"Function", "Object", "Section"};
    return names.at(static_cast<std::size_t>(kind));
}

std::string_view name(RelocationKind kind) { return kind == RelocationKind::Abs32 ? "Abs32" : "Pc32"; }

// Gives the dotted ELF name used in messages, while name() gives the enumerator's spelling used by
// to_string.
std::string_view section_name(ObjectSection section) {
    static constexpr std::array<std::string_view, 4> names = {".text", ".rodata", ".data", ".bss"};
    return names.at(static_cast<std::size_t>(section));
}

// The values of R_386_32 and R_386_PC32 in the i386 ELF ABI; they are part of the file format and
// cannot be renumbered.
std::uint32_t elf_relocation_type(RelocationKind kind) { return kind == RelocationKind::Abs32 ? 1 : 2; }

// A definition at offset 16 of the text section prints as "Defined { section: Text, value: 16 }".
std::string to_string(const SymbolDefinition& definition) {
    if (const auto* defined = std::get_if<Defined>(&definition)) {
        return quarn_support::concat("Defined { section: ", name(defined->section),
                                     ", value: ", defined->value, " }");
    }
    return "Undefined";
}

std::expected<std::uint32_t, Diagnostic> ObjectSectionData::size() const {
    if (const auto* bytes = std::get_if<FileBytes>(&payload)) {
        // Checked before the cast, which would otherwise silently cut the length to its low 32
        // bits.
        if (bytes->bytes.size() > UINT32_MAX) {
            return fail(DiagnosticCategory::Object, "section byte length exceeds u32");
        }
        return static_cast<std::uint32_t>(bytes->bytes.size());
    }
    return std::get<Uninitialized>(payload).size;
}

// Starts with all four sections present and each with the payload type that validate_core_section
// asks for, so callers can fill them without adding keys.
ObjectImage ObjectImage::empty() {
    ObjectImage image;
    image.sections.emplace(ObjectSection::Text, ObjectSectionData{FileBytes{}, 16});
    image.sections.emplace(ObjectSection::Rodata, ObjectSectionData{FileBytes{}, 4});
    image.sections.emplace(ObjectSection::Data, ObjectSectionData{FileBytes{}, 4});
    image.sections.emplace(ObjectSection::Bss, ObjectSectionData{Uninitialized{0}, 4});
    return image;
}

// Returns indexes and moves nothing: entry i is the present index of the symbol that belongs at
// place i. Names "b", "a" of equal binding give {1, 0}. Relocations name symbols by index, so
// whoever reorders the symbols must also remap those.
std::vector<std::size_t> canonical_symbol_order(std::span<const ObjectSymbol> symbols) {
    std::vector<std::size_t> order(symbols.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares as unsigned bytes (char_traits<char> compares as unsigned char).
    std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
        const ObjectSymbol& a = symbols[left];
        const ObjectSymbol& b = symbols[right];
        // Binding comes before the name, so symbols of one binding form a single block, sorted by
        // name inside it. The later keys only settle ties, and symbols equal in all five keep
        // their input order.
        if (a.binding != b.binding) return a.binding < b.binding;
        if (const int by_name = a.name.compare(b.name); by_name != 0) return by_name < 0;
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.definition != b.definition) return a.definition < b.definition;
        return a.size < b.size;
    });
    return order;
}

// Each field decides only when the ones before it are equal, which keeps this a strict ordering as
// std::stable_sort requires. All five fields take part, so the result does not depend on the input
// order.
bool relocation_order_less(const ObjectRelocation& a, const ObjectRelocation& b) {
    if (a.section != b.section) return a.section < b.section;
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.symbol != b.symbol) return a.symbol < b.symbol;
    return a.addend < b.addend;
}

void sort_relocations(std::vector<ObjectRelocation>& relocations) {
    std::stable_sort(relocations.begin(), relocations.end(), relocation_order_less);
}

// Rounds up to the next multiple: 13 with alignment 8 becomes 20, and clearing the low three bits
// leaves 16. A value already aligned stays the same.
std::expected<std::uint32_t, Diagnostic> align_up(std::uint32_t value, std::uint32_t alignment) {
    if (!valid_alignment(alignment)) return bad_alignment(alignment);
    // Summed in 64 bits so that a result beyond 32 bits is seen: 4294967295 with alignment 4 gives
    // 4294967298 and fails instead of wrapping to 0.
    const std::uint64_t raised = std::uint64_t{value} + alignment - 1;
    if (raised > UINT32_MAX) return fail(DiagnosticCategory::Object, "object alignment overflow");
    return static_cast<std::uint32_t>(raised) & ~(alignment - 1);
}

std::string hex8(std::uint32_t value) {
    // Eight digits and the terminating NUL; 26 prints as "0000001a".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

std::expected<void, Diagnostic> validate_symbol(
    const ObjectSymbol& symbol, const std::map<ObjectSection, ObjectSectionData>& sections) {
    // ELF string tables end a name at its first NUL, so one inside the name would cut it short.
    if (symbol.name.find('\0') != std::string::npos) {
        return fail(DiagnosticCategory::Object, "symbol names cannot contain NUL bytes");
    }
    if (symbol.name.empty() && symbol.kind != SymbolKind::Section) {
        return fail(DiagnosticCategory::Object, "function and object symbols require names");
    }
    if (const auto* defined = std::get_if<Defined>(&symbol.definition)) {
        const auto size = section_size(defined->section, sections);
        if (!size) return std::unexpected(size.error());
        // Widened before adding, so the overflow test below sees the true end rather than a
        // wrapped one.
        const std::uint64_t end = std::uint64_t{defined->value} + symbol.size;
        // A lambda, so that the name is quoted only when a failure has to print it.
        const auto printed = [&] { return quarn_support::quoted_text(symbol.name); };
        if (end > UINT32_MAX) {
            return fail(DiagnosticCategory::Object,
                        quarn_support::concat("symbol '", printed(), "' range overflows"));
        }
        // The end is exclusive and may equal the size: in a 16-byte section, value 12 with size 4
        // passes and size 5 fails. A symbol of size 0 may sit right at the end.
        if (end > *size) {
            return fail(DiagnosticCategory::Object,
                        quarn_support::concat("symbol '", printed(), "' exceeds ",
                                              section_name(defined->section), " bounds"));
        }
        if (symbol.kind == SymbolKind::Function && defined->section != ObjectSection::Text) {
            return fail(DiagnosticCategory::Object,
                        quarn_support::concat("function symbol '", printed(), "' is not defined in .text"));
        }
        // A section symbol stands for the section's start, so it carries no offset or extent of
        // its own.
        if (symbol.kind == SymbolKind::Section &&
            (defined->value != 0 || symbol.size != 0 || symbol.binding != SymbolBinding::Local)) {
            return fail(DiagnosticCategory::Object,
                        "section symbols must be local with zero value and size");
        }
        return {};
    }
    // From here on the symbol is undefined. Its definition has to come from another object, which
    // a local symbol could not be matched with.
    if (symbol.binding != SymbolBinding::Global) {
        return fail(DiagnosticCategory::Object, "undefined symbols must have global binding");
    }
    if (symbol.kind == SymbolKind::Section) {
        return fail(DiagnosticCategory::Object, "section symbols cannot be undefined");
    }
    if (symbol.size != 0) return fail(DiagnosticCategory::Object, "undefined symbols must have size zero");
    return {};
}

std::expected<void, Diagnostic> validate_non_overlapping_relocations(
    std::span<const ObjectRelocation> relocations) {
    // One list per section, indexed by the enum value, because equal offsets in different sections
    // do not collide. Offsets for .bss are collected but not compared; validate_image_shape
    // refuses such relocations earlier.
    std::array<std::vector<std::uint32_t>, 4> starts;
    for (const ObjectRelocation& relocation : relocations) {
        // Also keeps the "+ 4" in the comparison below from wrapping.
        if (relocation.offset > kLastRelocationOffset) {
            return fail(DiagnosticCategory::InvalidRelocation, "relocation target range overflows");
        }
        starts[static_cast<std::size_t>(relocation.section)].push_back(relocation.offset);
    }
    // Every range is 4 bytes long, so ordering by start orders by (start, end).
    for (const ObjectSection section : {ObjectSection::Text, ObjectSection::Rodata, ObjectSection::Data}) {
        std::vector<std::uint32_t>& list = starts[static_cast<std::size_t>(section)];
        std::sort(list.begin(), list.end());
        for (std::size_t i = 1; i < list.size(); ++i) {
            // Neighbours are enough, as the list is sorted and the ranges are equally long.
            // Offsets 8 and 12 only touch and pass; 8 and 11 overlap because 11 is less than 12,
            // and so do two equal offsets.
            if (list[i] < list[i - 1] + 4) {
                return fail(DiagnosticCategory::InvalidRelocation,
                            quarn_support::concat("overlapping relocations in ", section_name(section),
                                                  " at 0x", hex8(list[i])));
            }
        }
    }
    return {};
}

std::expected<void, Diagnostic> validate_image_shape(const ObjectImage& image) {
    // Together with the loop below, which demands each core section, this leaves no room for an
    // extra key.
    if (image.sections.size() != 4) {
        return fail(DiagnosticCategory::Object, "object image must contain exactly four core sections");
    }
    for (const ObjectSection section : kObjectSections) {
        if (auto checked = validate_core_section(section, image.sections); !checked) return checked;
    }
    // The count is bounded before the loop, so an oversized list is refused without visiting its
    // symbols.
    if (image.symbols.size() > kMaxSymbols) {
        return fail(DiagnosticCategory::Object,
                    quarn_support::concat("symbol count ", image.symbols.size(), " exceeds bound ",
                                          kMaxSymbols));
    }
    for (const ObjectSymbol& symbol : image.symbols) {
        if (auto checked = validate_symbol(symbol, image.sections); !checked) return checked;
    }
    if (image.relocations.size() > kMaxRelocations) {
        return fail(DiagnosticCategory::InvalidRelocation,
                    quarn_support::concat("relocation count ", image.relocations.size(),
                                          " exceeds bound ", kMaxRelocations));
    }
    for (const ObjectRelocation& relocation : image.relocations) {
        if (relocation.section == ObjectSection::Bss) {
            return fail(DiagnosticCategory::InvalidRelocation, "relocations cannot target .bss");
        }
        // The symbol is an index into image.symbols, so with no symbols at all each relocation
        // fails here.
        if (relocation.symbol >= image.symbols.size()) {
            return fail(DiagnosticCategory::InvalidRelocation,
                        quarn_support::concat("relocation references unknown symbol ", relocation.symbol));
        }
        const auto size = section_size(relocation.section, image.sections);
        if (!size) return std::unexpected(size.error());
        // The first test short-circuits, so offset + 4 is computed only where it fits. In a
        // 16-byte section offset 12 passes and 13 fails, as 17 exceeds 16; an empty section can
        // hold no relocation.
        if (relocation.offset > kLastRelocationOffset || relocation.offset + 4 > *size) {
            return fail(DiagnosticCategory::InvalidRelocation,
                        quarn_support::concat("relocation at 0x", hex8(relocation.offset), " exceeds ",
                                              section_name(relocation.section)));
        }
    }
    return validate_non_overlapping_relocations(image.relocations);
}

}  // namespace quarn_native::object
