// The executable builder: the second walk over an analysed program. It lowers the merged syntax
// tree into the executable form (numbered locals, places, explicit cleanup blocks) and infers
// nothing itself: every expression's type, value category, ownership action and origins are the
// analyser's fact recorded for that very node.
//
// Facts. The analyser records one HirExpression per checked node with the node's position, its
// syntax variant and its depth in the chain of callees that share its position (in `f(1)(2)(3)` the
// outer Invoke has depth 0, the inner one 1 and the Call of `f` 2, all at the column of `f`). The
// builder looks a node up by all four numbers, so nodes that share a position keep their own
// facts; of several facts with one key the one recorded last answers `fact`, the first one
// answers `call_convention`. The index is built once per walk over integer keys.
//
// Walk order: type-table completion (the owned types that fields of instantiated structs and
// enums name, and the mutable borrows drop functions need), the global initialisers, the
// functions in declaration order, then the top-level entry block. The first failure ends the
// walk and is its one diagnostic.
//
// Cleanups. The builder keeps a stack of active cleanups: pending drops of owned locals and
// deferred blocks. Every exit copies the entries it must run, most recent first: a `return` or
// `?` those of its function (or, inside a closure body, only those pushed inside that closure),
// a `break` or `continue` those of its innermost block, a block end those it pushed itself. A
// deferred block's entry is one RunDeferred statement naming the block (with the drops of what
// it captured by move): its body is lowered once, into its Defer statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/drop_glue.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"

namespace quarn_hir::executable {

template <class T>
using BuildResult = std::expected<T, Diagnostic>;

// Whether a program checked for `profile` runs on the engines rather than as native code.
inline bool is_hosted(Profile profile) { return profile == Profile::Hosted || profile == Profile::Vm; }

// One entry of the cleanup stack: what runs when the entry is unwound, and the local whose drop
// it is (absent for a deferred block).
struct ActiveCleanup {
    std::vector<HirStatement> statements;
    std::optional<LocalId> owner;
    // When the entry was pushed, counted over the walk: a block owns the entries pushed while it
    // was being lowered (those at or above its own start), wherever moves have left them.
    std::uint64_t serial = 0;
    friend bool operator==(const ActiveCleanup&, const ActiveCleanup&) = default;
};

// ---------------------------------------------------------------------------------------------
// The fact index

// What identifies one checked node: its position, its syntax variant and its depth in a chain of
// callees at one position.
struct FactKey {
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    std::uint8_t kind = 0;
    std::uint32_t depth = 0;
    friend bool operator==(const FactKey&, const FactKey&) = default;
    friend auto operator<=>(const FactKey&, const FactKey&) = default;
};

// The key of a syntax node at a callee depth.
FactKey fact_key(const quarn_ast::Expr& expr, std::uint32_t depth = 0);

// A sorted index over the facts of a checked program; it borrows the fact list.
class FactIndex {
public:
    FactIndex() = default;
    explicit FactIndex(const std::vector<HirExpression>& facts);

    // The fact recorded last / first under the key, if any.
    const HirExpression* latest(const FactKey& key) const;
    const HirExpression* earliest(const FactKey& key) const;
    // The columns of every fact on the line, ascending, each once.
    std::vector<std::uint64_t> columns_on_line(std::uint64_t line) const;

private:
    struct Entry {
        FactKey key;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
    };
    const Entry* find(const FactKey& key) const;

    const std::vector<HirExpression>* facts_ = nullptr;
    std::vector<Entry> entries_;  // sorted by key, one per key
};

// ---------------------------------------------------------------------------------------------
// Helpers the lowering shares

// A diagnostic at (line, column).
Diagnostic builder_error(std::string_view message, std::string_view code, quarn_ast::Span span);

// The calling convention of a callee from its own (first recorded) fact.
BuildResult<quarn_ast::CallConvention> call_convention(const HirProgram& program, const FactIndex& facts,
                                                       const quarn_ast::Expr& callee, std::uint32_t depth);

// The Ok and Err variants of a Result type.
struct ResultVariants {
    VariantId ok;
    VariantId err;
};
BuildResult<ResultVariants> result_variants(const HirProgram& program, TypeId type, quarn_ast::Span span);

// A plain identifier callee (its name, no type arguments) or a generic application of one (its
// name and written type arguments); nothing for any other callee.
struct GenericTarget {
    std::string name;
    std::vector<quarn_ast::TypeAnnotation> type_args;
};
std::optional<GenericTarget> generic_target(const quarn_ast::Expr& callee);

// Step 1 of the walk: interns the owned types that the fields and payloads of every struct and
// enum instance name, until no pass adds one. A pass that would intern a type nested deeper than
// the type-nesting bound fails with E_HIR_INSTANTIATION_LIMIT at the definition being expanded.
BuildResult<void> intern_nested_owned_types(HirProgram& program);
// Step 2: for every struct or enum whose symbol a drop function targets, the mutable borrow of it.
// Only when step 1 appended a struct or enum (index `first_new` or above); returns whether it ran.
bool intern_drop_borrow_types(HirProgram& program, std::size_t first_new);
// Then the types the full glue of closed types needs: the mutable borrow of every struct or enum
// with a drop function, and `usize` (the index of array element glue) when the table has arrays.
void intern_glue_types(HirProgram& program);

// ---------------------------------------------------------------------------------------------
// The builder

// A variant construction, or the answer that the receiver names no enum.
struct NoConstructor {};
using VariantCallResult = std::expected<std::variant<HirExprKind, NoConstructor>, Diagnostic>;

struct ExecutableBuilder {
    using Scope = std::map<std::string, LocalId, std::less<>>;

