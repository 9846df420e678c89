// Which types need a drop: the one answer that the analysis (moves out of places another owner
// drops), the executable builder (drop scheduling), drop glue and the engines (copies of values)
// all read, so that they never disagree about a type.
//
// A struct or enum with a user drop function (the first `Drop` function whose drop target is the
// type's symbol) needs a drop; one without needs it when a field (struct) or a payload (enum)
// does, each part's type being the first table entry its written type matches under the
// definition's bindings (a part that no entry matches is passed over; a part whose question fails
// counts as needing a drop); an array when its element does; other types do not. A type parameter
// reached directly or through arrays is an open question (E_HIR_OPEN_GENERIC "open generic
// reached concrete drop-glue materialization"), as is a struct or enum without a drop function
// and without a definition (E_HIR_DROP_TYPE "drop glue type definition is missing"), both at 1:1.
//
// Written types. The test of a written type against the table here is not the analyser's
// quarn_hir::annotation_matches (layout.hpp): a `Named` annotation bound by the bindings matches
// exactly the bound type, an unbound `Named` annotation matches a struct or enum of that name
// whatever its type arguments, and `Inferred` matches `Unit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/definitions.hpp"
#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"

namespace quarn_hir {

// What the questions read: the type table, the type and function definitions and the data
// layout, borrowed. The analyser makes one over its interner, drop glue over a checked program,
// the monomorphiser over its growing table (rebuild the view after the table grows).
struct DropGlueView {
    std::span<const CanonicalType> types;  // position = TypeId
    std::span<const TypeDef> type_defs;
    std::span<const FunctionDef> functions;
    TargetDataLayout layout;
    // An interner holding exactly `types`, when there is one: exact lookups then use its index
    // instead of a scan. Results are the same either way.
    const Interner* index = nullptr;
    // The lookups of exactly `types`, `type_defs` and `functions`, when there are some: lookups by
    // symbol and name, and of the entries a written type can match, then use them instead of a
    // scan. Results are the same either way.
    const DefinitionIndex* definitions = nullptr;

    // The same table, definitions and layout for the layout functions.
    LayoutView layout_view() const { return LayoutView{types, type_defs, layout, index, definitions}; }

    // The entry of the type table; an id outside it is a broken invariant (std::out_of_range).
    const CanonicalType& type(TypeId id) const;
    // The lowest TypeId whose entry equals `type`.
    std::optional<TypeId> find_type(const CanonicalType& type) const;
    // The first type definition with this symbol, if any.
    const TypeDef* find_type_def(SymbolId symbol) const;
    // The type's user drop function: the first `Drop` function whose drop target is `symbol`.
    const FunctionDef* drop_function(SymbolId symbol) const;
    // Whether the program has any drop function: without one, nothing can tell when a closure
    // goes, so a closure held by an aggregate needs no release.
    bool has_drop_functions() const;
};

// A view of a checked program.
DropGlueView drop_glue_view(const HirProgram& program);

// Struct and enum types: whether a type is one, its symbol and its type arguments.
bool is_nominal_type(const CanonicalType& type);
SymbolId nominal_type_symbol(const CanonicalType& type);
const std::vector<TypeId>& nominal_type_args(const CanonicalType& type);
// A definition's type-parameter names bound to the arguments, pairwise as far as both reach.
GenericEnv bind_type_parameters(const TypeDef& def, const std::vector<TypeId>& args);

// Whether `annotation` denotes `type` (see the top of this file). Nominal types match by
// definition name: equal names, or equal parts after the last "."; a generic instance also needs
// as many arguments, each matching. Annotations nested deeper than kMaxTypeNesting levels match
// nothing. A part of `type` outside the table is a broken invariant (std::out_of_range).
bool written_type_matches(const DropGlueView& view, const CanonicalType& type,
                          const quarn_ast::TypeAnnotation& annotation, const GenericEnv& bindings,
                          std::size_t depth = 0);
// The lowest TypeId whose entry the annotation matches.
std::optional<TypeId> first_matching_type(const DropGlueView& view, const quarn_ast::TypeAnnotation& annotation,
                                          const GenericEnv& bindings);

// The questions of one caller, with what they have learnt: answers to fresh questions and the
// parts of each type are kept for the view's life.
class DropNeeds {
public:
    explicit DropNeeds(const DropGlueView& view) : view_(view) {}

    // Whether `top` needs a drop. `visiting` holds the types on the caller's current path: such a
    // type, met again, adds nothing (a type that contains itself through a type argument ends).
    // A TypeId outside the table is a broken invariant (std::out_of_range).
    std::expected<bool, Diagnostic> ask(TypeId top, const std::set<TypeId>& visiting);
    // The question with a fresh visiting set, answered once per type.
    std::expected<bool, Diagnostic> fresh(TypeId type);
    // Whether a part of `type`'s kind (a field, an element, a payload) needs a drop: as `fresh`,
    // and a closure, which the aggregate holding it releases.
    std::expected<bool, Diagnostic> part(TypeId type);
    // A quick filter that never consults the layout: true for a written generic instance, a
    // closure and an array; for a `Named` annotation whose name the bindings bind, whether the bound type
    // needs a drop (a failure counts as true); for another `Named` annotation, whether some type
    // definition has exactly that name; false for everything else.
    bool can_need_drop(const quarn_ast::TypeAnnotation& annotation, const GenericEnv& bindings);

private:
    const std::vector<TypeId>& parts(TypeId type);
    // Whether a closure held by an aggregate is released with it (view_.has_drop_functions, once).
    bool closures_released();

    const DropGlueView& view_;
    std::map<TypeId, std::expected<bool, Diagnostic>> answers_;  // fresh questions
    std::map<TypeId, std::vector<TypeId>> parts_;
    std::optional<bool> closures_released_;
};

// The question once (see DropNeeds::ask); `visiting` is left as it was given.
std::expected<bool, Diagnostic> type_needs_drop(const DropGlueView& view, TypeId type, std::set<TypeId>& visiting);
// The answer where a question that fails (a type parameter, a type without definition) counts as
// needing a drop: what a move, a copy or a drop of a value must assume.
bool type_may_need_drop(const DropGlueView& view, TypeId type);

}  // namespace quarn_hir
