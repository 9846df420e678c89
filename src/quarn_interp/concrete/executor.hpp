// The tree interpreter: Executor walks the statements and expressions of a ConcreteHirProject
// directly, one Executor per run (session.hpp creates it).
//
//   executor.cpp             construction, the instance index, expressions and host calls
//   executor_statements.cpp  statements, blocks, loops, match and cleanup blocks
//   executor_calls.cpp       function and closure calls, closure creation
//   executor_places.cpp      places (cell places and memory places), local cells, discriminants
//   decoded.hpp              integer expressions decoded once into short programs (binary
//                            operators, and calls whose body returns such an expression)
//
// Speed. The program never changes while it runs, so the executor borrows it: function bodies are
// executed where they lie in the project, never copied per call; the function instance of a call
// is found through an index built once per run (first instance in list order wins for a key);
// closure code is copied once per closure expression per run and shared by every closure made
// from it. A frame is a vector of nullable cells indexed by LocalId, and popped frames keep their
// storage for the next call, so a call allocates only the cells of its locals.
//
// Depth. At most kMaxCallDepth function and closure calls are active at once; the next one fails
// with "maximum call depth exceeded" at its own call. Closure calls count like function calls, so
// recursion through closures ends the same way instead of exhausting the native stack.
//
//   executor_memory.cpp      typed memory values, memory places, the view and memory intrinsics
//
// Runtime memory. A place that steps through a pointer or a view (a projection of a variable
// holding one, or a dereferenced expression) is a memory place: its address is computed here,
// and borrowing it gives a pointer. Values with a byte form (integers, f32/f64, booleans,
// pointers, null, and structs of these) live in the heap bytes; every other value stored at an
// address lives whole in memory_values under that address. A read without Move returns a deep
// copy of such a value, so the stored value never shares cells with what a program reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_interp/concrete/arithmetic.hpp"
#include "quarn_interp/concrete/closure.hpp"
#include "quarn_interp/concrete/decoded.hpp"
#include "quarn_interp/concrete/value.hpp"
#include "quarn_interp/memory.hpp"
#include "quarn_interp/runtime_error.hpp"

namespace quarn_interp::concrete {

using quarn_hir::executable::ConcreteHirFunction;
using quarn_hir::executable::ConcreteHirProject;
using quarn_hir::executable::HirBlock;
using quarn_hir::executable::HirExpr;
using quarn_hir::executable::HirExprKind;
using quarn_hir::executable::HirPlace;
using quarn_hir::executable::HostCapabilityId;

using ValueResult = std::expected<ConcreteValue, RuntimeError>;
using FlowResult = std::expected<Flow, RuntimeError>;

// Function and closure calls that may be active at once.
inline constexpr std::uint32_t kMaxCallDepth = 16;

// The locals of one active call: for each LocalId, its cell or none. LocalIds are dense per
// function, so the cells sit in a vector indexed by the id; an id beyond kDenseLocals (only a
// hand-made program has one) goes to a small ordered side table instead of growing the vector.
class Frame {
public:
    static constexpr std::uint32_t kDenseLocals = 1u << 16;

    // The cell of `local`, or null when the frame has none.
    ConcreteCell* find(LocalId local) const noexcept {
        if (local.value < dense_.size()) return dense_[local.value].get();
        if (local.value < kDenseLocals) return nullptr;
        return find_sparse(local);
    }
    const ConcreteCellRef* find_ref(LocalId local) const noexcept {
        if (local.value < dense_.size()) return dense_[local.value] ? &dense_[local.value] : nullptr;
        if (local.value < kDenseLocals) return nullptr;
        return find_ref_sparse(local);
    }
    // Stores `cell` under `local`, replacing the cell there.
    void set(LocalId local, ConcreteCellRef cell) {
        if (local.value < dense_.size()) [[likely]] {
            dense_[local.value] = std::move(cell);
            return;
        }
        set_growing(local, std::move(cell));
    }
    // The cell of `local`, a new empty one recorded first when the frame has none.
    ConcreteCellRef& ensure(LocalId local) {
        if (local.value < dense_.size() && dense_[local.value]) [[likely]] return dense_[local.value];
        return ensure_slow(local);
    }

    // Every cell with its LocalId, in ascending LocalId order.
    std::map<LocalId, ConcreteCellRef> to_map() const;
    static Frame from_map(const std::map<LocalId, ConcreteCellRef>& locals);

    // Drops every cell; the storage is kept for the next call.
    void clear() noexcept;
    // Empties every cell, shared ones too (the frame keeps them): for the end of a run, when no
    // other holder of a cell may still need its value.
    void empty_cells() noexcept;
    // The same, except that cells only this frame holds are emptied and moved to `spare` (while
    // it has fewer than `limit`) instead of being freed.
    void clear_keeping(std::vector<ConcreteCellRef>& spare, std::size_t limit);
    bool empty() const noexcept;

