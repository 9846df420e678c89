#include "quarn_vm/pure_calls.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

namespace {

using quarn_ast::BinOp;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_hir::executable::HirLocal;
using Op = CanonicalOpcode;
using OpKind = PureOp::Kind;
using Kind = VmValue::Kind;

// The most operations of a pure body and of a pure statement.
constexpr std::size_t kMaxBodyOps = 32;
constexpr std::size_t kMaxStatementOps = 96;

// Stands for "the operator in the operation" where compute's operator is read at run time.
constexpr BinOp kAnyOperator = static_cast<BinOp>(255);

// Where a binary operation takes its right operand from (the column of PureOp::Kind's table).
enum class Source : std::uint8_t { Scratch, Const, Local, Reg, Arg, LocalConst, RegConst, ArgConst, LocalLocal };
constexpr int kSources = 9;

// The family of an operator: Add, Sub, Mul and Rem of the plain `int` type, the wrapping Add,
// Sub and Mul of a sized type and the Rem of a signed one; the others compute through `Any`.
int family_of(BinOp op, unsigned width, bool is_signed) {
    if (width != 0) {
        return op == BinOp::Add ? 5 : op == BinOp::Sub ? 6 : op == BinOp::Mul ? 7 : op == BinOp::Rem && is_signed ? 8 : 4;
    }
    return op == BinOp::Add ? 0 : op == BinOp::Sub ? 1 : op == BinOp::Mul ? 2 : op == BinOp::Rem ? 3 : 4;
}

OpKind binary_kind(int family, Source source) {
    return static_cast<OpKind>(static_cast<int>(OpKind::AddScratch) + family * kSources + static_cast<int>(source));
}

bool is_binary(OpKind kind) { return kind >= OpKind::AddScratch; }

Source source_of(OpKind kind) {
    return static_cast<Source>((static_cast<int>(kind) - static_cast<int>(OpKind::AddScratch)) % kSources);
}

OpKind with_source(OpKind kind, Source source) {
    return binary_kind((static_cast<int>(kind) - static_cast<int>(OpKind::AddScratch)) / kSources, source);
}

// Fuses each push of a caller's local, a register or a held value with the operator on a
// constant that follows it: one operation pushing the result. The number of held values is the
// same at every point, so the positions that Arg and Leave name stay right.
std::vector<PureOp> fuse_pushes(const std::vector<PureOp>& ops) {
    std::vector<PureOp> out;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const PureOp& op = ops[i];
        if (i + 1 < ops.size() && is_binary(ops[i + 1].kind) && source_of(ops[i + 1].kind) == Source::Const &&
            (op.kind == OpKind::Local || op.kind == OpKind::Reg || op.kind == OpKind::Arg)) {
            PureOp fused = ops[i + 1];
            fused.kind = with_source(fused.kind, op.kind == OpKind::Local ? Source::LocalConst
                                                 : op.kind == OpKind::Reg ? Source::RegConst
                                                                           : Source::ArgConst);
            fused.slot = op.slot;
            out.push_back(fused);
            ++i;
            continue;
        }
        out.push_back(op);
    }
    return out;
}

// The pure form of an integer BINARY (its right operand from the held values), or nothing.
std::optional<PureOp> binary_of(const CanonicalBytecodeProject& project, const CanonicalInstruction& instruction) {
    const auto* binary = instruction.opcode.get_if<Op::Binary>();
    if (binary == nullptr || binary->operand_type.kind != CanonicalOperandType::Kind::Integer ||
        !integer_bits_covers(binary->op)) {
        return std::nullopt;
    }
    PureOp op;
    op.op = static_cast<std::uint8_t>(binary->op);
    const quarn_hir::IntegerType type = binary->operand_type.integer;
    if (type != quarn_hir::IntegerType::LegacyInt) {
        op.width = static_cast<std::uint8_t>(quarn_hir::integer_semantics::integer_width(type, project.program.layout));
        op.is_signed = quarn_hir::integer_semantics::integer_is_signed(type) ? 1 : 0;
        if (op.width == 0 || op.width > 64) return std::nullopt;
    }
    op.kind = binary_kind(family_of(binary->op, op.width, op.is_signed != 0), Source::Scratch);
    return op;
}

// The decoded body of a pure function or closure, before it is placed.
struct BodyShape {
    std::vector<PureOp> ops;
    std::uint64_t reads = 0;   // slots read before the body stores into them
    std::uint64_t stores = 0;  // slots the body stores into
    std::uint32_t depth = 0;
    bool truth = false;
};

