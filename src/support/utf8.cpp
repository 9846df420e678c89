/*
 * Converts between UTF-8 bytes and code points with stateless functions. The decoder handles one
 * sequence and returns its length, which the validator adds to its position to reach the next one.
 * The encoder and the counter do no validation of their own.
 */
#include "support/utf8.hpp"

namespace quarn_support {

std::optional<DecodedChar> decode_utf8(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    if (b0 < 0x80) return DecodedChar{b0, 1};
    std::size_t len;
    char32_t value;
    char32_t min;
    // C0 and C1 could only begin overlong forms, and F5 upward would pass U+10FFFF, so they fail
    // here along with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, value = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, value = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, value = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Since `pos` is below the size, this subtraction cannot wrap, and it keeps the loop within
    // `bytes`.
    if (bytes.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(bytes[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (b & 0x3F);
    }
    // `min` exposes overlongs the lead byte allows: E0 80 80 gives 0, below 0x800.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return DecodedChar{value, len};
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        auto decoded = decode_utf8(bytes, pos);
        if (!decoded) return false;
        pos += decoded->length;
    }
    return true;
}

// `v` must be a scalar value; U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t v) {
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x800) {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (v >> 18));
        out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    }
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that are not continuations, one per character.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace quarn_support
