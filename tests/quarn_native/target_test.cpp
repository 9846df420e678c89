/*
 * Checks the table of compilation targets, the parsing of triples and the fixed 32-byte record
 * that carries a target in binary form. The rows from targets() drive nearly every test: they are
 * compared with literal text, parsed back from their triples, encoded, decoded and then damaged
 * byte by byte. Several tests pick rows by position, with index 4 as Linux and 5 as Windows, so
 * they depend on the table order that the first test fixes. The last test compares the decoder
 * with a plain byte comparison on seeded random input.
 */
#include "quarn_native/mir/target.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quarn_native::target;
using quarn_hir::Profile;

std::vector<std::uint8_t> bytes_of(const TargetMetadata& record) {
    return {record.begin(), record.end()};
}

// Takes a span so that whole records, slices of them and vectors of any length can be printed. The
// high half of each byte comes first, so 0x8D becomes "8D", and an empty input gives an empty
// string.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Flattens a row into one line, so that a table mismatch shows as readable text. The four layout
// numbers are pointer size, pointer alignment, usize size and usize alignment, as in "8/8/8/8".
std::string describe(const TargetSpec& spec) {
    std::string out(spec.triple);
    out += ' ';
    out += name(spec.machine);
    out += ' ';
    out += name(spec.os);
    out += ' ';
    out += quarn_hir::name(spec.profile);
    out += ' ' + std::to_string(spec.layout.pointer_size) + '/' +
           std::to_string(spec.layout.pointer_align) + '/' + std::to_string(spec.layout.usize_size) +
           '/' + std::to_string(spec.layout.usize_align) + ' ';
    out += name(spec.quarn_abi);
    out += ' ';
    // The C convention is optional. A dash keeps its column filled, so a row without one cannot
    // look like a row whose later fields have moved up.
    out += spec.c_abi ? name(*spec.c_abi) : std::string_view("-");
    out += ' ';
    out += name(spec.object_format);
    out += ' ';
    out += name(spec.executable_format);
    out += ' ';
    out += name(spec.entry);
    return out;
}

// The table, row by row, in its fixed order, written out through the variant names.
TEST(TargetTable, SixRowsInOrder) {
    // The comparison is of whole vectors, so an added, missing or moved row fails as well as a
    // changed field. A new row needs its line here at the same position.
    const std::vector<std::string> expected{
        "i686-quarn-none X86I686 None I686None 4/4/4/4 Quarn32 I686Cdecl Elf32 MultibootElf32 "
        "MultibootElf32",
        "i686-quarn-user X86I686 QuarnUser I686User 4/4/4/4 Quarn32 I686Cdecl Elf32 UserElf32 "
        "UserElf32",
        "x86_64-quarn-user X86_64 QuarnUser X86_64User 8/8/8/8 Quarn64 - Elf64 UserElf64 UserElf64",
        "x86_64-quarn-none X86_64 None X86_64None 8/8/8/8 Quarn64 - Elf64 Multiboot2Elf64 "
        "Multiboot2LongMode",
        "x86_64-quarn-linux X86_64 Linux X86_64Linux 8/8/8/8 Quarn64 SysV64 Elf64 StaticElf64 "
        "LinuxStart",
        "x86_64-quarn-windows X86_64 Windows X86_64Windows 8/8/8/8 Quarn64 Win64 CoffAmd64 Pe32Plus "
        "WindowsEntry",
    };
    std::vector<std::string> actual;
    for (const TargetSpec& spec : targets()) actual.push_back(describe(spec));
    EXPECT_EQ(actual, expected);
}

// The enumerator values end up as bytes in the encoded record: CAbi::SysV64 is the 1 at byte 15 of
// the Linux record. Reordering an enumeration would therefore change the meaning of records
// already written.
TEST(TargetTable, EnumerationBytesAreTheirPositions) {
    EXPECT_EQ(static_cast<int>(MachineTarget::X86_64), 1);
    EXPECT_EQ(static_cast<int>(OperatingSystem::QuarnUser), 3);
    EXPECT_EQ(static_cast<int>(QuarnAbi::Quarn64), 1);
    EXPECT_EQ(static_cast<int>(CAbi::Win64), 2);
    EXPECT_EQ(static_cast<int>(ObjectFormat::CoffAmd64), 2);
    EXPECT_EQ(static_cast<int>(ExecutableFormat::UserElf64), 5);
    EXPECT_EQ(static_cast<int>(EntryKind::UserElf64), 5);
    EXPECT_EQ(sizeof(EntryKind), 1u);
}