// Whether `body` is only `return <integer expression>` over its locals and constants, after
// stores of integer expressions into locals.
std::optional<BodyShape> pure_body(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body) {
    if (body.slots > kPureSlots) return std::nullopt;
    BodyShape shape;
    std::vector<bool> truths;  // the held values, a comparison's result marked
    std::uint64_t moved = 0;
    const auto& code = body.instructions;
    for (std::size_t j = 0; j < code.size(); ++j) {
        const auto& instruction = code[j];
        if (shape.ops.size() >= kMaxBodyOps || truths.size() >= kPureDepth / 2) return std::nullopt;
        const auto& node = instruction.opcode;
        // A store into a local (`let t = ...`, `t = ...`): the register's own value from then on.
        std::int64_t stored = -1;
        if (const auto* store = node.get_if<Op::StoreLocal>()) {
            stored = static_cast<std::int64_t>(store->local.value);
        } else if (const auto* place = node.get_if<Op::ResolvePlace>()) {
            const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
            if (base == nullptr || !place->projections.get().empty() || j + 1 >= code.size() ||
                !code[j + 1].opcode.is<Op::StorePlace>()) {
                return std::nullopt;
            }
            stored = static_cast<std::int64_t>(base->local.value);
            ++j;
        }
        if (stored >= 0) {
            if (static_cast<std::uint64_t>(stored) >= body.slots || truths.empty() || truths.back()) return std::nullopt;
            const std::uint64_t bit = std::uint64_t{1} << stored;
            shape.stores |= bit;
            moved &= ~bit;
            shape.ops.push_back(PureOp{OpKind::SetReg, 0, 0, 0, static_cast<std::uint32_t>(stored), 0});
            truths.pop_back();
            continue;
        }
        if (const auto* load = node.get_if<Op::LoadLocal>()) {
            const std::uint64_t slot = load->local.value;
            if (slot >= body.slots) return std::nullopt;
            const std::uint64_t bit = std::uint64_t{1} << slot;
            if (load->action == OwnershipAction::Move) {
                // A moved local is empty afterwards: a second read would fail.
                if ((moved & bit) != 0) return std::nullopt;
                moved |= bit;
            } else if (load->action != OwnershipAction::Copy || (moved & bit) != 0) {
                return std::nullopt;
            }
            // Only a read before any store takes the value the call gives the slot.
            if ((shape.stores & bit) == 0) shape.reads |= bit;
            shape.ops.push_back(PureOp{OpKind::Reg, 0, 0, 0, static_cast<std::uint32_t>(slot), 0});
            truths.push_back(false);
        } else if (const auto* constant = node.get_if<Op::ConstI64>()) {
            shape.ops.push_back(PureOp{OpKind::Const, 0, 0, 0, 0, constant->value});
            truths.push_back(false);
        } else if (auto binary = binary_of(project, instruction)) {
            if (truths.size() < 2 || truths[truths.size() - 1] || truths[truths.size() - 2]) return std::nullopt;
            // A register or constant pushed just before is read by the operator itself.
            const PureOp last = shape.ops.back();
            if (last.kind == OpKind::Reg || last.kind == OpKind::Const) {
                binary->kind = with_source(binary->kind, last.kind == OpKind::Reg ? Source::Reg : Source::Const);
                binary->slot = last.slot;
                binary->value = last.value;
                shape.ops.pop_back();
            }
            shape.ops.push_back(*binary);
            truths.pop_back();
            truths.back() = is_comparison(static_cast<BinOp>(binary->op));
        } else if (node.is<Op::Return>()) {
            if (truths.size() != 1) return std::nullopt;
            shape.truth = truths.back();
            shape.ops.push_back(PureOp{OpKind::Return, 0, 0, 0, 0, 0});
            shape.ops = fuse_pushes(shape.ops);
            return shape;
        } else {
            return std::nullopt;
        }
        shape.depth = std::max(shape.depth, static_cast<std::uint32_t>(truths.size()));
    }
    return std::nullopt;
}

[[gnu::always_inline]] inline const VmValue* readable(const LocalSlot& slot) {
    if (slot.is_value()) return &slot.value();
    if (slot.is_cell()) return slot.cell()->get();
    return nullptr;
}

// `a op b`: Add, Sub, Mul and Rem of the plain `int` type (checked on 64 bits), or, for
// kAnyOperator, the operation's own operator and type; false where the general route must
// decide (an overflow, a division by zero or by -1).
template <BinOp kOp, bool kSized = false>
[[gnu::always_inline]] inline bool compute(const PureOp& op, std::int64_t a, std::int64_t b, std::int64_t& out) {
    if constexpr (kSized) {
        // Wrapped to `width` bits and held as the type holds its values (sized_integer_op).
        const auto outcome = quarn_interp::sized_integer_op(static_cast<std::uint64_t>(a), kOp,
                                                            static_cast<std::uint64_t>(b), op.width, op.is_signed != 0);
        if (!outcome) return false;
        out = static_cast<std::int64_t>(outcome->bits);
        return true;
    } else if constexpr (kOp == kAnyOperator) {
        std::uint64_t bits = 0;
        if (!integer_bits(static_cast<BinOp>(op.op), op.width, op.is_signed != 0, a, b, bits)) return false;
        out = static_cast<std::int64_t>(bits);
        return true;
    } else {
        std::int64_t r = 0;
        if constexpr (kOp == BinOp::Add) {
            if (__builtin_add_overflow(a, b, &r)) return false;
        } else if constexpr (kOp == BinOp::Sub) {
            if (__builtin_sub_overflow(a, b, &r)) return false;
        } else if constexpr (kOp == BinOp::Mul) {
            if (__builtin_mul_overflow(a, b, &r)) return false;
        } else {
            static_assert(kOp == BinOp::Rem);
            if (b == 0 || b == -1) return false;
            r = a % b;
        }
        out = r;
        return true;
    }
}

}  // namespace

