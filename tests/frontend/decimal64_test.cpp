// The exact decimal to binary64 conversion: results by bit pattern around every boundary that
// rounding has (ties to even, the top of the range, the subnormal range), a randomized
// comparison with the C library's correctly rounded strtod, and the big-integer steps' limits.
#include "frontend/decimal64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace program = quarn_frontend_program;

// Converts "digits.digits" (or plain "digits") as the lexer hands a literal over.
program::DecimalResult convert(const std::string& literal) {
    const auto dot = literal.find('.');
    const std::uint64_t integer_digits = dot == std::string::npos ? literal.size() : dot;
    const std::uint64_t fraction_digits = dot == std::string::npos ? 0 : literal.size() - dot - 1;
    std::vector<std::uint32_t> scratch(6 * (literal.size() + 64));
    return program::decimal_to_binary64(reinterpret_cast<const std::uint8_t*>(literal.data()), 0, integer_digits,
                                        fraction_digits, scratch.data());
}

std::uint64_t bits_of(const std::string& literal) {
    const auto r = convert(literal);
    EXPECT_EQ(r.tag, program::kDecimalOk) << literal;
    return r.bits;
}

// 2^1024 - 2^970, halfway between the largest finite number (2^1024 - 2^971) and 2^1024.
const std::string kMidpointAboveMax =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692"
    "887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842"
    "914819860834936475292719074168444365510704342711559699508093042880177904174497792";
const std::string kMidpointMinusOne = kMidpointAboveMax.substr(0, kMidpointAboveMax.size() - 1) + "1";

std::string zeros(std::size_t n) {
    return std::string(n, '0');
}

struct BitCase {
    std::string literal;
    std::uint64_t bits;
};

TEST(DecimalToBinary64, KnownValuesByBitPattern) {
    const std::vector<BitCase> cases = {
        {"0.0", 0},
        {"00.000", 0},
        {"0.0000", 0},
        {"0.1", 0x3FB999999999999Aull},
        {"1.0", 0x3FF0000000000000ull},
        {"2.5", 0x4004000000000000ull},
        {"3.14159", 0x400921F9F01B866Eull},
        {"123456789.125", 0x419D6F3454800000ull},
        // Ties at 2^53 go to the even neighbour.
        {"9007199254740993.0", 0x4340000000000000ull},
        {"9007199254740995.0", 0x4340000000000002ull},
        {"9007199254740993.0000000000000000000001", 0x4340000000000001ull},
        // Exactly 1 + 2^-53 is a tie and stays at 1; one more digit far away breaks it upward.
        {"1.00000000000000011102230246251565404236316680908203125", 0x3FF0000000000000ull},
        {"1.00000000000000011102230246251565404236316680908203125" + zeros(3000) + "1", 0x3FF0000000000001ull},
        {"1." + zeros(3000) + "1", 0x3FF0000000000000ull},
        // The top of the range: below the midpoint to 2^1024 is the largest finite number.
        {kMidpointMinusOne + ".0", 0x7FEFFFFFFFFFFFFFull},
        {kMidpointMinusOne + ".9999999999", 0x7FEFFFFFFFFFFFFFull},
        {kMidpointAboveMax + ".0", 0x7FF0000000000000ull},
        {kMidpointAboveMax + ".0000000001", 0x7FF0000000000000ull},
        {"1" + zeros(400) + ".5", 0x7FF0000000000000ull},
        // The bottom: the smallest subnormal and the two sides of half of it.
        {"0." + zeros(323) + "49406564584124654", 0x0000000000000001ull},
        {"0." + zeros(323) + "24703282292062327", 0},
        {"0." + zeros(323) + "24703282292062328", 0x0000000000000001ull},
        {"0." + zeros(400) + "1", 0},
        // The largest subnormal and the smallest normal number.
        {"0." + zeros(307) + "22250738585072009", 0x000FFFFFFFFFFFFFull},
        {"0." + zeros(307) + "22250738585072014", 0x0010000000000000ull},
        // Just below the smallest normal: rounds up into it.
        {"0." + zeros(307) + "222507385850720138", 0x0010000000000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal.substr(0, 80));
        EXPECT_EQ(bits_of(c.literal), c.bits);
    }
}

