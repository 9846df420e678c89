// Moving values between virtual registers and the selector's scratch registers.
//
// A virtual register lives in a physical register or an 8-byte spill slot and always occupies all
// 64 bits, narrow values zero-extended ("canonical form"). RAX is the first scratch register
// (results, byte normalisation), R11 the second (every `load_value`), RCX is overwritten by the
// normalisation of 16-bit values. The Selector operations are declared in selector.hpp and
// defined in registers.cpp; this header adds the one pure rule.
#pragma once

#include <cstdint>
#include <optional>

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

// The 32-bit immediate field that represents `value` at `type`: the low 8, 16 or 32 bits, or at
// 64-bit types the low 32 bits when the processor's sign extension gives `value` back.
std::optional<std::uint32_t> immediate_u32(std::uint64_t value, MachineType type);

}  // namespace quarn_native::native_select_x86_64
