// The main loop's handlers for calls and returns: a direct call of a function instance, a call
// of a function or closure value, and the returns that hand a result to the caller. A call enters
// the callee's frame in recycled frame and slot storage and goes on at its first instruction; a
// return goes on in the caller after its call. Every check comes before any change: whatever does
// not pass goes the general route, which reports it.
#pragma once

#include "quarn_vm/loop_registers.hpp"

namespace quarn_vm::canonical::loop {

// Enters function `instance` (its `target`) on the top `target.argc` temporaries, which move into
// its slots; everything from `end` up leaves the stack with them.
[[gnu::always_inline]] inline Go enter_function(CanonicalVm& vm, Registers& r, const CanonicalVm::CallTarget& target,
                                                std::uint32_t instance, VmValue* end) {
    const std::size_t argc = target.argc;
    VmValue* const first = r.sp - argc;
    r.frame->ip = static_cast<std::uint64_t>(r.pc - r.code) + 1;
    Frame* reused = vm.frames.push_reused();
    Frame& entered = reused != nullptr ? *reused : vm.frames.emplace_back();
    if (entered.locals.capacity() >= target.slots && target.leading) [[likely]] {
        LocalSlot* const slots = entered.locals.data();
        for (std::size_t i = 0; i < argc; ++i) VmValue::copy_value_bits(slots + i, first + i);
        entered.locals.open_after(argc, target.slots);
    } else {
        if (entered.locals.capacity() < target.slots) {
            sync(vm, r);  // the arguments stay on the stack while the slots are made
            vm.prepare_locals(entered.locals, *target.body);
        } else {
            entered.locals.open(target.slots);
        }
        LocalSlot* const slots = entered.locals.data();
        const std::uint32_t* const params = vm.call_params.data() + target.params;
        for (std::size_t i = 0; i < argc; ++i) slots[params[i]].relocate_from(first[i]);
    }
    entered.ip = 0;
    entered.body = BodyRef{BodyRef::Kind::Function, instance};
    entered.code = target.body;
    entered.decoded = target.decoded;
    r.sp = end;
    entered.stack_base = static_cast<std::uint64_t>(r.sp - r.bottom);
    enter_frame(r, entered, target);
    return Go::Here;
}

// A direct call of an instance whose checks passed when the body was translated.
[[gnu::always_inline]] inline Go call(CanonicalVm& vm, Registers& r) {
    const CanonicalVm::CallTarget& target = vm.function_targets[r.pc->a];
    if (!target.direct || vm.frames.size() >= kMaxFrames || height(r) < target.argc) return Go::General;
    return enter_function(vm, r, target, r.pc->a, r.sp - target.argc);
}

// A closure's frame for `target`: the captured cells and then the arguments (from `arguments`
// on, moved from) go into recycled slot room. Null, changing nothing, when a capture's slot lies
// outside the frame.
[[gnu::always_inline]] inline Frame* closure_frame(CanonicalVm& vm, Registers& r, const VmClosure& closure,
                                                   const CanonicalVm::CallTarget& target, VmValue* arguments) {
    const std::uint32_t slots = target.slots;
    for (const VmCapture& capture : closure.captures) {
        if (capture.local >= slots) return nullptr;
    }
    r.frame->ip = static_cast<std::uint64_t>(r.pc - r.code) + 1;
    Frame* reused = vm.frames.push_reused();
    Frame& entered = reused != nullptr ? *reused : vm.frames.emplace_back();
    entered.ip = 0;
    if (entered.locals.capacity() < slots) [[unlikely]] {
        sync(vm, r);  // the callee and the arguments stay on the stack while the slots are made
        vm.prepare_locals(entered.locals, *target.body);
    } else {
        entered.locals.open(slots);
    }
    LocalSlot* const callee_locals = entered.locals.data();
    for (const VmCapture& capture : closure.captures) {
        LocalSlot& slot = callee_locals[capture.local];
        if (slot.is_empty()) [[likely]] {
            slot.share_cell(capture.cell);
        } else {
            slot = LocalSlot::of_cell(capture.cell);  // a slot captured twice: the last wins
        }
    }
    // An argument goes into its slot, or into the captured cell that holds the slot.
    const std::uint32_t* const params = vm.call_params.data() + target.params;
    for (std::size_t i = 0; i < target.argc; ++i) {
        LocalSlot& slot = callee_locals[params[i]];
        if (slot.is_cell()) [[unlikely]] {
            slot.assign(std::move(arguments[i]));
            std::destroy_at(arguments + i);
        } else {
            slot.relocate_from(arguments[i]);
        }
    }
    return &entered;
}

// CALL_INDIRECT of a function value whose entry passes every check, or of a closure whose code
// takes the arguments given. Anything else goes the general route.
[[gnu::always_inline]] inline Go call_value(CanonicalVm& vm, Registers& r) {
    const auto argc = static_cast<std::size_t>(r.pc->b);
    if (vm.frames.size() >= kMaxFrames || height(r) < argc + 1) return Go::General;
    VmValue* const callee = r.sp - argc - 1;
    if (callee->is(Kind::Function)) {
        // Entered as a direct call of its instance would be.
        const std::uint32_t instance = callee->function_instance();
        if (instance >= vm.function_targets.size()) return Go::General;
        const CanonicalVm::CallTarget& target = vm.function_targets[instance];
        if (!target.enterable || target.argc != argc) return Go::General;
        return enter_function(vm, r, target, instance, callee);
    }
    if (!callee->is(Kind::Closure)) return Go::General;
    const VmClosure& closure = *callee->closure();
    const std::uint32_t code_index = closure.code;
    if (code_index >= vm.closure_targets.size()) return Go::General;
    const CanonicalVm::CallTarget& target = vm.closure_targets[code_index];
    if (!target.direct || target.argc != argc) return Go::General;
    Frame* const entered = closure_frame(vm, r, closure, target, r.sp - argc);
    if (entered == nullptr) return Go::General;
    entered->body = BodyRef{BodyRef::Kind::Closure, code_index};
    entered->code = target.body;
    entered->decoded = target.decoded;
    r.sp = callee;  // the arguments are gone; the callee value is dropped
    std::destroy_at(r.sp);
    entered->stack_base = static_cast<std::uint64_t>(r.sp - r.bottom);
    enter_frame(r, *entered, target);
    return Go::Here;
}

// RETURN of the temporary on top. The result stays; what the frame left on the stack goes, then
// the frame itself, and the caller goes on after its call. Usually the frame left nothing but its
// result, which then already stands where the caller's stack continues.
[[gnu::always_inline]] inline Go return_top(CanonicalVm& vm, Registers& r) {
    if (r.sp == r.bottom || r.frame_index == 0 || vm.owning_closures) return Go::General;
    VmValue* const base = r.bottom + r.frame->stack_base;
    if (r.sp - 1 != base) [[unlikely]] {
        VmValue result(std::move(r.sp[-1]));
        --r.sp;  // moved from: holds nothing
        while (r.sp > base) drop(r);
        push(r, std::move(result));  // room: the result's own place is free
    }
    // The slot room stays with the frame's storage for the next call.
    r.frame = vm.frames.return_from(r.frame);
    r.code = r.frame->decoded;
    r.locals = r.frame->locals.data();
    --r.frame_index;
    // A frame below another stopped at a call, so its instruction pointer is at most the end
    // mark's position.
    r.pc = r.code + r.frame->ip;
    if (r.pc->op == RegOp::Pop) {
        // The caller drops the result at once.
        drop(r);
        r.pc = r.pc->next;
    } else if (r.pc->op == RegOp::Store) {
        // The caller stores the result into a register at once: it goes there directly.
        store_top(r, r.pc->a);
        r.pc = r.pc->next;
    }
    return Go::Here;
}

// A copy of the register is the result; when it cannot be read that way, or the frame is the
// entry's, the read goes the general route and the RETURN after it follows.
[[gnu::always_inline]] inline Go return_register(CanonicalVm& vm, Registers& r) {
    const VmValue* value = r.locals[r.pc->a].readable();
    if (value == nullptr || r.frame_index == 0) return Go::General;
    room(vm, r, 1);
    push(r, *value);
    ++r.pc;
    return return_top(vm, r);
}

[[gnu::always_inline]] inline Go return_unit(CanonicalVm& vm, Registers& r) {
    if (r.frame_index == 0) return Go::General;  // the entry's RETURN ends the run
    room(vm, r, 1);
    push(r, VmValue());
    ++r.pc;
    return return_top(vm, r);
}

}  // namespace quarn_vm::canonical::loop