TEST(DecimalToBinary64, MatchesStrtodOnRandomLongLiterals) {
    std::mt19937_64 random(20261214);
    const auto digits = [&](std::size_t n, bool leading_nonzero) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            const int low = (i == 0 && leading_nonzero) ? 1 : 0;
            s += static_cast<char>('0' + std::uniform_int_distribution<int>(low, 9)(random));
        }
        return s;
    };
    for (int i = 0; i < 4000; ++i) {
        std::string literal;
        switch (i % 4) {
            case 0:  // ordinary magnitudes, many digits
                literal = digits(1 + random() % 25, false) + "." + digits(1 + random() % 60, false);
                break;
            case 1:  // huge, near and beyond the top of the range
                literal = digits(290 + random() % 25, true) + "." + digits(1 + random() % 20, false);
                break;
            case 2:  // tiny, through the subnormal range to zero
                literal = "0." + zeros(300 + random() % 30) + digits(1 + random() % 40, false);
                break;
            default:  // long fractions of a small number
                literal = digits(1 + random() % 3, false) + "." + digits(100 + random() % 700, false);
                break;
        }
        SCOPED_TRACE(literal);
        const double expected = std::strtod(literal.c_str(), nullptr);
        ASSERT_EQ(bits_of(literal), std::bit_cast<std::uint64_t>(expected));
    }
}

// The exact decimal expansion of odd / 2^shift: the integer odd * 5^shift with the decimal point
// placed `shift` digits from its right end.
std::string exact_binary_fraction(std::uint64_t odd, unsigned shift) {
    std::vector<std::uint32_t> limbs;  // base 2^32, least significant first
    for (std::uint64_t v = odd; v != 0; v >>= 32) {
        limbs.push_back(static_cast<std::uint32_t>(v));
    }
    for (unsigned i = 0; i < shift; ++i) {
        std::uint64_t carry = 0;
        for (auto& limb : limbs) {
            const std::uint64_t p = std::uint64_t{limb} * 5 + carry;
            limb = static_cast<std::uint32_t>(p);
            carry = p >> 32;
        }
        if (carry != 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry));
        }
    }
    std::string decimal;
    while (!limbs.empty()) {
        std::uint64_t remainder = 0;
        for (std::size_t i = limbs.size(); i > 0; --i) {
            const std::uint64_t cur = (remainder << 32) | limbs[i - 1];
            limbs[i - 1] = static_cast<std::uint32_t>(cur / 10);
            remainder = cur % 10;
        }
        decimal += static_cast<char>('0' + remainder);
        while (!limbs.empty() && limbs.back() == 0) {
            limbs.pop_back();
        }
    }
    std::reverse(decimal.begin(), decimal.end());
    if (decimal.size() <= shift) {
        decimal.insert(0, shift + 1 - decimal.size(), '0');
    }
    return decimal.substr(0, decimal.size() - shift) + "." + decimal.substr(decimal.size() - shift);
}

TEST(DecimalToBinary64, HalfwayCasesNextToEveryBinaryExponent) {
    // v = (2m + 1) * 2^(e-1) for an odd or even m lies exactly between two neighbours; written in
    // decimal (exactly, as a fraction of powers of five), it must round to the even one.
    std::mt19937_64 random(7);
    for (int e = -60; e <= 52; e += 2) {
        const std::uint64_t m = (1ull << 52) | (random() & ((1ull << 52) - 1));
        const std::string literal = exact_binary_fraction(2 * m + 1, static_cast<unsigned>(53 - e));
        SCOPED_TRACE(literal);
        const std::uint64_t even = (m & 1) == 0 ? m : m + 1;
        const std::uint64_t biased = static_cast<std::uint64_t>(e + 1023);
        EXPECT_EQ(bits_of(literal), (biased << 52) + (even - (1ull << 52)));
        EXPECT_EQ(bits_of(literal), std::bit_cast<std::uint64_t>(std::strtod(literal.c_str(), nullptr)));
    }
}

