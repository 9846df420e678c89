// The canonical COFF writer. Checks run first in a fixed order (target, symbols, sections,
// relocations), then the string table and the layout are computed and bounded at 64 MiB, and the
// file is written in one pass: headers, each section's raw data and relocation records, symbols,
// string table, with no gaps.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>
#include <stdexcept>

#include "quarn_object/coff/coff64.hpp"

namespace quarn_native::coff64 {

namespace {

using quarn_native::object64::FileBytes;
using quarn_native::object64::Relocation;
using quarn_native::object64::Section;
using quarn_native::object64::SectionData;
using quarn_native::object64::Symbol;
using quarn_native::object64::SymbolBinding;
using quarn_native::object64::SymbolKind;
using quarn_native::object64::Uninitialized;

// The sizes of the records in the file, from which the layout is computed. They must match the
// bytes appended in step 10, and 20 + 5 * 40 must stay equal to kHeaderAreaSize, 220.
constexpr std::uint64_t kSymbolSize = 18;
constexpr std::uint64_t kRelocationSize = 10;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kFileHeaderSize = 20;

// The first four names fit the 8-byte header field. The fifth has 13 characters and must be in the
// string table before its header is written.
constexpr std::array<std::string_view, 5> kSectionNames{".text", ".rdata", ".data", ".bss",
                                                        ".quarn.target"};

// Two pairs of kinds share a type, so the difference between PC32 and PLT32, and between 32 and
// 32S, is not kept in the file.
std::uint16_t coff_type(RelocationKind kind) {
    switch (kind) {
        case RelocationKind::R_X86_64_64: return 1;        // IMAGE_REL_AMD64_ADDR64
        case RelocationKind::R_X86_64_PC32:
        case RelocationKind::R_X86_64_PLT32: return 4;     // IMAGE_REL_AMD64_REL32
        case RelocationKind::R_X86_64_32:
        case RelocationKind::R_X86_64_32S: return 2;       // IMAGE_REL_AMD64_ADDR32
    }
    // Reached only by a value outside the cases above.
    return 0;
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The room left is tested before adding, so the sum never wraps. On failure `total` keeps its old
// value.
bool add(std::uint64_t& total, std::uint64_t amount) {
    if (total > std::numeric_limits<std::uint64_t>::max() - amount) return false;
    total += amount;
    return true;
}

// The product is tested by division before it is formed, and a count of 0 skips that division.
// Three relocations of 10 bytes add 30.
bool mul_add(std::uint64_t& total, std::uint64_t count, std::uint64_t each) {
    if (count != 0 && each > std::numeric_limits<std::uint64_t>::max() / count) return false;
    return add(total, count * each);
}

// One section being written: its raw data (none for a missing or uninitialized section), its size
// and its relocations.
struct OutSection {
    // No value and an empty vector differ: without a value the section gets no raw pointer and its
    // header shows 0, which the reader takes as uninitialized BSS. An empty vector gets a pointer
    // but adds no bytes.
    std::optional<std::vector<std::uint8_t>> raw;
    std::uint32_t size = 0;
    // The pointers refer to the caller's image, which must stay unchanged while write_object runs.
    // The index is the symbol's position in the sorted order.
    std::vector<std::pair<const Relocation*, std::uint32_t>> relocations;  // with the symbol index
    std::uint32_t raw_pointer = 0;
    std::uint32_t relocation_pointer = 0;
};

}  // namespace

std::string error(std::string_view code, std::string_view message) {
    return quarn_native::object64::error(code, message);
}

std::expected<std::uint32_t, std::string> checked_u32(std::uint64_t value, std::string_view label) {
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(error("E_COFF_RANGE", std::string(label) + " exceeds u32"));
    return static_cast<std::uint32_t>(value);
}

std::expected<void, std::string> intern_string(std::string_view name,
                                               std::vector<std::uint8_t>& table,
                                               std::map<std::string, std::uint32_t>& offsets) {
    // A name already recorded keeps its first offset, so the table holds each text once.
    if (offsets.contains(std::string(name))) return {};
    // The table's size before the append is where the name will begin. ".quarn.target" starts at 4
    // and takes 13 bytes and a zero, so the next name starts at 18.
    auto offset = checked_u32(table.size(), "string offset");
    if (!offset) return std::unexpected(offset.error());
    offsets.emplace(std::string(name), *offset);
    table.insert(table.end(), name.begin(), name.end());
    table.push_back(0);
    return {};
}

void write_symbol_name(std::vector<std::uint8_t>& out, std::string_view name,
                       const std::map<std::string, std::uint32_t>& offsets) {
    // A name of exactly eight bytes is stored without a closing zero, which the reader allows for.
    if (name.size() <= 8) {
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), 8 - name.size(), 0);
        return;
    }
    append32(out, 0);
    // A long name must have been interned before, since at() throws for one that is absent; step 8
    // of write_object sees to that.
    append32(out, offsets.at(std::string(name)));
}

