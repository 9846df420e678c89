// The bounded byte helpers shared by the ELF64 writers and the static executable writer.
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/elf64_detail.hpp"

#include <algorithm>
#include <stdexcept>

namespace quarn_native::elf64 {

// Builds the "CODE: message" text used for failures here, for example "E_ELF64_RANGE: write
// exceeds file bounds".
std::string error(std::string_view code, std::string_view message) {
    std::string text(code);
    text += ": ";
    text += message;
    return text;
}

// Returns the exclusive end of the range. With length 64, offset 62 and size 4 the end is 66 and
// the call fails; an empty range at offset 64 passes.
std::expected<std::uint64_t, std::string> checked_range(std::uint64_t length, std::uint64_t offset, std::uint64_t size,
                                                        std::string_view label) {
    std::uint64_t end = 0;
    // Must come before the bounds test: a wrapped sum could be small and pass as in range.
    if (__builtin_add_overflow(offset, size, &end)) {
        return std::unexpected(error("E_ELF64_OVERFLOW", std::string(label) + " range overflows"));
    }
    if (end > length) return std::unexpected(error("E_ELF64_RANGE", std::string(label) + " exceeds file bounds"));
    return end;
}

std::expected<std::uint64_t, std::string> add(std::uint64_t a, std::uint64_t b, std::string_view label) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::unexpected(error("E_ELF64_OVERFLOW", std::string(label) + " overflows u64"));
    }
    return sum;
}

// Adds alignment - 1, then clears the low bits: 0x1234 at 4096 becomes 0x2233, then 0x2000. An
// aligned value comes back unchanged.
std::expected<std::uint64_t, std::string> align_up(std::uint64_t value, std::uint64_t alignment) {
    // The mask works only for powers of two. A bad alignment is a caller's mistake, so it throws,
    // while overflow from input sizes returns an error.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        throw std::logic_error("elf64::align_up: alignment must be a power of two");
    }
    std::uint64_t raised = 0;
    if (__builtin_add_overflow(value, alignment - 1, &raised)) {
        return std::unexpected(error("E_ELF64_OVERFLOW", "alignment overflows u64"));
    }
    return raised & ~(alignment - 1);
}

namespace {

// Stores the low `width` bytes, lowest first, whatever the host byte order: 0x1234 with width 2
// gives 34 12. The range is checked before the first store, so a failed write leaves the buffer
// untouched. Width must not exceed 8, the size of the value.
std::expected<void, std::string> put_le(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint64_t value,
                                        unsigned width) {
    const auto end = checked_range(buffer.size(), offset, width, "write");
    if (!end) return std::unexpected(end.error());
    for (unsigned i = 0; i < width; ++i) buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return {};
}

std::expected<std::uint64_t, std::string> get_le(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                                                 unsigned width, std::string_view label) {
    const auto end = checked_range(buffer.size(), offset, width, label);
    if (!end) return std::unexpected(end.error());
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift; as a plain int, shifts of 32 and more
    // would be undefined.
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{buffer[offset + i]} << (8 * i);
    return value;
}

}  // namespace

std::expected<void, std::string> put_u16(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint16_t value) {
    return put_le(buffer, offset, value, 2);
}
std::expected<void, std::string> put_u32(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint32_t value) {
    return put_le(buffer, offset, value, 4);
}
std::expected<void, std::string> put_u64(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint64_t value) {
    return put_le(buffer, offset, value, 8);
}

