// The bytecode compiler: turns a borrowed concrete project into an owned bytecode program, or
// fails with exactly one diagnostic whose code begins "E_VM_HIR_".
//
//   project ─▶ instance map ─▶ function bodies ─▶ entry body (global initialisers, then the
//   top-level statements) ─▶ global stores ─▶ closures in id order ─▶ CanonicalBytecodeProject
//
// Each body is compiled by one BodyBuilder: statements and expressions append instructions,
// jumps that go forward name a label and are patched once the main code and the deferred error
// paths of `?` have been emitted; at level 1 a single constant-folding pass then rewrites the
// finished list and renumbers its jumps. Closure bodies are compiled, once per closure id, in
// the middle of the body that holds the closure expression.
//
// The compiler runs on the calling thread, keeps no state between calls and reads no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "quarn_bytecode/program.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_interp/value_copies.hpp"

namespace quarn_compiler::canonical {

using quarn_bytecode::LocalKind;
using quarn_bytecode::canonical::CanonicalBytecodeBody;
using quarn_bytecode::canonical::CanonicalBytecodeClosure;
using quarn_bytecode::canonical::CanonicalBytecodeProject;
using quarn_bytecode::canonical::CanonicalInstruction;
using quarn_bytecode::canonical::CanonicalOpcode;
using quarn_bytecode::canonical::CanonicalOperandType;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_bytecode::canonical::CanonicalProjection;
using quarn_hir::Diagnostic;
using quarn_hir::executable::ConcreteHirProject;
using quarn_hir::executable::FunctionInstanceId;
using quarn_hir::executable::FunctionInstanceKey;
using quarn_hir::executable::HirBlock;
using quarn_hir::executable::HirExpr;
using quarn_hir::executable::HirLocal;
using quarn_hir::executable::HirPlace;
using quarn_hir::executable::HirStatement;
using quarn_hir::executable::LocalId;

// Success, or the one failure that ends the compilation.
using Lowered = std::expected<void, Diagnostic>;

// The three failure codes.
inline constexpr const char* kUnresolvedInstance = "E_VM_HIR_UNRESOLVED_INSTANCE";
inline constexpr const char* kUnsupported = "E_VM_HIR_UNSUPPORTED";
inline constexpr const char* kInternal = "E_VM_HIR_INTERNAL";

// ---------------------------------------------------------------------------------------------
// The front door

// Compiles at level 1 (constant folding on).
std::expected<CanonicalBytecodeProject, Diagnostic> lower_concrete_project_to_bytecode(
    const ConcreteHirProject& project);

// Compiles at `level`: any nonzero level folds constants, level 0 does not.
std::expected<CanonicalBytecodeProject, Diagnostic> lower_concrete_project_to_bytecode_at_level(
    const ConcreteHirProject& project, std::uint8_t level);

// ---------------------------------------------------------------------------------------------
// Per-compilation state

// What every body of one compilation shares: the checked program (types and data layout), the
// function instances by key, the closures compiled so far, and the level.
class LoweringContext {
public:
    LoweringContext(const quarn_hir::HirProgram& program,
                    const std::vector<quarn_hir::executable::ConcreteHirFunction>& functions,
                    std::uint8_t level);

    // The type word of BINARY and UNARY for a value of type `type`; a type outside the type
    // table fails (at `span`).
    std::expected<CanonicalOperandType, Diagnostic> operand_type(quarn_hir::TypeId type,
                                                                 quarn_ast::Span span) const;

    // Whether a value of type `type` is written as an unsigned number by `print` and interpolated
    // strings (u64, and usize where it is 64 bits wide).
    bool prints_unsigned(quarn_hir::TypeId type) const;

    // Whether an index of type `type` counts from the end of a list when negative: one of a
    // signed integer type, or of a type that is no integer (a pointer's address).
    bool index_is_signed(quarn_hir::TypeId type) const;
    // An operand of an integer operator as the machine computes it: the operator reduces its
    // operands to its type itself (the typed arithmetic cuts them to the type's width, the plain
    // `int` keeps them), exactly as a conversion to that type would, so an integer operand
    // converted to the operator's type (`operation`) is taken before its conversion.
    const quarn_hir::executable::HirExpr& unconverted_operand(const quarn_hir::executable::HirExpr& operand,
                                                              quarn_hir::TypeId operation) const;