    // A frame popped after a call of a function can keep its cells for the next call of the
    // same function at the same depth: when every cell is held by this frame alone and the
    // frame has exactly the cells the call started with, the cells are emptied in place and the
    // frame remembers the function (`owner`). Such cells cannot be told from new empty ones.
    // Returns false (and keeps nothing) otherwise; the caller then clears the frame.
    bool keep_for(const void* owner);
    // The function whose emptied cells this frame keeps, or null.
    const void* kept_for() const noexcept { return kept_for_; }
    // Forgets the kept cells' owner: the cells become ordinary ones that clear releases.
    void forget_owner() noexcept { kept_for_ = nullptr; }
    // The number of cells, recorded when a call has set its frame up.
    void record_cells() noexcept;

private:
    ConcreteCell* find_sparse(LocalId local) const noexcept;
    ConcreteCellRef& ensure_slow(LocalId local);
    void set_growing(LocalId local, ConcreteCellRef cell);
    const ConcreteCellRef* find_ref_sparse(LocalId local) const noexcept;

    std::vector<ConcreteCellRef> dense_;
    std::map<std::uint32_t, ConcreteCellRef> sparse_;
    const void* kept_for_ = nullptr;
    std::size_t cells_at_start_ = 0;
};

// A place in the heap: the address and the TypeId of the value there.
struct MemoryPlace {
    std::uint64_t address = 0;
    TypeId type;
    friend bool operator==(const MemoryPlace&, const MemoryPlace&) = default;
};

// A typed value stored at a heap address.
struct MemoryValue {
    TypeId type;
    ConcreteValue value;
};

class Executor {
public:
    // An executor over `project` (borrowed: it must outlive the executor) with one empty frame for
    // the top-level block.
    Executor(const ConcreteHirProject& project, std::vector<std::string> args, memory::DeterministicMemory memory);
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    // Empties the cells the run still holds before they go. A cell can hold itself through its
    // value (a closure that borrows the variable it is stored in), which no count ever frees;
    // emptied, it is freed with everything else, so a run leaks nothing.
    ~Executor();

    // ---- Expressions.
    ValueResult execute_hir_expr(const HirExpr& expr);
    // The values of `expressions`, left to right; the first failure stops and is returned.
    std::expected<std::vector<ConcreteValue>, RuntimeError> arguments(std::span<const HirExpr> expressions);
    // A call of a standard host function: Print and EnvArgs here, every other capability through
    // the host value bridge and the host library.
    ValueResult execute_host_call(HostCapabilityId id, std::span<const HirExpr> arguments, quarn_ast::Span position);

    // ---- Statements.
    FlowResult execute_hir_stmt(const HirStatement& statement);
    // The statements in order, up to the first failure or the first flow that is not Normal.
    FlowResult execute_hir_block(std::span<const HirStatement> statements);
    // Runs the blocks in list order; a statement ending with a jump fails with "canonical cleanup
    // block attempted control flow" at 1:1.
    std::expected<void, RuntimeError> execute_cleanup_blocks(std::span<const HirBlock> blocks);
    FlowResult execute_match(const HirStatement::Match& statement);
    // A borrow of the place a match scrutinee reads (a local, a global or a Read): the cell
    // itself, or a pointer for a place in runtime memory.
    ValueResult borrow_scrutinee(const HirExpr& scrutinee);

    // ---- Calls.
    // Calls the function instance (symbol, type_args) with the argument values.
    ValueResult call(SymbolId symbol, std::span<const TypeId> type_args, std::vector<ConcreteValue> arguments,
                     quarn_ast::Span position);
    ValueResult call_closure(const Rc<ConcreteClosure>& closure, std::vector<ConcreteValue> arguments,
                             quarn_ast::Span position);
    // Runs the drops that closures which died since the last run left behind, oldest first,
    // each closure whole before the next: its own drops, then the closures it captured by move
    // (in the order of their locals), each with what it owned in turn.
    std::expected<void, RuntimeError> run_closure_drops(quarn_ast::Span position);
    // Closures made from now on leave their drops on `queue` (a session's run shares it with the
    // closures it kept).
    void adopt_closure_drops(Rc<ClosureDropQueue> queue) { closure_drops_ = std::move(queue); }
    // Ends the run's top level: its locals go, and so do the drops of the closures they held.
    std::expected<void, RuntimeError> end_top_level();
    // The instance that a call of (symbol, type_args) runs, or null.
    const ConcreteHirFunction* find_instance(SymbolId symbol, std::span<const TypeId> type_args) const;
    // The value of the call expression `expr` (a Call, or a CallIndirect whose callee is a copied
    // local holding a closure) computed on raw integers, when the callee's body is a single
    // `return` of an integer expression over its parameters, captures and literals, every
    // argument is an integer expression without effects (literals, copied locals, places and
    // operators as try_integer takes them, and such calls), and the call would be entered (the
    // depth is below its limit). No value is made, no frame opened and nothing changed. False,
    // having changed nothing, otherwise (an operand of another kind, an operation that would
    // fail, the depth at its limit): the caller then evaluates the call the general way, which
    // reports any failure where it always does.
    bool integer_call(const HirExpr& expr, ScalarOutcome& out) {
        // A site known not to fit is turned away here, before any call is made.
        std::uint32_t entry = call_sites_.find(&expr);
        if (entry == DecodedTable::kMissing) [[unlikely]] entry = call_site(expr, 0);
        if (entry >= kNotDecoded) return false;
        return run_call_site(entry, expr, out, 0);
    }

