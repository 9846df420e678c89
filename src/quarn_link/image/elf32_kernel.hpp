// The ELF32 Multiboot v1 kernel image of an i686 kernel link: one loadable segment at 0x100000
// that begins with the Multiboot header, the merged sections, a symbol table and a layout
// report; and the contract check and byte helpers shared with the user-program writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_link/i686/link_types.hpp"

namespace quarn_native::elf32 {

using diagnostics::Diagnostic;
using linker::MergedImage;

inline constexpr std::uint32_t kKernelLoadAddress = 0x100000;
inline constexpr std::uint32_t kKernelLoadOffset = 0x1000;
inline constexpr std::uint32_t kMaxLoadImageBytes = 0x800000;
inline constexpr std::uint32_t kMaxElfBytes = 0x1000000;
inline constexpr std::uint32_t kStackBytes = 0x4000;
inline constexpr std::uint32_t kMultibootMagic = 0x1BADB002;
inline constexpr std::uint32_t kMultibootFlags = 0x00000002;
inline constexpr std::uint32_t kMultibootChecksum = 0xE4524FFC;

// Where everything of a written image went. Offsets are file offsets, addresses are virtual
// (= physical) addresses.
struct ElfLayout {
    std::uint32_t load_address = 0;
    std::uint32_t load_offset = 0;
    std::uint32_t file_image_size = 0;
    std::uint32_t memory_image_size = 0;
    std::uint32_t entry = 0;
    std::uint32_t multiboot_offset = 0;
    std::uint32_t multiboot_address = 0;
    std::uint32_t text_offset = 0;
    std::uint32_t text_address = 0;
    std::uint32_t text_size = 0;
    std::uint32_t rodata_offset = 0;
    std::uint32_t rodata_address = 0;
    std::uint32_t rodata_size = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t data_address = 0;
    std::uint32_t data_size = 0;
    std::uint32_t bss_offset = 0;
    std::uint32_t bss_address = 0;
    std::uint32_t bss_size = 0;
    std::uint32_t stack_bottom = 0;
    std::uint32_t stack_top = 0;
    std::uint32_t symtab_offset = 0;
    std::uint32_t strtab_offset = 0;
    std::uint32_t shstrtab_offset = 0;
    std::uint32_t section_header_offset = 0;
    std::uint32_t file_size = 0;
    friend bool operator==(const ElfLayout&, const ElfLayout&) = default;
};

// A written executable: the ELF file, the loadable segment's file image (the flat "bin" product
// of kernel links; empty for user programs), a copy of the merged .text, the layout and a report.
struct ElfArtifact {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> text;
    ElfLayout layout;
    std::string dump;
};

// One symbol of the output table, in sorted order.
struct SymbolSpec {
    std::string name;
    std::uint32_t value = 0;  // absolute address
    std::uint32_t size = 0;
    std::uint16_t shndx = 0;
    std::uint8_t info = 0;
};

// A used byte range of the file, for the overlap check.
struct FileRange {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t end = 0;  // exclusive
};

// One 40-byte section header.
struct SectionHeader {
    std::string_view name;
    std::uint32_t name_offset = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t address = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t alignment = 0;
    std::uint32_t entry_size = 0;
};

struct SymbolTables {
    std::vector<std::uint8_t> symtab;
    std::vector<std::uint8_t> strtab;
};

// The checks every linked image passes before either writer places it; `kernel` adds the
// bootstrap stack rules.
std::expected<void, Diagnostic> validate_linked_image_contract(const MergedImage& image, bool kernel);

// Byte helpers; every failure is an `Elf` diagnostic.
std::expected<void, Diagnostic> write_u16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);
std::expected<void, Diagnostic> write_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);
std::expected<void, Diagnostic> copy_bytes(std::span<std::uint8_t> bytes, std::size_t offset,
                                           std::span<const std::uint8_t> source);
std::expected<std::vector<std::uint8_t>, Diagnostic> bounded_zeros(std::size_t length, std::string_view name);
std::expected<std::uint32_t, Diagnostic> align_up(std::uint32_t value, std::uint32_t alignment);
std::expected<std::uint32_t, Diagnostic> usize_u32(std::size_t value, std::string_view name);
std::expected<std::uint32_t, Diagnostic> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::expected<std::uint16_t, Diagnostic> read_u16(std::span<const std::uint8_t> bytes, std::size_t offset);

// The kernel image of a linked MergedImage.
std::expected<ElfArtifact, Diagnostic> write_linked_executable(const MergedImage& image);

// The symbol table (entry 0 all zero) and its string table (starting with one zero byte).
std::expected<SymbolTables, Diagnostic> build_symbol_tables(std::span<const SymbolSpec> symbols);
// The nine section names, each ended by a zero byte (63 bytes).
std::vector<std::uint8_t> build_section_name_table();

// The placement rules of a kernel image: Multiboot header position, entry inside .text, segment
// sizes, the bootstrap stack, non-overlapping file ranges, and every allocated section inside
// the loadable segment.
std::expected<void, Diagnostic> validate_layout(const ElfLayout& layout, std::span<const SectionHeader> headers);
// The written file read back: its size and ELF magic, the Multiboot header and one PT_LOAD.
std::expected<void, Diagnostic> validate_final_bytes(std::span<const std::uint8_t> file, const ElfLayout& layout);

// The layout report; `symbols` in table order.
std::string linked_layout_dump(const ElfLayout& layout, std::span<const SectionHeader> headers,
                               std::span<const ExecutableSymbol* const> symbols);

// A symbol name in double quotes with backslash escapes for the quote, the backslash, tab,
// carriage return and line feed, and `\u{..}` for other control characters.
std::string quoted_symbol_name(std::string_view name);

}  // namespace quarn_native::elf32
