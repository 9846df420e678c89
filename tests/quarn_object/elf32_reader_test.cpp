/*
 * Checks that the ELF32 reader accepts what the writer produces and refuses damaged or foreign
 * objects with an exact diagnostic. Images are written to bytes, parsed and written again; the
 * second file must equal the first. For refusals, a written file is changed either by patching
 * bytes in place or by splitting it into sections and joining them anew, and the parse must then
 * fail. A few accepted variations in between show how far an object may stray from the writer's
 * own layout. The low-level read helpers are tested last, directly on a small table.
 */
#include "quarn_object/elf32/reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "elf32_test_images.hpp"
#include "support/file.hpp"

namespace {

using namespace quarn_test::elf32;

// Returns a value, so it cannot use an ASSERT macro, which needs a void function. On failure it
// records the message and returns no bytes, and the calling test goes on and fails further down.
std::vector<std::uint8_t> written(const ObjectImage& image) {
    auto artifact = write_relocatable(image);
    if (!artifact) {
        ADD_FAILURE() << artifact.error().message;
        return {};
    }
    return std::move(artifact->bytes);
}

// Lists the global a before the local b, although ELF wants locals first. The writer has to swap
// them and also renumber the relocation, whose symbol 0 becomes 1 in the sorted order.
ObjectImage locals_first_image() {
    ObjectImage image = ObjectImage::empty();
    section_bytes(image, ObjectSection::Data) = std::vector<std::uint8_t>(8, 0);
    image.symbols = {make_symbol("a", SymbolBinding::Global, SymbolKind::Object, Defined{ObjectSection::Data, 0}, 4),
                     make_symbol("b", SymbolBinding::Local, SymbolKind::Object, Defined{ObjectSection::Data, 4}, 4)};
    image.relocations = {{ObjectSection::Data, 4, RelocationKind::Abs32, 0, 8}};
    return image;
}

// The image has no content besides its symbols, so the metadata sections follow from the names
// alone.
ObjectImage with_markers(std::vector<ObjectSymbol> symbols) {
    ObjectImage image = ObjectImage::empty();
    image.symbols = std::move(symbols);
    return image;
}

ObjectSymbol global_object(std::string name) {
    return make_symbol(std::move(name), SymbolBinding::Global, SymbolKind::Object, Undefined{});
}

// Reads at most 1 MiB from the source tree. A missing fixture records a failure and yields an
// empty vector, so the parse that follows sees an empty object rather than a crash.
std::vector<std::uint8_t> fixture(const char* name) {
    const auto path = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/native/elf32" / name;
    auto bytes = quarn_support::read_file_bounded(path, std::size_t{1} << 20);
    if (!bytes) ADD_FAILURE() << "cannot read " << path;
    return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

// Reading gives back the canonical form, not the image as first built, because writing has already
// sorted symbols and relocations. From there on the round trip must be exact.
TEST(ObjectReader, EveryWrittenObjectReadsBackAndRewritesIdentically) {
    ObjectImage big_bss = ObjectImage::empty();
    big_bss.sections.at(ObjectSection::Bss) = ObjectSectionData{Uninitialized{4096}, 4};
    const ObjectImage images[] = {
        ObjectImage::empty(),
        call_example(),
        locals_first_image(),
        big_bss,
        full_image(),
        with_markers({global_object("__quarn_task:use:t"), global_object("x"), global_object("x")}),
    };
    for (const ObjectImage& image : images) {
        const auto bytes = written(image);
        const auto read = parse_relocatable(bytes);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, canonical_form(image));
        // Byte equality is stronger than comparing images: it also covers padding, string tables
        // and the order of sections.
        EXPECT_EQ(write_relocatable(*read).value().bytes, bytes);
    }
    // Offset 48 of an ELF32 header holds the number of section headers. The full image reaches 17,
    // and a refusal case further down shows that 18 is rejected.
    EXPECT_EQ(get_u16(written(full_image()), 48), 17u);
}

// The reader keeps the symbol order it finds in the file and does not insist on the canonical one.
// Sorting is left to the writer.
TEST(ObjectReader, AcceptsSymbolsOutOfCanonicalOrderWhenLocalsComeFirst) {
    auto bytes = written(call_example());
    // Swap the entries of "f" (file index 1) and "main" (2), and point the relocation at "f" again.
    const std::size_t f = symbol_entry_offset(bytes, "f");
    const std::size_t main = symbol_entry_offset(bytes, "main");
    // Both offsets are looked up before the swap, since the lookup goes by name and would give
    // other positions afterwards. A symbol entry is 16 bytes long.
    std::swap_ranges(bytes.begin() + f, bytes.begin() + f + 16, bytes.begin() + main);
    // The second word of a relocation entry holds the symbol index times 256 plus the type. After
    // the swap f is at index 2, so 2 * 256 + 2 means f with type Pc32.
    put_u32(bytes, 96 + 4, 2 * 256 + 2);
    const auto read = parse_relocatable(bytes);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->symbols[0].name, "main");
    EXPECT_EQ(read->symbols[1].name, "f");
    // The file index 2 comes back as symbol 1, because the null entry at the start of an ELF
    // symbol table is not part of the image.
    EXPECT_EQ(read->relocations, (std::vector<ObjectRelocation>{{ObjectSection::Text, 1, RelocationKind::Pc32, 1, -4}}));
    // Writing sorts the symbols again and renumbers the relocation, so the original bytes return.
    EXPECT_EQ(write_relocatable(*read).value().bytes, written(call_example()));
}

