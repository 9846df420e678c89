// The entry of the i686 static linker: named objects and archives in, a Multiboot v1 ELF32 kernel
// or a quarnos user program out, together with the text report of the link.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "quarn_link/i686/link_types.hpp"
#include "quarn_link/image/elf32_kernel.hpp"

namespace quarn_native::linker {

// Links a kernel image from `kernel_main`; the artifact's `dump` is the link report.
std::expected<elf32::ElfArtifact, Diagnostic> link_object_bytes(std::span<const LinkInput> inputs);

// Links a user program from `user_main`; the artifact's `dump` is the link report.
std::expected<elf32::ElfArtifact, Diagnostic> link_user_object_bytes(std::span<const LinkInput> inputs);

// The common link of parsed inputs already in link order (sorted by name, no duplicates).
std::expected<elf32::ElfArtifact, Diagnostic> link_parsed(std::span<const ParsedInput> inputs, LinkKind kind);

// A writer failure as the link reports it: an `Elf` diagnostic about an overflow or an exceeded
// bound becomes `LayoutOverflow` with the same message; anything else is returned unchanged.
Diagnostic map_elf_layout_error(Diagnostic diagnostic);

// The first part of the link report: inputs and placements, the stub, the stack and the globals.
std::string link_dump(std::span<const ParsedInput> inputs, const MergedImage& image, const GlobalMap& globals,
                      LinkKind kind);

}  // namespace quarn_native::linker
