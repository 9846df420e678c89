// Hostile input for the archive reader and writer: seeded mutations by truncation, bit flips and
// header and index fields set to edge values. Every input ends in a value or an InvalidObject
// diagnostic whose message holds no control bytes.
#include <gtest/gtest.h>

#include <random>

#include "archive_support.hpp"

namespace {

using namespace archive_test;
using namespace quarn_native::archive;

// The writer passes an i686 reader diagnostic on unchanged, whatever its category.
void expect_clean(const Diagnostic& diagnostic, std::uint32_t seed, int round, bool any_category = false) {
    if (!any_category) {
        ASSERT_EQ(diagnostic.category, quarn_native::diagnostics::DiagnosticCategory::InvalidObject)
            << "seed " << seed << " round " << round << ": " << diagnostic.message;
    }
    for (const char c : diagnostic.message) {
        // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
        // be taken for control bytes. A failed ASSERT leaves this helper alone, so the caller's
        // round loop goes on.
        ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            << "seed " << seed << " round " << round << ": " << diagnostic.message;
    }
}

// Applies one randomly chosen change in place. The input must not be empty, because the bit flips
// take a remainder by its size, so callers mutate a fresh copy once per round.
void mutate(Bytes& input, std::mt19937& random) {
    const std::uint64_t size = input.size();
    // Edge values for a length or offset: zero, one, the input's size and its neighbours, and all
    // ones in 8, 16, 32 and 64 bits.
    const std::uint64_t values[] = {0, 1, size - 1, size, size + 1, 0xFF, 0xFFFF, 0xFFFFFFFF, ~std::uint64_t{0}};
    switch (random() % 4) {
    case 0:
        // The remainder runs from 0 to the full size, so both an emptied input and an unchanged
        // one can come out.
        input.resize(random() % (input.size() + 1));
        break;
    case 1:
        for (int k = 0; k < 3; ++k) input[random() % input.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
    case 2: {  // a binary field, either byte order (the index is big-endian)
        const int width = 2 << (random() % 3);
        // Too short an input stays as it is, which also keeps the remainder below from dividing by
        // zero.
        if (input.size() <= static_cast<std::size_t>(width)) break;
        const std::size_t at = random() % (input.size() - width);
        const std::uint64_t v = values[random() % std::size(values)];
        const bool big = random() % 2;
        for (int i = 0; i < width; ++i) {
            // Writes the low bytes of v and drops the rest. For v = 0xFFFF and width 4 the
            // big-endian form is 00 00 FF FF, the little-endian one FF FF 00 00.
            input[at + (big ? width - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        break;
    }
    default: {  // a header's size field rewritten as text
        // The size field holds ten characters, so the 20 digits of the 64-bit maximum are cut to
        // 1844674407.
        const std::string text = std::to_string(values[random() % std::size(values)]).substr(0, 10);
        const std::size_t header = 8 + 60 * (random() % 4);
        if (header + 58 > input.size()) break;
        // Blanks the field first, so that a short number leaves no digits of the old one behind
        // it.
        std::fill(input.begin() + static_cast<std::ptrdiff_t>(header + 48),
                  input.begin() + static_cast<std::ptrdiff_t>(header + 58), ' ');
        std::copy(text.begin(), text.end(), input.begin() + static_cast<std::ptrdiff_t>(header + 48));
    }
    }
}

TEST(ArchiveHostile, ParseArchiveOfMutatedArchives) {
    constexpr std::uint32_t kSeed = 0xA1C41E01;
    std::mt19937 random(kSeed);
    auto written = write_archive(std::vector<ArchiveMember>{{"a.o", i686_object({"f", "g"})}, {"b.o", i686_object({"h"})}});
    ASSERT_TRUE(written.has_value());
    const std::vector<Bytes> seeds = {
        *written,
        raw_archive({{"/", {0, 0, 0, 1, 0, 0, 0, 78, 'f', 0}}, {"o/", {1}}, {"p/", {2, 3}}}),
        raw_archive({{"x/", {}}, {"/", {0, 0, 0, 0}}}),
    };
    for (int round = 0; round < 4000; ++round) {
        Bytes input = seeds[static_cast<std::size_t>(round) % seeds.size()];
        mutate(input, random);
        auto read = parse_archive(input);
        if (!read) {
            expect_clean(read.error(), kSeed, round);
        } else {
            // A mutation may leave the archive readable; then each member name must still pass the
            // name rule.
            for (const auto& member : *read) ASSERT_TRUE(validate_name(member.name).has_value());
        }
    }
}

TEST(ArchiveHostile, WriteArchiveOfMutatedMemberLists) {
    constexpr std::uint32_t kSeed = 0xA1C41E02;
    std::mt19937 random(kSeed);
    const std::vector<ArchiveMember> base = {
        {"a.o", i686_object({"f"})}, {"b.o", i686_object({"g", "__quarn_x"})}, {"c.o", x86_64_object({"h"})}};
    const std::string name_bytes = "ab./\\ \x1b\x7f\t\xC3";
    for (int round = 0; round < 2000; ++round) {
        std::vector<ArchiveMember> members = base;
        if (random() % 3 == 0) members.pop_back();  // all i686: may succeed
        for (auto& member : members) {
            if (random() % 2) mutate(member.bytes, random);
            if (random() % 4 == 0) member.name.push_back(name_bytes[random() % name_bytes.size()]);
        }
        auto written = write_archive(members);
        if (!written) {
            expect_clean(written.error(), kSeed, round, true);
            continue;
        }
        // Whatever the writer accepts, the reader must accept too, with no member lost or added.
        auto read = parse_archive(*written);
        ASSERT_TRUE(read.has_value()) << "seed " << kSeed << " round " << round << ": " << read.error().message;
        ASSERT_EQ(read->size(), members.size());
    }
}

}  // namespace
