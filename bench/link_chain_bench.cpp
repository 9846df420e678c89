// Whole kernel links of a chain archive on both linkers: member k defines s_k and needs s_{k+1},
// and the member names sort against the chain, the order that makes a rescanning selection
// slowest. Members are small (one `ret` of text, two symbols), so that 65,535 of them fit the
// archive's 64 MiB bound; the root object defines the kernel entry and needs s_0. The i686 link is the kernel image; the x86-64 link is the route of
// x86_64-quarn-none (a probe link, the final link and the Multiboot2 image).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_build/modern_native/link_routes.hpp"
#include "quarn_link/i686/driver.hpp"
#include "quarn_object/archive/archive.hpp"
#include "quarn_object/elf32/writer.hpp"
#include "tests/common/foreign64_builders.hpp"

namespace {

using namespace quarn_native;
using Bytes = std::vector<std::uint8_t>;

// One object defining `defines` and needing `needs`, written by the linker's own object writer.
using ObjectWriter = Bytes (*)(const std::string& defines, const std::string& needs);

Bytes i686_object(const std::string& defines, const std::string& needs) {
    object::ObjectImage image = object::ObjectImage::empty();
    std::get<object::FileBytes>(image.sections.at(object::ObjectSection::Text).payload).bytes = {0xC3};
    image.symbols.push_back({defines, object::Defined{object::ObjectSection::Text, 0}, 0, object::SymbolBinding::Global,
                             object::SymbolKind::Function});
    if (!needs.empty()) {
        image.symbols.push_back(
            {needs, object::Undefined{}, 0, object::SymbolBinding::Global, object::SymbolKind::Function});
    }
    auto written = object::write_relocatable(image);
    if (!written) throw std::logic_error(written.error().message);
    return std::move(written->bytes);
}

// A foreign ELF64 object (the canonical one, with its thirteen sections, would not fit 65,535
// times): .text, .symtab, .strtab and .shstrtab.
Bytes x86_64_object(const std::string& defines, const std::string& needs) {
    foreign64_test::Elf64Builder b;
    const auto text = b.add({".text", 1, 6, 0, 0, 1, 0, Bytes{0xC3}});
    b.symbol(defines, 0, 0x12, static_cast<std::uint16_t>(text));
    if (!needs.empty()) b.symbol(needs, 0, 0x10, 0);
    b.finish_symbols();
    return b.build();
}

using Members = std::vector<std::pair<std::string, Bytes>>;

// The archive writer of each linker's members: this toolchain's for the canonical ELF32 members,
// an index-less one (as "ar rcS" writes) for the foreign ELF64 members, which the toolchain's
// writer does not index.
Bytes i686_archive(const Members& members) {
    std::vector<archive::ArchiveMember> list;
    list.reserve(members.size());
    for (const auto& [name, bytes] : members) list.push_back({name, bytes});
    auto written = archive::write_archive(list);
    if (!written) throw std::logic_error(written.error().message);
    return std::move(*written);
}

struct Chain {
    Bytes root;
    Bytes archive;
};

// The chain of `count` members and its root, made once per writer and count.
const Chain& chain(ObjectWriter writer, Bytes (*archive_writer)(const Members&), std::size_t count) {
    static std::map<std::pair<ObjectWriter, std::size_t>, Chain> made;
    const auto found = made.find({writer, count});
    if (found != made.end()) return found->second;
    Members members;
    members.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "c%05zu.o", count - 1 - k);
        members.emplace_back(name, writer("s" + std::to_string(k), k + 1 < count ? "s" + std::to_string(k + 1) : ""));
    }
    Bytes archive = archive_writer(members);
    if (archive.size() > archive::kMaxArchiveBytes) throw std::logic_error("chain archive exceeds the archive bound");
    return made[{writer, count}] = Chain{writer("kernel_main", "s0"), std::move(archive)};
}

void BM_I686KernelLinkOfAChainArchive(benchmark::State& state) {
    const Chain& made = chain(i686_object, i686_archive, static_cast<std::size_t>(state.range(0)));
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("m0000.o", made.root),
                                                   linker::LinkInput::make("libchain.a", made.archive)};
    for (auto _ : state) {
        auto image = linker::link_object_bytes(inputs);
        if (!image) throw std::logic_error(image.error().message);
        benchmark::DoNotOptimize(image->bytes.data());
    }
    state.counters["archive_bytes"] = static_cast<double>(made.archive.size());
}
BENCHMARK(BM_I686KernelLinkOfAChainArchive)->Arg(2000)->Arg(20000)->Arg(65535)->Unit(benchmark::kMillisecond);

void BM_X86_64KernelLinkOfAChainArchive(benchmark::State& state) {
    const Chain& made = chain(x86_64_object, foreign64_test::archive_without_index, static_cast<std::size_t>(state.range(0)));
    const std::vector<linker64::LinkInput> inputs = {{"m0000.o", made.root}, {"libchain.a", made.archive}};
    const auto none = *target::parse_target("x86_64-quarn-none");
    for (auto _ : state) {
        auto image = modern_native::link_object_bytes(inputs, none);
        if (!image) throw std::logic_error(image.error());
        benchmark::DoNotOptimize(image->bytes.data());
    }
    state.counters["archive_bytes"] = static_cast<double>(made.archive.size());
}
BENCHMARK(BM_X86_64KernelLinkOfAChainArchive)->Arg(2000)->Arg(20000)->Arg(65535)->Unit(benchmark::kMillisecond);

}  // namespace
