// The i686 bootstrap stubs, the task trampoline and section merging.
#include <gtest/gtest.h>

#include <stdexcept>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/bootstrap.hpp"

namespace {

using namespace linker32_test;
using linker::EntryContract;
using linker::LinkKind;
using object::ObjectSection;
using Bytes = std::vector<std::uint8_t>;

// Gives a test the image that a link begins with, ready for inputs to be merged into it. A refusal
// is thrown as std::logic_error with the diagnostic's message, so no test goes on with an image
// that was not made.
linker::MergedImage started(LinkKind kind, EntryContract contract = EntryContract::None, bool trampoline = false) {
    auto image = linker::start_merged_image(kind, linker::LinkMetadata{contract, trampoline});
    if (!image) throw std::logic_error(image.error().message);
    // The image lives inside the std::expected, so returning *image without the move would copy
    // its buffers.
    return std::move(*image);
}

// The call displacement is stored as FC FF FF FF, which is -4: a call counts from the end of its
// four-byte field, while a PC-relative relocation counts from the start.
TEST(Linker32Bootstrap, StubsHaveTheirExactBytesAndFieldOffsets) {
    // The closing jump returns to the halt: it ends at 19 with displacement -6, giving 13, where
    // F4 stands. A processor woken from the halt therefore halts again.
    const Bytes legacy = {0xFA, 0xBC, 0, 0, 0, 0, 0x31, 0xED, 0xE8, 0xFC, 0xFF, 0xFF, 0xFF, 0xF4, 0xE9, 0xFA, 0xFF, 0xFF, 0xFF};
    const Bytes multiboot = {0xFA, 0xBC, 0, 0, 0, 0, 0x31, 0xED, 0x53, 0x50, 0xE8, 0xFC, 0xFF, 0xFF,
                             0xFF, 0x81, 0xC4, 0x08, 0, 0, 0, 0xF4, 0xE9, 0xFA, 0xFF, 0xFF, 0xFF};
    // The call's result moves from eax to ebx, eax is cleared and int 0x80 is raised. Should that
    // return, the jump at 11 ends at 16 with displacement -5 and so lands on itself.
    const Bytes user = {0xE8, 0xFC, 0xFF, 0xFF, 0xFF, 0x89, 0xC3, 0x31, 0xC0, 0xCD, 0x80, 0xE9, 0xFB, 0xFF, 0xFF, 0xFF};
    struct Case {
        LinkKind kind;
        EntryContract contract;
        Bytes bytes;
        linker::OptionalField stack;
        std::uint32_t entry;
    };
    // Offsets count from the start of the stub. In the legacy bytes FA is at 0 and BC at 1, so the
    // stack address starts at 2; E8 is at 8, so the entry field starts at 9. The multiboot stub
    // pushes ebx and eax before its call, which moves that field to 11. The user stub loads no
    // stack pointer, hence {0, 0}.
    const Case cases[] = {{LinkKind::Kernel, EntryContract::None, legacy, {1, 2}, 9},
                          {LinkKind::Kernel, EntryContract::Legacy, legacy, {1, 2}, 9},
                          {LinkKind::Kernel, EntryContract::MultibootV1, multiboot, {1, 2}, 11},
                          {LinkKind::User, EntryContract::None, user, {0, 0}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        const auto image = started(c.kind, c.contract);
        EXPECT_EQ(image.text, c.bytes);
        EXPECT_EQ(image.bootstrap_size, c.bytes.size());
        EXPECT_EQ(image.stack_relocation, c.stack);
        EXPECT_EQ(image.entry_relocation_offset, c.entry);
        EXPECT_EQ(image.task_trampoline, (linker::OptionalField{0, 0}));
        EXPECT_EQ(image.entry_offset, 0u);
        EXPECT_EQ(image.text_align, 16u);
    }
    // A user link never carries the trampoline, whatever the flag says.
    EXPECT_EQ(started(LinkKind::User, EntryContract::None, true).text.size(), 16u);
}

// The trampoline is the three bytes FF D0 C3, a call through eax and a return. They start right
// after the 19-byte stub without padding, which makes 22 bytes of text.
TEST(Linker32Bootstrap, TrampolineFollowsTheStubAndPushesTheFirstInput) {
    auto image = started(LinkKind::Kernel, EntryContract::Legacy, true);
    EXPECT_EQ(image.task_trampoline, (linker::OptionalField{1, 19}));
    ASSERT_EQ(image.text.size(), 22u);
    EXPECT_EQ(Bytes(image.text.begin() + 19, image.text.end()), (Bytes{0xFF, 0xD0, 0xC3}));
    // The bootstrap size counts the stub alone, although the trampoline already stands behind it
    // in the text.
    EXPECT_EQ(image.bootstrap_size, 19u);
    std::vector<linker::ParsedInput> inputs = {input("a.o")};
    std::get<object::FileBytes>(inputs[0].object.sections[ObjectSection::Text].payload).bytes = {0xC3};
    ASSERT_TRUE(linker::merge_file_sections(image, inputs).has_value());
    // The 22 bytes round up to 32 for the input's 16-byte alignment, and its single byte brings
    // the text to 33.
    EXPECT_EQ((image.placements.at({0, ObjectSection::Text})), 32u);
    EXPECT_EQ(image.text.size(), 33u);

    auto multiboot = started(LinkKind::Kernel, EntryContract::MultibootV1, true);
    EXPECT_EQ(multiboot.task_trampoline, (linker::OptionalField{1, 27}));
}

// The buffer starts two bytes under the bound. Three more are refused and the size stays as it
// was, so a failure leaves no partial append; two more land exactly on the bound and are accepted.
TEST(Linker32Bootstrap, ExtendBoundedRefusesPastTheSizeBound) {
    Bytes buffer(linker::kMaxMergedSectionBytes - 2, 0);
    const Bytes three = {1, 2, 3};
    expect_failure(linker::extend_bounded(buffer, three, "task trampoline"), DiagnosticCategory::LayoutOverflow,
                   "task trampoline exceeds ELF size bound");
    EXPECT_EQ(buffer.size(), linker::kMaxMergedSectionBytes - 2);
    ASSERT_TRUE(linker::extend_bounded(buffer, std::span(three).first(2), "x").has_value());
    EXPECT_EQ(buffer.size(), linker::kMaxMergedSectionBytes);
    // This is the smallest value that no longer fits 32 bits; the shift itself needs a 64-bit
    // std::size_t.
    expect_failure(linker::usize_u32(std::size_t{1} << 32, "bootstrap size"), DiagnosticCategory::LayoutOverflow,
                   "bootstrap size exceeds u32");
}

// Replaces one section of an otherwise ordinary input, so a test states just the part it is about.
linker::ParsedInput with_section(std::string name, ObjectSection section, object::ObjectSectionData data) {
    auto in = input(std::move(name));
    in.object.sections[section] = std::move(data);
    return in;
}

object::ObjectSectionData file(Bytes bytes, std::uint32_t alignment) {
    return object::ObjectSectionData{object::FileBytes{std::move(bytes)}, alignment};
}
// A payload with a size but no bytes, which merge_bss takes and merge_file_sections refuses.
object::ObjectSectionData reserved(std::uint32_t size, std::uint32_t alignment) {
    return object::ObjectSectionData{object::Uninitialized{size}, alignment};
}

TEST(Linker32Bootstrap, MergingPadsAlignsAndRecordsPlacements) {
    auto image = started(LinkKind::Kernel);
    std::vector<linker::ParsedInput> inputs = {with_section("a.o", ObjectSection::Text, file({0x90, 0x90}, 32)),
                                               with_section("b.o", ObjectSection::Rodata, file({7, 7, 7}, 8))};
    inputs[0].object.sections[ObjectSection::Rodata] = file({1}, 1);
    ASSERT_TRUE(linker::merge_file_sections(image, inputs).has_value());
    EXPECT_EQ((image.placements.at({0, ObjectSection::Text})), 32u);
    EXPECT_EQ((image.placements.at({1, ObjectSection::Text})), 48u);  // empty, alignment 16
    EXPECT_EQ(image.text.size(), 48u);
    EXPECT_EQ(Bytes(image.text.begin() + 19, image.text.begin() + 32), Bytes(13, 0));
    // The merged alignment is the largest one met, here 32 from a.o over the 16 that the image
    // starts with.
    EXPECT_EQ(image.text_align, 32u);
    EXPECT_EQ(image.rodata, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7}));
    EXPECT_EQ((image.placements.at({1, ObjectSection::Rodata})), 8u);
    EXPECT_EQ(image.rodata_align, 8u);
    EXPECT_EQ(image.data_align, 4u);
}

