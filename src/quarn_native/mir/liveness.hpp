// Dataflow facts of one native function: which registers an instruction or a terminator reads,
// which register an instruction writes, where a terminator can continue, which registers are live
// on entry to and exit from every block, and one live interval per register over a linear
// numbering of the function's instructions.
//
// The checker counts uses through these lists, the optimiser removes dead code with them and the
// register allocator builds its intervals from them. Every operation borrows its input, returns a
// new owned value and cannot fail; all sets and maps are ordered by register or block number.
//
// Positions: blocks are numbered in list order; each instruction takes one position and each
// block's terminator one more after its last instruction. The first block starts at 0 and each
// following block one position after the previous terminator, so a block of n instructions
// starting at s covers s ... s+n with its terminator at s+n.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_mir {

// Calls `visit(VirtualRegister)` for every register the instruction reads, in the order of its
// fields, duplicates kept:
//   Copy source; Binary/Compare left, right (registers only); Unary value (register only);
//   Cast value; AddressOffset base, then index; Load address; Store address, value;
//   AggregateCopy destination, source; AggregateZero destination;
//   Call destination first when it has an aggregate_result (the register holds the address of the
//   result storage), then the callee's registers (Indirect address; Closure code, environment),
//   then the arguments; Intrinsic the arguments. Every other kind reads nothing.
template <class Visit>
void for_each_instruction_use(const NativeMirInst& inst, Visit&& visit) {
    using I = NativeMirInst;
    auto value = [&](const NativeValue& v) {
        if (const auto* r = v.get_if<NativeValue::Register>()) visit(r->reg);
    };
    switch (inst.tag()) {
        case I::Tag::Copy: visit(std::get<I::Copy>(inst.node).source); break;
        case I::Tag::Binary: {
            const auto& b = std::get<I::Binary>(inst.node);
            value(b.left);
            value(b.right);
            break;
        }
        case I::Tag::Unary: value(std::get<I::Unary>(inst.node).value); break;
        case I::Tag::Cast: visit(std::get<I::Cast>(inst.node).value); break;
        case I::Tag::Compare: {
            const auto& c = std::get<I::Compare>(inst.node);
            value(c.left);
            value(c.right);
            break;
        }
        case I::Tag::AddressOffset: {
            const auto& a = std::get<I::AddressOffset>(inst.node);
            visit(a.base);
            if (a.index) visit(*a.index);
            break;
        }
        case I::Tag::Load: visit(std::get<I::Load>(inst.node).address); break;
        case I::Tag::Store: {
            const auto& s = std::get<I::Store>(inst.node);
            visit(s.address);
            visit(s.value);
            break;
        }
        case I::Tag::AggregateCopy: {
            const auto& c = std::get<I::AggregateCopy>(inst.node);
            visit(c.destination);
            visit(c.source);
            break;
        }
        case I::Tag::AggregateZero: visit(std::get<I::AggregateZero>(inst.node).destination); break;
        case I::Tag::Call: {
            const auto& c = std::get<I::Call>(inst.node);
            if (c.aggregate_result && c.destination) visit(*c.destination);
            if (const auto* indirect = c.callee.get_if<NativeCallee::Indirect>()) {
                visit(indirect->address);
            } else if (const auto* closure = c.callee.get_if<NativeCallee::Closure>()) {
                visit(closure->code);
                visit(closure->environment);
            }
            for (const auto arg : c.arguments) visit(arg);
            break;
        }
        case I::Tag::Intrinsic:
            for (const auto arg : std::get<I::Intrinsic>(inst.node).arguments) visit(arg);
            break;
        case I::Tag::Const:
        case I::Tag::StackAddress:
        case I::Tag::GlobalAddress:
        case I::Tag::InterruptDefinition:
        case I::Tag::InterruptAddress:
        case I::Tag::TaskAddress: break;
    }
}

// The registers the instruction reads, in the order above, duplicates kept.
std::vector<VirtualRegister> instruction_uses(const NativeMirInst& inst);

// The register the instruction writes: the destination of every defining kind; for Call only when
// it has no aggregate_result; for Intrinsic when present; nothing for InterruptDefinition, Store,
// AggregateCopy and AggregateZero.
std::optional<VirtualRegister> instruction_definition(const NativeMirInst& inst);

// The register the terminator reads (none or one): a Branch condition that is a register, the
// register of a Return, the source of a ReturnAggregate.
std::optional<VirtualRegister> terminator_use(const NativeTerminator& terminator);
std::vector<VirtualRegister> terminator_uses(const NativeTerminator& terminator);

// The successor blocks: Jump its target; Branch then_block, else_block (a block twice when both
// name it); nothing for the others.
std::vector<BlockId> terminator_targets(const NativeTerminator& terminator);

// Registers needed on entry to and on exit from each block. After block_liveness both maps hold
// an entry (possibly empty) for the id of every block of its input.
struct BlockLiveness {
    std::map<BlockId, std::set<VirtualRegister>> live_in;
    std::map<BlockId, std::set<VirtualRegister>> live_out;
    // Sweeps over the blocks until the fixed point held: the last one changed nothing.
    std::uint32_t sweeps = 0;
    friend bool operator==(const BlockLiveness&, const BlockLiveness&) = default;
};

// The positions over which one register must hold its value; start <= end.
struct LiveInterval {
    VirtualRegister reg;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    friend bool operator==(const LiveInterval&, const LiveInterval&) = default;
};

// Backward dataflow over the block list: local upward-exposed uses and definitions per block, then
// sweeps from the last block to the first, updating in place, until a sweep changes nothing. A
// target that names no block contributes nothing. Block ids must be pairwise different (the
// checker's rule): two blocks of one id are a broken invariant (std::logic_error), since their
// shared entries could change in every sweep and the sweeps would never end.
BlockLiveness block_liveness(std::span<const NativeMirBlock> blocks);

// One interval per register that is a parameter, the hidden result, or appears in an instruction,
// a terminator or a liveness set; sorted by (start, end, register). `liveness` must come from the
// function's own blocks: a block missing from it is a broken invariant (std::logic_error).
std::vector<LiveInterval> live_intervals(const NativeMirFunction& function, const BlockLiveness& liveness);

}  // namespace quarn_native::native_mir
