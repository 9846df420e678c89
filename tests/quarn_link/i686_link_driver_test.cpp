// The i686 link driver: entry checks, the order of the steps, the link report and the mapping of
// writer failures.
#include <gtest/gtest.h>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/driver.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace {

using namespace linker32_test;
using Bytes = std::vector<std::uint8_t>;

// Serialises an in-memory image to object file bytes. A refusal by the writer throws, so a badly
// built fixture stops the test at once instead of showing up later as a strange link diagnostic.
Bytes object_bytes(const object::ObjectImage& image) {
    auto written = object::write_relocatable(image);
    if (!written) throw std::logic_error(written.error().message);
    return written->bytes;
}

// `.text` B8 00 00 00 00 C3 with a global kernel_main at 0.
object::ObjectImage minimal_kernel() {
    object::ObjectImage image = object::ObjectImage::empty();
    // The payload is a variant, and std::get throws unless it holds FileBytes, so this relies on
    // the empty image starting out with file bytes in Text.
    std::get<object::FileBytes>(image.sections[object::ObjectSection::Text].payload).bytes = {0xB8, 0, 0, 0, 0, 0xC3};
    image.symbols = {defined("kernel_main")};
    return image;
}

TEST(I686LinkDriver, ReportOfAMinimalKernel) {
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("build/m0000.o", object_bytes(minimal_kernel()))};
    const auto artifact = linker::link_object_bytes(inputs);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    // The 19 stub bytes come first in .text and inputs are placed on 16-byte boundaries, so the
    // object lands at 0x20. The stack fills .bss from 0 to 0x4000, which is the 16384 printed for
    // its top. The text stops just before kernel_main's symbol index, which is checked separately.
    const std::string expected_begin =
        "QUARN STATIC LINK ELF32 EM_386\n"
        "input 0 m0000.o\n"
        "placement m0000.o .text+0x00000020\n"
        "placement m0000.o .rodata+0x00000000\n"
        "placement m0000.o .data+0x00000000\n"
        "placement m0000.o .bss+0x00000000\n"
        "bootstrap .text+0x00000000 size=19 entry=kernel_main stack=__quarn_stack_top\n"
        "stack .bss+0x00000000..0x00004000\n"
        "global __quarn_image_end Object Synthetic { section: Bss, offset: 16384 }\n"
        "global __quarn_image_start Object Synthetic { section: Text, offset: 0 }\n"
        "global __quarn_stack_bottom Object Synthetic { section: Bss, offset: 0 }\n"
        "global __quarn_stack_top Object Synthetic { section: Bss, offset: 16384 }\n"
        "global _start Function Synthetic { section: Text, offset: 0 }\n"
        "global kernel_main Function Input { input: 0, symbol: ";
    // Addresses follow from .text at 0x00100010 and .bss at 0x00100040. The stack top is
    // 0x00100040 + 0x4000 = 0x00104040, kernel_main is 0x00100010 + 0x20 = 0x00100030, and the
    // call operand at stub offset 9 has P = 0x00100019.
    const std::string expected_after_symbol =
        " }\n"
        "apply bootstrap .text+0x00000002 Abs32 __quarn_stack_top S=0x00104040 A=0\n"
        "apply bootstrap .text+0x00000009 Pc32 kernel_main S=0x00100030 A=-4 P=0x00100019\n"
        "ELF32 little-endian ET_EXEC EM_386 linked\n"
        "entry 0x00100010\n"
        "PT_LOAD file=0x00001000+0x40 memory=0x00100000+0x4040 flags=rwx\n"
        "section .multiboot offset=0x00001000 address=0x00100000 size=0xc type=1\n"
        "section .text offset=0x00001010 address=0x00100010 size=0x26 type=1\n";
    const std::string& dump = artifact->dump;
    ASSERT_TRUE(dump.starts_with(expected_begin)) << dump;
    // The index ends at the space that opens the second expected text. Cutting the report there
    // lets both sides be compared exactly while the index itself only has to be a decimal number,
    // so the test does not depend on how the symbol table was ordered on the way through the
    // object file.
    const std::size_t index_end = dump.find(' ', expected_begin.size());
    ASSERT_NE(index_end, std::string::npos);
    const std::string symbol_index = dump.substr(expected_begin.size(), index_end - expected_begin.size());
    EXPECT_FALSE(symbol_index.empty());
    EXPECT_EQ(symbol_index.find_first_not_of("0123456789"), std::string::npos) << symbol_index;
    EXPECT_EQ(dump.substr(index_end, expected_after_symbol.size()), expected_after_symbol) << dump;
    EXPECT_NE(dump.find("symbol Global Function \"kernel_main\" .text+0x00000020 size=0\n"), std::string::npos) << dump;

    // Two fields of the stub are filled in by the relocations reported above. Bytes 2 to 5 hold
    // 0x00104040 in little-endian order, and bytes 9 to 12 hold S + A - P = 0x00100030 - 4 -
    // 0x00100019 = 0x13.
    const Bytes stub(artifact->text.begin(), artifact->text.begin() + 19);
    EXPECT_EQ(stub, (Bytes{0xFA, 0xBC, 0x40, 0x40, 0x10, 0x00, 0x31, 0xED, 0xE8, 0x13, 0x00, 0x00, 0x00, 0xF4, 0xE9,
                           0xFA, 0xFF, 0xFF, 0xFF}));
    // The patched stub is what the file holds.
    EXPECT_EQ(Bytes(artifact->bytes.begin() + 0x1010, artifact->bytes.begin() + 0x1010 + 19), stub);
    // The flat image starts at 0x00100000, so .text at 0x00100010 begins 16 bytes into it. In the
    // file the same bytes sit 0x1000 further on, at 0x1010.
    EXPECT_EQ(Bytes(artifact->image.begin() + 16, artifact->image.begin() + 16 + 19), stub);
}

