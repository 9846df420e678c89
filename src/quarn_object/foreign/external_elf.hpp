// Reads a 32-bit x86 relocatable ELF object made by another toolchain (an assembler or a C
// compiler) into the i686 object model, so it can be linked next to the toolchain's own objects.
//
// Only a narrow subset is accepted: a little-endian ET_REL EM_386 file without program headers
// whose allocatable contents sit in ".text", ".rodata", ".data" and ".bss", whose symbols are
// local or global, and whose relocations are R_386_32 and R_386_PC32 REL entries. Everything else
// is refused with an InvalidObject diagnostic naming the fault; nothing is repaired or guessed.
// Sections that are never loaded (debug information, comments, notes) are passed over with their
// relocations, so `gcc -g` output reads. An untyped symbol is a function in an executable section
// and a data object elsewhere (an assembler's plain `table:` label in .data).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quarn_object/elf32/object.hpp"

namespace quarn_native::external_elf {

using quarn_native::diagnostics::Diagnostic;

inline constexpr std::size_t kMinObjectBytes = 52;
inline constexpr std::size_t kMaxObjectBytes = 16777216;
inline constexpr std::uint32_t kMaxSectionBytes = 8388608;
inline constexpr std::uint32_t kMaxSymbolTableBytes = 1048575;
inline constexpr std::size_t kMaxRelocations = 262144;

// One section header's ten fields.
struct ExternalSection {
    std::uint32_t name = 0, type = 0, flags = 0, address = 0, offset = 0, size = 0, link = 0, info = 0,
                  alignment = 0, entry_size = 0;
};

std::expected<object::ObjectImage, Diagnostic> parse_external_i386_object(std::span<const std::uint8_t> bytes);

// The steps.
Diagnostic error(std::string_view message);
std::expected<std::uint16_t, Diagnostic> u16_at(std::span<const std::uint8_t> bytes, std::uint64_t offset);
std::expected<std::uint32_t, Diagnostic> u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset);
std::expected<ExternalSection, Diagnostic> read_section(std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Empty for SHT_NOBITS, else the section's range, which must lie in the file.
std::expected<std::span<const std::uint8_t>, Diagnostic> section_bytes(std::span<const std::uint8_t> bytes,
                                                                       const ExternalSection& section);
std::expected<void, Diagnostic> validate_alignment(std::uint32_t alignment);
// The zero-terminated UTF-8 text at `offset` of a string table (possibly empty).
std::expected<std::string, Diagnostic> string_at(std::span<const std::uint8_t> table, std::uint64_t offset);

}  // namespace quarn_native::external_elf