bool run_pure(CanonicalVm& vm, const PureOp* op, std::int64_t* regs, LocalSlot* locals,
              std::int64_t& result) {
    // The held values: a statement's (at most kPureDepth) and, above them, the registers and
    // held values of the pure function a CallPure runs (at most kPureSlots + kPureDepth / 2).
    std::int64_t scratch[2 * kPureDepth];
    static_assert(kPureSlots + kPureDepth / 2 <= kPureDepth);
    std::int64_t* top = scratch;  // one past the top value
    // A CallPure runs its callee's operations in this same loop: its Return puts the result at
    // `call_base` (where the arguments began) and goes on after `resume` with `outer` as the
    // registers again. Pure bodies make no calls, so one level is all there is.
    std::int64_t inner[kPureSlots];
    const PureOp* resume = nullptr;
    std::int64_t* outer = nullptr;
    std::int64_t* call_base = nullptr;
    // Direct threading, in the order of PureOp::Kind.
    static void* const kRoutines[] = {
        &&op_Local, &&op_Const, &&op_Reg, &&op_Arg, &&op_Leave, &&op_CallLocal, &&op_Return, &&op_StoreLocal,
        &&op_GuardClosure, &&op_InsertConst, &&op_InsertLocal, &&op_SetReg, &&op_CallPure,
        &&op_AddScratch, &&op_AddConst, &&op_AddLocal, &&op_AddReg, &&op_AddArg, &&op_AddLocalConst, &&op_AddRegConst, &&op_AddArgConst, &&op_AddLocalLocal,
        &&op_SubScratch, &&op_SubConst, &&op_SubLocal, &&op_SubReg, &&op_SubArg, &&op_SubLocalConst, &&op_SubRegConst, &&op_SubArgConst, &&op_SubLocalLocal,
        &&op_MulScratch, &&op_MulConst, &&op_MulLocal, &&op_MulReg, &&op_MulArg, &&op_MulLocalConst, &&op_MulRegConst, &&op_MulArgConst, &&op_MulLocalLocal,
        &&op_RemScratch, &&op_RemConst, &&op_RemLocal, &&op_RemReg, &&op_RemArg, &&op_RemLocalConst, &&op_RemRegConst, &&op_RemArgConst, &&op_RemLocalLocal,
        &&op_AnyScratch, &&op_AnyConst, &&op_AnyLocal, &&op_AnyReg, &&op_AnyArg, &&op_AnyLocalConst, &&op_AnyRegConst, &&op_AnyArgConst, &&op_AnyLocalLocal,
        &&op_WrapAddScratch, &&op_WrapAddConst, &&op_WrapAddLocal, &&op_WrapAddReg, &&op_WrapAddArg, &&op_WrapAddLocalConst, &&op_WrapAddRegConst, &&op_WrapAddArgConst, &&op_WrapAddLocalLocal,
        &&op_WrapSubScratch, &&op_WrapSubConst, &&op_WrapSubLocal, &&op_WrapSubReg, &&op_WrapSubArg, &&op_WrapSubLocalConst, &&op_WrapSubRegConst, &&op_WrapSubArgConst, &&op_WrapSubLocalLocal,
        &&op_WrapMulScratch, &&op_WrapMulConst, &&op_WrapMulLocal, &&op_WrapMulReg, &&op_WrapMulArg, &&op_WrapMulLocalConst, &&op_WrapMulRegConst, &&op_WrapMulArgConst, &&op_WrapMulLocalLocal,
        &&op_SRemScratch, &&op_SRemConst, &&op_SRemLocal, &&op_SRemReg, &&op_SRemArg, &&op_SRemLocalConst, &&op_SRemRegConst, &&op_SRemArgConst, &&op_SRemLocalLocal,
    };
    static_assert(std::size(kRoutines) == static_cast<std::size_t>(OpKind::SRemLocalLocal) + 1);
#define QUARN_PURE_NEXT()                                    \
    do {                                                     \
        ++op;                                                \
        goto* kRoutines[static_cast<std::size_t>(op->kind)]; \
    } while (false)
    goto* kRoutines[static_cast<std::size_t>(op->kind)];
op_Local: {
    const VmValue* value = readable(locals[op->slot]);
    if (value == nullptr || !value->is(Kind::Int)) return false;
    *top++ = value->int_value();
    QUARN_PURE_NEXT();
}
op_Const:
    *top++ = op->value;
    QUARN_PURE_NEXT();
op_Reg:
    *top++ = regs[op->slot];
    QUARN_PURE_NEXT();
op_Arg:
    *top++ = scratch[op->slot];
    QUARN_PURE_NEXT();
op_Leave:
    scratch[op->slot] = top[-1];
    top = scratch + op->slot + 1;
    QUARN_PURE_NEXT();
op_CallLocal: {
    // The arguments are the top values; the result takes their place.
    const VmValue* callee = readable(locals[op->slot]);
    if (callee == nullptr) return false;
    top -= op->op;
    bool truth = false;
    if (!run_pure_callee(vm, *callee, top, op->op, *top, truth) || truth) return false;
    ++top;
    QUARN_PURE_NEXT();
}
op_CallPure: {
    // The arguments are the top values; the result takes their place.
    top -= op->op;
    if (resume != nullptr) [[unlikely]] {
        // Not made by the decoder (a pure body calls nothing); run on registers of its own.
        const PureProgram& program = vm.pure_programs[op->slot];
        std::int64_t callee[kPureSlots];
        const std::uint32_t* const params = vm.pure_params.data() + program.params;
        for (std::size_t i = 0; i < program.argc; ++i) callee[params[i]] = top[i];
        if (!run_pure(vm, vm.pure_ops.data() + program.first, callee, nullptr, *top)) return false;
        ++top;
        QUARN_PURE_NEXT();
    }
    call_base = top;
    resume = op;
    outer = regs;
    if (op->is_signed != 0) {
        // Parameter i in slot i: the arguments where they stand are the callee's first
        // registers, its other registers and its held values above them.
        regs = top;
        top += op->width;
    } else {
        const PureProgram& program = vm.pure_programs[op->slot];
        const std::uint32_t* const params = vm.pure_params.data() + program.params;
        for (std::size_t i = 0; i < program.argc; ++i) inner[params[i]] = top[i];
        regs = inner;
    }
    op = vm.pure_ops.data() + op->value;
    goto* kRoutines[static_cast<std::size_t>(op->kind)];
}
op_SetReg:
    regs[op->slot] = *--top;
    QUARN_PURE_NEXT();
op_InsertConst:
    top[0] = top[-1];
    top[-1] = op->value;
    ++top;
    QUARN_PURE_NEXT();
op_InsertLocal: {
    const VmValue* value = readable(locals[op->slot]);
    if (value == nullptr || !value->is(Kind::Int)) return false;
    top[0] = top[-1];
    top[-1] = value->int_value();
    ++top;
    QUARN_PURE_NEXT();
}
op_Return:
    if (resume != nullptr) {
        // The end of a CallPure's callee: back to the caller's operations.
        *call_base = top[-1];
        top = call_base + 1;
        regs = outer;
        op = resume;
        resume = nullptr;
        QUARN_PURE_NEXT();
    }
    result = top[-1];
    return true;
op_StoreLocal:
    result = top[-1];
    locals[op->slot].assign_scalar(op->op != 0 ? Kind::Bool : Kind::Int, static_cast<std::uint64_t>(result));
    return true;
op_GuardClosure: {
    const VmValue* callee = readable(locals[op->slot]);
    if (callee == nullptr || !callee->is(Kind::Closure)) return false;
    const VmClosure& closure = *callee->closure();
    const auto packed = static_cast<std::uint64_t>(op->value);
    if (closure.code != static_cast<std::uint32_t>(packed)) return false;
    const PureProgram& program = vm.pure_programs[packed >> 32];
    std::uint32_t supplied = 0;
    for (const VmCapture& capture : closure.captures) {
        if (capture.local >= kPureSlots) return false;
        const std::uint8_t role = program.role[capture.local];
        if (role >= PureProgram::kUnread) {
            if (role == PureProgram::kForbidden) return false;
            continue;
        }
        const VmValue* value = capture.cell->get();
        if (value == nullptr || !value->is(Kind::Int)) return false;
        top[role] = value->int_value();
        supplied |= std::uint32_t{1} << role;
    }
    if (supplied != (std::uint32_t{1} << program.captured) - 1) return false;
    top += program.captured;
    QUARN_PURE_NEXT();
}
#define QUARN_PURE_BINARY(name, ...)                                                          \
    op_##name##Scratch:                                                                         \
    if (!compute<__VA_ARGS__>(*op, top[-2], top[-1], top[-2])) return false;                          \
    --top;                                                                                      \
    QUARN_PURE_NEXT();                                                                          \
    op_##name##Const:                                                                           \
    if (!compute<__VA_ARGS__>(*op, top[-1], op->value, top[-1])) return false;                        \
    QUARN_PURE_NEXT();                                                                          \
    op_##name##Local: {                                                                         \
        const VmValue* value = readable(locals[op->slot]);                                      \
        if (value == nullptr || !value->is(Kind::Int) ||                                        \
            !compute<__VA_ARGS__>(*op, top[-1], value->int_value(), top[-1])) {                       \
            return false;                                                                       \
        }                                                                                       \
        QUARN_PURE_NEXT();                                                                      \
    }                                                                                           \
    op_##name##Reg:                                                                             \
    if (!compute<__VA_ARGS__>(*op, top[-1], regs[op->slot], top[-1])) return false;                   \
    QUARN_PURE_NEXT();                                                                          \
    op_##name##Arg:                                                                             \
    if (!compute<__VA_ARGS__>(*op, top[-1], scratch[op->slot], top[-1])) return false;                \
    QUARN_PURE_NEXT();                                                                          \
    op_##name##LocalConst: {                                                                    \
        const VmValue* value = readable(locals[op->slot]);                                      \
        if (value == nullptr || !value->is(Kind::Int) ||                                        \
            !compute<__VA_ARGS__>(*op, value->int_value(), op->value, *top)) {                        \
            return false;                                                                       \
        }                                                                                       \
        ++top;                                                                                  \
        QUARN_PURE_NEXT();                                                                      \
    }                                                                                           \
    op_##name##RegConst:                                                                        \
    if (!compute<__VA_ARGS__>(*op, regs[op->slot], op->value, *top)) return false;                    \
    ++top;                                                                                      \
    QUARN_PURE_NEXT();                                                                          \
    op_##name##ArgConst:                                                                        \
    if (!compute<__VA_ARGS__>(*op, scratch[op->slot], op->value, *top)) return false;                 \
    ++top;                                                                                      \
    QUARN_PURE_NEXT();                                                                          \
    op_##name##LocalLocal: {                                                                    \
        const VmValue* left = readable(locals[op->slot]);                                       \
        const VmValue* right = readable(locals[static_cast<std::size_t>(op->value)]);           \
        if (left == nullptr || right == nullptr || !left->is(Kind::Int) || !right->is(Kind::Int) || \
            !compute<__VA_ARGS__>(*op, left->int_value(), right->int_value(), *top)) {          \
            return false;                                                                       \
        }                                                                                       \
        ++top;                                                                                  \
        QUARN_PURE_NEXT();                                                                      \
    }
    QUARN_PURE_BINARY(Add, BinOp::Add)
    QUARN_PURE_BINARY(Sub, BinOp::Sub)
    QUARN_PURE_BINARY(Mul, BinOp::Mul)
    QUARN_PURE_BINARY(Rem, BinOp::Rem)
    QUARN_PURE_BINARY(Any, kAnyOperator)
    QUARN_PURE_BINARY(WrapAdd, BinOp::Add, true)
    QUARN_PURE_BINARY(WrapSub, BinOp::Sub, true)
    QUARN_PURE_BINARY(WrapMul, BinOp::Mul, true)
    QUARN_PURE_BINARY(SRem, BinOp::Rem, true)
