/*
 * Assembles small QRNASM64 sources and compares the machine code, symbols, relocations and error
 * texts with exact expected values. Successful results are parsed back with the object reader, and
 * one example is also written to disk and read by binutils, so the format is checked by tools
 * outside this code base. Failures are compared as whole messages in most tests, since the line
 * number and the choice of which error comes first are part of what is promised. The last tests
 * press on the size bounds and on random mixtures of valid and broken fragments.
 */
#include "qrnasm/assembler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../quarn_codegen/disassembly.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace {

using namespace quarn_native;
using Bytes = std::vector<std::uint8_t>;

// The one target the assembler accepts; the result is dereferenced unchecked, so this name has to
// parse.
target::TargetSpec none() { return *target::parse_target("x86_64-quarn-none"); }

// Fixes the target so that the tests vary only the source. The value is the bytes of a relocatable
// object, the error a finished message.
std::expected<Bytes, std::string> assemble(std::string_view source) {
    return qrnasm64::assemble(source, none());
}

// The .text bytes of an assembled source (the source must assemble).
Bytes text_of(std::string_view source) {
    auto object = assemble(source);
    // Throwing ends the calling test with the assembler's message, which lets this helper return
    // plain bytes for use inside an expectation.
    if (!object) throw std::runtime_error(object.error());
    auto image = object64::parse_relocatable(*object);
    if (!image) throw std::runtime_error(image.error());
    auto it = image->sections.find(object64::Section::Text);
    // An object without a text section counts as empty code, not as a failure.
    if (it == image->sections.end()) return {};
    return std::get<object64::FileBytes>(it->second.payload).bytes;
}

std::string assemble_error(std::string_view source) {
    auto object = assemble(source);
    // The placeholder matches no expected message, so a source that assembles by mistake shows up
    // as an ordinary mismatch.
    return object ? std::string("<assembled>") : object.error();
}

// Offsets in the result: cli at 0, call at 1 to 5, hlt at 6, where halt stands, and jmp at 7 to
// 11.
constexpr std::string_view kWorkedExample =
    "global start\nextern kmain\nstart:\ncli\ncall kmain ; enter\nhalt:\nhlt\njmp halt\n";

TEST(Qrnasm64Assembler, WorkedExampleGivesCodeSymbolsAndRelocation) {
    // The call's four bytes stay zero for the linker to fill. The jump is resolved here: its
    // displacement counts from the next instruction, so 6 - 12 = -6, stored as FA FF FF FF.
    EXPECT_EQ(text_of(kWorkedExample),
              (Bytes{0xFA, 0xE8, 0, 0, 0, 0, 0xF4, 0xE9, 0xFA, 0xFF, 0xFF, 0xFF}));
    auto object = assemble(kWorkedExample);
    ASSERT_TRUE(object) << object.error();
    auto image = object64::parse_relocatable(*object);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->relocations.size(), 1u);
    // The field to patch is at 2, one byte after the call opcode. The addend is -4 because the
    // processor counts from the end of that four-byte field while the relocation counts from its
    // start.
    EXPECT_EQ(image->relocations[0],
              (object64::Relocation{"kmain", 2, -4, object64::RelocationKind::R_X86_64_PC32,
                                    object64::Section::Text}));
    EXPECT_EQ(image->sections.at(object64::Section::Text).alignment, 16u);
    EXPECT_FALSE(image->entry.has_value());
    // Deterministic: the same source gives the same bytes.
    EXPECT_EQ(*object, *assemble(kWorkedExample));
}

