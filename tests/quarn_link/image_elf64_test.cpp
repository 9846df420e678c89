// The static and compact user ELF64 writers and the ELF64 read-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../common/test_support.hpp"
#include "image_test_support.hpp"
#include "quarn_link/image/elf64.hpp"

namespace {

namespace elf64 = quarn_native::elf64;
using quarn_test::image::le;
using quarn_test::image::put_le;
using Bytes = std::vector<std::uint8_t>;

// Builds executables from section contents of known length and checks the resulting files down to
// single header fields. input_of fills text, rodata and data each with its own byte, so a test can
// tell which section landed at an offset. The inputs go to the static writer, which adds a section
// table and page-aligned data, or to the compact user writer, whose layout function is also tested
// by itself. Header fields are read at raw offsets, independently of the library's reader; inspect
// is then tested on both writers' files and on altered copies.
elf64::ExecutableInput input_of(std::size_t text, std::size_t rodata = 0, std::size_t data = 0,
                                std::uint64_t bss = 0, std::uint64_t entry = 0) {
    return {.text = Bytes(text, 0xC3), .rodata = Bytes(rodata, 0x52), .data = Bytes(data, 0x44), .bss_size = bss,
            .entry_offset = entry};
}

// ---------------------------------------------------------------- byte helpers

TEST(Elf64Helpers, RangesAdditionsAndBoundedAccessReportTheirLabels) {
    // A range may end exactly at the size: 4 + 6 = 10 passes and 5 + 6 = 11 doesn't. The sum is
    // checked as well, since UINT64_MAX + 1 would wrap to 0 and look as if it were inside.
    EXPECT_EQ(elf64::checked_range(10, 4, 6, "x").value(), 10u);
    EXPECT_EQ(elf64::checked_range(10, 5, 6, "thing").error(), "E_ELF64_RANGE: thing exceeds file bounds");
    EXPECT_EQ(elf64::checked_range(10, UINT64_MAX, 1, "thing").error(), "E_ELF64_OVERFLOW: thing range overflows");
    EXPECT_EQ(elf64::add(UINT64_MAX, 1, "sum").error(), "E_ELF64_OVERFLOW: sum overflows u64");
    // The next multiple of 8 would be 2^64, so rounding up has to fail instead of wrapping to 0.
    EXPECT_EQ(elf64::align_up(UINT64_MAX - 2, 8).error(), "E_ELF64_OVERFLOW: alignment overflows u64");
    EXPECT_EQ(elf64::align_up(9, 8).value(), 16u);

    Bytes buffer(8, 0);
    EXPECT_TRUE(elf64::put_u32(buffer, 4, 0x11223344).has_value());
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
    // The eight-byte write at 1 and the two-byte copy at 7 would both end at 9. Neither may store
    // the part that still fits.
    EXPECT_EQ(elf64::put_u64(buffer, 1, 1).error(), "E_ELF64_RANGE: write exceeds file bounds");
    EXPECT_EQ(elf64::copy_at(buffer, 7, Bytes{1, 2}).error(), "E_ELF64_RANGE: write exceeds file bounds");
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11})) << "a refused write changed the buffer";
    EXPECT_EQ(elf64::get_u32(buffer, 4).value(), 0x11223344u);
    EXPECT_EQ(elf64::get_u16(buffer, 7).error(), "E_ELF64_RANGE: u16 exceeds file bounds");
    EXPECT_EQ(elf64::get_u32(buffer, 5).error(), "E_ELF64_RANGE: u32 exceeds file bounds");
    EXPECT_EQ(elf64::get_u64(buffer, 1).error(), "E_ELF64_RANGE: u64 exceeds file bounds");
    EXPECT_EQ(elf64::get_u64(buffer, UINT64_MAX).error(), "E_ELF64_OVERFLOW: u64 range overflows");
}

