// The main loop: the decoding of bodies into steps, and the loop that runs them.
//
// The loop keeps the instruction pointer, the current body and the current locals in registers
// and dispatches each step with its own indirect jump (threaded code), so that the branch
// predictor sees every opcode's successor separately. A step whose fast case does not apply, and
// every instruction that has no fast case, goes through `execute`; after it the loop loads the
// current frame again, since a call, return or HALT may have changed it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_interp/scalar_ops.hpp"
#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/expression_steps.hpp"
#include "quarn_vm/host_fast.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

namespace {

using quarn_ast::BinOp;
using quarn_bytecode::LocalKind;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_bytecode::canonical::CanonicalProjection;
using Op = CanonicalOpcode;
using Tag = CanonicalOpcode::Tag;
using Step = DecodedStep;
using Kind = VmValue::Kind;

// The integer operators the loop computes in place: false, leaving `out` alone, for anything
// `integer_bits` does not cover (every failure included); `execute` then decides. `out` holds no
// counted handle (an Int operand, or a fresh Unit), so the result is written over it directly.
[[gnu::always_inline]] inline bool fast_integer(const Step& step, std::int64_t a, std::int64_t b,
                                                const quarn_hir::TargetDataLayout&, VmValue& out) {
    const auto op = static_cast<BinOp>(step.op);
    std::uint64_t bits = 0;
    if (!integer_bits(op, step.width, step.integer != 0, a, b, bits)) return false;
    out.set_scalar(is_comparison(op) ? Kind::Bool : Kind::Int, bits);
    return true;
}

// The same giving the result's payload alone (an Int's, or a Bool's for a comparison), for the
// steps that write it straight into its stack or local slot or only test it: a value built in a
// temporary and then moved would be written and read back at once.
[[gnu::always_inline]] inline bool step_bits(const Step& step, std::int64_t a, std::int64_t b, std::uint64_t& bits) {
    return integer_bits(static_cast<BinOp>(step.op), step.width, step.integer != 0, a, b, bits);
}
[[gnu::always_inline]] inline Kind step_kind(const Step& step) {
    return is_comparison(static_cast<BinOp>(step.op)) ? Kind::Bool : Kind::Int;
}

// The operator of an integer BINARY, or null.
const Op::Binary* integer_binary(const CanonicalInstruction& instruction) {
    const auto* binary = instruction.opcode.get_if<Op::Binary>();
    if (binary == nullptr || binary->operand_type.kind != CanonicalOperandType::Kind::Integer) return nullptr;
    return binary;
}

void set_operator(Step& step, const Op::Binary& binary, const quarn_hir::TargetDataLayout& layout) {
    const quarn_hir::IntegerType type = binary.operand_type.integer;
    step.op = static_cast<std::uint8_t>(binary.op);
    step.width = type == quarn_hir::IntegerType::LegacyInt
                     ? 0
                     : static_cast<std::uint8_t>(quarn_hir::integer_semantics::integer_width(type, layout));
    step.integer = quarn_hir::integer_semantics::integer_is_signed(type) ? 1 : 0;
}

// A JUMP_IF_FALSE whose target lies inside the body, or null.
const Op::JumpIfFalse* branch_inside(const CanonicalInstruction& instruction, std::size_t count) {
    const auto* jump = instruction.opcode.get_if<Op::JumpIfFalse>();
    if (jump == nullptr || jump->target >= count || jump->target > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    return jump;
}

// Whether a direct call of `instance` with `argc` arguments passes every check of a function
// entry but the nesting limit, so that the loop may enter it without asking again.
bool enterable(const CanonicalBytecodeProject& project, std::uint32_t instance, std::uint32_t argc) {
    if (instance >= project.functions.size()) return false;
    const auto& function = project.functions[instance];
    if (function.instance.value != instance || function.external ||
        function.convention == quarn_ast::CallConvention::C || function.params.size() != argc) {
        return false;
    }
    for (const auto& param : function.params) {
        if (param.id.value >= function.body.slots) return false;
    }
    return true;
}

// Whether every local of `body` is a plain slot (none starts as a shared cell), so that a call
// may set up its frame by sizing a recycled slot vector.
bool plain_locals(const CanonicalBytecodeBody& body) {
    const std::size_t kinds = std::min<std::size_t>(body.local_kinds.size(), body.slots);
    for (std::size_t slot = 0; slot < kinds; ++slot) {
        if (body.local_kinds[slot] == LocalKind::Shared) return false;
    }
    return true;
}

// The most projections a decoded place path holds.
constexpr std::size_t kMaxPath = 8;

// A RESOLVE_PLACE of a local's path of fields and stack indices, followed by a READ_PLACE that
// copies or moves or by a STORE_PLACE: decoded as one PathRead or PathStore step whose
// projections are appended to `paths`. False when the pair does not have that form.
bool decode_path(const CanonicalBytecodeBody& body, std::size_t i, Step& step, std::vector<PathStep>& paths,
                 const std::vector<std::uint32_t>& index_locals = {}) {
    const auto& code = body.instructions;
    if (i + 1 >= code.size()) return false;
    const auto& place = *code[i].opcode.get_if<Op::ResolvePlace>();
    const auto* base = place.base.get_if<CanonicalPlaceBase::Local>();
    const auto& projections = place.projections.get();
    if (base == nullptr || base->local.value >= body.slots || projections.empty() || projections.size() > kMaxPath) {
        return false;
    }
    Step::Kind kind = Step::Kind::PathStore;
    std::uint8_t copies = 0;
    if (const auto* read = code[i + 1].opcode.get_if<Op::ReadPlace>()) {
        if (read->action != OwnershipAction::Copy && read->action != OwnershipAction::Move) return false;
        kind = Step::Kind::PathRead;
        copies = read->action == OwnershipAction::Copy ? 1 : 0;
    } else if (!code[i + 1].opcode.is<Op::StorePlace>()) {
        return false;
    }
    std::vector<PathStep> path;
    std::uint8_t indices = 0;
    for (const auto& projection : projections) {
        if (const auto* field = projection.get_if<CanonicalProjection::Field>()) {
            path.push_back(PathStep{field->field, false});
        } else if (projection.get_if<CanonicalProjection::StackIndex>() != nullptr) {
            path.push_back(PathStep{FieldId{}, true, index_locals.empty() ? 0 : index_locals[indices % index_locals.size()]});
            ++indices;
        } else {
            return false;
        }
    }
    if (!index_locals.empty()) {
        if (indices != index_locals.size()) return false;
        kind = kind == Step::Kind::PathRead ? Step::Kind::LocalsPathRead : Step::Kind::LocalsPathStore;
    }
    step.kind = kind;
    step.op = copies;
    step.width = static_cast<std::uint8_t>(path.size());
    step.integer = indices;
    step.slot = base->local.value;
    step.value = static_cast<std::int64_t>(paths.size());
    paths.insert(paths.end(), path.begin(), path.end());
    return true;
}

// The local of a RESOLVE_PLACE of a bare local at `j` followed by a STORE_PLACE, or -1.
std::int64_t bare_local_store(const CanonicalBytecodeBody& body, std::size_t j) {
    const auto& code = body.instructions;
    if (j + 1 >= code.size() || !code[j + 1].opcode.is<Op::StorePlace>()) return -1;
    const auto* place = code[j].opcode.get_if<Op::ResolvePlace>();
    if (place == nullptr || !place->projections.get().empty()) return -1;
    const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
    if (base == nullptr || base->local.value >= body.slots) return -1;
    return base->local.value;
}

// The loads of a place path's indices: LOAD_LOCAL copies from position `i` on, followed by a
// RESOLVE_PLACE whose stack indices they are (and nothing else from the stack) with its read or
// store. Decoded as one step; false when the instructions do not have that form.
bool decode_locals_path(const CanonicalBytecodeBody& body, std::size_t i, Step& step, std::vector<PathStep>& paths) {
    const auto& code = body.instructions;
    std::vector<std::uint32_t> locals;
    std::size_t j = i;
    while (j < code.size() && locals.size() < kMaxPath) {
        const auto* load = code[j].opcode.get_if<Op::LoadLocal>();
        if (load == nullptr) break;
        if (load->action != OwnershipAction::Copy || load->local.value >= body.slots) return false;
        locals.push_back(load->local.value);
        ++j;
    }
    if (locals.empty() || j >= code.size() || !code[j].opcode.is<Op::ResolvePlace>()) return false;
    // Only the loads just before the place are its indices.
    std::size_t needed = 0;
    for (const auto& projection : code[j].opcode.get_if<Op::ResolvePlace>()->projections.get()) {
        if (projection.get_if<CanonicalProjection::StackIndex>() != nullptr) ++needed;
    }
    if (needed != locals.size()) return false;
    Step fused;
    if (!decode_path(body, j, fused, paths, locals)) return false;
    step = fused;
    return true;
}

// A loop counter's `x = x + constant` (the AddImmediateStore `step` at `i`) followed by the jump
// back to the loop's test `x < constant` (a LessImmediateJump of the same local and type, decoded
// already) becomes one CountJump step: `target` the test's position.
void count_jump(const CanonicalInstruction* code, const std::vector<Step>& steps, std::size_t i, Step& step) {
    const auto* back = code[i + 5].opcode.get_if<Op::Jump>();
    if (back == nullptr || back->target >= i) return;
    const Step& test = steps[back->target];
    if (test.kind != Step::Kind::LessImmediateJump || test.slot != step.slot || test.width != step.width ||
        test.integer != step.integer) {
        return;
    }
    step.kind = Step::Kind::CountJump;
    step.target = back->target;
}

std::vector<Step> decode(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body, bool fast,
                         std::vector<PathStep>& paths, std::vector<ExprOp>& expressions) {
    const auto& code = body.instructions;
    const std::size_t count = code.size();
    std::vector<Step> steps(count + 1);
    steps[count].kind = Step::Kind::OffEnd;
    if (!fast) return steps;
    for (std::size_t i = 0; i < count; ++i) {
        Step& step = steps[i];
        if (decode_expression_step(project, body, i, step, expressions)) continue;
        if (decode_text_step(body, i, step)) continue;
        if (decode_direct_step(body, i, step)) {
            if (static_cast<DirectStep>(step.op) == DirectStep::TextAppend) {
                // x = x + "constant": the constant's bytes are borrowed from the program.
                step.kind = Step::Kind::TextAppendConstant;
                step.value = reinterpret_cast<std::intptr_t>(&code[i + 1].opcode.get_if<Op::ConstString>()->bytes);
            }
            continue;
        }
        const auto& node = code[i].opcode;
        switch (node.tag()) {
            case Tag::ConstUnit: step.kind = Step::Kind::PushUnit; break;
            case Tag::ConstBool:
                step.kind = Step::Kind::PushBool;
                step.value = node.get_if<Op::ConstBool>()->value ? 1 : 0;
                break;
            case Tag::ConstI64: {
                step.kind = Step::Kind::PushInt;
                step.value = node.get_if<Op::ConstI64>()->value;
                const Op::Binary* binary = i + 1 < count ? integer_binary(code[i + 1]) : nullptr;
                if (binary == nullptr) break;
                set_operator(step, *binary, project.program.layout);
                step.kind = Step::Kind::BinaryImmediate;
                if (is_comparison(binary->op) && i + 2 < count) {
                    if (const auto* jump = branch_inside(code[i + 2], count)) {
                        step.kind = Step::Kind::ImmediateCompareJump;
                        step.slot = static_cast<std::uint32_t>(jump->target);
                    }
                } else if (const std::int64_t target = bare_local_store(body, i + 2); target >= 0) {
                    // the value on top (op) constant, stored into a local
                    step.kind = Step::Kind::BinaryImmediateStore;
                    step.slot = static_cast<std::uint32_t>(target);
                }
                break;
            }
            case Tag::LoadLocal: {
                const auto& load = *node.get_if<Op::LoadLocal>();
                if (load.local.value >= body.slots) break;
                step.kind = load.action == OwnershipAction::Move ? Step::Kind::MoveLocal : Step::Kind::LoadLocal;
                step.op = load.action == OwnershipAction::Copy ? 1 : 0;
                step.slot = load.local.value;
                if (load.action != OwnershipAction::Copy || i + 1 >= count) break;
                if (code[i + 1].opcode.is<Op::Return>()) {
                    // return local
                    step.kind = Step::Kind::ReturnLocal;
                    break;
                }
                if (decode_locals_path(body, i, step, paths)) break;
                if (const auto* second = code[i + 1].opcode.get_if<Op::LoadLocal>()) {
                    // local (op) local
                    const Op::Binary* binary = i + 2 < count ? integer_binary(code[i + 2]) : nullptr;
                    if (binary != nullptr && second->action == OwnershipAction::Copy && second->local.value < body.slots) {
                        set_operator(step, *binary, project.program.layout);
                        step.kind = Step::Kind::LocalLocalBinary;
                        step.target = second->local.value;
                        if (binary->op == BinOp::Lt && i + 3 < count) {
                            if (const auto* jump = branch_inside(code[i + 3], count)) {
                                step.kind = Step::Kind::LessLocalsJump;
                                step.value = static_cast<std::int64_t>(jump->target);
                            }
                        }
                    }
                    break;
                }
                if (const Op::Binary* binary = integer_binary(code[i + 1])) {
                    // local (op) the value beneath it
                    set_operator(step, *binary, project.program.layout);
                    step.kind = Step::Kind::LocalBinary;
                    break;
                }
                const auto* constant = code[i + 1].opcode.get_if<Op::ConstI64>();
                const Op::Binary* binary = i + 2 < count ? integer_binary(code[i + 2]) : nullptr;
                if (constant == nullptr || binary == nullptr) break;
                set_operator(step, *binary, project.program.layout);
                step.value = constant->value;
                step.kind = Step::Kind::LocalBinaryImmediate;
                if (is_comparison(binary->op) && i + 3 < count) {
                    if (const auto* jump = branch_inside(code[i + 3], count)) {
                        step.kind = binary->op == BinOp::Lt ? Step::Kind::LessImmediateJump
                                                            : Step::Kind::LocalImmediateCompareJump;
                        step.target = jump->target;
                    }
                } else if (const std::int64_t target = bare_local_store(body, i + 3); target >= 0) {
                    // local (op) constant, stored into a local
                    step.kind = binary->op == BinOp::Add ? Step::Kind::AddImmediateStore : Step::Kind::LocalImmediateStore;
                    step.target = static_cast<std::uint64_t>(target);
                    if (step.kind == Step::Kind::AddImmediateStore && target == load.local.value && i + 5 < count) {
                        count_jump(code.data(), steps, i, step);
                    }
                }
                if (step.kind == Step::Kind::LocalBinaryImmediate && step.width == 0 &&
                    (binary->op == BinOp::Add || binary->op == BinOp::Sub)) {
                    // local + constant, local - constant on `int` (an argument such as `n - 1`)
                    step.kind = binary->op == BinOp::Add ? Step::Kind::LocalAddImmediate : Step::Kind::LocalSubImmediate;
                }
                break;
            }
            case Tag::StoreLocal: {
                const auto local = node.get_if<Op::StoreLocal>()->local.value;
                if (local >= body.slots) break;
                step.kind = Step::Kind::StoreLocal;
                step.slot = local;
                break;
            }
            case Tag::Binary: {
                const Op::Binary* binary = integer_binary(code[i]);
                if (binary == nullptr) break;
                set_operator(step, *binary, project.program.layout);
                step.kind = Step::Kind::Binary;
                if (is_comparison(binary->op) && i + 1 < count) {
                    if (const auto* jump = branch_inside(code[i + 1], count)) {
                        step.kind = Step::Kind::CompareJump;
                        step.value = static_cast<std::int64_t>(jump->target);
                    }
                }
                break;
            }
            case Tag::Pop: step.kind = Step::Kind::Pop; break;
            case Tag::Jump: {
                const auto target = node.get_if<Op::Jump>()->target;
                if (target >= count) break;
                step.kind = Step::Kind::Jump;
                step.value = static_cast<std::int64_t>(target);
                break;
            }
            case Tag::JumpIfFalse: {
                const auto target = node.get_if<Op::JumpIfFalse>()->target;
                if (target >= count) break;
                step.kind = Step::Kind::JumpIfFalse;
                step.value = static_cast<std::int64_t>(target);
                break;
            }
            case Tag::ResolvePlace: {
                const auto& place = *node.get_if<Op::ResolvePlace>();
                if (decode_path(body, i, step, paths)) break;
                const auto* base = place.base.get_if<CanonicalPlaceBase::Local>();
                if (base == nullptr || !place.projections.get().empty() || base->local.value >= body.slots) break;
                step.slot = base->local.value;
                step.kind = i + 1 < count && code[i + 1].opcode.is<Op::StorePlace>() ? Step::Kind::LocalPlaceStore
                                                                                     : Step::Kind::LocalPlace;
                break;
            }
            case Tag::StorePlace: step.kind = Step::Kind::StorePlace; break;
            case Tag::CallDirect: {
                const auto& call = *node.get_if<Op::CallDirect>();
                if (!enterable(project, call.instance.value, call.argument_count)) break;
                step.kind = Step::Kind::Call;
                step.slot = call.instance.value;
                step.value = call.argument_count;
                if (const std::uint8_t which = memory_byte_function(project.functions[call.instance.value])) {
                    step.kind = Step::Kind::MemoryByteCall;
                    step.op = which;
                }
                break;
            }
            case Tag::CallIndirect:
                step.kind = Step::Kind::CallClosure;
                step.value = node.get_if<Op::CallIndirect>()->argument_count;
                break;
            case Tag::Return: step.kind = Step::Kind::Return; break;
            case Tag::MakeEnum: {
                const auto& make = *node.get_if<Op::MakeEnum>();
                step.kind = Step::Kind::MakeEnum;
                step.value = make.payload_count;
                step.slot = make.variant.value;
                break;
            }
            case Tag::MatchDispatch: {
                const auto& targets = node.get_if<Op::MatchDispatch>()->targets.get();
                const bool inside = std::all_of(targets.begin(), targets.end(),
                                                [count](const auto& target) { return target.target < count; });
                if (inside) step.kind = Step::Kind::MatchDispatch;
                break;
            }
            case Tag::MatchRestore: step.kind = Step::Kind::MatchRestore; break;
            case Tag::MakeStruct: {
                const auto& fields = node.get_if<Op::MakeStruct>()->fields.get();
                bool ascending = true;
                for (std::size_t f = 1; f < fields.size(); ++f) ascending = ascending && fields[f - 1] < fields[f];
                if (!ascending) break;
                step.kind = Step::Kind::MakeStruct;
                step.value = static_cast<std::int64_t>(fields.size());
                break;
            }
            case Tag::Function:
                step.kind = Step::Kind::PushFunction;
                step.slot = node.get_if<Op::Function>()->instance.value;
                break;
            case Tag::ReadPlace:
                step.kind = Step::Kind::ReadPlace;
                step.op = static_cast<std::uint8_t>(node.get_if<Op::ReadPlace>()->action);
                break;
            default: break;
        }
    }
    return steps;
}

}  // namespace

void CanonicalVm::decode_project() {
    const bool fast = options.fast_path;
    decoded_paths.clear();
    decoded_expressions.clear();
    decoded_entry = decode(project, project.entry, fast, decoded_paths, decoded_expressions);
    decoded_functions.clear();
    decoded_functions.reserve(project.functions.size());
    for (const auto& function : project.functions) {
        decoded_functions.push_back(decode(project, function.body, fast, decoded_paths, decoded_expressions));
    }
    decoded_closures.clear();
    decoded_closures.reserve(project.closures.size());
    for (const auto& closure : project.closures) {
        decoded_closures.push_back(decode(project, closure.body, fast, decoded_paths, decoded_expressions));
    }
    // The call targets, once every decoded list is in place.
    call_params.clear();
    const auto target_of = [this](const CanonicalBytecodeBody& body, const auto& params, const DecodedStep* decoded) {
        CallTarget target;
        target.body = &body;
        target.decoded = decoded;
        target.params = static_cast<std::uint32_t>(call_params.size());
        bool direct = plain_locals(body) && body.slots <= std::numeric_limits<std::uint32_t>::max() &&
                      params.size() <= std::numeric_limits<std::uint32_t>::max();
        for (std::size_t i = 0; direct && i < params.size(); ++i) {
            const std::uint64_t slot = params[i].id.value;
            direct = slot < body.slots;
            for (std::size_t j = 0; direct && j < i; ++j) direct = params[j].id.value != slot;
        }
        if (direct) {
            target.slots = static_cast<std::uint32_t>(body.slots);
            target.argc = static_cast<std::uint32_t>(params.size());
            target.leading = true;
            for (std::size_t i = 0; i < params.size(); ++i) {
                call_params.push_back(params[i].id.value);
                target.leading = target.leading && params[i].id.value == i;
            }
        }
        target.direct = direct;
        return target;
    };
    function_targets.clear();
    function_targets.reserve(project.functions.size());
    for (std::size_t i = 0; i < project.functions.size(); ++i) {
        const auto& function = project.functions[i];
        function_targets.push_back(target_of(function.body, function.params, decoded_functions[i].data()));
        function_targets.back().enterable =
            enterable(project, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(function.params.size())) &&
            function.params.size() <= std::numeric_limits<std::uint32_t>::max();
    }
    closure_targets.clear();
    closure_targets.reserve(project.closures.size());
    for (std::size_t i = 0; i < project.closures.size(); ++i) {
        const auto& closure = project.closures[i];
        closure_targets.push_back(target_of(closure.body, closure.params, decoded_closures[i].data()));
        // A record out of place is reported by the general route.
        if (closure.closure.value != i) closure_targets.back().direct = false;
    }
    decode_pure_calls();
}

const DecodedStep* CanonicalVm::decoded_body(BodyRef body) const {
    switch (body.kind) {
        case BodyRef::Kind::Entry: return decoded_entry.data();
        case BodyRef::Kind::Function: return decoded_functions.at(body.index).data();
        case BodyRef::Kind::Closure: return decoded_closures.at(body.index).data();
    }
    return nullptr;
}

namespace {

// The value a Copy read of a local gives without failing: the slot's own value, or the content of
// its cell; null when the local is empty (the general route then reports it).
[[gnu::always_inline]] inline const VmValue* readable(const LocalSlot& slot) {
    if (slot.is_value()) return &slot.value();
    if (slot.is_cell()) return slot.cell()->get();
    return nullptr;
}

// The cell a decoded path leads to from its local, or null when the common case does not apply:
// the local holds no struct or list, a field is missing, a cell on the way is empty, an index is
// not an Int or lies outside its list, or the way passes a pointer, a view or a text. For a store
// the first projection makes the local a shared cell, as resolving the place does; a read walks
// from a plain slot's own value (the cells it reaches are the same either way). Stack indices
// start at `index`; the locals form reads them from the locals its path names. A field's
// position in its struct is remembered in the path, so the next walk usually finds it at once.
template <bool kFromLocals, bool kStore>
[[gnu::always_inline]] inline VmCell* walk_path(CanonicalVm& vm, LocalSlot* locals, std::uint32_t frame_index,
                                                const Step& step, PathStep* paths, const VmValue* index) {
    PathStep* path = paths + step.value;
    PathStep* const end = path + step.width;
    LocalSlot& slot = locals[step.slot];
    const VmValue* content = nullptr;
    if (slot.is_cell()) [[likely]] {
        content = slot.cell()->get();
    } else {
        if (!slot.is_value() || !slot.value().is(path->index ? Kind::List : Kind::Struct)) return nullptr;
        if constexpr (kStore) {
            (void)vm.local_cell_at(frame_index, step.slot, 1, 1);
            content = slot.cell()->get();
        } else {
            content = &slot.value();
        }
    }
    VmCell* cell = nullptr;
    for (; path != end; ++path) {
        if (content == nullptr) return nullptr;
        if (path->index) {
            const VmValue* operand = index;
            if constexpr (kFromLocals) {
                operand = readable(locals[path->local]);
                if (operand == nullptr) return nullptr;
            } else {
                ++index;
            }
            if (!content->is(Kind::List) || !operand->is(Kind::Int)) return nullptr;
            const auto& cells = content->list().cells;
            const auto length = static_cast<std::int64_t>(cells.size());
            std::int64_t position = operand->int_value();
            if (position < 0) position += length;
            if (position < 0 || position >= length) return nullptr;
            cell = cells[static_cast<std::size_t>(position)].get();
        } else {
            if (!content->is(Kind::Struct)) return nullptr;
            const auto& fields = content->struct_value().fields;
            std::size_t at = path->local;  // the position found last time
            if (at >= fields.size() || fields[at].id != path->field) [[unlikely]] {
                const auto found = std::lower_bound(fields.begin(), fields.end(), path->field,
                                                    [](const VmStructField& f, FieldId key) { return f.id < key; });
                if (found == fields.end() || found->id != path->field) return nullptr;
                at = static_cast<std::size_t>(found - fields.begin());
                path->local = static_cast<std::uint32_t>(at);
            }
            cell = fields[at].cell.get();
        }
        content = cell->get();
    }
    return cell;
}

}  // namespace

std::expected<void, VmError> CanonicalVm::run() {
    const quarn_hir::TargetDataLayout& layout = project.program.layout;
    // In the order of DecodedStep::Kind.
    static void* const kLabels[] = {
        &&general,       &&off_end,    &&push_unit,     &&push_int,      &&push_bool,
        &&load_local,    &&move_local, &&store_local,   &&binary_step,   &&binary_immediate,
        &&compare_jump,  &&immediate_compare_jump,      &&pop_step,      &&jump_step,
        &&jump_if_false, &&local_place, &&local_place_store, &&store_place, &&read_place,
        &&call_step,     &&return_step, &&local_binary, &&local_binary_immediate, &&local_immediate_compare_jump,
        &&path_read,     &&path_store,  &&call_closure, &&locals_path_read, &&locals_path_store,
        &&local_local_binary,           &&binary_immediate_store,        &&local_immediate_store,
        &&direct_step,   &&memory_byte_call,
        // enum values and match arms
        &&make_enum_step, &&match_dispatch_step, &&match_restore_step,
        // whole integer statements, fused stores, comparisons and appends
        &&expression_step, &&add_immediate_store, &&less_immediate_jump, &&text_append_constant,
        &&less_locals_jump,
        // loop counters
        &&count_jump_step,
        // frameless calls of pure integer functions
        &&pure_statement, &&pure_call,
        // texts and `for` loops
        &&iter_next_step, &&text_const_jump, &&text_const_compare, &&text_compare, &&text_add,
        // struct values
        &&make_struct_step,
        // function values
        &&push_function,
        // returns
        &&return_local,
        // integer arguments
        &&local_add_immediate, &&local_sub_immediate,
    };
    static_assert(std::size(kLabels) == static_cast<std::size_t>(Step::Kind::LocalSubImmediate) + 1);
    PathStep* const paths = decoded_paths.data();
    ExprOp* const expressions = decoded_expressions.data();
    // Direct threading: each step carries the address of its routine.
    const auto thread = [](std::vector<Step>& steps) {
        for (Step& step : steps) step.handler = kLabels[static_cast<std::size_t>(step.kind)];
    };
    thread(decoded_entry);
    for (auto& steps : decoded_functions) thread(steps);
    for (auto& steps : decoded_closures) thread(steps);
    thread(pure_originals);

    // The current frame lives in these registers while steps run: the frame, its decoded steps
    // and local slots, and its position in the frame stack (its instructions, which only the
    // general route reads, are reached through the frame). Calls and returns of
    // the fast cases load them again in place; after the general route the loop starts over.
    Frame* frame = nullptr;
    const Step* steps = nullptr;
    LocalSlot* locals = nullptr;
    std::size_t local_count = 0;
    std::uint32_t frame_index = 0;
#define QUARN_VM_LOAD_FRAME()                                        \
    do {                                                             \
        frame = &frames.back();                                      \
        steps = frame->decoded;                                      \
        locals = frame->locals.data();                               \
        local_count = frame->locals.size();                          \
        frame_index = static_cast<std::uint32_t>(frames.size() - 1); \
    } while (false)
// The registers of a frame just entered for `target` (a CallTarget), at its first step.
#define QUARN_VM_ENTERED(entered, target)                            \
    do {                                                             \
        frame = &(entered);                                          \
        steps = (target).decoded;                                    \
        pc = steps;                                                  \
        locals = (entered).locals.data();                            \
        local_count = (entered).locals.size();                       \
        ++frame_index;                                               \
    } while (false)
// The step at the current frame's instruction pointer; a pointer past the end is reported as
// running off the end.
#define QUARN_VM_RESUME_STEP()                                                  \
    (steps + (frame->ip > frame->code->instructions.size() ? frame->code->instructions.size() : frame->ip))

    while (!frames.empty()) {
        QUARN_VM_LOAD_FRAME();
        // The step about to run.
        const Step* pc = QUARN_VM_RESUME_STEP();
        // The operand stack lives in these three registers while steps run: its first value, one
        // past its top value, and the end of its room. `stack` itself learns the top before
        // anything else looks at it (the general route and the routines that work on it).
        VmValue* bottom = stack.data();
        VmValue* sp = stack.top();
        VmValue* limit = stack.limit();

// A computed jump leaves a step's block without running the destructors of the objects declared
// in it: a step that still owns something (a text, a list) when it goes on gives it up in an inner
// block first.
#define QUARN_VM_NEXT()                                              \
    do {                                                             \
        goto* pc->handler;                                           \
    } while (false)
#define QUARN_VM_ROOM(n)                                             \
    do {                                                             \
        if (static_cast<std::size_t>(limit - sp) < (n)) [[unlikely]] { \
            stack.set_top(sp);                                       \
            stack.reserve(stack.size() + (n));                       \
            bottom = stack.data();                                   \
            sp = stack.top();                                        \
            limit = stack.limit();                                   \
        }                                                            \
    } while (false)
#define QUARN_VM_PUSH(expr)                                          \
    do {                                                             \
        std::construct_at(sp, expr);                                 \
        ++sp;                                                        \
    } while (false)
// Pushes the scalar `kind` with payload `bits`, written in place (room checked first).
#define QUARN_VM_PUSH_SCALAR(kind, bits)                             \
    do {                                                             \
        std::construct_at(sp)->set_scalar((kind), (bits));           \
        ++sp;                                                        \
    } while (false)
#define QUARN_VM_HEIGHT() static_cast<std::size_t>(sp - bottom)
// RESOLVE_PLACE of a local's fields and elements with the READ_PLACE or STORE_PLACE after it (and,
// for the locals form, the loads of the indices before it), walking the cells directly. Every
// check comes before any change, so a path that leaves the common case (an empty or missing
// field, an index out of range, a pointer, a view, a text) goes the general route instruction by
// instruction, which reports it.
#define QUARN_VM_PATH(store, from_locals)                                                            \
    do {                                                                                             \
        const std::size_t indices = (from_locals) ? 0 : pc->integer;                                 \
        if (QUARN_VM_HEIGHT() < indices + ((store) ? 1 : 0)) goto general;                          \
        VmCell* const cell = walk_path<from_locals, store>(*this, locals, frame_index, *pc, paths, sp - indices); \
        if (cell == nullptr) goto general;                                                           \
        if (store) {                                                                                 \
            sp -= indices + 1; /* the indices are Ints */                                            \
            cell->set(std::move(*sp));                                                               \
            std::destroy_at(sp);                                                                     \
        } else {                                                                                     \
            VmValue* value = cell->get();                                                            \
            if (value == nullptr) goto general; /* the general route reports the empty cell */       \
            sp -= indices;                                                                           \
            QUARN_VM_ROOM(1);                                                                        \
            if (pc->op != 0) {                                                                       \
                QUARN_VM_PUSH(*value);                                                               \
            } else {                                                                                 \
                QUARN_VM_PUSH(std::move(*cell->take()));                                             \
            }                                                                                        \
        }                                                                                            \
        pc += 2 + ((from_locals) ? pc->integer : 0);                                                 \
        QUARN_VM_NEXT();                                                                             \
    } while (false)

// The result of a frameless call at `pc`: stored at once when the caller's next step stores it
// into a local (`x = f(...)`, `let x = f(...)`), else pushed; the loop goes on after the call.
#define QUARN_VM_PURE_RESULT(truth, result)                                                          \
    do {                                                                                             \
        const Kind result_kind = (truth) ? Kind::Bool : Kind::Int;                                   \
        if (pc[1].kind == Step::Kind::LocalPlaceStore || pc[1].kind == Step::Kind::StoreLocal) {     \
            locals[pc[1].slot].assign_scalar(result_kind, static_cast<std::uint64_t>(result));       \
            pc += pc[1].kind == Step::Kind::StoreLocal ? 2 : 3;                                      \
            QUARN_VM_NEXT();                                                                         \
        }                                                                                            \
        QUARN_VM_ROOM(1);                                                                            \
        QUARN_VM_PUSH_SCALAR(result_kind, result_kind == Kind::Bool                                  \
                                              ? std::uint64_t{(result) != 0}                         \
                                              : static_cast<std::uint64_t>(result));                 \
        ++pc;                                                                                        \
        QUARN_VM_NEXT();                                                                             \
    } while (false)

// Enters the function instance `instance` with its CallTarget `target` (direct, its checks
// passed, the frame room checked) on the target.argc arguments on top of the stack; the values
// from `end` on (the arguments, and for a call through a function value that value, which holds
// no handle) leave the stack. The new frame takes the storage of the last frame at its depth,
// whose slot room usually fits. The arguments move into their (distinct, empty, plain) slots bit
// for bit, one value as two words (see VmValue::copy_bits); their stack storage is abandoned.
#define QUARN_VM_ENTER_FUNCTION(target, instance, end)                                                 \
    do {                                                                                               \
        const std::size_t entry_argc = (target).argc;                                                  \
        VmValue* const entry_end = (end);                                                              \
        VmValue* const first = sp - entry_argc;                                                        \
        frame->ip = static_cast<std::uint64_t>(pc - steps) + 1;                                        \
        Frame* reused = frames.push_reused();                                                          \
        Frame& entered = reused != nullptr ? *reused : frames.emplace_back();                          \
        if (entered.locals.capacity() >= (target).slots && (target).leading) [[likely]] {              \
            LocalSlot* const callee_slots = entered.locals.data();                                     \
            for (std::size_t i = 0; i < entry_argc; ++i) VmValue::copy_value_bits(callee_slots + i, first + i); \
            entered.locals.open_after(entry_argc, (target).slots);                                     \
        } else {                                                                                       \
            if (entered.locals.capacity() < (target).slots) {                                          \
                prepare_locals(entered.locals, *(target).body);                                        \
            } else {                                                                                   \
                entered.locals.open((target).slots);                                                   \
            }                                                                                          \
            LocalSlot* const callee_slots = entered.locals.data();                                     \
            const std::uint32_t* const params = call_params.data() + (target).params;                  \
            for (std::size_t i = 0; i < entry_argc; ++i) callee_slots[params[i]].relocate_from(first[i]); \
        }                                                                                              \
        entered.ip = 0;                                                                                \
        entered.body = BodyRef{BodyRef::Kind::Function, (instance)};                                   \
        entered.code = (target).body;                                                                  \
        entered.decoded = (target).decoded;                                                            \
        sp = entry_end;                                                                                \
        entered.stack_base = static_cast<std::uint64_t>(sp - bottom);                                  \
        QUARN_VM_ENTERED(entered, (target));                                                           \
        QUARN_VM_NEXT();                                                                               \
    } while (false)

        QUARN_VM_NEXT();

    general: {
        stack.set_top(sp);
        const auto ip = static_cast<std::uint64_t>(pc - steps);
        frame->ip = ip + 1;
        auto done = execute(frame->code->instructions[ip]);
        if (!done) [[unlikely]]
            return done;
        continue;  // the frame may have changed: load it again
    }
    off_end:
        stack.set_top(sp);
        frame->ip = static_cast<std::uint64_t>(pc - steps);
        return std::unexpected(error("instruction pointer out of range", 1, 1));
    push_unit:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue());
        ++pc;
        QUARN_VM_NEXT();
    push_int:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH_SCALAR(Kind::Int, static_cast<std::uint64_t>(pc->value));
        ++pc;
        QUARN_VM_NEXT();
    push_function:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue::make_function(pc->slot));
        ++pc;
        QUARN_VM_NEXT();
    push_bool:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH_SCALAR(Kind::Bool, std::uint64_t{pc->value != 0});
        ++pc;
        QUARN_VM_NEXT();
    load_local: {
        // A plain slot gives a copy under every action but Move; a shared cell only under Copy.
        const LocalSlot& slot = locals[pc->slot];
        const VmValue* value = nullptr;
        if (slot.is_value()) {
            value = &slot.value();
        } else if (slot.is_cell() && pc->op != 0) {
            value = slot.cell()->get();
        }
        if (value == nullptr) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(*value);
        ++pc;
        QUARN_VM_NEXT();
    }
    move_local: {
        LocalSlot& slot = locals[pc->slot];
        VmValue* value = nullptr;
        if (slot.is_value()) {
            value = &slot.value();
        } else if (slot.is_cell()) {
            value = slot.cell()->get();
        }
        if (value == nullptr) goto general;
        QUARN_VM_ROOM(1);
        if (slot.is_value()) {
            QUARN_VM_PUSH(std::move(*slot.take_value()));
        } else {
            QUARN_VM_PUSH(std::move(*slot.cell()->take()));
        }
        ++pc;
        QUARN_VM_NEXT();
    }
    store_local: {
        LocalSlot& slot = locals[pc->slot];
        if (sp == bottom) goto general;
        --sp;
        if (slot.is_cell()) {
            slot.cell()->set(std::move(*sp));
        } else {
            slot.set(std::move(*sp));
        }
        std::destroy_at(sp);
        ++pc;
        QUARN_VM_NEXT();
    }
    binary_step: {
        if (QUARN_VM_HEIGHT() < 2) goto general;
        VmValue& left = sp[-2];
        const VmValue& right = sp[-1];
        if (!left.is(Kind::Int) || !right.is(Kind::Int) ||
            !fast_integer(*pc, left.int_value(), right.int_value(), layout, left)) {
            goto general;
        }
        --sp;  // an Int: nothing to drop
        ++pc;
        QUARN_VM_NEXT();
    }
    binary_immediate: {
        if (sp == bottom) goto general;
        VmValue& left = sp[-1];
        if (!left.is(Kind::Int) || !fast_integer(*pc, left.int_value(), pc->value, layout, left)) goto general;
        pc += 2;
        QUARN_VM_NEXT();
    }
    compare_jump: {
        if (QUARN_VM_HEIGHT() < 2) goto general;
        const VmValue& left = sp[-2];
        const VmValue& right = sp[-1];
        std::uint64_t truth = 0;
        if (!left.is(Kind::Int) || !right.is(Kind::Int) || !step_bits(*pc, left.int_value(), right.int_value(), truth)) {
            goto general;
        }
        sp -= 2;  // two Ints
        pc = truth != 0 ? pc + 2 : steps + pc->value;
        QUARN_VM_NEXT();
    }
    immediate_compare_jump: {
        if (sp == bottom) goto general;
        const VmValue& left = sp[-1];
        std::uint64_t truth = 0;
        if (!left.is(Kind::Int) || !step_bits(*pc, left.int_value(), pc->value, truth)) goto general;
        --sp;  // an Int
        pc = truth != 0 ? pc + 3 : steps + pc->slot;
        QUARN_VM_NEXT();
    }
    pop_step:
        if (sp == bottom) goto general;
        --sp;
        std::destroy_at(sp);
        ++pc;
        QUARN_VM_NEXT();
    jump_step:
        pc = steps + pc->value;
        QUARN_VM_NEXT();
    jump_if_false: {
        if (sp == bottom) goto general;
        const VmValue& condition = sp[-1];
        if (!condition.is(Kind::Bool) && !condition.is(Kind::Int)) goto general;
        const bool truth = condition.bool_value();  // the payload is not 0
        --sp;  // a Bool or an Int
        pc = truth ? pc + 1 : steps + pc->value;
        QUARN_VM_NEXT();
    }
    local_place:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue::make_local_place(frame_index, pc->slot));
        ++pc;
        QUARN_VM_NEXT();
    local_place_store: {
        // The local's place and the store into it: the value on top goes into the slot, or into
        // the slot's cell.
        LocalSlot& slot = locals[pc->slot];
        if (sp == bottom) goto general;
        --sp;
        if (slot.is_cell()) {
            slot.cell()->set(std::move(*sp));
        } else {
            slot.set(std::move(*sp));
        }
        std::destroy_at(sp);
        pc += 2;
        QUARN_VM_NEXT();
    }
    store_place: {
        if (QUARN_VM_HEIGHT() < 2) goto general;
        const VmValue& place = sp[-1];
        if (!place.is(Kind::Place)) goto general;
        VmCell* cell = nullptr;
        if (place.place_kind() == PlaceKind::Local && place.place_frame() == frame_index &&
            place.place_slot() < local_count) {
            LocalSlot& slot = locals[place.place_slot()];
            --sp;  // a local place holds no handle
            if (slot.is_cell()) {
                slot.cell()->set(std::move(sp[-1]));
            } else {
                slot.set(std::move(sp[-1]));
            }
            --sp;
            std::destroy_at(sp);
            ++pc;
            QUARN_VM_NEXT();
        }
        if (place.place_kind() != PlaceKind::Cell) goto general;
        // The place holds its cell while the value goes in; both leave the stack afterwards.
        cell = place.place_cell().get();
        cell->set(std::move(sp[-2]));
        --sp;
        std::destroy_at(sp);
        --sp;
        std::destroy_at(sp);
        ++pc;
        QUARN_VM_NEXT();
    }
    read_place: {
        if (sp == bottom) goto general;
        VmValue& place = sp[-1];
        if (!place.is(Kind::Place)) goto general;
        VmValue* value = nullptr;
        if (place.place_kind() == PlaceKind::Local) {
            if (place.place_frame() != frame_index || place.place_slot() >= local_count) goto general;
            LocalSlot& slot = locals[place.place_slot()];
            if (!slot.is_value()) goto general;
            value = &slot.value();
        } else if (place.place_kind() == PlaceKind::Cell) {
            value = place.place_cell()->get();
            if (value == nullptr) goto general;
        } else {
            goto general;
        }
        const auto action = static_cast<OwnershipAction>(pc->op);
        if (action == OwnershipAction::Move) {
            VmValue taken(std::move(*value));
            if (place.place_kind() == PlaceKind::Local) {
                locals[place.place_slot()].clear();
            } else {
                place.place_cell()->clear();
            }
            place = std::move(taken);
        } else if (action == OwnershipAction::Copy || place.place_kind() == PlaceKind::Local) {
            place = VmValue(*value);
        } else {
            goto general;  // a borrow of a cell
        }
        ++pc;
        QUARN_VM_NEXT();
    }
    call_step: {
        // A direct call of an instance whose checks passed when the body was decoded.
        const CallTarget& target = function_targets[pc->slot];
        const std::size_t argc = target.argc;
        if (!target.direct || frames.size() >= kMaxFrames || QUARN_VM_HEIGHT() < argc) goto general;
        QUARN_VM_ENTER_FUNCTION(target, pc->slot, sp - argc);
    }
    return_step: {
        // The result stays; what the frame left on the stack goes, then the frame itself, and
        // the caller goes on after its call. Usually the frame left nothing but its result, which
        // then already stands where the caller's stack continues.
        if (sp == bottom || frame_index == 0) goto general;
        VmValue* const base = bottom + frame->stack_base;
        if (sp - 1 != base) [[unlikely]] {
            VmValue result(std::move(sp[-1]));
            --sp;  // moved from: holds nothing
            while (sp > base) {
                --sp;
                std::destroy_at(sp);
            }
            QUARN_VM_PUSH(std::move(result));  // room: the result's own place is free
        }
        frames.pop_back();  // the slot room stays with the frame's storage for the next call
        QUARN_VM_LOAD_FRAME();
        // A frame below another stopped at a call, so its instruction pointer is at most the end
        // mark's position: no clamp needed.
        pc = steps + frame->ip;
        if (pc->kind == Step::Kind::LocalPlaceStore || pc->kind == Step::Kind::StoreLocal) {
            // The caller stores the result into a local at once (`x = f(...)`, `let x = f(...)`):
            // it goes there directly, as the store step would put it.
            LocalSlot& slot = locals[pc->slot];
            --sp;
            if (slot.is_cell()) {
                slot.cell()->set(std::move(*sp));
            } else {
                slot.set(std::move(*sp));
            }
            std::destroy_at(sp);
            pc += pc->kind == Step::Kind::StoreLocal ? 1 : 2;
        }
        QUARN_VM_NEXT();
    }
    return_local: {
        // LOAD_LOCAL (a copy) then RETURN: the copy is the result. When the local cannot be read
        // that way, or the frame is the entry's, the load goes the general route and the RETURN
        // step after it follows.
        const VmValue* value = readable(locals[pc->slot]);
        if (value == nullptr || frame_index == 0) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(*value);
        ++pc;
        goto return_step;
    }
    local_binary: {
        // LOAD_LOCAL then BINARY: the value on top is the left operand, the local the right.
        const VmValue* right = readable(locals[pc->slot]);
        if (sp == bottom || right == nullptr || !right->is(Kind::Int)) goto general;
        VmValue& left = sp[-1];
        if (!left.is(Kind::Int) || !fast_integer(*pc, left.int_value(), right->int_value(), layout, left)) {
            goto general;
        }
        pc += 2;
        QUARN_VM_NEXT();
    }
    local_binary_immediate: {
        const VmValue* local = readable(locals[pc->slot]);
        if (local == nullptr || !local->is(Kind::Int)) goto general;
        std::uint64_t bits = 0;
        if (!step_bits(*pc, local->int_value(), pc->value, bits)) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH_SCALAR(step_kind(*pc), bits);
        pc += 3;
        QUARN_VM_NEXT();
    }
    // local + constant and local - constant on `int`, pushed; an overflow goes the general route,
    // which reports it at the operator.