    // ---- Places.
    // The memory place of `place` when it steps through a pointer or a view, nothing otherwise (a
    // variable named without projections is always its own cell).
    std::expected<std::optional<MemoryPlace>, RuntimeError> memory_place(const HirPlace& place);
    // The cell that `place` designates.
    std::expected<ConcreteCellRef, RuntimeError> execute_hir_place(const HirPlace& place);
    // The cell of `local` in the current frame, made (empty) when missing.
    std::expected<ConcreteCellRef, RuntimeError> ensure_local_slot(LocalId local, quarn_ast::Span position);
    // ---- Runtime memory.
    // The value of type `type` at `address`: the typed entry stored there under that type (taken
    // out by Move, deep-copied otherwise), else decoded from the heap bytes.
    ValueResult read_memory_value(std::uint64_t address, TypeId type, quarn_hir::OwnershipAction action,
                                  quarn_ast::Span position);
    // Stores `value` (consumed) as type `type` at `address`: bytes for scalars and structs of
    // them, a typed entry for every other value.
    std::expected<void, RuntimeError> write_memory_value(std::uint64_t address, TypeId type, ConcreteValue value,
                                                         quarn_ast::Span position);
    // Drops every typed entry in [address, address + length), the end saturating.
    void remove_memory_values(std::uint64_t address, std::uint64_t length);
    // Moves the typed entries of a resized block; those at offsets of new_size or more are dropped.
    void relocate_memory_values(std::uint64_t old_address, std::uint64_t old_size, std::uint64_t new_address,
                                std::uint64_t new_size);
    // The call, with `values`, of a function known to hand its parameters to the byte read or
    // write `intrinsic` (byte_intrinsic_of) and return what that gives: done without entering the
    // function. None, changing nothing, whenever the call has to run for real (the arguments are
    // not plain addresses and sizes, or the heap refuses the access), so every failure keeps its
    // position.
    std::optional<ConcreteValue> memory_byte_call(quarn_hir::HirIntrinsic intrinsic,
                                                  std::span<const ConcreteValue> values);
    // RuntimeSliceFromRaw, RuntimeMutSliceFromRaw and RuntimeStringViewFromRaw; `result` decides.
    ValueResult execute_runtime_view(std::span<const HirExpr> arguments, TypeId result, quarn_ast::Span position);
    // RuntimeMemoryAlloc, Resize, Free, Read8 and Write8.
    ValueResult execute_runtime_memory(quarn_hir::HirIntrinsic intrinsic, std::span<const HirExpr> arguments,
                                       TypeId result, quarn_ast::Span position);

    // The declared discriminant of `variant` in the enum type `enum_type`.
    std::expected<std::uint32_t, RuntimeError> variant_discriminant(TypeId enum_type, VariantId variant,
                                                                    quarn_ast::Span position) const;

    // ---- Frames.
    // The current (innermost) frame, or null when none is active.
    Frame* current_frame() noexcept { return active_frames_ == 0 ? nullptr : &frames_[active_frames_ - 1]; }
    std::size_t frame_count() const noexcept { return active_frames_; }
    // Makes `frame` the new current frame.
    void push_frame(Frame frame);
    // A new empty current frame (its storage reused from an earlier call when possible).
    Frame& push_empty_frame();
    // Drops the current frame's cells (unless something else holds them) and makes its caller's
    // frame current again.
    void pop_frame() noexcept;
    // The same after a call of `function`: the frame keeps its cells for the function's next call
    // at this depth when it can (Frame::keep_for).
    void pop_function_frame(const ConcreteHirFunction* function) noexcept;
    // The same after a call of `closure`: its captured cells leave the frame, which then keeps
    // the other cells for the next call of the closure's code at this depth when it can.
    void pop_closure_frame(const ConcreteClosure& closure) noexcept;
    // Takes the current frame out and pops it.
    Frame take_frame();

    // ---- The run's state; the entry points set it up and read it back.
    const ConcreteHirProject& project() const noexcept { return project_; }
    memory::DeterministicMemory memory;
    std::string output;
    std::vector<std::string> args;
    std::map<SymbolId, ConcreteCellRef> globals;
    // The globals the entry point has not stored a first value in yet (neither a zero value nor
    // their initialiser's): reading one while its cell is empty is a read before it is set, not
    // a use after move.
    std::set<SymbolId> unset_globals;
    std::uint32_t depth = 0;
    std::map<std::uint64_t, MemoryValue> memory_values;

private:
    struct InstanceEntry {
        SymbolId symbol;
        std::uint32_t index;
    };
    // A place resolved once: its memory place, or its cell.
    struct ResolvedPlace {
        std::optional<MemoryPlace> memory;
        ConcreteCellRef cell;
    };

