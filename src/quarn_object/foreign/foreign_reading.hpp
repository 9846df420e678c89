// Internals shared by the readers of other toolchains' objects: little-endian reads of ranges the
// caller has already checked, offset rounding with an overflow check, and the bound on the name
// bytes one result may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace quarn_native::foreign_reading {

using Bytes = std::span<const std::uint8_t>;

inline std::uint64_t le(Bytes bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t{bytes[static_cast<std::size_t>(at) + i]} << (8 * i);
    return value;
}
inline std::uint16_t u16(Bytes b, std::uint64_t at) { return static_cast<std::uint16_t>(le(b, at, 2)); }
inline std::uint32_t u32(Bytes b, std::uint64_t at) { return static_cast<std::uint32_t>(le(b, at, 4)); }
inline std::uint64_t u64(Bytes b, std::uint64_t at) { return le(b, at, 8); }

// The offset `value` rounded up to `alignment` (a power of two), or none on overflow.
inline std::optional<std::uint64_t> align_up(std::uint64_t value, std::uint64_t alignment) {
    if (value > std::numeric_limits<std::uint64_t>::max() - (alignment - 1)) return std::nullopt;
    return (value + alignment - 1) & ~(alignment - 1);
}

// The name bytes taken so far against their bound; a name is counted once per copy kept.
struct NameBudget {
    std::uint64_t limit = 0;
    std::uint64_t used = 0;

    // Counts `length` more bytes; false once the total passes the bound.
    bool take(std::size_t length) {
        used += length;
        return used <= limit;
    }
};

}  // namespace quarn_native::foreign_reading
