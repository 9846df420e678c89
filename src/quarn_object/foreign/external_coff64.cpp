// The foreign COFF reader, in the order of its checks: file header and table bounds, sections
// (names, kinds, file ranges, merging), symbols (auxiliary records skipped), relocations. The
// first failure ends the read; no partial image is returned.
#include "quarn_object/foreign/external_coff64.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "quarn_object/foreign/foreign_reading.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_native::external_coff64 {

namespace {

using Bytes = std::span<const std::uint8_t>;
using foreign_reading::align_up;
using foreign_reading::le;
using foreign_reading::u16;
using foreign_reading::u32;
using object64::FileBytes;
using object64::ObjectImage;
using object64::RelocationKind;
using object64::Section;
using object64::SectionData;
using object64::Uninitialized;
using quarn_support::concat;
using quarn_support::quoted_text;

// Upper limit for the 64-bit sums below: each overflow test compares against this value minus one
// operand, so the sum itself is not formed until it is known to fit.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Section characteristics. kMemoryBits covers the execute, read and write flags together, so a
// test against zero asks whether the section is mapped with any access at all.
constexpr std::uint32_t kMemoryBits = 0xE0000000, kDiscardable = 0x02000000, kLinkRemove = 0x00000800,
                        kUninitializedData = 0x00000080;
// Storage classes the reader keeps. Symbols of another class are passed over, and a relocation
// that names one is then refused.
constexpr std::uint8_t kExternal = 2, kStatic = 3;
// Compared for equality with the whole type field, so a defined symbol with any other type value
// becomes an Object.
constexpr std::uint16_t kFunctionType = 0x20;

std::unexpected<ExternalCoff64Error> fail(std::string_view message) { return std::unexpected(error(message)); }

// Whether `size` bytes at `offset` lie in a file of `file_size` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    // The first test keeps the addition from wrapping. An empty range that starts exactly at the
    // end of the file counts as inside.
    return offset <= kU64Max - size && offset + size <= file_size;
}

// Matches whole names, so a grouped name such as ".text$mn" has no kind. The caller then refuses
// it if it has memory bits and is neither discardable nor link-removed.
std::optional<Section> mapped_kind(std::string_view name) {
    if (name == ".text") return Section::Text;
    if (name == ".rdata") return Section::Rodata;
    if (name == ".data") return Section::Data;
    if (name == ".bss") return Section::Bss;
    return std::nullopt;
}

// The text from `offset` of the string table to its next zero byte or the table's end.
std::expected<std::string, ExternalCoff64Error> table_string(Bytes strings, std::uint64_t offset) {
    // An offset equal to the table size is accepted and gives an empty string. One past that would
    // put the iterator below beyond the end of the span.
    if (offset > strings.size()) return fail("external COFF string offset is invalid");
    const auto begin = strings.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::string(begin, std::find(begin, strings.end(), std::uint8_t{0}));
}

// One section header and what the reader made of it.
struct InputSection {
    std::string name;
    std::uint32_t raw_size = 0, raw_pointer = 0, relocation_pointer = 0, characteristics = 0;
    std::uint16_t relocation_count = 0;
    // Empty for a section that is passed over; its symbols are then dropped and its relocations
    // are not read.
    std::optional<Section> kind;
    // Where this section's bytes start within the merged section of its kind. It stays 0 for the
    // section that creates the merged one, and is added to symbol values and relocation offsets.
    std::uint64_t base = 0;
};

}  // namespace

ExternalCoff64Error error(std::string_view message) {
    return ExternalCoff64Error{concat("E_EXTERNAL_COFF64: ", message)};
}

