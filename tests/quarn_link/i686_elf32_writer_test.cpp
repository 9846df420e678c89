// The ELF32 writers on hand-built merged images: the kernel image's placement, headers, symbol
// table, checks and report, and the compact user program.
#include <gtest/gtest.h>

#include <functional>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/driver.hpp"
#include "quarn_link/image/elf32_kernel.hpp"
#include "quarn_link/image/elf32_user.hpp"

namespace {

using namespace linker32_test;
using Bytes = std::vector<std::uint8_t>;
namespace elf32 = quarn_native::elf32;
using object::ObjectSection;
using object::SymbolBinding;
using object::SymbolKind;

// 5 bytes of text, alignments 1, a 16 KiB .bss holding the stack, no symbols.
linker::MergedImage small_kernel() {
    linker::MergedImage image;
    image.text = {0xFA, 0xF4, 0xEB, 0xFD, 0x90};
    // A request of 1 asks for no alignment, so any rounding seen in the layout comes from the
    // writer itself.
    image.text_align = image.rodata_align = image.data_align = image.bss_align = 1;
    // The stack bounds are offsets into .bss, not addresses. Here the stack fills .bss completely,
    // so shrinking .bss by a single byte breaks the contract.
    image.bss_size = 0x4000;
    image.stack_bottom = 0;
    image.stack_top = 0x4000;
    return image;
}

// The value is an offset into the section, and the writer turns it into an address. The defaults
// describe an empty function at the start of .text, which is valid in any image with text.
elf32::ExecutableSymbol symbol(std::string name, SymbolBinding binding = SymbolBinding::Global,
                               SymbolKind kind = SymbolKind::Function, ObjectSection section = ObjectSection::Text,
                               std::uint32_t value = 0, std::uint32_t size = 0) {
    return elf32::ExecutableSymbol{std::move(name), value, size, binding, kind, section};
}

// Only the top byte needs widening first: a byte promotes to int, and a value of 0x80 or more
// shifted by 24 would reach the sign bit. The checked access throws on a short file instead of
// reading past it.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
    return bytes.at(at) | (bytes.at(at + 1) << 8) | (bytes.at(at + 2) << 16) | (std::uint32_t{bytes.at(at + 3)} << 24);
}
std::uint16_t u16_at(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

// The alignment field of section header `index`.
std::uint32_t header_alignment(const elf32::ElfArtifact& artifact, std::size_t index) {
    // An ELF32 section header takes 40 bytes, and its alignment field is 32 bytes in.
    return u32_at(artifact.bytes, artifact.layout.section_header_offset + 40 * index + 32);
}

TEST(I686Elf32Kernel, PlacesASmallImage) {
    // The segment maps file offset 0x1000 to address 0x100000. The 12-byte Multiboot header ends
    // at 0x100C, so text goes to 0x1010; its 5 bytes end at 0x1015, so the next section goes to
    // 0x1020. Empty .rodata and .data take no room, and .bss shares their address.
    const auto artifact = elf32::write_linked_executable(small_kernel());
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    const elf32::ElfLayout& layout = artifact->layout;
    EXPECT_EQ(layout.text_offset, 0x1010u);
    EXPECT_EQ(layout.text_address, 0x100010u);
    EXPECT_EQ(layout.rodata_offset, 0x1020u);
    EXPECT_EQ(layout.data_offset, 0x1020u);
    EXPECT_EQ(layout.bss_address, 0x100020u);
    EXPECT_EQ(layout.bss_offset, 0x1020u);
    EXPECT_EQ(layout.file_image_size, 0x20u);
    EXPECT_EQ(layout.memory_image_size, 0x4020u);
    // The symbol table sits at the same file offset as .bss, because .bss occupies memory but no
    // file bytes. Its one zero entry takes 16 bytes, the string table a single byte, and the 63
    // bytes of section names end at 0x1070.
    EXPECT_EQ(layout.symtab_offset, 0x1020u);
    EXPECT_EQ(layout.strtab_offset, 0x1030u);
    EXPECT_EQ(layout.shstrtab_offset, 0x1031u);
    EXPECT_EQ(layout.section_header_offset, 0x1070u);
    // Nine section headers of 40 bytes make the 360 bytes that close the file.
    EXPECT_EQ(layout.file_size, 0x1070u + 360);
    EXPECT_EQ(layout.entry, 0x100010u);
    // Stack addresses are the .bss address plus the offsets in the merged image: 0x100020 + 0x4000
    // gives 0x104020.
    EXPECT_EQ(layout.stack_bottom, 0x100020u);
    EXPECT_EQ(layout.stack_top, 0x104020u);
    EXPECT_EQ(artifact->bytes.size(), layout.file_size);
    // The image is the loadable segment: Multiboot header, zero padding, the text.
    const Bytes image = {0x02, 0xB0, 0xAD, 0x1B, 0x02, 0, 0, 0, 0xFC, 0x4F, 0x52, 0xE4, 0, 0, 0, 0,
                         0xFA, 0xF4, 0xEB, 0xFD, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The first three little-endian words are the Multiboot magic, flags and checksum, and they
    // must add up to zero in 32 bits: 0x1BADB002 + 2 + 0xE4524FFC = 2^32.
    EXPECT_EQ(artifact->image, image);
    EXPECT_EQ(Bytes(artifact->bytes.begin() + 0x1000, artifact->bytes.begin() + 0x1020), image);
    EXPECT_EQ(artifact->text, small_kernel().text);
    // ELF and program header fields.
    EXPECT_EQ(u16_at(artifact->bytes, 16), 2);
    // From here the fields are the machine (3 is the 386), the entry, the section header offset,
    // the number of section headers, and the index of the one that holds section names, which is
    // the last of the nine.
    EXPECT_EQ(u16_at(artifact->bytes, 18), 3);
    EXPECT_EQ(u32_at(artifact->bytes, 24), 0x100010u);
    EXPECT_EQ(u32_at(artifact->bytes, 32), 0x1070u);
    EXPECT_EQ(u16_at(artifact->bytes, 48), 9);
    EXPECT_EQ(u16_at(artifact->bytes, 50), 8);
    // In ELF32 order: type, file offset, virtual and physical address, file size, memory size,
    // flags, alignment. The flags 7 allow reading, writing and execution, and the 0x4000 bytes by
    // which memory exceeds the file are the .bss that the loader has to zero.
    const std::uint32_t program_header[] = {1, 0x1000, 0x100000, 0x100000, 0x20, 0x4020, 7, 4096};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(u32_at(artifact->bytes, 52 + 4 * i), program_header[i]) << i;
    // The report is compared whole, so its wording, order and number formats are fixed. Sizes are
    // in hexadecimal except the stack size, and the null section header is not listed.
    EXPECT_EQ(artifact->dump,
              "ELF32 little-endian ET_EXEC EM_386 linked\n"
              "entry 0x00100010\n"
              "PT_LOAD file=0x00001000+0x20 memory=0x00100000+0x4020 flags=rwx\n"
              "section .multiboot offset=0x00001000 address=0x00100000 size=0xc type=1\n"
              "section .text offset=0x00001010 address=0x00100010 size=0x5 type=1\n"
              "section .rodata offset=0x00001020 address=0x00100020 size=0x0 type=1\n"
              "section .data offset=0x00001020 address=0x00100020 size=0x0 type=1\n"
              "section .bss offset=0x00001020 address=0x00100020 size=0x4000 type=8\n"
              "section .symtab offset=0x00001020 address=0x00000000 size=0x10 type=2\n"
              "section .strtab offset=0x00001030 address=0x00000000 size=0x1 type=3\n"
              "section .shstrtab offset=0x00001031 address=0x00000000 size=0x3f type=3\n"
              "stack bottom=0x00100020 top=0x00104020 size=16384\n");
}

TEST(I686Elf32Kernel, PlacementAlignmentIsAtLeastSixteenWhileHeadersShowTheRequest) {
    struct Case {
        std::uint32_t text_align;
        std::uint32_t text_offset;
    };
    // Text follows the 12-byte header, so it is 0x100C that gets rounded: to 0x1020 for 32 and to
    // 0x2000 for 4096. Requests of 4 and 1 are raised to 16 and both give 0x1010.
    for (const Case c : {Case{32, 0x1020}, Case{4, 0x1010}, Case{1, 0x1010}, Case{4096, 0x2000}}) {
        SCOPED_TRACE(c.text_align);
        auto image = small_kernel();
        image.text_align = c.text_align;
        const auto artifact = elf32::write_linked_executable(image);
        ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
        EXPECT_EQ(artifact->layout.text_offset, c.text_offset);
        // Index 0 is the null header, 1 is .multiboot and 2 is .text. The header keeps the
        // requested value even where placement used the larger 16.
        EXPECT_EQ(header_alignment(*artifact, 2), c.text_align);
        EXPECT_EQ(header_alignment(*artifact, 1), 4u);
    }
}

TEST(I686Elf32Kernel, MemoryImageBound) {
    auto image = small_kernel();
    // The bound covers the whole memory image, headers and padding included, so the 32 bytes
    // before .bss are taken off to land exactly on 8 MiB. The stack offsets still fit, since .bss
    // only grew.
    image.bss_size = 0x800000 - 32;  // .bss at 32
    const auto exact = elf32::write_linked_executable(image);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    EXPECT_EQ(exact->layout.memory_image_size, 0x800000u);
    image.bss_size += 1;
    const auto over = elf32::write_linked_executable(image);
    expect_failure(over, DiagnosticCategory::Elf, "ELF load image 8388609 exceeds bound 8388608");
    // The link reports it as a layout overflow.
    const Diagnostic mapped = linker::map_elf_layout_error(over.error());
    // Only the category changes in the mapping. The message stays as it was, and no source
    // position is invented for an error that has none.
    EXPECT_EQ(mapped.category, DiagnosticCategory::LayoutOverflow);
    EXPECT_EQ(mapped.message, "ELF load image 8388609 exceeds bound 8388608");
    EXPECT_FALSE(mapped.path.has_value());
    EXPECT_FALSE(mapped.span.has_value());
}

TEST(I686Elf32Kernel, SymbolsAreSortedAndTabled) {
    auto image = small_kernel();
    // The order is deliberately mixed, with one name used by a local and a global symbol. Sorting
    // has to put locals first, as ELF requires, and then order each group by name. The last name
    // holds characters that the report must escape.
    image.symbols = {symbol("g", SymbolBinding::Global, SymbolKind::Object, ObjectSection::Bss, 0x10, 4),
                     symbol("b"), symbol("g", SymbolBinding::Local, SymbolKind::Function, ObjectSection::Text, 2, 3),
                     symbol("", SymbolBinding::Local, SymbolKind::Section, ObjectSection::Rodata),
                     symbol("q\"\\\t\r\n\x1b\x7f")};
    const auto artifact = elf32::write_linked_executable(image);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    const std::string dump = artifact->dump;
    // The comparison runs from the first symbol line to the end of the report, so it also proves
    // that nothing follows the symbols.
    const std::string symbols = dump.substr(dump.find("symbol "));
    EXPECT_EQ(symbols,
              "symbol Local Section \"\" .rodata+0x00000000 size=0\n"
              "symbol Local Function \"g\" .text+0x00000002 size=3\n"
              "symbol Global Function \"b\" .text+0x00000000 size=0\n"
              "symbol Global Object \"g\" .bss+0x00000010 size=4\n"
              "symbol Global Function \"q\\\"\\\\\\t\\r\\n\\u{1b}\\u{7f}\" .text+0x00000000 size=0\n");
    // .symtab: entry 0 zero, then the sorted symbols; info of the .symtab header = first global.
    const std::uint32_t symtab = artifact->layout.symtab_offset;
    EXPECT_EQ(Bytes(artifact->bytes.begin() + symtab, artifact->bytes.begin() + symtab + 16), Bytes(16, 0));
    // Entries take 16 bytes. After the zero entry come the section symbol at 1, local g at 2, b at
    // 3, global g at 4 and the escaped name at 5, which gives offsets 32 and 64 for the two
    // symbols checked.
    const std::size_t local_g = symtab + 32;
    // The table stores addresses in place of section offsets: text at 0x100010 plus 2.
    EXPECT_EQ(u32_at(artifact->bytes, local_g + 4), 0x100012u);
    EXPECT_EQ(u32_at(artifact->bytes, local_g + 8), 3u);
    // The info byte holds the binding in its high half and the type in its low half: local is 0
    // and function is 2. For the global object below both halves are 1.
    EXPECT_EQ(artifact->bytes[local_g + 12], 0x02);
    EXPECT_EQ(u16_at(artifact->bytes, local_g + 14), 2);
    const std::size_t global_g = symtab + 64;
    EXPECT_EQ(u32_at(artifact->bytes, global_g + 4), artifact->layout.bss_address + 0x10);
    EXPECT_EQ(artifact->bytes[global_g + 12], 0x11);
    EXPECT_EQ(u16_at(artifact->bytes, global_g + 14), 5);
    // Header 6 is .symtab, after the null header, .multiboot and the four content sections. The
    // fields read next are its size of six entries, the link to its string table at header 7, and
    // the index of the first global, 3.
    const std::size_t symtab_header = artifact->layout.section_header_offset + 40 * 6;
    EXPECT_EQ(u32_at(artifact->bytes, symtab_header + 20), 16u * 6);
    EXPECT_EQ(u32_at(artifact->bytes, symtab_header + 24), 7u);
    EXPECT_EQ(u32_at(artifact->bytes, symtab_header + 28), 3u);
    // The name of the global g: "g" in the string table.
    const std::uint32_t name = u32_at(artifact->bytes, global_g);
    // The name field is an offset into the string table, not into the file. Checking the zero
    // after the letter as well shows that the string starting there is just g.
    EXPECT_EQ(artifact->bytes.at(artifact->layout.strtab_offset + name), 'g');
    EXPECT_EQ(artifact->bytes.at(artifact->layout.strtab_offset + name + 1), 0);
}

TEST(I686Elf32Kernel, ContractFailures) {
    struct Case {
        std::string label;
        std::function<void(linker::MergedImage&)> change;
        DiagnosticCategory category;
        std::string message;
    };
    const auto elf = DiagnosticCategory::Elf;
    // Each row should break one rule and leave the others intact. The unaligned stack still spans
    // 16 KiB and fits in .bss, so only its alignment is wrong. A symbol at 4 with size 2 ends at
    // 6, past 5 bytes of text. Offset 1 plus 0xFFFFFFFF would wrap to 0 in 32 bits and seem to
    // fit. The name with a NUL needs an explicit length, or the string would stop at its first
    // letter.
    const std::vector<Case> cases = {
        {"empty text", [](auto& m) { m.text.clear(); }, elf, "linked executable has an empty .text section"},
        {"entry outside", [](auto& m) { m.entry_offset = 5; }, DiagnosticCategory::InvalidEntryPoint,
         "linked entry offset is outside .text"},
        {"rodata alignment 3", [](auto& m) { m.rodata_align = 3; }, elf, "invalid linked .rodata alignment 3"},
        {"bss alignment 8192", [](auto& m) { m.bss_align = 8192; }, elf, "invalid linked .bss alignment 8192"},
        {"text alignment 0", [](auto& m) { m.text_align = 0; }, elf, "invalid linked .text alignment 0"},
        {"stack 0x3ff0", [](auto& m) { m.stack_top = 0x3FF0; }, elf, "linked bootstrap stack offsets are inconsistent"},
        {"stack top unaligned", [](auto& m) { m.stack_bottom = 8; m.stack_top = 0x4008; m.bss_size = 0x4010; }, elf,
         "linked bootstrap stack offsets are inconsistent"},
        {"stack past bss", [](auto& m) { m.bss_size = 0x3FFF; }, elf, "linked bootstrap stack offsets are inconsistent"},
        {"duplicate global", [](auto& m) { m.symbols = {symbol("g"), symbol("g")}; }, elf,
         "duplicate linked global symbol 'g'"},
        {"empty function name", [](auto& m) { m.symbols = {symbol("", SymbolBinding::Local)}; }, elf,
         "linked symbol has an invalid name"},
        {"name with NUL", [](auto& m) { m.symbols = {symbol(std::string("a\0b", 3))}; }, elf,
         "linked symbol has an invalid name"},
        {"global section symbol", [](auto& m) { m.symbols = {symbol(".text", SymbolBinding::Global, SymbolKind::Section)}; },
         elf, "linked section symbols must be local at offset zero"},
        {"symbol past text", [](auto& m) { m.symbols = {symbol("f", SymbolBinding::Global, SymbolKind::Function, ObjectSection::Text, 4, 2)}; },
         elf, "linked symbol 'f' exceeds .text bounds"},
        {"symbol size overflow", [](auto& m) { m.symbols = {symbol("o", SymbolBinding::Global, SymbolKind::Object, ObjectSection::Bss, 1, 0xFFFFFFFF)}; },
         elf, "linked symbol 'o' exceeds .bss bounds"},
        {"function in bss", [](auto& m) { m.symbols = {symbol("f", SymbolBinding::Global, SymbolKind::Function, ObjectSection::Bss)}; },
         elf, "linked function 'f' is outside .text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every row starts from a valid image, so the reported message can only come from the
        // change that row makes.
        auto image = small_kernel();
        c.change(image);
        expect_failure(elf32::write_linked_executable(image), c.category, c.message);
    }
    // A local and a global of one name pass; a section symbol without a name passes.
    auto image = small_kernel();
    image.symbols = {symbol("g"), symbol("g", SymbolBinding::Local),
                     symbol("", SymbolBinding::Local, SymbolKind::Section, ObjectSection::Bss)};
    EXPECT_TRUE(elf32::write_linked_executable(image).has_value());
    // The user writer does not check the stack.
    image.stack_top = 0x3FF0;
    // The same stack top was refused above. The false argument turns off the stack rule alone,
    // which a user program needs because it carries no bootstrap stack.
    EXPECT_TRUE(elf32::validate_linked_image_contract(image, false).has_value());
}

TEST(I686Elf32Kernel, ByteHelpersAndChecks) {
    Bytes buffer(8, 0);
    // Four bytes at offset 4 end exactly at the buffer's size of 8, the last position that fits.
    // The low byte goes first.
    EXPECT_TRUE(elf32::write_u32(buffer, 4, 0x01020304));
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 4, 3, 2, 1}));
    // These accesses begin inside the buffer but end past it, so testing the start offset alone
    // would let them through.
    expect_failure(elf32::write_u32(buffer, 5, 1), DiagnosticCategory::Elf, "ELF byte write is out of bounds");
    expect_failure(elf32::write_u16(buffer, 7, 1), DiagnosticCategory::Elf, "ELF byte write is out of bounds");
    expect_failure(elf32::copy_bytes(buffer, 6, Bytes(3, 1)), DiagnosticCategory::Elf, "ELF byte write is out of bounds");
    expect_failure(elf32::read_u32(buffer, 6), DiagnosticCategory::Elf, "ELF u32 read is out of bounds");
    // The bound of 16 MiB is inclusive: one byte more is refused, and the exact size is allocated
    // on the next line.
    expect_failure(elf32::bounded_zeros(0x1000001, "x"), DiagnosticCategory::Elf, "x length 16777217 exceeds bound 16777216");
    EXPECT_EQ(elf32::bounded_zeros(0x1000000, "x")->size(), 0x1000000u);
    expect_failure(elf32::align_up(5, 3), DiagnosticCategory::Elf, "invalid ELF alignment");
    expect_failure(elf32::align_up(5, 0), DiagnosticCategory::Elf, "invalid ELF alignment");
    // Rounding this up to 16 would give 2^32. The value one below it is already a multiple of 16
    // and comes back unchanged, so the largest aligned address stays usable.
    expect_failure(elf32::align_up(0xFFFFFFF1u, 16), DiagnosticCategory::Elf, "ELF alignment overflow");
    EXPECT_EQ(*elf32::align_up(0xFFFFFFF0u, 16), 0xFFFFFFF0u);
    // The shift needs a 64-bit size type, since 2^32 is the first value that no longer fits 32
    // bits.
    expect_failure(elf32::usize_u32(std::size_t{1} << 32, "n"), DiagnosticCategory::Elf, "n exceeds u32");
    const auto names = elf32::build_section_name_table();
    // The table opens with one zero byte, and each of its eight names ends in one. Everything
    // before the last name takes 53 bytes, and .shstrtab with its terminator adds 10.
    EXPECT_EQ(names.size(), 63u);
    EXPECT_EQ(std::string(names.begin() + 53, names.end() - 1), ".shstrtab");

    // The final check reads the written file back.
    auto artifact = elf32::write_linked_executable(small_kernel());
    ASSERT_TRUE(artifact.has_value());
    Bytes damaged = artifact->bytes;
    // The Multiboot header starts at file offset 0x1000 and its checksum 8 bytes in, so flipping
    // one bit here spoils the sum without touching the ELF headers.
    damaged[0x1008] ^= 1;
    expect_failure(elf32::validate_final_bytes(damaged, artifact->layout), DiagnosticCategory::Elf,
                   "final Multiboot header is invalid");
    damaged = artifact->bytes;
    // Offset 44 is the low byte of the program header count, which is 1 in a kernel image. The
    // good bytes are restored first, so this is the only damage.
    damaged[44] = 2;
    expect_failure(elf32::validate_final_bytes(damaged, artifact->layout), DiagnosticCategory::Elf,
                   "final ELF program-header contract is invalid");
    // The wrong program header count is still in place, so the file now has two faults. The size
    // message coming out shows that the file size is checked before the program headers.
    damaged.pop_back();
    expect_failure(elf32::validate_final_bytes(damaged, artifact->layout), DiagnosticCategory::Elf,
                   "final ELF header or size is invalid");
}

