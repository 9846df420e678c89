// The foreign COFF reader: hand-built objects for merging, names, addends and every refusal,
// mingw-w64, clang and llvm-mc output, and mutated objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "allocation_probe.hpp"
#include "object64_support.hpp"
#include "quarn_object/foreign/external_coff64.hpp"
#include "tests/common/foreign64_builders.hpp"

namespace {

using namespace quarn_native::object64;
using foreign64_test::Bytes;
using foreign64_test::coff_align;
using foreign64_test::coff_relocation;
using foreign64_test::CoffBuilder;
using foreign64_test::kCoffBss;
using foreign64_test::kCoffCode;
using foreign64_test::kCoffData;
using foreign64_test::kCoffRdata;
using quarn_native::external_coff64::parse_external_amd64_object;

// Gives "<read>" for an accepted object and otherwise the error without its prefix, so a table can
// hold either outcome in one string. A wrong prefix fails the test but does not stop it.
std::string message_of(const Bytes& bytes) {
    auto read = parse_external_amd64_object(bytes);
    if (read) return "<read>";
    EXPECT_TRUE(read.error().message.starts_with("E_EXTERNAL_COFF64: ")) << read.error().message;
    return read.error().message.substr(std::string_view("E_EXTERNAL_COFF64: ").size());
}

// .text (align 16: a call with 0 at its site, a REL32_3 site holding 0, an ADDR64 site holding 5),
// .data (align 8), .bss (align 4, 64 bytes, no file data), ".drectve" and a ".debug$S" with a
// relocation of a type this reader refuses elsewhere; symbols: the .text section symbol with one
// auxiliary record at 0, "f" external in .text, "g" undefined, "d" static in .data.
struct Sample {
    CoffBuilder b;
    // Record indexes in the symbol table, auxiliary records included: .text is 0 and its auxiliary
    // record 1, so f is 2, g is 3 and d is 4.
    std::uint32_t text_symbol = 0, f = 0, g = 0, d = 0;
    // The symbols refer to sections 1 and 2 before any section exists; with() puts .text and .data
    // there.
    Sample() {
        text_symbol = b.symbol(".text", 0, 1, 0, 3, 1);
        f = b.symbol("f", 2, 1, 0x20, 2);
        g = b.symbol("g", 0, 0, 0x20, 2);
        d = b.symbol("d", 4, 2, 0, 3);
    }
    // 18 bytes in all: the call's field at 1 to 4, the REL32_3 field at 6 to 9 and the 8-byte
    // field at 10 to 17. The bounds cases further down count from this size.
    Bytes text_bytes() const {
        Bytes text = {0xE8, 0, 0, 0, 0, 0x90, 0, 0, 0, 0};
        foreign64_test::append(text, 8, 5);
        return text;
    }
    // The text section with the given relocations, then the others.
    Bytes with(std::vector<Bytes> relocations) {
        // Inserting at the front keeps .text, .data and .bss at numbers 1, 2 and 3 even when a
        // test has already added a section; appending would shift them away from the symbols.
        // Every call inserts again, so call this once per Sample.
        b.sections.insert(b.sections.begin(), {".text", kCoffCode | coff_align(4), text_bytes(), std::move(relocations)});
        b.sections.insert(b.sections.begin() + 1, {".data", kCoffData | coff_align(3), Bytes(8, 7), {}});
        b.sections.insert(b.sections.begin() + 2, {".bss", kCoffBss | coff_align(2), {}, {}, 64, true});
        b.add({".drectve", 0x00100A00, Bytes{'-', 'x'}, {}});
        b.add({".debug$S", 0x42100040, Bytes(8, 0), {coff_relocation(0, 0, 11)}});
        return b.build();
    }
};

TEST(ForeignCoff64, HandBuiltObjectMapsSectionsSymbolsAndAddends) {
    Sample s;
    // The last argument is the relocation type: 4 is REL32, 7 is REL32_3 and 1 is ADDR64.
    const Bytes file = s.with({coff_relocation(1, s.g, 4), coff_relocation(6, s.d, 7), coff_relocation(10, s.text_symbol, 1)});
    auto image = parse_external_amd64_object(file);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->target, object64_test::target_named("x86_64-quarn-windows"));
    EXPECT_FALSE(image->entry.has_value());
    // Three of the five sections remain. .drectve and .debug$S are dropped, and the relocation
    // inside .debug$S neither appears in the image nor causes a refusal.
    EXPECT_EQ(image->sections.size(), 3u);
    EXPECT_EQ(image->sections.at(Section::Text), (SectionData{FileBytes{s.text_bytes()}, 16}));
    EXPECT_EQ(image->sections.at(Section::Data), (SectionData{FileBytes{Bytes(8, 7)}, 8}));
    EXPECT_EQ(image->sections.at(Section::Bss), (SectionData{Uninitialized{64}, 4}));
    // The auxiliary record yields no symbol. The section symbol loses its own name and gets one
    // made from its record index, here 0, which is unique within the table.
    EXPECT_EQ(image->symbols,
              (std::vector<Symbol>{
                  {"__coff_section_0", SymbolDefinition{Section::Text, 0}, 0, SymbolBinding::Local, SymbolKind::Object},
                  {"f", SymbolDefinition{Section::Text, 2}, 0, SymbolBinding::Global, SymbolKind::Function},
                  {"g", std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function},
                  {"d", SymbolDefinition{Section::Data, 4}, 0, SymbolBinding::Local, SymbolKind::Object}}));
    // REL32 with 0 at its site: -4; REL32_3: -7; ADDR64: the 8-byte site value. The bytes stay.
    EXPECT_EQ(image->relocations,
              (std::vector<Relocation>{{"g", 1, -4, RelocationKind::R_X86_64_PC32, Section::Text},
                                       {"d", 6, -7, RelocationKind::R_X86_64_PC32, Section::Text},
                                       {"__coff_section_0", 10, 5, RelocationKind::R_X86_64_64, Section::Text}}));
}

