// Statement and cleanup lowering: the blocks of conditionals, loops and matches, and the cleanup
// lists that the executable form attaches to `return`, `break`, `continue` and `?`. A cleanup list
// is an ordinary statement list, lowered in place where control leaves the scope; it stops at the
// first statement that finds the block terminated. A deferred block's body is lowered once and
// reached from each RunDeferred statement that names it (deferred.cpp).
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "quarn_native/lower/function_lowerer.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirPlaceBase;
using S = HirStatement;

Lowered<void> FunctionLowerer::lower_cleanups(const std::vector<HirBlock>& cleanups) {
    for (const HirBlock& block : cleanups) {
        for (const HirStatement& statement : block.statements) {
            if (current_is_terminated()) break;
            QUARN_LOWER_CHECK(lower_statement(statement));
        }
    }
    return {};
}

namespace {

// A drop whose glue runs nothing: what an instance of a generic type that needs no drop keeps.
bool runs_nothing(const HirStatement& statement) {
    const auto* expression = statement.get_if<S::Expr>();
    if (expression == nullptr) return false;
    const auto* drop = expression->expr.kind.get_if<HirExprKind::Drop>();
    return drop != nullptr && std::ranges::all_of(drop->glue, runs_nothing);
}

}  // namespace

bool FunctionLowerer::cleanup_runs_something(const HirBlock& cleanup) {
    return !std::ranges::all_of(cleanup.statements, runs_nothing);
}

bool FunctionLowerer::cleanups_have_statements(const std::vector<HirBlock>& cleanups) {
    return std::ranges::any_of(cleanups, [](const HirBlock& block) { return !block.statements.empty(); });
}

Lowered<VirtualRegister> FunctionLowerer::keep_value(VirtualRegister value, TypeId type, quarn_ast::Span span) {
    QUARN_LOWER_TRY(zero_sized, is_zero_sized(layouts(), type));
    if (zero_sized) return value;
    QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), type, span));
    if (layout) {
        QUARN_LOWER_TRY(copy, allocate_temporary(type, span));
        emit(NativeMirInst::AggregateCopy{copy, value, layout->bytes, layout->alignment}, span);
        return copy;
    }
    const VirtualRegister kept = new_register(register_types[value.value]);
    emit(NativeMirInst::Copy{kept, value, register_types[value.value]}, span);
    return kept;
}

Lowered<void> FunctionLowerer::lower_statement(const HirStatement& statement) {
    // A refusal found below a statement that has no position of its own (a type without a native
    // layout) is placed at the statement.
    auto lowered = lower_statement_in_place(statement);
    if (!lowered) return std::unexpected(native_mir::at_source_position(std::move(lowered.error()), statement.span()));
    return lowered;
}

Lowered<void> FunctionLowerer::lower_let(const HirStatement::Let& let) {
    if (local_stack_objects.contains(let.local)) {
        // Calls write straight into the local's object; structure literals are built there.
        if (let.value.tag() == HirExprKind::Tag::Call || let.value.tag() == HirExprKind::Tag::CallIndirect) {
            return lower_aggregate_call_into(let);
        }
        if (let.value.tag() == HirExprKind::Tag::StructInit) {
            return lower_struct_initializer(let.local, let.value, let.span);
        }
    }
    QUARN_LOWER_TRY(value, lower_expr(let.value));
    return assign_local(let.local, value, let.span);
}

