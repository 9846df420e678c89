// Reading a foreign x86-64 ELF object of 50,000 symbols and 100,000 relocations; the rate is in
// object bytes per second.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "quarn_object/foreign/external_elf64.hpp"
#include "tests/common/foreign64_builders.hpp"

namespace {

using foreign64_test::Bytes;

// .text of 400,000 bytes and .rodata.str1.1; 50,000 global functions across the text, and two
// relocations per symbol, a PLT32 call and an R_X86_64_32S, spread over the text.
Bytes large_object() {
    foreign64_test::Elf64Builder b;
    const auto text = b.add({".text", 1, 6, 0, 0, 16, 0, Bytes(400000, 0x90)});
    b.add({".rodata.str1.1", 1, 0x32, 0, 0, 1, 1, Bytes{'h', 'i', 0}});
    std::vector<Bytes> relocations;
    relocations.reserve(100000);
    for (std::uint32_t i = 0; i < 50000; ++i) {
        const auto symbol = b.symbol("function_" + std::to_string(i), 8 * std::uint64_t{i}, 0x12,
                                     static_cast<std::uint16_t>(text), 8);
        relocations.push_back(foreign64_test::rela_entry(8 * std::uint64_t{i}, symbol, 4, -4));
        relocations.push_back(foreign64_test::rela_entry(8 * std::uint64_t{i} + 4, symbol, 11, 0));
    }
    const auto symtab = b.finish_symbols();
    b.rela(".rela.text", text, symtab, relocations);
    return b.build();
}

void BM_ReadForeignElf64(benchmark::State& state) {
    const Bytes object = large_object();
    const auto target = *quarn_native::target::parse_target("x86_64-quarn-linux");
    for (auto _ : state) {
        auto image = quarn_native::external_elf64::parse_external_x86_64_object(object, target);
        if (!image || image->relocations.size() != 100000) throw std::logic_error("the object does not read");
        benchmark::DoNotOptimize(image->symbols.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object.size()));
}
BENCHMARK(BM_ReadForeignElf64)->Unit(benchmark::kMillisecond);

}  // namespace
