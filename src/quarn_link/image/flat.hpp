// Flat raw images of "x86_64-quarn-none" payloads: the bytes a loader copies to one load
// address, from the start of .text to the end of BSS, with every gap and BSS as zero bytes and no
// header. The section addresses depend on the section sizes, so the objects are linked twice:
// once at address 0 to learn the sizes, once at the final addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quarn_link/x86_64/linker.hpp"

namespace quarn_native::linker64 {

// The largest flat image written (the bound of the static ELF64 writer as well): BSS sizes in
// objects are free 64-bit values, and the image holds its BSS as zero bytes.
inline constexpr std::uint64_t kMaxFlatImageBytes = 0x4000000;

struct FlatImage {
    std::vector<std::uint8_t> bytes;  // exactly image_size bytes; byte k is address load + k
    std::uint64_t load_address = 0;
    std::uint64_t entry = 0;  // absolute
    std::uint64_t text_offset = 0;
    std::uint64_t rodata_offset = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t bss_offset = 0;
    std::uint64_t image_size = 0;  // the offset of the end of BSS
    std::uint64_t relocations_applied = 0;
    friend bool operator==(const FlatImage&, const FlatImage&) = default;
};

// Links `inputs` into a flat image at `load`, each section starting at a multiple of
// `alignment` (a power of two through 4096), no larger than `max_size` bytes.
std::expected<FlatImage, std::string> link_flat_objects(std::span<const LinkInput> inputs, const std::string& entry,
                                                        std::uint64_t load, std::uint64_t alignment,
                                                        std::uint64_t max_size);

// Lays the final link out into the image; `addresses` are those of text, rodata, data and BSS.
std::expected<FlatImage, std::string> write_flat_image(const LinkedSections& linked,
                                                       const std::array<std::uint64_t, 4>& addresses,
                                                       std::uint64_t load, std::uint64_t max_size);

// Copies one section's bytes to its place in `image`.
std::expected<void, std::string> copy_flat_section(std::vector<std::uint8_t>& image, std::uint64_t load,
                                                   std::uint64_t address, std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::linker64
