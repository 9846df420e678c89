// Aggregate values. An aggregate never lives in a virtual register: its value is a Pointer
// register holding the address of its storage. Literals are built in zeroed stack-object
// temporaries (so padding and unwritten fields read as zero), copies are AggregateCopy, and calls
// exchange aggregates by address.
//
// Layouts: an enum value starts with its 32-bit tag; a view descriptor (slice, string view) and a
// closure value are two words, data pointer or code address at 0 and element count or
// environment pointer at the pointer size; array elements sit at multiples of the stride (the
// element size rounded up to its alignment). A closure's environment is a stack object of the
// function that creates it, or a null pointer when nothing is captured.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "quarn_hir/executable/drop_glue.hpp"
#include "quarn_native/lower/function_lowerer.hpp"

namespace quarn_native::native_mir_lower {

using K = HirExprKind;
using quarn_hir::HirIntrinsic;

namespace {

// Limit for array strides and element offsets, which are computed in 64 bits and then narrowed to
// the 32-bit offset handed to offset_address.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The expression itself, or the initializer a constant use stands for.
const HirExpr& through_constants(const HirExpr& expr) {
    // Loops instead of looking once, since a constant's value may itself be a use of another
    // constant. The result refers into the caller's tree and copies nothing, so node addresses
    // stay meaningful to note_closure_moved.
    const HirExpr* current = &expr;
    while (const auto* constant = current->kind.get_if<K::Constant>()) current = &*constant->value;
    return *current;
}

}  // namespace

// Yields an address whatever the expression, but the storage behind it differs. Literals, views,
// closures and call results get a temporary of their own, while a Read gives the address of the
// place itself with no copy made here. A caller that keeps the value therefore has to copy it out,
// as lower_array_literal does with AggregateCopy.
Lowered<VirtualRegister> FunctionLowerer::lower_aggregate_expr(const HirExpr& original) {
    const HirExpr& expr = through_constants(original);
    QUARN_LOWER_TRY(layout_option, aggregate_layout(layouts(), expr.ty, expr.span));
    if (!layout_option) return std::unexpected(unsupported(expr.span, "aggregate expression layout"));
    const NativeAggregateLayout layout = *layout_option;
    const quarn_ast::Span span = expr.span;

    switch (expr.tag()) {
        case K::Tag::Local:
            // The bookkeeping of a move may open new blocks, so it runs before the value is looked
            // up and the lookup lands in whichever block is current afterwards. It changes the
            // holder's registers and leaves the closure's own two words as they are.
            QUARN_LOWER_CHECK(note_closure_moved(expr));
            return lower_local_value(expr.kind.get_if<K::Local>()->local, span);
        case K::Tag::Read:
            QUARN_LOWER_CHECK(note_closure_moved(expr));
            return lower_place_address(expr.kind.get_if<K::Read>()->place);
        case K::Tag::Call:
        case K::Tag::CallIndirect: {
            QUARN_LOWER_TRY(call, lower_call_site(expr));
            // Allocated without the zeroing that literals get, because the call is what fills this
            // storage. The temporary's address becomes the call's destination, and
            // aggregate_result tells how large and how aligned the result is.
            QUARN_LOWER_TRY(temporary, allocate_temporary(expr.ty, span));
            NativeMirInst::Call inst = std::move(call);
            inst.destination = temporary;
            inst.aggregate_result = layout;
            emit(std::move(inst), span);
            return temporary;
        }
        case K::Tag::Try: {
            const auto& attempt = *expr.kind.get_if<K::Try>();
            return lower_try_expr(*attempt.operand, attempt.ok, attempt.err, attempt.cleanups, span);
        }
        case K::Tag::String: {
            const CanonicalType* type = layouts().type(expr.ty);
            if (type == nullptr || !type->is<CanonicalType::StringView>()) {
                return std::unexpected(unsupported(span, "string literal aggregate context"));
            }
            const std::string& text = expr.kind.get_if<K::String>()->text;
            QUARN_LOWER_TRY(view, zeroed_temporary(expr.ty, layout, span));
            // The text's bytes are not emitted here. The lookup expects a symbol already pooled
            // under the same text, and a text without one is an error, not a new pool entry.
            const auto symbol = names().strings.find(text);
            if (symbol == names().strings.end()) {
                return std::unexpected(NativeMirError::make("canonical string literal has no pooled native symbol",
                                                            "E_NATIVE_MIR_STRING_SYMBOL"));
            }
            const VirtualRegister data = symbol_address(symbol->second, span);
            emit(NativeMirInst::Store{view, data, MachineType::Pointer, false}, span);
            QUARN_LOWER_TRY(length_slot, offset_address(view, pointer_size(), span));
            const VirtualRegister length = new_register(MachineType::Pointer);
            // The length counts bytes, not characters: "abc" stores 3, at offset 8 when pointers
            // are 8 bytes wide.
            emit(NativeMirInst::Const{length, text.size(), MachineType::Pointer}, span);
            emit(NativeMirInst::Store{length_slot, length, MachineType::Pointer, false}, span);
            return view;
        }
        case K::Tag::List: return lower_array_literal(expr, layout);
        case K::Tag::Intrinsic: {
            const auto& intrinsic = *expr.kind.get_if<K::Intrinsic>();
            if (intrinsic.intrinsic != HirIntrinsic::RuntimeSliceFromRaw &&
                intrinsic.intrinsic != HirIntrinsic::RuntimeMutSliceFromRaw &&
                intrinsic.intrinsic != HirIntrinsic::RuntimeStringViewFromRaw) {
                return std::unexpected(unsupported(span, "aggregate HIR expression"));
            }
            if (intrinsic.args.size() != 2) return std::unexpected(unsupported(span, "runtime view constructor arity"));
            QUARN_LOWER_TRY(view, zeroed_temporary(expr.ty, layout, span));
            // The arguments are lowered in list order and the pointer is stored before the length
            // is evaluated, so side effects of the two expressions keep their order.
            QUARN_LOWER_TRY(data, lower_expr(intrinsic.args[0]));
            emit(NativeMirInst::Store{view, data, MachineType::Pointer, false}, span);
            QUARN_LOWER_TRY(length_slot, offset_address(view, pointer_size(), span));
            QUARN_LOWER_TRY(length, lower_expr(intrinsic.args[1]));
            emit(NativeMirInst::Store{length_slot, length, MachineType::Pointer, false}, span);
            return view;
        }
        case K::Tag::StructInit: {
            QUARN_LOWER_TRY(value, zeroed_temporary(expr.ty, layout, span));
            QUARN_LOWER_CHECK(write_struct_fields(expr, value, false));
            return value;
        }
        case K::Tag::Variant: {
            QUARN_LOWER_TRY(value, zeroed_temporary(expr.ty, layout, span));
            QUARN_LOWER_CHECK(write_variant(expr, value));
            return value;
        }
        case K::Tag::Borrow: {
            // An aggregate borrow makes a slice of an array place.
            const HirPlace& place = expr.kind.get_if<K::Borrow>()->place;
            const CanonicalType* source = layouts().type(place.ty);
            const auto* array = source == nullptr ? nullptr : source->get_if<CanonicalType::Array>();
            if (array == nullptr) return std::unexpected(unsupported(span, "slice borrow source is not an array"));
            QUARN_LOWER_TRY(view, zeroed_temporary(expr.ty, layout, span));
            // The view points at the array place itself and no element is copied, so later writes
            // to the array show through the slice.
            QUARN_LOWER_TRY(data, lower_place_address(place));
            emit(NativeMirInst::Store{view, data, MachineType::Pointer, false}, span);
            QUARN_LOWER_TRY(length_slot, offset_address(view, pointer_size(), span));
            const VirtualRegister length = new_register(MachineType::Pointer);
            // The length is taken from the array's type and needs no run-time read: borrowing an
            // array of 8 elements stores the constant 8.
            emit(NativeMirInst::Const{length, array->length, MachineType::Pointer}, span);
            emit(NativeMirInst::Store{length_slot, length, MachineType::Pointer, false}, span);
            return view;
        }
        case K::Tag::Closure: {
            const auto& closure = *expr.kind.get_if<K::Closure>();
            QUARN_LOWER_TRY(value, zeroed_temporary(expr.ty, layout, span));
            // The key pairs the closure's id with the function instance being lowered, so the same
            // closure expression can have a separate code symbol in each instance.
            const auto code = names().closures.find(ClosureKey{function.instance, closure.id});
            if (code == names().closures.end()) {
                return std::unexpected(
                    NativeMirError::make("resolved closure has no native code symbol", "E_NATIVE_MIR_CLOSURE"));
            }
            const VirtualRegister code_address = symbol_address(code->second, span);
            emit(NativeMirInst::Store{value, code_address, MachineType::Pointer, false}, span);
            // When set, the first word of an environment is reserved for the address of its
            // release code, or null if it has nothing to release. The flag goes into the layout
            // call so that the capture offsets agree with that choice.
            const bool release_word = names().environment_release_words;
            QUARN_LOWER_TRY(environment_layout,
                            closure_environment_layout(layouts(), closure.captures, span, release_word));
            VirtualRegister environment;
            if (!closure.captures.empty()) {
                // The id is the object's index in stack_objects, so it must be taken right before
                // the push_back. There is one object for each closure expression, not for each
                // evaluation, which is why a loop comes back to the same environment.
                const StackObjectId object{static_cast<std::uint32_t>(stack_objects.size())};
                stack_objects.push_back(
                    NativeStackObject{object, environment_layout.size, environment_layout.alignment, true});
                environment = stack_address(object, span);
                if (release_word) {
                    // The expression may run again (a loop) while the closure it made before still
                    // owns values in this same environment: those are dropped before it is reused.
                    released_environments.push_back(object);
                    // This also runs on the first evaluation, before the code here has written the
                    // word, so the word must already be null by then.
                    QUARN_LOWER_CHECK(release_environment(environment, span));
                }
                // Zeroing has to follow the release above, which still needs the old word and the
                // old captures. It also leaves the release word null for a closure that gets no
                // release code below.
                emit(NativeMirInst::AggregateZero{environment, environment_layout.size, environment_layout.alignment},
                     span);
                // A closure with no entry here keeps the zeroed word, and release_environment then
                // skips it.
                if (const auto release = names().closure_releases.find(ClosureKey{function.instance, closure.id});
                    release != names().closure_releases.end()) {
                    const VirtualRegister release_code = symbol_address(release->second, span);
                    emit(NativeMirInst::Store{environment, release_code, MachineType::Pointer, false}, span);
                }
                for (const HirCapture& capture : closure.captures) {
                    const CaptureAccess& access = environment_layout.captures.at(capture.local);
                    QUARN_LOWER_TRY(slot, offset_address(environment, access.offset, capture.span));
                    // A move capture copies the value into the environment. Any other mode stores
                    // just the address of the local, so the closure sees later changes to the
                    // local and depends on its storage staying alive.
                    if (capture.mode == quarn_ast::CaptureMode::Move) {
                        QUARN_LOWER_TRY(captured, lower_local_value(capture.local, capture.span));
                        QUARN_LOWER_CHECK(write_value(slot, captured, capture.ty, capture.span));
                        // A closure captured by move belongs to this one, whose release
                        // releases it (see captured_closures): its holder holds nothing more.
                        if (const auto holder = closure_holder(capture.local)) {
                            emit(NativeMirInst::Const{holder->held, 0, MachineType::Bool}, capture.span);
                        }
                    } else {
                        QUARN_LOWER_TRY(captured, lower_local_address(capture.local, capture.span));
                        emit(NativeMirInst::Store{slot, captured, MachineType::Pointer, false}, capture.span);
                    }
                }
            } else {
                // With no captures there is no stack object to point at. The null stored in the
                // closure's second word is what release_closure tests before it looks for a
                // release word.
                environment = new_register(MachineType::Pointer);
                emit(NativeMirInst::Const{environment, 0, MachineType::Pointer}, span);
            }
            QUARN_LOWER_TRY(environment_slot, offset_address(value, pointer_size(), span));
            emit(NativeMirInst::Store{environment_slot, environment, MachineType::Pointer, false}, span);
            return value;
        }
        default: return std::unexpected(unsupported(span, "aggregate HIR expression"));
    }
}

// Emits a run-time test of the release word at offset 0 and, if it is not null, a call to the code
// it names. The environment pointer itself must not be null, because the word is loaded without a
// check; release_closure and release_retired_closure test for that first. Running it twice on one
// environment does no harm, as the second pass reads null. Lowering continues in the join block,
// so a caller's next instruction runs on both paths.
Lowered<void> FunctionLowerer::release_environment(VirtualRegister environment, quarn_ast::Span span) {
    const VirtualRegister release = new_register(MachineType::Pointer);
    emit(NativeMirInst::Load{release, environment, MachineType::Pointer, false}, span);
    const VirtualRegister null = new_register(MachineType::Pointer);
    emit(NativeMirInst::Const{null, 0, MachineType::Pointer}, span);
    const VirtualRegister released = new_register(MachineType::Bool);
    emit(NativeMirInst::Compare{released, NativeCompareOp::Equal, release, null, MachineType::Pointer}, span);
    const BlockId run = new_block();
    const BlockId join = new_block();
    // Branch lists the target for true first: an equal compare means a null word and goes straight
    // to join.
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{released, join, run}));
    current_block = run.value;
    // The word is cleared first: whoever holds the closure next finds nothing left to drop.
    emit(NativeMirInst::Store{environment, null, MachineType::Pointer, false}, span);
    NativeMirInst::Call call;
    // The code address was loaded into a register before the word in memory was cleared, so the
    // call still has it. The environment is passed along because the release code finds the
    // captured values there.
    call.callee = NativeCallee::Closure{release, environment};
    call.convention = quarn_ast::CallConvention::Quarn;
    emit(std::move(call), span);
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
    current_block = join.value;
    return {};
}

