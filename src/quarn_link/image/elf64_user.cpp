// The compact ELF64 executable of quarnos user programs: headers, code at file offset 176,
// no section table, at most one QRFS1 file of 4096 bytes.
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/elf64_detail.hpp"

namespace quarn_native::elf64 {

// Places every section from its length alone, so a layout computed before linking matches the one
// write_user_executable computes for the same sizes. With text 100, rodata 10, data 20 and BSS 40
// bytes, rodata goes to file offset 280, data to 304 and the file ends at 324; in memory data
// starts at 0x401130, BSS at 0x401150 and the image ends at 0x401178.
std::expected<UserElf64Layout, std::string> user_executable_layout(std::uint64_t text_length,
                                                                   std::uint64_t rodata_length,
                                                                   std::uint64_t data_length, std::uint64_t bss_size) {
    if (text_length == 0) return std::unexpected(error("E_ELF64_TEXT", "user executable text cannot be empty"));
    ELF64_TRY(text_end, add(kUserTextOffset, text_length, "user text end"));
    ELF64_TRY(rodata_offset, align_up(text_end, 8));
    ELF64_TRY(rx_file_end, add(rodata_offset, rodata_length, "user RX file end"));
    ELF64_TRY(data_offset, align_up(rx_file_end, 16));
    ELF64_TRY(file_size, add(data_offset, data_length, "user file size"));
    // Checked before the addresses are formed: from here on the file offsets are at most 4096, so
    // only the free bss_size can still push a sum past 64 bits.
    if (file_size > kUserFileLimit) {
        return std::unexpected(
            error("E_ELF64_USER_SIZE", "compact user ELF64 exceeds the QRFS1 4096-byte file limit"));
    }
    ELF64_TRY(rodata_address, add(rodata_offset, 0x400000, "user rodata address"));
    ELF64_TRY(rx_memory_end, add(rx_file_end, 0x400000, "user RX memory end"));
    // Writable data starts on a fresh page, because page permissions cannot differ within the page
    // that holds the code.
    ELF64_TRY(rx_page_end, align_up(rx_memory_end, 4096));
    // Keeps address and file offset equal modulo 4096, as p_align 4096 demands of a loadable
    // segment: offset 304 becomes 0x401000 + 304.
    ELF64_TRY(data_address, add(rx_page_end, data_offset % 4096, "user data address"));
    ELF64_TRY(data_end, add(data_address, data_length, "user data end"));
    ELF64_TRY(bss_address, align_up(data_end, 16));
    ELF64_TRY(image_end, add(bss_address, bss_size, "user image end"));
    if (image_end > kUserImageEnd) {
        return std::unexpected(
            error("E_ELF64_USER_SIZE", "compact user ELF64 exceeds the reserved user image range"));
    }
    // rw_memory_size runs from the data to the end of BSS, so it includes the padding between
    // them: 72 bytes in the example, 20 of them in the file.
    return UserElf64Layout{.text_offset = kUserTextOffset,
                           .rodata_offset = rodata_offset,
                           .data_offset = data_offset,
                           .text_address = kUserTextAddress,
                           .rodata_address = rodata_address,
                           .data_address = data_address,
                           .bss_address = bss_address,
                           .rx_size = rx_file_end - kUserTextOffset,
                           .rw_memory_size = image_end - data_address,
                           .file_size = file_size};
}

std::expected<ElfImage, std::string> write_user_executable(const ExecutableInput& input) {
    // Empty text also ends here, since no offset lies below a size of zero.
    if (input.entry_offset >= input.text.size()) {
        return std::unexpected(error("E_ELF64_ENTRY", "entry offset is outside .text"));
    }
    ELF64_TRY(layout, user_executable_layout(input.text.size(), input.rodata.size(), input.data.size(),
                                             input.bss_size));
    ELF64_TRY(entry, add(layout.text_address, input.entry_offset, "user entry"));

    // Zero filling supplies the padding between sections; BSS takes no file bytes.
    Bytes bytes(layout.file_size, 0);
    const std::span<std::uint8_t> buffer(bytes);
    ELF64_CHECK(detail::write_executable_header(buffer, entry, 0, 0, 0, 0));
    ELF64_CHECK(write_program_header(buffer, 64,
                                     {.type = 1, .flags = 5, .offset = layout.text_offset,
                                      .address = layout.text_address, .file_size = layout.rx_size,
                                      .memory_size = layout.rx_size}));
    // Written even without data or BSS, as the header announces two entries; both sizes are then
    // 0.
    ELF64_CHECK(write_program_header(buffer, 120,
                                     {.type = 1, .flags = 6, .offset = layout.data_offset,
                                      .address = layout.data_address, .file_size = input.data.size(),
                                      .memory_size = layout.rw_memory_size}));
    ELF64_CHECK(copy_at(buffer, layout.text_offset, input.text));
    ELF64_CHECK(copy_at(buffer, layout.rodata_offset, input.rodata));
    ELF64_CHECK(copy_at(buffer, layout.data_offset, input.data));

    return ElfImage{.bytes = std::move(bytes),
                    .entry = entry,
                    .text_address = layout.text_address,
                    .rodata_address = layout.rodata_address,
                    .data_address = layout.data_address,
                    .bss_address = layout.bss_address,
                    .file_size = layout.file_size};
}

}  // namespace quarn_native::elf64
