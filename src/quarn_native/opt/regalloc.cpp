// Linear-scan register allocation over the live intervals of one function.
//
// Intervals are visited once, in (start, end, register) order. Each keeps what it is given: no
// interval is split, none already placed is evicted, and an interval that finds no suitable
// register is itself spilled to the lowest free stack slot.
#include "quarn_native/opt/regalloc.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <stdexcept>
#include <string>

#include "quarn_native/mir/liveness.hpp"

namespace quarn_native::native_mir {
namespace {

struct ActiveRegister {
    std::uint32_t end = 0;
    PhysicalRegister reg = 0;
};
struct ActivePair {
    std::uint32_t end = 0;
    RegisterPair pair;
};
struct ActiveSlot {
    std::uint32_t end = 0;
    std::uint32_t slot = 0;
};

// Positions of every Call and Intrinsic instruction, ascending: one position per instruction and
// one per terminator, block after block.
std::vector<std::uint32_t> call_points(const NativeMirFunction& function) {
    std::vector<std::uint32_t> points;
    std::uint32_t position = 0;
    for (const auto& block : function.blocks) {
        for (const auto& spanned : block.instructions) {
            const auto tag = spanned.inst.tag();
            if (tag == NativeMirInst::Tag::Call || tag == NativeMirInst::Tag::Intrinsic) points.push_back(position);
            ++position;
        }
        ++position;  // the terminator
    }
    return points;
}

// Whether the interval holds a value across a call: some call point p with span_start <= p < end.
// A parameter or the hidden result is already in place at its start; any other value is written
// at its start, so a call's own result, or a value last read as a call's argument, does not cross.
bool crosses_call(const LiveInterval& interval, bool fixed, const std::vector<std::uint32_t>& points) {
    std::uint32_t span_start = interval.start;
    if (!fixed && span_start != std::numeric_limits<std::uint32_t>::max()) ++span_start;
    if (span_start >= interval.end) return false;
    const auto first = std::lower_bound(points.begin(), points.end(), span_start);
    return first != points.end() && *first < interval.end;
}

RegisterAllocation all_on_stack(const std::vector<LiveInterval>& intervals) {
    RegisterAllocation allocation;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        allocation.locations[intervals[i].reg] = RegisterLocation::Stack{static_cast<std::uint32_t>(i)};
    }
    allocation.stack_slots = static_cast<std::uint32_t>(intervals.size());
    return allocation;
}

RegisterAllocation linear_scan(const NativeMirFunction& function, const std::vector<LiveInterval>& intervals,
                               const RegisterPolicy& policy) {
    const std::vector<std::uint32_t> points = call_points(function);
    std::set<VirtualRegister> fixed(function.params.begin(), function.params.end());
    if (function.hidden_result) fixed.insert(*function.hidden_result);

    std::vector<ActiveRegister> active_registers;
    std::vector<ActivePair> active_pairs;
    std::vector<ActiveSlot> active_slots;
    std::set<std::uint32_t> free_slots;
    std::uint32_t slot_counter = 0;
    RegisterAllocation allocation;

    for (const LiveInterval& interval : intervals) {
        // A register is free again only after the position where its holder ends; a slot already
        // at that position.
        std::erase_if(active_registers, [&](const ActiveRegister& a) { return a.end < interval.start; });
        std::erase_if(active_pairs, [&](const ActivePair& a) { return a.end < interval.start; });
        std::erase_if(active_slots, [&](const ActiveSlot& a) {
            if (a.end > interval.start) return false;
            free_slots.insert(a.slot);
            return true;
        });

        std::bitset<256> busy;
        for (const auto& a : active_registers) busy.set(a.reg);
        for (const auto& a : active_pairs) {
            busy.set(a.pair.low);
            busy.set(a.pair.high);
        }

        const bool crosses = crosses_call(interval, fixed.contains(interval.reg), points);
        const auto usable = [&](PhysicalRegister reg) {
            return !busy.test(reg) && !(crosses && policy.call_clobbered.contains(reg));
        };
        if (interval.reg.value >= function.register_types.size()) {
            throw std::logic_error("register allocation met v" + std::to_string(interval.reg.value) +
                                   " without a machine type");
        }
        const std::uint32_t size = value_bytes(function.register_types[interval.reg.value], policy.pointer_bytes);

        if (size > policy.register_bytes && !policy.pairs.empty()) {
            const auto pair = std::find_if(policy.pairs.begin(), policy.pairs.end(), [&](const RegisterPair& p) {
                return usable(p.low) && usable(p.high);
            });
            if (pair != policy.pairs.end()) {
                allocation.locations[interval.reg] = *pair;
                active_pairs.push_back({interval.end, *pair});
                continue;
            }
        } else if (size <= policy.register_bytes) {
            const auto reg = std::find_if(policy.allocatable.begin(), policy.allocatable.end(), usable);
            if (reg != policy.allocatable.end()) {
                allocation.locations[interval.reg] = RegisterLocation::Register{*reg};
                active_registers.push_back({interval.end, *reg});
                continue;
            }
        }

        // Spill the interval itself to the lowest free slot. Parameters and the hidden result
        // are stored on entry, before position 0, while every slot freed before them was held by
        // a value live at position 0 (all of them start there): another parameter, whose entry
        // store would overwrite this one's or be overwritten, or a value that the first
        // instruction writes over this one. So they take a slot never used before.
        std::uint32_t slot = 0;
        if (free_slots.empty() || fixed.contains(interval.reg)) {
            slot = slot_counter++;
        } else {
            slot = *free_slots.begin();
            free_slots.erase(free_slots.begin());
        }
        allocation.locations[interval.reg] = RegisterLocation::Stack{slot};
        active_slots.push_back({interval.end, slot});
    }
    allocation.stack_slots = slot_counter;
    return allocation;
}

}  // namespace

std::expected<RegisterAllocation, NativeMirError> allocate_registers(const NativeMirFunction& function,
                                                                     const RegisterPolicy& policy,
                                                                     NativeOptimizationLevel level) {
    // Everything below relies on a well-formed function.
    if (auto valid = function.validate(); !valid) return std::unexpected(std::move(valid.error()));
    // Liveness of the blocks, then one interval per register, sorted by (start, end, register).
    const BlockLiveness liveness = block_liveness(function.blocks);
    const std::vector<LiveInterval> intervals = live_intervals(function, liveness);
    // Without optimisation, or without a register to hand out, every interval gets its own slot.
    if (level == NativeOptimizationLevel::O0 || policy.allocatable.empty()) return all_on_stack(intervals);
    return linear_scan(function, intervals, policy);
}

}  // namespace quarn_native::native_mir
