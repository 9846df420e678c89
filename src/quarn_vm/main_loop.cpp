// The main loop: the decoding of bodies into steps, and the loop that runs them.
//
// The loop keeps the instruction pointer, the current body and the current locals in registers
// and dispatches each step with its own indirect jump (threaded code), so that the branch
// predictor sees every opcode's successor separately. A step whose fast case does not apply, and
// every instruction that has no fast case, goes through `execute`; after it the loop loads the
// current frame again, since a call, return or HALT may have changed it.
#include <cstdint>
#include <limits>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_interp/scalar_ops.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

namespace {

using quarn_ast::BinOp;
using quarn_bytecode::LocalKind;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using Op = CanonicalOpcode;
using Tag = CanonicalOpcode::Tag;
using Step = DecodedStep;
using Kind = VmValue::Kind;

bool is_comparison(BinOp op) { return op >= BinOp::EqEq && op <= BinOp::GtEq; }

// The integer operators the loop computes in place. They give false, leaving `out` alone, for
// anything they do not cover (every failure included); `execute` then decides.
[[gnu::always_inline]] inline bool fast_legacy(std::int64_t a, BinOp op, std::int64_t b, VmValue& out) {
    std::int64_t r = 0;
    switch (op) {
        case BinOp::Add:
            if (__builtin_add_overflow(a, b, &r)) return false;
            break;
        case BinOp::Sub:
            if (__builtin_sub_overflow(a, b, &r)) return false;
            break;
        case BinOp::Mul:
            if (__builtin_mul_overflow(a, b, &r)) return false;
            break;
        case BinOp::Div:
        case BinOp::Rem:
            if (b == 0 || b == -1) return false;
            r = op == BinOp::Div ? a / b : a % b;
            break;
        case BinOp::EqEq: out = VmValue::make_bool(a == b); return true;
        case BinOp::NotEq: out = VmValue::make_bool(a != b); return true;
        case BinOp::Lt: out = VmValue::make_bool(a < b); return true;
        case BinOp::Gt: out = VmValue::make_bool(a > b); return true;
        case BinOp::LtEq: out = VmValue::make_bool(a <= b); return true;
        case BinOp::GtEq: out = VmValue::make_bool(a >= b); return true;
        default: return false;
    }
    out = VmValue::make_int(r);
    return true;
}

[[gnu::always_inline]] inline bool fast_typed(std::uint64_t a, BinOp op, std::uint64_t b, quarn_hir::IntegerType type,
                                              unsigned width, VmValue& out) {
    namespace integers = quarn_hir::integer_semantics;
    const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    a &= mask;
    b &= mask;
    const bool is_signed = integers::integer_is_signed(type);
    switch (op) {
        case BinOp::Add: out = VmValue::make_int(static_cast<std::int64_t>((a + b) & mask)); return true;
        case BinOp::Sub: out = VmValue::make_int(static_cast<std::int64_t>((a - b) & mask)); return true;
        case BinOp::Mul: out = VmValue::make_int(static_cast<std::int64_t>((a * b) & mask)); return true;
        case BinOp::Div:
        case BinOp::Rem: {
            if (b == 0) return false;
            if (!is_signed) {
                out = VmValue::make_int(static_cast<std::int64_t>(op == BinOp::Div ? a / b : a % b));
                return true;
            }
            const std::int64_t x = integers::sign_extend(a, width);
            const std::int64_t y = integers::sign_extend(b, width);
            if (y == -1) return false;  // the smallest value divided by -1 overflows
            const auto r = static_cast<std::uint64_t>(op == BinOp::Div ? x / y : x % y);
            out = VmValue::make_int(static_cast<std::int64_t>(r & mask));
            return true;
        }
        case BinOp::EqEq: out = VmValue::make_bool(a == b); return true;
        case BinOp::NotEq: out = VmValue::make_bool(a != b); return true;
        case BinOp::Lt:
        case BinOp::Gt:
        case BinOp::LtEq:
        case BinOp::GtEq:
            if (is_signed) {
                out = VmValue::make_bool(
                    quarn_interp::compare_scalars(integers::sign_extend(a, width), op, integers::sign_extend(b, width)));
            } else {
                out = VmValue::make_bool(quarn_interp::compare_scalars(a, op, b));
            }
            return true;
        default: return false;
    }
}

[[gnu::always_inline]] inline bool fast_integer(const Step& step, std::int64_t a, std::int64_t b,
                                                const quarn_hir::TargetDataLayout&, VmValue& out) {
    const auto op = static_cast<BinOp>(step.op);
    if (step.width == 0) return fast_legacy(a, op, b, out);
    return fast_typed(static_cast<std::uint64_t>(a), op, static_cast<std::uint64_t>(b),
                      static_cast<quarn_hir::IntegerType>(step.integer), step.width, out);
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
    step.integer = static_cast<std::uint8_t>(type);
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

std::vector<Step> decode(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body, bool fast) {
    const auto& code = body.instructions;
    const std::size_t count = code.size();
    std::vector<Step> steps(count + 1);
    steps[count].kind = Step::Kind::OffEnd;
    if (!fast) return steps;
    for (std::size_t i = 0; i < count; ++i) {
        Step& step = steps[i];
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
                }
                break;
            }
            case Tag::LoadLocal: {
                const auto& load = *node.get_if<Op::LoadLocal>();
                if (load.local.value >= body.slots) break;
                step.kind = load.action == OwnershipAction::Move ? Step::Kind::MoveLocal : Step::Kind::LoadLocal;
                step.slot = load.local.value;
                if (load.action != OwnershipAction::Copy || i + 1 >= count) break;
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
                        step.kind = Step::Kind::LocalImmediateCompareJump;
                        step.target = jump->target;
                    }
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
                step.target = plain_locals(project.functions[call.instance.value].body) ? 1 : 0;
                if (const std::uint8_t which = memory_byte_function(project.functions[call.instance.value])) {
                    step.kind = Step::Kind::MemoryByteCall;
                    step.op = which;
                }
                break;
            }
            case Tag::Return: step.kind = Step::Kind::Return; break;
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
    decoded_entry = decode(project, project.entry, fast);
    decoded_functions.clear();
    decoded_functions.reserve(project.functions.size());
    for (const auto& function : project.functions) decoded_functions.push_back(decode(project, function.body, fast));
    decoded_closures.clear();
    decoded_closures.reserve(project.closures.size());
    for (const auto& closure : project.closures) decoded_closures.push_back(decode(project, closure.body, fast));
}

