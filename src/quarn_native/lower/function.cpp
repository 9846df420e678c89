// The function lowering frame: storage of locals, register numbering, parameter stores, the
// block list and its terminators, and the assembly of the finished NativeMirFunction.
#include <algorithm>
#include <string>
#include <utility>

#include "quarn_native/lower/function_lowerer.hpp"

namespace quarn_native::native_mir_lower {

// Lowers one function body in two stages that share the lowerer's register, stack object and block
// lists. The first stage gives each local its storage and opens block 0. Body lowering then
// appends to the block that `current_block` names, and `lower()` adds the closing releases and
// terminator, puts initial clears at the front of block 0 and moves the lists into the result. A
// register, stack object or block is identified by its index in its list, so the order of creation
// fixes its number. Failures come back as the error of a `Lowered` value, and the first one ends
// the lowering.
Lowered<FunctionLowerer> FunctionLowerer::make(LoweringContext& context, LoweringFunction function) {
    FunctionLowerer lowerer;
    lowerer.context = &context;
    lowerer.function = std::move(function);
    const LoweringFunction& source = lowerer.function;
    for (std::size_t i = 0; i < source.locals.size(); ++i) lowerer.local_positions.try_emplace(source.locals[i].id, i);

    // Storage of every local: registers for scalars, stack objects for aggregates and for locals
    // whose address the body takes; an aggregate parameter arrives as its address.
    const std::set<LocalId> address_taken = address_taken_locals(lowerer.types(), *source.body);
    lowerer.escaping = escaping_locals(*source.body);
    for (const HirLocal& local : source.locals) {
        // A failed `machine_type` is not reported here: it means that the type has no
        // single-register form, and the branches below then treat the local as an aggregate.
        const auto machine = machine_type(lowerer.types(), local.ty, local.span);
        // This case comes before the address-taken test, so an aggregate parameter gets no stack
        // object even when the body takes its address. Its one pointer register serves both as the
        // incoming value and as the local, and the entry stores below pass it by.
        if (!machine && local.parameter) {
            const VirtualRegister reg = lowerer.new_register(MachineType::Pointer);
            lowerer.local_registers[local.id] = reg;
            lowerer.parameter_registers[local.id] = reg;
        } else if (!machine || address_taken.contains(local.id)) {
            auto local_layout = lowerer.layouts().layout_of(local.ty);
            if (!local_layout) {
                return std::unexpected(native_mir::at_source_position(std::move(local_layout.error()), local.span));
            }
            const quarn_hir::TypeLayout& layout = *local_layout;
            // A zero-sized local still gets one byte: nothing is ever stored in it.
            const StackObjectId object{static_cast<std::uint32_t>(lowerer.stack_objects.size())};
            // The last field marks whether the body takes the address. It is false for an
            // aggregate that is here just because it does not fit a register.
            lowerer.stack_objects.push_back(NativeStackObject{object, std::max<std::uint32_t>(layout.size, 1),
                                                              layout.align, address_taken.contains(local.id)});
            lowerer.local_stack_objects[local.id] = object;
            // The dereference holds because a parameter without a machine type went into the first
            // branch. This register carries the incoming scalar; the local itself lives in the
            // stack object, which is filled on entry.
            if (local.parameter) lowerer.parameter_registers[local.id] = lowerer.new_register(*machine);
        } else {
            const VirtualRegister reg = lowerer.new_register(*machine);
            lowerer.local_registers[local.id] = reg;
            if (local.parameter) lowerer.parameter_registers[local.id] = reg;
        }
    }

    QUARN_LOWER_TRY(result_layout, aggregate_layout(lowerer.layouts(), source.result, source.span));
    if (result_layout) lowerer.hidden_result = lowerer.new_register(MachineType::Pointer);

    // `emit` indexes `blocks` with `current_block`, so block 0 has to exist before the parameter
    // stores below.
    lowerer.new_block();
    lowerer.current_block = 0;

    // Parameters that live in memory are stored to their objects on entry.
    for (const HirLocal& param : source.params) {
        // Parameters held in registers have no object and are skipped. For example, if an
        // address-taken Bool parameter is the sole local and the result is no aggregate, register
        // 0 is the incoming value, register 1 receives the address of object 0, and register 0 is
        // stored through register 1.
        const auto object = lowerer.local_stack_objects.find(param.id);
        if (object == lowerer.local_stack_objects.end()) continue;
        const auto incoming = lowerer.parameter_registers.find(param.id);
        if (incoming == lowerer.parameter_registers.end()) continue;
        const VirtualRegister address = lowerer.new_register(MachineType::Pointer);
        lowerer.emit(NativeMirInst::StackAddress{address, object->second}, param.span);
        lowerer.emit(NativeMirInst::Store{address, incoming->second, lowerer.register_types[incoming->second.value], false},
                     param.span);
    }
    return lowerer;
}

void FunctionLowerer::emit(NativeMirInst inst, quarn_ast::Span span) {
    blocks[current_block].instructions.push_back(SpannedNativeInst{std::move(inst), span});
}

BlockId FunctionLowerer::new_block() {
    const BlockId id{static_cast<std::uint32_t>(blocks.size())};
    NativeMirBlock block;
    block.id = id;
    // The push may reallocate the list, so a reference to a block must not be kept across this
    // call; hold its id instead.
    blocks.push_back(std::move(block));
    return id;
}

Lowered<void> FunctionLowerer::terminate(NativeTerminator terminator) {
    NativeMirBlock& block = blocks[current_block];
    // Unreachable doubles as the mark of an open block. Terminating a block with Unreachable
    // therefore leaves it open, and a later terminator is still accepted.
    if (!block.terminator.is<NativeTerminator::Unreachable>()) {
        return std::unexpected(
            NativeMirError::make("native MIR block received more than one terminator", "E_NATIVE_MIR_CFG"));
    }
    block.terminator = std::move(terminator);
    return {};
}

bool FunctionLowerer::current_is_terminated() const {
    return !blocks[current_block].terminator.is<NativeTerminator::Unreachable>();
}

VirtualRegister FunctionLowerer::new_register(MachineType type) {
    register_types.push_back(type);
    return VirtualRegister{static_cast<std::uint32_t>(register_types.size() - 1)};
}

Lowered<VirtualRegister> FunctionLowerer::allocate_temporary(TypeId type, quarn_ast::Span span) {
    QUARN_LOWER_TRY(layout, layouts().layout_of(type));
    const StackObjectId object{static_cast<std::uint32_t>(stack_objects.size())};
    // The object is marked as address-taken because its users reach it through the pointer
    // returned here.
    stack_objects.push_back(NativeStackObject{object, layout.size, layout.align, true});
    return stack_address(object, span);
}

VirtualRegister FunctionLowerer::unit_value(quarn_ast::Span span) {
    const VirtualRegister reg = new_register(MachineType::I8);
    emit(NativeMirInst::Const{reg, 0, MachineType::I8}, span);
    return reg;
}

Lowered<void> FunctionLowerer::lower_block(const std::vector<HirStatement>& statements) {
    for (const HirStatement& statement : statements) {
        // Statements after one that closed the block are dropped. Lowering them would append
        // instructions behind the terminator, and a second terminator would be an error.
        if (current_is_terminated()) break;
        QUARN_LOWER_CHECK(lower_statement(statement));
    }
    return {};
}

const HirLocal* FunctionLowerer::local_record(LocalId local) const {
    // The result points into `function.locals`, so it is valid as long as that list is unchanged;
    // an unknown id gives null.
    const auto found = local_positions.find(local);
    return found == local_positions.end() ? nullptr : &function.locals[found->second];
}

Lowered<NativeMirFunction> FunctionLowerer::lower() && {
    if (function.interrupt) emit(NativeMirInst::InterruptDefinition{*function.interrupt}, function.span);
    // A closure passed by value belongs to the parameter from entry on.
    for (const HirLocal& param : function.params) {
        if (!holds_closure(param.ty)) continue;
        // The flag is set in the entry block before any statement of the body, so every exit finds
        // it initialised.
        const ClosureHolder holder = add_closure_holder(param.id, true);
        emit(NativeMirInst::Const{holder.held, 1, MachineType::Bool}, param.span);
    }
    QUARN_LOWER_CHECK(lower_block(*function.body));
    // No heap holds environments: one made in a loop iteration cannot outlive it.
    if (const auto escaping = closure_leaving_its_iteration(types(), *function.body)) {
        return std::unexpected(unsupported(*escaping, "closure environment that outlives its loop iteration"));
    }
    // A function instance is walked with the closures it holds (whose captures are its locals);
    // closure bodies and release functions are not walked again on their own.
    if (!closure_environment) {
        ClosureOwnership ownership;
        ownership.owning_types = names().owning_closure_types;
        for (const auto& entry : names().closure_releases) {
            // Releases are keyed by instance and closure id together. While instance 3 is lowered,
            // an entry for instance 2 is passed over even if its closure id also occurs here.
            if (entry.first.instance == function.instance) ownership.owning.insert(entry.first.id);
        }
        if (const auto moved = owning_closure_moved_into_aggregate(types(), ownership, function.params,
                                                                   function.locals, *function.body)) {
            return std::unexpected(
                unsupported(*moved, "closure that owns values held by a field, an element or a payload"));
        }
    }
    for (const LocalId captured : function.released_captures) {
        if (current_is_terminated()) break;
        QUARN_LOWER_TRY(closure, lower_local_value(captured, function.span));
        QUARN_LOWER_CHECK(release_closure(closure, function.span));
    }

    // A body that falls off its end returns unit. A value function's end is never reached:
    // `check` refuses every function and closure whose body can run to its end, so the block
    // left there (the join of branches that all return, the exit of `while true`) is unreachable.
    const bool returns_unit = [&] {
        const CanonicalType* type = layouts().type(function.result);
        // A result type that cannot be found counts as not unit, so an open end then gets the
        // trap.
        return type != nullptr && type->is<CanonicalType::Unit>();
    }();
    QUARN_LOWER_TRY(result_layout, aggregate_layout(layouts(), function.result, function.span));
    if (!current_is_terminated()) {
        if (returns_unit) {
            // The releases must be emitted before the Return, which closes the block. They may
            // move lowering on to another block; `terminate` closes whichever one is current by
            // then.
            QUARN_LOWER_CHECK(release_closure_parameters(function.span));
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Return{}));
        } else {
            QUARN_LOWER_CHECK(terminate(NativeTerminator::Trap{}));
        }
    }
    // All exits have been lowered by this point, so each shared deferred body has its full list of
    // continuations.
    QUARN_LOWER_CHECK(finish_deferred_dispatch());

    // Environments with a release word start out with nothing to release, and closure holders
    // other than parameters with no closure of their own.
    std::vector<SpannedNativeInst> cleared;
    // The clears are collected now because the body decides which holders and environments exist.
    // A parameter's `held` is left out, as it was set to 1 above. One closure parameter, one
    // closure local and one released environment give six instructions: one for the parameter, two
    // for the local and three for the environment.
    for (const ClosureHolder& holder : closure_holders) {
        if (!holder.parameter) {
            cleared.push_back(SpannedNativeInst{NativeMirInst::Const{holder.held, 0, MachineType::Bool}, function.span});
        }
        cleared.push_back(
            SpannedNativeInst{NativeMirInst::Const{holder.retired, 0, MachineType::Pointer}, function.span});
    }
    for (const StackObjectId object : released_environments) {
        const VirtualRegister address = new_register(MachineType::Pointer);
        const VirtualRegister null = new_register(MachineType::Pointer);
        cleared.push_back(SpannedNativeInst{NativeMirInst::StackAddress{address, object}, function.span});
        cleared.push_back(SpannedNativeInst{NativeMirInst::Const{null, 0, MachineType::Pointer}, function.span});
        cleared.push_back(SpannedNativeInst{NativeMirInst::Store{address, null, MachineType::Pointer, false}, function.span});
    }
    auto& entry = blocks.front().instructions;
    // A leading InterruptDefinition stays in front and the clears go right behind it. They precede
    // the rest of block 0, so no release can read a flag or release word before it is set. The
    // insertion shifts the instructions after it, so positions noted earlier in block 0 no longer
    // match.
    const auto first = std::ranges::find_if(entry, [](const SpannedNativeInst& inst) {
        return !inst.inst.is<NativeMirInst::InterruptDefinition>();
    });
    entry.insert(first, cleared.begin(), cleared.end());
    // This follows the last use of `blocks.front()` as the entry and of `current_block` as an
    // index. Nothing may be emitted or terminated afterwards, since both look a block up by its
    // place in the list.
    order_blocks_by_flow();

    NativeMirFunction lowered;
    for (const HirLocal& param : function.params) {
        // The parameter list follows the declared order, not register numbers. A parameter is
        // missing from the map when the function's locals hold no record of it marked as a
        // parameter.
        const auto incoming = parameter_registers.find(param.id);
        if (incoming == parameter_registers.end()) {
            return std::unexpected(NativeMirError::make("resolved HIR parameter has no incoming virtual register",
                                                        "E_NATIVE_MIR_PARAMETER"));
        }
        lowered.params.push_back(incoming->second);
    }
    for (const HirLocal& param : function.params) {
        QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), param.ty, param.span));
        // One entry is added per parameter, empty for one that is not an aggregate, so the two
        // lists stay parallel.
        lowered.param_aggregates.push_back(layout);
    }
    if (closure_environment) {
        // The environment becomes the first parameter, and both lists must shift together. With
        // parameters in registers 0 and 1 and the environment in 2, the order becomes 2, 0, 1, and
        // the layouts gain an empty first entry.
        lowered.params.insert(lowered.params.begin(), *closure_environment);
        lowered.param_aggregates.insert(lowered.param_aggregates.begin(), std::nullopt);
    }
    // A unit function sets neither result field; any other sets exactly one, the aggregate layout
    // or the machine type.
    if (!returns_unit) {
        if (result_layout) {
            lowered.aggregate_return = result_layout;
        } else {
            QUARN_LOWER_TRY(machine, machine_type(types(), function.result, function.span));
            lowered.result = machine;
        }
    }
    const std::string* name = function_link_name(function.symbol, function.type_args);
    if (name == nullptr) {
        return std::unexpected(
            NativeMirError::make("concrete HIR function has no resolved machine symbol", "E_NATIVE_MIR_SYMBOL"));
    }
    lowered.name = *name;
    // The lists are moved out from here on, so registers, objects and blocks have to be complete
    // before this line.
    lowered.register_types = std::move(register_types);
    lowered.stack_objects = std::move(stack_objects);
    lowered.blocks = std::move(blocks);
    lowered.hidden_result = hidden_result;
    lowered.instance = function.instance;
    // This is an id, not a place in the list, so it still names the entry after the blocks were
    // reordered.
    lowered.entry = BlockId{0};
    lowered.convention = function.convention;
    lowered.span = function.span;
    return lowered;
}

}  // namespace quarn_native::native_mir_lower