// Leaving out .quarn.entry or .quarn.tasks is accepted, even when the symbols would call for one.
// If the section is there, its content has to match the symbols.
TEST(ObjectReader, OptionalMetadataSectionsAreCheckedOnlyWhenPresent) {
    // Without ".quarn.entry": nine headers, the smallest object accepted.
    auto sections = split_sections(written(ObjectImage::empty()));
    sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(index_named(sections, ".quarn.entry")));
    const auto nine = join_sections(sections);
    EXPECT_EQ(get_u16(nine, 48), 9u);
    const auto read_nine = parse_relocatable(nine);
    ASSERT_TRUE(read_nine) << read_nine.error().message;
    EXPECT_EQ(*read_nine, ObjectImage::empty());

    // A task marker without ".quarn.tasks".
    const ObjectImage tasks = with_markers({global_object("__quarn_task:use:t")});
    auto task_sections = split_sections(written(tasks));
    task_sections.erase(task_sections.begin() +
                        static_cast<std::ptrdiff_t>(index_named(task_sections, ".quarn.tasks")));
    const auto without_tasks = parse_relocatable(join_sections(task_sections));
    ASSERT_TRUE(without_tasks) << without_tasks.error().message;
    // The marker survives as an ordinary symbol although no section records it.
    EXPECT_EQ(without_tasks->symbols, tasks.symbols);

    // A bare ".quarn.tasks" header and no task markers.
    auto bare = split_sections(written(ObjectImage::empty()));
    // Type 1 is a section with file content, and the size 11 is that of a header without records.
    // The writer would leave this section out, but the reader takes it because it agrees with
    // having no task markers.
    RawSection bare_tasks{".quarn.tasks", SectionHeader{0, 1, 0, 0, 0, 11, 0, 0, 1, 0}, {}};
    const std::string header("QUARNTSK\x00\x01\x00", 11);
    bare_tasks.content.assign(header.begin(), header.end());
    bare.insert(bare.begin() + 7, bare_tasks);
    EXPECT_TRUE(parse_relocatable(join_sections(bare)));
}

// One way to spoil an object, with the diagnostic it must cause.
struct Refusal {
    const char* what;
    // A function rather than ready bytes, so that each object is built when its turn comes. This
    // matters for the case above 16 MiB, which would otherwise sit in memory during the whole run.
    std::function<std::vector<std::uint8_t>()> make;
    DiagnosticCategory category;
    std::string message;
};

// Patches field `field` of the header of the section named `name` in a written file.
std::vector<std::uint8_t> patch_header(std::vector<std::uint8_t> file, std::string_view name, int field,
                                       std::uint32_t value) {
    // Fields count from zero in ELF order, so 4 is the file offset and 7 is sh_info. Nothing else
    // is adjusted, which leaves the header at odds with the rest of the file as intended.
    put_u32(file, header_field_offset(file, index_named(split_sections(file), name), field), value);
    return file;
}