    // Expressions, by kind, where they need more than a few lines.
    [[gnu::noinline]] ValueResult evaluate_kind(const HirExpr& expr);
    ValueResult evaluate_length(const HirExpr& expr, ConcreteValue operand);
    ValueResult evaluate_call(const HirExpr& expr, const HirExprKind::Call& call);
    ValueResult evaluate_call_indirect(const HirExpr& expr, const HirExprKind::CallIndirect& call);
    ValueResult evaluate_intrinsic(const HirExpr& expr, const HirExprKind::Intrinsic& intrinsic);
    ValueResult evaluate_format(const HirExprKind::Format& format);
    ValueResult evaluate_read(const HirExpr& expr, const HirPlace& place);
    // A read by `expr` of the value in a place: by copy, a struct, enum or array becomes a value
    // of its own (quarn_interp/value_copies.hpp); other actions as read_slot.
    [[gnu::always_inline]] ConcreteValue copied(const HirExpr& expr, const ConcreteValue& value) const {
        using Kind = ConcreteValue::Kind;
        if (value.is(Kind::Struct) || value.is(Kind::Enum) || value.is(Kind::List)) [[unlikely]] {
            return copied_aggregate(expr, value);
        }
        return value;
    }
    ConcreteValue copied_aggregate(const HirExpr& expr, const ConcreteValue& value) const;
    ValueResult read_place_cell(const HirExpr& expr, const ConcreteCellRef& cell) const;
    // The value a copying read `expr` of a local or a place gives, still sharing its cells.
    ValueResult read_shared(const HirExpr& expr);
    ValueResult evaluate_borrow(const HirPlace& place);
    ValueResult evaluate_try(const HirExpr& expr, const HirExprKind::Try& try_expr);
    // The outcome of a call whose body ended with `outcome`: the value a `?` in the body returned
    // with, or `outcome` itself.
    ValueResult leaving_call(ValueResult outcome);
    ValueResult evaluate_drop(const HirExprKind::Drop& drop);
    ValueResult evaluate_closure(const HirExpr& expr, const HirExprKind::Closure& closure);
    ValueResult evaluate_struct_init(const HirExprKind::StructInit& init);
    ValueResult evaluate_layout(const HirExpr& expr, const HirExprKind::Layout& layout);
    // A text literal's value: its bytes are made once per literal per run and shared after that
    // (a text never changes in place while shared, so this cannot be told from a new copy).
    ConcreteValue text_literal(const HirExpr& expr);
    // A one-character text: shared per ASCII character, made anew for any other one.
    ConcreteValue character_text(std::string_view character);
    // `a == b` or `a != b` of texts where each side is a text literal or a copied local holding
    // a text: true with the answer in `truth`, computed without making a value; false when the
    // operands are of another form (the general route then decides).
    bool text_equality(const HirExprKind::Binary& binary_expr, bool& truth) const;

    // Statements that need more than a few lines.
    FlowResult execute_assign(const HirStatement::Assign& assign);
    // After a store: runs the drops of closures that the replaced value held last.
    FlowResult after_replacing(const HirPlace& place);
    FlowResult execute_while(const HirStatement::While& loop);
    FlowResult execute_for(const HirStatement::For& loop);
    // A `for` over the characters of `text`, made one at a time as the loop reaches them.
    FlowResult execute_for_text(const HirStatement::For& loop, SharedBytes text);
    // The body of `loop` once for each item `next` stores into the item's cell (false: no more
    // items), then the cell gets back what it held before the loop.
    template <typename Next>
    FlowResult run_for_body(const HirStatement::For& loop, const ConcreteCellRef& cell, Next next);
    // The value of `expr` as a number or a truth computed without making a value, when it is an
    // integer or truth literal, a copied local holding an Int or a Bool, an integer operator over
    // leaves or a decoded program, or a text equality (text_equality); false, having changed
    // nothing, otherwise or where an operation would fail (the general route then evaluates the
    // expression and reports the failure). An Int-valued `expr` gives a number, a Bool-valued one
    // a truth, exactly as the general evaluator's value.
    bool scalar_fast(const HirExpr& expr, ScalarOutcome& out);
    // The truth of a condition by scalar_fast (an Int is true when not zero, as condition_truth).
    bool condition_fast(const HirExpr& expr, bool& truth) {
        ScalarOutcome outcome;
        if (!scalar_fast(expr, outcome)) return false;
        truth = outcome.bits != 0;
        return true;
    }
    // The truth of a condition value: Int (non-zero) or Bool; anything else fails.
    std::expected<bool, RuntimeError> condition_truth(const ConcreteValue& value, quarn_ast::Span position);
    // The value of a call whose frame is set up: the body's statements run up to a `return` or
    // their end (Unit); a `break` or `continue` that leaves the body fails at `position` with the
    // message of a function or (`closure`) of a closure.
    ValueResult run_call_body(std::span<const HirStatement> body, quarn_ast::Span position, bool closure);
    // The statements of a call body (or of a branch in it) run as run_call_body runs them: `ended`
    // tells whether the call ended in them, with the value or failure returned; when they ran to
    // their end, the value is Unit.
    ValueResult run_body_statements(std::span<const HirStatement> statements, quarn_ast::Span position, bool closure,
                                    bool& ended);