TEST(Linker32Bootstrap, MergingFailures) {
    struct Case {
        const char* label;
        linker::ParsedInput in;
        DiagnosticCategory category;
        std::string message;
    };
    auto missing = input("a.o");
    missing.object.sections.erase(ObjectSection::Rodata);
    std::vector<Case> cases;
    // 0 and 3 are not powers of two; 8192 is one and is refused all the same, so there is an upper
    // limit too. The sections are empty, which shows that the alignment is checked even with no
    // bytes to place.
    for (std::uint32_t alignment : {0u, 3u, 8192u}) {
        cases.push_back({"rodata alignment", with_section("a.o", ObjectSection::Rodata, file({}, alignment)),
                         DiagnosticCategory::LayoutOverflow, "invalid .rodata alignment " + std::to_string(alignment)});
    }
    cases.push_back({"missing", missing, DiagnosticCategory::InvalidObject, "a.o is missing .rodata"});
    cases.push_back({"size-only text", with_section("a.o", ObjectSection::Text, reserved(4, 16)),
                     DiagnosticCategory::InvalidObject, "a.o .text is not file-backed"});
    cases.push_back({"escaped name", with_section("a\x7f.o", ObjectSection::Data, reserved(4, 4)),
                     DiagnosticCategory::InvalidObject, "a\\x7f.o .data is not file-backed"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Merging writes into the image, so each case needs a new one.
        auto image = started(LinkKind::Kernel);
        std::vector<linker::ParsedInput> inputs = {c.in};
        expect_failure(linker::merge_file_sections(image, inputs), c.category, c.message);
    }
}

// Since 16 is already aligned, no padding is added: 16 stub bytes and the bound less 16 make
// exactly the bound, and one byte more is refused.
TEST(Linker32Bootstrap, MergedTextMayReachTheBoundExactly) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        auto image = started(LinkKind::User);  // 16 stub bytes, so the input starts at 16
        std::vector<linker::ParsedInput> inputs = {
            with_section("a.o", ObjectSection::Text, file(Bytes(linker::kMaxMergedSectionBytes - 16 + extra, 0x90), 16))};
        const auto merged = linker::merge_file_sections(image, inputs);
        if (extra == 0) {
            ASSERT_TRUE(merged.has_value()) << merged.error().message;
            EXPECT_EQ(image.text.size(), linker::kMaxMergedSectionBytes);
        } else {
            expect_failure(merged, DiagnosticCategory::LayoutOverflow, ".text exceeds ELF size bound");
        }
    }
}

