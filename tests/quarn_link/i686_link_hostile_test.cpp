// Hostile link inputs: objects made by GNU as and gcc, archives holding canonical and foreign
// members, and canonical objects, mutated (truncation, bit flips, huge counts, offsets, sizes and
// alignments) and handed to the real readers and every step of an i686 link. Each case ends in a
// result or a diagnostic.
#include <gtest/gtest.h>

#include <random>

#include "link32_hostile_support.hpp"
#include "linker32_test_support.hpp"
#include "quarn_link/i686/driver.hpp"
#include "quarn_object/archive/archive.hpp"
#include "quarn_object/elf32/writer.hpp"
#include "../quarn_codegen/disassembly.hpp"
#include "support/file.hpp"

namespace {

using namespace linker32_test;
using Bytes = std::vector<std::uint8_t>;

// Every front-half step of a link in order; the first failure ends the chain.
std::expected<void, Diagnostic> run_front_half(const std::vector<linker::ParsedInput>& inputs, linker::LinkKind kind) {
    // The last address lies 0x1000 below the top of the 32-bit range. Adding an offset of 0x1000
    // or more to it no longer fits in 32 bits, so address arithmetic is exercised at its limit
    // even by small inputs.
    return linker32_test::run_front_half(inputs, kind, linker::SectionAddresses{0x100010, 0x100100, 0x100200, 0xFFFFF000});
}

// Reads at most 1 MiB and throws on failure. The callers have just produced these files with a
// tool, so an unreadable one is a broken setup, not a test result.
Bytes read_bytes(const std::filesystem::path& path) {
    auto bytes = quarn_support::read_file_bounded(path, 1 << 20);
    if (!bytes) throw std::runtime_error("cannot read " + path.string());
    return Bytes(bytes->begin(), bytes->end());
}

// The valid starting points: an `as --32` object, a `gcc -m32` object and a canonical object.
struct Seeds {
    // Defines both entry symbols, kernel_main and user_main, and calls helper, which the compiled
    // object supplies.
    Bytes assembled;
    Bytes compiled;
    // Defines port_out and also calls helper, so a kernel link of the three seeds has references
    // crossing object borders from two sides.
    Bytes canonical;
    Bytes user;  // a canonical user program object
};

// Builds all seeds afresh from source text and images. A tool that is missing or fails gives an
// error string, which the tests assert on before they mutate anything.
std::expected<Seeds, std::string> make_seeds() {
    const auto dir = quarn_codegen_test::scratch_directory("i686_link_hostile");
    // The source is chosen for variety: a call to another object, an absolute load from .data, a
    // data word holding the address of a .rodata object, a local jump, and alignments of 4, 8 and
    // 16. Mutations then have many kinds of field to hit.
    quarn_codegen_test::write_file(dir / "io.s",
                                   ".text\n.globl kernel_main\nkernel_main:\n  call helper\n  mov eax_value, %eax\n"
                                   "  ret\nlocal_fn:\n  jmp local_fn\n.globl user_main\nuser_main:\n  ret\n"
                                   ".section .rodata\n.align 8\n.type message, @object\nmessage: .ascii \"hi\"\n"
                                   ".data\n.align 4\n.globl eax_value\n.type eax_value, @object\n"
                                   "eax_value: .long message\n"
                                   ".bss\n.align 16\n.type buffer, @object\nbuffer: .skip 24\n");
    quarn_codegen_test::write_file(dir / "helper.c", "int counter; int helper(int x) { counter += x; return counter; }\n");
    auto assembled = quarn_codegen_test::run_tool(
        "as", "binutils", {"--32", "-o", (dir / "io.o").string(), (dir / "io.s").string()});
    if (!assembled) return std::unexpected(assembled.error());
    // The outer result only says whether the tool could be run. Its exit status has to be checked
    // as well, or a rejected source would surface later as an unreadable object file.
    if (!assembled->status.success()) return std::unexpected("as failed: " + assembled->err);
    // -fno-pic keeps accesses to counter as plain absolute references instead of going through a
    // global offset table, and -fno-asynchronous-unwind-tables keeps unwind sections out of the
    // object.
    auto compiled = quarn_codegen_test::run_tool(
        "gcc", "gcc-multilib",
        {"-m32", "-ffreestanding", "-fno-pic", "-fno-asynchronous-unwind-tables", "-c", "-o", (dir / "helper.o").string(),
         (dir / "helper.c").string()});
    if (!compiled) return std::unexpected(compiled.error());
    if (!compiled->status.success()) return std::unexpected("gcc -m32 failed: " + compiled->err);

    object::ObjectImage image = object::ObjectImage::empty();
    image.symbols = {defined("port_out"), undefined("helper"), local_function("__quarn_drop:T:port_out:1:0")};
    std::get<object::FileBytes>(image.sections[object::ObjectSection::Text].payload).bytes = {0xE8, 0, 0, 0, 0, 0xC3};
    // The call operand at offset 1 refers to symbol 1, the undefined helper, with the usual -4 for
    // a field that ends four bytes after its start.
    image.relocations = {object::ObjectRelocation{object::ObjectSection::Text, 1, object::RelocationKind::Pc32, 1, -4}};
    auto written = object::write_relocatable(image);
    if (!written) return std::unexpected(written.error().message);
    object::ObjectImage user = object::ObjectImage::empty();
    // Positions in this list matter, since the relocations below refer to symbols by index:
    // user_main is 0, the profile marker 1 and table 2.
    user.symbols = {defined("user_main"), local_function("__quarn_profile:user"),
                    defined("table", object::SymbolBinding::Local, object::SymbolKind::Object,
                            object::ObjectSection::Rodata, 0)};
    std::get<object::FileBytes>(user.sections[object::ObjectSection::Text].payload).bytes = {0xA1, 0, 0, 0, 0, 0xC3};
    std::get<object::FileBytes>(user.sections[object::ObjectSection::Rodata].payload).bytes = {1, 2, 3, 4};
    // Four zero bytes leave room for the Abs32 relocation at Data offset 0, which stores the
    // address of symbol 0, user_main. With Bss also filled, the user link has to produce a
    // writable segment with both file bytes and zeroed memory.
    std::get<object::FileBytes>(user.sections[object::ObjectSection::Data].payload).bytes = {0, 0, 0, 0};
    user.sections[object::ObjectSection::Bss].payload = object::Uninitialized{64};
    user.relocations = {abs32_to(2, 1),
                        object::ObjectRelocation{object::ObjectSection::Data, 0, object::RelocationKind::Abs32, 0, 0}};
    auto user_written = object::write_relocatable(user);
    if (!user_written) return std::unexpected(user_written.error().message);
    // Both files must be in memory before the scratch directory is removed below.
    Seeds seeds{read_bytes(dir / "io.o"), read_bytes(dir / "helper.o"), std::move(written->bytes),
                std::move(user_written->bytes)};
    std::filesystem::remove_all(dir);
    return seeds;
}

// One mutation: truncation, bit flips, or a large or odd 32-bit value written over an aligned field.
void mutate(Bytes& bytes, std::mt19937& random) {
    // An earlier mutation may have truncated the object to nothing. The modulo operations below
    // would then divide by zero.
    if (bytes.empty()) return;
    switch (random() % 4) {
        // The new length is always smaller than the old one and may be 0.
        case 0: bytes.resize(random() % bytes.size()); break;
        case 1:
            // One to eight flips, each at an independent position. The same bit can be drawn
            // twice, which restores it.
            for (int flips = 1 + static_cast<int>(random() % 8); flips > 0; --flips) {
                bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            }
            break;
        // Takes the two remaining values of the draw, so about half of the mutations overwrite a
        // field.
        default: {
            const std::uint32_t values[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x10000u, 0x1001u, 8192, 3, 0};
            const std::uint32_t value = values[random() % std::size(values)];
            // Offsets are multiples of 4, as the 32-bit fields of ELF headers and tables are. For
            // 10 bytes the choice is 0 or 4. Below 4 bytes the quotient is 0, and the max turns it
            // into 1 so that offset 0 is used.
            const std::size_t at = (random() % std::max<std::size_t>(1, bytes.size() / 4)) * 4;
            // The second condition stops at the end of a buffer shorter than four bytes. The value
            // is stored low byte first, matching little-endian ELF.
            for (std::size_t b = 0; b < 4 && at + b < bytes.size(); ++b) {
                bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
            }
        }
    }
}

// A link set: the mutated seeds as direct inputs or, in some rounds, packed into an archive
// (mutated as a whole or member by member).
std::vector<linker::LinkInput> hostile_inputs(const Seeds& seeds, std::mt19937& random) {
    // Work on copies, so that damage does not build up from round to round and each round starts
    // from valid seeds.
    Bytes assembled = seeds.assembled;
    Bytes compiled = seeds.compiled;
    Bytes canonical = seeds.canonical;
    Bytes* targets[] = {&assembled, &compiled, &canonical};
    mutate(*targets[random() % 3], random);
    // In about a quarter of the rounds a second mutation follows, possibly on the same object.
    if (random() % 4 == 0) mutate(*targets[random() % 3], random);
    std::vector<linker::LinkInput> inputs;
    switch (random() % 3) {
        case 0:
            inputs.push_back(linker::LinkInput::make("io.o", std::move(assembled)));
            inputs.push_back(linker::LinkInput::make("helper.o", std::move(compiled)));
            inputs.push_back(linker::LinkInput::make("port.o", std::move(canonical)));
            return inputs;
        // Two of three draws lead here, so archives are tried more often than plain inputs.
        default: {
            const std::vector<quarn_native::archive::ArchiveMember> members = {{"helper.o", compiled},
                                                                               {"port.o", canonical}};
            auto library = quarn_native::archive::write_archive(members);
            // A member the archive writer refuses still reaches the readers through a plain input.
            Bytes archive = library ? std::move(*library) : compiled;
            if (random() % 2 == 0) mutate(archive, random);
            // io.o stays a direct input in both branches. It defines the entry symbols and refers
            // to helper, which gives the archive a reference to resolve.
            inputs.push_back(linker::LinkInput::make("io.o", std::move(assembled)));
            inputs.push_back(linker::LinkInput::make("lib/libk.a", std::move(archive)));
            return inputs;
        }
    }
}

// Parsing is kept apart from the later steps so that the test can tell how many mutated sets got
// past the readers. Only those sets count in the outcomes.
TEST(I686LinkHostile, MutatedForeignObjectsAndArchivesThroughTheFrontHalf) {
    const auto seeds = make_seeds();
    ASSERT_TRUE(seeds.has_value()) << seeds.error();

    // The unmutated set links through the front half in a kernel link.
    {
        const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("io.o", seeds->assembled),
                                                       linker::LinkInput::make("helper.o", seeds->compiled),
                                                       linker::LinkInput::make("port.o", seeds->canonical)};
        const auto parsed = linker::parse_inputs_and_archives(inputs, "kernel_main");
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        const auto result = run_front_half(*parsed, linker::LinkKind::Kernel);
        ASSERT_TRUE(result.has_value()) << result.error().message;
    }

