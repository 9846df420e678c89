/*
 * Turns a 32-bit little-endian i386 ELF relocatable object into the object model. The parser
 * checks the file header, loads the section headers and names, copies the four supported sections,
 * and then converts symbols and relocations, stopping at the first failure. Two lookup tables tie
 * the stages together: one from ELF section index to section kind, one from ELF symbol index to
 * the new symbol id. Both must be complete before relocations are read, since a relocation needs
 * its target section and its symbol. The small readers check their own bounds and return a
 * Diagnostic, which the parser passes on.
 */
#include "quarn_object/foreign/external_elf.hpp"

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_native::external_elf {

namespace {

using quarn_native::diagnostics::DiagnosticCategory;
using namespace quarn_native::object;

// Section types of the ELF format. Mapped sections must be PROGBITS or NOBITS, while the others
// locate the symbol table, its strings and the relocations.
constexpr std::uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtNobits = 8, kShtRel = 9;
// The allocation flag decides whether an unknown section may be ignored; the execute flag decides
// whether an untyped label counts as code.
constexpr std::uint32_t kShfAlloc = 0x2, kShfExecinstr = 0x4;

std::unexpected<Diagnostic> fail(std::string_view message) { return std::unexpected(error(message)); }

// Matches whole names, so split sections such as ".text.main" or ".rodata.str1.1" have no kind and
// are refused by the parser when they are allocatable.
std::optional<ObjectSection> mapped_kind(std::string_view name) {
    if (name == ".text") return ObjectSection::Text;
    if (name == ".rodata") return ObjectSection::Rodata;
    if (name == ".data") return ObjectSection::Data;
    if (name == ".bss") return ObjectSection::Bss;
    return std::nullopt;
}

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
    return std::string(before) + quarn_support::quoted_text(name) + std::string(after);
}

// The refusal of a relocation section whose target is a loaded section the reader does not map.
std::string unsupported_relocation_target(std::uint32_t target, const std::vector<std::string>& names) {
    // The target index comes straight from the file and may lie past the section table, in which
    // case there is no name to show and the number is reported.
    if (target >= names.size()) {
        return "external relocation targets an unsupported section (index " + std::to_string(target) + ")";
    }
    return with_name("external relocation targets an unsupported section '", names[target], "'");
}

}  // namespace

Diagnostic error(std::string_view message) {
    return Diagnostic::make(DiagnosticCategory::InvalidObject, message);
}

std::expected<std::uint16_t, Diagnostic> u16_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // The first test keeps the unsigned subtraction from wrapping, and subtracting instead of
    // adding avoids an overflow for a very large offset.
    if (offset > bytes.size() || bytes.size() - offset < 2) return fail("truncated external ELF u16");
    const auto at = static_cast<std::size_t>(offset);
    // Little-endian: the bytes 34 12 give 0x1234.
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::expected<std::uint32_t, Diagnostic> u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return fail("truncated external ELF u32");
    const auto at = static_cast<std::size_t>(offset);
    // Each byte is widened to an unsigned 32-bit value before its shift; shifting a promoted int
    // by 24 would move a high byte into the sign bit.
    return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
           (std::uint32_t{bytes[at + 3]} << 24);
}

std::expected<ExternalSection, Diagnostic> read_section(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // Tests the whole 40-byte header at once, so the ten field reads below cannot fail and are
    // dereferenced directly.
    if (offset > bytes.size() || bytes.size() - offset < 40) return fail("truncated external section header");
    std::uint32_t fields[10];
    for (int i = 0; i < 10; ++i) fields[i] = *u32_at(bytes, offset + 4 * static_cast<std::uint64_t>(i));
    // The order of the fields in the file must match the member order of ExternalSection, since
    // they are passed by position.
    return ExternalSection{fields[0], fields[1], fields[2], fields[3], fields[4],
                           fields[5], fields[6], fields[7], fields[8], fields[9]};
}

std::expected<std::span<const std::uint8_t>, Diagnostic> section_bytes(std::span<const std::uint8_t> bytes,
                                                                       const ExternalSection& section) {
    // A NOBITS section has a size but no bytes in the file, so its offset and size must not be
    // tested against the file.
    if (section.type == kShtNobits) return std::span<const std::uint8_t>{};
    // Added in 64 bits, because two 32-bit fields near their maximum would wrap to a small end and
    // pass the test.
    const std::uint64_t end = std::uint64_t{section.offset} + section.size;
    if (end > bytes.size()) return fail("external section is truncated");
    return bytes.subspan(section.offset, section.size);
}

std::expected<void, Diagnostic> validate_alignment(std::uint32_t alignment) {
    // A power of two has one bit set, so clearing its lowest bit leaves zero: 16 & 15 is 0, while
    // 12 & 11 is 8 and is refused. Zero is refused separately because it would pass the bit test.
    if (alignment == 0 || alignment > 4096 || (alignment & (alignment - 1)) != 0) {
        return fail("external section alignment is unsupported");
    }
    return {};
}