    // The instance of `symbol` with `type_args`; a missing one fails with
    // E_VM_HIR_UNRESOLVED_INSTANCE at `span`.
    std::expected<FunctionInstanceId, Diagnostic> instance(
        quarn_hir::SymbolId symbol, const std::vector<quarn_hir::TypeId>& type_args,
        quarn_ast::Span span) const;

    // Compiles one body: `locals` size the slots, `statements` are lowered in order, then
    // CONST_UNIT and `final_opcode` (RETURN or HALT), the deferred error paths, the patches and,
    // at a nonzero level, the folding pass.
    std::expected<CanonicalBytecodeBody, Diagnostic> lower_body(
        const std::vector<HirStatement>& statements, const std::vector<HirLocal>& locals,
        const CanonicalOpcode& final_opcode);

    // For each parameter of `instance`, whether its body may change it in place
    // (quarn_interp::parameters_changed_in_place), worked out once per instance.
    const std::vector<bool>& parameters_changed(FunctionInstanceId instance);

    const quarn_hir::HirProgram& program;
    const std::vector<quarn_hir::executable::ConcreteHirFunction>& functions;
    std::map<FunctionInstanceId, std::vector<bool>> changed_parameters;
    // The locals of the function (or the entry) being compiled, closures inside it included,
    // that a call made from it can reach: an argument read from one is always copied.
    quarn_interp::OpenLocalSet open_locals;
    std::map<FunctionInstanceKey, FunctionInstanceId> instances;
    // The compiled closures by their position in the project's table. A closure literal has one
    // body per function instance it lies in (a generic function's instances each read their own
    // types): its first instance takes the position of its ClosureId, every other one a position
    // after the highest ClosureId of the program.
    std::map<std::uint32_t, CanonicalBytecodeClosure> closures;
    // The position of each (instance, ClosureId) compiled so far; the instance is the function
    // instance's id plus 1, or 0 for the entry and the global initialisers.
    std::map<std::pair<std::uint32_t, quarn_hir::ClosureId>, std::uint32_t> closure_positions;
    std::uint32_t current_instance = 0;
    std::uint32_t next_extra_position = 0;
    // The drop codes of the closures that own values with a drop, by the closure's position.
    std::map<std::uint32_t, CanonicalBytecodeBody> closure_drops;
    // The program's deferred blocks by DeferId, and how many RunDeferred statements name each: a
    // block run from one place is compiled there, a block run from several is compiled once per
    // body and reached from each (SharedDeferred).
    std::vector<const HirStatement::Defer*> deferred;
    std::vector<std::uint32_t> deferred_runs;
    std::uint8_t level = 1;
};

// ---------------------------------------------------------------------------------------------
// Per-body state

// A position in a body's label list.
struct Label {
    std::uint32_t index = 0;
    friend bool operator==(const Label&, const Label&) = default;
};

enum class PatchKind : std::uint8_t { Jump, JumpIfFalse, ResultUnwrap, IterBegin, IterNext, MatchTarget };

// A jump (or match arm, `arm`) at `instruction` whose target is `label`'s position.
struct Patch {
    PatchKind kind = PatchKind::Jump;
    std::uint32_t arm = 0;  // MatchTarget only
    std::uint64_t instruction = 0;
    Label label;
    friend bool operator==(const Patch&, const Patch&) = default;
};

// State that leaving a loop or an arm early must end: a `for` loop's iterator (ITER_END with the
// loop variable) or a match arm (MATCH_RESTORE).
struct UnwindAction {
    enum class Kind : std::uint8_t { IterEnd, MatchRestore };
    Kind kind = Kind::MatchRestore;
    LocalId local;  // IterEnd only
    static UnwindAction iter_end(LocalId local) { return {Kind::IterEnd, local}; }
    static UnwindAction match_restore() { return {Kind::MatchRestore, LocalId{}}; }
    friend bool operator==(const UnwindAction&, const UnwindAction&) = default;
};

// Where `break` and `continue` of the innermost loop go, with the unwind-stack heights they
// unwind to.
struct LoopRecord {
    Label continue_label;
    Label break_label;
    std::size_t break_depth = 0;
    std::size_t continue_depth = 0;
};

// The error path of one `?`, emitted after the body's main code: at `label` the cleanups run,
// then the saved unwind actions from the top down, then RETURN, all at `line`:`column`. The
// cleanups are the `?` expression's own, borrowed: the statements being compiled outlive the
// body builder.
struct DeferredError {
    const std::vector<HirBlock>* cleanups = nullptr;
    std::vector<UnwindAction> unwind;
    Label label;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};

// A deferred block that several exits of one body run, compiled once after the main code: an
// exit stores its number in the block's selector (a hidden slot after every local of the body)
// and jumps to `entry`; after the block's statements a dispatch on the selector jumps back to
// `continuations[number]`, the instruction after that exit. The statements leave the operand
// stack as they found it, so a `return` keeps its value there while the block runs. A block
// never runs itself, so one selector per DeferId serves every copy of it.
struct SharedDeferred {
    std::uint32_t id = 0;        // the DeferId
    std::uint32_t selector = 0;  // the number of the body's hidden slot
    Label entry;
    std::vector<Label> continuations;
    quarn_ast::Span span;  // the Defer statement's: the dispatch stands there
};

// Builds one body. The lowering entry points return nothing on success and the first failure
// otherwise; instructions emitted before a failure are dropped with the builder.
class BodyBuilder {
public:
    // Slots for every local in `locals` (1 + the largest LocalId), all Plain.
    BodyBuilder(LoweringContext& context, const std::vector<HirLocal>& locals);

