// The entry of semantic analysis and the analyser's state.
//
// `analyze` checks one merged program for a profile and a data layout and returns the checked
// program or every diagnostic found, sorted by line, column and code. One Analyzer value does
// the work: it owns all analysis state, runs the ten passes below in order and is consumed by
// `Analyzer::analyze`. No pass ends the analysis early; a failed check appends a diagnostic and
// the passes go on.
//
//    1 collect                      declarations: symbols, definitions, standard imports
//    2 check_type_definitions       generic parameters, duplicate fields and variants, field types
//    3 check_function_signatures    parameter and result types, drop functions, the C convention
//    4 check_globals                annotations and initialisers of consts and statics
//    5 check_by_value_cycles        no struct or enum contains itself by value
//    6 check_top_level_block        the executable top-level statements
//    7 check_function_bodies        every function body, then the kernel_main rule;
//      check_escapes                then nothing outlives what it points at (escape.cpp)
//    8 check_generic_capabilities   every specialisation against its parameters' capabilities
//    9 validate_profile_statement   the profile's rules, over every top-level statement
//   10 finish                       sorted diagnostics, or fingerprint and HirProgram
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/annotations.hpp"
#include "quarn_hir/analysis/definitions.hpp"
#include "quarn_hir/analysis/intrinsics.hpp"
#include "quarn_hir/analysis/ownership.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"

namespace quarn_hir {

using AnalysisResult = std::expected<HirProgram, std::vector<Diagnostic>>;

// Checks a merged program (only its statement list is read; what is kept is copied).
AnalysisResult analyze(const quarn_ast::Program& program, Profile profile, const TargetDataLayout& layout);

// A generic environment: type-parameter name -> its TypeId (GenericParam, or a concrete type).
using GenericEnv = std::map<std::string, TypeId, std::less<>>;

// One `defer` whose block is still being checked.
struct CleanupScope {
    quarn_ast::Span span;
    std::uint32_t depth = 0;
};

// Whether a function (or closure) body is being checked, and the TypeId of its result.
struct FunctionContext {
    bool in_function = false;
    TypeId result;
};

// Whether an operand position consumes its value (an owned, non-Copy local named there is
// moved) or only reads it.
enum class UseMode : std::uint8_t { NonMoving, Moving };

// The result of checking an expression or a call: `ok` false means it failed and `ty` is
// meaningless.
struct CheckResult {
    bool ok = false;
    TypeId ty;
    static CheckResult failed() { return {}; }
    static CheckResult typed(TypeId id) { return {true, id}; }
};

// The allocator and borrow origins of an expression's value.
struct Origins {
    std::optional<AllocatorOriginId> allocator;
    std::optional<BorrowOriginId> borrow;
};

// The origins of the locals in scope, by name.
struct LocalOrigins {
    std::map<std::string, AllocatorOriginId, std::less<>> allocator;
    std::map<std::string, BorrowOriginId, std::less<>> borrow;
    friend bool operator==(const LocalOrigins&, const LocalOrigins&) = default;
};

// The local a `Lexical` borrow origin views: its name and the span of its declaration.
struct LexicalOwner {
    std::string name;
    quarn_ast::Span declared;
};

// A place just checked whose root is a local: the local and the steps below it.
struct CheckedPlace {
    std::string root;
    std::vector<PlaceStep> steps;
};

class Analyzer;

// One node of a place just checked, with its fact.
struct PlaceLink {
    const quarn_ast::Expr* node;
    const HirExpression* fact;
};
// The place a field, an element or a dereference is taken of; null for any other node.
const quarn_ast::Expr* sub_place(const quarn_ast::Expr& node);
// The nodes of the place just checked, outermost first, each with its fact (the place's own fact
// is the last recorded). The chain stops at a node that contains no place, or where the facts do
// not line up.
std::vector<PlaceLink> place_chain(const Analyzer& a, const quarn_ast::Expr& place);

// The loop whose body is being checked: the state its `break` and `continue` must leave (the
// state before the loop, in as many scopes), and the origins they carry to the loop's exit and
// to its head.
struct LoopExits {
    const Ownership* entry = nullptr;
    std::optional<LocalOrigins> breaks;
    std::optional<LocalOrigins> continues;
};

class Analyzer {
public:
    // An analyser with an empty state around an interner that already holds Unit (TypeId 0).
    Analyzer(Profile profile, const TargetDataLayout& layout);

    // Installs the prelude enums Option and then Result (SymbolIds 0 and 1, GenericDefIds 0 and
    // 1, VariantIds 0 to 3).
    void install_prelude();

