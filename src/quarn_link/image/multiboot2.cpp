// The Multiboot2 boot image: ELF64 wrapper, Multiboot2 header, protected-to-long-mode stub,
// identity page tables and the long-mode entry.
#include "quarn_link/image/multiboot2.hpp"


namespace quarn_native::multiboot2 {

// Evaluates its argument once and returns the error from the enclosing function, which must
// therefore return a std::expected with a compatible error type. The do/while wrapper makes it a
// single statement, so it can stand in a loop or an unbraced if.
#define MB2_CHECK(expr)                                                  \
    do {                                                                 \
        auto check_result = (expr);                                      \
        if (!check_result) return std::unexpected(check_result.error()); \
    } while (false)

// Joins the two as "CODE: message", for example "E_MULTIBOOT2_RANGE: write exceeds image".
std::string error(std::string_view code, std::string_view message) {
    std::string text(code);
    text += ": ";
    text += message;
    return text;
}

// The byte writes in the image go through here. The whole range is checked before the copy starts,
// so a failing call leaves the buffer untouched. An empty span at the very end of the buffer
// succeeds.
std::expected<void, std::string> put(std::span<std::uint8_t> buffer, std::uint64_t offset,
                                     std::span<const std::uint8_t> bytes) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, std::uint64_t{bytes.size()}, &end)) {
        return std::unexpected(error("E_MULTIBOOT2_OVERFLOW", "write range overflows"));
    }
    if (end > buffer.size()) return std::unexpected(error("E_MULTIBOOT2_RANGE", "write exceeds image"));
    for (std::size_t i = 0; i < bytes.size(); ++i) buffer[offset + i] = bytes[i];
    return {};
}

namespace {

// Emits the low `width` bytes, lowest first: 0x1234 with width 2 gives 34 12. Higher bits are
// dropped without an error, so a caller must have checked that its value fits. `width` may not
// exceed 8, the size of the local array.
std::expected<void, std::string> put_le(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint64_t value,
                                        unsigned width) {
    std::uint8_t bytes[8];
    for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return put(buffer, offset, std::span<const std::uint8_t>(bytes, width));
}
std::expected<void, std::string> put16(std::span<std::uint8_t> b, std::uint64_t at, std::uint64_t v) {
    return put_le(b, at, v, 2);
}
std::expected<void, std::string> put32(std::span<std::uint8_t> b, std::uint64_t at, std::uint64_t v) {
    return put_le(b, at, v, 4);
}
std::expected<void, std::string> put64(std::span<std::uint8_t> b, std::uint64_t at, std::uint64_t v) {
    return put_le(b, at, v, 8);
}

std::expected<void, std::string> put_segment(std::span<std::uint8_t> buffer, unsigned index, std::uint32_t flags,
                                             std::uint64_t offset, std::uint64_t address, std::uint64_t file_size,
                                             std::uint64_t memory_size) {
    // ELF64 program headers are 56 bytes each and start right after the 64-byte file header. Index
    // 3 therefore occupies bytes 232 to 287, well clear of the Multiboot2 header at 0x200.
    const std::uint64_t at = 64 + 56 * index;
    // Type 1 is PT_LOAD.
    MB2_CHECK(put32(buffer, at, 1));
    MB2_CHECK(put32(buffer, at + 4, flags));
    MB2_CHECK(put64(buffer, at + 8, offset));
    // The virtual and physical addresses are the same, which fits the identity mapping set up by
    // the page tables.
    MB2_CHECK(put64(buffer, at + 16, address));
    MB2_CHECK(put64(buffer, at + 24, address));
    MB2_CHECK(put64(buffer, at + 32, file_size));
    MB2_CHECK(put64(buffer, at + 40, memory_size));
    // An alignment of 1 asks for no relation between file offset and address, so the data segment
    // may start at an address that is not page-aligned.
    MB2_CHECK(put64(buffer, at + 48, 1));
    return {};
}

// Runs in 32-bit protected mode. EAX and EBX are saved first because they carry the loader's magic
// and information address, and the stub goes on to overwrite EAX. PAE, CR3 and EFER.LME must be in
// place before CR0.PG is set, since that last write activates long mode. The far jump then loads
// the 64-bit code selector 0x08. The absolute addresses must agree with write_transition_data:
// descriptor pointer at 0x102018, top page table at 0x103000, and the two saved words at 0x109000,
// just past the tables.
constexpr std::uint8_t kTransitionStub[] = {
    0xFA,                                      // cli
    0xA3, 0x00, 0x90, 0x10, 0x00,              // mov [0x109000], eax
    0x89, 0xD8,                                // mov eax, ebx
    0xA3, 0x04, 0x90, 0x10, 0x00,              // mov [0x109004], eax
    0x0F, 0x01, 0x15, 0x18, 0x20, 0x10, 0x00,  // lgdt [0x102018]
    0x0F, 0x20, 0xE0,                          // mov eax, cr4
    0x83, 0xC8, 0x20,                          // or eax, 0x20 (PAE)
    0x0F, 0x22, 0xE0,                          // mov cr4, eax
    0xB8, 0x00, 0x30, 0x10, 0x00,              // mov eax, 0x103000
    0x0F, 0x22, 0xD8,                          // mov cr3, eax
    0xB9, 0x80, 0x00, 0x00, 0xC0,              // mov ecx, 0xC0000080 (EFER)
    0x0F, 0x32,                                // rdmsr
    0x0D, 0x00, 0x01, 0x00, 0x00,              // or eax, 0x100 (LME)
    0x0F, 0x30,                                // wrmsr
    0x0F, 0x20, 0xC0,                          // mov eax, cr0
    0x0D, 0x00, 0x00, 0x00, 0x80,              // or eax, 0x80000000 (PG)
    0x0F, 0x22, 0xC0,                          // mov cr0, eax
    0xEA, 0x00, 0x00, 0x20, 0x00, 0x08, 0x00,  // jmp 0x08:0x200000
};
// Catches a byte lost or added while editing the hand-encoded list.
static_assert(sizeof kTransitionStub == 69);

}  // namespace