    // Places: the one resolution that every caller uses, evaluating an expression base once.
    std::expected<ResolvedPlace, RuntimeError> resolve_place(const HirPlace& place);
    // memory_place, with the base's value handed back when it is an expression base that turned
    // out not to be a memory place.
    std::expected<std::optional<MemoryPlace>, RuntimeError> memory_place_keeping_base(const HirPlace& place,
                                                                                     std::optional<ConcreteValue>& base);
    // execute_hir_place, starting from an expression base whose value is already known.
    std::expected<ConcreteCellRef, RuntimeError> cell_place(const HirPlace& place, std::optional<ConcreteValue> base);
    // The current frame's cell for a local; "canonical local slot is missing" when none.
    std::expected<ConcreteCellRef, RuntimeError> local_cell(LocalId local, quarn_ast::Span position);
    std::expected<ConcreteCellRef, RuntimeError> global_cell(SymbolId symbol, quarn_ast::Span position);
    // Fails with "global `g` is used before it is set" when the global is empty and the entry has
    // not stored its first value yet (a global that was moved out stays a use after move).
    std::expected<void, RuntimeError> global_is_set(SymbolId symbol, const ConcreteCell& cell,
                                                    quarn_ast::Span position) const;
    // The same for a place that names a whole global, for the reads and borrows of a place; a
    // place with projections is checked where its base is resolved (memory_place_keeping_base).
    std::expected<void, RuntimeError> whole_global_is_set(const HirPlace& place) const;
    // The same for any place whose base is a global, reported at `position`.
    std::expected<void, RuntimeError> global_base_is_set(const HirPlace& place, quarn_ast::Span position) const;

    // Dropping a memory place removes the typed entry at exactly its address.
    std::expected<void, RuntimeError> drop_memory_value(std::uint64_t address);

    // The code of a closure expression, copied at its first evaluation in this run.
    const Rc<const ClosureCode>& closure_code(const HirExprKind::Closure& closure);

    // The integer kind of a binary operation's left operand type, or none.
    std::optional<quarn_hir::IntegerType> integer_kind(TypeId type) const {
        if (type.value < integer_kinds_.size()) [[likely]] {
            const std::uint8_t kind = integer_kinds_[type.value];
            if (kind == kNotInteger) return std::nullopt;
            return static_cast<quarn_hir::IntegerType>(kind);
        }
        return integer_kind_slow(type);
    }
    std::optional<quarn_hir::IntegerType> integer_kind_slow(TypeId type) const;
    // The text form of a value of static type `type` as `print` and interpolated strings write
    // it: a u64 (or a 64-bit usize) prints its bits as an unsigned number, everything else by
    // append_display.
    void append_typed_display(std::string& out, const ConcreteValue& value, TypeId type) const;
    // The shape of an integer type for the integer fast path, or null when `type` is not an
    // integer type of the type table.
    const IntegerShape* integer_shape_of(TypeId type) const noexcept {
        if (type.value < integer_kinds_.size() && integer_kinds_[type.value] != kNotInteger) [[likely]]
            return &integer_shapes_[type.value];
        return nullptr;
    }
    // Whether an index of static type `type` counts from the end when negative: one of a signed
    // integer type (or of no integer type, as a pointer's address used as an index).
    bool index_is_signed(TypeId type) const noexcept {
        const IntegerShape* shape = integer_shape_of(type);
        return shape == nullptr || shape->is_signed;
    }
    // The value of a leaf expression that cannot fail (an integer literal, a copy of a full local
    // cell) put into `out`, which must hold Unit; false when the expression needs the general
    // evaluator.
    [[gnu::always_inline]] bool evaluate_leaf(const HirExpr& expr, ConcreteValue& out) const {
        if (expr.tag() == HirExprKind::Tag::Int) {
            std::construct_at(&out, ConcreteValue::make_int(std::get_if<HirExprKind::Int>(&expr.kind.node)->value));
            return true;
        }
        if (expr.tag() == HirExprKind::Tag::Local && expr.ownership == quarn_hir::OwnershipAction::Copy &&
            active_frames_ != 0) {
            const ConcreteCell* cell = frames_[active_frames_ - 1].find(std::get_if<HirExprKind::Local>(&expr.kind.node)->local);
            if (cell != nullptr) {
                if (const ConcreteValue* value = cell->get()) {
                    std::construct_at(&out, copied(expr, *value));  // Unit holds nothing to destroy first
                    return true;
                }
            }
        }
        return false;
    }
    ValueResult evaluate_binary(const HirExpr& expr, const HirExprKind::Binary& binary_expr);
    // The operands evaluated as values and the operator applied by `binary` (the route of every
    // operand and operator that the integer shortcuts do not take).
    [[gnu::noinline]] ValueResult evaluate_binary_general(const HirExpr& expr, const HirExprKind::Binary& binary_expr,
                                                          const IntegerShape* shape);
    // The number of an integer literal or of a copied local holding an Int; false otherwise
    // (try_integer gives the same number for such a leaf).
    [[gnu::always_inline]] bool leaf_integer(const HirExpr& expr, std::int64_t& out) const {
        if (expr.tag() == HirExprKind::Tag::Int) {
            out = std::get_if<HirExprKind::Int>(&expr.kind.node)->value;
            return true;
        }
        if (expr.tag() == HirExprKind::Tag::Local && expr.ownership == quarn_hir::OwnershipAction::Copy &&
            active_frames_ != 0) {
            const ConcreteCell* cell = frames_[active_frames_ - 1].find(std::get_if<HirExprKind::Local>(&expr.kind.node)->local);
            const ConcreteValue* value = cell ? cell->get() : nullptr;
            if (value != nullptr && value->is(ConcreteValue::Kind::Int)) {
                out = value->int_value();
                return true;
            }
        }
        return false;
    }