TEST(Elf64Helpers, ProgramHeaderRefusesMemszBelowFileszBeforeTheRange) {
    Bytes tiny(4, 0);
    // The buffer is too small in both calls. The first also has two file bytes for one byte of
    // memory and reports that, so the size comparison runs before the bounds check; the second,
    // with both sizes 0, gets as far as the write.
    EXPECT_EQ(elf64::write_program_header(tiny, 0, {.type = 1, .file_size = 2, .memory_size = 1}).error(),
              "E_ELF64_SEGMENT: segment filesz exceeds memsz");
    EXPECT_EQ(elf64::write_program_header(tiny, 0, {.type = 1}).error(), "E_ELF64_RANGE: write exceeds file bounds");
    Bytes buffer(56, 0);
    ASSERT_TRUE(elf64::write_program_header(buffer, 0,
                                            {.type = 1, .flags = 6, .offset = 0x2000, .address = 0x402000,
                                             .file_size = 3, .memory_size = 9})
                    .has_value());
    // These are the ELF64 program header fields in order: type, flags, file offset, virtual
    // address, physical address, file size, memory size, alignment. The one address given goes
    // into both address fields, and the alignment, not set here, comes out as 4096.
    EXPECT_EQ(le(buffer, 0, 4), 1u);
    EXPECT_EQ(le(buffer, 4, 4), 6u);
    EXPECT_EQ(le(buffer, 8, 8), 0x2000u);
    EXPECT_EQ(le(buffer, 16, 8), 0x402000u);
    EXPECT_EQ(le(buffer, 24, 8), 0x402000u);
    EXPECT_EQ(le(buffer, 32, 8), 3u);
    EXPECT_EQ(le(buffer, 40, 8), 9u);
    EXPECT_EQ(le(buffer, 48, 8), 4096u);
}

// ---------------------------------------------------------------- static executable