// Answers for the type itself only: a struct with a closure among its fields gives false. So does
// an unknown type, and so does every type when environments carry no release words.
bool FunctionLowerer::holds_closure(TypeId type) const {
    const CanonicalType* canonical = layouts().type(type);
    return names().environment_release_words && canonical != nullptr && canonical->is<CanonicalType::ClosureShape>();
}

// Takes the address of a closure value, not of its environment, and reads the environment pointer
// from the second word. Without release words there is no release address to read, so nothing is
// emitted. The closure's two words stay as they were; what prevents a second release is the word
// cleared inside the environment.
Lowered<void> FunctionLowerer::release_closure(VirtualRegister closure, quarn_ast::Span span) {
    if (!names().environment_release_words) return {};
    QUARN_LOWER_TRY(slot, offset_address(closure, pointer_size(), span));
    const VirtualRegister environment = new_register(MachineType::Pointer);
    emit(NativeMirInst::Load{environment, slot, MachineType::Pointer, false}, span);
    const VirtualRegister null = new_register(MachineType::Pointer);
    emit(NativeMirInst::Const{null, 0, MachineType::Pointer}, span);
    const VirtualRegister captures_nothing = new_register(MachineType::Bool);
    emit(NativeMirInst::Compare{captures_nothing, NativeCompareOp::Equal, environment, null, MachineType::Pointer}, span);
    const BlockId held = new_block();
    const BlockId join = new_block();
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{captures_nothing, join, held}));
    current_block = held.value;
    QUARN_LOWER_CHECK(release_environment(environment, span));
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
    current_block = join.value;
    return {};
}

