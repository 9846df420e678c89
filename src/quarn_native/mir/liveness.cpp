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

// Calls `visit(VirtualRegister)` for every register the blocks mention.
template <class Visit>
void for_each_block_register(std::span<const NativeMirBlock> blocks, Visit&& visit) {
    for (const auto& block : blocks) {
        for (const auto& spanned : block.instructions) {
            for_each_instruction_use(spanned.inst, visit);
            if (const auto def = instruction_definition(spanned.inst)) visit(*def);
        }
        if (const auto reg = terminator_use(block.terminator)) visit(*reg);
    }
}

// Numbers the registers of a function densely for per-register tables: by their own number when
// the numbers are dense (as the checker guarantees: every register indexes register_types), else
// by rank among the distinct registers mentioned, so that one stray huge number never sizes a
// table.
class RegisterIndex {
public:
    // `for_each(visit)` calls visit for every register mention; it is called once or twice.
    template <class ForEach>
    explicit RegisterIndex(ForEach&& for_each) {
        std::uint64_t bound = 0;
        std::uint64_t mentions = 0;
        for_each([&](VirtualRegister reg) {
            bound = std::max<std::uint64_t>(bound, std::uint64_t{reg.value} + 1);
            ++mentions;
        });
        if (bound <= 2 * mentions + 1024) {
            size_ = static_cast<std::size_t>(bound);
            return;
        }
        sparse_ = true;
        for_each([&](VirtualRegister reg) { ranked_.push_back(reg); });
        std::sort(ranked_.begin(), ranked_.end());
        ranked_.erase(std::unique(ranked_.begin(), ranked_.end()), ranked_.end());
        size_ = ranked_.size();
    }

    std::size_t size() const { return size_; }
    // The index of a mentioned register.
    std::size_t operator()(VirtualRegister reg) const {
        if (!sparse_) return reg.value;
        return static_cast<std::size_t>(std::lower_bound(ranked_.begin(), ranked_.end(), reg) - ranked_.begin());
    }
    VirtualRegister at(std::size_t index) const {
        return sparse_ ? ranked_[index] : VirtualRegister{static_cast<std::uint32_t>(index)};
    }

private:
    bool sparse_ = false;
    std::vector<VirtualRegister> ranked_;
    std::size_t size_ = 0;
};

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

void local_sets(const NativeMirBlock& block, const RegisterIndex& index, Stamps& stamps, LocalSets& sets) {
    const std::uint32_t stamp = ++stamps.current;
    sets.uses.clear();
    sets.definitions.clear();
    auto use = [&](VirtualRegister reg) {
        const auto i = index(reg);
        if (stamps.defined[i] == stamp || stamps.used[i] == stamp) return;
        stamps.used[i] = stamp;
        sets.uses.push_back(reg);
    };
    for (const auto& spanned : block.instructions) {
        for_each_instruction_use(spanned.inst, use);
        if (const auto def = instruction_definition(spanned.inst)) {
            const auto i = index(*def);
            if (stamps.defined[i] != stamp) {
                stamps.defined[i] = stamp;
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
    const RegisterIndex index([&](auto&& visit) { for_each_block_register(blocks, visit); });
    Stamps stamps{std::vector<std::uint32_t>(index.size(), 0), std::vector<std::uint32_t>(index.size(), 0), 0};
    for (std::size_t i = 0; i < blocks.size(); ++i) local_sets(blocks[i], index, stamps, slots[edges[i].slot].local);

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
    const RegisterIndex index([&](auto&& visit) {
        for (const auto reg : function.params) visit(reg);
        if (function.hidden_result) visit(*function.hidden_result);
        for_each_block_register(function.blocks, visit);
        for (const auto* map : {&liveness.live_in, &liveness.live_out}) {
            for (const auto& [id, regs] : *map) {
                for (const auto reg : regs) visit(reg);
            }
        }
    });
    std::vector<Range> ranges(index.size());

    // Parameters and the hidden result hold their values from the function's first position.
    auto entry_value = [&](VirtualRegister reg) {
        Range& range = ranges[index(reg)];
        if (!range.present) range = Range{0, 0, true};
        range.start = 0;
    };
    for (const auto reg : function.params) entry_value(reg);
    if (function.hidden_result) entry_value(*function.hidden_result);

    // A definition or use at position q ends the range there (positions only grow).
    std::uint32_t q = 0;
    auto touch = [&](VirtualRegister reg) {
        Range& range = ranges[index(reg)];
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
            Range& range = ranges[index(reg)];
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
            Range& range = ranges[index(reg)];
            if (!range.present) range = Range{s, t, true};
            range.end = std::max(range.end, t);
        }
        position = t + 1;
    }

    std::vector<LiveInterval> intervals;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].present) intervals.push_back(LiveInterval{index.at(i), ranges[i].start, ranges[i].end});
    }
    std::sort(intervals.begin(), intervals.end(), [](const LiveInterval& a, const LiveInterval& b) {
        return std::tie(a.start, a.end, a.reg) < std::tie(b.start, b.end, b.reg);
    });
    return intervals;
}

}  // namespace quarn_native::native_mir
