// Program lowering: the monomorphised program (ConcreteHirProgram) becomes one NativeMirProject.
//
// lower_program_to_native_mir_with_link_names is the only entry. It
//   1. names every function instance (the caller's link names apply to non-generic C functions),
//   2. names and serialises the globals (static initialisers become bytes),
//   3. walks every body once for string literals (pooled as read-only "__quarn_string_{n}") and
//      once for closures (each becomes a function "__quarn_closure_{id}" with an environment
//      parameter),
//   4. lowers every function instance, then every closure, with one FunctionLowerer each,
//   5. checks the result (NativeMirProject::validate) before handing it out.
//
// This header also holds the small helpers every lowering file shares: the machine type of a
// HIR type, aggregate layouts, signedness, operator mapping, closure environments, and the
// unsupported-construct error. Layout queries of one program go through one ProgramLayouts, which
// keeps one layout view and one recursion guard for the whole program.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_mir_lower {

using namespace quarn_native::native_mir;  // NOLINT: the lowering speaks the MIR's vocabulary
using quarn_hir::CanonicalType;
using quarn_hir::ClosureId;
using quarn_hir::SymbolId;
using quarn_hir::TypeId;
using quarn_hir::executable::ConcreteHirFunction;
using quarn_hir::executable::ConcreteHirProgram;
using quarn_hir::executable::FunctionInstanceKey;
using quarn_hir::executable::HirCapture;
using quarn_hir::executable::HirExpr;
using quarn_hir::executable::HirExprKind;
using quarn_hir::executable::HirGlobal;
using quarn_hir::executable::HirLocal;
using quarn_hir::executable::HirPlace;
using quarn_hir::executable::HirStatement;
using quarn_hir::executable::LocalId;

template <class T>
using Lowered = std::expected<T, NativeMirError>;

// ---------------------------------------------------------------------------------------------
// The entry

// The native program of `program`. `link_names` maps a function symbol to the link name the
// caller wants; only entries of non-generic C-convention instances are used. The result has been
// checked; the first failure of any step is returned instead.
Lowered<NativeMirProject> lower_program_to_native_mir_with_link_names(
    const ConcreteHirProgram& program, const std::map<SymbolId, std::string>& link_names);

// ---------------------------------------------------------------------------------------------
// Shared records

// Layout queries of one program: one view and one recursion guard, reused by every query (the
// program does not change while it is lowered). Failures keep analysis's message and code.
struct ProgramLayouts {
    const quarn_hir::HirProgram* program = nullptr;
    quarn_hir::LayoutView view;
    quarn_hir::LayoutVisited visited;
    // Field and variant placements already asked for (analysis lays the whole type out per query).
    std::map<std::pair<TypeId, quarn_hir::FieldId>, quarn_hir::FieldLayout> fields;
    std::map<std::pair<TypeId, quarn_hir::VariantId>, quarn_hir::VariantLayout> variants;

    explicit ProgramLayouts(const quarn_hir::HirProgram& checked);
    ProgramLayouts(const ProgramLayouts&) = delete;
    ProgramLayouts& operator=(const ProgramLayouts&) = delete;

    const std::vector<CanonicalType>& types() const { return program->types; }
    const quarn_hir::TargetDataLayout& data_layout() const { return program->layout; }
    // The entry of the type table, or nothing for an id outside it.
    const CanonicalType* type(TypeId id) const;

    Lowered<quarn_hir::TypeLayout> layout_of(TypeId type);
    Lowered<quarn_hir::FieldLayout> struct_field_layout(TypeId struct_type, quarn_hir::FieldId field);
    Lowered<quarn_hir::VariantLayout> enum_variant_layout(TypeId enum_type, quarn_hir::VariantId variant);
};

// One captured local of a closure environment.
struct CaptureAccess {
    std::uint32_t offset = 0;  // byte offset in the environment
    TypeId ty;                 // the captured local's type
    quarn_ast::CaptureMode mode = quarn_ast::CaptureMode::Borrow;
    friend bool operator==(const CaptureAccess&, const CaptureAccess&) = default;
};

