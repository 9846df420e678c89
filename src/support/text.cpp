#include "support/text.hpp"

#include <optional>

#include "support/utf8.hpp"

namespace quarn_support {
namespace {

// Length of the longest prefix at `pos` that could still begin a well-formed sequence; that
// prefix (at least one byte) is replaced as a unit.
std::size_t ill_formed_length(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < need && pos + length < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[pos + length]);
        const unsigned char low = i == 0 ? lo : 0x80;
        const unsigned char high = i == 0 ? hi : 0xBF;
        if (c < low || c > high) break;
        ++length;
    }
    return length;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (auto decoded = decode_utf8(bytes, pos)) {
            out.append(bytes.substr(pos, decoded->length));
            pos += decoded->length;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += ill_formed_length(bytes, pos);
        }
    }
    return out;
}

std::string printable_name(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_utf8(text, begin);
        if (!decoded || !is_white_space(decoded->value)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar value.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto decoded = decode_utf8(text, start);
        if (!decoded || start + decoded->length != end || !is_white_space(decoded->value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace quarn_support