// a.o fills 0 to 5, and b.o, aligned to 4, goes from 8 to 12. A kernel link then rounds 12 up to
// 16 for the stack's bottom and adds 0x4000 bytes, giving a top of 0x4010 and raising the
// alignment to 16. A user link stops at 12 with both stack fields at zero.
TEST(Linker32Bootstrap, BssPlacementsAndTheKernelStack) {
    std::vector<linker::ParsedInput> inputs = {with_section("a.o", ObjectSection::Bss, reserved(5, 1)),
                                               with_section("b.o", ObjectSection::Bss, reserved(4, 4))};
    auto kernel = started(LinkKind::Kernel);
    ASSERT_TRUE(linker::merge_bss(kernel, inputs, LinkKind::Kernel).has_value());
    EXPECT_EQ((kernel.placements.at({0, ObjectSection::Bss})), 0u);
    EXPECT_EQ((kernel.placements.at({1, ObjectSection::Bss})), 8u);
    EXPECT_EQ(kernel.stack_bottom, 16u);
    EXPECT_EQ(kernel.stack_top, 0x4010u);
    EXPECT_EQ(kernel.bss_size, 0x4010u);
    EXPECT_EQ(kernel.bss_align, 16u);

    auto user = started(LinkKind::User);
    ASSERT_TRUE(linker::merge_bss(user, inputs, LinkKind::User).has_value());
    EXPECT_EQ(user.bss_size, 12u);
    EXPECT_EQ(user.stack_bottom, 0u);
    EXPECT_EQ(user.stack_top, 0u);
    EXPECT_EQ(user.bss_align, 4u);

    // With nothing before it the stack starts at 0, so a bottom of zero is valid in a kernel link.
    std::vector<linker::ParsedInput> empty = {with_section("a.o", ObjectSection::Bss, reserved(0, 1))};
    auto bare = started(LinkKind::Kernel);
    ASSERT_TRUE(linker::merge_bss(bare, empty, LinkKind::Kernel).has_value());
    EXPECT_EQ(bare.stack_bottom, 0u);
    EXPECT_EQ(bare.stack_top, 0x4000u);
}