    // Runs the ten passes over the top-level statements and returns the result; consumes the
    // analyser.
    AnalysisResult analyze(const std::vector<quarn_ast::Stmt>& statements) &&;

    // Appends one diagnostic.
    void diagnostic(std::string_view code, quarn_ast::Span span, std::string&& message);
    void diagnostic(std::string_view code, quarn_ast::Span span, std::string_view message);
    void diagnostic(std::string_view code, quarn_ast::Span span, const char* message) {
        diagnostic(code, span, std::string_view(message));
    }

    // ---- Declarations ------------------------------------------------------------------------

    // Appends one prelude enum: the name, its generic parameter names and its variants as
    // (name, payload type names).
    void install_prelude_enum(std::string_view name, const std::vector<std::string>& generic_params,
                              const std::vector<std::pair<std::string, std::vector<std::string>>>& variants);
    // The next SymbolId for `name`, or nothing (after E_DUPLICATE_SYMBOL at `span`) when the name
    // is already declared.
    std::optional<SymbolId> symbol(std::string_view name, quarn_ast::Span span);
    // The generic environment of a definition: each parameter name bound to the interned
    // GenericParam {owner, position} (a later parameter of one name replaces the earlier
    // binding); empty when `owner` is absent.
    GenericEnv generic_environment(std::optional<GenericDefId> owner, const std::vector<std::string>& params);
    // The type definition with this symbol, if any (functions and globals have none). The list is
    // sorted by symbol, as declaration collection builds it.
    const TypeDef* find_type_def(SymbolId symbol) const;
    // The first function (global) definition with exactly this name, in table order. The name
    // index is built on first use and rebuilt when the table has grown; entries keep their names.
    const FunctionDef* first_function_named(std::string_view name) const;
    const GlobalDef* first_global_named(std::string_view name) const;
    // The first type definition named exactly `name`, and the first `Drop` function whose drop
    // target is `symbol`, if any.
    const TypeDef* first_type_named(std::string_view name) const;
    const FunctionDef* drop_function_of(SymbolId symbol) const;
    // The lookups of the type table and the definitions as they are now (brought up to date on
    // each call; the lists only grow).
    const DefinitionIndex& definition_index() const;

    // ---- Written types (annotations.cpp) -----------------------------------------------------
    // The predicates answer conservatively past kMaxTypeNesting levels of one type (not Copy;
    // contains a generic), so hostile nesting cannot exhaust the stack.

    // The canonical type of a written annotation under `bindings`, interning what it builds and
    // recording generic instances as specialisations; nothing after a diagnostic at `span`.
    // `Inferred` gives TypeId 0 without interning.
    std::optional<TypeId> resolve_type(const quarn_ast::TypeAnnotation& annotation, const GenericEnv& bindings,
                                       quarn_ast::Span span);
    // The name of a type in messages ("int", "list[str]", "ptr", a definition's name).
    std::string type_name(TypeId id) const;
    // Whether a value of `actual` may stand where `expected` is required: equal types, int with
    // i32, u8 or u16 either way, a mutable pointer for a read-only one of the same pointee.
    bool types_compatible(TypeId actual, TypeId expected) const;
    // Whether the type mentions a type parameter; `visited` holds the types on the current path.
    bool type_contains_generic(TypeId id, std::set<TypeId>& visited) const;
    // Whether values of the type are copied rather than moved.
    bool is_copy(TypeId id) const;
    bool is_copy_inner(TypeId id, std::set<TypeId>& visited) const;
    // The Copy rule for a type as written in a definition (a written list, bytes or buffer is
    // never Copy, though the canonical list type is).
    bool annotation_is_copy(const quarn_ast::TypeAnnotation& annotation, const GenericEnv& bindings,
                            std::set<TypeId>& visited) const;
    // The existing TypeId of a bound parameter name or a primitive annotation; never interns.
    std::optional<TypeId> find_annotation_type(const quarn_ast::TypeAnnotation& annotation,
                                               const GenericEnv& bindings) const;

    // ---- Checking expressions, statements and calls ------------------------------------------
    // A check either yields a type (possibly after reporting diagnostics) or fails (`ok` false,
    // the type meaningless): a failed expression records no fact and its callers treat it as
    // unchecked. Each operation lives in the file named beside it.