Lowered<void> FunctionLowerer::lower_statement_in_place(const HirStatement& statement) {
    switch (statement.tag()) {
        case S::Tag::Let: {
            const auto& let = *statement.get_if<S::Let>();
            const HirLocal* record = local_record(let.local);
            if (record == nullptr || !holds_closure(record->ty)) return lower_let(let);
            // A closure local holds what its value gives it; a whole closure holder read there
            // moves its closure to this one (see note_closure_moved).
            const auto existing = closure_holder(let.local);
            const ClosureHolder holder = existing ? *existing : add_closure_holder(let.local, false);
            const HirExpr* outer = std::exchange(handed_to_holder, &let.value);
            auto lowered = lower_let(let);
            handed_to_holder = outer;
            if (!lowered) return lowered;
            note_closure_held(holder, let.span);
            return {};
        }
        case S::Tag::Assign: {
            const auto& assign = *statement.get_if<S::Assign>();
            const auto* local = assign.place.base.get_if<HirPlaceBase::Local>();
            const bool whole_local = local != nullptr && assign.place.projections.empty();
            // A cleanup left with nothing to run (a generic type whose instance needs no drop) is
            // no cleanup at all. A closure that is replaced ends: what it owns is dropped at the
            // store.
            const bool replaces_closure = holds_closure(assign.place.ty);
            if (assign.cleanup && cleanup_runs_something(*assign.cleanup) && !replaces_closure && !whole_local) {
                // The value first, taken out of whatever the place's code and the old value's
                // glue could reach; then the place, the old value's drop (the place still holds it
                // while its glue runs) and the store.
                QUARN_LOWER_TRY(value, lower_expr(assign.value));
                QUARN_LOWER_TRY(kept, keep_value(value, assign.place.ty, assign.span));
                QUARN_LOWER_TRY(address, lower_place_address(assign.place));
                QUARN_LOWER_CHECK(lower_cleanups({*assign.cleanup}));
                if (current_is_terminated()) return {};
                return write_value(address, kept, assign.place.ty, assign.span);
            }
            if ((assign.cleanup && cleanup_runs_something(*assign.cleanup)) || replaces_closure) {
                std::optional<VirtualRegister> address;
                if (!whole_local || replaces_closure) {
                    QUARN_LOWER_TRY(target, lower_place_address(assign.place));
                    address = target;
                }
                // The replaced closure is released before its successor is made: a closure
                // expression met again (in a loop) makes its value in the environment of the one
                // it made before.
                // A closure holder whose closure was moved out has nothing of it to release;
                // given a closure again, it holds that one (see note_closure_moved).
                const auto holder = whole_local ? closure_holder(local->local) : std::nullopt;
                if (replaces_closure && holder) {
                    QUARN_LOWER_CHECK(release_held_closure(*holder, false, assign.span));
                } else if (replaces_closure) {
                    QUARN_LOWER_CHECK(release_closure(*address, assign.span));
                }
                // The old value's drop runs between the new value and the store: the place still
                // holds the old value while its glue runs, and the new value is first taken out of
                // whatever the glue could reach (a register the cleanup may read, storage a drop
                // function may write).
                const HirExpr* outer = std::exchange(handed_to_holder, holder ? &assign.value : handed_to_holder);
                auto lowered = lower_expr(assign.value);
                handed_to_holder = outer;
                if (!lowered) return std::unexpected(std::move(lowered.error()));
                VirtualRegister value = *lowered;
                if (assign.cleanup) {
                    QUARN_LOWER_TRY(kept, keep_value(value, assign.place.ty, assign.span));
                    QUARN_LOWER_CHECK(lower_cleanups({*assign.cleanup}));
                    if (current_is_terminated()) return {};
                    value = kept;
                }
                if (holder) note_closure_held(*holder, assign.span);
                if (whole_local) return assign_local(local->local, value, assign.span);
                return write_value(*address, value, assign.place.ty, assign.span);
            }
            if (whole_local) {
                QUARN_LOWER_TRY(value, lower_expr(assign.value));
                return assign_local(local->local, value, assign.span);
            }
            // The value is evaluated before the place's address, as the engines do: a call in
            // the index runs after the value's calls. An aggregate value is an address; when the
            // place's code may write memory its bytes are copied first, so that the store writes
            // the value as it was evaluated.
            QUARN_LOWER_TRY(value, lower_expr(assign.value));
            QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), assign.value.ty, assign.value.span));
            VirtualRegister stored = value;
            if (layout && may_write_memory(assign.place)) {
                QUARN_LOWER_TRY(copy, allocate_temporary(assign.value.ty, assign.value.span));
                emit(NativeMirInst::AggregateCopy{copy, value, layout->bytes, layout->alignment}, assign.value.span);
                stored = copy;
            }
            QUARN_LOWER_TRY(address, lower_place_address(assign.place));
            return write_value(address, stored, assign.place.ty, assign.span);
        }
        case S::Tag::If: {
            const auto& branch = *statement.get_if<S::If>();
            QUARN_LOWER_TRY(condition, lower_expr(branch.condition));
            const BlockId then_block = new_block();
            const BlockId else_block = new_block();
            const BlockId join = new_block();
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{condition, then_block, else_block}));
            current_block = then_block.value;
            QUARN_LOWER_CHECK(lower_block(branch.then_body));
            if (!current_is_terminated()) QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
            current_block = else_block.value;
            if (branch.else_body) QUARN_LOWER_CHECK(lower_block(*branch.else_body));
            if (!current_is_terminated()) QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
            current_block = join.value;
            return {};
        }
        case S::Tag::While: {
            const auto& loop = *statement.get_if<S::While>();
            const BlockId header = new_block();
            const BlockId body = new_block();
            const BlockId exit = new_block();
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{header}));
            current_block = header.value;
            QUARN_LOWER_TRY(condition, lower_expr(loop.condition));
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{condition, body, exit}));
            current_block = body.value;
            loop_targets.emplace_back(header, exit);
            auto lowered = lower_block(loop.body);
            loop_targets.pop_back();
            if (!lowered) return lowered;
            if (!current_is_terminated()) QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{header}));
            current_block = exit.value;
            return {};
        }
        case S::Tag::Match: return lower_match(*statement.get_if<S::Match>());
        case S::Tag::Break:
        case S::Tag::Continue: {
            const bool is_break = statement.tag() == S::Tag::Break;
            const auto& cleanups =
                is_break ? statement.get_if<S::Break>()->cleanups : statement.get_if<S::Continue>()->cleanups;
            QUARN_LOWER_CHECK(lower_cleanups(cleanups));
            if (loop_targets.empty()) {
                return std::unexpected(unsupported(
                    statement.span(), is_break ? "break outside a scalar MIR loop" : "continue outside a scalar MIR loop"));
            }
            const auto& [header, exit] = loop_targets.back();
            return terminate(NativeTerminator::Jump{is_break ? exit : header});
        }
        case S::Tag::Expr: {
            QUARN_LOWER_CHECK(lower_expr(statement.get_if<S::Expr>()->expr));
            return {};
        }
        case S::Tag::Return: {
            const auto& ret = *statement.get_if<S::Return>();
            QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), function.result, ret.span));
            std::optional<VirtualRegister> value;
            // The caller holds the result: a closure parameter returned whole is moved to it. (A
            // local's closure lives in this frame: the local's end still releases it.)
            const auto returned = ret.value ? whole_local_read(*ret.value) : std::nullopt;
            const auto returned_holder = returned ? closure_holder(*returned) : std::nullopt;
            const HirExpr* outer = std::exchange(
                handed_to_holder, returned_holder && returned_holder->parameter ? &*ret.value : handed_to_holder);
            if (ret.value) {
                if (layout) {
                    if (!hidden_result) {
                        return std::unexpected(NativeMirError::make("aggregate return has no hidden result register",
                                                                    "E_NATIVE_MIR_ABI"));
                    }
                    QUARN_LOWER_TRY(built, lower_direct_aggregate_expr_into(*ret.value, *hidden_result));
                    if (built) {
                        value = *built;
                    } else {
                        QUARN_LOWER_TRY(address, lower_expr(*ret.value));
                        value = address;
                    }
                } else {
                    QUARN_LOWER_TRY(scalar, lower_expr(*ret.value));
                    value = scalar;
                }
            }
            handed_to_holder = outer;
            const CanonicalType* type = layouts().type(function.result);
            const bool unit = type != nullptr && type->is<CanonicalType::Unit>();
            if (value && !unit && exit_runs_code(ret.cleanups)) {
                // The value is the one computed here, and the cleanups may still change what it was
                // read from: a local read bare is the local's own register, an aggregate value is
                // the address of its storage (a local, a parameter, a global element). The scalar
                // is taken into a register of its own, the aggregate into the hidden result.
                if (layout) {
                    if (*value != *hidden_result) {
                        emit(NativeMirInst::AggregateCopy{*hidden_result, *value, layout->bytes, layout->alignment},
                             ret.span);
                        value = *hidden_result;
                    }
                } else if (runs_deferred_again(ret.cleanups)) {
                    // One register for every such return: a body that several exits run keeps
                    // what each of them holds across it live through the whole body (and back
                    // through every exit that jumps to it).
                    const VirtualRegister taken = return_register(register_types[value->value]);
                    emit(NativeMirInst::Copy{taken, *value, register_types[value->value]}, ret.span);
                    value = taken;
                } else if (std::ranges::any_of(local_registers, [&](const auto& local) { return local.second == *value; })) {
                    const VirtualRegister taken = new_register(register_types[value->value]);
                    emit(NativeMirInst::Copy{taken, *value, register_types[value->value]}, ret.span);
                    value = taken;
                }
            }
            QUARN_LOWER_CHECK(lower_cleanups(ret.cleanups));
            QUARN_LOWER_CHECK(release_closure_parameters(ret.span));
            if (unit) return terminate(NativeTerminator::Return{});
            if (layout) {
                if (!value) return std::unexpected(unsupported(ret.span, "missing aggregate return value"));
                return terminate(NativeTerminator::ReturnAggregate{*value, *layout});
            }
            return terminate(NativeTerminator::Return{value});
        }
        case S::Tag::Defer: return {};
        case S::Tag::RunDeferred: return lower_run_deferred(*statement.get_if<S::RunDeferred>());
        case S::Tag::For: return std::unexpected(unsupported(statement.span(), "aggregate/place control flow"));
    }
    throw std::logic_error("statement tag outside the executable form's numbering");
}

