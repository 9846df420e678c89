// The quarnc commands in-process: the u64 option parser, the argument parsing of link and
// pack-user, the compact user-program test (with seeded mutations), and the check-portable line.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "quarn_build/output.hpp"
#include "quarnc/check_portable_command.hpp"
#include "quarnc/link_command.hpp"
#include "quarnc/pack_user_command.hpp"

namespace {

using namespace quarn_native::cli;

// An error of another kind comes back as a text that matches no expected message, so the caller's
// EXPECT_EQ fails and prints the real error instead of the test throwing on the wrong variant
// alternative.
std::string argument_message(const CliError& error) {
    const auto* argument = std::get_if<CliError::Argument>(&error.value);
    return argument ? argument->message : "<not an argument error: " + to_string(error) + ">";
}

TEST(ParseU64Option, AcceptsDecimalHexAndOnePlusBeforeTheDigits) {
    // The prefix comes off before the sign is looked at: "0x+10" is 16, while "+0x10" is in the
    // refused list below. Both spellings of 2^64 - 1 mark the largest accepted value.
    const std::vector<std::pair<std::string, std::uint64_t>> good = {
        {"16", 16}, {"+16", 16}, {"0x10", 16}, {"0X10", 16}, {"0x+10", 16}, {"0xaBcD", 0xabcd},
        {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"0xFFFFFFFFFFFFFFFF", UINT64_MAX}};
    for (const auto& [text, value] : good) {
        auto parsed = parse_u64_option(text, "--flat-load-address");
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
    // The two long numbers are both 2^64, one past the largest value. Space, sign and digit errors
    // sit beside them because the whole word must be a number: "12a" is not read as 12.
    const std::vector<std::string> bad = {"+0x10", "0x", "-1", "1e3", "", "18446744073709551616",
                                          "0x10000000000000000", "++1", "0x++1", "+", "1 ", "0x1g", "12a"};
    for (const std::string& text : bad) {
        auto parsed = parse_u64_option(text, "--flat-load-address");
        ASSERT_FALSE(parsed.has_value()) << text;
        // Overflow, an empty word and bad digits share one message, built from the option name
        // passed in.
        EXPECT_EQ(argument_message(parsed.error()), "--flat-load-address requires a u64 value") << text;
    }
}

TEST(LinkArguments, RefusesWithTheFirstErrorInParseOrder) {
    // Several rows hold more than one mistake, and the expected message fixes which one wins.
    // Repeated, unknown and malformed options are reported while the words are read, so the
    // doubled --target row wins over its missing input and output. Missing input comes next, then
    // missing output. A missing value is named by the spelling used ('-o'), a repeat by the joint
    // name '-o/--output'.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"link"}, "link requires at least one ELF32 object input"},
        {{}, "link requires at least one ELF32 object input"},
        {{"link", "-o", "a", "--output", "b", "k.o"}, "option '-o/--output' specified more than once"},
        {{"link", "k.o", "-o"}, "option '-o' requires a value"},
        {{"link", "k.o", "--output", "--entry"}, "option '--output' requires a value"},
        {{"link", "k.o", "-o", "x", "--entry"}, "option '--entry' requires a value"},
        {{"link", "--target=bogus", "k.o"}, "unsupported link target 'bogus'"},
        {{"link", "--target", "bogus", "k.o"}, "unsupported link target 'bogus'"},
        {{"link", "--target", "i686-quarn-none", "--target=i686-quarn-none"}, "option '--target' specified more than once"},
        {{"link", "--bogus"}, "unknown option '--bogus'"},
        {{"link", "k.o"}, "missing required -o/--output"},
        {{"link", "-o", "x"}, "link requires at least one ELF32 object input"},
        {{"link", "k.o", "-o", "x", "--entry", "k"}, "flat-link options require --flat-load-address"},
        {{"link", "k.o", "-o", "x", "--flat-max-size", "4096"}, "flat-link options require --flat-load-address"},
        {{"link", "k.o", "-o", "x", "--flat-section-alignment", "16"}, "flat-link options require --flat-load-address"},
        {{"link", "k.o", "-o", "x", "--flat-load-address", "+0x10"}, "--flat-load-address requires a u64 value"},
        {{"link", "k.o", "-o", "x", "--flat-max-size", ""}, "--flat-max-size requires a u64 value"},
        {{"link", "k.o", "--flat-max-size", "1", "--flat-max-size", "2"}, "option '--flat-max-size' specified more than once"},
    };
    for (const auto& [words, message] : cases) {
        auto parsed = parse_link_args(words);
        // ASSERT leaves the test here, so error() is not read from a parse that succeeded.
        ASSERT_FALSE(parsed.has_value()) << message;
        EXPECT_EQ(argument_message(parsed.error()), message);
    }
}

TEST(LinkArguments, KeepsInputsInOrderAndTakesEveryValue) {
    // Empty words are values like others: "" stays as the second input, and an empty -o counts as
    // given instead of raising the missing-output error. Options may stand between inputs, and
    // --target is taken in its joined form.
    auto parsed = parse_link_args({"link", "b.o", "--target=x86_64-quarn-none", "", "a.a", "-o", "", "--entry",
                                   "start", "--flat-load-address", "0x100000", "--flat-max-size", "4096",
                                   "--flat-section-alignment", "4096"});
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    EXPECT_EQ(parsed->inputs, (std::vector<std::string>{"b.o", "", "a.a"}));
    EXPECT_EQ(parsed->output, "");
    EXPECT_EQ(parsed->entry, "start");
    EXPECT_EQ(parsed->flat_load_address, 0x100000u);
    EXPECT_EQ(parsed->flat_max_size, 4096u);
    EXPECT_EQ(parsed->flat_section_alignment, 4096u);
    EXPECT_EQ(parsed->target, quarn_native::target::parse_target("x86_64-quarn-none"));
}

TEST(PackUserArguments, SplitsAtTheFirstEqualsAndRefusesMalformedPairs) {
    // Only the first '=' splits, so "A=b=c.elf" gives the name "A" and the path "b=c.elf"; a path
    // may contain '=' but a name cannot.
    auto parsed = parse_pack_user_args({"pack-user", "A=b=c.elf", "init=x.elf", "-o", "p.qrup"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->programs, (std::vector<std::pair<std::string, std::string>>{{"A", "b=c.elf"}, {"init", "x.elf"}}));
    EXPECT_EQ(parsed->output, "p.qrup");

    // Both halves of a pair must be non-empty. As in link, a repeated option is reported before
    // the missing input, and a word such as "-x" is not taken as the value of -o.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"pack-user"}, "pack-user requires at least one NAME=ELF input"},
        {{"pack-user", "=x"}, "pack-user input '=x' must be NAME=ELF"},
        {{"pack-user", "x="}, "pack-user input 'x=' must be NAME=ELF"},
        {{"pack-user", "x"}, "pack-user input 'x' must be NAME=ELF"},
        {{"pack-user", ""}, "pack-user input '' must be NAME=ELF"},
        {{"pack-user", "-o", "p", "--output", "q"}, "option '-o/--output' specified more than once"},
        {{"pack-user", "A=a", "--output"}, "option '--output' requires a value"},
        {{"pack-user", "A=a", "-o", "-x"}, "option '-o' requires a value"},
        {{"pack-user", "-v"}, "unknown option '-v'"},
        {{"pack-user", "-o", "p"}, "pack-user requires at least one NAME=ELF input"},
        {{"pack-user", "A=a"}, "missing required -o/--output"},
    };
    for (const auto& [words, message] : cases) {
        auto result = parse_pack_user_args(words);
        ASSERT_FALSE(result.has_value()) << message;
        EXPECT_EQ(argument_message(result.error()), message);
    }
}

// A canonical compact user program: ELF header, two program headers, `text` bytes at 0x400000
// and `data` bytes at `data_address` with `bss` more bytes in memory.
std::vector<std::uint8_t> compact_program(std::uint32_t text, std::uint32_t data, std::uint32_t bss = 0,
                                          std::uint32_t data_address = 0x401000) {
    // 116 is the 52-byte ELF header plus two 32-byte program headers. Zero filling matters: fields
    // not written below, such as flags and the section header offset and count, must be 0 in the
    // form.
    std::vector<std::uint8_t> b(116 + text + data, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // The ELF magic, then 32-bit class, little-endian data and identification version 1.
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    // Type 2 is an executable and machine 3 is i386; the entry is the first text byte, and the
    // program headers follow directly at offset 52.
    put16(16, 2), put16(18, 3), put32(20, 1), put32(24, 0x400000), put32(28, 52), put16(40, 52);
    put16(42, 32), put16(44, 2);
    // Field order is type, offset, virtual address, physical address, file size, memory size,
    // flags, alignment. Flags 5 are read and execute, 6 read and write. With text = 4 and data = 4
    // the data starts at 120 and the file ends at 124.
    const std::uint32_t segments[2][8] = {{1, 116, 0x400000, 0x400000, text, text, 5, 1},
                                          {1, 116 + text, data_address, data_address, data, data + bss, 6, 1}};
    for (int s = 0; s < 2; ++s) {
        for (int f = 0; f < 8; ++f) put32(52 + 32 * s + 4 * f, segments[s][f]);
    }
    for (std::uint32_t i = 0; i < text; ++i) b[116 + i] = 0x90;
    return b;
}

// Writes little-endian without a bounds check, so at + 4 must not exceed the image size.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(CompactUserElf, AcceptsTheCanonicalFormUpTo4096Bytes) {
    EXPECT_TRUE(is_compact_user_elf(compact_program(4, 4)));
    EXPECT_TRUE(is_compact_user_elf(compact_program(1, 0, 64)));
    // Exactly at the limit: 116 + 3972 + 8 = 4096.
    EXPECT_TRUE(is_compact_user_elf(compact_program(4096 - 116 - 8, 8)));
    // Nothing ties the data address to the text.
    EXPECT_TRUE(is_compact_user_elf(compact_program(4, 4, 0, 0x7ff000)));
}

TEST(CompactUserElf, RefusesEveryBreachOfTheForm) {
    using Mutation = std::function<void(std::vector<std::uint8_t>&)>;
    // Offsets from 52 belong to the text header, those from 84 to the data header. Some rows
    // change two fields so that an easier check does not refuse first: "segment past end" raises
    // both sizes to 5, keeping them equal while 120 + 5 passes the end at 124. "memory overflow"
    // would wrap in 32 bits, 0x401000 + 0xffffffff giving 0x400fff, which looks like a small end
    // address.
    const std::vector<std::pair<std::string, Mutation>> cases = {
        {"4097 bytes", [](auto& b) { b = compact_program(4096 - 116 - 7, 8); }},
        {"truncated", [](auto& b) { b.resize(100); }},
        {"section headers", [](auto& b) { put32(b, 32, 200); }},
        {"section count", [](auto& b) { b[48] = 1; }},
        {"three program headers", [](auto& b) { b[44] = 3; }},
        {"flags", [](auto& b) { b[36] = 1; }},
        {"entry below", [](auto& b) { put32(b, 24, 0x3fffff); }},
        {"entry past text", [](auto& b) { put32(b, 24, 0x400004); }},
        {"second not after first", [](auto& b) { put32(b, 84 + 4, 116 + 3); }},
        {"first not at 116", [](auto& b) { put32(b, 52 + 4, 120); }},
        {"text writable", [](auto& b) { put32(b, 52 + 24, 7); }},
        {"data flags", [](auto& b) { put32(b, 84 + 24, 5); }},
        {"alignment", [](auto& b) { put32(b, 84 + 28, 4096); }},
        {"paddr", [](auto& b) { put32(b, 84 + 12, 0x402000); }},
        {"text not at base", [](auto& b) { put32(b, 52 + 8, 0x401000), put32(b, 52 + 12, 0x401000); }},
        {"filesz above memsz", [](auto& b) { put32(b, 84 + 20, 1); }},
        {"segment past end", [](auto& b) { put32(b, 84 + 16, 5), put32(b, 84 + 20, 5); }},
        {"memory past 8 MiB", [](auto& b) { put32(b, 84 + 20, 0x400000); }},
        {"memory overflow", [](auto& b) { put32(b, 84 + 20, 0xffffffff); }},
        {"trailing byte", [](auto& b) { b.push_back(0); }},
        {"empty text", [](auto& b) { b = compact_program(0, 4); }},
    };
    for (const auto& [name, mutate] : cases) {
        // Each row starts from a fresh accepted image of 124 bytes, so mutations do not add up and
        // a refusal comes from that row's change.
        auto b = compact_program(4, 4);
        mutate(b);
        EXPECT_FALSE(is_compact_user_elf(b)) << name;
    }
}

TEST(CompactUserElf, SeededMutationsEndInAVerdictAndAcceptOnlyTheForm) {
    // The fixed seed gives the same number sequence on each run, so a failure can be repeated.
    std::mt19937_64 random(0x5175'6172'6e63ULL);
    const auto base = compact_program(40, 12, 8);
    for (int round = 0; round < 20000; ++round) {
        auto b = base;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 4) {
            case 0: b[random() % b.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            // The single byte put back after a cut to nothing keeps b.size() above zero for the
            // remainder taken by a later bit flip.
            case 1: b.resize(random() % (b.size() + 1)); if (b.empty()) b.push_back(0); break;
            case 2:
                // Overwrites one aligned word: the 168-byte base has 42 of them, at offsets 0 to
                // 164. Below 4 bytes there is none, and the remainder would divide by zero.
                if (b.size() >= 4) put32(b, (random() % (b.size() / 4)) * 4, static_cast<std::uint32_t>(random()));
                break;
            // Adds 0 to 4999 copies of one byte, enough to push the image past the 4096-byte
            // limit.
            default: b.resize(b.size() + random() % 5000, static_cast<std::uint8_t>(random())); break;
            }
        }
        const std::string_view view(reinterpret_cast<const char*>(b.data()), b.size());
        // Whatever the damage, a refusal must carry this one message, built from the file name and
        // producer passed here. Its verdict is not compared with that of is_compact_user_elf.
        const auto header = validate_elf32_kind("p.elf", view, Elf32Kind::Executable, "QRUP1 packer");
        if (!header) {
            EXPECT_EQ(to_string(header.error()), "p.elf: error[elf32]: QRUP1 packer produced an invalid ELF32/i386 executable");
        }
        if (is_compact_user_elf(b)) {
            // Accepted only in the form: the header words and a file that ends with its data.
            EXPECT_GE(b.size(), 116u);
            EXPECT_LE(b.size(), 4096u);
            // These are the low bytes of the program header count and of the program header
            // offset.
            EXPECT_EQ(b[44], 2);
            EXPECT_EQ(b[28], 52);
        }
    }
}

TEST(CheckPortable, PassLineHasSixteenLowerCaseDigits) {
    // 0xabcde has five digits, so eleven zeros are put in front; the maximum value below fills all
    // sixteen places without padding.
    EXPECT_EQ(portable_pass_line(10, 0x00000000000abcdeULL), "QUARN STRICT PORTABLE: PASS profiles=10 interface=00000000000abcde\n");
    EXPECT_EQ(portable_pass_line(10, UINT64_MAX), "QUARN STRICT PORTABLE: PASS profiles=10 interface=ffffffffffffffff\n");
}

}  // namespace
