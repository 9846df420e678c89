// The Multiboot2 boot image: layout, header, stub, transition data, long-mode entry, bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_test_support.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/multiboot2.hpp"

namespace {

namespace mb2 = quarn_native::multiboot2;
using quarn_test::image::le;
using Bytes = std::vector<std::uint8_t>;

// Pins the bytes that wrap_sections produces by building images in memory and comparing them with
// literal numbers, so a layout change must be repeated here by hand. One minimal kernel is checked
// region by region, and the other tests vary section sizes, entry offset and BSS around the
// limits. The individual writers are also called directly with buffers that are too small. File
// offsets and load addresses differ by 0x100000 throughout, so offset 0x2000 in a check is address
// 0x102000 in the code and descriptors. slice copies a range without bounds checks, so the size
// assertions come first.
Bytes slice(const Bytes& bytes, std::size_t at, std::size_t size) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
}

TEST(Multiboot2, OneByteKernelLayout) {
    const auto image = mb2::wrap_sections(Bytes{0xC3}, {}, {}, 0, 0);
    ASSERT_TRUE(image) << image.error();
    const Bytes& b = image->bytes;
    // 0x101035 is 0x100000 for the boot area, 53 bytes of long-mode entry, then the one text byte
    // padded to 4096. The padding is present even though there is no data to follow it.
    EXPECT_EQ(b.size(), 0x101035u);
    EXPECT_EQ(image->boot_entry, 0x101000u);
    EXPECT_EQ(image->long_mode_entry, 0x200000u);
    // ELF header.
    EXPECT_EQ(slice(b, 0, 16), (Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // These are e_type (executable) and e_machine (x86-64). The later reads cover the entry point,
    // the program header table at 64 with four 56-byte entries, and zeros for the absent section
    // header table.
    EXPECT_EQ(le(b, 16, 2), 2u);
    EXPECT_EQ(le(b, 18, 2), 62u);
    EXPECT_EQ(le(b, 24, 8), 0x101000u);
    EXPECT_EQ(le(b, 32, 8), 64u);
    EXPECT_EQ(le(b, 40, 8), 0u);
    EXPECT_EQ(le(b, 54, 2), 56u);
    EXPECT_EQ(le(b, 56, 2), 4u);
    EXPECT_EQ(le(b, 58, 2), 0u);
    // Program headers: type, flags, offset, address, filesz, memsz.
    const std::uint64_t rows[4][6] = {{1, 5, 0, 0x100000, 0x3000, 0x3000},
                                      {1, 6, 0x3000, 0x103000, 0x2D000, 0x2D000},
                                      {1, 5, 0x100000, 0x200000, 54, 54},
                                      {1, 6, 0x101035, 0x201035, 0, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        // Program headers start right after the 64-byte ELF header and are 56 bytes each, so row 2
        // is at 64 + 112 = 176.
        const std::size_t at = 64 + 56 * i;
        SCOPED_TRACE(i);
        EXPECT_EQ(le(b, at, 4), rows[i][0]);
        EXPECT_EQ(le(b, at + 4, 4), rows[i][1]);
        EXPECT_EQ(le(b, at + 8, 8), rows[i][2]);
        EXPECT_EQ(le(b, at + 16, 8), rows[i][3]);
        // The physical address must equal the virtual one, because the image runs identity mapped;
        // both are compared with the same column.
        EXPECT_EQ(le(b, at + 24, 8), rows[i][3]);
        EXPECT_EQ(le(b, at + 32, 8), rows[i][4]);
        EXPECT_EQ(le(b, at + 40, 8), rows[i][5]);
        EXPECT_EQ(le(b, at + 48, 8), 1u);
    }
    // Multiboot2 header.
    EXPECT_EQ(le(b, 0x200, 4), 0xE85250D6u);
    EXPECT_EQ(le(b, 0x204, 4), 0u);
    EXPECT_EQ(le(b, 0x208, 4), 64u);
    EXPECT_EQ(le(b, 0x20C, 4), 0x17ADAEEAu);
    // The four header words must sum to zero modulo 2^32: 0xE85250D6 + 0 + 0x40 + 0x17ADAEEA =
    // 0x100000000.
    EXPECT_EQ((le(b, 0x200, 4) + le(b, 0x204, 4) + le(b, 0x208, 4) + le(b, 0x20C, 4)) & 0xFFFFFFFF, 0u);
    // The address tag holds the header address 0x100200, load start 0x100000, load end and BSS
    // end, both 0x201035 as there is no BSS. The entry tag gives 0x101000 and is 12 bytes long, so
    // four zero bytes align the end tag to 8.
    EXPECT_EQ(slice(b, 0x210, 48),
              (Bytes{2, 0, 0, 0, 24, 0, 0, 0, 0x00, 0x02, 0x10, 0, 0, 0, 0x10, 0, 0x35, 0x10, 0x20, 0,
                     0x35, 0x10, 0x20, 0, 3, 0, 0, 0, 12, 0, 0, 0, 0, 0x10, 0x10, 0, 0, 0, 0, 0,
                     0, 0, 0, 0, 8, 0, 0, 0}));
    // Transition stub, exactly 69 bytes, then zeros.
    const Bytes stub = {0xFA, 0xA3, 0x00, 0x90, 0x10, 0x00, 0x89, 0xD8, 0xA3, 0x04, 0x90, 0x10, 0x00, 0x0F,
                        0x01, 0x15, 0x18, 0x20, 0x10, 0x00, 0x0F, 0x20, 0xE0, 0x83, 0xC8, 0x20, 0x0F, 0x22,
                        0xE0, 0xB8, 0x00, 0x30, 0x10, 0x00, 0x0F, 0x22, 0xD8, 0xB9, 0x80, 0x00, 0x00, 0xC0,
                        0x0F, 0x32, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x30, 0x0F, 0x20, 0xC0, 0x0D, 0x00,
                        0x00, 0x00, 0x80, 0x0F, 0x22, 0xC0, 0xEA, 0x00, 0x00, 0x20, 0x00, 0x08, 0x00};
    // The stub saves eax and ebx to 0x109000 and 0x109004 before it reuses them, then loads the
    // GDT. It sets PAE, CR3 and the long-mode enable bit before it turns paging on, and the far
    // jump through selector 8 to 0x200000 enters 64-bit code.
    EXPECT_EQ(slice(b, 0x1000, 69), stub);
    EXPECT_EQ(b[0x1045], 0);
    // GDT and its pointer.
    EXPECT_EQ(le(b, 0x2000, 8), 0u);
    // Selector 8 is the 64-bit code segment that the stub jumps through, and selector 0x10 is the
    // data segment that the long-mode entry loads.
    EXPECT_EQ(le(b, 0x2008, 8), 0x00AF9A000000FFFFu);
    EXPECT_EQ(le(b, 0x2010, 8), 0x00CF92000000FFFFu);
    // The limit is the table size minus one: three 8-byte descriptors give 23. The pointer sits
    // directly behind them, at the address the stub's lgdt names.
    EXPECT_EQ(le(b, 0x2018, 2), 23u);
    EXPECT_EQ(le(b, 0x201A, 4), 0x102000u);
    // Page tables: identity map of 4 GiB in 2 MiB pages.
    EXPECT_EQ(le(b, 0x3000, 8), 0x104003u);
    EXPECT_EQ(le(b, 0x3008, 8), 0u);
    // Each of the four entries points to its own page directory, and each directory maps 1 GiB.
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(le(b, 0x4000 + 8 * k, 8), 0x105003 + 0x1000 * k);
    EXPECT_EQ(le(b, 0x4020, 8), 0u);
    EXPECT_EQ(le(b, 0x5000, 8), 0x83u);
    EXPECT_EQ(le(b, 0x5008, 8), 0x200083u);
    // The second directory continues where the first ends: 512 pages of 2 MiB put its first page
    // at 1 GiB. The low bits 0x83 mean present, writable and large page.
    EXPECT_EQ(le(b, 0x6000, 8), 512 * 0x200000u + 0x83);
    EXPECT_EQ(le(b, 0x8000 + 8 * 511, 8), 0xFFE00083u);
    EXPECT_EQ(le(b, 0x9000, 8), 0u) << "boot cells are filled at run time";
    // Long-mode entry calling 0x200035: displacement 4.
    const Bytes entry = {0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xD0, 0x8E, 0xE0, 0x8E, 0xE8,
                         0x48, 0xBC, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x83, 0xE4, 0xF0,
                         0xA1, 0x00, 0x90, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8B, 0x14, 0x25, 0x04, 0x90,
                         0x10, 0x00, 0xE8, 0x04, 0x00, 0x00, 0x00, 0xFA, 0xF4, 0xEB, 0xFD};
    // The entry loads the data selectors, sets the stack to 0x130000, the end of the writable boot
    // segment, and reloads the two saved values into eax and edx. If the kernel returns, it
    // disables interrupts and loops on hlt.
    EXPECT_EQ(slice(b, 0x100000, 53), entry);
    EXPECT_EQ(b[0x100035], 0xC3);
    // The read-back accepts it.
    const auto summary = quarn_native::elf64::inspect(b);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->program_header_count, 4);
}

TEST(Multiboot2, DataOffsetsSectionPlacementAndBss) {
    struct Case { std::size_t text, rodata; std::uint64_t data_offset; };
    // Text and rodata together are padded to a page before data starts. 4000 + 96 fills exactly
    // 4096, while one more byte pushes the data a whole page further.
    const Case cases[] = {{1, 0, 53 + 4096}, {4000, 96, 53 + 4096}, {4000, 97, 53 + 8192}, {4097, 0, 53 + 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << "+" << c.rodata);
        const auto image = mb2::wrap_sections(Bytes(c.text, 0x90), Bytes(c.rodata, 0x52), Bytes{0xDD, 0xEE}, 100, 0);
        ASSERT_TRUE(image) << image.error();
        const Bytes& b = image->bytes;
        // The 2 is the size of the data; the 100 BSS bytes take no room in the file.
        const std::uint64_t n = 0x100000 + c.data_offset + 2;
        EXPECT_EQ(b.size(), n);
        EXPECT_EQ(le(b, 64 + 3 * 56 + 8, 8), 0x100000 + c.data_offset);
        EXPECT_EQ(le(b, 64 + 3 * 56 + 16, 8), 0x200000 + c.data_offset);
        EXPECT_EQ(le(b, 64 + 3 * 56 + 40, 8), 102u);
        // The size of the code segment stops at the last rodata byte, so the padding before the
        // data is not counted.
        EXPECT_EQ(le(b, 64 + 2 * 56 + 32, 8), 53 + c.text + c.rodata);
        EXPECT_EQ(le(b, 0x220, 4), n + 0x100000);
        EXPECT_EQ(le(b, 0x224, 4), n + 0x100000 + 100);
        EXPECT_EQ(b[0x100000 + c.data_offset], 0xDD);
        // With no rodata, the byte after the text is padding, so there is nothing to compare.
        if (c.rodata) {
            EXPECT_EQ(b[0x100035 + c.text], 0x52);
        }
    }
}

TEST(Multiboot2, EntryCallTargets) {
    const auto image = mb2::wrap_sections(Bytes(300, 0x90), {}, {}, 0, 0x120);
    ASSERT_TRUE(image) << image.error();
    // The call ends at 0x200031 and the text starts at 0x200035, so entry offset 0x120 needs a
    // displacement of 0x120 + 4.
    EXPECT_EQ(le(image->bytes, 0x100000 + 0x2D, 4), 0x124u);
    const auto backwards = mb2::build_long_mode_entry(0x100000);
    ASSERT_TRUE(backwards);
    // A target below the call gives a negative displacement, stored as its low 32 bits: -0x100031
    // becomes 0xFFEFFFCF.
    EXPECT_EQ(le(*backwards, 0x2D, 4), static_cast<std::uint32_t>(0x100000 - 0x200031));
    EXPECT_EQ(mb2::build_long_mode_entry(0x200031 + 0x80000000ull).error(),
              "E_MULTIBOOT2_ENTRY: QUARN64 call displacement exceeds i32");
    EXPECT_TRUE(mb2::build_long_mode_entry(0x200031 + 0x7FFFFFFFull));
    // Read as a signed number this target would be -1 and its displacement would fit, so the
    // refusal shows that large targets do not wrap round.
    EXPECT_EQ(mb2::build_long_mode_entry(UINT64_MAX).error(),
              "E_MULTIBOOT2_ENTRY: QUARN64 call displacement exceeds i32");
}

TEST(Multiboot2, RefusalsInTheirOrder) {
    // Entry 0 also lies outside an empty text, so this message shows that the payload check comes
    // first.
    EXPECT_EQ(mb2::wrap_sections({}, {}, {}, 0, 0).error(), "E_MULTIBOOT2_PAYLOAD: payload must not be empty");
    EXPECT_EQ(mb2::wrap_sections(Bytes(4, 0), {}, {}, 0, 4).error(),
              "E_MULTIBOOT2_ENTRY: payload entry lies outside payload text");
    EXPECT_EQ(mb2::wrap_sections(Bytes(4, 0), {}, {}, std::uint64_t{1} << 32, 0).error(),
              "E_MULTIBOOT2_SIZE: BSS exceeds u32");
    // The load end is 0x201035 here, so this BSS would end at 0x100000000, one past the largest
    // u32. One byte less ends at 0xFFFFFFFF and is accepted below.
    EXPECT_EQ(mb2::wrap_sections(Bytes(4, 0), {}, {}, 0xFFFFFFFFull - 0x201035 + 1, 0).error(),
              "E_MULTIBOOT2_SIZE: BSS load range overflows");
    EXPECT_TRUE(mb2::wrap_sections(Bytes(4, 0), {}, {}, 0xFFFFFFFFull - 0x201035, 0));
}

TEST(Multiboot2, ThirtyTwoMebibytesIsTheBound) {
    // N = 0x100000 + 53 + 4096 + data.
    const std::size_t data = 0x2000000 - 0x100000 - 53 - 4096;
    const auto exact = mb2::wrap_sections(Bytes{0xC3}, {}, Bytes(data, 1), 0, 0);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->bytes.size(), 0x2000000u);
    EXPECT_EQ(mb2::wrap_sections(Bytes{0xC3}, {}, Bytes(data + 1, 1), 0, 0).error(),
              "E_MULTIBOOT2_SIZE: image exceeds 32 MiB bound");
}

TEST(Multiboot2, EachWriterChecksTheBuffer) {
    // 0x100 bytes end before the lowest offset these three writers use, 0x200 for the Multiboot2
    // header.
    Bytes small(0x100, 0);
    EXPECT_EQ(mb2::write_multiboot_header(small, 0x2000, 0).error(), "E_MULTIBOOT2_RANGE: write exceeds image");
    EXPECT_EQ(mb2::write_bootstrap(small).error(), "E_MULTIBOOT2_RANGE: write exceeds image");
    EXPECT_EQ(mb2::write_transition_data(small).error(), "E_MULTIBOOT2_RANGE: write exceeds image");
    EXPECT_EQ(mb2::put(small, UINT64_MAX, Bytes{1}).error(), "E_MULTIBOOT2_OVERFLOW: write range overflows");
    EXPECT_EQ(mb2::put(small, 0xFF, Bytes{1, 2}).error(), "E_MULTIBOOT2_RANGE: write exceeds image");
    // A write that ends exactly at the buffer's end is allowed: 0xFE + 2 = 0x100.
    EXPECT_TRUE(mb2::put(small, 0xFE, Bytes{1, 2}));
    Bytes headers(0x1000, 0);
    // The buffer holds the headers but not the segments they describe, which start at 0x100000.
    // The next three calls would fail for that too, so their messages show that the address checks
    // run earlier.
    EXPECT_EQ(mb2::write_program_header(headers, 54, 53 + 4096, 10, 0).error(),
              "E_MULTIBOOT2_SIZE: ELF segments exceed image");
    EXPECT_EQ(mb2::write_program_header(headers, 54, std::uint64_t{1} << 32, 0, 0).error(),
              "E_MULTIBOOT2_SIZE: data address exceeds u32");
    // The offset itself fits in 32 bits, but adding the load base 0x200000 gives 0x100000000.
    EXPECT_EQ(mb2::write_program_header(headers, 54, 0xFFE00000ull, 0, 0).error(),
              "E_MULTIBOOT2_SIZE: data address overflows");
    EXPECT_EQ(mb2::write_program_header(headers, 54, UINT64_MAX, 0, 0).error(),
              "E_MULTIBOOT2_SIZE: data file offset overflows");
}

}  // namespace
