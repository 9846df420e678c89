/*
 * Turns the bytes of an i686 ELF relocatable object into an ObjectImage, or stops at the first
 * broken rule with a Diagnostic. parse_relocatable drives the work in stages: ELF header, section
 * headers, names, file ranges, core sections, symbols, metadata, relocations, and last the shape
 * of the whole image. Later stages lean on what earlier ones proved, so the unchecked readers
 * u16_at and u32_at run only on spans whose length is already settled. The order also decides
 * which fault is reported when a file has several. The map from file section index to
 * ObjectSection, filled with the core sections, is what ties symbols and relocations to their
 * sections.
 */
#include "quarn_object/elf32/reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include "quarn_object/elf32/metadata.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_native::object {
namespace {

using quarn_support::concat;

// The result converts to any std::expected whose error is a Diagnostic, so one helper serves
// functions with different value types.
std::unexpected<Diagnostic> fail(DiagnosticCategory category, std::string message) {
    return std::unexpected(Diagnostic::make(category, message));
}
// InvalidObject is the default; the machine check and the relocation stage pass their own
// category.
std::unexpected<Diagnostic> fail(std::string message) {
    return fail(DiagnosticCategory::InvalidObject, std::move(message));
}
// A failure of a shared check, reported as a fault of the object.
std::unexpected<Diagnostic> as_invalid_object(Diagnostic diagnostic) {
    // Only the category changes, so the message still says which shared rule was broken.
    diagnostic.category = DiagnosticCategory::InvalidObject;
    return std::unexpected(std::move(diagnostic));
}

// The empty name admits section zero, which validate_allowed_sections also visits;
// parse_relocatable has by then refused an empty name on any other section. Keep the count in step
// with the list: a size left too large compiles and fills the rest with empty names.
constexpr std::array<std::string_view, 17> kAllowedSections = {
    "",           ".text",         ".rodata",         ".data",        ".bss",      ".quarn.interrupts",
    ".quarn.entry", ".quarn.tasks", ".quarn.profile", ".quarn.generics", ".quarn.drop", ".rel.text",
    ".rel.rodata", ".rel.data",    ".symtab",         ".strtab",      ".shstrtab"};

// The largest offset whose end, offset + 4, still fits in 32 bits: 4294967291 + 4 = 4294967295.
constexpr std::uint32_t kLastRelocationOffset = UINT32_MAX - 4;

// The file is at least `offset` + 2 bytes long (checked by the caller).
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Little-endian, low byte first: the bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}
// Unchecked like u16_at; the caller must have proved that `offset` + 4 bytes exist.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The top byte is widened to unsigned before the shift, because 0x80 or more moved up by 24
    // would reach the sign bit of an int.
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

bool valid_alignment(std::uint32_t alignment) {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8.
    // Zero needs its own test, since 0 & (0 - 1) is also 0 and would pass.
    return alignment != 0 && alignment <= kMaxSectionAlignment && (alignment & (alignment - 1)) == 0;
}

// The ten words fill SectionHeader by position, so its members must stay in file order; swapping
// two of them would still compile and mix up the fields.
SectionHeader header_at(std::span<const std::uint8_t> table, std::size_t index) {
    const std::size_t at = index * kSectionHeaderBytes;
    return SectionHeader{u32_at(table, at),      u32_at(table, at + 4),  u32_at(table, at + 8),
                         u32_at(table, at + 12), u32_at(table, at + 16), u32_at(table, at + 20),
                         u32_at(table, at + 24), u32_at(table, at + 28), u32_at(table, at + 32),
                         u32_at(table, at + 36)};
}

// The result views the argument's own characters, and substr throws if the name is shorter than 4.
std::string_view rel_target_name(std::string_view rel) { return rel.substr(4); }  // ".rel.text" -> ".text"

}  // namespace

std::expected<std::uint32_t, Diagnostic> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Comparing the bytes left avoids computing `offset` + 4, which could wrap. The first test
    // keeps the subtraction from going below zero. With 10 bytes, offset 6 leaves 4 and passes,
    // offset 7 leaves 3 and fails.
    if (offset > bytes.size() || bytes.size() - offset < 4) return fail("object u32 read is out of bounds");
    return u32_at(bytes, offset);
}