std::expected<std::string, ExternalCoff64Error> name_at(std::span<const std::uint8_t, 8> field, Bytes strings) {
    std::string name;
    // Four zero bytes mark the string-table form, whose offset is the little-endian number in the
    // last four bytes. This must be tested first, as the inline branch would read such a field as
    // an empty name.
    if (field[0] == 0 && field[1] == 0 && field[2] == 0 && field[3] == 0) {
        auto text = table_string(strings, u32(field, 4));
        if (!text) return std::unexpected(text.error());
        name = std::move(*text);
    } else if (field[0] == '/') {
        // The digits run to the first zero byte or the end of the field: "/12" padded with zeros
        // gives "12", while a field filled to its eighth byte gives seven digits.
        const auto digits_end = std::find(field.begin() + 1, field.end(), std::uint8_t{0});
        std::string_view digits(reinterpret_cast<const char*>(field.data()) + 1,
                                static_cast<std::size_t>(digits_end - field.begin() - 1));
        if (!quarn_support::is_valid_utf8(digits)) return fail("external COFF long name is invalid");
        // One leading plus sign is accepted, so "/+12" names the same offset as "/12". A lone "/"
        // or "/+" leaves no digits and is refused below.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return fail("external COFF long name offset is invalid");
        }
        std::uint64_t offset = 0;
        for (const char c : digits) offset = offset * 10 + static_cast<std::uint64_t>(c - '0');  // at most 7 digits
        // table_string would refuse this offset too; testing here gives the message that belongs
        // to the long-name form.
        if (offset > strings.size()) return fail("external COFF long name offset is invalid");
        auto text = table_string(strings, offset);
        if (!text) return std::unexpected(text.error());
        name = std::move(*text);
    } else {
        // An inline name of eight characters has no terminator, so the search may stop at the end
        // of the field instead of at a zero byte.
        name.assign(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0}));
    }
    // Covers the three forms at once, so sections and symbols both reach the caller with valid
    // UTF-8 names.
    if (!quarn_support::is_valid_utf8(name)) return fail("external COFF name is not UTF-8");
    return name;
}

