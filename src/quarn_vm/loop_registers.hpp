// The main loop's registers and the few moves every handler family shares (main_loop.cpp).
//
// The loop keeps the current frame (the frame, its register instructions and local registers,
// its position in the frame stack), the instruction pointer and the operand stack's bounds in one
// `Registers` record. Every handler is an always-inline function of the machine and the record:
// it works on the record's fields, which the compiler keeps in machine registers, and says by a
// `Go` what the dispatch does next. A handler never jumps itself; the dispatch does, so each
// opcode keeps its own indirect jump.
//
// Running out of memory. While the handlers run, the operand stack's recorded size lags behind
// `sp`; only a handler that may allocate (and so throw std::bad_alloc) brings it up to date first
// (`sync`), at a point where every value below `sp` is live and every value a handler has
// destroyed or moved bit for bit lies at or above it. The unwinding then drops each value once. A
// value moved from (std::move) holds nothing and may stay below `sp`. Scalar handlers allocate
// nothing and never sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical::loop {

using Kind = VmValue::Kind;

// What the dispatch does after a handler.
enum class Go : std::uint8_t {
    Next,     // goes on at the form after this one (`next`)
    Target,   // goes on at the form's branch target (`target`)
    Here,     // goes on at `pc`, which the handler set (calls, returns, arms, fused forms)
    Stored,   // goes on at `next` after a store: first the drops of a closure the store killed
    General,  // runs the instruction at `pc` through the general route
};

struct Registers {
    Frame* frame = nullptr;
    const Instr* code = nullptr;  // the frame's register instructions
    LocalSlot* locals = nullptr;  // the frame's local registers
    std::uint32_t frame_index = 0;
    const Instr* pc = nullptr;  // the instruction about to run
    // The operand stack: its first value, one past its top value, and the end of its room.
    // `stack` itself learns the top before anything else looks at it.
    VmValue* bottom = nullptr;
    VmValue* sp = nullptr;
    VmValue* limit = nullptr;
};

// The operand stack's registers taken again from the machine's stack (after something that may
// have grown it).
[[gnu::always_inline]] inline void load_stack(CanonicalVm& vm, Registers& r) {
    r.bottom = vm.stack.data();
    r.sp = vm.stack.top();
    r.limit = vm.stack.limit();
}

// The current frame's registers taken from the frame stack.
[[gnu::always_inline]] inline void load_frame(CanonicalVm& vm, Registers& r) {
    r.frame = &vm.frames.back();
    r.code = r.frame->decoded;
    r.locals = r.frame->locals.data();
    r.frame_index = static_cast<std::uint32_t>(vm.frames.size() - 1);
}

// The registers of a frame just entered for `target`, at its first instruction.
[[gnu::always_inline]] inline void enter_frame(Registers& r, Frame& entered, const CanonicalVm::CallTarget& target) {
    r.frame = &entered;
    r.code = target.decoded;
    r.pc = r.code;
    r.locals = entered.locals.data();
    ++r.frame_index;
}

[[gnu::always_inline]] inline void sync(CanonicalVm& vm, const Registers& r) { vm.stack.set_top(r.sp); }

[[gnu::always_inline]] inline std::size_t height(const Registers& r) { return static_cast<std::size_t>(r.sp - r.bottom); }

// Room for `n` more temporaries.
[[gnu::always_inline]] inline void room(CanonicalVm& vm, Registers& r, std::size_t n) {
    if (static_cast<std::size_t>(r.limit - r.sp) < n) [[unlikely]] {
        vm.stack.set_top(r.sp);
        vm.stack.reserve(vm.stack.size() + n);
        load_stack(vm, r);
    }
}

// A new temporary made from `value` (a copy or a move), in room there is.
template <class V>
[[gnu::always_inline]] inline void push(Registers& r, V&& value) {
    std::construct_at(r.sp, std::forward<V>(value));
    ++r.sp;
}

[[gnu::always_inline]] inline void push_scalar(Registers& r, Kind kind, std::uint64_t bits) {
    std::construct_at(r.sp)->set_scalar(kind, bits);
    ++r.sp;
}

// The top temporary dropped.
[[gnu::always_inline]] inline void drop(Registers& r) {
    --r.sp;
    std::destroy_at(r.sp);
}

// The top temporary goes into register `slot` (into its cell when it has one).
[[gnu::always_inline]] inline void store_top(Registers& r, std::uint64_t slot) {
    --r.sp;
    r.locals[slot].take_from(r.sp);
}

// How a branch goes on: at `next` when the condition holds, else at the target. The dispatch
// keeps an indirect jump for each way (see main_loop.cpp).
[[gnu::always_inline]] inline Go branch(bool condition) { return condition ? Go::Next : Go::Target; }

}  // namespace quarn_vm::canonical::loop
