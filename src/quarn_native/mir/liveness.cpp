// Uses, definitions and successors of instructions and terminators; block liveness by a backward
// fixed point; live intervals over the linear numbering of a function.
#include "quarn_native/mir/liveness.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace quarn_native::native_mir {

std::vector<VirtualRegister> instruction_uses(const NativeMirInst& inst) {
    std::vector<VirtualRegister> uses;
    for_each_instruction_use(inst, [&](VirtualRegister reg) { uses.push_back(reg); });
    return uses;
}

std::optional<VirtualRegister> instruction_definition(const NativeMirInst& inst) {
    using I = NativeMirInst;
    return std::visit(
        [](const auto& kind) -> std::optional<VirtualRegister> {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, I::InterruptDefinition> || std::is_same_v<T, I::Store> ||
                          std::is_same_v<T, I::AggregateCopy> || std::is_same_v<T, I::AggregateZero>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, I::Call>) {
                // With an aggregate result the destination holds the storage address: read, not written.
                if (kind.aggregate_result) return std::nullopt;
                return kind.destination;
            } else {
                return kind.destination;
            }
        },
        inst.node);
}

std::optional<VirtualRegister> terminator_use(const NativeTerminator& terminator) {
    if (const auto* branch = terminator.get_if<NativeTerminator::Branch>()) return branch->condition.as_register();
    if (const auto* ret = terminator.get_if<NativeTerminator::Return>()) return ret->value;
    if (const auto* ret = terminator.get_if<NativeTerminator::ReturnAggregate>()) return ret->source;
    return std::nullopt;
}

std::vector<VirtualRegister> terminator_uses(const NativeTerminator& terminator) {
    if (const auto reg = terminator_use(terminator)) return {*reg};
    return {};
}

std::vector<BlockId> terminator_targets(const NativeTerminator& terminator) {
    if (const auto* jump = terminator.get_if<NativeTerminator::Jump>()) return {jump->target};
    if (const auto* branch = terminator.get_if<NativeTerminator::Branch>()) {
        return {branch->then_block, branch->else_block};
    }
    return {};
}

namespace {

// Calls `visit(BlockId)` for each successor of the terminator.
template <class Visit>
void for_each_target(const NativeTerminator& terminator, Visit&& visit) {
    if (const auto* jump = terminator.get_if<NativeTerminator::Jump>()) {
        visit(jump->target);
    } else if (const auto* branch = terminator.get_if<NativeTerminator::Branch>()) {
        visit(branch->then_block);
        visit(branch->else_block);
    }
}

// Working sets are sorted vectors of registers: the fixed point merges and compares them whole,
// and only the final answer is turned into ordered sets.
using Registers = std::vector<VirtualRegister>;

// One past the largest register number the blocks mention, so that per-register tables can be
// indexed directly.
std::uint32_t register_bound(std::span<const NativeMirBlock> blocks) {
    std::uint64_t bound = 0;
    auto see = [&](VirtualRegister reg) { bound = std::max<std::uint64_t>(bound, std::uint64_t{reg.value} + 1); };
    for (const auto& block : blocks) {
        for (const auto& spanned : block.instructions) {
            for_each_instruction_use(spanned.inst, see);
            if (const auto def = instruction_definition(spanned.inst)) see(*def);
        }
        if (const auto reg = terminator_use(block.terminator)) see(*reg);
    }
    if (bound > std::numeric_limits<std::uint32_t>::max()) throw std::logic_error("register number out of range");
    return static_cast<std::uint32_t>(bound);
}

// Upward-exposed uses (read before any definition in the block) and definitions of one block,
// each sorted.
struct LocalSets {
    Registers uses;
    Registers definitions;
};

// Membership of registers in the sets of the block being scanned: a register is in a set when its
// stamp equals the block's stamp, so the tables are cleared once per function, not per block.
struct Stamps {
    std::vector<std::uint32_t> used;
    std::vector<std::uint32_t> defined;
    std::uint32_t current = 0;
};

void local_sets(const NativeMirBlock& block, Stamps& stamps, LocalSets& sets) {
    const std::uint32_t stamp = ++stamps.current;
    sets.uses.clear();
    sets.definitions.clear();
    auto use = [&](VirtualRegister reg) {
        if (stamps.defined[reg.value] == stamp || stamps.used[reg.value] == stamp) return;
        stamps.used[reg.value] = stamp;
        sets.uses.push_back(reg);
    };
    for (const auto& spanned : block.instructions) {
        for_each_instruction_use(spanned.inst, use);
        if (const auto def = instruction_definition(spanned.inst)) {
            if (stamps.defined[def->value] != stamp) {
                stamps.defined[def->value] = stamp;
                sets.definitions.push_back(*def);
            }
        }
    }
    if (const auto reg = terminator_use(block.terminator)) use(*reg);
    std::sort(sets.uses.begin(), sets.uses.end());
    std::sort(sets.definitions.begin(), sets.definitions.end());
}

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// The liveness state of one block.
struct Slot {
    LocalSets local;
    Registers live_in;
    Registers live_out;
    bool has_entry = false;
};

}  // namespace

