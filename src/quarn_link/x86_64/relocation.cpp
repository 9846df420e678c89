/*
 * Turns a relocation's S, A and P into little-endian bytes inside a section, and builds the
 * failure texts and the kernel image bounds used alongside. The functions keep no state between
 * calls; what apply_relocation changes is the section handed to it, and that only after its checks
 * have passed. Failures that inputs can cause come back as text made by error(), while a
 * relocation kind outside the switch throws.
 */
#include "quarn_link/x86_64/relocation.hpp"

#include <limits>
#include <stdexcept>

namespace quarn_native::linker64 {

std::string error(std::string_view code, std::string_view message) {
    std::string text(code);
    text += ": ";
    text += message;
    return text;
}

std::string patch_exceeds_section() { return error("E_LINK64_RELOCATION_RANGE", "patch exceeds section"); }

// Compares the whole text, so the order and spelling of the parts count:
// "cpl3_transition,error_code", or a space after the comma, is refused.
bool valid_interrupt_class(std::string_view handler_class) {
    return handler_class == "error_code" || handler_class == "no_error_code" ||
           handler_class == "error_code,cpl3_transition" ||
           handler_class == "no_error_code,cpl3_transition";
}

std::expected<std::map<std::string, std::uint64_t>, std::string> kernel_synthetic_symbols(
    quarn_native::target::ExecutableFormat format, std::uint64_t bss_base, std::uint64_t bss_total,
    std::optional<std::uint64_t> image_start) {
    std::map<std::string, std::uint64_t> symbols;
    if (format != quarn_native::target::ExecutableFormat::Multiboot2Elf64) return symbols;
    // Tested by subtraction because the sum itself would wrap. With a base of 2^64 - 16, a total
    // of 15 passes and the end is 2^64 - 1; a total of 16 fails.
    if (bss_total > std::numeric_limits<std::uint64_t>::max() - bss_base) {
        return std::unexpected(error("E_LINK64_OVERFLOW", "kernel image end overflows"));
    }
    symbols.emplace("__quarn_image_start", image_start.value_or(0x100000));
    symbols.emplace("__quarn_image_end", bss_base + bss_total);
    return symbols;
}

std::expected<void, std::string> apply_relocation(std::vector<std::uint8_t>& section,
                                                  std::uint64_t offset,
                                                  object64::RelocationKind kind, std::uint64_t s,
                                                  std::int64_t addend, std::uint64_t p) {
    using Kind = object64::RelocationKind;
    constexpr __int128 kI32Min = std::numeric_limits<std::int32_t>::min();
    constexpr __int128 kI32Max = std::numeric_limits<std::int32_t>::max();
    constexpr __int128 kU32Max = std::numeric_limits<std::uint32_t>::max();
    constexpr __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();

    // Exact: |S|, |A|, |P| < 2^64, so every sum below fits 128 bits.
    const __int128 absolute = static_cast<__int128>(s) + addend;
    __int128 value = 0;
    __int128 low = 0;
    __int128 high = 0;
    std::string_view overflow;
    std::uint64_t width = 4;
    switch (kind) {
        case Kind::R_X86_64_64:
            value = absolute, low = 0, high = kU64Max, width = 8;
            overflow = "R_X86_64_64 overflows";
            break;
        case Kind::R_X86_64_PC32:
        case Kind::R_X86_64_PLT32:
            // With S = 0x1000, A = -4 and P = 0x1010 the value is -20, stored below as EC FF FF
            // FF.
            value = absolute - static_cast<__int128>(p), low = kI32Min, high = kI32Max;
            overflow = "PC32 relocation overflows";
            break;
        case Kind::R_X86_64_32:
            value = absolute, low = 0, high = kU32Max;
            overflow = "R_X86_64_32 overflows";
            break;
        case Kind::R_X86_64_32S:
            // Signed where the case above is unsigned: 0x80000000 fits R_X86_64_32 but is refused
            // here.
            value = absolute, low = kI32Min, high = kI32Max;
            overflow = "R_X86_64_32S overflows";
            break;
        default:
            throw std::logic_error("x86-64 linker: relocation kind the readers never deliver");
    }
    if (value < low || value > high) {
        return std::unexpected(error("E_LINK64_RELOCATION_OVERFLOW", overflow));
    }
    // Keeps the sum in the next test from wrapping to a small number that would pass it.
    if (offset > std::numeric_limits<std::uint64_t>::max() - width) {
        return std::unexpected(error("E_LINK64_RELOCATION_RANGE", "patch range overflows"));
    }
    // Ending exactly at the section's end is allowed: 4 bytes at offset 12 fit a section of 16.
    if (offset + width > section.size()) {
        return std::unexpected(patch_exceeds_section());
    }
    // Two's complement: the low bytes of the exact value.
    const auto bits = static_cast<std::uint64_t>(static_cast<unsigned __int128>(value));
    for (std::uint64_t i = 0; i < width; ++i) {
        section[static_cast<std::size_t>(offset + i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return {};
}

}  // namespace quarn_native::linker64