// An image with only text, filled with one-byte no-op instructions. It sets neither symbols nor
// stack bounds, which the user writer accepts.
linker::MergedImage user_image(std::size_t text_bytes) {
    linker::MergedImage image;
    image.text.assign(text_bytes, 0x90);
    image.text_align = image.rodata_align = image.data_align = image.bss_align = 1;
    return image;
}

TEST(I686Elf32User, WritesTheCompactProgram) {
    const auto artifact = elf32::write_user_executable(user_image(16));
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    // The file is a 52-byte ELF header, two 32-byte program headers and the 16 bytes of text. The
    // code therefore starts at 52 + 64 = 116, or 0x74.
    EXPECT_EQ(artifact->bytes.size(), 132u);
    EXPECT_TRUE(artifact->image.empty());
    EXPECT_EQ(artifact->dump, "user-elf32 entry=0x00400000 rx=0x00400000+0x00000010 rw=0x00401000+0x00000000\n");
    EXPECT_EQ(u32_at(artifact->bytes, 24), 0x400000u);
    // Both program headers are written even though there is no data, and the section header count
    // is 0 because the compact form carries no section table.
    EXPECT_EQ(u16_at(artifact->bytes, 44), 2);
    EXPECT_EQ(u16_at(artifact->bytes, 48), 0);
    // Flags 5 mean read and execute, 6 read and write. The alignment is 1 because file offset 0x74
    // and address 0x400000 do not agree modulo a page, which a page-sized alignment would demand.
    const std::uint32_t rx[] = {1, 0x74, 0x400000, 0x400000, 16, 16, 5, 1};
    const std::uint32_t rw[] = {1, 0x84, 0x401000, 0x401000, 0, 0, 6, 1};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(u32_at(artifact->bytes, 52 + 4 * i), rx[i]) << i;
        EXPECT_EQ(u32_at(artifact->bytes, 84 + 4 * i), rw[i]) << i;
    }
    EXPECT_EQ(Bytes(artifact->bytes.begin() + 0x74, artifact->bytes.end()), Bytes(16, 0x90));
    EXPECT_EQ(artifact->layout.file_size, 132u);
    // Memory size runs from 0x400000 to the end of the writable segment. That segment is empty at
    // 0x401000, so the unused rest of the code page is counted.
    EXPECT_EQ(artifact->layout.memory_image_size, 0x1000u);
}