    // ---- Decoded integer programs (decoded.hpp).
    // What binary_programs_ records for a binary expression: a program number, or one of these.
    static constexpr std::uint32_t kNeverInteger = 0xFFFFFFFEu;  // try_integer never accepts an operand
    static constexpr std::uint32_t kNotDecoded = 0xFFFFFFFDu;    // too deep to decode: try_integer decides
    // The entry of the binary expression `expr` (a program number, kNeverInteger or kNotDecoded),
    // decoded at its first use.
    [[gnu::always_inline]] std::uint32_t binary_program(const HirExpr& expr) {
        const std::uint32_t entry = binary_programs_.find(&expr);
        if (entry != DecodedTable::kMissing) [[likely]] return entry;
        return decode_binary(expr);
    }
    std::uint32_t decode_binary(const HirExpr& expr);
    // The program of the binary expression `binary_expr` (its lhs and rhs, then the Root step),
    // kNeverInteger or kNotDecoded. With `locals`, its locals are read as arguments and captures.
    std::uint32_t decode_root(const HirExprKind::Binary& binary_expr, const CallLocals* locals);
    // Appends the steps that compute `expr` as try_integer does; false when try_integer can never
    // accept it or it is too deep. `height` is the stack height before the steps and after them.
    bool decode_integer(const HirExpr& expr, std::size_t depth, std::size_t& height, std::size_t& max_height,
                        const CallLocals* locals);
    // Runs program `number`: true with the outcome of its root operator, false (having changed
    // nothing) where try_integer would refuse an operand or the root operator would fail. A call
    // program reads its arguments from `args` and its captures from `closure`.
    bool run_integer_program(std::uint32_t number, ScalarOutcome& out, const std::int64_t* args = nullptr,
                             const ConcreteClosure* closure = nullptr) const;
    // Appends the steps of the index operands of `place` (a local with projections) and the
    // decoded place; false when an index operand cannot be decoded.
    bool decode_place(const HirPlace& place, std::size_t depth, std::size_t& height, std::size_t& max_height,
                      std::uint32_t& number);
    // The value of a call of a body that is a single `return` of an integer expression over the
    // parameters, literals and captures, computed from the argument values (args_ from `first`
    // on) without a frame; false, having changed nothing, when the body is not of that shape or
    // an operand or operator would take the general route. `owner` names the code.
    bool pure_integer_call(const void* owner, std::span<const HirStatement> body, std::span<const HirLocal> params,
                           const ConcreteClosure* closure, std::size_t first, ConcreteValue& out);
    // The value of an expression made only of integer literals, copies of full cells holding
    // integers (locals, and places that peek_place resolves), and the arithmetic and bit operators
    // of any integer type where they do not fail on these operands; false otherwise. Such an
    // expression has no effect, so a false answer leaves nothing to undo and the caller evaluates
    // the expression the general way.
    bool try_integer(const HirExpr& expr, std::int64_t& out) const;
    // The cell that `place` designates when it can be found without any effect and without any
    // failure: a local of the current frame that holds no pointer or view, followed by fields
    // that exist, payloads of the active variant and in-range list indexes whose index
    // try_integer computes. Null otherwise; the caller then resolves the place the general way,
    // which gives the same cell or reports the failure. The pointer is valid until a cell or a
    // container changes.
    const ConcreteCellRef* peek_place(const HirPlace& place) const;

    // ---- Integer call sites (executor_calls.cpp).
    // Arguments a pure integer body may take.
    static constexpr std::size_t kMaxIntegerArgs = 8;
    // How one argument of an integer call site is computed.
    struct SiteArg {
        enum class Code : std::uint8_t {
            Const,    // `value`
            Local,    // the Int in local `index` of the current frame
            Program,  // decoded integer program `index` (its outcome must be a number)
            Expr,     // try_integer of `expr`
            Call,     // integer_call of `expr`
        };
        Code code = Code::Const;
        std::uint32_t index = 0;
        std::int64_t value = 0;
        const HirExpr* expr = nullptr;
    };
    // A call expression whose arguments are all SiteArgs. A direct call's callee is fixed when
    // the site is decoded; an indirect one's is the closure in local `callee`, and `code` and
    // `program` remember the closure code met last (and its call program).
    struct CallSite {
        const void* code = nullptr;
        std::uint32_t program = kNeverInteger;
        std::uint32_t first = 0;  // the arguments: site_args_[first, first + count)
        std::uint32_t count = 0;
        bool indirect = false;
        // `program` is the callee's body with the arguments decoded into it (fused_call_program):
        // it runs in the caller's frame and needs no argument numbers.
        bool fused = false;
        LocalId callee;
    };
    // The program of one call whose arguments `args` are decoded where the body reads their
    // parameters, or kNeverInteger. Only a body that reads every parameter qualifies, so that
    // every argument is still computed (and may decline) as the general call computes it.
    std::uint32_t fused_call_program(std::span<const HirStatement> body, std::span<const HirLocal> params,
                                     const ConcreteClosure* closure, std::span<const HirExpr> args);
    // The entry of the call expression `expr` in sites_, or kNeverInteger; decoded at its first
    // use. `nesting` bounds the calls decoded inside arguments.
    std::uint32_t call_site(const HirExpr& expr, std::size_t nesting);
    std::uint32_t decode_call_site(const HirExpr& expr, std::size_t nesting);
    bool call_shape(const HirExpr& expr, std::size_t nesting) const;
    // integer_call below the nesting bound.
    bool integer_call_at(const HirExpr& expr, ScalarOutcome& out, std::size_t nesting);
    // integer_call of the site `entry` (a number in sites_), made for `expr`.
    bool run_call_site(std::uint32_t entry, const HirExpr& expr, ScalarOutcome& out, std::size_t nesting);
    // The call program of the code `owner` (a function, or a closure's code with `closure` one
    // closure of it), decoded at its first use: a program number, or kNeverInteger.
    std::uint32_t call_program(const void* owner, std::span<const HirStatement> body, std::span<const HirLocal> params,
                               const ConcreteClosure* closure);

