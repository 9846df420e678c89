// Data layout: the size and alignment of every canonical type under a target data layout, the
// field offsets of structs and the tag and payload placement of enums. This is the one memory
// layout of the system; the analyser, the executable form, the engines and the native lowering
// all read it from here.
//
// Every size, alignment and offset is an unsigned 32-bit byte count. Sums, products and
// roundings are computed in 64 bits and checked against that width; a crossing is an ordinary
// Diagnostic ("E_LAYOUT_OVERFLOW"), as is every other failure. Nothing is reported anywhere:
// callers decide what to do with a failure.
//
// Enum values: bytes 0 to 3 hold the tag (the variant's discriminant as an unsigned 32-bit
// value); every variant's payload starts at one payload offset, never below 4, and the
// variants share the payload area.
//
// The functions read a LayoutView: the type table, the type definitions and the data layout,
// borrowed. A view over a HirProgram serves the later stages; a view over an Analyzer lays out
// the analysis state built so far; the monomorphiser builds one over its growing table. A view
// borrows: rebuild it after the table it looks at grows.
//
// Recursion guard: a LayoutVisited value. It holds the TypeIds being laid out on the current
// path (a type met again on its own path has no finite layout) and the nesting depth; a walk
// deeper than kMaxTypeNesting levels fails with "E_LAYOUT_DEPTH". A query starts with an empty
// one. It also remembers the layouts finished during the query, so that a type reached along
// many paths (a struct of two fields of a struct of two fields ...) is laid out once; reuse
// gives exactly the answer a fresh walk would, the depth bound included. Use one LayoutVisited
// per query, or per program that does not change while it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/definitions.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"

namespace quarn_hir {

// ---------------------------------------------------------------------------------------------
// Results

struct TypeLayout {
    std::uint32_t size = 0;
    std::uint32_t align = 1;
    friend bool operator==(const TypeLayout&, const TypeLayout&) = default;
};

struct StructLayout {
    std::uint32_t size = 0;
    std::uint32_t align = 1;
    std::vector<std::uint32_t> field_offsets;  // one per field, in declaration order
    friend bool operator==(const StructLayout&, const StructLayout&) = default;
};

struct EnumLayout {
    std::uint32_t size = 4;
    std::uint32_t align = 4;
    std::uint32_t payload_size = 0;    // the largest payload of any variant, rounded
    std::uint32_t payload_align = 1;   // the largest payload alignment, at least 1
    std::uint32_t payload_offset = 4;  // where every variant's payload begins
    friend bool operator==(const EnumLayout&, const EnumLayout&) = default;
};

// One field of a struct instance, or one payload value of a variant: its TypeId in the instance
// and its offset from the start of the struct or enum value.
struct FieldLayout {
    TypeId ty;
    std::uint32_t offset = 0;
    friend bool operator==(const FieldLayout&, const FieldLayout&) = default;
};

struct VariantLayout {
    std::uint32_t discriminant = 0;  // the tag value
    std::uint32_t payload_offset = 4;
    std::vector<FieldLayout> fields;  // the payload values in order
    friend bool operator==(const VariantLayout&, const VariantLayout&) = default;
};

template <class T>
using LayoutResult = std::expected<T, Diagnostic>;

// ---------------------------------------------------------------------------------------------
// What the layout functions read

struct LayoutView {
    std::span<const CanonicalType> types;  // position = TypeId
    std::span<const TypeDef> type_defs;
    TargetDataLayout layout;
    // An interner holding exactly `types`, when there is one: exact lookups then use its index
    // instead of a scan. Results are the same either way.
    const Interner* index = nullptr;
    // The lookups of `type_defs` (and of the nominal entries of `types`, when it covers the whole
    // table), when there are some: lookups by symbol and name then use them instead of a scan.
    // Results are the same either way.
    const DefinitionIndex* definitions = nullptr;

    // The entry of the type table; an id outside it is a broken invariant (std::out_of_range).
    const CanonicalType& type(TypeId id) const;
    // The first type definition with this symbol, if any.
    const TypeDef* find_type_def(SymbolId symbol) const;
    // The first type definition named exactly `name`, and the first whose name matches `written`
    // (definition_name_matches), if any.
    const TypeDef* find_type_def_named(std::string_view name) const;
    const TypeDef* find_type_def_matching(std::string_view written) const;
    // Whether a type definition with this symbol has a name that matches `written`.
    bool symbol_matches(SymbolId symbol, std::string_view written) const;
    // The lowest TypeId whose entry equals `type`.
    std::optional<TypeId> find_type(const CanonicalType& type) const;
};

// A view of a checked program.
LayoutView layout_view(const HirProgram& program);
// A view of the analysis state built so far (its interner's table and type definitions).
LayoutView layout_view(const Analyzer& analyzer);

// The recursion guard of one query (see the top of this file).
struct LayoutVisited {
    std::set<TypeId> types;  // TypeIds on the current path
    std::size_t depth = 0;   // levels of nesting below the query's type

