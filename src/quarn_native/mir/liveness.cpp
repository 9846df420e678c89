// Uses, definitions and successors of instructions and terminators; block liveness by a backward
// fixed point; live intervals over the linear numbering of a function.
#include "quarn_native/mir/liveness.hpp"

#include <algorithm>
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

using RegisterSet = std::set<VirtualRegister>;

// Upward-exposed uses (read before any definition in the block) and definitions of one block.
struct LocalSets {
    RegisterSet uses;
    RegisterSet definitions;
};

LocalSets local_sets(const NativeMirBlock& block) {
    LocalSets sets;
    auto use = [&](VirtualRegister reg) {
        if (!sets.definitions.contains(reg)) sets.uses.insert(reg);
    };
    for (const auto& spanned : block.instructions) {
        for_each_instruction_use(spanned.inst, use);
        if (const auto def = instruction_definition(spanned.inst)) sets.definitions.insert(*def);
    }
    if (const auto reg = terminator_use(block.terminator)) use(*reg);
    return sets;
}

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

}  // namespace

BlockLiveness block_liveness(std::span<const NativeMirBlock> blocks) {
    // Local sets, recorded under each block's id.
    std::map<BlockId, LocalSets> local;
    for (const auto& block : blocks) local[block.id] = local_sets(block);

    // Sweeps from the last block to the first; each block's new sets are visible at once to the
    // blocks swept after it. The first sweep changes every block (the maps start empty).
    BlockLiveness liveness;
    bool changed = !blocks.empty();
    while (changed) {
        changed = false;
        ++liveness.sweeps;
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            const NativeMirBlock& block = *it;
            RegisterSet out;
            for_each_target(block.terminator, [&](BlockId target) {
                const auto found = liveness.live_in.find(target);
                if (found != liveness.live_in.end()) out.insert(found->second.begin(), found->second.end());
            });
            const LocalSets& sets = local.at(block.id);
            RegisterSet in = sets.uses;
            for (const auto reg : out) {
                if (!sets.definitions.contains(reg)) in.insert(reg);
            }
            auto out_entry = liveness.live_out.find(block.id);
            auto in_entry = liveness.live_in.find(block.id);
            if (out_entry == liveness.live_out.end() || out_entry->second != out || in_entry == liveness.live_in.end() ||
                in_entry->second != in) {
                changed = true;
                liveness.live_out[block.id] = std::move(out);
                liveness.live_in[block.id] = std::move(in);
            }
        }
    }
    return liveness;
}

std::vector<LiveInterval> live_intervals(const NativeMirFunction& function, const BlockLiveness& liveness) {
    struct Range {
        std::uint32_t start;
        std::uint32_t end;
    };
    std::map<VirtualRegister, Range> ranges;

    // Parameters and the hidden result hold their values from the function's first position.
    auto entry_value = [&](VirtualRegister reg) {
        const auto [it, inserted] = ranges.try_emplace(reg, Range{0, 0});
        if (!inserted) it->second.start = 0;
    };
    for (const auto reg : function.params) entry_value(reg);
    if (function.hidden_result) entry_value(*function.hidden_result);

    // A definition or use at position q ends the range there (positions only grow).
    std::uint32_t q = 0;
    auto touch = [&](VirtualRegister reg) {
        const auto [it, inserted] = ranges.try_emplace(reg, Range{q, q});
        if (!inserted) it->second.end = q;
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
            const auto [it, inserted] = ranges.try_emplace(reg, Range{s, s});
            if (!inserted) it->second.start = std::min(it->second.start, s);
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
            const auto [it, inserted] = ranges.try_emplace(reg, Range{s, t});
            if (!inserted) it->second.end = std::max(it->second.end, t);
        }
        position = t + 1;
    }

    std::vector<LiveInterval> intervals;
    intervals.reserve(ranges.size());
    for (const auto& [reg, range] : ranges) intervals.push_back(LiveInterval{reg, range.start, range.end});
    std::sort(intervals.begin(), intervals.end(), [](const LiveInterval& a, const LiveInterval& b) {
        return std::tie(a.start, a.end, a.reg) < std::tie(b.start, b.end, b.reg);
    });
    return intervals;
}

}  // namespace quarn_native::native_mir
