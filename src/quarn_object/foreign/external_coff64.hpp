// Reads an AMD64 COFF relocatable object made by another toolchain (mingw-w64 gcc, clang,
// llvm-mc) into the x86-64 object model, so it can be linked into a Windows program next to the
// toolchain's own COFF objects.
//
// Sections are taken by exact name (".text", ".rdata", ".data", ".bss"), several of one name
// merged at their alignments with symbols and relocations rebased; discardable and link-removed
// sections (".drectve", ".debug$S") are passed over, any other section with memory bits is refused.
// COFF keeps a relocation's addend at its site; the reader moves it into the relocation, adjusted
// for the REL32 forms, which count from the end of their field. Every failure is a text
// "E_EXTERNAL_COFF64: ..."; a relocation whose symbol's name is empty or shared with another kept
// symbol is refused, since the model binds relocations by name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::external_coff64 {

// The reader's one error: "E_EXTERNAL_COFF64: {message}"; its display form is the text itself.
struct ExternalCoff64Error {
    std::string message;
    friend bool operator==(const ExternalCoff64Error&, const ExternalCoff64Error&) = default;
};

inline constexpr std::uint64_t kMinObjectBytes = 20;
inline constexpr std::uint64_t kMaxObjectBytes = 67108864;
inline constexpr std::uint32_t kMaxSections = 512;
inline constexpr std::uint32_t kMaxSymbols = 65535;
// Relocation records are 10 bytes and may share a site, so a file could otherwise hold millions.
inline constexpr std::size_t kMaxRelocations = 1000000;
// The name bytes the result may hold in all; a name is copied into every relocation using it.
inline constexpr std::uint64_t kMaxNameBytes = 256ull << 20;

// The object in `bytes`; its target is always "x86_64-quarn-windows" and it has no entry.
std::expected<object64::ObjectImage, ExternalCoff64Error> parse_external_amd64_object(
    std::span<const std::uint8_t> bytes);

// The steps.
ExternalCoff64Error error(std::string_view message);
// The name in an 8-byte section or symbol name field: inline, "\0\0\0\0" and a string-table
// offset, or "/" and a decimal string-table offset. `strings` is the whole string table, its
// 4-byte size field included.
std::expected<std::string, ExternalCoff64Error> name_at(std::span<const std::uint8_t, 8> field,
                                                        std::span<const std::uint8_t> strings);

}  // namespace quarn_native::external_coff64