// A whole local can appear as a Local expression or as a Read of a place with that local as base
// and no projections; both give its id. A read of `x.f` has a projection and gives nothing, so
// note_closure_moved leaves the holder of `x` alone.
std::optional<LocalId> whole_local_read(const HirExpr& expr) {
    if (const auto* local = expr.kind.get_if<K::Local>()) return local->local;
    if (const auto* read = expr.kind.get_if<K::Read>(); read != nullptr && read->place.projections.empty()) {
        if (const auto* base = read->place.base.get_if<quarn_hir::executable::HirPlaceBase::Local>()) return base->local;
    }
    return std::nullopt;
}

// Returns a copy of the record, which is enough because the changing state sits in the two
// registers it names. A local that was never added gives nothing, and callers take that as no
// ownership to track.
std::optional<ClosureHolder> FunctionLowerer::closure_holder(LocalId local) const {
    const auto found = std::ranges::find(closure_holders, local, &ClosureHolder::local);
    if (found == closure_holders.end()) return std::nullopt;
    return *found;
}

// Creates the holder's run-time state: `held` says whether it owns a closure now, and `retired`
// carries an environment pointer or null. No instruction is emitted to set them, so both need a
// value before the first code that tests them. The position in closure_holders matters too, as
// release_closure_parameters walks the list backwards.
ClosureHolder FunctionLowerer::add_closure_holder(LocalId local, bool parameter) {
    ClosureHolder holder{local, parameter, new_register(MachineType::Bool), new_register(MachineType::Pointer)};
    closure_holders.push_back(holder);
    return holder;
}

