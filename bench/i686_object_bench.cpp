// Writing and reading i686 relocatable objects at the bounds of the format: 65,535 symbols and
// 262,144 relocations; and a read whose symbols are half arity-0 drop markers, each checked
// against the object's defined functions, beside a read of as many plain symbols.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace {

using namespace quarn_native::object;

// Builds object images in memory and times either writing them to bytes or parsing those bytes
// back. Images are built before the loops, and the read benchmarks also serialise theirs there, so
// just one direction is timed. The two symbol-only reads share a builder and keep the same symbol
// count and text size, which makes their times comparable.
constexpr std::uint32_t kSymbols = 65535;
constexpr std::uint32_t kRelocations = 262144;

ObjectSymbol function(std::string name, std::uint32_t value) {
    // The fixed 4 matches the step between the values callers pass, 4 * i, so neighbouring
    // functions take adjacent four-byte slots.
    return ObjectSymbol{std::move(name), Defined{ObjectSection::Text, value}, 4, SymbolBinding::Global,
                        SymbolKind::Function};
}

// 65,535 functions over a 1 MiB .text, every 4-byte field of which is relocated.
ObjectImage largest_image() {
    ObjectImage image = ObjectImage::empty();
    // Relies on the empty image already having a text section that holds FileBytes; at or std::get
    // throws otherwise. The size follows the relocations, not the symbols: the last field starts
    // at 1,048,572 and ends exactly at the end of the section.
    std::get<FileBytes>(image.sections.at(ObjectSection::Text).payload).bytes.assign(4 * kRelocations, 0x90);
    for (std::uint32_t i = 0; i < kSymbols; ++i) image.symbols.push_back(function("fn_" + std::to_string(i), 4 * i));
    image.relocations.reserve(kRelocations);
    for (std::uint32_t i = 0; i < kRelocations; ++i) {
        // Odd fields get Pc32 and even ones Abs32. The factor 7919 scatters the targets and shares
        // no divisor with 65,535, so each symbol is hit before one repeats: field 9 targets 71,271
        // - 65,535 = 5,736. The largest product, 2,075,910,417, still fits in 32 bits.
        image.relocations.push_back({ObjectSection::Text, 4 * i, i % 2 ? RelocationKind::Pc32 : RelocationKind::Abs32,
                                     (i * 7919) % kSymbols, -4});
    }
    return image;
}

// 65,535 symbols: 32,767 arity-0 drop markers, the 32,767 functions they name, and one more; or
// the same count of plain functions.
ObjectImage symbols_image(bool with_drop_markers) {
    ObjectImage image = ObjectImage::empty();
    // One four-byte slot per symbol index, so the last function, at offset 262,136, still lies
    // inside the section.
    std::get<FileBytes>(image.sections.at(ObjectSection::Text).payload).bytes.assign(4 * kSymbols, 0xC3);
    for (std::uint32_t i = 0; i < kSymbols; ++i) {
        // Indexes 2k and 2k + 1 share pair k: index 6 is function drop_3 at offset 24, and index 7
        // is the marker __quarn_drop:T3:drop_3:0:0 that names it. The last index, 65,534, is even
        // and has no marker.
        const std::uint32_t pair = i / 2;
        if (with_drop_markers && i % 2 == 1) {
            image.symbols.push_back(ObjectSymbol{"__quarn_drop:T" + std::to_string(pair) + ":drop_" +
                                                     std::to_string(pair) + ":0:0",
                                                 Undefined{}, 0, SymbolBinding::Global, SymbolKind::Object});
        } else {
            // Without markers the name must use i itself, as i / 2 would give two functions the
            // same name.
            image.symbols.push_back(function("drop_" + std::to_string(with_drop_markers ? pair : i), 4 * i));
        }
    }
    return image;
}

// Runs before timing starts; an image the writer refuses throws, so no read is timed on missing
// bytes.
std::vector<std::uint8_t> written(const ObjectImage& image) {
    auto artifact = write_relocatable(image);
    if (!artifact) throw std::logic_error(artifact.error().message);
    return std::move(artifact->bytes);
}

void BM_I686ObjectWriteLargest(benchmark::State& state) {
    const ObjectImage image = largest_image();
    for (auto _ : state) {
        auto artifact = write_relocatable(image);
        benchmark::DoNotOptimize(artifact);
    }
}
BENCHMARK(BM_I686ObjectWriteLargest)->Unit(benchmark::kMillisecond);

void BM_I686ObjectReadLargest(benchmark::State& state) {
    const auto bytes = written(largest_image());
    for (auto _ : state) {
        auto image = parse_relocatable(bytes);
        if (!image) state.SkipWithError(image.error().message.c_str());
        benchmark::DoNotOptimize(image);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_I686ObjectReadLargest)->Unit(benchmark::kMillisecond);

void BM_I686ObjectReadPlainSymbols(benchmark::State& state) {
    const auto bytes = written(symbols_image(false));
    for (auto _ : state) {
        auto image = parse_relocatable(bytes);
        if (!image) state.SkipWithError(image.error().message.c_str());
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_I686ObjectReadPlainSymbols)->Unit(benchmark::kMillisecond);

void BM_I686ObjectReadDropMarkers(benchmark::State& state) {
    // Marker names are longer than plain function names, so the gap to the plain run holds extra
    // string data as well as the marker checks.
    const auto bytes = written(symbols_image(true));
    for (auto _ : state) {
        auto image = parse_relocatable(bytes);
        if (!image) state.SkipWithError(image.error().message.c_str());
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_I686ObjectReadDropMarkers)->Unit(benchmark::kMillisecond);

}  // namespace
