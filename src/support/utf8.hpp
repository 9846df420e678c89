// UTF-8 helpers: strict validation and decoding of one scalar value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_support {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value starting at `bytes[pos]`; returns it with its length in bytes, or
// nothing when the sequence there is malformed or truncated.
struct DecodedChar {
    char32_t value;
    std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t value);

// Number of scalar values in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace quarn_support
