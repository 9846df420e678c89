// Writing and reading a static archive of 1,000 i686 members, each defining a few globals; the
// rates are in archive bytes per second.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_object/archive/archive.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace {

using namespace quarn_native::object;
using quarn_native::archive::ArchiveMember;

// Each image gets 256 text bytes and four global function symbols. The member number is part of
// every symbol name, so no name is defined twice in the archive: member 7 defines fn_7_0 to
// fn_7_3.
std::vector<ArchiveMember> thousand_members() {
    std::vector<ArchiveMember> members;
    for (int m = 0; m < 1000; ++m) {
        ObjectImage image = ObjectImage::empty();
        // This must stay a reference: with a copy, the assignment below would not reach the image
        // that is written.
        auto& text = std::get<FileBytes>(image.sections.at(ObjectSection::Text).payload).bytes;
        text.assign(256, 0x90);
        for (std::uint32_t s = 0; s < 4; ++s) {
            // The symbols tile the section exactly: they start at 0, 64, 128 and 192, and the last
            // ends at 256. The section size and the symbol size have to change together.
            image.symbols.push_back(ObjectSymbol{"fn_" + std::to_string(m) + "_" + std::to_string(s),
                                                 Defined{ObjectSection::Text, 64 * s}, 64, SymbolBinding::Global,
                                                 SymbolKind::Function});
        }
        auto written = write_relocatable(image);
        if (!written) throw std::logic_error(written.error().message);
        members.push_back({"m" + std::to_string(m) + ".o", std::move(written->bytes)});
    }
    return members;
}

void BM_WriteArchive1000(benchmark::State& state) {
    // The members are built before the loop, so writing the objects is not timed.
    const auto members = thousand_members();
    std::size_t size = 0;
    for (auto _ : state) {
        auto archive = quarn_native::archive::write_archive(members);
        if (!archive) throw std::logic_error(archive.error().message);
        // Each iteration writes the same members, so the last size can stand for every iteration
        // in the byte rate.
        size = archive->size();
        benchmark::DoNotOptimize(archive->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteArchive1000)->Unit(benchmark::kMillisecond);

void BM_ParseArchive1000(benchmark::State& state) {
    // Written once ahead of the loop, so that only parsing is timed.
    const auto archive = quarn_native::archive::write_archive(thousand_members());
    if (!archive) throw std::logic_error(archive.error().message);
    for (auto _ : state) {
        auto members = quarn_native::archive::parse_archive(*archive);
        if (!members) throw std::logic_error(members.error().message);
        benchmark::DoNotOptimize(members->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive->size()));
}
BENCHMARK(BM_ParseArchive1000)->Unit(benchmark::kMillisecond);

}  // namespace
