// Shared by the i686 object tests: the empty image, the call example, one image that makes the
// writer emit all seventeen section headers, and tools to take written files apart and patch them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_object/elf32/object.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace quarn_test::elf32 {

using namespace quarn_native::object;

inline ObjectSymbol make_symbol(std::string name, SymbolBinding binding, SymbolKind kind,
                                SymbolDefinition definition, std::uint32_t size = 0) {
    return ObjectSymbol{std::move(name), definition, size, binding, kind};
}

// The reference points into `image`, so writes through it change the image. The payload must hold
// FileBytes: std::get throws for an Uninitialized one, such as the .bss of full_image.
inline std::vector<std::uint8_t>& section_bytes(ObjectImage& image, ObjectSection section) {
    return std::get<FileBytes>(image.sections.at(section).payload).bytes;
}

// .text = call f (E8 00 00 00 00); "main" defined over it, "f" undefined; one Pc32 at 1, addend -4.
inline ObjectImage call_example() {
    ObjectImage image = ObjectImage::empty();
    section_bytes(image, ObjectSection::Text) = {0xE8, 0x00, 0x00, 0x00, 0x00};
    image.symbols = {
        make_symbol("main", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 0}, 5),
        make_symbol("f", SymbolBinding::Global, SymbolKind::Function, Undefined{}),
    };
    // The fourth field is a position in `image.symbols`, so 1 means "f". The addend is -4 because
    // a call counts from the end of its instruction: the patched field starts at 1 and the next
    // instruction would start at 5.
    image.relocations = {{ObjectSection::Text, 1, RelocationKind::Pc32, 1, -4}};
    return image;
}

// Markers of every kind (an arity-0 drop marker naming a defined function) and relocations in
// .text, .rodata and .data: 17 section headers.
inline ObjectImage full_image() {
    ObjectImage image = ObjectImage::empty();
    // Two functions: a call and ret at 0 to 5, then, after two nops, a mov with a 32-bit immediate
    // and ret at 8 to 13. The .text relocations patch the zero fields at 1 and 9.
    section_bytes(image, ObjectSection::Text) = {0xE8, 0, 0, 0, 0, 0xC3, 0x90, 0x90, 0xB8, 0, 0, 0, 0, 0xC3};
    section_bytes(image, ObjectSection::Rodata) = {1, 2, 3, 4, 0, 0, 0, 0};
    section_bytes(image, ObjectSection::Data) = {0, 0, 0, 0, 9, 9};
    image.sections.at(ObjectSection::Rodata).alignment = 8;
    image.sections.at(ObjectSection::Bss) = ObjectSectionData{Uninitialized{64}, 16};
    const auto marker = [](std::string name) {
        return make_symbol(std::move(name), SymbolBinding::Local, SymbolKind::Object, Defined{ObjectSection::Text, 0});
    };
    // The relocations below refer to these symbols by position, so moving or inserting one among
    // the first six means renumbering them.
    image.symbols = {
        make_symbol("start", SymbolBinding::Global, SymbolKind::Function, Defined{ObjectSection::Text, 0}, 6),
        make_symbol("drop_t", SymbolBinding::Local, SymbolKind::Function, Defined{ObjectSection::Text, 8}, 6),
        make_symbol("table", SymbolBinding::Global, SymbolKind::Object, Defined{ObjectSection::Rodata, 0}, 8),
        make_symbol("counter", SymbolBinding::Local, SymbolKind::Object, Defined{ObjectSection::Bss, 0}, 4),
        make_symbol("", SymbolBinding::Local, SymbolKind::Section, Defined{ObjectSection::Data, 0}),
        make_symbol("ext", SymbolBinding::Global, SymbolKind::Function, Undefined{}),
        marker("__quarn_interrupt:def:error_code:isr"),
        marker("__quarn_entry:multiboot_v1"),
        marker("__quarn_task:def:worker"),
        marker("__quarn_task:use:worker"),
        marker("__quarn_profile:user"),
        marker("__quarn_generic:fn:swap:1:2"),
        marker("__quarn_drop:T:drop_t:0:0"),
    };
    // Listed out of order (.data first, .text+9 before .text+1), which gives canonical_form
    // something to sort.
    image.relocations = {
        {ObjectSection::Data, 0, RelocationKind::Abs32, 2, 4},
        {ObjectSection::Text, 9, RelocationKind::Abs32, 3, 0},
        {ObjectSection::Text, 1, RelocationKind::Pc32, 5, -4},
        {ObjectSection::Rodata, 4, RelocationKind::Abs32, 0, 0},
    };
    return image;
}