// The inputs are handed over in reverse name order, so input 0 being m0000.o shows that the driver
// sorts them. The test then follows one relocation between two objects from its report line to the
// patched bytes.
TEST(I686LinkDriver, LinkOrderIsByNameAndInputRelocationsFollowTheBootstrapLines) {
    object::ObjectImage caller = object::ObjectImage::empty();
    std::get<object::FileBytes>(caller.sections[object::ObjectSection::Text].payload).bytes = {0xE8, 0, 0, 0, 0, 0xC3};
    caller.symbols = {defined("helper"), undefined("kernel_main")};
    // The operand starts one byte into the section, after the E8 opcode, and symbol 1 is the
    // undefined kernel_main. The addend is -4 because the processor counts a rel32 from the end of
    // the four-byte field, while P is its start.
    caller.relocations = {object::ObjectRelocation{object::ObjectSection::Text, 1, object::RelocationKind::Pc32, 1, -4}};
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("m0001.o", object_bytes(caller)),
                                                   linker::LinkInput::make("m0000.o", object_bytes(minimal_kernel()))};
    const auto artifact = linker::link_object_bytes(inputs);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    const std::string& dump = artifact->dump;
    EXPECT_NE(dump.find("input 0 m0000.o\n"), std::string::npos);
    // m0000.o occupies 0x20 to 0x26, and the next 16-byte boundary is 0x30.
    EXPECT_NE(dump.find("input 1 m0001.o\nplacement m0001.o .text+0x00000030\n"), std::string::npos) << dump;
    const std::string line = "apply m0001.o .text+0x00000031 Pc32 kernel_main S=0x00100030 A=-4 P=0x00100041\n";
    const std::size_t at = dump.find(line);
    ASSERT_NE(at, std::string::npos) << dump;
    // A missing bootstrap line fails here too, because find then returns npos, which is larger
    // than any position.
    EXPECT_LT(dump.find("apply bootstrap .text+0x00000009"), at);
    EXPECT_LT(at, dump.find("ELF32 little-endian"));
    // call rel32 = 0x100030 - 4 - 0x100041 = -0x15.
    EXPECT_EQ(Bytes(artifact->text.begin() + 0x30, artifact->text.begin() + 0x36),
              (Bytes{0xE8, 0xEB, 0xFF, 0xFF, 0xFF, 0xC3}));
}