    // The output sequence of std::mt19937 is fixed by the C++ standard, and plain modulo is used
    // instead of the library's distributions, whose results are not. With the same seed objects, a
    // failing round can therefore be reproduced.
    std::mt19937 random(5657);
    int parsed_sets = 0;
    Outcomes outcomes;
    for (int round = 0; round < 300; ++round) {
        const auto inputs = hostile_inputs(*seeds, random);
        // The same inputs are tried as both link kinds, since the entry symbol decides what is
        // looked up in an archive and the kind selects the checks applied later.
        for (const linker::LinkKind kind : {linker::LinkKind::Kernel, linker::LinkKind::User}) {
            const auto parsed = linker::parse_inputs_and_archives(inputs, linker::entry_symbol(kind));
            // A refusal is an acceptable end for a mutated set, provided that it explains itself.
            if (!parsed) {
                EXPECT_FALSE(parsed.error().message.empty());
                continue;
            }
            ++parsed_sets;
            outcomes.add(run_front_half(*parsed, kind));
        }
    }
    // These counts keep the loop meaningful. If every set were refused by the readers, or every
    // mutation were harmless, the loop alone would still pass.
    EXPECT_GT(parsed_sets, 0);
    EXPECT_GT(outcomes.succeeded, 0);
    EXPECT_GT(outcomes.failed, 0);
}