// Little-endian: bytes 04 03 02 01 give 0x01020304. The top byte is made unsigned before the shift
// because 0x80 or more shifted by 24 does not fit in an int. Reading past the end throws from
// at().
inline std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return bytes.at(offset) | bytes.at(offset + 1) << 8 | bytes.at(offset + 2) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}
inline std::uint16_t get_u16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}
// Overwrites four existing bytes and never grows the vector, so a caller that appends must resize
// first, as join_sections does.
inline void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

// One section of an ELF32 file taken apart: its name, header and file bytes.
struct RawSection {
    std::string name;
    SectionHeader header;
    std::vector<std::uint8_t> content;
};

// The file offset of field `field` (0 = sh_name ... 9 = sh_entsize) of section `index`'s header.
inline std::size_t header_field_offset(const std::vector<std::uint8_t>& file, std::size_t index, int field) {
    // The word at 32 is the offset of the section header table. With a table at 188, field 4
    // (sh_offset) of section 2 is at 188 + 80 + 16 = 284.
    return get_u32(file, 32) + 40 * index + 4 * static_cast<std::size_t>(field);
}

inline std::vector<RawSection> split_sections(const std::vector<std::uint8_t>& file) {
    const std::uint16_t shnum = get_u16(file, 48);
    std::vector<RawSection> sections;
    for (std::size_t i = 0; i < shnum; ++i) {
        const auto at = [&](int field) { return get_u32(file, header_field_offset(file, i, field)); };
        RawSection section;
        section.header = SectionHeader{at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9)};
        // A NOBITS section has a size but no bytes in the file; copying for it would pick up bytes
        // that belong to later sections.
        if (section.header.sh_type != kShtNobits && section.header.sh_size != 0) {
            section.content.assign(file.begin() + section.header.sh_offset,
                                   file.begin() + section.header.sh_offset + section.header.sh_size);
        }
        sections.push_back(std::move(section));
    }
    // Names need a second pass because they are offsets into a section that must itself be read
    // first. The reference stays valid since the loop sets names only and does not resize the
    // vector.
    const auto& names = sections.at(get_u16(file, 50)).content;
    for (auto& section : sections) {
        section.name = reinterpret_cast<const char*>(names.data() + section.header.sh_name);
    }
    return sections;
}

inline std::size_t index_named(const std::vector<RawSection>& sections, std::string_view name) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].name == name) return i;
    }
    throw std::logic_error("no section " + std::string(name));
}