// The second .text starts at 16, the first multiple of its alignment after 10 bytes, and the
// merged size is 16 + 6 = 22. Whatever refers to it moves by 16: b from 5 to 21, the section
// symbol from 0 to 16 and the relocation from 1 to 17.
TEST(ForeignCoff64, SectionsOfOneNameMergeAndSymbolsMoveWithThem) {
    CoffBuilder b;
    b.add({".text", kCoffCode | coff_align(4), Bytes(10, 0x90), {}});
    // The returned number is 1-based, as symbols use it, so this section is 2 here but index 1 in
    // b.sections.
    const auto second = b.add({".text", kCoffCode | coff_align(4), Bytes{0xE8, 0xFE, 0xFF, 0xFF, 0xFF, 0xC3}, {}});
    b.add({".data", kCoffData | coff_align(2), {}, {}});  // empty: adds nothing
    b.add({".rdata", kCoffRdata | coff_align(3), Bytes{1, 2, 3}, {}});
    b.symbol("a", 0, 1, 0x20, 2);
    b.symbol("b", 5, static_cast<std::int16_t>(second), 0x20, 2);
    const auto section_symbol = b.symbol(".text", 0, static_cast<std::int16_t>(second), 0, 3);
    b.symbol("c", 0x1234, 0, 0, 2);  // external, SectionNumber 0, a value: undefined
    // Set only now because the relocation needs the index of a symbol that was added after its
    // section.
    b.sections[1].relocations = {coff_relocation(1, section_symbol, 4)};
    auto image = parse_external_amd64_object(b.build());
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // The bytes from 10 to 15, between the two parts, are expected to be zero.
    Bytes text(22, 0);
    std::fill(text.begin(), text.begin() + 10, 0x90);
    const Bytes second_text = {0xE8, 0xFE, 0xFF, 0xFF, 0xFF, 0xC3};
    std::copy(second_text.begin(), second_text.end(), text.begin() + 16);
    EXPECT_EQ(image->sections.at(Section::Text), (SectionData{FileBytes{text}, 16}));
    EXPECT_FALSE(image->sections.contains(Section::Data));
    EXPECT_EQ(image->sections.at(Section::Rodata).alignment, 8u);
    // Nothing of c's value 0x1234 is carried over: it has no definition and its size is 0.
    EXPECT_EQ(image->symbols,
              (std::vector<Symbol>{
                  {"a", SymbolDefinition{Section::Text, 0}, 0, SymbolBinding::Global, SymbolKind::Function},
                  {"b", SymbolDefinition{Section::Text, 21}, 0, SymbolBinding::Global, SymbolKind::Function},
                  {"__coff_section_2", SymbolDefinition{Section::Text, 16}, 0, SymbolBinding::Local, SymbolKind::Object},
                  {"c", std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function}}));
    // The stored -2 becomes -6.
    EXPECT_EQ(image->relocations,
              (std::vector<Relocation>{{"__coff_section_2", 17, -6, RelocationKind::R_X86_64_PC32, Section::Text}}));
}

