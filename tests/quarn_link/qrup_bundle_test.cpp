// QRUP1 bundles: the byte layout, the order of the checks and their messages, the size bound,
// independence of the input order, and the digests judged by sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../common/test_support.hpp"
#include "image_test_support.hpp"
#include "quarn_link/image/qrup.hpp"
#include "support/sha256.hpp"

namespace {

namespace qrup = quarn_native::qrup;
using quarn_native::diagnostics::DiagnosticCategory;
using Bytes = std::vector<std::uint8_t>;

// Reads a little-endian word; at() throws if it would run past the end. The top byte is widened to
// unsigned before the shift, because a value of 0x80 or more would otherwise reach the sign bit of
// int.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
    return bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 | std::uint32_t{bytes.at(at + 3)} << 24;
}

// Bytes climb by 7 modulo 256, so neighbours differ and a payload copied from a shifted position
// does not compare equal. Seed 0x80 gives 0x80, 0x87, 0x8E and so on.
Bytes payload(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Returns the error text, or "<packed>" on success, which matches no expected message. A bundle
// error carries neither span nor path, so the text has no location line.
std::string pack_error(const std::vector<qrup::BundleInput>& inputs) {
    const auto bundle = qrup::pack_user_bundle(inputs);
    if (bundle) return "<packed>";
    EXPECT_EQ(bundle.error().category, DiagnosticCategory::InvalidObject);
    EXPECT_FALSE(bundle.error().span.has_value());
    EXPECT_FALSE(bundle.error().path.has_value());
    return quarn_native::diagnostics::to_string(bundle.error());
}

TEST(QrupBundle, OneProgramOfOneByte) {
    const auto bundle = qrup::pack_user_bundle(std::vector<qrup::BundleInput>{{"INIT", {0x5A}}});
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    ASSERT_EQ(bundle->size(), 129u);
    Bytes expected = {'Q', 'R', 'U', 'P', '1', 0, 0, 0};
    // These six words fill bytes 8 to 31. The second is the number of entries, the fifth the
    // offset of the first payload (64 + 64 = 128) and the last the total size.
    for (const std::uint32_t word : {1u, 1u, 64u, 64u, 128u, 129u}) {
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    expected.resize(64, 0);
    // The table entry starts at 64. Its second and third words are the payload's offset and size,
    // followed by 32 digest bytes at entry + 12 and the name at entry + 44.
    for (const std::uint32_t word : {4u, 128u, 1u}) {
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    const auto digest = qrup::sha256(Bytes{0x5A});
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.insert(expected.end(), {'I', 'N', 'I', 'T'});
    // Zeros fill the rest of the name field and the entry's last four bytes, up to where the
    // payload starts.
    expected.resize(128, 0);
    expected.push_back(0x5A);
    EXPECT_EQ(*bundle, expected);
}

TEST(QrupBundle, PayloadsInNameOrderAtSixteenByteBoundaries) {
    const auto bundle = qrup::pack_user_bundle(
        std::vector<qrup::BundleInput>{{"B", payload(20, 0x40)}, {"A", payload(5, 0x80)}});
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    // Two entries end the table at 64 + 2 * 64 = 192. A takes 192 to 197, B starts at the next
    // multiple of 16, 208, and ends at 228. Nothing is padded after the last payload.
    ASSERT_EQ(bundle->size(), 228u);
    EXPECT_EQ(u32_at(*bundle, 12), 2u);
    EXPECT_EQ(u32_at(*bundle, 24), 192u);
    EXPECT_EQ(u32_at(*bundle, 28), 228u);
    EXPECT_EQ(u32_at(*bundle, 64 + 4), 192u);  // A
    EXPECT_EQ(u32_at(*bundle, 64 + 8), 5u);
    EXPECT_EQ((*bundle)[64 + 44], 'A');
    EXPECT_EQ(u32_at(*bundle, 128 + 4), 208u);  // B
    EXPECT_EQ(u32_at(*bundle, 128 + 8), 20u);
    EXPECT_EQ((*bundle)[128 + 44], 'B');
    EXPECT_TRUE(std::equal(bundle->begin() + 192, bundle->begin() + 197, payload(5, 0x80).begin()));
    EXPECT_TRUE(std::all_of(bundle->begin() + 197, bundle->begin() + 208, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(bundle->begin() + 208, bundle->end(), payload(20, 0x40).begin()));
}

TEST(QrupBundle, NamesAndSizes) {
    // Accepted names, the 16-byte one filling its field.
    const auto bundle = qrup::pack_user_bundle(
        std::vector<qrup::BundleInput>{{"A.B_9", {1}}, {"ABCDEFGHIJKLMNOP", {2}}});
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    EXPECT_EQ(std::string(bundle->begin() + 64 + 44, bundle->begin() + 64 + 60), "A.B_9" + std::string(11, '\0'));
    EXPECT_EQ(std::string(bundle->begin() + 128 + 44, bundle->begin() + 128 + 60), "ABCDEFGHIJKLMNOP");
    // A name of 16 characters has no terminating zero, and the four bytes behind its field must
    // stay untouched.
    EXPECT_EQ(u32_at(*bundle, 128 + 60), 0u);

    struct Case {
        std::vector<qrup::BundleInput> inputs;
        std::string error;
    };
    // Seventeen copies of one name report the count, so that check precedes the one for
    // duplicates. Names compare by byte value, which puts B before Z and Z before b.
    const Case cases[] = {
        {{}, "InvalidObject: QRUP1 requires between 1 and 16 entries"},
        {std::vector<qrup::BundleInput>(17, {"A", {1}}), "InvalidObject: QRUP1 requires between 1 and 16 entries"},
        {{{"init", {1}}}, "InvalidObject: invalid QRUP1 program name 'init'"},
        {{{"A-B", {1}}}, "InvalidObject: invalid QRUP1 program name 'A-B'"},
        {{{"", {1}}}, "InvalidObject: invalid QRUP1 program name ''"},
        {{{"ABCDEFGHIJKLMNOPQ", {1}}}, "InvalidObject: invalid QRUP1 program name 'ABCDEFGHIJKLMNOPQ'"},
        {{{"\xc3\x84", {1}}}, "InvalidObject: invalid QRUP1 program name '\xc3\x84'"},
        {{{"A\x1b", {1}}}, "InvalidObject: invalid QRUP1 program name 'A\\x1b'"},
        {{{"A", {}}}, "InvalidObject: QRUP1 payload 'A' must contain 1..4096 bytes"},
        {{{"A", Bytes(4097, 1)}}, "InvalidObject: QRUP1 payload 'A' must contain 1..4096 bytes"},
        // A duplicate only after both passed the name and size checks.
        {{{"A", {1}}, {"A", {}}}, "InvalidObject: QRUP1 payload 'A' must contain 1..4096 bytes"},
        {{{"A", {1}}, {"A", {2}}}, "InvalidObject: duplicate QRUP1 name 'A'"},
        // The first offending entry in name order, not in input order.
        {{{"Z", {}}, {"b", {1}}, {"B", {}}}, "InvalidObject: QRUP1 payload 'B' must contain 1..4096 bytes"},
        {{{"Zz", {1}}, {"B", {1}}}, "InvalidObject: invalid QRUP1 program name 'Zz'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(pack_error(c.inputs), c.error);
    }
}

TEST(QrupBundle, TheSixtyFourKibBound) {
    std::vector<qrup::BundleInput> sixteen;
    // Each payload has the largest size allowed, so only the total can fail: 16 * 4096 is already
    // 64 KiB before the header and table. Adding 10 gives two-digit names, P10 to P25, whose name
    // order is the order of insertion.
    for (int i = 0; i < 16; ++i) sixteen.push_back({"P" + std::to_string(i + 10), Bytes(4096, 1)});
    EXPECT_EQ(pack_error(sixteen), "InvalidObject: QRUP1 bundle exceeds 64 KiB");

    // Exactly 0x10000 bytes: 1088 bytes of header and table, fifteen payloads of 4096 bytes and
    // one of 4096 - 1088.
    sixteen.back().elf.resize(4096 - 1088);
    const auto bundle = qrup::pack_user_bundle(sixteen);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    EXPECT_EQ(bundle->size(), 0x10000u);
    EXPECT_EQ(u32_at(*bundle, 28), 0x10000u);
}

TEST(QrupBundle, InputOrderDoesNotMatter) {
    std::vector<qrup::BundleInput> inputs = {
        {"SH", payload(300, 1)}, {"INIT", payload(17, 2)}, {"LS", payload(4096, 3)}, {"A.1", payload(1, 4)}};
    const auto first = qrup::pack_user_bundle(inputs);
    ASSERT_TRUE(first.has_value());
    // Descending order gives SH, LS, INIT, A.1, and the rotation below then moves SH to the end.
    // Neither is the original order nor the sorted one, and the bundles must still match byte for
    // byte.
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    EXPECT_EQ(qrup::pack_user_bundle(inputs), first);
    std::rotate(inputs.begin(), inputs.begin() + 1, inputs.end());
    EXPECT_EQ(qrup::pack_user_bundle(inputs), first);
}

TEST(QrupBundle, PutU32StaysInsideTheBuffer) {
    Bytes buffer(8, 0xEE);
    ASSERT_TRUE(qrup::put_u32(buffer, 4, 0x04030201).has_value());
    EXPECT_EQ(buffer, (Bytes{0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4}));
    // Offset 5 leaves only three bytes and 8 is the end of the buffer. The last offset is 2^64 -
    // 3, where adding 4 wraps to 1, so a check written as offset + 4 <= size would accept it.
    for (const std::uint64_t offset : {std::uint64_t{5}, std::uint64_t{8}, ~std::uint64_t{0} - 2}) {
        const auto result = qrup::put_u32(buffer, offset, 0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(quarn_native::diagnostics::to_string(result.error()), "InvalidObject: QRUP1 write outside bundle");
    }
    // A refused write must not store even the bytes that would have fitted, as at offset 5.
    EXPECT_EQ(buffer, (Bytes{0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4}));
}

TEST(QrupBundle, DigestsAgreeWithSha256sum) {
    EXPECT_EQ(quarn_support::to_hex(qrup::sha256(Bytes{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The inputs are listed in name order, so input i is also table entry i; the loop below relies
    // on that. The 64-byte payload fills exactly one SHA-256 block, which pushes the padding into
    // a second one.
    const std::vector<qrup::BundleInput> inputs = {{"INIT", payload(1000, 9)}, {"SH", payload(64, 33)}};
    const auto bundle = qrup::pack_user_bundle(inputs);
    ASSERT_TRUE(bundle.has_value());
    const auto dir = quarn_test::fresh_temp_dir("quarn_qrup_digest");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto path = quarn_test::image::write_file(dir / inputs[i].name, inputs[i].elf);
        const auto sum = quarn_test::image::run_tool("sha256sum", {path.string()}, "coreutils");
        ASSERT_TRUE(sum);
        ASSERT_TRUE(sum->status.success()) << sum->err.bytes;
        const std::size_t entry = 64 + 64 * i;
        const std::string stored =
            quarn_support::to_hex(std::string_view(reinterpret_cast<const char*>(bundle->data()) + entry + 12, 32));
        // sha256sum prints 64 hex digits and then the file name, so only the digits are compared.
        EXPECT_EQ(sum->out.bytes.substr(0, 64), stored) << inputs[i].name;
    }
}

}  // namespace