#undef QUARN_PURE_BINARY
#undef QUARN_PURE_NEXT
}

bool run_pure_callee(CanonicalVm& vm, const VmValue& callee, const std::int64_t* args, std::size_t argc,
                     std::int64_t& result, bool& truth) {
    std::int64_t regs[kPureSlots];
    const PureProgram* program = nullptr;
    if (callee.is(Kind::Closure)) {
        const VmClosure& closure = *callee.closure();
        if (closure.code >= vm.closure_targets.size()) return false;
        const std::int32_t index = vm.closure_targets[closure.code].pure;
        if (index < 0) return false;
        program = &vm.pure_programs[static_cast<std::size_t>(index)];
        if (program->argc != argc) return false;
        // Each captured slot the body reads holds an Int; no parameter shares a captured slot
        // (the argument would be written into the captured cell); every other slot it reads
        // is a parameter.
        std::uint64_t supplied = 0;
        for (const VmCapture& capture : closure.captures) {
            if (capture.local >= program->slots) return false;
            const std::uint64_t bit = std::uint64_t{1} << capture.local;
            if (((program->param_mask | program->stores) & bit) != 0) return false;
            if ((program->reads & bit) == 0) continue;
            const VmValue* value = capture.cell->get();
            if (value == nullptr || !value->is(Kind::Int)) return false;
            regs[capture.local] = value->int_value();
            supplied |= bit;
        }
        if ((program->reads & ~program->param_mask & ~supplied) != 0) return false;
    } else if (callee.is(Kind::Function)) {
        const std::uint32_t instance = callee.function_instance();
        // Only an instance whose entry passes the general route's checks (a C-convention or
        // external function fails there, and so must the call here).
        if (instance >= vm.function_targets.size() || !vm.function_targets[instance].enterable) return false;
        const std::int32_t index = vm.function_targets[instance].pure;
        if (index < 0) return false;
        program = &vm.pure_programs[static_cast<std::size_t>(index)];
        if (program->argc != argc) return false;
    } else {
        return false;
    }
    const std::uint32_t* params = vm.pure_params.data() + program->params;
    for (std::size_t i = 0; i < argc; ++i) regs[params[i]] = args[i];
    truth = program->truth;
    return run_pure(vm, vm.pure_ops.data() + program->first, regs, nullptr, result);
}

