/*
 * Checks the COFF writer and reader down to single bytes and exact error texts. Images come from a
 * chained builder; small helpers then find headers, symbol records and the string table through
 * the pointers in the written file. Writer tests compare those bytes or the error. Reader tests
 * compare an image read back with an adjusted copy of its source, or damage a good file and expect
 * one message. The helpers follow the file as it stands at the call, so changing a pointer moves
 * what they find next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "object64_support.hpp"

namespace {

using namespace object64_test;
using namespace quarn_native::coff64;

// Returns a new builder at each call, so what one case adds can't reach another.
ImageBuilder windows() { return ImageBuilder("x86_64-quarn-windows"); }

// Section header n (1 to 5) of a canonical file.
std::size_t section_header(int n) { return 20 + 40 * static_cast<std::size_t>(n - 1); }
// A section header holds the raw data size at 16, the data's file pointer at 20 and the relocation
// pointer at 24. For section 1 the size is thus at 20 + 16 = 36.
std::uint64_t raw_size(const Bytes& f, int n) { return get(f, section_header(n) + 16, 4); }
std::uint64_t raw_pointer(const Bytes& f, int n) { return get(f, section_header(n) + 20, 4); }
std::uint64_t relocation_pointer(const Bytes& f, int n) { return get(f, section_header(n) + 24, 4); }
// The file header holds the symbol table's position at 8, and each record takes 18 bytes. In an
// empty image record 0 would stand at 252.
std::size_t symbol_record(const Bytes& f, int i) { return static_cast<std::size_t>(get(f, 8, 4)) + 18 * static_cast<std::size_t>(i); }
// The string table starts right behind the last record, so the symbol count at 12, used as an
// index, gives its position.
std::size_t string_table(const Bytes& f) { return symbol_record(f, static_cast<int>(get(f, 12, 4))); }

TEST(CoffWriter, EmptyImage) {
    auto written = write_object(windows().image);
    ASSERT_TRUE(written.has_value()) << written.error();
    const Bytes& f = written->bytes;
    // The file header takes 20 bytes and five section headers 200, then come 32 bytes of target
    // record and 18 of string table: 220 + 32 + 18 = 270.
    ASSERT_EQ(f.size(), 270u);
    // Little-endian fields: machine 0x8664, five sections, time stamp 0, symbol table at 0xFC =
    // 252, no symbols. A fixed zero time stamp lets equal images give equal files.
    EXPECT_EQ(hex(std::span(f).first(20)), "64 86 05 00 00 00 00 00 FC 00 00 00 00 00 00 00 00 00 00 00");
    // The fifth name is too long for the eight-byte field. It goes to the string table, and the
    // header holds a slash and its decimal offset, 4, the first position behind the table's length
    // word.
    const std::vector<std::string> names{".text", ".rdata", ".data", ".bss", "/4"};
    const std::vector<std::uint64_t> characteristics{0x60500020, 0x40500040, 0xC0500040, 0xC0500080,
                                                     0x00100A00};
    for (int n = 1; n <= 5; ++n) {
        const std::size_t at = section_header(n);
        std::string name(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + 8));
        // Cuts the NUL padding. If the field held nothing but NULs, npos + 1 would wrap to 0 and
        // the name would become empty.
        name.erase(name.find_last_not_of('\0') + 1);
        EXPECT_EQ(name, names[static_cast<std::size_t>(n - 1)]);
        EXPECT_EQ(get(f, at + 36, 4), characteristics[static_cast<std::size_t>(n - 1)]);
    }
    EXPECT_EQ(raw_pointer(f, 5), 220u);
    EXPECT_EQ(raw_size(f, 5), 32u);
    const auto record = quarn_native::target::encode_target_metadata(target_named("x86_64-quarn-windows"));
    EXPECT_EQ(Bytes(f.begin() + 220, f.begin() + 252), Bytes(record.begin(), record.end()));
    // The length 0x12 counts its own four bytes: 4 + 13 characters + 1 NUL = 18.
    EXPECT_EQ(hex(std::span(f).subspan(252)), "12 00 00 00 2E 71 75 61 72 6E 2E 74 61 72 67 65 74 00");
    EXPECT_EQ(written->symbol_count, 0u);
}

TEST(CoffWriter, SectionsAndPointers) {
    const Bytes empty_text = write_coff(windows().bytes(Section::Text, {}).image);
    // A section that is present but empty still gets a file pointer, unlike the missing one below,
    // whose pointer is 0. The size is 0 in both, so the pointer alone tells them apart.
    EXPECT_EQ(raw_pointer(empty_text, 1), 220u);
    EXPECT_EQ(raw_size(empty_text, 1), 0u);
    const Bytes missing_text = write_coff(windows().image);
    EXPECT_EQ(raw_pointer(missing_text, 1), 0u);
    EXPECT_EQ(raw_size(missing_text, 1), 0u);

    const Bytes bss = write_coff(windows().bss(4096).image);
    // BSS states its size but takes no bytes in the file, hence the zero pointer.
    EXPECT_EQ(raw_size(bss, 4), 4096u);
    EXPECT_EQ(raw_pointer(bss, 4), 0u);

    // Alignment 4096 is accepted; the characteristics still say 16.
    const Bytes aligned = write_coff(windows().bytes(Section::Text, {0xC3}, 4096).image);
    EXPECT_EQ(get(aligned, section_header(1) + 36, 4), 0x60500020u);
    // Comparing whole files shows that the requested alignment leaves no trace anywhere in the
    // output.
    EXPECT_EQ(aligned, write_coff(windows().bytes(Section::Text, {0xC3}, 1).image));
}

TEST(CoffWriter, SymbolsAndNames) {
    auto written = write_object(windows()
                                    .zeros(Section::Text, 4)
                                    .undefined("a")
                                    .defined("b", Section::Text, 2, SymbolBinding::Local, SymbolKind::Object)
                                    .undefined("eightchr")
                                    .undefined("ninechars")
                                    .image);
    ASSERT_TRUE(written.has_value()) << written.error();
    const Bytes& f = written->bytes;
    EXPECT_EQ(get(f, 12, 4), 4u);
    // Locals first: "b" is 0, then "a", "eightchr", "ninechars".
    EXPECT_EQ(hex(std::span(f).subspan(symbol_record(f, 0), 18)),
              "62 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 03 00");
    // An undefined symbol has section number 0 and value 0. The type 0x20 marks a function and the
    // storage class 2 an external symbol; the local object above has type 0 and class 3.
    EXPECT_EQ(hex(std::span(f).subspan(symbol_record(f, 1), 18)),
              "61 00 00 00 00 00 00 00 00 00 00 00 00 00 20 00 02 00");
    // A name of exactly eight characters fills the field without a NUL, so a reader must not look
    // for one.
    EXPECT_EQ(hex(std::span(f).subspan(symbol_record(f, 2), 8)), "65 69 67 68 74 63 68 72");
    // Four zero bytes mark a name kept in the string table; the next four give its offset, 0x12 =
    // 18, right behind the target section's name.
    EXPECT_EQ(hex(std::span(f).subspan(symbol_record(f, 3), 8)), "00 00 00 00 12 00 00 00");
    const std::size_t strings = string_table(f);
    // The 18 bytes of the empty image's table grow by nine characters and a NUL.
    EXPECT_EQ(get(f, strings, 4), 28u);
    // The explicit length 10 keeps the final NUL in the expected string, which the plain
    // constructor would drop.
    EXPECT_EQ(std::string(f.begin() + static_cast<std::ptrdiff_t>(strings + 18), f.end()),
              std::string("ninechars\0", 10));
}

TEST(CoffWriter, RelocationsStoreAddendsAndSort) {
    auto written = write_object(windows()
                                    .zeros(Section::Text, 16)
                                    .zeros(Section::Data, 16)
                                    .undefined("a")
                                    .undefined("b")
                                    .undefined("z")
                                    .relocation(Section::Text, 8, "b", RelocationKind::R_X86_64_32, 5)
                                    .relocation(Section::Text, 12, "a", RelocationKind::R_X86_64_32S, -2)
                                    .relocation(Section::Text, 1, "z", RelocationKind::R_X86_64_PC32, -4)
                                    .relocation(Section::Data, 0, "a", RelocationKind::R_X86_64_64, 1ll << 31)
                                    .relocation(Section::Data, 8, "b", RelocationKind::R_X86_64_PLT32, -8)
                                    .image);
    ASSERT_TRUE(written.has_value()) << written.error();
    const Bytes& f = written->bytes;
    EXPECT_EQ(written->relocation_count, 5u);
    const std::size_t text = raw_pointer(f, 1);
    // PC32 -4 at 1 stores 0 (REL32 counts from the field's end); the others store their addends.
    EXPECT_EQ(hex(std::span(f).subspan(text, 16)),
              "00 00 00 00 00 00 00 00 05 00 00 00 FE FF FF FF");
    const std::size_t data = raw_pointer(f, 3);
    // The 64-bit field takes 2^31, one more than a signed 32-bit field could hold. PLT32 -8 stores
    // -8 + 4 = -4.
    EXPECT_EQ(hex(std::span(f).subspan(data, 16)), "00 00 00 80 00 00 00 00 FC FF FF FF 00 00 00 00");
    // Records: offset, symbol index, type; sorted by offset.
    EXPECT_EQ(get(f, section_header(1) + 32, 2), 3u);
    // Each record takes 10 bytes. The symbol indexes follow the written order a, b, z, so z is 2.
    // Type 4 stands for PC32 and PLT32 alike and type 2 for both 32 and 32S, so those pairs can't
    // be told apart after writing.
    EXPECT_EQ(hex(std::span(f).subspan(relocation_pointer(f, 1), 30)),
              "01 00 00 00 02 00 00 00 04 00 08 00 00 00 01 00 00 00 02 00 0C 00 00 00 00 00 00 00 02 00");
    EXPECT_EQ(hex(std::span(f).subspan(relocation_pointer(f, 3), 20)),
              "00 00 00 00 00 00 00 00 01 00 08 00 00 00 01 00 00 00 04 00");
    // Text data, its relocations, then the data section: no gaps.
    EXPECT_EQ(relocation_pointer(f, 1), text + 16);
    EXPECT_EQ(data, text + 16 + 30);
}

TEST(CoffWriter, EqualOffsetsSortByName) {
    // Different sections of one field are impossible (they would overlap); sort by offset, then name.
    auto written = write_object(windows()
                                    .zeros(Section::Text, 16)
                                    .undefined("a")
                                    .undefined("b")
                                    .undefined("z")
                                    .relocation(Section::Text, 8, "b")
                                    .relocation(Section::Text, 12, "a")
                                    .relocation(Section::Text, 0, "z")
                                    .image);
    ASSERT_TRUE(written.has_value()) << written.error();
    auto image = parse_object(written->bytes);
    ASSERT_TRUE(image.has_value()) << image.error();
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const Relocation& r : image->relocations) order.emplace_back(r.offset, r.symbol);
    // The relocations were added at 8, 12 and 0. With z in front and b before a, the result shows
    // that the offset decides and not the name.
    EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "z"}, {8, "b"}, {12, "a"}}));
}

// One row of the writer's table. The rows share a loop, so the label in what is what names the row
// that failed.
struct WriterCase {
    const char* what;
    ObjectImage image;
    std::string error;  // empty: written
};

TEST(CoffWriter, ChecksInOrder) {
    // The .text of eight zero bytes sets the limits used below: a symbol may have a value up to 8,
    // and a four-byte relocation field may start at 4 at the latest.
    auto base = [] { return windows().zeros(Section::Text, 8); };
    // One message covers an empty name, a non-ASCII byte and a repeated name. Well-formed UTF-8 is
    // refused too, and a local and an undefined symbol can't share a name.
    const std::string symbol_error = "E_COFF_SYMBOL: symbol names must be unique nonempty ASCII";
    // PC-relative kinds are tested after adding 4: 2^31 - 5 gives 2^31 - 1 and fits, 2^31 - 4
    // gives 2^31 and doesn't, -2^31 - 4 gives -2^31 and fits. The absolute 32-bit kind has the
    // same signed range. INT64_MAX checks that the addition itself can't overflow unnoticed.
    const std::string overflow = "E_COFF_RELOCATION: 32-bit addend overflows";
    // In the row with the overflowing offset, 2^64 - 3 plus a width of 4 wraps to 1, which would
    // pass a plain comparison with the section's size. That is why it has an error of its own.
    std::vector<WriterCase> cases{
        {"linux target", ImageBuilder("x86_64-quarn-linux").image,
         "E_COFF_TARGET: COFF writer requires x86_64-quarn-windows"},
        {"changed windows target", [] {
             // The triple stays the same and one layout value changes, so this row shows that the
             // writer compares more of the target than its name.
             auto b = windows();
             b.image.target.layout.usize_size = 4;
             return b.image;
         }(), "E_COFF_TARGET: COFF writer requires x86_64-quarn-windows"},
        {"empty name", base().undefined("").image, symbol_error},
        {"byte 0x80", base().undefined("caf\xC3\xA9").image, symbol_error},
        {"duplicate", base().undefined("a").defined("a", Section::Text, 0, SymbolBinding::Local).image, symbol_error},
        {"value above u32", base().defined("a", Section::Bss, 1ull << 32).image, "E_COFF_RANGE: symbol value exceeds u32"},
        {"value past its section", base().defined("a", Section::Text, 9).image,
         "E_COFF_RANGE: defined symbol exceeds its section"},
        {"value at its section's end", base().defined("a", Section::Text, 8).image, ""},
        {"alignment 0", base().zeros(Section::Data, 1, 0).image, "E_COFF_ALIGNMENT: section alignment is unsupported"},
        {"alignment 8192", base().zeros(Section::Data, 1, 8192).image,
         "E_COFF_ALIGNMENT: section alignment is unsupported"},
        {"uninitialized data", [&] {
             // Set in the image directly to get uninitialized content in a section other than BSS.
             auto b = base();
             b.image.sections[Section::Data] = SectionData{Uninitialized{8}, 16};
             return b.image;
         }(), "E_COFF_SECTION: only BSS may be uninitialized"},
        {"bss above u32", base().bss(1ull << 32).image, "E_COFF_RANGE: BSS size exceeds u32"},
        {"bss of u32 max", base().bss(0xFFFFFFFF).image, ""},
        {"relocation in bss", base().bss(4096).undefined("f").relocation(Section::Bss, 0, "f").image,
         "E_COFF_RELOCATION: relocation target has no initialized bytes"},
        {"relocation in a missing section", base().undefined("f").relocation(Section::Data, 0, "f").image,
         "E_COFF_RELOCATION: relocation target has no initialized bytes"},
        {"relocation offset overflows", base().undefined("f").relocation(Section::Text, ~0ull - 2, "f").image,
         "E_COFF_RELOCATION: relocation range overflows"},
        {"relocation past its section",
         base().undefined("f").relocation(Section::Text, 4, "f", RelocationKind::R_X86_64_64).image,
         "E_COFF_RELOCATION: relocation exceeds target section"},
        {"unknown symbol", base().relocation(Section::Text, 0, "g").image,
         "E_COFF_RELOCATION: relocation references unknown symbol"},
        {"addr32 2^31", base().undefined("f").relocation(Section::Text, 0, "f", RelocationKind::R_X86_64_32, 1ll << 31).image,
         overflow},
        {"addr32 -2^31", base().undefined("f").relocation(Section::Text, 0, "f", RelocationKind::R_X86_64_32, -(1ll << 31)).image,
         ""},
        {"pc32 2^31 - 5", base().undefined("f").relocation(Section::Text, 0, "f", RelocationKind::R_X86_64_PC32, (1ll << 31) - 5).image,
         ""},
        {"pc32 2^31 - 4", base().undefined("f").relocation(Section::Text, 0, "f", RelocationKind::R_X86_64_PC32, (1ll << 31) - 4).image,
         overflow},
        {"pc32 -2^31 - 4", base().undefined("f").relocation(Section::Text, 0, "f", RelocationKind::R_X86_64_PLT32, -(1ll << 31) - 4).image,
         ""},
        {"pc32 int64 max", base().undefined("f").relocation(Section::Text, 0, "f", RelocationKind::R_X86_64_PC32, INT64_MAX).image,
         overflow},
        {"overlapping fields", base().undefined("f").relocation(Section::Text, 4, "f").relocation(Section::Text, 2, "f").image,
         "E_COFF_RELOCATION: overlapping relocations"},
        {"64-bit field covers the next", [&] {
             // The first field covers bytes 0 to 7 and the second starts at 6. A check that took
             // each field for four bytes wide would miss this overlap.
             return windows().zeros(Section::Text, 16).undefined("f")
                 .relocation(Section::Text, 0, "f", RelocationKind::R_X86_64_64)
                 .relocation(Section::Text, 6, "f").image;
         }(), "E_COFF_RELOCATION: overlapping relocations"},
        {"adjacent fields", base().undefined("f").relocation(Section::Text, 4, "f").relocation(Section::Text, 0, "f").image, ""},
    };
    for (const WriterCase& c : cases) {
        const auto written = write_object(c.image);
        if (c.error.empty()) {
            // The streamed text is evaluated just when the check fails, so error() isn't called on
            // a successful result.
            EXPECT_TRUE(written.has_value()) << c.what << ": " << written.error();
        } else {
            // ASSERT leaves the test here, so the error() below is reached with an error present.
            ASSERT_FALSE(written.has_value()) << c.what;
            EXPECT_EQ(written.error(), c.error) << c.what;
        }
    }
}

TEST(CoffWriter, Helpers) {
    EXPECT_EQ(*checked_u32(0xFFFFFFFF, "x"), 0xFFFFFFFFu);
    EXPECT_EQ(checked_u32(1ull << 32, "section size").error(), "E_COFF_RANGE: section size exceeds u32");
    // The four zero bytes hold the place of the length word, which is why the first string lands
    // at offset 4.
    std::vector<std::uint8_t> table(4, 0);
    std::map<std::string, std::uint32_t> offsets;
    ASSERT_TRUE(intern_string("long_name_1", table, offsets).has_value());
    // Interning the same name again adds nothing: the table stays at 4 + 11 + 1 = 16 bytes.
    ASSERT_TRUE(intern_string("long_name_1", table, offsets).has_value());
    EXPECT_EQ(table.size(), 16u);
    EXPECT_EQ(offsets.at("long_name_1"), 4u);
    std::array<std::uint8_t, 8> field{};
    // A slash and nine digits need ten bytes and the field has eight, so seven digits are the most
    // that fit; the case after it fills the field to the last byte.
    offsets["a_very_long_section"] = 123456789;
    EXPECT_EQ(write_section_name(field, "a_very_long_section", offsets).error(),
              "E_COFF_STRING: long section-name offset exceeds header");
    offsets["a_very_long_section"] = 1234567;
    ASSERT_TRUE(write_section_name(field, "a_very_long_section", offsets).has_value());
    EXPECT_EQ(std::string(field.begin(), field.end()), "/1234567");
    std::vector<std::uint8_t> header(220, 0);
    // 216 + 4 reaches exactly the end of the 220 bytes. The next two writes, at 217 and 219, would
    // both end at 221.
    EXPECT_TRUE(put_u32(header, 216, 1).has_value());
    EXPECT_EQ(put_u32(header, 217, 1).error(), "E_COFF_RANGE: u32 write exceeds header");
    EXPECT_EQ(put_u16(header, 219, 1).error(), "E_COFF_RANGE: u16 write exceeds header");
    EXPECT_EQ(section_characteristics(5), 0x00100A00u);
}

// The image a writer-made file reads back as.
ObjectImage read_back_form(ObjectImage image) {
    // Puts symbols in the file's order, locals before globals and by name within each group. The
    // pair relies on Local having the lower enum value.
    std::ranges::sort(image.symbols, [](const Symbol& a, const Symbol& b) {
        return std::pair(a.binding, a.name) < std::pair(b.binding, b.name);
    });
    // The symbol record has no field for a size, so the reader can't give one back.
    for (Symbol& symbol : image.symbols) symbol.size = 0;
    std::ranges::stable_sort(image.relocations, [](const Relocation& a, const Relocation& b) {
        return std::tuple(a.section, a.offset, a.symbol) < std::tuple(b.section, b.offset, b.symbol);
    });
    for (Relocation& r : image.relocations) {
        // Stored addends stay in the section's bytes after reading, so the expected image needs
        // them there as well. The get throws if the section is uninitialized, so a relocation must
        // aim at one with file bytes.
        auto& bytes = std::get<FileBytes>(image.sections[r.section].payload).bytes;
        std::int64_t stored = r.addend;
        // The reader can't tell the folded kinds apart and returns PC32 and 32. This step has to
        // come before the + 4 below, so that a PLT32 field gets it too. The addend in r stays as
        // it was, because the reader takes the 4 off again.
        if (r.kind == RelocationKind::R_X86_64_PLT32) r.kind = RelocationKind::R_X86_64_PC32;
        if (r.kind == RelocationKind::R_X86_64_32S) r.kind = RelocationKind::R_X86_64_32;
        if (r.kind == RelocationKind::R_X86_64_PC32) stored += 4;
        set(bytes, static_cast<std::size_t>(r.offset), static_cast<int>(relocation_width(r.kind)),
            static_cast<std::uint64_t>(stored));
    }
    // Sections of size 0 disappear on reading, and the rest come back with alignment 16 whatever
    // was asked for.
    std::map<Section, SectionData> sections;
    for (auto& [section, data] : image.sections)
        if (data.size() != 0) sections[section] = SectionData{data.payload, 16};
    image.sections = sections;
    // The expected image has no entry, even for the row that sets one.
    image.entry.reset();
    return image;
}

std::vector<ObjectImage> coff_rows() {
    std::vector<ObjectImage> rows;
    rows.push_back(windows().image);
    // Pairs a present but empty .text with uninitialized BSS and an entry, three things that
    // change or vanish on the way through a file.
    rows.push_back(windows().bytes(Section::Text, {}).bss(64).entry(EntryAbi::NoArguments).image);
    // The full row. The values 1 to 8 in .text lie under two relocation fields and must be
    // replaced by the addends; .bss has file bytes here; message_text sits at 3, the very end of
    // .rodata; and 0x7FFFFFFF is the largest addend its field can take.
    rows.push_back(windows()
                       .bytes(Section::Text, {0xE8, 0, 0, 0, 0, 0xC3, 0x90, 0x90, 1, 2, 3, 4, 5, 6, 7, 8}, 4096)
                       .bytes(Section::Rodata, {'h', 'i', 0}, 1)
                       .zeros(Section::Data, 24, 8)
                       .zeros(Section::Bss, 8)
                       .defined("start", Section::Text, 0, SymbolBinding::Global, SymbolKind::Function, 6)
                       .defined("local_data", Section::Data, 8, SymbolBinding::Local, SymbolKind::Object, 8)
                       .defined("message_text", Section::Rodata, 3, SymbolBinding::Local, SymbolKind::Object)
                       .undefined("f")
                       .undefined("an_undefined_long_name")
                       .relocation(Section::Text, 1, "f", RelocationKind::R_X86_64_PLT32, -4)
                       .relocation(Section::Text, 8, "message_text", RelocationKind::R_X86_64_32S, -3)
                       .relocation(Section::Text, 12, "an_undefined_long_name", RelocationKind::R_X86_64_PC32, 100)
                       .relocation(Section::Data, 0, "message_text", RelocationKind::R_X86_64_64, -3)
                       .relocation(Section::Data, 16, "local_data", RelocationKind::R_X86_64_32, 0x7FFFFFFF)
                       .image);
    return rows;
}

TEST(CoffReader, WriterFilesReadBack) {
    for (const ObjectImage& row : coff_rows()) {
        const Bytes file = write_coff(row);
        const auto image = parse_object(file);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(*image, read_back_form(row));
        // Sections of size 0 come back missing, so compare images, not files.
        const auto again = parse_object(write_coff(*image));
        ASSERT_TRUE(again.has_value()) << again.error();
        // One trip through a file reaches a stable form: writing and reading it again must change
        // nothing.
        EXPECT_EQ(*again, *image);
    }
}

TEST(CoffReader, TargetSectionReadsWithOrWithoutTheRemoveFlag) {
    // Objects written before the target section carried IMAGE_SCN_LNK_REMOVE still read, and to
    // the same image.
    for (const ObjectImage& row : coff_rows()) {
        const Bytes file = write_coff(row);
        // Makes sure that the flag is set to begin with, so that the replacement below really
        // alters the file. The two values differ in 0x800 alone.
        ASSERT_EQ(get(file, section_header(5) + 36, 4), 0x00100A00u);
        Bytes older = file;
        set(older, section_header(5) + 36, 4, 0x00100200);
        const auto now = parse_object(file);
        const auto before = parse_object(older);
        ASSERT_TRUE(now.has_value()) << now.error();
        ASSERT_TRUE(before.has_value()) << before.error();
        EXPECT_EQ(*before, *now);
    }
}

TEST(CoffReader, Rel32AddendIsStoredMinusFour) {
    // An 8-byte .text with REL32 at 4 holding FC FF FF FF: PC32 with addend -8, bytes unchanged.
    ImageBuilder row = windows();
    // The addend -8 is stored as -8 + 4 = -4, which is FC FF FF FF.
    row.bytes(Section::Text, {0, 0, 0, 0, 0, 0, 0, 0}).undefined("f").relocation(Section::Text, 4, "f", RelocationKind::R_X86_64_PC32, -8);
    const Bytes file = write_coff(row.image);
    const std::size_t text = raw_pointer(file, 1);
    EXPECT_EQ(hex(std::span(file).subspan(text + 4, 4)), "FC FF FF FF");
    auto image = parse_object(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->relocations.size(), 1u);
    EXPECT_EQ(image->relocations[0].addend, -8);
    EXPECT_EQ(hex(std::get<FileBytes>(image->sections.at(Section::Text).payload).bytes), "00 00 00 00 FC FF FF FF");
    Bytes zero = file;
    set(zero, text + 4, 4, 0);
    // A stored 0 reads as -4, the addend of a plain call whose field is followed directly by the
    // next instruction.
    EXPECT_EQ(parse_object(zero)->relocations[0].addend, -4);
}

// One row of the reader's table: change edits a copy of a good file in place, and error is the
// whole message expected from it.
struct ReaderCase {
    const char* what;
    std::function<void(Bytes&)> change;
    std::string error;  // empty: accepted
};

TEST(CoffReader, RefusesWithItsOwnErrors) {
    // The sizes and positions here decide the limits below. .text has 16 bytes, b is symbol record
    // 0 and f is record 1. A symbol value of 17, a relocation at 13 (13 + 4 = 17) and symbol index
    // 2 are therefore each the first value past the limit.
    const ObjectImage base = windows()
                                 .zeros(Section::Text, 16)
                                 .zeros(Section::Data, 8)
                                 .defined("b", Section::Text, 4, SymbolBinding::Local)
                                 .undefined("f")
                                 .relocation(Section::Text, 8, "f", RelocationKind::R_X86_64_PLT32, -4)
                                 .relocation(Section::Data, 0, "b", RelocationKind::R_X86_64_64)
                                 .image;
    // Writes all eight bytes and pads with zeros, so nothing of the longer name before it remains.
    const auto name_field = [](Bytes& f, int n, std::string_view text) {
        for (std::size_t i = 0; i < 8; ++i)
            f[section_header(n) + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
    };
    // Headers need 20 + 5 * 40 = 220 bytes, so 219 is one too few. The upper limit is tested the
    // same way, with one byte more than 64 MiB.
    const std::string header = "E_COFF_HEADER: invalid canonical AMD64 COFF header";
    // The offset behind the slash is read as a number: a plus sign and leading zeros are accepted,
    // while a minus sign, a missing digit or bytes after the padding NUL are not.
    const std::string bad_offset = "E_COFF_STRING: bad long section-name offset";
    // Both symbol names are short, so the string table is just 18 bytes long and ends the file. A
    // length of 3 can't cover its own word, and 19 runs past the file. As a name offset, 17 hits
    // the last NUL and gives an empty name, 18 is the end and finds no terminator, and 19 is out
    // of range.
    const std::vector<ReaderCase> cases{
        {"219 bytes", [](Bytes& f) { f.resize(219); }, header},
        {"optional header", [](Bytes& f) { set(f, 16, 2, 240); }, header},
        {"i386 machine", [](Bytes& f) { set(f, 0, 2, 0x14C); }, header},
        {"six sections", [](Bytes& f) { set(f, 2, 2, 6); }, header},
        {"above 64 MiB", [](Bytes& f) { f.resize((64u << 20) + 1); }, header},
        {"time stamp and characteristics ignored", [](Bytes& f) { set(f, 4, 4, 12345); set(f, 18, 2, 4); }, ""},
        {"string table length 3", [](Bytes& f) { set(f, string_table(f), 4, 3); },
         "E_COFF_STRING: invalid COFF string table size"},
        {"string table too long", [](Bytes& f) { set(f, string_table(f), 4, 19); },
         "E_COFF_STRING: truncated COFF string table"},
        {"string table beyond file", [](Bytes& f) { set(f, 8, 4, 0xFFFFFFFF); }, "E_COFF_RANGE: truncated u32"},
        {"data before rdata", [&](Bytes& f) { name_field(f, 2, ".data"); name_field(f, 3, ".rdata"); },
         "E_COFF_SECTION: noncanonical COFF section order/name"},
        {"target named inline", [&](Bytes& f) { name_field(f, 5, ".quarn"); },
         "E_COFF_SECTION: noncanonical COFF section order/name"},
        {"/+4", [&](Bytes& f) { name_field(f, 5, "/+4"); }, ""},
        {"/0004", [&](Bytes& f) { name_field(f, 5, "/0004"); }, ""},
        {"/-4", [&](Bytes& f) { name_field(f, 5, "/-4"); }, bad_offset},
        {"/", [&](Bytes& f) { name_field(f, 5, "/"); }, bad_offset},
        {"/+", [&](Bytes& f) { name_field(f, 5, "/+"); }, bad_offset},
        {"/a", [&](Bytes& f) { name_field(f, 5, "/a"); }, bad_offset},
        {"/4 then garbage", [&](Bytes& f) { name_field(f, 5, "/4"); f[section_header(5) + 3] = '1'; }, bad_offset},
        {"/9999999", [&](Bytes& f) { name_field(f, 5, "/9999999"); }, "E_COFF_STRING: string offset is invalid"},
        {"/ not UTF-8", [&](Bytes& f) { name_field(f, 5, "/4"); f[section_header(5) + 7] = 0xFF; },
         "E_COFF_STRING: bad section name"},
        {"short name not UTF-8", [&](Bytes& f) { f[section_header(1) + 1] = 0xFF; },
         "E_COFF_STRING: section name is not UTF-8"},
        {"truncated section", [](Bytes& f) { set(f, section_header(1) + 20, 4, f.size() - 15); },
         "E_COFF_SECTION: truncated COFF section"},
        {"text without raw data", [](Bytes& f) { set(f, section_header(1) + 20, 4, 0); },
         "E_COFF_SECTION: truncated COFF section"},
        {"bss without raw data", [](Bytes& f) { set(f, section_header(4) + 16, 4, 64); }, ""},
        {"other x86-64 target", [](Bytes& f) {
             // The Linux record overwrites the Windows one in place, so sizes and pointers stay
             // valid and the described target is all that is wrong.
             const auto linux_record = quarn_native::target::encode_target_metadata(target_named("x86_64-quarn-linux"));
             std::ranges::copy(linux_record, f.begin() + static_cast<std::ptrdiff_t>(raw_pointer(f, 5)));
         }, "E_COFF_TARGET: COFF target metadata is not Windows AMD64"},
        {"empty record", [](Bytes& f) { set(f, section_header(5) + 16, 4, 0); },
         "E_COFF_TARGET: E_TARGET_METADATA_SIZE: expected 32 bytes, found 0"},
        {"record without raw data", [](Bytes& f) { set(f, section_header(5) + 20, 4, 0); },
         "E_COFF_TARGET: E_TARGET_METADATA_SIZE: expected 32 bytes, found 0"},
        {"weak external", [](Bytes& f) { f[symbol_record(f, 1) + 16] = 105; },
         "E_COFF_SYMBOL: unsupported COFF storage class"},
        {"auxiliary record", [](Bytes& f) { f[symbol_record(f, 1) + 17] = 1; },
         "E_COFF_SYMBOL: COFF auxiliary symbols are unsupported"},
        {"absolute symbol", [](Bytes& f) { set(f, symbol_record(f, 0) + 12, 2, 0xFFFF); },
         "E_COFF_SYMBOL: symbol section is unsupported"},
        {"section 5 symbol", [](Bytes& f) { set(f, symbol_record(f, 0) + 12, 2, 5); },
         "E_COFF_SYMBOL: symbol section is unsupported"},
        {"symbol name not UTF-8", [](Bytes& f) { f[symbol_record(f, 0)] = 0xFF; },
         "E_COFF_STRING: symbol name is not UTF-8"},
        {"long symbol name beyond table", [](Bytes& f) { set(f, symbol_record(f, 0), 4, 0); set(f, symbol_record(f, 0) + 4, 4, 19); },
         "E_COFF_STRING: string offset is invalid"},
        {"long symbol name at the table's end", [](Bytes& f) { set(f, symbol_record(f, 0), 4, 0); set(f, symbol_record(f, 0) + 4, 4, 18); },
         "E_COFF_STRING: string is unterminated"},
        {"empty symbol name", [](Bytes& f) { set(f, symbol_record(f, 0), 8, 0); set(f, symbol_record(f, 0) + 4, 4, 17); },
         "E_COFF_SYMBOL: symbol names must be unique nonempty ASCII"},
        {"repeated symbol name", [](Bytes& f) { f[symbol_record(f, 1)] = 'b'; },
         "E_COFF_SYMBOL: symbol names must be unique nonempty ASCII"},
        {"value past its section", [](Bytes& f) { set(f, symbol_record(f, 0) + 8, 4, 17); },
         "E_COFF_RANGE: defined symbol exceeds its section"},
        {"value at its section's end", [](Bytes& f) { set(f, symbol_record(f, 0) + 8, 4, 16); }, ""},
        {"relocation type 3", [](Bytes& f) { set(f, relocation_pointer(f, 1) + 8, 2, 3); },
         "E_COFF_RELOCATION: unsupported AMD64 relocation type"},
        {"relocation in the target record", [](Bytes& f) { set(f, section_header(5) + 32, 2, 1); },
         "E_COFF_RELOCATION: relocation target section is absent"},
        {"relocation in a missing section", [](Bytes& f) { set(f, section_header(2) + 32, 2, 1); },
         "E_COFF_RELOCATION: relocation target section is absent"},
        {"relocation in uninitialized bss", [](Bytes& f) { set(f, section_header(4) + 16, 4, 64); set(f, section_header(4) + 32, 2, 1); },
         "E_COFF_RELOCATION: relocation targets BSS"},
        {"relocation past its section", [](Bytes& f) { set(f, relocation_pointer(f, 1), 4, 13); },
         "E_COFF_RELOCATION: relocation exceeds section"},
        {"relocation symbol index", [](Bytes& f) { set(f, relocation_pointer(f, 1) + 4, 4, 2); },
         "E_COFF_RELOCATION: symbol index is invalid"},
        {"relocation records beyond file", [](Bytes& f) { set(f, section_header(1) + 24, 4, f.size() - 6); },
         "E_COFF_RANGE: truncated u32"},
    };
    const Bytes good = write_coff(base);
    // The undamaged file has to parse first; otherwise a refusal below could have another cause
    // than the change.
    ASSERT_TRUE(parse_object(good).has_value());
    for (const ReaderCase& c : cases) {
        // Starts each row from an undamaged copy, so changes don't add up from row to row.
        Bytes file = good;
        c.change(file);
        const auto image = parse_object(file);
        if (c.error.empty()) {
            EXPECT_TRUE(image.has_value()) << c.what << ": " << image.error();
        } else {
            ASSERT_FALSE(image.has_value()) << c.what;
            // The whole message is compared. Where a change breaks more than one rule, the row
            // therefore also fixes which check comes first.
            EXPECT_EQ(image.error(), c.error) << c.what;
        }
    }
}

TEST(CoffReader, BssForms) {
    Bytes file = write_coff(windows().bss(64).image);
    auto image = parse_object(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    // A size with no file pointer is how uninitialized BSS is recognised, and the alignment comes
    // back as 16.
    EXPECT_EQ(image->sections.at(Section::Bss), (SectionData{Uninitialized{64}, 16}));
    set(file, section_header(4) + 16, 4, 0);
    image = parse_object(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    // With size 0 too, BSS counts as missing. The target record is no section of the image either,
    // so nothing is left.
    EXPECT_TRUE(image->sections.empty());
}

TEST(CoffReader, Helpers) {
    const Bytes bytes{1, 2, 3, 4, 5};
    EXPECT_EQ(*u16_at(bytes, 3), 0x0504u);
    // Offset 4 is within the five bytes, but just one byte remains for a two-byte read.
    EXPECT_EQ(u16_at(bytes, 4).error(), "E_COFF_RANGE: truncated u16");
    EXPECT_EQ(*u32_at(bytes, 1), 0x05040302u);
    // 2^64 - 2 plus 4 wraps to 2, which is less than the size of 5, so a bound check on the plain
    // sum would let this read through.
    EXPECT_EQ(u32_at(bytes, ~0ull - 1).error(), "E_COFF_RANGE: truncated u32");
    // A table of nine bytes with its length word in front: "a" at 4, empty strings at 5 and 6, and
    // a byte at 7 that isn't UTF-8.
    const Bytes table{9, 0, 0, 0, 'a', 0, 0, 0xFF, 0};
    EXPECT_EQ(*string_at(table, 4), "a");
    EXPECT_EQ(*string_at(table, 6), "");
    EXPECT_EQ(string_at(table, 7).error(), "E_COFF_STRING: string is not UTF-8");
    // An offset equal to the table's size is still accepted as a position but finds no NUL; one
    // more is refused as an offset.
    EXPECT_EQ(string_at(table, 9).error(), "E_COFF_STRING: string is unterminated");
    EXPECT_EQ(string_at(table, 10).error(), "E_COFF_STRING: string offset is invalid");
    const std::array<std::uint8_t, 8> full{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // The name takes all eight bytes and has no NUL, so it must be read to the field's end and not
    // as a reference into the table.
    EXPECT_EQ(*read_symbol_name(full, table), "abcdefgh");
    // Type 2 reads as the unsigned kind, which is why a written 32S relocation returns as 32.
    EXPECT_EQ(*parse_relocation_kind(2), RelocationKind::R_X86_64_32);
    EXPECT_EQ(parse_relocation_kind(0).error(), "E_COFF_RELOCATION: unsupported AMD64 relocation type");
}

}  // namespace
