// The archive writer's one byte form and the reader's strict walk.
#include <gtest/gtest.h>

#include <algorithm>

#include "archive_support.hpp"
#include "quarn_object/elf32/reader.hpp"

namespace {

using namespace archive_test;
using namespace quarn_native::archive;
using quarn_native::diagnostics::DiagnosticCategory;

// Gives the message of a failed write, or "<written>" on success, so that an unexpected success
// shows up as a plain text mismatch. Each failure must also be an InvalidObject without span or
// path, which callers therefore need not check.
std::string write_error(const std::vector<ArchiveMember>& members) {
    auto written = write_archive(members);
    if (written) return "<written>";
    EXPECT_EQ(written.error().category, DiagnosticCategory::InvalidObject);
    EXPECT_FALSE(written.error().span.has_value());
    EXPECT_FALSE(written.error().path.has_value());
    return written.error().message;
}

// The counterpart for reading, with "<read>" for success. Tests also compare against that marker
// when an odd but acceptable archive has to pass.
std::string read_error(const Bytes& bytes) {
    auto read = parse_archive(bytes);
    if (read) return "<read>";
    EXPECT_EQ(read.error().category, DiagnosticCategory::InvalidObject);
    return read.error().message;
}

// Spells out the whole layout: 8 bytes of magic, a 60-byte header, the 4-byte index, then the
// member's header at 72 and its data at 132. The index member is written even when there are no
// symbols.
TEST(ArchiveWriter, OneMemberWithoutSymbolsHasAFourByteIndexAndItsHeaderAt72) {
    const Bytes object = i686_object({});
    auto written = write_archive(std::vector<ArchiveMember>{{"m0000.o", object}});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    const Bytes& a = *written;
    EXPECT_EQ(text_at(a, 0, 8), "!<arch>\n");
    EXPECT_EQ(text_at(a, 8, 60), std::string("/               0           0     0     100644  4         `\n"));
    // The index holds just its symbol count, a four-byte zero.
    EXPECT_EQ(Bytes(a.begin() + 68, a.begin() + 72), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(text_at(a, 72, 16), "m0000.o/        ");
    EXPECT_EQ(text_at(a, 88, 12), "0           ");
    EXPECT_EQ(text_at(a, 100, 6), "0     ");
    EXPECT_EQ(text_at(a, 106, 6), "0     ");
    EXPECT_EQ(text_at(a, 112, 8), "100644  ");
    std::string size = std::to_string(object.size());
    // Numbers are left-aligned and filled with blanks to the field's ten characters.
    size.resize(10, ' ');
    EXPECT_EQ(text_at(a, 120, 10), size);
    EXPECT_EQ(text_at(a, 130, 2), "`\n");
    EXPECT_EQ(Bytes(a.begin() + 132, a.begin() + 132 + static_cast<std::ptrdiff_t>(object.size())), object);
    // The data starts at an even offset, so one more byte follows exactly when the object's size
    // is odd.
    EXPECT_EQ(a.size(), 132 + object.size() + object.size() % 2);
}

// The size is 4 for the count, 2 * 4 for the offsets and 2 * 2 for the names with their
// terminators, 16 in all. That puts the member header at 8 + 60 + 16 = 84, the value both offsets
// hold.
TEST(ArchiveWriter, TwoOneCharacterGlobalsGiveAnIndexOfSixteenBytes) {
    auto written = write_archive(std::vector<ArchiveMember>{{"m.o", i686_object({"b", "a"})}});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    const Bytes& a = *written;
    EXPECT_EQ(text_at(a, 56, 10), "16        ");
    // Numbers in the index are stored high byte first. The object defines "b" before "a", yet the
    // names come out sorted.
    EXPECT_EQ(Bytes(a.begin() + 68, a.begin() + 84),
              (Bytes{0, 0, 0, 2, 0, 0, 0, 84, 0, 0, 0, 84, 'a', 0, 'b', 0}));
    EXPECT_EQ(text_at(a, 84, 4), "m.o/");
}

// Two orders of the same members must give identical bytes, so a build does not depend on how its
// objects were listed. Parsing then returns them as a.o, m.o, x.o.
TEST(ArchiveWriter, InputOrderDoesNotChangeTheBytesAndTheReaderSortsByName) {
    const ArchiveMember x{"x.o", i686_object({"xf"})};
    const ArchiveMember a{"a.o", i686_object({"af", "zz"})};
    const ArchiveMember m{"m.o", i686_object({})};
    auto first = write_archive(std::vector<ArchiveMember>{x, a, m});
    auto second = write_archive(std::vector<ArchiveMember>{m, x, a});
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, *second);
    auto read = parse_archive(*first);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, (std::vector<ArchiveMember>{a, m, x}));
    // The index lists the names in order, each at its member's header.
    const Bytes& bytes = *first;
    // The explicit length is needed because the text begins with a zero byte, where a plain
    // literal would end.
    EXPECT_EQ(text_at(bytes, 68, 4), std::string("\0\0\0\3", 4));
    // Three symbols put the names after a count and three offsets, 16 bytes into the index. They
    // are sorted across members: xf from x.o stands between af and zz, which both come from a.o.
    const std::string names = text_at(bytes, 68 + 16, 10);
    EXPECT_EQ(names, std::string("af\0xf\0zz\0", 9) + "\n");  // 25 bytes of index, one padding byte
}

