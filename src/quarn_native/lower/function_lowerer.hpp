// The lowering of one function body (a function instance or a closure) into one NativeMirFunction.
//
// FunctionLowerer::make lays out the frame: which locals live in virtual registers and which in
// stack objects, the hidden result register of an aggregate result, the entry block and the
// stores of parameters that live in memory. Expression, statement, place and aggregate lowering
// (expression.cpp, statement.cpp, place.cpp, aggregate.cpp) then emit instructions through the
// operations below and call one another recursively; lower() finishes the function.
//
// Register numbering follows creation order: the locals (in the order of the function's locals),
// the hidden result register, the address registers of the parameter stores, the closure
// environment register, then everything the body creates. Blocks are never removed or reordered;
// block n has id n.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirBlock;
using quarn_hir::executable::HirMatchArm;
using quarn_hir::executable::HirProjection;

// The function being lowered. For an instance it mirrors the ConcreteHirFunction; a closure takes
// the enclosing instance's symbol, type arguments, instance index and locals (parameter marks set
// for the closure's own parameters) with the closure's parameters, body, span and result. The
// body is borrowed from the program.
struct LoweringFunction {
    std::vector<TypeId> type_args;
    SymbolId symbol;
    std::string name;
    std::vector<HirLocal> params;
    std::vector<HirLocal> locals;
    const std::vector<HirStatement>* body = nullptr;
    quarn_ast::Span span;
    std::uint32_t instance = 0;
    TypeId result;
    quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
    std::optional<quarn_ast::InterruptClass> interrupt;
    // A closure's release function: the captured closures it releases after the body.
    std::vector<LocalId> released_captures;

    static LoweringFunction of_instance(const ConcreteHirFunction& function);
};

// Everything one program's lowering lends to each FunctionLowerer.
struct LoweringContext {
    const ConcreteHirProgram* program = nullptr;
    ProgramLayouts* layouts = nullptr;
    const LoweringNames* names = nullptr;
    std::map<SymbolId, const HirGlobal*> globals;  // the program's global records by symbol
    // The program's deferred blocks by DeferId, for the RunDeferred statements that run them.
    std::vector<const HirStatement::Defer*> deferred;
};

// The argument lists of a call: one register per argument, and the layout of each aggregate one
// (whose register then holds its address).
struct CallArguments {
    std::vector<VirtualRegister> arguments;
    std::vector<std::optional<NativeAggregateLayout>> aggregates;
};

// A local or by-value parameter of closure type and what it has to release (see
// note_closure_moved for the rule). `held` (Bool) is true while the holder's own closure is still
// its to release: set when it is given a closure (a parameter on entry), cleared where the value
// is moved out. `retired` (Pointer) is the environment of a closure it moved to something that
// has no release of its own (a field, an element), or null: that is released when the holder
// itself ends, not at a `drop` of the closure it holds then.
struct ClosureHolder {
    LocalId local;
    bool parameter = false;
    VirtualRegister held;
    VirtualRegister retired;
};

// A point in the code being built: an instruction index in a block, and the order in which it
// was noted (a split of the block moves the positions noted after the one it splits at).
struct CodePosition {
    std::uint32_t block = 0;
    std::size_t index = 0;
    std::uint64_t noted = 0;
};

// A deferred block's body as this function runs it (see deferred.cpp). `start` and `end` say
// where the code the first exit lowered in place begins and ends (no end: it never reaches its
// end). Once `shared`, the body begins block `entry`; each exit writes its number to the stack
// slot `selector` and jumps there, and block `dispatch`, where the body ends, goes on to
// `continuations[number]`.
struct DeferredCode {
    CodePosition start;
    std::optional<CodePosition> end;
    bool shared = false;
    BlockId entry;
    StackObjectId selector;
    std::uint32_t dispatch = 0;
    std::vector<BlockId> continuations;
    quarn_ast::Span span;  // the Defer statement's
};

// The local a whole read of a local names, if the expression is one.
std::optional<LocalId> whole_local_read(const HirExpr& expr);

struct FunctionLowerer {
    LoweringFunction function;
    LoweringContext* context = nullptr;

