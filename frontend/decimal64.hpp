// Exact decimal to binary64 conversion for floating-point literals, with unsigned big integers in
// 32-bit limbs held in caller-provided scratch memory. Freestanding: integer arithmetic only (no
// floating point, no 128-bit division helpers), no allocation, no library beyond <stdint.h>.
#pragma once

#include <stdint.h>

namespace quarn_frontend_program {

// Unsigned big integer, least significant limb first. The top limb in use is never zero; zero
// has length 0. No operation writes past `capacity`; one that would need more fails.
struct Bignum {
    uint32_t* limbs;
    uint64_t length;
    uint64_t capacity;
};

enum : uint8_t {
    kDecimalOk = 0,
    kDecimalFailed = 1,
};

enum : uint8_t {
    kDecimalCapacityExceeded = 1,  // a big-integer operation needed more limbs than it has
    kDecimalMalformed = 2,         // no integer digits, too many digits, or a negative difference
};

struct DecimalResult {
    uint8_t tag;      // kDecimalOk or kDecimalFailed
    uint64_t bits;    // the binary64 bit pattern on success
    uint8_t failure;  // the failure code otherwise
};

// Converts the literal whose integer digits start at `source + first_digit` (`integer_digits` of
// them), followed by a dot and `fraction_digits` digits, to the nearest binary64 value, ties to
// even, with gradual underflow and overflow to +infinity. `scratch` must hold
// 6 * (integer_digits + fraction_digits + 64) limbs.
DecimalResult decimal_to_binary64(const uint8_t* source, uint64_t first_digit, uint64_t integer_digits,
                                  uint64_t fraction_digits, uint32_t* scratch);

// The big-integer operations, exposed for unit tests. Each returns true on success.
bool bignum_set_small(Bignum& a, uint32_t value);
bool bignum_mul_small(Bignum& a, uint32_t factor);
bool bignum_add_small(Bignum& a, uint32_t value);
int bignum_compare(const Bignum& a, const Bignum& b);
uint64_t bignum_bit_length(const Bignum& a);
bool bignum_copy(Bignum& destination, const Bignum& source);
bool bignum_shift_left(Bignum& destination, const Bignum& source, uint64_t shift);
bool bignum_sub(Bignum& a, const Bignum& b);
bool bignum_mul_u64(Bignum& destination, const Bignum& source, uint64_t factor);

}  // namespace quarn_frontend_program