// A symbol beginning with __quarn_ is left out of the index, while the ordinary one beside it is
// kept. A global defined by two members is an error, and its name is escaped in the message so
// that control characters do not reach a terminal.
TEST(ArchiveWriter, QuarnNamesAreNeverIndexedAndADuplicateGlobalIsRefused) {
    auto written = write_archive(std::vector<ArchiveMember>{{"m.o", i686_object({"__quarn_entry", "f"})}});
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(Bytes(written->begin() + 68, written->begin() + 78), (Bytes{0, 0, 0, 1, 0, 0, 0, 80, 'f', 0}));
    EXPECT_EQ(write_error({{"a.o", i686_object({"f"})}, {"b.o", i686_object({"f", "g"})}}),
              "duplicate global archive symbol 'f'");
    EXPECT_EQ(write_error({{"a.o", x86_64_object({"f", "\x1b[2J"})}, {"b.o", x86_64_object({"\x1b[2J"})}}),
              "duplicate global archive symbol '\\x1b[2J'");
}

TEST(ArchiveWriter, MembersMustShareOneTarget) {
    EXPECT_EQ(write_error({{"a.o", i686_object({"f"})}, {"b.o", x86_64_object({"g"})}}),
              "archive members have mixed object targets");
    // Both members are x86-64 ELF objects here, so the class and machine agree. The differing
    // triples alone must be enough to refuse the mix.
    EXPECT_EQ(write_error({{"a.o", x86_64_object({"f"}, "x86_64-quarn-linux")},
                           {"b.o", x86_64_object({"g"}, "x86_64-quarn-none")}}),
              "archive members have mixed object targets");
    auto same = write_archive(std::vector<ArchiveMember>{{"a.o", x86_64_object({"f"}, "x86_64-quarn-none")},
                                                         {"b.o", x86_64_object({"g"}, "x86_64-quarn-none")}});
    EXPECT_TRUE(same.has_value());
    // A COFF member for Windows is read by the COFF reader.
    object64_test::ImageBuilder coff("x86_64-quarn-windows");
    coff.bytes(quarn_native::object64::Section::Text, {0xC3}).defined("w", quarn_native::object64::Section::Text, 0);
    auto windows = write_archive(std::vector<ArchiveMember>{{"w.obj", object64_test::write_coff(coff.image)}});
    ASSERT_TRUE(windows.has_value()) << windows.error().message;
    // With one symbol the names start at 68 + 4 + 4 = 76, so finding "w" there shows that the COFF
    // member's global reached the index.
    EXPECT_EQ(text_at(*windows, 76, 2), std::string("w\0", 2));
}