TEST(ForeignCoff64, NamesFromTheStringTable) {
    CoffBuilder b;
    b.add({".text", kCoffCode | coff_align(0), Bytes{0xC3}, {}});
    // Too long for the 8-byte name field, so the name goes to the string table, at offset 4 behind
    // the 4-byte size.
    b.symbol("a_rather_long_name", 0, 1, 0x20, 2);
    Bytes file = b.build();
    auto image = parse_external_amd64_object(file);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->symbols.at(0).name, "a_rather_long_name");
    // The section name "/4": the first string after the size field.
    const auto renamed = [&](std::string_view name) {
        Bytes changed = file;
        // The first section header starts at 20, right after the file header, and opens with the
        // 8-byte name. Clearing the field removes the rest of the old name. A replacement may have
        // at most 8 bytes, or it would run into the next field.
        std::fill(changed.begin() + 20, changed.begin() + 28, 0);
        std::copy(name.begin(), name.end(), changed.begin() + 20);
        return message_of(changed);
    };
    // A slash and a decimal number refer to the string table, so /4 picks up the symbol's name.
    // The refusal quotes that name, which shows that the lookup worked.
    EXPECT_EQ(renamed("/4"), "unsupported external COFF section `a_rather_long_name`");
    EXPECT_EQ(renamed("/+4"), "unsupported external COFF section `a_rather_long_name`");
    EXPECT_EQ(renamed("/x"), "external COFF long name offset is invalid");
    EXPECT_EQ(renamed("/"), "external COFF long name offset is invalid");
    // Eight characters fill the field and leave no terminator; the number must still be parsed and
    // found to lie past the table.
    EXPECT_EQ(renamed("/9999999"), "external COFF long name offset is invalid");
    EXPECT_EQ(renamed("/\xff"), "external COFF long name is invalid");
    EXPECT_EQ(renamed(".t\xc3"), "external COFF name is not UTF-8");
    // The escape byte appears in the message as four printable characters, not as the raw control
    // byte.
    EXPECT_EQ(renamed(".t\x1b[1m"), "unsupported external COFF section `.t\\x1b[1m`");
    Bytes long_offset = file;
    const std::size_t symbol = foreign64_test::get(file, 8, 4);
    // For a long name the first 4 bytes of a symbol record are zero and the next 4 hold the string
    // offset; only the offset is changed.
    foreign64_test::put(long_offset, symbol + 4, 4, 0xFFFF);
    EXPECT_EQ(message_of(long_offset), "external COFF string offset is invalid");
}

TEST(ForeignCoff64, BigBssWithoutFileDataReads) {
    CoffBuilder b;
    // coff_align takes an exponent, so 5 gives the alignment of 32 expected below.
    b.add({".bss", kCoffBss | coff_align(5), {}, {}, 100000, true});
    b.add({".data", kCoffData | coff_align(2), {}, {}});
    b.symbol("big", 0, 1, 0, 3);
    Bytes file = b.build();
    // An empty .data whose pointer lies beyond the file is read too.
    foreign64_test::put(file, 20 + 40 + 20, 4, 0x7FFFFFF0);
    auto image = parse_external_amd64_object(file);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->sections, (std::map<Section, SectionData>{{Section::Bss, SectionData{Uninitialized{100000}, 32}}}));
    // With a file pointer the data must lie in the file.
    foreign64_test::put(file, 20 + 20, 4, 8);
    EXPECT_EQ(message_of(file), "external COFF section data is truncated");
}

