// The Direct forms of the register form for texts and host calls: the translator picks them
// (translate.cpp) and the main loop runs them with `run_direct_step`, as one opcode (RegOp::
// Direct) whose `x` says which of the forms below it is; registers x and y are `a` and `b`.
//
//   TextAppend       LOAD_LOCAL x Copy; CONST_STRING s; BINARY Add; RESOLVE_PLACE x; STORE_PLACE
//   TextAppendLocal  LOAD_LOCAL x Copy; LOAD_LOCAL y Copy; BINARY Add; RESOLVE_PLACE x; STORE_PLACE
//       `x = x + s`: the instructions copy the text of x, append to the copy and store it back,
//       which leaves x holding the longer text. The step appends to x's own text instead, so
//       when x is the only holder of its bytes they grow in place and a text built piece by
//       piece costs amortised constant time per byte instead of a new allocation per piece.
//   LocalLength      LOAD_LOCAL x Copy; LENGTH     the length without copying the local
//   Length           LENGTH                        the length of the value on top
//   Host             HOST_CALL of a capability with a direct form (quarn_interp/host_fast.hpp)
//                    and exactly its argument count: the arguments are read on the stack
//   LocalsHost       LOAD_LOCAL a Copy; LOAD_LOCAL b Copy; HOST_CALL of a two-argument direct
//                    form: the arguments are read in their slots, never copied
//
// Each applies only when every instruction it stands for would succeed (plain local slots
// holding values of the expected kinds, a host call whose direct form accepts the arguments); in
// every other case `run_direct_step` gives 0 and the main loop runs the first instruction through
// `execute`, so every failure is reported by the general routine, with its usual text and
// position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quarn_interp/host_fast.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

enum class DirectStep : std::uint8_t { TextAppend, TextAppendLocal, LocalLength, Length, Host, LocalsHost };

namespace direct_detail {

// The measure of LENGTH for the values it measures without following a borrow.
[[gnu::always_inline]] inline bool plain_length(const VmValue& value, std::int64_t& out) noexcept {
    switch (value.kind()) {
        case VmValue::Kind::String:
        case VmValue::Kind::Bytes: out = static_cast<std::int64_t>(value.bytes().size()); return true;
        case VmValue::Kind::Buffer: out = static_cast<std::int64_t>(value.buffer().size()); return true;
        case VmValue::Kind::List: out = static_cast<std::int64_t>(value.list().elements.size()); return true;
        default: return false;
    }
}

// Two local slots read as arguments 0 and 1.
struct SlotPair {
    const LocalSlot& first;
    const LocalSlot& second;
    const VmValue& operator[](std::size_t index) const noexcept {
        return index == 0 ? first.value() : second.value();
    }
};

}  // namespace direct_detail

// Runs a direct step at `ip` of the current frame (`code` its instructions, `locals` its slots):
// the number of instructions it stood for, or 0 when the general routine must run instead.
[[gnu::always_inline]] inline std::uint64_t run_direct_step(const Instr& step, ValueStack& stack,
                                                            LocalSlot* locals, const CanonicalInstruction* code,
                                                            std::uint64_t ip) {
    using Kind = VmValue::Kind;
    switch (static_cast<DirectStep>(step.x)) {
        case DirectStep::TextAppend:
        case DirectStep::TextAppendLocal: {
            LocalSlot& slot = locals[step.a];
            if (!slot.is_value() || !slot.value().is(Kind::String)) return 0;
            if (static_cast<DirectStep>(step.x) == DirectStep::TextAppend) {
                const auto* constant = code[ip + 1].opcode.get_if<CanonicalOpcode::ConstString>();
                slot.value().bytes_mut().append(constant->bytes.view());
            } else {
                const LocalSlot& right = locals[step.b];
                if (!right.is_value() || !right.value().is(Kind::String)) return 0;
                slot.value().bytes_mut().append(right.value().bytes().view());
            }
            return 5;
        }
        case DirectStep::LocalLength: {
            const LocalSlot& slot = locals[step.a];
            std::int64_t length = 0;
            if (!slot.is_value() || !direct_detail::plain_length(slot.value(), length)) return 0;
            stack.push_back(VmValue::make_int(length));
            return 2;
        }
        case DirectStep::Length: {
            std::int64_t length = 0;
            if (stack.empty() || !direct_detail::plain_length(stack.back(), length)) return 0;
            stack.back() = VmValue::make_int(length);
            return 1;
        }
        case DirectStep::Host: {
            const auto& form = quarn_interp::host_fast::kDirectForms[step.c];
            const std::size_t size = stack.size();
            if (size < form.arity) return 0;
            VmValue result;
            if (!quarn_interp::host_fast::call_direct(form, stack.data() + (size - form.arity), result)) return 0;
            stack.truncate(size - form.arity);
            stack.push_back(std::move(result));
            return 1;
        }
        case DirectStep::LocalsHost: {
            const LocalSlot& first = locals[step.a];
            const LocalSlot& second = locals[step.b];
            if (!first.is_value() || !second.is_value()) return 0;
            VmValue result;
            if (!quarn_interp::host_fast::call_direct(quarn_interp::host_fast::kDirectForms[step.c],
                                                      direct_detail::SlotPair{first, second}, result)) {
                return 0;
            }
            stack.push_back(std::move(result));
            return 3;
        }
    }
    return 0;
}

}  // namespace quarn_vm::canonical
