// The Windows link route: one link when the sizes fit the provisional plan, a second link with the
// import block rebuilt at the moved rodata RVA otherwise, and the linker's failures unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../common/pe64_wine.hpp"
#include "../common/test_support.hpp"
#include "quarn_build/modern_native/windows_route.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_object/coff/coff64.hpp"

namespace {

namespace pe64 = quarn_native::pe64;
namespace object64 = quarn_native::object64;
using quarn_native::linker64::LinkInput;
using quarn_native::modern_native::link_windows_object_bytes;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t B = 0x140000000;

const quarn_native::target::TargetSpec& windows() {
    static const auto spec = *quarn_native::target::parse_target("x86_64-quarn-windows");
    return spec;
}

std::uint64_t le(const Bytes& bytes, std::size_t at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes.at(at + i)} << (8 * i);
    return value;
}

// main: ExitProcess(9) through the import table, padded with NOPs to `text_size` bytes.
Bytes exit_object(std::size_t text_size) {
    Bytes text = {
        0x48, 0x83, 0xEC, 0x28,        // sub rsp, 40
        0xB9, 0x09, 0x00, 0x00, 0x00,  // mov ecx, 9
        0xFF, 0x15, 0, 0, 0, 0,        // call [rip + __imp_ExitProcess]
        0xCC,                          // int3
    };
    text.resize(text_size, 0x90);
    object64::ObjectImage image;
    image.target = windows();
    image.sections[object64::Section::Text] = {object64::FileBytes{text}, 16};
    image.sections[object64::Section::Rodata] = {object64::FileBytes{{'a', 'b', 'c'}}, 1};
    image.symbols = {
        {"main", object64::SymbolDefinition{object64::Section::Text, 0}, 16, object64::SymbolBinding::Global,
         object64::SymbolKind::Function},
        {"__imp_ExitProcess", std::nullopt, 0, object64::SymbolBinding::Global, object64::SymbolKind::Object},
    };
    image.relocations = {{"__imp_ExitProcess", 11, -4, object64::RelocationKind::R_X86_64_PC32,
                          object64::Section::Text}};
    auto written = quarn_native::coff64::write_object(image);
    EXPECT_TRUE(written) << written.error();
    return written ? written->bytes : Bytes{};
}

// RVA of section header `index` of an image.
std::uint64_t section_rva(const Bytes& image, unsigned index) { return le(image, 0x188 + 40 * index + 12, 4); }
std::uint64_t section_offset(const Bytes& image, unsigned index) { return le(image, 0x188 + 40 * index + 20, 4); }

TEST(WindowsRoute, SizesWithinThePlanLinkOnce) {
    const std::vector<LinkInput> inputs = {{"exit.obj", exit_object(0xE000)}};
    const auto image = link_windows_object_bytes(inputs);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->entry, 0x140001000u);
    EXPECT_EQ(image->imports, 1u);
    EXPECT_EQ(section_rva(image->bytes, 1), 0x10000u);
    // The call reaches the ExitProcess slot at Q + 112 from main at 0x140002000.
    EXPECT_EQ(le(image->bytes, 0x1200 + 11, 4), (B + 0x10070) - (B + 0x2000 + 15));

    // Exactly what the probe alone gives.
    std::vector<LinkInput> probe_inputs = {*pe64::import_object_at(0x10000), inputs[0]};
    const auto probe = quarn_native::linker64::link_objects_with_image_start(
        probe_inputs, windows(), {B + 0x2000, B + 0x10000, B + 0x20000, B + 0x30000}, "main", std::nullopt);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(pe64::write_console_image_at(*probe, pe64::kProvisionalLayout).value().bytes, image->bytes);
}

