// Intrinsics on x86-64: volatile memory access, port I/O, CPU control, model-specific and control
// registers, descriptor tables, interrupt return, and the quarnos user and Linux system calls.
//
// Each intrinsic is a fixed short sequence on the scratch registers: arguments are loaded into
// the registers the machine instruction wants (an address into R11 or RAX, a port into RDX, a
// value into RAX, a leaf into RAX and a subleaf into RCX, an MSR number into RCX), the
// instruction runs, and a result (where the intrinsic has one and the instruction has a
// destination) is stored from RAX, or from R11 for the EBX output of CPUID, which pop rbx would
// otherwise overwrite. Memory forms always write their 32-bit displacement, as 0.
//
// System calls place their arguments with the snapshot-on-conflict placement of calls:
//   user (x86_64-quarn-user only): number, a, b, c in RAX, RDX, RCX, R8; int 0x80;
//   Linux: RDI, RSI, RDX, R10, R8, R9; mov eax, number; syscall.
// The Windows imports (targets with the Windows x64 C convention only) are C calls through the
// KERNEL32.dll import address slots: the Windows x64 placement of all arguments, call [rip+0]
// with a PC-relative relocation of "__imp_<function>", add rsp for the placement's bytes, and
// the result from RAX, a 32-bit BOOL zero-extended.
//
// Refused ("QUARN64 selector does not yet support {}", E_NATIVE_MIR_UNSUPPORTED):
//   - segment reload, task blocking, the kernel image and bootstrap addresses, the task
//     trampoline address, the runtime views and host memory, any number above the table, and an
//     argument count that does not match for the machine intrinsics: "resolved target intrinsic";
//   - the Windows imports on a target without the Windows x64 C convention: "Windows import
//     outside the Win64 target".
#pragma once

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

// The Intrinsic case of instruction selection: emits the intrinsic's code into `selector`.
Selector::Status select_intrinsic(Selector& selector, const NativeMirInst::Intrinsic& intrinsic);

}  // namespace quarn_native::native_select_x86_64