// The bounds cases use Sample's 18-byte .text: a REL32 at 14 ends at 18 and is read, at 15 it ends
// at 19, and an ADDR64 at 11 also ends at 19. Relocations in the image refer to symbols by name,
// so a repeated or empty name is refused once a relocation uses it and accepted otherwise.
TEST(ForeignCoff64, Refusals) {
    struct Case {
        std::string name;
        // A function and not ready bytes, so each object is built from its own fresh Sample when
        // its case runs.
        std::function<Bytes()> make;
        // Compared as a whole; "<read>" marks a case that must be accepted.
        std::string message;
    };
    // An alignment field of n stands for 2^(n-1) bytes, so 14 asks for 8192. REL32 and its
    // variants are types 4 to 9, which makes 10 the first type after them.
    const std::vector<Case> cases = {
        {".text$mn", [] { Sample s; s.b.add({".text$mn", kCoffCode | coff_align(4), Bytes{0xC3}, {}}); return s.with({}); },
         "unsupported external COFF section `.text$mn`"},
        {".xdata", [] { Sample s; s.b.add({".xdata", kCoffRdata | coff_align(2), Bytes(4, 0), {}}); return s.with({}); },
         "unsupported external COFF section `.xdata`"},
        {".pdata", [] { Sample s; s.b.add({".pdata", kCoffRdata | coff_align(2), Bytes(4, 0), {}}); return s.with({}); },
         "unsupported external COFF section `.pdata`"},
        {"quarn metadata",
         [] { Sample s; s.b.add({".quarn.target", kCoffRdata | coff_align(2), Bytes(4, 0), {}}); return s.with({}); },
         "Quarn metadata must pass the canonical COFF parser"},
        {"no alignment bits", [] { Sample s; s.b.add({".text", kCoffCode, Bytes{0xC3}, {}}); return s.with({}); },
         "external COFF section alignment is unsupported"},
        {"alignment field 14",
         [] { Sample s; s.b.add({".text", kCoffCode | (14u << 20), Bytes{0xC3}, {}}); return s.with({}); },
         "external COFF section alignment is unsupported"},
        {"REL32 at size - 4", [] { Sample s; return s.with({coff_relocation(14, s.g, 4)}); }, "<read>"},
        {"REL32 at size - 3", [] { Sample s; return s.with({coff_relocation(15, s.g, 4)}); },
         "external COFF relocation exceeds section"},
        {"ADDR64 at size - 7", [] { Sample s; return s.with({coff_relocation(11, s.g, 1)}); },
         "external COFF relocation exceeds section"},
        {"ADDR32NB", [] { Sample s; return s.with({coff_relocation(0, s.g, 3)}); }, "unsupported AMD64 COFF relocation 3"},
        {"REL32_5 is the last", [] { Sample s; return s.with({coff_relocation(0, s.g, 10)}); },
         "unsupported AMD64 COFF relocation 10"},
        {"an auxiliary record", [] { Sample s; return s.with({coff_relocation(1, s.text_symbol + 1, 4)}); },
         "external COFF relocation references unsupported symbol"},
        {"beyond the table", [] { Sample s; return s.with({coff_relocation(1, 99, 4)}); },
         "external COFF relocation references unsupported symbol"},
        {"a relocation in .bss",
         [] {
             Sample s;
             (void)s.with({});
             // Index 2 is .bss once with() has placed the sections, so the first build is thrown
             // away and the object built again. The 4-byte field at 0 would fit in the 64 bytes of
             // memory, but .bss has no file bytes to hold it.
             s.b.sections[2].relocations = {coff_relocation(0, s.g, 4)};
             return s.b.build();
         },
         "external COFF relocation exceeds section"},
        {"a repeated name used by a relocation",
         [] { Sample s; s.b.symbol("g", 0, 2, 0, 3); return s.with({coff_relocation(1, s.g, 4)}); },
         "external COFF relocation references ambiguous symbol 'g'"},
        {"an empty name used by a relocation",
         [] {
             Sample s;
             const auto unnamed = s.b.symbol("", 0, 1, 0, 2);
             return s.with({coff_relocation(1, unnamed, 4)});
         },
         "external COFF relocation references ambiguous symbol ''"},
        {"repeated names no relocation uses", [] { Sample s; s.b.symbol("g", 0, 2, 0, 3); return s.with({}); }, "<read>"},
        {"auxiliary records past the table", [] { Sample s; s.b.symbol("z", 0, 1, 0, 3); auto f = s.with({});
             // z is record 5, the last of six. The final byte of its 18-byte record counts
             // auxiliary records, and claiming one there points past the table.
             foreign64_test::put(f, foreign64_test::get(f, 8, 4) + 18 * 5 + 17, 1, 1); return f; },
         "external COFF auxiliary symbols exceed table"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.make()), c.message) << c.name;
}

