/*
 * Links objects into one headerless image and lays it out byte for byte. link_flat_objects links
 * once for the section sizes, derives the four addresses from them, links again at those addresses
 * and hands the result to write_flat_image. That function relies on none of this: it checks
 * target, order, entry and size afresh before it allocates, then places text, rodata and data
 * through copy_flat_section. Address sums go through an overflow check, and failures of these
 * checks come back as error texts.
 */
#include "quarn_link/image/flat.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "quarn_link/x86_64/relocation.hpp"

namespace quarn_native::linker64 {
namespace {

using quarn_native::target::TargetSpec;

constexpr std::uint64_t kMaxFlatAlignment = 4096;

std::unexpected<std::string> fail(std::string_view code, std::string_view message) {
    return std::unexpected(error(code, message));
}

// Parsed on the first call and shared afterwards, so both links and the target check in
// write_flat_image compare against the same value. A missing table entry throws instead of
// returning an error text.
const TargetSpec& flat_target() {
    static const TargetSpec spec = [] {
        const auto found = quarn_native::target::parse_target("x86_64-quarn-none");
        if (!found) throw std::logic_error("the target table lacks x86_64-quarn-none");
        return *found;
    }();
    return spec;
}

// a + b, or nothing when the sum passes 2^64 - 1.
std::optional<std::uint64_t> sum(std::uint64_t a, std::uint64_t b) {
    // Compares against the room left above a, because a + b itself would already have wrapped.
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
    return a + b;
}

// `value` rounded up to a multiple of `alignment` (a power of two).
std::expected<std::uint64_t, std::string> up(std::uint64_t value, std::uint64_t alignment) {
    // For value 0x8025 and alignment 16 the sum is 0x8034, and clearing the low four bits gives
    // 0x8030; a value already aligned stays as it is. Alignment 0 would make the mask meaningless,
    // so link_flat_objects refuses it first.
    const auto raised = sum(value, alignment - 1);
    if (!raised) return fail("E_LINK64_OVERFLOW", "section alignment overflows");
    return *raised & ~(alignment - 1);
}

}  // namespace

std::expected<FlatImage, std::string> link_flat_objects(std::span<const LinkInput> inputs, const std::string& entry,
                                                        std::uint64_t load, std::uint64_t alignment,
                                                        std::uint64_t max_size) {
    // A power of two has a single bit set, so value & (value - 1) is zero: 16 & 15 is 0, but 24 &
    // 23 is 16. Zero would pass that test and needs its own.
    if (alignment == 0 || alignment > kMaxFlatAlignment || (alignment & (alignment - 1)) != 0) {
        return fail("E_FLAT64_ALIGNMENT", "flat section alignment must be a power of two no greater than 4096");
    }
    // First link at address 0: only the section sizes are used.
    const auto first = link_objects_with_image_start(inputs, flat_target(), {0, 0, 0, 0}, entry, 0);
    if (!first) return std::unexpected(first.error());

    // The addresses from the sizes; the first link's BSS size plays no part.
    const auto text_end = sum(load, first->text.size());
    if (!text_end) return fail("E_FLAT64_OVERFLOW", "flat text end overflows");
    // Each section starts at the aligned end of the one before. With load 0x8000, alignment 16 and
    // sizes 0x25, 3 and 8, rodata lands at 0x8030, data at 0x8040 and BSS at 0x8050.
    const auto rodata = up(*text_end, alignment);
    if (!rodata) return std::unexpected(rodata.error());
    const auto rodata_end = sum(*rodata, first->rodata.size());
    if (!rodata_end) return fail("E_FLAT64_OVERFLOW", "flat rodata end overflows");
    const auto data = up(*rodata_end, alignment);
    if (!data) return std::unexpected(data.error());
    const auto data_end = sum(*data, first->data.size());
    if (!data_end) return fail("E_FLAT64_OVERFLOW", "flat data end overflows");
    const auto bss = up(*data_end, alignment);
    if (!bss) return std::unexpected(bss.error());

    // Second link at the final addresses, with the image starting at the load address.
    const std::array<std::uint64_t, 4> addresses = {load, *rodata, *data, *bss};
    // The addresses hold only if this link yields sections no larger than the first did;
    // write_flat_image measures the new sizes and reports an overlap if one has outgrown its
    // place.
    const auto final_link = link_objects_with_image_start(inputs, flat_target(), addresses, entry, load);
    if (!final_link) return std::unexpected(final_link.error());
    return write_flat_image(*final_link, addresses, load, max_size);
}

std::expected<FlatImage, std::string> write_flat_image(const LinkedSections& linked,
                                                       const std::array<std::uint64_t, 4>& addresses,
                                                       std::uint64_t load, std::uint64_t max_size) {
    if (linked.target != flat_target()) {
        return fail("E_FLAT64_TARGET", "flat machine payloads require x86_64-quarn-none");
    }
    if (linked.text.empty()) return fail("E_FLAT64_TEXT", "flat payload text cannot be empty");
    if (max_size == 0) return fail("E_FLAT64_SIZE", "flat payload maximum size must be nonzero");
    const auto [text, rodata, data, bss] = addresses;
    // Byte 0 of the image is the load address, which is why text_offset can be a constant 0 below.
    if (text != load) return fail("E_FLAT64_LAYOUT", "flat payload text must begin at the load address");

    const auto text_end = sum(load, linked.text.size());
    if (!text_end) return fail("E_FLAT64_OVERFLOW", "flat text range overflows");
    const auto rodata_end = sum(rodata, linked.rodata.size());
    if (!rodata_end) return fail("E_FLAT64_OVERFLOW", "flat rodata range overflows");
    const auto data_end = sum(data, linked.data.size());
    if (!data_end) return fail("E_FLAT64_OVERFLOW", "flat data range overflows");
    const auto bss_end = sum(bss, linked.bss_size);
    if (!bss_end) return fail("E_FLAT64_OVERFLOW", "flat BSS range overflows");

    // Sections may touch, so an empty one can share its address with the next. This order also
    // puts the end of BSS at or above load, so the subtraction for image_size cannot wrap.
    if (rodata < *text_end || data < *rodata_end || bss < *data_end) {
        return fail("E_FLAT64_OVERLAP", "flat payload sections overlap or are out of order");
    }
    // The entry is an absolute address, and the end of text is already outside.
    if (linked.entry < load || linked.entry >= *text_end) {
        return fail("E_FLAT64_ENTRY", "flat payload entry must be inside text");
    }
    // Counts alignment gaps and BSS too, so max_size limits the memory span and not just the
    // linked bytes.
    const std::uint64_t image_size = *bss_end - load;
    if (image_size > max_size) return fail("E_FLAT64_SIZE", "flat payload exceeds the configured maximum size");
    // The image holds its BSS as zero bytes, so a huge BSS must not become a huge allocation.
    if (image_size > kMaxFlatImageBytes) return fail("E_FLAT64_SIZE", "flat payload exceeds the 64 MiB image bound");

    std::vector<std::uint8_t> image;
    try {
        // Zeroing the whole image up front provides the gaps and BSS, so only three sections need
        // copying.
        image.assign(static_cast<std::size_t>(image_size), 0);
    } catch (const std::bad_alloc&) {
        return fail("E_FLAT64_SIZE", "flat payload exceeds the 64 MiB image bound");
    }
    if (auto copied = copy_flat_section(image, load, text, linked.text); !copied) return std::unexpected(copied.error());
    if (auto copied = copy_flat_section(image, load, rodata, linked.rodata); !copied) {
        return std::unexpected(copied.error());
    }
    if (auto copied = copy_flat_section(image, load, data, linked.data); !copied) return std::unexpected(copied.error());

    FlatImage out;
    out.bytes = std::move(image);
    out.load_address = load;
    out.entry = linked.entry;
    out.text_offset = 0;
    out.rodata_offset = rodata - load;
    out.data_offset = data - load;
    out.bss_offset = bss - load;
    out.image_size = image_size;
    out.relocations_applied = linked.relocations_applied;
    return out;
}

// Turns an absolute address into an image offset: with load 0x8000, three bytes for 0x8030 fill
// offsets 0x30 to 0x32. An empty section copies nothing, even when its address is the very end of
// the image.
std::expected<void, std::string> copy_flat_section(std::vector<std::uint8_t>& image, std::uint64_t load,
                                                   std::uint64_t address, std::span<const std::uint8_t> bytes) {
    // After the checks of write_flat_image none of these can fail; they guard the copy itself.
    if (address < load) return fail("E_FLAT64_LAYOUT", "flat section precedes load address");
    const std::uint64_t offset = address - load;
    const auto end = sum(offset, bytes.size());
    if (!end) return fail("E_FLAT64_OVERFLOW", "flat section range overflows");
    // Must come before the copy, which writes through a plain iterator and does not grow the
    // vector.
    if (*end > image.size()) return fail("E_FLAT64_RANGE", "flat section exceeds output image");
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

}  // namespace quarn_native::linker64