// The 16-character name is refused because the header's name field has 16 places and the closing
// slash needs one. Blanks, both kinds of slash and the empty name are refused too. The two ELF
// stubs lack a usable class at byte 4: one ends before it, the other holds 3.
TEST(ArchiveWriter, RefusesBadListsNamesAndMembers) {
    const Bytes object = i686_object({});
    const struct {
        std::vector<ArchiveMember> members;
        std::string message;
    } cases[] = {
        {{}, "static archive cannot be empty"},
        {{{"a.o", object}, {"a.o", object}}, "duplicate archive member 'a.o'"},
        {{{"sixteen_chars.oo", object}}, "invalid archive member name 'sixteen_chars.oo'"},
        {{{"a b.o", object}}, "invalid archive member name 'a b.o'"},
        {{{"a/b.o", object}}, "invalid archive member name 'a/b.o'"},
        {{{"a\\b.o", object}}, "invalid archive member name 'a\\b.o'"},
        {{{"", object}}, "invalid archive member name ''"},
        {{{"\x1b o", object}}, "invalid archive member name '\\x1b o'"},
        {{{"e.o", Bytes{0x7F, 'E', 'L', 'F'}}}, "archive member has unsupported ELF class"},
        {{{"e.o", Bytes{0x7F, 'E', 'L', 'F', 3}}}, "archive member has unsupported ELF class"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_error(c.members), c.message);
    // Every entry has the same name and no bytes, so duplicate and format errors apply as well.
    // Expecting the count message shows that the bound is checked before either.
    std::vector<ArchiveMember> many(65536, ArchiveMember{"x", {}});
    EXPECT_EQ(write_error(many), "static archive member count exceeds bound");
    // Member readers' errors: the x86-64 and COFF texts become the message.
    Bytes bad64 = x86_64_object({"f"});
    // Byte 5 of an ELF header gives the data encoding. The magic and class stay intact, so the
    // member still goes to the 64-bit reader, which then refuses it.
    bad64[5] = 2;  // big-endian
    EXPECT_TRUE(write_error({{"b.o", bad64}}).starts_with("E_OBJECT64_"));
    // Bytes without the ELF magic go to the COFF reader, as the prefix of the message shows.
    EXPECT_TRUE(write_error({{"c.o", Bytes{1, 2}}}).starts_with("E_COFF_"));
    // The i686 reader's own diagnostic passes through unchanged.
    Bytes bad32 = i686_object({"f"});
    // Sixty bytes still hold the complete 52-byte ELF32 header, so the failure comes from what the
    // header refers to.
    bad32.resize(60);
    auto direct = quarn_native::object::parse_relocatable(bad32);
    ASSERT_FALSE(direct.has_value());
    auto through = write_archive(std::vector<ArchiveMember>{{"i.o", bad32}});
    ASSERT_FALSE(through.has_value());
    // The whole diagnostic is compared, not just its message, so wrapping it or dropping a field
    // on the way would fail.
    EXPECT_EQ(through.error(), direct.error());
}

// Works on a buffer without the archive magic, so offsets count from the header itself. Three data
// bytes take 60 + 3 + 1 = 64, and two take 62 with no padding. The caller supplies the closing
// slash of the name.
TEST(ArchiveWriter, AppendMemberPadsOddDataAndRefusesUnrepresentableHeaders) {
    Bytes out;
    ASSERT_TRUE(append_member(out, "odd.o/", Bytes{1, 2, 3}).has_value());
    ASSERT_EQ(out.size(), 64u);
    // The size field gives the data length without the padding byte: 3, not 4.
    EXPECT_EQ(text_at(out, 48, 10), "3         ");
    EXPECT_EQ(out.back(), 0x0A);
    ASSERT_TRUE(append_member(out, "even.o/", Bytes{1, 2}).has_value());
    EXPECT_EQ(out.size(), 64u + 62u);
    // Seventeen characters do not fit the 16-place name field. The next name is short enough but
    // not ASCII, and gets the same message.
    EXPECT_EQ(append_member(out, "seventeen_chars.o", {}).error().message, "archive header field is not representable");
    EXPECT_EQ(append_member(out, "\xC3\xA9/", {}).error().message, "archive header field is not representable");
}

TEST(ArchiveReader, ReadsPaddingAndRefusesMissingOrOtherPaddingBytes) {
    const Bytes odd = raw_archive({{"/", {0, 0, 0, 0}}, {"odd.o/", {1, 2, 3}}});
    auto read = parse_archive(odd);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, (std::vector<ArchiveMember>{{"odd.o", {1, 2, 3}}}));
    // All three data bytes are still there and only the padding is gone, so this is a padding
    // error and not a truncated member.
    Bytes missing = odd;
    missing.pop_back();
    EXPECT_EQ(read_error(missing), "archive member padding is not canonical");
    Bytes other = odd;
    other.back() = 0;
    EXPECT_EQ(read_error(other), "archive member padding is not canonical");
}

// The reader removes the field's filling blanks and then one closing slash, and checks what
// remains. "ab /" therefore leaves a name ending in a blank, and "//" leaves a slash. A name that
// fills all 16 places has no room for its slash and is not canonical.
TEST(ArchiveReader, MemberNameRules) {
    const struct {
        std::string header_name;
        std::string message;
    } cases[] = {
        {"ab /", "invalid archive member name 'ab '"},
        {"sixteen_chars_no", "archive member name is not canonical"},
        {"m.o", "archive member name is not canonical"},
        {"//", "invalid archive member name '/'"},
        {"\x1b x/", "invalid archive member name '\\x1b x'"},
        {"\x7f\x0b/", "<read>"},  // DEL and vertical tab are admitted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(raw_archive({{c.header_name, {1, 2}}})), c.message) << c.header_name;
    }
    EXPECT_EQ(read_error(raw_archive({{"a.o/", {}}, {"a.o/", {}}})), "duplicate archive member 'a.o'");
}