Lowered<void> FunctionLowerer::lower_aggregate_call_into(const HirStatement::Let& let) {
    const VirtualRegister destination = stack_address(local_stack_objects.at(let.local), let.span);
    const HirExpr& value = let.value;
    QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), value.ty, value.span));
    if (!layout) return std::unexpected(unsupported(value.span, "aggregate call result layout"));
    NativeCallee callee;
    const std::vector<HirExpr>* args = nullptr;
    quarn_ast::CallConvention convention{};
    if (const auto* call = value.kind.get_if<HirExprKind::Call>()) {
        const std::string* name = function_link_name(call->symbol, call->type_args);
        if (name == nullptr) {
            return std::unexpected(NativeMirError::make("resolved HIR call has no native link symbol", "E_NATIVE_MIR_CALL"));
        }
        callee = NativeCallee::Direct{*name};
        args = &call->args;
        convention = call->convention;
    } else {
        const auto& indirect = *value.kind.get_if<HirExprKind::CallIndirect>();
        QUARN_LOWER_TRY(target, lower_native_callee(*indirect.callee));
        callee = std::move(target);
        args = &indirect.args;
        convention = indirect.convention;
    }
    QUARN_LOWER_TRY(arguments, lower_call_arguments(*args, convention));
    NativeMirInst::Call inst;
    inst.destination = destination;
    inst.callee = std::move(callee);
    inst.arguments = std::move(arguments.arguments);
    inst.argument_aggregates = std::move(arguments.aggregates);
    inst.convention = convention;
    inst.aggregate_result = *layout;
    emit(std::move(inst), value.span);
    return {};
}