TEST(I686Elf32User, PlacesRodataDataAndBss) {
    auto image = user_image(3);
    image.rodata = {1, 2};
    image.rodata_align = 8;
    image.data = {7, 7, 7};
    image.bss_align = 16;
    image.bss_size = 5;
    // Text ends at 0x400003, so .rodata with alignment 8 goes to 0x400008, and the file keeps that
    // gap: 0x74 + 8 = 0x7C. Data moves to the next page in memory but follows directly in the file
    // at 0x7E. It ends at 0x401003, and alignment 16 puts .bss at 0x401010.
    const auto artifact = elf32::write_user_executable(image);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    const auto& layout = artifact->layout;
    EXPECT_EQ(layout.rodata_offset, 0x7Cu);
    EXPECT_EQ(layout.rodata_address, 0x400008u);
    EXPECT_EQ(layout.data_offset, 0x7Eu);
    EXPECT_EQ(layout.data_address, 0x401000u);
    EXPECT_EQ(layout.bss_address, 0x401010u);
    EXPECT_EQ(layout.file_size, 0x81u);
    EXPECT_EQ(Bytes(artifact->bytes.begin() + 0x7C, artifact->bytes.end()), (Bytes{1, 2, 7, 7, 7}));
    // The writable size of 0x15 bytes is the .bss offset 0x10 plus its 5 bytes, so the padding
    // after data is included. The file holds only the 3 bytes of data.
    EXPECT_EQ(artifact->dump, "user-elf32 entry=0x00400000 rx=0x00400000+0x0000000a rw=0x00401000+0x00000015\n");
    // text_align and data_align change no byte.
    image.text_align = image.data_align = 64;
    const auto realigned = elf32::write_user_executable(image);
    ASSERT_TRUE(realigned.has_value());
    EXPECT_EQ(realigned->bytes, artifact->bytes);
}