TEST(ArchiveReader, ToleratesBlanksSignsLeadingZerosAndAnyOtherFieldText) {
    Bytes archive = raw_archive({{"m.o/", {9, 8, 7, 6}}});
    const std::string header = "  m.o/          xxxxxxxxxxxxowner?group?mode!!!  +4      `\n";
    // Guards the hand-counted literal: a wrong length would shift the fields or run into the
    // member's data.
    ASSERT_EQ(header.size(), 60u);
    std::copy(header.begin(), header.end(), archive.begin() + 8);
    auto read = parse_archive(archive);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, (std::vector<ArchiveMember>{{"m.o", {9, 8, 7, 6}}}));
    const std::string zeros = "004       ";
    // The size field is at 8 + 48 = 56. Leading zeros do not make the number octal or invalid.
    std::copy(zeros.begin(), zeros.end(), archive.begin() + 56);
    EXPECT_TRUE(parse_archive(archive).has_value());

    // A sign needs a digit after it, a minus is refused, and blanks may surround the digits but
    // not split them. The last value is well formed but claims more data than the archive holds.
    const struct {
        std::string size_field;
        std::string message;
    } sizes[] = {
        {"          ", "archive member size is not canonical decimal"},
        {"+         ", "archive member size is not canonical decimal"},
        {"-4        ", "archive member size is not canonical decimal"},
        {"4 0       ", "archive member size is not canonical decimal"},
        {"\xB4        ", "archive member size is not ASCII"},
        {"99        ", "truncated archive member"},
    };
    for (const auto& c : sizes) {
        Bytes changed = archive;
        std::copy(c.size_field.begin(), c.size_field.end(), changed.begin() + 56);
        EXPECT_EQ(read_error(changed), c.message) << c.size_field;
    }
}