// Returns the start and the end of the range, not its size.
std::expected<std::pair<std::uint32_t, std::uint32_t>, Diagnostic> checked_range(std::size_t file_length,
                                                                                  std::uint32_t offset,
                                                                                  std::uint32_t size) {
    // Added in 64 bits so the sum cannot wrap: 0xFFFFFFF0 + 0x20 is 0x100000010 and fails as
    // overflow, where a 32-bit sum would be 0x10 and look in bounds.
    const std::uint64_t end = std::uint64_t{offset} + size;
    if (end > UINT32_MAX) return fail("section-header table overflow");
    if (end > file_length) return fail("section-header table exceeds object bounds");
    return std::pair{offset, static_cast<std::uint32_t>(end)};
}

// The returned span borrows from `file`, so it must not outlive it. An empty section still needs
// an offset no greater than the file length, and this is where that is checked, because
// validate_file_ranges skips empty sections.
std::expected<std::span<const std::uint8_t>, Diagnostic> section_file_bytes(std::span<const std::uint8_t> file,
                                                                            const SectionHeader& header,
                                                                            std::string_view label) {
    if (header.sh_type == kShtNobits) return fail(concat(label, " has no file bytes"));
    const std::uint64_t end = std::uint64_t{header.sh_offset} + header.sh_size;
    if (end > UINT32_MAX) return fail(concat(label, " overflow"));
    if (end > file.size()) return fail(concat(label, " exceeds object bounds"));
    return file.subspan(header.sh_offset, header.sh_size);
}

std::expected<void, Diagnostic> validate_string_table(std::span<const std::uint8_t> bytes, std::string_view label) {
    // The leading zero makes offset 0 the empty string, and the final zero ends every string that
    // starts inside the table. A table of one zero byte passes.
    if (bytes.empty() || bytes.front() != 0 || bytes.back() != 0) return fail(concat(label, " is not NUL bounded"));
    return {};
}

// The offset may point into the middle of a longer entry: the start of ".text" inside ".rel.text"
// reads as ".text". The result is a view into `table`, so callers that keep a name copy it.
std::expected<std::string_view, Diagnostic> read_string(std::span<const std::uint8_t> table, std::uint32_t offset,
                                                        std::string_view label) {
    // An offset equal to the table size gets past this test, but the remainder is then empty, no
    // zero is found, and it fails as unterminated.
    if (offset > table.size()) return fail(concat(label, " offset is out of bounds"));
    const auto rest = table.subspan(offset);
    const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (zero == rest.end()) return fail(concat(label, " is not NUL terminated"));
    const std::string_view text(reinterpret_cast<const char*>(rest.data()),
                                static_cast<std::size_t>(zero - rest.begin()));
    if (!quarn_support::is_valid_utf8(text)) return fail(concat(label, " is not UTF-8"));
    return text;
}

std::expected<void, Diagnostic> validate_allowed_sections(std::span<const ParsedSection> sections) {
    for (const ParsedSection& section : sections) {
        if (std::find(kAllowedSections.begin(), kAllowedSections.end(), section.name) == kAllowedSections.end()) {
            return fail(concat("unsupported object section '", quarn_support::quoted_text(section.name), "'"));
        }
        // Section zero is covered as well, so its address must also be zero.
        if (section.header.sh_addr != 0) {
            return fail(concat("ET_REL section '", quarn_support::quoted_text(section.name),
                               "' has a nonzero address"));
        }
    }
    return {};
}

// Shared by .strtab and .shstrtab. Offset and size are not looked at here; section_file_bytes
// checks them when the contents are taken.
std::expected<void, Diagnostic> validate_string_section_header(const SectionHeader& h, std::string_view label) {
    if (h.sh_type != kShtStrtab || h.sh_flags != 0 || h.sh_addr != 0 || h.sh_link != 0 || h.sh_info != 0 ||
        h.sh_addralign != 1 || h.sh_entsize != 0) {
        return fail(concat("invalid ", label, " section contract"));
    }
    return {};
}

