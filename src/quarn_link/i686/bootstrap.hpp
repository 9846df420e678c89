// The linker's own start-up code (the kernel and user bootstrap stubs and the task trampoline)
// and the merging of every input's sections into one MergedImage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn_codegen/x86/encoder.hpp"
#include "quarn_link/i686/link_types.hpp"

namespace quarn_native::linker {

// Largest merged section the ELF32 writers accept.
inline constexpr std::uint32_t kMaxMergedSectionBytes = 0x1000000;
inline constexpr std::uint32_t kBootstrapStackBytes = 0x4000;

// A stub before relocation: its bytes, the offset of the call's rel32 field, and in kernel
// stubs the offset of the stack-top immediate.
struct BootstrapStub {
    std::vector<std::uint8_t> bytes;
    std::uint32_t entry_relocation_offset = 0;
    std::optional<std::uint32_t> stack_relocation_offset;
};

// An `Encoder` diagnostic carrying the encoder error's text.
Diagnostic encoder_error(const x86::EncoderError& error);

// `value` as u32, or LayoutOverflow "{what} exceeds u32".
std::expected<std::uint32_t, Diagnostic> usize_u32(std::size_t value, std::string_view what);

// Appends `bytes` to `buffer` unless the result would pass kMaxMergedSectionBytes
// (LayoutOverflow "{what} exceeds ELF size bound").
std::expected<void, Diagnostic> extend_bounded(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes,
                                               std::string_view what);

// cli; mov esp, stack top; xor ebp, ebp; [push ebx; push eax]; call entry; [add esp, 8]; halt loop.
std::expected<BootstrapStub, Diagnostic> build_kernel_stub(EntryContract contract);
// call user_main; mov ebx, eax; xor eax, eax; int 0x80; jmp to itself.
std::expected<BootstrapStub, Diagnostic> build_user_stub();
// call eax; ret.
std::expected<std::vector<std::uint8_t>, Diagnostic> build_task_trampoline();

// A MergedImage whose .text holds the stub of `kind` (and, in kernel links that need it, the task
// trampoline), with the stub's bookkeeping fields filled and the other sections empty.
std::expected<MergedImage, Diagnostic> start_merged_image(LinkKind kind, const LinkMetadata& metadata);

// Appends every input's .text, .rodata and .data in link order, recording placements.
std::expected<void, Diagnostic> merge_file_sections(MergedImage& image, std::span<const ParsedInput> inputs);

// Lays out every input's .bss in link order, then in kernel links the 16 KiB bootstrap stack.
std::expected<void, Diagnostic> merge_bss(MergedImage& image, std::span<const ParsedInput> inputs, LinkKind kind);

}  // namespace quarn_native::linker
