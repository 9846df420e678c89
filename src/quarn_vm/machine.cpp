/*
 * Carries out the steps of the bytecode machine that need more than a scalar handler: calls,
 * returns, closures and their drops, host calls, formatting, loops, matches and `?`. Operands
 * travel on one value stack shared by the frames: a call moves its arguments from there into the
 * new frame's locals, and a return cuts the stack back to the frame's base before its result goes
 * on top. A local is a plain slot or a shared cell. Loops and match arms save the locals they
 * overwrite on the frame, so their begin and end steps must pair up, innermost first. A run is
 * start, run, finish, and a failing step ends it with an error.
 */
#include "quarn_vm/machine.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <string>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_interp/host_library.hpp"
#include "quarn_interp/runtime_error.hpp"
#include "quarn_interp/text_form.hpp"
#include "quarn_interp/value_copies.hpp"
#include "support/utf8.hpp"

namespace quarn_vm::canonical {

using quarn_bytecode::LocalKind;
using quarn_bytecode::canonical::CanonicalFormatPart;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_bytecode::canonical::CanonicalProjection;
using quarn_hir::executable::HostCapabilityId;
using Op = CanonicalOpcode;
using Tag = CanonicalOpcode::Tag;
using Kind = VmValue::Kind;

namespace {

// Starting room, not a limit: the stack reserves more when a push or `room` needs it.
constexpr std::size_t kInitialStack = 32;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cells, locals and places

std::expected<VmValue, VmError> read(const VmCellRef& cell, OwnershipAction action, std::uint64_t line,
                                     std::uint64_t column) {
    // Copy and Move need a value in the cell and fall through to the error when it holds none. A
    // borrow takes the cell itself without looking inside, so borrowing an empty cell succeeds and
    // the failure is left to the code that reads through the borrow.
    switch (action) {
        case OwnershipAction::Copy:
            if (const VmValue* value = cell->get()) return *value;
            break;
        case OwnershipAction::Move:
            if (auto value = cell->take()) return std::move(*value);
            break;
        case OwnershipAction::Borrow:
        case OwnershipAction::BorrowMut: return VmValue::make_borrow(cell);
    }
    return std::unexpected(error("use after move", line, column));
}

// Follows borrows from cell to cell until one holds something else, or nothing. With a holding a
// borrow of b, and b holding an Int, the result is b; a cell that holds no borrow is its own
// result.
VmCellRef dereference_slot(VmCellRef cell) {
    // A cycle of borrows would never end; it is cut where it closes on the starting cell.
    const void* start = cell.identity();
    // The cap of 1048576 hops ends a ring that does not pass through the start: from a to b to c
    // and back to b, no cell after a is ever the starting one.
    for (std::size_t hops = 0; hops < (1u << 20); ++hops) {
        const VmValue* content = cell->get();
        if (content == nullptr || !content->is(Kind::Borrow)) return cell;
        VmCellRef next = content->borrowed_cell();
        // Here, and when the hops run out, the cell handed back still holds a borrow, so a caller
        // must check the kind of what it finds, as match_dispatch does.
        if (next.identity() == start) return next;
        cell = std::move(next);
    }
    return cell;
}

// The top is popped before its kind is checked, so a value that is no place is gone from the stack
// even though the call fails.
std::expected<ResolvedPlace, VmError> take_place(ValueStack& stack, std::uint64_t line,
                                                 std::uint64_t column) {
    if (stack.empty()) return std::unexpected(error("canonical stack underflow", line, column));
    VmValue top = std::move(stack.back());
    stack.pop_back();
    if (!top.is(Kind::Place)) return std::unexpected(error("resolved place missing", line, column));
    return top;
}

// The one store that the replace_local functions share. An absent `value` empties the slot, which
// is how a local that held nothing before a loop or a match arm gets back to that state.
std::expected<void, VmError> replace_local_slot(SlotVector& locals, std::uint64_t slot,
                                                std::optional<VmValue> value, std::uint64_t line,
                                                std::uint64_t column) {
    if (slot >= locals.size()) return std::unexpected(error("local slot missing", line, column));
    LocalSlot& target = locals[slot];
    if (target.is_cell()) {
        // The slot keeps its cell and only the content changes, so closures that captured the cell
        // see the store. Putting a plain value over the slot would cut them off from the variable.
        VmCellRef cell = target.cell();
        if (value) {
            cell->set(std::move(*value));
        } else {
            cell->clear();
        }
    } else if (value) {
        target.set(std::move(*value));
    } else {
        target.clear();
    }
    return {};
}

// Reads a local of any frame by index, since a place may designate a local of a caller's frame. A
// moved-out local is reported as "use after move" when it is a cell and as "value already moved"
// when it is plain.
std::expected<VmValue, VmError> CanonicalVm::read_local_at(std::size_t frame, std::uint64_t slot,
                                                           OwnershipAction action, std::uint64_t line,
                                                           std::uint64_t column) {
    if (frame >= frames.size() || slot >= frames[frame].locals.size()) {
        return std::unexpected(error("local slot missing", line, column));
    }
    LocalSlot& local = frames[frame].locals[slot];
    if (local.is_cell()) return read(local.cell(), action, line, column);
    if (local.is_empty()) return std::unexpected(error("value already moved", line, column));
    if (action == OwnershipAction::Move) return std::move(*local.take_value());
    // Copy and both borrows end here with a copy: a plain slot has no cell that a borrow could
    // refer to.
    return local.value();
}

// An empty local is no error here: the result is then an empty optional. Loops and matches save it
// as it is, to be restored as empty, while make_closure turns it into "capture moved".
std::expected<std::optional<VmValue>, VmError> CanonicalVm::take_local(std::uint64_t slot, std::uint64_t line,
                                                                       std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    auto& locals = frames.back().locals;
    if (slot >= locals.size()) return std::unexpected(error("local slot missing", line, column));
    LocalSlot& local = locals[slot];
    if (local.is_cell()) return local.cell()->take();
    return local.take_value();
}

// Stores into the current frame's local; replace_local_at does the same for a frame chosen by its
// index.
std::expected<void, VmError> CanonicalVm::replace_local(std::uint64_t slot, std::optional<VmValue> value,
                                                        std::uint64_t line, std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    return replace_local_slot(frames.back().locals, slot, std::move(value), line, column);
}

std::expected<void, VmError> CanonicalVm::replace_local_at(std::size_t frame, std::uint64_t slot,
                                                           std::optional<VmValue> value, std::uint64_t line,
                                                           std::uint64_t column) {
    if (frame >= frames.size()) return std::unexpected(error("local slot missing", line, column));
    return replace_local_slot(frames[frame].locals, slot, std::move(value), line, column);
}

// Gives the cell behind a local, which make_closure stores for captures other than Move, so that
// the closure and the frame work on one variable.
std::expected<VmCellRef, VmError> CanonicalVm::local_cell_at(std::size_t frame, std::uint64_t slot,
                                                             std::uint64_t line, std::uint64_t column) {
    if (frame >= frames.size() || slot >= frames[frame].locals.size()) {
        return std::unexpected(error("local slot missing", line, column));
    }
    return frames[frame].locals[slot].share();
}

// The table is indexed by symbol number and may have gaps: with globals 2 and 5 it has six
// entries, of which 0, 1, 3 and 4 hold no cell. A gap is reported just like a number past the end.
std::expected<VmCellRef, VmError> CanonicalVm::global(SymbolId symbol, std::uint64_t line,
                                                      std::uint64_t column) const {
    if (symbol.value >= globals.size() || !globals[symbol.value]) {
        return std::unexpected(error("global slot missing", line, column));
    }
    return globals[symbol.value];
}

// Tells a global that has not been set yet from one whose value was moved out: both have an empty
// cell, but only the first still has its stored flag false. The second passes here, and reading it
// is what fails.
std::expected<void, VmError> CanonicalVm::global_is_set(SymbolId symbol, const VmCell& cell, std::uint64_t line,
                                                        std::uint64_t column) const {
    if (cell.get() == nullptr && symbol.value < globals_stored.size() && !globals_stored[symbol.value]) {
        return std::unexpected(error(quarn_interp::global_used_before_set(project.symbol_names, symbol), line, column));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Frames and calls

namespace {

// Removes a call's operands from the stack when the call ends, whichever way it ends.
struct LeaveCallOperands {
    ValueStack& stack;
    // The stack's height without the call's operands, the callee included when it lies below the
    // arguments.
    std::size_t base;
    bool done = false;
    // Called early on success, because push_frame takes the new frame's base from the stack's
    // height. After that the destructor does nothing, so it cannot cut off what was pushed later.
    void now() {
        if (!done) stack.truncate(base);
        done = true;
    }
    ~LeaveCallOperands() { now(); }
};

// Moves the call's arguments into the parameters' slots, in order; false when a parameter's slot
// lies outside the frame.
template <typename Params>
bool bind_parameters(SlotVector& locals, const Params& params, VmValue* arguments) {
    // `arguments` must hold at least `params.size()` values; the callers compare the counts first.
    // On false the earlier arguments have already moved into `locals`, so the call cannot be tried
    // again.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::uint64_t slot = params[i].id.value;
        if (slot >= locals.size()) return false;
        locals[slot].assign(std::move(arguments[i]));
    }
    return true;
}

}  // namespace

// Makes the slots of a new frame, in the storage of a finished frame when the pool has one, so
// that a call need not allocate it again.
SlotVector CanonicalVm::allocate_locals(const CanonicalBytecodeBody& body) {
    SlotVector locals;
    if (!local_pool.empty()) {
        locals = std::move(local_pool.back());
        local_pool.pop_back();
        locals.clear();
    }
    locals.reserve(body.slots);
    for (std::uint64_t slot = 0; slot < body.slots; ++slot) locals.emplace_back();
    // The list of kinds may be shorter than the slots, and slots past its end stay plain: with
    // kinds for 2 of 3 slots, the third is a plain empty one. Kinds beyond the slots are ignored.
    const std::size_t kinds = std::min<std::size_t>(body.local_kinds.size(), body.slots);
    for (std::size_t slot = 0; slot < kinds; ++slot) {
        // Shared slots get their cells before arguments and captures go in. A capture then
        // replaces the slot's cell with the closure's own.
        if (body.local_kinds[slot] == LocalKind::Shared) locals[slot] = LocalSlot::of_cell(make_empty_cell());
    }
    return locals;
}

// Gives the same slots as allocate_locals, but in a vector the caller already has. The pool is
// used only when that vector has no storage, so a vector with room keeps it.
void CanonicalVm::prepare_locals(SlotVector& locals, const CanonicalBytecodeBody& body) {
    if (locals.capacity() == 0 && !local_pool.empty()) {
        locals = std::move(local_pool.back());
        local_pool.pop_back();
    }
    // Clearing before the resize makes all the slots new and empty. A resize alone would keep the
    // values of the vector's earlier use in the slots that remain.
    locals.clear();
    locals.resize(body.slots);
    const std::size_t kinds = std::min<std::size_t>(body.local_kinds.size(), body.slots);
    for (std::size_t slot = 0; slot < kinds; ++slot) {
        if (body.local_kinds[slot] == LocalKind::Shared) locals[slot] = LocalSlot::of_cell(make_empty_cell());
    }
}

// The call's operands must be off the stack by now, as its height becomes the frame's base. The
// depth limit is the caller's to check. The frame keeps a pointer to `code`, so the body must
// outlive it; the callers here pass bodies that belong to the project.
void CanonicalVm::push_frame(SlotVector locals, BodyRef body, const CanonicalBytecodeBody& code) {
    Frame& frame = frames.emplace_back();
    frame.locals = std::move(locals);
    frame.body = body;
    frame.code = &code;
    frame.decoded = decoded_body(body);
    frame.ip = 0;
    frame.stack_base = stack.size();
}

// The top `argc` values are the arguments, with `below` more operands under them (1 for an
// indirect call's callee). With 10 values, `argc` 3 and `below` 1, the base is 6 and the arguments
// are values 7 to 9. The caller must have checked that this many values exist, or the unsigned
// subtraction wraps round.
std::expected<void, VmError> CanonicalVm::enter_function(std::uint32_t instance, std::size_t argc, std::size_t below,
                                                         std::uint64_t line, std::uint64_t column) {
    const std::size_t base = stack.size() - argc - below;
    LeaveCallOperands leave{stack, base};
    if (frames.size() >= kMaxFrames) return std::unexpected(error("maximum call depth exceeded", line, column));
    const auto& functions = project.functions;
    if (instance >= functions.size()) return std::unexpected(error("function instance missing", line, column));
    const auto& function = functions[instance];
    // The table is read by position, so entry i must describe instance i.
    if (function.instance.value != instance) {
        return std::unexpected(error("function instance table is not canonical", line, column));
    }
    if (function.external) {
        return std::unexpected(error("hosted execution cannot enter an external declaration", line, column));
    }
    // The argument count must match before bind_parameters runs, as that takes one value for each
    // parameter without looking at the stack's height.
    if (function.convention == quarn_ast::CallConvention::C || function.params.size() != argc) {
        return std::unexpected(error("invalid canonical function entry", line, column));
    }
    SlotVector locals = allocate_locals(function.body);
    if (!bind_parameters(locals, function.params, stack.data() + (stack.size() - argc))) {
        // The slots go back to the pool on failure too, so their storage is kept for the next
        // call.
        local_pool.push_back(std::move(locals));
        return std::unexpected(error("local slot missing", line, column));
    }
    // The operands go before the frame is pushed, so that its base is the height the caller's
    // result will be pushed at.
    leave.now();
    push_frame(std::move(locals), BodyRef{BodyRef::Kind::Function, instance}, function.body);
    return {};
}

// `closure` is held by value because the callee's copy on the stack goes with the operands and may
// be the last other one. The depth, the code number and the arity are checked before any slot is
// made.
std::expected<void, VmError> CanonicalVm::enter_closure(Rc<VmClosure> closure, std::size_t argc, std::size_t below,
                                                        std::uint64_t line, std::uint64_t column) {
    const std::size_t base = stack.size() - argc - below;
    LeaveCallOperands leave{stack, base};
    if (frames.size() >= kMaxFrames) return std::unexpected(error("maximum call depth exceeded", line, column));
    const std::uint32_t code = closure->code;
    if (code >= project.closures.size()) return std::unexpected(error("closure code missing", line, column));
    const auto& record = project.closures[code];
    if (record.closure.value != code || record.params.size() != argc) {
        return std::unexpected(error("closure arity mismatch", line, column));
    }
    SlotVector locals = allocate_locals(record.body);
    for (const VmCapture& capture : closure->captures) {
        if (capture.local >= locals.size()) {
            local_pool.push_back(std::move(locals));
            return std::unexpected(error("closure capture slot missing", line, column));
        }
        // The frame shares the capture's cells instead of copying what they hold, so a change made
        // by one call is there for the next call of the same closure.
        locals[capture.local] = LocalSlot::of_cell(capture.cell);
    }
    // Parameters go in after the captures, which replace whole slots: the other way round, a
    // capture with the same slot number would discard an argument.
    if (!bind_parameters(locals, record.params, stack.data() + (stack.size() - argc))) {
        local_pool.push_back(std::move(locals));
        return std::unexpected(error("local slot missing", line, column));
    }
    leave.now();
    push_frame(std::move(locals), BodyRef{BodyRef::Kind::Closure, code}, record.body);
    return {};
}

// Puts the arguments on the stack in order and enters as a bytecode call does. From there
// enter_function owns them and removes them even when it fails.
std::expected<void, VmError> CanonicalVm::push_function(std::uint32_t instance, std::vector<VmValue> arguments,
                                                        std::uint64_t line, std::uint64_t column) {
    const std::size_t argc = arguments.size();
    for (auto& argument : arguments) stack.push_back(std::move(argument));
    return enter_function(instance, argc, 0, line, column);
}

// `below` is 0 although a closure is called: the callee comes as a parameter and does not lie
// under the arguments.
std::expected<void, VmError> CanonicalVm::push_closure(const Rc<VmClosure>& closure, std::vector<VmValue> arguments,
                                                       std::uint64_t line, std::uint64_t column) {
    const std::size_t argc = arguments.size();
    for (auto& argument : arguments) stack.push_back(std::move(argument));
    return enter_closure(closure, argc, 0, line, column);
}

namespace {

// Empties the shared cells of `frame`'s locals (see ~CanonicalVm).
void empty_cells(Frame& frame) noexcept {
    // Emptying the cells breaks rings of references: a closure stored in a variable that it
    // captures holds the cell that holds it, and letting go of the frame's own reference would
    // free neither.
    for (const LocalSlot& slot : frame.locals) {
        if (slot.is_cell()) slot.cell()->clear();
    }
}

}  // namespace

// Ends the current frame. `as_return` asks for a frame to return to; HALT and drop code pass
// false, as they may end the last frame. The last frame is taken off even when this reports an
// error.
std::expected<void, VmError> CanonicalVm::pop_frame(bool as_return, std::uint64_t line, std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    // The entry frame ends the run.
    if (frames.size() == 1) empty_cells(frames.back());
    if (as_return && frames.size() == 1) {
        frames.pop_back();
        return std::unexpected(error("function return escaped entry", line, column));
    }
    Frame& frame = frames.back();
    // Temporaries the body left behind go here. A result must have been popped before this, or it
    // would be cut off with them.
    stack.truncate(frame.stack_base);
    // The values are dropped now, in time for the closure drops they may queue, and not when the
    // pooled storage is next used.
    frame.locals.clear();
    local_pool.push_back(std::move(frame.locals));
    frames.pop_back();  // its loops and match arms go with it, restoring nothing
    return {};
}

// The calls and returns of the general route.
std::expected<void, VmError> CanonicalVm::call_or_return(const CanonicalInstruction& instruction) {
    const std::uint64_t line = instruction.line;
    const std::uint64_t column = instruction.column;
    const auto& node = instruction.opcode.node;
    const auto underflow = [&] { return std::unexpected(error("canonical stack underflow", line, column)); };
    switch (instruction.opcode.tag()) {
        case Tag::CallDirect: {
            const auto& call = *std::get_if<Op::CallDirect>(&node);
            // This check keeps the subtraction in enter_function from wrapping.
            if (call.argument_count > stack.size()) return underflow();
            return enter_function(call.instance.value, call.argument_count, 0, line, column);
        }
        case Tag::CallIndirect: {
            const std::size_t argc = std::get_if<Op::CallIndirect>(&node)->argument_count;
            if (argc > stack.size()) return underflow();
            // Enough values for the arguments but none for the callee under them. The arguments
            // are dropped before the underflow is reported.
            if (argc == stack.size()) {
                stack.drop_top(argc);
                return underflow();
            }
            // The callee lies just under its arguments: with 5 values and 2 arguments it is value
            // 2. The reference points into the stack, so it must not be used once the operands are
            // removed.
            const VmValue& callee = stack[stack.size() - argc - 1];
            if (callee.is(Kind::Function)) return enter_function(callee.function_instance(), argc, 1, line, column);
            if (callee.is(Kind::Closure)) return enter_closure(callee.closure(), argc, 1, line, column);
            stack.drop_top(argc + 1);
            return std::unexpected(error("indirect callee is not callable", line, column));
        }
        case Tag::Return: {
            // The result is taken off first because pop_frame cuts the stack back to the frame's
            // base.
            auto value = pop(stack, line, column);
            if (!value) return std::unexpected(std::move(value.error()));
            if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
            // A closure's drop code returns to no one: its result goes.
            const BodyRef body = frames.back().body;
            const bool drop_code = body.kind == BodyRef::Kind::Closure && body.index < project.closures.size() &&
                                   project.closures[body.index].is_drop_code;
            // Drop code does not count as a return: drops entered after HALT run with no frame
            // below them, and a return from the last frame would be reported as escaping the
            // entry.
            auto popped = pop_frame(!drop_code, line, column);
            if (!popped) return popped;
            // The result is pushed before the drops are entered, so their frames have their base
            // above it. If the result makes the height 5, a drop frame starts at 5 and cutting
            // back to that leaves the result in place.
            if (!drop_code) stack.push_back(std::move(*value));
            return enter_closure_drops(line, column);
        }
        case Tag::Halt: {
            if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
            if (frames.back().body.kind != BodyRef::Kind::Entry) {
                return std::unexpected(error("HALT outside entry bytecode", line, column));
            }
            // Popping the entry frame empties its cells, which may release closures that own
            // drops. Those are entered next, and the run goes on until their frames have returned
            // as well.
            auto popped = pop_frame(false, line, column);
            if (!popped) return popped;
            return enter_closure_drops(line, column);
        }
        default: break;
    }
    // Reached when the dispatch sends a wrong opcode here. That is a mistake in the machine and
    // not in the program it runs, so it is thrown instead of returned as a VmError.
    throw std::logic_error("not a call or return opcode");
}

// ---------------------------------------------------------------------------------------------
// The machine

CanonicalVm::CanonicalVm(const CanonicalBytecodeProject& project_, std::vector<std::string> args_,
                         DeterministicMemory memory_, VmOptions options_)
    : memory(std::move(memory_)), args(std::move(args_)), project(project_), options(options_) {
    stack.reserve(kInitialStack);
    // The depth checks made before a call or a drop is entered keep the frames within this room,
    // so adding one does not move the others. Pointers to frames, such as `Registers::frame`, rely
    // on that.
    frames.reserve(kMaxFrames);
}

CanonicalVm::~CanonicalVm() {
    // Frames are left when a run ended with an error. The cells of locals and globals are emptied
    // explicitly, since closures caught in a ring with them would otherwise outlive the machine.
    for (std::size_t i = 0; i < frames.size(); ++i) empty_cells(frames[i]);
    for (const VmCellRef& cell : globals) {
        if (cell) cell->clear();
    }
}

// Must come before run, and once. The project is decoded first, because push_frame looks up the
// decoded form of the entry body.
void CanonicalVm::start() {
    decode_project();
    for (const auto& entry : project.globals) {
        const std::size_t id = entry.symbol.value;
        // Both tables grow to the largest symbol number seen, whatever the order of the
        // declarations; entries in between get no cell.
        if (id >= globals.size()) globals.resize(id + 1);
        globals[id] = make_empty_cell();
        if (id >= globals_stored.size()) globals_stored.resize(id + 1, false);
    }
    push_frame(allocate_locals(project.entry), BodyRef{BodyRef::Kind::Entry, 0}, project.entry);
}

// Call it last: the output text and the heap's events are moved out of the machine.
ExecutionOutput CanonicalVm::finish() {
    // The machine is not run again: its heap hands its log over rather than copying it.
    return ExecutionOutput{std::move(output), memory.take_events(), memory.live_allocations()};
}

// Moves the current frame to another instruction. The target must be an existing instruction: in a
// body of 8, the largest one accepted is 7. On failure the position stays as it was.
std::expected<void, VmError> CanonicalVm::set_ip(std::uint64_t target, std::uint64_t line, std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    Frame& frame = frames.back();
    if (target >= frame.code->instructions.size()) {
        return std::unexpected(error("branch target out of range", line, column));
    }
    frame.ip = target;
    return {};
}

// Runs a host capability on the top `argument_count` values and leaves one result in their place.
// Print and the program arguments are served from the machine's own state; the others go to the
// host library with converted values.
std::expected<void, VmError> CanonicalVm::host_call(const Op::HostCall& call, std::uint64_t line,
                                                    std::uint64_t column) {
    const std::size_t argc = call.argument_count;
    if (argc > stack.size()) return std::unexpected(error("canonical stack underflow", line, column));
    const auto first = stack.end() - static_cast<std::ptrdiff_t>(argc);
    if (call.capability == HostCapabilityId::Print) {
        // Values are written in the order they were pushed, with one space between them and a
        // newline at the end; without arguments only the newline is written. The text collects in
        // `output`, which finish hands over.
        for (auto it = first; it != stack.end(); ++it) {
            if (it != first) output += ' ';
            append_display(output, *it);
        }
        output += '\n';
        stack.drop_top(argc);
        // The result of printing is unit, which a default-made value is.
        stack.emplace_back();
        return {};
    }
    if (call.capability == HostCapabilityId::EnvArgs) {
        // Operands given to this capability are dropped unread. Each call builds a new list, so a
        // program that changes one does not change what a later call gives.
        stack.drop_top(argc);
        std::vector<LocalSlot> elements;
        elements.reserve(args.size());
        for (const std::string& argument : args) elements.push_back(LocalSlot::of_value(VmValue::make_string(argument)));
        stack.push_back(VmValue::make_list(std::move(elements)));
        return {};
    }
    std::vector<quarn_interp::Value> arguments;
    arguments.reserve(argc);
    for (auto it = first; it != stack.end(); ++it) {
        // The values are moved out but their places stay counted on the stack, so drop_top must
        // still remove all `argc` of them, whether or not the conversion works.
        auto converted = to_host_value(std::move(*it));
        if (!converted) {
            stack.drop_top(argc);
            return std::unexpected(std::move(converted.error()));
        }
        arguments.push_back(std::move(*converted));
    }
    stack.drop_top(argc);
    auto result = quarn_interp::execute_resolved_host_capability(call.capability, arguments);
    // The host library's error is given this call's position here, while a conversion error is
    // passed on as it comes.
    if (!result) return std::unexpected(error(result.error(), line, column));
    auto value = from_host_value(std::move(*result));
    if (!value) return std::unexpected(std::move(value.error()));
    stack.push_back(std::move(*value));
    return {};
}

// Joins literal pieces and stack values into one text. The values are used from the deepest up,
// one for each piece that is no literal: the pieces "a=", value, " b=", value over 1 and 2 give
// "a=1 b=2".
std::expected<void, VmError> CanonicalVm::format(const Op::Format& operands, std::uint64_t line,
                                                 std::uint64_t column) {
    const std::size_t count = operands.value_count;
    if (count > stack.size()) return std::unexpected(error("canonical stack underflow", line, column));
    const std::size_t first = stack.size() - count;
    std::size_t next = first;
    // The pieces go straight into the new text's storage, which its first piece makes with room
    // for a few more; integers and valid texts are written without a detour.
    SharedBytes text;
    for (const CanonicalFormatPart& part : operands.parts.get()) {
        if (const auto* literal = part.get_if<CanonicalFormatPart::Literal>()) {
            text.append(literal->text.view());
            continue;
        }
        // `next` started `count` below the top, so reaching the top means that there are more
        // value pieces than operands.
        if (next >= stack.size()) {
            stack.drop_top(count);
            return std::unexpected(error("format stack underflow", line, column));
        }
        const VmValue& value = stack[next++];
        if (value.is(Kind::Int)) {
            // 24 characters are enough: both the smallest signed and the largest unsigned 64-bit
            // number take 20, so to_chars cannot run out of room.
            char digits[24];
            // An unsigned 64-bit value is held in the same signed field, so the piece has to say
            // how to read it: the bits of -1 print as 18446744073709551615 when this is set.
            const bool as_unsigned = part.get_if<CanonicalFormatPart::Value>()->as_unsigned;
            const auto written =
                as_unsigned ? std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(value.int_value()))
                            : std::to_chars(digits, digits + sizeof digits, value.int_value());
            text.append(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
        } else if (value.is(Kind::String) && quarn_support::is_valid_utf8(value.bytes().view())) {
            text.append(value.bytes().view());
        } else {
            // Other kinds, and texts that are not valid UTF-8, go through the general display
            // form.
            std::string piece;
            append_display(piece, value);
            text.append(piece);
        }
    }
    // The operands stay on the stack until the text is complete, because `value` refers into it.
    // Operands that no piece used go here as well.
    stack.drop_top(count);
    stack.push_back(VmValue::make_string(std::move(text)));
    return {};
}

// Remembers the answer for each type: -1 is not asked yet, 0 is no and 1 is yes. Growing the table
// fills new entries with -1, so the types in a gap are still looked up when their turn comes.
bool CanonicalVm::move_capture_copies(TypeId type) {
    if (type.value >= capture_copies.size()) capture_copies.resize(type.value + 1, -1);
    std::int8_t& known = capture_copies[type.value];
    if (known < 0) known = quarn_interp::move_capture_copies(project.program, type) ? 1 : 0;
    return known == 1;
}

// Fills the captures in the order of the operands. When one fails, those already moved out of
// their locals go with the unfinished closure and are not put back.
std::expected<void, VmError> CanonicalVm::make_closure(const Op::MakeClosure& operands, std::uint64_t line,
                                                       std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    auto closure = Rc<VmClosure>::make();
    closure->code = operands.closure.value;
    const auto& captures = operands.captures.get();
    closure->captures.reserve(captures.size());
    for (const auto& capture : captures) {
        const std::uint64_t capture_line = capture.span.line;
        const std::uint64_t capture_column = capture.span.col;
        if (capture.mode == quarn_ast::CaptureMode::Move && move_capture_copies(capture.ty)) {
            // A value without a drop is read as `let` reads it (a struct, enum or array apart, a
            // list shared) and the local keeps its own.
            auto value = read_local_at(frames.size() - 1, capture.local.value, OwnershipAction::Copy, capture_line,
                                       capture_column);
            if (!value) return std::unexpected(std::move(value.error()));
            const bool apart = quarn_interp::reads_apart(project.program, capture.ty);
            closure->captures.push_back(
                VmCapture{capture.local.value, make_cell(apart ? copy_apart(*value) : std::move(*value))});
        } else if (capture.mode == quarn_ast::CaptureMode::Move) {
            // This value has a single owner, so the local is left empty and the closure gets it in
            // a new cell. Capturing it again without a store in between reports "capture moved".
            auto taken = take_local(capture.local.value, capture_line, capture_column);
            if (!taken) return std::unexpected(std::move(taken.error()));
            if (!*taken) return std::unexpected(error("capture moved", capture_line, capture_column));
            closure->captures.push_back(VmCapture{capture.local.value, make_cell(std::move(**taken))});
        } else {
            // Captures in the other modes share the local's cell: a later store by the frame or by
            // the closure is seen by both.
            auto cell = local_cell_at(frames.size() - 1, capture.local.value, capture_line, capture_column);
            if (!cell) return std::unexpected(std::move(cell.error()));
            closure->captures.push_back(VmCapture{capture.local.value, std::move(*cell)});
        }
    }
    // A code out of range is reported where the closure is called.
    const auto drops = closure->code < project.closures.size() ? project.closures[closure->code].drops : std::nullopt;
    if (drops) {
        // Room for this closure's drops is kept now: its release must not allocate.
        VmClosureDrops& queue = *closure_drops;
        // Makes room for what is queued now, one entry for each owner counted so far and one for
        // this closure: with 2 pending and 3 owners it reserves 6. The count goes up only after
        // that, so a failed reservation leaves it unchanged.
        queue.pending.reserve(queue.pending.size() + queue.owners + 1);
        ++queue.owners;
        closure->drop_queue = closure_drops;
        closure->drops = drops;
    }
    stack.push_back(VmValue::make_closure(std::move(closure)));
    return {};
}

// Pushes a frame for each queued drop and runs none of them: the frames run once the main loop
// goes on. Call it after a result has been pushed, as the new frames take the stack's current
// height as their base.
std::expected<void, VmError> CanonicalVm::enter_closure_drops(std::uint64_t line, std::uint64_t column) {
    // The last one is entered first, so that the first one runs first. A closure without drop
    // code of its own lets go of its captures here, one at a time in the order of their locals:
    // the closures among them that own drops take its place in the queue, in that order. (A drop
    // frame lets go of its captures in that order too, when it returns.)
    std::vector<PendingVmDrop>& pending = closure_drops->pending;
    while (!pending.empty()) {
        // The entry is moved out before any work is done, because letting go of captures can queue
        // further drops in the same vector. The loop goes on until those are handled too.
        PendingVmDrop next = std::move(pending.back());
        pending.pop_back();
        if (!next.code) {
            // The captures were stored in the order of the closure's operands, so they are sorted
            // to be released by local number.
            std::ranges::sort(next.captures, {}, &VmCapture::local);
            for (VmCapture& capture : next.captures) capture.cell = VmCellRef();
            continue;
        }
        if (frames.size() >= kMaxFrames) return std::unexpected(error("maximum call depth exceeded", line, column));
        if (*next.code >= project.closures.size()) return std::unexpected(error("closure code missing", line, column));
        const CanonicalBytecodeBody& body = project.closures[*next.code].body;
        SlotVector locals = allocate_locals(body);
        for (const VmCapture& capture : next.captures) {
            if (capture.local >= locals.size()) {
                local_pool.push_back(std::move(locals));
                return std::unexpected(error("closure capture slot missing", line, column));
            }
            // The frame shares the captured cells and keeps them alive after `next` is gone at the
            // end of this round.
            locals[capture.local] = LocalSlot::of_cell(capture.cell);
        }
        push_frame(std::move(locals), BodyRef{BodyRef::Kind::Closure, *next.code}, body);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Loops, match and `?`

namespace {

// The most finished loops' item lists kept for reuse (about as many as loops nest).
constexpr std::size_t kSpareItemLists = 16;
// Lists with room for more items than this are freed, so that a loop over a long list leaves
// no large storage behind.
constexpr std::size_t kSpareItemRoom = 1024;

}  // namespace

// Starts a loop: takes the sequence off the stack, saves the old value of the loop's local and
// pushes an iterator on the frame. A list is copied first, so changes the body makes to it do not
// alter which items the loop visits. The first item is fetched by iter_next, not here.
std::expected<void, VmError> CanonicalVm::iter_begin(const Op::IterBegin& operands, std::uint64_t line,
                                                     std::uint64_t column) {
    auto value = pop(stack, line, column);
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->is(Kind::String)) {
        // The characters are taken one at a time by iter_next; the text is checked whole first,
        // as a list of its characters would be.
        if (!quarn_support::is_valid_utf8(value->bytes().view())) {
            return std::unexpected(error("hosted str is not UTF-8", line, column));
        }
        auto saved = take_local(operands.local.value, line, column);
        if (!saved) return std::unexpected(std::move(saved.error()));
        // take_local has already failed if there is no frame, so `back()` is valid here. The item
        // list stays empty, and the iterator keeps the text itself.
        frames.back().iterators.push_back(IteratorState{{}, std::move(*saved), 0, operands.local, std::move(*value)});
        return {};
    }
    // A slice is a borrow of the array it covers (a `borrow` or `borrow mut` handed to a slice
    // parameter): its items are the borrowed list's, read through the borrow. `value` keeps the
    // borrowed cell, and so the list, alive while they are copied.
    const VmValue* sequence = &*value;
    // One borrow is followed, no more: a borrow of a borrow, or of an emptied cell, ends as "value
    // is not iterable".
    if (value->is(Kind::Borrow)) sequence = value->borrowed_cell()->get();
    if (sequence == nullptr || !sequence->is(Kind::List)) {
        return std::unexpected(error("value is not iterable", line, column));
    }
    // A list's element values, copied into the storage of an earlier loop's items when there is one.
    // Items that are structs, enums or arrays are values of their own, as any read of an element
    // makes them, so that changing one changes nothing in the list.
    std::vector<VmValue> items;
    if (!spare_items.empty()) {
        // iter_end emptied this list before it was kept, so only its room is reused.
        items = std::move(spare_items.back());
        spare_items.pop_back();
    }
    const auto& elements = sequence->list().elements;
    items.reserve(elements.size());
    for (const LocalSlot& slot : elements) {
        const VmValue* element = slot.readable();
        // A moved-out element anywhere in the list fails the loop before its first round, even if
        // the body would have left earlier.
        if (element == nullptr) return std::unexpected(error("for item was moved", line, column));
        items.push_back(operands.apart ? copy_apart(*element) : *element);
    }
    // The local is emptied only after the copying, so a list that cannot be read leaves it as it
    // was.
    auto saved = take_local(operands.local.value, line, column);
    if (!saved) return std::unexpected(std::move(saved.error()));
    frames.back().iterators.push_back(IteratorState{std::move(items), std::move(*saved), 0, operands.local, {}});
    return {};
}

// Steps the innermost loop, which is the last iterator of the frame. With no item left it jumps to
// the loop's target and leaves the iterator there, for iter_end to remove.
std::expected<void, VmError> CanonicalVm::iter_next(const Op::IterNext& operands, std::uint64_t line,
                                                    std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    auto& iterators = frames.back().iterators;
    if (iterators.empty()) return std::unexpected(error("iterator state missing", line, column));
    IteratorState& state = iterators.back();
    // Loops nest, so the last iterator must be that of this instruction's loop; another local
    // means that a begin and an end did not pair up.
    if (state.local != operands.local) return std::unexpected(error("iterator local mismatch", line, column));
    auto& locals = frames.back().locals;
    if (operands.local.value >= locals.size()) {
        // The item is taken (and dropped) before the store fails, as for any other item.
        LocalSlot nowhere;
        if (!state.next_into(char_texts, nowhere)) return set_ip(operands.target, line, column);
        return std::unexpected(error("local slot missing", line, column));
    }
    if (!state.next_into(char_texts, locals[operands.local.value])) return set_ip(operands.target, line, column);
    return {};
}

// Ends the innermost loop, finished or left early, and gives its local the value from before the
// loop, or empties it if it had none.
std::expected<void, VmError> CanonicalVm::iter_end(const Op::IterEnd& operands, std::uint64_t line,
                                                   std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    auto& iterators = frames.back().iterators;
    if (iterators.empty()) return std::unexpected(error("iterator state missing", line, column));
    IteratorState state = std::move(iterators.back());
    iterators.pop_back();
    // The room of the items is worth keeping only when there is some (a loop over a text has
    // none), when it is not too large and while few enough lists are kept. A list with room for
    // 1025 items is freed.
    if (state.items.capacity() != 0 && state.items.capacity() <= kSpareItemRoom && spare_items.size() < kSpareItemLists) {
        // Drops the items an early exit left unvisited, so that the kept list holds no values.
        state.items.clear();
        spare_items.push_back(std::move(state.items));
    }
    if (state.local != operands.local) return std::unexpected(error("iterator local mismatch", line, column));
    return replace_local(operands.local.value, std::move(state.saved), line, column);
}

// Takes the enum off the stack, picks its arm, binds the payloads to the arm's locals and jumps
// there. The old values of those locals go on the frame, where match_restore finds them at the
// arm's end. enter_arm is the short form for the usual cases.
std::expected<void, VmError> CanonicalVm::match_dispatch(const Op::MatchDispatch& operands, std::uint64_t line,
                                                         std::uint64_t column) {
    auto scrutinee = pop(stack, line, column);
    if (!scrutinee) return std::unexpected(std::move(scrutinee.error()));
    if (scrutinee->is(Kind::Pointer)) {
        // A place in runtime memory holds its enum as a typed value: it is matched as read.
        scrutinee = read_memory_value(scrutinee->pointer_address(), scrutinee->pointer_pointee(),
                                      quarn_hir::OwnershipAction::Copy, line, column);
        if (!scrutinee) return std::unexpected(std::move(scrutinee.error()));
    }
    // Tested after the pointer case and not instead of it, as the value read from runtime memory
    // may be a borrow itself.
    if (scrutinee->is(Kind::Borrow)) {
        // A borrowing match (a drop glue's, for one) may be handed a borrow of the enum's place:
        // it matches the value there, whose payload cells the arm's bindings then share. A place
        // that holds a borrow of the enum is matched through it.
        const VmCellRef cell = dereference_slot(scrutinee->borrowed_cell());
        const VmValue* borrowed = cell->get();
        if (borrowed == nullptr) return std::unexpected(error("use after move", line, column));
        // `cell` keeps the enum alive while it is copied over the borrow that led to it.
        scrutinee = VmValue(*borrowed);
    }
    if (!scrutinee->is(Kind::Enum)) return std::unexpected(error("match value is not enum", line, column));
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    const VariantId variant = scrutinee->enum_variant();
    const auto& targets = operands.targets.get();
    // The first fitting arm wins, and a target without a variant fits any: placed before a
    // specific arm, it hides that arm.
    const auto chosen = std::find_if(targets.begin(), targets.end(), [&](const auto& target) {
        return !target.variant || *target.variant == variant;
    });
    if (chosen == targets.end()) return std::unexpected(error("exhaustive match has no arm", line, column));
    const bool share = operands.mode != quarn_ast::MatchMode::Move;
    const auto& payloads = scrutinee->enum_value().payloads;
    // Payloads without a binding are left alone, and so are bindings without a payload: one
    // binding over three payloads gets the first.
    const std::size_t pairs = std::min(chosen->bindings.size(), payloads.size());
    // The arm's restore entries go on the frame even when a binding fails: the run ends anyway.
    MatchRestores& restores = frames.back().match_restores;
    // Marks where this arm's entries begin, even when it binds nothing, so that one match_restore
    // undoes one dispatch. An arm with 2 bindings around one with 1 gives the starts 0 and 2 over
    // 3 entries.
    restores.starts.push_back(restores.entries.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto& binding = chosen->bindings[i];
        const std::uint64_t bind_line = binding.span.line;
        const std::uint64_t bind_column = binding.span.col;
        VmValue bound;
        if (share) {
            bound = VmValue::make_borrow(payloads[i]);
        } else if (operands.copies) {
            // The payload stays in the enum and the arm gets a value of its own.
            const VmValue* payload = payloads[i]->get();
            if (payload == nullptr) return std::unexpected(error("match payload moved", bind_line, bind_column));
            bound = copy_apart(*payload);
        } else {
            // Taking the payload empties its cell, so anyone else who holds this enum record finds
            // it moved.
            auto taken = payloads[i]->take();
            if (!taken) return std::unexpected(error("match payload moved", bind_line, bind_column));
            bound = std::move(*taken);
        }
        // The old value has to be saved before the store overwrites it. An empty local is saved as
        // empty.
        auto saved = take_local(binding.id.value, bind_line, bind_column);
        if (!saved) return std::unexpected(std::move(saved.error()));
        frames.back().match_restores.entries.push_back(RestoreEntry{binding.id, std::move(*saved)});
        auto stored = replace_local(binding.id.value, std::move(bound), bind_line, bind_column);
        if (!stored) return stored;
    }
    return set_ip(chosen->target, line, column);
}

// Undoes the innermost arm's bindings, with the entries from its start mark up to the end. Those
// of the arms around it stay on the frame.
std::expected<void, VmError> CanonicalVm::match_restore(std::uint64_t line, std::uint64_t column) {
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));
    MatchRestores& restores = frames.back().match_restores;
    if (restores.empty()) return std::unexpected(error("match restore state missing", line, column));
    const std::size_t start = restores.starts.back();
    restores.starts.pop_back();
    // The arm's entries leave the frame whether or not a store fails, as before.
    std::vector<RestoreEntry> list(std::make_move_iterator(restores.entries.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(restores.entries.end()));
    restores.entries.resize(start);
    // Backwards, for a local bound twice in one arm: the second entry saved the first binding and
    // the first entry the original value, which must be stored last to remain.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto stored = replace_local(it->local.value, std::move(it->saved), line, column);
        if (!stored) return stored;
    }
    return {};
}

// Builds an enum from `count` values that lie next to each other and leaves it in the place of the
// first. The caller must then lower the top past the others, which are moved from. With `count` 0
// nothing is read, and `first` must be free room for one value.
void CanonicalVm::make_enum_over(VmValue* first, std::size_t count, VariantId variant) {
    // The record is made first and its payload cells go straight into it.
    Rc<VmEnum> record = Rc<VmEnum>::make();
    VmPayloads& payloads = record->payloads;
    for (std::size_t i = 0; i < count; ++i) payloads.push_back(VmCellRef::make(std::move(first[i])));
    // The moved-from values hold nothing: the enum is constructed over the first of them.
    std::construct_at(first, VmValue::make_enum_record(variant, std::move(record)));
}

// The values must lie in the order of `fields`, one for each. As with make_enum_over, the struct
// replaces the first and the caller takes the rest off the stack; without fields, `first` must be
// free room.
void CanonicalVm::make_struct_over(VmValue* first, const std::vector<FieldId>& fields) {
    std::vector<VmStructField> entries;
    entries.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) entries.push_back(VmStructField{fields[i], make_cell(std::move(first[i]))});
    // The struct is complete before it is written over `first`, so an allocation that throws
    // leaves the stack's values, moved from or not, fit to be dropped.
    std::construct_at(first, VmValue::make_struct(Rc<VmStruct>::make(VmStruct{std::move(entries)})));
}

// The short form of match_dispatch. It returns the arm's first instruction without setting the
// frame's position, or kNoArm with nothing changed, so that the general route can start afresh on
// the same scrutinee and report any error.
std::uint64_t CanonicalVm::enter_arm(const Op::MatchDispatch& operands, VmValue& scrutinee, Frame& frame) {
    // The enum itself, or the one a borrow of its place (a borrowing match) designates; a borrow
    // of a borrow goes the general way.
    const VmValue* matched = &scrutinee;
    if (scrutinee.is(Kind::Borrow)) matched = scrutinee.borrowed_cell()->get();
    if (matched == nullptr || !matched->is(Kind::Enum)) return kNoArm;
    const VariantId variant = matched->enum_variant();
    const auto& targets = operands.targets.get();
    const auto chosen = std::find_if(targets.begin(), targets.end(), [variant](const auto& target) {
        return !target.variant || *target.variant == variant;
    });
    if (chosen == targets.end() || chosen->target >= frame.code->instructions.size()) return kNoArm;
    const bool share = operands.mode != quarn_ast::MatchMode::Move;
    // The payload list lives on in the enum record (or the borrowed cell) that `taken` keeps.
    const VmPayloads& payloads = matched->enum_value().payloads;
    const std::size_t pairs = std::min(chosen->bindings.size(), payloads.size());
    LocalSlot* const locals = frame.locals.data();
    for (std::size_t i = 0; i < pairs; ++i) {
        // All bindings are checked before the first is made, as there is no way back once a
        // payload has been taken. A shared payload may be empty, since a borrow does not look
        // inside its cell.
        if (chosen->bindings[i].id.value >= frame.locals.size() || (!share && payloads[i]->get() == nullptr)) {
            return kNoArm;
        }
    }
    // `matched` may point at `scrutinee`, which is emptied here, so from now on only `payloads`
    // may be used.
    const VmValue taken(std::move(scrutinee));  // dropped once the arm is set up
    MatchRestores& restores = frame.match_restores;
    restores.starts.push_back(restores.entries.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const LocalId local = chosen->bindings[i].id;
        // Neither access can meet an empty cell: the loop above refused the arm in that case.
        VmValue bound = share             ? VmValue::make_borrow(payloads[i])
                        : operands.copies ? copy_apart(*payloads[i]->get())
                                          : std::move(*payloads[i]->take());
        LocalSlot& slot = locals[local.value];
        // The old content is taken out before `assign` puts the binding in its place.
        restores.entries.push_back(RestoreEntry{local, slot.is_cell() ? slot.cell()->take() : slot.take_value()});
        slot.assign(std::move(bound));
    }
    return chosen->target;
}

// The short form of match_restore, working on the entries in place. False means that nothing was
// changed and that the general route must report the error.
bool CanonicalVm::leave_arm(Frame& frame) {
    MatchRestores& restores = frame.match_restores;
    if (restores.empty()) return false;
    const std::size_t start = restores.starts.back();
    RestoreEntry* const first = restores.entries.data() + start;
    RestoreEntry* const last = restores.entries.data() + restores.entries.size();
    // All the locals are checked before the first is restored, so a bad one cannot leave the arm
    // half undone.
    for (const RestoreEntry* entry = first; entry != last; ++entry) {
        if (entry->local.value >= frame.locals.size()) return false;
    }
    restores.starts.pop_back();
    // Last entry first, as in match_restore, so that a local bound twice ends with its original
    // value.
    for (RestoreEntry* it = last; it != first;) {
        --it;
        LocalSlot& slot = frame.locals[it->local.value];
        if (slot.is_cell()) {
            if (it->saved) {
                slot.cell()->set(std::move(*it->saved));
            } else {
                slot.cell()->clear();
            }
        } else if (it->saved) {
            slot.set(std::move(*it->saved));
        } else {
            slot.clear();
        }
    }
    // Cut only now: the saved values were moved straight out of these entries. The entries of
    // outer arms lie below `start` and stay.
    restores.entries.resize(start);
    return true;
}

// On Ok the payload replaces the Result and the run goes on at the next instruction. On Err the
// whole Result goes back on the stack, not just its payload, and the run jumps to the target.
std::expected<void, VmError> CanonicalVm::result_unwrap(const Op::ResultUnwrap& operands, std::uint64_t line,
                                                        std::uint64_t column) {
    auto value = pop(stack, line, column);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->is(Kind::Enum)) return std::unexpected(error("? operand is not Result", line, column));
    const VariantId variant = value->enum_variant();
    if (variant == operands.ok) {
        const auto& payloads = value->enum_value().payloads;
        // An Ok without a payload stands for unit.
        if (payloads.empty()) {
            stack.emplace_back();
            return {};
        }
        // The payload is taken from its cell, so unwrapping another copy that shares the same
        // record reports it as moved.
        auto inner = payloads.front()->take();
        if (!inner) return std::unexpected(error("Ok payload moved", line, column));
        stack.push_back(std::move(*inner));
        return {};
    }
    if (variant == operands.err) {
        stack.push_back(std::move(*value));
        return set_ip(operands.target, line, column);
    }
    return std::unexpected(error("invalid Result tag", line, column));
}

