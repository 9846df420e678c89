// The inspection report on hostile files: mutated executables and objects end in a report or a
// diagnostic, and a file that asks for an enormous report fails at the report bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quarn_link/image/inspection.hpp"
#include "quarn_object/elf32/writer.hpp"
#include "tests/common/elf32_executable_builder.hpp"

namespace {

namespace inspection = quarn_native::inspection;
namespace object = quarn_native::object;
using elf32_builder::append_rel;
using elf32_builder::append_symbol;
using elf32_builder::build_executable;
using elf32_builder::Elf32Section;
using elf32_builder::put_le;
using elf32_builder::section_header_at;
using Bytes = std::vector<std::uint8_t>;

// Feeds damaged ELF32 files to inspect_elf and requires each call to return either a well-formed
// report or an error with a message. Two valid seeds, an executable and a relocatable object, are
// built first; fields_of lists their structural fields while they are still intact, and mutate
// damages a copy using that list. A separate test builds a valid file whose report would be far
// larger than the file, to reach the report's size bound.
Bytes seed_executable() {
    // The explicit length keeps the NUL bytes, which would otherwise end the string at once. In
    // the table, "_start" is at offset 1 and "main" at offset 8, the name offsets used by the
    // symbols below.
    const std::string names = std::string("\0_start\0main\0", 13);
    Bytes symtab;
    append_symbol(symtab, 0, 0, 0, 0, 0);
    append_symbol(symtab, 1, 0x100010, 0, 0x10, 1);
    append_symbol(symtab, 8, 0x100012, 4, 0x12, 1);
    Bytes rel;
    append_rel(rel, 0x100013, 2, 2);
    // The text ends with 0xCD, the first byte of a two-byte instruction, so even the unmutated
    // seed makes the disassembler handle a cut-off instruction.
    return build_executable({{".text", 1, 0x100010, {0xFA, 0xE8, 0, 0, 0, 0, 0xF4, 0x55, 0x89, 0xE5, 0xCD}, 0, 0},
                             {".symtab", 2, 0, symtab, 3, 16},
                             {".strtab", 3, 0, Bytes(names.begin(), names.end()), 0, 0},
                             {".rel.text", 9, 0, rel, 2, 8}});
}

Bytes seed_object() {
    object::ObjectImage image = object::ObjectImage::empty();
    image.sections[object::ObjectSection::Text].payload = object::FileBytes{{0x55, 0xE8, 0, 0, 0, 0, 0xC3}};
    image.symbols = {{"main", object::Defined{object::ObjectSection::Text, 0}, 7, object::SymbolBinding::Global,
                      object::SymbolKind::Function},
                     {"ext", object::Undefined{}, 0, object::SymbolBinding::Global, object::SymbolKind::Function}};
    // Offset 2 is the operand of the call at offset 1, and symbol 1 is the undefined "ext". The
    // addend -4 is there because a call counts from the end of its 4-byte operand.
    image.relocations = {{object::ObjectSection::Text, 2, object::RelocationKind::Pc32, 1, -4}};
    return object::write_relocatable(image).value().bytes;
}

// Offsets of the 32-bit words worth corrupting: the header's table fields and every word of every
// section header.
std::vector<std::pair<std::size_t, unsigned>> fields_of(const Bytes& file) {
    // Each pair is an offset and a width in bytes. The reads below are unchecked, so the file must
    // be an intact seed.
    std::vector<std::pair<std::size_t, unsigned>> fields = {{0x10, 2}, {0x20, 4}, {0x2E, 2}, {0x30, 2}, {0x32, 2}};
    // The top byte is widened before the shift, because shifting it by 24 as an int could reach
    // the sign bit.
    const std::size_t table = file[0x20] | file[0x21] << 8 | file[0x22] << 16 | std::size_t{file[0x23]} << 24;
    const std::size_t count = file[0x30] | file[0x31] << 8;
    for (std::size_t i = 0; i < count; ++i) {
        // A section header is ten 4-byte words, hence the stride of 40.
        for (std::size_t word = 0; word < 10; ++word) fields.push_back({table + i * 40 + word * 4, 4});
    }
    return fields;
}

Bytes mutate(Bytes file, const std::vector<std::pair<std::size_t, unsigned>>& fields, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 3);
    // A truncation can leave the file empty, and the next step would then take a remainder by
    // zero, so the loop stops there.
    for (int step = 0; step < steps && !file.empty(); ++step) {
        switch (rng() % 4) {
        case 0:
            // The new size is always below the old one, so this step only shortens the file.
            file.resize(rng() % file.size());
            break;
        case 1:
            file[rng() % file.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        // Two of the four draws land here, so structural fields are hit more often than random
        // bytes.
        default: {
            const auto [at, width] = fields[rng() % fields.size()];
            // The field list describes the full seed; after a truncation an offset may lie past
            // the end, and the step is then skipped.
            if (at + width > file.size()) break;
            const std::uint64_t length = file.size();
            // The values sit at likely edges: zero, one past a page, the largest 16-bit and 32-bit
            // numbers, and the file length with its two neighbours.
            const std::uint64_t values[] = {0, 1, 16, 4096, 4097, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFF0u, length - 1,
                                            length, length + 1};
            put_le(file, at, values[rng() % std::size(values)], width);
        }
        }
    }
    return file;
}

TEST(InspectionHostileInput, MutatedFilesEndInAReportOrADiagnostic) {
    const Bytes seeds[] = {seed_executable(), seed_object()};
    // Both seeds must be accepted unchanged, otherwise the failures counted later would say
    // nothing about the mutations.
    for (const auto& seed : seeds) ASSERT_TRUE(inspection::inspect_elf(seed, true, true, true).has_value());
    const std::vector<std::pair<std::size_t, unsigned>> fields[] = {fields_of(seeds[0]), fields_of(seeds[1])};

    constexpr std::uint64_t kSeed = 0x1A5EC7ED;
    // The fixed seed and plain remainders make the sequence the same on every run, so the
    // iteration number in the trace is enough to repeat a failure.
    std::mt19937_64 rng(kSeed);
    int reports = 0;
    int failures = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", iteration " + std::to_string(iteration));
        const std::size_t which = rng() % 2;
        const Bytes input = mutate(seeds[which], fields[which], rng);
        const auto report = inspection::inspect_elf(input, true, true, true);
        if (report) {
            ++reports;
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            EXPECT_EQ(report->rfind("ELF32 EM_386 type=", 0), 0u);
            EXPECT_EQ(report->back(), '\n');
        } else {
            ++failures;
            EXPECT_FALSE(report.error().message.empty());
        }
    }
    // Both outcomes occur: the mutations neither all break the file nor all miss.
    EXPECT_GT(reports, 0);
    // Without these two counts, a run in which one branch was never reached would pass unnoticed.
    EXPECT_GT(failures, 0);
}