// Sets the flag and nothing more. A closure held before has to go through release_held_closure
// while the local still contains it, since the release finds the environment through the local's
// current value.
void FunctionLowerer::note_closure_held(const ClosureHolder& holder, quarn_ast::Span span) {
    emit(NativeMirInst::Const{holder.held, 1, MachineType::Bool}, span);
}

Lowered<void> FunctionLowerer::note_closure_moved(const HirExpr& expr) {
    // Who releases a closure. A local or by-value parameter of closure type holds the closure its
    // `let`, a store or the call gave it, and releases it when it ends (its block's end, each
    // exit for a parameter), when it is given another closure, or at `drop`. A read of the whole
    // holder that moves the closure out ends that:
    // - moved to something that releases it itself (a closure local, a callee's parameter, the
    //   caller as the result, a closure that captures it by move and whose release releases what
    //   it captured), the holder holds nothing more: its flag is cleared, and its next store, its
    //   `drop` and its end release nothing of that closure, which its new owner still uses;
    // - moved to anything else (a field, an element), the closure is retired: its environment
    //   stays in this frame and the holder releases it when the holder itself ends, not before
    //   (a `drop` of the holder releases only the closure it holds then). A holder retires one
    //   closure at a time; retiring another releases the first.
    // Copies of a closure share one environment whose release word the first release clears, so
    // a release of what another holder already released drops nothing.
    if (expr.ownership != quarn_hir::OwnershipAction::Move) return {};
    // A read of part of a local, or of a local that is no closure holder, emits nothing and counts
    // as success, so callers may pass any expression.
    const auto local = whole_local_read(expr);
    if (!local) return {};
    const auto holder = closure_holder(*local);
    if (!holder) return {};
    // Compared by node address, not by content: only the very expression being handed over clears
    // the flag, while another moving read of the same local is retired. This relies on
    // through_constants returning a reference to the node and not a copy.
    if (&expr == handed_to_holder) {
        emit(NativeMirInst::Const{holder->held, 0, MachineType::Bool}, expr.span);
        return {};
    }
    return retire_closure(*holder, expr.span);
}

