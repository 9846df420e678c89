// Hostile input: written objects mutated by truncation, bit flips and header, section-header,
// symbol and relocation fields set to edge values. Every input ends in an image or a Diagnostic,
// no allocation exceeds a small multiple of the input, and what the reader accepts writes again
// into bytes that read back and rewrite to themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "allocation_probe.hpp"
#include "allocation_probe_replacement.hpp"
#include "elf32_test_images.hpp"
#include "quarn_object/elf32/reader.hpp"

using quarn_test::allocation::largest_request;
using quarn_test::allocation::tracking;

namespace {

using namespace quarn_test::elf32;

// The offset counts from the start of the file, so a field found in a seed can be applied to any
// mutated copy of it.
struct Field {
    std::size_t offset;
    int width;  // 1, 2 or 4 bytes
};

// Every ELF header field, section-header field, symbol field and REL field of a written file.
std::vector<Field> fields_of(const std::vector<std::uint8_t>& file) {
    std::vector<Field> fields;
    // These are the two-byte fields of the 52-byte ELF32 header, and the next line has the
    // four-byte ones. The 16 identification bytes before them are reached only by bit flips and
    // truncation.
    for (const std::size_t at : {16, 18, 40, 42, 44, 46, 48, 50}) fields.push_back({at, 2});
    for (const std::size_t at : {20, 24, 28, 32, 36}) fields.push_back({at, 4});
    const auto sections = split_sections(file);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // An ELF32 section header is ten consecutive four-byte words.
        for (int field = 0; field < 10; ++field) fields.push_back({header_field_offset(file, i, field), 4});
        const SectionHeader& h = sections[i].header;
        if (sections[i].name == ".symtab") {
            for (std::size_t at = h.sh_offset; at < h.sh_offset + h.sh_size; at += 16) {
                // A 16-byte symbol entry holds name, value and size, then one byte each of info
                // and other, then a two-byte section index.
                fields.insert(fields.end(), {{at, 4}, {at + 4, 4}, {at + 8, 4}, {at + 12, 1}, {at + 13, 1}, {at + 14, 2}});
            }
        }
        // The closing dot keeps out ".rela." sections, whose entries are not eight bytes long.
        if (sections[i].name.starts_with(".rel.")) {
            for (std::size_t at = h.sh_offset; at < h.sh_offset + h.sh_size; at += 8) {
                fields.insert(fields.end(), {{at, 4}, {at + 4, 4}});
            }
        }
    }
    return fields;
}

void set_field(std::vector<std::uint8_t>& file, const Field& field, std::uint32_t value) {
    // An earlier truncation may have cut the field off, so bytes past the end are dropped and a
    // field across the end is written in part.
    for (int i = 0; i < field.width && field.offset + i < file.size(); ++i) {
        file[field.offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> file, const std::vector<Field>& fields, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 3);
    // A truncation can leave no bytes at all, and the next step would then take a remainder by
    // zero.
    for (int step = 0; step < steps && !file.empty(); ++step) {
        switch (rng() % 4) {
        case 0:
            file.resize(rng() % file.size());
            break;
        case 1:
            file[rng() % file.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        // Cases 2 and 3 both land here, so about half of the steps set a field.
        default: {
            // The length is taken after earlier truncations, so length - 1 and length + 1 lie on
            // either side of the current end. Two-byte fields keep only the low 16 bits.
            const auto length = static_cast<std::uint32_t>(file.size());
            const std::uint32_t values[] = {0, 1, 0xFFFF, 0xFFFFFFFFu, length - 1, length + 1};
            set_field(file, fields[rng() % fields.size()], values[rng() % std::size(values)]);
        }
        }
    }
    return file;
}

TEST(ObjectHostileInput, MutatedObjectsEndInAnImageOrADiagnostic) {
    ObjectImage tasks = ObjectImage::empty();
    tasks.symbols = {make_symbol("__quarn_task:use:t", SymbolBinding::Global, SymbolKind::Object, Undefined{}),
                     make_symbol("__quarn_drop:T:f:0:1", SymbolBinding::Global, SymbolKind::Object, Undefined{})};
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const ObjectImage& image : {ObjectImage::empty(), call_example(), full_image(), tasks}) {
        seeds.push_back(write_relocatable(image).value().bytes);
    }
    std::vector<std::vector<Field>> seed_fields;
    // Offsets are collected from the intact seeds, and both vectors share one index, so each seed
    // is mutated with its own fields.
    for (const auto& seed : seeds) seed_fields.push_back(fields_of(seed));

    // A fixed seed lets a failing run be repeated. The generator carries on from one iteration to
    // the next, so reaching a given iteration means replaying those before it.
    constexpr std::uint64_t kSeed = 0x51A7E0B1EC7ull;
    std::mt19937_64 rng(kSeed);
    int accepted = 0;
    for (int iteration = 0; iteration < 4000; ++iteration) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", iteration " + std::to_string(iteration));
        const std::size_t which = rng() % seeds.size();
        const auto input = mutate(seeds[which], seed_fields[which], rng);

        largest_request = 0;
        // Tracking covers the parse alone, which keeps allocations by the mutation and the trace
        // text out of the measurement.
        tracking = true;
        const auto read = parse_relocatable(input);
        tracking = false;
        // An input of 1000 bytes allows a request of up to 12096 bytes, and the constant part
        // leaves room for tiny or empty inputs.
        ASSERT_LE(largest_request, 8 * input.size() + 4096) << "input of " << input.size() << " bytes";
        if (!read) {
            EXPECT_FALSE(read.error().message.empty());
            continue;
        }
        ++accepted;
        const auto rewritten = write_relocatable(*read);
        // The reader may accept an image that the writer refuses, and that counts as a valid
        // outcome.
        if (!rewritten) continue;
        const auto again = parse_relocatable(rewritten->bytes);
        ASSERT_TRUE(again) << again.error().message;
        const auto third = write_relocatable(*again);
        ASSERT_TRUE(third) << third.error().message;
        // The comparison is between two writer outputs, not with the mutated input, whose layout
        // the writer need not reproduce.
        ASSERT_EQ(third->bytes, rewritten->bytes);
    }
    // Some mutations (a flipped byte inside .text, say) leave a valid object.
    EXPECT_GT(accepted, 0);
}

}  // namespace