    std::vector<MachineType> register_types;
    std::vector<NativeStackObject> stack_objects;
    std::vector<NativeMirBlock> blocks;
    // (continue target, break target) of the enclosing loops, innermost last.
    std::vector<std::pair<BlockId, BlockId>> loop_targets;
    std::optional<VirtualRegister> closure_environment;
    std::optional<VirtualRegister> hidden_result;
    std::map<LocalId, VirtualRegister> local_registers;
    std::map<LocalId, VirtualRegister> parameter_registers;
    std::map<LocalId, StackObjectId> local_stack_objects;
    std::map<LocalId, CaptureAccess> captures;
    std::uint32_t current_block = 0;
    // Position of each local in function.locals.
    std::map<LocalId, std::size_t> local_positions;
    // Locals whose storage other code can reach (see escaping_locals).
    std::set<LocalId> escaping;
    // Closure environments that begin with a release word: the word is cleared on entry.
    std::vector<StackObjectId> released_environments;
    // The locals and by-value parameters of closure type (when some closure owns values with a
    // drop), each with the registers that say what it has to release (see ClosureHolder).
    std::vector<ClosureHolder> closure_holders;
    // The operand being given to a holder that releases the closure itself (a closure local, a
    // callee's parameter, the caller): a move of a whole holder there only clears its flag.
    const HirExpr* handed_to_holder = nullptr;
    // The deferred blocks this function has run so far, by DeferId.
    std::map<std::uint32_t, DeferredCode> deferred_code;
    std::uint64_t positions_noted = 0;
    // The register a scalar returned past deferred blocks is kept in while they run, made at the
    // first such return.
    std::optional<VirtualRegister> returned;

    // ----- Frame (function.cpp) -----
    static Lowered<FunctionLowerer> make(LoweringContext& context, LoweringFunction function);
    // Appends the instruction to the current block (also to a terminated one).
    void emit(NativeMirInst inst, quarn_ast::Span span);
    // Appends an empty block ending in Unreachable; the current block does not change.
    BlockId new_block();
    // Sets the current block's terminator; a block already terminated is an E_NATIVE_MIR_CFG error.
    Lowered<void> terminate(NativeTerminator terminator);
    bool current_is_terminated() const;
    VirtualRegister new_register(MachineType type);
    // A stack object of the type's layout (address taken) and its address in a new register.
    Lowered<VirtualRegister> allocate_temporary(TypeId type, quarn_ast::Span span);
    // An I8 register holding 0: the unit value.
    VirtualRegister unit_value(quarn_ast::Span span);
    // Lowers statements until one leaves the current block terminated.
    Lowered<void> lower_block(const std::vector<HirStatement>& statements);
    // Lowers the body and assembles the function; consumes the lowerer.
    Lowered<NativeMirFunction> lower() &&;

    const HirLocal* local_record(LocalId local) const;
    const std::vector<CanonicalType>& types() const { return context->layouts->types(); }
    ProgramLayouts& layouts() const { return *context->layouts; }
    const LoweringNames& names() const { return *context->names; }
    std::uint32_t pointer_size() const { return context->layouts->data_layout().pointer_size; }

    // ----- Expressions (expression.cpp) -----
    Lowered<VirtualRegister> lower_expr(const HirExpr& expr);
    Lowered<VirtualRegister> lower_try_expr(const HirExpr& operand, quarn_hir::VariantId ok, quarn_hir::VariantId err,
                                            const std::vector<HirBlock>& cleanups, quarn_ast::Span span);
    Lowered<NativeCallee> lower_native_callee(const HirExpr& callee);
    // A direct or indirect call's callee, arguments and convention, as a Call still without
    // destination and result.
    Lowered<NativeMirInst::Call> lower_call_site(const HirExpr& expr);
    Lowered<CallArguments> lower_call_arguments(const std::vector<HirExpr>& arguments,
                                                quarn_ast::CallConvention convention);
    // Whether an aggregate argument's value is storage that a call could write (a global, memory
    // behind a pointer or view, an escaping or captured local), rather than a temporary of its own
    // or a local nothing else reaches.
    bool argument_storage_is_shared(const HirExpr& argument) const;
    // The link name of a function instance, or nothing.
    const std::string* function_link_name(SymbolId symbol, const std::vector<TypeId>& type_args) const;

    // ----- Statements (statement.cpp) -----
    Lowered<void> lower_statement(const HirStatement& statement);
    Lowered<void> lower_statement_in_place(const HirStatement& statement);
    // A `let`: the value, stored in the local (calls and structure literals built in place).
    Lowered<void> lower_let(const HirStatement::Let& let);
    // Each cleanup block's statements in order while the current block is unterminated.
    Lowered<void> lower_cleanups(const std::vector<HirBlock>& cleanups);
    // Whether lowering the cleanup blocks emits anything: drop entries may carry empty glue.
    static bool cleanup_runs_something(const HirBlock& cleanup);
    static bool cleanups_have_statements(const std::vector<HirBlock>& cleanups);
    // A copy of a value that later code cannot change: a register of its own for a scalar, a
    // temporary for an aggregate (whose register holds its address).
    Lowered<VirtualRegister> keep_value(VirtualRegister value, TypeId type, quarn_ast::Span span);
    Lowered<void> lower_match(const HirStatement::Match& match);
    // A `let` of a stack-object local initialised by a call: the callee writes into the object.
    Lowered<void> lower_aggregate_call_into(const HirStatement::Let& let);