TEST(DecimalToBinary64, DigitsFarBeyondTheSignificantOnesStillDecideTies) {
    // Midpoints between subnormal neighbours m and m + 1, (2m + 1) / 2^1075, have the longest
    // exact expansions (up to 767 significant digits). Exactly: ties to even. One non-zero digit
    // anywhere after them, however far: up. The expansion cut short (its last digit is a 5):
    // down.
    std::mt19937_64 random(1075);
    std::vector<std::uint64_t> ms = {0, 1, 2, 3, (1ull << 52) - 2, (1ull << 52) - 1};
    for (int i = 0; i < 6; ++i) ms.push_back(random() & ((1ull << 52) - 1));
    for (const std::uint64_t m : ms) {
        const std::string midpoint = exact_binary_fraction(2 * m + 1, 1075);
        SCOPED_TRACE(midpoint.substr(0, 40) + "... m=" + std::to_string(m));
        const std::uint64_t even = (m & 1) == 0 ? m : m + 1;
        EXPECT_EQ(bits_of(midpoint), even);
        EXPECT_EQ(bits_of(midpoint.substr(0, midpoint.size() - 1)), m);
        for (const std::size_t gap : {0u, 1u, 100u, 5000u, 200000u}) {
            EXPECT_EQ(bits_of(midpoint + zeros(gap) + "1"), m + 1) << "gap " << gap;
        }
    }
    // The same in the normal range, where the deciding digit lies past the 800th significant one.
    const std::string one_and_half_ulp = exact_binary_fraction((1ull << 53) + 1, 53);  // 1 + 2^-53
    EXPECT_EQ(bits_of(one_and_half_ulp + zeros(900) + "1"), 0x3FF0000000000001ull);
    EXPECT_EQ(bits_of(one_and_half_ulp + zeros(900)), 0x3FF0000000000000ull);
}