TEST(TargetEquality, ComparesEveryField) {
    const TargetSpec linux_spec = *parse_target("x86_64-quarn-linux");
    EXPECT_EQ(linux_spec, targets()[4]);
    // The triple compares by text, not by address.
    const std::string copy(linux_spec.triple);
    TargetSpec same_text = linux_spec;
    // The string has its own buffer with the same characters, so a comparison of pointers would
    // fail here. It is declared before the spec that uses it and outlives it.
    same_text.triple = copy;
    EXPECT_EQ(same_text, linux_spec);

    // Each of the eight copies gets one altered field, so an inequality can come only from that
    // field. The fourth, for example, differs just in usize_align, 4 instead of 8.
    std::vector<TargetSpec> changed(8, linux_spec);
    changed[0].triple = "x86_64-quarn-windows";
    changed[1].os = OperatingSystem::Windows;
    changed[2].profile = Profile::X86_64Windows;
    changed[3].layout.usize_align = 4;
    changed[4].c_abi = std::nullopt;
    changed[5].object_format = ObjectFormat::CoffAmd64;
    changed[6].executable_format = ExecutableFormat::Pe32Plus;
    changed[7].entry = EntryKind::WindowsEntry;
    for (const TargetSpec& other : changed) EXPECT_NE(other, linux_spec) << describe(other);
    // These two x86_64 rows share machine, layout, Quarn ABI, object format and the absent C
    // convention. They differ in triple, system, profile, executable format and entry.
    EXPECT_NE(targets()[2], targets()[3]);
}

TEST(ParseTarget, ExactTriplesOnly) {
    for (const TargetSpec& spec : targets()) {
        // The temporary string keeps the lookup from succeeding merely because the table's own
        // characters were passed in.
        const auto parsed = parse_target(std::string(spec.triple));
        ASSERT_TRUE(parsed.has_value()) << spec.triple;
        EXPECT_EQ(*parsed, spec);
    }
    // The near misses cover wrong case at the start and in the middle, a missing last part, blanks
    // on either side, a trailing newline, the empty string, one extra letter and a hyphen for the
    // underscore. Parsing neither trims nor folds case nor accepts a prefix.
    for (const char* text : {"I686-quarn-none", "x86_64-quarn", " i686-quarn-none",
                             "i686-quarn-none ", "x86_64-quarn-linux\n", "", "x86_64-Quarn-linux",
                             "x86_64-quarn-linuxx", "x86-64-quarn-linux"})
        EXPECT_FALSE(parse_target(text).has_value()) << '"' << text << '"';
}

// Literal bytes catch a change made to encoder and decoder together, which a round trip would
// miss. Two-byte numbers are stored low byte first: the record size 32 appears as 20 00.
TEST(TargetMetadataEncoding, ExactBytes) {
    EXPECT_EQ(hex(encode_target_metadata(*parse_target("x86_64-quarn-linux"))),
              "51 52 4E 54 47 54 36 34 01 00 20 00 01 01 01 01 01 03 08 08 08 08 05 03 E3 7A 00 8D "
              "00 00 00 00");
    const TargetMetadata i686 = encode_target_metadata(*parse_target("i686-quarn-none"));
    EXPECT_EQ(hex(std::span(i686).first(12)), "51 52 4E 54 47 54 36 34 01 00 20 00");
    EXPECT_EQ(hex(std::span(i686).subspan(12)),
              "00 00 00 00 00 00 04 04 04 04 02 00 11 EC A0 27 00 00 00 00");
}

TEST(TargetMetadataEncoding, AbsentCAbiIsByte255) {
    for (const TargetSpec& spec : targets()) {
        const TargetMetadata record = encode_target_metadata(spec);
        const bool absent = spec.triple == "x86_64-quarn-none" || spec.triple == "x86_64-quarn-user";
        EXPECT_EQ(absent, !spec.c_abi.has_value()) << spec.triple;
        // Zero cannot stand for "absent", because it is already the value of I686Cdecl in the i686
        // record. Both arms are int, so a failure prints numbers and not characters.
        EXPECT_EQ(record[15], absent ? 255 : static_cast<int>(*spec.c_abi)) << spec.triple;
    }
}

TEST(TargetMetadataDecoding, EveryRowRoundTrips) {
    std::vector<TargetMetadata> seen;
    for (const TargetSpec& spec : targets()) {
        const TargetMetadata record = encode_target_metadata(spec);
        const auto decoded = decode_target_metadata(record);
        // The streamed error() is evaluated only when the assertion fails, which is the only case
        // where the result holds an error.
        ASSERT_TRUE(decoded.has_value()) << spec.triple << ": " << decoded.error();
        EXPECT_EQ(*decoded, spec);
        // The count is taken before the record is added, so it must be zero. Two rows with equal
        // encodings would leave the decoder unable to tell which one was meant.
        EXPECT_EQ(std::ranges::count(seen, record), 0) << spec.triple;
        seen.push_back(record);
    }
}