    // Layouts finished during the query, with the number of levels below them.
    struct Finished {
        TypeLayout layout;
        std::size_t height = 0;
    };
    std::map<TypeId, Finished> finished_types;
    // Keyed by the definition's position in the view's type_defs and the type arguments.
    std::map<std::pair<std::size_t, std::vector<TypeId>>, Finished> finished_definitions;
    std::size_t deepest = 0;  // the deepest level reached by the walk in progress
};

// Type-parameter name -> TypeId, as in the analyser.
using LayoutBindings = GenericEnv;

// ---------------------------------------------------------------------------------------------
// The layout functions. Each has a form over a view and, for the later stages, one over a
// checked program.

// Size and alignment of any type, with a fresh guard.
LayoutResult<TypeLayout> layout_of(const LayoutView& view, TypeId type);
LayoutResult<TypeLayout> layout_of(const HirProgram& program, TypeId type);

// The same inside an enclosing query.
LayoutResult<TypeLayout> layout_of_inner(const LayoutView& view, TypeId type, LayoutVisited& visited);
LayoutResult<TypeLayout> layout_of_inner(const HirProgram& program, TypeId type, LayoutVisited& visited);

// All field offsets of a struct instance, with a fresh guard.
LayoutResult<StructLayout> layout_struct(const LayoutView& view, SymbolId symbol, const std::vector<TypeId>& args);
LayoutResult<StructLayout> layout_struct(const HirProgram& program, SymbolId symbol, const std::vector<TypeId>& args);

// The same inside an enclosing query.
LayoutResult<StructLayout> layout_aggregate(const LayoutView& view, SymbolId symbol, const std::vector<TypeId>& args,
                                            LayoutVisited& visited);
LayoutResult<StructLayout> layout_aggregate(const HirProgram& program, SymbolId symbol,
                                            const std::vector<TypeId>& args, LayoutVisited& visited);

// Size, alignment and payload placement of an enum instance.
LayoutResult<EnumLayout> layout_enum(const LayoutView& view, SymbolId symbol, const std::vector<TypeId>& args,
                                     LayoutVisited& visited);
LayoutResult<EnumLayout> layout_enum(const HirProgram& program, SymbolId symbol, const std::vector<TypeId>& args,
                                     LayoutVisited& visited);

// The tag value and the absolute offset and TypeId of each payload value of one variant of an
// enum instance. A type whose definition is a struct is a broken invariant (std::logic_error).
LayoutResult<VariantLayout> enum_variant_layout(const LayoutView& view, TypeId enum_type, VariantId variant);
LayoutResult<VariantLayout> enum_variant_layout(const HirProgram& program, TypeId enum_type, VariantId variant);

// A field's concrete TypeId and absolute offset in a struct instance. A type whose definition is
// an enum is a broken invariant (std::logic_error).
LayoutResult<FieldLayout> struct_field_layout(const LayoutView& view, TypeId struct_type, FieldId field);
LayoutResult<FieldLayout> struct_field_layout(const HirProgram& program, TypeId struct_type, FieldId field);

// The layout of a field or payload as written in a definition, under the definition's bindings.
LayoutResult<TypeLayout> layout_annotation(const LayoutView& view, const quarn_ast::TypeAnnotation& annotation,
                                           const LayoutBindings& bindings, LayoutVisited& visited);
LayoutResult<TypeLayout> layout_annotation(const HirProgram& program, const quarn_ast::TypeAnnotation& annotation,
                                           const LayoutBindings& bindings, LayoutVisited& visited);

// The existing TypeId of a written type in an instance: a bound parameter name gives its
// binding, anything else the first table entry it matches. Never interns.
LayoutResult<TypeId> resolved_annotation(const LayoutView& view, const quarn_ast::TypeAnnotation& annotation,
                                         const LayoutBindings& bindings);
LayoutResult<TypeId> resolved_annotation(const HirProgram& program, const quarn_ast::TypeAnnotation& annotation,
                                         const LayoutBindings& bindings);

// Whether a written type denotes `type` (structurally; nominal types by definition name).
// Annotations nested deeper than kMaxTypeNesting levels match nothing.
bool annotation_matches(const LayoutView& view, const quarn_ast::TypeAnnotation& annotation,
                        const CanonicalType& type, const LayoutBindings& bindings);
bool annotation_matches(const HirProgram& program, const quarn_ast::TypeAnnotation& annotation,
                        const CanonicalType& type, const LayoutBindings& bindings);

// The entries of the view's table a written type can denote under `bindings`, lowest TypeId
// first: every entry that annotation_matches here, or the executable form's test of the same
// name (drop_glue.hpp), accepts is among them, so a caller confirms each with its own test. A
// scalar gives its one entry; a struct or enum name the entries of the definitions of that name
// (and a bound name its binding); a pointer, borrow, slice, array or list the entries built from
// its part's candidates. Nothing, and every entry has to be tried, when the view has no
// interner, when a nominal lookup is needed and its definitions' index does not cover the whole
// table, and for written function and closure types.
std::optional<std::vector<TypeId>> annotation_candidates(const LayoutView& view,
                                                         const quarn_ast::TypeAnnotation& annotation,
                                                         const LayoutBindings& bindings);

}  // namespace quarn_hir