// Lays `sections` out again in their order: a new ".shstrtab", aligned offsets, and the links of
// the symbol and relocation tables and the relocation targets found again by name.
inline std::vector<std::uint8_t> join_sections(std::vector<RawSection> sections) {
    // Lets a caller drop sections from the list: without .strtab or a relocation target, the old
    // link or info value stays. index_named still throws if .shstrtab is missing, or .symtab while
    // a ".rel." section remains.
    const auto has = [&](std::string_view name) {
        return std::any_of(sections.begin(), sections.end(), [&](const RawSection& s) { return s.name == name; });
    };
    // Offset 0 holds a lone zero byte, the empty name of the null section. If .text comes first it
    // gets offset 1 and takes 6 bytes with its terminator, so the next name starts at 7.
    std::vector<std::uint8_t> names = {0};
    for (std::size_t i = 1; i < sections.size(); ++i) {
        sections[i].header.sh_name = static_cast<std::uint32_t>(names.size());
        names.insert(names.end(), sections[i].name.begin(), sections[i].name.end());
        names.push_back(0);
    }
    // Must run before the layout, because the new name table can change length and move what
    // follows it. Only .shstrtab gets a new sh_size here; a caller that changes the length of
    // other content sets sh_size itself.
    for (auto& section : sections) {
        if (section.name == ".shstrtab") {
            section.content = names;
            section.header.sh_size = static_cast<std::uint32_t>(names.size());
        }
        if (section.name == ".symtab" && has(".strtab")) {
            section.header.sh_link = static_cast<std::uint32_t>(index_named(sections, ".strtab"));
        }
        if (section.name.starts_with(".rel.")) {
            section.header.sh_link = static_cast<std::uint32_t>(index_named(sections, ".symtab"));
            if (has(section.name.substr(4))) {
                section.header.sh_info = static_cast<std::uint32_t>(index_named(sections, section.name.substr(4)));
            }
        }
    }
    // Reserves the ELF header, which is filled in last, once the offset of the section header
    // table is known.
    std::vector<std::uint8_t> file(52, 0);
    for (std::size_t i = 1; i < sections.size(); ++i) {
        auto& h = sections[i].header;
        // An alignment of 0 counts as 1, so the rounding never divides by zero. For size 69 and
        // alignment 4: (69 + 3) / 4 * 4 = 72.
        const std::size_t alignment = std::max<std::size_t>(h.sh_addralign, 1);
        if (h.sh_type == kShtNobits) {
            // The file does not grow here, so the next section may get the same offset.
            h.sh_offset = static_cast<std::uint32_t>((file.size() + alignment - 1) / alignment * alignment);
            continue;
        }
        file.resize((file.size() + alignment - 1) / alignment * alignment, 0);
        h.sh_offset = static_cast<std::uint32_t>(file.size());
        file.insert(file.end(), sections[i].content.begin(), sections[i].content.end());
    }
    file.resize((file.size() + 3) / 4 * 4, 0);
    const auto shoff = static_cast<std::uint32_t>(file.size());
    for (const auto& section : sections) {
        const auto& h = section.header;
        for (const std::uint32_t field : {h.sh_name, h.sh_type, h.sh_flags, h.sh_addr, h.sh_offset, h.sh_size,
                                          h.sh_link, h.sh_info, h.sh_addralign, h.sh_entsize}) {
            file.resize(file.size() + 4);
            put_u32(file, file.size() - 4, field);
        }
    }
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), file.begin());
    // Type 1 is a relocatable file and machine 3 is the i386. Fields not set here, such as the
    // entry point, stay zero.
    put_u16(file, 16, 1);
    put_u16(file, 18, 3);
    put_u32(file, 20, 1);
    put_u32(file, 32, shoff);
    put_u16(file, 40, 52);
    put_u16(file, 46, 40);
    put_u16(file, 48, static_cast<std::uint16_t>(sections.size()));
    put_u16(file, 50, static_cast<std::uint16_t>(index_named(sections, ".shstrtab")));
    return file;
}

// The file offset of the symbol-table entry of the symbol named `name`.
inline std::size_t symbol_entry_offset(const std::vector<std::uint8_t>& file, std::string_view name) {
    const auto sections = split_sections(file);
    const auto& symtab = sections.at(index_named(sections, ".symtab")).header;
    const auto& strtab = sections.at(index_named(sections, ".strtab")).header;
    // Starting 16 bytes in skips the null entry, so an empty `name` can only match a real unnamed
    // symbol. The first word of an entry is its name's offset in .strtab, and the first match
    // wins.
    for (std::size_t at = symtab.sh_offset + 16; at < symtab.sh_offset + symtab.sh_size; at += 16) {
        if (reinterpret_cast<const char*>(file.data() + strtab.sh_offset + get_u32(file, at)) == name) return at;
    }
    throw std::logic_error("no symbol " + std::string(name));
}

// What the reader returns for a written image: symbols in canonical order (relocations renumbered
// and sorted) and the addends stored in the section bytes.
inline ObjectImage canonical_form(const ObjectImage& image) {
    ObjectImage out = image;
    const auto order = canonical_symbol_order(image.symbols);
    // The inverse of `order`: `order[k]` is the old position of the symbol that moves to k. With
    // order {1, 0}, a relocation against old symbol 1 is renumbered to 0.
    std::vector<SymbolId> renumbered(order.size());
    out.symbols.clear();
    for (std::size_t k = 0; k < order.size(); ++k) {
        out.symbols.push_back(image.symbols[order[k]]);
        renumbered[order[k]] = static_cast<SymbolId>(k);
    }
    for (auto& relocation : out.relocations) {
        relocation.symbol = renumbered[relocation.symbol];
        auto& bytes = section_bytes(out, relocation.section);
        // The cast keeps the two's complement bits, so an addend of -4 becomes FC FF FF FF. The
        // relocation keeps its addend as well.
        put_u32(bytes, relocation.offset, static_cast<std::uint32_t>(relocation.addend));
    }
    sort_relocations(out.relocations);
    return out;
}

}  // namespace quarn_test::elf32
