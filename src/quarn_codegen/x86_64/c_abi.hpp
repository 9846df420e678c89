// The C calling conventions of the x86-64 targets: placement of a C call's register argument
// list into argument registers and stack slots.
//
// System V x86-64 ("x86_64-quarn-linux"): integers and pointers in RDI, RSI, RDX, RCX, R8, R9,
// the rest on the stack from [rsp+0] at the call, in an area rounded up to 16 bytes.
// Windows x64 ("x86_64-quarn-windows"): RCX, RDX, R8, R9 behind a 32-byte shadow area.
//
// Each placement emits its code and returns the stack bytes the call sequence releases after the
// call. Values reach their registers through R11 or through `prepare_register_arguments`, so no
// argument register is overwritten before the value it held has been read. No vector-register
// count goes to AL for variadic callees: the language declares none.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

inline constexpr x86_64::Register kSysV64ArgumentRegisters[] = {
    x86_64::Register::RDI, x86_64::Register::RSI, x86_64::Register::RDX,
    x86_64::Register::RCX, x86_64::Register::R8,  x86_64::Register::R9,
};
inline constexpr x86_64::Register kWin64ArgumentRegisters[] = {
    x86_64::Register::RCX, x86_64::Register::RDX, x86_64::Register::R8, x86_64::Register::R9,
};

// System V placement of integer and pointer arguments with the six-register `table`: up to six
// by `prepare_register_arguments`; beyond six, sub rsp, 8(n - 6) rounded up to 16, arguments 7..n
// stored at [rsp + 8i] through R11, then the first six. Returns that area (0 for n <= 6).
std::expected<std::uint32_t, NativeMirError> prepare_sysv64_arguments(
    Selector& selector, std::span<const VirtualRegister> arguments,
    std::span<const x86_64::Register> table);

}  // namespace quarn_native::native_select_x86_64