    // expressions.cpp
    CheckResult check_expr(const quarn_ast::Expr& expr, const GenericEnv& env, Ownership& ownership, UseMode mode);
    // With an expected type, literals, list literals, null and capture-free closures take their
    // type from the context; the caller compares the result with what it expects.
    CheckResult check_expr_expected(const quarn_ast::Expr& expr, std::optional<TypeId> expected, const GenericEnv& env,
                                    Ownership& ownership, UseMode mode);
    // The byte width of a type for exact bit casts, if it has one.
    std::optional<std::uint32_t> bitcast_size(TypeId id) const;
    // The E_BINARY_TYPE message when `op` on two operands of type `ty` is refused, or none when
    // the engines and native code compute it.
    std::optional<std::string> undefined_operator(quarn_ast::BinOp op, TypeId ty) const;

    // statements.cpp
    void check_block(const std::vector<quarn_ast::Stmt>& statements, const GenericEnv& env, Ownership& ownership,
                     bool in_loop);

    // matches.cpp
    // `ok` false: no variant construction (the caller then checks the receiver as an ordinary
    // expression); diagnostics may have been reported before.
    CheckResult check_variant_constructor(const quarn_ast::Expr& receiver, std::string_view member,
                                          const std::vector<quarn_ast::Expr>& args, const GenericEnv& env,
                                          Ownership& ownership, quarn_ast::Span span);
    void check_match(quarn_ast::MatchMode mode, const quarn_ast::Expr& scrutinee,
                     const std::vector<quarn_ast::MatchArm>& arms, const GenericEnv& env, Ownership& ownership,
                     quarn_ast::Span span);

    // calls.cpp
    CheckResult check_named_call(std::string_view name, const std::vector<quarn_ast::TypeAnnotation>& type_args,
                                 const std::vector<quarn_ast::Expr>& args,
                                 const std::vector<quarn_ast::NamedArgument>& named_args, const GenericEnv& env,
                                 Ownership& ownership, quarn_ast::Span span);

    // intrinsic_calls.cpp
    CheckResult check_intrinsic_call(std::string_view module_word, HirIntrinsic intrinsic,
                                     const std::vector<quarn_ast::Expr>& args, quarn_ast::Span span,
                                     const GenericEnv& env, Ownership& ownership);

    // host_calls.cpp
    CheckResult check_host_call(std::string_view module_path, std::string_view member,
                                const std::vector<quarn_ast::Expr>& args, const GenericEnv& env,
                                Ownership& ownership, quarn_ast::Span span);

    // ownership.cpp: captures and origins
    // Refuses a repeated or unknown capture, a capture of a moved binding, and a `move` capture
    // out of a capture; marks what a `move` capture moves.
    void check_captures(const std::vector<quarn_ast::Capture>& captures, Ownership& enclosing);
    Ownership capture_environment(const std::vector<quarn_ast::Capture>& captures, const Ownership& enclosing);
    // ownership.cpp: moves out of places that another owner drops (the rule is written at the
    // top of that file). A move of `moved`, whose fact was just recorded (the last in
    // `expressions`), of a value of type `ty`:
    void check_move_source(const quarn_ast::Expr& moved, TypeId ty, const Ownership& ownership);
    // A payload of type `payload` bound by a match by move of a value of type `matched`.
    void check_payload_move(TypeId matched, TypeId payload, quarn_ast::Span pattern);
    // Whether destroying a value of the type runs code (an open type parameter counts as yes).
    bool value_needs_drop(TypeId ty) const;
    // Whether a value of the type may not be copied out of a place another owner holds: one that
    // needs a drop, a closure, or an aggregate holding one.
    bool value_has_one_owner(TypeId ty) const;
    Origins expression_origins(const quarn_ast::Expr& expr);
    Origins call_origins(std::string_view callee, const std::vector<const quarn_ast::Expr*>& args,
                         quarn_ast::Span span);
    BorrowOriginId borrow_origin_from_argument(const quarn_ast::Expr& arg);
    // The struct or enum a constructor's callee names (`V`, `Pair[i32]`, `Maybe`), if any.
    const TypeDef* aggregate_named(const quarn_ast::Expr& callee) const;
    // An aggregate holds what its parts hold: the join of their origins.
    Origins aggregate_origins(const std::vector<const quarn_ast::Expr*>& parts, quarn_ast::Span span);
    BorrowOriginId intern_borrow_origin(const BorrowOrigin& origin);
    // Where two paths meet, a value may have either path's origin: a `Lexical` one wins (the view
    // may be of a local; of two, the one whose owner ends first), then a
    // `Parameter` one over `Static`; two different parameters give a `Lexical` origin at `at`
    // (no single parameter outlives the call for both).
    std::optional<BorrowOriginId> join_borrow_origin(std::optional<BorrowOriginId> a, std::optional<BorrowOriginId> b,
                                                     quarn_ast::Span at);
    std::optional<AllocatorOriginId> join_allocator_origin(std::optional<AllocatorOriginId> a,
                                                           std::optional<AllocatorOriginId> b, quarn_ast::Span at);
    LocalOrigins join_local_origins(const LocalOrigins& a, const LocalOrigins& b, quarn_ast::Span at);
    LocalOrigins local_origins() const { return {local_allocator_origins, local_borrow_origins}; }
    void set_local_origins(LocalOrigins origins) {
        local_allocator_origins = std::move(origins.allocator);
        local_borrow_origins = std::move(origins.borrow);
    }
    // The local a borrow origin of the current function views, when it is known.
    const LexicalOwner* lexical_owner(BorrowOriginId origin) const;
    AllocatorOriginId intern_allocator_origin(const AllocatorOrigin& origin);

