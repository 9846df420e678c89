// The canonical ELF64 writer. The checks run first, in a fixed order, so the first fault of an
// image is always the one reported; then the section contents are built, laid out with fixed
// alignments, bounded at 64 MiB and written into one zero-filled buffer.
#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::object64 {

namespace {

using quarn_native::target::MachineTarget;

// Section contents are laid out from this position, directly behind the ELF header.
constexpr std::uint64_t kElfHeaderSize = 64;
constexpr std::uint64_t kSectionHeaderSize = 64;
// Counts the null header at index 0. The reader demands this exact number.
constexpr std::uint64_t kSectionCount = 13;
constexpr std::uint64_t kEntrySize = 24;  // symbol and RELA entries alike
constexpr std::uint32_t kReservedSymbols = 5;  // null and four section symbols

// The fixed section table; index = header position.
struct HeaderRow {
    // The name's offset in .shstrtab is computed while that table is built, so only the text is
    // kept here.
    std::string_view name;
    std::uint32_t type;
    // A sum of SHF_WRITE (1), SHF_ALLOC (2) and SHF_EXECINSTR (4): .text has 6, allocated and
    // executable, and .data has 3, writable and allocated. The RELA, metadata and table sections
    // have 0 and are not loaded.
    std::uint64_t flags;
    std::uint64_t alignment;
    // A header index: 10 ties each RELA section to .symtab, and 11 ties .symtab to its string
    // table.
    std::uint32_t link;
    std::uint32_t info;  // .symtab's is computed
    std::uint64_t entsize;
};

// The row order is part of the format. The reader finds sections by index, and link, info and the
// contents array in write_relocatable use the same numbers, so moving a row means changing all of
// them.
constexpr std::array<HeaderRow, kSectionCount> kHeaders{{
    {"", 0, 0, 0, 0, 0, 0},
    {".text", 1, 6, 16, 0, 0, 0},
    {".rodata", 1, 2, 1, 0, 0, 0},
    {".data", 1, 3, 8, 0, 0, 0},
    {".bss", 8, 3, 8, 0, 0, 0},
    {".rela.text", 4, 0, 8, 10, 1, 24},
    {".rela.rodata", 4, 0, 8, 10, 2, 24},
    {".rela.data", 4, 0, 8, 10, 3, 24},
    {".quarn.target", 1, 0, 1, 0, 0, 0},
    {".quarn.entry", 1, 0, 1, 0, 0, 0},
    {".symtab", 2, 0, 8, 11, 0, 24},
    {".strtab", 3, 0, 1, 0, 0, 0},
    {".shstrtab", 3, 0, 1, 0, 0, 0},
}};

// Marks the row whose info value depends on the image and cannot come from the table.
constexpr std::size_t kSymtabIndex = 10;
// Marks the section that takes no space in the file; the layout and copy loops both skip it.
constexpr std::size_t kBssIndex = 4;

// The put functions overwrite bytes in little-endian order and do not check the range, so the
// buffer must already be large enough. append64 grows its buffer instead.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    for (std::size_t i = 0; i < 2; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void append64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t section_size(const std::map<Section, SectionData>& sections, Section section) {
    const auto found = sections.find(section);
    return found == sections.end() ? 0 : found->second.size();
}

// Rounds up to a power-of-two alignment; none on overflow.
std::optional<std::uint64_t> align_up(std::uint64_t value, std::uint64_t alignment) {
    // With alignment 8 the mask is 7, so 77 becomes 84 and then 80, while 80 stays 80. The
    // alignment must not be 0; the null row, the only one with 0, is never passed in.
    const std::uint64_t mask = alignment - 1;
    if (value > std::numeric_limits<std::uint64_t>::max() - mask) return std::nullopt;
    return (value + mask) & ~mask;
}

// ELF requires the local symbols to come before the others, and Local is the smaller enumerator.
// Names are unique by the time this is used, so no two symbols tie and the sorted order is fully
// determined.
bool symbol_before(const Symbol* a, const Symbol* b) {
    if (a->binding != b->binding) return a->binding < b->binding;
    return a->name < b->name;  // std::string compares bytes as unsigned, a prefix first
}

// Compares all five fields, so only identical relocations can tie. The sorted result therefore
// does not depend on the order in which the caller listed them.
bool relocation_before(const Relocation& a, const Relocation& b) {
    if (a.section != b.section) return a.section < b.section;
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.symbol != b.symbol) return a.symbol < b.symbol;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.addend < b.addend;
}