TEST(ForeignCoff64, HeaderAndTableBounds) {
    Sample s;
    const Bytes good = s.with({});
    // The unpatched object has to read, or the refusals below would prove nothing about the
    // patched fields.
    ASSERT_EQ(message_of(good), "<read>");
    // One byte short of the 20-byte file header.
    EXPECT_EQ(message_of(Bytes(19, 0)), "external object is not bounded AMD64 COFF");
    Bytes limit = good;
    // Exactly 64 MiB is accepted, and the unused tail after the string table does no harm; one
    // byte more is refused.
    limit.resize(67108864, 0);
    EXPECT_EQ(message_of(limit), "<read>");
    limit.push_back(0);
    EXPECT_EQ(message_of(limit), "external object is not bounded AMD64 COFF");
    struct Field {
        std::size_t at;
        int width;
        std::uint64_t value;
        std::string message;
    };
    // Taken from the built header, so the patches below still hit the right places if Sample's
    // layout changes.
    const std::uint64_t symbols = foreign64_test::get(good, 8, 4);
    const std::uint64_t count = foreign64_test::get(good, 12, 4);
    // 400 sections pass the count check but need 16000 bytes of headers. A symbol table pointer of
    // 0xFFFFFFFF plus the table's size would wrap in 32 bits. A string table size of 3 is smaller
    // than the 4-byte size field it includes. The last entry shows that relocation bounds are
    // checked even for a section the reader drops.
    const std::vector<Field> fields = {
        {0, 2, 0x14C, "external object is not bounded AMD64 COFF"},
        {2, 2, 0, "external COFF section or symbol count exceeds bound"},
        {2, 2, 513, "external COFF section or symbol count exceeds bound"},
        {12, 4, 65536, "external COFF section or symbol count exceeds bound"},
        {16, 2, 240, "external COFF optional headers are unsupported"},
        {2, 2, 400, "external COFF tables are truncated"},
        {8, 4, 0xFFFFFFFF, "external COFF tables are truncated"},
        {12, 4, count + 100, "external COFF tables are truncated"},
        {symbols + 18 * count, 4, 3, "external COFF string table is malformed"},
        {symbols + 18 * count, 4, 0xFFFF, "external COFF string table is malformed"},
        {20 + 20, 4, 0xFFFFFFF0, "external COFF section data is truncated"},
        {20 + 16, 4, good.size(), "external COFF section data is truncated"},
        {20 + 40 * 4 + 24, 4, 0xFFFFFFFF, "external COFF relocations are truncated"},  // .debug$S
    };
    for (const auto& f : fields) {
        // A fresh copy each time, so only one field is wrong per refusal.
        Bytes changed = good;
        foreign64_test::put(changed, f.at, f.width, f.value);
        EXPECT_EQ(message_of(changed), f.message) << f.at;
    }
}

// Real compiler and assembler output.

namespace fs = std::filesystem;

