// Concrete drop glue, and the executable form's helpers that relate a written type to the type
// table.
//
// Drop glue is the list of statements that destroys a value held in a place. For a closed type
// it is, in this order:
//   1. for a struct or enum with a user drop function (the first `Drop` function whose drop
//      target is the type's symbol): one expression statement calling it with a mutable borrow
//      of the whole place;
//   2. a struct: the glue of each field that needs a drop, from the last declared field to the
//      first, through field places;
//      an array: the glue of each element, from the last to the first, through index places
//      whose index is a `usize` literal and whose stride is the element size;
//      an enum: one exhaustive `BorrowMut` match with one arm per variant (declaration order);
//      an arm holds the glue of the variant's payloads that need a drop, from the last to the
//      first, through enum-payload places (an arm may be empty).
// Every generated node carries the glue's span; the places keep the dropped place's own span.
//
// What the functions read is a DropGlueView: the type table, the type and function definitions
// and the data layout, borrowed. A view over a HirProgram serves the builder; the monomorphiser
// builds one over its growing table (rebuild the view after the table grows).
//
// Bounds. One glue holds at most kMaxDropGlueStatements statements, nested ones (the bodies of
// match arms) included; a larger glue fails with E_HIR_DROP_GLUE_LIMIT before any of it is
// built, so `array[Handle, 1000000000]` fails at once and in little memory. Glue nests at most
// kMaxTypeNesting parts deep (the layout of a deeper value fails first). Whether a type needs a
// drop is answered by one walk that enters each type once; the glue reuses, within one call,
// every answer, layout and plan it has computed for a type, so a type that repeats its parts
// costs time in proportion to the glue it produces, not to the number of paths through it.
//
// Written types. The executable form's `annotation_matches` is not the analyser's
// (quarn_hir::annotation_matches in layout.hpp): here a `Named` annotation bound by the bindings
// matches exactly the bound type, an unbound `Named` annotation matches a struct or enum of that
// name whatever its type arguments, and `Inferred` matches `Unit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/definitions.hpp"
#include "quarn_hir/analysis/drop_needs.hpp"
#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/hir.hpp"