BlockLiveness block_liveness(std::span<const NativeMirBlock> blocks) {
    BlockLiveness liveness;
    if (blocks.empty()) return liveness;

    // One slot per distinct block id; each block knows its slot and its successors' slots (none
    // for a target that names no block).
    std::vector<BlockId> ids;
    ids.reserve(blocks.size());
    for (const auto& block : blocks) ids.push_back(block.id);
    std::sort(ids.begin(), ids.end());
    // Two blocks of one id would overwrite each other's entry in every sweep, so the sweeps could
    // alternate forever; the checker refuses such a function before any pass asks for liveness.
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        throw std::logic_error("block liveness needs pairwise different block ids");
    }
    auto slot_of = [&](BlockId id) -> std::uint32_t {
        const auto it = std::lower_bound(ids.begin(), ids.end(), id);
        return it != ids.end() && *it == id ? static_cast<std::uint32_t>(it - ids.begin()) : kNoSlot;
    };
    struct Edges {
        std::uint32_t slot;
        std::uint32_t successors[2];
    };
    std::vector<Edges> edges;
    edges.reserve(blocks.size());
    for (const auto& block : blocks) {
        Edges e{slot_of(block.id), {kNoSlot, kNoSlot}};
        std::size_t n = 0;
        for_each_target(block.terminator, [&](BlockId target) { e.successors[n++] = slot_of(target); });
        edges.push_back(e);
    }

    // Local sets, recorded under each block's id.
    std::vector<Slot> slots(ids.size());
    const std::uint32_t bound = register_bound(blocks);
    Stamps stamps{std::vector<std::uint32_t>(bound, 0), std::vector<std::uint32_t>(bound, 0), 0};
    for (std::size_t i = 0; i < blocks.size(); ++i) local_sets(blocks[i], stamps, slots[edges[i].slot].local);

    // Sweeps from the last block to the first; each block's new sets are visible at once to the
    // blocks swept after it. The first sweep changes every block (no block has an entry yet).
    Registers out;
    Registers in;
    Registers scratch;
    bool changed = true;
    while (changed) {
        changed = false;
        ++liveness.sweeps;
        for (std::size_t i = blocks.size(); i-- > 0;) {
            Slot& slot = slots[edges[i].slot];
            out.clear();
            for (const auto successor : edges[i].successors) {
                if (successor == kNoSlot || !slots[successor].has_entry) continue;
                const Registers& live = slots[successor].live_in;
                scratch.clear();
                std::set_union(out.begin(), out.end(), live.begin(), live.end(), std::back_inserter(scratch));
                out.swap(scratch);
            }
            // in = uses ∪ (out − definitions)
            scratch.clear();
            std::set_difference(out.begin(), out.end(), slot.local.definitions.begin(), slot.local.definitions.end(),
                                std::back_inserter(scratch));
            in.clear();
            std::set_union(slot.local.uses.begin(), slot.local.uses.end(), scratch.begin(), scratch.end(),
                           std::back_inserter(in));
            if (!slot.has_entry || slot.live_out != out || slot.live_in != in) {
                changed = true;
                slot.has_entry = true;
                slot.live_out.swap(out);
                slot.live_in.swap(in);
            }
        }
    }

    for (std::size_t i = 0; i < ids.size(); ++i) {
        liveness.live_in.emplace_hint(liveness.live_in.end(), ids[i],
                                      std::set<VirtualRegister>(slots[i].live_in.begin(), slots[i].live_in.end()));
        liveness.live_out.emplace_hint(liveness.live_out.end(), ids[i],
                                       std::set<VirtualRegister>(slots[i].live_out.begin(), slots[i].live_out.end()));
    }
    return liveness;
}

