// Real tools judge the written images: readelf reads the static, user and boot images without
// a warning, the static executable runs on this machine, grub-file accepts the boot image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../common/test_support.hpp"
#include "image_test_support.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/multiboot2.hpp"

namespace {

namespace elf64 = quarn_native::elf64;
using quarn_test::image::run_tool;
using quarn_test::image::write_file;
using Bytes = std::vector<std::uint8_t>;

// Writes finished images to a temporary directory and lets independent programs parse them, so a
// mistake shared by the image writer and its own reader still shows. The static image is also
// executed, with a small machine-code program whose output and exit status depend on rodata and
// BSS being mapped where the writer said. The checks match the tools' printed text, including its
// spacing. count_of steps one character at a time, so overlapping matches count separately.
std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// Only the low 32 bits are emitted, lowest byte first, so the addresses passed in must fit the
// instruction's 32-bit field.
void append_u32(Bytes& code, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// write(1, rodata, 3); bss[0] = 42; exit(bss[0]), with absolute rodata and BSS addresses.
Bytes exit_program(std::uint64_t rodata_address, std::uint64_t bss_address) {
    // Every instruction has a fixed length, so the code is 45 bytes whatever the addresses are.
    // The test relies on this when it builds the program twice.
    Bytes code = {0xB8, 1, 0, 0, 0, 0xBF, 1, 0, 0, 0, 0xBE};  // mov eax, 1; mov edi, 1; mov esi, imm32
    append_u32(code, rodata_address);
    code.insert(code.end(), {0xBA, 3, 0, 0, 0, 0x0F, 0x05});  // mov edx, 3; syscall
    code.insert(code.end(), {0xC6, 0x04, 0x25});              // mov byte [abs32], 42
    append_u32(code, bss_address);
    code.push_back(42);
    // The exit status is read back from BSS instead of being a constant, so 42 shows that the BSS
    // was mapped and writable.
    code.insert(code.end(), {0x0F, 0xB6, 0x3C, 0x25});  // movzx edi, byte [abs32]
    append_u32(code, bss_address);
    code.insert(code.end(), {0xB8, 60, 0, 0, 0, 0x0F, 0x05});  // mov eax, 60; syscall
    return code;
}

TEST(ImageTools, StaticExecutableReadsCleanlyAndRuns) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_image_static");
    // The first program carries zero addresses and is never run; it only gives the text its final
    // size.
    elf64::ExecutableInput input{.text = exit_program(0, 0), .rodata = {'h', 'i', '\n'}, .data = Bytes(16, 7),
                                 .bss_size = 0x1000, .entry_offset = 0};
    // The addresses depend on the sizes only: write once to learn them, then again with them.
    const auto first = elf64::write_static_executable(input);
    ASSERT_TRUE(first) << first.error();
    input.text = exit_program(first->rodata_address, first->bss_address);
    const auto image = elf64::write_static_executable(input);
    ASSERT_TRUE(image) << image.error();
    // Had the second layout moved, the addresses built into the code would be wrong and the run
    // below would fail in a confusing way.
    ASSERT_EQ(image->bss_address, first->bss_address);
    // The data is 16 bytes and starts on a page boundary, so the BSS begins at offset 16 of that
    // page.
    EXPECT_EQ(image->bss_address % 4096, 16u) << "BSS follows the data directly";
    const auto path = write_file(dir / "exit42", image->bytes, true);

    const auto readelf = run_tool("readelf", {"-hlSW", path.string()}, "binutils");
    ASSERT_TRUE(readelf);
    const std::string& out = readelf->out.bytes;
    EXPECT_TRUE(readelf->status.success()) << readelf->err.bytes;
    EXPECT_EQ(readelf->err.bytes, "");
    // Leaving out the first letter matches both "Warning" and "warning".
    EXPECT_EQ(out.find("arning"), std::string::npos) << out;
    EXPECT_NE(out.find("EXEC (Executable file)"), std::string::npos) << out;
    EXPECT_NE(out.find("Advanced Micro Devices X86-64"), std::string::npos) << out;
    EXPECT_NE(out.find("Entry point address:               0x401000"), std::string::npos) << out;
    // One segment holds the code and rodata, the other the data with the BSS behind it.
    EXPECT_EQ(count_of(out, "  LOAD "), 2u) << out;
    EXPECT_NE(out.find("R E 0x1000"), std::string::npos) << out;
    EXPECT_NE(out.find("RW  0x1000"), std::string::npos) << out;
    EXPECT_EQ(out.find("INTERP"), std::string::npos) << out;
    // The five named sections below plus the empty entry at index 0 make six.
    EXPECT_NE(out.find("Number of section headers:         6"), std::string::npos) << out;
    for (const char* name : {".text", ".rodata", ".data", ".bss", ".shstrtab"}) {
        EXPECT_NE(out.find(std::string(name) + " "), std::string::npos) << name << "\n" << out;
    }

    // A second reader with its own parser must find the same two loadable segments.
    const auto llvm = run_tool("llvm-readobj", {"--file-headers", "--program-headers", path.string()}, "llvm");
    ASSERT_TRUE(llvm);
    EXPECT_TRUE(llvm->status.success()) << llvm->err.bytes;
    EXPECT_EQ(llvm->err.bytes, "");
    EXPECT_EQ(count_of(llvm->out.bytes, "Type: PT_LOAD"), 2u) << llvm->out.bytes;

    quarn_support::ProcessSpec spec;
    spec.program = path;
    const auto run = quarn_support::run_process(spec);
    ASSERT_TRUE(run) << run.error().error.message();
    // The status code is only an exit code if the program ended by itself, so a death by signal is
    // ruled out first.
    EXPECT_TRUE(run->status.exited) << run->status.text();
    EXPECT_EQ(run->status.code, 42) << run->status.text();
    // This text comes from rodata, so it shows that the address placed in esi was right.
    EXPECT_EQ(run->out.bytes, "hi\n");
}

TEST(ImageTools, CompactUserExecutableReadsCleanly) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_image_user");
    const auto image = elf64::write_user_executable(
        {.text = Bytes(16, 0x90), .rodata = {1, 2, 3}, .data = {4, 5}, .bss_size = 64, .entry_offset = 4});
    ASSERT_TRUE(image) << image.error();
    // The file is written without execute permission, because this image is only read and not
    // started.
    const auto path = write_file(dir / "user", image->bytes);
    const auto readelf = run_tool("readelf", {"-hlW", path.string()}, "binutils");
    ASSERT_TRUE(readelf);
    const std::string& out = readelf->out.bytes;
    EXPECT_TRUE(readelf->status.success()) << readelf->err.bytes;
    EXPECT_EQ(readelf->err.bytes, "");
    EXPECT_EQ(out.find("arning"), std::string::npos) << out;
    EXPECT_NE(out.find("Number of section headers:         0"), std::string::npos) << out;
    // The text begins at 0x4000b0 and the entry offset is 4, which gives 0x4000b4.
    EXPECT_NE(out.find("Entry point address:               0x4000b4"), std::string::npos) << out;
    // The text follows the headers without padding: 64 bytes of ELF header and two 56-byte program
    // headers make 176, or 0xb0. Offset and address agree modulo the page size, as a loader that
    // maps whole pages needs.
    EXPECT_NE(out.find("LOAD           0x0000b0 0x00000000004000b0"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "  LOAD "), 2u) << out;
}

