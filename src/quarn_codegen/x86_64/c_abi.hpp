// The C calling conventions of the x86-64 targets: placement of a C call's register argument
// list into argument registers and stack slots.
//
// System V x86-64 ("x86_64-quarn-linux"): integers and pointers in RDI, RSI, RDX, RCX, R8, R9,
// the rest on the stack from [rsp+0] at the call, in an area rounded up to 16 bytes.
// Windows x64 ("x86_64-quarn-windows"): RCX, RDX, R8, R9 behind a 32-byte shadow area.
//
// Floating-point arguments (F32, F64) travel in XMM0..XMM7 (System V: separate counters for
// integer and vector registers) or XMM0..XMM3 (Windows: by position), the rest on the stack. The
// Windows and floating placements snapshot every argument first and leave the snapshot and the
// argument area on the stack until after the call.
//
// Each placement emits its code and returns the stack bytes the call sequence releases after the
// call. Values reach their registers through R11 or through `prepare_register_arguments`, so no
// argument register is overwritten before the value it held has been read. No vector-register
// count goes to AL for variadic callees: the language declares none.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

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

// Where one argument or parameter of a C function with floating-point values travels: integer
// register `index` of the C table, XMM register `index`, or stack slot `index` (counted over the
// stack-passed values only; at [rsp + shadow + 8 index] at the call).
struct CFloatLocation {
    enum class Kind : std::uint8_t { IntegerRegister, XmmRegister, StackSlot };
    Kind kind = Kind::IntegerRegister;
    std::uint32_t index = 0;

    bool operator==(const CFloatLocation&) const = default;
};

// The location of each value of `types` in order, by the System V counters (`win64` clear) or the
// Windows positions (`win64` set). Shared by calls and parameters.
std::expected<std::vector<std::pair<CFloatLocation, MachineType>>, NativeMirError> classify_c_float(
    std::span<const MachineType> types, bool win64);

// Windows x64 placement of integer and pointer arguments: a snapshot of all n arguments, sub rsp,
// A (32 + 8 per stack argument, plus 8 when needed to keep RSP 16-byte aligned), every argument
// read back into R11 and moved to `table[i]` or to [rsp + 32 + 8(i - 4)]. Returns 8n + A.
std::expected<std::uint32_t, NativeMirError> prepare_win64_arguments(
    Selector& selector, std::span<const VirtualRegister> arguments,
    std::span<const x86_64::Register> table);

// Placement of a C call with at least one F32/F64 argument: snapshot, classification, sub rsp, t
// (shadow + stack slots + padding to 16), every argument read back into R11 and moved to its
// integer register, XMM register (MOVD/MOVQ) or stack slot. Returns 8n + t.
std::expected<std::uint32_t, NativeMirError> prepare_c_float_arguments(
    Selector& selector, std::span<const VirtualRegister> arguments, bool win64);

}  // namespace quarn_native::native_select_x86_64
