// The flat image linker: section addresses from the load address and the alignment, the image
// bytes, every refusal of the layout checks, and mutated objects that end in an error or an image
// within the bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quarn_link/image/flat.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace {

using namespace quarn_native;
using linker64::FlatImage;
using linker64::LinkInput;
using object64::Section;
using Bytes = std::vector<std::uint8_t>;

// The default load address is a multiple of 4096, the largest alignment the linker accepts, so
// rounding an address here gives the same offset as rounding the offset itself.
constexpr std::uint64_t kLoad = 0x100000;
// Serves both as an address that makes the next addition wrap and as a configured maximum so large
// that only the linker's own bound can refuse.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The result is dereferenced unchecked, so the triple has to be one that parse_target accepts.
target::TargetSpec none_target() { return *target::parse_target("x86_64-quarn-none"); }

// The value is an offset inside the section. With the default 0 a symbol in text resolves to the
// first byte of text, which for a single object is the load address.
object64::Symbol defined(std::string name, Section section, std::uint64_t value = 0) {
    return {std::move(name), object64::SymbolDefinition{section, value}, 0, object64::SymbolBinding::Global,
            object64::SymbolKind::Function};
}
// The empty definition makes this a reference that the link has to resolve from elsewhere, here
// used for the names the linker itself supplies.
object64::Symbol undefined(std::string name) {
    return {std::move(name), std::nullopt, 0, object64::SymbolBinding::Global, object64::SymbolKind::Function};
}

// The contents of one object before it is encoded. The default symbol list holds only the entry,
// at text offset 0, so a test that moves or drops the entry replaces the list instead of adding to
// it.
struct Sections {
    Bytes text;
    Bytes rodata;
    Bytes data;
    std::uint64_t bss = 0;
    std::vector<object64::Symbol> symbols = {defined("kernel_main", Section::Text)};
    std::vector<object64::Relocation> relocations;
};

// Consecutive byte values show a shifted or swapped section, which a constant fill could hide. The
// sum is cut to eight bits, so a long run wraps from 0xFF to 0.
Bytes filled(std::size_t size, std::uint8_t first) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// Encodes the sections with the real object writer, so the linker parses genuine file bytes. It
// throws on failure because the fatal gtest assertions can only be used in functions returning
// void.
LinkInput object(const Sections& s, std::string name = "k.o") {
    object64::ObjectImage image;
    image.target = none_target();
    image.symbols = s.symbols;
    image.relocations = s.relocations;
    // Text is set even when it is empty, unlike the other sections, so the case without text still
    // yields a writable object and reaches the linker's own check.
    image.sections[Section::Text] = {object64::FileBytes{s.text}, 16};
    if (!s.rodata.empty()) image.sections[Section::Rodata] = {object64::FileBytes{s.rodata}, 8};
    if (!s.data.empty()) image.sections[Section::Data] = {object64::FileBytes{s.data}, 4};
    if (s.bss != 0) image.sections[Section::Bss] = {object64::Uninitialized{s.bss}, 4};
    auto written = object64::write_relocatable(image);
    if (!written) throw std::runtime_error(written.error());
    return {std::move(name), written->bytes};
}

// Text 0x21 bytes, rodata 8, data 4, BSS 0x10.
Sections sample() {
    // Text is one byte longer than 0x20, so at alignment 16 the next section has to move to 0x30,
    // and a missing round-up would show. The three fills share no value and contain no zero, so
    // they also differ from padding.
    Sections s;
    s.text = filled(0x21, 0x10);
    s.rodata = filled(8, 0xA0);
    s.data = filled(4, 0xD0);
    s.bss = 0x10;
    return s;
}

// The default maximum has the same number as the default load address but is a size of 1 MiB, not
// an address. Mind the argument order: alignment, maximum, load.
std::expected<FlatImage, std::string> flat(const Sections& s, std::uint64_t alignment = 16,
                                           std::uint64_t max = 0x100000, std::uint64_t load = kLoad,
                                           std::string entry = "kernel_main") {
    const std::vector<LinkInput> inputs = {object(s)};
    return linker64::link_flat_objects(inputs, entry, load, alignment, max);
}

