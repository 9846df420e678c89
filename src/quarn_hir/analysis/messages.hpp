// The analysis's findings are written as patterns: message_of("binding `{}` was moved", name).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace quarn_hir {

namespace message_detail {
inline void append_part(std::string& out, std::string_view text) { out += text; }
template <class N>
    requires std::is_arithmetic_v<N>
void append_part(std::string& out, N number) {
    out += std::to_string(number);
}
}  // namespace message_detail

// Fills each "{}" of a message pattern with the next argument (texts as they are, numbers in
// decimal).
template <class... Args>
std::string message_of(std::string_view pattern, const Args&... args) {
    std::string out;
    auto next = [&](const auto& arg) {
        const std::size_t slot = pattern.find("{}");
        out += pattern.substr(0, slot);
        message_detail::append_part(out, arg);
        pattern.remove_prefix(slot + 2);
    };
    (next(args), ...);
    out += pattern;
    return out;
}

}  // namespace quarn_hir
