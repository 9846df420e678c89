// The O1 steps of the optimiser and the driver that runs them. Every step is one linear pass over
// a function (the liveness fixed point aside); maps and sets are ordered or indexed by register
// number, so the result never depends on hashing or addresses.
#include "quarn_native/opt/optimize.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_native/mir/liveness.hpp"
#include "quarn_native/opt/fold.hpp"

namespace quarn_native::native_mir {
namespace {

using Inst = NativeMirInst;

std::map<BlockId, std::size_t> block_index_map(const NativeMirFunction& function) {
    std::map<BlockId, std::size_t> index;
    for (std::size_t i = 0; i < function.blocks.size(); ++i) index.emplace(function.blocks[i].id, i);
    return index;
}

// Every successor entry of every terminator counts one: a Branch naming one block twice counts two.
std::map<BlockId, std::uint32_t> predecessor_counts(const NativeMirFunction& function) {
    std::map<BlockId, std::uint32_t> counts;
    for (const auto& block : function.blocks) {
        for (const BlockId target : terminator_targets(block.terminator)) ++counts[target];
    }
    return counts;
}

std::uint32_t count_of(const std::map<BlockId, std::uint32_t>& counts, BlockId id) {
    const auto found = counts.find(id);
    return found == counts.end() ? 0 : found->second;
}

// --- Bounds-check reuse ----------------------------------------------------------------------

struct BoundsCheckCandidate {
    std::size_t block = 0;        // B, whose Branch is rewired
    std::size_t body = 0;         // T2, whose descriptor Load is redirected
    VirtualRegister address;      // B's address register
};

bool starts_with_descriptor_load(const NativeMirBlock& block, VirtualRegister address) {
    if (block.instructions.empty()) return false;
    const auto* load = block.instructions.front().inst.get_if<Inst::Load>();
    return load != nullptr && load->address == address && load->ty == MachineType::Pointer && !load->is_volatile;
}

std::optional<BoundsCheckCandidate> bounds_check_candidate(const NativeMirFunction& function, std::size_t b,
                                                           const std::map<BlockId, std::size_t>& index,
                                                           const std::map<BlockId, std::uint32_t>& predecessors) {
    const auto c1 = stack_bounds_check(function.blocks[b], false);
    if (!c1) return std::nullopt;
    // The in-bounds successor S: reached only from B, and repeating exactly B's check.
    const auto s = index.find(c1->then_block);
    if (count_of(predecessors, c1->then_block) != 1 || s == index.end()) return std::nullopt;
    const auto c2 = stack_bounds_check(function.blocks[s->second], true);
    if (!c2 || c2->index != c1->index || c2->object != c1->object || c2->displacement != c1->displacement) {
        return std::nullopt;
    }
    // S's in-bounds body T2: reached only from S, and the only other reader of S's address.
    if (count_of(predecessors, c2->then_block) != 1) return std::nullopt;
    if (function.register_use_count(c2->address) != 2) return std::nullopt;
    const auto t2 = index.find(c2->then_block);
    if (t2 == index.end() || !starts_with_descriptor_load(function.blocks[t2->second], c2->address)) {
        return std::nullopt;
    }
    // S's out-of-bounds side is a bare trap.
    const auto e2 = index.find(c2->else_block);
    if (e2 == index.end()) return std::nullopt;
    const NativeMirBlock& trap = function.blocks[e2->second];
    if (!trap.instructions.empty() || !trap.terminator.is<NativeTerminator::Trap>()) return std::nullopt;
    return BoundsCheckCandidate{b, t2->second, c1->address};
}

// --- Copy forwarding -------------------------------------------------------------------------

// The destination of an instruction that may be retargeted to write another register.
VirtualRegister* retargetable_destination(Inst& inst) {
    switch (inst.tag()) {
        case Inst::Tag::Const: return &std::get<Inst::Const>(inst.node).destination;
        case Inst::Tag::Copy: return &std::get<Inst::Copy>(inst.node).destination;
        case Inst::Tag::Binary: return &std::get<Inst::Binary>(inst.node).destination;
        case Inst::Tag::Unary: return &std::get<Inst::Unary>(inst.node).destination;
        case Inst::Tag::Cast: return &std::get<Inst::Cast>(inst.node).destination;
        case Inst::Tag::Compare: return &std::get<Inst::Compare>(inst.node).destination;
        case Inst::Tag::StackAddress: return &std::get<Inst::StackAddress>(inst.node).destination;
        case Inst::Tag::GlobalAddress: return &std::get<Inst::GlobalAddress>(inst.node).destination;
        case Inst::Tag::AddressOffset: return &std::get<Inst::AddressOffset>(inst.node).destination;
        case Inst::Tag::Load: return &std::get<Inst::Load>(inst.node).destination;
        case Inst::Tag::Call: {
            auto& call = std::get<Inst::Call>(inst.node);
            return call.destination && !call.aggregate_result ? &*call.destination : nullptr;
        }
        case Inst::Tag::Intrinsic: {
            auto& intrinsic = std::get<Inst::Intrinsic>(inst.node);
            return intrinsic.destination ? &*intrinsic.destination : nullptr;
        }
        // InterruptAddress and TaskAddress name entry stubs by their destination's role; never
        // retargeted. The others write nothing.
        default: return nullptr;
    }
}

MachineType type_of(const NativeMirFunction& function, VirtualRegister reg) {
    if (reg.value >= function.register_types.size()) {
        throw std::logic_error("copy forwarding met v" + std::to_string(reg.value) + " without a machine type");
    }
    return function.register_types[reg.value];
}

// `Dst = Copy Src` right after the instruction that writes Src, Src read nowhere else and both of
// the copy's type: that instruction writes Dst instead and the copy goes. Counts stay frozen.
void forward_copies(NativeMirFunction& function) {
    const std::vector<std::uint32_t> counts = function.register_use_counts();
    for (auto& block : function.blocks) {
        auto& insts = block.instructions;
        std::size_t i = 1;
        while (i < insts.size()) {
            const auto* copy = insts[i].inst.get_if<Inst::Copy>();
            VirtualRegister* writer = nullptr;
            if (copy != nullptr && copy->destination != copy->source && copy->source.value < counts.size() &&
                counts[copy->source.value] == 1 &&
                type_of(function, copy->destination) == copy->ty && type_of(function, copy->source) == copy->ty) {
                writer = retargetable_destination(insts[i - 1].inst);
            }
            if (writer != nullptr && *writer == copy->source) {
                *writer = copy->destination;
                insts.erase(insts.begin() + static_cast<std::ptrdiff_t>(i));
                continue;  // the same index now holds the next instruction
            }
            ++i;
        }
    }
}

// --- Dead-instruction removal ------------------------------------------------------------------

bool removable(const Inst& inst) {
    switch (inst.tag()) {
        case Inst::Tag::Const:
        case Inst::Tag::Copy:
        case Inst::Tag::Unary:
        case Inst::Tag::Cast:
        case Inst::Tag::Compare:
        case Inst::Tag::StackAddress:
        case Inst::Tag::GlobalAddress:
        case Inst::Tag::AddressOffset: return true;
        case Inst::Tag::Binary: {
            // Division and remainder may trap: they stay.
            const NativeBinaryOp op = std::get<Inst::Binary>(inst.node).op;
            return op != NativeBinaryOp::SignedDiv && op != NativeBinaryOp::UnsignedDiv &&
                   op != NativeBinaryOp::SignedRem && op != NativeBinaryOp::UnsignedRem;
        }
        default: return false;
    }
}

// The registers live at one point of a block, as one flag per register of the function; the
// flags set are remembered so that clearing costs only what the block touched.
class LiveSet {
public:
    explicit LiveSet(std::size_t registers) : flags_(registers, 0) {}
    bool contains(VirtualRegister reg) const { return reg.value < flags_.size() && flags_[reg.value] != 0; }
    void insert(VirtualRegister reg) {
        if (reg.value >= flags_.size()) throw std::logic_error("dead-instruction removal met an unknown register");
        if (flags_[reg.value] == 0) touched_.push_back(reg);
        flags_[reg.value] = 1;
    }
    void erase(VirtualRegister reg) {
        if (reg.value < flags_.size()) flags_[reg.value] = 0;
    }
    void clear() {
        for (const auto reg : touched_) flags_[reg.value] = 0;
        touched_.clear();
    }

private:
    std::vector<std::uint8_t> flags_;
    std::vector<VirtualRegister> touched_;
};

// Walks the block backwards from its live-out registers and the terminator's use, deleting every
// removable instruction whose register is not live after it.
void remove_dead_instructions(NativeMirBlock& block, const BlockLiveness& liveness, LiveSet& live) {
    live.clear();
    if (const auto out = liveness.live_out.find(block.id); out != liveness.live_out.end()) {
        for (const auto reg : out->second) live.insert(reg);
    }
    if (const auto reg = terminator_use(block.terminator)) live.insert(*reg);

    auto& insts = block.instructions;
    std::vector<bool> keep(insts.size(), true);
    for (std::size_t i = insts.size(); i-- > 0;) {
        const Inst& inst = insts[i].inst;
        const auto written = instruction_definition(inst);
        if (removable(inst) && written && !live.contains(*written)) {
            keep[i] = false;
            continue;
        }
        if (written) live.erase(*written);
        for_each_instruction_use(inst, [&](VirtualRegister reg) { live.insert(reg); });
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < insts.size(); ++i) {
        if (keep[i]) {
            if (kept != i) insts[kept] = std::move(insts[i]);
            ++kept;
        }
    }
    insts.erase(insts.begin() + static_cast<std::ptrdiff_t>(kept), insts.end());
}

std::expected<void, NativeMirError> optimize_function(NativeMirFunction& function, std::uint8_t pointer_bytes) {
    remove_unreachable_blocks(function);
    reuse_immediate_successor_bounds_check(function);
    // The skipped repeated checks are unreachable now.
    remove_unreachable_blocks(function);
    forward_copies(function);
    // One liveness for the whole function, taken before folding: dead-instruction removal may
    // keep a register alive that folding made unread.
    const BlockLiveness liveness = block_liveness(function.blocks);
    LiveSet live(function.register_types.size());
    for (auto& block : function.blocks) {
        if (auto folded = fold_block(block, function.register_types, pointer_bytes); !folded) return folded;
        remove_dead_instructions(block, liveness, live);
    }
    return {};
}

}  // namespace

void remove_unreachable_blocks(NativeMirFunction& function) {
    const std::map<BlockId, std::size_t> index = block_index_map(function);
    std::set<BlockId> visited;
    std::vector<BlockId> stack{function.entry};
    while (!stack.empty()) {
        const BlockId id = stack.back();
        stack.pop_back();
        if (!visited.insert(id).second) continue;
        const auto found = index.find(id);
        if (found == index.end()) continue;
        std::vector<BlockId> targets = terminator_targets(function.blocks[found->second].terminator);
        std::sort(targets.begin(), targets.end());
        // Pushed in reverse, so the smallest is popped next.
        stack.insert(stack.end(), targets.rbegin(), targets.rend());
    }
    std::erase_if(function.blocks, [&](const NativeMirBlock& block) { return !visited.contains(block.id); });
}

std::optional<StackBoundsCheck> stack_bounds_check(const NativeMirBlock& block, bool exact) {
    const auto& insts = block.instructions;
    if (insts.size() < 4 || (exact && insts.size() != 4)) return std::nullopt;
    const std::size_t first = insts.size() - 4;
    const auto* address = insts[first].inst.get_if<Inst::StackAddress>();
    const auto* offset = insts[first + 1].inst.get_if<Inst::AddressOffset>();
    const auto* length = insts[first + 2].inst.get_if<Inst::Load>();
    const auto* compare = insts[first + 3].inst.get_if<Inst::Compare>();
    const auto* branch = block.terminator.get_if<NativeTerminator::Branch>();
    if (address == nullptr || offset == nullptr || length == nullptr || compare == nullptr || branch == nullptr) {
        return std::nullopt;
    }
    if (offset->base != address->destination || offset->index || offset->scale != 1) return std::nullopt;
    if (length->address != offset->destination || length->ty != MachineType::Pointer || length->is_volatile) {
        return std::nullopt;
    }
    const auto index = compare->left.as_register();
    if (compare->op != NativeCompareOp::UnsignedLess || !index || compare->right.as_register() != length->destination ||
        compare->ty != MachineType::Pointer) {
        return std::nullopt;
    }
    if (branch->condition.as_register() != compare->destination) return std::nullopt;
    return StackBoundsCheck{*index,           address->destination, address->object, offset->displacement,
                            branch->then_block, branch->else_block};
}

void reuse_immediate_successor_bounds_check(NativeMirFunction& function) {
    const std::map<BlockId, std::size_t> index = block_index_map(function);
    const std::map<BlockId, std::uint32_t> predecessors = predecessor_counts(function);
    // Collect every candidate first, so that the maps above stay true while looking.
    std::vector<BoundsCheckCandidate> candidates;
    for (std::size_t b = 0; b < function.blocks.size(); ++b) {
        if (auto candidate = bounds_check_candidate(function, b, index, predecessors)) candidates.push_back(*candidate);
    }
    for (const auto& candidate : candidates) {
        NativeMirBlock& body = function.blocks[candidate.body];
        auto* load = body.instructions.empty() ? nullptr : body.instructions.front().inst.get_if<Inst::Load>();
        auto* branch = function.blocks[candidate.block].terminator.get_if<NativeTerminator::Branch>();
        if (load == nullptr || branch == nullptr) {
            throw std::logic_error("bounds-check reuse lost its branch or its descriptor load");
        }
        load->address = candidate.address;
        branch->then_block = body.id;
    }
}

std::expected<void, NativeMirError> optimize(NativeMirProject& project, NativeOptimizationLevel level) {
    // Every step below relies on a well-formed project; a malformed one is left untouched.
    if (auto valid = project.validate(); !valid) return valid;
    if (level == NativeOptimizationLevel::O0) return {};
    for (auto& function : project.functions) {
        if (auto done = optimize_function(function, project.pointer_bytes); !done) return done;
    }
    // The rewrites must leave a well-formed project.
    return project.validate();
}

}  // namespace quarn_native::native_mir

namespace quarn_native::native_mir {

std::expected<void, NativeMirError> NativeMirProject::optimize(NativeOptimizationLevel level) {
    return native_mir::optimize(*this, level);
}

}  // namespace quarn_native::native_mir