TEST(FlatImage, SectionsFollowEachOtherAtTheAlignment) {
    const Sections s = sample();
    // At alignment 16 text ends at 0x21 and rodata starts at 0x30; rodata ends at 0x38 and data
    // starts at 0x40; data ends at 0x44 and BSS starts at 0x50, and its 0x10 bytes bring the size
    // to 0x60.
    const auto image = flat(s);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->load_address, kLoad);
    EXPECT_EQ(image->entry, kLoad);
    EXPECT_EQ(image->text_offset, 0u);
    EXPECT_EQ(image->rodata_offset, 0x30u);
    EXPECT_EQ(image->data_offset, 0x40u);
    EXPECT_EQ(image->bss_offset, 0x50u);
    EXPECT_EQ(image->image_size, 0x60u);
    // Starting from zeros fixes two rules at once: the gaps between sections are zero, and the BSS
    // is stored in the image as zero bytes instead of being left off the end.
    Bytes expected(0x60, 0);
    std::copy(s.text.begin(), s.text.end(), expected.begin());
    std::copy(s.rodata.begin(), s.rodata.end(), expected.begin() + 0x30);
    std::copy(s.data.begin(), s.data.end(), expected.begin() + 0x40);
    EXPECT_EQ(image->bytes, expected);
}

TEST(FlatImage, AlignmentOneAndAPage) {
    struct Case {
        std::uint64_t alignment, rodata, data, bss, size;
    };
    // With alignment 1 the sections touch: 0x21, plus 8 is 0x29, plus 4 is 0x2D, plus 0x10 is
    // 0x3D. The object asks for 8-byte rodata alignment, yet 0x21 stands, so only the alignment
    // argument places sections. With 4096 each section opens a new page and the last page is not
    // filled up.
    const Case cases[] = {
        {1, 0x21, 0x29, 0x2D, 0x3D},
        {4096, 0x1000, 0x2000, 0x3000, 0x3010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alignment);
        const auto image = flat(sample(), c.alignment);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->rodata_offset, c.rodata);
        EXPECT_EQ(image->data_offset, c.data);
        EXPECT_EQ(image->bss_offset, c.bss);
        EXPECT_EQ(image->image_size, c.size);
        EXPECT_EQ(image->bytes.size(), c.size);
        EXPECT_EQ(image->bytes[c.rodata], 0xA0);
        EXPECT_EQ(image->bytes[c.data], 0xD0);
    }
}