// Each stage feeds the next: the string table serves the names, the section records give symbols
// their kind and base, and the kept symbols resolve the relocations. Swapping the stages would
// leave those lookups without their data.
std::expected<ObjectImage, ExternalCoff64Error> parse_external_amd64_object(Bytes bytes) {
    // 1. File header and the bounds of the three tables.
    if (bytes.size() < kMinObjectBytes || bytes.size() > kMaxObjectBytes || u16(bytes, 0) != 0x8664) {
        return fail("external object is not bounded AMD64 COFF");
    }
    const std::uint16_t section_count = u16(bytes, 2);
    const std::uint32_t symbol_table = u32(bytes, 8);
    const std::uint32_t symbol_count = u32(bytes, 12);
    if (section_count < 1 || section_count > kMaxSections || symbol_count > kMaxSymbols) {
        return fail("external COFF section or symbol count exceeds bound");
    }
    // With no optional header the section table starts right after the file header, which is why
    // offset 20 is fixed in the arithmetic below.
    if (u16(bytes, 16) != 0) return fail("external COFF optional headers are unsupported");
    // Computed in 64 bits: a 32-bit pointer plus 18 bytes for each of at most 65535 records cannot
    // wrap. The string table starts at this position.
    const std::uint64_t symbols_end = std::uint64_t{symbol_table} + 18 * std::uint64_t{symbol_count};
    // The extra 4 bytes are the string table's size field, read just below. Once this passes,
    // headers and symbol records can be read without further bounds tests.
    if (20 + 40 * std::uint64_t{section_count} > bytes.size() || symbols_end + 4 > bytes.size()) {
        return fail("external COFF tables are truncated");
    }
    const std::uint32_t strings_size = u32(bytes, symbols_end);
    // The size counts its own four bytes, so an empty string table has size 4 and anything smaller
    // is malformed.
    if (strings_size < 4 || !inside(symbols_end, strings_size, bytes.size())) {
        return fail("external COFF string table is malformed");
    }
    const Bytes strings = bytes.subspan(static_cast<std::size_t>(symbols_end), strings_size);

    // 2. Sections in header order: name, kind, file ranges, then merged into their kind.
    ObjectImage image;
    image.target = *quarn_native::target::parse_target("x86_64-quarn-windows");
    std::vector<InputSection> sections;
    sections.reserve(section_count);
    for (std::uint64_t i = 0; i < section_count; ++i) {
        const std::uint64_t h = 20 + 40 * i;
        InputSection section;
        auto name = name_at(bytes.subspan(static_cast<std::size_t>(h)).first<8>(), strings);
        if (!name) return std::unexpected(name.error());
        // Tested before the kind and the flags, so even a discardable section with this prefix
        // ends the read.
        if (name->starts_with(".quarn.")) return fail("Quarn metadata must pass the canonical COFF parser");
        section.name = std::move(*name);
        section.raw_size = u32(bytes, h + 16);
        section.raw_pointer = u32(bytes, h + 20);
        section.relocation_pointer = u32(bytes, h + 24);
        section.relocation_count = u16(bytes, h + 32);
        section.characteristics = u32(bytes, h + 36);
        section.kind = mapped_kind(section.name);
        // Passing a loaded section over would silently lose code or data, so it is refused.
        // Sections without memory bits, or marked discardable or link-removed, go on without a
        // kind.
        if (!section.kind && (section.characteristics & kMemoryBits) != 0 &&
            (section.characteristics & (kDiscardable | kLinkRemove)) == 0) {
            return fail(concat("unsupported external COFF section `", quoted_text(section.name), "`"));
        }
        // Uninitialized data with no file pointer occupies no bytes of the file, whatever its size.
        const bool without_file_range = (section.characteristics & kUninitializedData) != 0 && section.raw_pointer == 0 &&
                                        section.kind.value_or(Section::Bss) == Section::Bss;
        if (section.raw_size != 0 && !without_file_range && !inside(section.raw_pointer, section.raw_size, bytes.size())) {
            return fail("external COFF section data is truncated");
        }
        // Checked for passed-over sections too, so a relocation table that runs past the file ends
        // the read even if it would not be used.
        if (section.relocation_count != 0 &&
            !inside(section.relocation_pointer, 10 * std::uint64_t{section.relocation_count}, bytes.size())) {
            return fail("external COFF relocations are truncated");
        }
        if (section.kind) {
            // The four alignment bits hold the power of two plus one: field 1 means 1 byte, 5
            // means 16 and 13 means 4096. Zero gives no alignment and is refused.
            const std::uint32_t field = (section.characteristics >> 20) & 0xF;
            if (field < 1 || field > 13) return fail("external COFF section alignment is unsupported");
            const std::uint64_t alignment = std::uint64_t{1} << (field - 1);
            const bool bss = *section.kind == Section::Bss;
            const Bytes raw = bss ? Bytes{} : bytes.subspan(section.raw_pointer, section.raw_size);
            const auto existing = image.sections.find(*section.kind);
            if (existing == image.sections.end()) {
                // An empty section does not create an entry, so the next section of its kind with
                // a size becomes the first one and keeps base 0.
                if (section.raw_size != 0) {
                    SectionData data;
                    data.alignment = alignment;
                    if (bss) {
                        data.payload = Uninitialized{section.raw_size};
                    } else {
                        data.payload = FileBytes{std::vector<std::uint8_t>(raw.begin(), raw.end())};
                    }
                    image.sections.emplace(*section.kind, std::move(data));
                }
            } else {
                SectionData& data = existing->second;
                // The merged section takes the strictest alignment, because each part's base is
                // aligned only relative to the start of the whole.
                data.alignment = std::max(data.alignment, alignment);
                if (auto* zeros = std::get_if<Uninitialized>(&data.payload); zeros != nullptr && bss) {
                    // Zeros are merged by arithmetic alone. With 10 bytes present and a new part
                    // of 5 bytes aligned to 8, the base is 16 and the new size 21.
                    const auto base = align_up(zeros->size, alignment);
                    if (!base) return fail("external COFF section merge alignment overflows");
                    if (*base > kU64Max - section.raw_size) return fail("external COFF merged BSS size overflows");
                    zeros->size = *base + section.raw_size;
                    section.base = *base;
                } else if (auto* file = std::get_if<FileBytes>(&data.payload); file != nullptr && !bss) {
                    const auto base = align_up(file->bytes.size(), alignment);
                    if (!base) return fail("external COFF section merge alignment overflows");
                    // Fills the gap up to the aligned base with zero bytes before the new part is
                    // appended, so the part really starts at the base recorded for it.
                    file->bytes.resize(static_cast<std::size_t>(*base), 0);
                    file->bytes.insert(file->bytes.end(), raw.begin(), raw.end());
                    section.base = *base;
                } else {
                    return fail("external COFF mapped section changes storage kind");
                }
            }
        }
        // Done for sections without a kind as well: section number n in a symbol must find record
        // n - 1.
        sections.push_back(std::move(section));
    }

    // 3. Symbols; auxiliary records and passed-over symbols keep no name.
    foreign_reading::NameBudget name_budget{.limit = kMaxNameBytes, .used = 0};
    // Indexed by raw symbol-table record, as relocations are, and holding the position in
    // image.symbols. Entries for auxiliary and passed-over records stay empty.
    std::vector<std::optional<std::size_t>> kept(symbol_count);
    for (std::uint64_t index = 0; index < symbol_count; ++index) {
        const std::uint64_t at = std::uint64_t{symbol_table} + 18 * index;
        auto name = name_at(bytes.subspan(static_cast<std::size_t>(at)).first<8>(), strings);
        if (!name) return std::unexpected(name.error());
        const std::uint32_t value = u32(bytes, at + 8);
        const auto section_number = static_cast<std::int16_t>(u16(bytes, at + 12));
        const std::uint16_t type = u16(bytes, at + 14);
        const std::uint8_t storage_class = bytes[static_cast<std::size_t>(at + 16)];
        const std::uint8_t aux = bytes[static_cast<std::size_t>(at + 17)];
        // The auxiliary records must fit after this one: in a table of 4, record 3 may have none,
        // since 3 + 1 already reaches the count.
        if (index + aux >= symbol_count) return fail("external COFF auxiliary symbols exceed table");
        // Saved before the index jumps over the auxiliary records, because relocations refer to
        // the main record's own number.
        const std::uint64_t this_index = index;
        index += aux;
        if (storage_class != kExternal && storage_class != kStatic) continue;
        object64::Symbol symbol;
        // Section number 0 on an external symbol makes it a reference to be resolved elsewhere. It
        // is recorded as a Function whatever its type field says.
        if (section_number == 0 && storage_class == kExternal) {
            symbol = object64::Symbol{std::move(*name), std::nullopt, 0, object64::SymbolBinding::Global,
                                      object64::SymbolKind::Function};
        } else {
            // Zero and the negative special numbers have no section record, nor does a number past
            // the last header; such symbols are passed over.
            if (section_number <= 0 || section_number > section_count) continue;
            const InputSection& section = sections[static_cast<std::size_t>(section_number - 1)];
            if (!section.kind) continue;
            if (value > kU64Max - section.base) return fail("external COFF symbol value overflows merged section");
            const bool local = storage_class == kStatic;
            // Section symbols such as ".text" occur once per section, so after merging several
            // could share a name and relocations against them would be refused as ambiguous. The
            // record number makes each one distinct: record 4 becomes "__coff_section_4".
            if (local && name->starts_with('.')) *name = concat("__coff_section_", this_index);
            symbol = object64::Symbol{std::move(*name), object64::SymbolDefinition{*section.kind, value + section.base}, 0,
                                      local ? object64::SymbolBinding::Local : object64::SymbolBinding::Global,
                                      type == kFunctionType ? object64::SymbolKind::Function : object64::SymbolKind::Object};
        }
        if (!name_budget.take(symbol.name.size())) return fail("external COFF symbol names exceed bound");
        // The size before the push is the position the symbol is about to take.
        kept[this_index] = image.symbols.size();
        image.symbols.push_back(std::move(symbol));
    }
    // How many kept symbols carry each name: a relocation binds by name, so it needs a unique one.
    std::map<std::string_view, std::size_t> name_uses;
    // The keys are views into the names held by image.symbols, so that vector must not grow or
    // change while the map is in use.
    for (const auto& symbol : image.symbols) ++name_uses[symbol.name];

    // 4. Relocations of the mapped sections, their addends taken from their sites.
    for (const InputSection& section : sections) {
        if (!section.kind) continue;
        const bool bss = *section.kind == Section::Bss;
        // Sites are read from the input section, not the merged one, because the record's address
        // counts from the input section. For .bss the view is empty, so a relocation there fails
        // the range test.
        const Bytes raw = bss ? Bytes{} : bytes.subspan(section.raw_pointer, section.raw_size);
        for (std::uint64_t r = 0; r < section.relocation_count; ++r) {
            if (image.relocations.size() >= kMaxRelocations) return fail("external COFF relocation count exceeds bound");
            const std::uint64_t at = std::uint64_t{section.relocation_pointer} + 10 * r;
            const std::uint32_t address = u32(bytes, at);
            const std::uint32_t symbol_index = u32(bytes, at + 4);
            const std::uint16_t type = u16(bytes, at + 8);
            if (type != 1 && type != 2 && (type < 4 || type > 9)) {
                return fail(concat("unsupported AMD64 COFF relocation ", unsigned{type}));
            }
            const int width = type == 1 ? 8 : 4;
            if (!inside(address, static_cast<std::uint64_t>(width), raw.size())) {
                return fail("external COFF relocation exceeds section");
            }
            if (address > kU64Max - section.base) return fail("external COFF relocation offset overflows merged section");
            // The bound is tested before the lookup. An empty entry means the index names an
            // auxiliary record or a symbol the pass above left out.
            if (symbol_index >= symbol_count || !kept[symbol_index]) {
                return fail("external COFF relocation references unsupported symbol");
            }
            const std::string& symbol = image.symbols[*kept[symbol_index]].name;
            if (symbol.empty() || name_uses[symbol] > 1) {
                return fail(concat("external COFF relocation references ambiguous symbol '", quoted_text(symbol), "'"));
            }
            // The value at the site is signed: a 4-byte FC FF FF FF becomes -4 through the 32-bit
            // cast before it is widened.
            const std::uint64_t site = le(raw, address, width);
            const std::int64_t stored = width == 8 ? static_cast<std::int64_t>(site)
                                                   : std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(site))};
            // The REL32 forms count from 4 to 9 bytes past the start of the field, the model from
            // its start. Type 4 with 0 stored gives addend -4; type 6 with 0 stored gives -6.
            const std::int64_t adjustment = type >= 4 ? 4 + (type - 4) : 0;
            std::int64_t addend = 0;
            if (__builtin_sub_overflow(stored, adjustment, &addend)) return fail("external COFF relocation addend overflows");
            // The relocation holds its own copy of the name, so each use is charged again;
            // otherwise one long name used by many relocations would escape the limit.
            if (!name_budget.take(symbol.size())) return fail("external COFF symbol names exceed bound");
            // The offset is rebased: address 4 in a part with base 16 becomes 20. The site's bytes
            // in the image are left as they were, so the addend must be taken from the relocation
            // and not added to them again.
            image.relocations.push_back(object64::Relocation{
                symbol, address + section.base, addend,
                type == 1 ? RelocationKind::R_X86_64_64 : type == 2 ? RelocationKind::R_X86_64_32 : RelocationKind::R_X86_64_PC32,
                *section.kind});
        }
    }
    return image;
}

}  // namespace quarn_native::external_coff64