TEST(I686LinkHostile, MutatedInputsThroughWholeLinks) {
    const auto seeds = make_seeds();
    ASSERT_TRUE(seeds.has_value()) << seeds.error();
    {
        // The unmutated seeds must link first. Otherwise the failures counted below could come
        // from the seeds and not from the mutations.
        const std::vector<linker::LinkInput> kernel = {linker::LinkInput::make("io.o", seeds->assembled),
                                                       linker::LinkInput::make("helper.o", seeds->compiled),
                                                       linker::LinkInput::make("port.o", seeds->canonical)};
        const auto linked = linker::link_object_bytes(kernel);
        ASSERT_TRUE(linked.has_value()) << linked.error().message;
        const std::vector<linker::LinkInput> user = {linker::LinkInput::make("m0000.o", seeds->user)};
        const auto program = linker::link_user_object_bytes(user);
        ASSERT_TRUE(program.has_value()) << program.error().message;
    }

    std::mt19937 random(5757);
    Outcomes kernels;
    Outcomes users;
    // Reduces the results of both link kinds to success or diagnostic, the form Outcomes counts,
    // and checks the output size on the way.
    const auto outcome = [](const auto& result) -> std::expected<void, Diagnostic> {
        if (!result) return std::unexpected(result.error());
        // A written image is never larger than the writers' bounds.
        EXPECT_LE(result->bytes.size(), std::size_t{0x1000000});
        return {};
    };
    for (int round = 0; round < 300; ++round) {
        // Kernel and user links draw from one generator, so the order of these statements is part
        // of what makes a round repeatable. Adding a draw changes every later input.
        kernels.add(outcome(linker::link_object_bytes(hostile_inputs(*seeds, random))));
        Bytes user = seeds->user;
        mutate(user, random);
        const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("m0000.o", std::move(user))};
        users.add(outcome(linker::link_user_object_bytes(inputs)));
    }
    EXPECT_GT(kernels.succeeded, 0);
    EXPECT_GT(kernels.failed, 0);
    EXPECT_GT(users.succeeded, 0);
    EXPECT_GT(users.failed, 0);
}

}  // namespace