// Moves the holder's closure from held to retired, under a run-time test of the flag. If the flag
// is already clear, nothing changes and an environment retired earlier stays where it is.
Lowered<void> FunctionLowerer::retire_closure(const ClosureHolder& holder, quarn_ast::Span span) {
    const BlockId held = new_block();
    const BlockId join = new_block();
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{holder.held, held, join}));
    current_block = held.value;
    // Must come before the load into `retired` below, which overwrites the holder's record of the
    // earlier environment. With environment A retired and B moved out next, A is released here and
    // B takes its place.
    QUARN_LOWER_CHECK(release_retired_closure(holder, span));
    QUARN_LOWER_TRY(closure, lower_local_value(holder.local, span));
    QUARN_LOWER_TRY(slot, offset_address(closure, pointer_size(), span));
    // Keeps the environment pointer alone, as a release needs nothing else. A closure without
    // captures has null here, which release_retired_closure reads as nothing retired.
    emit(NativeMirInst::Load{holder.retired, slot, MachineType::Pointer, false}, span);
    emit(NativeMirInst::Const{holder.held, 0, MachineType::Bool}, span);
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
    current_block = join.value;
    return {};
}

// Tests the pointer before using it, because release_environment loads through it at once. The
// test happens at run time, since the same point can be reached with or without a retired closure.
Lowered<void> FunctionLowerer::release_retired_closure(const ClosureHolder& holder, quarn_ast::Span span) {
    const VirtualRegister null = new_register(MachineType::Pointer);
    emit(NativeMirInst::Const{null, 0, MachineType::Pointer}, span);
    const VirtualRegister none = new_register(MachineType::Bool);
    emit(NativeMirInst::Compare{none, NativeCompareOp::Equal, holder.retired, null, MachineType::Pointer}, span);
    const BlockId retired = new_block();
    const BlockId join = new_block();
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{none, join, retired}));
    current_block = retired.value;
    QUARN_LOWER_CHECK(release_environment(holder.retired, span));
    // Back to null, so that a later release or retire of the same holder skips this environment.
    emit(NativeMirInst::Const{holder.retired, 0, MachineType::Pointer}, span);
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
    current_block = join.value;
    return {};
}