    // What a call of one function instance needs that its body decides once, found at its first
    // call: whether it only hands its parameters to a byte intrinsic, its call program, and the
    // value of a body that is a single `return`.
    struct FunctionPlan {
        bool ready = false;
        std::optional<quarn_hir::HirIntrinsic> byte_intrinsic;
        std::uint32_t program = kNeverInteger;
        const HirExpr* sole = nullptr;
        // A body that starts with `if <condition>: return <value>` (no else, no cleanup code),
        // both integer expressions of the parameters alone: the condition's program, and the
        // value's program or the parameter the value copies (kNoGuardParam: none). `rest_sole`
        // is the value of the statements after the `if` when they are a single `return`.
        std::uint32_t guard = kNeverInteger;
        std::uint32_t guard_value = kNeverInteger;
        std::uint32_t guard_param = kNoGuardParam;
        const HirExpr* rest_sole = nullptr;
        // A condition that compares parameter `guard_arg` with the constant `guard_bound` by one
        // of the comparisons of `int` (IntLt .. IntNotEq), decided without running its program;
        // Const: the program decides.
        IntOp::Code guard_compare = IntOp::Code::Const;
        std::uint32_t guard_arg = 0;
        std::int64_t guard_bound = 0;
        // Bit i: parameter i (of the first 64) is never changed in place by the body, so a local
        // passed for it shares its cells for the call instead of being copied apart.
        std::uint64_t shared_params = 0;
    };
    static constexpr std::uint32_t kNoGuardParam = 0xFFFFFFFFu;
    // The guard of `plan` run on the Int arguments at args_[first..]: false when it cannot decide
    // (an argument that is not an Int, an operation the program refuses); otherwise `taken`
    // tells whether the condition holds, and then `out` is the call's value.
    // The arguments from `first` on as integers into `numbers` (room for kMaxIntegerArgs); false
    // when one is not an Int.
    bool integer_arguments(std::size_t first, std::int64_t* numbers) const;
    bool run_guard(const FunctionPlan& plan, std::size_t first, bool& taken, ConcreteValue& out);
    [[gnu::always_inline]] const FunctionPlan& function_plan(const ConcreteHirFunction* function) {
        const auto index = static_cast<std::size_t>(function - project_.program.functions.data());
        if (index < function_plans_.size() && function_plans_[index].ready) [[likely]] return function_plans_[index];
        return make_function_plan(function, index);
    }
    const FunctionPlan& make_function_plan(const ConcreteHirFunction* function, std::size_t index);
    // Fills the guard of `plan` when the body of `function` starts with one.
    void decode_guard(const ConcreteHirFunction& function, FunctionPlan& plan);
    // pure_integer_call with the call program `entry` known already.
    bool run_pure_program(std::uint32_t entry, const ConcreteClosure* closure, std::size_t first, ConcreteValue& out);

    // Calls whose argument values lie on args_ from `first` on; the values are consumed (the
    // stack is cut back to `first` on every path).
    ValueResult call_from_stack(SymbolId symbol, std::span<const TypeId> type_args, std::size_t first,
                                quarn_ast::Span position);
    // The same for the instance `function` found already (null: none was found).
    ValueResult call_instance_from_stack(const ConcreteHirFunction* function, std::size_t first,
                                         quarn_ast::Span position);
    // The instance that the direct call `expr` runs (find_instance, looked up once per call
    // expression), or null.
    const ConcreteHirFunction* call_target(const HirExpr& expr, const HirExprKind::Call& call);
    // `closure` must stay alive until the call returns (the caller holds it where the body
    // cannot drop it).
    ValueResult call_closure_from_stack(const Rc<ConcreteClosure>& closure, std::size_t first, quarn_ast::Span position);
    // The calls proper, inside the two above, which then run the drops of the closures that
    // died with the call's frame.
    ValueResult call_closure_framed(const Rc<ConcreteClosure>& closure, std::size_t first, quarn_ast::Span position);
    ValueResult call_instance_framed(const ConcreteHirFunction* function, std::size_t first, quarn_ast::Span position);
    // Evaluates `expressions` in order onto args_; the first failure cuts the stack back and is
    // returned.
    // Evaluates the arguments onto args_; bit i of `shared` lets argument i, a copied local,
    // keep sharing its cells (FunctionPlan::shared_params and shareable_arguments).
    std::expected<void, RuntimeError> push_arguments(std::span<const HirExpr> expressions, std::uint64_t shared = 0);
    // The arguments of the direct call `expr` that may share their cells with a parameter the
    // callee never changes in place: a bit per argument (of the first 64) read by copy from a
    // local that nothing but its frame can reach during the call (quarn_interp::OpenLocalSet).
    // Zero for a call outside this executor's program. The calls of the whole program are
    // looked at once, at the first question.
    std::uint64_t shareable_arguments(const HirExpr& expr);
    void find_shareable_arguments();
    // An empty cell that nothing else holds: a spare one when there is one.
    ConcreteCellRef fresh_cell() {
        if (spare_cells_.empty()) return make_empty_cell<ConcreteValue>();
        ConcreteCellRef cell = std::move(spare_cells_.back());
        spare_cells_.pop_back();
        return cell;
    }

