// Identifier character classes of the Unicode 17.0 database, as two static tables of code-point
// ranges answered by binary search. Freestanding: no library beyond <stdint.h>, no constructors,
// no allocation, so that the front-end program and the reference lexer share the very same data.
#pragma once

#include <stdint.h>

namespace quarn_frontend_program {

// One inclusive range of code points. Tables are sorted by `low`, disjoint and maximal (no range
// ends one code point below the start of the next).
struct UnicodeRange {
    uint32_t low;
    uint32_t high;
};

inline constexpr uint32_t kAlphabeticRangeCount = 761;
inline constexpr uint32_t kAlphanumericRangeCount = 844;

// Code points with the derived property Alphabetic.
extern const UnicodeRange kAlphabeticRanges[kAlphabeticRangeCount];
// Code points that are Alphabetic or of General_Category Nd, Nl or No.
extern const UnicodeRange kAlphanumericRanges[kAlphanumericRangeCount];

// True when `code_point` lies in one of the first `count` ranges of `table`.
bool unicode_range_lookup(const UnicodeRange* table, uint32_t count, uint32_t code_point);

// May start an identifier (besides the underscore, which the lexers admit separately).
bool is_alphabetic(uint32_t code_point);

// May continue an identifier (besides the underscore).
bool is_alphanumeric(uint32_t code_point);

}  // namespace quarn_frontend_program