TEST(DecimalToBinary64, LongRunsOfZerosAroundTheDigits) {
    const std::vector<BitCase> cases = {
        {zeros(100000) + "1.5", 0x3FF8000000000000ull},
        {zeros(100000) + "0." + zeros(100000) + "1", 0},
        {"1" + zeros(100000) + ".0", 0x7FF0000000000000ull},
        {"1.5" + zeros(100000), 0x3FF8000000000000ull},
        {"0." + zeros(323) + "24703282292062328" + zeros(100000), 0x0000000000000001ull},
        {"0." + zeros(323) + "2470328229206232" + zeros(100000) + "7", 0},
        // 10^308 exactly and from a long tail of zeros after the point.
        {"1" + zeros(308) + "." + zeros(50000), 0x7FE1CCF385EBC8A0ull},
        // 10^-324 as the literal 0.00...01: below half the smallest subnormal.
        {"0." + zeros(323) + "1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal.substr(0, 60) + " (" + std::to_string(c.literal.size()) + " bytes)");
        EXPECT_EQ(bits_of(c.literal), c.bits);
    }
}

TEST(DecimalToBinary64, MatchesStrtodOnLiteralsOfThousandsOfSignificantDigits) {
    std::mt19937_64 random(31);
    for (int i = 0; i < 200; ++i) {
        std::string literal;
        const std::size_t integer = 1 + random() % 320;
        const std::size_t fraction = 1 + random() % 12000;
        for (std::size_t j = 0; j < integer + fraction; ++j) {
            if (j == integer) literal += '.';
            literal += static_cast<char>('0' + random() % 10);
        }
        if (i % 2 == 0) literal = "0." + zeros(random() % 340) + literal.substr(literal.find('.') + 1);
        SCOPED_TRACE(literal.substr(0, 60) + " (" + std::to_string(literal.size()) + " bytes)");
        ASSERT_EQ(bits_of(literal), std::bit_cast<std::uint64_t>(std::strtod(literal.c_str(), nullptr)));
    }
}

TEST(DecimalToBinary64, RejectsMalformedDigitCounts) {
    std::vector<std::uint32_t> scratch(6 * 64);
    const std::uint8_t text[] = "5";
    const auto no_integer = program::decimal_to_binary64(text, 0, 0, 1, scratch.data());
    EXPECT_EQ(no_integer.tag, program::kDecimalFailed);
    EXPECT_EQ(no_integer.failure, program::kDecimalMalformed);
    const auto too_many = program::decimal_to_binary64(text, 0, 1, ~0ull - 64, scratch.data());
    EXPECT_EQ(too_many.tag, program::kDecimalFailed);
    EXPECT_EQ(too_many.failure, program::kDecimalMalformed);
}

std::vector<std::uint32_t> limbs_of(const program::Bignum& b) {
    return std::vector<std::uint32_t>(b.limbs, b.limbs + b.length);
}

TEST(Bignum, StepsRespectCapacityAndTrim) {
    std::uint32_t storage[4] = {};
    program::Bignum a{storage, 0, 2};
    ASSERT_TRUE(program::bignum_set_small(a, 0xFFFFFFFFu));
    ASSERT_TRUE(program::bignum_add_small(a, 1));
    EXPECT_EQ(limbs_of(a), (std::vector<std::uint32_t>{0, 1}));
    // 2^32 * 2^32 needs a third limb the capacity does not have.
    EXPECT_FALSE(program::bignum_mul_small(a, 0x80000000u) && program::bignum_mul_small(a, 2));
    program::Bignum full{storage, 0, 2};
    ASSERT_TRUE(program::bignum_set_small(full, 0xFFFFFFFFu));
    ASSERT_TRUE(program::bignum_mul_small(full, 0xFFFFFFFFu));
    EXPECT_EQ(limbs_of(full), (std::vector<std::uint32_t>{1, 0xFFFFFFFEu}));
    EXPECT_FALSE(program::bignum_mul_small(full, 0x10000u));
    EXPECT_TRUE(program::bignum_mul_small(full, 0));
    EXPECT_EQ(full.length, 0u);
    EXPECT_EQ(program::bignum_bit_length(full), 0u);

    std::uint32_t src_storage[2] = {0x80000001u, 0x1u};
    program::Bignum source{src_storage, 2, 2};
    EXPECT_EQ(program::bignum_bit_length(source), 33u);
    std::uint32_t dst_storage[5] = {};
    program::Bignum destination{dst_storage, 0, 5};
    ASSERT_TRUE(program::bignum_shift_left(destination, source, 33));
    EXPECT_EQ(limbs_of(destination), (std::vector<std::uint32_t>{0, 2, 3}));
    // Needs source length + 2 + 1 = 5 limbs: allowed at 5, refused at 4.
    ASSERT_TRUE(program::bignum_shift_left(destination, source, 64));
    EXPECT_EQ(limbs_of(destination), (std::vector<std::uint32_t>{0, 0, 0x80000001u, 1}));
    destination.capacity = 4;
    EXPECT_FALSE(program::bignum_shift_left(destination, source, 64));

    std::uint32_t product_storage[4] = {};
    program::Bignum product{product_storage, 0, 4};
    ASSERT_TRUE(program::bignum_mul_u64(product, source, 0xFFFFFFFFFFFFFFFFull));
    // (2^32 + 2^31 + 1) * (2^64 - 1) = (2^32 + 2^31 + 1) * 2^64 - (2^32 + 2^31 + 1).
    EXPECT_EQ(limbs_of(product), (std::vector<std::uint32_t>{0x7FFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 1}));
    product.capacity = 3;
    EXPECT_FALSE(program::bignum_mul_u64(product, source, 3));

    std::uint32_t small_storage[1] = {2};
    program::Bignum small{small_storage, 1, 1};
    EXPECT_FALSE(program::bignum_sub(small, source));
    ASSERT_TRUE(program::bignum_sub(source, source));
    EXPECT_EQ(source.length, 0u);
    EXPECT_EQ(program::bignum_compare(source, small), -1);
}

}  // namespace