    // signatures.cpp: whether a type definition reaches itself by value; `visiting` holds the
    // definitions on the current search path.
    bool definition_contains_by_value_cycle(SymbolId definition, std::set<SymbolId>& visiting);

    // profile.cpp
    void validate_profile_expression(const quarn_ast::Expr& expr);

    // ---- expressions.cpp: places, deferred blocks, closures and callee chains ----------------

    // Whether the place just checked (its fact the last one recorded) may be written: a local, a
    // mutable global, a dereference of a mutable pointer or borrow, or a field or element of a
    // writable place or reached through a mutable pointer, borrow or mut_slice. Otherwise reports
    // E_IMMUTABLE_GLOBAL or E_IMMUTABLE_PLACE at `span` ("cannot write through ..." for a store,
    // "cannot borrow mutably through ..." when `for_borrow`) and answers false. A place whose
    // check failed, or an expression that is no place, is not examined (true).
    bool check_place_writable(const quarn_ast::Expr& place, const Ownership& ownership, quarn_ast::Span span,
                              bool for_borrow);
    // The place just checked (its fact the last one recorded) as a local and the steps below it;
    // nothing when its root is no local or the expression is no place.
    std::optional<CheckedPlace> checked_place(const quarn_ast::Expr& place, const Ownership& ownership) const;

    // Deferred blocks being checked in the current function or closure body: statements.cpp
    // raises it around a deferred block's body; a closure body starts again from 0. While it is
    // not 0, `?` (and `return`) cannot leave the block.
    std::uint32_t deferred_block_depth = 0;
    // The length of the cleanup-scope stack when the current closure body began (0 outside
    // closures): a `return` or `?` records edges only for entries at or above it.
    std::size_t closure_cleanup_base = 0;
    // The operand being checked whose consumer takes a legacy `int` as it is where a narrower
    // integer is expected, instead of converting it: a binary operator converts its operands to
    // its operation type itself (convert_operand in expressions.cpp), and a runtime memory call or
    // resolved intrinsic checks the range of the value and reports one outside it.
    const quarn_ast::Expr* unconverted_operand = nullptr;
    // The callee depth the next checked expression records in its fact (consumed on entry).
    std::uint32_t pending_callee_depth = 0;

    // ---- The passes --------------------------------------------------------------------------

    void collect(const std::vector<quarn_ast::Stmt>& statements);           // 1
    void check_type_definitions();                                         // 2
    void check_function_signatures();                                      // 3
    void check_globals();                                                  // 4
    void check_by_value_cycles();                                          // 5
    void check_top_level_block(const std::vector<quarn_ast::Stmt>& statements);   // 6
    void check_function_bodies(const std::vector<quarn_ast::Stmt>& statements);   // 7
    void check_escapes(const std::vector<quarn_ast::Stmt>& statements);           // 7, after the bodies
    void check_generic_capabilities();                                     // 8
    void validate_profile_statement(const quarn_ast::Stmt& statement);     // 9, one statement
    AnalysisResult finish() &&;                                            // 10

    // Takes the next id of each numbering.
    SymbolId next_symbol_id();
    GenericDefId next_generic_id();
    FieldId next_field_id();
    VariantId next_variant_id();

    // ---- State -------------------------------------------------------------------------------
    // Moves into the HirProgram on success: interner's table, definition lists, fact lists,
    // layout, profile, specialisations, capabilities, result origins, addresses, closure count.

    Interner interner;