// Holds the files of one tool test and deletes them when it goes out of scope. The process id
// keeps parallel runs apart, but two live objects in one process would share the directory, and
// the first to be destroyed would delete it for both.
struct Workspace {
    fs::path dir;
    Workspace() {
        dir = fs::temp_directory_path() / ("quarn_foreign_coff_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Workspace() {
        // This overload reports failure through the code and does not throw for it; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    Bytes read(const char* name) const {
        // A file that cannot be opened gives empty bytes, so callers assert the tool's exit code
        // first to tell a failed tool from a refused object.
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path(const char* name) const { return (dir / name).string(); }
};

// table is initialised data, counter and big are zeroed statics, the string is read-only data and
// ext stays undefined, so one source exercises several kinds of section and symbol.
const char* const kCSource =
    "extern int ext(int);\n"
    "int table[4] = {1, 2, 3, 4};\n"
    "static int counter;\n"
    "static char big[100000];\n"
    "const char *greet(void) { return \"hi there\"; }\n"
    "char *buffer(void) { return big; }\n"
    "int add3(int x) { counter += x; return ext(x + 3) + table[x & 3]; }\n";

TEST(ForeignCoff64Tools, MingwAndClangOutputRead) {
    Workspace w;
    object64_test::write_text(w.dir / "c.c", kCSource);
    // Without the option against unwind tables gcc emits .xdata, which the reader refuses; the
    // last part of this test shows that.
    auto mingw = object64_test::run_tool("x86_64-w64-mingw32-gcc",
                                         {"-c", "-O1", "-fno-asynchronous-unwind-tables", "-fno-ident", "-o",
                                          w.path("m.obj"), w.path("c.c")},
                                         "gcc-mingw-w64-x86-64");
    ASSERT_TRUE(mingw.started && mingw.result.status.code == 0) << mingw.output();
    auto image = parse_external_amd64_object(w.read("m.obj"));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    std::set<std::string> globals;
    for (const auto& symbol : image->symbols) {
        if (symbol.binding == SymbolBinding::Global) globals.insert(symbol.name);
        // counter and big are the only static names in the source, so another local symbol must be
        // a renamed section symbol.
        if (symbol.binding == SymbolBinding::Local && symbol.name != "counter" && symbol.name != "big") {
            EXPECT_TRUE(symbol.name.starts_with("__coff_section_")) << symbol.name;  // ".file" is not kept
        }
    }
    EXPECT_EQ(globals, (std::set<std::string>{"add3", "buffer", "ext", "greet", "table"}));
    ASSERT_TRUE(image->sections.contains(Section::Bss));
    // At least, since counter and padding can share the section with the 100000 bytes of big.
    EXPECT_GE(image->sections.at(Section::Bss).size(), 100000u);
    EXPECT_FALSE(image->relocations.empty());

    // A leaf function only: clang gives functions with a frame unwind tables.
    object64_test::write_text(w.dir / "b.c", "static char big[100000];\nchar *p(void) { return big; }\n");
    auto clang = object64_test::run_tool("clang", {"--target=x86_64-pc-windows-msvc", "-c", "-o", w.path("big.obj"),
                                                   w.path("b.c")},
                                         "clang");
    ASSERT_TRUE(clang.started && clang.result.status.code == 0) << clang.output();
    auto big = parse_external_amd64_object(w.read("big.obj"));
    ASSERT_TRUE(big.has_value()) << big.error().message;
    EXPECT_GE(big->sections.at(Section::Bss).size(), 100000u);

    // Unwind tables are refused by name.
    auto plain = object64_test::run_tool("x86_64-w64-mingw32-gcc", {"-c", "-o", w.path("p.obj"), w.path("c.c")},
                                         "gcc-mingw-w64-x86-64");
    ASSERT_TRUE(plain.started && plain.result.status.code == 0) << plain.output();
    EXPECT_EQ(message_of(w.read("p.obj")), "unsupported external COFF section `.xdata`");
}

TEST(ForeignCoff64Tools, LlvmMcOutputReadsWithItsAddends) {
    Workspace w;
    // The call's field starts at 1, after a one-byte opcode. movq starts at 5 and has three bytes
    // before its field, hence 8. Both fields end their instruction, so the stored 0 becomes -4,
    // while .quad is absolute and keeps 0.
    object64_test::write_text(w.dir / "m.s",
                              ".text\n.globl f\nf:\n callq g\n movq table(%rip), %rax\n retq\n"
                              ".data\n.globl table\ntable: .quad f\n");
    auto mc = object64_test::run_tool(
        "llvm-mc", {"-filetype=obj", "-triple", "x86_64-pc-windows-msvc", "-o", w.path("m.obj"), w.path("m.s")}, "llvm");
    ASSERT_TRUE(mc.started && mc.result.status.code == 0) << mc.output();
    auto image = parse_external_amd64_object(w.read("m.obj"));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // Section symbols with their auxiliary records at 0, 2 and 4; then f, g, table.
    std::vector<std::string> names;
    for (const auto& symbol : image->symbols) names.push_back(symbol.name);
    // The numbers are record indexes and not section numbers, so they skip 1, 3 and 5, which the
    // auxiliary records take.
    EXPECT_EQ(names, (std::vector<std::string>{"__coff_section_0", "__coff_section_2", "__coff_section_4", "f", "g",
                                               "table"}));
    EXPECT_EQ(image->relocations,
              (std::vector<Relocation>{{"g", 1, -4, RelocationKind::R_X86_64_PC32, Section::Text},
                                       {"table", 8, -4, RelocationKind::R_X86_64_PC32, Section::Text},
                                       {"f", 0, 0, RelocationKind::R_X86_64_64, Section::Data}}));
}

// A damaged object may still be read or may be refused with the reader's own prefix; both count as
// a pass. What fails is another kind of error, an oversized allocation or an unprintable message.
TEST(ForeignCoff64Hostile, MutatedObjectsEndInAnImageOrTheReadersError) {
    constexpr std::uint32_t kSeed = 0x5EEDC0FF;
    // The generator runs on from round to round, so repeating a reported failure means starting at
    // round 0 with the same seed.
    std::mt19937 random(kSeed);
    Sample sample;
    // Adds what Sample lacks: two .text sections to merge, names too long for their fields and a
    // relocation of type 5.
    CoffBuilder merged;
    merged.add({".text", kCoffCode | coff_align(4), Bytes(10, 0x90), {}});
    merged.add({"/long_text_name", 0x42100040, Bytes(4, 0), {}});
    merged.add({".text", kCoffCode | coff_align(2), Bytes(6, 0), {coff_relocation(1, 0, 5)}});
    merged.add({".bss", kCoffBss | coff_align(3), {}, {}, 4096, true});
    merged.symbol("a_long_symbol_name", 0, 3, 0x20, 2);
    merged.symbol(".bss", 0, 4, 0, 3, 1);
    const std::vector<Bytes> seeds = {
        sample.with({coff_relocation(1, sample.g, 4), coff_relocation(6, sample.d, 7), coff_relocation(10, sample.f, 1)}),
        merged.build()};
    std::size_t read_count = 0;
    for (int round = 0; round < 4000; ++round) {
        // Even rounds alter the first object, odd rounds the second.
        const Bytes input = foreign64_test::mutate(seeds[static_cast<std::size_t>(round) % seeds.size()], random);
        // Created after the mutation, so its own allocations are not counted. The limit catches a
        // size taken from the input and used for an allocation before it is checked against the
        // file.
        quarn_test::allocation::Probe probe;
        auto read = parse_external_amd64_object(input);
        ASSERT_LE(probe.largest(), std::size_t{256} << 20) << "seed " << kSeed << " round " << round;
        if (read) {
            ++read_count;
            continue;
        }
        ASSERT_TRUE(read.error().message.starts_with("E_EXTERNAL_COFF64: "))
            << "seed " << kSeed << " round " << round << ": " << read.error().message;
        // Messages quote names from the input, so control bytes must arrive escaped. The cast
        // matters where char is signed: a byte of 0x80 or more would otherwise compare as negative
        // and fail.
        for (const char c : read.error().message) {
            ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << "seed " << kSeed << " round " << round;
        }
    }
    // If no round had been read, the loop would have exercised the refusal paths only.
    EXPECT_GT(read_count, 0u);
}

}  // namespace
