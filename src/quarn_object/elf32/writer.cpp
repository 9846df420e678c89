/*
 * Turns one object image into the bytes of an ELF32 relocatable file, plus a text dump of the same
 * layout. write_relocatable drives the work: it builds the contents first (section copies with
 * addends, metadata, name, symbol and REL tables), then plans a header and offset for each
 * section, and only then allocates the file and copies the pieces in. Section indices used in
 * links are computed before the sections are planned, so the name list, the index arithmetic and
 * the plan must keep the same order. Failures travel up as a Diagnostic in std::unexpected, and no
 * partial file is returned.
 */
#include "quarn_object/elf32/writer.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "quarn_ast/text.hpp"
#include "quarn_object/elf32/metadata.hpp"
#include "support/text.hpp"

namespace quarn_native::object {
namespace {

// The category is explicit here because relocation faults are reported as InvalidRelocation; the
// overload below fills in Object for the rest.
std::unexpected<Diagnostic> fail(DiagnosticCategory category, std::string message) {
    return std::unexpected(Diagnostic::make(category, message));
}
std::unexpected<Diagnostic> fail(std::string message) { return fail(DiagnosticCategory::Object, std::move(message)); }

// This is the order in which the sections are placed in the file. The enumerator values also serve
// as indices into the three working copies, so they must stay 0, 1 and 2.
constexpr std::array<ObjectSection, 3> kFileBackedSections = {ObjectSection::Text, ObjectSection::Rodata,
                                                             ObjectSection::Data};
// Largest offset for which offset + 4 still fits in 32 bits: 4294967291 + 4 = 4294967295.
constexpr std::uint32_t kLastRelocationOffset = UINT32_MAX - 4;

// Gives no prefix and no padding, so 255 becomes "ff". Nine chars hold the eight digits of the
// largest value and the terminator.
std::string lower_hex(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// .data and .bss share the default case, since both are writable and occupy memory.
std::uint32_t core_flags(ObjectSection section) {
    switch (section) {
    case ObjectSection::Text: return 6;    // ALLOC | EXECINSTR
    case ObjectSection::Rodata: return 2;  // ALLOC
    default: return 3;                     // WRITE | ALLOC
    }
}

// The default also answers for .bss, so a caller must rule that section out first, as
// write_relocatable does.
std::string_view rel_section_name(ObjectSection section) {
    switch (section) {
    case ObjectSection::Text: return ".rel.text";
    case ObjectSection::Rodata: return ".rel.rodata";
    default: return ".rel.data";
    }
}

// The size and end labels of each metadata kind's section.
struct MetadataLabels {
    std::string_view size;
    std::string_view end;
};
// Indexed by the numeric value of MetadataKind, so the rows must follow the enumerator order. A
// label is the start of an error message, as in "task metadata size exceeds u32".
constexpr std::array<MetadataLabels, 6> kMetadataLabels = {{
    {"interrupt metadata size", "interrupt metadata section end"},
    {"entry metadata size", "entry metadata section end"},
    {"task metadata size", "task metadata section end"},
    {"profile metadata size", "profile metadata section end"},
    {"generic metadata size", "generic metadata section end"},
    {"drop metadata size", "drop metadata section end"},
}};

// offset + size in 32 bits, or "{label} overflow".
std::expected<std::uint32_t, Diagnostic> checked_end(std::uint32_t offset, std::uint32_t size, std::string_view label) {
    // The sum is formed in 64 bits, because in 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and
    // pass for a small end. An end of exactly UINT32_MAX is accepted.
    const std::uint64_t end = std::uint64_t{offset} + size;
    if (end > UINT32_MAX) return fail(quarn_support::concat(label, " overflow"));
    return static_cast<std::uint32_t>(end);
}

// One section of the file being laid out: its name, its header and the bytes it holds.
struct PlannedSection {
    // Name and content are views, so the vectors behind them must stay alive and unchanged until
    // the file has been filled. Content may be empty while sh_size is not, which is the case for
    // .bss.
    std::string_view name;
    SectionHeader header;
    std::span<const std::uint8_t> content;
};

}  // namespace

std::expected<std::uint32_t, Diagnostic> checked_usize_u32(std::uint64_t value, std::string_view label) {
    if (value > UINT32_MAX) return fail(quarn_support::concat(label, " exceeds u32"));
    return static_cast<std::uint32_t>(value);
}

std::expected<std::vector<std::uint8_t>, Diagnostic> bounded_zeros(std::size_t length, std::string_view label) {
    // The bound is tested before the allocation, so an oversized length never reaches the vector
    // constructor.
    if (length > kMaxObjectBytes) return fail(quarn_support::concat(label, " exceeds object size bound"));
    return std::vector<std::uint8_t>(length, 0);
}

std::expected<void, Diagnostic> copy_bytes(std::vector<std::uint8_t>& file, std::size_t offset,
                                           std::span<const std::uint8_t> source) {
    // Comparing against the remaining room avoids computing offset + size, which could wrap. With
    // a 10-byte file and offset 8, a 2-byte source fits and a 3-byte one fails. An empty source at
    // the very end is accepted.
    if (offset > file.size() || source.size() > file.size() - offset) {
        return fail("object byte write is out of bounds");
    }
    std::copy(source.begin(), source.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<void, Diagnostic> write_u8(std::vector<std::uint8_t>& file, std::size_t offset, std::uint8_t value) {
    if (offset >= file.size()) return fail("object u8 write is out of bounds");
    file[offset] = value;
    return {};
}

std::expected<void, Diagnostic> write_u16(std::vector<std::uint8_t>& file, std::size_t offset, std::uint16_t value) {
    // Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12.
    const std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    return copy_bytes(file, offset, bytes);
}

std::expected<void, Diagnostic> write_u32(std::vector<std::uint8_t>& file, std::size_t offset, std::uint32_t value) {
    // An offset whose four-byte range would pass SIZE_MAX gets its own message; ordinary overruns
    // are left to copy_bytes.
    if (offset > SIZE_MAX - 4) return fail("object byte range overflow");
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                               static_cast<std::uint8_t>(value >> 16),
                                               static_cast<std::uint8_t>(value >> 24)};
    return copy_bytes(file, offset, bytes);
}

// The result refers into the caller's map and is valid only while that entry exists. An absent
// section becomes a Diagnostic instead of an exception.
std::expected<std::reference_wrapper<const ObjectSectionData>, Diagnostic> required_section(
    const std::map<ObjectSection, ObjectSectionData>& sections, ObjectSection section) {
    const auto found = sections.find(section);
    if (found == sections.end()) {
        return fail(quarn_support::concat("missing required section ", section_name(section)));
    }
    return std::cref(found->second);
}

// The checks all come before the first change, so a rejected text leaves the table as it was.
std::expected<void, Diagnostic> extend_string_table(std::vector<std::uint8_t>& table, std::string_view text) {
    // A reader stops at the first zero byte, so an embedded one would cut the name short.
    if (text.find('\0') != std::string_view::npos) return fail("ELF strings cannot contain NUL bytes");
    if (text.size() > SIZE_MAX - table.size()) return fail("string table size overflow");
    // The comparison is >= because the terminator still needs one byte: the table may grow to
    // exactly kMaxObjectBytes, not past it. The check above keeps this sum from wrapping.
    if (table.size() + text.size() >= kMaxObjectBytes) return fail("string table exceeds object size bound");
    table.insert(table.end(), text.begin(), text.end());
    table.push_back(0);
    return {};
}

std::expected<StringTable, Diagnostic> build_string_table(std::span<const std::string_view> texts) {
    StringTable table;
    table.offsets.reserve(texts.size());
    for (const std::string_view text : texts) {
        // The offset is taken before the text is appended, so it points at the text's first byte.
        // For ".text" then ".rodata" the offsets are 0 and 6, five letters and a zero byte apart.
        const auto offset = checked_usize_u32(table.bytes.size(), "string-table offset");
        if (!offset) return std::unexpected(offset.error());
        table.offsets.push_back(*offset);
        if (auto extended = extend_string_table(table.bytes, text); !extended) {
            return std::unexpected(extended.error());
        }
    }
    return table;
}

// `order` holds positions in `symbols`, and each must be in range because they are used unchecked.
// Symbol k of the order becomes file symbol k + 1.
std::expected<SymbolTable, Diagnostic> build_symbol_table(std::span<const ObjectSymbol> symbols,
                                                          std::span<const std::size_t> order) {
    // At most 1048575 symbols pass. With the null entry that makes 1048576 entries of 16 bytes, or
    // 16777216 bytes, the object size bound.
    if (order.size() >= 1048576) return fail("symbol table exceeds object size bound");
    SymbolTable table;
    // One entry more than there are symbols: entry 0 is never written and stays zero, as ELF
    // requires of the null symbol.
    table.symtab.assign((order.size() + 1) * kSymbolEntryBytes, 0);
    // Offset 0 means "no name" in ELF, so this leading zero byte makes the first real name start
    // at offset 1.
    table.strtab.push_back(0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const ObjectSymbol& symbol = symbols[order[k]];
        const auto name_offset = checked_usize_u32(table.strtab.size(), "symbol name offset");
        if (!name_offset) return std::unexpected(name_offset.error());
        if (auto extended = extend_string_table(table.strtab, symbol.name); !extended) {
            return std::unexpected(extended.error());
        }
        // The caller turns this count into the index of the first global symbol, which is right
        // only if `order` puts local symbols before global ones.
        if (symbol.binding == SymbolBinding::Local) ++table.local_count;
        // An undefined symbol keeps both zeros; section index 0 is ELF's mark for undefined.
        std::uint32_t value = 0;
        std::uint16_t shndx = 0;
        if (const auto* defined = std::get_if<Defined>(&symbol.definition)) {
            value = defined->value;
            // Header 0 is the null section, so the core sections start at 1: a symbol in .text
            // gets 1, one in .bss gets 4.
            shndx = static_cast<std::uint16_t>(static_cast<unsigned>(defined->section) + 1);
        }
        // ELF type codes: 2 is a function, 1 an object, and the remaining case is written as 3, a
        // section symbol.
        const std::uint8_t type = symbol.kind == SymbolKind::Function ? 2 : symbol.kind == SymbolKind::Object ? 1 : 3;
        const std::uint8_t binding = symbol.binding == SymbolBinding::Local ? 0 : 1;
        // Skips the null entry, so the first symbol lies at byte 16. Binding and type share byte
        // 12, so a global function stores 1 * 16 + 2 = 18. Byte 13 is not written and stays zero.
        const std::size_t entry = (k + 1) * kSymbolEntryBytes;
        // The table was sized for every entry above, so these stores stay inside it.
        (void)write_u32(table.symtab, entry, *name_offset);
        (void)write_u32(table.symtab, entry + 4, value);
        (void)write_u32(table.symtab, entry + 8, symbol.size);
        (void)write_u8(table.symtab, entry + 12, static_cast<std::uint8_t>(binding * 16 + type));
        (void)write_u16(table.symtab, entry + 14, shndx);
    }
    return table;
}

// Expects a zero-filled buffer of at least 52 bytes; the identification bytes after the first
// seven are left as found.
std::expected<void, Diagnostic> write_object_header(std::vector<std::uint8_t>& file, std::uint32_t e_shoff,
                                                    std::uint16_t e_shnum, std::uint16_t e_shstrndx) {
    // The magic number, then 32-bit class, little-endian data and ELF version 1.
    static constexpr std::array<std::uint8_t, 7> ident = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    if (auto r = copy_bytes(file, 0, ident); !r) return r;
    // Pairs of file offset and 16-bit value. Type 1 is relocatable and machine 3 is the 386; the
    // program-header entry size and count are zero because a relocatable object has no segments
    // here.
    const std::pair<std::size_t, std::uint16_t> halves[] = {
        {16, 1}, {18, 3}, {40, kElfHeaderBytes}, {42, 0}, {44, 0}, {46, kSectionHeaderBytes}, {48, e_shnum},
        {50, e_shstrndx}};
    for (const auto& [offset, value] : halves) {
        if (auto r = write_u16(file, offset, value); !r) return r;
    }
    // The 32-bit fields: version 1, then no entry point, no program headers, the section-header
    // table's offset and no flags.
    const std::pair<std::size_t, std::uint32_t> words[] = {{20, 1}, {24, 0}, {28, 0}, {32, e_shoff}, {36, 0}};
    for (const auto& [offset, value] : words) {
        if (auto r = write_u32(file, offset, value); !r) return r;
    }
    return {};
}

std::expected<void, Diagnostic> write_section_headers(std::vector<std::uint8_t>& file, std::uint32_t e_shoff,
                                                      std::span<const SectionHeader> headers) {
    // Advances by 4 for each field and so by 40 for each header; header i starts at e_shoff + 40 *
    // i.
    std::size_t at = e_shoff;
    for (const SectionHeader& h : headers) {
        // The list follows the on-disk field order, so reordering it would change the file format.
        for (const std::uint32_t field : {h.sh_name, h.sh_type, h.sh_flags, h.sh_addr, h.sh_offset, h.sh_size,
                                          h.sh_link, h.sh_info, h.sh_addralign, h.sh_entsize}) {
            if (auto r = write_u32(file, at, field); !r) return r;
            at += 4;
        }
    }
    return {};
}

// Names and headers are parallel lists: section_names must have an entry for each header index.
// `order` must hold valid positions in `symbols`.
std::string object_dump(std::span<const std::string_view> section_names, std::span<const SectionHeader> headers,
                        std::span<const ObjectSymbol> symbols, std::span<const std::size_t> order,
                        std::span<const ObjectRelocation> sorted_relocations) {
    using quarn_support::concat;
    // One allocation for the whole dump: a line is at most about 100 bytes besides a name.
    std::size_t estimate = 64 + 96 * headers.size() + 72 * sorted_relocations.size();
    // The estimate only sets the reserved capacity; a longer dump still grows correctly.
    for (const ObjectSymbol& symbol : symbols) estimate += 128 + symbol.name.size();
    std::string dump;
    dump.reserve(estimate);
    dump += "ELF32 little-endian ET_REL EM_386\n";
    // Starts at 1 to leave out the null header.
    for (std::size_t i = 1; i < headers.size(); ++i) {
        const SectionHeader& h = headers[i];
        dump += concat("section ", section_names[i], " offset=0x", hex8(h.sh_offset), " size=0x", lower_hex(h.sh_size),
                       " align=", h.sh_addralign, " type=", h.sh_type, "\n");
    }
    // The id printed is the symbol's position in the image, not its index in the file. Relocation
    // lines use the same numbering, so the two can be matched.
    for (const std::size_t position : order) {
        const ObjectSymbol& symbol = symbols[position];
        dump += concat("symbol id=", position, " name=", quarn_ast::quote_text(symbol.name),
                       " binding=", name(symbol.binding), " kind=", name(symbol.kind),
                       " definition=", to_string(symbol.definition), " size=", symbol.size, "\n");
    }
    for (const ObjectRelocation& relocation : sorted_relocations) {
        dump += concat("relocation ", section_name(relocation.section), "+0x", hex8(relocation.offset), " ",
                       name(relocation.kind), " symbol=", relocation.symbol,
                       " addend=", std::to_string(relocation.addend), "\n");
    }
    return dump;
}

std::expected<ObjectArtifact, Diagnostic> write_relocatable(const ObjectImage& image) {
    // 1. The image obeys the shape rules.
    if (auto shaped = validate_image_shape(image); !shaped) return std::unexpected(shaped.error());

    // 2. Working copies of the file-backed sections, which receive the addends.
    std::array<std::vector<std::uint8_t>, 3> working;
    // Copies are needed because the addends overwrite bytes and the image is const. The payload
    // must hold FileBytes, since std::get throws on another alternative.
    for (const ObjectSection section : kFileBackedSections) {
        const auto data = required_section(image.sections, section);
        if (!data) return std::unexpected(data.error());
        working[static_cast<std::size_t>(section)] = std::get<FileBytes>(data->get().payload).bytes;
    }

    // 3. Canonical symbol order and the file index of every SymbolId.
    const std::vector<std::size_t> order = canonical_symbol_order(image.symbols);
    // The inverse of `order`, shifted by one for the null entry. An order of {2, 0, 1} gives
    // file_index {2, 3, 1}: image symbol 2 comes first in the file.
    std::vector<std::uint32_t> file_index(image.symbols.size());
    for (std::size_t position = 0; position < order.size(); ++position) {
        const auto index = checked_usize_u32(std::uint64_t{position} + 1, "symbol index");
        if (!index) return std::unexpected(index.error());
        file_index[order[position]] = *index;
    }

    // 4. Relocations in relocation order, none overlapping another.
    std::vector<ObjectRelocation> relocations = image.relocations;
    // Sorting a copy leaves the image alone. The overlap check, the REL tables and the dump all
    // use this one order.
    sort_relocations(relocations);
    if (auto apart = validate_non_overlapping_relocations(relocations); !apart) return std::unexpected(apart.error());

    // 5. The addends go into the section bytes (REL form).
    for (const ObjectRelocation& relocation : relocations) {
        // Checked before file_index is looked up with the same number in step 11.
        if (relocation.symbol >= image.symbols.size()) {
            return fail(DiagnosticCategory::InvalidRelocation, "relocation references an unknown symbol");
        }
        // .bss has no working copy, so this must come before the lookup below.
        if (relocation.section == ObjectSection::Bss) {
            return fail(DiagnosticCategory::InvalidRelocation, "relocation target is not file-backed");
        }
        // Keeps offset + 4 in the bounds test below from wrapping to a small number.
        if (relocation.offset > kLastRelocationOffset) {
            return fail(DiagnosticCategory::InvalidRelocation, "relocation target range overflow");
        }
        std::vector<std::uint8_t>& bytes = working[static_cast<std::size_t>(relocation.section)];
        // The whole four-byte field must lie in the section: with 8 bytes of content, offset 4 is
        // the last one accepted.
        if (relocation.offset + 4 > bytes.size()) {
            return fail(DiagnosticCategory::InvalidRelocation, "relocation target exceeds section bounds");
        }
        (void)write_u32(bytes, relocation.offset, static_cast<std::uint32_t>(relocation.addend));
    }

    // 6. The sections that get a relocation section.
    std::vector<ObjectSection> relocated;
    // Walking the sections rather than the relocations lists each section once and in file order;
    // the break stops at its first relocation.
    for (const ObjectSection section : kFileBackedSections) {
        for (const ObjectRelocation& relocation : relocations) {
            if (relocation.section == section) {
                relocated.push_back(section);
                break;
            }
        }
    }

    // 7. All six metadata sections, built in their order.
    std::array<std::vector<std::uint8_t>, 6> metadata;
    // Each kind is built even if it is later left out, so a metadata error fails the write in
    // either case. The slot is the kind's numeric value, which step 12 uses again.
    for (const MetadataKind kind : kMetadataKinds) {
        auto built = build_metadata(kind, image.symbols);
        if (!built) return std::unexpected(built.error());
        metadata[static_cast<std::size_t>(kind)] = std::move(*built);
    }

    // 8. Which optional metadata sections are present, and the header count.
    std::vector<MetadataKind> present;
    for (const MetadataKind kind : kMetadataKinds) {
        if (metadata_always_written(kind) || has_metadata_markers(image.symbols, kind)) present.push_back(kind);
    }
    const std::size_t base = 5 + present.size();  // null, four core sections, metadata
    if (relocated.size() > 65535) return fail("too many relocation sections");
    if (base + relocated.size() > 65535) return fail("section index overflow");
    // Needed before the plan exists, because each REL header links to the symbol table. With six
    // metadata and three relocation sections, base is 11, this is 14 and shnum is 17.
    const std::size_t symtab_index = base + relocated.size();
    const std::size_t shnum = symtab_index + 3;

    // 9. Section names in header order and the section-name table.
    std::vector<std::string_view> names = {"", ".text", ".rodata", ".data", ".bss"};
    for (const MetadataKind kind : present) names.push_back(metadata_section_name(kind));
    for (const ObjectSection section : relocated) {
        if (section == ObjectSection::Bss) return fail(".bss cannot have a relocation section");
        names.push_back(rel_section_name(section));
    }
    names.insert(names.end(), {".symtab", ".strtab", ".shstrtab"});
    const auto shstrtab = build_string_table(names);
    if (!shstrtab) return std::unexpected(shstrtab.error());

    // 10. Symbol and string tables.
    const auto symbol_table = build_symbol_table(image.symbols, order);
    if (!symbol_table) return std::unexpected(symbol_table.error());

    // 11. One REL table per relocated section: r_offset, then file index * 256 + type.
    std::vector<std::vector<std::uint8_t>> rel_tables;
    for (const ObjectSection section : relocated) {
        std::size_t count = 0;
        // The comparison adds 1 for a match and 0 otherwise, so the table is sized exactly for the
        // loop below.
        for (const ObjectRelocation& relocation : relocations) count += relocation.section == section;
        auto table = bounded_zeros(count * kRelEntryBytes, "relocation table");
        if (!table) return std::unexpected(table.error());
        std::size_t at = 0;
        for (const ObjectRelocation& relocation : relocations) {
            if (relocation.section != section) continue;
            if (relocation.symbol >= image.symbols.size()) {
                return fail(DiagnosticCategory::InvalidRelocation, "relocation references an unknown symbol");
            }
            // Translates from image numbering to file numbering; canonical ordering may have moved
            // the symbol.
            const std::uint32_t index = file_index[relocation.symbol];
            // The symbol index has only the upper 24 bits of r_info, with the type in the low 8.
            // Index 5 with type 1 packs to 5 * 256 + 1 = 1281.
            if (index > 0xFFFFFF) {
                return fail(DiagnosticCategory::InvalidRelocation, "ELF relocation symbol index is too large");
            }
            if (auto r = write_u32(*table, at, relocation.offset); !r) return std::unexpected(r.error());
            if (auto r = write_u32(*table, at + 4, index * 256 + elf_relocation_type(relocation.kind)); !r) {
                return std::unexpected(r.error());
            }
            at += kRelEntryBytes;
        }
        rel_tables.push_back(std::move(*table));
    }

    // 12. Headers and offsets, every size and end checked in 32 bits.
    std::vector<PlannedSection> plan;
    plan.push_back({"", SectionHeader{}, {}});
    // `end` is the first file byte not yet taken, and each section starts from it. Bytes skipped
    // for alignment stay zero because the file is zero-filled.
    std::uint32_t end = kElfHeaderBytes;
    for (const ObjectSection section : kFileBackedSections) {
        // at() cannot throw here, since step 2 has already found these three sections.
        const ObjectSectionData& data = image.sections.at(section);
        const auto size = data.size();
        if (!size) return std::unexpected(size.error());
        const auto offset = align_up(end, data.alignment);
        if (!offset) return std::unexpected(offset.error());
        const auto section_end = checked_end(*offset, *size, "section file range");
        if (!section_end) return std::unexpected(section_end.error());
        end = *section_end;
        // sh_name is left at 0 in the plan and set in step 13.
        plan.push_back({section_name(section),
                        SectionHeader{0, kShtProgbits, core_flags(section), 0, *offset, *size, 0, 0, data.alignment, 0},
                        working[static_cast<std::size_t>(section)]});
    }
    {
        const ObjectSectionData& bss = image.sections.at(ObjectSection::Bss);
        const auto size = bss.size();
        if (!size) return std::unexpected(size.error());
        const auto offset = align_up(end, bss.alignment);
        if (!offset) return std::unexpected(offset.error());
        // .bss takes no file bytes: the next section starts at its offset.
        end = *offset;
        // sh_size is the size in memory, while the content is empty so that nothing is copied. No
        // end check is made on the file range because no file bytes are used.
        plan.push_back({".bss", SectionHeader{0, kShtNobits, core_flags(ObjectSection::Bss), 0, *offset, *size, 0, 0,
                                              bss.alignment, 0},
                        {}});
    }
    for (const MetadataKind kind : present) {
        const auto& bytes = metadata[static_cast<std::size_t>(kind)];
        const MetadataLabels& labels = kMetadataLabels[static_cast<std::size_t>(kind)];
        const auto size = checked_usize_u32(bytes.size(), labels.size);
        if (!size) return std::unexpected(size.error());
        const auto section_end = checked_end(end, *size, labels.end);
        if (!section_end) return std::unexpected(section_end.error());
        // Alignment 1 lets these sections follow each other without padding. Flags of 0 mean they
        // are not part of the program's memory.
        plan.push_back({metadata_section_name(kind), SectionHeader{0, kShtProgbits, 0, 0, end, *size, 0, 0, 1, 0}, bytes});
        end = *section_end;
    }
    // relocated and rel_tables were filled in the same order, so one index serves both.
    for (std::size_t i = 0; i < relocated.size(); ++i) {
        const auto size = checked_usize_u32(rel_tables[i].size(), "relocation section size");
        if (!size) return std::unexpected(size.error());
        const auto offset = align_up(end, 4);
        if (!offset) return std::unexpected(offset.error());
        const auto section_end = checked_end(*offset, *size, "relocation section end");
        if (!section_end) return std::unexpected(section_end.error());
        end = *section_end;
        // sh_info names the header of the section being patched, counted after the null header:
        // .data has value 2 and header 3. sh_link names the symbol table used by the entries.
        const auto target = static_cast<std::uint32_t>(relocated[i]) + 1;
        plan.push_back({rel_section_name(relocated[i]),
                        SectionHeader{0, kShtRel, 0, 0, *offset, *size, static_cast<std::uint32_t>(symtab_index),
                                      target, 4, kRelEntryBytes},
                        rel_tables[i]});
    }
    {
        const auto size = checked_usize_u32(symbol_table->symtab.size(), "symbol table size");
        if (!size) return std::unexpected(size.error());
        const auto offset = align_up(end, 4);
        if (!offset) return std::unexpected(offset.error());
        const auto section_end = checked_end(*offset, *size, "symbol table end");
        if (!section_end) return std::unexpected(section_end.error());
        // ELF wants sh_info to be the index of the first non-local symbol. The null entry counts
        // as local, so three local symbols give 4.
        const auto first_global = checked_usize_u32(std::uint64_t{symbol_table->local_count} + 1,
                                                    "first global symbol index");
        if (!first_global) return std::unexpected(first_global.error());
        end = *section_end;
        // The link is the string table holding the symbol names, which is the header directly
        // after this one.
        plan.push_back({".symtab",
                        SectionHeader{0, kShtSymtab, 0, 0, *offset, *size, static_cast<std::uint32_t>(symtab_index + 1),
                                      *first_global, 4, kSymbolEntryBytes},
                        symbol_table->symtab});
    }
    // The pairs hold pointers, so the tables are not copied. Their order must match the end of the
    // name list, with .shstrtab last.
    const std::pair<const std::vector<std::uint8_t>*, std::array<std::string_view, 3>> string_tables[] = {
        {&symbol_table->strtab, {".strtab", "string table size", "string table end"}},
        {&shstrtab->bytes, {".shstrtab", "section string table size", "section string table end"}},
    };
    for (const auto& [bytes, labels] : string_tables) {
        const auto size = checked_usize_u32(bytes->size(), labels[1]);
        if (!size) return std::unexpected(size.error());
        const auto section_end = checked_end(end, *size, labels[2]);
        if (!section_end) return std::unexpected(section_end.error());
        plan.push_back({labels[0], SectionHeader{0, kShtStrtab, 0, 0, end, *size, 0, 0, 1, 0}, *bytes});
        end = *section_end;
    }
    const auto e_shoff = align_up(end, 4);
    if (!e_shoff) return std::unexpected(e_shoff.error());
    // The cast loses nothing: the limits in step 8 keep shnum at 65538 or less, so the table is
    // under 3 MB.
    const auto file_end = checked_end(*e_shoff, static_cast<std::uint32_t>(shnum * kSectionHeaderBytes),
                                      "object file size");
    if (!file_end) return std::unexpected(file_end.error());

    // 13. The file's size, and the header count agreeing with the plan.
    if (*file_end > kMaxObjectBytes) {
        return fail(quarn_support::concat("object size ", *file_end, " exceeds bound ", kMaxObjectBytes));
    }
    // Catches a section added to the plan but not to the count, or the reverse. It does not detect
    // a wrong order.
    if (plan.size() != shnum) return fail("internal section-count mismatch");
    std::vector<SectionHeader> headers;
    headers.reserve(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Matching by position attaches each name offset, which works because the names were
        // listed in plan order.
        plan[i].header.sh_name = shstrtab->offsets[i];
        headers.push_back(plan[i].header);
    }

    // 14. The file, allocated once at its final size and filled in place.
    auto file = bounded_zeros(*file_end, "object file");
    if (!file) return std::unexpected(file.error());
    // The last argument is the index of .shstrtab, which is the final header.
    if (auto r = write_object_header(*file, *e_shoff, static_cast<std::uint16_t>(shnum),
                                     static_cast<std::uint16_t>(shnum - 1));
        !r) {
        return std::unexpected(r.error());
    }
    for (const PlannedSection& section : plan) {
        // Skips the null section, .bss and sections of zero length.
        if (section.content.empty()) continue;
        if (auto r = copy_bytes(*file, section.header.sh_offset, section.content); !r) return std::unexpected(r.error());
    }
    if (auto r = write_section_headers(*file, *e_shoff, headers); !r) return std::unexpected(r.error());

    // 15. The dump beside the bytes.
    std::string dump = object_dump(names, headers, image.symbols, order, relocations);
    // Moving hands over both buffers without copying them.
    return ObjectArtifact{std::move(*file), std::move(dump)};
}

}  // namespace quarn_native::object