std::vector<LiveInterval> live_intervals(const NativeMirFunction& function, const BlockLiveness& liveness) {
    // Per register number: its range, once it has one.
    struct Range {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        bool present = false;
    };
    std::uint64_t bound = register_bound(function.blocks);
    auto see = [&](VirtualRegister reg) { bound = std::max<std::uint64_t>(bound, std::uint64_t{reg.value} + 1); };
    for (const auto reg : function.params) see(reg);
    if (function.hidden_result) see(*function.hidden_result);
    for (const auto* map : {&liveness.live_in, &liveness.live_out}) {
        for (const auto& [id, regs] : *map) {
            if (!regs.empty()) see(*regs.rbegin());
        }
    }
    std::vector<Range> ranges(bound);

    // Parameters and the hidden result hold their values from the function's first position.
    auto entry_value = [&](VirtualRegister reg) {
        Range& range = ranges[reg.value];
        if (!range.present) range = Range{0, 0, true};
        range.start = 0;
    };
    for (const auto reg : function.params) entry_value(reg);
    if (function.hidden_result) entry_value(*function.hidden_result);

    // A definition or use at position q ends the range there (positions only grow).
    std::uint32_t q = 0;
    auto touch = [&](VirtualRegister reg) {
        Range& range = ranges[reg.value];
        if (!range.present) range = Range{q, q, true};
        range.end = q;
    };

    std::uint32_t position = 0;
    for (const auto& block : function.blocks) {
        const auto in = liveness.live_in.find(block.id);
        const auto out = liveness.live_out.find(block.id);
        if (in == liveness.live_in.end() || out == liveness.live_out.end()) {
            throw std::logic_error("live intervals need the liveness of every block of the function");
        }
        const std::uint32_t s = position;
        for (const auto reg : in->second) {
            Range& range = ranges[reg.value];
            if (!range.present) range = Range{s, s, true};
            range.start = std::min(range.start, s);
        }
        q = s;
        for (const auto& spanned : block.instructions) {
            if (const auto def = instruction_definition(spanned.inst)) touch(*def);
            for_each_instruction_use(spanned.inst, touch);
            ++q;
        }
        const std::uint32_t t = q;
        if (const auto reg = terminator_use(block.terminator)) touch(*reg);
        for (const auto reg : out->second) {
            Range& range = ranges[reg.value];
            if (!range.present) range = Range{s, t, true};
            range.end = std::max(range.end, t);
        }
        position = t + 1;
    }

    std::vector<LiveInterval> intervals;
    for (std::uint32_t reg = 0; reg < ranges.size(); ++reg) {
        if (ranges[reg].present) intervals.push_back(LiveInterval{VirtualRegister{reg}, ranges[reg].start, ranges[reg].end});
    }
    std::sort(intervals.begin(), intervals.end(), [](const LiveInterval& a, const LiveInterval& b) {
        return std::tie(a.start, a.end, a.reg) < std::tie(b.start, b.end, b.reg);
    });
    return intervals;
}

}  // namespace quarn_native::native_mir