std::expected<void, std::string> write_elf_header(std::span<std::uint8_t> buffer) {
    // Class 2 is 64-bit, data 1 is little-endian and the last 1 is the version; the other nine
    // bytes are zero-initialised.
    constexpr std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    MB2_CHECK(put(buffer, 0, ident));
    // Type 2 is an executable and machine 62 is x86-64. The entry point is nevertheless 32-bit
    // code, because the loader enters in protected mode.
    MB2_CHECK(put16(buffer, 16, 2));
    MB2_CHECK(put16(buffer, 18, 62));
    MB2_CHECK(put32(buffer, 20, 1));
    MB2_CHECK(put64(buffer, 24, kBootEntry));
    MB2_CHECK(put64(buffer, 32, 64));
    MB2_CHECK(put64(buffer, 40, 0));
    MB2_CHECK(put32(buffer, 48, 0));
    MB2_CHECK(put16(buffer, 52, 64));
    MB2_CHECK(put16(buffer, 54, 56));
    // This must equal the number of put_segment calls in write_program_header. The section table
    // fields are left at zero, as the image has no sections.
    MB2_CHECK(put16(buffer, 56, 4));
    MB2_CHECK(put16(buffer, 58, 0));
    MB2_CHECK(put16(buffer, 60, 0));
    MB2_CHECK(put16(buffer, 62, 0));
    return {};
}

// Lays out four loads in which the address is the file offset plus 0x100000: headers, stub and
// descriptors (read and execute), page tables and stack (read and write), long-mode code with
// rodata, then data with BSS. The function writes as it checks, so after a failure the buffer may
// be partly filled.
std::expected<void, std::string> write_program_header(std::span<std::uint8_t> buffer, std::uint64_t rx_content,
                                                      std::uint64_t data_offset, std::uint64_t data_length,
                                                      std::uint64_t bss_size) {
    MB2_CHECK(put_segment(buffer, 0, 5, 0, 0x100000, 0x3000, 0x3000));
    // The range 0x103000 to 0x130000 holds the page tables, the saved loader registers and the
    // stack, whose top is the segment's end. It has to be writable because the stub stores to
    // 0x109000.
    MB2_CHECK(put_segment(buffer, 1, 6, 0x3000, 0x103000, 0x2D000, 0x2D000));
    MB2_CHECK(put_segment(buffer, 2, 5, 0x100000, kLongModeEntry, rx_content, rx_content));
    if (data_offset > 0xFFFFFFFFFFEFFFFFull) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "data file offset overflows"));
    }
    if (data_offset >= (std::uint64_t{1} << 32)) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "data address exceeds u32"));
    }
    // At 0xFFE00000 the address, which is 0x200000 higher, would be exactly 2^32 and no longer fit
    // in 32 bits.
    if (data_offset >= 0xFFE00000ull) return std::unexpected(error("E_MULTIBOOT2_SIZE", "data address overflows"));
    std::uint64_t memory_size = 0;
    if (__builtin_add_overflow(data_length, bss_size, &memory_size)) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "BSS load range overflows"));
    }
    // The memory size exceeds the file size by bss_size, and an ELF loader fills that difference
    // with zeros, so BSS takes no space in the file.
    MB2_CHECK(put_segment(buffer, 3, 6, 0x100000 + data_offset, kLongModeEntry + data_offset, data_length,
                          memory_size));
    std::uint64_t end = 0;
    // Confirms that the data segment's file range ends inside the buffer; BSS is left out because
    // it has no file bytes.
    if (__builtin_add_overflow(0x100000 + data_offset, data_length, &end) || buffer.size() < end) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "ELF segments exceed image"));
    }
    return {};
}