TEST(InspectionHostileInput, AHundredThousandSymbolsNamingOneLongStringHitTheReportBound) {
    // One 1 MiB name, and 100,000 symbol entries that all name it: about 100 GB of report.
    Bytes strtab(1, 0);
    // The leading NUL puts the long name at offset 1, which is the offset every symbol below uses.
    strtab.resize(1 + (1u << 20), 'n');
    strtab.push_back(0);
    Bytes symtab;
    symtab.reserve(100000 * 16);
    for (int i = 0; i < 100000; ++i) append_symbol(symtab, 1, 0x100000, 0, 0x10, 1);
    const Bytes file = build_executable({{".text", 1, 0x100000, {0xC3}, 0, 0},
                                         {".symtab", 2, 0, symtab, 3, 16},
                                         {".strtab", 3, 0, strtab, 0, 0}});
    // The bound is 256 MiB, so about 256 of the 1 MiB names already reach it and the remaining
    // symbols need not be written.
    const auto report = inspection::inspect_elf(file, true, false, false);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(quarn_native::diagnostics::to_string(report.error()),
              "InvalidObject: inspection report exceeds 268435456 bytes");
    // The same file reports its code, which is small.
    const auto code = inspection::inspect_elf(file, false, false, true);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(code->find("DISASM 00100000 c3             ret\n"), std::string::npos);
}

}  // namespace