TEST(WindowsRoute, LargerTextRelinksWithTheImportBlockMoved) {
    const std::vector<LinkInput> inputs = {{"exit.obj", exit_object(0xE001)}};
    const auto image = link_windows_object_bytes(inputs);
    ASSERT_TRUE(image) << image.error();
    const Bytes& f = image->bytes;
    ASSERT_EQ(section_rva(f, 1), 0x11000u);
    // .rdata begins with the block built for 0x11000, then the object's own rodata.
    const Bytes block = pe64::imports(0x11000).value().bytes;
    const auto rdata = section_offset(f, 1);
    ASSERT_LE(rdata + block.size() + 3, f.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), f.begin() + static_cast<std::ptrdiff_t>(rdata)));
    const std::string after(f.begin() + static_cast<std::ptrdiff_t>(rdata + block.size()),
                            f.begin() + static_cast<std::ptrdiff_t>(rdata + block.size() + 64));
    EXPECT_NE(after.find("abc"), std::string::npos) << "the object's rodata follows, aligned";
    // Code and stub were relocated against the moved slot.
    EXPECT_EQ(le(f, 0x1200 + 11, 4), (B + 0x11070) - (B + 0x2000 + 15));
    EXPECT_EQ(le(f, 0x200 + 0x0D, 4), (B + 0x11070) - (B + 0x1011));
    EXPECT_EQ(le(f, 0x110, 4), 0x11000u);
    EXPECT_EQ(le(f, 0x168, 4), 0x11070u);

    // It runs: ExitProcess(9) through the moved import table.
    const auto dir = quarn_test::fresh_temp_dir("quarn_windows_route");
    const auto path = dir / "exit9.exe";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    const auto run = quarn_test::wine::run({path.string()});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.exited) << run->status.text();
    EXPECT_EQ(run->status.code, 9) << run->err.bytes;
}

// An object of `size` zeroed bytes only: BSS takes no bytes in the image's file.
Bytes zeroed_object(std::uint64_t size) {
    object64::ObjectImage image;
    image.target = windows();
    image.sections[object64::Section::Bss] = {object64::Uninitialized{size}, 8};
    image.symbols = {{"buffer", object64::SymbolDefinition{object64::Section::Bss, 0}, 0,
                      object64::SymbolBinding::Global, object64::SymbolKind::Object}};
    auto written = quarn_native::coff64::write_object(image);
    EXPECT_TRUE(written) << written.error();
    return written ? written->bytes : Bytes{};
}

// Zeroed data grows the image but not its file; an image that would end past the 2 GiB its code's
// 32-bit signed relocations reach is refused, naming the section, its size and the bound.
TEST(WindowsRoute, ZeroedDataEndsWithinTwoGiB) {
    const std::uint64_t hundred_mib = std::uint64_t{100} << 20;
    const auto image = link_windows_object_bytes(
        std::vector<LinkInput>{{"main.obj", exit_object(16)}, {"big.obj", zeroed_object(hundred_mib)}});
    ASSERT_TRUE(image) << image.error();
    EXPECT_LT(image->bytes.size(), std::size_t{1} << 20);

    const std::uint64_t three_gib = std::uint64_t{3} << 30;
    const auto refused = link_windows_object_bytes(
        std::vector<LinkInput>{{"main.obj", exit_object(16)}, {"big.obj", zeroed_object(three_gib)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "E_LINK64_MEMORY: big.obj: .bss of 3221225472 bytes ends the memory image past RVA "
                               "0x80000000 (2 GiB), the reach of 32-bit signed relocations");
}

TEST(WindowsRoute, LinkerFailuresPassThroughUnchanged) {
    const auto direct = [](std::vector<LinkInput> inputs) {
        inputs.insert(inputs.begin(), *pe64::import_object_at(0x10000));
        return quarn_native::linker64::link_objects_with_image_start(
                   inputs, windows(), {B + 0x2000, B + 0x10000, B + 0x20000, B + 0x30000}, "main", std::nullopt)
            .error();
    };
    const auto no_inputs = link_windows_object_bytes({});
    ASSERT_FALSE(no_inputs);
    EXPECT_EQ(no_inputs.error(), "E_LINK64_ENTRY: missing entry symbol `main`");

    const std::vector<LinkInput> garbage = {{"junk.obj", Bytes{1, 2, 3}}};
    const auto bad = link_windows_object_bytes(garbage);
    ASSERT_FALSE(bad);
    // Bytes without our own section marker go to the foreign COFF reader.
    EXPECT_TRUE(bad.error().starts_with("E_LINK64_EXTERNAL_OBJECT: junk.obj: E_EXTERNAL_COFF64: ")) << bad.error();
    EXPECT_EQ(bad.error(), direct(garbage));

    // A caller's input may not take the import object's name.
    const std::vector<LinkInput> clash = {{std::string(pe64::kImportObjectName), exit_object(16)}};
    const auto duplicate = link_windows_object_bytes(clash);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "E_LINK64_INPUT: input names must be unique");
}

}  // namespace
