// Turning bytes from outside (a child's diagnostics, for example) into presentable text.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_support {

// `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the Unicode White_Space characters.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without Unicode White_Space at either end.
std::string_view trim_whitespace(std::string_view text);

// `bytes` made safe to put into a message: every byte below 0x20 and the byte 0x7F (NUL, line
// breaks, terminal escapes) is written as `\xNN` with two lower-case hexadecimal digits; all other
// bytes are kept as they are. Used for every name or text taken from a file or a child process.
std::string printable_name(std::string_view bytes);

// Joins texts and unsigned numbers (in decimal) into one text: concat("__quarn_m", 3, "_", name).
template <class... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    auto append = [&out](const auto& part) {
        if constexpr (std::unsigned_integral<std::decay_t<decltype(part)>>) {
            out += std::to_string(part);
        } else {
            out += std::string_view(part);
        }
    };
    (append(parts), ...);
    return out;
}

}  // namespace quarn_support