namespace quarn_hir::executable {

// Type-parameter name -> TypeId. An empty map binds nothing (the same as no bindings).
using GenericBindings = GenericEnv;

// The most statements one drop glue may hold.
inline constexpr std::uint32_t kMaxDropGlueStatements = 65'536;

template <class T>
using GlueResult = std::expected<T, Diagnostic>;

// What the functions read: the view and the one answer to whether a type needs a drop, which the
// analysis owns (analysis/drop_needs.hpp).
using quarn_hir::drop_glue_view;
using quarn_hir::DropGlueView;

// ---------------------------------------------------------------------------------------------
// Drop glue

// Whether a value of `type` needs drop glue: quarn_hir::type_needs_drop (analysis/drop_needs.hpp).
GlueResult<bool> concrete_type_needs_drop(const DropGlueView& view, TypeId type, std::set<TypeId>& visiting);
GlueResult<bool> concrete_type_needs_drop(const HirProgram& program, TypeId type, std::set<TypeId>& visiting);
// Whether a part of type `type` (a field, an element, a payload) needs a drop: as above, and a
// closure, which its holder releases when it ends (a closure by itself needs none: the local
// that holds it releases it).
GlueResult<bool> concrete_part_needs_drop(const DropGlueView& view, TypeId type);
// The glue of a closure held by a field, an element or a payload at `place`: its release (a Drop
// of the place with no glue of its own), so that what the closure owns goes with its holder.
HirStatement closure_release(HirPlace place, quarn_ast::Span span);

// Whether a value of the closed `type` is Copy, so that reading it leaves the place it is read
// from whole, as the analyser answers it: a closure and a type parameter are not; an array is
// when its element is; a struct or enum is when it has a definition, no user drop function, and
// every field (struct) or payload (enum) is Copy as written: not when written as a `list`,
// `bytes`, `buffer` or closure, else when its first matching table entry is Copy; every other
// type (scalars, `str`, `list`, `bytes`, `buffer`, pointers, borrows, slices, views, functions)
// is. A type met again
// on the path adds nothing; a type nested deeper than kMaxTypeNesting parts is not Copy. A TypeId
// outside the table is a broken invariant (std::out_of_range).
bool concrete_type_is_copy(const DropGlueView& view, TypeId type);

// The glue of the value of `type` held in `place` (see the top of this file), every generated
// node carrying `span`. Called for types that need a drop; array elements are handed on without
// asking. Failures, at `span`: E_HIR_DROP_BORROW "concrete drop glue lacks its mutable borrow
// type" (the table has no `Borrow { mutable: true }` of a type with a user drop function);
// E_HIR_DROP_INDEX "canonical usize type is missing" (an array, and no `usize` in the table);
// E_HIR_DROP_TYPE "drop glue struct definition is missing" / "drop glue enum definition is
// missing"; E_HIR_DROP_GLUE_LIMIT "drop glue of `{}` needs more than {} statements" and "drop
// glue of `{}` nests more than {} levels". The failures of the layout functions, of
// resolved_annotation and of concrete_type_needs_drop pass through unchanged. The first failure
// ends the glue; nothing of it is returned. A TypeId outside the table is a broken invariant.
//
// Hosted values (a `list`, `bytes`, a buffer) have no native layout. With `hosted` set, a part
// whose layout is unavailable for that reason (E_LAYOUT_UNAVAILABLE) is still destroyed as far as
// the engines need: a struct's fields through field places at offset 0, an enum's drop function
// only (no payload match), an array nothing; the engines never read the offsets.
GlueResult<std::vector<HirStatement>> concrete_drop_block(const DropGlueView& view, HirPlace place, TypeId type,
                                                          quarn_ast::Span span, bool hosted = false);
GlueResult<std::vector<HirStatement>> concrete_drop_block(const HirProgram& program, HirPlace place, TypeId type,
                                                          quarn_ast::Span span);

// ---------------------------------------------------------------------------------------------
// Written types

// A quick filter that never consults the layout: true for a written generic instance and for an
// array; for a `Named` annotation whose name the bindings bind, whether the bound type needs a
// drop (a failure counts as true); for another `Named` annotation, whether some type definition
// has exactly that name; false for everything else.
bool annotation_can_need_drop(const DropGlueView& view, const quarn_ast::TypeAnnotation& annotation,
                              const GenericBindings& bindings = {});
bool annotation_can_need_drop(const HirProgram& program, const quarn_ast::TypeAnnotation& annotation,
                              const GenericBindings& bindings = {});

// Whether `annotation` denotes `type` (see the top of this file for how this differs from the
// analyser's test). Nominal types match by definition name: equal names, or equal parts after
// the last "."; a generic instance also needs as many arguments, each matching. Annotations
// nested deeper than kMaxTypeNesting levels match nothing. A part of `type` outside the table is
// a broken invariant (std::out_of_range).
bool annotation_matches(const DropGlueView& view, const CanonicalType& type, const quarn_ast::TypeAnnotation& annotation,
                        const GenericBindings& bindings);
bool annotation_matches(const HirProgram& program, const CanonicalType& type,
                        const quarn_ast::TypeAnnotation& annotation, const GenericBindings& bindings);

// The TypeId of a written type, added to the table when it is new: a `Named` annotation bound by
// the bindings gives the bound type; otherwise an annotation that resolved_annotation resolves
// gives that entry; otherwise `ptr[...]`, `const_ptr[...]`, `borrow [mut] ...`, `array[..., n]`
// and written generic instances (`Option[Pair]`) are built from their interned parts and found
// in the table or appended. Anything else, or a part that gives nothing, gives nothing; so does
// an annotation nested deeper than kMaxTypeNesting levels.
std::optional<TypeId> intern_annotation_type(HirProgram& program, const quarn_ast::TypeAnnotation& annotation,
                                             const GenericBindings& bindings = {});
// The same over a bare table (new entries are appended) ...
std::optional<TypeId> intern_annotation_type(std::vector<CanonicalType>& types, std::span<const TypeDef> type_defs,
                                             const quarn_ast::TypeAnnotation& annotation,
                                             const GenericBindings& bindings = {});
// ... and over an interner (new entries are interned), with the lookups of `type_defs` when
// there are some.
std::optional<TypeId> intern_annotation_type(Interner& types, std::span<const TypeDef> type_defs,
                                             const quarn_ast::TypeAnnotation& annotation,
                                             const GenericBindings& bindings = {},
                                             const DefinitionIndex* definitions = nullptr);

}  // namespace quarn_hir::executable
