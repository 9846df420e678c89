// Expression lowering: one HIR expression becomes instructions in the current block and a value
// register. Scalar kinds are lowered here; an expression of aggregate type goes to
// lower_aggregate_expr, whose register holds the aggregate's address. Constants reach operators
// through Const registers (the optimiser folds them later); only `?`, the bounds check of an index
// and the statements of drop glue create blocks inside expressions.
#include <string>
#include <utility>

#include "quarn_native/lower/function_lowerer.hpp"

namespace quarn_native::native_mir_lower {

using quarn_ast::BinOp;
using quarn_ast::UnaryOp;
using quarn_hir::HirIntrinsic;
using K = HirExprKind;

namespace {

// The empty result doubles as the test for "not a comparison": the Binary case of lower_expr then
// goes on to binary_operation. Signedness matters for the four orderings but not for equality. For
// 8-bit operands 0xFF and 1, the signed less-than holds (-1 < 1) and the unsigned one does not
// (255 < 1).
std::optional<NativeCompareOp> comparison(BinOp op, bool is_signed) {
    switch (op) {
        case BinOp::EqEq: return NativeCompareOp::Equal;
        case BinOp::NotEq: return NativeCompareOp::NotEqual;
        case BinOp::Lt: return is_signed ? NativeCompareOp::SignedLess : NativeCompareOp::UnsignedLess;
        case BinOp::LtEq: return is_signed ? NativeCompareOp::SignedLessEqual : NativeCompareOp::UnsignedLessEqual;
        case BinOp::Gt: return is_signed ? NativeCompareOp::SignedGreater : NativeCompareOp::UnsignedGreater;
        case BinOp::GtEq: return is_signed ? NativeCompareOp::SignedGreaterEqual : NativeCompareOp::UnsignedGreaterEqual;
        default: return std::nullopt;
    }
}

// The symbol the linker defines for each linker-address intrinsic.
const char* linker_symbol(HirIntrinsic intrinsic) {
    switch (intrinsic) {
        case HirIntrinsic::KernelImageStart: return "__quarn_image_start";
        case HirIntrinsic::KernelImageEnd: return "__quarn_image_end";
        case HirIntrinsic::BootstrapStackStart: return "__quarn_stack_bottom";
        case HirIntrinsic::BootstrapStackEnd: return "__quarn_stack_top";
        case HirIntrinsic::TaskTrampolineAddress: return "__quarn_task_trampoline";
        // Null marks an intrinsic that is not a linker address; the Intrinsic case of lower_expr
        // then emits a real intrinsic instruction for it.
        default: return nullptr;
    }
}

// An id outside the type table and a type that is not an integer both answer false, so a caller
// that uses this to allow a shortcut falls back to its general path.
bool is_integer_kind(const std::vector<CanonicalType>& types, TypeId type, quarn_hir::IntegerType kind) {
    if (type.value >= types.size()) return false;
    const auto* integer = types[type.value].get_if<CanonicalType::Integer>();
    return integer != nullptr && integer->kind == kind;
}

}  // namespace

// The key joins the symbol with its type arguments, so two instances of one generic function are
// looked up separately. The result points into the name table and is null when the instance has no
// entry; each caller in this file turns null into an error of its own.
const std::string* FunctionLowerer::function_link_name(SymbolId symbol, const std::vector<TypeId>& type_args) const {
    const auto found = names().functions.find(FunctionInstanceKey{symbol, type_args});
    return found == names().functions.end() ? nullptr : &found->second;
}

// Lowering an operand may end the current block and leave another one current, as `?` does. Code
// that follows a nested lower_expr must therefore emit into whatever block is current by then and
// not hold on to the block it started in. Operands are lowered before the instruction that uses
// them, so their registers are set by the time it runs.
Lowered<VirtualRegister> FunctionLowerer::lower_expr(const HirExpr& expr) {
    QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), expr.ty, expr.span));
    // An empty layout means a scalar. Aggregates must leave here, before machine_type is asked for
    // the one machine type that every case below relies on.
    if (layout) return lower_aggregate_expr(expr);
    QUARN_LOWER_TRY(machine, machine_type(types(), expr.ty, expr.span));
    const MachineType m = machine;
    const quarn_ast::Span span = expr.span;

    switch (expr.tag()) {
        case K::Tag::Unit:
        // Both values are a zero of the expression's machine type, so a unit expression still
        // hands its user a register.
        case K::Tag::Null: {
            const VirtualRegister reg = new_register(m);
            emit(NativeMirInst::Const{reg, 0, m}, span);
            return reg;
        }
        case K::Tag::Int: {
            const VirtualRegister reg = new_register(m);
            // The conversion keeps the two's complement bits: a literal of -1 becomes 64 one bits,
            // and the machine type m goes along to say how wide the constant is.
            emit(NativeMirInst::Const{reg, static_cast<std::uint64_t>(expr.kind.get_if<K::Int>()->value), m}, span);
            return reg;
        }
        case K::Tag::Bool: {
            const VirtualRegister reg = new_register(MachineType::Bool);
            emit(NativeMirInst::Const{reg, expr.kind.get_if<K::Bool>()->value ? 1u : 0u, MachineType::Bool}, span);
            return reg;
        }
        case K::Tag::String: {
            // The pool is searched by the literal's text, so equal literals give the address of
            // the same symbol. A text that was not pooled beforehand is an error; nothing is added
            // to the pool here.
            const auto symbol = names().strings.find(expr.kind.get_if<K::String>()->text);
            if (symbol == names().strings.end()) {
                return std::unexpected(NativeMirError::make("canonical string literal has no pooled native symbol",
                                                            "E_NATIVE_MIR_STRING_SYMBOL"));
            }
            return symbol_address(symbol->second, span);
        }
        case K::Tag::Length: {
            const HirExpr& operand = *expr.kind.get_if<K::Length>()->operand;
            QUARN_LOWER_TRY(view, lower_expr(operand));
            const CanonicalType* type = layouts().type(operand.ty);
            if (type == nullptr || !(type->is<CanonicalType::Slice>() || type->is<CanonicalType::StringView>())) {
                return std::unexpected(unsupported(span, "length of non-view value"));
            }
            // The operand's register holds the address of the view, not its data pointer. The
            // length is the second pointer-sized word, so with 8-byte pointers it is loaded from
            // the view's address plus 8.
            QUARN_LOWER_TRY(address, offset_address(view, pointer_size(), span));
            const VirtualRegister length = new_register(MachineType::Pointer);
            emit(NativeMirInst::Load{length, address, MachineType::Pointer, false}, span);
            return length;
        }
        case K::Tag::Local: return lower_local_value(expr.kind.get_if<K::Local>()->local, span);
        case K::Tag::Global: {
            QUARN_LOWER_TRY(address, global_address(expr.kind.get_if<K::Global>()->symbol, span));
            const VirtualRegister reg = new_register(m);
            emit(NativeMirInst::Load{reg, address, m, false}, span);
            return reg;
        }
        // The constant's value expression is lowered afresh at each use, so its instructions land
        // in the block that needs them and no register is shared between uses.
        case K::Tag::Constant: return lower_expr(*expr.kind.get_if<K::Constant>()->value);
        case K::Tag::Function: {
            const auto& function = *expr.kind.get_if<K::Function>();
            const std::string* name = function_link_name(function.symbol, function.type_args);
            if (name == nullptr) {
                return std::unexpected(NativeMirError::make("resolved function value has no native link symbol",
                                                            "E_NATIVE_MIR_FUNCTION_ADDRESS"));
            }
            return symbol_address(*name, span);
        }
        case K::Tag::Closure: {
            // Only a capture-free closure has a machine type: a `fn` value, its plain code.
            const auto& closure = *expr.kind.get_if<K::Closure>();
            // The key holds the enclosing function's instance as well as the closure's id, so the
            // same closure expression in two instances of a generic function can have code of its
            // own in each. A closure with captures is refused, because a plain code address has no
            // room for its environment.
            const auto code = names().closure_functions.find(ClosureKey{function.instance, closure.id});
            if (!closure.captures.empty() || code == names().closure_functions.end()) {
                return std::unexpected(unsupported(span, "capturing closure as a function value"));
            }
            return symbol_address(code->second, span);
        }
        case K::Tag::Binary: {
            const auto& binary = *expr.kind.get_if<K::Binary>();
            // Both operands are lowered unconditionally, the left one first, so side effects
            // happen in source order and nothing in this case skips the right one.
            QUARN_LOWER_TRY(left, lower_expr(*binary.lhs));
            QUARN_LOWER_TRY(right, lower_expr(*binary.rhs));
            const VirtualRegister result = new_register(m);
            // Signedness comes from the left operand, not from the expression: a comparison's own
            // type says nothing about how its operands are to be ordered.
            const bool is_signed_op = is_signed(types(), binary.lhs->ty);
            if (const auto compare = comparison(binary.op, is_signed_op)) {
                // The machine type given to Compare is that of the operands' registers. Using m
                // here would describe the result, so two 64-bit operands would be compared as if
                // they had the result's type.
                emit(NativeMirInst::Compare{result, *compare, left, right, register_types[left.value]}, span);
                return result;
            }
            QUARN_LOWER_TRY(op, binary_operation(binary.op, is_signed_op));
            // The check has to come before the division it guards. Unsigned division cannot
            // overflow, so just the two signed operations need it.
            if (op == NativeBinaryOp::SignedDiv || op == NativeBinaryOp::SignedRem) {
                QUARN_LOWER_CHECK(trap_on_narrow_division_overflow(left, right, m, span));
            }
            emit(NativeMirInst::Binary{result, op, left, right, m}, span);
            return result;
        }
        case K::Tag::Unary: {
            const auto& unary = *expr.kind.get_if<K::Unary>();
            // Memory is reached through the Borrow and Read cases, which work on places; these two
            // operators are therefore refused here before their operand is lowered.
            if (unary.op == UnaryOp::AddressOf || unary.op == UnaryOp::Deref) {
                return std::unexpected(unsupported(span, "raw unary address operation"));
            }
            QUARN_LOWER_TRY(operand, lower_expr(*unary.operand));
            const VirtualRegister result = new_register(m);
            // BitNot is what is left after Neg and Not, so an operator added to UnaryOp would
            // silently become BitNot unless it gets an arm here.
            const NativeUnaryOp op = unary.op == UnaryOp::Neg   ? NativeUnaryOp::Negate
                                     : unary.op == UnaryOp::Not ? NativeUnaryOp::BoolNot
                                                                : NativeUnaryOp::BitNot;
            emit(NativeMirInst::Unary{result, op, operand, m}, span);
            return result;
        }
        case K::Tag::Cast: {
            const HirExpr& operand = *expr.kind.get_if<K::Cast>()->operand;
            // A literal cast to a 64-bit type is folded where its bits are already right.
            if (const auto* literal = operand.kind.get_if<K::Int>();
                literal != nullptr && (m == MachineType::I64 || (m == MachineType::Pointer && pointer_size() == 8))) {
                using quarn_hir::IntegerType;
                // I64 takes any literal, while U64 and Usize take those from zero up. A cast of 5
                // to U64 becomes the constant 5 at once; a cast of -1 to U64 goes on to the
                // ordinary Cast below. Testing the integer kind as well as m keeps out other types
                // that share the Pointer machine type.
                const bool folds = is_integer_kind(types(), expr.ty, IntegerType::I64) ||
                                   ((is_integer_kind(types(), expr.ty, IntegerType::U64) ||
                                     is_integer_kind(types(), expr.ty, IntegerType::Usize)) &&
                                    literal->value >= 0);
                if (folds) {
                    const VirtualRegister reg = new_register(m);
                    emit(NativeMirInst::Const{reg, static_cast<std::uint64_t>(literal->value), m}, span);
                    return reg;
                }
            }
            QUARN_LOWER_TRY(value, lower_expr(operand));
            const VirtualRegister result = new_register(m);
            // Signedness is that of the operand, since it decides how a narrow value is widened.
            // An 8-bit 0xFF widened to 32 bits is 0xFFFFFFFF when the operand is signed and
            // 0x000000FF when it is not; the target's signedness plays no part.
            emit(NativeMirInst::Cast{result, value, register_types[value.value], m, is_signed(types(), operand.ty)},
                 span);
            return result;
        }
        case K::Tag::Bitcast: {
            QUARN_LOWER_TRY(value, lower_expr(*expr.kind.get_if<K::Bitcast>()->operand));
            // Widths are compared in bytes for the target's pointer size, because a pointer
            // matches a 64-bit integer on one target and a 32-bit integer on another.
            const auto width = [&](MachineType type) { return value_bytes(type, static_cast<std::uint8_t>(pointer_size())); };
            if (width(register_types[value.value]) != width(m)) {
                return std::unexpected(NativeMirError::make(
                    "canonical exact bitcast reached native MIR with unequal widths", "E_NATIVE_MIR_BITCAST_WIDTH"));
            }
            const VirtualRegister result = new_register(m);
            // With equal widths a Copy is enough: the bits stay as they are and only the
            // register's machine type changes.
            emit(NativeMirInst::Copy{result, value, m}, span);
            return result;
        }
        case K::Tag::Call:
        case K::Tag::CallIndirect: {
            // lower_call_site gives a call without a destination. A scalar result gets its
            // register here, after the callee and the arguments have been lowered.
            QUARN_LOWER_TRY(call, lower_call_site(expr));
            const CanonicalType* type = layouts().type(expr.ty);
            const bool unit = type != nullptr && type->is<CanonicalType::Unit>();
            NativeMirInst::Call inst = std::move(call);
            // A call of unit type keeps its destination and result type empty; unit_value then
            // supplies the register that the expression still has to return.
            if (!unit) {
                inst.destination = new_register(m);
                inst.result = m;
            }
            // The destination is copied out first because emit takes the instruction by move, and
            // inst must not be read after that.
            const std::optional<VirtualRegister> destination = inst.destination;
            emit(std::move(inst), span);
            if (unit) return unit_value(span);
            return *destination;
        }
        case K::Tag::Intrinsic: {
            const auto& intrinsic = *expr.kind.get_if<K::Intrinsic>();
            // These intrinsics are addresses known to the linker, so they become a symbol address
            // and no Intrinsic instruction. Arguments would have nowhere to go, hence the error
            // instead of dropping them.
            if (const char* symbol = linker_symbol(intrinsic.intrinsic)) {
                if (!intrinsic.args.empty()) {
                    return std::unexpected(unsupported(span, "linker address intrinsic retained arguments"));
                }
                return symbol_address(symbol, span);
            }
            NativeMirInst::Intrinsic inst;
            // Arguments are lowered from left to right. One of aggregate type is passed as its
            // address, since that is what lower_expr returns for it; the copying and widening done
            // by lower_call_arguments do not apply here.
            for (const HirExpr& arg : intrinsic.args) {
                QUARN_LOWER_TRY(value, lower_expr(arg));
                inst.arguments.push_back(value);
            }
            const CanonicalType* type = layouts().type(expr.ty);
            const bool unit = type != nullptr && type->is<CanonicalType::Unit>();
            if (!unit) {
                inst.destination = new_register(m);
                inst.result = m;
            }
            inst.intrinsic = intrinsic.intrinsic;
            // The mark is set for each intrinsic that gets this far, without regard to which one
            // it is.
            inst.is_volatile = true;
            const std::optional<VirtualRegister> destination = inst.destination;
            emit(std::move(inst), span);
            if (unit) return unit_value(span);
            return *destination;
        }
        case K::Tag::InterruptAddress: {
            const auto& handler = *expr.kind.get_if<K::InterruptAddress>();
            const std::string* name = function_link_name(handler.symbol, handler.type_args);
            if (name == nullptr) {
                return std::unexpected(NativeMirError::make("resolved interrupt handler has no native link symbol",
                                                            "E_NATIVE_MIR_INTERRUPT_ADDRESS"));
            }
            const VirtualRegister reg = new_register(MachineType::Pointer);
            // The instruction carries the vector and the interrupt class beside the handler's
            // name, which a plain symbol address could not do.
            emit(NativeMirInst::InterruptAddress{reg, handler.vector, *name, handler.interrupt_class}, span);
            return reg;
        }
        case K::Tag::TaskAddress: {
            const auto& task = *expr.kind.get_if<K::TaskAddress>();
            const std::string* name = function_link_name(task.symbol, task.type_args);
            if (name == nullptr) {
                return std::unexpected(NativeMirError::make("resolved task function has no native link symbol",
                                                            "E_NATIVE_MIR_TASK_ADDRESS"));
            }
            const VirtualRegister reg = new_register(MachineType::Pointer);
            emit(NativeMirInst::TaskAddress{reg, *name}, span);
            return reg;
        }
        case K::Tag::Read: {
            const HirPlace& place = expr.kind.get_if<K::Read>()->place;
            // A whole local takes the same path as the Local case and no address is asked for.
            // Once there is a projection, the value has to be loaded through the place's address.
            if (const auto* local = place.base.get_if<quarn_hir::executable::HirPlaceBase::Local>();
                local != nullptr && place.projections.empty()) {
                return lower_local_value(local->local, place.span);
            }
            QUARN_LOWER_TRY(address, lower_place_address(place));
            QUARN_LOWER_TRY(place_layout, layouts().layout_of(place.ty));
            // The address is computed even for a place of size zero, so whatever its projections
            // emit, such as the bounds check of an index, still takes place. There is no byte to
            // load, so a constant zero stands for the value.
            if (place_layout.size == 0) {
                const VirtualRegister reg = new_register(MachineType::I8);
                emit(NativeMirInst::Const{reg, 0, MachineType::I8}, span);
                return reg;
            }
            // The load follows the place's type, which is the type of the bytes in memory, and not
            // the m worked out from the expression.
            QUARN_LOWER_TRY(place_machine, machine_type(types(), place.ty, place.span));
            const VirtualRegister reg = new_register(place_machine);
            emit(NativeMirInst::Load{reg, address, place_machine, false}, span);
            return reg;
        }
        case K::Tag::Borrow: return lower_place_address(expr.kind.get_if<K::Borrow>()->place);
        case K::Tag::Try: {
            const auto& attempt = *expr.kind.get_if<K::Try>();
            return lower_try_expr(*attempt.operand, attempt.ok, attempt.err, attempt.cleanups, span);
        }
        case K::Tag::Drop: {
            const auto& drop = *expr.kind.get_if<K::Drop>();
            const auto* base = drop.place.base.get_if<quarn_hir::executable::HirPlaceBase::Local>();
            // A holder is looked up only when the place is a whole local. A closure reached
            // through a projection has no holder and is released through its address below.
            const auto holder = base != nullptr && drop.place.projections.empty() ? closure_holder(base->local)
                                                                                  : std::nullopt;
            if (holds_closure(drop.place.ty) && holder) {
                // A holder's own closure, if it still has one; what it retired only where the
                // holder itself ends (its block's end), not at a `drop` of the closure it holds.
                QUARN_LOWER_CHECK(release_held_closure(*holder, drop.block_end, span));
            } else if (holds_closure(drop.place.ty)) {
                // There is no holder to keep track of this closure, so its address in memory is
                // what gets released. As in the branch above, this comes before the drop glue.
                QUARN_LOWER_TRY(closure, lower_place_address(drop.place));
                QUARN_LOWER_CHECK(release_closure(closure, span));
            }
            // A glue statement may end the block, for instance by trapping. What comes after it
            // could not be reached and would have no open block to go into, so the loop stops
            // there.
            for (const HirStatement& statement : drop.glue) {
                if (current_is_terminated()) break;
                QUARN_LOWER_CHECK(lower_statement(statement));
            }
            const VirtualRegister reg = new_register(MachineType::I8);
            emit(NativeMirInst::Const{reg, 0, MachineType::I8}, span);
            return reg;
        }
        default: return std::unexpected(unsupported(span, "non-scalar HIR expression"));
    }
}