    // Whether `expr`, a read of a place, copies a struct, enum or array apart.
    bool copies_apart(const HirExpr& expr) const;
    // Lowers `expr`; a read of a local, a global or a place gives the value still sharing its
    // cells (for a use that neither keeps nor changes it).
    Lowered lower_shared(const HirExpr& expr);
    // Lowers a borrow of the place that `expr` (a local, a global or a Read) reads.
    Lowered lower_place_borrow(const HirExpr& expr, bool is_mutable);
    // Appends one instruction; returns its index.
    std::uint64_t emit(CanonicalOpcode opcode, std::uint64_t line, std::uint64_t column);
    // Appends an instruction whose target (or arm `arm`'s target) is `label`, with the
    // placeholder in it and a patch recorded.
    std::uint64_t emit_to(PatchKind kind, Label label, CanonicalOpcode opcode, std::uint64_t line,
                          std::uint64_t column);
    // A new, unbound label.
    Label label();
    // Binds `label` to the next instruction's index. Binding a label twice is a broken
    // invariant (std::logic_error).
    void mark(Label label);
    // Records a patch by hand (emit_to records its own).
    void add_patch(Patch patch) { patches_.push_back(patch); }

    Lowered lower_expr(const HirExpr& expr);
    Lowered lower_many(const std::vector<HirExpr>& exprs);
    // Lowers what the place needs on the stack (a base expression, index values) and sets
    // `base` and `projections` to the operands of RESOLVE_PLACE.
    Lowered lower_place_operands(const HirPlace& place, CanonicalPlaceBase& base,
                                 std::vector<CanonicalProjection>& projections);
    Lowered lower_statement(const HirStatement& statement);
    Lowered lower_block(const std::vector<HirStatement>& statements);
    // Emits, at `line`:`column`, the unwind actions above height `depth` from the top down; the
    // stack is left as it is. A depth above the stack's height is a broken invariant.
    void emit_unwind(std::size_t depth, std::uint64_t line, std::uint64_t column);

    // Grows the slots so that `local` has one; marks a slot Shared.
    void grow_slots(LocalId local);
    void mark_shared(LocalId local);

