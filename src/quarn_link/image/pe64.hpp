// The Windows console executable of "x86_64-quarn-windows": a PE32+ AMD64 image at the fixed
// image base 0x140000000.
//
//   file 0x000  MZ header, PE header at 0x80, optional header, two or three section headers
//   RVA 0x1000  .text: an 18-byte entry stub (calls the linked entry, then ExitProcess with its
//               result), 0xCC up to text_rva, the linked text, 0xCC up to rodata_rva
//   rodata_rva  .rdata (read-only): the 321-byte KERNEL32.dll import block, then the rest of the
//               linked rodata
//   data_rva    .data (read-write, only when there is data or BSS): the linked data; its virtual
//               size reaches over the BSS at bss_rva
//
// The import block travels through the link as an ordinary COFF object (import_object_at) whose
// name sorts before every other input, so the linked rodata begins with it and code reaches the
// address-table slots through the `__imp_` symbols. The pipeline links at the addresses of a
// PeLayout (layout_for gives the plan for the linked sizes) and hands the result to
// write_console_image_at. No time stamp, no checksum, no relocations, no unwind data: the same
// input always gives the same bytes.
//
// Every failure is a text "E_PE_...: message"; no partial image is ever returned.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_link/x86_64/linker.hpp"

namespace quarn_native::pe64 {

using Bytes = std::vector<std::uint8_t>;

// The RVAs the linked sections are placed at.
struct PeLayout {
    std::uint32_t text_rva = 0;
    std::uint32_t rodata_rva = 0;
    std::uint32_t data_rva = 0;
    std::uint32_t bss_rva = 0;
    friend bool operator==(const PeLayout&, const PeLayout&) = default;
};

// "PeLayout { text_rva: 8192, rodata_rva: 65536, data_rva: 131072, bss_rva: 196608 }".
std::string debug_text(const PeLayout& layout);

// The import block for one RVA.
struct Imports {
    Bytes bytes;                                      // 321 bytes
    std::map<std::string, std::uint32_t> symbols;     // "__imp_<name>" -> offset of its slot
    std::uint32_t rva = 0;
    std::uint32_t iat_rva = 0;                        // rva + 112
};

// A written image.
struct PeImage {
    Bytes bytes;
    std::uint64_t entry = 0;    // always the stub, 0x140001000
    std::uint64_t imports = 0;  // imported libraries: always 1
};

inline constexpr std::uint64_t kImageBase = 0x140000000;
inline constexpr std::uint32_t kStubRva = 0x1000;
inline constexpr std::uint64_t kStubAddress = kImageBase + kStubRva;
inline constexpr std::size_t kStubSize = 18;
inline constexpr std::size_t kImportBlockSize = 321;
inline constexpr std::uint32_t kIatOffset = 112;
inline constexpr std::uint32_t kHeaderSize = 0x200;
// The plan of a first link, before any size is known.
inline constexpr PeLayout kProvisionalLayout{0x2000, 0x10000, 0x20000, 0x30000};
// The linker input of the import block: a zero byte, then "__quarn_imports.obj".
inline constexpr std::string_view kImportObjectName{"\0__quarn_imports.obj", 20};

// The eight imported functions of KERNEL32.dll, in address-table order.
std::span<const std::string_view, 8> imported_functions();

// "{code}: {message}".
std::string err(std::string_view code, std::string_view message);

// Little-endian stores into `buffer` at `at`: "E_PE_RANGE: u16 write" (u32, u64) when the field
// does not lie inside it.
std::expected<void, std::string> p16(std::span<std::uint8_t> buffer, std::uint64_t at, std::uint64_t value);
std::expected<void, std::string> p32(std::span<std::uint8_t> buffer, std::uint64_t at, std::uint64_t value);
std::expected<void, std::string> p64(std::span<std::uint8_t> buffer, std::uint64_t at, std::uint64_t value);
// Little-endian loads: "E_PE_RANGE: u16 read" / "E_PE_RANGE: u32 read" past the end.
std::expected<std::uint16_t, std::string> g16(std::span<const std::uint8_t> buffer, std::uint64_t at);
std::expected<std::uint32_t, std::string> g32(std::span<const std::uint8_t> buffer, std::uint64_t at);
// `value` as u32, or "E_PE_RANGE: u32 overflow".
std::expected<std::uint32_t, std::string> u32v(std::uint64_t value);
// `value` rounded up to `alignment` (a power of two), or "E_PE_RANGE: alignment overflow".
std::expected<std::uint64_t, std::string> align(std::uint64_t value, std::uint64_t alignment);

// One 40-byte section header at `at`; a value above u32 fails with "E_PE_RANGE: u32 overflow".
std::expected<void, std::string> section(std::span<std::uint8_t> buffer, std::uint64_t at, std::string_view name,
                                         std::uint64_t virtual_size, std::uint64_t rva, std::uint64_t file_size,
                                         std::uint64_t file_offset, std::uint32_t characteristics);

// The RVA plan for the lengths of the linked text, rodata and data.
std::expected<PeLayout, std::string> layout_for(const linker64::LinkedSections& sections);
// The same plan from the three lengths alone.
std::expected<PeLayout, std::string> layout_for_lengths(std::uint64_t text, std::uint64_t rodata, std::uint64_t data);

// The import block at RVA `rva` (an even RVA: the pipeline only uses multiples of 4096).
std::expected<Imports, std::string> imports(std::uint32_t rva);

// The COFF object carrying the import block for RVA `rva`, named kImportObjectName.
std::expected<linker64::LinkInput, std::string> import_object_at(std::uint32_t rva);

// The entry stub at 0x140001000 for the linked `entry` and the ExitProcess slot address.
std::expected<std::array<std::uint8_t, kStubSize>, std::string> entry_stub(std::uint64_t entry,
                                                                           std::uint64_t exit_slot);

// The console image of sections linked at kImageBase + each RVA of `layout`.
std::expected<PeImage, std::string> write_console_image_at(const linker64::LinkedSections& sections,
                                                           const PeLayout& layout);

// Checks the DOS and PE headers of an image: "MZ", e_lfanew 0x80, "PE\0\0", AMD64, PE32+.
std::expected<void, std::string> inspect(std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::pe64