// Writes the header at file offset 0x200, inside the first 32768 bytes where Multiboot2 loaders
// search for it. The two end addresses are stored as 32 bits and would be cut without an error, so
// the caller must have checked load_end + bss_size beforehand, as wrap_sections does.
std::expected<void, std::string> write_multiboot_header(std::span<std::uint8_t> buffer, std::uint64_t file_size,
                                                        std::uint64_t bss_size) {
    const std::uint64_t load_end = file_size + kLoadAddress;
    MB2_CHECK(put32(buffer, 0x200, 0xE85250D6));
    MB2_CHECK(put32(buffer, 0x204, 0));
    // 64 bytes are the 16-byte fixed part, the 24-byte address tag, the 12-byte entry tag with 4
    // bytes of padding, and the 8-byte end tag. Adding a tag changes this length and so the
    // checksum.
    MB2_CHECK(put32(buffer, 0x208, 64));
    // The checksum makes the four fixed fields sum to zero modulo 2^32: 0xE85250D6 + 0 + 0x40 +
    // 0x17ADAEEA = 0x100000000.
    MB2_CHECK(put32(buffer, 0x20C, 0x17ADAEEA));
    MB2_CHECK(put16(buffer, 0x210, 2));
    MB2_CHECK(put16(buffer, 0x212, 0));
    MB2_CHECK(put32(buffer, 0x214, 24));
    // The address tag states where the header itself lands in memory: file offset 0x200 plus
    // 0x100000.
    MB2_CHECK(put32(buffer, 0x218, 0x100200));
    MB2_CHECK(put32(buffer, 0x21C, kLoadAddress));
    MB2_CHECK(put32(buffer, 0x220, load_end));
    MB2_CHECK(put32(buffer, 0x224, load_end + bss_size));
    MB2_CHECK(put16(buffer, 0x228, 3));
    MB2_CHECK(put16(buffer, 0x22A, 0));
    MB2_CHECK(put32(buffer, 0x22C, 12));
    MB2_CHECK(put32(buffer, 0x230, kBootEntry));
    // Padding after the 12-byte entry tag, since each Multiboot2 tag starts on an 8-byte boundary.
    MB2_CHECK(put32(buffer, 0x234, 0));
    MB2_CHECK(put16(buffer, 0x238, 0));
    MB2_CHECK(put16(buffer, 0x23A, 0));
    MB2_CHECK(put32(buffer, 0x23C, 8));
    return {};
}

std::expected<void, std::string> write_bootstrap(std::span<std::uint8_t> buffer) {
    // The stub has one page, from 0x1000 to 0x2000; anything longer would run into the descriptor
    // table that follows.
    if (sizeof kTransitionStub > 4096) {
        return std::unexpected(error("E_MULTIBOOT2_BOOTSTRAP", "transition stub exceeds bound"));
    }
    return put(buffer, 0x1000, kTransitionStub);
}