TEST(Elf64Static, OneByteTextHasTheMinimalLayout) {
    const auto image = elf64::write_static_executable(input_of(1));
    ASSERT_TRUE(image) << image.error();
    const Bytes& b = image->bytes;
    // Code starts at file offset 4096 and data at the next page, 8192. The 36 name bytes end at
    // 8228, rounded up to 8232 for the section table, and six headers of 64 bytes bring the file
    // to 8232 + 384 = 8616.
    EXPECT_EQ(image->file_size, 8616u);
    EXPECT_EQ(b.size(), 8616u);
    EXPECT_EQ(image->entry, 0x401000u);
    EXPECT_EQ(image->text_address, 0x401000u);
    EXPECT_EQ(image->rodata_address, 0x401001u);
    EXPECT_EQ(image->data_address, 0x402000u);
    EXPECT_EQ(image->bss_address, 0x402000u);

    EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), (Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(le(b, 16, 2), 2u);
    EXPECT_EQ(le(b, 18, 2), 62u);
    EXPECT_EQ(le(b, 20, 4), 1u);
    EXPECT_EQ(le(b, 24, 8), 0x401000u);
    EXPECT_EQ(le(b, 32, 8), 64u);
    EXPECT_EQ(le(b, 40, 8), 8232u);
    EXPECT_EQ(le(b, 52, 2), 64u);
    EXPECT_EQ(le(b, 54, 2), 56u);
    EXPECT_EQ(le(b, 56, 2), 2u);
    EXPECT_EQ(le(b, 58, 2), 64u);
    EXPECT_EQ(le(b, 60, 2), 6u);
    EXPECT_EQ(le(b, 62, 2), 5u);
    // Segment 0 maps the headers and the code.
    EXPECT_EQ(le(b, 64, 4), 1u);
    EXPECT_EQ(le(b, 68, 4), 5u);
    EXPECT_EQ(le(b, 72, 8), 0u);
    EXPECT_EQ(le(b, 80, 8), 0x400000u);
    // The segment starts at file offset 0, so its size is the 4096 bytes before the code plus one
    // byte of text.
    EXPECT_EQ(le(b, 96, 8), 4097u);
    EXPECT_EQ(le(b, 104, 8), 4097u);
    // Segment 1: empty data at the next page.
    EXPECT_EQ(le(b, 120, 4), 1u);
    EXPECT_EQ(le(b, 124, 4), 6u);
    EXPECT_EQ(le(b, 128, 8), 8192u);
    EXPECT_EQ(le(b, 136, 8), 0x402000u);
    EXPECT_EQ(le(b, 144, 8), 0x402000u);
    EXPECT_EQ(le(b, 152, 8), 0u);
    EXPECT_EQ(le(b, 160, 8), 0u);
    EXPECT_EQ(b[4096], 0xC3);
    const std::string names(b.begin() + 8192, b.begin() + 8192 + 36);
    // The explicit length keeps the embedded zero bytes; without it the string would end at its
    // first character.
    EXPECT_EQ(names, std::string("\0.text\0.rodata\0.data\0.bss\0.shstrtab\0", 36));
    // The section table: a null header, then text, rodata, data, bss and the names.
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(b[8232 + i], 0) << "null header byte " << i;
    struct Row { std::uint32_t name, type; std::uint64_t flags, addr, offset, size, align; };
    // The name column holds offsets into that string: .text at 1, .rodata at 1 + 6 = 7, .data at 7
    // + 8 = 15 and so on, each counting the closing zero. With no data stored, .data, .bss and the
    // names all carry file offset 8192.
    const Row rows[5] = {{1, 1, 6, 0x401000, 4096, 1, 16},
                         {7, 1, 2, 0x401001, 4097, 0, 1},
                         {15, 1, 3, 0x402000, 8192, 0, 8},
                         {21, 8, 3, 0x402000, 8192, 0, 8},
                         {26, 3, 0, 0, 8192, 36, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t at = 8232 + 64 * (i + 1);
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(le(b, at, 4), rows[i].name);
        EXPECT_EQ(le(b, at + 4, 4), rows[i].type);
        EXPECT_EQ(le(b, at + 8, 8), rows[i].flags);
        EXPECT_EQ(le(b, at + 16, 8), rows[i].addr);
        EXPECT_EQ(le(b, at + 24, 8), rows[i].offset);
        EXPECT_EQ(le(b, at + 32, 8), rows[i].size);
        // Reads the 4-byte link and info fields in one go. The entry size at + 56 is 0 as well,
        // since none of these sections is a table of fixed-size entries.
        EXPECT_EQ(le(b, at + 40, 8), 0u);
        EXPECT_EQ(le(b, at + 48, 8), rows[i].align);
        EXPECT_EQ(le(b, at + 56, 8), 0u);
    }
}

TEST(Elf64Static, LayoutRows) {
    struct Case {
        std::size_t text, rodata, data;
        std::uint64_t bss;
        std::uint64_t data_offset, bss_address, rw_memsz;
    };
    // The headers take up the first page, so row one ends at 4096 + 4095 + 1 = 8192 and data can
    // start there, while row two ends at 8193 and pushes it to 12288. In the last row BSS starts
    // unaligned at 0x402000 + 7, and the memory size is 7 + 1 = 8.
    const Case cases[] = {
        {4095, 1, 0, 0, 8192, 0x402000, 0},             // RX exactly two pages: no extra page
        {4096, 1, 0, 0, 12288, 0x403000, 0},            // one byte more: a third page
        {1, 0, 16, 0x1000, 8192, 0x402010, 0x1010},     // BSS right after the data, not page-aligned
        {3, 5, 7, 1, 8192, 0x402007, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << "/" << c.rodata << "/" << c.data << "/" << c.bss);
        const auto image = elf64::write_static_executable(input_of(c.text, c.rodata, c.data, c.bss));
        ASSERT_TRUE(image) << image.error();
        const Bytes& b = image->bytes;
        // The second program header starts at 64 + 56 = 120, so 128 is its file offset and 160 its
        // memory size. Offset 96 is the first header's file size.
        EXPECT_EQ(le(b, 128, 8), c.data_offset);
        EXPECT_EQ(image->data_address, c.data_offset + 0x400000);
        EXPECT_EQ(image->bss_address, c.bss_address);
        EXPECT_EQ(le(b, 160, 8), c.rw_memsz);
        EXPECT_EQ(le(b, 96, 8), 4096 + c.text + c.rodata);
        const std::uint64_t shoff = le(b, 40, 8);
        EXPECT_EQ(shoff % 8, 0u);
        EXPECT_EQ(shoff + 6 * 64, b.size()) << "the section table ends the file";
        EXPECT_EQ(le(b, shoff + 4 * 64 + 16, 8), c.bss_address);
        EXPECT_EQ(b[4096 + c.text], c.rodata ? 0x52 : 0) << "rodata follows the text without a gap";
        if (c.data) {
            EXPECT_EQ(b[c.data_offset], 0x44);
        }
    }
}

TEST(Elf64Static, RefusalsInTheirOrder) {
    // The entry offset is wrong too, so this message shows that the text check comes first.
    EXPECT_EQ(elf64::write_static_executable(input_of(0, 0, 0, 0, 5)).error(),
              "E_ELF64_TEXT: executable text cannot be empty");
    EXPECT_EQ(elf64::write_static_executable(input_of(4, 0, 0, 0, 4)).error(),
              "E_ELF64_ENTRY: entry offset is outside .text");
    EXPECT_EQ(elf64::write_static_executable(input_of(4, 0, 0, UINT64_MAX - 100)).error(),
              "E_ELF64_OVERFLOW: RW memory size overflows u64");
    const auto entry = elf64::write_static_executable(input_of(4, 0, 0, 0, 3));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->entry, 0x401003u);
}

