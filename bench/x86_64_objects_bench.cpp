// Writing and reading x86-64 relocatable objects: one image of 50,000 symbols and 150,000
// relocations, as the canonical ELF64 file and as the canonical COFF file. Throughput counts the
// file's bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace {

using namespace quarn_native::object64;

constexpr std::size_t kSymbols = 50'000;
// 150,000 relocations in all; a COFF section holds at most 65,535.
constexpr std::size_t kTextRelocations = 65'000;
// These two also stay below the COFF limit, and 65,000 + 40,000 + 45,000 makes the 150,000.
constexpr std::size_t kRodataRelocations = 40'000;
constexpr std::size_t kDataRelocations = 45'000;

// Half the symbols are defined in .text (every fourth one local), half are undefined; .text holds
// one 4-byte call field per relocation, .rodata one 4-byte address and .data one 8-byte address.
ObjectImage large_image(std::string_view triple) {
    // Symbols must be complete before the relocation loops, which look up their names by index.
    ObjectImage image;
    image.target = *quarn_native::target::parse_target(triple);
    image.sections[Section::Text] = SectionData{FileBytes{std::vector<std::uint8_t>(kTextRelocations * 4, 0x90)}, 16};
    image.sections[Section::Rodata] = SectionData{FileBytes{std::vector<std::uint8_t>(kRodataRelocations * 4, 0)}, 8};
    image.sections[Section::Data] = SectionData{FileBytes{std::vector<std::uint8_t>(kDataRelocations * 8, 0)}, 8};
    // The .bss section states a size of 1 MiB and carries no bytes.
    image.sections[Section::Bss] = SectionData{Uninitialized{1 << 20}, 16};
    char name[32];
    for (std::size_t i = 0; i < kSymbols; ++i) {
        // 7919 shares no factor with 50,000, so every name is distinct but they come out unsorted:
        // i = 1 gives symbol_007919 and i = 7 gives symbol_005433.
        std::snprintf(name, sizeof name, "symbol_%06zu", (i * 7919) % kSymbols);
        Symbol symbol{name, std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function};
        if (i % 2 == 0) {
            // Even i gives offsets in steps of 16 that wrap at 260,000 bytes, so i = 32,500 lands
            // on offset 0 again. The highest offset is 259,984, which leaves room for the 8-byte
            // size.
            symbol.definition = SymbolDefinition{Section::Text, (i * 8) % (kTextRelocations * 4)};
            symbol.size = 8;
            // Only defined symbols become local. They are interleaved with the globals, whereas an
            // ELF symbol table lists all locals first.
            if (i % 4 == 0) symbol.binding = SymbolBinding::Local;
        }
        image.symbols.push_back(std::move(symbol));
    }
    // 7 shares no factor with 65,000, so each call field is relocated exactly once, though not in
    // ascending order: i = 1 patches offset 28 and i = 9,286 patches offset 8. The addend is -4
    // because a call displacement counts from the end of its 4-byte field, while the relocation is
    // computed from the field's start.
    for (std::size_t i = 0; i < kTextRelocations; ++i)
        image.relocations.push_back(Relocation{image.symbols[(i * 31) % kSymbols].name,
                                               ((i * 7) % kTextRelocations) * 4, -4,
                                               RelocationKind::R_X86_64_PLT32, Section::Text});
    // The step 3 likewise visits each of the 40,000 fields once. These are absolute 32-bit
    // addresses, so no correction for the field's length is needed.
    for (std::size_t i = 0; i < kRodataRelocations; ++i)
        image.relocations.push_back(Relocation{image.symbols[(i * 11) % kSymbols].name,
                                               ((i * 3) % kRodataRelocations) * 4, 0,
                                               RelocationKind::R_X86_64_32, Section::Rodata});
    // Here the fields are 8 bytes wide and the addends cycle through 0 to 63, so they vary between
    // entries: i = 1 refers to symbol 17 with addend 1 at offset 104.
    for (std::size_t i = 0; i < kDataRelocations; ++i)
        image.relocations.push_back(Relocation{image.symbols[(i * 17) % kSymbols].name,
                                               ((i * 13) % kDataRelocations) * 8,
                                               static_cast<std::int64_t>(i % 64),
                                               RelocationKind::R_X86_64_64, Section::Data});
    return image;
}

// The image is built once, outside the timing, and each iteration writes the whole file from it.
void BM_Elf64Write(benchmark::State& state) {
    const ObjectImage image = large_image("x86_64-quarn-linux");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto written = write_relocatable(image);
        if (!written) state.SkipWithError(written.error().c_str());
        bytes = written ? written->bytes.size() : 0;
        benchmark::DoNotOptimize(written);
    }
    // Every iteration writes the same image, so the size of the last file times the iteration
    // count gives the total.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_Elf64Write)->Unit(benchmark::kMillisecond);

// The input is the writer's own output, made before the loop, so only parsing is timed.
void BM_Elf64Read(benchmark::State& state) {
    const auto written = write_relocatable(large_image("x86_64-quarn-linux"));
    for (auto _ : state) {
        auto image = parse_relocatable(written->bytes);
        if (!image) state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(written->bytes.size() * state.iterations()));
}
BENCHMARK(BM_Elf64Read)->Unit(benchmark::kMillisecond);

// The image has the same shape as in the ELF benchmarks, with R_X86_64 relocation kinds as well;
// only the target triple differs.
void BM_CoffWrite(benchmark::State& state) {
    const ObjectImage image = large_image("x86_64-quarn-windows");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto written = quarn_native::coff64::write_object(image);
        if (!written) state.SkipWithError(written.error().c_str());
        bytes = written ? written->bytes.size() : 0;
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_CoffWrite)->Unit(benchmark::kMillisecond);

void BM_CoffRead(benchmark::State& state) {
    const auto written = quarn_native::coff64::write_object(large_image("x86_64-quarn-windows"));
    for (auto _ : state) {
        auto image = quarn_native::coff64::parse_object(written->bytes);
        if (!image) state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image);
    }
    // The rate counts the bytes of the input file, not the size of the parsed image.
    state.SetBytesProcessed(static_cast<std::int64_t>(written->bytes.size() * state.iterations()));
}
BENCHMARK(BM_CoffRead)->Unit(benchmark::kMillisecond);

}  // namespace