// Fills in what the stub loads into the CPU: the descriptor table and its pointer at file offset
// 0x2000, and page tables from 0x3000. Entries hold memory addresses, which are the file offsets
// plus 0x100000.
std::expected<void, std::string> write_transition_data(std::span<std::uint8_t> buffer) {
    MB2_CHECK(put64(buffer, 0x2000, 0));
    // Descriptor 1, selector 0x08, is the 64-bit code segment the stub jumps through; descriptor
    // 2, selector 0x10, is the data segment loaded by the long-mode entry. Swapping them would
    // break both.
    MB2_CHECK(put64(buffer, 0x2008, 0x00AF9A000000FFFFull));
    MB2_CHECK(put64(buffer, 0x2010, 0x00CF92000000FFFFull));
    // The limit is the table size less one: three 8-byte descriptors give 23. The base is 32-bit
    // because lgdt runs before long mode is active.
    MB2_CHECK(put16(buffer, 0x2018, 23));
    MB2_CHECK(put32(buffer, 0x201A, 0x102000));
    // The low bits 3 mark the entry present and writable.
    MB2_CHECK(put64(buffer, 0x3000, 0x104003));
    for (std::uint64_t k = 0; k < 4; ++k) {
        MB2_CHECK(put64(buffer, 0x4000 + 8 * k, 0x105003 + 0x1000 * k));
        for (std::uint64_t j = 0; j < 512; ++j) {
            // 0x83 is present, writable and large page, so each entry maps 2 MiB to itself and 4 *
            // 512 of them cover the first 4 GiB. For k = 1 and j = 3 the entry at file offset
            // 0x6018 maps 515 * 0x200000 = 0x40600000.
            MB2_CHECK(put64(buffer, 0x5000 + 0x1000 * k + 8 * j, (k * 512 + j) * 0x200000 + 0x83));
        }
    }
    return {};
}

// Builds the first 64-bit code: it loads the data selectors, sets the stack, puts the saved EAX
// and EBX into EAX and EDX, and calls `target`. If the call returns, the CPU stops in a halt loop
// with interrupts off. The code up to and including the call is 0x31 bytes, so a change to it must
// also change `next`.
std::expected<Bytes, std::string> build_long_mode_entry(std::uint64_t target) {
    // The call's next instruction is at 0x200031.
    constexpr std::uint64_t next = kLongModeEntry + 0x31;
    // A signed 32-bit displacement reaches one byte further back than forward, hence the two
    // limits. Comparing first keeps each unsigned difference from wrapping.
    const bool fits = target >= next ? target - next <= 0x7FFFFFFFull : next - target <= 0x80000000ull;
    if (!fits) return std::unexpected(error("E_MULTIBOOT2_ENTRY", "QUARN64 call displacement exceeds i32"));
    // A backward call relies on unsigned wrap to form two's complement: target 0x200000 gives
    // -0x31, stored as 0xFFFFFFCF.
    const auto d = static_cast<std::uint32_t>(target - next);
    Bytes entry = {
        0x66, 0xB8, 0x10, 0x00,                                      // mov ax, 0x10
        0x8E, 0xD8,                                                  // mov ds, ax
        0x8E, 0xC0,                                                  // mov es, ax
        0x8E, 0xD0,                                                  // mov ss, ax
        0x8E, 0xE0,                                                  // mov fs, ax
        0x8E, 0xE8,                                                  // mov gs, ax
        0x48, 0xBC, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00,  // mov rsp, 0x130000
        0x48, 0x83, 0xE4, 0xF0,                                      // and rsp, -16
        0xA1, 0x00, 0x90, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,        // mov eax, [0x109000]
        0x8B, 0x14, 0x25, 0x04, 0x90, 0x10, 0x00,                    // mov edx, [0x109004]
        0xE8, static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d >> 16),
        static_cast<std::uint8_t>(d >> 24),  // call target
        0xFA,                                // cli
        0xF4,                                // hlt
        0xEB, 0xFD,                          // jmp back to the hlt
    };
    return entry;
}

