// Deferred blocks: each body is lowered once per function and reached from every exit that runs it.
//
// The first RunDeferred statement that names a block lowers the body in place, in the code of
// that exit, and notes where the body's code begins and where it ends (the exit goes on after
// it). A body run by that one exit only stays so. When a second exit names it, the body is taken
// out into blocks of its own: the block it began in is split there and the code from that point
// on becomes the body's entry block; the block it ended in is split there too, so that the first
// exit's own code after the body becomes that exit's continuation block. Each exit then sets the
// block's selector register to its number and jumps to the entry; when the function is done,
// the block the body ends in branches on the selector to the continuation of each exit.
//
// One selector per block is enough: a body never runs itself, so no exit of a block is taken
// while the same block's body is running. The selector is a stack slot, written by each exit and
// read once at the body's end: a register would be live across the whole body, and with bodies
// nested in bodies the live sets would grow with the square of the depth. For the same reason a
// scalar returned past a deferred block that an earlier exit ran already is kept in the
// function's one return register while the cleanups run (see the Return statement), and an
// aggregate in the hidden result. A body that never reaches its end (it traps) has no
// continuations: its exits jump to it and end there.
//
// Splitting a block moves the positions noted in it after the one split at (those belong to the
// code that moved) and the current block along with the code; positions noted before stay.
//
// A function with shared bodies lists its blocks in the order control reaches them (reverse
// postorder from the entry; blocks nothing reaches last): the entry blocks and continuations made
// by splits come last in the order of making, and the liveness sweeps, which go from the last
// block to the first, would otherwise need one more sweep for each body an exit passes through.
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "quarn_native/lower/function_lowerer.hpp"
#include "quarn_native/mir/liveness.hpp"

namespace quarn_native::native_mir_lower {

CodePosition FunctionLowerer::note_position() {
    return CodePosition{current_block, blocks[current_block].instructions.size(), ++positions_noted};
}

BlockId FunctionLowerer::split_block(const CodePosition& at) {
    const BlockId tail = new_block();
    NativeMirBlock& from = blocks[at.block];
    NativeMirBlock& to = blocks[tail.value];
    if (at.index > from.instructions.size()) throw std::logic_error("block split past the block's end");
    const auto cut = from.instructions.begin() + static_cast<std::ptrdiff_t>(at.index);
    to.instructions.assign(std::make_move_iterator(cut), std::make_move_iterator(from.instructions.end()));
    from.instructions.erase(cut, from.instructions.end());
    to.terminator = std::exchange(from.terminator, NativeTerminator{});

    const auto follow = [&](CodePosition& position) {
        if (position.block != at.block || position.noted <= at.noted) return;
        if (position.index < at.index) throw std::logic_error("a position noted later lies before a block split");
        position.block = tail.value;
        position.index -= at.index;
    };
    for (auto& [id, code] : deferred_code) {
        follow(code.start);
        if (code.end) follow(*code.end);
        // A dispatch still to be written is the terminator that moved.
        if (code.shared && code.dispatch == at.block) code.dispatch = tail.value;
    }
    if (current_block == at.block) current_block = tail.value;
    return tail;
}

Lowered<void> FunctionLowerer::lower_run_deferred(const HirStatement::RunDeferred& run) {
    const auto& table = context->deferred;
    if (run.id.value >= table.size() || table[run.id.value] == nullptr) {
        throw std::logic_error("deferred block " + std::to_string(run.id.value) + " is not in the program");
    }
    const HirStatement::Defer& defer = *table[run.id.value];

    const auto known = deferred_code.find(run.id.value);
    if (known == deferred_code.end()) {
        // The first exit: the body in place.
        deferred_code.emplace(run.id.value, DeferredCode{note_position(), std::nullopt, false, {}, {}, 0, {}, defer.span});
        QUARN_LOWER_CHECK(lower_block(defer.body));
        if (!current_is_terminated()) deferred_code.at(run.id.value).end = note_position();
        return {};
    }

    DeferredCode& code = known->second;
    if (!code.shared) {
        // The second exit: the body moves to blocks of its own, and the first exit becomes exit 0.
        const BlockId entry = split_block(code.start);
        code.entry = entry;
        code.selector = StackObjectId{static_cast<std::uint32_t>(stack_objects.size())};
        stack_objects.push_back(NativeStackObject{code.selector, 4, 4, false});
        const std::uint32_t resumed = current_block;
        current_block = code.start.block;
        if (code.end) select_exit(code, 0, code.span);
        QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{entry}));
        current_block = resumed;
        if (code.end) {
            const BlockId continuation = split_block(*code.end);
            code.dispatch = code.end->block;
            code.continuations.push_back(continuation);
        }
        code.shared = true;
    }

    if (!code.end) return terminate(NativeTerminator::Jump{code.entry});
    select_exit(code, code.continuations.size(), run.span);
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{code.entry}));
    const BlockId continuation = new_block();
    code.continuations.push_back(continuation);
    current_block = continuation.value;
    return {};
}

