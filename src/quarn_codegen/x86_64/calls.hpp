// Calls: the whole call sequence of a native `Call`, in the language's own convention or the
// target's C convention, and the two argument-moving operations every convention shares.
//
// The language's convention passes at most six register values in RAX, RDX, RCX, R8, R9, R10:
// the hidden result pointer first (an aggregate result), then a closure's environment, then the
// scalar arguments in order. By-value aggregate arguments are copied into a call area at RSP,
// each in a slot of its size rounded up to max(8, alignment), the area rounded up to 16; the
// callee finds the first one at [rbp+16]. The result comes back in RAX.
//
// Sequence: call area and aggregate copies; an indirect or closure callee pushed through R11;
// the register placement; pop r11; call r11 (or call rel32 with a call relocation); add rsp for
// the area and any stack arguments; the result stored from RAX.
//
// Nothing is saved around the call: the allocator keeps no value that lives across a call in
// RDI, RSI, R8 or R9, and RAX, RCX, RDX, R10 and R11 are never allocated. A value that only
// feeds the call may still sit in R8 or R9 (or RDI, RSI), which are argument registers too:
// `prepare_register_arguments` then goes through a snapshot on the stack.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

// The argument registers of the language's own convention, in order.
inline constexpr x86_64::Register kQuarnArgumentRegisters[] = {
    x86_64::Register::RAX, x86_64::Register::RDX, x86_64::Register::RCX,
    x86_64::Register::R8,  x86_64::Register::R9,  x86_64::Register::R10,
};

// Emits the call sequence of one `Call`. Refusals (E_NATIVE_MIR_UNSUPPORTED): by-value
// aggregates in a C call, a C call on a target without a C convention, more than six register
// values in the own convention, and an indirect System V call with stack arguments. An indirect
// C callee whose placement leaves bytes on the stack until after the call (Windows x64, or any
// floating-point argument) is held in R10 and called with call r10. A failure may leave a partial
// sequence in the buffer; the caller abandons the function.
Selector::Status select_call(Selector& selector, const NativeMirInst::Call& call);

// For each value in order: its value into R11, push r11. Returns the bytes pushed (8 per value);
// afterwards value i is at [rsp + 8(n - 1 - i)].
std::expected<std::uint32_t, NativeMirError> snapshot_arguments(
    Selector& selector, std::span<const VirtualRegister> values);

// Leaves value i in registers[i]. Plain moves when no value lives in one of the target
// registers; otherwise a snapshot, reads back from the stack and the stack released. Returns the
// stack bytes left behind for the caller to release after the call (always 0).
std::expected<std::uint32_t, NativeMirError> prepare_register_arguments(
    Selector& selector, std::span<const VirtualRegister> values,
    std::span<const x86_64::Register> registers);

}  // namespace quarn_native::native_select_x86_64