bool CanonicalVm::pure_direct_call(std::uint32_t instance, const VmValue* arguments, std::int64_t& result,
                                   bool& truth) {
    const PureProgram& program = pure_programs[static_cast<std::size_t>(function_targets[instance].pure)];
    std::int64_t regs[kPureSlots];
    const std::uint32_t* const params = pure_params.data() + program.params;
    for (std::size_t i = 0; i < program.argc; ++i) {
        if (!arguments[i].is(Kind::Int)) return false;
        regs[params[i]] = arguments[i].int_value();
    }
    truth = program.truth;
    return run_pure(*this, pure_ops.data() + program.first, regs, nullptr, result);
}

bool CanonicalVm::pure_value_call(const VmValue* callee, std::size_t argc, std::int64_t& result, bool& truth) {
    if (argc > kPureSlots) return false;
    std::int64_t arguments[kPureSlots];
    for (std::size_t i = 0; i < argc; ++i) {
        if (!callee[1 + i].is(Kind::Int)) return false;
        arguments[i] = callee[1 + i].int_value();
    }
    return run_pure_callee(*this, *callee, arguments, argc, result, truth);
}

void CanonicalVm::restore_pure_step(const DecodedStep& step) {
    const_cast<DecodedStep&>(step) = pure_originals[static_cast<std::size_t>(step.target >> 32)];  // the machine's own list
}

namespace {

// The statement decoder: follows the instructions of a body from one position on.
//
// A constant or a local's load is not pushed where it stands: its entry stays virtual, and the
// operations that take it read the constant or the local themselves (as a right operand, as the
// left operand of an operator on a constant, as an argument of a call copied in place). Only the
// values that must be held are pushed, so the positions that Arg and Leave name count the held
// values alone. Reading a local later than its load changes nothing: nothing is stored before the
// statement's end, and the calls it makes are pure.
struct StatementDecoder {
    const CanonicalVm& vm;
    const CanonicalBytecodeBody& body;

    enum class Form : std::uint8_t { Held, Const, Local };
    struct Entry {
        Form form = Form::Held;
        bool truth = false;
        std::uint32_t slot = 0;  // Local
        std::int64_t value = 0;  // Const
    };
    std::vector<PureOp> ops;
    std::vector<Entry> entries;
    std::size_t depth = 0;  // the most values held at once, calls copied in place included
    std::size_t calls = 0;

    // The shape found: the operations up to `count`, the next instruction, and how it ends.
    struct Shape {
        std::size_t count = 0;
        std::size_t next = 0;
        bool store = false;
        std::uint32_t local = 0;
        bool truth = false;
    };

    void emit(PureOp op) { ops.push_back(op); }
    std::size_t held_below(std::size_t index) const {
        std::size_t held = 0;
        for (std::size_t i = 0; i < index; ++i) held += entries[i].form == Form::Held ? 1 : 0;
        return held;
    }
    void note_depth(std::size_t held) { depth = std::max(depth, held); }
    bool integers(std::size_t n) const {
        if (entries.size() < n) return false;
        for (std::size_t i = entries.size() - n; i < entries.size(); ++i) {
            if (entries[i].truth) return false;
        }
        return true;
    }
    // The push of a virtual entry's value.
    static PureOp push_of(const Entry& entry) {
        return entry.form == Form::Const ? PureOp{OpKind::Const, 0, 0, 0, 0, entry.value}
                                         : PureOp{OpKind::Local, 0, 0, 0, entry.slot, 0};
    }
    // `op` (a Scratch-form operator) with its right operand read from a virtual entry.
    static PureOp from_entry(PureOp op, const Entry& entry) {
        op.kind = with_source(op.kind, entry.form == Form::Const ? Source::Const : Source::Local);
        op.slot = entry.slot;
        op.value = entry.value;
        return op;
    }

    // An operator on the top two entries.
    void binary(PureOp op) {
        const Entry right = entries.back();
        entries.pop_back();
        const Entry left = entries.back();
        const std::size_t held = held_below(entries.size() - 1);
        if (left.form == Form::Held) {
            emit(right.form == Form::Held ? op : from_entry(op, right));
        } else if (right.form != Form::Held) {
            // Both virtual: the left one is pushed (with the operator, for a local and a
            // constant), the right one read by the operator.
            if (left.form == Form::Local && right.form == Form::Const) {
                op.kind = with_source(op.kind, Source::LocalConst);
                op.slot = left.slot;
                op.value = right.value;
                emit(op);
            } else if (left.form == Form::Local && right.form == Form::Local) {
                op.kind = with_source(op.kind, Source::LocalLocal);
                op.slot = left.slot;
                op.value = right.slot;
                emit(op);
            } else {
                emit(push_of(left));
                emit(from_entry(op, right));
            }
            note_depth(held + 1);
        } else {
            // The right operand is held on top: the left one goes in beneath it.
            emit(left.form == Form::Const ? PureOp{OpKind::InsertConst, 0, 0, 0, 0, left.value}
                                          : PureOp{OpKind::InsertLocal, 0, 0, 0, left.slot, 0});
            emit(op);
            note_depth(held + 2);
        }
        entries.back() = Entry{Form::Held, is_comparison(static_cast<BinOp>(op.op)), 0, 0};
    }