// The environment of a closure: size, alignment and the slot of each captured local.
struct EnvironmentLayout {
    std::uint32_t size = 0;
    std::uint32_t alignment = 1;
    std::map<LocalId, CaptureAccess> captures;
    friend bool operator==(const EnvironmentLayout&, const EnvironmentLayout&) = default;
};

// A closure is named per (enclosing instance, closure id): monomorphisation keeps a generic
// body's closure ids in every instance.
struct ClosureKey {
    std::uint32_t instance = 0;
    ClosureId id;
    friend bool operator==(const ClosureKey&, const ClosureKey&) = default;
    friend auto operator<=>(const ClosureKey&, const ClosureKey&) = default;
};

// One closure expression met in a function body, recorded once per ClosureKey. It borrows the
// closure node from the program and names its enclosing instance by index.
struct ClosureInfo {
    const HirExprKind::Closure* closure = nullptr;
    std::uint32_t instance = 0;  // index of the function instance whose body holds it
    quarn_ast::Span span;        // of the closure expression
    ClosureId id;
    // Met as a `fn` value: a capture-free closure typed as a function, whose code is also
    // emitted as a plain function (no environment parameter) that a `fn` call reaches.
    bool plain_code = false;
    TypeId ty;  // of the closure expression
};

// The name maps every FunctionLowerer borrows.
struct LoweringNames {
    std::map<FunctionInstanceKey, std::string> functions;
    std::map<ClosureKey, std::string> closures;
    // The plain functions of the closures met as `fn` values ("{closure name}_fn").
    std::map<ClosureKey, std::string> closure_functions;
    std::map<SymbolId, std::string> globals;
    std::map<std::string, std::string, std::less<>> strings;  // literal bytes -> pooled symbol
    // The functions that drop what a closure owns ("{closure name}_release"), for the closures
    // that own values with a drop.
    std::map<ClosureKey, std::string> closure_releases;
    // Set when some closure owns such values: then every environment begins with its release
    // word (see closure_environment_layout).
    bool environment_release_words = false;
    // The closure types of the closures that have a release function: a value of any other type
    // owns nothing.
    std::set<TypeId> owning_closure_types;
};

// Which closures own values with a drop, for one function instance's body.
struct ClosureOwnership {
    std::set<ClosureId> owning;        // the instance's closure expressions that have a release function
    std::set<TypeId> owning_types;     // see LoweringNames::owning_closure_types
};

// ---------------------------------------------------------------------------------------------
// Shared helpers

// "native MIR does not yet represent {what} at {line}:{col}", E_NATIVE_MIR_UNSUPPORTED.
NativeMirError unsupported(quarn_ast::Span span, std::string_view what);
// A layout failure of analysis, passed on with its own message and code.
NativeMirError layout_error(const quarn_hir::Diagnostic& diagnostic);

// The machine type holding a value of `type`; aggregates and hosted-only types give the
// unsupported error "aggregate or hosted-only machine type" at `span`.
Lowered<MachineType> machine_type(const std::vector<CanonicalType>& types, TypeId type, quarn_ast::Span span);
// Nothing for a type with a machine type; otherwise its layout, which must be non-empty with a
// power-of-two alignment ("zero-sized or malformed aggregate layout").
Lowered<std::optional<NativeAggregateLayout>> aggregate_layout(ProgramLayouts& layouts, TypeId type,
                                                               quarn_ast::Span span);
