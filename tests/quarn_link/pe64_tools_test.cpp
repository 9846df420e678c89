// Real tools judge a console image linked from a hand-made COFF object through the x86-64 linker:
// objdump and llvm-readobj read its headers and imports, objdump decodes the entry stub, and wine
// runs it (WriteFile through the import table, then the stub's ExitProcess with main's result).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../common/pe64_wine.hpp"
#include "../common/test_support.hpp"
#include "image_test_support.hpp"
#include "quarn_link/image/pe64.hpp"
#include "quarn_link/x86_64/linker.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_object/coff/coff64.hpp"

namespace {

namespace pe64 = quarn_native::pe64;
namespace object64 = quarn_native::object64;
using quarn_test::image::run_tool;
using quarn_test::image::write_file;
using Bytes = std::vector<std::uint8_t>;

// main: WriteFile(GetStdHandle(-11), msg, 3, &written, 0); return seven + written. The message
// lives in .data, `seven` (4) in .rdata after the import block, `written` in the BSS.
Bytes program_object() {
    // Builds one COFF object in memory, then serialises it with coff64::write_object. Code,
    // constant, message and counter each get their own section, so the linker must place four
    // sections and resolve references between them.
    object64::ObjectImage image;
    image.target = *quarn_native::target::parse_target("x86_64-quarn-windows");
    // The 40 bytes of stack hold the 32-byte shadow space of the Windows x64 convention plus
    // WriteFile's fifth argument at [rsp + 32]. They also restore 16-byte alignment, which the
    // call into main left off by 8. The four zeros ending each rip-relative instruction are
    // displacements for the relocations to fill.
    const Bytes text = {
        0x48, 0x83, 0xEC, 0x28,                                // sub rsp, 40
        0xB9, 0xF5, 0xFF, 0xFF, 0xFF,                          // mov ecx, -11
        0xFF, 0x15, 0, 0, 0, 0,                                // call [rip + __imp_GetStdHandle]
        0x48, 0x89, 0xC1,                                      // mov rcx, rax
        0x48, 0x8D, 0x15, 0, 0, 0, 0,                          // lea rdx, [rip + msg]
        0x41, 0xB8, 0x03, 0x00, 0x00, 0x00,                    // mov r8d, 3
        0x4C, 0x8D, 0x0D, 0, 0, 0, 0,                          // lea r9, [rip + written]
        0x48, 0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00,  // mov qword [rsp + 32], 0
        0xFF, 0x15, 0, 0, 0, 0,                                // call [rip + __imp_WriteFile]
        0x8B, 0x05, 0, 0, 0, 0,                                // mov eax, [rip + seven]
        0x03, 0x05, 0, 0, 0, 0,                                // add eax, [rip + written]
        0x48, 0x83, 0xC4, 0x28,                                // add rsp, 40
        0xC3,                                                  // ret
    };
    image.sections[object64::Section::Text] = {object64::FileBytes{text}, 16};
    image.sections[object64::Section::Rodata] = {object64::FileBytes{{4, 0, 0, 0}}, 4};
    image.sections[object64::Section::Data] = {object64::FileBytes{{'h', 'i', '\n'}}, 1};
    image.sections[object64::Section::Bss] = {object64::Uninitialized{8}, 8};
    const auto defined = [](const char* name, object64::Section section, object64::SymbolBinding binding,
                            object64::SymbolKind kind) {
        // Each defined symbol sits at offset 0 of its section, so placing a second symbol in the
        // same section would need an offset parameter here.
        return object64::Symbol{name, object64::SymbolDefinition{section, 0}, 4, binding, kind};
    };
    image.symbols = {
        defined("main", object64::Section::Text, object64::SymbolBinding::Global, object64::SymbolKind::Function),
        defined("seven", object64::Section::Rodata, object64::SymbolBinding::Local, object64::SymbolKind::Object),
        defined("msg", object64::Section::Data, object64::SymbolBinding::Local, object64::SymbolKind::Object),
        defined("written", object64::Section::Bss, object64::SymbolBinding::Local, object64::SymbolKind::Object),
        object64::Symbol{"__imp_GetStdHandle", std::nullopt, 0, object64::SymbolBinding::Global,
                         object64::SymbolKind::Object},
        object64::Symbol{"__imp_WriteFile", std::nullopt, 0, object64::SymbolBinding::Global,
                         object64::SymbolKind::Object},
    };
    const auto pc32 = [](const char* symbol, std::uint64_t offset) {
        // A PC32 value is symbol + addend - field address, while the processor counts from the end
        // of the instruction. Each patched field is the last four bytes of its instruction, hence
        // the addend -4.
        return object64::Relocation{symbol, offset, -4, object64::RelocationKind::R_X86_64_PC32,
                                    object64::Section::Text};
    };
    // Offsets name the displacement field, not the instruction. The first call starts at 4 + 5 = 9
    // and has a two-byte opcode, so its field is at 11. Changing the length of an instruction
    // above shifts every later offset.
    image.relocations = {pc32("__imp_GetStdHandle", 11), pc32("msg", 21),   pc32("written", 34),
                         pc32("__imp_WriteFile", 49),    pc32("seven", 55), pc32("written", 61)};
    auto written = quarn_native::coff64::write_object(image);
    // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded here and an
    // empty object goes on to the linker.
    EXPECT_TRUE(written) << written.error();
    return written ? written->bytes : Bytes{};
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

TEST(Pe64Tools, LinkedConsoleImageIsReadDecodedAndRuns) {
    // The import block is built for a fixed RVA, which must be where .rdata begins. The import
    // table checks below expect the same 0x10000.
    const auto imports = pe64::import_object_at(0x10000);
    ASSERT_TRUE(imports) << imports.error();
    const std::vector<quarn_native::linker64::LinkInput> inputs = {{"prog.obj", program_object()}, *imports};
    const auto layout = pe64::kProvisionalLayout;
    // The linker takes absolute addresses, so the image base is added to each RVA. They are passed
    // in the order text, rodata, data, BSS.
    const auto sections = quarn_native::linker64::link_objects_with_image_start(
        inputs, *quarn_native::target::parse_target("x86_64-quarn-windows"),
        {pe64::kImageBase + layout.text_rva, pe64::kImageBase + layout.rodata_rva,
         pe64::kImageBase + layout.data_rva, pe64::kImageBase + layout.bss_rva},
        "main", std::nullopt);
    ASSERT_TRUE(sections) << sections.error();
    // Linking used the provisional addresses before the section sizes were known. If the sizes
    // called for another layout, the displacements already written would point to the wrong
    // places.
    ASSERT_EQ(pe64::layout_for(*sections).value(), layout);
    const auto image = pe64::write_console_image_at(*sections, layout);
    ASSERT_TRUE(image) << image.error();
    ASSERT_TRUE(pe64::inspect(image->bytes));
    const auto dir = quarn_test::fresh_temp_dir("quarn_pe64_tools");
    const auto path = write_file(dir / "prog.exe", image->bytes).string();

    const auto objdump = run_tool("objdump", {"-x", path}, "binutils");
    ASSERT_TRUE(objdump);
    const std::string& x = objdump->out.bytes;
    EXPECT_TRUE(objdump->status.success()) << objdump->err.bytes;
    // A tool can exit with success and still print warnings about a malformed header, so its error
    // stream must be empty as well.
    EXPECT_EQ(objdump->err.bytes, "");
    EXPECT_NE(x.find("file format pei-x86-64"), std::string::npos) << x;
    EXPECT_NE(x.find("Magic\t\t\t020b\t(PE32+)"), std::string::npos) << x;
    EXPECT_NE(x.find("ImageBase\t\t0000000140000000"), std::string::npos) << x;
    EXPECT_NE(x.find("AddressOfEntryPoint\t0000000000001000"), std::string::npos) << x;
    EXPECT_NE(x.find("Subsystem\t\t00000003\t(Windows CUI)"), std::string::npos) << x;
    EXPECT_NE(x.find("There is an import table in .rdata at 0x140010000"), std::string::npos) << x;
    EXPECT_NE(x.find("DLL Name: KERNEL32.dll"), std::string::npos) << x;
    for (const std::string_view name : pe64::imported_functions()) {
        // The trailing newline stops a name from matching a longer one that begins with it. The
        // count of exactly one catches both a missing and a doubled import, and the 0 is the hint.
        EXPECT_EQ(count_of(x, "    0  " + std::string(name) + "\n"), 1u) << name << "\n" << x;
    }

    const auto readobj =
        run_tool("llvm-readobj", {"--file-headers", "--sections", "--coff-imports", path}, "llvm");
    ASSERT_TRUE(readobj);
    const std::string& r = readobj->out.bytes;
    EXPECT_TRUE(readobj->status.success()) << readobj->err.bytes;
    EXPECT_EQ(readobj->err.bytes, "");
    // The numbers depend on each other. Two 20-byte import descriptors put the lookup table at
    // 0x10000 + 0x28. The BSS has no section of its own: it extends .data to 0x10000 + 8 bytes of
    // virtual size. With .data at 0x20000 the image ends at 0x30008, which rounds up to 0x31000,
    // or 200704.
    for (const char* line : {"Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)", "SectionCount: 3", "Magic: 0x20B",
                             "AddressOfEntryPoint: 0x1000", "ImageBase: 0x140000000", "SizeOfImage: 200704",
                             "Subsystem: IMAGE_SUBSYSTEM_WINDOWS_CUI (0x3)", "ImportTableRVA: 0x10000",
                             "IATRVA: 0x10070", "Name: .rdata (", "Name: .data (", "VirtualSize: 0x10008",
                             "Name: KERNEL32.dll", "ImportLookupTableRVA: 0x10028",
                             "ImportAddressTableRVA: 0x10070"}) {
        EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
    }
    for (const std::string_view name : pe64::imported_functions()) {
        EXPECT_EQ(count_of(r, "Symbol: " + std::string(name) + " (0)\n"), 1u) << name << "\n" << r;
    }

    // The stop address is exclusive, so the range covers the stub's 18 bytes: 4 + 5 + 2 + 6 and
    // one for the final cc.
    const auto disassembly =
        run_tool("objdump", {"-d", "--start-address=0x140001000", "--stop-address=0x140001012", path}, "binutils");
    ASSERT_TRUE(disassembly);
    const std::string& d = disassembly->out.bytes;
    EXPECT_TRUE(disassembly->status.success()) << disassembly->err.bytes;
    // The stub calls main, moves its result into ecx as the first argument, and calls through the
    // first slot of the import address table. That operand is relative to the next instruction:
    // 0x140001011 + 0xf05f = 0x140010070.
    for (const char* line : {"140001000:\t48 83 ec 28 ", "sub    $0x28,%rsp", "call   0x140002000",
                             "mov    %eax,%ecx", "call   *0xf05f(%rip)        # 0x140010070", "140001011:\tcc "}) {
        EXPECT_NE(d.find(line), std::string::npos) << line << "\n" << d;
    }

    const auto run = quarn_test::wine::run({path});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out.bytes, "hi\n");
    EXPECT_TRUE(run->status.exited) << run->status.text();
    // The code 7 is the constant 4 plus the 3 bytes WriteFile reported, so it proves that .rdata
    // was read and the BSS was written.
    EXPECT_EQ(run->status.code, 7) << run->err.bytes;
}

}  // namespace