// The two lists in the result run in parallel: entry i of the aggregates is the layout of argument
// i, and is empty for a scalar. A caller must move both into the call together.
Lowered<CallArguments> FunctionLowerer::lower_call_arguments(const std::vector<HirExpr>& arguments,
                                                             quarn_ast::CallConvention convention) {
    using quarn_hir::IntegerType;
    // An aggregate argument travels as an address and its bytes reach the callee only when the
    // call is made. When a later argument may write memory and the argument's storage is
    // reachable from elsewhere, the argument is copied into a temporary of its own first, so that
    // the callee sees the value the argument had when it was evaluated.
    std::vector<bool> written_later(arguments.size() + 1, false);
    // Going backwards, entry i says whether argument i or a later one may write memory; the extra
    // last entry is false. For three arguments of which the middle one writes, the entries are
    // true, true, false, false. Argument 0 then looks at entry 1 and may need a copy, while
    // argument 2 looks at entry 3 and does not.
    for (std::size_t i = arguments.size(); i-- > 0;) {
        written_later[i] = written_later[i + 1] || may_write_memory(arguments[i]);
    }
    CallArguments lowered;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const HirExpr& argument = arguments[i];
        QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), argument.ty, argument.span));
        // The callee's parameter holds a closure passed by value (see note_closure_moved).
        const HirExpr* outer = handed_to_holder;
        // The argument's own expression may contain calls that set this member too, so the outer
        // value is saved and put back. It is put back before the error check, so a failed argument
        // leaves no pointer to itself behind. Under another convention the member keeps the value
        // it had.
        if (convention == quarn_ast::CallConvention::Quarn) handed_to_holder = &argument;
        auto lowered_argument = lower_expr(argument);
        handed_to_holder = outer;
        if (!lowered_argument) return std::unexpected(std::move(lowered_argument.error()));
        const VirtualRegister value = *lowered_argument;
        VirtualRegister passed = value;
        // Entry i + 1 is used, not i: writes made while this argument is evaluated are part of its
        // value. The copy is emitted before the next argument is lowered, which is the last moment
        // at which the bytes are certain to be unchanged.
        if (layout && written_later[i + 1] && argument_storage_is_shared(argument)) {
            QUARN_LOWER_TRY(copy, allocate_temporary(argument.ty, argument.span));
            emit(NativeMirInst::AggregateCopy{copy, value, layout->bytes, layout->alignment}, argument.span);
            passed = copy;
        }
        // The C convention passes small integers widened to 32 bits.
        if (convention == quarn_ast::CallConvention::C && !layout) {
            const CanonicalType* type = layouts().type(argument.ty);
            const auto* integer = type == nullptr ? nullptr : type->get_if<CanonicalType::Integer>();
            // Three states: true widens with the sign, false widens with zeros, and empty passes
            // the value as it is. I8 -1 travels as 0xFFFFFFFF and U8 255 as 0x000000FF; Bool goes
            // with the unsigned types, and integers of 32 bits or more stay empty.
            std::optional<bool> widen;
            if (integer != nullptr && (integer->kind == IntegerType::I8 || integer->kind == IntegerType::I16)) {
                widen = true;
            } else if ((integer != nullptr && (integer->kind == IntegerType::U8 || integer->kind == IntegerType::U16)) ||
                       (type != nullptr && type->is<CanonicalType::Bool>())) {
                widen = false;
            }
            if (widen) {
                passed = new_register(MachineType::I32);
                emit(NativeMirInst::Cast{passed, value, register_types[value.value], MachineType::I32, *widen},
                     argument.span);
            }
        }
        lowered.arguments.push_back(passed);
        lowered.aggregates.push_back(layout);
    }
    return lowered;
}

