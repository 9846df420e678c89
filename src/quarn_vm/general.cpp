// The general route: `execute` runs one canonical instruction of any opcode on the current frame,
// giving every result and error text the instructions give. It hands each opcode to the routine
// of its family: constants, operators, variables (locals and globals), aggregates, places
// (places.cpp), calls and returns (machine.cpp), jumps, and the routines of their own (host calls,
// formats, intrinsics, closures, loops, matches, `?`).
#include <stdexcept>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

using Op = CanonicalOpcode;
using Tag = CanonicalOpcode::Tag;
using Kind = VmValue::Kind;

namespace {

// The result of a routine that makes one value, pushed.
std::expected<void, VmError> push_result(ValueStack& stack, VmResult result) {
    // A failed result returns before the push, so the stack gains nothing; operands the caller has
    // already popped aren't put back.
    if (!result) return std::unexpected(std::move(result.error()));
    stack.push_back(std::move(*result));
    return {};
}

// The top value replaced by what `apply` makes of it.
template <class Apply>
std::expected<void, VmError> replace_top(ValueStack& stack, std::uint64_t line, std::uint64_t column, Apply&& apply) {
    // The operand leaves the stack before `apply` sees it, so `apply` owns the value and may move
    // from it. An empty stack ends here with the error of `pop`, and `apply` never runs.
    auto value = pop(stack, line, column);
    if (!value) return std::unexpected(std::move(value.error()));
    return push_result(stack, apply(std::move(*value)));
}

}  // namespace

// Failures of the running program come back as a `VmError` carrying the instruction's line and
// column; the `std::logic_error` at the end is for a tag that no case takes. The unchecked
// `std::get_if` dereferences here and in the family routines rely on `tag()` naming the
// alternative that `node` holds, so a new opcode must keep the two in step and get a case here.
std::expected<void, VmError> CanonicalVm::execute(const CanonicalInstruction& instruction) {
    const std::uint64_t line = instruction.line;
    const std::uint64_t column = instruction.column;
    const auto& node = instruction.opcode.node;
    switch (instruction.opcode.tag()) {
        case Tag::ConstUnit:
        case Tag::ConstI64:
        case Tag::ConstLayout:
        case Tag::ConstF64:
        case Tag::ConstBool:
        case Tag::ConstString:
        case Tag::ConstBytes:
        case Tag::ConstNull:
        case Tag::Function: return push_constant(instruction);
        case Tag::Binary:
        case Tag::Unary:
        case Tag::Cast:
        case Tag::Bitcast:
        case Tag::Length: return apply_operator(instruction);
        case Tag::LoadLocal:
        case Tag::LoadGlobal:
        case Tag::StoreLocal:
        case Tag::StoreGlobal:
        case Tag::Pop: return access_variable(instruction);
        case Tag::MakeList:
        case Tag::MakeStruct:
        case Tag::MakeEnum: return make_aggregate(instruction);
        case Tag::ResolvePlace:
        case Tag::ReadPlace:
        case Tag::BorrowPlace:
        case Tag::StorePlace:
        case Tag::ClearPlace: return access_place(instruction);
        case Tag::CallDirect:
        case Tag::CallIndirect:
        case Tag::Return:
        case Tag::Halt: return call_or_return(instruction);
        case Tag::Jump:
        case Tag::JumpIfFalse: return follow_jump(instruction);
        case Tag::Intrinsic: return intrinsic(*std::get_if<Op::Intrinsic>(&node), line, column);
        case Tag::HostCall: return host_call(*std::get_if<Op::HostCall>(&node), line, column);
        case Tag::Format: return format(*std::get_if<Op::Format>(&node), line, column);
        case Tag::ResultUnwrap: return result_unwrap(*std::get_if<Op::ResultUnwrap>(&node), line, column);
        case Tag::IterBegin: return iter_begin(*std::get_if<Op::IterBegin>(&node), line, column);
        case Tag::IterNext: return iter_next(*std::get_if<Op::IterNext>(&node), line, column);
        case Tag::IterEnd: return iter_end(*std::get_if<Op::IterEnd>(&node), line, column);
        case Tag::MatchDispatch: return match_dispatch(*std::get_if<Op::MatchDispatch>(&node), line, column);
        case Tag::MatchRestore: return match_restore(line, column);
        case Tag::MakeClosure: return make_closure(*std::get_if<Op::MakeClosure>(&node), line, column);
    }
    throw std::logic_error("unknown opcode");
}