// Here the field is a byte offset into the 16-byte entry: 4 for the value, 12 for the byte with
// binding and type, 14 for the section index. The width has to be 1, 2 or 4; another width changes
// nothing.
std::vector<std::uint8_t> patch_symbol(std::vector<std::uint8_t> file, std::string_view name, std::size_t field,
                                       std::uint32_t value, int width) {
    const std::size_t at = symbol_entry_offset(file, name) + field;
    if (width == 1) file.at(at) = static_cast<std::uint8_t>(value);
    if (width == 2) put_u16(file, at, static_cast<std::uint16_t>(value));
    if (width == 4) put_u32(file, at, value);
    return file;
}

// Rebuilds the file instead of patching the name, because the new name may be longer than the old
// one and would run into its neighbour in the string table.
std::vector<std::uint8_t> rename_section(const std::vector<std::uint8_t>& file, std::string_view from, std::string to) {
    auto sections = split_sections(file);
    sections[index_named(sections, from)].name = std::move(to);
    return join_sections(sections);
}

TEST(ObjectReader, RefusesWhatTheWriterNeverWrites) {
    using C = DiagnosticCategory;
    // Gives new bytes on each call, so one case cannot affect another. The lambdas in the table
    // hold it by reference, which works because they run before this scope ends.
    const auto example = [] { return written(call_example()); };
    // The binding sits in the high four bits of its byte and the type in the low four: 0x10 is
    // binding 1 with type 0, and 0x22 is binding 2 with type 2. In relocation words, 2 alone means
    // symbol 0 with type 2, hence the null symbol. 3 * 256 + 2 names index 3 where the table ends
    // at 2. Moving the relocation from offset 1 to 2 is enough to push its four bytes past the end
    // of .text.
    const std::vector<Refusal> refusals = {
        {"as --32 object", [] { return fixture("gnu_as_f32.o"); }, C::InvalidObject,
         "unsupported ELF section-header shape"},
        {"no interrupts", [&] {
             auto sections = split_sections(example());
             sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(index_named(sections, ".quarn.interrupts")));
             return join_sections(sections);
         }, C::InvalidObject, "missing .quarn.interrupts"},
        {"comment section", [&] {
             auto sections = split_sections(example());
             // The added section is well formed and has consistent sizes, so it is refused for its
             // name alone.
             sections.insert(sections.begin() + 7, RawSection{".comment", SectionHeader{0, 1, 0, 0, 0, 3, 0, 0, 1, 0},
                                                              {'G', 'C', 'C'}});
             return join_sections(sections);
         }, C::InvalidObject, "unsupported object section '.comment'"},
        {"control byte in a section name", [&] { return rename_section(example(), ".text", ".te\x1bxt"); },
         C::InvalidObject, "unsupported object section '.te\\x1bxt'"},
        {"duplicate section", [&] { return rename_section(example(), ".quarn.entry", ".quarn.interrupts"); },
         C::InvalidObject, "duplicate section '.quarn.interrupts'"},
        {"globals first", [] { return patch_header(written(locals_first_image()), ".symtab", 7, 1); },
         C::InvalidObject, "symbol bindings disagree with symtab sh_info"},
        {"symbol type 0", [&] { return patch_symbol(example(), "main", 12, 0x10, 1); }, C::InvalidObject,
         "unsupported symbol type 0"},
        {"symbol binding 2", [&] { return patch_symbol(example(), "main", 12, 0x22, 1); }, C::InvalidObject,
         "unsupported symbol binding 2"},
        {"symbol in .quarn.entry", [&] { return patch_symbol(example(), "main", 14, 6, 2); }, C::InvalidObject,
         "symbol references unsupported section index"},
        {"undefined with a value", [&] { return patch_symbol(example(), "f", 4, 8, 4); }, C::InvalidObject,
         "undefined symbol has a nonzero value"},
        {"function in .data",
         [] { return patch_symbol(written(full_image()), "start", 14, 3, 2); }, C::InvalidObject,
         "function symbol 'start' is not defined in .text"},
        {"REL type 10", [&] { auto f = example(); put_u32(f, 100, 1 * 256 + 10); return f; }, C::InvalidRelocation,
         "unsupported i386 relocation type 10"},
        {"REL null symbol", [&] { auto f = example(); put_u32(f, 100, 2); return f; }, C::InvalidRelocation,
         "relocation references ELF null symbol"},
        {"REL symbol out of bounds", [&] { auto f = example(); put_u32(f, 100, 3 * 256 + 2); return f; },
         C::InvalidRelocation, "relocation symbol index is out of bounds"},
        {"REL beyond .text", [&] { auto f = example(); put_u32(f, 96, 2); return f; }, C::InvalidRelocation,
         "relocation target exceeds section bounds"},
        {".rel.data sh_info 1", [] { return patch_header(written(locals_first_image()), ".rel.data", 7, 1); },
         C::InvalidRelocation, "invalid .rel.data section contract"},
        {"misaligned .text", [&] { return patch_header(example(), ".text", 4, 65); }, C::InvalidObject,
         ".text file offset is misaligned"},
        {"overlapping .text and .rodata", [] {
             const auto file = written(full_image());
             // Offset 72 lies inside the bytes of .text. It is a multiple of 8, unlike the 65 used
             // above for misalignment, so the overlap is what gets reported.
             return patch_header(file, ".rodata", 4, 72);
         }, C::InvalidObject, "file ranges '.text' and '.rodata' overlap"},
        {"section-header table overflow", [&] { auto f = example(); put_u32(f, 32, 0xFFFFFFF0u); return f; },
         C::InvalidObject, "section-header table overflow"},
        {"section-header table beyond the file", [&] { auto f = example(); put_u32(f, 32, 300); return f; },
         C::InvalidObject, "section-header table exceeds object bounds"},
        {"object above 16 MiB", [] { return std::vector<std::uint8_t>(16777217, 0); }, C::InvalidObject,
         "object length 16777217 exceeds bound 16777216"},
        {"truncated header", [&] { auto f = example(); f.resize(51); return f; }, C::InvalidObject,
         "truncated ELF header"},
        {"machine x86-64", [&] { auto f = example(); put_u16(f, 18, 62); return f; }, C::UnsupportedMachine,
         "unsupported ELF machine 62; expected EM_386"},
        {"18 section headers", [&] { auto f = example(); put_u16(f, 48, 18); return f; }, C::InvalidObject,
         "unsupported ELF section-header shape"},
        {"drop marker of a missing function", [] {
             // Writing succeeds, since the marker is correct in form and building does not look
             // for the function. The reader's validation is the step that notices x has no
             // definition.
             return written(with_markers({global_object("__quarn_drop:T:x:0:0"),
                                          make_symbol("x", SymbolBinding::Global, SymbolKind::Function, Undefined{})}));
         }, C::InvalidObject, "drop metadata references missing function 'x'"},
        {"task record the symbols lack", [] {
             // This symbol is the sole one, so its name starts at offset 1 of .strtab, right after
             // the leading NUL.
             auto file = written(with_markers({global_object("__quarn_task:use:aa")}));
             const auto sections = split_sections(file);
             const auto& strtab = sections[index_named(sections, ".strtab")].header;
             // Turns the last letter of the symbol name from aa into ab. The record in
             // .quarn.tasks still ends in aa, so the two disagree.
             file.at(strtab.sh_offset + 1 + std::string("__quarn_task:use:a").size()) = 'b';
             return file;
         }, C::InvalidObject, "non-canonical .quarn.tasks metadata does not match symbols"},
        {"builder failure keeps its category", [] {
             // "__quarn_entrz:legacy" becomes a second, conflicting entry marker in the file.
             auto file = written(with_markers({global_object("__quarn_entry:multiboot_v1"),
                                               global_object("__quarn_entrz:legacy")}));
             const auto sections = split_sections(file);
             const auto& strtab = sections[index_named(sections, ".strtab")].header;
             // The first word of a symbol entry is the offset of its name in .strtab. It is read
             // from the file, as the position depends on how the names were sorted.
             const std::size_t name = get_u32(file, symbol_entry_offset(file, "__quarn_entrz:legacy"));
             // Index 12 is the z of __quarn_entrz, and replacing it with y completes the marker
             // prefix. The conflict is made after writing because the metadata builder refuses the
             // two markers together.
             file.at(strtab.sh_offset + name + 12) = 'y';
             return file;
         }, C::Object, "object contains conflicting native entry metadata"},
        {"shared symbol names beyond .strtab", [] {
             ObjectImage image = ObjectImage::empty();
             // The long name sorts before b, c and d, so it lies at offset 1. The table takes 1 +
             // 41 + 3 * 2 = 48 bytes.
             image.symbols.push_back(global_object(std::string(40, 'a')));
             for (const char* name : {"b", "c", "d"}) image.symbols.push_back(global_object(name));
             auto file = written(image);
             // All four point at the long name: 160 name bytes from a 48-byte table.
             for (const char* name : {"b", "c", "d"}) put_u32(file, symbol_entry_offset(file, name), 1);
             return file;
         }, C::InvalidObject, "symbol names exceed .strtab size"},
    };
    // The exact message is compared as well as the category, so a case that is refused for a
    // different reason than planned also fails.
    for (const Refusal& refusal : refusals) {
        const auto bytes = refusal.make();
        const auto read = parse_relocatable(bytes);
        ASSERT_FALSE(read) << refusal.what;
        EXPECT_EQ(read.error().category, refusal.category) << refusal.what;
        EXPECT_EQ(read.error().message, refusal.message) << refusal.what;
        // The parser receives bytes and no file name, so its errors carry neither a path nor a
        // source position.
        EXPECT_FALSE(read.error().span || read.error().path) << refusal.what;
    }
}