TEST(Elf64Static, SixtyFourMebibytesIsTheBound) {
    // Text 1 byte, data of n bytes: file = 8192 + n + 36 rounded to 8, + 384.
    const std::size_t data = 0x4000000 - 8192 - 384 - 40;  // names end on a multiple of 8 after 36 + 4
    // With data + 4 the names end at 0x4000000 - 384, already a multiple of 8, so the file is
    // exactly 64 MiB. One byte more rounds up by 8 and goes over.
    const auto exact = elf64::write_static_executable(input_of(1, 0, data + 4));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->file_size, 0x4000000u);
    EXPECT_EQ(elf64::write_static_executable(input_of(1, 0, data + 5)).error(),
              "E_ELF64_SIZE: ELF64 file exceeds bounded image size");
}

// ---------------------------------------------------------------- compact user executable

TEST(Elf64User, LayoutRows) {
    struct Case {
        std::uint64_t text, rodata, data, bss;
        elf64::UserElf64Layout want;
    };
    // Text follows the headers at 64 + 2 * 56 = 176. Rodata is rounded up to 8 and data to 16: 17
    // bytes of text end at 193, giving 200 and 208. Data is mapped one page further up, 0x400000 +
    // 0x1000 + 208 = 0x4010d0, which separates it from the code yet keeps its offset within the
    // page equal to that in the file. In the last row data ends at 0x4010c5 and BSS starts at
    // 0x4010d0, so memory is 16 + 8 = 24 while the file stops at 192 + 5 = 197.
    const Case cases[] = {
        {16, 0, 0, 0, {176, 192, 192, 0x4000b0, 0x4000c0, 0x4010c0, 0x4010c0, 16, 0, 192}},
        {17, 0, 0, 0, {176, 200, 208, 0x4000b0, 0x4000c8, 0x4010d0, 0x4010d0, 24, 0, 208}},
        {17, 3, 0, 0, {176, 200, 208, 0x4000b0, 0x4000c8, 0x4010d0, 0x4010d0, 27, 0, 208}},
        // 5 bytes of data, then the BSS at the next multiple of 16.
        {16, 0, 5, 8, {176, 192, 192, 0x4000b0, 0x4000c0, 0x4010c0, 0x4010d0, 16, 24, 197}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << "/" << c.rodata << "/" << c.data << "/" << c.bss);
        const auto got = elf64::user_executable_layout(c.text, c.rodata, c.data, c.bss);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->text_offset, c.want.text_offset);
        EXPECT_EQ(got->rodata_offset, c.want.rodata_offset);
        EXPECT_EQ(got->data_offset, c.want.data_offset);
        EXPECT_EQ(got->text_address, c.want.text_address);
        EXPECT_EQ(got->rodata_address, c.want.rodata_address);
        EXPECT_EQ(got->data_address, c.want.data_address);
        EXPECT_EQ(got->bss_address, c.want.bss_address);
        // Counts from the start of text to the end of rodata, padding included: 200 - 176 + 3 = 27
        // in the third row, and 24 in the second, where rodata is empty.
        EXPECT_EQ(got->rx_size, c.want.rx_size);
        EXPECT_EQ(got->rw_memory_size, c.want.rw_memory_size);
        EXPECT_EQ(got->file_size, c.want.file_size);
    }
}