struct DecodeCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
};

// Fixes the error text of each check, and uses inputs with two defects to show which check reports
// first. Size comes before magic, and version before the reserved bytes.
TEST(TargetMetadataDecoding, StepsReportInOrder) {
    const std::vector<std::uint8_t> good = bytes_of(encode_target_metadata(targets()[4]));
    // Copies the valid Linux record and replaces one byte, so each case starts from a good record
    // and the defects do not add up.
    auto with = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> out = good;
        out[at] = value;
        return out;
    };
    // Both too short and wrong in its first byte. The expected size error shows that the length is
    // judged before the content.
    std::vector<std::uint8_t> short_bad_magic(good.begin(), good.end() - 1);
    short_bad_magic[0] = 'X';
    std::vector<std::uint8_t> long_record = good;
    long_record.push_back(0);
    // Byte 8 is the low byte of the version and byte 31 is reserved. Both are bad here, and the
    // version must be the one reported.
    std::vector<std::uint8_t> version2_bad_reserved = with(8, 2);
    version2_bad_reserved[31] = 1;

    // The version cases show the byte order: setting byte 9 to 1 beside the 1 in byte 8 gives 1 +
    // 256 = 257. The conflict cases include values that are valid elsewhere, such as 255 at byte
    // 15, which belongs to rows without a C convention.
    const std::vector<DecodeCase> cases{
        {"31 bytes", {good.begin(), good.end() - 1},
         "E_TARGET_METADATA_SIZE: expected 32 bytes, found 31"},
        {"31 bytes, wrong magic", short_bad_magic,
         "E_TARGET_METADATA_SIZE: expected 32 bytes, found 31"},
        {"33 bytes", long_record, "E_TARGET_METADATA_SIZE: expected 32 bytes, found 33"},
        {"empty", {}, "E_TARGET_METADATA_SIZE: expected 32 bytes, found 0"},
        {"wrong magic", with(7, '2'), "E_TARGET_METADATA_MAGIC: invalid .quarn.target magic"},
        {"version 2", with(8, 2), "E_TARGET_METADATA_VERSION: unsupported version 2"},
        {"version 0", with(8, 0), "E_TARGET_METADATA_VERSION: unsupported version 0"},
        {"version 257", with(9, 1), "E_TARGET_METADATA_VERSION: unsupported version 257"},
        {"version before reserved", version2_bad_reserved,
         "E_TARGET_METADATA_VERSION: unsupported version 2"},
        {"record size 33", with(10, 33), "E_TARGET_METADATA_RECORD: invalid record size"},
        {"record size high byte", with(11, 1), "E_TARGET_METADATA_RECORD: invalid record size"},
        {"byte 30", with(30, 1), "E_TARGET_METADATA_RESERVED: reserved bytes must be zero"},
        {"byte 28", with(28, 0x80), "E_TARGET_METADATA_RESERVED: reserved bytes must be zero"},
        {"profile of another row", with(22, 6),
         "E_TARGET_METADATA_CONFLICT: unknown or conflicting target tuple"},
        {"unknown machine", with(12, 9),
         "E_TARGET_METADATA_CONFLICT: unknown or conflicting target tuple"},
        {"absent C convention", with(15, 255),
         "E_TARGET_METADATA_CONFLICT: unknown or conflicting target tuple"},
    };
    for (const DecodeCase& c : cases) {
        const auto decoded = decode_target_metadata(c.bytes);
        ASSERT_FALSE(decoded.has_value()) << c.what;
        EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
}

// The fields of a record that only a whole-record comparison can vouch for: any single changed bit
// among them is a conflict, never another target.
TEST(TargetMetadataDecoding, EverySingleBitFlipOfTheTupleConflicts) {
    for (const TargetSpec& spec : targets()) {
        const TargetMetadata good = encode_target_metadata(spec);
        // Bytes 12 to 27 hold the tuple. Those before it are magic, version and record size, and
        // those from 28 on are reserved, each with its own error. The loops make 6 * 16 * 8 = 768
        // records, and none may decode as a neighbouring row.
        for (std::size_t at = 12; at < 28; ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                TargetMetadata flipped = good;
                flipped[at] ^= static_cast<std::uint8_t>(1u << bit);
                const auto decoded = decode_target_metadata(flipped);
                ASSERT_FALSE(decoded.has_value()) << spec.triple << " byte " << at << " bit " << bit;
                EXPECT_EQ(decoded.error(),
                          "E_TARGET_METADATA_CONFLICT: unknown or conflicting target tuple")
                    << spec.triple << " byte " << at << " bit " << bit;
            }
        }
    }
}

