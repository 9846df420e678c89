// Hostile input for the x86-64 object readers: seeded mutations of writer-made files (truncation,
// bit flips, and 2-, 4- and 8-byte fields set to 0, 1, the file size +- 1 and the type's maximum).
// Every input ends in a value or the reader's own error, and no input makes a reader ask for more
// than 256 MiB at once (counted by the program's replaced operator new). An accepted input that the
// matching writer also accepts writes a file that reads back to the same image.
//
// Allocations are measured by the probe of allocation_probe.hpp; a request above the bound is
// reported rather than refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "allocation_probe.hpp"
#include "object64_support.hpp"

namespace {

using namespace object64_test;

constexpr std::size_t kAllocationBound = std::size_t{256} << 20;

// A fixed seed lets a failing round be run again. The three tests add 0, 1 and 2 to it, so each
// has its own stream, and they put the sum in their traces.
constexpr std::uint64_t kSeed = 0x5152454C4636345Full;

// The generator is the only state, and each choice draws from it in turn. One draw added or
// removed changes the inputs that follow, so a round can only be repeated by running the rounds
// before it.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // Yields 0 to n - 1. A plain remainder gives the same numbers with each standard library,
    // which the standard distributions do not promise. For n of 0 it returns 0 without a draw
    // instead of dividing by zero.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random_() % n); }

    Bytes mutate(const Bytes& seed) {
        Bytes out = seed;
        const std::size_t steps = 1 + below(3);
        // Each step works on the result of the one before. A cut can leave no bytes, and the flip
        // would then index byte 0 of an empty buffer, so the loop ends there.
        for (std::size_t step = 0; step < steps && !out.empty(); ++step) {
            // Draws 2 and 3 both reach the default, so about half of the steps overwrite a field.
            switch (below(4)) {
                case 0: out.resize(below(out.size() + 1)); break;
                // The right side is evaluated first, so the bit number is drawn before the byte
                // position.
                case 1: out[below(out.size())] ^= static_cast<std::uint8_t>(1u << below(8)); break;
                default: set_field(out); break;
            }
        }
        return out;
    }

private:
    void set_field(Bytes& out) {
        static constexpr int kWidths[] = {2, 4, 8};
        const int width = kWidths[below(3)];
        // Keeps the subtraction on the next line from wrapping. With 16 bytes and width 8 the
        // start is then 0 to 8, so the field ends inside the file.
        if (out.size() < static_cast<std::size_t>(width)) return;
        std::size_t at = below(out.size() - static_cast<std::size_t>(width) + 1);
        // About half of the starts are rounded down to a multiple of the width, 13 to 8 for width
        // 8, because ELF64 fields lie at such offsets.
        if (below(2) == 0) at -= at % static_cast<std::size_t>(width);
        // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2
        // gives 65535.
        const std::uint64_t maximum = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
        // The size is at least 2 here, so size - 1 cannot wrap. The mask below fits the value to
        // the field: a size of 65536 becomes 0 in 2 bytes.
        const std::uint64_t values[] = {0, 1, out.size() - 1, out.size(), out.size() + 1, maximum};
        set(out, at, width, values[below(6)] & maximum);
    }

    std::mt19937_64 random_;
};

// Takes an image from the reader to the form it has after writing and reading again. Sorting
// relocations by five fields leaves no order to chance between two at the same offset.
ObjectImage elf_normal_form(ObjectImage image) {
    std::ranges::sort(image.symbols, [](const Symbol& a, const Symbol& b) {
        return std::pair(a.binding, a.name) < std::pair(b.binding, b.name);
    });
    std::ranges::sort(image.relocations, [](const Relocation& a, const Relocation& b) {
        return std::tuple(a.section, a.offset, a.symbol, a.kind, a.addend) <
               std::tuple(b.section, b.offset, b.symbol, b.kind, b.addend);
    });
    // Indexed by the section's enum value, so the table must follow the order of the enumerators.
    // A mutated file may carry another accepted alignment, but the writer puts in these.
    static constexpr std::uint64_t kAlign[] = {16, 1, 8, 8};
    for (auto& [section, data] : image.sections) data.alignment = kAlign[static_cast<int>(section)];
    return image;
}

