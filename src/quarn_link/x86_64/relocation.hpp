// Pieces of the x86-64 linker that stand on their own: the error text, the interrupt handler
// classes, the linker's own symbols of a Multiboot2 kernel, and the patch of one relocation.
//
// Relocation values are computed exactly in 128-bit arithmetic (S, A and P are 64-bit) and
// checked against the kind's range before the field's position is checked:
//   R_X86_64_64     S + A      8 bytes   0 .. 2^64-1
//   R_X86_64_PC32   S + A - P  4 bytes   -2^31 .. 2^31-1   (PLT32 alike: there is no PLT)
//   R_X86_64_32     S + A      4 bytes   0 .. 2^32-1
//   R_X86_64_32S    S + A      4 bytes   -2^31 .. 2^31-1
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_native/mir/target.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::linker64 {

// "{code}: {message}", the form of every linker failure.
std::string error(std::string_view code, std::string_view message);

// "E_LINK64_RELOCATION_RANGE: patch exceeds section": a relocation's field lies past its section,
// whether the linker or a foreign object's reader finds it.
std::string patch_exceeds_section();

// The four handler classes: "error_code", "no_error_code" and each with ",cpl3_transition".
bool valid_interrupt_class(std::string_view handler_class);

// The linker's own symbols: for a Multiboot2 kernel "__quarn_image_start" (the image start, else
// 0x100000) and "__quarn_image_end" (BSS base + BSS total); for every other format none.
std::expected<std::map<std::string, std::uint64_t>, std::string> kernel_synthetic_symbols(
    quarn_native::target::ExecutableFormat format, std::uint64_t bss_base, std::uint64_t bss_total,
    std::optional<std::uint64_t> image_start);

// Patches the field at `offset` of `section` with the kind's value of S, A and P.
std::expected<void, std::string> apply_relocation(std::vector<std::uint8_t>& section,
                                                  std::uint64_t offset,
                                                  object64::RelocationKind kind, std::uint64_t s,
                                                  std::int64_t addend, std::uint64_t p);

}  // namespace quarn_native::linker64