    std::vector<TypeDef> type_defs;  // prelude enums first
    std::vector<FunctionDef> functions;
    // Name -> position of the first definition of that name; see first_function_named.
    mutable std::map<std::string, std::size_t, std::less<>> function_name_index_;
    mutable std::size_t function_name_index_size_ = 0;
    mutable std::map<std::string, std::size_t, std::less<>> global_name_index_;
    mutable std::size_t global_name_index_size_ = 0;
    mutable DefinitionIndex definition_index_;  // see definition_index
    std::vector<GlobalDef> globals;

    std::vector<HirExpression> expressions;
    std::vector<AllocatorOrigin> allocator_origins;  // position = AllocatorOriginId
    std::vector<BorrowOrigin> borrow_origins;        // position = BorrowOriginId
    std::vector<CleanupEdge> cleanup_edges;

    std::vector<CleanupScope> cleanup_scopes;  // innermost last
    std::vector<Diagnostic> diagnostics;       // in emission order

    // The per-function context, set around each body and reset after it.
    FunctionContext function_context;
    std::optional<SymbolId> current_function;
    std::optional<std::string> current_function_name;
    std::optional<GenericDefId> current_generic_owner;
    std::optional<quarn_ast::InterruptClass> current_interrupt;
    std::optional<std::string> drop_context;  // the binding that holds the value being destroyed
    std::map<std::string, AllocatorOriginId, std::less<>> local_allocator_origins;
    std::map<std::string, BorrowOriginId, std::less<>> local_borrow_origins;
    // The locals that the `Lexical` borrow origins of the current function view, by the span of
    // the borrow.
    std::map<quarn_ast::Span, LexicalOwner> lexical_owners;
    // The loops around the statement being checked, innermost last.
    std::vector<LoopExits> loop_exits;
    // Loop bodies checked again in the current body because the origins at the loop's head grew.
    std::uint32_t loop_rechecks = 0;
    std::map<std::string, std::uint32_t, std::less<>> parameter_indices;
    std::set<std::string, std::less<>> borrowed_parameters;

    TargetDataLayout layout;
    Profile profile;

    std::map<std::string, SymbolId, std::less<>> symbols;  // merged name -> symbol
    std::set<SpecializationKey> specializations;
    CapabilityMap capabilities;
    // The first call of each specialisation, where a type argument that lacks a capability is
    // reported, and the first equality operator each type parameter meets, which that report
    // names.
    std::map<SpecializationKey, quarn_ast::Span> specialization_sites;
    std::map<CapabilityKey, quarn_ast::BinOp> equality_operators;
    std::map<SymbolId, AllocatorOriginId> function_allocator_origins;
    std::map<SymbolId, BorrowOriginId> function_borrow_origins;
    AddressMap addresses;
    std::map<std::string, std::string, std::less<>> host_aliases;  // import alias -> "std.x"

    // ---- matches.cpp -------------------------------------------------------------------------
    // The in-loop flag of the block that holds the `match` being checked: whoever calls
    // check_match sets it first (its arms are checked with the same flag).
    bool match_in_loop = false;

    // statements.cpp: set while a deferred block's statements are checked; a loop body clears
    // it: `break` and `continue` may leave only a loop written inside the same deferred block.
    bool deferred_loop_barrier = false;

    std::uint32_t closure_count = 0;
    std::uint32_t block_depth = 0;
    std::uint32_t symbol_count = 0;
    std::uint32_t generic_count = 0;
    std::uint32_t field_count = 0;
    std::uint32_t variant_count = 0;
};

// Whether every path through the statements ends in return, break or continue.
bool block_guarantees_exit(const std::vector<quarn_ast::Stmt>& statements);
// Whether control can reach the end of the statements: no statement on the way returns, breaks,
// continues, or is an `if`/`else` or a match none of whose branches ends, or a `while true` that no
// `break` leaves.
bool block_can_complete(const std::vector<quarn_ast::Stmt>& statements);

// The user-facing form of a merged function name: "__quarn_m3_scale" and "__quarn_pub_m3_scale"
// become "scale"; any other name is returned unchanged.
std::string display_function_name(std::string_view name);
// The spelling a call of a module's private function was written with: the text after the prefix
// of a "__quarn_m" merged name (as display_function_name reads it), the name itself otherwise. A
// local of that spelling takes the call when it holds something callable.
std::string_view written_call_spelling(std::string_view name);
// Whether a call of this name is one of the built-ins, which nothing shadows (len, print,
// size_of, align_of, task_address, interrupt_address).
bool is_builtin_call_name(std::string_view name);

}  // namespace quarn_hir
