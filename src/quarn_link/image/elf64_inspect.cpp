// Read-back of an ELF64 product: the header, the header tables and every segment must lie in
// the file. Only reads; the caller decides from the summary whether the file is what it expects.
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/elf64_detail.hpp"

namespace quarn_native::elf64 {

std::expected<Elf64Summary, std::string> inspect(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 64 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
        return std::unexpected(error("E_ELF64_HEADER", "truncated or invalid ELF magic"));
    }
    if (bytes[4] != 2 || bytes[5] != 1 || bytes[6] != 1) {
        return std::unexpected(error("E_ELF64_IDENT", "expected ELFCLASS64 little-endian version 1"));
    }
    ELF64_TRY(file_type, get_u16(bytes, 16));
    ELF64_TRY(machine, get_u16(bytes, 18));
    if (machine != 62) return std::unexpected(error("E_ELF64_MACHINE", "expected EM_X86_64"));
    ELF64_TRY(entry, get_u64(bytes, 24));
    ELF64_TRY(program_headers, get_u64(bytes, 32));
    ELF64_TRY(section_headers, get_u64(bytes, 40));
    ELF64_TRY(program_entry_size, get_u16(bytes, 54));
    ELF64_TRY(program_count, get_u16(bytes, 56));
    ELF64_TRY(section_entry_size, get_u16(bytes, 58));
    ELF64_TRY(section_count, get_u16(bytes, 60));
    if (program_count != 0 && program_entry_size != 56) {
        return std::unexpected(error("E_ELF64_PROGRAM_HEADERS", "invalid program-header size"));
    }
    if (section_count != 0 && section_entry_size != 64) {
        return std::unexpected(error("E_ELF64_SECTION_HEADERS", "invalid section-header size"));
    }
    // Both products of two 16-bit numbers fit in 32 bits.
    ELF64_CHECK(checked_range(bytes.size(), program_headers, std::uint64_t{program_count} * program_entry_size,
                              "program headers"));
    ELF64_CHECK(checked_range(bytes.size(), section_headers, std::uint64_t{section_count} * section_entry_size,
                              "section headers"));

    Elf64Summary summary{.entry = entry,
                         .file_type = file_type,
                         .machine = machine,
                         .program_header_count = program_count,
                         .section_header_count = section_count};
    for (std::uint64_t i = 0; i < program_count; ++i) {
        // The table lies in the file, so its offsets cannot overflow.
        const std::uint64_t at = program_headers + i * program_entry_size;
        ELF64_TRY(type, get_u32(bytes, at));
        ELF64_TRY(offset, get_u64(bytes, at + 8));
        ELF64_TRY(file_size, get_u64(bytes, at + 32));
        ELF64_CHECK(checked_range(bytes.size(), offset, file_size, "segment"));
        if (type == 3) summary.has_interpreter = true;
        if (type == 2) summary.has_dynamic = true;
    }
    return summary;
}

}  // namespace quarn_native::elf64