// Unlike the ELF form, this leaves alignments alone, so they must survive the round trip.
ObjectImage coff_normal_form(ObjectImage image) {
    std::ranges::sort(image.symbols, [](const Symbol& a, const Symbol& b) {
        return std::pair(a.binding, a.name) < std::pair(b.binding, b.name);
    });
    // Kind and addend are not in the key. The stable sort keeps relocations that tie on section,
    // offset and symbol in the order the reader gave them.
    std::ranges::stable_sort(image.relocations, [](const Relocation& a, const Relocation& b) {
        return std::tuple(a.section, a.offset, a.symbol) < std::tuple(b.section, b.offset, b.symbol);
    });
    return image;
}

// The seeds run from an empty image to one with four sections and five relocation kinds. In the
// last, the .text fields start at 1 and 8, after the opcode bytes, and the three .data relocations
// fill its 16 bytes exactly: 8 + 4 + 4.
std::vector<Bytes> elf_seeds() {
    std::vector<Bytes> seeds;
    seeds.push_back(write_elf(ImageBuilder().image));
    seeds.push_back(write_elf(ImageBuilder("x86_64-quarn-user").entry(EntryAbi::ArgcArgvEnvp).bss(64).image));
    seeds.push_back(write_elf(ImageBuilder()
                                  .bytes(Section::Text, {0xE8, 0, 0, 0, 0, 0x48, 0x8B, 0x0D, 0, 0, 0, 0, 0xC3})
                                  .bytes(Section::Rodata, {'a', 'b', 'c'})
                                  .zeros(Section::Data, 16)
                                  .bss(4096)
                                  .entry(EntryAbi::NoArguments)
                                  .defined("_start", Section::Text, 0, SymbolBinding::Global, SymbolKind::Function, 13)
                                  .defined("message", Section::Rodata, 0, SymbolBinding::Local, SymbolKind::Object, 3)
                                  .defined("table", Section::Data, 8, SymbolBinding::Local, SymbolKind::Object, 8)
                                  .defined("buffer", Section::Bss, 0, SymbolBinding::Global, SymbolKind::Object, 4096)
                                  .undefined("f")
                                  .relocation(Section::Text, 1, "f", RelocationKind::R_X86_64_PLT32, -4)
                                  .relocation(Section::Text, 8, "table", RelocationKind::R_X86_64_PC32, -4)
                                  .relocation(Section::Data, 0, "message", RelocationKind::R_X86_64_64, 1)
                                  .relocation(Section::Data, 8, "buffer", RelocationKind::R_X86_64_32S, 0)
                                  .relocation(Section::Data, 12, "f", RelocationKind::R_X86_64_32, 0)
                                  .image));
    return seeds;
}

// Two names are longer than the eight bytes a COFF symbol record can hold, so the string table is
// used as well; "message" and "buffer" fit in the record.
std::vector<Bytes> coff_seeds() {
    std::vector<Bytes> seeds;
    seeds.push_back(write_coff(ImageBuilder("x86_64-quarn-windows").image));
    seeds.push_back(write_coff(ImageBuilder("x86_64-quarn-windows")
                                   .bytes(Section::Text, {0xE8, 0, 0, 0, 0, 0x48, 0x8B, 0x0D, 0, 0, 0, 0, 0xC3})
                                   .bytes(Section::Rodata, {'a', 'b', 'c'})
                                   .zeros(Section::Data, 16)
                                   .bss(4096)
                                   .defined("start", Section::Text, 0)
                                   .defined("message", Section::Rodata, 0, SymbolBinding::Local, SymbolKind::Object)
                                   .defined("a_table_with_a_long_name", Section::Data, 8, SymbolBinding::Local,
                                            SymbolKind::Object)
                                   .defined("buffer", Section::Bss, 0, SymbolBinding::Global, SymbolKind::Object)
                                   .undefined("an_undefined_function")
                                   .relocation(Section::Text, 1, "an_undefined_function", RelocationKind::R_X86_64_PLT32, -4)
                                   .relocation(Section::Text, 8, "a_table_with_a_long_name", RelocationKind::R_X86_64_PC32, -4)
                                   .relocation(Section::Data, 0, "message", RelocationKind::R_X86_64_64, 1)
                                   .relocation(Section::Data, 8, "buffer", RelocationKind::R_X86_64_32, 0)
                                   .image));
    return seeds;
}

