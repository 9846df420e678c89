// The Windows console route: import object, probe link, RVA plan, final link, PE32+ image.
#include "quarn_build/modern_native/windows_route.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "quarn_native/mir/target.hpp"
#include "support/text.hpp"

namespace quarn_native::modern_native {
namespace {

using Fail = std::unexpected<std::string>;

const target::TargetSpec& windows_target() {
    for (const target::TargetSpec& t : target::targets()) {
        if (t.triple == "x86_64-quarn-windows") return t;
    }
    throw std::logic_error("Windows route: the Windows target is missing from the target table");
}

// Code reaches the image through 32-bit signed RIP-relative fields, so the image, BSS included,
// must end within 2 GiB of its base.
constexpr std::uint64_t kReachableImage = 0x80000000;

// An image whose BSS, at the planned RVA, ends past the reach: the largest input section named
// with its size and the bound.
std::expected<void, std::string> check_memory_image(const linker64::LinkedSections& sections,
                                                    const pe64::PeLayout& layout) {
    if (layout.bss_rva <= kReachableImage && sections.bss_size <= kReachableImage - layout.bss_rva) return {};
    const linker64::InputSection& largest = sections.largest_input_section;
    return Fail(quarn_support::concat("E_LINK64_MEMORY: ", quarn_support::quoted_path(largest.object), ": ",
                                      object64::elf_name(largest.section), " of ", largest.size,
                                      " bytes ends the memory image past RVA 0x80000000 (2 GiB), the reach of "
                                      "32-bit signed relocations"));
}

std::array<std::uint64_t, 4> addresses_of(const pe64::PeLayout& layout) {
    return {pe64::kImageBase + layout.text_rva, pe64::kImageBase + layout.rodata_rva,
            pe64::kImageBase + layout.data_rva, pe64::kImageBase + layout.bss_rva};
}

}  // namespace

std::expected<pe64::PeImage, std::string> link_windows_object_bytes(std::span<const linker64::LinkInput> inputs) {
    const target::TargetSpec& target = windows_target();

    // The import block for the provisional rodata RVA goes first; its name sorts before any other.
    auto imports = pe64::import_object_at(pe64::kProvisionalLayout.rodata_rva);
    if (!imports) return Fail(imports.error());
    std::vector<linker64::LinkInput> all;
    all.reserve(inputs.size() + 1);
    all.push_back(std::move(*imports));
    all.insert(all.end(), inputs.begin(), inputs.end());

    // Probe at the provisional addresses: final whenever the sizes fit them.
    auto sections = linker64::link_objects_with_image_start(all, target, addresses_of(pe64::kProvisionalLayout),
                                                            "main", std::nullopt);
    if (!sections) return Fail(sections.error());

    // The plan of the linked sizes.
    const auto layout = pe64::layout_for(*sections);
    if (!layout) return Fail(layout.error());
    if (auto ok = check_memory_image(*sections, *layout); !ok) return Fail(ok.error());

    // A moved plan: rebuild the import block at the new rodata RVA and link again there. The plan
    // stays the probe's; the sizes of the second link are the same.
    if (*layout != pe64::kProvisionalLayout) {
        auto moved = pe64::import_object_at(layout->rodata_rva);
        if (!moved) return Fail(moved.error());
        all.front() = std::move(*moved);
        sections = linker64::link_objects_with_image_start(all, target, addresses_of(*layout), "main", std::nullopt);
        if (!sections) return Fail(sections.error());
    }

    // The console image.
    return pe64::write_console_image_at(*sections, *layout);
}

}  // namespace quarn_native::modern_native