    std::vector<Scope> scopes;      // innermost last
    std::vector<HirLocal> locals;   // LocalId order
    std::vector<ActiveCleanup> cleanups;  // oldest first
    const HirProgram* program = nullptr;
    FactIndex facts;
    std::map<std::string, SymbolId, std::less<>> symbols;
    GenericBindings generic_bindings;
    std::map<std::string, std::string, std::less<>> std_imports;
    std::uint32_t next_local = 0;
    std::uint32_t next_closure = 0;
    // The next deferred block's id; numbered over the whole walk, like closures.
    std::uint32_t next_defer = 0;
    bool has_drop_functions = false;
    // The serial the next pushed cleanup gets.
    std::uint64_t next_serial = 0;
    // The first serial of the code being lowered: that of its function body, or inside a closure
    // body the closure's own (its `return` and `?` run only what the closure pushed).
    std::uint64_t return_serial = 0;
    // The first serial of the innermost loop body: `break` and `continue` unwind every block
    // they leave, the loop body and all blocks nested in it.
    std::uint64_t loop_serial = 0;
    // Where the next block lowered records the range of its statements each source statement
    // became (set for the entry block; a block takes it, so nested blocks record nothing).
    std::vector<EntryStatementRange>* entry_ranges = nullptr;

    explicit ExecutableBuilder(const HirProgram& checked);

    // State
    void reset_function();
    void push_scope();
    void pop_scope();
    HirLocal define_local(std::string name, TypeId ty, bool parameter, quarn_ast::Span span);
    std::optional<LocalId> lookup_local(std::string_view name) const;
    BuildResult<HirExpression> fact(const quarn_ast::Expr& expr, std::uint32_t depth = 0) const;
    BuildResult<TypeId> resolve_annotation(const quarn_ast::TypeAnnotation& annotation,
                                           const GenericBindings& bindings, quarn_ast::Span span) const;
    // The lowest TypeId whose entry the written type matches under the bindings.
    std::optional<TypeId> first_matching(const quarn_ast::TypeAnnotation& annotation,
                                         const GenericBindings& bindings) const;
    // The first definition of each kind with a name or a symbol.
    const FunctionDef* function_named(std::string_view name) const;
    const FunctionDef* function_with_symbol(SymbolId symbol) const;
    const GlobalDef* global_with_symbol(SymbolId symbol) const;
    const TypeDef* type_def_named(std::string_view name) const;
    // The type's drop function: the first `Drop` function whose drop target is `symbol`.
    const FunctionDef* drop_function(SymbolId symbol) const;
    // The lowest TypeId whose entry equals `type`.
    std::optional<TypeId> find_type(const CanonicalType& type) const;
    const CanonicalType& type(TypeId id) const { return program->type(id); }

    // Statements and blocks
    BuildResult<std::vector<HirStatement>> block(const std::vector<quarn_ast::Stmt>& statements);
    BuildResult<std::vector<HirStatement>> block(const std::vector<const quarn_ast::Stmt*>& statements);
    BuildResult<std::pair<std::vector<HirStatement>, std::vector<ActiveCleanup>>> branch_block(
        const std::vector<quarn_ast::Stmt>& statements, const std::vector<ActiveCleanup>& start);
    BuildResult<std::pair<std::vector<HirStatement>, std::vector<ActiveCleanup>>> loop_body(
        const std::vector<quarn_ast::Stmt>& statements, const std::vector<ActiveCleanup>& start);
    BuildResult<std::optional<HirStatement>> statement(const quarn_ast::Stmt& statement);