// Requires a terminator inside the table, unlike the COFF reader. In a table holding 00 61 00,
// offset 1 gives "a" and offset 0 an empty name, while offset 3 is accepted by the first test but
// refused as unterminated.
std::expected<std::string, Diagnostic> string_at(std::span<const std::uint8_t> table, std::uint64_t offset) {
    if (offset > table.size()) return fail("external string-table offset is invalid");
    std::size_t end = static_cast<std::size_t>(offset);
    while (end < table.size() && table[end] != 0) ++end;
    if (end == table.size()) return fail("external string table entry is unterminated");
    std::string text(reinterpret_cast<const char*>(table.data()) + offset, end - static_cast<std::size_t>(offset));
    if (!quarn_support::is_valid_utf8(text)) return fail("external ELF name is not UTF-8");
    return text;
}

// The stages run in the order their lookups need. Names are resolved for the whole section table
// first, because the mapping, the messages and the relocation pass use them by section index.
std::expected<ObjectImage, Diagnostic> parse_external_i386_object(std::span<const std::uint8_t> bytes) {
    // 1. File header.
    if (bytes.size() < kMinObjectBytes || bytes.size() > kMaxObjectBytes) {
        return fail("external ELF object size is outside the supported bound");
    }
    const auto h16 = [&bytes](std::uint64_t at) { return *u16_at(bytes, at); };
    const auto h32 = [&bytes](std::uint64_t at) { return *u32_at(bytes, at); };
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    bool canonical = std::equal(std::begin(ident), std::end(ident), bytes.begin());
    // Requires a relocatable file for machine 3 with the standard sizes: a 52-byte file header and
    // 40-byte section headers. The table arithmetic below relies on the latter.
    canonical = canonical && h16(16) == 1 && h16(18) == 3 && h32(20) == 1 && h16(40) == 52 && h16(46) == 40;
    if (!canonical) return fail("external object is not canonical ELF32/i386 ET_REL");
    if (h32(28) != 0 || h16(42) != 0 || h16(44) != 0) {
        return fail("external relocatable object must not contain program headers");
    }
    const std::uint32_t shoff = h32(32);
    const std::uint16_t shnum = h16(48);
    const std::uint16_t shstrndx = h16(50);
    // The name-table index is tested here because it is used to index the section vector right
    // after the headers are read.
    if (shnum < 1 || shnum > 256 || shstrndx >= shnum) return fail("external ELF section count or shstr index is invalid");
    // Computed in 64 bits, so a table offset near the 32-bit limit cannot wrap and appear to end
    // inside the file.
    const std::uint64_t table_end = std::uint64_t{shoff} + 40 * std::uint64_t{shnum};
    if (table_end > bytes.size()) return fail("external ELF section table is truncated");

    // 2. Section headers.
    std::vector<ExternalSection> sections;
    sections.reserve(shnum);
    for (std::uint32_t i = 0; i < shnum; ++i) {
        auto section = read_section(bytes, std::uint64_t{shoff} + 40 * std::uint64_t{i});
        if (!section) return std::unexpected(section.error());
        sections.push_back(*section);
    }

    // 3. Section names.
    const ExternalSection& shstr = sections[shstrndx];
    if (shstr.type != kShtStrtab) return fail("external shstr index is not a string table");
    if (std::uint64_t{shstr.offset} + shstr.size > bytes.size()) return fail("external shstr table is truncated");
    const auto shstr_bytes = bytes.subspan(shstr.offset, shstr.size);
    std::vector<std::string> names;
    names.reserve(shnum);
    for (const auto& section : sections) {
        // Runs for each section, the null one at index 0 included, so one bad name offset ends the
        // read even when the section would be ignored.
        auto name = string_at(shstr_bytes, section.name);
        if (!name) return std::unexpected(name.error());
        if (name->starts_with(".quarn.")) return fail("Quarn metadata object must pass the canonical Quarn parser");
        names.push_back(std::move(*name));
    }

    // 4. Section mapping.
    ObjectImage image = ObjectImage::empty();
    // Holds just the sections that were mapped. Absence from it is how the later passes recognise
    // a symbol or relocation aimed at an unsupported section.
    std::map<std::uint32_t, ObjectSection> kind_of_index;
    std::map<ObjectSection, bool> seen;
    for (std::uint32_t i = 0; i < shnum; ++i) {
        const ExternalSection& section = sections[i];
        const auto kind = mapped_kind(names[i]);
        if (!kind) {
            // An allocatable section takes part in the running program, so dropping it would
            // change the result. Others, such as symbol tables and comments, are skipped here.
            if ((section.flags & kShfAlloc) != 0) {
                return fail(with_name("unsupported allocatable external section '", names[i], "'"));
            }
            continue;
        }
        // Applied to mapped sections alone; the null section, for example, has alignment 0 and
        // would fail.
        if (auto aligned = validate_alignment(section.alignment); !aligned) return std::unexpected(aligned.error());
        // Tested before any copy is made, and the limit also holds for NOBITS sections, whose size
        // the file length does not restrain.
        if (section.size > kMaxSectionBytes) return fail("external section exceeds supported bound");
        ObjectSectionData data;
        data.alignment = section.alignment;
        // The storage follows the section type and not the name, so a .data section marked NOBITS
        // becomes Uninitialized. Relocations against it are then refused.
        if (section.type == kShtProgbits) {
            auto contents = section_bytes(bytes, section);
            if (!contents) return std::unexpected(contents.error());
            data.payload = FileBytes{std::vector<std::uint8_t>(contents->begin(), contents->end())};
        } else if (section.type == kShtNobits) {
            data.payload = Uninitialized{section.size};
        } else {
            return fail(with_name("external section '", names[i], "' has unsupported type ") +
                        std::to_string(section.type));
        }
        // A second section of one name would make the earlier one's symbols and relocations
        // refer to the later data.
        if (seen[*kind]) return fail(with_name("duplicate external section '", names[i], "'"));
        seen[*kind] = true;
        // Empty sections are recorded too, so symbols defined in them still find a kind.
        image.sections[*kind] = std::move(data);
        kind_of_index[i] = *kind;
    }

    // 5. Symbol table.
    std::optional<std::uint32_t> symtab_index;
    // Stops at the first symbol table. A relocation section linked to another one is refused
    // later, since its symbol numbers would mean something else.
    for (std::uint32_t i = 0; i < shnum && !symtab_index; ++i) {
        if (sections[i].type == kShtSymtab) symtab_index = i;
    }
    if (!symtab_index) return fail("external object has no symbol table");
    const ExternalSection& symtab = sections[*symtab_index];
    // The multiple-of-16 rule lets the loop below read whole records with no partial one at the
    // end.
    if (symtab.entry_size != 16 || symtab.size % 16 != 0) return fail("external symbol table has invalid entry size");
    if (symtab.link >= shnum) return fail("external symbol table string-table index is invalid");
    if (sections[symtab.link].type != kShtStrtab) return fail("external symbol table link is not a string table");
    auto symbol_bytes = section_bytes(bytes, symtab);
    if (!symbol_bytes) return std::unexpected(symbol_bytes.error());
    auto string_bytes = section_bytes(bytes, sections[symtab.link]);
    if (!string_bytes) return std::unexpected(string_bytes.error());
    if (symbol_bytes->size() > kMaxSymbolTableBytes) return fail("external symbol count exceeds supported bound");

    // 6. Symbols.
    const std::size_t symbol_count = symbol_bytes->size() / 16;
    // Indexed by ELF symbol number. An empty entry marks a symbol that was not kept, and a
    // relocation using it is refused.
    std::vector<std::optional<SymbolId>> id_of(symbol_count);
    // Starts at 1 because entry 0 is the reserved null symbol. Its id stays empty, so a relocation
    // against symbol 0 is refused.
    for (std::size_t index = 1; index < symbol_count; ++index) {
        const std::uint64_t at = 16 * std::uint64_t{index};
        const std::uint32_t st_name = *u32_at(*symbol_bytes, at);
        const std::uint32_t st_value = *u32_at(*symbol_bytes, at + 4);
        const std::uint32_t st_size = *u32_at(*symbol_bytes, at + 8);
        const std::uint8_t st_info = (*symbol_bytes)[static_cast<std::size_t>(at + 12)];
        const std::uint16_t st_shndx = *u16_at(*symbol_bytes, at + 14);
        auto name = string_at(*string_bytes, st_name);
        if (!name) return std::unexpected(name.error());
        // The info byte packs two values: 0x12 splits into binding 1 (global) and type 2
        // (function).
        const std::uint8_t binding = st_info >> 4;
        const std::uint8_t type = st_info & 0xF;
        // Local file-name symbols define nothing that can be linked. They are dropped before the
        // type test below, which would refuse type 4.
        if (binding == 0 && type == 4) continue;
        // Values from 0x20 up have a binding of 2 or more, so past this line a symbol is either
        // local (0) or global (1).
        if (st_info >= 0x20) return fail("weak or processor-specific external symbols are unsupported");
        SymbolDefinition definition = Undefined{};
        if (st_shndx != 0) {
            // Reserved section numbers, such as the one for absolute values, are not in the map
            // either and take the same path as an unmapped section.
            const auto found = kind_of_index.find(st_shndx);
            if (found == kind_of_index.end()) {
                if (binding == 1) {
                    return fail(with_name("global external symbol '", *name, "' is defined in an unsupported section"));
                }
                // A local symbol here cannot be seen by other objects, so it is dropped; debug
                // sections commonly have one. If a relocation of a mapped section does use it, the
                // empty id makes that relocation fail.
                continue;
            }
            definition = Defined{found->second, st_value};
        }
        if (type > 3) return fail("unsupported external ELF symbol type");
        // Section symbols usually carry no name and are referred to by id, so they alone may be
        // empty.
        if (type != 3 && name->empty()) return fail("external non-section symbol has no name");
        ObjectSymbol symbol;
        symbol.name = std::move(*name);
        symbol.definition = definition;
        symbol.size = st_size;
        symbol.binding = binding == 1 ? SymbolBinding::Global : SymbolBinding::Local;
        // Type 2 and the untyped 0 both start as Function; the step below corrects untyped labels
        // defined in sections without code. An undefined untyped symbol remains a Function.
        symbol.kind = type == 1 ? SymbolKind::Object : type == 3 ? SymbolKind::Section : SymbolKind::Function;
        // An untyped label (an assembler's plain `table:`) is code only where code can run.
        if (type == 0 && st_shndx != 0 && (sections[st_shndx].flags & kShfExecinstr) == 0) {
            symbol.kind = SymbolKind::Object;
        }
        // The id is the position the symbol is about to take, so it must be read before the push.
        id_of[index] = static_cast<SymbolId>(image.symbols.size());
        image.symbols.push_back(std::move(symbol));
    }

    // 7. Relocations.
    for (std::uint32_t i = 0; i < shnum; ++i) {
        const ExternalSection& rel = sections[i];
        if (rel.type != kShtRel) continue;
        // Guarantees whole 8-byte entries, so the two reads in the loop cannot run past the end.
        if (rel.entry_size != 8 || rel.size % 8 != 0) return fail("external REL section has invalid entry size");
        // The info field of a REL section is the index of the section its entries patch.
        const auto target = kind_of_index.find(rel.info);
        if (target == kind_of_index.end()) {
            // Relocations of sections that are never loaded (debug information, comments, notes)
            // change nothing the linker places.
            if (rel.info < shnum && (sections[rel.info].flags & kShfAlloc) == 0) continue;
            return fail(unsupported_relocation_target(rel.info, names));
        }
        // Symbol numbers are looked up in id_of, which was built from that one table; another link
        // would bind them to unrelated symbols.
        if (rel.link != *symtab_index) return fail("external relocation does not link to the canonical symbol table");
        auto entries = section_bytes(bytes, rel);
        if (!entries) return std::unexpected(entries.error());
        for (std::size_t at = 0; at < entries->size(); at += 8) {
            if (image.relocations.size() >= kMaxRelocations) return fail("external relocation count exceeds supported bound");
            const std::uint32_t r_offset = *u32_at(*entries, at);
            const std::uint32_t r_info = *u32_at(*entries, at + 4);
            // The upper 24 bits are the symbol number and the low byte the type: 0x501 means
            // symbol 5, type 1.
            const std::uint32_t symbol_index = r_info >> 8;
            if (symbol_index >= id_of.size() || !id_of[symbol_index]) {
                return fail("external relocation references an unsupported symbol");
            }
            const std::uint32_t type = r_info & 0xFF;
            if (type != 1 && type != 2) return fail("unsupported external i386 relocation type " + std::to_string(type));
            const auto data = image.sections.find(target->second);
            if (data == image.sections.end()) return fail("external relocation target section is missing");
            const auto* file = std::get_if<FileBytes>(&data->second.payload);
            // The addend is stored in the section's bytes, and uninitialized data has none to
            // read.
            if (file == nullptr) return fail("external relocation cannot target NOBITS");
            // Keeps the end of the 4-byte field within 32 bits; the next test then compares that
            // end with the section's real size.
            if (r_offset > std::numeric_limits<std::uint32_t>::max() - 4) return fail("external relocation range overflow");
            if (std::uint64_t{r_offset} + 4 > file->bytes.size()) return fail("external relocation exceeds target section");
            // REL entries have no addend field, so it is the signed value at the site: FC FF FF FF
            // gives -4, as is usual for a call. It is already relative to the start of the field
            // and needs no adjustment, unlike in COFF.
            const auto addend = static_cast<std::int32_t>(*u32_at(file->bytes, r_offset));
            // The symbol is bound by id and not by name, so local symbols with equal or empty
            // names remain distinct. The site's bytes stay in the image unchanged, and the addend
            // in the relocation is a copy of them.
            image.relocations.push_back(ObjectRelocation{target->second, r_offset,
                                                         type == 1 ? RelocationKind::Abs32 : RelocationKind::Pc32,
                                                         *id_of[symbol_index], addend});
        }
    }
    return image;
}

}  // namespace quarn_native::external_elf
