// Integer arithmetic and comparison: Binary, Unary and Compare at the operand width of their
// machine type, each result brought back to canonical form (bits above the width zero). Their
// F32 and F64 forms are in float.hpp; only BitNot and BoolNot of a float use the integer code.
#pragma once

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

// The condition a comparison operator tests.
x86_64::Condition condition_of(NativeCompareOp op);

}  // namespace quarn_native::native_select_x86_64
