/*
 * Assembles the i686 start-up code of a linked program and packs the sections of its inputs behind
 * it. start_merged_image has to run first, since it puts the stub at offset 0 of .text;
 * merge_file_sections then appends the inputs' bytes, and merge_bss assigns offsets to memory that
 * has no bytes. The three steps share one MergedImage, whose placements map an input index and
 * section to an offset in the merged section. Stub fields that depend on final addresses stay
 * placeholders, with their offsets recorded for relocation. A failing step returns a diagnostic
 * and may leave the image partly filled.
 */
#include "quarn_link/i686/bootstrap.hpp"

#include <algorithm>
#include <string>

#include "support/text.hpp"

namespace quarn_native::linker {
namespace {

using object::ObjectSection;
using x86::Register;

// Serves rejected alignments as well as exceeded sizes, so both reach the caller as
// LayoutOverflow.
Diagnostic overflow(std::string message) { return Diagnostic::make(DiagnosticCategory::LayoutOverflow, message); }

// A power of two has a single set bit, so clearing it with value - 1 gives zero: 16 & 15 is 0 and
// passes, 12 & 11 is 8 and fails. Zero is refused by the first test. The rounding masks in the
// merge functions are correct only for values that pass here.
bool valid_alignment(std::uint32_t alignment) {
    return alignment >= 1 && alignment <= 4096 && (alignment & (alignment - 1)) == 0;
}

// Returns the encoder failure of one step as a diagnostic.
#define QUARN_TRY_ENCODE(expr)                                         \
    do {                                                               \
        if (auto step_ = (expr); !step_) return std::unexpected(encoder_error(step_.error())); \
    } while (false)

}  // namespace

Diagnostic encoder_error(const x86::EncoderError& error) {
    return Diagnostic::make(DiagnosticCategory::Encoder, x86::error_text(error));
}

// Offsets and sizes are stored as 32-bit fields, so a host size is checked before the cast could
// silently drop its high bits.
std::expected<std::uint32_t, Diagnostic> usize_u32(std::size_t value, std::string_view what) {
    if (value > 0xFFFFFFFFull) return std::unexpected(overflow(std::string(what) + " exceeds u32"));
    return static_cast<std::uint32_t>(value);
}

std::expected<void, Diagnostic> extend_bounded(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes,
                                               std::string_view what) {
    // The first test keeps the subtraction in the second from wrapping. Comparing against the
    // remaining room also avoids adding two sizes. Filling the buffer to exactly the bound is
    // allowed, and on failure the buffer is unchanged.
    if (buffer.size() > kMaxMergedSectionBytes || bytes.size() > kMaxMergedSectionBytes - buffer.size()) {
        return std::unexpected(overflow(std::string(what) + " exceeds ELF size bound"));
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<BootstrapStub, Diagnostic> build_kernel_stub(EntryContract contract) {
    const bool multiboot = contract == EntryContract::MultibootV1;
    x86::Encoder encoder = x86::Encoder::make(64);
    BootstrapStub stub;
    QUARN_TRY_ENCODE(encoder.cli());
    // The immediate of mov esp, imm32 follows a one-byte opcode. After the one-byte cli the
    // instruction starts at 1, so the field is at offset 2. This has to be computed before the
    // instruction is emitted, while size() is still its start.
    const std::size_t stack_field = encoder.bytes().size() + 1;
    // The zero is a placeholder for the stack top, which is unknown until .bss has an address.
    QUARN_TRY_ENCODE(encoder.mov_reg_imm32(Register::Esp, 0));
    // By convention a zero ebp ends the chain of saved frame pointers. Nothing before the call may
    // use the stack until esp has been loaded.
    QUARN_TRY_ENCODE(encoder.xor_reg_reg(Register::Ebp, Register::Ebp));
    if (multiboot) {
        // A Multiboot v1 loader passes its magic value in eax and the information address in ebx.
        // Pushing ebx first leaves eax at the lower address, so a cdecl entry sees the magic as
        // its first argument and the address as its second. Both registers must still hold the
        // loader's values here, so no earlier instruction may change them.
        QUARN_TRY_ENCODE(encoder.push_reg(Register::Ebx));
        QUARN_TRY_ENCODE(encoder.push_reg(Register::Eax));
    }
    // The target is filled in by relocation. With the two one-byte pushes the call starts at 10
    // instead of 8, which is why its field offset is taken from the encoder and not fixed.
    auto entry_field = encoder.call_rel32_placeholder();
    if (!entry_field) return std::unexpected(encoder_error(entry_field.error()));
    // Drops the two pushed 4-byte arguments, so it must depend on the same condition as the
    // pushes.
    if (multiboot) QUARN_TRY_ENCODE(encoder.add_reg_imm32(Register::Esp, 8));
    auto halt = encoder.new_label();
    if (!halt) return std::unexpected(encoder_error(halt.error()));
    // Reached when the entry function returns. hlt can resume after a non-maskable interrupt even
    // with interrupts disabled, so the jump goes back to it and execution can't run on into the
    // bytes that follow.
    QUARN_TRY_ENCODE(encoder.bind_label(*halt));
    QUARN_TRY_ENCODE(encoder.hlt());
    QUARN_TRY_ENCODE(encoder.jump(*halt));
    auto code = std::move(encoder).finish();
    if (!code) return std::unexpected(encoder_error(code.error()));
    stub.bytes = std::move(code->bytes);
    auto entry_offset = usize_u32(*entry_field, "bootstrap entry relocation offset");
    if (!entry_offset) return std::unexpected(entry_offset.error());
    auto stack_offset = usize_u32(stack_field, "bootstrap stack relocation offset");
    if (!stack_offset) return std::unexpected(stack_offset.error());
    stub.entry_relocation_offset = *entry_offset;
    stub.stack_relocation_offset = *stack_offset;
    return stub;
}

std::expected<BootstrapStub, Diagnostic> build_user_stub() {
    x86::Encoder encoder = x86::Encoder::make(32);
    BootstrapStub stub;
    // The user stub sets no stack and leaves stack_relocation_offset empty, so it runs on the
    // stack it is started with.
    auto entry_field = encoder.call_rel32_placeholder();
    if (!entry_field) return std::unexpected(encoder_error(entry_field.error()));
    // The return value has to be copied out of eax before the next instruction clears it. The
    // interrupt is then raised with 0 in eax and the program's result in ebx.
    QUARN_TRY_ENCODE(encoder.raw({0x89, 0xC3}));  // mov ebx, eax
    QUARN_TRY_ENCODE(encoder.xor_reg_reg(Register::Eax, Register::Eax));
    QUARN_TRY_ENCODE(encoder.software_interrupt(0x80));
    // Keeps execution inside the stub if the interrupt ever returns.
    auto spin = encoder.new_label();
    if (!spin) return std::unexpected(encoder_error(spin.error()));
    QUARN_TRY_ENCODE(encoder.bind_label(*spin));
    QUARN_TRY_ENCODE(encoder.jump(*spin));
    auto code = std::move(encoder).finish();
    if (!code) return std::unexpected(encoder_error(code.error()));
    stub.bytes = std::move(code->bytes);
    auto entry_offset = usize_u32(*entry_field, "bootstrap entry relocation offset");
    if (!entry_offset) return std::unexpected(entry_offset.error());
    stub.entry_relocation_offset = *entry_offset;
    return stub;
}

// call eax takes two bytes and ret one, three in all. The target is in a register, so this code
// needs no relocation.
std::expected<std::vector<std::uint8_t>, Diagnostic> build_task_trampoline() {
    x86::Encoder encoder = x86::Encoder::make(3);
    QUARN_TRY_ENCODE(encoder.call_reg(Register::Eax));
    QUARN_TRY_ENCODE(encoder.ret());
    auto code = std::move(encoder).finish();
    if (!code) return std::unexpected(encoder_error(code.error()));
    return std::move(code->bytes);
}

std::expected<MergedImage, Diagnostic> start_merged_image(LinkKind kind, const LinkMetadata& metadata) {
    MergedImage image;
    auto stub = kind == LinkKind::Kernel ? build_kernel_stub(metadata.entry_contract) : build_user_stub();
    if (!stub) return std::unexpected(stub.error());
    auto size = usize_u32(stub->bytes.size(), kind == LinkKind::Kernel ? "bootstrap size" : "user bootstrap size");
    if (!size) return std::unexpected(size.error());
    image.text = std::move(stub->bytes);
    // Counts the stub alone; a trampoline appended below is not included.
    image.bootstrap_size = *size;
    // The stub starts .text, so its own offsets are also offsets in the merged section and need no
    // adjustment.
    image.entry_relocation_offset = stub->entry_relocation_offset;
    if (stub->stack_relocation_offset) image.stack_relocation = OptionalField{1, *stub->stack_relocation_offset};
    if (kind == LinkKind::Kernel && metadata.task_trampoline) {
        auto trampoline = build_task_trampoline();
        if (!trampoline) return std::unexpected(trampoline.error());
        // Taken before the append, when the current size is the trampoline's start. It follows the
        // stub without padding.
        auto offset = usize_u32(image.text.size(), "task trampoline offset");
        if (!offset) return std::unexpected(offset.error());
        if (auto appended = extend_bounded(image.text, *trampoline, "task trampoline"); !appended) {
            return std::unexpected(appended.error());
        }
        image.task_trampoline = OptionalField{1, *offset};
    }
    return image;
}

std::expected<void, Diagnostic> merge_file_sections(MergedImage& image, std::span<const ParsedInput> inputs) {
    struct Target {
        ObjectSection section;
        std::vector<std::uint8_t>* bytes;
        std::uint32_t* alignment;
    };
    const Target targets[] = {{ObjectSection::Text, &image.text, &image.text_align},
                              {ObjectSection::Rodata, &image.rodata, &image.rodata_align},
                              {ObjectSection::Data, &image.data, &image.data_align}};
    for (const Target& target : targets) {
        const std::string section_name(object::section_name(target.section));
        for (std::size_t index = 0; index < inputs.size(); ++index) {
            const ParsedInput& input = inputs[index];
            const std::string input_name = quarn_support::quoted_path(input.name);
            const auto found = input.object.sections.find(target.section);
            if (found == input.object.sections.end()) {
                return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject,
                                                        input_name + " is missing " + section_name));
            }
            const auto* file = std::get_if<object::FileBytes>(&found->second.payload);
            if (file == nullptr) {
                return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject,
                                                        input_name + " " + section_name + " is not file-backed"));
            }
            auto length = usize_u32(target.bytes->size(), section_name);
            if (!length) return std::unexpected(length.error());
            const std::uint32_t alignment = found->second.alignment;
            if (!valid_alignment(alignment)) {
                return std::unexpected(
                    overflow(quarn_support::concat("invalid ", section_name, " alignment ", alignment)));
            }
            // Rounds the current end up to the alignment: length 5 with alignment 4 gives (5 + 3)
            // & ~3 = 8. The mask is widened to 64 bits before it is inverted, so the upper half of
            // the sum survives.
            const std::uint64_t aligned = (static_cast<std::uint64_t>(*length) + alignment - 1) & ~std::uint64_t{alignment - 1};
            if (aligned > 0xFFFFFFFFull) return std::unexpected(overflow(section_name + " alignment overflow"));
            // Checked before the resize so that padding alone can't grow the buffer past the
            // bound.
            if (aligned > kMaxMergedSectionBytes) return std::unexpected(overflow(section_name + " exceeds ELF size bound"));
            target.bytes->resize(static_cast<std::size_t>(aligned), 0);
            // The padding is zero bytes, in .text too. The placement is the offset after padding,
            // where this input's own bytes begin.
            image.placements[{index, target.section}] = static_cast<std::uint32_t>(aligned);
            if (auto appended = extend_bounded(*target.bytes, file->bytes, section_name); !appended) {
                return std::unexpected(appended.error());
            }
            *target.alignment = std::max(*target.alignment, alignment);
        }
    }
    return {};
}

