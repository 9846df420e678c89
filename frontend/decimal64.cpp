// Exact decimal to binary64 conversion. The literal's value is v = A / 10^k with A the integer
// formed by all its digits and k the number of fraction digits; the conversion finds
// e = floor(log2 v), scales numerator and denominator so that their quotient carries exactly the
// 53 (or, below the normal range, fewer) significant bits wanted, and rounds that quotient to
// nearest with ties to even. Everything is exact integer arithmetic, so every digit counts.
#include "frontend/decimal64.hpp"

namespace quarn_frontend_program {

namespace {

void trim(Bignum& a) {
    while (a.length > 0 && a.limbs[a.length - 1] == 0) {
        --a.length;
    }
}

uint32_t significant_bits(uint32_t limb) {
    uint32_t bits = 0;
    while (limb != 0) {
        ++bits;
        limb >>= 1;
    }
    return bits;
}

// C = A * 2^s, D = B when s >= 0; C = A, D = B * 2^-s when s < 0.
bool scale_pair(const Bignum& a, const Bignum& b, int64_t shift, Bignum& c, Bignum& d) {
    if (shift >= 0) {
        return bignum_shift_left(c, a, static_cast<uint64_t>(shift)) && bignum_copy(d, b);
    }
    return bignum_copy(c, a) && bignum_shift_left(d, b, static_cast<uint64_t>(-(shift + 1)) + 1);
}

// The quotient C / D rounded to nearest, ties to even; `limit` bounds the quotient search.
// Returns 0 or a failure code.
uint8_t divide_round_even(const Bignum& c, const Bignum& d, Bignum& e, Bignum& f, uint64_t limit,
                          uint64_t& quotient) {
    uint64_t lo = 0;
    uint64_t hi = limit;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2 + 1;
        if (!bignum_mul_u64(e, d, mid)) {
            return kDecimalCapacityExceeded;
        }
        if (bignum_compare(e, c) > 0) {
            hi = mid - 1;
        } else {
            lo = mid;
        }
    }
    uint64_t q = lo;
    if (!bignum_mul_u64(e, d, q) || !bignum_copy(f, c)) {
        return kDecimalCapacityExceeded;
    }
    if (!bignum_sub(f, e)) {
        return kDecimalMalformed;
    }
    Bignum twice = f;
    if (!bignum_shift_left(twice, f, 1)) {
        return kDecimalCapacityExceeded;
    }
    const int order = bignum_compare(twice, d);
    if (order > 0 || (order == 0 && (q & 1) != 0)) {
        ++q;
    }
    quotient = q;
    return 0;
}

DecimalResult success(uint64_t bits) {
    return DecimalResult{kDecimalOk, bits, 0};
}

DecimalResult failure(uint8_t code) {
    return DecimalResult{kDecimalFailed, 0, code};
}

constexpr uint64_t kInfinityBits = 0x7FF0000000000000ull;

}  // namespace

bool bignum_set_small(Bignum& a, uint32_t value) {
    if (value == 0) {
        a.length = 0;
        return true;
    }
    if (a.capacity < 1) {
        return false;
    }
    a.limbs[0] = value;
    a.length = 1;
    return true;
}

bool bignum_mul_small(Bignum& a, uint32_t factor) {
    if (factor == 0) {
        a.length = 0;
        return true;
    }
    uint64_t carry = 0;
    for (uint64_t i = 0; i < a.length; ++i) {
        const uint64_t product = static_cast<uint64_t>(a.limbs[i]) * factor + carry;
        a.limbs[i] = static_cast<uint32_t>(product);
        carry = product >> 32;
    }
    if (carry != 0) {
        if (a.length >= a.capacity) {
            return false;
        }
        a.limbs[a.length++] = static_cast<uint32_t>(carry);
    }
    return true;
}