TEST(Elf64User, BoundsOfTheFileAndTheImage) {
    const std::string qrfs = "E_ELF64_USER_SIZE: compact user ELF64 exceeds the QRFS1 4096-byte file limit";
    const std::string range = "E_ELF64_USER_SIZE: compact user ELF64 exceeds the reserved user image range";
    // Data starts at 192, so 4096 - 192 bytes fill the file exactly to its limit.
    ASSERT_TRUE(elf64::user_executable_layout(16, 0, 4096 - 192, 0));
    EXPECT_EQ(elf64::user_executable_layout(16, 0, 4097 - 192, 0).error(), qrfs);
    // The file test comes before any address: a huge BSS does not change the message.
    EXPECT_EQ(elf64::user_executable_layout(16, 0, 4097 - 192, UINT64_MAX).error(), qrfs);
    EXPECT_EQ(elf64::user_executable_layout(0, 0, 0, 0).error(),
              "E_ELF64_TEXT: user executable text cannot be empty");
    EXPECT_EQ(elf64::user_executable_layout(UINT64_MAX - 100, 0, 0, 0).error(),
              "E_ELF64_OVERFLOW: user text end overflows u64");
    // BSS at 0x4010c0: ending exactly at 0x600000 passes.
    const std::uint64_t room = 0x600000 - 0x4010c0;
    const auto exact = elf64::user_executable_layout(16, 0, 0, room);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->rw_memory_size, room);
    // 0x600000 is an exclusive end, and one byte more crosses it. A size that wraps the sum gets
    // the overflow message instead.
    EXPECT_EQ(elf64::user_executable_layout(16, 0, 0, room + 1).error(), range);
    EXPECT_EQ(elf64::user_executable_layout(16, 0, 0, UINT64_MAX).error(),
              "E_ELF64_OVERFLOW: user image end overflows u64");
}

TEST(Elf64User, WrittenFile) {
    elf64::ExecutableInput input = input_of(17, 3, 5, 8, 2);
    const auto image = elf64::write_user_executable(input);
    ASSERT_TRUE(image) << image.error();
    const Bytes& b = image->bytes;
    // Text takes 176 to 193, rodata 200 to 203 and data 208 to 213, where the file ends; BSS adds
    // no bytes to it.
    ASSERT_EQ(b.size(), 213u);
    EXPECT_EQ(image->file_size, 213u);
    EXPECT_EQ(image->entry, 0x4000b2u);
    EXPECT_EQ(le(b, 24, 8), 0x4000b2u);
    // The compact file has no section table, so its offset, entry size, count and name index are
    // all 0.
    EXPECT_EQ(le(b, 40, 8), 0u);
    EXPECT_EQ(le(b, 56, 2), 2u);
    EXPECT_EQ(le(b, 58, 2), 0u);
    EXPECT_EQ(le(b, 60, 2), 0u);
    EXPECT_EQ(le(b, 62, 2), 0u);
    EXPECT_EQ(le(b, 72, 8), 176u);
    EXPECT_EQ(le(b, 80, 8), 0x4000b0u);
    EXPECT_EQ(le(b, 96, 8), 27u);
    EXPECT_EQ(le(b, 104, 8), 27u);
    EXPECT_EQ(le(b, 128, 8), 208u);
    EXPECT_EQ(le(b, 136, 8), 0x4010d0u);
    EXPECT_EQ(le(b, 152, 8), 5u);
    EXPECT_EQ(le(b, 160, 8), 24u);  // 5 data + 11 gap + 8 BSS
    EXPECT_EQ(b[176], 0xC3);
    EXPECT_EQ(b[192], 0xC3);
    EXPECT_EQ(b[193], 0) << "zero bytes between text and rodata";
    EXPECT_EQ(b[200], 0x52);
    EXPECT_EQ(b[208], 0x44);
    EXPECT_EQ(image->bss_address, 0x4010e0u);

    // No entry offset lies inside empty text, so the entry check fails first here, whereas the
    // layout function alone reports the empty text.
    EXPECT_EQ(elf64::write_user_executable(input_of(0)).error(), "E_ELF64_ENTRY: entry offset is outside .text");
    EXPECT_EQ(elf64::write_user_executable(input_of(4, 0, 0, 0, 4)).error(),
              "E_ELF64_ENTRY: entry offset is outside .text");
    EXPECT_EQ(elf64::write_user_executable(input_of(4, 0, 5000)).error(),
              "E_ELF64_USER_SIZE: compact user ELF64 exceeds the QRFS1 4096-byte file limit");
}