// An empty source is accepted up to and including the buffer end. Nothing is copied when the range
// check fails.
std::expected<void, std::string> copy_at(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes) {
    const auto end = checked_range(buffer.size(), offset, bytes.size(), "write");
    if (!end) return std::unexpected(end.error());
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<std::uint16_t, std::string> get_u16(std::span<const std::uint8_t> buffer, std::uint64_t offset) {
    const auto value = get_le(buffer, offset, 2, "u16");
    if (!value) return std::unexpected(value.error());
    // The cast loses nothing, since only two bytes were read.
    return static_cast<std::uint16_t>(*value);
}
std::expected<std::uint32_t, std::string> get_u32(std::span<const std::uint8_t> buffer, std::uint64_t offset) {
    const auto value = get_le(buffer, offset, 4, "u32");
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint32_t>(*value);
}
std::expected<std::uint64_t, std::string> get_u64(std::span<const std::uint8_t> buffer, std::uint64_t offset) {
    return get_le(buffer, offset, 8, "u64");
}

// Writes one 56-byte ELF64 program header, using the address as both virtual and physical address
// and a fixed alignment of 4096. The caller must pick an offset and address that agree modulo
// 4096, as a loadable segment requires; this is not checked here.
std::expected<void, std::string> write_program_header(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                                      const ProgramHeader& header) {
    // Memory may be larger than the file part, as with bss, but never smaller.
    if (header.memory_size < header.file_size) {
        return std::unexpected(error("E_ELF64_SEGMENT", "segment filesz exceeds memsz"));
    }
    const auto end = checked_range(buffer.size(), offset, 56, "write");
    if (!end) return std::unexpected(end.error());
    // The whole header is in range, so none of the field writes below can fail.
    (void)put_u32(buffer, offset + 0, header.type);
    (void)put_u32(buffer, offset + 4, header.flags);
    (void)put_u64(buffer, offset + 8, header.offset);
    (void)put_u64(buffer, offset + 16, header.address);
    (void)put_u64(buffer, offset + 24, header.address);
    (void)put_u64(buffer, offset + 32, header.file_size);
    (void)put_u64(buffer, offset + 40, header.memory_size);
    (void)put_u64(buffer, offset + 48, 4096);
    return {};
}

// Writes one 64-byte ELF64 section header. Link, info and entry size are stored as zero, so it
// suits sections that need none of them, unlike a symbol table.
std::expected<void, std::string> write_section_header(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                                      const SectionHeader& header) {
    // One check covers the ten field writes, as the last one ends at 56 + 8 = 64.
    const auto end = checked_range(buffer.size(), offset, 64, "write");
    if (!end) return std::unexpected(end.error());
    (void)put_u32(buffer, offset + 0, header.name);
    (void)put_u32(buffer, offset + 4, header.type);
    (void)put_u64(buffer, offset + 8, header.flags);
    (void)put_u64(buffer, offset + 16, header.address);
    (void)put_u64(buffer, offset + 24, header.offset);
    (void)put_u64(buffer, offset + 32, header.size);
    (void)put_u32(buffer, offset + 40, 0);
    (void)put_u32(buffer, offset + 44, 0);
    (void)put_u64(buffer, offset + 48, header.alignment);
    (void)put_u64(buffer, offset + 56, 0);
    return {};
}

namespace {

// Zero-terminated names, addressed by byte offset: .text at 1, .rodata at 7, .data at 15, .bss at
// 21 and .shstrtab at 26. The section headers below hard-code these offsets, so both must change
// together.
constexpr std::uint8_t kSectionNames[36] = {
    0,   '.', 't', 'e', 'x', 't', 0,   '.', 'r', 'o', 'd', 'a', 't', 'a', 0,   '.', 'd', 'a',
    't', 'a', 0,   '.', 'b', 's', 's', 0,   '.', 's', 'h', 's', 't', 'r', 't', 'a', 'b', 0,
};

}  // namespace

// Fills the 64-byte ELF64 header. The program header position and count are fixed, so the caller
// must place exactly two 56-byte entries from offset 64.
std::expected<void, std::string> detail::write_executable_header(std::span<std::uint8_t> buffer, std::uint64_t entry,
                                                         std::uint64_t section_table, std::uint16_t section_entry_size,
                                                         std::uint16_t section_count, std::uint16_t names_index) {
    // Magic, then 64-bit class, little-endian data and version 1. The other nine identification
    // bytes are not written, so the buffer has to be zeroed beforehand.
    constexpr std::uint8_t ident[7] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    ELF64_CHECK(copy_at(buffer, 0, ident));
    // Type 2 is a fixed-address executable; machine 62 on the next line is x86-64.
    ELF64_CHECK(put_u16(buffer, 16, 2));
    ELF64_CHECK(put_u16(buffer, 18, 62));
    ELF64_CHECK(put_u32(buffer, 20, 1));
    ELF64_CHECK(put_u64(buffer, 24, entry));
    ELF64_CHECK(put_u64(buffer, 32, 64));
    ELF64_CHECK(put_u64(buffer, 40, section_table));
    ELF64_CHECK(put_u32(buffer, 48, 0));
    ELF64_CHECK(put_u16(buffer, 52, 64));
    ELF64_CHECK(put_u16(buffer, 54, 56));
    ELF64_CHECK(put_u16(buffer, 56, 2));
    ELF64_CHECK(put_u16(buffer, 58, section_entry_size));
    ELF64_CHECK(put_u16(buffer, 60, section_count));
    ELF64_CHECK(put_u16(buffer, 62, names_index));
    return {};
}

// Computes the complete file layout with overflow checks, then allocates and fills the buffer.
// File order is headers, text at 4096, rodata, page-aligned data, section names and the section
// header table.
std::expected<ElfImage, std::string> write_static_executable(const ExecutableInput& input) {
    if (input.text.empty()) return std::unexpected(error("E_ELF64_TEXT", "executable text cannot be empty"));
    if (input.entry_offset >= input.text.size()) {
        return std::unexpected(error("E_ELF64_ENTRY", "entry offset is outside .text"));
    }
    const std::uint64_t text_length = input.text.size();
    const std::uint64_t rodata_length = input.rodata.size();
    const std::uint64_t data_length = input.data.size();

    // The first segment maps the file from offset 0, so its size includes the header page. Text
    // therefore loads 4096 bytes above kStaticImageBase, and kStaticTextAddress has to match that.
    ELF64_TRY(rx_text, add(4096, text_length, "RX segment size"));
    ELF64_TRY(rx_size, add(rx_text, rodata_length, "RX segment size"));
    // Data starts on a new page because its permissions differ. Text of 100 and rodata of 20 bytes
    // give rx_size 4216 and data_offset 8192.
    ELF64_TRY(data_offset, align_up(rx_size, 4096));
    ELF64_TRY(data_end, add(data_offset, data_length, "data end"));
    ELF64_TRY(bss_address, add(data_end, kStaticImageBase, "BSS address"));
    // Only the overflow check matters here. It also covers data_length + bss_size below, which is
    // a smaller sum.
    ELF64_CHECK(add(data_end, input.bss_size, "RW memory size"));
    // Bss takes no file space, so the names directly follow data. With 10 data bytes at 8192, data
    // ends at 8202, the names at 8238, the table starts at 8240 and the file is 8624 bytes long.
    ELF64_TRY(names_end, add(data_end, sizeof kSectionNames, "section table"));
    ELF64_TRY(section_table, align_up(names_end, 8));
    ELF64_TRY(file_size, add(section_table, 6 * 64, "file size"));
    // Tested before the buffer is allocated, so oversized input costs no memory.
    if (file_size > kStaticImageLimit) {
        return std::unexpected(error("E_ELF64_SIZE", "ELF64 file exceeds bounded image size"));
    }

    // data_end + BSS address did not overflow, so neither do these.
    const std::uint64_t entry = kStaticTextAddress + input.entry_offset;
    // Rodata follows text without padding, in the file as in memory.
    const std::uint64_t rodata_address = kStaticTextAddress + text_length;
    // Adding the base to the file offset keeps both equal modulo the page size, provided the base
    // is page-aligned.
    const std::uint64_t data_address = data_offset + kStaticImageBase;

    // Zero fill supplies the padding between parts and the header bytes that are not written
    // explicitly.
    Bytes bytes(file_size, 0);
    const std::span<std::uint8_t> buffer(bytes);
    // Six section headers of 64 bytes; index 5 is the section name table in the array below.
    ELF64_CHECK(detail::write_executable_header(buffer, entry, section_table, 64, 6, 5));
    ELF64_CHECK(write_program_header(buffer, 64,
                                     {.type = 1, .flags = 5, .offset = 0, .address = kStaticImageBase,
                                      .file_size = rx_size, .memory_size = rx_size}));
    // The second entry sits at 64 + 56 = 120 and ends at 176, well before text at 4096.
    ELF64_CHECK(write_program_header(buffer, 120,
                                     {.type = 1, .flags = 6, .offset = data_offset, .address = data_address,
                                      .file_size = data_length, .memory_size = data_length + input.bss_size}));
    ELF64_CHECK(copy_at(buffer, 4096, input.text));
    ELF64_CHECK(copy_at(buffer, 4096 + text_length, input.rodata));
    ELF64_CHECK(copy_at(buffer, data_offset, input.data));
    ELF64_CHECK(copy_at(buffer, data_end, kSectionNames));
    // Order matters: entry 0 is the required null section and the name table must stay at index 5.
    // Type 8 marks bss as having no file bytes, which is why it can share offset data_end with the
    // name table.
    const SectionHeader sections[6] = {
        {},
        {.name = 1, .type = 1, .flags = 6, .address = kStaticTextAddress, .offset = 4096, .size = text_length,
         .alignment = 16},
        {.name = 7, .type = 1, .flags = 2, .address = rodata_address, .offset = 4096 + text_length,
         .size = rodata_length, .alignment = 1},
        {.name = 15, .type = 1, .flags = 3, .address = data_address, .offset = data_offset, .size = data_length,
         .alignment = 8},
        {.name = 21, .type = 8, .flags = 3, .address = bss_address, .offset = data_end, .size = input.bss_size,
         .alignment = 8},
        {.name = 26, .type = 3, .flags = 0, .address = 0, .offset = data_end, .size = sizeof kSectionNames,
         .alignment = 1},
    };
    // The count of 6 must agree with the array, the ELF header and the 6 * 64 bytes reserved in
    // file_size.
    for (std::uint64_t i = 0; i < 6; ++i) ELF64_CHECK(write_section_header(buffer, section_table + 64 * i, sections[i]));

    return ElfImage{.bytes = std::move(bytes),
                    .entry = entry,
                    .text_address = kStaticTextAddress,
                    .rodata_address = rodata_address,
                    .data_address = data_address,
                    .bss_address = bss_address,
                    .file_size = file_size};
}

}  // namespace quarn_native::elf64
