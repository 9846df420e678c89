// x86-64 legalisation: the x86-64 code generator multiplies and divides only 32- and 64-bit
// values, so every 8- and 16-bit Mul, division and remainder is rewritten into the same operation
// on I32 values framed by width conversions. Add, Sub, the bitwise operations and the shifts stay
// narrow. Other machines are only checked.
#pragma once

#include <expected>

#include "quarn_native/mir/native_mir.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::native_mir {

// Prepares `project` for `target`:
//   1. validate; a failure leaves the project untouched;
//   2. the project's pointer width must equal the target's: "native MIR pointer width does not
//      match target legalization" (E_NATIVE_MIR_LAYOUT), project untouched;
//   3. on x86-64, each narrow Binary `D = L op R` (op Mul, UnsignedDiv, UnsignedRem: zero
//      extension; SignedDiv, SignedRem: sign extension) becomes, in place and with its span,
//        N1 = Cast L T->I32; N2 = Cast R T->I32; N3 = Binary op N1, N2 I32; D = Cast N3 I32->T
//      where an immediate operand is extended at once instead of cast, and the new registers are
//      numbered left, right, result;
//   4. validate again (a failure keeps the rewrites).
std::expected<void, NativeMirError> legalize_project(NativeMirProject& project, const target::TargetSpec& target);

}  // namespace quarn_native::native_mir