// True is the answer in doubt. A needless true costs one copy, while a wrong false would let a
// later argument change bytes the callee has yet to receive.
bool FunctionLowerer::argument_storage_is_shared(const HirExpr& original) const {
    const HirExpr* argument = &original;
    while (const auto* constant = argument->kind.get_if<K::Constant>()) argument = &*constant->value;
    // Such a local can be written without being named, through a pointer to it or by a closure
    // that captured it.
    const auto local_is_shared = [&](LocalId local) { return escaping.contains(local) || captures.contains(local); };
    if (const auto* local = argument->kind.get_if<K::Local>()) return local_is_shared(local->local);
    if (argument->tag() == K::Tag::Try) return true;  // the payload lies inside the operand's storage
    const auto* read = argument->kind.get_if<K::Read>();
    if (read == nullptr) return false;  // literals and call results are temporaries of their own
    const HirPlace& place = read->place;
    const auto* base = place.base.get_if<quarn_hir::executable::HirPlaceBase::Local>();
    if (base == nullptr || local_is_shared(base->local)) return true;  // a global, or memory behind a pointer
    const HirLocal* record = local_record(base->local);
    if (record == nullptr) return true;
    // Inside the local's own storage unless a projection goes through a pointer or a view.
    TypeId current = record->ty;
    // Each step tests the type being projected from, not the type it arrives at. For a field and
    // then an index, a struct holding an array stays inside the local and gives false; if the
    // field is a slice, the index step starts from a view and gives true. A slice field read as a
    // whole is still inside the local, since its pointer is not followed.
    for (const HirProjection& projection : place.projections) {
        const CanonicalType* type = layouts().type(current);
        if (type == nullptr || !(type->is<CanonicalType::Struct>() || type->is<CanonicalType::Array>() ||
                                 type->is<CanonicalType::Enum>())) {
            return true;
        }
        if (const auto* field = projection.get_if<HirProjection::Field>()) {
            current = field->ty;
        } else if (const auto* payload = projection.get_if<HirProjection::EnumPayload>()) {
            current = payload->ty;
        } else {
            // Index is taken for granted once the other two are ruled out, and the pointer is used
            // unchecked. A new kind of projection needs a branch before this one.
            current = projection.get_if<HirProjection::Index>()->element;
        }
    }
    return false;
}