    // Expressions, calls and places
    BuildResult<HirExpr> expr(const quarn_ast::Expr& expression, std::uint32_t depth = 0);
    BuildResult<HirCapture> capture(const quarn_ast::Capture& capture) const;
    BuildResult<HirExprKind> call(std::string_view name, const std::vector<quarn_ast::TypeAnnotation>& type_args,
                                  const std::vector<quarn_ast::Expr>& args,
                                  const std::vector<quarn_ast::NamedArgument>& named, quarn_ast::Span span);
    VariantCallResult variant_call(const quarn_ast::Expr& receiver, std::string_view member,
                                   const std::vector<quarn_ast::Expr>& args, quarn_ast::Span span);
    BuildResult<HirPlace> place(const quarn_ast::Expr& expression, std::uint32_t depth = 0);
    BuildResult<HirPlace> named_place(std::string_view name, quarn_ast::Span span) const;

    // Drop scheduling
    bool type_needs_drop(TypeId type, std::set<TypeId>& visiting) const;
    // The same for a field, an element or a payload: a closure there is released by its holder.
    BuildResult<std::vector<HirStatement>> drop_block(HirPlace place, TypeId type, quarn_ast::Span span) const;
    BuildResult<void> register_drop(LocalId local, TypeId type, quarn_ast::Span span);
    // A local given a new value owns it in its own scope again, wherever the assignment stands
    // (a branch, an arm, a loop body): its drop is pushed again with the serial of the local's
    // first drop, so that only the local's own block end (and the exits that leave it) runs it.
    BuildResult<void> renew_drop(LocalId local, TypeId type, quarn_ast::Span span);
    // The pending drops of the locals that `captures` move into a closure, in the order the
    // cleanup stack would have run them; the entries leave the stack (the closure owns them now).
    std::vector<HirStatement> take_captured_drops(const std::vector<HirCapture>& captures);
    // A closure local lets go of its closure where its block ends, so that what the closure owns
    // is dropped there (on the engines the closure holds it; see take_captured_drops).
    void register_closure_release(LocalId local, TypeId t, quarn_ast::Span span);
    void deactivate_drop(LocalId local);
    // The cleanup blocks of the stack entries pushed since serial `from`, most recent first.
    std::vector<HirBlock> cleanup_blocks(std::uint64_t from) const;
    // Pushes an entry with the next serial.
    void push_cleanup(std::vector<HirStatement> statements, std::optional<LocalId> owner);
    // A mutable static without an initialiser holds no value until its first whole store, so the
    // first store has nothing to drop. When its type needs a drop, a hidden `bool` static of the
    // builder's own (symbol `symbol`, a name no source text can spell) says whether it holds one:
    // false at the start, set by each whole store; a store over the static or a part of it drops
    // the old value only when it is set. Nothing for any other static.
    std::optional<HirGlobal> emptiness_flag(const GlobalDef& def, TypeId type, SymbolId symbol);

private:
    // The hidden flags of emptiness_flag: static -> (flag symbol, the `bool` type).
    std::map<SymbolId, std::pair<SymbolId, TypeId>> emptiness_flags_;
    // Answers already given by resolve_annotation (the table does not change during the walk):
    // written type and bindings -> the one matching TypeId, or none when zero or several match.
    mutable std::unordered_map<std::string, std::optional<TypeId>> resolved_;
    // Answers already given by first_matching, keyed the same way.
    mutable std::unordered_map<std::string, std::optional<TypeId>> first_match_;
    // The type table's exact-lookup index.
    Interner index_;
    std::map<std::string, const FunctionDef*, std::less<>> functions_by_name_;
    std::map<SymbolId, const FunctionDef*> functions_by_symbol_;
    std::map<SymbolId, const GlobalDef*> globals_by_symbol_;
    // The lookups of the table and the definitions, which written types are resolved through.
    DefinitionIndex definitions_;
    // The table, definitions and lookups as drop glue and written types read them.
    DropGlueView glue_view() const;
    // Whether a type needs a drop, asked afresh (the answer for a type does not change).
    mutable std::map<TypeId, bool> needs_drop_;
    // Statements the statement being lowered puts before and after itself (a value it keeps in a
    // local of its own to drop it); the block takes them with the statement.
    std::vector<HirStatement> preceding_;
    std::vector<HirStatement> following_;
    // Whether an operand may be made before the statement being lowered: not after a part of
    // the statement that is evaluated first and stays where it is (a binary's left operand, a
    // callee, a place's base, a store's value, each unless it is pure or was made early itself).
    // A loop's condition runs again before each pass: what it makes early is made at the head of
    // each pass (see the `while` statement).
    bool hoisting = false;
    // The serial of each owning local's first drop entry in the code being lowered: the block
    // that owns the local is the one that owns that serial.
    std::map<LocalId, std::uint64_t> drop_serials_;

