/*
 * Turns a linked image into a small ELF32 executable with a read-and-execute segment and a
 * read-write segment. Sizes, addresses and bounds are worked out first, and the buffer is
 * allocated only once they hold. The headers and section bytes then go in at those offsets, and
 * the same numbers fill the returned layout and one-line report. A failed step returns its
 * diagnostic, and no partial artifact comes back.
 */
#include "quarn_link/image/elf32_user.hpp"

#include <algorithm>

#include "quarn_link/image/elf32_internal.hpp"
#include "support/text.hpp"

namespace quarn_native::elf32 {

std::expected<void, Diagnostic> write_user_program_header(std::span<std::uint8_t> file, std::uint32_t header_offset,
                                                          std::uint32_t file_offset, std::uint32_t address,
                                                          std::uint32_t file_size, std::uint32_t memory_size,
                                                          std::uint32_t flags) {
    // Field order of an ELF32 program header: type (1 is PT_LOAD), file offset, virtual address,
    // physical address, file size, memory size, flags, alignment.
    const std::uint32_t words[] = {1, file_offset, address, address, file_size, memory_size, flags, 1};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        ELF32_TRY(write_u32(file, std::size_t{header_offset} + 4 * i, words[i]));
    }
    return {};
}

std::expected<ElfArtifact, Diagnostic> write_user_executable(const MergedImage& image) {
    ELF32_TRY(validate_linked_image_contract(image, false));
    ELF32_ASSIGN(text_size, usize_u32(image.text.size(), "user text size"));
    // Text and rodata: the read-and-execute part, mapped from file offset 0x74.
    ELF32_ASSIGN(rodata_at, align_up(text_size, std::max(1u, image.rodata_align)));
    ELF32_ASSIGN(rodata_size, usize_u32(image.rodata.size(), "user rodata size"));
    ELF32_ASSIGN(rx_size, checked_add(rodata_at, rodata_size, "user RX size"));
    // Keeps the next sum from wrapping: 0x400000 + 0xFFC00000 is exactly 2^32.
    if (rx_size >= 0xFFC00000u) return std::unexpected(elf_error("user RX end overflow"));
    // Data and bss: the read-write part, on the next page boundary.
    ELF32_ASSIGN(rw_address, align_up(kUserBaseAddress + rx_size, 4096));
    ELF32_ASSIGN(data_size, usize_u32(image.data.size(), "user data size"));
    // An offset from rw_address, not from the file start. An alignment of 0 counts as 1.
    ELF32_ASSIGN(bss_at, align_up(data_size, std::max(1u, image.bss_align)));
    ELF32_ASSIGN(rw_memory_size, checked_add(bss_at, image.bss_size, "user RW memory size"));
    ELF32_ASSIGN(image_end, checked_add(rw_address, rw_memory_size, "user image end"));
    // The end is exclusive, so an image ending exactly at 0x800000 passes. Bss adds no file bytes,
    // so the file size bound below would not catch a large one.
    if (image_end > kUserImageEnd) return std::unexpected(elf_error("user image exceeds 0x00400000..0x007fffff"));
    // Also rejects empty text, since no offset is below 0.
    if (image.entry_offset >= text_size) return std::unexpected(elf_error("user entry is outside executable text"));
    // Data follows rodata in the file without page padding, which segment alignment 1 permits.
    // With rx_size 0x123, data sits at file offset 0x197 but loads at 0x401000.
    ELF32_ASSIGN(rx_file_end, checked_add(kUserHeadersBytes, rx_size, "user ELF size"));
    ELF32_ASSIGN(file_size, checked_add(rx_file_end, data_size, "user ELF size"));
    if (file_size > kMaxUserFileBytes) {
        return std::unexpected(
            elf_error(quarn_support::concat("user ELF size ", file_size, " exceeds bound ", kMaxUserFileBytes)));
    }
    ELF32_ASSIGN(entry, checked_add(kUserBaseAddress, image.entry_offset, "user entry"));

    auto file = bounded_zeros(file_size, "user ELF");
    if (!file) return std::unexpected(file.error());
    ELF32_TRY(write_elf32_header(*file, Elf32HeaderFields{.entry = entry,
                                                          .section_header_offset = 0,
                                                          .program_header_count = 2,
                                                          .section_header_size = 0,
                                                          .section_count = 0,
                                                          .section_name_index = 0}));
    // Program headers start after the 52-byte ELF header; 52 + 2 * 32 is 116, or 0x74, where text
    // begins. Flags 5 mean read and execute, 6 read and write.
    ELF32_TRY(write_user_program_header(*file, 52, kUserHeadersBytes, kUserBaseAddress, rx_size, rx_size, 5));
    // Memory beyond data_size is the alignment gap and bss, which the loader zero-fills.
    ELF32_TRY(write_user_program_header(*file, 84, rx_file_end, rw_address, data_size, rw_memory_size, 6));
    ELF32_TRY(copy_bytes(*file, kUserHeadersBytes, image.text));
    ELF32_TRY(copy_bytes(*file, kUserHeadersBytes + rodata_at, image.rodata));
    ELF32_TRY(copy_bytes(*file, rx_file_end, image.data));
    // Counts loaded bytes without the headers, while the memory size below includes the page gap.
    // For rx_size 0x123, data 0x10 and bss 0x20 directly after it, these are 0x133 and 0x1030.
    ELF32_ASSIGN(file_image_size, checked_add(rx_size, data_size, "user file image size"));
    ELF32_ASSIGN(memory_image_size,
                    checked_add(rw_address - kUserBaseAddress, rw_memory_size, "user memory image size"));

    // Fields not set here, such as those for Multiboot, stack and symbol table, stay zero.
    ElfLayout layout;
    layout.load_address = kUserBaseAddress;
    layout.load_offset = kUserHeadersBytes;
    layout.file_image_size = file_image_size;
    layout.memory_image_size = memory_image_size;
    layout.entry = entry;
    layout.text_offset = kUserHeadersBytes;
    layout.text_address = kUserBaseAddress;
    layout.text_size = text_size;
    layout.rodata_offset = kUserHeadersBytes + rodata_at;
    layout.rodata_address = kUserBaseAddress + rodata_at;
    layout.rodata_size = rodata_size;
    layout.data_offset = rx_file_end;
    layout.data_address = rw_address;
    layout.data_size = data_size;
    // Nominal, as bss has no file bytes; alignment can put it past the file end.
    layout.bss_offset = rx_file_end + bss_at;
    layout.bss_address = rw_address + bss_at;
    layout.bss_size = image.bss_size;
    layout.file_size = file_size;

    ElfArtifact artifact;
    artifact.dump = "user-elf32 entry=0x" + object::hex8(entry) + " rx=0x" + object::hex8(kUserBaseAddress) + "+0x" +
                    object::hex8(rx_size) + " rw=0x" + object::hex8(rw_address) + "+0x" + object::hex8(rw_memory_size) +
                    "\n";
    artifact.bytes = std::move(*file);
    artifact.text = image.text;
    artifact.layout = layout;
    return artifact;
}

}  // namespace quarn_native::elf32
