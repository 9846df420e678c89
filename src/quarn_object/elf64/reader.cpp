// The strict reader of canonical ELF64 objects. It finds every section by its fixed header index
// and never by name, checks each offset and length against the file before it is used, and ends at
// the first fault with the writer's codes. Beyond the format it applies the writer's symbol and
// relocation rules, so that what it returns can be linked by name without further checks.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "quarn_object/elf64/object64.hpp"
#include "quarn_object/foreign/foreign_reading.hpp"
#include "support/utf8.hpp"

namespace quarn_native::object64 {

namespace {

using Bytes = std::span<const std::uint8_t>;

// An Elf64_Sym and an Elf64_Rela are both 24 bytes, so one constant serves the size and stride
// checks of the symbol table and of the RELA sections.
constexpr std::uint64_t kEntrySize = 24;
// The null entry and four section symbols come first. They are skipped when symbols are read, and
// a relocation that names one of them is refused.
constexpr std::uint64_t kReservedSymbols = 5;
// All the name bytes one object may hold, each copy counted: names can share string-table bytes, and
// every relocation holds its symbol's name, so a small file could otherwise ask for gigabytes.
constexpr std::uint64_t kMaxNameBytes = 256ull << 20;

// Reads two bytes as little-endian, so 0x3E 0x00 gives 62. There is no bounds check: the caller
// must already know that at + 1 lies inside the span, unlike with get_u32 and get_u64.
std::uint16_t u16(Bytes bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Position of section header `index`, or the overflow error given.
std::expected<std::uint64_t, std::string> header_at(std::uint64_t shoff, std::uint64_t index,
                                                    std::string_view message) {
    // The limit is moved to the other side of the comparison because shoff + 64 * index itself
    // could wrap. The indexes used here stay below 13, so the product cannot overflow.
    if (shoff > std::numeric_limits<std::uint64_t>::max() - 64 * index)
        return std::unexpected(error("E_OBJECT64_OVERFLOW", message));
    return shoff + 64 * index;
}

// The fields of one section header that the reader decides on. The section name is not among them,
// because a section's role follows from its header index.
struct Header {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t alignment = 0;
    std::uint64_t entsize = 0;
};

// The fields of the header at `at`; a header whose end overflows is a range that overflows.
std::expected<Header, std::string> read_header(Bytes bytes, std::uint64_t at) {
    // With this test done once, none of the field positions from at + 4 to at + 56 can wrap.
    // Whether the header lies inside the file is left to each get_u32 or get_u64 call, which
    // reports E_OBJECT64_RANGE if it does not.
    if (at > std::numeric_limits<std::uint64_t>::max() - 64)
        return std::unexpected(error("E_OBJECT64_OVERFLOW", "range overflows"));
    auto type = get_u32(bytes, at + 4);
    if (!type) return std::unexpected(type.error());
    auto offset = get_u64(bytes, at + 24);
    if (!offset) return std::unexpected(offset.error());
    auto size = get_u64(bytes, at + 32);
    if (!size) return std::unexpected(size.error());
    auto alignment = get_u64(bytes, at + 48);
    if (!alignment) return std::unexpected(alignment.error());
    auto entsize = get_u64(bytes, at + 56);
    if (!entsize) return std::unexpected(entsize.error());
    return Header{*type, *offset, *size, *alignment, *entsize};
}

// The contents of header `index`, or its overflow or range error.
std::expected<Bytes, std::string> header_contents(Bytes bytes, std::uint64_t shoff,
                                                  std::uint64_t index) {
    // Three steps that can each fail: the header's position, its fields, then the range those
    // fields describe. The result is a view into the object's bytes, not a copy.
    auto at = header_at(shoff, index, "section header overflows");
    if (!at) return std::unexpected(at.error());
    auto header = read_header(bytes, *at);
    if (!header) return std::unexpected(header.error());
    return range(bytes, header->offset, header->size);
}

// Translates by an explicit list instead of a cast, because a cast would turn any number from the
// file into an enumerator that the rest of the program does not expect. For example, 3 gives none,
// and parse_relocatable reports it as an unsupported relocation.
std::optional<RelocationKind> relocation_kind(std::uint32_t type) {
    switch (type) {
        case 1: return RelocationKind::R_X86_64_64;
        case 2: return RelocationKind::R_X86_64_PC32;
        case 4: return RelocationKind::R_X86_64_PLT32;
        case 10: return RelocationKind::R_X86_64_32;
        case 11: return RelocationKind::R_X86_64_32S;
        default: return std::nullopt;
    }
}

// A section missing from the map counts as size 0. parse_relocatable leaves empty sections out, so
// the range checks at its end depend on this: a symbol at value 0 of such a section passes, one at
// value 1 does not.
std::uint64_t size_of(const std::map<Section, SectionData>& sections, Section section) {
    const auto found = sections.find(section);
    return found == sections.end() ? 0 : found->second.size();
}

}  // namespace

std::expected<Bytes, std::string> range(Bytes bytes, std::uint64_t offset, std::uint64_t length) {
    // Overflow is tested before the sum is formed. Offset 2^64 - 4 with length 8 ends here, while
    // offset 60 with length 8 in a 64-byte object reaches the next test and fails there, since 68
    // > 64.
    if (offset > std::numeric_limits<std::uint64_t>::max() - length)
        return std::unexpected(error("E_OBJECT64_OVERFLOW", "range overflows"));
    // An end equal to the size is allowed, so an empty range at the very end of the object is
    // valid.
    if (offset + length > bytes.size())
        return std::unexpected(error("E_OBJECT64_RANGE", "range exceeds object"));
    // The span shares the caller's memory, so it may be used only as long as those bytes live.
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::expected<std::uint32_t, std::string> get_u32(Bytes bytes, std::uint64_t offset) {
    auto field = range(bytes, offset, 4);
    if (!field) return std::unexpected(field.error());
    std::uint32_t value = 0;
    // Builds the value from single bytes, so the result does not depend on the host's byte order
    // or on alignment. Each byte is widened before the shift; as a plain int, a byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{(*field)[i]} << (8 * i);
    return value;
}

std::expected<std::uint64_t, std::string> get_u64(Bytes bytes, std::uint64_t offset) {
    auto field = range(bytes, offset, 8);
    if (!field) return std::unexpected(field.error());
    std::uint64_t value = 0;
    // The widening to 64 bits comes before the shift, because shifts of 32 and more are undefined
    // on a 32-bit int.
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{(*field)[i]} << (8 * i);
    return value;
}

std::expected<quarn_native::target::TargetSpec, std::string> read_target(Bytes bytes) {
    // The size test must stay first: it short-circuits the byte tests and covers the unchecked u16
    // reads below, the last of which ends at byte 61. Byte 4 is the class (2 for 64-bit) and byte
    // 5 the data encoding (1 for little-endian).
    if (bytes.size() < 64 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
        bytes[3] != 'F' || bytes[4] != 2 || bytes[5] != 1)
        return std::unexpected(error("E_OBJECT64_HEADER", "invalid ELF64 identification"));
    if (u16(bytes, 16) != 1 || u16(bytes, 18) != 62)
        return std::unexpected(error("E_OBJECT64_KIND", "expected ELF64 ET_REL EM_X86_64"));
    // Dereferenced without a test because bytes 40 to 47 lie inside the 64 checked above.
    const std::uint64_t shoff = *get_u64(bytes, 40);
    // The declared header size and count must be exactly 64 and 13, since all later lookups use
    // fixed indexes. This does not show that the table lies inside the file; that is checked as
    // each header is read.
    if (u16(bytes, 58) != 64 || u16(bytes, 60) != 13)
        return std::unexpected(error("E_OBJECT64_SECTIONS", "unexpected canonical section table"));
    // The target record is section 8, and 8 * 64 = 512.
    if (shoff > std::numeric_limits<std::uint64_t>::max() - 512)
        return std::unexpected(error("E_OBJECT64_OVERFLOW", "target section header overflows"));
    const std::uint64_t at = shoff + 512;
    // Only the offset and size fields are read from this header, and the size field ends at byte
    // 40, so 40 is enough here where read_header needs 64.
    if (at > std::numeric_limits<std::uint64_t>::max() - 40)
        return std::unexpected(error("E_OBJECT64_OVERFLOW", "range overflows"));
    auto offset = get_u64(bytes, at + 24);
    if (!offset) return std::unexpected(offset.error());
    auto size = get_u64(bytes, at + 32);
    if (!size) return std::unexpected(size.error());
    auto record = range(bytes, *offset, *size);
    if (!record) return std::unexpected(record.error());
    return quarn_native::target::decode_target_metadata(*record);
}

std::expected<std::optional<EntryAbi>, std::string> decode_entry(Bytes contents) {
    if (contents.empty()) return std::optional<EntryAbi>{};
    static constexpr std::string_view kMagic = "QRNENT64";
    // The size is compared first, so the magic comparison and the fixed indexes below stay inside
    // the record.
    if (contents.size() != 16 || !std::equal(kMagic.begin(), kMagic.end(), contents.begin()))
        return std::unexpected(error("E_OBJECT64_ENTRY", "malformed .quarn.entry record"));
    // These must be exactly the bytes that the writer's entry_record puts there, so that each
    // entry ABI has a single accepted encoding.
    if (u16(contents, 8) != 1 || u16(contents, 10) != 16 || contents[13] != 0 ||
        contents[14] != 0 || contents[15] != 0)
        return std::unexpected(error("E_OBJECT64_ENTRY", "noncanonical .quarn.entry record"));
    // The stored codes are 0 and 3, while the enumerators are 0 and 1, so the byte must be mapped
    // and not cast.
    switch (contents[12]) {
        case 0: return std::optional<EntryAbi>{EntryAbi::NoArguments};
        case 3: return std::optional<EntryAbi>{EntryAbi::ArgcArgvEnvp};
        default: return std::unexpected(error("E_OBJECT64_ENTRY", "unsupported entry ABI"));
    }
}

std::expected<std::string, std::string> read_name(Bytes strtab, std::uint32_t offset) {
    // An offset equal to the table's size passes this test, but it leaves an empty rest, which
    // then fails as unterminated.
    if (offset > strtab.size())
        return std::unexpected(error("E_OBJECT64_STRTAB", "name offset exceeds string table"));
    const Bytes rest = strtab.subspan(offset);
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (end == rest.end())
        return std::unexpected(error("E_OBJECT64_STRTAB", "unterminated symbol name"));
    // Copies up to the zero byte, wherever the offset points. In a table holding a zero byte,
    // "main" and a zero byte, offset 1 gives "main" and offset 3 gives "in".
    std::string name(rest.begin(), end);
    if (!quarn_support::is_valid_utf8(name))
        return std::unexpected(error("E_OBJECT64_STRTAB", "symbol name is not UTF-8"));
    // In a table that starts with a zero byte, offset 0 leads here, so a symbol without a name is
    // reported as a symbol fault and not as a string table fault.
    if (name.empty())
        return std::unexpected(error("E_OBJECT64_SYMBOL", "symbol name must not be empty"));
    return name;
}

std::expected<ObjectImage, std::string> parse_relocatable(Bytes bytes) {
    // Filled step by step and returned only after the last check, so a caller never sees a partly
    // read image. Names and section bytes are copied into it, and it does not refer to the input
    // afterwards.
    ObjectImage image;

    // 1. Header checks and the target record.
    auto target = read_target(bytes);
    if (!target) return std::unexpected(target.error());
    image.target = *target;
    const std::uint64_t shoff = *get_u64(bytes, 40);  // read_target checked the header's size

    // 2. The loadable sections, headers 1 to 4.
    for (const Section section : {Section::Text, Section::Rodata, Section::Data, Section::Bss}) {
        // Enumerator value plus one is the header index: Text (0) is header 1 and Bss (3) is
        // header 4.
        auto at = header_at(shoff, static_cast<std::uint64_t>(section) + 1, "section header overflows");
        if (!at) return std::unexpected(at.error());
        auto header = read_header(bytes, *at);
        if (!header) return std::unexpected(header.error());
        // .bss is handled apart because its header describes memory that has no bytes in the file,
        // so a range check on its size would refuse valid objects.
        if (section == Section::Bss) {
            if (header->type != 8)
                return std::unexpected(error("E_OBJECT64_SECTION_KIND", "BSS must be SHT_NOBITS"));
            // A size only: nothing is allocated for it and its offset is not looked at.
            if (header->size != 0)
                image.sections[section] = SectionData{Uninitialized{header->size}, header->alignment};
            continue;
        }
        if (header->type != 1)
            return std::unexpected(
                error("E_OBJECT64_SECTION_KIND", "loadable section must be SHT_PROGBITS"));
        // The range is checked even when the size is 0, so an empty section whose offset lies past
        // the end of the file is still an error.
        auto contents = range(bytes, header->offset, header->size);
        if (!contents) return std::unexpected(contents.error());
        // An empty section is not entered in the map, so one that was present but empty when
        // written is absent after reading.
        if (header->size != 0)
            image.sections[section] = SectionData{
                FileBytes{std::vector<std::uint8_t>(contents->begin(), contents->end())},
                header->alignment};
    }

    // 3. The entry record, header 9.
    auto entry_contents = header_contents(bytes, shoff, 9);
    if (!entry_contents) return std::unexpected(entry_contents.error());
    auto entry = decode_entry(*entry_contents);
    if (!entry) return std::unexpected(entry.error());
    image.entry = *entry;

    // 4. The string table, header 11.
    auto strtab = header_contents(bytes, shoff, 11);
    if (!strtab) return std::unexpected(strtab.error());
    // Offset 0 must mean the empty name, as ELF requires. The emptiness test comes first because
    // it guards the index.
    if (strtab->empty() || (*strtab)[0] != 0)
        return std::unexpected(error("E_OBJECT64_STRTAB", "string table lacks empty entry"));

    // 5. The symbol table, header 10 (its position lies below header 11's, checked above).
    auto symtab_header = read_header(bytes, shoff + 64 * 10);
    if (!symtab_header) return std::unexpected(symtab_header.error());
    if (symtab_header->type != 2 || symtab_header->entsize != kEntrySize)
        return std::unexpected(error("E_OBJECT64_SYMTAB", "invalid canonical symbol table"));
    auto symtab = range(bytes, symtab_header->offset, symtab_header->size);
    if (!symtab) return std::unexpected(symtab.error());
    // At least 5 * 24 = 120 bytes are required, which also keeps count - kReservedSymbols from
    // wrapping. A table of 168 bytes has 7 entries, two of them real symbols.
    if (symtab->size() < kReservedSymbols * kEntrySize || symtab->size() % kEntrySize != 0)
        return std::unexpected(error("E_OBJECT64_SYMTAB", "malformed symbol table size"));
    const std::size_t count = symtab->size() / kEntrySize;  // bounded by the file's size

    // 6. Symbols from entry 5 on; entries 0 to 4 stand for no symbol.
    std::vector<std::string> names(count);
    image.symbols.reserve(count - kReservedSymbols);
    foreign_reading::NameBudget name_budget{.limit = kMaxNameBytes, .used = 0};
    for (std::size_t i = kReservedSymbols; i < count; ++i) {
        // The slice is exactly 24 bytes long, so the reads at 0, 8 and 16 below cannot fail and
        // are dereferenced directly.
        const Bytes entry_bytes = symtab->subspan(i * kEntrySize, kEntrySize);
        auto name = read_name(*strtab, *get_u32(entry_bytes, 0));
        if (!name) return std::unexpected(name.error());
        // Counted twice because the name is stored twice, in the symbol and in names. The same
        // budget goes on to count the copies made for relocations.
        if (!name_budget.take(2 * name->size()))
            return std::unexpected(error("E_OBJECT64_STRTAB", "symbol names exceed bound"));
        const std::uint8_t info = entry_bytes[4];
        // Allows only 0 and 1 in the high nibble, which is why the binding below needs just two
        // cases. 0x12 is 18 and passes as a global function; 0x22 is 34 and is refused.
        if (info >= 32)
            return std::unexpected(error("E_OBJECT64_SYMBOL_BINDING", "unsupported symbol binding"));
        Symbol symbol;
        symbol.binding = (info >> 4) == 0 ? SymbolBinding::Local : SymbolBinding::Global;
        switch (info & 15) {
            case 1: symbol.kind = SymbolKind::Object; break;
            case 2: symbol.kind = SymbolKind::Function; break;
            default:
                return std::unexpected(error("E_OBJECT64_SYMBOL_KIND", "unsupported symbol kind"));
        }
        const std::uint16_t shndx = u16(entry_bytes, 6);
        // Besides the metadata sections this refuses ELF's special indexes, such as SHN_ABS
        // (0xFFF1) and SHN_COMMON (0xFFF2), which an ObjectImage cannot express.
        if (shndx > 4)
            return std::unexpected(
                error("E_OBJECT64_SYMBOL_SECTION", "symbol references invalid section"));
        // Index 0 is SHN_UNDEF: the definition stays empty and the value field is not read.
        // Otherwise the section is the index minus one, so 2 gives Rodata.
        if (shndx != 0)
            symbol.definition = SymbolDefinition{static_cast<Section>(shndx - 1), *get_u64(entry_bytes, 8)};
        symbol.size = *get_u64(entry_bytes, 16);
        // The copy must come before the move on the next line, which empties the source.
        symbol.name = *name;
        // names is indexed by the table position, reserved entries included, so a relocation's
        // symbol index can be used without subtracting 5.
        names[i] = std::move(*name);
        image.symbols.push_back(std::move(symbol));
    }

    // 7. Relocations of Text, Rodata and Data, headers 5 to 7 (below header 11, checked above).
    for (const Section section : {Section::Text, Section::Rodata, Section::Data}) {
        auto header = read_header(bytes, shoff + 64 * (static_cast<std::uint64_t>(section) + 5));
        if (!header) return std::unexpected(header.error());
        // All three RELA headers must be present with this type even when a section has no
        // relocations; the size is then simply 0.
        if (header->type != 4 || header->entsize != kEntrySize)
            return std::unexpected(error("E_OBJECT64_RELOCATION", "invalid canonical RELA section"));
        auto rela = range(bytes, header->offset, header->size);
        if (!rela) return std::unexpected(rela.error());
        if (rela->size() % kEntrySize != 0)
            return std::unexpected(error("E_OBJECT64_RELOCATION", "malformed RELA section size"));
        for (std::size_t at = 0; at < rela->size(); at += kEntrySize) {
            const Bytes entry_bytes = rela->subspan(at, kEntrySize);
            // The upper half is the symbol index and the lower half the type: 0x0000000600000002
            // is symbol 6 with type 2, R_X86_64_PC32.
            const std::uint64_t info = *get_u64(entry_bytes, 8);
            const std::uint64_t symbol_index = info >> 32;
            // Keeps the lookup in names inside the vector. The reserved entries are refused too,
            // because an image relocation refers to its symbol by name and those have none here.
            if (symbol_index >= count || symbol_index < kReservedSymbols)
                return std::unexpected(error("E_OBJECT64_RELOCATION_SYMBOL",
                                             "relocation references invalid symbol"));
            const auto kind = relocation_kind(static_cast<std::uint32_t>(info));
            if (!kind)
                return std::unexpected(
                    error("E_OBJECT64_RELOCATION_KIND", "unsupported x86_64 relocation"));
            // Charged before the name is copied. A thousand relocations against one symbol with a
            // 1 MiB name take only 24000 bytes of RELA data but would ask for about 1000 MiB of
            // strings, far past the limit.
            if (!name_budget.take(names[symbol_index].size()))
                return std::unexpected(error("E_OBJECT64_STRTAB", "symbol names exceed bound"));
            // The addend is stored as two's complement, so the cast restores negative values:
            // eight bytes of 0xFF give -1.
            image.relocations.push_back(Relocation{names[symbol_index], *get_u64(entry_bytes, 0),
                                                   static_cast<std::int64_t>(*get_u64(entry_bytes, 16)),
                                                   *kind, section});
        }
    }

    // 8. The section rules the writer applies.
    if (auto checked = validate_sections(image.sections); !checked)
        return std::unexpected(checked.error());

    // 9. The writer's symbol and relocation rules: a linker binds by name and patches in place.
    std::unordered_set<std::string_view> seen;
    // The set holds views into the names in image.symbols, so that vector must not change while
    // the set is in use.
    seen.reserve(image.symbols.size());
    for (const Symbol& symbol : image.symbols) {
        // Only duplicates can be found here, as read_name has already refused empty names.
        if (!seen.insert(symbol.name).second)
            return std::unexpected(
                error("E_OBJECT64_SYMBOL", "symbol names must be unique and nonempty"));
        // A value equal to the size is allowed, so a symbol may mark the end of its section: 16 is
        // valid in a 16-byte section, 17 is not.
        if (symbol.definition &&
            symbol.definition->value > size_of(image.sections, symbol.definition->section))
            return std::unexpected(
                error("E_OBJECT64_SYMBOL_RANGE", "defined symbol exceeds its section"));
    }
    for (const Relocation& relocation : image.relocations) {
        // The whole patched field must fit. In a 16-byte section a 4-byte field may start at 12
        // but not at 13, and an 8-byte field at 8 at the latest.
        const std::uint64_t width = relocation_width(relocation.kind);
        if (relocation.offset > std::numeric_limits<std::uint64_t>::max() - width ||
            relocation.offset + width > size_of(image.sections, relocation.section))
            return std::unexpected(
                error("E_OBJECT64_RELOCATION_RANGE", "relocation exceeds section bounds"));
    }
    return image;
}

}  // namespace quarn_native::object64
