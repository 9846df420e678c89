// The strict reader of the toolchain's own i686 relocatable objects: it accepts the section set,
// section contracts, symbol and relocation encodings and metadata that the writer produces, and
// refuses anything else with a Diagnostic naming the fault. It never reads outside its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_object/elf32/object.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace quarn_native::object {

// Bounds of an object the reader accepts.
inline constexpr std::uint16_t kMinSectionHeaders = 9;
inline constexpr std::uint16_t kMaxSectionHeaders = 17;  // every section the writer can emit
inline constexpr std::uint32_t kMaxSymbolTableBytes = 1048576;

// Symbols in file order (SymbolId k is file symbol k + 1), relocations in relocation order with
// their addends taken from the section bytes, the four core sections as found.
std::expected<ObjectImage, Diagnostic> parse_relocatable(std::span<const std::uint8_t> bytes);

// The pieces of the reader, each failing with a Diagnostic of category InvalidObject.

struct ParsedSection {
    std::string name;
    SectionHeader header;
};

std::expected<std::uint32_t, Diagnostic> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);
// [offset, offset + size) of the section-header table inside a file of `file_length` bytes.
std::expected<std::pair<std::uint32_t, std::uint32_t>, Diagnostic> checked_range(std::size_t file_length,
                                                                                  std::uint32_t offset,
                                                                                  std::uint32_t size);
std::expected<std::span<const std::uint8_t>, Diagnostic> section_file_bytes(std::span<const std::uint8_t> file,
                                                                            const SectionHeader& header,
                                                                            std::string_view label);
// Not empty, and beginning and ending with a zero byte.
std::expected<void, Diagnostic> validate_string_table(std::span<const std::uint8_t> bytes, std::string_view label);
// The UTF-8 text from `offset` up to the next zero byte.
std::expected<std::string_view, Diagnostic> read_string(std::span<const std::uint8_t> table, std::uint32_t offset,
                                                        std::string_view label);
std::expected<void, Diagnostic> validate_allowed_sections(std::span<const ParsedSection> sections);
std::expected<void, Diagnostic> validate_string_section_header(const SectionHeader& header, std::string_view label);
// No two of the ELF header, the section-header table and the sections' file bytes overlap.
std::expected<void, Diagnostic> validate_file_ranges(std::size_t file_length, std::span<const ParsedSection> sections,
                                                     std::uint32_t e_shoff, std::uint32_t table_size);
std::expected<void, Diagnostic> validate_core_section(const SectionHeader& header, ObjectSection section);
std::expected<void, Diagnostic> validate_table_headers(const SectionHeader& symtab, const SectionHeader& strtab,
                                                       std::size_t strtab_index);
// The symbol table's entries after the null entry, in file order.
std::expected<std::vector<ObjectSymbol>, Diagnostic> parse_symbols(
    std::span<const std::uint8_t> symtab, std::span<const std::uint8_t> strtab, std::uint32_t first_global,
    const std::map<std::size_t, ObjectSection>& section_indices,
    const std::map<ObjectSection, ObjectSectionData>& sections);

}  // namespace quarn_native::object