bool coded(const std::string& error, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return error.starts_with(p); });
}

TEST(Elf64Fuzz, ReadersEndInAValueOrTheirOwnError) {
    const std::vector<Bytes> seeds = elf_seeds();
    Mutator mutator(kSeed);
    const quarn_test::allocation::Probe probe;
    std::size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " round " + std::to_string(round));
        const Bytes input = mutator.mutate(seeds[mutator.below(seeds.size())]);
        const auto target = read_target(input);
        if (!target) {
            EXPECT_TRUE(coded(target.error(), {"E_OBJECT64_", "E_TARGET_METADATA_"})) << target.error();
        }
        const auto image = parse_relocatable(input);
        if (!image) {
            ASSERT_TRUE(coded(image.error(), {"E_OBJECT64_", "E_TARGET_METADATA_"})) << image.error();
            continue;
        }
        ++accepted;
        // The check goes one way: an accepted image needs a readable target, but a readable target
        // may sit in a file that is refused.
        EXPECT_TRUE(target.has_value());
        const auto written = write_relocatable(*image);
        // The writer may refuse an image the reader took; that is not a failure. Once it writes a
        // file, that file must be readable.
        if (!written) continue;
        const auto again = parse_relocatable(written->bytes);
        ASSERT_TRUE(again.has_value()) << again.error() << "\n" << hex(input);
        EXPECT_EQ(*again, elf_normal_form(*image)) << hex(input);
    }
    // Without this the test would pass even if the round trip above never ran.
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(probe.largest(), kAllocationBound);
}

TEST(Elf64Fuzz, EntryRecords) {
    const Bytes record{'Q', 'R', 'N', 'E', 'N', 'T', '6', '4', 1, 0, 16, 0, 3, 0, 0, 0};
    Mutator mutator(kSeed + 1);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE("seed " + std::to_string(kSeed + 1) + " round " + std::to_string(round));
        Bytes input = mutator.mutate(record);
        // Each fifth round replaces the mutated record with 0 to 39 random bytes. Only these
        // inputs can be longer than 16 bytes, since a mutation never lengthens its seed.
        if (round % 5 == 0) {
            input.resize(mutator.below(40));
            for (auto& b : input) b = static_cast<std::uint8_t>(mutator.below(256));
        }
        const auto entry = decode_entry(input);
        // States the accepted form independently of the decoder: twelve fixed bytes, then 0 or 3,
        // then three zeros. The size is tested first because the later terms read up to byte 15.
        const bool canonical = input.size() == 16 && std::equal(input.begin(), input.begin() + 12, record.begin()) &&
                               input[13] == 0 && input[14] == 0 && input[15] == 0 &&
                               (input[12] == 0 || input[12] == 3);
        if (input.empty() || canonical) {
            ASSERT_TRUE(entry.has_value()) << hex(input);
        } else {
            ASSERT_FALSE(entry.has_value()) << hex(input);
            EXPECT_TRUE(entry.error().starts_with("E_OBJECT64_ENTRY: ")) << entry.error();
        }
    }
}

TEST(CoffFuzz, ReaderEndsInAValueOrItsOwnError) {
    const std::vector<Bytes> seeds = coff_seeds();
    Mutator mutator(kSeed + 2);
    const quarn_test::allocation::Probe probe;
    std::size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        SCOPED_TRACE("seed " + std::to_string(kSeed + 2) + " round " + std::to_string(round));
        const Bytes input = mutator.mutate(seeds[mutator.below(seeds.size())]);
        const auto image = quarn_native::coff64::parse_object(input);
        if (!image) {
            ASSERT_TRUE(image.error().starts_with("E_COFF_")) << image.error();
            continue;
        }
        ++accepted;
        const auto written = quarn_native::coff64::write_object(*image);
        if (!written) continue;
        const auto again = quarn_native::coff64::parse_object(written->bytes);
        ASSERT_TRUE(again.has_value()) << again.error() << "\n" << hex(input);
        // Compared with the normal form, since a mutated file may list its symbols or relocations
        // in another order.
        EXPECT_EQ(*again, coff_normal_form(*image)) << hex(input);
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(probe.largest(), kAllocationBound);
}

}  // namespace