// Gaps between ranges are accepted; only shared bytes are refused. That the header table ends
// within the file is not tested here, so checked_range must have run first.
std::expected<void, Diagnostic> validate_file_ranges(std::size_t file_length, std::span<const ParsedSection> sections,
                                                     std::uint32_t e_shoff, std::uint32_t table_size) {
    struct Range {
        std::uint64_t start;
        std::uint64_t end;
        // Views a literal or a name held in `sections`, so the parsed sections must stay in place
        // while the list is in use.
        std::string_view label;
    };
    std::vector<Range> ranges = {{0, kElfHeaderBytes, "ELF header"}};
    const std::uint64_t table_end = std::uint64_t{e_shoff} + table_size;
    if (table_end > UINT32_MAX) return fail("section-header table end overflow");
    ranges.push_back({e_shoff, table_end, "section-header table"});
    for (std::size_t i = 1; i < sections.size(); ++i) {
        const SectionHeader& h = sections[i].header;
        // Such a section owns no file bytes. Without the skip, an empty section whose offset falls
        // inside another range, such as 60 to 60 within 52 to 100, would be reported as an
        // overlap.
        if (h.sh_type == kShtNobits || h.sh_size == 0) continue;
        const std::uint64_t end = std::uint64_t{h.sh_offset} + h.sh_size;
        if (end > UINT32_MAX) return fail(concat(sections[i].name, " overflow"));
        if (end > file_length) return fail(concat(sections[i].name, " exceeds object bounds"));
        ranges.push_back({h.sh_offset, end, sections[i].name});
    }
    // Ordering by start is what lets the next loop look only at neighbours. Equal ranges keep
    // their insertion order, so the message names them in a fixed order.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return std::tie(a.start, a.end) < std::tie(b.start, b.end);
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        // Ends are exclusive, so touching is fine: 52 to 100 followed by 100 to 140 passes,
        // followed by 96 to 140 fails. If any two sorted ranges overlap, some neighbouring pair
        // does too, so this finds every case.
        if (ranges[i].start < ranges[i - 1].end) {
            return fail(concat("file ranges '", ranges[i - 1].label, "' and '", ranges[i].label, "' overlap"));
        }
    }
    return {};
}

std::expected<void, Diagnostic> validate_core_section(const SectionHeader& h, ObjectSection section) {
    // Indexed by the ObjectSection value, so it must follow the enum's order. The bits are write
    // 1, allocate 2 and execute 4: .text is 2 + 4, .rodata is 2, .data and .bss are 1 + 2.
    static constexpr std::array<std::uint32_t, 4> flags = {6, 2, 3, 3};
    const std::string_view name = section_name(section);
    const std::uint32_t type = section == ObjectSection::Bss ? kShtNobits : kShtProgbits;
    if (h.sh_type != type || h.sh_flags != flags[static_cast<std::size_t>(section)] || h.sh_link != 0 ||
        h.sh_info != 0 || h.sh_entsize != 0) {
        return fail(concat("invalid ", name, " section contract"));
    }
    // Must come before the offset test below, which divides by the alignment and needs it to be
    // nonzero.
    if (!valid_alignment(h.sh_addralign)) {
        return fail(concat("invalid section alignment ", h.sh_addralign, "; expected power of two through ",
                           kMaxSectionAlignment));
    }
    // Applies to .bss too, although its size takes no room in the file.
    if (h.sh_size > kMaxSectionBytes) return fail(concat(name, " exceeds section size bound"));
    if (section != ObjectSection::Bss && h.sh_offset % h.sh_addralign != 0) {
        return fail(concat(name, " file offset is misaligned"));
    }
    return {};
}

