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

DecimalResult decimal_to_binary64(const uint8_t* source, uint64_t first_digit, uint64_t integer_digits,
                                  uint64_t fraction_digits, uint32_t* scratch) {
    constexpr uint64_t kMaxDigits = ~0ull - 64;
    if (integer_digits == 0 || fraction_digits > kMaxDigits || integer_digits > kMaxDigits - fraction_digits) {
        return failure(kDecimalMalformed);
    }
    const uint64_t total = integer_digits + fraction_digits;
    const uint64_t capacity = total + 64;
    Bignum a{scratch, 0, capacity};
    Bignum b{scratch + capacity, 0, capacity};
    Bignum c{scratch + 2 * capacity, 0, capacity};
    Bignum d{scratch + 3 * capacity, 0, capacity};
    Bignum e{scratch + 4 * capacity, 0, capacity};
    Bignum f{scratch + 5 * capacity, 0, capacity};

    // A: every digit, integer part then fraction part (skipping the dot between them).
    for (uint64_t i = 0; i < total; ++i) {
        const uint64_t offset = first_digit + i + (i >= integer_digits ? 1 : 0);
        const uint32_t digit = static_cast<uint32_t>(source[offset]) - 0x30u;
        if (!bignum_mul_small(a, 10) || !bignum_add_small(a, digit)) {
            return failure(kDecimalCapacityExceeded);
        }
    }
    if (a.length == 0) {
        return success(0);
    }

    // B = 5^k, so that v = A / B / 2^k.
    if (!bignum_set_small(b, 1)) {
        return failure(kDecimalCapacityExceeded);
    }
    for (uint64_t i = 0; i < fraction_digits; ++i) {
        if (!bignum_mul_small(b, 5)) {
            return failure(kDecimalCapacityExceeded);
        }
    }

    const int64_t k = static_cast<int64_t>(fraction_digits);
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
