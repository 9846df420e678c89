// The Multiboot2 boot image of a 64-bit kernel (x86_64-quarn-none).
//
// wrap_sections turns the linked sections of a kernel into an ELF64 ET_EXEC file that a
// Multiboot2 boot loader loads as one block at physical address 0x100000 (address = 0x100000 +
// file offset, identity-mapped):
//   0x100000  ELF header and four program headers; 0x100200 the Multiboot2 header (address and
//             entry-address tags);
//   0x101000  a 69-byte 32-bit transition stub: saves the boot magic (EAX) and information
//             address (EBX) at 0x109000, loads the GDT at 0x102000, enables PAE, loads the page
//             tables at 0x103000 (2 MiB pages identity-mapping the first 4 GiB), sets EFER.LME and
//             CR0.PG and jumps far to 0x200000;
//   0x200000  a 53-byte long-mode entry: data segments, stack below 0x130000, then calls the
//             kernel entry with the magic in EAX and the information address in RDX;
//   0x200035  the kernel's text, then rodata; data at 0x200000 + P with
//             P = 53 + (text + rodata rounded up to 4096); BSS after the data, in memory only.
// The link that feeds this writer must place the sections at exactly these addresses; the
// writer relocates nothing. The file is at most 32 MiB.
//
// Floating point: the stub sets only CR4.PAE. A kernel that uses F32/F64 must first enable SSE
// itself (CR0.EM = 0, CR0.MP = 1, CR4.OSFXSR = 1, through native.cpu_write_cr0 and
// native.cpu_write_cr4); until then MOVD/MOVQ raise #UD.
//
// Every failure is one text "E_MULTIBOOT2_...: message"; no partial file is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_native::multiboot2 {

using Bytes = std::vector<std::uint8_t>;

struct Multiboot2Image {
    Bytes bytes;
    std::uint64_t boot_entry = 0;       // always 0x101000
    std::uint64_t long_mode_entry = 0;  // always 0x200000
};

inline constexpr std::uint64_t kLoadAddress = 0x100000;
inline constexpr std::uint64_t kBootEntry = 0x101000;
inline constexpr std::uint64_t kLongModeEntry = 0x200000;
// Address of the kernel's text: right after the long-mode entry.
inline constexpr std::uint64_t kKernelTextAddress = 0x200035;
inline constexpr std::uint64_t kLongModeEntrySize = 53;
inline constexpr std::uint64_t kImageLimit = 0x2000000;

// "{code}: {message}".
std::string error(std::string_view code, std::string_view message);

// Copies `bytes` into `buffer` at `offset`, checked.
std::expected<void, std::string> put(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                     std::span<const std::uint8_t> bytes);

std::expected<void, std::string> write_elf_header(std::span<std::uint8_t> buffer);
// The four program headers; `rx_content` is G (entry + text + rodata), `data_offset` is P.
std::expected<void, std::string> write_program_header(std::span<std::uint8_t> buffer, std::uint64_t rx_content,
                                                      std::uint64_t data_offset, std::uint64_t data_length,
                                                      std::uint64_t bss_size);
// The header at 0x200; `file_size` is N.
std::expected<void, std::string> write_multiboot_header(std::span<std::uint8_t> buffer, std::uint64_t file_size,
                                                        std::uint64_t bss_size);
std::expected<void, std::string> write_bootstrap(std::span<std::uint8_t> buffer);
// GDT, GDT pointer and page tables.
std::expected<void, std::string> write_transition_data(std::span<std::uint8_t> buffer);
// The 53 bytes at 0x200000 that call `target`.
std::expected<Bytes, std::string> build_long_mode_entry(std::uint64_t target);

std::expected<Multiboot2Image, std::string> wrap_sections(std::span<const std::uint8_t> text,
                                                          std::span<const std::uint8_t> rodata,
                                                          std::span<const std::uint8_t> data, std::uint64_t bss_size,
                                                          std::uint64_t entry_offset);

}  // namespace quarn_native::multiboot2
