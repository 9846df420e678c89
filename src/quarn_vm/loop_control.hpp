// The main loop's handlers for control flow: jumps, a branch on a temporary, the next item of a
// `for` loop, and entering and leaving a match arm.
#pragma once

#include "quarn_vm/loop_registers.hpp"

namespace quarn_vm::canonical::loop {

[[gnu::always_inline]] inline Go jump() { return Go::Target; }

[[gnu::always_inline]] inline Go jump_if_false(Registers& r) {
    if (r.sp == r.bottom) return Go::General;
    const VmValue& condition = r.sp[-1];
    if (!condition.is(Kind::Bool) && !condition.is(Kind::Int)) return Go::General;
    const bool truth = condition.bool_value();  // the payload is not 0
    --r.sp;  // a Bool or an Int
    return branch(truth);
}

// The innermost loop of this frame, on this register: its next item goes into the register (its
// cell, when it has one), or the loop is done.
[[gnu::always_inline]] inline Go iter_next(CanonicalVm& vm, Registers& r) {
    auto& iterators = r.frame->iterators;
    if (iterators.empty() || iterators.back().local.value != r.pc->a) return Go::General;
    sync(vm, r);  // a character's text is made at its first use
    return branch(iterators.back().next_into(vm.char_texts, r.locals[r.pc->a]));
}

// The arm that the scrutinee on top matches is entered; the scrutinee is dropped.
[[gnu::always_inline]] inline Go match_dispatch(CanonicalVm& vm, Registers& r) {
    if (r.sp == r.bottom) return Go::General;
    sync(vm, r);  // the scrutinee stays counted (moved from once the arm is chosen)
    const CanonicalInstruction& instruction = r.frame->code->instructions[r.pc - r.code];
    const std::uint64_t target =
        vm.enter_arm(*instruction.opcode.get_if<CanonicalOpcode::MatchDispatch>(), r.sp[-1], *r.frame);
    if (target == CanonicalVm::kNoArm) return Go::General;
    --r.sp;  // the scrutinee, dropped
    r.pc = r.code + target;
    return Go::Here;
}

[[gnu::always_inline]] inline Go match_restore(CanonicalVm& vm, Registers& r) {
    return vm.leave_arm(*r.frame) ? Go::Next : Go::General;
}

}  // namespace quarn_vm::canonical::loop
