// The optimiser of native programs. O0 only validates. O1 runs, function by function, one fixed
// sequence of local steps, each exactly once (no iteration to a fixed point): removal of
// unreachable blocks, reuse of a repeated stack bounds check, unreachable blocks again, copy
// forwarding, then per block constant folding with simplification and branch folding followed by
// dead-instruction removal against the liveness computed before folding. Then it validates again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_mir {

// A bounds check at the end of a block: `index` compared unsigned with the length word at
// `displacement` in stack object `object`, whose address `address` holds; in bounds continues in
// `then_block`, out of bounds in `else_block`.
struct StackBoundsCheck {
    VirtualRegister index;
    VirtualRegister address;
    StackObjectId object;
    std::int32_t displacement = 0;
    BlockId then_block;
    BlockId else_block;
    friend bool operator==(const StackBoundsCheck&, const StackBoundsCheck&) = default;
};

// Optimises the project in place at `level`. The first validation failing leaves the project
// untouched; a folding failure stops at once (earlier functions optimised, the current one partly
// rewritten); a failure of the final validation keeps every rewrite.
std::expected<void, NativeMirError> optimize(NativeMirProject& project, NativeOptimizationLevel level);

// Keeps exactly the blocks reachable from the entry, in their existing order.
void remove_unreachable_blocks(NativeMirFunction& function);

// Recognises a bounds check as the block's last four instructions and its terminator:
//   StackAddress A = O; AddressOffset P = A + D (no index, scale 1); Load L = [P] Pointer (not
//   volatile); Compare C = X UnsignedLess L at Pointer; Branch C -> T, E.
// With `exact` the block must hold exactly these four instructions, else at least four.
std::optional<StackBoundsCheck> stack_bounds_check(const NativeMirBlock& block, bool exact);

// A block B whose in-bounds successor S only repeats B's check, and whose in-bounds body T2 starts
// by loading the descriptor's first word through S's address, is rewired to branch to T2 directly,
// T2 loading through B's address. S is then unreachable. All candidates are collected before any
// is rewritten.
void reuse_immediate_successor_bounds_check(NativeMirFunction& function);

}  // namespace quarn_native::native_mir