std::vector<std::uint8_t> entry_record(EntryAbi abi) {
    std::vector<std::uint8_t> out{'Q', 'R', 'N', 'E', 'N', 'T', '6', '4', 1, 0, 16, 0, 0, 0, 0, 0};
    // Byte 12 holds the code that decode_entry maps back: 3 for argc, argv and envp, 0 for no
    // arguments.
    out[12] = abi == EntryAbi::ArgcArgvEnvp ? 3 : 0;
    return out;
}

}  // namespace

std::string_view name(Section value) {
    switch (value) {
        case Section::Text: return "Text";
        case Section::Rodata: return "Rodata";
        case Section::Data: return "Data";
        case Section::Bss: return "Bss";
    }
    // Reached only if the value is none of the enumerators, for instance after a bad cast. The
    // switch has no default, so compilers can warn when a new enumerator is not handled.
    throw std::logic_error("invalid Section");
}

std::string_view elf_name(Section value) {
    switch (value) {
        case Section::Text: return ".text";
        case Section::Rodata: return ".rodata";
        case Section::Data: return ".data";
        case Section::Bss: return ".bss";
    }
    throw std::logic_error("invalid Section");
}

std::string_view name(SymbolBinding value) {
    switch (value) {
        case SymbolBinding::Local: return "Local";
        case SymbolBinding::Global: return "Global";
    }
    throw std::logic_error("invalid SymbolBinding");
}

std::string_view name(SymbolKind value) {
    switch (value) {
        case SymbolKind::Object: return "Object";
        case SymbolKind::Function: return "Function";
    }
    throw std::logic_error("invalid SymbolKind");
}

std::string_view name(RelocationKind value) {
    switch (value) {
        case RelocationKind::R_X86_64_64: return "R_X86_64_64";
        case RelocationKind::R_X86_64_PC32: return "R_X86_64_PC32";
        case RelocationKind::R_X86_64_PLT32: return "R_X86_64_PLT32";
        case RelocationKind::R_X86_64_32: return "R_X86_64_32";
        case RelocationKind::R_X86_64_32S: return "R_X86_64_32S";
    }
    throw std::logic_error("invalid RelocationKind");
}

std::string_view name(EntryAbi value) {
    switch (value) {
        case EntryAbi::NoArguments: return "NoArguments";
        case EntryAbi::ArgcArgvEnvp: return "ArgcArgvEnvp";
    }
    throw std::logic_error("invalid EntryAbi");
}

std::uint64_t relocation_width(RelocationKind kind) {
    return kind == RelocationKind::R_X86_64_64 ? 8 : 4;
}

std::uint64_t SectionData::size() const {
    if (const auto* bytes = std::get_if<FileBytes>(&payload)) return bytes->bytes.size();
    return std::get<Uninitialized>(payload).size;
}

std::string error(std::string_view code, std::string_view message) {
    std::string out;
    // The 2 is for the colon and the space.
    out.reserve(code.size() + 2 + message.size());
    out.append(code).append(": ").append(message);
    return out;
}

std::expected<void, std::string> validate_sections(const std::map<Section, SectionData>& sections) {
    for (const auto& [section, data] : sections) {  // the map's order is Text, Rodata, Data, Bss
        const std::uint64_t a = data.alignment;
        // A power of two has a single bit set, so a & (a - 1) is 0 for 64, but 48 & 47 is 32. Zero
        // needs its own test because it would pass the bit test.
        if (a == 0 || (a & (a - 1)) != 0 || a > 4096)
            return std::unexpected(error("E_OBJECT64_ALIGNMENT",
                                         "section alignment must be a power of two <= 4096"));
        // write_relocatable relies on this rule when it takes FileBytes out of the three other
        // sections without asking which alternative is held.
        if (section != Section::Bss && std::holds_alternative<Uninitialized>(data.payload))
            return std::unexpected(error("E_OBJECT64_SECTION_KIND", "only BSS may be uninitialized"));
    }
    return {};
}

