// Scalar floating point. F32 and F64 values live in general registers and spill slots as their
// IEEE 754 bit patterns (an F32 zero-extended to 64 bits); only an arithmetic operation or a
// comparison moves them into SSE registers, and only for that moment:
//   left in RAX, right in R11; movd/movq xmm0, rax; movd/movq xmm1, r11;
//   the scalar operation (F3 prefix for F32, F2 for F64) or ucomiss/ucomisd;
//   the result back through RAX.
// XMM0 and XMM1 are the only vector registers used and never hold a value across instructions.
// Copies, loads, stores, constants and casts treat a float like an integer of its width.
#pragma once

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

// Binary at F32/F64: Add, Sub, Mul and both divisions (addss/addsd ... divss/divsd). Any other
// operator fails with "unsupported scalar SSE arithmetic operation" after the operands reached
// XMM0 and XMM1.
Selector::Status select_float_binary(Selector& selector, VirtualRegister destination, NativeBinaryOp op,
                                     const NativeValue& left, const NativeValue& right, MachineType type);

// Negate at F32/F64 of the value in RAX: the sign bit flipped by XOR, exact for zeros,
// infinities and NaNs (F32: xor eax, 0x80000000; F64: mov r11, 1 << 63; xor rax, r11).
Selector::Status negate_float_in_rax(Selector& selector, MachineType type);

// Compare at F32/F64 into a Bool: ucomiss/ucomisd, then SETcc with the parity flag so that every
// comparison with a NaN operand is false except NotEqual, which is true. Signed and unsigned
// orderings behave alike.
Selector::Status select_float_compare(Selector& selector, VirtualRegister destination, NativeCompareOp op,
                                      const NativeValue& left, const NativeValue& right, MachineType type);

}  // namespace quarn_native::native_select_x86_64