std::expected<void, std::string> write_section_name(std::span<std::uint8_t, 8> field,
                                                    std::string_view name,
                                                    const std::map<std::string, std::uint32_t>& offsets) {
    std::string text(name);
    if (name.size() > 8) text = "/" + std::to_string(offsets.at(std::string(name)));
    // The slash leaves room for seven digits, so 9999999 is the largest offset that fits. The test
    // comes before the fill, so a failure leaves the field untouched.
    if (text.size() > 8)
        return std::unexpected(error("E_COFF_STRING", "long section-name offset exceeds header"));
    // Clearing first gives a short text its zero padding: "/4" is followed by six zeros.
    std::ranges::fill(field, 0);
    std::ranges::copy(text, field.begin());
    return {};
}

std::uint32_t section_characteristics(int section_number) {
    switch (section_number) {
        case 1: return 0x60500020;  // code, 16-byte alignment, execute, read
        case 2: return 0x40500040;  // initialized data, 16-byte alignment, read
        case 3: return 0xC0500040;  // initialized data, 16-byte alignment, read, write
        case 4: return 0xC0500080;  // uninitialized data, 16-byte alignment, read, write
        case 5: return 0x00100A00;  // link info, removed at link time, 1-byte alignment
        default: return 0;
    }
}

std::expected<void, std::string> put_u16(std::vector<std::uint8_t>& header, std::size_t at,
                                         std::uint16_t value) {
    // The limit is the header area and not the vector's size, so these stores cannot reach section
    // data appended later. Comparing with 220 - 2 also avoids a sum that could wrap.
    if (at > kHeaderAreaSize - 2 || header.size() < kHeaderAreaSize)
        return std::unexpected(error("E_COFF_RANGE", "u16 write exceeds header"));
    header[at] = static_cast<std::uint8_t>(value);
    header[at + 1] = static_cast<std::uint8_t>(value >> 8);
    return {};
}