    // Where a callee's register goes when its operations are copied in place.
    struct Place {
        Form form = Form::Held;
        std::uint32_t slot = 0;  // the held value's position, or the local
        std::int64_t value = 0;
    };

    // Copies the operations of `program` in place: a register it reads becomes what
    // `place(slot)` says (a held value, a constant or a caller's local), and its Return a Leave
    // that puts the result at position `result_at`.
    template <typename PlaceOf>
    void copy_program(const PureProgram& program, PlaceOf place_of, std::size_t result_at) {
        for (const PureOp* op = vm.pure_ops.data() + program.first;; ++op) {
            PureOp copy = *op;
            if (copy.kind == OpKind::Return) {
                emit(PureOp{OpKind::Leave, 0, 0, 0, static_cast<std::uint32_t>(result_at), 0});
                return;
            }
            const bool reads_register =
                copy.kind == OpKind::Reg ||
                (is_binary(copy.kind) && (source_of(copy.kind) == Source::Reg || source_of(copy.kind) == Source::RegConst));
            if (!reads_register) {
                emit(copy);
                continue;
            }
            const Place place = place_of(copy.slot);
            if (copy.kind == OpKind::Reg) {
                copy.kind = place.form == Form::Held ? OpKind::Arg : place.form == Form::Const ? OpKind::Const : OpKind::Local;
                copy.slot = place.slot;
                copy.value = place.value;
                emit(copy);
            } else if (source_of(copy.kind) == Source::Reg) {
                copy.kind = with_source(copy.kind, place.form == Form::Held    ? Source::Arg
                                                   : place.form == Form::Const ? Source::Const
                                                                               : Source::Local);
                copy.slot = place.slot;
                copy.value = place.value;
                emit(copy);
            } else if (place.form == Form::Const) {
                // <constant> op <constant>: the first one pushed.
                emit(PureOp{OpKind::Const, 0, 0, 0, 0, place.value});
                copy.kind = with_source(copy.kind, Source::Const);
                emit(copy);
            } else {
                copy.kind = with_source(copy.kind, place.form == Form::Held ? Source::ArgConst : Source::LocalConst);
                copy.slot = place.slot;
                emit(copy);
            }
        }
    }

    // The places of the top `argc` entries as arguments, the held ones counted from `base`.
    std::vector<Place> argument_places(std::size_t argc, std::size_t base) const {
        std::vector<Place> places;
        std::size_t held = base;
        for (std::size_t i = entries.size() - argc; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            if (entry.form == Form::Held) {
                places.push_back(Place{Form::Held, static_cast<std::uint32_t>(held++), 0});
            } else {
                places.push_back(Place{entry.form, entry.slot, entry.value});
            }
        }
        return places;
    }

    // The position among the arguments of the parameter in `slot`.
    static std::uint32_t parameter_index(const CanonicalVm& vm, const PureProgram& program, std::uint32_t slot) {
        const std::uint32_t* params = vm.pure_params.data() + program.params;
        return static_cast<std::uint32_t>(std::find(params, params + program.argc, slot) - params);
    }

    // Every one of the top `argc` entries held, in order (the first of them at `base`): the
    // virtual ones at the top are pushed now; false when one lies beneath a held value.
    bool hold_arguments(std::size_t argc, std::size_t base) {
        std::size_t first_virtual = entries.size();
        while (first_virtual > entries.size() - argc && entries[first_virtual - 1].form != Form::Held) --first_virtual;
        for (std::size_t i = entries.size() - argc; i < first_virtual; ++i) {
            if (entries[i].form != Form::Held) return false;
        }
        for (std::size_t i = first_virtual; i < entries.size(); ++i) {
            emit(push_of(entries[i]));
            entries[i].form = Form::Held;
        }
        note_depth(base + argc);
        return true;
    }

    // A direct call of a pure function, its operations copied in place over its arguments; or,
    // for a body that stores into its locals (it needs its registers), a call on its registers
    // with every argument held.
    bool inline_call(const Op::CallDirect& call) {
        const auto& targets = vm.function_targets;
        if (call.instance.value >= targets.size() || targets[call.instance.value].pure < 0) return false;
        const auto index = static_cast<std::size_t>(targets[call.instance.value].pure);
        const PureProgram& program = vm.pure_programs[index];
        const std::size_t argc = call.argument_count;
        if (program.argc != argc || !integers(argc)) return false;
        if (program.stores != 0) {
            if (index > std::numeric_limits<std::uint32_t>::max() ||
                !hold_arguments(argc, held_below(entries.size() - argc))) {
                return false;
            }
            // Its argument count, register count and first operation come with the call, and
            // whether its parameters take its leading registers in order.
            const std::uint32_t* const params = vm.pure_params.data() + program.params;
            bool leading = true;
            for (std::uint32_t i = 0; i < program.argc; ++i) leading = leading && params[i] == i;
            emit(PureOp{OpKind::CallPure, static_cast<std::uint8_t>(argc), static_cast<std::uint8_t>(program.slots),
                        static_cast<std::uint8_t>(leading ? 1 : 0), static_cast<std::uint32_t>(index),
                        static_cast<std::int64_t>(program.first)});
            entries.resize(entries.size() - argc);
            entries.push_back(Entry{Form::Held, program.truth, 0, 0});
            ++calls;
            return true;
        }
        const std::size_t base = held_below(entries.size() - argc);
        const std::vector<Place> places = argument_places(argc, base);
        const std::size_t held_args = held_below(entries.size()) - base;
        if (base + held_args + program.depth + 1 > kPureDepth) return false;
        copy_program(
            program, [&](std::uint32_t slot) { return places[parameter_index(vm, program, slot)]; }, base);
        note_depth(base + held_args + program.depth + 1);
        entries.resize(entries.size() - argc);
        entries.push_back(Entry{Form::Held, program.truth, 0, 0});
        ++calls;
        return true;
    }

