// A small builder of ELF32 little-endian EM_386 executables with section headers, for the
// inspection tests: the sections' bytes follow the 52-byte header, then the section names, then
// the section-header table. Fields are written as given, so tests can also build broken files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elf32_builder {

// Assembles an ELF32 image in one growing byte vector. `build_executable` appends each section's
// bytes and records their offsets, then writes the header table from those records once all
// positions are known. The `append_*` helpers prepare symbol and relocation bytes for a caller to
// place in a section's `bytes`, and every multi-byte number goes through `put_le`.
// `section_header_at` reads the table offset back from a finished file, so it relies on the header
// field at 0x20.
struct Elf32Section {
    std::string name;
    std::uint32_t type = 1;  // SHT_PROGBITS
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    // A header index, not a position in the caller's vector: `sections[0]` becomes header 1
    // because the null section takes 0.
    std::uint32_t link = 0;
    std::uint32_t entry_size = 0;
};

// Writes the low byte first and grows the vector with zeros when the field ends past it: value
// 0x1234 with width 2 at offset 2 of an empty vector gives 00 00 34 12. `width` must not exceed 8,
// the bytes in `value`.
inline void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, unsigned width) {
    if (out.size() < at + width) out.resize(at + width);
    for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned width) {
    put_le(out, out.size(), value, width);
}

// One 16-byte symbol entry.
inline void append_symbol(std::vector<std::uint8_t>& table, std::uint32_t name, std::uint32_t value,
                          std::uint32_t size, std::uint8_t info, std::uint16_t section) {
    append_le(table, name, 4);
    append_le(table, value, 4);
    append_le(table, size, 4);
    table.push_back(info);
    table.push_back(0);
    append_le(table, section, 2);
}

// One 8-byte REL entry.
inline void append_rel(std::vector<std::uint8_t>& table, std::uint32_t offset, std::uint32_t symbol,
                       std::uint8_t type) {
    append_le(table, offset, 4);
    // The type fills the low 8 bits and the symbol index the upper 24: symbol 5 with type 2 gives
    // 0x502.
    append_le(table, (symbol << 8) | type, 4);
}

// The file: section 0 is the null section, then `sections`, then ".shstrtab" (the name table).
inline std::vector<std::uint8_t> build_executable(const std::vector<Elf32Section>& sections,
                                                  std::uint16_t type = 2) {
    std::vector<std::uint8_t> file(52, 0);
    file[0] = 0x7F;
    file[1] = 'E';
    file[2] = 'L';
    file[3] = 'F';
    file[4] = 1;
    file[5] = 1;
    file[6] = 1;
    put_le(file, 16, type, 2);
    put_le(file, 18, 3, 2);
    put_le(file, 20, 1, 4);
    put_le(file, 40, 52, 2);
    put_le(file, 46, 40, 2);

    // The leading zero byte makes offset 0 the empty name, which the null section uses. A first
    // section ".text" therefore gets offset 1 and the next one 7.
    std::vector<std::uint8_t> names(1, 0);
    std::vector<std::uint32_t> name_offsets;
    std::vector<std::uint32_t> offsets;
    for (const auto& section : sections) {
        name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
        names.insert(names.end(), section.name.begin(), section.name.end());
        names.push_back(0);
        // Taken before the bytes are appended. No padding is added between sections, so one may
        // start at an odd offset.
        offsets.push_back(static_cast<std::uint32_t>(file.size()));
        file.insert(file.end(), section.bytes.begin(), section.bytes.end());
    }
    const auto shstrtab_name = static_cast<std::uint32_t>(names.size());
    const std::string shstrtab = ".shstrtab";
    names.insert(names.end(), shstrtab.begin(), shstrtab.end());
    names.push_back(0);
    const auto names_offset = static_cast<std::uint32_t>(file.size());
    file.insert(file.end(), names.begin(), names.end());
    while (file.size() % 4 != 0) file.push_back(0);

    const auto table = static_cast<std::uint32_t>(file.size());
    // Two more than the caller's sections, for the null section and ".shstrtab": 3 sections give 5
    // headers, with the name table at index 4.
    const auto count = static_cast<std::uint16_t>(sections.size() + 2);
    put_le(file, 0x20, table, 4);
    put_le(file, 0x30, count, 2);
    put_le(file, 0x32, count - 1, 2);
    file.resize(file.size() + 40, 0);  // the null section
    auto header = [&](std::uint32_t name, std::uint32_t section_type, std::uint32_t address, std::uint32_t offset,
                      std::uint32_t size, std::uint32_t link, std::uint32_t entry_size) {
        // Each call appends one header, so call order decides the header index. Flags and info
        // stay zero.
        const std::size_t at = file.size();
        file.resize(at + 40, 0);
        put_le(file, at, name, 4);
        put_le(file, at + 4, section_type, 4);
        put_le(file, at + 0x0C, address, 4);
        put_le(file, at + 0x10, offset, 4);
        put_le(file, at + 0x14, size, 4);
        put_le(file, at + 0x18, link, 4);
        put_le(file, at + 0x20, 1, 4);
        put_le(file, at + 0x24, entry_size, 4);
    };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        header(name_offsets[i], s.type, s.address, offsets[i], static_cast<std::uint32_t>(s.bytes.size()), s.link,
               s.entry_size);
    }
    // Must be the last header, since the file header already names index `count - 1` as the name
    // table.
    header(shstrtab_name, 3, 0, names_offset, static_cast<std::uint32_t>(names.size()), 0, 0);
    return file;
}

// Offset of section header `index` of a file made by build_executable.
inline std::size_t section_header_at(const std::vector<std::uint8_t>& file, std::size_t index) {
    // The top byte is widened to unsigned first, as shifting a promoted `int` by 24 could reach
    // its sign bit.
    const std::uint32_t table = file[0x20] | file[0x21] << 8 | file[0x22] << 16 | std::uint32_t{file[0x23]} << 24;
    return table + index * 40;
}

}  // namespace elf32_builder
