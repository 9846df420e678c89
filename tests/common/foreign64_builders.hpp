// Small writers of foreign x86-64 objects for tests: an ELF64 ET_REL builder and an AMD64 COFF
// builder, each laying out exactly the sections, symbols and relocations a test asks for (also
// ones no real tool would write), and the byte mutations the hostile-input tests share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foreign64_test {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::size_t at, int width, std::uint64_t v) {
    for (int i = 0; i < width; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append(Bytes& b, int width, std::uint64_t v) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint64_t get(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{b.at(at + static_cast<std::size_t>(i))} << (8 * i);
    return v;
}

// ELF64: section 0 is null, the sections follow in the order added, ".shstrtab" comes last.
struct Elf64Builder {
    struct Section {
        std::string name;
        std::uint32_t type = 1;
        std::uint64_t flags = 0;
        std::uint32_t link = 0, info = 0;
        std::uint64_t align = 1, entsize = 0;
        Bytes data;
        std::uint64_t nobits_size = 0;
    };
    std::vector<Section> sections;
    Bytes strtab{0};
    Bytes symtab = Bytes(24, 0);

    // Returns the header index (the null section is 0).
    std::uint32_t add(Section s) {
        sections.push_back(std::move(s));
        return static_cast<std::uint32_t>(sections.size());
    }
    std::uint32_t str(std::string_view s) {
        const auto at = static_cast<std::uint32_t>(strtab.size());
        strtab.insert(strtab.end(), s.begin(), s.end());
        strtab.push_back(0);
        return at;
    }
    std::uint32_t symbol(std::string_view name, std::uint64_t value, std::uint8_t info, std::uint16_t shndx,
                         std::uint64_t size = 0) {
        const auto index = static_cast<std::uint32_t>(symtab.size() / 24);
        append(symtab, 4, name.empty() ? 0 : str(name));
        symtab.push_back(info);
        symtab.push_back(0);
        append(symtab, 2, shndx);
        append(symtab, 8, value);
        append(symtab, 8, size);
        return index;
    }
    // Adds ".symtab" and ".strtab" (after all symbols); returns the index of ".symtab".
    std::uint32_t finish_symbols() {
        const auto strtab_index = static_cast<std::uint32_t>(sections.size()) + 2;
        const std::uint32_t index = add({".symtab", 2, 0, strtab_index, 1, 8, 24, symtab});
        add({".strtab", 3, 0, 0, 0, 1, 0, strtab});
        return index;
    }
    std::uint32_t rela(std::string name, std::uint32_t target, std::uint32_t symtab_index, const std::vector<Bytes>& entries) {
        Bytes data;
        for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
        return add({std::move(name), 4, 0x40, symtab_index, target, 8, 24, data});
    }
    Bytes build() const {
        Bytes shstr{0};
        std::vector<std::uint32_t> names;
        for (const auto& s : sections) {
            names.push_back(static_cast<std::uint32_t>(shstr.size()));
            shstr.insert(shstr.end(), s.name.begin(), s.name.end());
            shstr.push_back(0);
        }
        const auto shstr_name = static_cast<std::uint32_t>(shstr.size());
        for (char c : std::string_view(".shstrtab")) shstr.push_back(static_cast<std::uint8_t>(c));
        shstr.push_back(0);
        Bytes file(64, 0);
        std::vector<std::uint64_t> offsets;
        for (const auto& s : sections) {
            while (file.size() % 8) file.push_back(0);
            offsets.push_back(file.size());
            if (s.type != 8) file.insert(file.end(), s.data.begin(), s.data.end());
        }
        const std::uint64_t shstr_offset = file.size();
        file.insert(file.end(), shstr.begin(), shstr.end());
        while (file.size() % 8) file.push_back(0);
        const std::uint64_t shoff = file.size();
        const auto shnum = static_cast<std::uint16_t>(sections.size() + 2);
        file.resize(file.size() + 64 * std::size_t{shnum}, 0);
        const Bytes ident{0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::copy(ident.begin(), ident.end(), file.begin());
        put(file, 16, 2, 1);
        put(file, 18, 2, 62);
        put(file, 20, 4, 1);
        put(file, 40, 8, shoff);
        put(file, 52, 2, 64);
        put(file, 58, 2, 64);
        put(file, 60, 2, shnum);
        put(file, 62, 2, shnum - 1u);
        const auto header = [&](std::size_t index, std::uint32_t name, std::uint32_t type, std::uint64_t flags,
                                std::uint64_t offset, std::uint64_t size, std::uint32_t link, std::uint32_t info,
                                std::uint64_t align, std::uint64_t entsize) {
            const std::size_t h = shoff + 64 * index;
            put(file, h, 4, name);
            put(file, h + 4, 4, type);
            put(file, h + 8, 8, flags);
            put(file, h + 24, 8, offset);
            put(file, h + 32, 8, size);
            put(file, h + 40, 4, link);
            put(file, h + 44, 4, info);
            put(file, h + 48, 8, align);
            put(file, h + 56, 8, entsize);
        };
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const auto& s = sections[i];
            header(i + 1, names[i], s.type, s.flags, offsets[i], s.type == 8 ? s.nobits_size : s.data.size(), s.link,
                   s.info, s.align, s.entsize);
        }
        header(shnum - 1u, shstr_name, 3, 0, shstr_offset, shstr.size(), 0, 0, 1, 0);
        return file;
    }
};

inline Bytes rela_entry(std::uint64_t offset, std::uint32_t symbol, std::uint32_t type, std::int64_t addend) {
    Bytes b;
    append(b, 8, offset);
    append(b, 8, (std::uint64_t{symbol} << 32) | type);
    append(b, 8, static_cast<std::uint64_t>(addend));
    return b;
}

// A ".note.gnu.property" body holding the given (type, 4-byte value) properties.
inline Bytes gnu_property_note(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& properties) {
    Bytes note;
    append(note, 4, 4);
    append(note, 4, 16 * properties.size());
    append(note, 4, 5);
    for (char c : std::string_view("GNU", 4)) note.push_back(static_cast<std::uint8_t>(c));
    for (const auto& [type, value] : properties) {
        append(note, 4, type);
        append(note, 4, 4);
        append(note, 4, value);
        append(note, 4, 0);
    }
    return note;
}

// COFF: the file header, the section headers in the order added, their raw data and relocations,
// the symbol table and the string table.
struct CoffBuilder {
    struct Section {
        std::string name;  // up to 8 bytes inline, longer ones go to the string table as "/n"
        std::uint32_t characteristics = 0;
        Bytes data;
        std::vector<Bytes> relocations;
        std::uint32_t raw_size = 0;  // used when `uninitialized`
        bool uninitialized = false;  // raw size without data, PointerToRawData 0
    };
    std::vector<Section> sections;
    Bytes symbols;
    std::uint32_t symbol_count = 0;
    Bytes strings = Bytes(4, 0);

    std::uint32_t add(Section s) {
        sections.push_back(std::move(s));
        return static_cast<std::uint32_t>(sections.size());  // SectionNumber
    }
    std::uint32_t string(std::string_view s) {
        const auto at = static_cast<std::uint32_t>(strings.size());
        strings.insert(strings.end(), s.begin(), s.end());
        strings.push_back(0);
        return at;
    }
    // Returns the symbol's table index; `aux` auxiliary records of zeros follow it.
    std::uint32_t symbol(std::string_view name, std::uint32_t value, std::int16_t section, std::uint16_t type,
                         std::uint8_t storage_class, std::uint8_t aux = 0) {
        const std::uint32_t index = symbol_count;
        if (name.empty()) {  // eight zero bytes would name the string table's size field
            append(symbols, 4, 0);
            append(symbols, 4, string(""));
        } else if (name.size() <= 8) {
            Bytes field(8, 0);
            std::copy(name.begin(), name.end(), field.begin());
            symbols.insert(symbols.end(), field.begin(), field.end());
        } else {
            append(symbols, 4, 0);
            append(symbols, 4, string(name));
        }
        append(symbols, 4, value);
        append(symbols, 2, static_cast<std::uint16_t>(section));
        append(symbols, 2, type);
        symbols.push_back(storage_class);
        symbols.push_back(aux);
        symbols.resize(symbols.size() + 18 * std::size_t{aux}, 0);
        symbol_count += 1u + aux;
        return index;
    }
    Bytes build() const {
        Bytes file(20 + 40 * sections.size(), 0);
        put(file, 0, 2, 0x8664);
        put(file, 2, 2, sections.size());
        std::vector<Bytes> name_fields;
        Bytes table = strings;
        for (const auto& s : sections) {
            Bytes field(8, 0);
            if (s.name.size() <= 8) {
                std::copy(s.name.begin(), s.name.end(), field.begin());
            } else {
                const std::string slash = "/" + std::to_string(table.size());
                table.insert(table.end(), s.name.begin(), s.name.end());
                table.push_back(0);
                std::copy(slash.begin(), slash.end(), field.begin());
            }
            name_fields.push_back(field);
        }
        put(table, 0, 4, table.size());
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const auto& s = sections[i];
            const std::size_t h = 20 + 40 * i;
            std::copy(name_fields[i].begin(), name_fields[i].end(), file.begin() + static_cast<std::ptrdiff_t>(h));
            if (s.uninitialized) {
                put(file, h + 16, 4, s.raw_size);
            } else if (!s.data.empty()) {
                put(file, h + 16, 4, s.data.size());
                put(file, h + 20, 4, file.size());
                file.insert(file.end(), s.data.begin(), s.data.end());
            }
            if (!s.relocations.empty()) {
                put(file, h + 24, 4, file.size());
                put(file, h + 32, 2, s.relocations.size());
                for (const auto& r : s.relocations) file.insert(file.end(), r.begin(), r.end());
            }
            put(file, h + 36, 4, s.characteristics);
        }
        put(file, 8, 4, file.size());
        put(file, 12, 4, symbol_count);
        file.insert(file.end(), symbols.begin(), symbols.end());
        file.insert(file.end(), table.begin(), table.end());
        return file;
    }
};

