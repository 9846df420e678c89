// The canonical AMD64 COFF relocatable object of the "x86_64-quarn-windows" target, written from
// and read back into the x86-64 ObjectImage.
//
// The file has no optional header and always exactly five sections: ".text", ".rdata", ".data",
// ".bss" and ".quarn.target" (the 32-byte target record, named "/4" through the string table), with
// fixed characteristics; symbols sorted (locals by name, then globals by name) without section or
// auxiliary records; relocations sorted by offset and symbol name within their section, their
// addends stored in the section bytes. A REL32 field is relative to its own end, so the bytes of a
// PC32 or PLT32 site hold the image's addend + 4 and the reader gives back the stored value - 4.
//
// Every failure is a text "E_COFF_...: message"; nothing is written on failure.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::coff64 {

using quarn_native::object64::ObjectImage;
using quarn_native::object64::RelocationKind;
using quarn_native::object64::WrittenObject;

// Size of the file header and the five section headers, where the first raw data starts.
inline constexpr std::uint64_t kHeaderAreaSize = 220;

// "code: message".
std::string error(std::string_view code, std::string_view message);

// `value` as 32 bits, or E_COFF_RANGE "{label} exceeds u32".
std::expected<std::uint32_t, std::string> checked_u32(std::uint64_t value, std::string_view label);

// Records `name` at the end of the string table (once) and its offset in `offsets`.
std::expected<void, std::string> intern_string(std::string_view name,
                                               std::vector<std::uint8_t>& table,
                                               std::map<std::string, std::uint32_t>& offsets);

// Appends the 8-byte name field of a symbol record: a short name inline, padded with zeros; a
// longer one as four zero bytes and its string-table offset.
void write_symbol_name(std::vector<std::uint8_t>& out, std::string_view name,
                       const std::map<std::string, std::uint32_t>& offsets);

// Fills the 8-byte name field of a section header: a short name inline, a longer one as "/"
// and its decimal string-table offset.
std::expected<void, std::string> write_section_name(std::span<std::uint8_t, 8> field,
                                                    std::string_view name,
                                                    const std::map<std::string, std::uint32_t>& offsets);

// The Characteristics word of section 1 to 5.
std::uint32_t section_characteristics(int section_number);

// Little-endian stores into the 220-byte header area.
std::expected<void, std::string> put_u16(std::vector<std::uint8_t>& header, std::size_t at,
                                         std::uint16_t value);
std::expected<void, std::string> put_u32(std::vector<std::uint8_t>& header, std::size_t at,
                                         std::uint32_t value);

// The canonical COFF file of an image for "x86_64-quarn-windows".
std::expected<WrittenObject, std::string> write_object(const ObjectImage& image);

// Reading. Every field is checked against the file before it is used.
std::expected<std::uint16_t, std::string> u16_at(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t offset);
std::expected<std::uint32_t, std::string> u32_at(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t offset);
// The (possibly empty) text at `offset` of the string table, up to its zero byte.
std::expected<std::string, std::string> string_at(std::span<const std::uint8_t> table,
                                                  std::uint64_t offset);
std::expected<std::string, std::string> read_symbol_name(std::span<const std::uint8_t, 8> field,
                                                         std::span<const std::uint8_t> table);
std::expected<std::string, std::string> read_section_name(std::span<const std::uint8_t, 8> field,
                                                          std::span<const std::uint8_t> table);
// COFF types 1, 2 and 4: ADDR64, ADDR32 and REL32.
std::expected<RelocationKind, std::string> parse_relocation_kind(std::uint16_t type);

// Reads a canonical COFF object strictly; the result's target is "x86_64-quarn-windows" and it
// has no entry. Symbol names must be unique and nonempty and defined values lie inside their
// sections, as the writer guarantees.
std::expected<ObjectImage, std::string> parse_object(std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::coff64