// The callee is lowered before the arguments, and the convention is set before them because it
// decides how they are passed. Destination and result type are left empty for the caller to fill
// in once it knows what the call returns.
Lowered<NativeMirInst::Call> FunctionLowerer::lower_call_site(const HirExpr& expr) {
    NativeMirInst::Call inst;
    const std::vector<HirExpr>* args = nullptr;
    if (const auto* call = expr.kind.get_if<K::Call>()) {
        const std::string* name = function_link_name(call->symbol, call->type_args);
        if (name == nullptr) {
            return std::unexpected(
                NativeMirError::make("resolved HIR call has no native link symbol", "E_NATIVE_MIR_CALL"));
        }
        inst.callee = NativeCallee::Direct{*name};
        args = &call->args;
        inst.convention = call->convention;
    } else {
        const auto& indirect = *expr.kind.get_if<K::CallIndirect>();
        // For a closure value, the code address and the environment are loaded here, so an
        // argument that later assigns to the variable holding the closure does not change which
        // closure is called.
        QUARN_LOWER_TRY(target, lower_native_callee(*indirect.callee));
        inst.callee = std::move(target);
        args = &indirect.args;
        inst.convention = indirect.convention;
    }
    QUARN_LOWER_TRY(arguments, lower_call_arguments(*args, inst.convention));
    inst.arguments = std::move(arguments.arguments);
    inst.argument_aggregates = std::move(arguments.aggregates);
    return inst;
}