TEST(ObjectReader, Helpers) {
    // Seven bytes: "ab" starts at 1, an empty string at 3, an invalid UTF-8 byte at 4, and a final
    // z at 6 without a NUL after it.
    const std::vector<std::uint8_t> table = {0, 'a', 'b', 0, 0xFF, 0, 'z'};
    EXPECT_EQ(read_string(table, 1, "symbol name").value(), "ab");
    EXPECT_EQ(read_string(table, 3, "symbol name").value(), "");
    EXPECT_EQ(read_string(table, 4, "symbol name").error().message, "symbol name is not UTF-8");
    EXPECT_EQ(read_string(table, 6, "symbol name").error().message, "symbol name is not NUL terminated");
    // Offset 7 equals the size of the table and counts as an unterminated string, while 8 is the
    // first offset reported as out of bounds.
    EXPECT_EQ(read_string(table, 7, "symbol name").error().message, "symbol name is not NUL terminated");
    EXPECT_EQ(read_string(table, 8, "section name").error().message, "section name offset is out of bounds");
    EXPECT_EQ(validate_string_table(table, ".strtab").error().message, ".strtab is not NUL bounded");
    EXPECT_EQ(validate_string_table({}, ".shstrtab").error().message, ".shstrtab is not NUL bounded");
    // Bytes 3 to 6 are 00 FF 00 7A, read with the lowest byte first. Starting at 4 would need a
    // byte at index 7, one past the end.
    EXPECT_EQ(read_u32(table, 3).value(), 0x7A00FF00u);
    EXPECT_EQ(read_u32(table, 4).error().message, "object u32 read is out of bounds");
    // Type 8 marks a section that takes up no room in the file, so asking for its bytes is an
    // error even though its size is 4.
    const SectionHeader bss{0, 8, 3, 0, 0, 4, 0, 0, 4, 0};
    EXPECT_EQ(section_file_bytes(table, bss, ".bss").error().message, ".bss has no file bytes");
    // 0xFFFFFFFF + 2 does not fit 32 bits and is reported as overflow. The next header ends at 4 +
    // 4 = 8, which fits the type but passes the 7 bytes present, and gets the bounds message.
    const SectionHeader far{0, 1, 0, 0, 0xFFFFFFFFu, 2, 0, 0, 1, 0};
    EXPECT_EQ(section_file_bytes(table, far, ".data").error().message, ".data overflow");
    const SectionHeader past{0, 1, 0, 0, 4, 4, 0, 0, 1, 0};
    EXPECT_EQ(section_file_bytes(table, past, ".data").error().message, ".data exceeds object bounds");
}

}  // namespace