// The tag is loaded once; a chain of comparisons dispatches to the arm blocks (a wildcard ends the
// chain, an untested tag traps), each arm binds its payload and falls through to JOIN.
Lowered<void> FunctionLowerer::lower_match(const HirStatement::Match& match) {
    if (!match.exhaustive) return std::unexpected(unsupported(match.span, "non-exhaustive canonical match"));
    QUARN_LOWER_TRY(scrutinee, lower_expr(match.scrutinee));
    const VirtualRegister tag = new_register(MachineType::I32);
    emit(NativeMirInst::Load{tag, scrutinee, MachineType::I32, false}, match.span);
    const BlockId join = new_block();
    std::vector<BlockId> arm_blocks;
    for (std::size_t i = 0; i < match.arms.size(); ++i) arm_blocks.push_back(new_block());

    bool every_arm_tested = true;
    for (std::size_t i = 0; i < match.arms.size(); ++i) {
        const HirMatchArm& arm = match.arms[i];
        if (!arm.pattern) {
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{arm_blocks[i]}));
            every_arm_tested = false;
            break;
        }
        const BlockId next = new_block();
        const VirtualRegister expected = new_register(MachineType::I32);
        emit(NativeMirInst::Const{expected, arm.pattern->discriminant, MachineType::I32}, arm.span);
        const VirtualRegister matches = new_register(MachineType::Bool);
        emit(NativeMirInst::Compare{matches, NativeCompareOp::Equal, tag, expected, MachineType::I32}, arm.span);
        QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{matches, arm_blocks[i], next}));
        current_block = next.value;
    }
    if (every_arm_tested) QUARN_LOWER_CHECK(terminate(NativeTerminator::Trap{}));

    const bool by_reference = match.mode != quarn_ast::MatchMode::Move;
    bool join_reached = false;
    for (std::size_t i = 0; i < match.arms.size(); ++i) {
        const HirMatchArm& arm = match.arms[i];
        current_block = arm_blocks[i].value;
        if (arm.pattern) {
            QUARN_LOWER_TRY(variant, layouts().enum_variant_layout(match.scrutinee.ty, arm.pattern->variant));
            // An arm may bind fewer payloads than the variant has (a drop glue's arm binds none).
            if (arm.bindings.size() > variant.fields.size()) {
                return std::unexpected(unsupported(match.span, "match payload binding arity"));
            }
            for (std::size_t b = 0; b < arm.bindings.size(); ++b) {
                const HirLocal& binding = arm.bindings[b];
                QUARN_LOWER_TRY(field, offset_address(scrutinee, variant.fields[b].offset, arm.span));
                if (by_reference) {
                    QUARN_LOWER_CHECK(assign_local(binding.id, field, binding.span));
                    continue;
                }
                QUARN_LOWER_TRY(value, value_at(field, variant.fields[b].ty, arm.span));
                QUARN_LOWER_CHECK(assign_local(binding.id, value, binding.span));
            }
        }
        QUARN_LOWER_CHECK(lower_block(arm.body));
        if (!current_is_terminated()) {
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
            join_reached = true;
        }
    }
    current_block = join.value;
    if (!join_reached) QUARN_LOWER_CHECK(terminate(NativeTerminator::Trap{}));
    return {};
}

}  // namespace quarn_native::native_mir_lower
