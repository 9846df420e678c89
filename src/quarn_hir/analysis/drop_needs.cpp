/*
 * Decides whether a value of a type needs work when it is dropped, by walking from the type
 * through arrays, fields and variant payloads until something requires it. `fresh` remembers the
 * answers of `ask`, which does the walk, and `parts` supplies the types inside a struct or enum.
 * `parts` works from written annotations, so `first_matching_type` and `written_type_matches` turn
 * each one into an entry of the type table under the current generic bindings. `DropGlueView`
 * serves the tables, through an index where one is attached and by scanning otherwise. Answers,
 * parts and the closure decision are kept per `DropNeeds`, so later changes to the tables do not
 * alter what it has already recorded.
 */
#include "quarn_hir/analysis/drop_needs.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "quarn_hir/analysis/annotations.hpp"
#include "quarn_hir/analysis/limits.hpp"

namespace quarn_hir {

using quarn_ast::TypeAnnotation;
using CT = CanonicalType;

namespace {

// The walk works on table entries and has no source position to report, so both failures below
// share this one.
constexpr quarn_ast::Span kNoPosition{1, 1};

Diagnostic open_generic_failure() {
    return make_diagnostic("E_HIR_OPEN_GENERIC", kNoPosition,
                           "open generic reached concrete drop-glue materialization");
}

Diagnostic missing_definition_failure() {
    return make_diagnostic("E_HIR_DROP_TYPE", kNoPosition, "drop glue type definition is missing");
}

}  // namespace

bool is_nominal_type(const CT& type) { return type.is<CT::Struct>() || type.is<CT::Enum>(); }

// The caller must have checked `is_nominal_type`: for another kind the enum lookup yields null and
// is dereferenced. The same holds for `nominal_type_args`.
SymbolId nominal_type_symbol(const CT& type) {
    if (const auto* s = type.get_if<CT::Struct>()) return s->symbol;
    return type.get_if<CT::Enum>()->symbol;
}

const std::vector<TypeId>& nominal_type_args(const CT& type) {
    if (const auto* s = type.get_if<CT::Struct>()) return s->args;
    return type.get_if<CT::Enum>()->args;
}

// Pairs parameters with arguments by position and stops at the shorter list. Parameters T, U with
// one argument bind only T, and U is then looked up as an ordinary type name.
GenericEnv bind_type_parameters(const TypeDef& def, const std::vector<TypeId>& args) {
    GenericEnv bindings;
    const std::size_t count = std::min(def.generic_params.size(), args.size());
    for (std::size_t i = 0; i < count; ++i) bindings.insert_or_assign(def.generic_params[i], args[i]);
    return bindings;
}

// ---------------------------------------------------------------------------------------------
// The view

const CanonicalType& DropGlueView::type(TypeId id) const {
    if (id.value >= types.size()) {
        throw std::out_of_range("TypeId(" + std::to_string(id.value) + ") outside a type table of " +
                                std::to_string(types.size()) + " entries");
    }
    return types[id.value];
}

std::optional<TypeId> DropGlueView::find_type(const CanonicalType& type) const {
    if (index != nullptr) return index->find(type);
    // Without an index the table is scanned from the start, so equal entries resolve to the lowest
    // id.
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
    }
    return std::nullopt;
}

const TypeDef* DropGlueView::find_type_def(SymbolId symbol) const { return layout_view().find_type_def(symbol); }

const FunctionDef* DropGlueView::drop_function(SymbolId symbol) const {
    if (definitions != nullptr) {
        const auto position = definitions->drop_function(symbol);
        // The position was recorded against the indexed function list, so `functions` must be that
        // same list.
        return position ? &functions[*position] : nullptr;
    }
    for (const FunctionDef& function : functions) {
        // A drop function whose target is still unset compares unequal to every symbol and is
        // passed over.
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target == symbol) return &function;
    }
    return nullptr;
}