TEST(FlatImage, EveryRefusal) {
    Sections entry_in_data = sample();
    entry_in_data.symbols = {defined("kernel_main", Section::Data)};
    // The entry is still defined, in data, so the link itself succeeds. This object breaks both
    // the text rule and the entry rule, and the expected message shows that empty text is reported
    // first.
    Sections no_text;
    no_text.data = {1, 2, 3, 4};
    no_text.symbols = {defined("kernel_main", Section::Data)};
    Sections missing_entry = sample();
    missing_entry.symbols = {defined("other", Section::Text)};
    struct Case {
        std::string label;
        std::expected<FlatImage, std::string> result;
        std::string error;
    };
    // One message covers both halves of the rule: 0 and 3 are not powers of two, while 8192 is one
    // but lies above 4096.
    const std::string kAlignment = "E_FLAT64_ALIGNMENT: flat section alignment must be a power of two no greater than 4096";
    // The links run while this table is built, and the loop only compares. The two overflow rows
    // differ by where the wrap happens: from 2^64 - 1 adding 0x21 bytes of text wraps at once,
    // while from 2^64 - 1 - 0x21 text ends exactly at 2^64 - 1 and only rounding that up to 16
    // wraps.
    const Case cases[] = {
        {"alignment 0", flat(sample(), 0), kAlignment},
        {"alignment 3", flat(sample(), 3), kAlignment},
        {"alignment 8192", flat(sample(), 8192), kAlignment},
        {"maximum one less", flat(sample(), 16, 0x5F), "E_FLAT64_SIZE: flat payload exceeds the configured maximum size"},
        {"maximum 0", flat(sample(), 16, 0), "E_FLAT64_SIZE: flat payload maximum size must be nonzero"},
        {"entry in data", flat(entry_in_data), "E_FLAT64_ENTRY: flat payload entry must be inside text"},
        {"no text", flat(no_text), "E_FLAT64_TEXT: flat payload text cannot be empty"},
        {"load at 2^64 - 1", flat(sample(), 16, 0x100000, kMax64), "E_FLAT64_OVERFLOW: flat text end overflows"},
        {"rodata rounding overflows", flat(sample(), 16, 0x100000, kMax64 - 0x21),
         "E_LINK64_OVERFLOW: section alignment overflows"},
        {"link errors pass through", flat(missing_entry), "E_LINK64_ENTRY: missing entry symbol `kernel_main`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error(), c.error);
    }
    // The maximum is inclusive: the sample takes 0x60 bytes, so 0x60 passes where 0x5F was refused
    // above.
    const auto exact = flat(sample(), 16, 0x60);
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->image_size, 0x60u);
}

TEST(FlatImage, ImageStartAndEndResolveToTheLoadAddressAndTheBssEnd) {
    Sections s = sample();
    // Two 8-byte address fields need 16 bytes of data. Data then fills 0x40 to 0x50 exactly, so
    // the BSS offset and the image size stay those of the plain sample.
    s.data = Bytes(16, 0);
    s.symbols.push_back(undefined("__quarn_image_start"));
    s.symbols.push_back(undefined("__quarn_image_end"));
    s.relocations = {{"__quarn_image_start", 0, 0, object64::RelocationKind::R_X86_64_64, Section::Data},
                     {"__quarn_image_end", 8, 0, object64::RelocationKind::R_X86_64_64, Section::Data}};
    const auto image = flat(s);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->relocations_applied, 2u);
    // Puts eight little-endian bytes together. Each byte is widened before the shift, since shifts
    // of up to 56 bits do not fit an int.
    auto u64_at = [&](std::size_t at) {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{image->bytes.at(at + i)} << (8 * i);
        return value;
    };
    // data at +0x40 (16 bytes), BSS at +0x50 (0x10 bytes).
    EXPECT_EQ(u64_at(image->data_offset), kLoad);
    // The end symbol counts the BSS: it is the load address plus 0x60, not plus 0x50 where the
    // initialized data stops.
    EXPECT_EQ(u64_at(image->data_offset + 8), kLoad + 0x60);
}

TEST(FlatImage, AHugeBssIsRefusedWithoutAllocatingIt) {
    Sections s = sample();
    // The object only records this size of 2^40 bytes, so it stays small. Since the BSS is stored
    // in a flat image, the linker has to refuse the size before it creates the output buffer.
    s.bss = std::uint64_t{1} << 40;
    const auto image = flat(s, 16, kMax64);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "E_FLAT64_SIZE: flat payload exceeds the 64 MiB image bound");
    // A maximum below the size keeps its own message.
    EXPECT_EQ(flat(s, 16, 0x100000).error(), "E_FLAT64_SIZE: flat payload exceeds the configured maximum size");
}

// A link result built by hand, so the writer's checks can be reached one at a time without the
// object linker refusing or rearranging the input first.
linker64::LinkedSections linked_sample() {
    linker64::LinkedSections linked;
    linked.target = none_target();
    linked.text = {0xFA, 0xF4};
    linked.rodata = {1};
    linked.data = {2};
    linked.bss_size = 4;
    linked.entry = kLoad;
    return linked;
}