// Only a running size is kept, as .bss has no bytes. A 10-byte block followed by a 4-byte block
// aligned to 8 gives offsets 0 and 16 and a size of 20.
std::expected<void, Diagnostic> merge_bss(MergedImage& image, std::span<const ParsedInput> inputs, LinkKind kind) {
    const std::string placement_name = "merged .bss placement";
    std::uint32_t size = 0;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const ParsedInput& input = inputs[index];
        const std::string input_name = quarn_support::quoted_path(input.name);
        const auto found = input.object.sections.find(ObjectSection::Bss);
        if (found == input.object.sections.end()) {
            return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject, input_name + " is missing .bss"));
        }
        const auto* uninitialized = std::get_if<object::Uninitialized>(&found->second.payload);
        if (uninitialized == nullptr) {
            return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject, input_name + " .bss is file-backed"));
        }
        const std::uint32_t alignment = found->second.alignment;
        if (!valid_alignment(alignment)) {
            return std::unexpected(overflow(quarn_support::concat("invalid ", placement_name, " alignment ", alignment)));
        }
        const std::uint64_t aligned = (static_cast<std::uint64_t>(size) + alignment - 1) & ~std::uint64_t{alignment - 1};
        if (aligned > 0xFFFFFFFFull) return std::unexpected(overflow(placement_name + " alignment overflow"));
        image.placements[{index, ObjectSection::Bss}] = static_cast<std::uint32_t>(aligned);
        // The sum is formed in 64 bits, so passing the 32-bit range is detected before size is
        // narrowed.
        const std::uint64_t end = aligned + uninitialized->size;
        if (end > 0xFFFFFFFFull) return std::unexpected(overflow("merged .bss size overflow"));
        size = static_cast<std::uint32_t>(end);
        image.bss_align = std::max(image.bss_align, alignment);
    }
    if (kind == LinkKind::User) {
        image.stack_bottom = 0;
        image.stack_top = 0;
        image.bss_size = size;
        return {};
    }
    // Above 0xFFFFFFF0, adding 15 would wrap in 32 bits and put the stack at offset 0, over the
    // inputs' data.
    if (size > 0xFFFFFFF0u) return std::unexpected(overflow("bootstrap stack placement alignment overflow"));
    const std::uint32_t bottom = (size + 15u) & ~15u;
    // At 0xFFFFC000 adding the 0x4000 stack bytes gives exactly 2^32, which wraps to 0, so
    // equality is refused too.
    if (bottom >= 0xFFFFC000u) return std::unexpected(overflow("bootstrap stack top overflow"));
    image.stack_bottom = bottom;
    // The stack grows down from stack_top towards stack_bottom. A .bss of 20 bytes gives a bottom
    // of 32 and a top of 0x4020.
    image.stack_top = bottom + kBootstrapStackBytes;
    // The stack is part of .bss, so the section's size has to reach its top.
    image.bss_size = image.stack_top;
    // The stack offsets are multiples of 16, but the addresses are too only if the section itself
    // starts on such a boundary.
    image.bss_align = std::max(image.bss_align, 16u);
    return {};
}

}  // namespace quarn_native::linker