// Counts a drop function even when its target is not set yet, unlike `drop_function`.
bool DropGlueView::has_drop_functions() const {
    return std::ranges::any_of(functions,
                               [](const FunctionDef& function) { return function.kind == quarn_ast::FunctionKind::Drop; });
}

DropGlueView drop_glue_view(const HirProgram& program) {
    return DropGlueView{program.types, program.type_defs, program.functions, program.layout, nullptr};
}

// ---------------------------------------------------------------------------------------------
// Written types against the table

bool written_type_matches(const DropGlueView& view, const CT& type, const TypeAnnotation& annotation,
                          const GenericEnv& bindings, std::size_t depth) {
    // Each nested part adds one to the depth, which bounds the recursion; beyond the limit the
    // answer is a plain mismatch, not an error.
    if (depth > kMaxTypeNesting) return false;
    using namespace quarn_ast;
    const auto* named = std::get_if<NamedType>(&annotation.node);
    if (named != nullptr) {
        // A bound parameter is tried before the definitions, so it hides a type of the same name.
        // With T bound to entry 4, the annotation T matches only a type equal to entry 4.
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) {
            return view.type(bound->second) == type;
        }
    }
    const auto inner = [&](TypeId part, const TypeAnnotation& written) {
        return written_type_matches(view, view.type(part), written, bindings, depth + 1);
    };
    const auto all = [&](const std::vector<TypeId>& parts, const std::vector<TypeAnnotation>& written) {
        // Lists of different length do not match, and the check also keeps `written[i]` in range.
        if (parts.size() != written.size()) return false;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!inner(parts[i], written[i])) return false;
        }
        return true;
    };
    const auto& node = annotation.node;
    switch (type.kind()) {
        case CT::Kind::Unit:
            return std::holds_alternative<UnitType>(node) || std::holds_alternative<InferredType>(node);
        case CT::Kind::Integer:
            switch (type.get_if<CT::Integer>()->kind) {
                case IntegerType::LegacyInt: return std::holds_alternative<IntType>(node);
                case IntegerType::I8: return std::holds_alternative<I8Type>(node);
                case IntegerType::U8: return std::holds_alternative<U8Type>(node);
                case IntegerType::I16: return std::holds_alternative<I16Type>(node);
                case IntegerType::U16: return std::holds_alternative<U16Type>(node);
                case IntegerType::I32: return std::holds_alternative<I32Type>(node);
                case IntegerType::U32: return std::holds_alternative<U32Type>(node);
                case IntegerType::I64: return std::holds_alternative<I64Type>(node);
                case IntegerType::U64: return std::holds_alternative<U64Type>(node);
                case IntegerType::Usize: return std::holds_alternative<UsizeType>(node);
            }
            return false;
        case CT::Kind::Float: return std::holds_alternative<FloatType>(node);
        case CT::Kind::F32: return std::holds_alternative<F32Type>(node);
        case CT::Kind::F64: return std::holds_alternative<F64Type>(node);
        case CT::Kind::Bool: return std::holds_alternative<BoolType>(node);
        case CT::Kind::StringView: return std::holds_alternative<StringViewType>(node);
        case CT::Kind::LegacyStr: return std::holds_alternative<StrType>(node);
        case CT::Kind::LegacyBytes: return std::holds_alternative<BytesType>(node);
        case CT::Kind::LegacyBuffer: return std::holds_alternative<BufferType>(node);
        case CT::Kind::LegacyList: {
            const auto* written = std::get_if<ListType>(&node);
            return written != nullptr && inner(type.get_if<CT::LegacyList>()->element, *written->element);
        }
        case CT::Kind::Pointer: {
            const auto& pointer = *type.get_if<CT::Pointer>();
            // Mutability of pointers and slices is told by which annotation type is used, while a
            // borrow carries it as a flag. Each form therefore needs its own test.
            if (pointer.is_mutable) {
                const auto* written = std::get_if<PointerType>(&node);
                return written != nullptr && inner(pointer.pointee, *written->pointee);
            }
            const auto* written = std::get_if<ConstPointerType>(&node);
            return written != nullptr && inner(pointer.pointee, *written->pointee);
        }
        case CT::Kind::Borrow: {
            const auto& borrow = *type.get_if<CT::Borrow>();
            const auto* written = std::get_if<BorrowType>(&node);
            return written != nullptr && written->is_mutable == borrow.is_mutable &&
                   inner(borrow.pointee, *written->pointee);
        }
        case CT::Kind::Slice: {
            const auto& slice = *type.get_if<CT::Slice>();
            if (slice.is_mutable) {
                const auto* written = std::get_if<MutSliceType>(&node);
                return written != nullptr && inner(slice.element, *written->element);
            }
            const auto* written = std::get_if<SliceType>(&node);
            return written != nullptr && inner(slice.element, *written->element);
        }
        case CT::Kind::Array: {
            const auto& array = *type.get_if<CT::Array>();
            const auto* written = std::get_if<ArrayType>(&node);
            return written != nullptr && written->length == array.length && inner(array.element, *written->element);
        }
        case CT::Kind::Struct:
        case CT::Kind::Enum: {
            const SymbolId symbol = nominal_type_symbol(type);
            const auto named_like = [&](std::string_view written) {
                return view.layout_view().symbol_matches(symbol, written);
            };
            // A bare name is matched by symbol alone, without looking at the type arguments.
            // Written as Box, it matches the entries for Box of i32 and Box of bool alike, and the
            // caller's search order decides between them.
            if (named != nullptr) return named_like(named->name);
            const auto* generic = std::get_if<GenericType>(&node);
            // With written arguments, each must match the entry's argument at the same place, so
            // Box of i32 no longer matches the entry for Box of bool.
            return generic != nullptr && named_like(generic->base) && all(nominal_type_args(type), generic->args);
        }
        case CT::Kind::Function: {
            const auto& function = *type.get_if<CT::Function>();
            const auto* written = std::get_if<FunctionType>(&node);
            return written != nullptr && written->convention == function.convention &&
                   all(function.params, written->params) && inner(function.result, *written->ret);
        }
        case CT::Kind::ClosureShape: {
            const auto& closure = *type.get_if<CT::ClosureShape>();
            const auto* written = std::get_if<ClosureType>(&node);
            return written != nullptr && all(closure.params, written->params) && inner(closure.result, *written->ret);
        }
        // An open parameter can be matched only through the binding test at the top.
        case CT::Kind::GenericParam: return false;
    }
    return false;
}