    // ----- Deferred blocks (deferred.cpp) -----
    // A RunDeferred statement: the body in place at its first exit, a jump to the body's own
    // blocks (and a continuation after them) from the second on.
    Lowered<void> lower_run_deferred(const HirStatement::RunDeferred& run);
    // The branch from the end of each body run by several exits to their continuations; called
    // once the whole function is lowered.
    Lowered<void> finish_deferred_dispatch();
    // Lists the blocks in the order control reaches them when some body is shared (the last
    // step: block ids are no longer places in the list after it).
    void order_blocks_by_flow();
    // Writes the exit's number to the block's selector.
    void select_exit(const DeferredCode& code, std::size_t number, quarn_ast::Span span);
    // Whether the cleanup blocks run a deferred block that an earlier exit ran (so that it is
    // run by several exits).
    bool runs_deferred_again(const std::vector<HirBlock>& cleanups) const;
    VirtualRegister return_register(MachineType type);
    CodePosition note_position();
    // Moves the block's code from the position on (and its terminator) to a new block, which it
    // returns; the block is left without a terminator.
    BlockId split_block(const CodePosition& at);

    // ----- Places and addresses (place.cpp) -----
    Lowered<VirtualRegister> offset_address(VirtualRegister base, std::uint32_t offset, quarn_ast::Span span);
    VirtualRegister stack_address(StackObjectId object, quarn_ast::Span span);
    VirtualRegister symbol_address(const std::string& symbol, quarn_ast::Span span);
    Lowered<VirtualRegister> global_address(SymbolId global, quarn_ast::Span span);
    Lowered<VirtualRegister> lower_local_address(LocalId local, quarn_ast::Span span);
    Lowered<VirtualRegister> lower_local_value(LocalId local, quarn_ast::Span span);
    Lowered<void> assign_local(LocalId local, VirtualRegister value, quarn_ast::Span span);
    Lowered<VirtualRegister> lower_place_address(const HirPlace& place);
    Lowered<VirtualRegister> lower_checked_index(VirtualRegister descriptor, VirtualRegister index, std::uint32_t stride,
                                                 quarn_ast::Span span);
    Lowered<VirtualRegister> lower_indexed_address(VirtualRegister base, VirtualRegister index, std::uint32_t stride,
                                                   quarn_ast::Span span);
    // An array index as a pointer-width offset: narrowed after a check when it is wider.
    Lowered<VirtualRegister> lower_array_index(VirtualRegister index, bool signed_index, quarn_ast::Span span);
    // Whether the register is a 64-bit value on a target with narrower pointers.
    bool wider_than_pointer(VirtualRegister index) const;
    // The low pointer-width bits of a 64-bit register.
    VirtualRegister truncate_to_pointer(VirtualRegister index, quarn_ast::Span span);
    // Ends the current block in a branch on `condition` to a new block, where lowering goes on,
    // or to a new block that traps.
    Lowered<void> trap_unless(VirtualRegister condition);
    // A signed division or remainder of the smallest 8- or 16-bit value by -1 overflows: it traps,
    // as the same division at 32 and 64 bits does in the processor. The narrow forms are divided
    // at 32 bits, where the quotient fits, so the check is made here.
    Lowered<void> trap_on_narrow_division_overflow(VirtualRegister left, VirtualRegister right, MachineType type,
                                                   quarn_ast::Span span);

