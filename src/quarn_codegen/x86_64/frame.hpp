// Register policy and frame of an x86-64 function.
//
// The allocator may use RDI, RSI, R8, R9, RBX and R12 to R15; RAX, RCX, RDX, R10 and R11 are the
// selector's scratch registers, RSP and RBP the stack and frame pointers. The frame below RBP:
//   saved registers (RBX, R12..R15 as used)   rbp - 8(k+1)
//   spill slots                               rbp - 8(saved + i + 1)
//   hidden result slot (aggregate return)     rbp - 8(saved + slots + 1)
//   stack objects                             rbp - (8 saved + end offset)
//   alignment gap
// The prologue pushes RBP and the saved registers and subtracts the frame size, which keeps RSP
// a multiple of 16 whenever it was one at the call.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

// The allocation rules of the x86-64 selector.
native_mir::RegisterPolicy quarn64_register_policy();

// The callee-saved registers the allocation uses, in push order RBX, R12, R13, R14, R15.
std::vector<x86_64::Register> saved_registers(const RegisterAllocation& allocation);

// RBP displacement of spill slot `slot` below `saved` saved registers.
std::expected<std::int32_t, NativeMirError> spill_displacement(std::uint32_t saved, std::uint32_t slot);

// The frame of one function: its size, the end offset of each stack object and the hidden
// result slot, computed from the allocation's slot count and the saved-register count.
struct FrameLayout {
    std::uint32_t frame_size = 0;
    std::map<StackObjectId, std::uint32_t> stack_object_offsets;
    std::optional<std::int32_t> hidden_result_slot;
};
std::expected<FrameLayout, NativeMirError> layout_frame(const NativeMirFunction& function,
                                                        std::uint32_t spill_slots,
                                                        std::uint32_t saved_count);

}  // namespace quarn_native::native_select_x86_64