// ---------------------------------------------------------------------------------------------
// Entry

std::expected<ExecutionOutput, VmError> execute_canonical_bytecode_inner(const CanonicalBytecodeProject& project,
                                                                         std::vector<std::string> args,
                                                                         DeterministicMemory memory,
                                                                         VmOptions options) {
    // The block covers the machine's construction, run and destruction. Memory can run out
    // anywhere in it, with no instruction at hand, so the error gets the fixed position 1, 1.
    try {
        CanonicalVm vm(project, std::move(args), std::move(memory), options);
        vm.start();
        auto done = vm.run();
        // After a failed run finish is skipped, so what the program had printed is not returned.
        if (!done) return std::unexpected(std::move(done.error()));
        return vm.finish();
    } catch (const std::bad_alloc&) {
        return std::unexpected(error("out of memory", 1, 1));
    } catch (const std::length_error&) {
        // A request too large to make at all (a text past the longest a block can hold).
        return std::unexpected(error("out of memory", 1, 1));
    }
}

// Runs the project on the system's memory; the inner function lets a caller choose another one.
std::expected<ExecutionOutput, VmError> execute_canonical_bytecode_with_args(const CanonicalBytecodeProject& project,
                                                                             std::vector<std::string> args,
                                                                             VmOptions options) {
    return execute_canonical_bytecode_inner(project, std::move(args), DeterministicMemory::system(), options);
}

}  // namespace quarn_vm::canonical