TEST(TargetMetadataDecoding, FieldFromAnotherRowConflicts) {
    // "x86_64-quarn-linux" with every tuple byte of "x86_64-quarn-windows" except the hash.
    TargetMetadata mixed = encode_target_metadata(targets()[5]);
    const TargetMetadata linux_record = encode_target_metadata(targets()[4]);
    // Bytes 24 to 27 are the hash. Every value in the mixed record occurs in some valid row, so
    // only a check of the fields against each other can refuse it.
    std::copy(linux_record.begin() + 24, linux_record.begin() + 28, mixed.begin() + 24);
    const auto decoded = decode_target_metadata(mixed);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "E_TARGET_METADATA_CONFLICT: unknown or conflicting target tuple");
}

// Hostile input: random lengths, truncations, bit flips and byte overwrites of the six records.
// Decoding succeeds exactly when the input is one of the six encodings, and then gives that row;
// every other input gets one of the decoder's coded errors.
TEST(TargetMetadataDecoding, SeededHostileInputs) {
    std::vector<TargetMetadata> encodings;
    for (const TargetSpec& spec : targets()) encodings.push_back(encode_target_metadata(spec));

    // The fixed seed makes a failing round repeatable with the same standard library. The engine's
    // sequence is set by the C++ standard, but the distribution's algorithm is not.
    std::mt19937_64 random(0x51524e5447543634ull);
    // Returns a number from 0 to n - 1, since the distribution includes both ends. n must be at
    // least 1, because 0 - 1 would wrap to the largest size.
    auto below = [&](std::size_t n) {
        return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
    };
    std::size_t successes = 0;
    std::size_t failures = 0;
    for (int round = 0; round < 6000; ++round) {
        const TargetMetadata& base = encodings[below(encodings.size())];
        std::vector<std::uint8_t> input;
        switch (round % 4) {
            case 0: {  // random bytes of random length
                input.resize(below(65));
                for (auto& b : input) b = static_cast<std::uint8_t>(below(256));
                break;
            }
            case 1: {  // truncated or extended record
                input = bytes_of(base);
                // Lengths run from 0 to 64. Shorter ones cut the record, longer ones repeat one
                // random byte at its end, and exactly 32 leaves it valid.
                const std::size_t length = below(65);
                input.resize(length, static_cast<std::uint8_t>(below(256)));
                break;
            }
            case 2: {  // a few bit flips
                input = bytes_of(base);
                // From 0 to 3 flips. None at all, or two on the same bit, leave the original
                // record, which must still decode.
                const std::size_t flips = below(4);
                for (std::size_t i = 0; i < flips; ++i)
                    input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            }
            default: {  // byte overwrites, sometimes with a byte of another record
                input = bytes_of(base);
                const std::size_t writes = 1 + below(3);
                for (std::size_t i = 0; i < writes; ++i) {
                    const std::size_t at = below(input.size());
                    // Half of the writes take the byte at the same position of a randomly chosen
                    // record. That gives plausible fields in a wrong combination, which pure noise
                    // would seldom produce.
                    input[at] = below(2) == 0 ? static_cast<std::uint8_t>(below(256))
                                              : encodings[below(encodings.size())][at];
                }
                break;
            }
        }
        // The expected outcome comes from comparing bytes with the six encodings, not from the
        // decoder's own rules. Inputs of any length other than 32 match none of them.
        const auto match = std::ranges::find_if(encodings, [&](const TargetMetadata& e) {
            return std::ranges::equal(e, input);
        });
        const auto decoded = decode_target_metadata(input);
        if (match != encodings.end()) {
            ASSERT_TRUE(decoded.has_value()) << hex(input) << ": " << decoded.error();
            // The encodings were collected in table order, so the position of the match is also
            // the row number.
            EXPECT_EQ(*decoded, targets()[static_cast<std::size_t>(match - encodings.begin())]);
            ++successes;
        } else {
            ASSERT_FALSE(decoded.has_value()) << hex(input);
            EXPECT_TRUE(decoded.error().starts_with("E_TARGET_METADATA_")) << decoded.error();
            ++failures;
        }
    }
    // Both outcomes were exercised (flips that cancel and overwrites with the same byte succeed).
    EXPECT_GT(successes, 0u);
    EXPECT_GT(failures, 0u);
}

}  // namespace