// Takes nothing from the stack and pushes one value on success. Only the layout constant can fail,
// since its number is worked out when the instruction runs; the others carry their value in the
// instruction.
std::expected<void, VmError> CanonicalVm::push_constant(const CanonicalInstruction& instruction) {
    const auto& node = instruction.opcode.node;
    switch (instruction.opcode.tag()) {
        case Tag::ConstUnit: stack.emplace_back(); return {};
        case Tag::ConstI64: stack.push_back(VmValue::make_int(std::get_if<Op::ConstI64>(&node)->value)); return {};
        case Tag::ConstLayout: {
            const auto& operands = *std::get_if<Op::ConstLayout>(&node);
            // A type may have no layout, and then the reason is turned into text and reported at
            // this instruction, with nothing pushed.
            auto layout = quarn_hir::layout_of(project.program, operands.type);
            if (!layout) {
                return std::unexpected(error(quarn_hir::to_string(layout.error()), instruction.line, instruction.column));
            }
            // One opcode serves both questions: for a type of size 12 and alignment 4 it pushes 4
            // when `align` is set and 12 otherwise.
            stack.push_back(VmValue::make_int(operands.align ? layout->align : layout->size));
            return {};
        }
        case Tag::ConstF64: stack.push_back(VmValue::make_float(std::get_if<Op::ConstF64>(&node)->value)); return {};
        case Tag::ConstBool: stack.push_back(VmValue::make_bool(std::get_if<Op::ConstBool>(&node)->value)); return {};
        case Tag::ConstString: stack.push_back(VmValue::make_string(std::get_if<Op::ConstString>(&node)->bytes)); return {};
        case Tag::ConstBytes: stack.push_back(VmValue::make_bytes(std::get_if<Op::ConstBytes>(&node)->bytes)); return {};
        case Tag::ConstNull: stack.push_back(VmValue::make_null()); return {};
        case Tag::Function:
            stack.push_back(VmValue::make_function(std::get_if<Op::Function>(&node)->instance.value));
            return {};
        default: break;
    }
    // `execute` sends only the tags listed above, so arriving here means its case list and this
    // one no longer agree.
    throw std::logic_error("not a constant opcode");
}

// A binary operator turns two values into one, the others one into one. Operands are popped before
// the operator checks them, so after a failure they are gone from the stack.
std::expected<void, VmError> CanonicalVm::apply_operator(const CanonicalInstruction& instruction) {
    const std::uint64_t line = instruction.line;
    const std::uint64_t column = instruction.column;
    const auto& node = instruction.opcode.node;
    const auto& layout = project.program.layout;
    switch (instruction.opcode.tag()) {
        case Tag::Binary: {
            const auto& operands = *std::get_if<Op::Binary>(&node);
            // The right operand was pushed last and so comes off first. For 7 - 2 the stack holds
            // 7 then 2: this pop takes 2, and `replace_top` then takes 7 as `left`. Swapping the
            // two would turn 5 into -5.
            auto right = pop(stack, line, column);
            if (!right) return std::unexpected(std::move(right.error()));
            // Capturing by reference holds because `replace_top` calls the lambda before it
            // returns, while `right` and the operands are still alive; `right` is moved out, so
            // the lambda may run only once.
            return replace_top(stack, line, column, [&](VmValue left) {
                return binary(std::move(left), operands.op, std::move(*right), operands.operand_type, layout, line,
                              column);
            });
        }
        case Tag::Unary:
            return replace_top(stack, line, column, [&](VmValue value) {
                const auto& operands = *std::get_if<Op::Unary>(&node);
                return unary(operands.op, std::move(value), operands.operand_type, layout, line, column);
            });
        case Tag::Cast:
            return replace_top(stack, line, column, [&](VmValue value) {
                // A cast is told only the target type and gets the source from the value itself,
                // whereas a bitcast below is given both types.
                return cast(std::move(value), project.program.type(std::get_if<Op::Cast>(&node)->target), layout, line,
                            column);
            });
        case Tag::Bitcast:
            return replace_top(stack, line, column, [&](VmValue value) {
                const auto& operands = *std::get_if<Op::Bitcast>(&node);
                return bitcast(std::move(value), project.program.type(operands.from), project.program.type(operands.to),
                               layout.usize_size, line, column);
            });
        case Tag::Length:
            return replace_top(stack, line, column, [&](VmValue value) { return length(std::move(value), line, column); });
        default: break;
    }
    throw std::logic_error("not an operator opcode");
}

// Loads push one value and stores and `Pop` take one. A store pops its value before it looks for
// the destination, so the value is off the stack even when the destination gives an error.
std::expected<void, VmError> CanonicalVm::access_variable(const CanonicalInstruction& instruction) {
    const std::uint64_t line = instruction.line;
    const std::uint64_t column = instruction.column;
    const auto& node = instruction.opcode.node;
    switch (instruction.opcode.tag()) {
        case Tag::LoadLocal: {
            const auto& load = *std::get_if<Op::LoadLocal>(&node);
            // Without this test `frames.size() - 1` would wrap round to a huge index when there is
            // no frame.
            if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
            return push_result(stack, read_local_at(frames.size() - 1, load.local.value, load.action, line, column));
        }
        case Tag::LoadGlobal: {
            const auto& load = *std::get_if<Op::LoadGlobal>(&node);
            auto cell = global(load.symbol, line, column);
            if (!cell) return std::unexpected(std::move(cell.error()));
            // Having a cell doesn't mean that the global has been set, so this is asked before the
            // read; on failure its error is returned and nothing is pushed.
            if (auto set = global_is_set(load.symbol, **cell, line, column); !set) return set;
            return push_result(stack, read(*cell, load.action, line, column));
        }
        case Tag::StoreLocal: {
            auto value = pop(stack, line, column);
            if (!value) return std::unexpected(std::move(value.error()));
            auto replaced = replace_local(std::get_if<Op::StoreLocal>(&node)->local.value, std::move(*value), line, column);
            if (!replaced) return replaced;
            // Comes after the replacement because it must find the new value already in the slot;
            // a failed replacement has returned before this.
            return enter_closure_drops(line, column);
        }
        case Tag::StoreGlobal: {
            auto value = pop(stack, line, column);
            if (!value) return std::unexpected(std::move(value.error()));
            const SymbolId symbol = std::get_if<Op::StoreGlobal>(&node)->symbol;
            auto cell = global(symbol, line, column);
            if (!cell) return std::unexpected(std::move(cell.error()));
            (*cell)->set(std::move(*value));
            // Marked only once the cell holds the value. The bound keeps the index inside the
            // list: with 4 entries symbol 3 is marked, while symbol 4 leaves the list as it is.
            if (symbol.value < globals_stored.size()) globals_stored[symbol.value] = true;
            return enter_closure_drops(line, column);
        }
        case Tag::Pop: {
            auto value = pop(stack, line, column);
            if (!value) return std::unexpected(std::move(value.error()));
            return {};
        }
        default: break;
    }
    throw std::logic_error("not a variable opcode");
}