TEST(Qrnasm64Assembler, WorkedExampleIsReadByBinutils) {
    auto object = assemble(kWorkedExample);
    ASSERT_TRUE(object) << object.error();
    const auto dir = quarn_codegen_test::scratch_directory("qrnasm_worked");
    const auto path = (dir / "k.o").string();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a tool opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(object->data()), static_cast<std::streamsize>(object->size()));

    auto symbols = quarn_codegen_test::run_tool("readelf", "binutils", {"-sW", path});
    ASSERT_TRUE(symbols) << symbols.error();
    // A label without a global declaration is still in the symbol table, but as a local symbol;
    // start is global and kmain is undefined.
    EXPECT_NE(symbols->out.find("0000000000000006     0 FUNC    LOCAL  DEFAULT    1 halt"), std::string::npos) << symbols->out;
    EXPECT_NE(symbols->out.find("0000000000000000     0 FUNC    GLOBAL DEFAULT    1 start"), std::string::npos) << symbols->out;
    EXPECT_NE(symbols->out.find("FUNC    GLOBAL DEFAULT  UND kmain"), std::string::npos) << symbols->out;

    auto relocs = quarn_codegen_test::run_tool("readelf", "binutils", {"-rW", path});
    ASSERT_TRUE(relocs) << relocs.error();
    EXPECT_NE(relocs->out.find("0000000000000002"), std::string::npos) << relocs->out;
    EXPECT_NE(relocs->out.find("R_X86_64_PC32"), std::string::npos) << relocs->out;
    EXPECT_NE(relocs->out.find("kmain - 4"), std::string::npos) << relocs->out;

    auto disassembly = quarn_codegen_test::run_tool("objdump", "binutils", {"-d", path});
    ASSERT_TRUE(disassembly) << disassembly.error();
    // Only the call's mnemonic is checked, since its target is not known before linking. The jump
    // must decode back to offset 6, which confirms the displacement of -6.
    for (const char* want : {"\tcli", "\tcall ", "\thlt", "\tjmp    6 <halt>"}) {
        EXPECT_NE(disassembly->out.find(want), std::string::npos) << want << "\n" << disassembly->out;
    }
    std::filesystem::remove_all(dir);
}