TEST(I686Elf32User, Bounds) {
    // The 4096-byte bound applies to the whole file, so the 0x74 bytes of headers come off the
    // room for text.
    EXPECT_TRUE(elf32::write_user_executable(user_image(4096 - 0x74)).has_value());
    expect_failure(elf32::write_user_executable(user_image(4096 - 0x74 + 1)), DiagnosticCategory::Elf,
                   "user ELF size 4097 exceeds bound 4096");
    auto image = user_image(16);
    // With no data .bss starts at 0x401000, so this size ends exactly at 0x800000. The end is
    // exclusive, and 0x7FFFFF is the last usable byte.
    image.bss_size = 0x800000 - 0x401000;
    EXPECT_TRUE(elf32::write_user_executable(image).has_value());
    image.bss_size += 1;
    expect_failure(elf32::write_user_executable(image), DiagnosticCategory::Elf,
                   "user image exceeds 0x00400000..0x007fffff");
    // Here the end address itself does not fit 32 bits. It has its own message, because a wrapped
    // end would look like a small address within the range.
    image.bss_size = 0xFFFFFFFF;
    expect_failure(elf32::write_user_executable(image), DiagnosticCategory::Elf, "user image end overflow");
    // Starts afresh, since the oversized .bss would otherwise remain a second fault. Sixteen bytes
    // of text allow entry offsets 0 to 15, so 16 is the first one outside.
    image = user_image(16);
    image.entry_offset = 16;
    expect_failure(elf32::write_user_executable(image), DiagnosticCategory::InvalidEntryPoint,
                   "linked entry offset is outside .text");
}

}  // namespace