TEST(Linker32Bootstrap, BssFailures) {
    auto missing = input("a.o");
    missing.object.sections.erase(ObjectSection::Bss);
    struct Case {
        std::vector<linker::ParsedInput> inputs;
        std::string message;
    };
    // The overflow rows each reach exactly 2^32. 0xFFFFFFFF rounded up to 2 does so although b.o
    // is empty; 0xFFFFFFF0 plus 0x10 does so in the sum. For the stack, 0xFFFFFFF1 fails when
    // rounded up to 16, while 0xFFFFC000 is aligned already and fails when 0x4000 is added.
    const std::vector<Case> cases = {
        {{missing}, "a.o is missing .bss"},
        {{with_section("a.o", ObjectSection::Bss, file({0}, 4))}, "a.o .bss is file-backed"},
        {{with_section("a.o", ObjectSection::Bss, reserved(1, 6))}, "invalid merged .bss placement alignment 6"},
        {{with_section("a.o", ObjectSection::Bss, reserved(0xFFFFFFFF, 1)),
          with_section("b.o", ObjectSection::Bss, reserved(0, 2))},
         "merged .bss placement alignment overflow"},
        {{with_section("a.o", ObjectSection::Bss, reserved(0xFFFFFFF0, 1)),
          with_section("b.o", ObjectSection::Bss, reserved(0x10, 1))},
         "merged .bss size overflow"},
        {{with_section("a.o", ObjectSection::Bss, reserved(0xFFFFFFF1, 1))}, "bootstrap stack placement alignment overflow"},
        {{with_section("a.o", ObjectSection::Bss, reserved(0xFFFFC000, 1))}, "bootstrap stack top overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto image = started(LinkKind::Kernel);
        const auto result = linker::merge_bss(image, c.inputs, LinkKind::Kernel);
        // The category follows from the end of the message, so a new row's wording also decides
        // which category is expected.
        expect_failure(result, c.message.ends_with(".bss") || c.message.ends_with("file-backed")
                                   ? DiagnosticCategory::InvalidObject
                                   : DiagnosticCategory::LayoutOverflow,
                       c.message);
    }
}

}  // namespace
