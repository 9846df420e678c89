// The x86-64 link routes: from relocatable objects to the image of a target.
//
// The linker places sections at addresses its caller chooses, and the image writers need them at
// fixed addresses that depend on the section sizes. So every route links twice: a probe at
// provisional addresses to learn the sizes, then the final link at the addresses the writer will
// use. Per target:
//
//   x86_64-quarn-none   entry "kernel_main", text at 0x200035 (after the wrapper's 53-byte
//                       long-mode entry at 0x200000), written as a Multiboot2 boot image and read
//                       back before it is returned;
//   x86_64-quarn-linux  the program linked once alone for its entry record, then again behind the
//                       Linux start object (with the three entry arguments when `main` takes
//                       them), entry "_start", text at 0x401000, a static ELF64 executable;
//   x86_64-quarn-user   behind the user start object, entry "_start", at the addresses of the
//                       compact user layout, a compact user ELF64.
//
// link_sections puts rodata right after the text (text + T), data at text - 4096 +
// up(T + 4096 + R, 4096) (the text address plus T + R rounded up to a page, keeping the text
// address's offset within its page) and BSS right after the data (data + D), which is where both
// writers put them.
//
// Two limits follow from this layout and from linking twice:
// - Sections are aligned only relative to the start of the merged section, not absolutely: a
//   kernel's text starts at 0x200035 and its data at 0x200035 + up(T + R, 4096), and the Linux
//   rodata starts at 0x401000 + T with BSS right after the data, although the Linux .data and
//   .bss headers say sh_addralign 8. Generated code accesses memory only through general
//   registers and MOVD/MOVQ, which tolerate this; foreign objects that need absolutely aligned
//   data (aligned SSE loads, say) are not supported.
// - The probe link applies relocations at base 0. A foreign absolute relocation that fits only
//   at the final address (R_X86_64_32 or R_X86_64_64 with a negative addend larger than its
//   symbol's offset) therefore fails the probe. The toolchain's own objects use only PC32 and
//   PLT32 relocations.
//
// Before an image is laid out and written, each route refuses what could not start:
// - a memory image (Linux and kernel) that ends past 0x80000000, the 2 GiB that 32-bit signed
//   relocations reach, with the largest input section named by input, section and size:
//   "E_LINK64_MEMORY: {input}: {section} of {size} bytes ends the memory image past 0x80000000
//   (2 GiB), the reach of 32-bit signed relocations";
// - an input with one section larger than the whole image the route may write, with the
//   route's bound message and the input's name. The Linux and kernel bounds are file sizes, so
//   only the sections with file bytes count (BSS takes none): "E_ELF64_SIZE: {input}: ELF64 file
//   exceeds bounded image size" (Linux, 64 MiB), "E_MULTIBOOT2_SIZE: {input}: image exceeds
//   32 MiB bound" (kernel). The user bound is the reserved range the program occupies in memory,
//   so BSS counts: "E_ELF64_USER_SIZE: {input}: compact user ELF64 exceeds the reserved user
//   image range" (2 MiB);
// - a function the start object calls (Linux `main`, user `user_main`) outside the linked text:
//   "E_LINK64_ENTRY: linked function '{name}' is outside .text". The entry itself is held to the
//   text by the writers, and every symbol to its own section by the linker.
//
// Every failure is a text "{code}: {message}": the linker's, the writers' and the read-back's
// unchanged, and E_LINK64_OVERFLOW, E_LINK64_MEMORY, E_LINK64_ENTRY and E_MODERN_TARGET_UNSUPPORTED
// of the routes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quarn_link/image/elf64.hpp"
#include "quarn_link/x86_64/linker.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::modern_native {

// Text addresses of the kernel and the Linux executable.
inline constexpr std::uint64_t kKernelTextAddress = 0x200035;
inline constexpr std::uint64_t kLinuxTextAddress = 0x401000;

// The image of `inputs` for the none, user or Linux target; every other target is refused with
// "E_MODERN_TARGET_UNSUPPORTED: ELF64 object linking supports none, user, and Linux targets".
// For the kernel the record holds the boot image, the entry the read-back found in it (the boot
// entry), the long-mode entry address as `text_address`, and zeros for the other addresses and
// the file size.
std::expected<elf64::ElfImage, std::string> link_object_bytes(std::span<const linker64::LinkInput> inputs,
                                                              const quarn_native::target::TargetSpec& target);

// The final link of `inputs` with `entry` and the text at `text_address`, the other sections
// where the layout above puts them after a probe link at 0.
std::expected<linker64::LinkedSections, std::string> link_sections(std::span<const linker64::LinkInput> inputs,
                                                                   const quarn_native::target::TargetSpec& target,
                                                                   std::string_view entry,
                                                                   std::uint64_t text_address);

// The final link of a user program (entry "_start") at the addresses of its compact layout.
struct LinkedUserSections {
    linker64::LinkedSections sections;
    elf64::UserElf64Layout layout;
};
std::expected<LinkedUserSections, std::string> link_user_sections(std::span<const linker64::LinkInput> inputs,
                                                                  const quarn_native::target::TargetSpec& target);

}  // namespace quarn_native::modern_native