// The instruction tells how many values on top of the stack are the parts; they are moved into the
// aggregate, which then replaces them as one value.
std::expected<void, VmError> CanonicalVm::make_aggregate(const CanonicalInstruction& instruction) {
    const auto& node = instruction.opcode.node;
    std::size_t count = 0;
    switch (instruction.opcode.tag()) {
        case Tag::MakeList: count = std::get_if<Op::MakeList>(&node)->count; break;
        case Tag::MakeStruct: count = std::get_if<Op::MakeStruct>(&node)->fields.get().size(); break;
        case Tag::MakeEnum: count = std::get_if<Op::MakeEnum>(&node)->payload_count; break;
        default: throw std::logic_error("not an aggregate opcode");
    }
    // Must come before the iterator arithmetic, since a count above the stack's size would give an
    // iterator before its start. A count equal to the size is fine, and a count of 0 makes an
    // empty aggregate.
    if (count > stack.size()) return std::unexpected(error("canonical stack underflow", instruction.line, instruction.column));
    // The parts, in push order, moved out of the stack before the aggregate takes their place.
    const auto parts = stack.end() - static_cast<std::ptrdiff_t>(count);
    // Built outside the stack, because pushing while the parts are still being read could
    // invalidate the iterators into it.
    VmValue made;
    if (const auto* list = std::get_if<Op::MakeList>(&node)) {
        std::vector<LocalSlot> elements;
        elements.reserve(list->count);
        // List elements are held directly as slots, while struct fields and enum payloads below
        // each get a cell of their own.
        for (auto it = parts; it != stack.end(); ++it) elements.push_back(LocalSlot::of_value(std::move(*it)));
        made = VmValue::make_list(std::move(elements));
    } else if (const auto* fields = std::get_if<Op::MakeStruct>(&node)) {
        std::vector<VmStructField> entries;
        entries.reserve(count);
        auto it = parts;
        // Fields are paired with values by push order, not by field number: fields listed as 2, 0
        // with 10 then 20 pushed give field 2 the value 10 and field 0 the value 20. `it` can't
        // pass the end, because `count` is the length of this same field list.
        for (const FieldId field : fields->fields.get()) entries.push_back(VmStructField{field, make_cell(std::move(*it++))});
        made = VmValue::make_struct(std::move(entries));
    } else {
        VmPayloads payloads;
        for (auto it = parts; it != stack.end(); ++it) payloads.push_back(make_cell(std::move(*it)));
        made = VmValue::make_enum_of(std::get_if<Op::MakeEnum>(&node)->variant, std::move(payloads));
    }
    // Takes away the slots whose values were moved out, then the aggregate goes on top. With 5
    // values and a count of 3 the stack goes to 2 and then 3; with a count of 0 it grows from 5 to
    // 6.
    stack.drop_top(count);
    stack.push_back(std::move(made));
    return {};
}

// An unconditional jump leaves the stack alone, while a conditional one uses up its condition
// whether or not it jumps. Both change the position only through `set_ip`, whose error is passed
// on.
std::expected<void, VmError> CanonicalVm::follow_jump(const CanonicalInstruction& instruction) {
    const std::uint64_t line = instruction.line;
    const std::uint64_t column = instruction.column;
    const auto& node = instruction.opcode.node;
    if (const auto* jump = std::get_if<Op::Jump>(&node)) return set_ip(jump->target, line, column);
    auto value = pop(stack, line, column);
    if (!value) return std::unexpected(std::move(value.error()));
    // The test itself can fail, which is an error at this instruction and not a false condition.
    auto truth = value->truthy(line, column);
    if (!truth) return std::unexpected(std::move(truth.error()));
    // Only a false condition moves the position; a true one leaves it as it is, so the run goes on
    // without the jump.
    if (!*truth) return set_ip(std::get_if<Op::JumpIfFalse>(&node)->target, line, column);
    return {};
}

}  // namespace quarn_vm::canonical
