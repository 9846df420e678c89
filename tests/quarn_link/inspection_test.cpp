// The ELF inspection report: the decoder, executables through their section headers, objects
// through the strict reader, and every failure message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quarn_link/image/elf32_user.hpp"
#include "quarn_link/image/inspection.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/elf32/writer.hpp"
#include "tests/common/test_support.hpp"
#include "tests/common/elf32_executable_builder.hpp"

namespace {

namespace inspection = quarn_native::inspection;
namespace object = quarn_native::object;
using quarn_native::diagnostics::DiagnosticCategory;
using elf32_builder::append_rel;
using elf32_builder::append_symbol;
using elf32_builder::build_executable;
using elf32_builder::Elf32Section;
using elf32_builder::put_le;
using Bytes = std::vector<std::uint8_t>;

// Runs the decoder alone, with no ELF file around the bytes, and hands back the text it added to a
// fresh report. The check is EXPECT because ASSERT cannot be used in a function that returns a
// value; after a failed decode the text gathered so far is still returned and compared.
std::string disassembly(const Bytes& bytes, std::uint64_t base = 0) {
    inspection::Report report;
    const auto done = inspection::disassemble(report, base, bytes);
    EXPECT_TRUE(done.has_value());
    return report.text;
}

// One input and the exact text it must give, newline of the last line included. An input of no
// bytes pairs with no text.
struct DecoderCase {
    Bytes bytes;
    std::string lines;
};

// Rows cover known instructions and the db fallback. The fallback consumes a single byte and
// decoding resumes at the next one, so 89 ec, whose second byte is not the e5 of the known form,
// gives two db lines rather than one two-byte line.
TEST(InspectionDecoder, EachRowAndTheFallbacks) {
    // The call rows pin the operand as a signed little-endian 32-bit number: fb ff ff ff is
    // 0xFFFFFFFB, printed as -5, and the last two full calls are the largest and smallest values.
    // Operands cut off by the end of the input fall back too: e8 05 00 has two of its four operand
    // bytes and becomes three db lines.
    const DecoderCase cases[] = {
        {{0x55}, "DISASM 00000000 55             push ebp\n"},
        {{0x5D}, "DISASM 00000000 5d             pop ebp\n"},
        {{0x89, 0xE5}, "DISASM 00000000 89 e5          mov ebp, esp\n"},
        {{0x89, 0xEC}, "DISASM 00000000 89             db 0x89\nDISASM 00000001 ec             db 0xec\n"},
        {{0x89}, "DISASM 00000000 89             db 0x89\n"},
        {{0x90}, "DISASM 00000000 90             nop\n"},
        {{0xC3}, "DISASM 00000000 c3             ret\n"},
        {{0xCF}, "DISASM 00000000 cf             iretd\n"},
        {{0xF4}, "DISASM 00000000 f4             hlt\n"},
        {{0xFA}, "DISASM 00000000 fa             cli\n"},
        {{0xFB}, "DISASM 00000000 fb             sti\n"},
        {{0xCD, 0x80}, "DISASM 00000000 cd 80          int 0x80\n"},
        {{0xCD, 0x03}, "DISASM 00000000 cd 03          int 0x03\n"},
        {{0x90, 0xCD}, "DISASM 00000000 90             nop\nDISASM 00000001 cd             db 0xcd\n"},
        {{0xE8, 0, 0, 0, 0}, "DISASM 00000000 e8 00 00 00 00 call rel32 +0\n"},
        {{0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, "DISASM 00000000 e8 fb ff ff ff call rel32 -5\n"},
        {{0xE8, 0xFF, 0xFF, 0xFF, 0x7F}, "DISASM 00000000 e8 ff ff ff 7f call rel32 +2147483647\n"},
        {{0xE8, 0x00, 0x00, 0x00, 0x80}, "DISASM 00000000 e8 00 00 00 80 call rel32 -2147483648\n"},
        {{0xE8, 0x05, 0x00},
         "DISASM 00000000 e8             db 0xe8\nDISASM 00000001 05             db 0x05\n"
         "DISASM 00000002 00             db 0x00\n"},
        {{0x0F, 0xFF}, "DISASM 00000000 0f             db 0x0f\nDISASM 00000001 ff             db 0xff\n"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // The expected text doubles as the label of a failing row.
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(disassembly(c.bytes), c.lines);
    }
}

// The address grows by the length of each decoded instruction: cli takes one byte, so the call is
// at 0x100011, and its five bytes put hlt at 0x100016. The call prints its displacement as
// encoded, +1, not a target address.
TEST(InspectionDecoder, AddressesCountFromTheBase) {
    EXPECT_EQ(disassembly({0xFA, 0xE8, 1, 0, 0, 0, 0xF4}, 0x100010),
              "DISASM 00100010 fa             cli\n"
              "DISASM 00100011 e8 01 00 00 00 call rel32 +1\n"
              "DISASM 00100016 f4             hlt\n");
}

// An executable of the usual shape: .text, .symtab, .strtab and .rel.text after it.
struct Executable {
    // Loaded at 0x100010. The decoder has no row for 0xBC and gives it one db line, so decoding
    // picks up the call at 0x100012. The call's operand fills 0x100013 to 0x100016, hlt is at
    // 0x100017 and ret at 0x100018. The expected texts and the relocation offsets below depend on
    // these positions.
    Bytes text = {0xFA, 0xBC, 0xE8, 0x01, 0x00, 0x00, 0x00, 0xF4, 0xC3};
    Bytes strtab;
    Bytes symtab;
    Bytes rel;

    // The tables refer to each other by number, so a change to the names means changing the
    // offsets given to append_symbol, and a change to the symbol order means changing the
    // relocations.
    Executable() {
        // The length is passed because the literal starts with a zero byte, where a plain
        // conversion would stop. Its 20 bytes put _start at offset 1 and kernel_main at offset 8;
        // offset 0 is the empty name.
        const std::string names = std::string("\0_start\0kernel_main\0", 20);
        strtab.assign(names.begin(), names.end());
        // Entry 0 is the null symbol that ELF reserves, so _start becomes symbol 1 and kernel_main
        // symbol 2.
        append_symbol(symtab, 0, 0, 0, 0, 0);
        append_symbol(symtab, 1, 0x100010, 0, 0x10, 1);
        // Info 0x12 is a global function and 0x10 above is a global without a type; the report of
        // an executable prints neither.
        append_symbol(symtab, 8, 0x100017, 2, 0x12, 1);
        // The place to patch is the call's operand at 0x100013, one byte after its opcode.
        append_rel(rel, 0x100013, 2, 2);
        // This offset is beyond the nine bytes of .text, which end before 0x100019. The report
        // prints it as it stands, so relocation offsets are not held against the section's range.
        append_rel(rel, 0x100020, 1, 1);
    }

    // Returns a fresh list that a test may alter before building. A section's place in the list is
    // one less than its number in the file, because the null section comes first there: list entry
    // 0, .text, is section 1.
    std::vector<Elf32Section> sections() const {
        // Each row gives name, type, address, bytes, link and entry size. The links use file
        // numbers: .symtab names section 3, .strtab, as its strings, and .rel.text names section
        // 2, .symtab, as its symbols.
        return {{".text", 1, 0x100010, text, 0, 0},
                {".symtab", 2, 0, symtab, 3, 16},
                {".strtab", 3, 0, strtab, 0, 0},
                {".rel.text", 9, 0, rel, 2, 8}};
    }
    Bytes file() const { return build_executable(sections()); }
};

// The first line of a report, built from the real file size so that layout changes in the builder
// need no edits here. Type 2 is an executable, the default; the object tests pass 1 for a
// relocatable file.
std::string header_of(const Bytes& file, int type = 2) {
    return "ELF32 EM_386 type=" + std::to_string(type) + " bytes=" + std::to_string(file.size()) + "\n";
}

// The null symbol has an empty name, so its line ends in the space that comes before the name.
const std::string kExecutableSymbols =
    "SYMBOL 0000 value=0x00000000 size=0 section=0 \n"
    "SYMBOL 0001 value=0x00100010 size=0 section=1 _start\n"
    "SYMBOL 0002 value=0x00100017 size=2 section=1 kernel_main\n";
// Relocations of an executable show the raw symbol and type numbers. Those of an object, further
// down, show names instead.
const std::string kExecutableRelocations =
    "RELOCATION .rel.text offset=0x00100013 symbol=2 type=2\n"
    "RELOCATION .rel.text offset=0x00100020 symbol=1 type=1\n";
// The unknown byte at 0x100011 costs one line and the following call is still decoded whole.
const std::string kExecutableDisassembly =
    "DISASM 00100010 fa             cli\n"
    "DISASM 00100011 bc             db 0xbc\n"
    "DISASM 00100012 e8 01 00 00 00 call rel32 +1\n"
    "DISASM 00100017 f4             hlt\n"
    "DISASM 00100018 c3             ret\n";

// Each flag adds its own block and leaves the others as they are. The header line comes first even
// with all three flags off.
TEST(InspectionExecutable, FlagsChooseTheSectionsOfTheReport) {
    const Bytes file = Executable().file();
    struct Case {
        bool symbols, relocations, disasm;
        std::string body;
    };
    const Case cases[] = {
        {true, true, true, kExecutableSymbols + kExecutableRelocations + kExecutableDisassembly},
        {false, false, false, ""},
        {true, false, false, kExecutableSymbols},
        {false, true, false, kExecutableRelocations},
        {false, false, true, kExecutableDisassembly},
        {true, false, true, kExecutableSymbols + kExecutableDisassembly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto report = inspection::inspect_elf(file, c.symbols, c.relocations, c.disasm);
        // ASSERT, since reading the value of a failed result in the comparison would be invalid.
        ASSERT_TRUE(report.has_value()) << report.error().message;
        EXPECT_EQ(*report, header_of(file) + c.body);
    }
}

// Symbol and relocation tables come out in the order of their section headers, not all symbols
// before all relocations, and a table is recognised by its section type rather than by its name.
TEST(InspectionExecutable, TablesAreReportedInSectionOrder) {
    Executable exe;
    auto sections = exe.sections();
    // A REL table before the symbol table, and a second symbol table after it.
    std::swap(sections[0], sections[3]);  // .rel.text, .symtab, .strtab, .text
    // The swap leaves .symtab and .strtab at file sections 2 and 3, so this link and the one of
    // .rel.text remain right. The symbols keep section=1 as stored, although .text is now section
    // 4.
    sections[1].link = 3;
    Bytes small;
    append_symbol(small, 0, 0, 0, 0, 0);
    // Type 2 makes .dynsym a symbol table as well. It holds only a null symbol, which shows that
    // numbering starts again at 0000 for each table.
    sections.push_back({".dynsym", 2, 0, small, 3, 16});
    const Bytes file = build_executable(sections);
    const auto report = inspection::inspect_elf(file, true, true, false);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(*report, header_of(file) + kExecutableRelocations + kExecutableSymbols +
                           "SYMBOL 0000 value=0x00000000 size=0 section=0 \n");
}

// Checks the section list by itself, before any report is made from it.
TEST(InspectionExecutable, SectionListKeepsTheHeaderWords) {
    const Bytes file = Executable().file();
    const auto list = inspection::sections(file);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    // The four sections of the fixture plus two added by the builder: the null section in front
    // and .shstrtab, the table of section names, at the end.
    ASSERT_EQ(list->size(), 6u);
    // The null section reads as all default values, with an empty name.
    EXPECT_EQ((*list)[0], inspection::ElfSection{});
    EXPECT_EQ((*list)[1].name, ".text");
    EXPECT_EQ((*list)[1].address, 0x100010u);
    // The ELF32 header takes 52 bytes and the contents of the first section follow it directly.
    EXPECT_EQ((*list)[1].offset, 52u);
    EXPECT_EQ((*list)[1].size, 9u);
    // In order: name, type, address, offset, size, link and entry size. The contents are packed
    // without padding, so .symtab starts at 52 + 9 = 61, and its three symbols of 16 bytes make
    // 48. The error cases below compute symbol positions from the same layout.
    EXPECT_EQ((*list)[2], (inspection::ElfSection{".symtab", 2, 0, 52 + 9, 48, 3, 16}));
    EXPECT_EQ((*list)[5].name, ".shstrtab");
    EXPECT_EQ((*list)[5].section_type, 3u);
}

// Escaping works byte by byte and writes each as \x and two lowercase hex digits. The bytes C2 9B
// are valid UTF-8, so the name is accepted and then printed as \xc2\x9b.
TEST(InspectionExecutable, ControlBytesInNamesAreEscaped) {
    Executable exe;
    // C0 controls, DEL and a C1 control (U+009B, read as CSI by some terminals) are all escaped.
    const std::string names = std::string("\0_st\x1b[2J\xC2\x9B" "art\0kernel_main\x7f\0", 27);
    // The literal above is split after \x9B because the a of art is a hex digit and would
    // otherwise join the escape. Its 27 bytes place the first name at offset 1 and kernel_main at
    // offset 14.
    exe.strtab.assign(names.begin(), names.end());
    // Clearing also drops the null symbol, so the first symbol with a name is number 0000 here.
    // The relocations still say symbol=2 while the table holds entries 0 and 1: the number is
    // printed, not looked up.
    exe.symtab.clear();
    append_symbol(exe.symtab, 1, 0x100010, 0, 0x10, 1);
    append_symbol(exe.symtab, 14, 0x100017, 0, 0x10, 1);
    auto sections = exe.sections();
    // An unescaped newline in a section name would split each relocation line in two.
    sections[3].name = ".rel\n.text";
    const Bytes file = build_executable(sections);
    const auto report = inspection::inspect_elf(file, true, true, false);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(*report, header_of(file) +
                           "SYMBOL 0000 value=0x00100010 size=0 section=1 _st\\x1b[2J\\xc2\\x9bart\n"
                           "SYMBOL 0001 value=0x00100017 size=0 section=1 kernel_main\\x7f\n"
                           "RELOCATION .rel\\x0a.text offset=0x00100013 symbol=2 type=2\n"
                           "RELOCATION .rel\\x0a.text offset=0x00100020 symbol=1 type=1\n");
}

// A canonical object written by the toolchain's own writer: a call from kernel_main to an
// undefined function and a data word holding the address of a rodata object.
object::ObjectImage sample_object() {
    // Starts from the empty image and fills only what the tests need.
    object::ObjectImage image = object::ObjectImage::empty();
    // Ten bytes, the size kernel_main declares: push, a two-byte mov, a five-byte call, pop and
    // ret. The call's operand is at offset 4, where the first relocation points.
    image.sections[object::ObjectSection::Text].payload = object::FileBytes{{0x55, 0x89, 0xE5, 0xE8, 0, 0, 0, 0, 0x5D, 0xC3}};
    image.sections[object::ObjectSection::Rodata].payload = object::FileBytes{{1, 2, 3, 4}};
    // Room for the 32-bit address that the Abs32 relocation fills in.
    image.sections[object::ObjectSection::Data].payload = object::FileBytes{{0, 0, 0, 0}};
    // Relocations name symbols by position in this list: 0 is kernel_main, 1 helper and 2 table.
    image.symbols = {
        {"kernel_main", object::Defined{object::ObjectSection::Text, 0}, 10, object::SymbolBinding::Global,
         object::SymbolKind::Function},
        {"helper", object::Undefined{}, 0, object::SymbolBinding::Global, object::SymbolKind::Function},
        {"table", object::Defined{object::ObjectSection::Rodata, 0}, 4, object::SymbolBinding::Local,
         object::SymbolKind::Object},
    };
    // Fields are section, offset, kind, symbol and addend. A Pc32 value is counted from the field
    // itself, while the processor counts from the next instruction four bytes later; the addend of
    // -4 makes up the difference.
    image.relocations = {
        {object::ObjectSection::Text, 4, object::RelocationKind::Pc32, 1, -4},
        {object::ObjectSection::Data, 0, object::RelocationKind::Abs32, 2, 0},
    };
    return image;
}

// Serializes the sample object. A failed write is recorded as a test failure and gives an empty
// file, which the callers then fail to parse.
Bytes sample_object_bytes() {
    auto written = object::write_relocatable(sample_object());
    EXPECT_TRUE(written.has_value());
    return written ? written->bytes : Bytes{};
}

// Both the test and inspect_elf read the same bytes, so the whole report can be compared while the
// symbol order is left to the reader.
TEST(InspectionObject, SymbolsRelocationsAndCodeInTheReadersOrder) {
    const Bytes file = sample_object_bytes();
    const auto read = object::parse_relocatable(file);
    ASSERT_TRUE(read.has_value());
    // The lines follow the reader's order, whatever it is; build the expectation from it.
    std::string symbols;
    // ELF puts local symbols before global ones, whereas sample_object lists its local symbol
    // last, so the order read back need not be the order written.
    for (std::size_t i = 0; i < read->symbols.size(); ++i) {
        const auto& s = read->symbols[i];
        char number[24];
        std::snprintf(number, sizeof number, "%04zu", i);
        std::string location = "UND";
        // A defined symbol shows its section and offset, such as Text+0x00000000; an undefined one
        // has no section and shows UND.
        if (const auto* d = std::get_if<object::Defined>(&s.definition)) {
            location = std::string(object::name(d->section)) + "+0x" + object::hex8(d->value);
        }
        symbols += "SYMBOL " + std::string(number) + " " + std::string(object::name(s.binding)) + " " +
                   std::string(object::name(s.kind)) + " " + s.name + " size=" + std::to_string(s.size) + " " +
                   location + "\n";
    }
    // These three literal checks keep the test from resting only on text it built itself. They
    // leave out the symbol number, which depends on the order.
    EXPECT_NE(symbols.find(" Global Function kernel_main size=10 Text+0x00000000\n"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find(" Global Function helper size=0 UND\n"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find(" Local Object table size=4 Rodata+0x00000000\n"), std::string::npos) << symbols;
    std::string relocations;
    for (const auto& r : read->relocations) {
        // For an object the symbol is printed by name. The lookup uses at(), so an index outside
        // the table throws instead of reading past the end.
        relocations += "RELOCATION " + std::string(object::name(r.section)) + "+0x" + object::hex8(r.offset) + " " +
                       std::string(object::name(r.kind)) + " addend=" + std::to_string(r.addend) + " " +
                       read->symbols.at(r.symbol).name + "\n";
    }
    // The loop above mirrors the reader; this literal fixes what it must have produced, including
    // the order of Text before Data.
    EXPECT_EQ(relocations,
              "RELOCATION Text+0x00000004 Pc32 addend=-4 helper\n"
              "RELOCATION Data+0x00000000 Abs32 addend=0 table\n");
    // Addresses of an object's code start at 0. The relocated call shows -4 because a REL entry
    // has no addend field: the addend is stored in the operand itself, as fc ff ff ff.
    const std::string code =
        "DISASM 00000000 55             push ebp\n"
        "DISASM 00000001 89 e5          mov ebp, esp\n"
        "DISASM 00000003 e8 fc ff ff ff call rel32 -4\n"  // the REL addend in place
        "DISASM 00000008 5d             pop ebp\n"
        "DISASM 00000009 c3             ret\n";

    const auto all = inspection::inspect_elf(file, true, true, true);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_EQ(*all, header_of(file, 1) + symbols + relocations + code);
    // Asking for relocations alone still resolves their symbol names, although no symbol line is
    // printed.
    const auto only_relocations = inspection::inspect_elf(file, false, true, false);
    ASSERT_TRUE(only_relocations.has_value());
    EXPECT_EQ(*only_relocations, header_of(file, 1) + relocations);
}

// Declared ahead because the next test uses it before its definition.
object::ObjectImage relocation_free_object();

// A request for relocations that finds none succeeds and adds no line, not even a note that the
// list is empty.
TEST(InspectionObject, NoRelocationsGivesTheHeaderLineOnly) {
    const auto written = object::write_relocatable(relocation_free_object());
    ASSERT_TRUE(written.has_value());
    const auto report = inspection::inspect_elf(written->bytes, false, true, false);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(*report, header_of(written->bytes, 1));
}

object::ObjectImage relocation_free_object() {
    object::ObjectImage image = object::ObjectImage::empty();
    // A single ret, which matches the size of 1 given to the symbol f.
    image.sections[object::ObjectSection::Text].payload = object::FileBytes{{0xC3}};
    image.symbols = {{"f", object::Defined{object::ObjectSection::Text, 0}, 1, object::SymbolBinding::Global,
                      object::SymbolKind::Function}};
    return image;
}

// The objects of the `quarn inspect` command-line cases are the writer's own output; with
// QUARN_UPDATE_GOLDEN=1 they are written again.
TEST(InspectionObject, CommandLineFixturesAreTheWritersOutput) {
    // QUARN_SOURCE_DIR must be supplied by the build as a string literal, so that the fixtures are
    // found from whichever directory the test runs in.
    const std::filesystem::path cases = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/cli";
    const std::pair<const char*, object::ObjectImage> fixtures[] = {
        {"inspect_elf_object/k.o", sample_object()},
        {"inspect_elf_object_no_relocations/k.o", relocation_free_object()},
    };
    for (const auto& [path, image] : fixtures) {
        SCOPED_TRACE(path);
        const auto written = object::write_relocatable(image);
        ASSERT_TRUE(written.has_value());
        const std::string bytes(written->bytes.begin(), written->bytes.end());
        // Only the presence of the variable counts, so even an empty or 0 value rewrites the
        // files.
        if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
            // The stream is a temporary and closes at the end of this statement, so the comparison
            // below reads the finished file. The directories must exist already, since opening a
            // stream does not create them.
            std::ofstream(cases / path, std::ios::binary | std::ios::trunc) << bytes;
        }
        EXPECT_EQ(quarn_test::read_fixture(cases / path), bytes);
    }
}

// An object goes through parse_relocatable as a whole even when nothing but the header line is
// wanted, so damage is reported with all flags off. The error must equal the reader's own in full,
// not just in its message.
TEST(InspectionObject, ReaderErrorsPassThroughUnchanged) {
    Bytes file = sample_object_bytes();
    // Dropping the last byte leaves the ELF header intact, so the file is still recognised as an
    // object and the failure comes from the reader.
    file.resize(file.size() - 1);
    const auto expected = object::parse_relocatable(file);
    ASSERT_FALSE(expected.has_value());
    const auto report = inspection::inspect_elf(file, false, false, false);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), expected.error());
}

// The flags matter as much as the file: some damage is noticed only when the part it touches is
// asked for.
struct ErrorCase {
    std::string label;
    // Called when its row runs. The lambdas hold the base file by reference, so that file must
    // outlive the table.
    std::function<Bytes()> file;
    bool symbols, relocations, disasm;
    std::string message;
};

// Overwrites width bytes at a position of a finished file, lowest byte first. The file is taken by
// value, so the caller's copy stays intact for the next row.
Bytes patched(Bytes file, std::size_t at, std::uint64_t value, unsigned width) {
    put_le(file, at, value, width);
    return file;
}

// Changes the section list before the file is built, where patched edits bytes afterwards. Inside
// the callback s[1] is .symtab, which is section 2 of the file.
Bytes with_section(std::function<void(std::vector<Elf32Section>&)> change) {
    auto sections = Executable().sections();
    change(sections);
    return build_executable(sections);
}

// The header checks run in any mode, so their rows leave the flags off or set them all. Rows about
// one table set only its flag, to tie the message to that table.
TEST(InspectionErrors, EachFailureHasItsMessage) {
    using elf32_builder::section_header_at;
    // Six sections in all, numbered 0 to 5, with .shstrtab last; the limits in the rows below
    // count on that.
    const Bytes exe = Executable().file();
    // Many rows sit just past a limit. 51 bytes is one short of the header, name index 6 equals
    // the section count, and six headers of 40 bytes need 240 where size - 239 leaves 239. The
    // offset 0xFFFFFFF0 plus 240 would wrap to 0xE0 in 32 bits, so the check has to hold for sums
    // beyond that width. Symbol name 21 is outside the 20-byte string table.
    const ErrorCase cases[] = {
        {"51 bytes", [&] { return Bytes(exe.begin(), exe.begin() + 51); }, true, true, true,
         "inspect requires ELF32 little-endian EM_386"},
        {"ELF64 class", [&] { return patched(exe, 4, 2, 1); }, true, true, true,
         "inspect requires ELF32 little-endian EM_386"},
        {"big-endian", [&] { return patched(exe, 5, 2, 1); }, true, true, true,
         "inspect requires ELF32 little-endian EM_386"},
        {"x86-64 machine", [&] { return patched(exe, 18, 62, 2); }, true, true, true,
         "inspect requires ELF32 little-endian EM_386"},
        {"bad magic", [&] { return patched(exe, 1, 'e', 1); }, true, true, true,
         "inspect requires ELF32 little-endian EM_386"},
        {"type 3", [&] { return patched(exe, 16, 3, 2); }, false, false, false, "unsupported ELF type 3"},
        {"type 0", [&] { return patched(exe, 16, 0, 2); }, false, false, false, "unsupported ELF type 0"},
        {"no sections", [&] { return patched(exe, 0x30, 0, 2); }, false, false, false, "invalid ELF section table"},
        {"4097 sections", [&] { return patched(exe, 0x30, 4097, 2); }, false, false, false,
         "invalid ELF section table"},
        {"name index = count", [&] { return patched(exe, 0x32, 6, 2); }, false, false, false,
         "invalid ELF section table"},
        {"header size 44", [&] { return patched(exe, 0x2E, 44, 2); }, false, false, false,
         "invalid ELF section table"},
        {"table past the end", [&] { return patched(exe, 0x20, exe.size() - 239, 4); }, false, false, false,
         "section table exceeds file"},
        {"table offset huge", [&] { return patched(exe, 0x20, 0xFFFFFFF0u, 4); }, false, false, false,
         "section table exceeds file"},
        {"names past the end", [&] { return patched(exe, section_header_at(exe, 5) + 0x14, exe.size(), 4); }, false,
         false, false, "section names exceed file"},
        {"name offset past names", [&] { return patched(exe, section_header_at(exe, 2), 4000, 4); }, false, false,
         false, "string offset is invalid"},
        {"unterminated name",
         [&] {
             Bytes f = exe;
             const std::size_t names = section_header_at(exe, 5);
             // Offset 0x14 of a section header is its size, so the name table now ends after three
             // bytes.
             put_le(f, names + 0x14, 3, 4);  // ".te" without its zero
             // Section 1 takes its name from offset 1. That is inside the shortened table, so the
             // offset check passes and the search for the zero byte runs out at the end instead.
             put_le(f, section_header_at(exe, 1), 1, 4);
             return f;
         },
         false, false, false, "unterminated ELF string"},
        {"section name not UTF-8", [&] { return with_section([](auto& s) { s[0].name = "\xff.text"; }); }, false,
         false, false, "ELF string is not UTF-8"},
        {"symbol entry size 12", [&] { return with_section([](auto& s) { s[1].entry_size = 12; }); }, true, false,
         false, "invalid ELF32 symbol table"},
        {"symbol table size 20",
         [&] { return with_section([](auto& s) { s[1].bytes.resize(s[1].bytes.size() + 4); }); }, true, false, false,
         "invalid ELF32 symbol table"},
        {"symbol link outside", [&] { return with_section([](auto& s) { s[1].link = 6; }); }, true, false, false,
         "invalid symbol string table"},
        {"string table past the end", [&] { return patched(exe, section_header_at(exe, 3) + 0x14, 1u << 30, 4); },
         true, false, false, "section '.strtab' exceeds file"},
        {"symbol table past the end", [&] { return patched(exe, section_header_at(exe, 2) + 0x10, 0xFFFFFFF0u, 4); },
         true, false, false, "section '.symtab' exceeds file"},
        {"symbol name past its table", [&] { return patched(exe, 52 + 9 + 16, 21, 4); }, true, false, false,
         "string offset is invalid"},
        {"REL entry size 12", [&] { return with_section([](auto& s) { s[3].entry_size = 12; }); }, false, true, false,
         "invalid ELF32 REL table"},
        {"REL size 12", [&] { return with_section([](auto& s) { s[3].bytes.resize(12); }); }, false, true, false,
         "invalid ELF32 REL table"},
        {"REL past the end", [&] { return patched(exe, section_header_at(exe, 4) + 0x10, exe.size(), 4); }, false,
         true, false, "section '.rel.text' exceeds file"},
        {"no .text", [&] { return with_section([](auto& s) { s[0].name = ".code"; }); }, true, true, true,
         "executable has no .text"},
        {".text past the end", [&] { return patched(exe, section_header_at(exe, 1) + 0x14, exe.size(), 4); }, false,
         false, true, "section '.text' exceeds file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto report = inspection::inspect_elf(c.file(), c.symbols, c.relocations, c.disasm);
        // If the inspection succeeds by mistake, the report it made is printed with the failure.
        ASSERT_FALSE(report.has_value()) << *report;
        EXPECT_EQ(report.error().category, DiagnosticCategory::InvalidObject);
        EXPECT_EQ(report.error().message, c.message);
        // inspect_elf is given bytes and no file name, so its errors carry neither a path nor a
        // source position. That is why the text form below is just the category and the message.
        EXPECT_FALSE(report.error().span.has_value());
        EXPECT_FALSE(report.error().path.has_value());
        EXPECT_EQ(quarn_native::diagnostics::to_string(report.error()), "InvalidObject: " + c.message);
    }
}

// A user program: 3 bytes of code at its entry (nop, nop, ret), 2 of rodata, 3 of data and 16 of
// bss, as the user writer lays it out (no section table).
Bytes user_program() {
    // Filled in by hand, with no linking step, so the sizes below are known exactly.
    quarn_native::linker::MergedImage image;
    image.text = {0x90, 0x90, 0xC3};
    image.rodata = {1, 2};
    image.data = {7, 7, 7};
    image.bss_size = 16;
    // Alignment 1 leaves no padding: rodata follows the code at offset 3 and data starts right
    // after it in the file.
    image.text_align = image.rodata_align = image.data_align = image.bss_align = 1;
    const auto artifact = quarn_native::elf32::write_user_executable(image);
    EXPECT_TRUE(artifact.has_value()) << artifact.error().message;
    // On failure the caller gets an empty file, which its size check then rejects.
    return artifact ? artifact->bytes : Bytes{};
}

TEST(InspectionUserProgram, ReportsEntryAndProgramHeadersWithoutASectionTable) {
    const Bytes file = user_program();
    // 0x74 is the 52-byte header plus two program headers of 32 bytes. The 3 + 2 + 3 bytes of
    // contents bring the total to 124; bss takes no space in the file.
    ASSERT_EQ(file.size(), 0x74u + 3 + 2 + 3);
    // Code and rodata share the first segment, 3 + 2 = 5 bytes. The second starts at file offset
    // 0x74 + 5 = 0x79 and takes 3 bytes in the file but 3 + 16 = 0x13 in memory, the rest being
    // bss.
    const std::string head = "ELF32 EM_386 type=2 bytes=124\n"
                             "ENTRY 0x00400000\n"
                             "SEGMENT 0000 type=1 offset=0x00000074 address=0x00400000 filesz=0x00000005 "
                             "memsz=0x00000005 flags=r-x align=1\n"
                             "SEGMENT 0001 type=1 offset=0x00000079 address=0x00401000 filesz=0x00000003 "
                             "memsz=0x00000013 flags=rw- align=1\n"
                             "NO SECTION TABLE\n";
    // Symbols and relocations live in sections: asking for them adds nothing. The disassembly is
    // that of the executable segment holding the entry, from its address.
    const std::string code = "DISASM 00400000 90             nop\n"
                             "DISASM 00400001 90             nop\n"
                             "DISASM 00400002 c3             ret\n"
                             "DISASM 00400003 01             db 0x01\n"
                             "DISASM 00400004 02             db 0x02\n";
    // The two rodata bytes are in the executable segment, so they are decoded after ret and appear
    // as db lines.
    struct Case {
        bool symbols, relocations, disasm;
        std::string report;
    };
    const Case cases[] = {
        {false, false, false, head},
        {true, true, false, head},
        {false, false, true, head + code},
        {true, true, true, head + code},
    };
    for (const auto& c : cases) {
        const auto report = inspection::inspect_elf(file, c.symbols, c.relocations, c.disasm);
        ASSERT_TRUE(report.has_value()) << report.error().message;
        // Streams the three flags, which tell the rows apart when one fails.
        EXPECT_EQ(*report, c.report) << c.symbols << c.relocations << c.disasm;
    }
}

// The program headers are printed in any report without a section table, so their damage shows
// with no flags set. The segment and entry rows need the disassembly, which is what looks for the
// code.
TEST(InspectionUserProgram, DamagedProgramHeadersAndClaimedSectionTablesFail) {
    const Bytes file = user_program();
    // A section table offset or a section count alone is enough to leave the program header path.
    // 64 bytes of program headers are needed where size - 40 leaves 40. Position 52 + 16 is the
    // file size of the first segment. The last entry, 0x401000, is inside a segment, but one that
    // is rw- and so not executable.
    const ErrorCase cases[] = {
        // A file that claims a section table is read through it, as any executable.
        {"a section table offset", [&] { return patched(file, 0x20, 0x40, 4); }, false, false, false,
         "invalid ELF section table"},
        {"a section count", [&] { return patched(file, 0x30, 3, 2); }, false, false, false,
         "invalid ELF section table"},
        {"program header size 40", [&] { return patched(file, 42, 40, 2); }, false, false, false,
         "invalid ELF program header table"},
        {"program headers past the end", [&] { return patched(file, 28, file.size() - 40, 4); }, false, false, false,
         "program header table exceeds file"},
        {"program header offset huge", [&] { return patched(file, 28, 0xFFFFFFF0u, 4); }, false, false, false,
         "program header table exceeds file"},
        {"code segment past the end", [&] { return patched(file, 52 + 16, 0x1000, 4); }, false, false, true,
         "segment 0000 exceeds file"},
        {"entry outside every segment", [&] { return patched(file, 24, 0x500000, 4); }, false, false, true,
         "executable has no segment holding its entry"},
        {"entry in the writable segment", [&] { return patched(file, 24, 0x401000, 4); }, false, false, true,
         "executable has no segment holding its entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto report = inspection::inspect_elf(c.file(), c.symbols, c.relocations, c.disasm);
        ASSERT_FALSE(report.has_value()) << *report;
        EXPECT_EQ(report.error().category, DiagnosticCategory::InvalidObject);
        EXPECT_EQ(report.error().message, c.message);
    }
}

TEST(InspectionErrors, UnrequestedTablesAreNotRead) {
    // A broken symbol table does not matter when only relocations or code are asked for.
    const Bytes file = with_section([](auto& s) { s[1].entry_size = 12; });
    EXPECT_TRUE(inspection::inspect_elf(file, false, true, true).has_value());
    EXPECT_FALSE(inspection::inspect_elf(file, true, false, false).has_value());
}

// The limit is inclusive: 60 + 40 bytes fill it exactly and one more is refused.
TEST(InspectionReport, TheBoundRefusesWithoutGrowingPastIt) {
    inspection::Report report;
    report.limit = 100;
    ASSERT_TRUE(report.append(std::string(60, 'a')).has_value());
    ASSERT_TRUE(report.append(std::string(40, 'b')).has_value());
    EXPECT_EQ(report.text.size(), 100u);
    // Doubling the buffer from 60 bytes would reserve 120, so append has to cap what it reserves
    // as well as what it stores.
    EXPECT_LE(report.text.capacity(), 100u);
    const auto over = report.append("c");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "inspection report exceeds 100 bytes");
    // A refused append leaves the text as it was, with no partial copy.
    EXPECT_EQ(report.text.size(), 100u);
    // The default limit is 256 MiB, 2 to the power of 28.
    EXPECT_EQ(inspection::Report{}.limit, 268435456u);
}

// A name runs from its offset to the next zero byte.
TEST(InspectionStrings, NamesEndAtTheirZeroByte) {
    // Six bytes: a zero, abc and two zeros. The length is given because the literal begins with a
    // zero byte.
    const std::string text("\0abc\0\0", 6);
    const Bytes table(text.begin(), text.end());
    EXPECT_EQ(inspection::string(table, 0).value(), "");
    EXPECT_EQ(inspection::string(table, 1).value(), "abc");
    // An offset into the middle of a name is valid and gives its tail, which is how ELF string
    // tables can share endings.
    EXPECT_EQ(inspection::string(table, 2).value(), "bc");
    EXPECT_EQ(inspection::string(table, 5).value(), "");
    // Offset 5 is the last byte and an empty name; offset 6 equals the table size and is already
    // outside. In an empty table even offset 0 is.
    EXPECT_EQ(inspection::string(table, 6).error().message, "string offset is invalid");
    EXPECT_EQ(inspection::string({}, 0).error().message, "string offset is invalid");
}

}  // namespace