// The lowest TypeId whose entry the annotation matches.
std::optional<TypeId> first_matching_type(const DropGlueView& view, const TypeAnnotation& annotation,
                                          const GenericEnv& bindings) {
    // When candidates are given they are final: if none matches, the table is not scanned. Each
    // one is still checked in full, and the first match wins, so the lowest id comes out only if
    // the candidates are in ascending order.
    if (const auto ids = annotation_candidates(view.layout_view(), annotation, bindings)) {
        for (const TypeId id : *ids) {
            if (written_type_matches(view, view.type(id), annotation, bindings, 0)) return id;
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < view.types.size(); ++i) {
        if (written_type_matches(view, view.types[i], annotation, bindings, 0)) return TypeId{static_cast<std::uint32_t>(i)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Whether types need a drop

std::expected<bool, Diagnostic> DropNeeds::ask(TypeId top, const std::set<TypeId>& visiting) {
    // Remembered answers are used only when the caller is not already inside other types. Types in
    // `visiting` count as needing nothing here, so a walk that starts with some can give a
    // different answer from one without.
    const bool fresh = visiting.empty();
    // The result is discarded; the call is there for its range check, so a bad id throws even
    // before the `visiting` test.
    view_.type(top);
    if (visiting.contains(top)) return false;
    std::unordered_set<std::uint32_t> entered;
    for (TypeId id : visiting) entered.insert(id.value);
    // Each type is entered at most once, which is what ends the walk on recursive types.
    entered.insert(top.value);

    TypeId current = top;
    // An array needs a drop exactly when its element does, so nested arrays are peeled first: for
    // an array of arrays of S, `current` ends at S.
    while (const auto* array = view_.type(current).get_if<CT::Array>()) {
        if (!entered.insert(array->element.value).second) return false;
        current = array->element;
    }
    const CT& type = view_.type(current);
    // An open parameter reached here, directly or under arrays, is an error. Deeper in the walk
    // the same finding just counts as a need.
    if (type.is<CT::GenericParam>()) return std::unexpected(open_generic_failure());
    // A closure held by an array is released with it (a closure by itself is released by
    // its holder, not by glue).
    if (type.is<CT::ClosureShape>()) return current != top && closures_released();
    if (!is_nominal_type(type)) return false;
    // A type's own drop function settles the question before its definition is looked up, so the
    // definition may be absent in that case.
    if (view_.drop_function(nominal_type_symbol(type)) != nullptr) return true;
    if (view_.find_type_def(nominal_type_symbol(type)) == nullptr) {
        return std::unexpected(missing_definition_failure());
    }

    // An explicit stack replaces recursion, so deeply nested types do not deepen the call stack.
    // Only types whose definition was found are pushed, because `parts` dereferences the
    // definition.
    std::vector<TypeId> pending{current};
    while (!pending.empty()) {
        const TypeId next = pending.back();
        pending.pop_back();
        for (TypeId part : parts(next)) {
            // A struct that reaches itself through its fields is skipped here the second time, as
            // are repeated field types.
            if (!entered.insert(part.value).second) continue;
            // Follow arrays down to what they hold.
            TypeId reached = part;
            for (;;) {
                // This test must come before the remembered answers. A closure asked about by
                // itself is remembered as false, yet the same closure as a part has to be released
                // by its holder.
                if (view_.type(reached).is<CT::ClosureShape>()) {
                    if (closures_released()) return true;
                    break;
                }
                if (fresh) {
                    if (const auto known = answers_.find(reached); known != answers_.end()) {
                        // A remembered failure counts as a need, so a part that cannot be decided
                        // leans towards dropping. A remembered false ends this part without
                        // expanding it again.
                        if (!known->second || *known->second) return true;
                        break;
                    }
                }
                const CT& reached_type = view_.type(reached);
                if (const auto* array = reached_type.get_if<CT::Array>()) {
                    // An element already entered has been examined, is waiting on the stack or
                    // came from `visiting`, so following it again would add nothing.
                    if (!entered.insert(array->element.value).second) break;
                    reached = array->element;
                    continue;
                }
                if (reached_type.is<CT::GenericParam>()) return true;
                if (is_nominal_type(reached_type)) {
                    const SymbolId symbol = nominal_type_symbol(reached_type);
                    if (view_.drop_function(symbol) != nullptr) return true;
                    // A missing definition below the top is taken as a need instead of being
                    // reported.
                    if (view_.find_type_def(symbol) == nullptr) return true;
                    pending.push_back(reached);
                }
                // Other kinds end the branch. Pointers, borrows and slices are among them, so what
                // they refer to is not followed: a struct holding only a pointer to a droppable
                // type needs no drop because of it.
                break;
            }
        }
    }
    return false;
}

// The question with a fresh visiting set, answered once per type.
std::expected<bool, Diagnostic> DropNeeds::fresh(TypeId type) {
    if (const auto known = answers_.find(type); known != answers_.end()) return known->second;
    std::expected<bool, Diagnostic> answer = ask(type, {});
    // Failures are remembered as well as answers. Only the type asked about is recorded, not the
    // types met on the way, since the walk stops at the first need and may leave them undecided.
    answers_.emplace(type, answer);
    return answer;
}

// Whether a part of this type (a field, an element, a payload) needs a drop: a closure is
// released by the aggregate that holds it.
std::expected<bool, Diagnostic> DropNeeds::part(TypeId type) {
    // Handled before `fresh`, which would answer false for a closure standing alone.
    if (view_.type(type).is<CT::ClosureShape>()) return closures_released();
    return fresh(type);
}

bool DropNeeds::closures_released() {
    // Worked out on first use and then fixed, so the functions are scanned at most once per
    // `DropNeeds`.
    if (!closures_released_) closures_released_ = view_.has_drop_functions();
    return *closures_released_;
}

// annotation_can_need_drop with these answers.
bool DropNeeds::can_need_drop(const TypeAnnotation& annotation, const GenericEnv& bindings) {
    // Written generics and arrays are answered true without resolving them. The result is an upper
    // bound: an array of plain integers also gives true, and the exact question is left to the
    // type itself.
    if (std::holds_alternative<quarn_ast::GenericType>(annotation.node)) return true;
    if (std::holds_alternative<quarn_ast::ClosureType>(annotation.node)) return closures_released();
    if (std::holds_alternative<quarn_ast::ArrayType>(annotation.node)) return true;
    const auto* named = std::get_if<quarn_ast::NamedType>(&annotation.node);
    if (named == nullptr) return false;
    if (const auto bound = bindings.find(named->name); bound != bindings.end()) {
        const std::expected<bool, Diagnostic> answer = fresh(bound->second);
        // A bound type that cannot be decided counts as one that can need a drop.
        return !answer || *answer;
    }
    // Being a defined type is enough for true, whatever its fields hold; a name with no definition
    // gives false.
    return view_.layout_view().find_type_def_named(named->name) != nullptr;
}

// The type must be a struct or enum whose definition exists, which `ask` checks before it pushes a
// type. The list may contain duplicates, and `ask` filters them.
const std::vector<TypeId>& DropNeeds::parts(TypeId type) {
    if (const auto known = parts_.find(type); known != parts_.end()) return known->second;
    const CT& canonical = view_.type(type);
    const TypeDef& def = *view_.find_type_def(nominal_type_symbol(canonical));
    // The bindings make a generic definition concrete: a field written T in a type with the single
    // argument 5 resolves to entry 5.
    const GenericEnv bindings = bind_type_parameters(def, nominal_type_args(canonical));
    std::vector<TypeId> found;
    const auto add = [&](const TypeAnnotation& annotation) {
        // An annotation that matches no table entry adds no part, so it has no influence on the
        // answer.
        if (const auto part = first_matching_type(view_, annotation, bindings)) found.push_back(*part);
    };
    if (const auto* kind = def.kind.as_enum()) {
        // Payloads of all variants are collected, because which variant a value holds is not part
        // of its type.
        for (const VariantDef& variant : kind->variants) {
            for (const TypeAnnotation& payload : variant.payload) add(payload);
        }
    } else {
        for (const FieldDef& field : def.kind.as_struct()->fields) add(field.annotation);
    }
    return parts_.emplace(type, std::move(found)).first->second;
}

std::expected<bool, Diagnostic> type_needs_drop(const DropGlueView& view, TypeId type, std::set<TypeId>& visiting) {
    // The helper lives for this one call, so nothing is remembered between calls; a caller with
    // many questions gains from keeping its own `DropNeeds`. `visiting` is read but not changed.
    DropNeeds needs(view);
    return needs.ask(type, visiting);
}

bool type_may_need_drop(const DropGlueView& view, TypeId type) {
    std::set<TypeId> visiting;
    const auto answer = type_needs_drop(view, type, visiting);
    // A failure is reported as true, so false means the walk finished and found no need. An id
    // outside the table still throws.
    return !answer.has_value() || *answer;
}

}  // namespace quarn_hir