// Whether the type's layout has size 0.
Lowered<bool> is_zero_sized(ProgramLayouts& layouts, TypeId type);
// True exactly for the integer kinds I8, I16, I32, I64 and LegacyInt.
bool is_signed(const std::vector<CanonicalType>& types, TypeId type);
// The arithmetic operation of a source operator; comparisons give E_NATIVE_MIR_BINARY.
Lowered<NativeBinaryOp> binary_operation(quarn_ast::BinOp op, bool is_signed);
// Slots of a closure's captures: a move capture holds the value, any other the local's address.
// With `release_word`, an environment with captures begins with one pointer-sized word: the
// address of the function that drops what the closure owns, or null when there is nothing (left)
// to drop.
Lowered<EnvironmentLayout> closure_environment_layout(ProgramLayouts& layouts,
                                                      const std::vector<HirCapture>& captures,
                                                      quarn_ast::Span span, bool release_word = false);

// The locals a closure captures by move whose values are closures, in the order of their ids:
// the closure owns them, and its release releases them in that order after its own drops, as
// the engines let go of a dead closure's captures.
std::vector<LocalId> captured_closures(const std::vector<CanonicalType>& types, const std::vector<HirCapture>& captures);

// One program global with its initialiser serialised.
Lowered<NativeMirGlobal> lower_global(ProgramLayouts& layouts, const HirGlobal& global);
// The bytes of a static initialiser at `type` (exactly the type's size).
Lowered<std::vector<std::uint8_t>> static_value_bytes(ProgramLayouts& layouts, const HirExpr& value, TypeId type);

// ---------------------------------------------------------------------------------------------
// The body walks (observers of the executable walk, quarn_hir/executable/walk.hpp)

// String literals in first-met order, each once.
void collect_string_literals(const std::vector<HirStatement>& body, std::vector<std::string>& pool,
                             std::set<std::string, std::less<>>& seen);
// Closure expressions in walk order (nested closures after their enclosing one).
void collect_closures(const std::vector<HirStatement>& body, std::vector<const HirExpr*>& closures);
// Whether the place starts at a field reached through the pointer or borrow a local holds
// (analysis records such a field step with the pointer type as its owner and no dereference):
// the place needs the local's value, never the local's own storage.
bool reaches_through_local_value(const std::vector<CanonicalType>& types, const HirPlace& place);
// The locals whose address the body takes: borrowed, read or assigned through a projection (not
// through the pointer the local holds), or captured other than by move.
std::set<LocalId> address_taken_locals(const std::vector<CanonicalType>& types, const std::vector<HirStatement>& body);
// The locals whose storage other code can reach: borrowed, captured other than by move, or
// matched by reference. Nothing but the function's own statements writes any other local.
std::set<LocalId> escaping_locals(const std::vector<HirStatement>& body);
// The first place (in walk order) where the body stores a closure into a local declared outside
// a loop the store is inside of, when that closure's environment (or one it holds) can have been
// made in that loop by other than the closure expression stored whole (see loop_escapes.cpp):
// the next iteration would make its own closure in that environment.
std::optional<quarn_ast::Span> closure_leaving_its_iteration(const std::vector<CanonicalType>& types,
                                                              const std::vector<HirStatement>& body);
// The first value (in walk order) of closure type that the body, with the bodies of the closures
// it holds, moves into a field, an element or a payload (a literal's, or a store into a place
// that is not a whole local) when it can be a closure that owns values with a drop (see
// closure_fields.cpp): nothing would release it when the aggregate ends.
std::optional<quarn_ast::Span> owning_closure_moved_into_aggregate(const std::vector<CanonicalType>& types,
                                                                    const ClosureOwnership& ownership,
                                                                    const std::vector<HirLocal>& params,
                                                                    const std::vector<HirLocal>& locals,
                                                                    const std::vector<HirStatement>& body);
// Whether evaluating the expression may write memory that existed before it: it calls a
// function, runs an intrinsic or drop glue (conservatively, also inside closure bodies it holds;
// not in a `?`'s cleanup blocks, which run only as the function returns).
bool may_write_memory(const HirExpr& expr);
// The same for the code that computes a place's address (its base expression and indexes).
bool may_write_memory(const HirPlace& place);

}  // namespace quarn_native::native_mir_lower
