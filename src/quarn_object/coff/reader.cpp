// The strict reader of canonical COFF objects: the fixed header and five named sections, the
// string table, every symbol and every relocation, each field checked against the file before use.
// REL32 fields count from their own end, so their stored value - 4 is the image's PC32 addend.
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/foreign/foreign_reading.hpp"
#include "support/utf8.hpp"

namespace quarn_native::coff64 {

namespace {

using Bytes = std::span<const std::uint8_t>;
using quarn_native::object64::FileBytes;
// All the name bytes one object may hold, each copy counted: long names can share string-table
// bytes, and every relocation holds its symbol's name, so a small file could otherwise ask for
// gigabytes.
constexpr std::uint64_t kMaxNameBytes = 256ull << 20;
using quarn_native::object64::Relocation;
using quarn_native::object64::Section;
using quarn_native::object64::SectionData;
using quarn_native::object64::Symbol;
using quarn_native::object64::SymbolBinding;
using quarn_native::object64::SymbolDefinition;
using quarn_native::object64::SymbolKind;
using quarn_native::object64::Uninitialized;

// Position counts here: header n must carry entry n, and the first four positions double as the
// Section value n. The fifth entry is the target record, which never becomes a section of the
// image.
constexpr std::array<std::string_view, 5> kSectionNames{".text", ".rdata", ".data", ".bss",
                                                        ".quarn.target"};

bool valid_utf8(Bytes bytes) {
    return quarn_support::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes of a name field up to its first zero byte.
Bytes up_to_zero(Bytes field) {
    // An eight-character name fills the field and has no zero byte. The search then ends at the
    // field's end and the whole field is the name.
    const auto end = std::ranges::find(field, std::uint8_t{0});
    return field.first(static_cast<std::size_t>(end - field.begin()));
}

// A section missing from the image counts as size 0. Since parse_object leaves empty sections out,
// a symbol defined in one can only have the value 0.
std::uint64_t size_of(const std::map<Section, SectionData>& sections, Section section) {
    const auto found = sections.find(section);
    return found == sections.end() ? 0 : found->second.size();
}

}  // namespace

std::expected<std::uint16_t, std::string> u16_at(Bytes bytes, std::uint64_t offset) {
    // The first test keeps offset + 2 from wrapping. An offset of 2^64 - 1 would otherwise become
    // 1 and pass the size test.
    if (offset > std::numeric_limits<std::uint64_t>::max() - 2 || offset + 2 > bytes.size())
        return std::unexpected(error("E_COFF_RANGE", "truncated u16"));
    const auto at = static_cast<std::size_t>(offset);
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::expected<std::uint32_t, std::string> u32_at(Bytes bytes, std::uint64_t offset) {
    if (offset > std::numeric_limits<std::uint64_t>::max() - 4 || offset + 4 > bytes.size())
        return std::unexpected(error("E_COFF_RANGE", "truncated u32"));
    const auto at = static_cast<std::size_t>(offset);
    std::uint32_t value = 0;
    // Each byte is widened to 32 unsigned bits before the shift, so a top byte of 0x80 or more
    // does not run into the sign bit of an int.
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

std::expected<std::string, std::string> string_at(Bytes table, std::uint64_t offset) {
    // An offset equal to the table size passes here but leaves nothing to search, so it fails
    // below as unterminated.
    if (offset > table.size())
        return std::unexpected(error("E_COFF_STRING", "string offset is invalid"));
    const Bytes rest = table.subspan(static_cast<std::size_t>(offset));
    const auto end = std::ranges::find(rest, std::uint8_t{0});
    if (end == rest.end()) return std::unexpected(error("E_COFF_STRING", "string is unterminated"));
    const Bytes text = rest.first(static_cast<std::size_t>(end - rest.begin()));
    if (!valid_utf8(text)) return std::unexpected(error("E_COFF_STRING", "string is not UTF-8"));
    return std::string(text.begin(), text.end());
}

std::expected<std::string, std::string> read_symbol_name(std::span<const std::uint8_t, 8> field,
                                                         Bytes table) {
    // Four leading zero bytes mark the long form, with the offset in the other four. The field has
    // eight bytes, so reading at 4 cannot fail and the result is dereferenced unchecked.
    if (field[0] == 0 && field[1] == 0 && field[2] == 0 && field[3] == 0)
        return string_at(table, *u32_at(field, 4));
    const Bytes text = up_to_zero(field);
    if (!valid_utf8(text)) return std::unexpected(error("E_COFF_STRING", "symbol name is not UTF-8"));
    return std::string(text.begin(), text.end());
}

std::expected<std::string, std::string> read_section_name(std::span<const std::uint8_t, 8> field,
                                                          Bytes table) {
    // An empty name is no error at this level; parse_object refuses it because it equals none of
    // the expected names.
    if (field[0] == 0) return std::string();
    if (field[0] == '/') {
        if (!valid_utf8(field)) return std::unexpected(error("E_COFF_STRING", "bad section name"));
        // The view covers all eight bytes and only trailing zeros are dropped. "/4" followed by
        // six zeros becomes "4", while a zero between digits stays and fails the digit test.
        std::string_view text(reinterpret_cast<const char*>(field.data()), field.size());
        while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
        text.remove_prefix(1);
        // One plus sign before the digits is accepted, so "/+4" reads like "/4";
        // write_section_name does not produce it.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        const auto bad = [] {
            return std::unexpected(error("E_COFF_STRING", "bad long section-name offset"));
        };
        // A bare "/" or "/+" has no digits; without this test it would be taken as offset 0.
        if (text.empty()) return bad();
        std::uint64_t offset = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return bad();
            // At most 7 digits fit the field, so the number cannot overflow 64 bits.
            offset = offset * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return string_at(table, offset);
    }
    const Bytes text = up_to_zero(field);
    if (!valid_utf8(text)) return std::unexpected(error("E_COFF_STRING", "section name is not UTF-8"));
    return std::string(text.begin(), text.end());
}

// The mapping back is not one to one. The writer gives PLT32 the same type as PC32, and 32S the
// same as 32, so those kinds return as R_X86_64_PC32 and R_X86_64_32.
std::expected<RelocationKind, std::string> parse_relocation_kind(std::uint16_t type) {
    switch (type) {
        case 1: return RelocationKind::R_X86_64_64;
        case 2: return RelocationKind::R_X86_64_32;
        case 4: return RelocationKind::R_X86_64_PC32;
        default: return std::unexpected(error("E_COFF_RELOCATION", "unsupported AMD64 relocation type"));
    }
}

// The steps depend on each other: section and symbol names need the string table, the range check
// of symbols needs the section sizes, and relocations need both the symbol names and the section
// bytes.
std::expected<ObjectImage, std::string> parse_object(Bytes bytes) {
    // 1. The fixed file header.
    if (bytes.size() < kHeaderAreaSize || bytes.size() > quarn_native::object64::kMaxObjectSize ||
        *u16_at(bytes, 0) != 0x8664 || *u16_at(bytes, 2) != 5 || *u16_at(bytes, 16) != 0)
        return std::unexpected(error("E_COFF_HEADER", "invalid canonical AMD64 COFF header"));

    // 2. The string table, after the symbol records.
    const std::uint64_t symbol_table = *u32_at(bytes, 8);
    const std::uint64_t symbol_count = *u32_at(bytes, 12);
    const std::uint64_t strings_start = symbol_table + 18 * symbol_count;  // below 2^38
    // This read does more than fetch the length: when it succeeds, all the symbol records before
    // it are known to lie inside the file.
    auto strings_size = u32_at(bytes, strings_start);
    if (!strings_size) return std::unexpected(strings_size.error());
    // The length counts its own four bytes, so 4 is an empty table and a smaller number is
    // impossible.
    if (*strings_size < 4)
        return std::unexpected(error("E_COFF_STRING", "invalid COFF string table size"));
    if (strings_start + *strings_size > bytes.size())
        return std::unexpected(error("E_COFF_STRING", "truncated COFF string table"));
    // The slice begins at the length field, because stored offsets count from there. They index it
    // without adjustment, and the first string is at 4.
    const Bytes strings = bytes.subspan(static_cast<std::size_t>(strings_start), *strings_size);

    // 3. The five sections, by position and name.
    ObjectImage image;
    // Where a section's relocation records start and how many there are. Both are kept from the
    // section headers until step 6, since the records name symbols by index and no symbol has been
    // read yet.
    struct RelocationList {
        std::uint64_t pointer = 0;
        std::uint64_t count = 0;
    };
    std::array<RelocationList, 5> relocation_lists;
    Bytes target_record;
    for (std::size_t n = 0; n < 5; ++n) {
        // The file header takes 20 bytes and each section header 40. The last one starts at 180
        // and ends at 220, so the size test of step 1 covers every unchecked read in this loop.
        const std::size_t at = 20 + 40 * n;
        auto name = read_section_name(std::span<const std::uint8_t, 8>(bytes.data() + at, 8), strings);
        if (!name) return std::unexpected(name.error());
        if (*name != kSectionNames[n])
            return std::unexpected(error("E_COFF_SECTION", "noncanonical COFF section order/name"));
        const std::uint64_t raw_size = *u32_at(bytes, at + 16);
        const std::uint64_t raw_pointer = *u32_at(bytes, at + 20);
        relocation_lists[n] = {*u32_at(bytes, at + 24), *u16_at(bytes, at + 32)};
        // Both numbers are 64 bits wide, so the sum of two 32-bit fields cannot wrap. A zero
        // pointer is let through because a BSS header states a size that has no bytes in the file.
        if (raw_pointer != 0 && raw_pointer + raw_size > bytes.size())
            return std::unexpected(error("E_COFF_SECTION", "truncated COFF section"));
        const Bytes data = raw_pointer == 0 ? Bytes{}
                                            : bytes.subspan(static_cast<std::size_t>(raw_pointer),
                                                            static_cast<std::size_t>(raw_size));
        if (n < 3) {
            if (raw_size == 0) continue;
            // Bytes that are not in the file cannot come back: only BSS may be uninitialized.
            if (raw_pointer == 0)
                return std::unexpected(error("E_COFF_SECTION", "truncated COFF section"));
            // The alignment is not read from the header; 16 is what the writer's fixed
            // characteristics state for these sections.
            image.sections[static_cast<Section>(n)] =
                SectionData{FileBytes{std::vector<std::uint8_t>(data.begin(), data.end())}, 16};
        } else if (n == 3) {
            // A zero pointer means uninitialized BSS, of which only the size is kept. BSS that
            // does have bytes in the file stays as bytes, which the writer accepts too.
            if (raw_size == 0) continue;
            if (raw_pointer == 0)
                image.sections[Section::Bss] = SectionData{Uninitialized{raw_size}, 16};
            else
                image.sections[Section::Bss] =
                    SectionData{FileBytes{std::vector<std::uint8_t>(data.begin(), data.end())}, 16};
        } else {
            target_record = data;
        }
    }

    // 4. The target record names the Windows target.
    auto target = quarn_native::target::decode_target_metadata(target_record);
    if (!target) return std::unexpected(error("E_COFF_TARGET", target.error()));
    if (*target != *quarn_native::target::parse_target("x86_64-quarn-windows"))
        return std::unexpected(error("E_COFF_TARGET", "COFF target metadata is not Windows AMD64"));
    image.target = *target;

    // 5. Symbols; names unique and nonempty, defined values inside their sections.
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    // One budget serves the symbols and the relocations together, so the limit holds for their
    // sum.
    quarn_native::foreign_reading::NameBudget name_budget{.limit = kMaxNameBytes, .used = 0};
    for (std::uint64_t i = 0; i < symbol_count; ++i) {
        // The records end where the string table starts, which lies inside the file.
        const std::uint64_t at = symbol_table + 18 * i;
        auto name = read_symbol_name(
            std::span<const std::uint8_t, 8>(bytes.data() + static_cast<std::size_t>(at), 8), strings);
        if (!name) return std::unexpected(name.error());
        // Three copies of each name are kept: in `seen`, in `names` and in the symbol. A name of
        // 100 bytes takes 300 here and another 100 for each relocation that refers to it.
        if (!name_budget.take(3 * name->size()))
            return std::unexpected(error("E_COFF_SYMBOL", "symbol names exceed bound"));
        auto value = u32_at(bytes, at + 8);
        if (!value) return std::unexpected(value.error());
        auto section_number = u16_at(bytes, at + 12);
        if (!section_number) return std::unexpected(section_number.error());
        auto type = u16_at(bytes, at + 14);
        if (!type) return std::unexpected(type.error());
        Symbol symbol;
        switch (bytes[static_cast<std::size_t>(at + 16)]) {
            case 2: symbol.binding = SymbolBinding::Global; break;
            case 3: symbol.binding = SymbolBinding::Local; break;
            default: return std::unexpected(error("E_COFF_SYMBOL", "unsupported COFF storage class"));
        }
        // Each 18-byte record is read as one symbol, so an auxiliary record would be mistaken for
        // the next symbol.
        if (bytes[static_cast<std::size_t>(at + 17)] != 0)
            return std::unexpected(error("E_COFF_SYMBOL", "COFF auxiliary symbols are unsupported"));
        // 0 means undefined and 1 to 4 are the image's sections. The number is read unsigned, so
        // COFF's negative special numbers, such as -1 for absolute symbols, are refused here along
        // with section 5.
        if (*section_number > 4)
            return std::unexpected(error("E_COFF_SYMBOL", "symbol section is unsupported"));
        if (*section_number != 0)
            symbol.definition = SymbolDefinition{static_cast<Section>(*section_number - 1), *value};
        // Any type other than 0x20 gives an Object. A COFF symbol record has no size field, so the
        // size is set to 0.
        symbol.kind = *type == 0x20 ? SymbolKind::Function : SymbolKind::Object;
        symbol.size = 0;
        if (name->empty() || !seen.insert(*name).second)
            return std::unexpected(
                error("E_COFF_SYMBOL", "symbol names must be unique nonempty ASCII"));
        // The end of a section is a valid position: in a section of 16 bytes the value 16 passes
        // and 17 fails.
        if (symbol.definition &&
            symbol.definition->value > size_of(image.sections, symbol.definition->section))
            return std::unexpected(error("E_COFF_RANGE", "defined symbol exceeds its section"));
        // The copy must come before the next line, which moves the text out of `name`. `names`
        // keeps the file's symbol order, so a relocation's symbol index selects its entry
        // directly.
        symbol.name = *name;
        names.push_back(std::move(*name));
        image.symbols.push_back(std::move(symbol));
    }

    // 6. Relocations of sections 1 to 5; the addends are read from the section bytes.
    for (std::size_t n = 0; n < 5; ++n) {
        const RelocationList& list = relocation_lists[n];
        if (list.count == 0) continue;
        // Section 5 and sections left out as empty both give the end iterator, so relocations
        // against them are refused.
        const auto found = n < 4 ? image.sections.find(static_cast<Section>(n)) : image.sections.end();
        if (found == image.sections.end())
            return std::unexpected(error("E_COFF_RELOCATION", "relocation target section is absent"));
        const auto* file_bytes = std::get_if<FileBytes>(&found->second.payload);
        if (!file_bytes) return std::unexpected(error("E_COFF_RELOCATION", "relocation targets BSS"));
        const std::vector<std::uint8_t>& data = file_bytes->bytes;
        for (std::uint64_t j = 0; j < list.count; ++j) {
            // The list's pointer was not checked earlier; the reads of each record check it
            // against the file. The sum stays far below 64 bits, with at most 65535 records of 10
            // bytes.
            const std::uint64_t at = list.pointer + 10 * j;
            auto address = u32_at(bytes, at);
            if (!address) return std::unexpected(address.error());
            auto symbol_index = u32_at(bytes, at + 4);
            if (!symbol_index) return std::unexpected(symbol_index.error());
            auto type = u16_at(bytes, at + 8);
            if (!type) return std::unexpected(type.error());
            auto kind = parse_relocation_kind(*type);
            if (!kind) return std::unexpected(kind.error());
            const std::uint64_t width = quarn_native::object64::relocation_width(*kind);
            // The address is widened before the sum. With 16 bytes of data, an 8-byte field at 8
            // ends exactly at 16 and passes, while one at 9 fails.
            if (std::uint64_t{*address} + width > data.size())
                return std::unexpected(error("E_COFF_RELOCATION", "relocation exceeds section"));
            std::uint64_t stored = 0;
            for (std::uint64_t i = 0; i < width; ++i)
                stored |= std::uint64_t{data[static_cast<std::size_t>(*address + i)]} << (8 * i);
            // A 4-byte field is signed: FF FF FF FF gives -1, not 4294967295. For REL32 the next
            // step then makes that -5, and a field of zeros gives -4.
            std::int64_t addend = width == 8 ? static_cast<std::int64_t>(stored)
                                             : std::int64_t{static_cast<std::int32_t>(stored)};
            if (*type == 4) addend -= 4;  // REL32 counts from the end of its field
            // This test must come before the two uses of `names` below, which index it unchecked.
            if (*symbol_index >= symbol_count)
                return std::unexpected(error("E_COFF_RELOCATION", "symbol index is invalid"));
            if (!name_budget.take(names[*symbol_index].size()))
                return std::unexpected(error("E_COFF_SYMBOL", "symbol names exceed bound"));
            image.relocations.push_back(
                Relocation{names[*symbol_index], *address, addend, *kind, static_cast<Section>(n)});
        }
    }
    return image;
}

}  // namespace quarn_native::coff64