bool bignum_add_small(Bignum& a, uint32_t value) {
    if (a.length == 0) {
        return bignum_set_small(a, value);
    }
    uint64_t carry = value;
    for (uint64_t i = 0; i < a.length && carry != 0; ++i) {
        const uint64_t sum = static_cast<uint64_t>(a.limbs[i]) + carry;
        a.limbs[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry != 0) {
        if (a.length >= a.capacity) {
            return false;
        }
        a.limbs[a.length++] = static_cast<uint32_t>(carry);
    }
    return true;
}

int bignum_compare(const Bignum& a, const Bignum& b) {
    if (a.length != b.length) {
        return a.length > b.length ? 1 : -1;
    }
    for (uint64_t i = a.length; i > 0; --i) {
        if (a.limbs[i - 1] != b.limbs[i - 1]) {
            return a.limbs[i - 1] > b.limbs[i - 1] ? 1 : -1;
        }
    }
    return 0;
}

uint64_t bignum_bit_length(const Bignum& a) {
    if (a.length == 0) {
        return 0;
    }
    return 32 * (a.length - 1) + significant_bits(a.limbs[a.length - 1]);
}

bool bignum_copy(Bignum& destination, const Bignum& source) {
    if (source.length > destination.capacity) {
        return false;
    }
    for (uint64_t i = 0; i < source.length; ++i) {
        destination.limbs[i] = source.limbs[i];
    }
    destination.length = source.length;
    return true;
}

bool bignum_shift_left(Bignum& destination, const Bignum& source, uint64_t shift) {
    if (source.length == 0) {
        destination.length = 0;
        return true;
    }
    const uint64_t whole = shift / 32;
    const uint32_t rest = static_cast<uint32_t>(shift % 32);
    // The limbs needed: source length + whole + 1, computed without wrapping.
    if (whole > destination.capacity || source.length > destination.capacity - whole ||
        source.length + whole >= destination.capacity) {
        return false;
    }
    // Walk from the top so that shifting a number onto itself is safe.
    uint32_t top_carry = 0;
    if (rest != 0) {
        top_carry = static_cast<uint32_t>(static_cast<uint64_t>(source.limbs[source.length - 1]) >> (32 - rest));
    }
    destination.limbs[source.length + whole] = top_carry;
    for (uint64_t i = source.length; i > 0; --i) {
        const uint64_t wide = static_cast<uint64_t>(source.limbs[i - 1]) << rest;
        uint32_t low = static_cast<uint32_t>(wide);
        if (i >= 2 && rest != 0) {
            low |= static_cast<uint32_t>(static_cast<uint64_t>(source.limbs[i - 2]) >> (32 - rest));
        }
        destination.limbs[i - 1 + whole] = low;
    }
    for (uint64_t i = 0; i < whole; ++i) {
        destination.limbs[i] = 0;
    }
    destination.length = source.length + whole + 1;
    trim(destination);
    return true;
}

bool bignum_sub(Bignum& a, const Bignum& b) {
    if (bignum_compare(a, b) < 0) {
        return false;
    }
    uint64_t borrow = 0;
    for (uint64_t i = 0; i < a.length; ++i) {
        const uint64_t subtrahend = (i < b.length ? b.limbs[i] : 0) + borrow;
        const uint64_t minuend = a.limbs[i];
        if (minuend >= subtrahend) {
            a.limbs[i] = static_cast<uint32_t>(minuend - subtrahend);
            borrow = 0;
        } else {
            a.limbs[i] = static_cast<uint32_t>((minuend + (1ull << 32)) - subtrahend);
            borrow = 1;
        }
        if (borrow == 0 && i + 1 >= b.length) {
            break;
        }
    }
    trim(a);
    return true;
}

bool bignum_mul_u64(Bignum& destination, const Bignum& source, uint64_t factor) {
    if (factor == 0 || source.length == 0) {
        destination.length = 0;
        return true;
    }
    if (source.length > destination.capacity || destination.capacity - source.length < 2) {
        return false;
    }
    const uint64_t halves[2] = {factor & 0xFFFFFFFFull, factor >> 32};
    const uint64_t size = source.length + 2;
    for (uint64_t i = 0; i < size; ++i) {
        destination.limbs[i] = 0;
    }
    for (uint64_t pass = 0; pass < 2; ++pass) {
        const uint64_t half = halves[pass];
        if (half == 0) {
            continue;
        }
        uint64_t carry = 0;
        for (uint64_t i = 0; i < source.length; ++i) {
            // limb * half + existing + carry <= (2^32-1)^2 + 2 (2^32-1) < 2^64.
            const uint64_t step = static_cast<uint64_t>(source.limbs[i]) * half + destination.limbs[i + pass] + carry;
            destination.limbs[i + pass] = static_cast<uint32_t>(step);
            carry = step >> 32;
        }
        for (uint64_t i = source.length + pass; carry != 0 && i < size; ++i) {
            const uint64_t step = static_cast<uint64_t>(destination.limbs[i]) + carry;
            destination.limbs[i] = static_cast<uint32_t>(step);
            carry = step >> 32;
        }
    }
    destination.length = size;
    trim(destination);
    return true;
}

namespace {

// Significant digits that take part in the conversion. A midpoint between two neighbouring
// binary64 values has at most 767 significant digits, so the first 800 digits and whether any
// later digit is non-zero decide the rounding exactly: the literal is replaced by its first 800
// significant digits followed by one digit 1 when something non-zero was cut off. Both lie
// strictly between the same two consecutive multiples of the 800th digit's unit, an interval
// that holds no midpoint, so they round alike.
constexpr uint64_t kKeptDigits = 800;

// Decimal exponents of the leading significant digit beyond which the result is known at once:
// v >= 10^309 is above every finite number, v < 10^-324 is below half the smallest subnormal.
constexpr int64_t kInfinityExponent = 309;
constexpr int64_t kZeroExponent = -325;

// The digits of a literal, integer digits then fraction digits, skipping the dot between them.
struct DigitString {
    const uint8_t* source;
    uint64_t first_digit;
    uint64_t integer_digits;

    uint32_t at(uint64_t i) const {
        const uint64_t offset = first_digit + i + (i >= integer_digits ? 1 : 0);
        return static_cast<uint32_t>(source[offset]) - 0x30u;
    }
};

constexpr uint32_t kPowersOfTen[10] = {1,      10,      100,      1000,      10000,
                                       100000, 1000000, 10000000, 100000000, 1000000000};

// a = a * 10^count + value, where value has at most count digits and count is at most 9.
bool append_digit_group(Bignum& a, uint32_t count, uint32_t value) {
    return bignum_mul_small(a, kPowersOfTen[count]) && bignum_add_small(a, value);
}

// a = a * 10^count.
bool multiply_power_of_ten(Bignum& a, uint64_t count) {
    while (count > 0) {
        const uint32_t step = count > 9 ? 9 : static_cast<uint32_t>(count);
        if (!bignum_mul_small(a, kPowersOfTen[step])) {
            return false;
        }
        count -= step;
    }
    return true;
}

// b = b * 5^count (5^13 is the largest power of five below 2^32).
bool multiply_power_of_five(Bignum& b, uint64_t count) {
    while (count > 0) {
        const uint32_t step = count > 13 ? 13 : static_cast<uint32_t>(count);
        uint32_t factor = 1;
        for (uint32_t i = 0; i < step; ++i) {
            factor *= 5;
        }
        if (!bignum_mul_small(b, factor)) {
            return false;
        }
        count -= step;
    }
    return true;
}

}  // namespace

DecimalResult decimal_to_binary64(const uint8_t* source, uint64_t first_digit, uint64_t integer_digits,
                                  uint64_t fraction_digits, uint32_t* scratch) {
    constexpr uint64_t kMaxDigits = ~0ull - 64;
    if (integer_digits == 0 || fraction_digits > kMaxDigits || integer_digits > kMaxDigits - fraction_digits) {
        return failure(kDecimalMalformed);
    }
    const uint64_t total = integer_digits + fraction_digits;
    const DigitString digits{source, first_digit, integer_digits};

    // The significant digits run from the first to the last non-zero digit; all zeros is +0.0.
    uint64_t first = 0;
    while (first < total && digits.at(first) == 0) {
        ++first;
    }
    if (first == total) {
        return success(0);
    }
    uint64_t last = total - 1;
    while (digits.at(last) == 0) {
        --last;
    }
    // Digit i stands for digit × 10^(integer_digits - 1 - i). Both operands are below 2^63 here
    // (total <= 2^64 - 65 and the positions differ by less than that), so the difference is
    // taken in unsigned arithmetic and then reinterpreted.
    const bool leading_in_fraction = first >= integer_digits;
    const uint64_t leading_distance = leading_in_fraction ? first - integer_digits + 1 : integer_digits - 1 - first;
    if (!leading_in_fraction && leading_distance >= static_cast<uint64_t>(kInfinityExponent)) {
        return success(kInfinityBits);
    }
    if (leading_in_fraction && leading_distance >= static_cast<uint64_t>(-kZeroExponent)) {
        return success(0);
    }
    const int64_t leading_exponent =
        leading_in_fraction ? -static_cast<int64_t>(leading_distance) : static_cast<int64_t>(leading_distance);

    const uint64_t significant = last - first + 1;
    const uint64_t kept = significant > kKeptDigits ? kKeptDigits : significant;
    const bool sticky = significant > kept;
    const uint64_t used = kept + (sticky ? 1 : 0);
    // Exponent of the last digit used: -1125 <= unit_exponent <= 308.
    const int64_t unit_exponent = leading_exponent - static_cast<int64_t>(used - 1);
    const uint64_t scale_up = unit_exponent > 0 ? static_cast<uint64_t>(unit_exponent) : 0;
    const uint64_t scale_down = unit_exponent < 0 ? static_cast<uint64_t>(-unit_exponent) : 0;

    // The value is now A / 10^scale_down with A = (the digits used) × 10^scale_up. A has no more digits
    // than the literal and scale_down is no more than its fraction digits, so the literal's own bound of
    // total + 64 limbs holds; the reduced form never needs more than 2,000 + 64.
    uint64_t capacity = used + scale_up + scale_down + 64;
    if (capacity > total + 64) {
        capacity = total + 64;
    }
    Bignum a{scratch, 0, capacity};
    Bignum b{scratch + capacity, 0, capacity};
    Bignum c{scratch + 2 * capacity, 0, capacity};
    Bignum d{scratch + 3 * capacity, 0, capacity};
    Bignum e{scratch + 4 * capacity, 0, capacity};
    Bignum f{scratch + 5 * capacity, 0, capacity};

    // A: the kept digits in groups of up to nine, the sticky digit, then the scale.
    uint64_t i = first;
    const uint64_t kept_end = first + kept;
    while (i < kept_end) {
        uint32_t group = 0;
        uint32_t count = 0;
        while (count < 9 && i < kept_end) {
            group = group * 10 + digits.at(i);
            ++count;
            ++i;
        }
        if (!append_digit_group(a, count, group)) {
            return failure(kDecimalCapacityExceeded);
        }
    }
    if (sticky && !append_digit_group(a, 1, 1)) {
        return failure(kDecimalCapacityExceeded);
    }
    if (!multiply_power_of_ten(a, scale_up)) {
        return failure(kDecimalCapacityExceeded);
    }
    // B = 5^k, so that v = A / B / 2^k.
    if (!bignum_set_small(b, 1) || !multiply_power_of_five(b, scale_down)) {
        return failure(kDecimalCapacityExceeded);
    }

    const int64_t k = static_cast<int64_t>(scale_down);
    const int64_t bit_difference =
        static_cast<int64_t>(bignum_bit_length(a)) - static_cast<int64_t>(bignum_bit_length(b));
    int64_t exponent = bit_difference - k;
    if (!scale_pair(a, b, -bit_difference, c, d)) {
        return failure(kDecimalCapacityExceeded);
    }
    if (bignum_compare(c, d) < 0) {
        --exponent;
    }

    if (exponent > 1023) {
        return success(kInfinityBits);
    }
    uint64_t q = 0;
    if (exponent >= -1022) {
        if (!scale_pair(a, b, 52 - exponent - k, c, d)) {
            return failure(kDecimalCapacityExceeded);
        }
        const uint8_t status = divide_round_even(c, d, e, f, (1ull << 53) - 1, q);
        if (status != 0) {
            return failure(status);
        }
        if (q == (1ull << 53)) {
            q >>= 1;
            ++exponent;
            if (exponent > 1023) {
                return success(kInfinityBits);
            }
        }
        return success(static_cast<uint64_t>(exponent + 1023) << 52 | (q - (1ull << 52)));
    }
    if (!scale_pair(a, b, 1074 - k, c, d)) {
        return failure(kDecimalCapacityExceeded);
    }
    const uint8_t status = divide_round_even(c, d, e, f, 1ull << 52, q);
    if (status != 0) {
        return failure(status);
    }
    return success(q);
}

}  // namespace quarn_frontend_program
