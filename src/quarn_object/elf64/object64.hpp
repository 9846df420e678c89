// The in-memory form of one x86-64 relocatable object, and its one canonical ELF64 file.
//
// An ObjectImage is what the x86-64 code generator, the assembler and the start-up objects build,
// and what the linker and the archive writer consume. write_relocatable turns it into exactly one
// ELF64 ET_REL EM_X86_64 file: 13 section headers in a fixed order, RELA relocations, symbols
// sorted (locals by name, then globals by name), and two metadata sections, ".quarn.target" (the
// 32-byte target record) and ".quarn.entry" (the 16-byte entry record, or nothing).
// parse_relocatable reads that canonical form back strictly. The COFF writer and reader
// (quarn_object/coff) share the image.
//
// Every failure is a text "E_OBJECT64_...: message"; nothing is written on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_native/mir/target.hpp"

namespace quarn_native::object64 {

// The four loadable sections; ELF section index = value + 1.
enum class Section : std::uint8_t { Text, Rodata, Data, Bss };
// High nibble of st_info.
enum class SymbolBinding : std::uint8_t { Local, Global };
// Low nibble of st_info minus one (STT_OBJECT 1, STT_FUNC 2).
enum class SymbolKind : std::uint8_t { Object, Function };
// Each kind is its ELF relocation type number.
enum class RelocationKind : std::uint32_t {
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_PLT32 = 4,
    R_X86_64_32 = 10,
    R_X86_64_32S = 11,
};
// How the entry function is called: without parameters, or with argc, argv and envp.
enum class EntryAbi : std::uint8_t { NoArguments, ArgcArgvEnvp };

std::string_view name(Section value);
// The section's ELF name: ".text", ".rodata", ".data" or ".bss".
std::string_view elf_name(Section value);
std::string_view name(SymbolBinding value);
std::string_view name(SymbolKind value);
std::string_view name(RelocationKind value);
std::string_view name(EntryAbi value);

// The bytes a relocation of this kind patches: 8 for R_X86_64_64, 4 for the others.
std::uint64_t relocation_width(RelocationKind kind);

struct FileBytes {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const FileBytes&, const FileBytes&) = default;
};
// A section without bytes, of the given size. Only Bss may be uninitialized.
struct Uninitialized {
    std::uint64_t size = 0;
    friend bool operator==(const Uninitialized&, const Uninitialized&) = default;
};

struct SectionData {
    std::variant<FileBytes, Uninitialized> payload;
    // A power of two from 1 to 4096; checked, but the file's alignments are fixed per section.
    std::uint64_t alignment = 1;

    // The length of the bytes, or the uninitialized size.
    std::uint64_t size() const;
    friend bool operator==(const SectionData&, const SectionData&) = default;
};

struct SymbolDefinition {
    Section section = Section::Text;
    std::uint64_t value = 0;  // offset in the section
    friend bool operator==(const SymbolDefinition&, const SymbolDefinition&) = default;
};

struct Symbol {
    std::string name;  // nonempty, unique within the image
    std::optional<SymbolDefinition> definition;  // none: undefined
    std::uint64_t size = 0;
    SymbolBinding binding = SymbolBinding::Global;
    SymbolKind kind = SymbolKind::Function;
    friend bool operator==(const Symbol&, const Symbol&) = default;
};

struct Relocation {
    std::string symbol;  // the name of a symbol of the same image
    std::uint64_t offset = 0;  // of the patched field in `section`
    std::int64_t addend = 0;
    RelocationKind kind = RelocationKind::R_X86_64_64;
    Section section = Section::Text;  // never Bss in a valid image
    friend bool operator==(const Relocation&, const Relocation&) = default;
};

struct ObjectImage {
    std::vector<Symbol> symbols;  // any order
    std::vector<Relocation> relocations;  // any order
    quarn_native::target::TargetSpec target;
    std::map<Section, SectionData> sections;  // a missing section is an empty one
    std::optional<EntryAbi> entry;  // none: the object has no entry function
    friend bool operator==(const ObjectImage&, const ObjectImage&) = default;
};

// The result of both x86-64 object writers.
struct WrittenObject {
    std::vector<std::uint8_t> bytes;
    std::size_t symbol_count = 0;  // image symbols written (reserved entries not counted)
    std::size_t relocation_count = 0;
};

// Largest object file either writer produces, and the COFF reader accepts.
inline constexpr std::uint64_t kMaxObjectSize = 64ull << 20;

// "code: message".
std::string error(std::string_view code, std::string_view message);

// The section rules shared by writer and reader: for Text, Rodata, Data, Bss in order, the
// alignment must be a power of two up to 4096, then only Bss may be uninitialized.
std::expected<void, std::string> validate_sections(const std::map<Section, SectionData>& sections);

// Copies `bytes` into `buffer` at `offset`, checking the range.
std::expected<void, std::string> copy_at(std::vector<std::uint8_t>& buffer, std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes);

// The canonical ELF64 file of an image.
std::expected<WrittenObject, std::string> write_relocatable(const ObjectImage& image);

// Reading. Every offset and length comes from the file and is checked before use.
std::expected<std::span<const std::uint8_t>, std::string> range(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t offset,
                                                                std::uint64_t length);
std::expected<std::uint32_t, std::string> get_u32(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t offset);
std::expected<std::uint64_t, std::string> get_u64(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t offset);

// The header checks and the ".quarn.target" record; a record that does not decode gives the
// decoder's own "E_TARGET_METADATA_..." text.
std::expected<quarn_native::target::TargetSpec, std::string> read_target(
    std::span<const std::uint8_t> bytes);

// The ".quarn.entry" contents: empty gives none, else the 16-byte record.
std::expected<std::optional<EntryAbi>, std::string> decode_entry(
    std::span<const std::uint8_t> contents);

// The nonempty UTF-8 name at `offset` of a string table.
std::expected<std::string, std::string> read_name(std::span<const std::uint8_t> strtab,
                                                  std::uint32_t offset);

// Reads a canonical ELF64 object strictly. Beyond the format checks it applies the writer's own
// symbol and relocation rules (unique names, values and fields inside their sections), so a linker
// can bind by name and patch without further checks.
std::expected<ObjectImage, std::string> parse_relocatable(std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::object64
