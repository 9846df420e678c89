// Mutated objects and hostile images through every front-half step of the i686 linker: each
// case ends in a result or a diagnostic.
#include <gtest/gtest.h>

#include <random>

#include "link32_hostile_support.hpp"
#include "linker32_test_support.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace {

using namespace linker32_test;
using Bytes = std::vector<std::uint8_t>;

// With both callbacks refusing, a mutated input can get through only by way of the canonical
// reader. Each refusal has a message, as the tests demand of every failure.
linker::InputReaders refusing_readers() {
    linker::InputReaders readers;
    readers.foreign_object = [](std::span<const std::uint8_t>) -> std::expected<object::ObjectImage, Diagnostic> {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject, "not a foreign object"));
    };
    readers.archive = [](std::span<const std::uint8_t>) -> std::expected<std::vector<linker::ArchiveMemberBytes>, Diagnostic> {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::Object, "not an archive"));
    };
    return readers;
}

// Every step of the front half in link order; the first failure ends the chain.
std::expected<void, Diagnostic> run_steps(const std::vector<linker::ParsedInput>& inputs, linker::LinkKind kind) {
    // The last address is 0x1000 below 2^32, so adding an offset of 0x1000 or more to it no longer
    // fits 32 bits.
    return run_front_half(inputs, kind, linker::SectionAddresses{0x100000, 0x200000, 0x300000, 0xFFFFF000});
}

// Works on its own copy, because callers pass the same inputs to a user link afterwards with the
// profile symbols still in place.
std::vector<linker::ParsedInput> without_profiles(std::vector<linker::ParsedInput> inputs) {
    for (auto& in : inputs) {
        std::erase_if(in.object.symbols, [](const auto& s) { return s.name.starts_with("__quarn_profile:"); });
    }
    return inputs;
}

// Writes one valid object, then damages a new copy of it in each round. The generator has a fixed
// seed and a sequence set by the C++ standard, so a failing round can be repeated.
TEST(Linker32Hostile, MutatedObjectsEndInResultsOrDiagnostics) {
    object::ObjectImage image = object::ObjectImage::empty();
    image.symbols = {defined("kernel_main"), defined("user_main"), undefined("helper"),
                     defined("helper", object::SymbolBinding::Global, object::SymbolKind::Function,
                             object::ObjectSection::Text, 1),
                     local_function("__quarn_drop:T:helper:1:0"), local_function("__quarn_profile:user")};
    // Removes the undefined helper, which leaves its definition at index 2 and a single symbol of
    // that name.
    image.symbols.erase(image.symbols.begin() + 2);
    std::get<object::FileBytes>(image.sections[object::ObjectSection::Text].payload).bytes = {0x90, 0xC3, 0, 0, 0, 0};
    image.relocations = {abs32_to(0, 2)};
    const auto written = object::write_relocatable(image);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    const Bytes original = written->bytes;
    const auto readers = refusing_readers();

    std::mt19937 random(56);
    int parsed = 0;
    Outcomes outcomes;
    for (int round = 0; round < 400; ++round) {
        Bytes bytes = original;
        // Values 2 and 3 both reach the default, so about half the rounds overwrite a field and a
        // quarter each truncate or flip bits.
        switch (random() % 4) {
            // The remainder is below the current size, so the object gets shorter each time and
            // may become empty.
            case 0: bytes.resize(random() % bytes.size()); break;
            case 1:
                for (int flips = 1 + static_cast<int>(random() % 8); flips > 0; --flips) {
                    bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                }
                break;
            default: {
                // A large count, offset, size or alignment written over a 32-bit field.
                const std::uint32_t values[] = {0xFFFFFFFFu, 0x80000000u, 0x10000u, 0x1001u, 0};
                const std::uint32_t value = values[random() % 5];
                const std::size_t at = (random() % (bytes.size() / 4)) * 4;
                // Writes the value in little-endian order, as the object stores it: 0x1001 becomes
                // 01 10 00 00.
                for (int b = 0; b < 4 && at + b < bytes.size(); ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
            }
        }
        const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("m0000.o", bytes)};
        const auto result = linker::parse_inputs_and_archives_with(inputs, "kernel_main", readers);
        if (!result) {
            // A refusal while reading is a proper ending too, but it stays out of the tally, which
            // counts only the steps after it.
            EXPECT_FALSE(result.error().message.empty());
            continue;
        }
        ++parsed;
        // Dropping symbols invalidates relocation indexes; the steps here never follow them.
        outcomes.add(run_steps(without_profiles(*result), linker::LinkKind::Kernel));
        outcomes.add(run_steps(*result, linker::LinkKind::User));
    }
    // Without these two checks the test would pass even if every mutation were refused before the
    // later steps ran.
    EXPECT_GT(parsed, 0);
    EXPECT_GT(outcomes.succeeded, 0);
}

// Builds the images in memory, so no writer or reader can turn a bad value away before the merge
// steps see it.
TEST(Linker32Hostile, OutOfBoundImagesAreRefusedNotTrusted) {
    // Images straight from a foreign reader are not shape-checked: hostile values reach the steps.
    std::mt19937 random(5601);
    Outcomes outcomes;
    for (int round = 0; round < 200; ++round) {
        std::vector<linker::ParsedInput> inputs;
        for (int i = 0; i < 2; ++i) {
            auto in = input("h" + std::to_string(i) + ".o", {defined("kernel_main"), defined("user_main")});
            const std::uint32_t values[] = {0, 3, 8192, 0xFFFFFFFFu, 0xFFFFFFF0u, 16, 1};
            for (auto& [section, data] : in.object.sections) {
                // About one section in three gets a drawn alignment; 16 and 1 are among the
                // values, so some rounds stay valid.
                if (random() % 3 == 0) data.alignment = values[random() % 7];
                if (section == object::ObjectSection::Bss && random() % 3 == 0) {
                    data.payload = object::Uninitialized{values[random() % 7]};
                }
            }
            if (random() % 3 == 0) {
                // The offset is drawn separately from the size of .bss, so the symbol may lie far
                // beyond its section.
                in.object.symbols.push_back(defined("far", object::SymbolBinding::Local, object::SymbolKind::Object,
                                                    object::ObjectSection::Bss, values[random() % 7]));
            }
            in.object.symbols.push_back(local_function("__quarn_profile:user"));
            inputs.push_back(std::move(in));
        }
        // Both inputs were built with the same two globals. Renaming the second pair leaves one
        // definition of each entry name; indexes 0 and 1 still hold them because later symbols
        // were added at the back.
        inputs[1].object.symbols[0].name = "k2";
        inputs[1].object.symbols[1].name = "u2";
        outcomes.add(run_steps(without_profiles(inputs), linker::LinkKind::Kernel));
        outcomes.add(run_steps(inputs, linker::LinkKind::User));
    }
    // Both kinds of outcome must occur, which shows that the drawn values are neither all harmless
    // nor all fatal.
    EXPECT_GT(outcomes.succeeded, 0);
    EXPECT_GT(outcomes.failed, 0);
}

}  // namespace