// The symbol table's sh_info is left to parse_symbols, which needs the entry count to judge it.
std::expected<void, Diagnostic> validate_table_headers(const SectionHeader& symtab, const SectionHeader& strtab,
                                                       std::size_t strtab_index) {
    if (symtab.sh_type != kShtSymtab || symtab.sh_link != strtab_index || symtab.sh_addralign != 4 ||
        symtab.sh_entsize != kSymbolEntryBytes || symtab.sh_size % kSymbolEntryBytes != 0 || symtab.sh_addr != 0 ||
        symtab.sh_flags != 0) {
        return fail("invalid .symtab section contract");
    }
    if (auto checked = validate_string_section_header(strtab, ".strtab"); !checked) return checked;
    return {};
}

// The null entry is dropped, so the symbol at file index i lands at position i - 1 of the result;
// the relocation stage subtracts the same one. `sections` must already hold the core sections, as
// validate_symbol judges each symbol against them.
std::expected<std::vector<ObjectSymbol>, Diagnostic> parse_symbols(
    std::span<const std::uint8_t> symtab, std::span<const std::uint8_t> strtab, std::uint32_t first_global,
    const std::map<std::size_t, ObjectSection>& section_indices,
    const std::map<ObjectSection, ObjectSectionData>& sections) {
    if (symtab.size() < kSymbolEntryBytes || symtab.size() % kSymbolEntryBytes != 0) {
        return fail("symbol table has invalid length");
    }
    if (symtab.size() > kMaxSymbolTableBytes) return fail("symbol count exceeds bound");
    const std::size_t entries = symtab.size() / kSymbolEntryBytes;
    // `first_global` is the index of the first global entry. With 5 entries and a value of 3,
    // entries 1 and 2 are local, 3 and 4 global. It cannot be 0, because the null entry counts as
    // local; a value equal to the entry count means there are no globals.
    if (first_global == 0 || first_global > entries) return fail("symbol table sh_info is out of bounds");
    if (std::any_of(symtab.begin(), symtab.begin() + kSymbolEntryBytes, [](std::uint8_t b) { return b != 0; })) {
        return fail("ELF null symbol is not zeroed");
    }
    std::vector<ObjectSymbol> symbols;
    symbols.reserve(entries - 1);
    // Names may share string-table bytes; their copies together stay within the table's size, so
    // a small file cannot make the reader hold many copies of one long name.
    std::size_t name_bytes = 0;
    for (std::size_t i = 1; i < entries; ++i) {
        const std::size_t at = i * kSymbolEntryBytes;
        const auto name = read_string(strtab, u32_at(symtab, at), "symbol name");
        if (!name) return std::unexpected(name.error());
        name_bytes += name->size();
        // A 10-byte table holding one 8-byte name allows one symbol with that name; a second
        // brings the total to 16 and fails.
        if (name_bytes > strtab.size()) return fail("symbol names exceed .strtab size");
        const std::uint32_t value = u32_at(symtab, at + 4);
        const std::uint32_t size = u32_at(symtab, at + 8);
        const std::uint8_t info = symtab[at + 12];
        const std::uint8_t other = symtab[at + 13];
        const std::uint16_t shndx = u16_at(symtab, at + 14);
        if (other != 0) return fail("unsupported non-default symbol visibility");
        // The high four bits are the binding and the low four the type, so 31 is the largest value
        // with binding 0 or 1. For example, 18 gives binding 1, global, and type 2, function.
        if (info > 31) return fail(concat("unsupported symbol binding ", unsigned{info} / 16));
        const unsigned type = info % 16;
        if (type < 1 || type > 3) return fail(concat("unsupported symbol type ", type));
        const bool global = info / 16 == 1;
        // Fails both for a global before `first_global` and for a local at or after it.
        if ((i < first_global) == global) return fail("symbol bindings disagree with symtab sh_info");
        SymbolDefinition definition = Undefined{};
        if (shndx != 0) {
            // The map holds only the four core sections, so a symbol in a metadata or table
            // section is refused, and so are the reserved indices for absolute and common symbols.
            const auto found = section_indices.find(shndx);
            if (found == section_indices.end()) return fail("symbol references unsupported section index");
            definition = Defined{found->second, value};
        } else if (value != 0) {
            return fail("undefined symbol has a nonzero value");
        }
        const SymbolKind kind = type == 1 ? SymbolKind::Object : type == 2 ? SymbolKind::Function : SymbolKind::Section;
        ObjectSymbol symbol{std::string(*name), definition, size, global ? SymbolBinding::Global : SymbolBinding::Local,
                            kind};
        if (auto valid = validate_symbol(symbol, sections); !valid) return as_invalid_object(valid.error());
        symbols.push_back(std::move(symbol));
    }
    return symbols;
}