inline Bytes coff_relocation(std::uint32_t address, std::uint32_t symbol, std::uint16_t type) {
    Bytes b;
    append(b, 4, address);
    append(b, 4, symbol);
    append(b, 2, type);
    return b;
}

// COFF section characteristics: contents, alignment field and memory bits.
inline constexpr std::uint32_t kCoffCode = 0x60000020, kCoffData = 0xC0000040, kCoffRdata = 0x40000040,
                               kCoffBss = 0xC0000080;
inline constexpr std::uint32_t coff_align(unsigned log2) { return (log2 + 1) << 20; }

// One mutation of `seed` chosen by `random`: a truncation, a few bit flips, or a 2-, 4- or 8-byte
// field set to 0, 1, the file size - 1, + 1 or a type maximum.
inline Bytes mutate(const Bytes& seed, std::mt19937& random) {
    Bytes input = seed;
    switch (random() % 3) {
    case 0:
        input.resize(random() % seed.size());
        break;
    case 1:
        for (int k = 0; k < 3; ++k) input[random() % input.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
    default: {
        const int width = 2 << (random() % 3);
        if (input.size() <= static_cast<std::size_t>(width)) break;
        const std::uint64_t values[] = {0, 1, seed.size() - 1, seed.size(), seed.size() + 1, 0xFFFF, 0xFFFFFFFF,
                                        ~std::uint64_t{0}, 0x7FFFFFFFFFFFFFFF};
        const std::size_t at = random() % (input.size() - static_cast<std::size_t>(width));
        put(input, at, width, values[random() % std::size(values)]);
    }
    }
    return input;
}

// A static archive as other tools write it without a symbol index ("ar rcS"): "!<arch>\n", then
// each member under a GNU header ("name/", size), padded to an even length. Members are stored as
// they are, so they may be objects this toolchain's archive writer would not take.
inline Bytes archive_without_index(const std::vector<std::pair<std::string, Bytes>>& members) {
    const std::string_view magic = "!<arch>\n";
    Bytes out(magic.begin(), magic.end());
    for (const auto& [name, bytes] : members) {
        char header[61];
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "0", "0", "0",
                      "100644", bytes.size());
        out.insert(out.end(), header, header + 60);
        out.insert(out.end(), bytes.begin(), bytes.end());
        if (bytes.size() % 2) out.push_back('\n');
    }
    return out;
}

}  // namespace foreign64_test