    BuildResult<HirExpr> lower_ident(const std::string& name, quarn_ast::Span span, const HirExpression& fact);
    BuildResult<HirExpr> interpolation(std::string_view name, quarn_ast::Span span);
    BuildResult<std::vector<HirExpr>> lower_all(const std::vector<quarn_ast::Expr>& args);
    BuildResult<HirStatement> lower_match(const quarn_ast::MatchStmt& match);
    BuildResult<std::optional<HirStatement>> lower_defer(const quarn_ast::DeferStmt& defer);
    // A value the statement made and nobody took: kept in a local of its own, dropped at once.
    BuildResult<HirStatement> discard(HirExpr value, quarn_ast::Span span);
    // The values a host call statement is given and nobody keeps after it (print keeps nothing):
    // each kept in a local of its own before the statement and dropped after it.
    BuildResult<void> hold_host_arguments(HirExprKind::HostCall& call);
    // A local of the builder's own (a name no source text can spell) that owns `value`.
    HirLocal hidden_local(TypeId ty, quarn_ast::Span span);
    // `value` made into a hidden local before the statement, and replaced by a read of it that
    // leaves it whole (the local has no drop of its own); returns the local.
    HirLocal hold_before(HirExpr& value);
    // The glue that destroys the value a local of type `t` holds.
    BuildResult<std::vector<HirStatement>> local_glue(LocalId local, TypeId t, quarn_ast::Span span) const;
    bool needs_drop(TypeId ty) const;
    // The locals that keep an operand list's values owned until a later operand's `?` has
    // passed (see operand); settle ends their drops.
    struct Temporaries {
        std::vector<LocalId> locals;
    };
    // `depth` is the operand's depth in a chain of callees (a computed callee's is its call's + 1).
    BuildResult<HirExpr> operand(const quarn_ast::Expr& arg, bool later_try, Temporaries& made, std::uint32_t depth = 0);
    void settle(Temporaries& made);
    // Whether a store over `target` replaces a value its owner would drop.
    bool store_replaces_owned(const HirPlace& target) const;
    // Makes a store's place one that may be named twice: each index with effects, and the value
    // before them, computed once into a local of its own before the statement.
    void hold_store_operands(HirPlace& target, HirExpr& value);
    // The drop of the value a store over `target` replaces, when the place holds one to drop.
    BuildResult<std::optional<HirBlock>> store_cleanup(const HirPlace& target, HirExpr& value, quarn_ast::Span span);
    BuildResult<HirExpr> lower_closure(const quarn_ast::ClosureExpr& closure, const HirExpression& fact);
    BuildResult<HirExprKind> lower_member_call(const quarn_ast::MemberCallExpr& call, std::uint32_t depth);
    // A call of the callable value `callee` (a closure or function value, a field holding one).
    BuildResult<HirExprKind> computed_call(const quarn_ast::Expr& callee, const std::vector<quarn_ast::Expr>& args,
                                           std::uint32_t depth);
};

// An expression the builder invents: no origins.
HirExpr invented(HirExprKind kind, TypeId ty, ValueCategory category, OwnershipAction ownership, quarn_ast::Span span);
// Owner LocalIds of the drop entries of a cleanup list, in list order.
std::vector<LocalId> live_drop_owners(const std::vector<ActiveCleanup>& cleanups);
// Two paths that join must leave the same owned locals live: E_OWNERSHIP_MAYBE_MOVED otherwise.
BuildResult<void> require_same_drop_state(const std::vector<ActiveCleanup>& a, const std::vector<ActiveCleanup>& b,
                                          quarn_ast::Span span);
// Whether evaluating the expression may leave by `?` (a closure's `?` leaves only the closure).
bool contains_try(const quarn_ast::Expr& e);
// Whether evaluating the expression does nothing else and reads nothing another operand of the
// same statement could change or trap on (a literal, a local or a field of one, a closure, a
// struct or variant of such parts).
bool pure_operand(const HirExpr& e);
// Whether the expression hands over a value of its own making, which its holder must drop.
bool owns_value(const HirExpr& e);
// Whether a lowered list always leaves by its last statement (return, break, continue, or an
// if/else or match whose every branch does).
bool block_is_terminal(const std::vector<HirStatement>& statements);

// The walk: lowers the merged syntax tree against its checked program, which moves into the result
// with its completed type table.
BuildResult<ExecutableHirProgram> executable_from_analyzed(const quarn_ast::Program& syntax, HirProgram program);

}  // namespace quarn_hir::executable