// `ending` is true when the holder itself goes away and false when it merely loses its present
// closure, by a `drop` or by getting another one. In the false case the retired environment is
// left for later, because the aggregate it was moved into may still use it.
Lowered<void> FunctionLowerer::release_held_closure(const ClosureHolder& holder, bool ending, quarn_ast::Span span) {
    // What it retired went to a younger owner (an aggregate made after the holder got it), which
    // ends first.
    if (ending) QUARN_LOWER_CHECK(release_retired_closure(holder, span));
    const BlockId held = new_block();
    const BlockId join = new_block();
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{holder.held, held, join}));
    current_block = held.value;
    // Looked up inside the held block, so the closure's words are read only on the path where the
    // flag says the local owns one.
    QUARN_LOWER_TRY(closure, lower_local_value(holder.local, span));
    QUARN_LOWER_CHECK(release_closure(closure, span));
    // Makes a repeated release harmless: after a `drop` the flag is 0, and the release at the end
    // of the block branches straight to join.
    emit(NativeMirInst::Const{holder.held, 0, MachineType::Bool}, span);
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Jump{join}));
    current_block = join.value;
    return {};
}

Lowered<void> FunctionLowerer::release_closure_parameters(quarn_ast::Span span) {
    // Parameters end in the reverse of their order, as owned locals do.
    for (auto it = closure_holders.rbegin(); it != closure_holders.rend(); ++it) {
        // A terminated block takes no further instructions, so the walk stops there instead of
        // emitting code after the terminator.
        if (current_is_terminated()) break;
        // Other holders in the list are locals, which end with their own blocks; releasing them is
        // not the work of a function exit. `true` makes the release cover a retired environment as
        // well.
        if (it->parameter) QUARN_LOWER_CHECK(release_held_closure(*it, true, span));
    }
    return {};
}

// Answers at lowering time and emits nothing. One holder that is a parameter is enough for true,
// whatever its flag will be at run time, because release_closure_parameters emits its tests for it
// either way.
bool FunctionLowerer::exit_runs_code(const std::vector<HirBlock>& cleanups) const {
    return std::ranges::any_of(closure_holders, &ClosureHolder::parameter) ||
           cleanups_have_statements(cleanups);
}

// The zeroing is an instruction, not a property of the frame, so a literal inside a loop starts
// from zeros on each pass and shows nothing of the pass before. Callers can then write just the
// parts they have values for.
Lowered<VirtualRegister> FunctionLowerer::zeroed_temporary(TypeId type, NativeAggregateLayout layout,
                                                           quarn_ast::Span span) {
    QUARN_LOWER_TRY(value, allocate_temporary(type, span));
    emit(NativeMirInst::AggregateZero{value, layout.bytes, layout.alignment}, span);
    return value;
}