std::expected<void, std::string> put_u32(std::vector<std::uint8_t>& header, std::size_t at,
                                         std::uint32_t value) {
    // The last offset allowed is 216, exactly where the characteristics of the fifth section
    // header go: 180 + 36.
    if (at > kHeaderAreaSize - 4 || header.size() < kHeaderAreaSize)
        return std::unexpected(error("E_COFF_RANGE", "u32 write exceeds header"));
    for (std::size_t i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return {};
}

// The image itself is never changed: addends go into copies of the section bytes, and pointers to
// its symbols and relocations are sorted instead of the lists.
std::expected<WrittenObject, std::string> write_object(const ObjectImage& image) {
    // 1. Only the Windows target has COFF objects.
    const auto windows = quarn_native::target::parse_target("x86_64-quarn-windows");
    if (image.target != *windows)
        return std::unexpected(error("E_COFF_TARGET", "COFF writer requires x86_64-quarn-windows"));

    // 2. Symbol order: locals by name, then globals by name; the index is the position.
    std::vector<const Symbol*> symbols;
    symbols.reserve(image.symbols.size());
    for (const Symbol& symbol : image.symbols) symbols.push_back(&symbol);
    // Locals come first because the enumerators are compared directly, so the order depends on how
    // SymbolBinding declares them. Names may still repeat at this point; step 3 refuses that.
    std::ranges::sort(symbols, [](const Symbol* a, const Symbol* b) {
        if (a->binding != b->binding) return a->binding < b->binding;
        return a->name < b->name;
    });

    // 3. Names unique, nonempty and ASCII; values in 32 bits.
    std::unordered_map<std::string_view, std::uint32_t> index_of;  // lookups only, never iterated
    // The keys are views of the names inside the image, so building the index copies no text.
    index_of.reserve(symbols.size());
    for (const Symbol* symbol : symbols) {
        const bool ascii = std::ranges::all_of(
            symbol->name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // The map's size before the insertion is the symbol's position, starting at 0. A local and
        // a global of the same name clash too, because relocations refer to symbols by name alone.
        if (symbol->name.empty() || !ascii ||
            !index_of.emplace(symbol->name, static_cast<std::uint32_t>(index_of.size())).second)
            return std::unexpected(
                error("E_COFF_SYMBOL", "symbol names must be unique nonempty ASCII"));
        if (symbol->definition && symbol->definition->value > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(error("E_COFF_RANGE", "symbol value exceeds u32"));
    }
    // A defined symbol lies inside its section (at most at its end), as the reader requires.
    for (const Symbol* symbol : symbols) {
        if (!symbol->definition) continue;
        const auto found = image.sections.find(symbol->definition->section);
        // A missing section counts as empty, so a symbol defined in one passes only with the value
        // 0.
        const std::uint64_t size = found == image.sections.end() ? 0 : found->second.size();
        if (symbol->definition->value > size)
            return std::unexpected(error("E_COFF_RANGE", "defined symbol exceeds its section"));
    }

    // 4. Sections 1 to 4; only BSS may be uninitialized, since the bytes of any other section
    // could not come back.
    std::array<OutSection, 5> out;
    for (const auto& [section, data] : image.sections) {
        const std::uint64_t a = data.alignment;
        // a & (a - 1) is zero only for a power of two, once 0 itself is excluded: 16 & 15 is 0,
        // but 24 & 23 is 16 and is refused.
        if (a == 0 || (a & (a - 1)) != 0 || a > 4096)
            return std::unexpected(error("E_COFF_ALIGNMENT", "section alignment is unsupported"));
        // The Section value is the index here, and the section number in the file is one more.
        OutSection& target = out[static_cast<std::size_t>(section)];
        if (const auto* uninitialized = std::get_if<Uninitialized>(&data.payload)) {
            if (section != Section::Bss)
                return std::unexpected(error("E_COFF_SECTION", "only BSS may be uninitialized"));
            if (uninitialized->size > std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(error("E_COFF_RANGE", "BSS size exceeds u32"));
            target.size = static_cast<std::uint32_t>(uninitialized->size);
        } else {
            const std::vector<std::uint8_t>& bytes = std::get<FileBytes>(data.payload).bytes;
            auto size = checked_u32(bytes.size(), "section size");
            if (!size) return std::unexpected(size.error());
            target.size = *size;
            // A copy is needed, since step 6 overwrites relocation fields in it while the image is
            // const.
            target.raw = bytes;
        }
    }

    // 5. Section 5: the target record.
    const auto record = quarn_native::target::encode_target_metadata(image.target);
    out[4].raw = std::vector<std::uint8_t>(record.begin(), record.end());
    out[4].size = static_cast<std::uint32_t>(record.size());

    // 6. Relocations: store each addend in the section bytes. A REL32 field counts from its own
    // end, 4 bytes past the field's start where an ELF PC32 counts from, so it holds addend + 4.
    for (const Relocation& relocation : image.relocations) {
        OutSection& target = out[static_cast<std::size_t>(relocation.section)];
        // This refuses both a section missing from the image and uninitialized BSS, as neither has
        // bytes to hold an addend.
        if (!target.raw)
            return std::unexpected(
                error("E_COFF_RELOCATION", "relocation target has no initialized bytes"));
        const std::uint64_t width = quarn_native::object64::relocation_width(relocation.kind);
        // Tested first so that the sum in the next check cannot wrap round to a small number and
        // pass.
        if (relocation.offset > std::numeric_limits<std::uint64_t>::max() - width)
            return std::unexpected(error("E_COFF_RELOCATION", "relocation range overflows"));
        if (relocation.offset + width > target.raw->size())
            return std::unexpected(error("E_COFF_RELOCATION", "relocation exceeds target section"));
        const auto symbol = index_of.find(relocation.symbol);
        // Undefined symbols are in the index as well; only a name without any symbol in the image
        // fails here.
        if (symbol == index_of.end())
            return std::unexpected(
                error("E_COFF_RELOCATION", "relocation references unknown symbol"));
        std::int64_t stored = relocation.addend;
        if (coff_type(relocation.kind) == 4) {
            // Signed overflow is undefined in C++, so the limit is tested before the 4 is added.
            if (stored > std::numeric_limits<std::int64_t>::max() - 4)
                return std::unexpected(error("E_COFF_RELOCATION", "32-bit addend overflows"));
            stored += 4;
        }
        // The range applies to the stored value, after the 4 is added. A PC32 addend of 2147483643
        // is stored as 2147483647 and passes, while 2147483644 would need 2147483648 and is
        // refused.
        if (width == 4 && (stored < std::numeric_limits<std::int32_t>::min() ||
                           stored > std::numeric_limits<std::int32_t>::max()))
            return std::unexpected(error("E_COFF_RELOCATION", "32-bit addend overflows"));
        // The unsigned form gives the two's complement bytes, lowest first: a PC32 addend of -5 is
        // stored as -1, written FF FF FF FF. The bytes the section held there before are replaced.
        const auto value = static_cast<std::uint64_t>(stored);
        for (std::uint64_t i = 0; i < width; ++i)
            (*target.raw)[static_cast<std::size_t>(relocation.offset + i)] =
                static_cast<std::uint8_t>(value >> (8 * i));
        target.relocations.emplace_back(&relocation, symbol->second);
    }

    // 7. Each section's relocations by offset and symbol name, equal keys in list order; fields
    // may not overlap, or their stored addends would overwrite each other.
    for (std::size_t n = 0; n < 4; ++n) {
        auto& list = out[n].relocations;
        std::ranges::stable_sort(list, [](const auto& x, const auto& y) {
            const Relocation& a = *x.first;
            const Relocation& b = *y.first;
            if (a.offset != b.offset) return a.offset < b.offset;
            return a.symbol < b.symbol;
        });
        std::uint64_t covered_end = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Relocation& relocation = *list[i].first;
            // After a field of 8 bytes at offset 8, `covered_end` is 16: the next relocation may
            // start at 16 but not at 12. Only neighbours need comparing because the list is
            // sorted. Two relocations at one offset are refused as well.
            if (i > 0 && relocation.offset < covered_end)
                return std::unexpected(error("E_COFF_RELOCATION", "overlapping relocations"));
            covered_end = std::max(covered_end, relocation.offset + quarn_native::object64::relocation_width(
                                                                        relocation.kind));
        }
        // The count is a 16-bit field in the section header, so this limit is what lets step 10
        // narrow it without loss.
        if (list.size() > 0xFFFF)
            return std::unexpected(
                error("E_COFF_RELOCATION", "section relocation count exceeds u16"));
    }

    // 8. String table: its length, ".quarn.target" at offset 4, then the long symbol names.
    std::vector<std::uint8_t> strings(4, 0);
    std::map<std::string, std::uint32_t> string_offsets;
    // Interned before any symbol name, so its offset is always 4 and its header field always "/4",
    // however many long names follow. A symbol of that same name shares the entry.
    if (auto interned = intern_string(kSectionNames[4], strings, string_offsets); !interned)
        return std::unexpected(interned.error());
    // Going through the sorted symbols makes the table's bytes independent of the order in the
    // image.
    for (const Symbol* symbol : symbols)
        if (symbol->name.size() > 8)
            if (auto interned = intern_string(symbol->name, strings, string_offsets); !interned)
                return std::unexpected(interned.error());
    auto strings_size = checked_u32(strings.size(), "COFF string table");
    if (!strings_size) return std::unexpected(strings_size.error());
    // The first four bytes were only reserved until now, because the length counts itself and
    // every string. With no long symbol names it is 4 + 14 = 18.
    for (std::size_t i = 0; i < 4; ++i) strings[i] = static_cast<std::uint8_t>(*strings_size >> (8 * i));

    // 9. Layout: raw data and relocation records of sections 1 to 5, symbols, strings; no gaps.
    std::uint64_t offset = kHeaderAreaSize;
    // The order here, raw data and then relocations for each section, must match the appends of
    // step 10, or the pointers in the headers would lead to the wrong bytes. With 16 bytes of
    // .text and one relocation, the data is at 220, the relocation at 236, and the next section
    // starts at 246.
    for (OutSection& section : out) {
        if (section.raw) {
            auto pointer = checked_u32(offset, "section offset");
            if (!pointer) return std::unexpected(pointer.error());
            section.raw_pointer = *pointer;
            if (!add(offset, section.raw->size()))
                return std::unexpected(error("E_COFF_RANGE", "object size overflows"));
        }
        // A section without relocations keeps the pointer 0.
        if (!section.relocations.empty()) {
            auto pointer = checked_u32(offset, "relocation offset");
            if (!pointer) return std::unexpected(pointer.error());
            section.relocation_pointer = *pointer;
            if (!mul_add(offset, section.relocations.size(), kRelocationSize))
                return std::unexpected(error("E_COFF_RANGE", "object size overflows"));
        }
    }
    auto symbol_table = checked_u32(offset, "symbol table offset");
    if (!symbol_table) return std::unexpected(symbol_table.error());
    std::uint64_t file_size = offset;
    if (!mul_add(file_size, symbols.size(), kSymbolSize) || !add(file_size, strings.size()))
        return std::unexpected(error("E_COFF_RANGE", "object size overflows"));
    // The reader refuses files above the same limit, so whatever passes here is not too large to
    // read back.
    if (file_size > quarn_native::object64::kMaxObjectSize)
        return std::unexpected(error("E_COFF_RANGE", "COFF object exceeds 64 MiB"));
    // Layout fixed: the file is written in order and ends at file_size.

    // 10. Headers, section contents, symbols, strings.
    std::vector<std::uint8_t> file(kHeaderAreaSize, 0);
    // Starting with 220 zero bytes gives the header stores their room and leaves unset fields at
    // zero, among them the time stamp and the optional header size, which the reader requires to
    // be 0.
    file.reserve(static_cast<std::size_t>(file_size));
    // Keeps the first failure of the header stores: once it holds an error, later stores do
    // nothing. That is why a single test after the loop is enough.
    std::expected<void, std::string> stored;
    auto store16 = [&](std::size_t at, std::uint16_t value) {
        if (stored) stored = put_u16(file, at, value);
    };
    auto store32 = [&](std::size_t at, std::uint32_t value) {
        if (stored) stored = put_u32(file, at, value);
    };
    store16(0, 0x8664);
    store16(2, 5);
    store32(8, *symbol_table);
    store32(12, static_cast<std::uint32_t>(symbols.size()));  // below 64 MiB / 18
    for (std::size_t n = 0; n < 5; ++n) {
        const std::size_t at = kFileHeaderSize + kSectionHeaderSize * n;
        // The span points into the vector's buffer, which stays in place because nothing is
        // appended until all the headers are filled in.
        if (auto named = write_section_name(std::span<std::uint8_t, 8>(file.data() + at, 8),
                                            kSectionNames[n], string_offsets);
            !named)
            return std::unexpected(named.error());
        // For uninitialized BSS the size is written while the raw pointer stays 0, so its length
        // is known without any bytes in the file.
        store32(at + 16, out[n].size);
        store32(at + 20, out[n].raw_pointer);
        store32(at + 24, out[n].relocation_pointer);
        store16(at + 32, static_cast<std::uint16_t>(out[n].relocations.size()));
        store32(at + 36, section_characteristics(static_cast<int>(n + 1)));
    }
    if (!stored) return std::unexpected(stored.error());

    for (const OutSection& section : out) {
        if (section.raw) file.insert(file.end(), section.raw->begin(), section.raw->end());
        for (const auto& [relocation, symbol_index] : section.relocations) {
            auto address = checked_u32(relocation->offset, "relocation offset");
            if (!address) return std::unexpected(error("E_COFF_RELOCATION", "offset exceeds u32"));
            append32(file, *address);
            append32(file, symbol_index);
            append16(file, coff_type(relocation->kind));
        }
    }
    // This must be the same sorted order that gave `index_of` its positions, since the relocation
    // records already written refer to symbols by that index.
    for (const Symbol* symbol : symbols) {
        write_symbol_name(file, symbol->name, string_offsets);
        // An undefined symbol gets the value 0 and the section number 0. The narrowing loses
        // nothing, since step 3 refused values above 32 bits.
        append32(file, symbol->definition ? static_cast<std::uint32_t>(symbol->definition->value) : 0);
        append16(file, symbol->definition
                           ? static_cast<std::uint16_t>(static_cast<unsigned>(symbol->definition->section) + 1)
                           : 0);
        // 0x20 is COFF's type for a function; every other kind is written as 0 and is read back as
        // an Object. The symbol's size has no field and is dropped.
        append16(file, symbol->kind == SymbolKind::Function ? 0x20 : 0);
        // Storage class 2 is external and 3 is static. The byte after it is the number of
        // auxiliary records, which the reader requires to be 0.
        file.push_back(symbol->binding == SymbolBinding::Global ? 2 : 3);
        file.push_back(0);
    }
    file.insert(file.end(), strings.begin(), strings.end());
    // A difference here means that steps 9 and 10 disagree, not that the input is bad, so it is
    // thrown instead of returned as an error text.
    if (file.size() != file_size) throw std::logic_error("COFF layout does not match its file");

    return WrittenObject{std::move(file), image.symbols.size(), image.relocations.size()};
}

}  // namespace quarn_native::coff64