TEST(ArchiveReader, LayoutErrors) {
    const Bytes good = raw_archive({{"/", {0, 0, 0, 0}}, {"m.o/", {1, 2}}});
    ASSERT_TRUE(parse_archive(good).has_value());
    Bytes no_magic = good;
    no_magic[1] = '?';
    Bytes bad_trailer = good;
    // The trailer takes the last two bytes of the header, at 8 + 58 = 66.
    bad_trailer[66] = '\'';
    Bytes non_ascii_name = good;
    non_ascii_name[8 + 3] = 0xC3;
    const struct {
        Bytes bytes;
        std::string message;
    } cases[] = {
        {Bytes(good.begin(), good.begin() + 7), "invalid or oversized static archive"},
        {no_magic, "invalid or oversized static archive"},
        {Bytes(good.begin(), good.begin() + 8), "static archive contains no object members"},
        {Bytes(good.begin(), good.begin() + 30), "truncated archive member header"},
        {bad_trailer, "invalid archive member trailer"},
        {non_ascii_name, "archive member name is not ASCII"},
        {Bytes(good.begin(), good.end() - 1), "truncated archive member"},
        {raw_archive({{"/", {0, 0, 0, 0}}}), "static archive contains no object members"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.message);
}

TEST(ArchiveReader, SymbolIndexRules) {
    // One member at 8 + 60 + index size.
    const auto with_index = [](Bytes index) {
        return raw_archive({{"/", index}, {"m.o/", {1, 2}}});
    };
    const auto offset = [](std::uint32_t v) {
        return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
    // Writes the count, the offsets and then the names exactly as given. Terminators are up to the
    // caller, which lets a case leave one out or add bytes after the last name.
    const auto index = [&offset](std::vector<std::uint32_t> offsets, std::string names) {
        Bytes out = offset(static_cast<std::uint32_t>(offsets.size()));
        for (const auto o : offsets) {
            const Bytes b = offset(o);
            out.insert(out.end(), b.begin(), b.end());
        }
        out.insert(out.end(), names.begin(), names.end());
        return out;
    };
    // Index of 14 bytes: the member header sits at 8 + 60 + 14 = 82.
    EXPECT_EQ(read_error(with_index(index({82, 82}, std::string("f\0g\0", 4)))), "<read>");
    // Padding zeros inside the size (as GNU ar and llvm-ar write it) are accepted.
    EXPECT_EQ(read_error(with_index(index({84, 84}, std::string("f\0g\0\0\0", 6)))), "<read>");
    EXPECT_EQ(read_error(with_index(Bytes{0, 0, 0, 0, 0, 0, 0, 0})), "<read>");
    EXPECT_EQ(read_error(with_index(index({82, 82}, std::string("f\0f\0", 4)))), "<read>");  // duplicates
    // Each entry breaks one rule. Zeros after the last name pass as padding, but any other byte
    // there is an error, even when the count is zero. Offset 8 is refused because the index's own
    // header is there, and an index is not an object member.
    const struct {
        Bytes index;
        std::string message;
    } cases[] = {
        {Bytes{0, 0, 0}, "truncated archive symbol count"},
        {Bytes{0, 0, 0, 2, 0, 0, 0, 80}, "truncated archive symbol offsets"},
        {index({81}, "f"), "unterminated archive symbol name"},
        {index({82}, std::string("\xC3\0", 2)), "archive symbol name is not UTF-8"},
        {index({82}, std::string("\0\0", 2)), "archive symbol name cannot be empty"},
        {index({82}, std::string("f\0x", 3)), "archive symbol table has trailing bytes"},
        {Bytes{0, 0, 0, 0, 0, 1}, "archive symbol table has trailing bytes"},
        {index({8}, std::string("f\0", 2)), "archive symbol table references a non-member offset"},
        {index({90}, std::string("f\0", 2)), "archive symbol table references a non-member offset"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(with_index(c.index)), c.message);
    // An index anywhere, twice, or absent.
    const Bytes second_index = index({8}, std::string("g\0", 2));
    EXPECT_EQ(read_error(raw_archive({{"m.o/", {1, 2}}, {"/", second_index}, {"/", second_index}})), "<read>");
    EXPECT_EQ(read_error(raw_archive({{"m.o/", {1, 2}}})), "<read>");
}

TEST(ArchiveReader, SizeBoundIsSixtyFourMebibytesInclusive) {
    // The 68 bytes are the magic and one header, which brings the archive to exactly the bound.
    // The data length is even, so no padding is added.
    Bytes archive = raw_archive({{"big/", Bytes(kMaxArchiveBytes - 68, 0)}});
    ASSERT_EQ(archive.size(), kMaxArchiveBytes);
    auto read = parse_archive(archive);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->at(0).bytes.size(), kMaxArchiveBytes - 68);
    // Releases the parsed members before the second large parse. One byte more then gives the size
    // error, not the truncated header that the stray byte would otherwise be.
    read->clear();
    archive.push_back(0x0A);
    EXPECT_EQ(read_error(archive), "invalid or oversized static archive");
}

// Calls the reader's steps directly. The scan skips the index, keeps file order and leaves the
// slash on the names, so the sorting seen in parse_archive comes later. The second header follows
// 60 + 1 + 1 = 62 bytes after the first.
TEST(ArchiveSteps, ScanAndFieldsAndDecimal) {
    const Bytes archive = raw_archive({{"/", {0, 0, 0, 0}}, {"b.o/", {1}}, {"a.o/", {1, 2}}});
    auto scanned = scan_member_offsets(archive);
    ASSERT_TRUE(scanned.has_value());
    ASSERT_EQ(scanned->size(), 2u);
    EXPECT_EQ(scanned->at(0).offset, 72u);
    EXPECT_EQ(scanned->at(0).name, "b.o/");
    EXPECT_EQ(scanned->at(1).offset, 72u + 62u);
    // Tab, vertical tab and carriage return count as blanks around a field. Trimming alone leaves
    // "+0012", and the decimal step then reads that as 12.
    const std::string field = " \t+0012\x0b\r";
    EXPECT_EQ(*parse_decimal(std::span(reinterpret_cast<const std::uint8_t*>(field.data()), field.size())), 12u);
    EXPECT_EQ(*ascii_field(std::span(reinterpret_cast<const std::uint8_t*>(field.data()), field.size()), "x"),
              "+0012");
    EXPECT_TRUE(validate_name("\x01\x0b\x7f").has_value());
    // The length of 3 keeps the embedded zero byte in the string. Without it the name would be
    // just "a", and the refusal of zero bytes would go untested.
    EXPECT_FALSE(validate_name(std::string("a\0b", 3)).has_value());
}

}  // namespace