    static constexpr std::uint8_t kNotInteger = 0xFF;

    const ConcreteHirProject& project_;
    const quarn_hir::HirProgram& program_;
    // The Defer statement of each deferred block, by DeferId (the RunDeferred statements run its
    // body).
    std::vector<const HirStatement::Defer*> deferred_;
    // The table RunDeferred statements are looked up in: the program's, or while a closure's code
    // runs, that code's own (a closure kept from an earlier analysis keeps that analysis's
    // numbers), made at its first call and held with the code.
    const std::vector<const HirStatement::Defer*>* active_deferred_ = &deferred_;
    std::map<const ClosureCode*, std::pair<Rc<const ClosureCode>, std::vector<const HirStatement::Defer*>>>
        closure_deferred_;
    const std::vector<const HirStatement::Defer*>& deferred_of(const Rc<const ClosureCode>& code);
    // Per TypeId, whether a `move` capture of that type copies (1) or takes (0) the value;
    // kCaptureUnknown until asked.
    static constexpr std::int8_t kCaptureUnknown = -1;
    std::vector<std::int8_t> capture_copies_;
    bool move_capture_copies(TypeId type);
    // For each TypeId of the type table, its IntegerType, or kNotInteger.
    std::vector<std::uint8_t> integer_kinds_;
    // For each TypeId of the type table, its IntegerShape (meaningful for integer types only).
    std::vector<IntegerShape> integer_shapes_;
    std::vector<Frame> frames_;
    std::size_t active_frames_ = 0;
    // Function instances sorted by symbol, ties in function-list order.
    std::vector<InstanceEntry> instances_;
    std::unordered_map<const HirExprKind::Closure*, Rc<const ClosureCode>> closure_codes_;
    // The drops of dead closures that owned values with a drop, waiting to run.
    Rc<ClosureDropQueue> closure_drops_ = Rc<ClosureDropQueue>::make();
    bool running_closure_drops_ = false;
    // The argument values of the calls being prepared, innermost last.
    std::vector<ConcreteValue> args_;
    // The value a `?` returns with while its function unwinds: the `?` fails with
    // returning_error(), which every enclosing expression and statement hands on as it hands on
    // any failure, and the call that the `?` ends gives this value instead (see leaving_call).
    std::optional<ConcreteValue> returning_;
    // Empty cells of returned calls that nothing else held, kept for the locals of later calls: a
    // cell that only its frame held cannot be told from a new one.
    std::vector<ConcreteCellRef> spare_cells_;
    static constexpr std::size_t kSpareCells = 256;
    // Decoded integer programs of binary expressions, by expression address.
    DecodedTable binary_programs_;
    // The same for the sole returned value of function and closure bodies, by function or
    // closure code address.
    DecodedTable call_programs_;
    // The closure codes call_programs_ has an entry for, held so that their addresses stay theirs
    // for the executor's life (a code made by an earlier run lives only as long as its closures).
    std::vector<Rc<const ClosureCode>> decoded_codes_;
    // Integer call sites, by call expression address.
    DecodedTable call_sites_;
    // The instance of each direct call expression: its index in the function list, or kNoInstance.
    static constexpr std::uint32_t kNoInstance = 0xFFFFFFFEu;
    DecodedTable call_targets_;
    std::vector<CallSite> sites_;
    std::vector<SiteArg> site_args_;
    std::vector<IntProgram> int_programs_;
    std::vector<IntOp> int_ops_;
    std::vector<DecodedPlace> decoded_places_;
    std::vector<PlaceStep> place_steps_;
    // By index in the function list.
    std::vector<FunctionPlan> function_plans_;
    // shareable_arguments: by call expression address, an index into shareable_masks_.
    bool shareable_found_ = false;
    DecodedTable shareable_sites_;
    std::vector<std::uint64_t> shareable_masks_;
    // The shared bytes of each text literal met, by expression address.
    DecodedTable text_literals_;
    std::vector<SharedBytes> literal_texts_;
    // The shared one-character texts of the ASCII characters, made at their first use.
    std::array<SharedBytes, 128> ascii_texts_;
};

}  // namespace quarn_interp::concrete