// ---------------------------------------------------------------- read-back

TEST(Elf64Inspect, BothWritersOutputsPass) {
    const auto executable = elf64::write_static_executable(input_of(10, 2, 3, 4, 1));
    ASSERT_TRUE(executable);
    const auto summary = elf64::inspect(executable->bytes);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->entry, 0x401001u);
    EXPECT_EQ(summary->file_type, 2);
    EXPECT_EQ(summary->machine, 62);
    EXPECT_EQ(summary->program_header_count, 2);
    EXPECT_EQ(summary->section_header_count, 6);
    EXPECT_FALSE(summary->has_interpreter);
    EXPECT_FALSE(summary->has_dynamic);

    const auto user = elf64::write_user_executable(input_of(10));
    ASSERT_TRUE(user);
    const auto user_summary = elf64::inspect(user->bytes);
    ASSERT_TRUE(user_summary) << user_summary.error();
    EXPECT_EQ(user_summary->entry, 0x4000b0u);
    EXPECT_EQ(user_summary->program_header_count, 2);
    EXPECT_EQ(user_summary->section_header_count, 0);
    EXPECT_FALSE(user_summary->has_interpreter);
}

TEST(Elf64Inspect, RefusalRows) {
    const Bytes good = elf64::write_static_executable(input_of(10, 2, 3, 4)).value().bytes;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> mutate;
        std::string error;
    };
    // Offsets follow the ELF64 header: 18 is the machine, 32 and 40 the table offsets, 54 and 58
    // the entry sizes. The program headers need 2 * 56 = 112 bytes, so starting 100 before the end
    // overruns, and the six section headers need 384. The overflow rows pick values whose sum with
    // the length wraps, such as 16 + (UINT64_MAX - 4).
    const std::vector<Case> cases = {
        {"63 bytes", [](Bytes& b) { b.resize(63); }, "E_ELF64_HEADER: truncated or invalid ELF magic"},
        {"bad magic", [](Bytes& b) { b[1] = 'e'; }, "E_ELF64_HEADER: truncated or invalid ELF magic"},
        {"ELF32", [](Bytes& b) { b[4] = 1; }, "E_ELF64_IDENT: expected ELFCLASS64 little-endian version 1"},
        {"big-endian", [](Bytes& b) { b[5] = 2; }, "E_ELF64_IDENT: expected ELFCLASS64 little-endian version 1"},
        {"version 0", [](Bytes& b) { b[6] = 0; }, "E_ELF64_IDENT: expected ELFCLASS64 little-endian version 1"},
        {"i386", [](Bytes& b) { put_le(b, 18, 3, 2); }, "E_ELF64_MACHINE: expected EM_X86_64"},
        {"phentsize", [](Bytes& b) { put_le(b, 54, 32, 2); },
         "E_ELF64_PROGRAM_HEADERS: invalid program-header size"},
        {"shentsize", [](Bytes& b) { put_le(b, 58, 40, 2); },
         "E_ELF64_SECTION_HEADERS: invalid section-header size"},
        {"phoff past end", [](Bytes& b) { put_le(b, 32, b.size() - 100, 8); },
         "E_ELF64_RANGE: program headers exceeds file bounds"},
        {"phoff overflow", [](Bytes& b) { put_le(b, 32, UINT64_MAX - 8, 8); },
         "E_ELF64_OVERFLOW: program headers range overflows"},
        {"shoff past end", [](Bytes& b) { put_le(b, 40, b.size() - 64, 8); },
         "E_ELF64_RANGE: section headers exceeds file bounds"},
        {"segment past end", [](Bytes& b) { put_le(b, 120 + 32, b.size(), 8); },
         "E_ELF64_RANGE: segment exceeds file bounds"},
        {"segment overflow", [](Bytes& b) { put_le(b, 64 + 8, 16, 8); put_le(b, 64 + 32, UINT64_MAX - 4, 8); },
         "E_ELF64_OVERFLOW: segment range overflows"},
    };
    for (const auto& c : cases) {
        Bytes bytes = good;
        c.mutate(bytes);
        const auto got = elf64::inspect(bytes);
        // Calling error() on a result that holds a value is undefined, so an accepted file has to
        // stop the test here.
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
    }
}

