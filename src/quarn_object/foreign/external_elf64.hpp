// Reads an x86-64 relocatable ELF object made by another toolchain (GNU as, gcc, clang) into the
// x86-64 object model, so it can be linked next to the toolchain's own objects.
//
// Unlike the ELF32 reader this one merges: ".rodata" and every ".rodata.*" section become one
// Rodata, placed one after another at their alignments, and symbols and relocations are rebased
// onto the merged offsets. Two things compilers emit without code or data for the linker are
// passed over: ".eh_frame" with its relocations and, for the Linux target only, a
// ".note.gnu.property" note holding only the x86 "used" properties. Sections that are never
// loaded (debug information, comments, notes) are passed over with their relocations. An untyped
// symbol is a function in an executable section and a data object elsewhere. Everything else
// outside the narrow subset is refused with a text "E_EXTERNAL_ELF64: ..."; nothing is repaired
// or guessed.
//
// The model binds relocations to symbols by name, while ELF lets names repeat: a relocation whose
// symbol's name is empty or shared with another kept symbol is refused, so a linker never binds it
// to the wrong definition.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quarn_native/mir/target.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::external_elf64 {

// What a refusal is about. Most describe the file; a relocation whose patch lies outside its
// section is the fault a linker finds in any object, and a linker reports it in its own words.
enum class ExternalElf64Fault : std::uint8_t { Malformed, PatchOutsideSection };

// The reader's one error: "E_EXTERNAL_ELF64: {message}".
struct ExternalElf64Error {
    std::string message;
    ExternalElf64Fault fault = ExternalElf64Fault::Malformed;
    friend bool operator==(const ExternalElf64Error&, const ExternalElf64Error&) = default;
};

inline constexpr std::uint64_t kMinObjectBytes = 64;
inline constexpr std::uint64_t kMaxObjectBytes = 67108864;
inline constexpr std::uint32_t kMaxSections = 512;
inline constexpr std::uint64_t kMaxAlignment = 4096;
inline constexpr std::uint64_t kMaxSymbolTableBytes = 0x17FFFF;
inline constexpr std::size_t kMaxRelocations = 1000000;
// The name bytes the result may hold in all (symbols and relocations together); a name is copied
// into every relocation that uses it, so a long name used often must not grow without bound.
inline constexpr std::uint64_t kMaxNameBytes = 256ull << 20;

// One 64-byte section header.
struct ExternalSection64 {
    std::uint32_t name = 0, type = 0;
    std::uint64_t flags = 0, address = 0, offset = 0, size = 0;
    std::uint32_t link = 0, info = 0;
    std::uint64_t alignment = 0, entry_size = 0;
};

// The object in `bytes`; the result takes `target` over, as a foreign object carries none.
std::expected<object64::ObjectImage, ExternalElf64Error> parse_external_x86_64_object(
    std::span<const std::uint8_t> bytes, const quarn_native::target::TargetSpec& target);

// The steps.
ExternalElf64Error error(std::string_view message);
std::expected<ExternalSection64, ExternalElf64Error> read_section(std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t offset);
// `size` bytes at `offset` of the file.
std::expected<std::span<const std::uint8_t>, ExternalElf64Error> raw_bytes(std::span<const std::uint8_t> bytes,
                                                                           std::uint64_t offset, std::uint64_t size);
// A section's bytes; empty for SHT_NOBITS.
std::expected<std::span<const std::uint8_t>, ExternalElf64Error> section_bytes(std::span<const std::uint8_t> bytes,
                                                                               const ExternalSection64& section);
// The zero-terminated UTF-8 text at `offset` of a string table (possibly empty).
std::expected<std::string, ExternalElf64Error> string_at(std::span<const std::uint8_t> table, std::uint64_t offset);
// Appends one input section to `kind` of `image` and returns its base offset in the merged kind.
std::expected<std::uint64_t, ExternalElf64Error> merge_mapped_section(object64::ObjectImage& image,
                                                                       object64::Section kind,
                                                                       const ExternalSection64& section,
                                                                       std::string_view name,
                                                                       std::span<const std::uint8_t> bytes);
// Accepts a ".note.gnu.property" whose properties are only x86 ISA_1_USED and FEATURE_2_USED.
std::expected<void, ExternalElf64Error> validate_ignorable_gnu_property_note(const ExternalSection64& section,
                                                                             std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::external_elf64
