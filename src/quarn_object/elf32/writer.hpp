// The canonical i686 relocatable object: one ELF32 little-endian ET_REL EM_386 file per image,
// with REL relocations, the four core sections, the metadata sections, and symbol and string
// tables, every offset computed and every other byte zero; and the object dump beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_object/elf32/object.hpp"

namespace quarn_native::object {

struct ObjectArtifact {
    std::vector<std::uint8_t> bytes;
    std::string dump;
};

// The ten 32-bit fields of one ELF32 section header, in file order.
struct SectionHeader {
    std::uint32_t sh_name = 0;
    std::uint32_t sh_type = 0;
    std::uint32_t sh_flags = 0;
    std::uint32_t sh_addr = 0;
    std::uint32_t sh_offset = 0;
    std::uint32_t sh_size = 0;
    std::uint32_t sh_link = 0;
    std::uint32_t sh_info = 0;
    std::uint32_t sh_addralign = 0;
    std::uint32_t sh_entsize = 0;
    friend bool operator==(const SectionHeader&, const SectionHeader&) = default;
};

inline constexpr std::uint32_t kElfHeaderBytes = 52;
inline constexpr std::uint32_t kSectionHeaderBytes = 40;
inline constexpr std::uint32_t kSymbolEntryBytes = 16;
inline constexpr std::uint32_t kRelEntryBytes = 8;

// ELF section types and flags the canonical object uses.
inline constexpr std::uint32_t kShtNull = 0, kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3,
                               kShtNobits = 8, kShtRel = 9;

// Writes `image` as its one canonical object and dump; the image is not changed.
std::expected<ObjectArtifact, Diagnostic> write_relocatable(const ObjectImage& image);

// The pieces of the writer, each failing with a Diagnostic of category Object.

struct StringTable {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> offsets;  // of each text, in input order
};
// Each text in order, followed by a zero byte; nothing shared.
std::expected<StringTable, Diagnostic> build_string_table(std::span<const std::string_view> texts);
std::expected<void, Diagnostic> extend_string_table(std::vector<std::uint8_t>& table, std::string_view text);

struct SymbolTable {
    std::vector<std::uint8_t> symtab;
    std::vector<std::uint8_t> strtab;
    std::uint32_t local_count = 0;
};
// ".symtab" (the null entry, then the symbols at `order`) and ".strtab" (a zero byte, then each
// name with its own zero byte).
std::expected<SymbolTable, Diagnostic> build_symbol_table(std::span<const ObjectSymbol> symbols,
                                                          std::span<const std::size_t> order);

std::expected<void, Diagnostic> write_object_header(std::vector<std::uint8_t>& file, std::uint32_t e_shoff,
                                                    std::uint16_t e_shnum, std::uint16_t e_shstrndx);
std::expected<void, Diagnostic> write_section_headers(std::vector<std::uint8_t>& file, std::uint32_t e_shoff,
                                                      std::span<const SectionHeader> headers);
// `length` zero bytes; above 16777216 fails with "{label} exceeds object size bound".
std::expected<std::vector<std::uint8_t>, Diagnostic> bounded_zeros(std::size_t length, std::string_view label);
std::expected<void, Diagnostic> copy_bytes(std::vector<std::uint8_t>& file, std::size_t offset,
                                           std::span<const std::uint8_t> source);
std::expected<void, Diagnostic> write_u8(std::vector<std::uint8_t>& file, std::size_t offset, std::uint8_t value);
std::expected<void, Diagnostic> write_u16(std::vector<std::uint8_t>& file, std::size_t offset, std::uint16_t value);
std::expected<void, Diagnostic> write_u32(std::vector<std::uint8_t>& file, std::size_t offset, std::uint32_t value);
// `value` as 32 bits, or "{label} exceeds u32".
std::expected<std::uint32_t, Diagnostic> checked_usize_u32(std::uint64_t value, std::string_view label);
std::expected<std::reference_wrapper<const ObjectSectionData>, Diagnostic> required_section(
    const std::map<ObjectSection, ObjectSectionData>& sections, ObjectSection section);

// The object dump: the header line, one line per section header after the first, per symbol in
// canonical order and per relocation in relocation order.
std::string object_dump(std::span<const std::string_view> section_names, std::span<const SectionHeader> headers,
                        std::span<const ObjectSymbol> symbols, std::span<const std::size_t> order,
                        std::span<const ObjectRelocation> sorted_relocations);

}  // namespace quarn_native::object