Lowered<NativeCallee> FunctionLowerer::lower_native_callee(const HirExpr& callee) {
    QUARN_LOWER_TRY(value, lower_expr(callee));
    const CanonicalType* type = layouts().type(callee.ty);
    // Any other type is already a code address in a register and is called without an environment.
    if (type == nullptr || !type->is<CanonicalType::ClosureShape>()) return NativeCallee::Indirect{value};
    // A closure value: code address at offset 0, environment pointer at offset pointer size.
    const VirtualRegister code = new_register(MachineType::Pointer);
    emit(NativeMirInst::Load{code, value, MachineType::Pointer, false}, callee.span);
    QUARN_LOWER_TRY(slot, offset_address(value, pointer_size(), callee.span));
    const VirtualRegister environment = new_register(MachineType::Pointer);
    emit(NativeMirInst::Load{environment, slot, MachineType::Pointer, false}, callee.span);
    return NativeCallee::Closure{code, environment};
}

// The operand is lowered once, and its register r is then used on each path that leaves the tag
// test. The error path ends in a return and the bad-tag path in a trap, so just the Ok path is
// open at the end: the current block is then the Ok block, and the caller goes on emitting there.
Lowered<VirtualRegister> FunctionLowerer::lower_try_expr(const HirExpr& operand, quarn_hir::VariantId ok,
                                                         quarn_hir::VariantId err,
                                                         const std::vector<HirBlock>& cleanups, quarn_ast::Span span) {
    QUARN_LOWER_TRY(value, lower_expr(operand));
    const VirtualRegister r = value;
    QUARN_LOWER_TRY(ok_layout, layouts().enum_variant_layout(operand.ty, ok));
    QUARN_LOWER_TRY(err_layout, layouts().enum_variant_layout(operand.ty, err));
    // The expression's value is the one Ok field, so no other count has a meaning here. The number
    // of Err fields is free at this point and is compared only with that of the return type.
    if (ok_layout.fields.size() != 1) return std::unexpected(unsupported(span, "Result Ok payload arity"));

    // Dispatch on the tag: OK continues, ERR propagates, any other tag traps.
    const VirtualRegister tag = new_register(MachineType::I32);
    // The tag is the 32-bit word at offset 0 of the operand, so r serves as its address without an
    // offset.
    emit(NativeMirInst::Load{tag, r, MachineType::I32, false}, span);
    const VirtualRegister ok_tag = new_register(MachineType::I32);
    emit(NativeMirInst::Const{ok_tag, ok_layout.discriminant, MachineType::I32}, span);
    const VirtualRegister is_ok = new_register(MachineType::Bool);
    emit(NativeMirInst::Compare{is_ok, NativeCompareOp::Equal, tag, ok_tag, MachineType::I32}, span);
    // Both blocks must exist before the branch that names them. Terminating a block does not
    // choose the next one, so current_block is set by hand before each part that follows.
    const BlockId ok_block = new_block();
    const BlockId err_block = new_block();
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{is_ok, ok_block, err_block}));

    current_block = err_block.value;
    const VirtualRegister err_tag = new_register(MachineType::I32);
    // A failed Ok test does not prove an error, so the tag is compared again. With discriminants 0
    // for Ok and 1 for Err, a tag of 7 fails both comparisons and traps instead of being returned
    // as an error.
    emit(NativeMirInst::Const{err_tag, err_layout.discriminant, MachineType::I32}, span);
    const VirtualRegister is_err = new_register(MachineType::Bool);
    emit(NativeMirInst::Compare{is_err, NativeCompareOp::Equal, tag, err_tag, MachineType::I32}, span);
    const BlockId propagate = new_block();
    const BlockId bad = new_block();
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{is_err, propagate, bad}));
    current_block = bad.value;
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Trap{}));

    // The error is taken into the hidden result before the cleanups run, since they may change
    // the storage the operand was read from; without cleanups it is returned from where it lies.
    current_block = propagate.value;
    QUARN_LOWER_TRY(return_layout, aggregate_layout(layouts(), function.result, span));
    if (!return_layout) return std::unexpected(unsupported(span, "Result propagation from scalar function"));
    if (!hidden_result) {
        return std::unexpected(
            NativeMirError::make("aggregate return has no hidden result register", "E_NATIVE_MIR_ABI"));
    }
    // The operand is returned as it is when the return type lays its error out the same way;
    // otherwise the error is rebuilt in the return type's layout.
    QUARN_LOWER_TRY(operand_layout, layouts().layout_of(operand.ty));
    // Size and alignment are the first condition; for two different types the discriminant, the
    // number of fields and each field's offset must agree too. Two 16-byte enums with the error at
    // offset 4 in one and 8 in the other are not the same shape. When operand and result are the
    // same type, the comparison of variants is left out.
    bool same_shape = operand_layout.size == return_layout->bytes && operand_layout.align == return_layout->alignment;
    std::optional<quarn_hir::VariantLayout> return_err;
    if (!same_shape || operand.ty != function.result) {
        const CanonicalType* result_type = layouts().type(function.result);
        if (result_type == nullptr || !result_type->is<CanonicalType::Enum>()) {
            return std::unexpected(unsupported(span, "Result propagation into a non-enum result"));
        }
        // The same variant id is looked up in the return type, so the Err variant must go by that
        // id in both enums.
        QUARN_LOWER_TRY(rebuilt, layouts().enum_variant_layout(function.result, err));
        return_err = std::move(rebuilt);
        same_shape = same_shape && return_err->discriminant == err_layout.discriminant &&
                     return_err->fields.size() == err_layout.fields.size();
        for (std::size_t i = 0; same_shape && i < err_layout.fields.size(); ++i) {
            same_shape = return_err->fields[i].offset == err_layout.fields[i].offset;
        }
    }
    if (same_shape) {
        VirtualRegister returned = r;
        // The copy is left out when the operand already lies in the hidden result, where it would
        // copy onto itself, and when the exit runs no code that could change the operand.
        if (r != *hidden_result && exit_runs_code(cleanups)) {
            emit(NativeMirInst::AggregateCopy{*hidden_result, r, return_layout->bytes, return_layout->alignment},
                 span);
            returned = *hidden_result;
        }
        QUARN_LOWER_CHECK(lower_cleanups(cleanups));
        QUARN_LOWER_CHECK(release_closure_parameters(span));
        QUARN_LOWER_CHECK(terminate(NativeTerminator::ReturnAggregate{returned, *return_layout}));
    } else {
        const VirtualRegister out = *hidden_result;
        // The tag and the Err fields need not cover the whole result: there may be padding, or a
        // larger Ok payload. Zeroing first gives those bytes a definite value, and it has to come
        // before the stores or it would wipe them out.
        emit(NativeMirInst::AggregateZero{out, return_layout->bytes, return_layout->alignment}, span);
        const VirtualRegister tag_value = new_register(MachineType::I32);
        emit(NativeMirInst::Const{tag_value, return_err->discriminant, MachineType::I32}, span);
        emit(NativeMirInst::Store{out, tag_value, MachineType::I32, false}, span);
        // The loop below uses one index for both field lists, so they must be equally long.
        if (return_err->fields.size() != err_layout.fields.size()) {
            return std::unexpected(unsupported(span, "Result Err payload arity"));
        }
        // Each field moves from its offset in the operand to its offset in the return type: with
        // offsets 4 and 8, from r + 4 to out + 8. Zero-sized fields have no bytes and are skipped;
        // an aggregate field is copied whole, and a scalar goes through a register.
        for (std::size_t i = 0; i < err_layout.fields.size(); ++i) {
            const auto& field = err_layout.fields[i];
            QUARN_LOWER_TRY(from, offset_address(r, field.offset, span));
            QUARN_LOWER_TRY(to, offset_address(out, return_err->fields[i].offset, span));
            QUARN_LOWER_TRY(zero_sized, is_zero_sized(layouts(), field.ty));
            if (zero_sized) continue;
            QUARN_LOWER_TRY(field_layout, aggregate_layout(layouts(), field.ty, span));
            if (field_layout) {
                emit(NativeMirInst::AggregateCopy{to, from, field_layout->bytes, field_layout->alignment}, span);
            } else {
                QUARN_LOWER_TRY(field_machine, machine_type(types(), field.ty, span));
                const VirtualRegister loaded = new_register(field_machine);
                emit(NativeMirInst::Load{loaded, from, field_machine, false}, span);
                emit(NativeMirInst::Store{to, loaded, field_machine, false}, span);
            }
        }
        // The error is complete in the hidden result by now, so cleanups may change the operand's
        // storage. The return comes last because it closes the block.
        QUARN_LOWER_CHECK(lower_cleanups(cleanups));
        QUARN_LOWER_CHECK(release_closure_parameters(span));
        QUARN_LOWER_CHECK(terminate(NativeTerminator::ReturnAggregate{out, *return_layout}));
    }

    // The Ok payload.
    current_block = ok_block.value;
    // The offset is computed inside the Ok block, after the tag test, so the payload is not
    // touched on the other paths.
    QUARN_LOWER_TRY(payload, offset_address(r, ok_layout.fields[0].offset, span));
    return value_at(payload, ok_layout.fields[0].ty, span);
}

