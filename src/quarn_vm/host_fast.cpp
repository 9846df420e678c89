/*
 * Matches short runs of instructions, from a given index on, that can run as one step, and fills a
 * DecodedStep with what that step needs. The two decoders each try their forms in turn, leaning on
 * small matchers that look at one or two instructions. A false result means no form fits there,
 * and the caller's step is then untouched. Matching sees only opcodes, slots and targets, so what
 * a slot really holds is left for the step to check when it runs.
 */
#include "quarn_vm/host_fast.hpp"

namespace quarn_vm::canonical {

namespace {

using Op = CanonicalOpcode;
using quarn_bytecode::canonical::CanonicalPlaceBase;

// A LOAD_LOCAL with Copy of a slot inside the body, or null.
const Op::LoadLocal* copied_local(const CanonicalBytecodeBody& body, std::size_t index) {
    // Checked here so that callers may pass a position past the end, such as `index + 2`, and get
    // null.
    if (index >= body.instructions.size()) return nullptr;
    const auto* load = body.instructions[index].opcode.get_if<Op::LoadLocal>();
    // Only Copy fits: the combined steps read the slot in place and leave it filled, which another
    // action on the local need not do.
    if (load == nullptr || load->action != OwnershipAction::Copy || load->local.value >= body.slots) return nullptr;
    return load;
}

// Whether instructions `index` and `index + 1` store the value on top into local `local`:
// RESOLVE_PLACE of the bare local, then STORE_PLACE.
bool stores_into(const CanonicalBytecodeBody& body, std::size_t index, std::uint32_t local) {
    if (index + 1 >= body.instructions.size()) return false;
    const auto* place = body.instructions[index].opcode.get_if<Op::ResolvePlace>();
    // With a projection the store would reach a part of the local, not replace its whole value.
    if (place == nullptr || !place->projections.get().empty()) return false;
    const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
    return base != nullptr && base->local.value == local && body.instructions[index + 1].opcode.is<Op::StorePlace>();
}

// A HOST_CALL whose capability has a direct form taking exactly its argument count, or null.
const Op::HostCall* direct_host_call(const CanonicalBytecodeBody& body, std::size_t index) {
    if (index >= body.instructions.size()) return nullptr;
    const auto* call = body.instructions[index].opcode.get_if<Op::HostCall>();
    if (call == nullptr) return nullptr;
    const auto form = quarn_interp::host_fast::direct_form(call->capability);
    // The Host step takes the form's arity off the stack, not the call's count. Were they to
    // differ, say 3 arguments for a form of 2, one argument would stay behind under the result.
    if (form.operation == quarn_interp::host_fast::Operation::None || form.arity != call->argument_count) return nullptr;
    return call;
}

void set(DecodedStep& step, DirectStep form) {
    // Wipes every field, so callers fill in slot, target and integer after this call, not before.
    step = DecodedStep{};
    step.kind = DecodedStep::Kind::Direct;
    step.op = static_cast<std::uint8_t>(form);
}

// A BINARY == or != of two texts, or null.
const Op::Binary* text_equality(const CanonicalInstruction& instruction) {
    const auto* binary = instruction.opcode.get_if<Op::Binary>();
    if (binary == nullptr || binary->operand_type.kind != CanonicalOperandType::Kind::String ||
        (binary->op != quarn_ast::BinOp::EqEq && binary->op != quarn_ast::BinOp::NotEq)) {
        return nullptr;
    }
    return binary;
}

// Where a branch to `target` ends up: a JUMP there (the end of an `if` inside a loop, then the
// jump back to the loop's head) is followed, a few at most, so the branch skips them.
std::size_t past_jumps(const std::vector<CanonicalInstruction>& code, std::size_t target) {
    // `target` must lie inside the code, since it is read at once. With JUMP 5 at 20, a branch to
    // 20 becomes a branch to 5. The limit also ends a walk around jumps that lead back to each
    // other; stopping early is still correct, as the jump reached then runs itself.
    for (int hops = 0; hops < 4; ++hops) {
        const auto* jump = code[target].opcode.get_if<Op::Jump>();
        if (jump == nullptr || jump->target >= code.size()) break;
        target = jump->target;
    }
    return target;
}

}  // namespace

bool decode_text_step(const CanonicalBytecodeBody& body, std::size_t index, DecodedStep& step) {
    const auto& code = body.instructions;
    const std::size_t count = code.size();
    if (index >= count) return false;
    if (const auto* next = code[index].opcode.get_if<Op::IterNext>()) {
        if (next->local.value >= body.slots || next->target >= count) return false;
        step = DecodedStep{};
        step.kind = DecodedStep::Kind::IterNext;
        step.slot = next->local.value;
        step.value = static_cast<std::int64_t>(next->target);
        return true;
    }
    if (const auto* add = code[index].opcode.get_if<Op::Binary>();
        add != nullptr && add->op == quarn_ast::BinOp::Add && add->operand_type.kind == CanonicalOperandType::Kind::String) {
        step = DecodedStep{};
        step.kind = DecodedStep::Kind::TextAdd;
        // An addition at 7 needs a place at 8 and a store at 9. If they are missing or name a slot
        // outside the body, op stays 0 and the addition is decoded alone.
        if (index + 2 < count) {
            const auto* place = code[index + 1].opcode.get_if<Op::ResolvePlace>();
            const auto* base = place == nullptr ? nullptr : place->base.get_if<CanonicalPlaceBase::Local>();
            if (base != nullptr && place->projections.get().empty() && base->local.value < body.slots &&
                code[index + 2].opcode.is<Op::StorePlace>()) {
                step.op = 1;
                step.slot = base->local.value;
            }
        }
        return true;
    }
    if (const auto* binary = text_equality(code[index])) {
        step = DecodedStep{};
        step.kind = DecodedStep::Kind::TextCompare;
        step.op = binary->op == quarn_ast::BinOp::NotEq ? 1 : 0;
        return true;
    }
    // local ==/!= "constant", with or without the branch on it.
    const Op::LoadLocal* load = copied_local(body, index);
    if (load == nullptr || index + 2 >= count) return false;
    const auto* constant = code[index + 1].opcode.get_if<Op::ConstString>();
    const Op::Binary* binary = text_equality(code[index + 2]);
    if (constant == nullptr || binary == nullptr) return false;
    step = DecodedStep{};
    step.kind = DecodedStep::Kind::TextConstCompare;
    step.op = binary->op == quarn_ast::BinOp::NotEq ? 1 : 0;
    step.slot = load->local.value;
    // The step keeps the address of the text inside the body, not a copy, so that constant must
    // stay alive and in place as long as the step is used.
    step.value = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&constant->bytes));
    if (index + 3 < count) {
        const auto* jump = code[index + 3].opcode.get_if<Op::JumpIfFalse>();
        // A target outside the code leaves the step a plain comparison, with the branch as an
        // instruction of its own. The target goes into `target` because `value` already holds the
        // address.
        if (jump != nullptr && jump->target < count) {
            step.kind = DecodedStep::Kind::TextConstJump;
            step.target = past_jumps(code, jump->target);
        }
    }
    return true;
}