Lowered<VirtualRegister> FunctionLowerer::lower_array_literal(const HirExpr& expr, NativeAggregateLayout layout) {
    const quarn_ast::Span span = expr.span;
    const CanonicalType* type = layouts().type(expr.ty);
    const auto* array = type == nullptr ? nullptr : type->get_if<CanonicalType::Array>();
    if (array == nullptr) return std::unexpected(unsupported(span, "aggregate list is not an array"));
    const auto& elements = expr.kind.get_if<K::List>()->elements;
    // The literal must supply every element: a shorter list is an error and is not filled up with
    // zeros.
    if (elements.size() != array->length) return std::unexpected(unsupported(span, "malformed array initializer"));
    QUARN_LOWER_TRY(element, layouts().layout_of(array->element));
    const std::uint64_t widened = std::uint64_t{element.size} + element.align - 1;
    // The sum is made in 64 bits so that a size near 2^32 cannot wrap, and the alignment is tested
    // for zero before the division below uses it.
    if (element.align == 0 || widened > kU32Max) return std::unexpected(unsupported(span, "array stride overflow"));
    // Rounds up by whole multiples: size 6 with alignment 4 gives 9 / 4 * 4 = 8, and size 8 stays
    // 8 (11 / 4 * 4).
    const std::uint64_t stride = widened / element.align * element.align;
    QUARN_LOWER_TRY(value, zeroed_temporary(expr.ty, layout, span));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const HirExpr& item = elements[i];
        // Each element is evaluated and stored before the next one is evaluated, in list order.
        QUARN_LOWER_TRY(lowered, lower_expr(item));
        const std::uint64_t offset = stride * i;
        // Checked before the cast below, which would otherwise drop the high bits and address a
        // wrong element. At stride 8, element 2 sits at offset 16.
        if (offset > kU32Max) return std::unexpected(unsupported(item.span, "array element offset overflow"));
        QUARN_LOWER_TRY(address, offset_address(value, static_cast<std::uint32_t>(offset), span));
        // A layout means the lowered register holds an address, so the element's bytes are copied
        // from there. Without one the register is the value itself and is stored with its machine
        // type.
        QUARN_LOWER_TRY(item_layout, aggregate_layout(layouts(), item.ty, item.span));
        if (item_layout) {
            emit(NativeMirInst::AggregateCopy{address, lowered, item_layout->bytes, item_layout->alignment}, item.span);
        } else {
            QUARN_LOWER_TRY(machine, machine_type(types(), item.ty, item.span));
            emit(NativeMirInst::Store{address, lowered, machine, false}, item.span);
        }
    }
    return value;
}

// Writes the fields in the order the literal lists them, which is also the order their values are
// evaluated. The destination must be zeroed beforehand, as padding and fields the literal leaves
// out are not touched. The flag affects only the source span attached to the address computation,
// not the code's effect.
Lowered<void> FunctionLowerer::write_struct_fields(const HirExpr& expr, VirtualRegister destination,
                                                   bool offsets_at_field_spans) {
    for (const auto& [field, value] : expr.kind.get_if<K::StructInit>()->fields) {
        QUARN_LOWER_TRY(placed, layouts().struct_field_layout(expr.ty, field));
        QUARN_LOWER_TRY(lowered, lower_expr(value));
        QUARN_LOWER_TRY(field_layout, layouts().layout_of(placed.ty));
        // Tested after the value has been lowered, so an expression of zero size still has its
        // side effects although nothing is stored.
        if (field_layout.size == 0) continue;
        QUARN_LOWER_TRY(address,
                        offset_address(destination, placed.offset, offsets_at_field_spans ? value.span : expr.span));
        QUARN_LOWER_CHECK(write_value(address, lowered, placed.ty, value.span));
    }
    return {};
}

// Writes the tag at offset 0 and then the payloads, matched to the variant's fields by position.
// It relies on the caller to have zeroed the destination, because the bytes a smaller variant does
// not use are never written here.
Lowered<void> FunctionLowerer::write_variant(const HirExpr& expr, VirtualRegister destination) {
    const auto& variant = *expr.kind.get_if<K::Variant>();
    const VirtualRegister tag = new_register(MachineType::I32);
    emit(NativeMirInst::Const{tag, variant.discriminant, MachineType::I32}, expr.span);
    emit(NativeMirInst::Store{destination, tag, MachineType::I32, false}, expr.span);
    // The field offsets are added to the start of the enum, not to the end of the tag, so they
    // have to include the tag's room.
    QUARN_LOWER_TRY(placed, layouts().enum_variant_layout(expr.ty, variant.variant));
    if (placed.fields.size() != variant.payloads.size()) {
        return std::unexpected(unsupported(expr.span, "enum payload arity"));
    }
    for (std::size_t i = 0; i < variant.payloads.size(); ++i) {
        const HirExpr& payload = variant.payloads[i];
        QUARN_LOWER_TRY(lowered, lower_expr(payload));
        // Decided after the payload has been lowered, so its side effects are kept even when there
        // is nothing to store.
        QUARN_LOWER_TRY(zero_sized, is_zero_sized(layouts(), placed.fields[i].ty));
        if (zero_sized) continue;
        QUARN_LOWER_TRY(address, offset_address(destination, placed.fields[i].offset, payload.span));
        QUARN_LOWER_CHECK(write_value(address, lowered, placed.fields[i].ty, payload.span));
    }
    return {};
}

