#include "quarn_build/modern_native/link_routes.hpp"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_build/modern_native/start_objects.hpp"
#include "quarn_link/image/multiboot2.hpp"
#include "support/text.hpp"

namespace quarn_native::modern_native {
namespace {

using quarn_native::target::TargetSpec;
using linker64::LinkInput;
using linker64::LinkedSections;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kAddressableEnd = 0x80000000;

bool is_target(const TargetSpec& target, std::string_view triple) {
    if (target.triple != triple) return false;
    const auto spec = quarn_native::target::parse_target(triple);
    return spec && target == *spec;
}

std::expected<LinkedSections, std::string> link_at(std::span<const LinkInput> inputs, const TargetSpec& target,
                                                   std::string_view entry,
                                                   const std::array<std::uint64_t, 4>& bases) {
    return linker64::link_objects_with_image_start(inputs, target, bases, std::string(entry), std::nullopt);
}

// `first` in front of copies of `inputs`.
std::vector<LinkInput> behind(LinkInput first, std::span<const LinkInput> inputs) {
    std::vector<LinkInput> all;
    all.reserve(inputs.size() + 1);
    all.push_back(std::move(first));
    all.insert(all.end(), inputs.begin(), inputs.end());
    return all;
}

// The bound of a route's image and the route's message for an image past it.
struct ImageBound {
    std::uint64_t size;
    std::string_view code;
    std::string_view message;
};
// The Linux and kernel bounds are file bounds: BSS takes no bytes in their files.
constexpr ImageBound kLinuxBound{elf64::kStaticImageLimit, "E_ELF64_SIZE", "ELF64 file exceeds bounded image size"};
constexpr ImageBound kKernelBound{multiboot2::kImageLimit, "E_MULTIBOOT2_SIZE", "image exceeds 32 MiB bound"};
// The user bound is the reserved range the whole program occupies in memory, BSS included.
constexpr ImageBound kUserBound{elf64::kUserImageEnd - elf64::kStaticImageBase, "E_ELF64_USER_SIZE",
                                "compact user ELF64 exceeds the reserved user image range"};

// No one section of one input is larger than the whole image may be: such an input is refused
// by name before anything is laid out or written. `largest` is the largest input section among
// those the bound counts.
std::expected<void, std::string> check_input_section(const linker64::InputSection& largest, const ImageBound& bound) {
    if (largest.size <= bound.size) return {};
    return std::unexpected(error(bound.code, quarn_support::concat(quarn_support::quoted_path(largest.object), ": ",
                                                                   bound.message)));
}

// The memory image, from its first address to the end of the BSS, must end where the code can
// still reach every byte of it: at 2 GiB, the reach of the 32-bit signed PC-relative fields of
// the toolchain's own code and of the sign-extended absolute ones of foreign code built for the
// small code model. Past it the largest input section is named with its size and the bound.
std::expected<void, std::string> check_memory_image(const LinkedSections& probe, std::uint64_t bss_address) {
    if (bss_address <= kAddressableEnd && probe.bss_size <= kAddressableEnd - bss_address) return {};
    const linker64::InputSection& largest = probe.largest_input_section;
    return std::unexpected(
        error("E_LINK64_MEMORY",
              quarn_support::concat(quarn_support::quoted_path(largest.object), ": ", object64::elf_name(largest.section),
                                    " of ", largest.size, " bytes ends the memory image past 0x80000000 (2 GiB), "
                                    "the reach of 32-bit signed relocations")));
}

// The function the start object calls lies inside the linked text, as the entry itself must.
std::expected<void, std::string> check_called_in_text(const LinkedSections& linked, std::uint64_t text_address,
                                                      std::string_view function) {
    const auto found = linked.symbols.find(std::string(function));
    if (found == linked.symbols.end()) return {};  // the link refuses the start object's undefined call first
    if (found->second >= text_address && found->second - text_address < linked.text.size()) return {};
    return std::unexpected(error(
        "E_LINK64_ENTRY", quarn_support::concat("linked function '", quarn_support::quoted_text(function),
                                                "' is outside .text")));
}

elf64::ExecutableInput executable_input(LinkedSections&& sections, std::uint64_t entry_offset) {
    return elf64::ExecutableInput{std::move(sections.text), std::move(sections.rodata), std::move(sections.data),
                                  sections.bss_size, entry_offset};
}

std::expected<elf64::ElfImage, std::string> link_user(std::span<const LinkInput> inputs, const TargetSpec& target) {
    auto start = user_start_object(target);
    if (!start) return std::unexpected(std::move(start.error()));
    const auto all = behind(std::move(*start), inputs);
    auto linked = link_user_sections(all, target);
    if (!linked) return std::unexpected(std::move(linked.error()));
    const std::uint64_t text = linked->layout.text_address;
    if (auto ok = check_called_in_text(linked->sections, text, kUserEntryName); !ok) return std::unexpected(ok.error());
    if (linked->sections.entry < text) return std::unexpected(error("E_LINK64_ENTRY", "user entry precedes linked text"));
    const std::uint64_t entry_offset = linked->sections.entry - text;
    return elf64::write_user_executable(executable_input(std::move(linked->sections), entry_offset));
}

std::expected<elf64::ElfImage, std::string> link_kernel(std::span<const LinkInput> inputs, const TargetSpec& target) {
    auto linked = link_sections(inputs, target, "kernel_main", kKernelTextAddress);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (auto ok = check_input_section(linked->largest_file_section, kKernelBound); !ok) return std::unexpected(ok.error());
    if (linked->entry < kKernelTextAddress) return std::unexpected(error("E_LINK64_ENTRY", "entry precedes linked text"));
    auto wrapped = multiboot2::wrap_sections(linked->text, linked->rodata, linked->data, linked->bss_size,
                                             linked->entry - kKernelTextAddress);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    auto summary = elf64::inspect(wrapped->bytes);
    if (!summary) return std::unexpected(std::move(summary.error()));
    elf64::ElfImage image;
    image.bytes = std::move(wrapped->bytes);
    image.entry = summary->entry;
    image.text_address = wrapped->long_mode_entry;
    return image;
}

std::expected<elf64::ElfImage, std::string> link_linux(std::span<const LinkInput> inputs, const TargetSpec& target) {
    // The program alone, linked in full, tells whether `main` takes the three entry arguments.
    auto probe = link_sections(inputs, target, "main", kLinuxTextAddress);
    if (!probe) return std::unexpected(std::move(probe.error()));
    const std::uint64_t count = probe->entry_abi == object64::EntryAbi::ArgcArgvEnvp ? 3 : 0;
    auto start = linux_start_object(target, "main", count);
    if (!start) return std::unexpected(std::move(start.error()));
    const auto all = behind(std::move(*start), inputs);
    auto linked = link_sections(all, target, "_start", kLinuxTextAddress);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (auto ok = check_input_section(linked->largest_file_section, kLinuxBound); !ok) return std::unexpected(ok.error());
    if (auto ok = check_called_in_text(*linked, kLinuxTextAddress, "main"); !ok) return std::unexpected(ok.error());
    if (linked->entry < kLinuxTextAddress) {
        return std::unexpected(error("E_LINK64_ENTRY", "Linux entry precedes linked text"));
    }
    const std::uint64_t entry_offset = linked->entry - kLinuxTextAddress;
    return elf64::write_static_executable(executable_input(std::move(*linked), entry_offset));
}

}  // namespace

std::expected<LinkedSections, std::string> link_sections(std::span<const LinkInput> inputs, const TargetSpec& target,
                                                         std::string_view entry, std::uint64_t text_address) {
    auto probe = link_at(inputs, target, entry, {0, 0, 0, 0});
    if (!probe) return std::unexpected(std::move(probe.error()));
    const std::uint64_t t = probe->text.size();
    const std::uint64_t r = probe->rodata.size();
    const std::uint64_t d = probe->data.size();
    if (t > kMax - kPage || r > kMax - kPage - t) return std::unexpected(error("E_LINK64_OVERFLOW", "RX layout overflows"));
    const std::uint64_t rx = t + kPage + r;
    if (rx > kMax - (kPage - 1)) return std::unexpected(error("E_LINK64_OVERFLOW", "data alignment overflows"));
    const std::uint64_t rounded = (rx + kPage - 1) & ~(kPage - 1);
    // text - 4096 + rounded, without going below zero first: rounded is at least 4096.
    const std::uint64_t above_text = rounded - kPage;
    if (text_address > kMax - above_text) return std::unexpected(error("E_LINK64_OVERFLOW", "data address overflows"));
    const std::uint64_t data_address = text_address + above_text;
    if (data_address > kMax - d) return std::unexpected(error("E_LINK64_OVERFLOW", "BSS address overflows"));
    const std::uint64_t bss_address = data_address + d;
    if (auto ok = check_memory_image(*probe, bss_address); !ok) return std::unexpected(ok.error());
    // text + T is at most the data address, which did not overflow.
    const std::uint64_t rodata_address = text_address + t;
    return link_at(inputs, target, entry, {text_address, rodata_address, data_address, bss_address});
}

std::expected<LinkedUserSections, std::string> link_user_sections(std::span<const LinkInput> inputs,
                                                                  const TargetSpec& target) {
    auto probe = link_at(inputs, target, "_start", {0, 0, 0, 0});
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (auto ok = check_input_section(probe->largest_input_section, kUserBound); !ok) return std::unexpected(ok.error());
    auto layout = elf64::user_executable_layout(probe->text.size(), probe->rodata.size(), probe->data.size(),
                                                probe->bss_size);
    if (!layout) return std::unexpected(std::move(layout.error()));
    auto linked = link_at(inputs, target, "_start",
                          {layout->text_address, layout->rodata_address, layout->data_address, layout->bss_address});
    if (!linked) return std::unexpected(std::move(linked.error()));
    return LinkedUserSections{std::move(*linked), *layout};
}

std::expected<elf64::ElfImage, std::string> link_object_bytes(std::span<const LinkInput> inputs,
                                                              const TargetSpec& target) {
    if (is_target(target, "x86_64-quarn-user")) return link_user(inputs, target);
    if (is_target(target, "x86_64-quarn-none")) return link_kernel(inputs, target);
    if (is_target(target, "x86_64-quarn-linux")) return link_linux(inputs, target);
    return std::unexpected(
        error("E_MODERN_TARGET_UNSUPPORTED", "ELF64 object linking supports none, user, and Linux targets"));
}

}  // namespace quarn_native::modern_native