const DecodedStep* CanonicalVm::decoded_body(BodyRef body) const {
    switch (body.kind) {
        case BodyRef::Kind::Entry: return decoded_entry.data();
        case BodyRef::Kind::Function: return decoded_functions.at(body.index).data();
        case BodyRef::Kind::Closure: return decoded_closures.at(body.index).data();
    }
    return nullptr;
}

std::expected<void, VmError> CanonicalVm::run() {
    const quarn_hir::TargetDataLayout& layout = project.program.layout;
    // In the order of DecodedStep::Kind.
    static void* const kLabels[] = {
        &&general,       &&off_end,    &&push_unit,     &&push_int,      &&push_bool,
        &&load_local,    &&move_local, &&store_local,   &&binary_step,   &&binary_immediate,
        &&compare_jump,  &&immediate_compare_jump,      &&pop_step,      &&jump_step,
        &&jump_if_false, &&local_place, &&local_place_store, &&store_place, &&read_place,
        &&call_step,     &&return_step, &&local_binary, &&local_binary_immediate, &&local_immediate_compare_jump,
        &&memory_byte_call,
    };
    static_assert(std::size(kLabels) == static_cast<std::size_t>(Step::Kind::MemoryByteCall) + 1);

    while (!frames.empty()) {
        Frame* const frame = &frames.back();
        const CanonicalInstruction* const code = frame->code->instructions.data();
        const std::uint64_t count = frame->code->instructions.size();
        const Step* const steps = frame->decoded;
        LocalSlot* const locals = frame->locals.data();
        const std::size_t local_count = frame->locals.size();
        const auto frame_index = static_cast<std::uint32_t>(frames.size() - 1);
        std::uint64_t ip = frame->ip;
        if (ip > count) ip = count;  // reported as running off the end
        const Step* step = nullptr;

#define QUARN_VM_NEXT()                                              \
    do {                                                             \
        step = &steps[ip];                                           \
        goto* kLabels[static_cast<std::size_t>(step->kind)];         \
    } while (false)

        QUARN_VM_NEXT();

    general: {
        frame->ip = ip + 1;
        auto done = execute(code[ip]);
        if (!done) [[unlikely]]
            return done;
        continue;  // the frame may have changed: load it again
    }
    off_end:
        frame->ip = ip;
        return std::unexpected(error("instruction pointer out of range", 1, 1));
    push_unit:
        stack.emplace_back();
        ++ip;
        QUARN_VM_NEXT();
    push_int:
        stack.push_back(VmValue::make_int(step->value));
        ++ip;
        QUARN_VM_NEXT();
    push_bool:
        stack.push_back(VmValue::make_bool(step->value != 0));
        ++ip;
        QUARN_VM_NEXT();
    load_local: {
        const LocalSlot& slot = locals[step->slot];
        if (!slot.is_value()) goto general;
        stack.push_back(slot.value());
        ++ip;
        QUARN_VM_NEXT();
    }
    move_local: {
        LocalSlot& slot = locals[step->slot];
        if (!slot.is_value()) goto general;
        stack.push_back(std::move(*slot.take_value()));
        ++ip;
        QUARN_VM_NEXT();
    }
    store_local: {
        LocalSlot& slot = locals[step->slot];
        if (stack.empty() || slot.is_cell()) goto general;
        slot.set(std::move(stack.back()));
        stack.pop_back();
        ++ip;
        QUARN_VM_NEXT();
    }
    binary_step: {
        const std::size_t size = stack.size();
        if (size < 2) goto general;
        VmValue& left = stack[size - 2];
        const VmValue& right = stack[size - 1];
        if (!left.is(Kind::Int) || !right.is(Kind::Int) ||
            !fast_integer(*step, left.int_value(), right.int_value(), layout, left)) {
            goto general;
        }
        stack.pop_back();
        ++ip;
        QUARN_VM_NEXT();
    }
    binary_immediate: {
        if (stack.empty()) goto general;
        VmValue& left = stack.back();
        if (!left.is(Kind::Int) || !fast_integer(*step, left.int_value(), step->value, layout, left)) goto general;
        ip += 2;
        QUARN_VM_NEXT();
    }
    compare_jump: {
        const std::size_t size = stack.size();
        if (size < 2) goto general;
        const VmValue& left = stack[size - 2];
        const VmValue& right = stack[size - 1];
        VmValue truth;
        if (!left.is(Kind::Int) || !right.is(Kind::Int) ||
            !fast_integer(*step, left.int_value(), right.int_value(), layout, truth)) {
            goto general;
        }
        stack.pop_back();
        stack.pop_back();
        ip = truth.bool_value() ? ip + 2 : static_cast<std::uint64_t>(step->value);
        QUARN_VM_NEXT();
    }
    immediate_compare_jump: {
        if (stack.empty()) goto general;
        const VmValue& left = stack.back();
        VmValue truth;
        if (!left.is(Kind::Int) || !fast_integer(*step, left.int_value(), step->value, layout, truth)) goto general;
        stack.pop_back();
        ip = truth.bool_value() ? ip + 3 : step->slot;
        QUARN_VM_NEXT();
    }
    pop_step:
        if (stack.empty()) goto general;
        stack.pop_back();
        ++ip;
        QUARN_VM_NEXT();
    jump_step:
        ip = static_cast<std::uint64_t>(step->value);
        QUARN_VM_NEXT();
    jump_if_false: {
        if (stack.empty()) goto general;
        const VmValue& condition = stack.back();
        if (!condition.is(Kind::Bool) && !condition.is(Kind::Int)) goto general;
        const bool truth = condition.bool_value();  // the payload is not 0
        stack.pop_back();
        ip = truth ? ip + 1 : static_cast<std::uint64_t>(step->value);
        QUARN_VM_NEXT();
    }
    local_place:
        stack.push_back(VmValue::make_local_place(frame_index, step->slot));
        ++ip;
        QUARN_VM_NEXT();
    local_place_store: {
        LocalSlot& slot = locals[step->slot];
        if (stack.empty() || slot.is_cell()) goto general;
        slot.set(std::move(stack.back()));
        stack.pop_back();
        ip += 2;
        QUARN_VM_NEXT();
    }
    store_place: {
        const std::size_t size = stack.size();
        if (size < 2) goto general;
        const VmValue& place = stack[size - 1];
        if (!place.is(Kind::Place) || place.place_kind() != PlaceKind::Local || place.place_frame() != frame_index ||
            place.place_slot() >= local_count || locals[place.place_slot()].is_cell()) {
            goto general;
        }
        LocalSlot& slot = locals[place.place_slot()];
        stack.pop_back();
        slot.set(std::move(stack.back()));
        stack.pop_back();
        ++ip;
        QUARN_VM_NEXT();
    }
    read_place: {
        if (stack.empty()) goto general;
        VmValue& place = stack.back();
        if (!place.is(Kind::Place) || place.place_kind() != PlaceKind::Local || place.place_frame() != frame_index ||
            place.place_slot() >= local_count || !locals[place.place_slot()].is_value()) {
            goto general;
        }
        LocalSlot& slot = locals[place.place_slot()];
        if (static_cast<OwnershipAction>(step->op) == OwnershipAction::Move) {
            place = std::move(*slot.take_value());
        } else {
            place = slot.value();
        }
        ++ip;
        QUARN_VM_NEXT();
    }
    call_step: {
        const auto argc = static_cast<std::size_t>(step->value);
        if (frames.size() >= kMaxFrames || stack.size() < argc) goto general;
        const auto& function = project.functions[step->slot];
        frame->ip = ip + 1;
        // The new frame: a recycled slot vector (emptied when its call ended) sized for the body,
        // unless some local starts as a shared cell.
        Frame& entered = frames.emplace_back();
        if (step->target != 0 && !local_pool.empty()) {
            entered.locals = std::move(local_pool.back());
            local_pool.pop_back();
            entered.locals.clear();
            entered.locals.resize(function.body.slots);
        } else {
            entered.locals = allocate_locals(function.body);
        }
        entered.body = BodyRef{BodyRef::Kind::Function, step->slot};
        entered.code = &function.body;
        entered.decoded = decoded_functions[step->slot].data();
        entered.ip = 0;
        LocalSlot* const callee = entered.locals.data();
        const std::size_t top = stack.size() - argc;
        VmValue* arguments = stack.data() + top;
        const auto* params = function.params.data();
        for (std::size_t i = 0; i < argc; ++i) {
            LocalSlot& slot = callee[params[i].id.value];
            if (slot.is_cell()) {
                slot.cell()->set(std::move(arguments[i]));
            } else {
                slot.set(std::move(arguments[i]));
            }
        }
        stack.truncate(top);
        entered.stack_base = top;
        continue;
    }
    return_step: {
        if (stack.empty() || frames.size() < 2) goto general;
        VmValue result = std::move(stack.back());
        stack.pop_back();
        stack.truncate(frame->stack_base);
        frame->locals.clear();
        local_pool.push_back(std::move(frame->locals));
        frames.pop_back();
        stack.push_back(std::move(result));
        continue;
    }
    local_binary: {
        // LOAD_LOCAL then BINARY: the value on top is the left operand, the local the right.
        const LocalSlot& slot = locals[step->slot];
        if (stack.empty() || !slot.is_value() || !slot.value().is(Kind::Int)) goto general;
        VmValue& left = stack.back();
        if (!left.is(Kind::Int) || !fast_integer(*step, left.int_value(), slot.value().int_value(), layout, left)) {
            goto general;
        }
        ip += 2;
        QUARN_VM_NEXT();
    }
    local_binary_immediate: {
        const LocalSlot& slot = locals[step->slot];
        if (!slot.is_value() || !slot.value().is(Kind::Int)) goto general;
        VmValue result;
        if (!fast_integer(*step, slot.value().int_value(), step->value, layout, result)) goto general;
        stack.push_back(std::move(result));
        ip += 3;
        QUARN_VM_NEXT();
    }
    local_immediate_compare_jump: {
        const LocalSlot& slot = locals[step->slot];
        if (!slot.is_value() || !slot.value().is(Kind::Int)) goto general;
        VmValue truth;
        if (!fast_integer(*step, slot.value().int_value(), step->value, layout, truth)) goto general;
        ip = truth.bool_value() ? ip + 4 : step->target;
        QUARN_VM_NEXT();
    }
    memory_byte_call:
        // Done in place when it cannot fail; otherwise the call runs (and fails) as written.
        if (frames.size() >= kMaxFrames || !memory_byte_call(step->op)) goto general;
        ++ip;
        QUARN_VM_NEXT();
#undef QUARN_VM_NEXT
    }
    return {};
}

}  // namespace quarn_vm::canonical