#define QUARN_VM_LOCAL_IMMEDIATE(builtin)                                                  \
    do {                                                                                   \
        const VmValue* local = readable(locals[pc->slot]);                                 \
        std::int64_t sum = 0;                                                              \
        if (local == nullptr || !local->is(Kind::Int) || builtin(local->int_value(), pc->value, &sum)) \
            goto general;                                                                  \
        QUARN_VM_ROOM(1);                                                                  \
        QUARN_VM_PUSH_SCALAR(Kind::Int, static_cast<std::uint64_t>(sum));                  \
        pc += 3;                                                                           \
        QUARN_VM_NEXT();                                                                   \
    } while (false)
    local_add_immediate:
        QUARN_VM_LOCAL_IMMEDIATE(__builtin_add_overflow);
    local_sub_immediate:
        QUARN_VM_LOCAL_IMMEDIATE(__builtin_sub_overflow);
#undef QUARN_VM_LOCAL_IMMEDIATE
    local_immediate_compare_jump: {
        const VmValue* local = readable(locals[pc->slot]);
        if (local == nullptr || !local->is(Kind::Int)) goto general;
        std::uint64_t truth = 0;
        if (!step_bits(*pc, local->int_value(), pc->value, truth)) goto general;
        pc = truth != 0 ? pc + 4 : steps + pc->target;
        QUARN_VM_NEXT();
    }
    path_read:
        QUARN_VM_PATH(false, false);
    path_store:
        QUARN_VM_PATH(true, false);
    locals_path_read:
        QUARN_VM_PATH(false, true);
    locals_path_store:
        QUARN_VM_PATH(true, true);
    call_closure: {
        // CALL_INDIRECT of a closure whose code takes the arguments given: the captured cells and
        // the arguments go into recycled slot room. Anything else goes the general route.
        const auto argc = static_cast<std::size_t>(pc->value);
        if (frames.size() >= kMaxFrames || QUARN_VM_HEIGHT() < argc + 1) goto general;
        VmValue* const callee = sp - argc - 1;
        if (callee->is(Kind::Function)) {
            // A function passed as a value: entered as a direct call of its instance would be,
            // when its entry passes every check (a pure one computed without a frame).
            const std::uint32_t instance = callee->function_instance();
            if (instance >= function_targets.size()) goto general;
            const CallTarget& target = function_targets[instance];
            if (!target.enterable || target.argc != argc) goto general;
            if (target.pure >= 0) {
                std::int64_t result = 0;
                bool truth = false;
                if (pure_value_call(callee, argc, result, truth)) {
                    sp = callee;  // the arguments are Ints; a function value holds no handle
                    QUARN_VM_PURE_RESULT(truth, result);
                }
            }
            if (!target.direct) goto general;
            QUARN_VM_ENTER_FUNCTION(target, instance, callee);
        }
        if (!callee->is(Kind::Closure)) goto general;
        const VmClosure& closure = *callee->closure();
        const std::uint32_t code_index = closure.code;
        if (code_index >= closure_targets.size()) goto general;
        const CallTarget& target = closure_targets[code_index];
        if (target.pure >= 0) {
            // A pure closure: its result computed on the integer arguments, without a frame.
            std::int64_t result = 0;
            bool truth = false;
            if (pure_value_call(callee, argc, result, truth)) {
                sp = callee;  // the arguments are Ints; the callee value is dropped
                std::destroy_at(sp);
                QUARN_VM_PURE_RESULT(truth, result);
            }
        }
        if (!target.direct || target.argc != argc) goto general;
        const std::uint32_t slots = target.slots;
        for (const VmCapture& capture : closure.captures) {
            if (capture.local >= slots) goto general;
        }
        frame->ip = static_cast<std::uint64_t>(pc - steps) + 1;
        Frame* reused = frames.push_reused();
        Frame& entered = reused != nullptr ? *reused : frames.emplace_back();
        entered.ip = 0;
        if (entered.locals.capacity() < slots) [[unlikely]] {
            prepare_locals(entered.locals, *target.body);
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
        VmValue* const arguments = sp - argc;
        const std::uint32_t* const params = call_params.data() + target.params;
        for (std::size_t i = 0; i < argc; ++i) {
            LocalSlot& slot = callee_locals[params[i]];
            if (slot.is_cell()) [[unlikely]] {
                slot.assign(std::move(arguments[i]));
                std::destroy_at(arguments + i);
            } else {
                slot.relocate_from(arguments[i]);
            }
        }
        entered.body = BodyRef{BodyRef::Kind::Closure, code_index};
        entered.code = target.body;
        entered.decoded = target.decoded;
        sp = callee;  // the arguments are gone; the callee value is dropped
        std::destroy_at(sp);
        entered.stack_base = static_cast<std::uint64_t>(sp - bottom);
        QUARN_VM_ENTERED(entered, target);
        QUARN_VM_NEXT();
    }
    local_local_binary: {
        // Two local loads and the operator after them.
        const VmValue* left = readable(locals[pc->slot]);
        const VmValue* right = readable(locals[pc->target]);
        if (left == nullptr || right == nullptr || !left->is(Kind::Int) || !right->is(Kind::Int)) goto general;
        std::uint64_t bits = 0;
        if (!step_bits(*pc, left->int_value(), right->int_value(), bits)) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH_SCALAR(step_kind(*pc), bits);
        pc += 3;
        QUARN_VM_NEXT();
    }
    binary_immediate_store: {
        // The value on top (op) a constant, stored into a local through its place.
        if (sp == bottom) goto general;
        const VmValue& left = sp[-1];
        std::uint64_t bits = 0;
        if (!left.is(Kind::Int) || !step_bits(*pc, left.int_value(), pc->value, bits)) goto general;
        --sp;  // an Int
        locals[pc->slot].assign_scalar(step_kind(*pc), bits);
        pc += 4;
        QUARN_VM_NEXT();
    }
    local_immediate_store: {
        // A local (op) a constant, stored into a local through its place.
        const VmValue* local = readable(locals[pc->slot]);
        if (local == nullptr || !local->is(Kind::Int)) goto general;
        std::uint64_t bits = 0;
        if (!step_bits(*pc, local->int_value(), pc->value, bits)) goto general;
        locals[pc->target].assign_scalar(step_kind(*pc), bits);
        pc += 5;
        QUARN_VM_NEXT();
    }
    direct_step: {
        // The text and host-call steps work on `stack` itself: it learns the top first, and the
        // registers are loaded again after, as the stack may have grown.
        stack.set_top(sp);
        const std::uint64_t advance = run_direct_step(*pc, stack, locals, frame->code->instructions.data(), static_cast<std::uint64_t>(pc - steps));
        bottom = stack.data();
        sp = stack.top();
        limit = stack.limit();
        if (advance == 0) goto general;
        pc += advance;
        QUARN_VM_NEXT();
    }
#undef QUARN_VM_PATH
    make_enum_step: {
        // The payloads become the cells of a new enum value, in push order.
        const auto payload_count = static_cast<std::size_t>(pc->value);
        if (QUARN_VM_HEIGHT() < payload_count) goto general;
        QUARN_VM_ROOM(1);
        sp -= payload_count;
        make_enum_over(sp, payload_count, VariantId{pc->slot});
        ++sp;
        ++pc;
        QUARN_VM_NEXT();
    }
    match_dispatch_step: {
        if (sp == bottom) goto general;
        const std::uint64_t target = enter_arm(*frame->code->instructions[pc - steps].opcode.get_if<Op::MatchDispatch>(), sp[-1], *frame);
        if (target == kNoArm) goto general;
        --sp;  // the scrutinee, dropped
        pc = steps + target;
        QUARN_VM_NEXT();
    }
    make_struct_step: {
        // The fields' values become the cells of a new struct value, in push order.
        const auto field_count = static_cast<std::size_t>(pc->value);
        if (QUARN_VM_HEIGHT() < field_count) goto general;
        QUARN_VM_ROOM(1);
        sp -= field_count;
        make_struct_over(sp, frame->code->instructions[pc - steps].opcode.get_if<Op::MakeStruct>()->fields.get());
        ++sp;
        ++pc;
        QUARN_VM_NEXT();
    }
    match_restore_step:
        if (!leave_arm(*frame)) goto general;
        ++pc;
        QUARN_VM_NEXT();
    memory_byte_call:
        // Done in place when it cannot fail; otherwise the call runs (and fails) as written.
        if (frames.size() >= kMaxFrames) goto general;
        stack.set_top(sp);
        if (!memory_byte_call(pc->op)) goto general;
        bottom = stack.data();
        sp = stack.top();
        limit = stack.limit();
        ++pc;
        QUARN_VM_NEXT();
    // Whole integer statements, fused stores, comparisons and appends.
    expression_step: {
        // A whole integer statement, condition or while loop (expression_steps.hpp); it touches no
        // stack value. When a check fails, the general route takes over at the first instruction
        // of the statement that could not run.
        const std::int64_t next = run_expression_step(*this, locals, frame_index, *pc, expressions);
        if (next < 0) [[unlikely]] {
            pc = steps + (-1 - next);
            goto general;
        }
        pc = steps + next;
        QUARN_VM_NEXT();
    }
    add_immediate_store: {
        // local + constant, stored into a local through its place (`int` checked, sized types wrap).
        const VmValue* local = readable(locals[pc->slot]);
        if (local == nullptr || !local->is(Kind::Int)) goto general;
        std::int64_t sum = 0;
        if (pc->width == 0) {
            if (__builtin_add_overflow(local->int_value(), pc->value, &sum)) goto general;
        } else {
            sum = quarn_hir::integer_semantics::held_integer(
                static_cast<std::uint64_t>(local->int_value()) + static_cast<std::uint64_t>(pc->value), pc->width,
                pc->integer != 0);
        }
        LocalSlot& slot = locals[pc->target];
        if (slot.is_value() && slot.value().is(Kind::Int)) {
            slot.value().set_scalar(Kind::Int, static_cast<std::uint64_t>(sum));
        } else {
            slot.assign(VmValue::make_int(sum));
        }
        pc += 5;
        QUARN_VM_NEXT();
    }
    less_immediate_jump: {
        // local < constant, then JUMP_IF_FALSE.
        const VmValue* local = readable(locals[pc->slot]);
        if (local == nullptr || !local->is(Kind::Int)) goto general;
        bool less = false;
        if (pc->width == 0) {
            less = local->int_value() < pc->value;
        } else {
            const unsigned spare = 64 - pc->width;
            const std::uint64_t a = static_cast<std::uint64_t>(local->int_value()) << spare;
            const std::uint64_t b = static_cast<std::uint64_t>(pc->value) << spare;
            less = pc->integer != 0 ? static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b) : a < b;
        }
        pc = less ? pc + 4 : steps + pc->target;
        QUARN_VM_NEXT();
    }
    less_locals_jump: {
        // local < local, then JUMP_IF_FALSE.
        const VmValue* left = readable(locals[pc->slot]);
        const VmValue* right = readable(locals[pc->target]);
        if (left == nullptr || right == nullptr || !left->is(Kind::Int) || !right->is(Kind::Int)) goto general;
        bool less = false;
        if (pc->width == 0) {
            less = left->int_value() < right->int_value();
        } else {
            const unsigned spare = 64 - pc->width;
            const std::uint64_t a = static_cast<std::uint64_t>(left->int_value()) << spare;
            const std::uint64_t b = static_cast<std::uint64_t>(right->int_value()) << spare;
            less = pc->integer != 0 ? static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b) : a < b;
        }
        pc = less ? pc + 4 : steps + pc->value;
        QUARN_VM_NEXT();
    }
    text_append_constant: {
        // x = x + "constant" with x a text in its own slot: appended in place (host_fast.hpp).
        LocalSlot& slot = locals[pc->slot];
        if (!slot.is_value() || !slot.value().is(Kind::String)) goto general;
        slot.value().bytes_mut().append(reinterpret_cast<const SharedBytes*>(pc->value)->view());
        pc += 5;
        QUARN_VM_NEXT();
    }
    // Loop counters.
    count_jump_step: {
        // x = x + constant, the jump back and the loop's test x < constant: the test's step (at
        // `target`) holds the bound and the exit. A counter in a shared cell, or one that would
        // overflow, goes the general route.
        VmValue& counter = locals[pc->slot].value();  // the slot's own bits
        if (!counter.is(Kind::Int)) goto general;
        std::int64_t moved = 0;
        if (pc->width == 0) {
            if (__builtin_add_overflow(counter.int_value(), pc->value, &moved)) goto general;
        } else {
            moved = quarn_hir::integer_semantics::held_integer(
                static_cast<std::uint64_t>(counter.int_value()) + static_cast<std::uint64_t>(pc->value), pc->width,
                pc->integer != 0);
        }
        counter.set_scalar(Kind::Int, static_cast<std::uint64_t>(moved));
        const Step& test = steps[pc->target];
        bool less = false;
        if (test.width == 0) {
            less = moved < test.value;
        } else {
            const unsigned spare = 64 - test.width;
            const std::uint64_t a = static_cast<std::uint64_t>(moved) << spare;
            const std::uint64_t b = static_cast<std::uint64_t>(test.value) << spare;
            less = test.integer != 0 ? static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b) : a < b;
        }
        pc = less ? steps + pc->target + 4 : steps + test.target;
        QUARN_VM_NEXT();
    }
    // Frameless calls of pure integer functions (pure_calls.hpp).
    pure_statement: {
        // A whole statement computed on raw integers, its calls included; the first time it
        // cannot run that way, the step it replaced is put back and runs instead.
        std::int64_t result = 0;
        if (frames.size() >= kMaxFrames || !run_pure(*this, pure_ops.data() + pc->value, nullptr, locals, result))
            [[unlikely]] {
            restore_pure_step(*pc);
            QUARN_VM_NEXT();
        }
        if (pc->op != 0) {
            // The result stays on the stack (the store into a local was the last operation).
            QUARN_VM_ROOM(1);
            if (pc->integer != 0) {
                QUARN_VM_PUSH_SCALAR(Kind::Bool, std::uint64_t{result != 0});
            } else {
                QUARN_VM_PUSH_SCALAR(Kind::Int, static_cast<std::uint64_t>(result));
            }
        }
        pc = steps + static_cast<std::uint32_t>(pc->target);
        QUARN_VM_NEXT();
    }
    pure_call: {
        // A direct call of a pure function with its arguments on the stack; when they are not
        // all Ints or the result cannot be computed, the call runs for real.
        const std::size_t argc = static_cast<std::size_t>(pc->value);
        if (frames.size() >= kMaxFrames || QUARN_VM_HEIGHT() < argc) goto call_step;
        std::int64_t result = 0;
        bool truth = false;
        if (!pure_direct_call(pc->slot, sp - argc, result, truth)) goto call_step;
        sp -= argc;  // Ints: nothing to drop
        QUARN_VM_PURE_RESULT(truth, result);
    }
    // Texts and `for` loops (host_fast.hpp).
    iter_next_step: {
        // The innermost loop of this frame, on this local: its next item goes into the local (its
        // cell, when it has one), or the loop is done.
        auto& iterators = frame->iterators;
        if (iterators.empty() || iterators.back().local.value != pc->slot) goto general;
        if (!iterators.back().next_into(char_texts, locals[pc->slot])) {
            pc = steps + pc->value;
            QUARN_VM_NEXT();
        }
        ++pc;
        QUARN_VM_NEXT();
    }
    text_const_jump: {
        const VmValue* text = readable(locals[pc->slot]);
        if (text == nullptr || !text->is(Kind::String)) goto general;
        const bool equal = same_text(text->bytes().view(), reinterpret_cast<const SharedBytes*>(pc->value)->view());
        pc = equal != (pc->op != 0) ? pc + 4 : steps + pc->target;
        QUARN_VM_NEXT();
    }
    text_const_compare: {
        const VmValue* text = readable(locals[pc->slot]);
        if (text == nullptr || !text->is(Kind::String)) goto general;
        const bool equal = same_text(text->bytes().view(), reinterpret_cast<const SharedBytes*>(pc->value)->view());
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue::make_bool(equal != (pc->op != 0)));
        pc += 3;
        QUARN_VM_NEXT();
    }
    text_compare: {
        if (QUARN_VM_HEIGHT() < 2 || !sp[-2].is(Kind::String) || !sp[-1].is(Kind::String)) goto general;
        const bool equal = same_text(sp[-2].bytes().view(), sp[-1].bytes().view());
        --sp;
        std::destroy_at(sp);
        sp[-1] = VmValue::make_bool(equal != (pc->op != 0));
        ++pc;
        QUARN_VM_NEXT();
    }
    text_add: {
        if (QUARN_VM_HEIGHT() < 2 || !sp[-2].is(Kind::String) || !sp[-1].is(Kind::String)) goto general;
        if (pc->op != 0) {
            // `x = x + ...`: the left text is a copy of x's own text (they share their bytes), so
            // the copy is dropped first and the right text appended to x's, in place when x is
            // then its only holder. x ends up with the same text the instructions would give it.
            LocalSlot& slot = locals[pc->slot];
            VmValue* own = slot.is_value() ? &slot.value() : slot.is_cell() ? slot.cell()->get() : nullptr;
            if (own != nullptr && own->is(Kind::String) && own->bytes().shares_storage_with(sp[-2].bytes())) {
                {
                    // Its own block: the jump to the next step below does not run destructors.
                    const VmValue right(std::move(sp[-1]));
                    sp -= 2;
                    std::destroy_at(sp + 1);
                    std::destroy_at(sp);
                    own->bytes_mut().append(right.bytes().view());
                }
                pc += 3;
                QUARN_VM_NEXT();
            }
        }
        sp[-2].bytes_mut().append(sp[-1].bytes().view());  // in place when the left text is not shared
        --sp;
        std::destroy_at(sp);
        ++pc;
        QUARN_VM_NEXT();
    }
#undef QUARN_VM_PURE_RESULT
#undef QUARN_VM_ENTER_FUNCTION
#undef QUARN_VM_HEIGHT
#undef QUARN_VM_RESUME_STEP
#undef QUARN_VM_LOAD_FRAME
#undef QUARN_VM_ENTERED
#undef QUARN_VM_PUSH_SCALAR
#undef QUARN_VM_PUSH
#undef QUARN_VM_ROOM
#undef QUARN_VM_NEXT
    }
    return {};
}

}  // namespace quarn_vm::canonical