    // Steps 3 to 6 of a body: CONST_UNIT and `final_opcode` at 1:1, the deferred error paths in
    // queue order, the patches in recorded order, and the folding pass at a nonzero level.
    // `index_map`, when given, receives the fold's map from old to new instruction indexes (the
    // identity when nothing is folded).
    std::expected<CanonicalBytecodeBody, Diagnostic> finish(
        const CanonicalOpcode& final_opcode, std::vector<std::uint64_t>* index_map = nullptr);

    const std::vector<CanonicalInstruction>& instructions() const { return instructions_; }
    const std::vector<UnwindAction>& unwind_stack() const { return unwind_; }
    const std::deque<DeferredError>& deferred() const { return deferred_; }
    std::uint64_t slots() const { return local_kinds_.size(); }

private:
    Lowered lower_expr_kind(const HirExpr& expr);
    Lowered lower_call(const HirExpr& expr);
    Lowered lower_host_call(const HirExpr& expr);
    Lowered lower_format(const HirExpr& expr);
    Lowered lower_try(const HirExpr& expr);
    Lowered lower_closure(const HirExpr& expr);
    Lowered lower_resolve(const HirPlace& place, std::uint64_t line, std::uint64_t column);
    Lowered lower_if(const HirStatement::If& statement);
    Lowered lower_while(const HirStatement::While& statement);
    Lowered lower_for(const HirStatement::For& statement);
    Lowered lower_match(const HirStatement::Match& statement);
    Lowered lower_jump_out(bool is_break, const std::vector<HirBlock>& cleanups,
                           quarn_ast::Span span);
    Lowered lower_cleanups(const std::vector<HirBlock>& cleanups);
    Lowered lower_run_deferred(const HirStatement::RunDeferred& run);
    Lowered lower_shared_deferred(std::size_t index);
    void emit_selector_dispatch(const SharedDeferred& block, std::size_t low, std::size_t high);
    void emit_selector_use(CanonicalOpcode opcode, std::uint32_t selector, quarn_ast::Span span);
    Lowered place_selectors();
    Lowered resolve_patches();

    LoweringContext& context_;
    std::vector<CanonicalInstruction> instructions_;
    std::vector<std::optional<std::uint64_t>> labels_;
    std::vector<Patch> patches_;
    std::vector<LoopRecord> loops_;
    std::vector<UnwindAction> unwind_;
    std::deque<DeferredError> deferred_;
    std::vector<LocalKind> local_kinds_;
    // The shared deferred blocks in the order of their first exit; those from `next_shared_` on
    // are still to be emitted. `taking_exits_` holds, by DeferId, the block not yet emitted (a
    // later exit starts a new copy), `selectors_` each DeferId's selector number, and
    // `selector_uses_` the instructions that name a selector, whose slot is known at the end.
    std::vector<SharedDeferred> shared_;
    std::size_t next_shared_ = 0;
    std::map<std::uint32_t, std::size_t> taking_exits_;
    std::map<std::uint32_t, std::uint32_t> selectors_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> selector_uses_;
};

// ---------------------------------------------------------------------------------------------
// Level-1 constant folding

struct FoldedBody {
    std::vector<CanonicalInstruction> instructions;
    // Old index -> new index, one entry per old instruction and one for the end.
    std::vector<std::uint64_t> index_map;
};

// One pass over a finished instruction list: every CONST_I64, CONST_I64, BINARY (integer
// operand type) triple that no branch enters after its first instruction, and whose operation
// yields a result, becomes one CONST_I64 (or CONST_BOOL for a comparison) at the BINARY's
// position; every jump and match target is renumbered. Results are not folded again.
FoldedBody fold_constants(std::vector<CanonicalInstruction> instructions,
                          const quarn_hir::TargetDataLayout& layout);

// The folded value of `a op b` on `operand_type`, or none when the triple stays as it is.
struct FoldedValue {
    bool is_bool = false;
    std::int64_t value = 0;  // the integer, or 0/1 for a comparison
    friend bool operator==(const FoldedValue&, const FoldedValue&) = default;
};
std::optional<FoldedValue> fold_integer_binary(std::int64_t a, quarn_ast::BinOp op, std::int64_t b,
                                               quarn_hir::IntegerType type,
                                               const quarn_hir::TargetDataLayout& layout);

}  // namespace quarn_compiler::canonical
