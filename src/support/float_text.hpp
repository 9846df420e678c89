// The text of a binary64 number as the running program shows it: the shortest decimal digits
// that read back to the same value, written out in plain positional notation (never with an
// exponent). Both engines print floats this way, and the bytecode listing uses it for float
// constants.
//
//   0.1 -> "0.1"     3.0 -> "3"     1e21 -> "1000000000000000000000"     1e-7 -> "0.0000001"
//   -0.0 -> "-0"     NaN -> "NaN"   infinity -> "inf"                    -infinity -> "-inf"
//
// The digits are the shortest ones, padded with zeros up to the decimal point: 1e23 gives "1"
// and 23 zeros (not the value's exact expansion 99999999999999991611392), and the largest double
// gives 17976931348623157 followed by 292 zeros. The longest text (the smallest subnormals) is
// about 345 characters.
#pragma once

#include <string>

namespace quarn_support {

std::string shortest_float_text(double value);

// Appends the same text to `out`, for callers that assemble a larger text.
void append_shortest_float_text(std::string& out, double value);

}  // namespace quarn_support