// The one quotient of a signed division that does not fit is the minimum divided by -1: for I8,
// -128 / -1 is 128, one above the largest value. SignedRem is guarded for the same pair. Types
// other than I8 and I16 get no instructions from here.
Lowered<void> FunctionLowerer::trap_on_narrow_division_overflow(VirtualRegister left, VirtualRegister right,
                                                                 MachineType type, quarn_ast::Span span) {
    if (type != MachineType::I8 && type != MachineType::I16) return {};
    // These are the bit patterns of -1 and of the smallest value in the operand's width, written
    // unsigned because the immediates are compared as bits.
    const std::uint64_t all_ones = type == MachineType::I8 ? 0xFF : 0xFFFF;
    const std::uint64_t minimum = type == MachineType::I8 ? 0x80 : 0x8000;
    // Both equal (left ^ MIN) | (right ^ -1) == 0.
    const VirtualRegister left_off = new_register(type);
    // Each xor is zero exactly when its operand equals the pattern, and the or is zero when both
    // are, so one comparison and one trap cover the pair. For I8, -128 and -1 give 0x00 | 0x00 =
    // 0, which traps. -128 and 2 give 0x00 | 0xFD = 0xFD, which goes on to the division.
    emit(NativeMirInst::Binary{left_off, NativeBinaryOp::BitXor, left, NativeValue::immediate(minimum), type}, span);
    const VirtualRegister right_off = new_register(type);
    emit(NativeMirInst::Binary{right_off, NativeBinaryOp::BitXor, right, NativeValue::immediate(all_ones), type}, span);
    const VirtualRegister either = new_register(type);
    emit(NativeMirInst::Binary{either, NativeBinaryOp::BitOr, left_off, right_off, type}, span);
    const VirtualRegister fits = new_register(MachineType::Bool);
    emit(NativeMirInst::Compare{fits, NativeCompareOp::NotEqual, either, NativeValue::immediate(0), type}, span);
    return trap_unless(fits);
}

}  // namespace quarn_native::native_mir_lower