TEST(ImageTools, Multiboot2ImageReadsCleanlyAndGrubAcceptsIt) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_image_multiboot2");
    const Bytes text = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
    const Bytes data = {1, 2, 3, 4};
    // The rodata is empty, while the data and 32 bytes of BSS give the last segment a memory size
    // larger than its file size.
    const auto image = quarn_native::multiboot2::wrap_sections(text, {}, data, 32, 0);
    ASSERT_TRUE(image) << image.error();
    const auto path = write_file(dir / "kernel.elf", image->bytes);

    const auto readelf = run_tool("readelf", {"-hlW", path.string()}, "binutils");
    ASSERT_TRUE(readelf);
    const std::string& out = readelf->out.bytes;
    EXPECT_TRUE(readelf->status.success()) << readelf->err.bytes;
    EXPECT_EQ(readelf->err.bytes, "");
    EXPECT_EQ(out.find("arning"), std::string::npos) << out;
    // Two segments belong to the boot area, and two hold the kernel's code and its data.
    EXPECT_EQ(count_of(out, "  LOAD "), 4u) << out;
    EXPECT_NE(out.find("Entry point address:               0x101000"), std::string::npos) << out;

    // Unlike readelf, this tool looks for the Multiboot2 header itself, which an ELF reader treats
    // as plain segment bytes.
    const auto grub = run_tool("grub-file", {"--is-x86-multiboot2", path.string()}, "grub-common");
    ASSERT_TRUE(grub);
    EXPECT_TRUE(grub->status.success()) << "grub-file refused the image: " << grub->status.text() << " "
                                        << grub->err.bytes;
    // And refuses it once the checksum is broken, so the acceptance above means something.
    Bytes broken = image->bytes;
    // Offset 0x20C is the lowest byte of the header checksum. Flipping its low bit turns 0xEA into
    // 0xEB, so the four words sum to 1 instead of 0.
    broken[0x20C] ^= 1;
    const auto broken_path = write_file(dir / "broken.elf", broken);
    const auto refused = run_tool("grub-file", {"--is-x86-multiboot2", broken_path.string()}, "grub-common");
    // The tool must have run, otherwise a missing program would pass for a refusal.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->status.success());
}

}  // namespace