    // The code of the closure that the body stores into `local` (MAKE_CLOSURE and then a store
    // into it), or -1: the closure a call through that local most likely meets.
    std::int64_t likely_closure(std::uint32_t local) const {
        const auto& code = body.instructions;
        for (std::size_t j = 0; j + 1 < code.size(); ++j) {
            const auto* make = code[j].opcode.get_if<Op::MakeClosure>();
            if (make == nullptr) continue;
            bool stored = false;
            if (const auto* store = code[j + 1].opcode.get_if<Op::StoreLocal>()) {
                stored = store->local.value == local;
            } else if (const auto* place = code[j + 1].opcode.get_if<Op::ResolvePlace>()) {
                const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
                stored = base != nullptr && base->local.value == local && place->projections.get().empty() &&
                         j + 2 < code.size() && code[j + 2].opcode.is<Op::StorePlace>();
            }
            if (stored) return make->closure.value;
        }
        return -1;
    }

    // A call of the function or closure value in a local (a virtual entry: the call reads the
    // local itself), with the arguments above it. When the body makes the closure that the local
    // most likely holds, and it is pure, its operations are copied in place behind a guard that
    // checks the closure and pushes its captured values; otherwise the call finds the callee's
    // pure program when it runs, with every argument held.
    bool indirect_call(const Op::CallIndirect& call) {
        const std::size_t argc = call.argument_count;
        if (argc > kPureSlots || entries.size() < argc + 1 || !integers(argc)) return false;
        const Entry callee = entries[entries.size() - argc - 1];
        if (callee.form != Form::Local) return false;
        const std::uint32_t local = callee.slot;
        const std::size_t base = held_below(entries.size() - argc - 1);
        const std::int64_t code = likely_closure(local);
        const std::int32_t index =
            code >= 0 && static_cast<std::size_t>(code) < vm.closure_targets.size() ? vm.closure_targets[code].pure : -1;
        const PureProgram* program = index >= 0 ? &vm.pure_programs[static_cast<std::size_t>(index)] : nullptr;
        const std::size_t held_args = held_below(entries.size()) - base;
        bool truth = false;
        if (program != nullptr && program->argc == argc && program->stores == 0 &&
            base + held_args + program->captured + program->depth + 1 <= kPureDepth) {
            const std::vector<Place> places = argument_places(argc, base);
            const std::uint64_t wanted = program->reads & ~program->param_mask;
            emit(PureOp{OpKind::GuardClosure, 0, 0, 0, local,
                        static_cast<std::int64_t>(static_cast<std::uint64_t>(code) |
                                                  (static_cast<std::uint64_t>(index) << 32))});
            copy_program(
                *program,
                [&](std::uint32_t slot) {
                    if ((wanted & (std::uint64_t{1} << slot)) != 0) {
                        return Place{Form::Held, static_cast<std::uint32_t>(base + held_args + program->role[slot]), 0};
                    }
                    return places[parameter_index(vm, *program, slot)];
                },
                base);
            note_depth(base + held_args + program->captured + program->depth + 1);
            truth = program->truth;
        } else {
            if (!hold_arguments(argc, base)) return false;
            emit(PureOp{OpKind::CallLocal, static_cast<std::uint8_t>(argc), 0, 0, local, 0});
        }
        entries.resize(entries.size() - argc - 1);
        entries.push_back(Entry{Form::Held, truth, 0, 0});
        ++calls;
        return true;
    }

    std::optional<Shape> run(const CanonicalBytecodeProject& project, std::size_t start) {
        const auto& code = body.instructions;
        const std::size_t count = code.size();
        std::optional<Shape> best;
        // A statement ends with one held value: the result of its calls.
        const auto single = [&] { return calls > 0 && entries.size() == 1 && entries.back().form == Form::Held; };
        for (std::size_t j = start; j < count; ++j) {
            if (ops.size() >= kMaxStatementOps || entries.size() >= kPureDepth / 2 || depth > kPureDepth) break;
            const auto& node = code[j].opcode;
            if (const auto* load = node.get_if<Op::LoadLocal>()) {
                if (load->action != OwnershipAction::Copy || load->local.value >= body.slots) break;
                entries.push_back(Entry{Form::Local, false, static_cast<std::uint32_t>(load->local.value), 0});
            } else if (const auto* constant = node.get_if<Op::ConstI64>()) {
                entries.push_back(Entry{Form::Const, false, 0, constant->value});
            } else if (auto binary = binary_of(project, code[j])) {
                if (!integers(2)) break;
                this->binary(*binary);
            } else if (const auto* call = node.get_if<Op::CallDirect>()) {
                if (!inline_call(*call)) break;
            } else if (const auto* call = node.get_if<Op::CallIndirect>()) {
                if (!indirect_call(*call)) break;
            } else if (single()) {
                // The end: a store into a local, or the result left on the operand stack.
                std::int64_t local = -1;
                std::size_t next = j + 1;
                if (const auto* store = node.get_if<Op::StoreLocal>()) {
                    if (store->local.value < body.slots) local = static_cast<std::int64_t>(store->local.value);
                } else if (const auto* place = node.get_if<Op::ResolvePlace>()) {
                    const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
                    if (base != nullptr && place->projections.get().empty() && base->local.value < body.slots &&
                        j + 1 < count && code[j + 1].opcode.is<Op::StorePlace>()) {
                        local = static_cast<std::int64_t>(base->local.value);
                        next = j + 2;
                    }
                }
                if (local >= 0) return Shape{ops.size(), next, true, static_cast<std::uint32_t>(local), entries.back().truth};
                break;
            } else {
                break;
            }
            if (depth > kPureDepth) break;
            if (single()) best = Shape{ops.size(), j + 1, false, 0, entries.back().truth};
        }
        return best;
    }
};

}  // namespace