TEST(FlatImage, WriterChecksInOrder) {
    // The sections are tiny and 16 bytes apart, which leaves gaps that each row can move an
    // address into. The last one ends at 48 + 4 = 52 bytes from the load address.
    const std::array<std::uint64_t, 4> addresses = {kLoad, kLoad + 16, kLoad + 32, kLoad + 48};
    struct Case {
        std::string label;
        std::function<void(linker64::LinkedSections&, std::array<std::uint64_t, 4>&, std::uint64_t&)> change;
        std::string error;
    };
    // Boundary values do the work here. Text covers offsets 0 and 1, so an entry at offset 2 is
    // just outside. Data of one byte at 2^64 - 1 wraps, as does a BSS of 4 bytes at 2^64 - 3.
    // Rodata at 2^64 - 1 is also out of order with data, yet the overflow is what gets reported,
    // so ranges are checked before overlaps.
    const Case cases[] = {
        {"linux target", [](auto& l, auto&, auto&) { l.target = *target::parse_target("x86_64-quarn-linux"); },
         "E_FLAT64_TARGET: flat machine payloads require x86_64-quarn-none"},
        {"empty text before the target is fine", [](auto& l, auto&, auto&) { l.text.clear(); },
         "E_FLAT64_TEXT: flat payload text cannot be empty"},
        {"maximum 0", [](auto&, auto&, auto& max) { max = 0; },
         "E_FLAT64_SIZE: flat payload maximum size must be nonzero"},
        {"text elsewhere", [](auto&, auto& a, auto&) { a[0] = kLoad + 1; },
         "E_FLAT64_LAYOUT: flat payload text must begin at the load address"},
        {"rodata range", [](auto&, auto& a, auto&) { a[1] = kMax64; }, "E_FLAT64_OVERFLOW: flat rodata range overflows"},
        {"data range", [](auto&, auto& a, auto&) { a[2] = kMax64; }, "E_FLAT64_OVERFLOW: flat data range overflows"},
        {"BSS range", [](auto&, auto& a, auto&) { a[3] = kMax64 - 2; }, "E_FLAT64_OVERFLOW: flat BSS range overflows"},
        {"rodata inside text", [](auto&, auto& a, auto&) { a[1] = kLoad + 1; },
         "E_FLAT64_OVERLAP: flat payload sections overlap or are out of order"},
        {"data before rodata", [](auto&, auto& a, auto&) { a[2] = kLoad + 16; },
         "E_FLAT64_OVERLAP: flat payload sections overlap or are out of order"},
        {"BSS inside data", [](auto&, auto& a, auto&) { a[3] = kLoad + 32; },
         "E_FLAT64_OVERLAP: flat payload sections overlap or are out of order"},
        {"entry after text", [](auto& l, auto&, auto&) { l.entry = kLoad + 2; },
         "E_FLAT64_ENTRY: flat payload entry must be inside text"},
        {"entry below load", [](auto& l, auto&, auto&) { l.entry = kLoad - 1; },
         "E_FLAT64_ENTRY: flat payload entry must be inside text"},
        {"over maximum", [](auto&, auto&, auto& max) { max = 51; },
         "E_FLAT64_SIZE: flat payload exceeds the configured maximum size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row changes fresh copies, so one broken field cannot carry over and hide the error
        // that the next row expects.
        auto linked = linked_sample();
        auto a = addresses;
        std::uint64_t max = 4096;
        c.change(linked, a, max);
        const auto result = linker64::write_flat_image(linked, a, kLoad, max);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    // 52 is the exact size and passes, the counterpart of the refused 51.
    const auto image = linker64::write_flat_image(linked_sample(), addresses, kLoad, 52);
    ASSERT_TRUE(image.has_value()) << image.error();
    Bytes expected(52, 0);
    expected[0] = 0xFA;
    expected[1] = 0xF4;
    expected[16] = 1;
    expected[32] = 2;
    EXPECT_EQ(image->bytes, expected);
}

TEST(FlatImage, CopyGuards) {
    Bytes image(8, 0);
    EXPECT_EQ(linker64::copy_flat_section(image, 0x100, 0xFF, Bytes{1}).error(),
              "E_FLAT64_LAYOUT: flat section precedes load address");
    const Bytes one = {1};
    // With load address 0 the offset is itself 2^64 - 1, so adding the one byte wraps whether the
    // end is computed from the address or from the offset.
    EXPECT_EQ(linker64::copy_flat_section(image, 0, kMax64, one).error(),
              "E_FLAT64_OVERFLOW: flat section range overflows");
    // The buffer covers addresses 0x100 to 0x107. One byte at 0x108 is just past it, while the
    // same byte at 0x107 lands in the last slot.
    EXPECT_EQ(linker64::copy_flat_section(image, 0x100, 0x108, one).error(),
              "E_FLAT64_RANGE: flat section exceeds output image");
    ASSERT_TRUE(linker64::copy_flat_section(image, 0x100, 0x107, one).has_value());
    EXPECT_EQ(image[7], 1);
}

TEST(FlatImageHostileInput, MutatedObjectsEndInAnErrorOrABoundedImage) {
    constexpr std::uint64_t kSeed = 0xF1A7;
    // The engine's output for a given seed is fixed by the C++ standard, and the seed and
    // iteration are traced, so a failure can be replayed. Adding or reordering draws changes every
    // later case.
    std::mt19937_64 rng(kSeed);
    // These values serve as BSS size, load address and maximum alike, mixing ordinary sizes with
    // ones near the 32-bit and 64-bit limits.
    const std::uint64_t sizes[] = {0, 1, 0x21, 4096, 0xFFFFFFFF, std::uint64_t{1} << 40, kMax64 - 8, kMax64};
    const std::uint64_t alignments[] = {0, 1, 2, 16, 3, 4096, 8192};
    int images = 0;
    for (int iteration = 0; iteration < 300; ++iteration) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", iteration " + std::to_string(iteration));
        Sections s = sample();
        s.bss = sizes[rng() % std::size(sizes)];
        LinkInput input = object(s);
        // A few byte-level changes: flips, truncation, or huge words at random places.
        const int steps = static_cast<int>(rng() % 4);
        // The emptiness test has to be repeated each step: a truncation at position 0 leaves no
        // bytes, and the next position would be a remainder by zero.
        for (int step = 0; step < steps && !input.bytes.empty(); ++step) {
            const std::size_t at = rng() % input.bytes.size();
            switch (rng() % 3) {
            case 0: input.bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 1: input.bytes.resize(at); break;
            default:
                // The run of 0xFF is cut at the end of the file, so it may be shorter than eight
                // bytes and does not grow the input.
                for (std::size_t i = at; i < std::min(at + 8, input.bytes.size()); ++i) input.bytes[i] = 0xFF;
            }
        }
        // Half of the draws keep the ordinary load address, and the next line likewise keeps an
        // unlimited maximum half the time, so that some inputs get through to a finished image.
        const std::uint64_t load = (rng() % 2) ? kLoad : sizes[rng() % std::size(sizes)];
        const std::uint64_t max = (rng() % 2) ? kMax64 : sizes[rng() % std::size(sizes)];
        const std::vector<LinkInput> inputs = {input};
        const auto result =
            linker64::link_flat_objects(inputs, "kernel_main", load, alignments[rng() % std::size(alignments)], max);
        if (result) {
            ++images;
            EXPECT_EQ(result->bytes.size(), result->image_size);
            EXPECT_LE(result->image_size, linker64::kMaxFlatImageBytes);
        } else {
            // Searching backwards from position 0 can only match at the start, so this tests that
            // the message begins with the error code prefix.
            EXPECT_EQ(result.error().rfind("E_", 0), 0u) << result.error();
        }
    }
    // Keeps the test from passing emptily: if every iteration were refused, the checks on finished
    // images would not have run at all.
    EXPECT_GT(images, 0);
}

}  // namespace