// Checks the sizes and derives the layout first, then allocates the image once and writes into it.
// The order in the file is the fixed boot pages, then from 0x100000 the long-mode entry, text,
// rodata, padding and data. rodata and data may be empty, but text may not.
std::expected<Multiboot2Image, std::string> wrap_sections(std::span<const std::uint8_t> text,
                                                          std::span<const std::uint8_t> rodata,
                                                          std::span<const std::uint8_t> data, std::uint64_t bss_size,
                                                          std::uint64_t entry_offset) {
    if (text.empty()) return std::unexpected(error("E_MULTIBOOT2_PAYLOAD", "payload must not be empty"));
    if (entry_offset >= text.size()) {
        return std::unexpected(error("E_MULTIBOOT2_ENTRY", "payload entry lies outside payload text"));
    }
    // The target here is arbitrary and within reach; the probe exists to measure the code. Its
    // length must match kLongModeEntrySize, because the text is placed directly behind it.
    const auto probe = build_long_mode_entry(kLongModeEntry);
    if (!probe) return std::unexpected(probe.error());
    if (probe->size() != kLongModeEntrySize) {
        return std::unexpected(
            error("E_MULTIBOOT2_ENTRY_LAYOUT", "long-mode entry layout drifted from linker contract"));
    }
    // The limit is 0xFFFFFFFF less 0x200035, the address right after the 53-byte entry code at
    // 0x200000.
    if (entry_offset > 0xFFDFFFCAull) {
        return std::unexpected(error("E_MULTIBOOT2_ENTRY", "payload entry overflows u32"));
    }
    const auto entry = build_long_mode_entry(kKernelTextAddress + entry_offset);
    if (!entry) return std::unexpected(entry.error());

    const std::uint64_t text_length = text.size();
    const std::uint64_t rodata_length = rodata.size();
    const std::uint64_t data_length = data.size();
    std::uint64_t rx_content = 0;
    if (__builtin_add_overflow(kLongModeEntrySize + text_length, rodata_length, &rx_content)) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "payload size overflows"));
    }
    std::uint64_t rx_padded = 0;
    if (__builtin_add_overflow(text_length + 4096, rodata_length, &rx_padded)) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "payload RX size overflows"));
    }
    // Below this limit adding up to 4095 cannot wrap.
    if (rx_padded > UINT64_MAX - 4096 + 1) return std::unexpected(error("E_MULTIBOOT2_SIZE", "alignment overflows"));
    // text + rodata rounded up to 4096: (text + rodata + 4095) & ~4095, which cannot overflow here.
    const std::uint64_t rx_rounded = (rx_padded - 1) & ~std::uint64_t{4095};
    std::uint64_t data_offset = 0;
    // The rounding applies to text and rodata alone, so the data begins at the entry size plus a
    // multiple of 4096.
    if (__builtin_add_overflow(kLongModeEntrySize, rx_rounded, &data_offset)) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "payload data offset overflows"));
    }
    if (data_offset < rx_content) {
        return std::unexpected(error("E_MULTIBOOT2_LAYOUT", "payload data overlaps RX content"));
    }
    std::uint64_t data_end = 0;
    if (__builtin_add_overflow(data_offset, data_length, &data_end)) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "payload data size overflows"));
    }
    // Leaves room for the 0x100000 added on the next line.
    if (data_end > 0xFFFFFFFFFFEFFFFFull) return std::unexpected(error("E_MULTIBOOT2_SIZE", "image size overflows"));
    const std::uint64_t file_size = data_end + 0x100000;
    // This bound is applied before the buffer is allocated, so oversized input fails without a
    // large allocation.
    if (file_size > kImageLimit) return std::unexpected(error("E_MULTIBOOT2_SIZE", "image exceeds 32 MiB bound"));
    if (bss_size >= (std::uint64_t{1} << 32)) return std::unexpected(error("E_MULTIBOOT2_SIZE", "BSS exceeds u32"));
    const std::uint64_t load_end = file_size + kLoadAddress;
    // With both terms already bounded the 64-bit sum cannot wrap, so it can be compared directly.
    // This is the check that the 32-bit fields of the Multiboot2 header depend on.
    if (load_end + bss_size > UINT32_MAX) {
        return std::unexpected(error("E_MULTIBOOT2_SIZE", "BSS load range overflows"));
    }

    // The buffer starts zeroed, and the writers below rely on it: gaps between the pieces, unused
    // page-table entries and the stack area are not written again.
    Bytes bytes(file_size, 0);
    const std::span<std::uint8_t> buffer(bytes);
    MB2_CHECK(write_elf_header(buffer));
    MB2_CHECK(write_program_header(buffer, rx_content, data_offset, data_length, bss_size));
    MB2_CHECK(write_multiboot_header(buffer, file_size, bss_size));
    MB2_CHECK(write_bootstrap(buffer));
    MB2_CHECK(write_transition_data(buffer));
    // These four offsets must match the segments given to write_program_header: the first three
    // pieces are contiguous and total rx_content, and data starts at data_offset.
    MB2_CHECK(put(buffer, 0x100000, *entry));
    MB2_CHECK(put(buffer, 0x100000 + kLongModeEntrySize, text));
    MB2_CHECK(put(buffer, 0x100000 + kLongModeEntrySize + text_length, rodata));
    MB2_CHECK(put(buffer, 0x100000 + data_offset, data));
    return Multiboot2Image{.bytes = std::move(bytes), .boot_entry = kBootEntry, .long_mode_entry = kLongModeEntry};
}

}  // namespace quarn_native::multiboot2
