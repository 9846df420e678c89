/*
 * Prints a double without an exponent by letting std::to_chars find the shortest digits and then
 * placing the decimal point by hand. NaN, the sign, infinity and zero are settled first, so the
 * digit code sees only positive finite values.
 */
#include "support/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace quarn_support {

void append_shortest_float_text(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    // The sign bit is tested rather than value < 0, which would miss -0.0. NaN has already
    // returned, so its sign is never shown.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (std::isinf(value)) {
        out += "inf";
        return;
    }
    if (value == 0.0) {
        out += '0';
        return;
    }

    // Shortest round-trip form d[.ddd]e±x; its digits and exponent place the decimal point.
    char sci[32];
    const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    if (result.ec != std::errc()) {
        // Cannot happen: 32 characters hold every binary64 in scientific form.
        out += "NaN";
        return;
    }
    const std::string_view text(sci, static_cast<std::size_t>(result.ptr - sci));
    const std::size_t e_pos = text.find('e');
    // The shortest form of a binary64 needs at most 17 digits.
    char digits[20];
    std::size_t digit_count = 0;
    for (const char c : text.substr(0, e_pos)) {
        if (c != '.') digits[digit_count++] = c;
    }
    int exponent = 0;
    const char* exp_begin = text.data() + e_pos + 1;
    // std::from_chars accepts a minus sign but no plus sign.
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, text.data() + text.size(), exponent);

    // value = 0.d1d2...dn × 10^(exponent + 1): `point` digits stand before the decimal point.
    const long point = static_cast<long>(exponent) + 1;
    const auto n = static_cast<long>(digit_count);
    // 1.25e-3 has point -2 and gives "0." "00" "125"; 1.5e3 has point 4 and two digits, so two
    // zeros follow "15"; 1.25e1 has point 2 and splits into "12" and "5".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, digit_count);
    } else if (point >= n) {
        out.append(digits, digit_count);
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, static_cast<std::size_t>(n - point));
    }
}

std::string shortest_float_text(double value) {
    std::string out;
    append_shortest_float_text(out, value);
    return out;
}

}  // namespace quarn_support