// The image owns copies of its contents, so `bytes` may be released afterwards. Metadata sections
// are checked but not stored in the image.
std::expected<ObjectImage, Diagnostic> parse_relocatable(std::span<const std::uint8_t> bytes) {
    // 1-9. The ELF header.
    if (bytes.size() > kMaxObjectBytes) {
        return fail(concat("object length ", bytes.size(), " exceeds bound ", kMaxObjectBytes));
    }
    // From here on the fixed header offsets below can be read without further checks; the last one
    // is the 16-bit value at 50.
    if (bytes.size() < kElfHeaderBytes) return fail("truncated ELF header");
    if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return fail("bad ELF magic");
    if (bytes[4] != 1 || bytes[5] != 1 || bytes[6] != 1) {
        return fail("object is not ELFCLASS32 little-endian EV_CURRENT");
    }
    if (u16_at(bytes, 16) != 1) return fail("ELF object is not ET_REL");
    // A foreign machine gets its own category, so a caller can tell it from a malformed object.
    if (const std::uint16_t machine = u16_at(bytes, 18); machine != 3) {
        return fail(DiagnosticCategory::UnsupportedMachine,
                    concat("unsupported ELF machine ", machine, "; expected EM_386"));
    }
    // Requires version 1, no entry point, no program headers and a header size of 52.
    if (u32_at(bytes, 20) != 1 || u32_at(bytes, 24) != 0 || u32_at(bytes, 28) != 0 || u16_at(bytes, 40) != 52 ||
        u16_at(bytes, 42) != 0 || u16_at(bytes, 44) != 0) {
        return fail("unsupported ELF relocatable header contract");
    }
    const std::uint16_t shnum = u16_at(bytes, 48);
    if (u16_at(bytes, 46) != kSectionHeaderBytes || shnum < kMinSectionHeaders || shnum > kMaxSectionHeaders) {
        return fail("unsupported ELF section-header shape");
    }
    const std::uint16_t shstrndx = u16_at(bytes, 50);
    if (shstrndx == 0 || shstrndx >= shnum) return fail("invalid section-name table index");

    // 10-11. The section headers.
    const std::uint32_t e_shoff = u32_at(bytes, 32);
    const std::uint32_t table_size = std::uint32_t{shnum} * kSectionHeaderBytes;
    // Proves that the whole table lies in the file, which makes each header_at call below stay in
    // bounds.
    const auto table_range = checked_range(bytes.size(), e_shoff, table_size);
    if (!table_range) return std::unexpected(table_range.error());
    const auto table = bytes.subspan(e_shoff, table_size);
    std::vector<ParsedSection> sections(shnum);
    for (std::size_t i = 0; i < shnum; ++i) sections[i].header = header_at(table, i);
    if (sections[0].header.sh_type != kShtNull) return fail("section zero is not SHT_NULL");

    // 12-13. Section names, each used once.
    const SectionHeader& names_header = sections[shstrndx].header;
    // Only the type is tested at this point; the full contract waits until the names have been
    // read and this section is known to be .shstrtab.
    if (names_header.sh_type != kShtStrtab) return fail("section-name table is not SHT_STRTAB");
    const auto names = section_file_bytes(bytes, names_header, ".shstrtab");
    if (!names) return std::unexpected(names.error());
    if (auto checked = validate_string_table(*names, ".shstrtab"); !checked) return std::unexpected(checked.error());
    // std::less<> lets find_section look up a string_view without building a std::string.
    std::map<std::string, std::size_t, std::less<>> index_of;
    for (std::size_t i = 0; i < shnum; ++i) {
        const auto name = read_string(*names, sections[i].header.sh_name, "section name");
        if (!name) return std::unexpected(name.error());
        sections[i].name = std::string(*name);
        // Section zero stays out of the index, so no lookup by name can return it.
        if (i == 0) continue;
        if (name->empty()) return fail("non-null section has an empty name");
        if (!index_of.emplace(sections[i].name, i).second) {
            return fail(concat("duplicate section '", quarn_support::quoted_text(*name), "'"));
        }
    }

    // 14-16. Allowed names, the name table's contract, and no overlapping file ranges.
    if (auto checked = validate_allowed_sections(sections); !checked) return std::unexpected(checked.error());
    if (sections[shstrndx].name != ".shstrtab") return fail("ELF e_shstrndx does not reference .shstrtab");
    if (auto checked = validate_string_section_header(names_header, ".shstrtab"); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = validate_file_ranges(bytes.size(), sections, e_shoff, table_size); !checked) {
        return std::unexpected(checked.error());
    }
    const auto find_section = [&](std::string_view name) -> std::optional<std::size_t> {
        const auto found = index_of.find(name);
        if (found == index_of.end()) return std::nullopt;
        return found->second;
    };

    // 17. The four core sections.
    ObjectImage image;
    std::map<std::size_t, ObjectSection> section_indices;
    // Runs before the symbol stage, which needs both the section contents and `section_indices`.
    for (const ObjectSection section : kObjectSections) {
        const auto index = find_section(section_name(section));
        if (!index) return fail(concat("missing required section ", section_name(section)));
        const SectionHeader& h = sections[*index].header;
        if (auto checked = validate_core_section(h, section); !checked) return std::unexpected(checked.error());
        if (section == ObjectSection::Bss) {
            image.sections.emplace(section, ObjectSectionData{Uninitialized{h.sh_size}, h.sh_addralign});
        } else {
            const auto contents = section_file_bytes(bytes, h, section_name(section));
            if (!contents) return std::unexpected(contents.error());
            image.sections.emplace(section, ObjectSectionData{FileBytes{{contents->begin(), contents->end()}},
                                                              h.sh_addralign});
        }
        // The index comes from the file itself, so the core sections need not stand at positions 1
        // to 4.
        section_indices.emplace(*index, section);
    }

    // 18-21. Symbol and string tables, and the symbols in file order.
    const auto symtab_index = find_section(".symtab");
    if (!symtab_index) return fail("missing .symtab");
    const auto strtab_index = find_section(".strtab");
    if (!strtab_index) return fail("missing .strtab");
    const SectionHeader& symtab_header = sections[*symtab_index].header;
    if (auto checked = validate_table_headers(symtab_header, sections[*strtab_index].header, *strtab_index);
        !checked) {
        return std::unexpected(checked.error());
    }
    const auto strtab = section_file_bytes(bytes, sections[*strtab_index].header, ".strtab");
    if (!strtab) return std::unexpected(strtab.error());
    if (auto checked = validate_string_table(*strtab, ".strtab"); !checked) return std::unexpected(checked.error());
    const auto symtab = section_file_bytes(bytes, symtab_header, ".symtab");
    if (!symtab) return std::unexpected(symtab.error());
    auto symbols = parse_symbols(*symtab, *strtab, symtab_header.sh_info, section_indices, image.sections);
    if (!symbols) return std::unexpected(symbols.error());
    image.symbols = std::move(*symbols);

    // 22. Metadata sections, each rendered again from the symbols and compared.
    for (const MetadataKind kind : kMetadataKinds) {
        const std::string_view name = metadata_section_name(kind);
        const auto index = find_section(name);
        if (!index) {
            if (kind == MetadataKind::Interrupts) return fail("missing .quarn.interrupts");
            continue;
        }
        const SectionHeader& h = sections[*index].header;
        if (h.sh_type != kShtProgbits || h.sh_flags != 0 || h.sh_link != 0 || h.sh_info != 0 ||
            h.sh_addralign != 1 || h.sh_entsize != 0) {
            return fail(concat("invalid ", name, " section contract"));
        }
        const auto content = section_file_bytes(bytes, h, name);
        if (!content) return std::unexpected(content.error());
        if (auto checked = validate_metadata(kind, *content, image.symbols); !checked) {
            return std::unexpected(checked.error());
        }
    }

    // 23. Relocation sections; each addend is the 32-bit value at its offset.
    for (const std::string_view rel_name : {".rel.text", ".rel.rodata", ".rel.data"}) {
        const auto index = find_section(rel_name);
        if (!index) continue;
        const SectionHeader& h = sections[*index].header;
        const auto contract = [&] {
            return fail(DiagnosticCategory::InvalidRelocation, concat("invalid ", rel_name, " section contract"));
        };
        if (h.sh_type != kShtRel || h.sh_link != *symtab_index) return contract();
        const auto target_index = find_section(rel_target_name(rel_name));
        if (!target_index) return fail("missing relocation target section");
        // sh_info must name the section that the relocation section's own name implies, so
        // .rel.data cannot patch .text.
        if (h.sh_info != *target_index || h.sh_addralign != 4 || h.sh_entsize != kRelEntryBytes ||
            h.sh_size % kRelEntryBytes != 0) {
            return contract();
        }
        const auto entries = section_file_bytes(bytes, h, rel_name);
        if (!entries) return std::unexpected(entries.error());
        // Neither this lookup nor the std::get below can throw: the three possible targets are
        // core sections recorded earlier, and each was stored as FileBytes.
        const ObjectSection target = section_indices.at(*target_index);
        const auto& target_bytes = std::get<FileBytes>(image.sections.at(target).payload).bytes;
        for (std::size_t at = 0; at < entries->size(); at += kRelEntryBytes) {
            // The bound covers the relocations of all three sections together, not each one alone.
            if (image.relocations.size() >= kMaxRelocations) {
                return fail(DiagnosticCategory::InvalidRelocation, "object relocation count exceeds bound");
            }
            const std::uint32_t r_offset = u32_at(*entries, at);
            const std::uint32_t r_info = u32_at(*entries, at + 4);
            // The upper 24 bits are the symbol index and the low 8 the type. For example, 0x502 is
            // 1282, which gives file symbol 5 and type 2, stored as symbol 4 and Pc32.
            const std::uint32_t symbol_index = r_info / 256;
            if (symbol_index == 0) {
                return fail(DiagnosticCategory::InvalidRelocation, "relocation references ELF null symbol");
            }
            if (symbol_index - 1 >= image.symbols.size()) {
                return fail(DiagnosticCategory::InvalidRelocation, "relocation symbol index is out of bounds");
            }
            const std::uint32_t type = r_info % 256;
            if (type != 1 && type != 2) {
                return fail(DiagnosticCategory::InvalidRelocation, concat("unsupported i386 relocation type ", type));
            }
            if (r_offset > kLastRelocationOffset) {
                return fail(DiagnosticCategory::InvalidRelocation, "relocation target range overflows");
            }
            // The whole 4-byte field must fit: in a 16-byte section offset 12 passes and 13 fails.
            // This must precede the push below, whose u32_at reads the addend without a check.
            if (std::uint64_t{r_offset} + 4 > target_bytes.size()) {
                return fail(DiagnosticCategory::InvalidRelocation, "relocation target exceeds section bounds");
            }
            // The addend is read as signed, so the bytes FC FF FF FF give -4. The section bytes
            // themselves are left unchanged.
            image.relocations.push_back(ObjectRelocation{
                target, r_offset, type == 1 ? RelocationKind::Abs32 : RelocationKind::Pc32, symbol_index - 1,
                static_cast<std::int32_t>(u32_at(target_bytes, r_offset))});
        }
    }

    // 24-26. Relocation order, and the shape rules the writer enforces.
    sort_relocations(image.relocations);
    // Run ahead of the full shape check so that an overlap keeps the category its own check gave
    // it; failures of validate_image_shape are recast as InvalidObject.
    if (auto apart = validate_non_overlapping_relocations(image.relocations); !apart) {
        return std::unexpected(apart.error());
    }
    if (auto shaped = validate_image_shape(image); !shaped) return as_invalid_object(shaped.error());
    return image;
}

}  // namespace quarn_native::object
