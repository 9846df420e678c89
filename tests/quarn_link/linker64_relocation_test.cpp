/*
 * Checks the arithmetic beneath the linker directly, without building objects: patching one
 * relocation field, naming interrupt classes and computing the kernel image symbols. The patch
 * tests go through patch_error(), which changes the caller's bytes in place and turns the result
 * into text. Inputs sit on both sides of each limit, so an off-by-one or a wrapped sum changes the
 * outcome.
 */
#include "quarn_link/x86_64/relocation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using namespace quarn_native;
using Kind = object64::RelocationKind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// `s`, `a` and `p` are the symbol address, the addend and the address of the patched field.
// `offset` is the field's place in `bytes` and is independent of `p`.
std::string patch_error(Bytes& bytes, std::uint64_t offset, Kind kind, std::uint64_t s,
                        std::int64_t a, std::uint64_t p) {
    auto result = linker64::apply_relocation(bytes, offset, kind, s, a, p);
    return result ? std::string("<patched>") : result.error();
}

TEST(Linker64Relocation, ValuesAtTheRangeEdges) {
    struct Case {
        Kind kind;
        std::uint64_t s;
        std::int64_t a;
        std::uint64_t p;
        std::string result;  // "<patched>" or the error
        Bytes bytes;         // the patched bytes at offset 0 when patched
    };
    // PLT32 reports its overflow under the PC32 name too, so both kinds share this text.
    const std::string pc32 = "E_LINK64_RELOCATION_OVERFLOW: PC32 relocation overflows";
    // The first two rows hit the signed limits exactly: 0x80000003 - 4 = 0x7FFFFFFF, and 0 - 4 -
    // 0x7FFFFFFC = -0x80000000. One more in S overflows. With S at 2^64-1 and P at 0, 64-bit
    // wrapping would give -1, which fits, so the sum must be exact.
    const std::vector<Case> cases = {
        // PC32: S + A - P in the signed 32-bit range, PLT32 alike.
        {Kind::R_X86_64_PC32, 0x8000'0003, -4, 0, "<patched>", {0xFF, 0xFF, 0xFF, 0x7F}},
        {Kind::R_X86_64_PC32, 0, -4, 0x7FFF'FFFC, "<patched>", {0, 0, 0, 0x80}},
        {Kind::R_X86_64_PC32, 0x8000'0004, -4, 0, pc32, {}},
        {Kind::R_X86_64_PLT32, 0x8000'0004, -4, 0, pc32, {}},
        {Kind::R_X86_64_PLT32, 0x1000, -4, 0x2000, "<patched>", {0xFC, 0xEF, 0xFF, 0xFF}},
        // Exactly: a huge S and P do not wrap into range.
        {Kind::R_X86_64_PC32, kU64Max, 0, 0, pc32, {}},
        {Kind::R_X86_64_PC32, kU64Max, 0, kU64Max - 5, "<patched>", {5, 0, 0, 0}},
        // 64: S + A in 0 .. 2^64-1.
        {Kind::R_X86_64_64, 0, -1, 0, "E_LINK64_RELOCATION_OVERFLOW: R_X86_64_64 overflows", {}},
        {Kind::R_X86_64_64, kU64Max, 1, 0, "E_LINK64_RELOCATION_OVERFLOW: R_X86_64_64 overflows", {}},
        {Kind::R_X86_64_64, kU64Max - 1, 1, 0, "<patched>", Bytes(8, 0xFF)},
        // 32 and 32S.
        {Kind::R_X86_64_32, 0xFFFF'FFFF, 0, 0, "<patched>", {0xFF, 0xFF, 0xFF, 0xFF}},
        {Kind::R_X86_64_32, 0xFFFF'FFFF, 1, 0, "E_LINK64_RELOCATION_OVERFLOW: R_X86_64_32 overflows", {}},
        {Kind::R_X86_64_32S, 0, -0x8000'0000LL, 0, "<patched>", {0, 0, 0, 0x80}},
        {Kind::R_X86_64_32S, 0x8000'0000, 0, 0, "E_LINK64_RELOCATION_OVERFLOW: R_X86_64_32S overflows", {}},
    };
    for (const auto& c : cases) {
        // The 0xAA filler makes stray writes visible: bytes beyond the 4 or 8 of the field must
        // keep it.
        Bytes section(8, 0xAA);
        EXPECT_EQ(patch_error(section, 0, c.kind, c.s, c.a, c.p), c.result) << static_cast<int>(c.kind) << " " << c.s;
        if (c.result == "<patched>") {
            EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), section.begin()));
            EXPECT_TRUE(std::all_of(section.begin() + static_cast<std::ptrdiff_t>(c.bytes.size()), section.end(),
                                    [](std::uint8_t b) { return b == 0xAA; }));
        } else {
            // A refused relocation must leave the section untouched.
            EXPECT_EQ(section, Bytes(8, 0xAA));
        }
    }
}

TEST(Linker64Relocation, FieldMustLieInsideTheSectionAfterTheValueTest) {
    Bytes section(8, 0);
    // A 4-byte field at 5 would end at 9 in a section of 8 bytes. At 4 it ends exactly at 8 and is
    // accepted.
    EXPECT_EQ(patch_error(section, 5, Kind::R_X86_64_PC32, 0, 0, 0),
              "E_LINK64_RELOCATION_RANGE: patch exceeds section");
    EXPECT_EQ(patch_error(section, 4, Kind::R_X86_64_PC32, 9, 0, 0), "<patched>");
    EXPECT_EQ(section[4], 9);
    EXPECT_EQ(patch_error(section, 1, Kind::R_X86_64_64, 0, 0, 0),
              "E_LINK64_RELOCATION_RANGE: patch exceeds section");
    // The end of the field wraps: 2^64-3 plus 4 gives 1, which would look inside the section if
    // only the end were compared.
    EXPECT_EQ(patch_error(section, kU64Max - 2, Kind::R_X86_64_32, 0, 0, 0),
              "E_LINK64_RELOCATION_RANGE: patch range overflows");
    // The value is tested first.
    EXPECT_EQ(patch_error(section, kU64Max - 2, Kind::R_X86_64_32, 0, -1, 0),
              "E_LINK64_RELOCATION_OVERFLOW: R_X86_64_32 overflows");
}

TEST(Linker64Relocation, InterruptClassesAndSyntheticSymbols) {
    // The whole string has to match: case, a trailing comma or space and a repeated suffix all
    // matter, and cpl3_transition cannot stand alone.
    for (std::string_view ok : {"error_code", "no_error_code", "error_code,cpl3_transition",
                                "no_error_code,cpl3_transition"}) {
        EXPECT_TRUE(linker64::valid_interrupt_class(ok)) << ok;
    }
    for (std::string_view bad : {"", "Error_code", "error_code,", "cpl3_transition",
                                 "no_error_code,cpl3_transition ", "error_code,cpl3_transition,cpl3_transition"}) {
        EXPECT_FALSE(linker64::valid_interrupt_class(bad)) << bad;
    }
    using Format = target::ExecutableFormat;
    // The end is the sum of the two numbers, 0x200000 + 0x30 = 0x200030. With no start given it is
    // 0x100000.
    auto kernel = linker64::kernel_synthetic_symbols(Format::Multiboot2Elf64, 0x200000, 0x30, std::nullopt);
    ASSERT_TRUE(kernel) << kernel.error();
    EXPECT_EQ(*kernel, (std::map<std::string, std::uint64_t>{{"__quarn_image_end", 0x200030},
                                                             {"__quarn_image_start", 0x100000}}));
    // A given start replaces the default.
    auto given = linker64::kernel_synthetic_symbols(Format::Multiboot2Elf64, 0, 0, 0x400000);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->at("__quarn_image_start"), 0x400000u);
    // A format without image symbols yields an empty map, not an error.
    auto linux_like = linker64::kernel_synthetic_symbols(Format::StaticElf64, 0x200000, 0x30, std::nullopt);
    ASSERT_TRUE(linux_like);
    EXPECT_TRUE(linux_like->empty());
    // 2^64-1 plus 1 would wrap to 0, so it is refused.
    EXPECT_EQ(linker64::kernel_synthetic_symbols(Format::Multiboot2Elf64, kU64Max, 1, std::nullopt).error(),
              "E_LINK64_OVERFLOW: kernel image end overflows");
    EXPECT_EQ(linker64::error("E_X", "m"), "E_X: m");
}

}  // namespace
