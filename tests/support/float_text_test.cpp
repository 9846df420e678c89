/*
 * Pins the text form of doubles: plain decimal notation without an exponent, using the fewest
 * digits that still read back as the same value. Fixed tables cover signed zero, infinities, NaN
 * and the ends of the range. A seeded random run then checks the round trip and compares the
 * digits with those of std::to_chars, after significant_digits has stripped both texts of what
 * only places the point.
 */
#include "support/float_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

using quarn_support::shortest_float_text;

std::string zeros(std::size_t n) { return std::string(n, '0'); }

TEST(FloatText, DisplayTable) {
    struct Case {
        double value;
        std::string text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so the literal is already
    // 9007199254740992 before the call.
    const Case cases[] = {
        {0.1, "0.1"},
        {3.0, "3"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e21, "1" + zeros(21)},
        {1e23, "1" + zeros(23)},  // shortest digits padded, not the exact expansion
        {1e16, "1" + zeros(16)},
        {1e-7, "0.0000001"},
        {2.5e-5, "0.000025"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
        {5e-324, "0." + zeros(323) + "5"},
        {-5e-324, "-0." + zeros(323) + "5"},
        {std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
        {std::numeric_limits<double>::min(), "0." + zeros(307) + "22250738585072014"},
        {9007199254740993.0, "9007199254740992"},
        {0.30000000000000004, "0.30000000000000004"},
        {100.0, "100"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_float_text(c.value), c.text) << c.text;
}

TEST(FloatText, SubnormalAndLargestHaveTheirFullLength) {
    const std::string tiny = shortest_float_text(5e-324);
    EXPECT_EQ(tiny.size() - 2, 324u);  // 324 decimals after "0."
    const std::string huge = shortest_float_text(std::numeric_limits<double>::max());
    // 17 significant digits and 292 padding zeros.
    EXPECT_EQ(huge.size(), 309u);
}

TEST(FloatText, AppendKeepsWhatIsThere) {
    std::string out = "x=";
    quarn_support::append_shortest_float_text(out, 0.5);
    quarn_support::append_shortest_float_text(out, -1e-3);
    EXPECT_EQ(out, "x=0.5-0.001");
}

// Digits of a text, without sign, point and the zeros that only place the point.
std::string significant_digits(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // Trimming both ends makes notations comparable: "0.0025" and "2.5" both give "25", and "100"
    // gives "1". A text with no nonzero digit gives "".
    const auto first = digits.find_first_not_of('0');
    const auto last = digits.find_last_not_of('0');
    return first == std::string::npos ? "" : digits.substr(first, last - first + 1);
}

TEST(FloatText, RandomValuesReadBackWithTheShortestDigits) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, not random numbers, spread the values over all exponents;
        // infinities and NaNs also turn up and are skipped.
        const double value = std::bit_cast<double>(rng());
        if (!std::isfinite(value)) continue;
        const std::string text = shortest_float_text(value);
        // std::from_chars accepts exponents by default, so the round trip alone would not catch
        // one.
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        double back = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(parsed.ec, std::errc()) << text;
        ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
        // Comparing bits also tells -0 from 0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;

        char sci[40];
        // Without a precision, std::to_chars writes the shortest digits that round-trip. It adds
        // no terminating null, hence the string built up to r.ptr.
        const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
        std::string mantissa(sci, r.ptr);
        // The exponent's own digits must not count as significant.
        mantissa = mantissa.substr(0, mantissa.find('e'));
        EXPECT_EQ(significant_digits(text), significant_digits(mantissa)) << text;
    }
}

}  // namespace