void CanonicalVm::decode_pure_calls() {
    pure_ops.clear();
    pure_programs.clear();
    pure_params.clear();
    pure_originals.clear();
    if (!options.fast_path) return;

    // The pure programs of functions and closures.
    const auto program_of = [this](const CanonicalBytecodeBody& body, const std::vector<HirLocal>& params,
                                   bool captures) -> std::int32_t {
        if (params.size() > kPureSlots || body.slots > kPureSlots) return -1;
        std::uint64_t mask = 0;
        for (const auto& param : params) {
            if (param.id.value >= body.slots) return -1;
            const std::uint64_t bit = std::uint64_t{1} << param.id.value;
            if ((mask & bit) != 0) return -1;
            mask |= bit;
        }
        auto shape = pure_body(project, body);
        // A function reads only its parameters: any other local would be empty.
        if (!shape || (!captures && (shape->reads & ~mask) != 0)) return -1;
        PureProgram program;
        program.first = static_cast<std::uint32_t>(pure_ops.size());
        program.params = static_cast<std::uint32_t>(pure_params.size());
        program.argc = static_cast<std::uint32_t>(params.size());
        program.slots = static_cast<std::uint32_t>(body.slots);
        program.reads = shape->reads;
        program.stores = shape->stores;
        program.param_mask = mask;
        program.depth = shape->depth;
        program.truth = shape->truth;
        for (std::uint32_t slot = 0; slot < kPureSlots; ++slot) {
            const std::uint64_t bit = std::uint64_t{1} << slot;
            if (slot >= body.slots || ((mask | shape->stores) & bit) != 0) {
                // A captured cell in a parameter's or a stored slot would be written.
                program.role[slot] = PureProgram::kForbidden;
            } else if ((shape->reads & bit) != 0) {
                program.role[slot] = static_cast<std::uint8_t>(program.captured++);
            } else {
                program.role[slot] = PureProgram::kUnread;
            }
        }
        pure_ops.insert(pure_ops.end(), shape->ops.begin(), shape->ops.end());
        for (const auto& param : params) pure_params.push_back(static_cast<std::uint32_t>(param.id.value));
        pure_programs.push_back(program);
        return static_cast<std::int32_t>(pure_programs.size() - 1);
    };
    for (std::size_t i = 0; i < project.functions.size(); ++i) {
        const auto& function = project.functions[i];
        // Only where the general route would enter it without complaint.
        if (function.instance.value != i || function.external ||
            function.convention == quarn_ast::CallConvention::C) {
            continue;
        }
        function_targets[i].pure = program_of(function.body, function.params, false);
    }
    for (std::size_t i = 0; i < project.closures.size(); ++i) {
        const auto& closure = project.closures[i];
        if (closure.closure.value != i) continue;
        closure_targets[i].pure = program_of(closure.body, closure.params, true);
    }
    if (pure_programs.empty()) return;

    // The steps of every body that call them.
    const auto steps_of = [this](const CanonicalBytecodeBody& body, std::vector<DecodedStep>& steps) {
        const auto& code = body.instructions;
        for (std::size_t i = 0; i < code.size(); ++i) {
            DecodedStep& step = steps[i];
            if (step.kind == DecodedStep::Kind::Call && function_targets[step.slot].pure >= 0) {
                step.kind = DecodedStep::Kind::PureCall;
            }
        }
        for (std::size_t i = 0; i < code.size(); ++i) {
            StatementDecoder decoder{*this, body, {}, {}, 0, 0};
            const auto shape = decoder.run(project, i);
            if (!shape || shape->next > std::numeric_limits<std::uint32_t>::max() ||
                pure_originals.size() >= std::numeric_limits<std::uint32_t>::max() ||
                pure_ops.size() >= std::numeric_limits<std::uint32_t>::max() / 2) {
                continue;
            }
            DecodedStep step;
            step.kind = DecodedStep::Kind::PureStatement;
            step.value = static_cast<std::int64_t>(pure_ops.size());
            step.target = shape->next | (static_cast<std::uint64_t>(pure_originals.size()) << 32);
            step.slot = shape->local;
            step.op = shape->store ? 0 : 1;
            step.integer = shape->truth ? 1 : 0;
            std::vector<PureOp> ops(decoder.ops.begin(), decoder.ops.begin() + static_cast<std::ptrdiff_t>(shape->count));
            // The last call's Leave changes nothing the Return reads.
            if (!ops.empty() && ops.back().kind == OpKind::Leave) ops.pop_back();
            ops.push_back(shape->store ? PureOp{OpKind::StoreLocal, static_cast<std::uint8_t>(shape->truth ? 1 : 0), 0, 0,
                                                shape->local, 0}
                                       : PureOp{OpKind::Return, 0, 0, 0, 0, 0});
            ops = fuse_pushes(ops);
            pure_ops.insert(pure_ops.end(), ops.begin(), ops.end());
            pure_originals.push_back(steps[i]);
            steps[i] = step;
        }
    };
    steps_of(project.entry, decoded_entry);
    for (std::size_t i = 0; i < project.functions.size(); ++i) steps_of(project.functions[i].body, decoded_functions[i]);
    for (std::size_t i = 0; i < project.closures.size(); ++i) steps_of(project.closures[i].body, decoded_closures[i]);
}

}  // namespace quarn_vm::canonical
