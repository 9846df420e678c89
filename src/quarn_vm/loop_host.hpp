// The main loop's handlers for texts, the runtime heap and host calls: comparing and appending
// texts, the intrinsics (a byte of the runtime heap in place), and the direct text and host-call
// forms of host_fast.hpp. Those that run a routine working on `stack` itself tell it the top first
// and take the stack's registers again after, as the stack may have grown.
#pragma once

#include "quarn_vm/host_fast.hpp"
#include "quarn_vm/loop_registers.hpp"

namespace quarn_vm::canonical::loop {

// `==` (`!=` when `x` is 1) of the two texts on top.
[[gnu::always_inline]] inline Go text_compare(Registers& r) {
    if (height(r) < 2 || !r.sp[-2].is(Kind::String) || !r.sp[-1].is(Kind::String)) return Go::General;
    const bool equal = same_text(r.sp[-2].bytes().view(), r.sp[-1].bytes().view());
    drop(r);
    r.sp[-1] = VmValue::make_bool(equal != (r.pc->x != 0));
    return Go::Next;
}

// `x = x + ...` (`x` 1, x the register `a`): the left text is a copy of x's own text (they share
// their bytes), so the copy is dropped first and the right text appended to x's, in place when x
// is then its only holder. x ends up with the same text the instructions would give it. False,
// changing nothing, when the left text is not x's.
[[gnu::always_inline]] inline bool append_to_register(CanonicalVm& vm, Registers& r) {
    LocalSlot& slot = r.locals[r.pc->a];
    VmValue* own = slot.is_value() ? &slot.value() : slot.is_cell() ? slot.cell()->get() : nullptr;
    if (own == nullptr || !own->is(Kind::String) || !own->bytes().shares_storage_with(r.sp[-2].bytes())) return false;
    const VmValue right(std::move(r.sp[-1]));
    r.sp -= 2;
    std::destroy_at(r.sp + 1);
    std::destroy_at(r.sp);
    sync(vm, r);  // both operands are gone before the append allocates
    own->bytes_mut().append(right.bytes().view());
    return true;
}

// The two texts on top joined into one.
[[gnu::always_inline]] inline Go text_add(CanonicalVm& vm, Registers& r) {
    if (height(r) < 2 || !r.sp[-2].is(Kind::String) || !r.sp[-1].is(Kind::String)) return Go::General;
    if (r.pc->x != 0 && append_to_register(vm, r)) return Go::Next;
    sync(vm, r);  // both operands stay counted while the append allocates
    r.sp[-2].bytes_mut().append(r.sp[-1].bytes().view());  // in place when the left text is not shared
    drop(r);
    ++r.pc;  // the BINARY alone: a store after it runs at its own position
    return Go::Here;
}

// A byte read or write of the runtime heap, in place on its arguments; otherwise the intrinsic's
// own routine, without the general route's way round: it works on `stack` and never changes the
// frames.
[[gnu::always_inline]] inline std::expected<void, VmError> intrinsic(CanonicalVm& vm, Registers& r) {
    if (r.pc->x != 0) {
        const std::size_t argc = r.pc->x == kIntrinsicRead8 ? 2 : 3;
        if (height(r) >= argc && vm.heap_byte(r.pc->x, r.sp - argc)) {
            r.sp -= argc - 1;
            return {};
        }
    }
    sync(vm, r);
    const auto ip = static_cast<std::uint64_t>(r.pc - r.code);
    const CanonicalInstruction& instruction = r.frame->code->instructions[ip];
    r.frame->ip = ip + 1;
    auto done = vm.intrinsic(*instruction.opcode.get_if<CanonicalOpcode::Intrinsic>(), instruction.line,
                             instruction.column);
    if (!done) [[unlikely]]
        return done;
    load_stack(vm, r);
    return {};
}

// A text or host-call form of host_fast.hpp, working on `stack` itself.
[[gnu::always_inline]] inline Go direct(CanonicalVm& vm, Registers& r) {
    sync(vm, r);
    const std::uint64_t advance = run_direct_step(*r.pc, vm.stack, r.locals, r.frame->code->instructions.data(),
                                                  static_cast<std::uint64_t>(r.pc - r.code));
    load_stack(vm, r);
    if (advance == 0) return Go::General;
    r.pc += advance;
    return Go::Here;
}

}  // namespace quarn_vm::canonical::loop