// Covers refusals that come before any placement, for both link kinds where they share the check.
TEST(I686LinkDriver, EntryLevelFailures) {
    const Bytes kernel = object_bytes(minimal_kernel());
    expect_failure(linker::link_object_bytes({}), DiagnosticCategory::Link, "cannot link an empty object set");
    expect_failure(linker::link_user_object_bytes({}), DiagnosticCategory::Link, "cannot link an empty object set");
    // Only the last path component names an input, so objects from two different directories
    // collide here. Report lines and diagnostics identify an input by that short name, which is
    // why it has to be unique.
    const std::vector<linker::LinkInput> twice = {linker::LinkInput::make("a/m0000.o", kernel),
                                                  linker::LinkInput::make("b/m0000.o", kernel)};
    expect_failure(linker::link_object_bytes(twice), DiagnosticCategory::Link, "duplicate linker input name 'm0000.o'");
    // Steps report their own failures through the driver.
    const std::vector<linker::LinkInput> no_entry = {linker::LinkInput::make("m0000.o", kernel)};
    // This object lacks user_main as well as the profile marker. The expected message shows that
    // the missing marker is the one reported.
    expect_failure(linker::link_user_object_bytes(no_entry), DiagnosticCategory::InvalidObject,
                   "user link requires canonical user profile metadata in 'm0000.o'");
}

TEST(I686LinkDriver, WriterLayoutFailuresBecomeLayoutOverflow) {
    // .text 38 bytes at 16, .bss at 64: the image ends at 64 + the stack's end.
    const auto link_with_bss = [](std::uint32_t bss) {
        object::ObjectImage image = minimal_kernel();
        image.sections[object::ObjectSection::Bss].payload = object::Uninitialized{bss};
        // Building ParsedInput directly skips the object writer and reader, so the sizes reach the
        // layout step exactly as given.
        const std::vector<linker::ParsedInput> inputs = {{"m0000.o", image}};
        return linker::link_parsed(inputs, linker::LinkKind::Kernel);
    };
    // The size is 8372160, a multiple of 16, so the stack follows the input's .bss without
    // padding: 64 + 8372160 + 16384 = 8388608, exactly the bound, which is still accepted.
    const auto exact = link_with_bss(0x800000 - 64 - 0x4000);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    EXPECT_EQ(exact->layout.memory_image_size, 0x800000u);
    // One more byte moves the stack start up to the next 16-byte boundary. The image therefore
    // grows by 16, not by 1, and the message says 8388624.
    const auto over = link_with_bss(0x800000 - 64 - 0x4000 + 1);
    expect_failure(over, DiagnosticCategory::LayoutOverflow, "ELF load image 8388624 exceeds bound 8388608");
    EXPECT_FALSE(over.error().path.has_value());

    struct Case {
        Diagnostic given;
        DiagnosticCategory category;
    };
    // The rows vary category and wording independently. Elf messages about an overflow or an
    // exceeded bound change category, an Elf message about something else keeps it, and a Link
    // message keeps it even though it contains the word overflow.
    const std::vector<Case> cases = {
        {Diagnostic::make(DiagnosticCategory::Elf, "linked text end overflow"), DiagnosticCategory::LayoutOverflow},
        {Diagnostic::make(DiagnosticCategory::Elf, "user ELF size 4097 exceeds bound 4096"),
         DiagnosticCategory::LayoutOverflow},
        {Diagnostic::make(DiagnosticCategory::Elf, "invalid linked .text alignment 3"), DiagnosticCategory::Elf},
        {Diagnostic::make(DiagnosticCategory::Link, "x overflow"), DiagnosticCategory::Link},
        {Diagnostic::make(DiagnosticCategory::InvalidEntryPoint, "ELF entry is outside .text"),
         DiagnosticCategory::InvalidEntryPoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.message);
        // A copy is taken because the table is const and with_path is called on an rvalue. Each
        // diagnostic gets a path first, so that the check below can tell a dropped path from one
        // that was never there.
        Diagnostic given = c.given;
        given = std::move(given).with_path("k.elf");
        const Diagnostic mapped = linker::map_elf_layout_error(given);
        EXPECT_EQ(mapped.category, c.category);
        EXPECT_EQ(mapped.message, c.given.message);
        // Only a mapped diagnostic loses its path.
        EXPECT_EQ(mapped.path.has_value(), c.category == c.given.category);
    }
}