TEST(Qrnasm64Assembler, DebugWritesEachByteToPortE9) {
    // BA loads edx with the port number once; each character then takes six bytes, B8 with the
    // value for eax and EE to write al to the port. Two characters give 5 + 2 * 6 = 17 bytes. The
    // semicolon is inside the quotes and so starts no comment.
    EXPECT_EQ(text_of("debug \"A;\""),
              (Bytes{0xBA, 0xE9, 0, 0, 0, 0xB8, 0x41, 0, 0, 0, 0xEE, 0xB8, 0x3B, 0, 0, 0, 0xEE}));
    // An empty string still loads the port and writes nothing.
    EXPECT_EQ(text_of("debug \"\""), (Bytes{0xBA, 0xE9, 0, 0, 0}));
    EXPECT_EQ(text_of("debug    \"x\"   ; comment"),
              (Bytes{0xBA, 0xE9, 0, 0, 0, 0xB8, 'x', 0, 0, 0, 0xEE}));
    // parse_string takes the text with its quotes, and the line number for its errors.
    auto escapes = qrnasm64::parse_string(R"("\"\\\n\r\t")", 1);
    ASSERT_TRUE(escapes) << escapes.error();
    EXPECT_EQ(*escapes, (Bytes{'"', '\\', '\n', '\r', '\t'}));
    // An unescaped quote inside is an ordinary byte.
    EXPECT_EQ(*qrnasm64::parse_string(R"("a"b")", 1), (Bytes{'a', '"', 'b'}));
}

TEST(Qrnasm64Assembler, DebugStringFaults) {
    struct Case {
        std::string source;
        std::string error;
    };
    // In the second case the last quote closes the string, which leaves the backslash with nothing
    // to escape. A raw tab is refused although the escape for it is accepted, and a lone quote
    // cannot both open and close a string.
    const std::vector<Case> cases = {
        {R"(debug "\x")", "E_QRNASM64: line 1: unsupported debug string escape"},
        {R"(debug "ab\")", "E_QRNASM64: line 1: debug string ends with an escape"},
        {"debug \"a\x7f\"", "E_QRNASM64: line 1: debug string must be printable ASCII plus escapes"},
        {"debug \"\xc3\xa9\"", "E_QRNASM64: line 1: debug string must be printable ASCII plus escapes"},
        {"debug \"a\tb\"", "E_QRNASM64: line 1: debug string must be printable ASCII plus escapes"},
        {"\ndebug hello", "E_QRNASM64: line 2: debug requires a quoted ASCII string"},
        {"debug \"", "E_QRNASM64: line 1: debug requires a quoted ASCII string"},
    };
    for (const auto& c : cases) EXPECT_EQ(assemble_error(c.source), c.error) << c.source;
}

TEST(Qrnasm64Assembler, Immediates) {
    // The largest value fits. The encoding is the general 81 F8 form with a full four-byte
    // immediate, used for small values as well.
    EXPECT_EQ(text_of("cmp eax, 0xFFFFFFFF"), (Bytes{0x81, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(text_of("cmp eax,    +7"), (Bytes{0x81, 0xF8, 7, 0, 0, 0}));
    // One plus sign may follow the prefix as well as stand before a decimal number.
    EXPECT_EQ(text_of("cmp eax, 0x+7"), (Bytes{0x81, 0xF8, 7, 0, 0, 0}));
    EXPECT_EQ(text_of("cmp eax, 0X1f"), (Bytes{0x81, 0xF8, 0x1F, 0, 0, 0}));
    EXPECT_EQ(text_of("cmp eax, 4294967295"), (Bytes{0x81, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The first two are the smallest value that does not fit, in both notations. The rest are
    // signs or prefixes without digits, a doubled or negative sign, stray letters, and a number
    // too long for 64 bits as well.
    for (std::string_view bad : {"0x100000000", "4294967296", "-1", "0x", "0x+", "", "+", "++1",
                                 "0x-1", "1a", "0xg", "99999999999999999999999"}) {
        auto value = qrnasm64::parse_u32(bad, 3);
        ASSERT_FALSE(value) << bad;
        EXPECT_EQ(value.error(), "E_QRNASM64: line 3: expected a u32 immediate") << bad;
    }
    EXPECT_EQ(assemble_error("cmp eax, -1"), "E_QRNASM64: line 1: expected a u32 immediate");
}

TEST(Qrnasm64Assembler, RecognitionAndErrorOrder) {
    struct Case {
        std::string source;
        std::string error;
    };
    // Statements are matched by exact text: the comma needs a space after it, a tab does not
    // separate, and upper case is not recognised. A closing colon makes the line a label before
    // its first word is considered, so `call x:` is a bad label name. In the case with two
    // conflicting symbols the message names `a`, although `b` is declared both ways earlier in the
    // source.
    const std::vector<Case> cases = {
        {"cmp eax,5", "E_QRNASM64: line 1: unsupported statement `cmp eax,5`"},
        {"jmp\tx", "E_QRNASM64: line 1: unsupported statement `jmp\\x09x`"},
        {"CLI", "E_QRNASM64: line 1: unsupported statement `CLI`"},
        {"call x:", "E_QRNASM64: line 1: invalid identifier `call x`"},
        {"\n\nglobal", "E_QRNASM64: line 3: unsupported statement `global`"},
        {"global 9x", "E_QRNASM64: line 1: invalid identifier `9x`"},
        {"extern a-b", "E_QRNASM64: line 1: invalid identifier `a-b`"},
        {"call caf\xc3\xa9", "E_QRNASM64: line 1: invalid identifier `caf\xc3\xa9`"},
        {"extern a\nextern a", "E_QRNASM64: line 2: duplicate extern `a`"},
        {"global a\nglobal   a", "E_QRNASM64: line 2: duplicate global `a`"},
        {"a:\na:", "E_QRNASM64: line 2: duplicate label `a`"},
        // A declaration error comes before a statement error on an earlier line.
        {"bogus\nglobal 1", "E_QRNASM64: line 2: invalid identifier `1`"},
        {"bogus\nglobal b\nextern b\nglobal a\nextern a",
         "E_QRNASM64: symbol `a` is both global and extern"},
        // Statement errors, then globals without a label, then unresolved fixups.
        {"jmp nowhere\nglobal g\nbogus", "E_QRNASM64: line 3: unsupported statement `bogus`"},
        {"jmp nowhere\nglobal g", "E_QRNASM64: global `g` has no label"},
        {"ret\njmp nowhere\ncall other", "E_QRNASM64: line 2: unresolved local symbol `nowhere`"},
        // Jumps never become relocations, even to an extern name.
        {"extern f\njne f", "E_QRNASM64: line 2: unresolved local symbol `f`"},
        // Control bytes in echoed statements are made printable.
        {"x\x1b[2J", "E_QRNASM64: line 1: unsupported statement `x\\x1b[2J`"},
    };
    for (const auto& c : cases) EXPECT_EQ(assemble_error(c.source), c.error) << c.source;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Qrnasm64Assembler, EchoedNamesAndStatementsAreCutWhereTheyAreQuoted) {
    // A quoted piece keeps its first 60 bytes, never splitting a character or an escape, so the
    // message stays short and keeps its reason whatever the line holds.
    const std::string name(1000, 'n');
    // The dots come on top of the 60 bytes kept.
    const std::string cut = std::string(60, 'n') + "...";
    struct Case {
        std::string source;
        std::string error;
    };
    // The limit counts the whole quoted piece: "mov " uses 4 bytes and leaves 56 for the name, and
    // the leading 9 leaves 59. The two-byte characters stop at 1 + 29 * 2 = 59 bytes and the
    // escapes at 1 + 14 * 4 = 57, since one more of either would reach 61.
    const std::vector<Case> cases = {
        {"mov " + name, "E_QRNASM64: line 1: unsupported statement `mov " + std::string(56, 'n') + "...`"},
        {"call 9" + name, "E_QRNASM64: line 1: invalid identifier `9" + std::string(59, 'n') + "...`"},
        {"extern " + name + "\nextern " + name, "E_QRNASM64: line 2: duplicate extern `" + cut + "`"},
        {"global " + name + "\nglobal " + name, "E_QRNASM64: line 2: duplicate global `" + cut + "`"},
        {name + ":\n" + name + ":", "E_QRNASM64: line 2: duplicate label `" + cut + "`"},
        {"global " + name + "\nextern " + name, "E_QRNASM64: symbol `" + cut + "` is both global and extern"},
        {"global " + name, "E_QRNASM64: global `" + cut + "` has no label"},
        {"ret\njmp " + name, "E_QRNASM64: line 2: unresolved local symbol `" + cut + "`"},
        // Two-byte characters after one byte: 29 of them fit in the 60 bytes, a 30th would not.
        {"x" + repeat("\xc3\xa9", 100), "E_QRNASM64: line 1: unsupported statement `x" + repeat("\xc3\xa9", 29) + "...`"},
        // Escapes of four bytes each: the cut falls between two of them.
        {"y" + std::string(100, '\x1b'), "E_QRNASM64: line 1: unsupported statement `y" + repeat("\\x1b", 14) + "...`"},
    };
    // The source is shortened in the failure text because these lines run to hundreds of bytes or
    // more.
    for (const auto& c : cases) EXPECT_EQ(assemble_error(c.source), c.error) << c.source.substr(0, 40);
}

TEST(Qrnasm64Assembler, CallsJumpsAndLabels) {
    // A call to an extern name is a relocation; the rest of the forms encode in place.
    auto object = assemble("extern f\ncall f\nje end\njne end\nret\nend:");
    ASSERT_TRUE(object) << object.error();
    auto image = object64::parse_relocatable(*object);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->relocations.size(), 1u);
    // The relocated field follows the one-byte opcode at 0. Both conditional jumps take six bytes,
    // ending at 11 and 17, so their displacements to 18 are 7 and 1.
    EXPECT_EQ(image->relocations[0].offset, 1u);
    // The label at the end stands at the code length (18); the jumps point just past the ret.
    EXPECT_EQ(std::get<object64::FileBytes>(image->sections.at(object64::Section::Text).payload).bytes,
              (Bytes{0xE8, 0, 0, 0, 0, 0x0F, 0x84, 7, 0, 0, 0, 0x0F, 0x85, 1, 0, 0, 0, 0xC3}));
    // A call to a local label is patched, backwards too.
    EXPECT_EQ(text_of("top:\r\ncall top\r\n"), (Bytes{0xE8, 0xFB, 0xFF, 0xFF, 0xFF}));
    // A name that is both extern and a label gives two symbols: the writer's own error.
    auto both = assemble("extern f\nf:\ncall f");
    ASSERT_FALSE(both);
    // Only the prefix is compared, because the wording belongs to the object writer.
    EXPECT_TRUE(both.error().starts_with("E_OBJECT64_")) << both.error();
    // A ";" after an unclosed quote is no comment.
    EXPECT_EQ(assemble_error("bad \"; x"), "E_QRNASM64: line 1: unsupported statement `bad \"; x`");
}

TEST(Qrnasm64Assembler, TargetAndBounds) {
    // The source is valid for the accepted target, so the refusal can come only from the target.
    EXPECT_EQ(qrnasm64::assemble("ret", *target::parse_target("x86_64-quarn-linux")).error(),
              "E_QRNASM64: QRNASM64 currently requires x86_64-quarn-none");
    // Exactly 1 MiB is accepted, one byte more refused.
    std::string big(0x100000, ' ');
    // Replaces four spaces with four characters, so the size stays at exactly 1 MiB.
    big.replace(0, 4, "ret\n");
    EXPECT_TRUE(assemble(big));
    big.push_back(' ');
    EXPECT_EQ(assemble_error(big), "E_QRNASM64: source exceeds the 1 MiB bound");
    // Exactly 65536 lines (a final line feed starts no line) are accepted, one more refused.
    std::string lines(65536, '\n');
    EXPECT_TRUE(assemble(lines));
    EXPECT_EQ(assemble_error(lines + "x"), "E_QRNASM64: source exceeds the line-count bound");
    // Here the statement is on the last permitted line and its line feed opens no further one, so
    // the error is about the statement and not the count.
    EXPECT_EQ(assemble_error(std::string(65535, '\n') + "bogus\n"),
              "E_QRNASM64: line 65536: unsupported statement `bogus`");
    EXPECT_TRUE(assemble(""));
    // One long debug line outgrows the 1 MiB code limit: the capacity text with its line.
    std::string debug = "ret\ndebug \"" + std::string(200000, 'a') + "\"";
    // The source is about 200 KB, well within its own bound, but six bytes of code per character
    // would need 1,200,000. After 6 bytes for ret and the port load, 174,761 characters fit and
    // leave 4 bytes, too few for the next five-byte load.
    const std::string error = assemble_error(debug);
    EXPECT_TRUE(error.starts_with("E_QRNASM64: line 2: encoder capacity needs 5 bytes but only ")) << error;
}

TEST(Qrnasm64Assembler, HostileLinesNeverCrash) {
    // The seed is fixed and the standard defines this generator's output, so each run tries the
    // same sources and a failure can be repeated.
    std::mt19937 rng(51);
    const std::vector<std::string> pieces = {
        "global ", "extern ", "call ", "jmp ", "je ", "jne ", "cmp eax, ", "debug ", "cli", "hlt",
        "ret", ":", "\"", "\\", ";", "a", "_b1", "0x", "+", "-", "99999999999", "\t", " ",
        "\n", "\r\n", "\x01", "\x7f", "\xff", "\xc3\xa9", "lbl:", "jmp lbl", "call lbl"};
    for (int round = 0; round < 3000; ++round) {
        std::string source;
        // Gives 0 to 23 pieces, so empty sources occur as well.
        const int count = static_cast<int>(rng() % 24);
        for (int i = 0; i < count; ++i) source += pieces[rng() % pieces.size()];
        auto result = assemble(source);
        if (result) {
            // Assembling is not enough: the object must also be readable by the parser.
            EXPECT_TRUE(object64::parse_relocatable(*result)) << source;
        } else {
            // Both prefixes are allowed because some faults, such as a name that is extern and a
            // label at once, are found only by the object writer.
            EXPECT_TRUE(result.error().starts_with("E_QRNASM64: ") ||
                        result.error().starts_with("E_OBJECT64_"))
                << result.error();
        }
    }
}

}  // namespace
