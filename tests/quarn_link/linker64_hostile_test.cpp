// Mutated canonical objects, archives and GNU as objects through the whole x86-64 link: each case
// ends in a result or in a reader's or the linker's error text, and no single allocation passes
// the readers' 64 MiB input bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>

#include "quarn_link/x86_64/linker.hpp"
#include "quarn_object/archive/archive.hpp"
#include "tests/common/foreign64_builders.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_object/allocation_probe.hpp"
#include "tests/quarn_object/allocation_probe_replacement.hpp"
#include "tests/quarn_object/object64_support.hpp"

namespace {

using namespace quarn_native;
using object64::RelocationKind;
using object64::Section;
using object64_test::Bytes;
using object64_test::ImageBuilder;
namespace fs = std::filesystem;

// The bases lie 1 MiB apart, so the small seed sections do not overlap, and they are low enough
// for the 32-bit immediate that the assembled seed uses for the address of `message`.
constexpr std::array<std::uint64_t, 4> kBases = {0x100000, 0x200000, 0x300000, 0x400000};

// An object and a GNU as object that call each other, and an archive member pulled by the first.
struct Seeds {
    // `member` is not a link input of its own; it reaches the linker only inside `archive`.
    Bytes own, member, gas;
    Bytes archive;
};

// A function that returns a value cannot use ASSERT, so failures here are recorded without
// stopping. The affected bytes then stay empty, and the test checks `gas` and `archive` before it
// uses them.
Seeds make_seeds() {
    Seeds seeds;
    // The two calls have their opcodes at 0 and 5, so their displacements sit at 1 and 6, where
    // the relocations point. The return at 10 is `back`, the target that the assembled object
    // calls.
    seeds.own = object64_test::write_elf(ImageBuilder("x86_64-quarn-none")
                                             .bytes(Section::Text, {0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xC3})
                                             .bytes(Section::Data, Bytes(8, 0), 8)
                                             .bss(64)
                                             .defined("start", Section::Text, 0)
                                             .defined("back", Section::Text, 10)
                                             .undefined("from_gas")
                                             .undefined("from_lib")
                                             .relocation(Section::Text, 1, "from_gas", RelocationKind::R_X86_64_PLT32, -4)
                                             .relocation(Section::Text, 6, "from_lib", RelocationKind::R_X86_64_PC32, -4)
                                             .relocation(Section::Data, 0, "start", RelocationKind::R_X86_64_64, 0)
                                             .image);
    // Defines the `from_lib` that `own` leaves undefined, which is what draws this member out of
    // the archive.
    seeds.member = object64_test::write_elf(ImageBuilder("x86_64-quarn-none")
                                                .bytes(Section::Text, {0xC3})
                                                .bytes(Section::Rodata, {'o', 'k', 0}, 1)
                                                .defined("from_lib", Section::Text, 0)
                                                .image);
    auto archive = archive::write_archive(std::vector<archive::ArchiveMember>{{"lib0.o", seeds.member}});
    EXPECT_TRUE(archive.has_value());
    if (archive) seeds.archive = std::move(*archive);

    const fs::path dir = quarn_test::fresh_temp_dir("quarn_linker64_hostile");
    // The source brings in what the builder objects lack: a mergeable string section, a 32-bit
    // absolute use of `message`, a pointer to its own global and a plain BSS reservation.
    object64_test::write_text(dir / "gas.s",
                              ".text\n.globl from_gas\nfrom_gas:\n call back\n movq $message, %rax\n ret\n"
                              ".section .rodata.str1.1,\"aMS\",@progbits,1\nmessage: .asciz \"hi\"\n"
                              ".data\n.quad from_gas\n.bss\n.zero 32\n");
    auto as = object64_test::run_tool("as", {"--64", "-o", (dir / "gas.o").string(), (dir / "gas.s").string()},
                                      "binutils");
    EXPECT_TRUE(as.started && as.result.status.code == 0) << as.output();
    // If the assembler failed and wrote no file, the stream does not open and the iterators yield
    // empty bytes instead of throwing.
    std::ifstream in(dir / "gas.o", std::ios::binary);
    seeds.gas = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing a filesystem error and ending
    // the test.
    fs::remove_all(dir, ignored);
    return seeds;
}

TEST(Linker64Hostile, MutatedInputsEndInAResultOrAnErrorText) {
    const Seeds seeds = make_seeds();
    ASSERT_FALSE(seeds.gas.empty());
    ASSERT_FALSE(seeds.archive.empty());
    const auto none = object64_test::target_named("x86_64-quarn-none");
    const auto linux_target = object64_test::target_named("x86_64-quarn-linux");
    // The seeds link as they are.
    auto clean = linker64::link_objects_with_image_start(
        std::vector<linker64::LinkInput>{{"a.o", seeds.own}, {"g.o", seeds.gas}, {"lib.a", seeds.archive}}, none, kBases,
        "start", std::nullopt);
    ASSERT_TRUE(clean) << clean.error();

    // A fixed seed makes the run repeatable, but the rounds share one generator. To replay round
    // 500, the mutations of rounds 0 to 499 must run first.
    constexpr std::uint32_t kSeed = 0x5EED1164;
    std::mt19937 random(kSeed);
    int linked = 0;
    for (int round = 0; round < 3000; ++round) {
        // The inputs are copied afresh from the seeds, so a round carries one mutated input and
        // damage does not pile up.
        std::vector<linker64::LinkInput> inputs = {{"a.o", seeds.own}, {"g.o", seeds.gas}, {"lib.a", seeds.archive}};
        // Rounds 0, 1 and 2 pick the object, the assembled object and the archive, and then the
        // cycle repeats.
        auto& victim = inputs[static_cast<std::size_t>(round) % inputs.size()];
        victim.bytes = foreign64_test::mutate(victim.bytes, random);
        // One round in four uses the Linux target. As 3 and 4 share no factor, twelve rounds pair
        // both targets with the three inputs: rounds 3, 7 and 11 are the Linux ones.
        const auto& target = round % 4 == 3 ? linux_target : none;
        std::expected<linker64::LinkedSections, std::string> result;
        std::size_t largest = 0;
        {
            // The probe lives only around the link, so the input copies and the mutation are not
            // measured. `largest` is read before the probe goes out of scope, and `result` is
            // declared outside to outlive it.
            quarn_test::allocation::Probe probe;
            result = linker64::link_objects_with_image_start(inputs, target, kBases, "start", std::nullopt);
            largest = probe.largest();
        }
        // The limit is 67,108,864 bytes for the largest single request, not for the sum of
        // requests.
        ASSERT_LE(largest, std::size_t{64} << 20) << "seed " << kSeed << " round " << round;
        if (result) {
            ++linked;
            continue;
        }
        const std::string& text = result.error();
        ASSERT_TRUE(text.starts_with("E_") || text.starts_with("InvalidObject: "))
            << "seed " << kSeed << " round " << round << ": " << text;
        // Names from damaged inputs can end up in the message, so control bytes must not come
        // through raw. The cast matters where char is signed: 0x80 would otherwise compare as -128
        // and fail.
        for (const char c : text) {
            ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << "seed " << kSeed << " round " << round;
        }
    }
    // Mutations of code and data bytes leave linkable inputs.
    EXPECT_GT(linked, 0);
}

}  // namespace
