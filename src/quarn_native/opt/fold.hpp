// Block constant folding: the O1 step that, one block at a time, tracks which virtual registers
// hold values known at compile time, substitutes them into Binary and Compare operands, replaces
// every instruction whose result it can compute by a Const, simplifies Binary instructions with an
// operand 0 or 1, and turns a Branch on a known condition into a Jump.
//
// Values are raw 64-bit patterns, kept reduced to their machine type (narrow integers
// zero-extended). Nothing is carried from one block to the next. On projects whose pointers are 4
// bytes a Pointer value behaves exactly as an I32 (reduction, shift mask, sign extension,
// minimum); on 8-byte projects as an I64. Narrow shifts take their count modulo 32, as the machines
// and the interpreters do; 64-bit shifts modulo 64.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_mir {

// reduce(v, T): Bool 1 when v is not 0, I8/I16 the low 8/16 bits, I32 and F32 the low 32 bits,
// I64 and F64 all 64 bits, Pointer all 64 bits or, on a 4-byte project, the low 32.
std::uint64_t reduce_value(std::uint64_t value, MachineType type, std::uint8_t pointer_bytes);

// The value of `left op right` for two immediates at width `type`, reduced to it; nothing when the
// operation must stay for the machine (division by zero, the signed minimum divided by -1, an
// operator without meaning for floats).
std::optional<std::uint64_t> fold_binary(NativeBinaryOp op, std::uint64_t left, std::uint64_t right,
                                         MachineType type, std::uint8_t pointer_bytes);

// 1 when `left op right` holds at width `type`, else 0.
std::uint64_t fold_compare(NativeCompareOp op, std::uint64_t left, std::uint64_t right, MachineType type,
                           std::uint8_t pointer_bytes);

// Folds one block in place (`register_types` and `pointer_bytes` of its function and project).
// Fails only on a written register without a type: "constant folding references unknown v{}"
// (E_NATIVE_MIR_REGISTER), leaving the block partly rewritten.
std::expected<void, NativeMirError> fold_block(NativeMirBlock& block, std::span<const MachineType> register_types,
                                               std::uint8_t pointer_bytes);

}  // namespace quarn_native::native_mir