    // ----- Aggregates (aggregate.cpp) -----
    Lowered<VirtualRegister> lower_aggregate_expr(const HirExpr& expr);
    // A closure owns the values it captured by move; they are dropped once, by the function its
    // environment's release word names, when the closure ends (its holder's scope ends, it is
    // replaced or dropped); a closure it captured by move is released by that function too.
    // `closure` is the address of a closure value; one without an environment, or whose release
    // already ran, drops nothing.
    Lowered<void> release_closure(VirtualRegister closure, quarn_ast::Span span);
    Lowered<void> release_environment(VirtualRegister environment, quarn_ast::Span span);
    // Whether values of the type are closures that may own values with a drop.
    bool holds_closure(TypeId type) const;
    // A closure passed by value is moved into the callee's parameter, which ends when the callee
    // leaves: each exit releases the closures the parameters still hold, after the exit's own
    // cleanups (the parameters are older than every local). A parameter whose value was moved on
    // (returned, given to a local or to another call) leaves the release to its new holder.
    // Copies of a closure share one environment and its release word is cleared by the first
    // release, so the caller's own release of the local it passed finds nothing left to drop.
    Lowered<void> release_closure_parameters(quarn_ast::Span span);
    // The holder of closure type a local is, or nothing.
    std::optional<ClosureHolder> closure_holder(LocalId local) const;
    // A new holder; its registers are cleared on entry (a parameter's flag is set there).
    ClosureHolder add_closure_holder(LocalId local, bool parameter);
    // The holder's own closure released when `held` says it still has it (and `held` cleared);
    // with `ending` (the holder itself ends), the closure it retired first.
    Lowered<void> release_held_closure(const ClosureHolder& holder, bool ending, quarn_ast::Span span);
    // The holder has been given a closure: it is its own to release.
    void note_closure_held(const ClosureHolder& holder, quarn_ast::Span span);
    // A read of a whole closure holder that moves its value out (see the rule there).
    Lowered<void> note_closure_moved(const HirExpr& expr);
    // A move of the whole holder's closure to something that has no release of its own (a field,
    // an element).
    Lowered<void> retire_closure(const ClosureHolder& holder, quarn_ast::Span span);
    // The release of the closure the holder retired, if any (`retired` is null after).
    Lowered<void> release_retired_closure(const ClosureHolder& holder, quarn_ast::Span span);
    // Whether an exit with these cleanups runs code before it leaves (its own cleanups, or the
    // release of a closure parameter).
    bool exit_runs_code(const std::vector<HirBlock>& cleanups) const;
    Lowered<void> lower_struct_initializer(LocalId local, const HirExpr& value, quarn_ast::Span span);
    // A temporary of the type cleared with AggregateZero.
    Lowered<VirtualRegister> zeroed_temporary(TypeId type, NativeAggregateLayout layout, quarn_ast::Span span);
    Lowered<VirtualRegister> lower_array_literal(const HirExpr& expr, NativeAggregateLayout layout);
    // The fields of a structure literal, or the tag and payloads of a variant literal, written at
    // `destination` (already zeroed); zero-sized values are lowered but not written.
    Lowered<void> write_struct_fields(const HirExpr& expr, VirtualRegister destination, bool offsets_at_field_spans);
    Lowered<void> write_variant(const HirExpr& expr, VirtualRegister destination);
    // The destination when the literal was built there; nothing when its kind is not built in place.
    Lowered<std::optional<VirtualRegister>> lower_direct_aggregate_expr_into(const HirExpr& expr,
                                                                             VirtualRegister destination);
    // A value read from `address` by its type: the unit value for a zero-sized type, the address
    // itself for an aggregate, a Load of the machine type otherwise.
    Lowered<VirtualRegister> value_at(VirtualRegister address, TypeId type, quarn_ast::Span span);
    // Writes `value` of `type` at `address`: nothing when zero-sized, AggregateCopy for an
    // aggregate, a Store of the machine type otherwise.
    Lowered<void> write_value(VirtualRegister address, VirtualRegister value, TypeId type, quarn_ast::Span span);
};

}  // namespace quarn_native::native_mir_lower

#define QUARN_LOWER_CONCAT_INNER(a, b) a##b
#define QUARN_LOWER_CONCAT(a, b) QUARN_LOWER_CONCAT_INNER(a, b)

// Declares `var` as the value inside the Lowered result of `expr`, or returns its error.
#define QUARN_LOWER_TRY(var, expr)                                                     \
    auto QUARN_LOWER_CONCAT(var, _lowered_) = (expr);                                  \
    if (!QUARN_LOWER_CONCAT(var, _lowered_)) {                                         \
        return std::unexpected(std::move(QUARN_LOWER_CONCAT(var, _lowered_).error())); \
    }                                                                                  \
    auto& var = *QUARN_LOWER_CONCAT(var, _lowered_)

// Evaluates the Lowered result of `expr` for its success only; returns its error.
#define QUARN_LOWER_CHECK(expr)                                        \
    do {                                                               \
        if (auto quarn_checked_ = (expr); !quarn_checked_) {           \
            return std::unexpected(std::move(quarn_checked_.error())); \
        }                                                              \
    } while (false)