bool decode_direct_step(const CanonicalBytecodeBody& body, std::size_t index, DecodedStep& step) {
    const auto& code = body.instructions;
    if (index >= code.size()) return false;
    if (const auto* call = direct_host_call(body, index)) {
        set(step, DirectStep::Host);
        step.integer = call->capability.number();
        return true;
    }
    if (code[index].opcode.is<Op::Length>()) {
        set(step, DirectStep::Length);
        return true;
    }
    const Op::LoadLocal* load = copied_local(body, index);
    if (load == nullptr || index + 1 >= code.size()) return false;
    const std::uint32_t local = load->local.value;
    if (code[index + 1].opcode.is<Op::Length>()) {
        set(step, DirectStep::LocalLength);
        step.slot = local;
        return true;
    }
    const Op::LoadLocal* second = copied_local(body, index + 1);
    if (second != nullptr) {
        // Exactly two, because the step reads its arguments from these two slots alone; a third
        // would be on the stack. Here `target` is the second slot, not a jump position. Without
        // such a call, the two loads may still begin an append.
        if (const auto* call = direct_host_call(body, index + 2); call != nullptr && call->argument_count == 2) {
            set(step, DirectStep::LocalsHost);
            step.slot = local;
            step.target = second->local.value;
            step.integer = call->capability.number();
            return true;
        }
    }
    // x = x + (constant text or local): LOAD_LOCAL x, the right operand, BINARY Add, the store.
    const bool constant = code[index + 1].opcode.is<Op::ConstString>();
    if (!constant && second == nullptr) return false;
    // The append covers five instructions, `index` to `index + 4`, the count run_direct_step
    // returns for it.
    if (index + 4 >= code.size()) return false;
    const auto* binary = code[index + 2].opcode.get_if<Op::Binary>();
    // The store must name the local that was loaded: for `y = x + s`, appending in place would
    // change x. Operand types other than Integer may pass, since run_direct_step gives 0 unless
    // the slots hold texts.
    if (binary == nullptr || binary->op != quarn_ast::BinOp::Add ||
        binary->operand_type.kind == CanonicalOperandType::Kind::Integer || !stores_into(body, index + 3, local)) {
        return false;
    }
    set(step, constant ? DirectStep::TextAppend : DirectStep::TextAppendLocal);
    step.slot = local;
    // The constant form records no text, as run_direct_step reads it from the instruction after
    // the load.
    if (!constant) step.target = second->local.value;
    return true;
}

}  // namespace quarn_vm::canonical
