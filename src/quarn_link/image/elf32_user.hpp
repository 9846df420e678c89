// The compact ELF32 user program of quarnos: two PT_LOAD segments (text and rodata, then data
// and bss) at 0x400000, no section headers or symbols, the whole file within one 4 KiB page.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quarn_link/image/elf32_kernel.hpp"

namespace quarn_native::elf32 {

inline constexpr std::uint32_t kUserBaseAddress = 0x400000;
inline constexpr std::uint32_t kUserHeadersBytes = 0x74;
inline constexpr std::uint32_t kMaxUserFileBytes = 4096;
inline constexpr std::uint32_t kUserImageEnd = 0x800000;

// The user program of a linked MergedImage.
std::expected<ElfArtifact, Diagnostic> write_user_executable(const MergedImage& image);

// One 32-byte PT_LOAD entry with alignment 1 at `header_offset` of `file`.
std::expected<void, Diagnostic> write_user_program_header(std::span<std::uint8_t> file, std::uint32_t header_offset,
                                                          std::uint32_t file_offset, std::uint32_t address,
                                                          std::uint32_t file_size, std::uint32_t memory_size,
                                                          std::uint32_t flags);

}  // namespace quarn_native::elf32