std::expected<void, std::string> copy_at(std::vector<std::uint8_t>& buffer, std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes) {
    // Same two steps as range: first that the end does not wrap, then that it lies inside the
    // buffer. On either failure the buffer is left unchanged.
    if (offset > std::numeric_limits<std::uint64_t>::max() - bytes.size())
        return std::unexpected(error("E_OBJECT64_OVERFLOW", "range overflows"));
    if (offset + bytes.size() > buffer.size())
        return std::unexpected(error("E_OBJECT64_RANGE", "range exceeds object"));
    std::ranges::copy(bytes, buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<WrittenObject, std::string> write_relocatable(const ObjectImage& image) {
    // 1. Only x86-64 targets have ELF64 objects (the Windows one included).
    if (image.target.machine != MachineTarget::X86_64)
        return std::unexpected(error("E_OBJECT64_TARGET", "ELF64 object requires x86_64 target"));

    // 2. Section rules.
    if (auto checked = validate_sections(image.sections); !checked) return std::unexpected(checked.error());

    // 3. Names unique and nonempty; a defined value at most its section's size.
    std::unordered_set<std::string_view> seen;
    // The set holds views into the image's own names, which stay valid because the image is not
    // modified during the call.
    seen.reserve(image.symbols.size());
    for (const Symbol& symbol : image.symbols) {
        // The insertion is itself the duplicate test: second is false if the name was already
        // there.
        if (symbol.name.empty() || !seen.insert(symbol.name).second)
            return std::unexpected(
                error("E_OBJECT64_SYMBOL", "symbol names must be unique and nonempty"));
        // A value equal to the size is accepted, so a symbol can mark the end of its section. For
        // an undefined symbol there is nothing to check.
        if (symbol.definition &&
            symbol.definition->value > section_size(image.sections, symbol.definition->section))
            return std::unexpected(
                error("E_OBJECT64_SYMBOL_RANGE", "defined symbol exceeds its section"));
    }

    // 4. Symbol order: locals by name, then globals by name; table index = position + 5.
    std::vector<const Symbol*> order;
    // Sorting pointers leaves the caller's vector as it is and avoids copying the names.
    order.reserve(image.symbols.size());
    for (const Symbol& symbol : image.symbols) order.push_back(&symbol);
    // For locals "b" and "a" and a global "main" the order is a, b, main, which gives them table
    // indexes 5, 6 and 7.
    std::ranges::sort(order, symbol_before);
    std::unordered_map<std::string_view, std::uint32_t> index_of;  // lookups only, never iterated
    index_of.reserve(order.size());
    std::uint32_t local_count = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        index_of.emplace(order[i]->name, static_cast<std::uint32_t>(i + kReservedSymbols));
        // Needed later for .symtab's info field, which must give the index of the first symbol
        // that is not local.
        if (order[i]->binding == SymbolBinding::Local) ++local_count;
    }

    // 5. The string table, with each symbol's name offset.
    std::vector<std::uint8_t> strtab{0};
    std::vector<std::uint32_t> name_offsets;
    name_offsets.reserve(order.size());
    for (const Symbol* symbol : order) {
        // A name offset is a 32-bit field, so the position is checked before each cast; a silently
        // cut offset would point at another name.
        if (strtab.size() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(error("E_OBJECT64_SIZE", "string table exceeds u32"));
        // The offset is taken before the name is appended. For "a" and "main" the offsets are 1
        // and 3, since byte 0 is the empty name and each name ends with a zero byte.
        name_offsets.push_back(static_cast<std::uint32_t>(strtab.size()));
        strtab.insert(strtab.end(), symbol->name.begin(), symbol->name.end());
        strtab.push_back(0);
    }

    // 6. Relocation order: section, offset, symbol name, kind, addend.
    std::vector<Relocation> relocations = image.relocations;
    // Sorted before the checks below, so the fault reported first does not depend on the caller's
    // order either.
    std::ranges::sort(relocations, relocation_before);

    // 7. Every relocation patches initialized bytes inside its section and names a symbol.
    std::vector<std::uint32_t> symbol_index;
    // Parallel to the sorted relocations: entry i belongs to relocations[i], so that vector must
    // not be reordered from here on.
    symbol_index.reserve(relocations.size());
    for (const Relocation& relocation : relocations) {
        // .bss has no bytes in the file to patch. The refusal also keeps the section value between
        // 0 and 2, which the rela array below needs for its index.
        if (relocation.section == Section::Bss)
            return std::unexpected(error("E_OBJECT64_RELOCATION", "BSS relocations are unsupported"));
        const std::uint64_t width = relocation_width(relocation.kind);
        // The limit is moved across the comparison so that the sum on the next line cannot wrap.
        // The full width must fit: in a 16-byte section a 4-byte field may start at 12, not at 13.
        if (relocation.offset > std::numeric_limits<std::uint64_t>::max() - width ||
            relocation.offset + width > section_size(image.sections, relocation.section))
            return std::unexpected(
                error("E_OBJECT64_RELOCATION_RANGE", "relocation exceeds section bounds"));
        const auto found = index_of.find(relocation.symbol);
        if (found == index_of.end())
            return std::unexpected(
                error("E_OBJECT64_RELOCATION_SYMBOL", "relocation references unknown symbol"));
        symbol_index.push_back(found->second);
    }

    // 8. Contents of sections 1 to 12; .bss (4) has none in the file.
    std::array<std::span<const std::uint8_t>, kSectionCount> contents{};
    for (const Section section : {Section::Text, Section::Rodata, Section::Data}) {
        const auto found = image.sections.find(section);
        // A section missing from the image keeps an empty span and is written with size 0.
        if (found != image.sections.end())
            contents[static_cast<std::size_t>(section) + 1] =
                std::get<FileBytes>(found->second.payload).bytes;  // validated: not uninitialized
    }

    // One buffer for each of Text, Rodata and Data, indexed by the enumerator value. The spans in
    // contents only refer to such local buffers, so these must outlive the copy into the file and
    // must not grow once assigned.
    std::array<std::vector<std::uint8_t>, 3> rela;
    for (std::size_t i = 0; i < relocations.size(); ++i) {
        const Relocation& relocation = relocations[i];
        std::vector<std::uint8_t>& out = rela[static_cast<std::size_t>(relocation.section)];
        append64(out, relocation.offset);
        // The symbol index goes into the upper half and the type into the lower: index 7 with
        // R_X86_64_PC32 gives 0x0000000700000002. The index is widened first, as a 32-bit value
        // cannot be shifted by 32.
        append64(out, (std::uint64_t{symbol_index[i]} << 32) |
                          static_cast<std::uint32_t>(relocation.kind));
        append64(out, static_cast<std::uint64_t>(relocation.addend));
    }
    // Header 5 belongs to Text, 6 to Rodata and 7 to Data. An empty buffer still gets its header,
    // which the reader expects.
    for (std::size_t i = 0; i < 3; ++i) contents[5 + i] = rela[i];

    // Kept in a named variable because contents stores only a view; a temporary would be gone
    // before the bytes are copied.
    const quarn_native::target::TargetMetadata target_record =
        quarn_native::target::encode_target_metadata(image.target);
    contents[8] = target_record;
    // Without an entry function the section is empty but still has its header, and decode_entry
    // reads that as none.
    const std::vector<std::uint8_t> entry =
        image.entry ? entry_record(*image.entry) : std::vector<std::uint8_t>{};
    contents[9] = entry;

    // The zero fill does part of the work: entry 0 is the null symbol as it stands, and an
    // undefined symbol keeps section index 0 and value 0.
    std::vector<std::uint8_t> symtab((kReservedSymbols + order.size()) * kEntrySize, 0);
    for (std::uint16_t section = 1; section <= 4; ++section) {
        symtab[section * kEntrySize + 4] = 3;  // STB_LOCAL, STT_SECTION
        // Each section symbol points at its own section: entry 1 at .text, up to entry 4 at .bss.
        put16(symtab, section * kEntrySize + 6, section);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Symbol& symbol = *order[i];
        const std::size_t at = (kReservedSymbols + i) * kEntrySize;
        put32(symtab, at, name_offsets[i]);
        // Binding in the high nibble, ELF type in the low one: a global function gives (1 << 4) |
        // (1 + 1) = 0x12, which the reader takes apart again.
        symtab[at + 4] = static_cast<std::uint8_t>((static_cast<unsigned>(symbol.binding) << 4) |
                                                   (static_cast<unsigned>(symbol.kind) + 1));
        // The section index is the enumerator plus one, so Data (2) becomes 3; index 0 has to stay
        // free to mean undefined.
        if (symbol.definition) {
            put16(symtab, at + 6, static_cast<std::uint16_t>(
                                      static_cast<unsigned>(symbol.definition->section) + 1));
            put64(symtab, at + 8, symbol.definition->value);
        }
        put64(symtab, at + 16, symbol.size);
    }
    contents[10] = symtab;
    contents[11] = strtab;

    std::vector<std::uint8_t> shstrtab{0};
    std::array<std::uint32_t, kSectionCount> sh_name{};
    for (std::size_t i = 1; i < kSectionCount; ++i) {
        // The first name, ".text", gets offset 1, and ".rodata" follows at 1 + 5 + 1 = 7. This
        // table must be complete before the layout, because its own size counts there.
        sh_name[i] = static_cast<std::uint32_t>(shstrtab.size());
        shstrtab.insert(shstrtab.end(), kHeaders[i].name.begin(), kHeaders[i].name.end());
        shstrtab.push_back(0);
    }
    contents[12] = shstrtab;

    // Layout: each section at its fixed alignment, in header order; nothing between them.
    std::array<std::uint64_t, kSectionCount> offsets{};
    std::uint64_t offset = kElfHeaderSize;
    for (std::size_t i = 1; i < kSectionCount; ++i) {
        // .bss keeps offset 0 and does not move the position, however large it is in memory.
        if (i == kBssIndex) continue;
        // With 10 bytes of .text at 64, .rodata follows at 74 because its alignment is 1. If it
        // has 3 bytes, .data moves from 77 up to 80, and the gap stays zero from the buffer's
        // fill.
        const auto aligned = align_up(offset, kHeaders[i].alignment);
        if (!aligned) return std::unexpected(error("E_OBJECT64_OVERFLOW", "alignment overflows"));
        offsets[i] = *aligned;
        if (*aligned > std::numeric_limits<std::uint64_t>::max() - contents[i].size())
            return std::unexpected(error("E_OBJECT64_OVERFLOW", "section layout overflows"));
        offset = *aligned + contents[i].size();
    }
    // The header table comes last, at a multiple of 8 to suit its 64-bit fields. Its size is 13 *
    // 64 = 832 bytes.
    const auto shoff = align_up(offset, 8);
    if (!shoff) return std::unexpected(error("E_OBJECT64_OVERFLOW", "alignment overflows"));
    const std::uint64_t headers_size = kSectionCount * kSectionHeaderSize;
    if (*shoff > std::numeric_limits<std::uint64_t>::max() - headers_size)
        return std::unexpected(error("E_OBJECT64_OVERFLOW", "section headers overflow"));
    const std::uint64_t file_size = *shoff + headers_size;
    // Tested before the buffer is allocated. A file of exactly 64 MiB is accepted, and the size of
    // .bss does not count, as it takes no bytes.
    if (file_size > kMaxObjectSize)
        return std::unexpected(error("E_OBJECT64_SIZE", "object exceeds 64 MiB bound"));
    // Layout fixed: every offset below lies inside the buffer.

    std::vector<std::uint8_t> file(file_size, 0);
    // Magic, then 2 for 64-bit, 1 for little-endian and 1 for the ELF version; the remaining nine
    // bytes are zero.
    static constexpr std::array<std::uint8_t, 16> kIdent{0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::ranges::copy(kIdent, file.begin());
    put16(file, 16, 1);   // ET_REL
    put16(file, 18, 62);  // EM_X86_64
    // The ELF version again, as a 32-bit field. Entry address, program header fields and flags are
    // not set and stay zero, as a relocatable file has no program headers.
    put32(file, 20, 1);
    put64(file, 40, *shoff);
    put16(file, 52, static_cast<std::uint16_t>(kElfHeaderSize));
    put16(file, 58, static_cast<std::uint16_t>(kSectionHeaderSize));
    put16(file, 60, static_cast<std::uint16_t>(kSectionCount));
    // Index of .shstrtab, the last row of kHeaders, where the section names are found.
    put16(file, 62, 12);

    for (std::size_t i = 1; i < kSectionCount; ++i) {
        if (i == kBssIndex) continue;
        // The layout has already reserved room for each section, so a failure here would be an
        // error in this function and not in the image. That is why it throws instead of returning
        // a text.
        if (auto copied = copy_at(file, offsets[i], contents[i]); !copied)
            throw std::logic_error("ELF64 layout does not fit its buffer");
    }
    // Starts at 1 because header 0 is the all-zero null header that ELF requires, and the buffer
    // already holds zeros there.
    for (std::size_t i = 1; i < kSectionCount; ++i) {
        const HeaderRow& row = kHeaders[i];
        const std::size_t at = static_cast<std::size_t>(*shoff + i * kSectionHeaderSize);
        put32(file, at, sh_name[i]);
        put32(file, at + 4, row.type);
        put64(file, at + 8, row.flags);
        put64(file, at + 24, offsets[i]);
        // The .bss size has to come from the image, since its contents span is empty.
        put64(file, at + 32, i == kBssIndex ? section_size(image.sections, Section::Bss)
                                            : contents[i].size());
        put32(file, at + 40, row.link);
        // For .symtab this is the index of the first global symbol: with 3 locals it is 5 + 3 = 8.
        // For a RELA section it is the header index of the section being patched.
        put32(file, at + 44, i == kSymtabIndex ? kReservedSymbols + local_count : row.info);
        put64(file, at + 48, row.alignment);
        put64(file, at + 56, row.entsize);
    }

    return WrittenObject{std::move(file), image.symbols.size(), image.relocations.size()};
}

}  // namespace quarn_native::object64
