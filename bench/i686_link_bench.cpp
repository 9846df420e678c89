// Archive member selection of the i686 linker over the largest chain archive the archive writer
// accepts: member k defines s_k and needs s_{k+1}, so every step selects exactly one member. Member
// names sort against the chain, the order that makes a rescanning selection slowest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_link/i686/inputs.hpp"
#include "quarn_object/archive/archive.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace {

using namespace quarn_native;
using object::ObjectImage;
using object::ObjectSymbol;

std::vector<std::uint8_t> object_bytes(std::vector<ObjectSymbol> symbols) {
    ObjectImage image = ObjectImage::empty();
    image.symbols = std::move(symbols);
    auto written = object::write_relocatable(image);
    if (!written) throw std::logic_error(written.error().message);
    return std::move(written->bytes);
}

ObjectSymbol global(std::string name, bool defined) {
    object::SymbolDefinition definition = object::Undefined{};
    if (defined) definition = object::Defined{object::ObjectSection::Text, 0};
    return ObjectSymbol{std::move(name), definition, 0, object::SymbolBinding::Global, object::SymbolKind::Function};
}

struct Chain {
    std::vector<std::uint8_t> root;     // defines kernel_main, needs s_0
    std::vector<std::uint8_t> archive;  // the chain
    std::size_t members = 0;
};

// The chain of `count` members as an archive, or nothing when the writer refuses it.
std::expected<std::vector<std::uint8_t>, std::string> chain_archive(std::size_t count) {
    std::vector<archive::ArchiveMember> members;
    members.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<ObjectSymbol> symbols = {global("s_" + std::to_string(k), true)};
        if (k + 1 < count) symbols.push_back(global("s_" + std::to_string(k + 1), false));
        char name[32];
        std::snprintf(name, sizeof name, "c%05zu.o", count - 1 - k);
        members.push_back({name, object_bytes(std::move(symbols))});
    }
    auto written = archive::write_archive(members);
    if (!written) return std::unexpected(written.error().message);
    return std::move(*written);
}

const Chain& largest_chain() {
    static const Chain chain = [] {
        Chain made;
        made.root = object_bytes({global("kernel_main", true), global("s_0", false)});
        // The member bound first, then smaller chains until the archive fits in its byte bound.
        for (std::size_t count = archive::kMaxMembers; count > 0; count -= count / 16 + 1) {
            auto written = chain_archive(count);
            if (written) {
                made.archive = std::move(*written);
                made.members = count;
                return made;
            }
        }
        throw std::logic_error("no chain archive fits");
    }();
    return chain;
}

// Reading every member and selecting the whole chain, as a link does.
void BM_I686LinkChainArchiveInputs(benchmark::State& state) {
    const Chain& chain = largest_chain();
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("m0000.o", chain.root),
                                                   linker::LinkInput::make("libchain.a", chain.archive)};
    for (auto _ : state) {
        auto parsed = linker::parse_inputs_and_archives(inputs, "kernel_main");
        if (!parsed || parsed->size() != chain.members + 1) throw std::logic_error("chain selection failed");
        benchmark::DoNotOptimize(parsed->data());
    }
    state.counters["members"] = static_cast<double>(chain.members);
    state.counters["archive_bytes"] = static_cast<double>(chain.archive.size());
}
BENCHMARK(BM_I686LinkChainArchiveInputs)->Unit(benchmark::kMillisecond);

// The selection alone, over members already read.
void BM_I686LinkChainArchiveSelection(benchmark::State& state) {
    const Chain& chain = largest_chain();
    auto root = object::parse_relocatable(chain.root);
    auto members = archive::parse_archive(chain.archive);
    if (!root || !members) throw std::logic_error("chain archive does not read back");
    linker::ArchiveRecord record{"libchain.a", {}};
    for (auto& member : *members) {
        auto image = object::parse_relocatable(member.bytes);
        if (!image) throw std::logic_error(image.error().message);
        record.members.push_back({"libchain_a__" + member.name, std::move(*image)});
    }
    const std::vector<linker::ParsedInput> direct = {{"m0000.o", std::move(*root)}};
    for (auto _ : state) {
        state.PauseTiming();
        auto direct_copy = direct;
        std::vector<linker::ArchiveRecord> archives = {record};
        state.ResumeTiming();
        auto selected = linker::select_archive_members(std::move(direct_copy), std::move(archives), "kernel_main");
        if (selected.size() != chain.members + 1) throw std::logic_error("chain selection failed");
        benchmark::DoNotOptimize(selected.data());
    }
    state.counters["members"] = static_cast<double>(chain.members);
}
BENCHMARK(BM_I686LinkChainArchiveSelection)->Unit(benchmark::kMillisecond);

}  // namespace