// Builds a struct or enum literal straight into the destination, which spares a temporary and a
// copy. An empty result is not a failure: it means nothing was emitted and the caller has to lower
// the expression another way and copy it. The destination is zeroed before the fields are
// evaluated, so no field expression may depend on its old contents.
Lowered<std::optional<VirtualRegister>> FunctionLowerer::lower_direct_aggregate_expr_into(const HirExpr& original,
                                                                                         VirtualRegister destination) {
    const HirExpr& expr = through_constants(original);
    QUARN_LOWER_TRY(layout_option, aggregate_layout(layouts(), expr.ty, expr.span));
    if (!layout_option) return std::unexpected(unsupported(expr.span, "direct aggregate return layout"));
    const NativeAggregateLayout layout = *layout_option;
    switch (expr.tag()) {
        case K::Tag::StructInit:
            emit(NativeMirInst::AggregateZero{destination, layout.bytes, layout.alignment}, expr.span);
            QUARN_LOWER_CHECK(write_struct_fields(expr, destination, true));
            return std::optional<VirtualRegister>{destination};
        case K::Tag::Variant:
            emit(NativeMirInst::AggregateZero{destination, layout.bytes, layout.alignment}, expr.span);
            QUARN_LOWER_CHECK(write_variant(expr, destination));
            return std::optional<VirtualRegister>{destination};
        default: return std::optional<VirtualRegister>{};
    }
}

// Builds a struct literal in the local's own stack object, which must have been allocated already.
// Layout and field offsets come from the local's declared type. The storage is zeroed before any
// field is evaluated, so the initializer must not read the local it is filling.
Lowered<void> FunctionLowerer::lower_struct_initializer(LocalId local, const HirExpr& original, quarn_ast::Span span) {
    const auto object = local_stack_objects.find(local);
    if (object == local_stack_objects.end()) {
        return std::unexpected(
            NativeMirError::make("aggregate local has no stack object", "E_NATIVE_MIR_LOCAL_ADDRESS"));
    }
    const HirLocal* record = local_record(local);
    if (record == nullptr) return std::unexpected(NativeMirError::make("unknown aggregate local", "E_NATIVE_MIR_LOCAL"));
    QUARN_LOWER_TRY(layout, layouts().layout_of(record->ty));
    const VirtualRegister base = stack_address(object->second, span);
    emit(NativeMirInst::AggregateZero{base, layout.size, layout.align}, span);
    const HirExpr& value = through_constants(original);
    const auto* init = value.kind.get_if<K::StructInit>();
    if (init == nullptr) return std::unexpected(unsupported(value.span, "non-struct aggregate initializer"));
    for (const auto& [field, field_value] : init->fields) {
        QUARN_LOWER_TRY(placed, layouts().struct_field_layout(record->ty, field));
        QUARN_LOWER_TRY(lowered, lower_expr(field_value));
        // The value above is lowered first so that its side effects remain; only the store is
        // skipped.
        QUARN_LOWER_TRY(zero_sized, is_zero_sized(layouts(), placed.ty));
        if (zero_sized) continue;
        // A field at offset 0 shares the struct's address, so the base register is used as it is
        // and no address instruction is emitted.
        VirtualRegister address = base;
        if (placed.offset != 0) {
            // The displacement below is a signed 32-bit number. Offset 0x7fffffff still fits,
            // while 0x80000000 would turn negative in the cast and point in front of the struct,
            // so it is refused.
            if (placed.offset > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
                return std::unexpected(unsupported(span, "struct field offset outside i32"));
            }
            address = new_register(MachineType::Pointer);
            emit(NativeMirInst::AddressOffset{address, base, std::nullopt, 1, static_cast<std::int32_t>(placed.offset)},
                 value.span);
        }
        // A field of struct, enum, array or view type is copied in from where its value was built.
        QUARN_LOWER_CHECK(write_value(address, lowered, placed.ty, value.span));
    }
    return {};
}

}  // namespace quarn_native::native_mir_lower