void FunctionLowerer::select_exit(const DeferredCode& code, std::size_t number, quarn_ast::Span span) {
    const VirtualRegister address = stack_address(code.selector, span);
    const VirtualRegister value = new_register(MachineType::I32);
    emit(NativeMirInst::Const{value, number, MachineType::I32}, span);
    emit(NativeMirInst::Store{address, value, MachineType::I32, false}, span);
}

bool FunctionLowerer::runs_deferred_again(const std::vector<HirBlock>& cleanups) const {
    return std::ranges::any_of(cleanups, [&](const HirBlock& block) {
        return std::ranges::any_of(block.statements, [&](const HirStatement& statement) {
            const auto* run = statement.get_if<HirStatement::RunDeferred>();
            return run != nullptr && deferred_code.contains(run->id.value);
        });
    });
}

VirtualRegister FunctionLowerer::return_register(MachineType type) {
    if (!returned) returned = new_register(type);
    // Every return gives the function's result type; a value of another machine type is kept apart.
    return register_types[returned->value] == type ? *returned : new_register(type);
}

Lowered<void> FunctionLowerer::finish_deferred_dispatch() {
    const std::uint32_t resumed = current_block;
    for (auto& [id, code] : deferred_code) {
        if (!code.shared || !code.end) continue;
        const std::vector<BlockId>& continuations = code.continuations;
        current_block = code.dispatch;
        const VirtualRegister address = stack_address(code.selector, code.span);
        const VirtualRegister selected = new_register(MachineType::I32);
        emit(NativeMirInst::Load{selected, address, MachineType::I32, false}, code.span);
        // A chain of comparisons; the last exit is what is left.
        for (std::size_t exit = 0; exit + 1 < continuations.size(); ++exit) {
            const VirtualRegister number = new_register(MachineType::I32);
            emit(NativeMirInst::Const{number, exit, MachineType::I32}, code.span);
            const VirtualRegister matches = new_register(MachineType::Bool);
            emit(NativeMirInst::Compare{matches, NativeCompareOp::Equal, selected, number, MachineType::I32}, code.span);
            const BlockId next = exit + 2 == continuations.size() ? continuations.back() : new_block();
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{matches, continuations[exit], next}));
            current_block = next.value;
        }
        if (continuations.size() == 1) QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{continuations.front()}));
    }
    current_block = resumed;
    return {};
}

void FunctionLowerer::order_blocks_by_flow() {
    if (std::ranges::none_of(deferred_code, [](const auto& entry) { return entry.second.shared; })) return;
    // Block ids are their places in `blocks` until now.
    std::vector<std::uint8_t> seen(blocks.size(), 0);
    std::vector<std::uint32_t> postorder;
    postorder.reserve(blocks.size());
    // Depth first, each block with the successors it still has to visit.
    std::vector<std::pair<std::uint32_t, std::vector<BlockId>>> stack;
    const auto visit = [&](std::uint32_t block) {
        seen[block] = 1;
        std::vector<BlockId> successors = native_mir::terminator_targets(blocks[block].terminator);
        std::ranges::reverse(successors);
        stack.emplace_back(block, std::move(successors));
    };
    visit(0);
    while (!stack.empty()) {
        auto& [block, successors] = stack.back();
        if (successors.empty()) {
            postorder.push_back(block);
            stack.pop_back();
            continue;
        }
        const BlockId next = successors.back();
        successors.pop_back();
        if (next.value < blocks.size() && seen[next.value] == 0) visit(next.value);
    }
    std::vector<NativeMirBlock> ordered;
    ordered.reserve(blocks.size());
    for (auto it = postorder.rbegin(); it != postorder.rend(); ++it) ordered.push_back(std::move(blocks[*it]));
    for (std::uint32_t block = 0; block < blocks.size(); ++block) {
        if (seen[block] == 0) ordered.push_back(std::move(blocks[block]));
    }
    blocks = std::move(ordered);
}

}  // namespace quarn_native::native_mir_lower