TEST(Elf64Inspect, InterpreterDynamicAndEmptyTables) {
    Bytes bytes = elf64::write_static_executable(input_of(10)).value().bytes;
    put_le(bytes, 120, 3, 4);  // the second program header becomes PT_INTERP
    auto summary = elf64::inspect(bytes);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->has_interpreter);
    EXPECT_FALSE(summary->has_dynamic);
    put_le(bytes, 64, 2, 4);  // the first PT_DYNAMIC
    summary = elf64::inspect(bytes);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->has_dynamic);

    // No program headers and no section headers, with entry sizes of 0.
    Bytes bare(64, 0);
    const Bytes header = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(header.begin(), header.end(), bare.begin());
    put_le(bare, 18, 62, 2);
    // The program header table is said to start at 64, the very end of the file. That passes
    // because zero entries take no bytes, and the entry size matters only for a table that has
    // entries.
    put_le(bare, 32, 64, 8);
    summary = elf64::inspect(bare);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->program_header_count, 0);
    EXPECT_FALSE(summary->has_interpreter);
}

TEST(Elf64Inspect, HostileMutationsNeverCrash) {
    std::vector<Bytes> seeds = {elf64::write_static_executable(input_of(40, 8, 16, 32, 4)).value().bytes,
                                elf64::write_user_executable(input_of(40, 8, 16, 32, 4)).value().bytes};
    // The fixed seed repeats the same mutations on each run, so a failure can be reproduced.
    std::mt19937_64 random(0x5EED64);
    // Table offsets, entry sizes and counts from the ELF header, then the file offset and file
    // size of both program headers.
    const std::size_t fields[] = {32, 40, 54, 56, 58, 60, 64 + 8, 64 + 32, 120 + 8, 120 + 32};
    // Values at or near limits: UINT64_MAX - 55 plus one 56-byte header is exactly 2^64 and wraps
    // to 0.
    const std::uint64_t hostile[] = {0, 1, 63, 64, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, UINT64_MAX, UINT64_MAX - 55,
                                     0x8000000000000000};
    std::size_t accepted = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 4000; ++round) {
        // Each round starts from a fresh copy, alternating between the two writers, so changes
        // don't pile up.
        Bytes bytes = seeds[round % 2];
        switch (random() % 3) {
            case 0: bytes.resize(random() % (bytes.size() + 1)); break;
            case 1:
                for (int flips = 1 + random() % 8; flips > 0; --flips) {
                    // The program headers end at 176, so flips within the first 256 bytes often
                    // hit a header field. The user seed is only 240 bytes long, hence the minimum.
                    const std::size_t at = random() % std::min<std::size_t>(bytes.size(), 256);
                    bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                }
                break;
            default: {
                const std::size_t field = fields[random() % std::size(fields)];
                // The fields at 54 to 60 are 16 bits wide, and an eight-byte write there would
                // spill over their neighbours.
                const unsigned width = (field >= 54 && field <= 60) ? 2 : 8;
                put_le(bytes, field, hostile[random() % std::size(hostile)], width);
            }
        }
        const auto result = elf64::inspect(bytes);
        if (result) {
            ++accepted;
        } else {
            ++refused;
            EXPECT_TRUE(result.error().starts_with("E_ELF64_")) << result.error();
        }
    }
    // If either count stayed at 0, the mutations would be exercising just one of the two outcomes.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