// A user link differs from a kernel link in its stub, which is 16 bytes and sets up no stack, so
// the object is placed at 0x10 and the stack range is empty. The local __quarn_profile:user symbol
// is what makes the object acceptable here.
TEST(I686LinkDriver, UserLinkReport) {
    object::ObjectImage image = object::ObjectImage::empty();
    std::get<object::FileBytes>(image.sections[object::ObjectSection::Text].payload).bytes = {0xB8, 7, 0, 0, 0, 0xC3};
    image.symbols = {defined("user_main"), local_function("__quarn_profile:user")};
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("m0000.o", object_bytes(image))};
    const auto artifact = linker::link_user_object_bytes(inputs);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    const std::string expected =
        "QUARN STATIC LINK ELF32 EM_386\n"
        "input 0 m0000.o\n"
        "placement m0000.o .text+0x00000010\n"
        "placement m0000.o .rodata+0x00000000\n"
        "placement m0000.o .data+0x00000000\n"
        "placement m0000.o .bss+0x00000000\n"
        "bootstrap .text+0x00000000 size=16 entry=user_main stack=none\n"
        "stack .bss+0x00000000..0x00000000\n"
        "global _start Function Synthetic { section: Text, offset: 0 }\n";
    ASSERT_TRUE(artifact->dump.starts_with(expected)) << artifact->dump;
    // The code segment is 16 stub bytes plus 6 object bytes, 22, rounded up to 24 or 0x18. The
    // writable segment keeps its address although it is empty.
    EXPECT_TRUE(artifact->dump.ends_with(
        "apply bootstrap .text+0x00000001 Pc32 user_main S=0x00400010 A=-4 P=0x00400001\n"
        "user-elf32 entry=0x00400000 rx=0x00400000+0x00000018 rw=0x00401000+0x00000000\n"))
        << artifact->dump;
    // The 0x74 bytes before the code are the 52-byte ELF header and two 32-byte program headers.
    EXPECT_EQ(artifact->bytes.size(), 0x74u + 0x18);  // .rodata (empty) aligned 4 after 22 bytes of text
    // The call operand is 0x00400010 - 4 - 0x00400001 = 0x0B.
    EXPECT_EQ(Bytes(artifact->text.begin(), artifact->text.begin() + 5), (Bytes{0xE8, 0x0B, 0, 0, 0}));
}

// Names come from input files and may hold control characters, which would otherwise reach a
// terminal or break the line structure of the report. Both an input name and a symbol name are
// tried.
TEST(I686LinkDriver, ReportNamesArePrintable) {
    object::ObjectImage image = minimal_kernel();
    image.symbols.push_back(defined("g\x1b[0m", object::SymbolBinding::Global, object::SymbolKind::Function,
                                    object::ObjectSection::Text, 1));
    // The image is passed already parsed, so its symbols keep their positions and the index of the
    // second one, 1, can be written out in the expected line below.
    const std::vector<linker::ParsedInput> inputs = {{"m\x07.o", image}};
    const auto artifact = linker::link_parsed(inputs, linker::LinkKind::Kernel);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    EXPECT_NE(artifact->dump.find("input 0 m\\x07.o\nplacement m\\x07.o .text+0x00000020\n"), std::string::npos);
    EXPECT_NE(artifact->dump.find("global g\\x1b[0m Function Input { input: 0, symbol: 1 }\n"), std::string::npos);
    // The writer's own symbol lines use its escapes.
    EXPECT_NE(artifact->dump.find("symbol Global Function \"g\\u{1b}[0m\" .text+0x00000021 size=0\n"), std::string::npos)
        << artifact->dump;
}

}  // namespace
