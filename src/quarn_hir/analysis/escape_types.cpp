// The escape check's view of types: the facts the earlier passes recorded for each expression,
// and whether a value of a type can hold a view or a closure (a value that can hold neither has
// no origins). The rule is stated in full at the top of escape.cpp.
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarn_hir/analysis/escape_state.hpp"

namespace quarn_hir::escape {
namespace {

using Visiting = std::set<std::pair<std::string, Holds>>;

// Declared ahead because definition_holds and annotation_holds call each other: a definition asks
// about each written type, and a written type may name another definition. Both pass on the same
// `visiting` set, which is what ends the recursion.
bool definition_holds(State& s, const TypeDef* def, Visiting& visiting, Holds what);

// The first definition with the name wins, and a name without one gives nullptr, which
// definition_holds answers with false. The pointer refers to an element of the analyzer's own
// table.
const TypeDef* definition_named(const State& s, std::string_view name) {
    for (const TypeDef& def : s.a.type_defs) {
        if (def.name == name) return &def;
    }
    return nullptr;
}

bool annotation_holds(State& s, const quarn_ast::TypeAnnotation& annotation, const TypeDef& owner, Visiting& visiting,
                      Holds what);

// The target of a mutable view in a definition: whatever it can hold may be stored there.
bool behind_mutable_view(State& s, const quarn_ast::TypeAnnotation& target, const TypeDef& owner, Visiting& visiting) {
    // The outer value is restored rather than cleared, so that a mutable view nested in another
    // leaves the flag set for the rest of the outer target.
    const bool outer = s.types.behind_mutable;
    s.types.behind_mutable = true;
    const bool answer = annotation_holds(s, target, owner, visiting, Holds::Anything);
    s.types.behind_mutable = outer;
    return answer;
}

bool annotation_holds(State& s, const quarn_ast::TypeAnnotation& annotation, const TypeDef& owner, Visiting& visiting,
                      Holds what) {
    return std::visit(
        [&](const auto& node) -> bool {
            using T = std::decay_t<decltype(node)>;
            // What lies behind a view matters to the MutableView question alone. For the others a
            // view answers at once: it is itself something a value holds (Anything), and it is not
            // a closure (Closure).
            const bool mutable_view = what == Holds::MutableView;
            if constexpr (std::is_same_v<T, quarn_ast::ClosureType>) {
                return !mutable_view;
            } else if constexpr (std::is_same_v<T, quarn_ast::BorrowType>) {
                if (!mutable_view) return what == Holds::Anything;
                // A shared view is no mutable view itself but may lead to one, so the question
                // passes through unchanged. A mutable view counts if its target can hold anything:
                // `&mut i32` answers false, since an i32 has no room for a view.
                if (!node.is_mutable) return annotation_holds(s, *node.pointee, owner, visiting, what);
                return behind_mutable_view(s, *node.pointee, owner, visiting);
            } else if constexpr (std::is_same_v<T, quarn_ast::SliceType>) {
                if (!mutable_view) return what == Holds::Anything;
                return annotation_holds(s, *node.element, owner, visiting, what);
            } else if constexpr (std::is_same_v<T, quarn_ast::MutSliceType>) {
                if (!mutable_view) return what == Holds::Anything;
                return behind_mutable_view(s, *node.element, owner, visiting);
            } else if constexpr (std::is_same_v<T, quarn_ast::StringViewType>) {
                return what == Holds::Anything;
            } else if constexpr (std::is_same_v<T, quarn_ast::ArrayType> || std::is_same_v<T, quarn_ast::ListType>) {
                return annotation_holds(s, *node.element, owner, visiting, what);
            } else if constexpr (std::is_same_v<T, quarn_ast::NamedType>) {
                // The owner's type parameters are tried before the definitions, so a parameter
                // hides a type of the same name.
                for (const std::string& param : owner.generic_params) {
                    if (param != node.name) continue;
                    // answered by the argument (behind a mutable view, by what it can hold)
                    if (s.types.behind_mutable) s.types.param_behind_mutable_view = true;
                    return false;
                }
                return definition_holds(s, definition_named(s, node.name), visiting, what);
            } else if constexpr (std::is_same_v<T, quarn_ast::GenericType>) {
                // The arguments are written in the owner's scope, so they are asked with `owner`.
                // The base definition's own parameters then answer false inside definition_holds,
                // which avoids asking about them twice.
                for (const auto& arg : node.args) {
                    if (annotation_holds(s, arg, owner, visiting, what)) return true;
                }
                return definition_holds(s, definition_named(s, node.base), visiting, what);
            } else {
                return false;
            }
        },
        annotation.node);
}

// Whether a definition's written field or payload types hold what `what` asks for of their own
// (its type parameters are answered by the arguments).
bool definition_holds(State& s, const TypeDef* def, Visiting& visiting, Holds what) {
    // A pair met before answers false. That ends recursive types, and loses nothing for a repeated
    // one, because a true answer would already have stopped the search. `what` is part of the key
    // since a mutable view changes the question to Anything for the same definition.
    if (def == nullptr || !visiting.emplace(def->name, what).second) return false;
    const auto written = [&](const quarn_ast::TypeAnnotation& annotation) {
        return annotation_holds(s, annotation, *def, visiting, what);
    };
    if (const auto* fields = def->kind.as_struct()) {
        for (const FieldDef& field : fields->fields) {
            if (written(field.annotation)) return true;
        }
    } else if (const auto* variants = def->kind.as_enum()) {
        for (const VariantDef& variant : variants->variants) {
            for (const auto& payload : variant.payload) {
                if (written(payload)) return true;
            }
        }
    }
    return false;
}

// An argument that holds what is asked decides the answer without a look at how the definition
// uses it.
bool nominal_holds(State& s, SymbolId symbol, const std::vector<TypeId>& args, Holds what) {
    for (const TypeId arg : args) {
        if (holds(s, arg, what)) return true;
    }
    Visiting visiting;
    // Reset after the arguments were asked, because those calls can come back here for a nested
    // type and leave the flag set. It is read again below before the next such call.
    s.types.param_behind_mutable_view = false;
    if (definition_holds(s, s.a.find_type_def(symbol), visiting, what)) return true;
    // Take a struct with a field `&mut T` and a shared view as T. The argument holds no mutable
    // view and the definition answers false for T, but the flag is set, so the last loop finds
    // that a view can be written through the field and answers true.
    if (!s.types.param_behind_mutable_view) return false;
    // A mutable view of a type parameter receives whatever the argument can hold.
    for (const TypeId arg : args) {
        if (holds(s, arg)) return true;
    }
    return false;
}

// What a view (a borrow or a slice, mutable or not) of `target` can hold.
bool view_holds(State& s, bool is_mutable, TypeId target, Holds what) {
    if (what != Holds::MutableView) return what == Holds::Anything;
    return is_mutable ? holds(s, target) : holds(s, target, what);
}

}  // namespace

ProgramFacts program_facts(const Analyzer& analyzer) {
    ProgramFacts program{analyzer, {}, {}, {}};
    for (const HirExpression& fact : analyzer.expressions) {
        // A callee can start at the same line and column as its call and be of the same kind,
        // which would give both one key. Only the facts of depth 0 are entered.
        if (fact.callee_depth != 0) continue;
        // A conversion is recorded as a later fact with the same position and kind. emplace keeps
        // the earlier one, so type_of gives the type before the conversion.
        program.facts.emplace(std::tuple(fact.span.line, fact.span.col, fact.expr_kind), Fact{fact.ty, fact.ownership});
    }
    // The tables built here point into the analyzer's vectors, so those must not grow or go away
    // while the facts are in use.
    for (const FunctionDef& def : analyzer.functions) program.definitions.insert_or_assign(std::pair(def.name, def.span), &def);
    for (const SpecializationKey& key : analyzer.specializations) program.instances[key.generic.value].push_back(&key);
    return program;
}

// The key must be built as program_facts builds it, with the variant's index as the kind. nullptr
// means that no fact was entered, as for an expression whose check failed.
const Fact* fact_of(const State& s, const Expr& expr) {
    const Span span = expr.span();
    const auto found = s.program.facts.find(std::tuple(span.line, span.col, static_cast<std::uint8_t>(expr.node.index())));
    return found == s.program.facts.end() ? nullptr : &found->second;
}

std::optional<TypeId> type_of(const State& s, const Expr& expr) {
    const Fact* fact = fact_of(s, expr);
    return fact != nullptr ? std::optional(fact->ty) : std::nullopt;
}

bool is_view(const State& s, const Expr& expr) {
    return type_is<CanonicalType::Borrow>(s, expr) || type_is<CanonicalType::Slice>(s, expr) ||
           type_is<CanonicalType::StringView>(s, expr);
}

// Answers are kept per question and type. Kinds without a branch below, such as integers, raw
// pointers and plain functions, answer false.
bool holds(State& s, TypeId id, Holds what) {
    auto& memo = s.types.holds[static_cast<std::size_t>(what)];
    if (const auto found = memo.find(id); found != memo.end()) return found->second;
    memo.emplace(id, false);  // a type that reaches itself adds nothing through that path
    const CanonicalType& type = s.a.interner.at(id);
    bool answer = false;
    if (const auto* param = type.get_if<CanonicalType::GenericParam>()) {
        const auto argument = s.types.substitution.find(std::pair(param->owner.value, param->index));
        // A parameter without a substitute, or replaced by another parameter, could become
        // anything, so the answer is yes.
        answer = argument == s.types.substitution.end() ||
                 s.a.interner.at(argument->second).is<CanonicalType::GenericParam>() || holds(s, argument->second, what);
    } else if (type.is<CanonicalType::ClosureShape>()) {
        answer = what != Holds::MutableView;
    } else if (const auto* borrow = type.get_if<CanonicalType::Borrow>()) {
        answer = view_holds(s, borrow->is_mutable, borrow->pointee, what);
    } else if (const auto* slice = type.get_if<CanonicalType::Slice>()) {
        answer = view_holds(s, slice->is_mutable, slice->element, what);
    } else if (type.is<CanonicalType::StringView>()) {
        answer = what == Holds::Anything;
    } else if (const auto* array = type.get_if<CanonicalType::Array>()) {
        answer = holds(s, array->element, what);
    } else if (const auto* list = type.get_if<CanonicalType::LegacyList>()) {
        answer = holds(s, list->element, what);
    } else if (const auto* named = type.get_if<CanonicalType::Struct>()) {
        answer = nominal_holds(s, named->symbol, named->args, what);
    } else if (const auto* named = type.get_if<CanonicalType::Enum>()) {
        answer = nominal_holds(s, named->symbol, named->args, what);
    }
    // Looked up again, since the nested calls may have added entries to the same table.
    memo[id] = answer;
    return answer;
}

// Without a recorded type the origins are kept as they are. With one, a type that holds nothing
// loses them all, and a type that holds no closure loses the Frame owners, which stand for closure
// environments.
OwnerSet typed(State& s, const Expr& expr, OwnerSet origins) {
    if (origins.empty()) return origins;
    const auto ty = type_of(s, expr);
    if (!ty) return origins;
    if (!holds(s, *ty)) return {};
    if (!holds(s, *ty, Holds::Closure)) std::erase_if(origins, [](const Owner& o) { return o.kind == Owner::Kind::Frame; });
    return origins;
}

// Its drop function, or one of its parts', may read the views it holds.
bool reads_when_dropped(State& s, TypeId ty) {
    if (!holds(s, ty)) return false;
    // The entry is made first, so that value_needs_drop is asked once for each type.
    const auto [it, made] = s.types.needs_drop.emplace(ty, false);
    if (made) it->second = s.a.value_needs_drop(ty);
    return it->second;
}

// The answers for generic parameters depend on `substitution`, so they hold only for the one in
// force when they were computed and must be forgotten when it changes.
void forget_type_answers(TypeAnswers& types) {
    for (auto& memo : types.holds) memo.clear();
}

}  // namespace quarn_hir::escape
