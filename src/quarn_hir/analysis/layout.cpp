/*
 * Computes sizes, alignments and field offsets of types for a target data layout, and matches
 * written annotations to entries of the canonical type table. A query starts from a TypeId, a
 * symbol or an annotation, and the walks call each other: fields are stored as annotations, while
 * a bound type parameter or a known nominal type leads back to a TypeId. One LayoutVisited travels
 * through a walk and holds the types in progress, the nesting depth and the finished layouts.
 * Ordinary failures return as Diagnostics; an out-of-range TypeId throws. The forms taking a
 * HirProgram wrap it in a view without a type index.
 */
#include "quarn_hir/analysis/layout.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <variant>

#include "quarn_ast/text.hpp"
#include "quarn_hir/analysis/annotations.hpp"
#include "quarn_hir/analysis/limits.hpp"

namespace quarn_hir {

namespace {

using quarn_ast::Span;
using quarn_ast::TypeAnnotation;

// Position given to failures that have no source span of their own, such as an arithmetic overflow
// found in `align_up`.
constexpr Span kNoPosition{1, 1};
// Kept as 64 bits so that sums and products can be compared with it before they are narrowed to
// the u32 fields of a layout.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Returning std::unexpected lets one helper serve functions with different value types, since it
// converts to whichever LayoutResult the caller returns.
std::unexpected<Diagnostic> failure(std::string_view code, Span span, std::string message) {
    return std::unexpected(make_diagnostic(code, span, std::move(message)));
}

// Shared by fresh walks and by layouts reused in `remembered`, so that both report the bound with
// the same error.
std::unexpected<Diagnostic> depth_failure() {
    return failure("E_LAYOUT_DEPTH", kNoPosition,
                   "type nesting exceeds " + std::to_string(kMaxTypeNesting) + " levels in layout");
}

std::unexpected<Diagnostic> unavailable_failure() {
    return failure("E_LAYOUT_UNAVAILABLE", kNoPosition, "open or hosted compatibility type has no native object layout");
}

std::unexpected<Diagnostic> zero_alignment_failure() {
    return failure("E_LAYOUT_ALIGNMENT", kNoPosition, "alignment cannot be zero");
}

// The smallest multiple of `align` not below `offset`, both at most 2^32 - 1.
LayoutResult<std::uint32_t> align_up(std::uint64_t offset, std::uint64_t align) {
    // Has to come first: with a zero alignment the division below would divide by zero, or at
    // offset 0 the subtraction would wrap and be reported as an overflow.
    if (align == 0) return zero_alignment_failure();
    // Both inputs fit in 32 bits, so the 64-bit sum cannot wrap. Offset 5 with alignment 4 gives 8
    // / 4 * 4 = 8, and offset 8 gives 11 / 4 * 4 = 8 again. Offset 4294967293 with alignment 4
    // sums to 4294967296 and fails here.
    if (offset + align - 1 > kU32Max) {
        return failure("E_LAYOUT_OVERFLOW", kNoPosition, "alignment arithmetic overflows u32");
    }
    // Division rather than masking, so that an alignment that is not a power of two (only a
    // malformed data layout gives one) still rounds to a multiple of itself.
    return static_cast<std::uint32_t>((offset + align - 1) / align * align);
}

// Type-parameter names of a definition bound to arguments, pairwise as far as both lists reach.
LayoutBindings bind_parameters(const TypeDef& def, const std::vector<TypeId>& args) {
    LayoutBindings bindings;
    // Lists of different lengths are not an error at this point. A parameter left without an
    // argument is later treated as an ordinary type name, and fails there unless a definition
    // carries that name.
    const std::size_t count = std::min(def.generic_params.size(), args.size());
    // If two parameters share a name, the later one wins.
    for (std::size_t i = 0; i < count; ++i) bindings.insert_or_assign(def.generic_params[i], args[i]);
    return bindings;
}

// The result points into `type` and lives no longer than it. Null means another kind of type or
// another symbol, which is different from a pointer to an empty list, the answer for a matching
// type without arguments.
const std::vector<TypeId>* args_of_symbol(const CanonicalType& type, SymbolId symbol) {
    if (const auto* s = type.get_if<CanonicalType::Struct>(); s && s->symbol == symbol) return &s->args;
    if (const auto* e = type.get_if<CanonicalType::Enum>(); e && e->symbol == symbol) return &e->args;
    return nullptr;
}

// The first table entry that is a Struct or Enum of `symbol` with exactly `args`.
std::optional<TypeId> find_nominal(const LayoutView& view, SymbolId symbol, const std::vector<TypeId>& args) {
    // The index looks up whole types and the symbol alone does not say whether it names a struct
    // or an enum, so both forms are tried.
    if (view.index != nullptr) {
        const auto as_struct = view.find_type(CanonicalType::Struct{symbol, args});
        const auto as_enum = view.find_type(CanonicalType::Enum{symbol, args});
        // The lower id is the earlier table entry, the one the scan below would reach first.
        if (as_struct && as_enum) return std::min(*as_struct, *as_enum);
        return as_struct ? as_struct : as_enum;
    }
    for (std::size_t i = 0; i < view.types.size(); ++i) {
        const auto* found = args_of_symbol(view.types[i], symbol);
        if (found != nullptr && *found == args) return TypeId{static_cast<std::uint32_t>(i)};
    }
    return std::nullopt;
}

// 64-bit integers and floats: 8 bytes, aligned to 4 where pointers take 4 bytes, else to 8.
TypeLayout wide_scalar(const TargetDataLayout& layout) { return {8, layout.pointer_size == 4 ? 4u : 8u}; }

// LegacyInt takes the same room as the 32-bit integers. The 64-bit kinds and Usize depend on the
// target, so their alignment can differ between data layouts.
TypeLayout integer_layout(IntegerType kind, const TargetDataLayout& layout) {
    switch (kind) {
        case IntegerType::I8:
        case IntegerType::U8: return {1, 1};
        case IntegerType::I16:
        case IntegerType::U16: return {2, 2};
        case IntegerType::I32:
        case IntegerType::U32:
        case IntegerType::LegacyInt: return {4, 4};
        case IntegerType::I64:
        case IntegerType::U64: return wide_scalar(layout);
        case IntegerType::Usize: return {layout.usize_size, layout.usize_align};
    }
    // The switch returns for each kind it lists, so this is reached only by a value outside them.
    throw std::logic_error("invalid IntegerType");
}

// The pointee plays no part in the result. That is what lets a struct hold a pointer to its own
// type without counting as recursive by value.
TypeLayout pointer_layout(const TargetDataLayout& layout) { return {layout.pointer_size, layout.pointer_align}; }

// A pointer and a length: slices, string views, closures.
LayoutResult<TypeLayout> pointer_and_length_layout(const TargetDataLayout& layout) {
    // One operand is widened so that the addition is done in 64 bits and can be checked before
    // narrowing.
    const std::uint64_t size = std::uint64_t{layout.pointer_size} + layout.usize_size;
    if (size > kU32Max) return failure("E_LAYOUT_OVERFLOW", kNoPosition, "slice layout overflows u32");
    return TypeLayout{static_cast<std::uint32_t>(size), std::max(layout.pointer_align, layout.usize_align)};
}

// The element's size is used as the stride, with no padding added between elements: an element of
// size 8 and alignment 4 repeated 3 times gives size 24 and alignment 4. A length of 0 gives size
// 0 but keeps the element's alignment.
LayoutResult<TypeLayout> array_layout(TypeLayout element, std::uint32_t length) {
    const std::uint64_t size = std::uint64_t{element.size} * length;
    if (size > kU32Max) return failure("E_LAYOUT_OVERFLOW", kNoPosition, "array layout overflows u32");
    return TypeLayout{static_cast<std::uint32_t>(size), element.align};
}

// One level deeper into a type (an array element, a field, a payload value); the level is left
// again when the guard ends.
class Level {
public:
    // Counts the level only when the bound allows it and records that in `entered_`, so the
    // destructor undoes exactly what was done here. `deepest` is a high-water mark that is not
    // lowered when the level is left; `remembered` reads it to learn how far down a walk went.
    explicit Level(LayoutVisited& visited) : visited_(visited) {
        entered_ = visited_.depth < kMaxTypeNesting;
        if (!entered_) return;
        ++visited_.depth;
        visited_.deepest = std::max(visited_.deepest, visited_.depth);
    }
    ~Level() {
        if (entered_) --visited_.depth;
    }
    // A copy would run the destructor twice for one entered level and leave `depth` too low.
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    // False when the level would pass the nesting bound.
    bool entered() const { return entered_; }

private:
    LayoutVisited& visited_;
    bool entered_ = false;
};

// A layout one level below the current one.
LayoutResult<TypeLayout> nested_annotation(const LayoutView& view, const TypeAnnotation& annotation,
                                           const LayoutBindings& bindings, LayoutVisited& visited) {
    // The guard has to be a named local that lasts through the call below; a temporary would give
    // the level back before the walk into the nested type began.
    Level level(visited);
    if (!level.entered()) return depth_failure();
    return layout_annotation(view, annotation, bindings, visited);
}

// Looks `key` up among the layouts finished in this query, or computes it and remembers a
// success with the number of levels below it. A layout reused at a depth where a fresh walk
// would pass the nesting bound fails as that walk would.
template <class Key, class Compute>
LayoutResult<TypeLayout> remembered(LayoutVisited& visited, std::map<Key, LayoutVisited::Finished>& finished,
                                    const Key& key, Compute&& compute) {
    if (const auto it = finished.find(key); it != finished.end()) {
        // The stored height is relative to the place where the layout was computed, so the current
        // depth is added: a layout 3 levels tall reused at depth 5 reaches depth 8.
        const std::size_t reach = visited.depth + it->second.height;
        if (reach > kMaxTypeNesting) return depth_failure();
        // A reused layout counts towards the height of the type around it just as a walk would.
        // Without this the outer type would be remembered as shallower than it is, and could later
        // slip past the nesting bound when reused deeper down.
        visited.deepest = std::max(visited.deepest, reach);
        return it->second.layout;
    }
    // The mark is restarted at the current depth to measure this type alone, and the earlier mark
    // is merged back afterwards. At depth 2 with an outer mark of 6, a computation that reaches
    // depth 4 has height 2, and the mark returns to 6.
    const std::size_t outer_deepest = visited.deepest;
    visited.deepest = visited.depth;
    LayoutResult<TypeLayout> result = compute();
    const std::size_t height = visited.deepest - visited.depth;
    visited.deepest = std::max(outer_deepest, visited.deepest);
    // Failures are left out because a depth or recursion failure depends on where the walk stood,
    // not just on the key.
    if (result) finished.emplace(key, LayoutVisited::Finished{*result, height});
    return result;
}

// The one canonical type a written scalar denotes, if the annotation is one (`Inferred` stands
// for unit).
std::optional<CanonicalType> scalar_type(const TypeAnnotation& annotation) {
    using CT = CanonicalType;
    // This merely proposes a type for the lookup in `candidates`. `matches` still rejects an
    // Inferred annotation, so resolving one fails even when the table holds unit.
    return std::visit(
        []<class A>(const A&) -> std::optional<CT> {
            using namespace quarn_ast;
            if constexpr (std::is_same_v<A, UnitType> || std::is_same_v<A, InferredType>) return CT::Unit{};
            else if constexpr (std::is_same_v<A, IntType>) return integer_type(IntegerType::LegacyInt);
            else if constexpr (std::is_same_v<A, I8Type>) return integer_type(IntegerType::I8);
            else if constexpr (std::is_same_v<A, U8Type>) return integer_type(IntegerType::U8);
            else if constexpr (std::is_same_v<A, I16Type>) return integer_type(IntegerType::I16);
            else if constexpr (std::is_same_v<A, U16Type>) return integer_type(IntegerType::U16);
            else if constexpr (std::is_same_v<A, I32Type>) return integer_type(IntegerType::I32);
            else if constexpr (std::is_same_v<A, U32Type>) return integer_type(IntegerType::U32);
            else if constexpr (std::is_same_v<A, I64Type>) return integer_type(IntegerType::I64);
            else if constexpr (std::is_same_v<A, U64Type>) return integer_type(IntegerType::U64);
            else if constexpr (std::is_same_v<A, UsizeType>) return integer_type(IntegerType::Usize);
            else if constexpr (std::is_same_v<A, FloatType>) return CT::Float{};
            else if constexpr (std::is_same_v<A, F32Type>) return CT::F32{};
            else if constexpr (std::is_same_v<A, F64Type>) return CT::F64{};
            else if constexpr (std::is_same_v<A, BoolType>) return CT::Bool{};
            else if constexpr (std::is_same_v<A, StringViewType>) return CT::StringView{};
            else if constexpr (std::is_same_v<A, StrType>) return CT::LegacyStr{};
            else if constexpr (std::is_same_v<A, BytesType>) return CT::LegacyBytes{};
            else if constexpr (std::is_same_v<A, BufferType>) return CT::LegacyBuffer{};
            else return std::nullopt;
        },
        annotation.node);
}

// Narrows the table to entries worth testing with `matches`, in ascending id order. The two empty
// answers differ: nullopt means the indexes cannot answer and the caller must scan the whole
// table, while an empty list means nothing in the table can match.
std::optional<std::vector<TypeId>> candidates(const LayoutView& view, const TypeAnnotation& annotation,
                                              const LayoutBindings& bindings, std::size_t depth) {
    using namespace quarn_ast;
    using CT = CanonicalType;
    if (view.index == nullptr) return std::nullopt;
    std::vector<TypeId> out;
    // `matches` gives up at the same depth, so the empty list agrees with what a full scan would
    // find.
    if (depth > kMaxTypeNesting) return out;  // matches nothing
    if (const auto scalar = scalar_type(annotation)) {
        if (const auto found = view.find_type(*scalar)) out.push_back(*found);
        return out;
    }
    // The nominal entries need an index of the whole table.
    const DefinitionIndex* definitions = view.definitions;
    // An index that covers a different number of entries than the table holds could miss types, so
    // the function declines to answer and leaves the decision to a scan.
    if (definitions == nullptr || definitions->types_indexed() != view.types.size()) return std::nullopt;
    const auto* named = std::get_if<NamedType>(&annotation.node);
    const auto* generic = std::get_if<GenericType>(&annotation.node);
    if (named != nullptr || generic != nullptr) {
        if (named != nullptr) {
            // A bound parameter proposes its argument, but definitions spelled the same way are
            // still added below, because `matches` accepts a name on either ground.
            if (const auto bound = bindings.find(named->name); bound != bindings.end()) {
                if (const auto found = view.find_type(view.type(bound->second))) out.push_back(*found);
            }
        }
        const std::string& written = named != nullptr ? named->name : generic->base;
        // Entries are proposed whatever their arguments are; comparing the arguments is left to
        // `matches`.
        for (const SymbolId symbol : definitions->symbols_matching(written, view.type_defs)) {
            if (const auto* entries = definitions->nominal_entries(symbol)) {
                out.insert(out.end(), entries->begin(), entries->end());
            }
        }
        // Table order matters because `resolved_annotation` takes the first match. Duplicates
        // arise when the type bound to the name is also an entry of a symbol that matches the
        // name.
        std::ranges::sort(out);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    // The entries built from the candidates of the part.
    const auto built = [&](const TypeAnnotation& part, auto make) -> std::optional<std::vector<TypeId>> {
        // Works from the inside out: each candidate of the part is wrapped by `make` and the
        // result is looked up. For an array of length 4 whose element may be id 3, the lookup is
        // Array{3, 4}. A wrapped type that the table lacks is dropped, while a nullopt from the
        // part is passed on, since an unknown set of parts cannot give a full list.
        const auto parts = candidates(view, part, bindings, depth + 1);
        if (!parts) return std::nullopt;
        for (const TypeId id : *parts) {
            if (const auto found = view.find_type(make(id))) out.push_back(*found);
        }
        // The wrapped types need not stand in the table in the same order as their parts. No
        // duplicates can arise, since different part ids build different types.
        std::ranges::sort(out);
        return out;
    };
    // The mutability flag given to `CT` in these branches has to agree with the test in `matches`,
    // where PointerType and MutSliceType are the mutable forms. With a flag the wrong way round,
    // the entries proposed would all be rejected there.
    if (const auto* pointer = std::get_if<PointerType>(&annotation.node)) {
        return built(*pointer->pointee, [](TypeId id) { return CT(CT::Pointer{true, id}); });
    }
    if (const auto* pointer = std::get_if<ConstPointerType>(&annotation.node)) {
        return built(*pointer->pointee, [](TypeId id) { return CT(CT::Pointer{false, id}); });
    }
    if (const auto* borrow = std::get_if<BorrowType>(&annotation.node)) {
        return built(*borrow->pointee, [&](TypeId id) { return CT(CT::Borrow{borrow->is_mutable, id}); });
    }
    if (const auto* slice = std::get_if<SliceType>(&annotation.node)) {
        return built(*slice->element, [](TypeId id) { return CT(CT::Slice{false, id}); });
    }
    if (const auto* slice = std::get_if<MutSliceType>(&annotation.node)) {
        return built(*slice->element, [](TypeId id) { return CT(CT::Slice{true, id}); });
    }
    if (const auto* array = std::get_if<ArrayType>(&annotation.node)) {
        return built(*array->element, [&](TypeId id) { return CT(CT::Array{id, array->length}); });
    }
    if (const auto* list = std::get_if<ListType>(&annotation.node)) {
        return built(*list->element, [](TypeId id) { return CT(CT::LegacyList{id}); });
    }
    // Function and closure annotations end here. They have several parts, for which no
    // combinations are built, so the caller scans the table.
    return std::nullopt;
}

// Struct or enum layout of a definition reached without a TypeId.
LayoutResult<TypeLayout> definition_layout(const LayoutView& view, const TypeDef& def, std::vector<TypeId> args,
                                           LayoutVisited& visited) {
    // `def` has to be an element of `view.type_defs` and not a copy, because its position is found
    // by pointer subtraction. The position and the arguments together identify the finished
    // layout.
    const auto position = static_cast<std::size_t>(&def - view.type_defs.data());
    auto key = std::make_pair(position, std::move(args));
    // There is no TypeId to enter in `visited.types` on this path. A definition that contains
    // itself by value and has no table entry therefore runs into the nesting bound and fails with
    // E_LAYOUT_DEPTH, not with E_RECURSIVE_LAYOUT.
    return remembered(visited, visited.finished_definitions, key, [&]() -> LayoutResult<TypeLayout> {
        if (def.kind.as_enum() != nullptr) {
            auto layout = layout_enum(view, def.symbol, key.second, visited);
            if (!layout) return std::unexpected(std::move(layout.error()));
            return TypeLayout{layout->size, layout->align};
        }
        auto layout = layout_aggregate(view, def.symbol, key.second, visited);
        if (!layout) return std::unexpected(std::move(layout.error()));
        return TypeLayout{layout->size, layout->align};
    });
}

// The layout of the nominal type `def` with `args`: through its TypeId when the table holds it,
// else directly from the definition.
LayoutResult<TypeLayout> nominal_layout(const LayoutView& view, const TypeDef& def, std::vector<TypeId> args,
                                        LayoutVisited& visited) {
    // Going through the TypeId where there is one marks the type as in progress and shares its
    // finished layout with other uses of the same id.
    if (const auto existing = find_nominal(view, def.symbol, args)) return layout_of_inner(view, *existing, visited);
    return definition_layout(view, def, std::move(args), visited);
}

// The layout of a type met inside a definition, computed on the variants of the canonical type.
LayoutResult<TypeLayout> compute_type_layout(const LayoutView& view, const CanonicalType& type,
                                             LayoutVisited& visited) {
    // Every size returned below has to agree with `layout_annotation`, because the same type can
    // be reached by its TypeId in one place and by its written form in another.
    const TargetDataLayout& dl = view.layout;
    using CT = CanonicalType;
    switch (type.kind()) {
        // Unit takes no room, and an alignment of 1 leaves the running offset of a struct
        // unchanged.
        case CT::Kind::Unit: return TypeLayout{0, 1};
        case CT::Kind::Integer: return integer_layout(type.get_if<CT::Integer>()->kind, dl);
        case CT::Kind::Bool: return TypeLayout{1, 1};
        case CT::Kind::Float:
        case CT::Kind::F32: return TypeLayout{4, 4};
        case CT::Kind::F64: return wide_scalar(dl);
        case CT::Kind::LegacyStr:
        case CT::Kind::Pointer:
        case CT::Kind::Borrow:
        case CT::Kind::Function: return pointer_layout(dl);
        case CT::Kind::Slice:
        case CT::Kind::StringView:
        case CT::Kind::ClosureShape: return pointer_and_length_layout(dl);
        case CT::Kind::Array: {
            const auto& array = *type.get_if<CT::Array>();
            LayoutResult<TypeLayout> element;
            {
                // Takes one level for the element, as `nested_annotation` does for a written
                // array, so that both ways of reaching an array count the same depth.
                Level level(visited);
                if (!level.entered()) return depth_failure();
                element = layout_of_inner(view, array.element, visited);
            }
            if (!element) return element;
            return array_layout(*element, array.length);
        }
        case CT::Kind::Struct: {
            // The struct takes no level of its own here; each of its fields does so in
            // `place_value`. Only size and alignment are passed up, and the field offsets are
            // dropped.
            auto layout = layout_aggregate(view, type.get_if<CT::Struct>()->symbol, type.get_if<CT::Struct>()->args, visited);
            if (!layout) return std::unexpected(std::move(layout.error()));
            return TypeLayout{layout->size, layout->align};
        }
        case CT::Kind::Enum: {
            auto layout = layout_enum(view, type.get_if<CT::Enum>()->symbol, type.get_if<CT::Enum>()->args, visited);
            if (!layout) return std::unexpected(std::move(layout.error()));
            return TypeLayout{layout->size, layout->align};
        }
        // A generic parameter has no size until it is bound to an argument, so it gets the same
        // failure as the legacy kinds that have no object layout.
        case CT::Kind::LegacyBytes:
        case CT::Kind::LegacyBuffer:
        case CT::Kind::LegacyList:
        case CT::Kind::GenericParam: return unavailable_failure();
    }
    throw std::logic_error("invalid canonical type");
}

// A struct field or an enum payload value: laid out, checked for zero alignment, placed at the
// rounded running offset. Returns the value's layout and its place.
struct Placed {
    // For a packed struct the alignment in here is already lowered to 1, so the caller can fold it
    // into the struct's alignment as it stands.
    TypeLayout layout;
    // Relative to the start of the struct, or for an enum to the start of the payload area and not
    // of the enum itself.
    std::uint32_t place = 0;
};

LayoutResult<Placed> place_value(const LayoutView& view, const TypeAnnotation& annotation, bool packed,
                                 std::uint64_t offset, const LayoutBindings& bindings, LayoutVisited& visited) {
    auto layout = nested_annotation(view, annotation, bindings, visited);
    if (!layout) return std::unexpected(std::move(layout.error()));
    // Packing lowers the alignment but leaves the field's own size alone, including padding inside
    // a nested struct. A 1-byte field followed by a 4-byte one is placed at 0 and 1 for a total of
    // 5 when packed, and at 0 and 4 for a total of 8 otherwise.
    if (packed) layout->align = 1;
    if (layout->align == 0) return zero_alignment_failure();
    auto place = align_up(offset, layout->align);
    if (!place) return std::unexpected(std::move(place.error()));
    return Placed{*layout, *place};
}

bool matches(const LayoutView& view, const TypeAnnotation& annotation, const CanonicalType& type,
             const LayoutBindings& bindings, std::size_t depth);

// Compares the lists position by position, and two empty lists match. It adds no nesting level
// itself, so callers pass the depth that belongs to the elements.
bool matches_all(const LayoutView& view, const std::vector<TypeAnnotation>& annotations,
                 const std::vector<TypeId>& types, const LayoutBindings& bindings, std::size_t depth) {
    if (annotations.size() != types.size()) return false;
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        if (!matches(view, annotations[i], view.type(types[i]), bindings, depth)) return false;
    }
    return true;
}

// Null tells the caller that the type is neither a struct nor an enum; an empty list is a valid
// answer for a nominal type without arguments.
const std::vector<TypeId>* nominal_args(const CanonicalType& type) {
    if (const auto* s = type.get_if<CanonicalType::Struct>()) return &s->args;
    if (const auto* e = type.get_if<CanonicalType::Enum>()) return &e->args;
    return nullptr;
}

// `type` must be a struct or an enum, as the second lookup is dereferenced without a test. Both
// callers make sure of it by checking `nominal_args` for null first.
SymbolId nominal_symbol(const CanonicalType& type) {
    if (const auto* s = type.get_if<CanonicalType::Struct>()) return s->symbol;
    return type.get_if<CanonicalType::Enum>()->symbol;
}

// Walks the annotation and the canonical type in step, comparing the kind, then flags and lengths,
// then the parts. This is the deciding test for resolving an annotation; `candidates` merely
// reduces the number of entries it is run on.
bool matches(const LayoutView& view, const TypeAnnotation& annotation, const CanonicalType& type,
             const LayoutBindings& bindings, std::size_t depth) {
    // Passing the bound counts as no match and not as an error, so an annotation nested too deeply
    // is finally reported as unresolved.
    if (depth > kMaxTypeNesting) return false;
    using CT = CanonicalType;
    // One step down into a part: the written form is paired with the TypeId stored in the
    // canonical type, and the depth grows by one.
    const auto inner = [&](const TypeAnnotation& written, TypeId actual) {
        return matches(view, written, view.type(actual), bindings, depth + 1);
    };
    const auto integer = [&](IntegerType kind) {
        const auto* i = type.get_if<CT::Integer>();
        return i != nullptr && i->kind == kind;
    };
    return std::visit(
        [&]<class A>([[maybe_unused]] const A& written) -> bool {
            using namespace quarn_ast;
            if constexpr (std::is_same_v<A, UnitType>) return type.is<CT::Unit>();
            else if constexpr (std::is_same_v<A, IntType>) return integer(IntegerType::LegacyInt);
            else if constexpr (std::is_same_v<A, I8Type>) return integer(IntegerType::I8);
            else if constexpr (std::is_same_v<A, U8Type>) return integer(IntegerType::U8);
            else if constexpr (std::is_same_v<A, I16Type>) return integer(IntegerType::I16);
            else if constexpr (std::is_same_v<A, U16Type>) return integer(IntegerType::U16);
            else if constexpr (std::is_same_v<A, I32Type>) return integer(IntegerType::I32);
            else if constexpr (std::is_same_v<A, U32Type>) return integer(IntegerType::U32);
            else if constexpr (std::is_same_v<A, I64Type>) return integer(IntegerType::I64);
            else if constexpr (std::is_same_v<A, U64Type>) return integer(IntegerType::U64);
            else if constexpr (std::is_same_v<A, UsizeType>) return integer(IntegerType::Usize);
            else if constexpr (std::is_same_v<A, FloatType>) return type.is<CT::Float>();
            else if constexpr (std::is_same_v<A, F32Type>) return type.is<CT::F32>();
            else if constexpr (std::is_same_v<A, F64Type>) return type.is<CT::F64>();
            else if constexpr (std::is_same_v<A, BoolType>) return type.is<CT::Bool>();
            else if constexpr (std::is_same_v<A, StrType>) return type.is<CT::LegacyStr>();
            else if constexpr (std::is_same_v<A, BytesType>) return type.is<CT::LegacyBytes>();
            else if constexpr (std::is_same_v<A, BufferType>) return type.is<CT::LegacyBuffer>();
            else if constexpr (std::is_same_v<A, StringViewType>) return type.is<CT::StringView>();
            else if constexpr (std::is_same_v<A, ListType>) {
                const auto* list = type.get_if<CT::LegacyList>();
                return list != nullptr && inner(*written.element, list->element);
            } else if constexpr (std::is_same_v<A, PointerType> || std::is_same_v<A, ConstPointerType>) {
                const auto* pointer = type.get_if<CT::Pointer>();
                // The comparison with `std::is_same_v` turns the two annotation kinds into the
                // expected flag, so a const pointer annotation does not match a mutable pointer.
                // The flag is tested before descending, which saves the walk into the pointee.
                return pointer != nullptr && pointer->is_mutable == std::is_same_v<A, PointerType> &&
                       inner(*written.pointee, pointer->pointee);
            } else if constexpr (std::is_same_v<A, SliceType> || std::is_same_v<A, MutSliceType>) {
                const auto* slice = type.get_if<CT::Slice>();
                return slice != nullptr && slice->is_mutable == std::is_same_v<A, MutSliceType> &&
                       inner(*written.element, slice->element);
            } else if constexpr (std::is_same_v<A, BorrowType>) {
                const auto* borrow = type.get_if<CT::Borrow>();
                return borrow != nullptr && borrow->is_mutable == written.is_mutable &&
                       inner(*written.pointee, borrow->pointee);
            } else if constexpr (std::is_same_v<A, ArrayType>) {
                const auto* array = type.get_if<CT::Array>();
                return array != nullptr && array->length == written.length && inner(*written.element, array->element);
            } else if constexpr (std::is_same_v<A, NamedType>) {
                if (const auto bound = bindings.find(written.name); bound != bindings.end()) {
                    // Compares by value because the caller passes a type and not its id. A bound
                    // type that differs does not settle the matter: the name may still match a
                    // definition below.
                    if (view.type(bound->second) == type) return true;
                }
                const auto* args = nominal_args(type);
                // A bare name matches a nominal type only if that type has no arguments. The null
                // test has to stay in front, since `nominal_symbol` requires a struct or an enum.
                return args != nullptr && args->empty() && view.symbol_matches(nominal_symbol(type), written.name);
            } else if constexpr (std::is_same_v<A, GenericType>) {
                const auto* args = nominal_args(type);
                // The symbol is checked before the arguments, so the argument lists are walked
                // only for instances of the named definition.
                return args != nullptr && view.symbol_matches(nominal_symbol(type), written.base) &&
                       matches_all(view, written.args, *args, bindings, depth + 1);
            } else if constexpr (std::is_same_v<A, FunctionType>) {
                const auto* function = type.get_if<CT::Function>();
                // The calling convention is part of a function type's identity, so two functions
                // with equal parameters and results but different conventions do not match.
                // Closures carry no such test.
                return function != nullptr && function->convention == written.convention &&
                       matches_all(view, written.params, function->params, bindings, depth + 1) &&
                       inner(*written.ret, function->result);
            } else if constexpr (std::is_same_v<A, ClosureType>) {
                const auto* closure = type.get_if<CT::ClosureShape>();
                return closure != nullptr && matches_all(view, written.params, closure->params, bindings, depth + 1) &&
                       inner(*written.ret, closure->result);
            } else {
                // Stops compilation when an annotation kind is added without a branch of its own,
                // instead of letting it silently match nothing.
                static_assert(std::is_same_v<A, InferredType>);
                return false;
            }
        },
        annotation.node);
}

std::string unresolved_message(const TypeAnnotation& annotation) {
    return "cannot resolve concrete layout for `" + quarn_ast::surface(annotation) + "`";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The view

const CanonicalType& LayoutView::type(TypeId id) const {
    // An id outside the table is treated as a programming error and throws, while conditions that
    // a program's types can cause are returned as Diagnostics. The reference points into the table
    // and must not be kept longer than the table.
    if (id.value >= types.size()) {
        throw std::out_of_range("TypeId(" + std::to_string(id.value) + ") outside a type table of " +
                                std::to_string(types.size()) + " entries");
    }
    return types[id.value];
}

const TypeDef* LayoutView::find_type_def(SymbolId symbol) const {
    if (definitions != nullptr) {
        const auto position = definitions->type_def(symbol);
        return position ? &type_defs[*position] : nullptr;
    }
    return find_type_def_by_symbol(type_defs, symbol);
}

// Compares the exact name and yields the first definition carrying it when no index is present.
// The pointer refers to an element of `type_defs`, which `definition_layout` relies on when it
// computes the position.
const TypeDef* LayoutView::find_type_def_named(std::string_view name) const {
    if (definitions != nullptr) {
        const auto position = definitions->type_def_named(name);
        return position ? &type_defs[*position] : nullptr;
    }
    const auto def = std::ranges::find(type_defs, name, &TypeDef::name);
    return def == type_defs.end() ? nullptr : &*def;
}

// Matches through `definition_name_matches` and not by equality. `layout_annotation` uses this
// lookup for the base of a generic type and the exact one for a plain name.
const TypeDef* LayoutView::find_type_def_matching(std::string_view written) const {
    if (definitions != nullptr) {
        const auto position = definitions->type_def_matching(written);
        return position ? &type_defs[*position] : nullptr;
    }
    const auto def = std::ranges::find_if(
        type_defs, [&](const TypeDef& candidate) { return definition_name_matches(candidate.name, written); });
    return def == type_defs.end() ? nullptr : &*def;
}

// In the scan, symbol and name have to agree on the same definition, so a symbol without a
// definition matches no name.
bool LayoutView::symbol_matches(SymbolId symbol, std::string_view written) const {
    if (definitions != nullptr) return definitions->symbol_matches(symbol, written, type_defs);
    return std::ranges::any_of(type_defs, [&](const TypeDef& def) {
        return def.symbol == symbol && definition_name_matches(def.name, written);
    });
}


// This is purely a lookup and adds nothing to the table. Callers have to cope with nullopt, for
// example `nominal_layout`, which then works from the definition.
std::optional<TypeId> LayoutView::find_type(const CanonicalType& type) const {
    if (index != nullptr) return index->find(type);
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
    }
    return std::nullopt;
}

// With a null index, `find_type` and `find_nominal` scan the table, and `candidates` declines so
// that resolving an annotation scans as well.
LayoutView layout_view(const HirProgram& program) {
    return LayoutView{program.types, program.type_defs, program.layout, nullptr};
}

// Supplies both the interner and the definition index. `candidates` still checks that the latter
// covers the whole table before relying on it.
LayoutView layout_view(const Analyzer& analyzer) {
    return LayoutView{analyzer.interner.types(), analyzer.type_defs, analyzer.layout, &analyzer.interner,
                      &analyzer.definition_index()};
}

// ---------------------------------------------------------------------------------------------
// Types by TypeId

LayoutResult<TypeLayout> layout_of(const LayoutView& view, TypeId type) {
    // Each query starts with an empty state, so finished layouts are shared within the query but
    // not between queries.
    LayoutVisited visited;
    return layout_of_inner(view, type, visited);
}

LayoutResult<TypeLayout> layout_of_inner(const LayoutView& view, TypeId type, LayoutVisited& visited) {
    const CanonicalType& canonical = view.type(type);
    // `visited.types` holds the types on the current path, so meeting one again means it contains
    // itself by value. Two fields of the same type in one struct are not mistaken for this,
    // because the first is erased from the set before the second is reached.
    if (visited.types.contains(type)) {
        return failure("E_RECURSIVE_LAYOUT", kNoPosition, "recursive by-value type has no finite layout");
    }
    const auto compute = [&]() -> LayoutResult<TypeLayout> {
        visited.types.insert(type);
        auto result = compute_type_layout(view, canonical, visited);
        // Runs for a failed result as well as for a success, so the set goes back to what it was
        // before this type.
        visited.types.erase(type);
        return result;
    };
    // Only these kinds walk into other types, so only they are worth remembering. The others are
    // worked out directly from the kind and the data layout.
    switch (canonical.kind()) {
        case CanonicalType::Kind::Array:
        case CanonicalType::Kind::Struct:
        case CanonicalType::Kind::Enum: return remembered(visited, visited.finished_types, type, compute);
        default: return compute();
    }
}

// ---------------------------------------------------------------------------------------------
// Structs and enums

LayoutResult<StructLayout> layout_struct(const LayoutView& view, SymbolId symbol, const std::vector<TypeId>& args) {
    LayoutVisited visited;
    return layout_aggregate(view, symbol, args, visited);
}

// Places the fields in declaration order, each at the running offset rounded up to its alignment,
// then rounds the end up to the strictest alignment. Fields of 1, 4 and 2 bytes, each aligned to
// its size, land at 0, 4 and 8; the end is 10, the alignment 4 and the size 12. A struct without
// fields gets size 0 and alignment 1.
LayoutResult<StructLayout> layout_aggregate(const LayoutView& view, SymbolId symbol, const std::vector<TypeId>& args,
                                            LayoutVisited& visited) {
    const TypeDef* def = view.find_type_def(symbol);
    if (def == nullptr) return failure("E_UNKNOWN_TYPE", kNoPosition, "aggregate definition is missing");
    const StructDefKind* kind = def->kind.as_struct();
    if (kind == nullptr) return failure("E_NOT_A_STRUCT", def->span, "type is not a struct");

    const LayoutBindings bindings = bind_parameters(*def, args);
    // Packing applies to the fields placed directly in this struct. A nested struct is laid out by
    // its own definition's setting.
    const bool packed = kind->repr == quarn_ast::Repr::CPacked;
    StructLayout result;
    result.field_offsets.reserve(kind->fields.size());
    std::uint64_t offset = 0;
    std::uint32_t align = 1;
    for (const FieldDef& field : kind->fields) {
        auto placed = place_value(view, field.annotation, packed, offset, bindings, visited);
        if (!placed) return std::unexpected(std::move(placed.error()));
        result.field_offsets.push_back(placed->place);
        offset = std::uint64_t{placed->place} + placed->layout.size;
        // Keeps the running offset within the range `align_up` accepts for the next field, and
        // reports the overflow at the field that caused it.
        if (offset > kU32Max) return failure("E_LAYOUT_OVERFLOW", field.span, "struct layout overflows u32");
        align = std::max(align, placed->layout.align);
    }
    // The padding at the end makes the size a multiple of the alignment, which `array_layout`
    // needs to use the size as the distance between elements.
    auto size = align_up(offset, align);
    if (!size) return std::unexpected(std::move(size.error()));
    result.size = *size;
    result.align = align;
    return result;
}

// Four bytes come first, followed by one payload area shared by the variants and large and strict
// enough for each of them. With one variant holding a single byte and another an 8-byte value
// aligned to 8, the payload has size 8 and alignment 8, starts at offset 8, and the enum takes 16
// bytes.
LayoutResult<EnumLayout> layout_enum(const LayoutView& view, SymbolId symbol, const std::vector<TypeId>& args,
                                     LayoutVisited& visited) {
    const TypeDef* def = view.find_type_def(symbol);
    if (def == nullptr) return failure("E_UNKNOWN_TYPE", kNoPosition, "enum definition is missing");
    const EnumDefKind* kind = def->kind.as_enum();
    if (kind == nullptr) return failure("E_NOT_AN_ENUM", def->span, "type is not an enum");

    const LayoutBindings bindings = bind_parameters(*def, args);
    std::uint32_t payload_align = 1;
    std::uint32_t payload_size = 0;
    for (const VariantDef& variant : kind->variants) {
        // Offset and alignment start afresh for each variant because the variants overlap in the
        // payload area.
        std::uint64_t offset = 0;
        std::uint32_t align = 1;
        for (const TypeAnnotation& payload : variant.payload) {
            auto placed = place_value(view, payload, false, offset, bindings, visited);
            if (!placed) return std::unexpected(std::move(placed.error()));
            offset = std::uint64_t{placed->place} + placed->layout.size;
            if (offset > kU32Max) {
                return failure("E_LAYOUT_OVERFLOW", variant.span, "enum payload layout overflows u32");
            }
            align = std::max(align, placed->layout.align);
        }
        // A variant's size is rounded to its own alignment before the maximum is taken: a 4-byte
        // value followed by a single byte ends at 5 and counts as 8.
        auto size = align_up(offset, align);
        if (!size) return std::unexpected(std::move(size.error()));
        payload_align = std::max(payload_align, align);
        payload_size = std::max(payload_size, *size);
    }
    // Moves the payload past the leading four bytes to its own alignment. When no variant has a
    // payload, the alignment is still 1, the offset is 4, and the enum comes out with size 4 and
    // alignment 4.
    auto payload_offset = align_up(4, payload_align);
    if (!payload_offset) return std::unexpected(std::move(payload_offset.error()));
    const std::uint64_t end = std::uint64_t{*payload_offset} + payload_size;
    if (end > kU32Max) return failure("E_LAYOUT_OVERFLOW", def->span, "enum layout overflows u32");
    // The leading four bytes keep the alignment at 4 or more even when the payload needs less. A
    // payload of a single byte ends at 5 and gives an enum of size 8.
    const std::uint32_t align = std::max<std::uint32_t>(4, payload_align);
    auto size = align_up(end, align);
    if (!size) return std::unexpected(std::move(size.error()));
    return EnumLayout{*size, align, payload_size, payload_align, *payload_offset};
}

// Gives the type and offset of each payload value of one variant, with offsets counted from the
// start of the enum. Each payload type must have an entry in the table, so this can fail as
// unresolved where `layout_enum` succeeds by working from a definition.
LayoutResult<VariantLayout> enum_variant_layout(const LayoutView& view, TypeId enum_type, VariantId variant) {
    const auto* type = view.type(enum_type).get_if<CanonicalType::Enum>();
    if (type == nullptr) return failure("E_NOT_AN_ENUM", kNoPosition, "variant layout requires an enum type");
    const TypeDef* def = view.find_type_def(type->symbol);
    if (def == nullptr) return failure("E_UNKNOWN_TYPE", kNoPosition, "enum definition is missing");
    const EnumDefKind* kind = def->kind.as_enum();
    // An enum entry whose symbol names a struct means that the table and the definitions
    // contradict each other, so it throws. Passing the id of a type that is not an enum is an
    // ordinary failure, returned above.
    if (kind == nullptr) {
        throw std::logic_error("enum type TypeId(" + std::to_string(enum_type.value) + ") names the struct `" +
                               def->name + "`");
    }
    const auto found = std::ranges::find(kind->variants, variant, &VariantDef::id);
    if (found == kind->variants.end()) {
        return failure("E_UNKNOWN_VARIANT", def->span, "variant does not belong to the enum type");
    }

    LayoutVisited visited;
    // The whole enum has to be laid out first, because the payload offset depends on the strictest
    // variant: a variant with a single byte still starts at 8 if another one needs alignment 8.
    auto layout = layout_enum(view, type->symbol, type->args, visited);
    if (!layout) return std::unexpected(std::move(layout.error()));

    const LayoutBindings bindings = bind_parameters(*def, type->args);
    VariantLayout result;
    result.discriminant = found->discriminant;
    result.payload_offset = layout->payload_offset;
    std::uint64_t running = 0;
    // Repeats the placement done in `layout_enum`, which returns no offsets for single values, so
    // the rounding in both loops has to stay the same. Here the values go by TypeId, since the
    // result must name their types.
    for (const TypeAnnotation& payload : found->payload) {
        auto ty = resolved_annotation(view, payload, bindings);
        if (!ty) return std::unexpected(std::move(ty.error()));
        auto value = layout_of(view, *ty);
        if (!value) return std::unexpected(std::move(value.error()));
        if (value->align == 0) return zero_alignment_failure();
        auto place = align_up(running, value->align);
        if (!place) return std::unexpected(std::move(place.error()));
        // `running` stays relative to the payload area, and the payload offset is added just for
        // the result. With a payload offset of 8, a 1-byte and a 4-byte value sit at 0 and 4 in
        // the payload and are returned as 8 and 12.
        const std::uint64_t offset = std::uint64_t{layout->payload_offset} + *place;
        running = std::uint64_t{*place} + value->size;
        if (offset > kU32Max || running > kU32Max) {
            return failure("E_LAYOUT_OVERFLOW", found->span, "enum variant payload offset overflow");
        }
        result.fields.push_back(FieldLayout{*ty, static_cast<std::uint32_t>(offset)});
    }
    return result;
}

// Takes the offset from the layout of the whole struct and resolves the field's type separately.
// The type must therefore be in the table even though the offset alone would not require it.
LayoutResult<FieldLayout> struct_field_layout(const LayoutView& view, TypeId struct_type, FieldId field) {
    const auto* type = view.type(struct_type).get_if<CanonicalType::Struct>();
    if (type == nullptr) return failure("E_NOT_A_STRUCT", kNoPosition, "field layout requires a struct type");
    const TypeDef* def = view.find_type_def(type->symbol);
    if (def == nullptr) return failure("E_UNKNOWN_TYPE", kNoPosition, "struct definition is missing");
    const StructDefKind* kind = def->kind.as_struct();
    if (kind == nullptr) {
        throw std::logic_error("struct type TypeId(" + std::to_string(struct_type.value) + ") names the enum `" +
                               def->name + "`");
    }
    const auto found = std::ranges::find(kind->fields, field, &FieldDef::id);
    if (found == kind->fields.end()) {
        return failure("E_UNKNOWN_FIELD", def->span, "field does not belong to the struct type");
    }

    auto layout = layout_struct(view, type->symbol, type->args);
    if (!layout) return std::unexpected(std::move(layout.error()));

    const LayoutBindings bindings = bind_parameters(*def, type->args);
    auto ty = resolved_annotation(view, found->annotation, bindings);
    if (!ty) {
        // The message is rebuilt to name the struct and the field, because the inner one knows
        // just the annotation.
        return failure("E_LAYOUT_UNAVAILABLE", kNoPosition,
                       ty.error().message + " while resolving field `" + def->name + "." + found->name + "`");
    }
    // `layout_aggregate` pushes one offset per field in declaration order, so the position of the
    // field is also the index of its offset.
    const auto position = static_cast<std::size_t>(found - kind->fields.begin());
    return FieldLayout{*ty, layout->field_offsets.at(position)};
}

// ---------------------------------------------------------------------------------------------
// Written types

LayoutResult<TypeLayout> layout_annotation(const LayoutView& view, const TypeAnnotation& annotation,
                                           const LayoutBindings& bindings, LayoutVisited& visited) {
    // The counterpart of `compute_type_layout` for written types. It takes no nesting level for
    // the annotation itself; `nested_annotation` does that for parts, and a direct caller starts
    // at the depth already in `visited`.
    const TargetDataLayout& dl = view.layout;
    return std::visit(
        [&]<class A>([[maybe_unused]] const A& written) -> LayoutResult<TypeLayout> {
            using namespace quarn_ast;
            if constexpr (std::is_same_v<A, UnitType>) return TypeLayout{0, 1};
            else if constexpr (std::is_same_v<A, I8Type> || std::is_same_v<A, U8Type> || std::is_same_v<A, BoolType>) {
                return TypeLayout{1, 1};
            } else if constexpr (std::is_same_v<A, I16Type> || std::is_same_v<A, U16Type>) {
                return TypeLayout{2, 2};
            } else if constexpr (std::is_same_v<A, IntType> || std::is_same_v<A, I32Type> ||
                                 std::is_same_v<A, U32Type> || std::is_same_v<A, FloatType> ||
                                 std::is_same_v<A, F32Type>) {
                return TypeLayout{4, 4};
            } else if constexpr (std::is_same_v<A, I64Type> || std::is_same_v<A, U64Type> ||
                                 std::is_same_v<A, F64Type>) {
                return wide_scalar(dl);
            } else if constexpr (std::is_same_v<A, UsizeType>) {
                return TypeLayout{dl.usize_size, dl.usize_align};
            } else if constexpr (std::is_same_v<A, StrType> || std::is_same_v<A, PointerType> ||
                                 std::is_same_v<A, ConstPointerType> || std::is_same_v<A, BorrowType> ||
                                 std::is_same_v<A, FunctionType>) {
                return pointer_layout(dl);
            } else if constexpr (std::is_same_v<A, SliceType> || std::is_same_v<A, MutSliceType> ||
                                 std::is_same_v<A, StringViewType> || std::is_same_v<A, ClosureType>) {
                return pointer_and_length_layout(dl);
            } else if constexpr (std::is_same_v<A, ArrayType>) {
                auto element = nested_annotation(view, *written.element, bindings, visited);
                if (!element) return element;
                return array_layout(*element, written.length);
            } else if constexpr (std::is_same_v<A, BytesType> || std::is_same_v<A, BufferType> ||
                                 std::is_same_v<A, ListType> || std::is_same_v<A, InferredType>) {
                return failure("E_LAYOUT_UNAVAILABLE", kNoPosition,
                               "type `" + surface(annotation) + "` has no native object layout");
            } else if constexpr (std::is_same_v<A, NamedType>) {
                // Bindings are tried before definitions, so a type parameter hides a definition of
                // the same name.
                if (const auto bound = bindings.find(written.name); bound != bindings.end()) {
                    return layout_of_inner(view, bound->second, visited);
                }
                const TypeDef* def = view.find_type_def_named(written.name);
                if (def == nullptr) {
                    return failure("E_UNKNOWN_TYPE", kNoPosition, "unknown layout type `" + written.name + "`");
                }
                return nominal_layout(view, *def, {}, visited);
            } else {
                static_assert(std::is_same_v<A, GenericType>);
                const TypeDef* def = view.find_type_def_matching(written.base);
                if (def == nullptr) {
                    return failure("E_UNKNOWN_TYPE", kNoPosition, "unknown layout type `" + written.base + "`");
                }
                std::vector<TypeId> args;
                args.reserve(written.args.size());
                for (const TypeAnnotation& arg : written.args) {
                    // Arguments are turned into TypeIds because bindings hold TypeIds. An argument
                    // missing from the table is therefore a failure, although the generic type
                    // itself may be missing from it. The argument's layout is not computed here,
                    // so one that has none does no harm if it is used behind a pointer.
                    auto ty = resolved_annotation(view, arg, bindings);
                    if (!ty) return std::unexpected(std::move(ty.error()));
                    args.push_back(*ty);
                }
                return nominal_layout(view, *def, std::move(args), visited);
            }
        },
        annotation.node);
}

// Yields the lowest matching TypeId whether or not an index is present, since both the candidate
// list and the scan run in table order.
LayoutResult<TypeId> resolved_annotation(const LayoutView& view, const TypeAnnotation& annotation,
                                         const LayoutBindings& bindings) {
    if (const auto* named = std::get_if<quarn_ast::NamedType>(&annotation.node)) {
        // Returns the argument outright, without a call to `matches`. That test would also accept
        // a definition with the parameter's name, and an earlier entry of that definition would
        // then be chosen over the argument.
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) return bound->second;
    }
    if (const auto ids = annotation_candidates(view, annotation, bindings)) {
        // Candidates are proposals, wider than the real answer where arguments differ, so each one
        // is still tested.
        for (const TypeId id : *ids) {
            if (matches(view, annotation, view.type(id), bindings, 0)) return id;
        }
    } else {
        for (std::size_t i = 0; i < view.types.size(); ++i) {
            if (matches(view, annotation, view.types[i], bindings, 0)) return TypeId{static_cast<std::uint32_t>(i)};
        }
    }
    return failure("E_LAYOUT_UNAVAILABLE", kNoPosition, unresolved_message(annotation));
}

std::optional<std::vector<TypeId>> annotation_candidates(const LayoutView& view, const TypeAnnotation& annotation,
                                                         const LayoutBindings& bindings) {
    return candidates(view, annotation, bindings, 0);
}

// Tests one given type. For a bound name this is wider than `resolved_annotation`: it accepts the
// argument and also a definition without arguments whose name matches.
bool annotation_matches(const LayoutView& view, const TypeAnnotation& annotation, const CanonicalType& type,
                        const LayoutBindings& bindings) {
    return matches(view, annotation, type, bindings, 0);
}

// ---------------------------------------------------------------------------------------------
// The forms over a checked program

LayoutResult<TypeLayout> layout_of(const HirProgram& program, TypeId type) {
    return layout_of(layout_view(program), type);
}

// `visited` may be carried across calls for one program only. Its finished layouts are keyed by
// TypeId and by definition position, and the same numbers mean other types in another program.
LayoutResult<TypeLayout> layout_of_inner(const HirProgram& program, TypeId type, LayoutVisited& visited) {
    return layout_of_inner(layout_view(program), type, visited);
}

LayoutResult<StructLayout> layout_struct(const HirProgram& program, SymbolId symbol, const std::vector<TypeId>& args) {
    return layout_struct(layout_view(program), symbol, args);
}

LayoutResult<StructLayout> layout_aggregate(const HirProgram& program, SymbolId symbol,
                                            const std::vector<TypeId>& args, LayoutVisited& visited) {
    return layout_aggregate(layout_view(program), symbol, args, visited);
}

LayoutResult<EnumLayout> layout_enum(const HirProgram& program, SymbolId symbol, const std::vector<TypeId>& args,
                                     LayoutVisited& visited) {
    return layout_enum(layout_view(program), symbol, args, visited);
}

LayoutResult<VariantLayout> enum_variant_layout(const HirProgram& program, TypeId enum_type, VariantId variant) {
    return enum_variant_layout(layout_view(program), enum_type, variant);
}

LayoutResult<FieldLayout> struct_field_layout(const HirProgram& program, TypeId struct_type, FieldId field) {
    return struct_field_layout(layout_view(program), struct_type, field);
}

LayoutResult<TypeLayout> layout_annotation(const HirProgram& program, const TypeAnnotation& annotation,
                                           const LayoutBindings& bindings, LayoutVisited& visited) {
    return layout_annotation(layout_view(program), annotation, bindings, visited);
}

// The view has no type index, so each call that is not answered by a binding tests table entries
// one after another until one matches.
LayoutResult<TypeId> resolved_annotation(const HirProgram& program, const TypeAnnotation& annotation,
                                         const LayoutBindings& bindings) {
    return resolved_annotation(layout_view(program), annotation, bindings);
}

bool annotation_matches(const HirProgram& program, const TypeAnnotation& annotation, const CanonicalType& type,
                        const LayoutBindings& bindings) {
    return annotation_matches(layout_view(program), annotation, type, bindings);
}

}  // namespace quarn_hir
