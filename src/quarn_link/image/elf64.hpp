// x86-64 ELF64 executable images and their read-back.
//
// write_static_executable lays out the merged sections of a Linux link as a static executable
// at the fixed addresses 0x400000 (headers) / 0x401000 (code): two PT_LOAD segments, no
// interpreter, six section headers for tools. write_user_executable writes the compact form
// for quarnos user programs (code at file offset 176, no section table, at most 4096 bytes);
// user_executable_layout gives its addresses from the section sizes alone so that a caller can
// link at exactly those addresses first. inspect reads any of these files back and checks that
// its header tables and segments lie inside it.
//
// The byte helpers below check every range before they touch a byte. Every failure is a text
// "E_ELF64_...: message"; no partial file is ever returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_native::elf64 {

using Bytes = std::vector<std::uint8_t>;

// Code, ": ", message.
std::string error(std::string_view code, std::string_view message);

// offset + size, checked against overflow and against the buffer length; `label` names the
// range in the message ("{label} range overflows", "{label} exceeds file bounds").
std::expected<std::uint64_t, std::string> checked_range(std::uint64_t length, std::uint64_t offset, std::uint64_t size,
                                                        std::string_view label);
// a + b, or "E_ELF64_OVERFLOW: {label} overflows u64".
std::expected<std::uint64_t, std::string> add(std::uint64_t a, std::uint64_t b, std::string_view label);

// value rounded up to a multiple of `alignment` (a power of two), or
// "E_ELF64_OVERFLOW: alignment overflows u64".
std::expected<std::uint64_t, std::string> align_up(std::uint64_t value, std::uint64_t alignment);

// Little-endian writes into `buffer` at `offset`, after checked_range with the label "write".
std::expected<void, std::string> put_u16(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint16_t value);
std::expected<void, std::string> put_u32(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint32_t value);
std::expected<void, std::string> put_u64(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint64_t value);
std::expected<void, std::string> copy_at(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes);

// Little-endian reads, after checked_range with the labels "u16", "u32" and "u64".
std::expected<std::uint16_t, std::string> get_u16(std::span<const std::uint8_t> buffer, std::uint64_t offset);
std::expected<std::uint32_t, std::string> get_u32(std::span<const std::uint8_t> buffer, std::uint64_t offset);
std::expected<std::uint64_t, std::string> get_u64(std::span<const std::uint8_t> buffer, std::uint64_t offset);

struct ProgramHeader {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t address = 0;  // p_vaddr and p_paddr
    std::uint64_t file_size = 0;
    std::uint64_t memory_size = 0;
};
// One 56-byte program header (p_align 4096); memsz below filesz is refused before any write.
std::expected<void, std::string> write_program_header(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                                      const ProgramHeader& header);

struct SectionHeader {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t alignment = 0;
};
// One 64-byte section header (sh_link, sh_info and sh_entsize 0).
std::expected<void, std::string> write_section_header(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                                      const SectionHeader& header);

// The merged sections of a link.
struct ExecutableInput {
    Bytes text;                   // not empty
    Bytes rodata;
    Bytes data;
    std::uint64_t bss_size = 0;
    std::uint64_t entry_offset = 0;  // inside text
};

// A written executable and where its sections went.
struct ElfImage {
    Bytes bytes;
    std::uint64_t entry = 0;
    std::uint64_t text_address = 0;
    std::uint64_t rodata_address = 0;
    std::uint64_t data_address = 0;
    std::uint64_t bss_address = 0;
    std::uint64_t file_size = 0;
};

// Load address of the static executable and the address of its code (file offset 4096).
inline constexpr std::uint64_t kStaticImageBase = 0x400000;
inline constexpr std::uint64_t kStaticTextAddress = 0x401000;
// The largest static executable written.
inline constexpr std::uint64_t kStaticImageLimit = 0x4000000;

std::expected<ElfImage, std::string> write_static_executable(const ExecutableInput& input);

// Where the compact user executable puts each section, in the file and in memory.
struct UserElf64Layout {
    std::uint64_t text_offset = 0;
    std::uint64_t rodata_offset = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t text_address = 0;
    std::uint64_t rodata_address = 0;
    std::uint64_t data_address = 0;
    std::uint64_t bss_address = 0;
    std::uint64_t rx_size = 0;
    std::uint64_t rw_memory_size = 0;
    std::uint64_t file_size = 0;
};

inline constexpr std::uint64_t kUserTextOffset = 176;
inline constexpr std::uint64_t kUserTextAddress = 0x4000b0;
// A QRFS1 file holds at most this many bytes.
inline constexpr std::uint64_t kUserFileLimit = 4096;
// User images end at or below this address.
inline constexpr std::uint64_t kUserImageEnd = 0x600000;

std::expected<UserElf64Layout, std::string> user_executable_layout(std::uint64_t text_length,
                                                                   std::uint64_t rodata_length,
                                                                   std::uint64_t data_length, std::uint64_t bss_size);
std::expected<ElfImage, std::string> write_user_executable(const ExecutableInput& input);

// What inspect found in a well-formed little-endian x86-64 ELF64 file.
struct Elf64Summary {
    std::uint64_t entry = 0;
    std::uint16_t file_type = 0;
    std::uint16_t machine = 0;
    std::uint16_t program_header_count = 0;
    std::uint16_t section_header_count = 0;
    bool has_interpreter = false;
    bool has_dynamic = false;
};

std::expected<Elf64Summary, std::string> inspect(std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::elf64
