// The in-memory form of one i686 relocatable object, the canonical order of its symbols and
// relocations, and the shape rules every image obeys before it is written and after it is read.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_native/mir/diagnostics.hpp"

namespace quarn_native::object {

using diagnostics::Diagnostic;
using diagnostics::DiagnosticCategory;

// Bounds of a valid image and of a canonical object file.
inline constexpr std::uint32_t kMaxSectionBytes = 8388608;      // each core section
inline constexpr std::uint32_t kMaxSymbols = 65535;
inline constexpr std::uint32_t kMaxRelocations = 262144;
inline constexpr std::uint32_t kMaxSectionAlignment = 4096;
inline constexpr std::uint32_t kMaxObjectBytes = 16777216;      // a whole object file

// The values are the order of every comparison; in a file, section v has section index v + 1.
enum class ObjectSection : std::uint8_t { Text, Rodata, Data, Bss };
enum class SymbolBinding : std::uint8_t { Local, Global };
enum class SymbolKind : std::uint8_t { Function, Object, Section };
// Abs32 is R_386_32 (1), Pc32 is R_386_PC32 (2).
enum class RelocationKind : std::uint8_t { Abs32, Pc32 };

inline constexpr ObjectSection kObjectSections[] = {ObjectSection::Text, ObjectSection::Rodata,
                                                    ObjectSection::Data, ObjectSection::Bss};

// Text forms, as the object dump and the link report write them ("Text", "Local", "Pc32").
std::string_view name(ObjectSection section);
std::string_view name(SymbolBinding binding);
std::string_view name(SymbolKind kind);
std::string_view name(RelocationKind kind);

// The section's name in files and messages: ".text", ".rodata", ".data", ".bss".
std::string_view section_name(ObjectSection section);

// The ELF relocation type: 1 for Abs32, 2 for Pc32.
std::uint32_t elf_relocation_type(RelocationKind kind);

// Where a symbol lives: nowhere in this object, or at `value` bytes into `section`.
struct Undefined {
    friend bool operator==(const Undefined&, const Undefined&) = default;
    friend auto operator<=>(const Undefined&, const Undefined&) = default;
};
struct Defined {
    ObjectSection section = ObjectSection::Text;
    std::uint32_t value = 0;
    friend bool operator==(const Defined&, const Defined&) = default;
    friend auto operator<=>(const Defined&, const Defined&) = default;
};
// Undefined orders before Defined; two Defined order by section, then value.
using SymbolDefinition = std::variant<Undefined, Defined>;

// "Undefined", or "Defined { section: Text, value: 16 }".
std::string to_string(const SymbolDefinition& definition);

// The contents of a section that occupies file bytes.
struct FileBytes {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const FileBytes&, const FileBytes&) = default;
};
// The size of a section that occupies no file bytes.
struct Uninitialized {
    std::uint32_t size = 0;
    friend bool operator==(const Uninitialized&, const Uninitialized&) = default;
};

struct ObjectSectionData {
    std::variant<FileBytes, Uninitialized> payload;
    std::uint32_t alignment = 1;  // a power of two from 1 to 4096 in a valid image

    // The byte count of the file bytes or the uninitialised size; a byte list longer than
    // 32 bits can count fails.
    std::expected<std::uint32_t, Diagnostic> size() const;

    friend bool operator==(const ObjectSectionData&, const ObjectSectionData&) = default;
};

struct ObjectSymbol {
    std::string name;  // empty only for Section symbols; never holds a zero byte
    SymbolDefinition definition = Undefined{};
    std::uint32_t size = 0;
    SymbolBinding binding = SymbolBinding::Global;
    SymbolKind kind = SymbolKind::Function;
    friend bool operator==(const ObjectSymbol&, const ObjectSymbol&) = default;
};

// Index into the symbol list of the same image.
using SymbolId = std::uint32_t;

struct ObjectRelocation {
    ObjectSection section = ObjectSection::Text;  // the section whose bytes are patched
    std::uint32_t offset = 0;                     // of the 4-byte field in that section
    RelocationKind kind = RelocationKind::Abs32;
    SymbolId symbol = 0;
    std::int32_t addend = 0;  // in a file, the 4 bytes at `offset` (REL form)
    friend bool operator==(const ObjectRelocation&, const ObjectRelocation&) = default;
};

struct ObjectImage {
    std::vector<ObjectSymbol> symbols;          // any order; the writer files them canonically
    std::vector<ObjectRelocation> relocations;  // any order; the writer and reader sort them
    std::map<ObjectSection, ObjectSectionData> sections;  // exactly the four sections when valid

    // No symbols, no relocations; empty .text (alignment 16), .rodata and .data (4), and a
    // .bss of size 0 (4).
    static ObjectImage empty();

    friend bool operator==(const ObjectImage&, const ObjectImage&) = default;
};

// The positions 0..n-1 of `symbols` in canonical order: locals before globals, then by name
// (byte-wise), kind, definition and size, equal symbols in input order. The list is not moved.
std::vector<std::size_t> canonical_symbol_order(std::span<const ObjectSymbol> symbols);

// Orders relocations by section, offset, kind, symbol and addend; a stable sort.
bool relocation_order_less(const ObjectRelocation& a, const ObjectRelocation& b);
void sort_relocations(std::vector<ObjectRelocation>& relocations);

// The first violation of the shape rules: the four sections with their bounds and alignments,
// the symbol and relocation bounds, every symbol, every relocation inside its section, and no
// two relocations patching the same bytes.
std::expected<void, Diagnostic> validate_image_shape(const ObjectImage& image);

// One symbol against the section map.
std::expected<void, Diagnostic> validate_symbol(
    const ObjectSymbol& symbol, const std::map<ObjectSection, ObjectSectionData>& sections);

// No two relocations of one section share a byte.
std::expected<void, Diagnostic> validate_non_overlapping_relocations(
    std::span<const ObjectRelocation> relocations);

// `value` rounded up to a multiple of `alignment` (a power of two through 4096).
std::expected<std::uint32_t, Diagnostic> align_up(std::uint32_t value, std::uint32_t alignment);

// `value` as exactly 8 lower-case hexadecimal digits.
std::string hex8(std::uint32_t value);

}  // namespace quarn_native::object
