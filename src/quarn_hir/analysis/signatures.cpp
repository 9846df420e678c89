// Passes 3 to 5: function signatures, globals and by-value cycles.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "support/text.hpp"
#include "quarn_hir/analysis/limits.hpp"
#include "quarn_hir/modules/shift.hpp"

namespace quarn_hir {

namespace {

// Whether a type may cross a `C`-convention boundary.
bool in_c_subset(const CanonicalType& type) {
    switch (type.kind()) {
        case CanonicalType::Kind::Unit:
        case CanonicalType::Kind::Integer:
        case CanonicalType::Kind::F32:
        case CanonicalType::Kind::F64:
        case CanonicalType::Kind::Pointer:
            return true;
        case CanonicalType::Kind::Function:
            return type.get_if<CanonicalType::Function>()->convention == quarn_ast::CallConvention::C;
        default:
            return false;
    }
}

// The drop rules for function `index`; records its drop target when they allow it.
void check_drop_function(Analyzer& a, std::size_t index, const GenericEnv& env) {
    FunctionDef& function = a.functions[index];
    const quarn_ast::Span span = function.span;
    if (function.is_public) {
        a.diagnostic("E_DROP_PUBLIC", span, "drop functions are compiler-owned and cannot be public");
    }
    if (function.convention == quarn_ast::CallConvention::C || function.interrupt) {
        a.diagnostic("E_DROP_SIGNATURE", span, "drop function must use the ordinary Quarn convention");
    }
    const auto result_kind = function.result.kind();
    if (result_kind != quarn_ast::TypeKind::Unit && result_kind != quarn_ast::TypeKind::Inferred) {
        a.diagnostic("E_DROP_SIGNATURE", span, "drop function must return unit");
    }
    if (function.params.size() != 1) {
        a.diagnostic("E_DROP_SIGNATURE", span, "drop function requires exactly one `borrow mut T` parameter");
        return;
    }
    const auto param = a.resolve_type(a.functions[index].params[0], env, span);
    if (!param) return;
    const auto* borrow = a.interner[*param].get_if<CanonicalType::Borrow>();
    if (borrow == nullptr || !borrow->is_mutable) {
        a.diagnostic("E_DROP_SIGNATURE", span, "drop parameter must be `borrow mut T`");
        return;
    }
    const CanonicalType& target = a.interner[borrow->pointee];
    std::optional<SymbolId> symbol;
    if (const auto* s = target.get_if<CanonicalType::Struct>()) symbol = s->symbol;
    if (const auto* e = target.get_if<CanonicalType::Enum>()) symbol = e->symbol;
    if (!symbol) {
        a.diagnostic("E_DROP_TARGET", span, "drop target must be a nominal struct or enum");
        return;
    }
    const FunctionDef& fn = a.functions[index];
    if (const TypeDef* def = a.find_type_def(*symbol)) {
        if (project::module_of_line(def->span.line) != project::module_of_line(fn.span.line)) {
            a.diagnostic("E_DROP_FOREIGN_TYPE", span,
                         "drop function and nominal type must have the same module owner");
        }
        if (fn.generic_params != def->generic_params) {
            a.diagnostic("E_DROP_GENERIC_MISMATCH", span,
                         "generic drop parameters must exactly match the owning type");
        }
    }
    // Targets are named in list order, so another drop function of this target is an earlier one.
    if (const FunctionDef* other = a.drop_function_of(*symbol); other != nullptr && other != &function) {
        a.diagnostic("E_DUPLICATE_DROP", span, "nominal type has more than one drop function");
        return;
    }
    a.functions[index].drop_target = symbol;
    a.definition_index_.drop_targeted(index, *symbol);
}

void report_c_type(Analyzer& a, TypeId id, quarn_ast::Span span) {
    if (in_c_subset(a.interner[id])) return;
    a.diagnostic("E_C_ABI_TYPE", span,
                 quarn_support::concat("type `", debug_text(a.interner[id]), "` is outside the Quarn i686 C ABI subset"));
}

// ---- By-value containment -------------------------------------------------------------------

// The part of a written name after its last ".", which decides which definitions it can mean.
std::string_view last_part(std::string_view text) {
    const std::size_t dot = text.rfind('.');
    return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

// The definitions each type definition holds by value: for position d of `type_defs`, the
// positions of the first definitions that its fields (or payloads) name, arrays stripped. A name
// that is one of the definition's type parameters is no definition (`Result`'s payload `E` is not
// a user enum `E`).
std::vector<std::vector<std::size_t>> by_value_edges(const std::vector<TypeDef>& defs) {
    std::map<std::string_view, std::size_t, std::less<>> first_by_name;
    for (std::size_t i = 0; i < defs.size(); ++i) first_by_name.try_emplace(last_part(defs[i].name), i);

    std::vector<std::vector<std::size_t>> edges(defs.size());
    auto follow = [&](std::size_t from, const quarn_ast::TypeAnnotation& annotation) {
        const quarn_ast::TypeAnnotation* current = &annotation;
        while (const auto* array = std::get_if<quarn_ast::ArrayType>(&current->node)) current = array->element.get();
        std::string_view base;
        if (const auto* named = std::get_if<quarn_ast::NamedType>(&current->node)) {
            base = named->name;
        } else if (const auto* generic = std::get_if<quarn_ast::GenericType>(&current->node)) {
            base = generic->base;
        } else {
            return;
        }
        // A definition's own type parameter names no definition, whatever else shares its name.
        const auto& params = defs[from].generic_params;
        if (std::find(params.begin(), params.end(), base) != params.end()) return;
        const auto it = first_by_name.find(last_part(base));
        if (it != first_by_name.end()) edges[from].push_back(it->second);
    };
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (const auto* s = defs[i].kind.as_struct()) {
            for (const FieldDef& field : s->fields) follow(i, field.annotation);
        } else if (const auto* e = defs[i].kind.as_enum()) {
            for (const VariantDef& variant : e->variants) {
                for (const auto& payload : variant.payload) follow(i, payload);
            }
        }
    }
    return edges;
}

struct ContainmentFacts {
    std::vector<bool> reaches_cycle;        // per definition position
    std::vector<std::size_t> depth;         // levels of definitions by value, 0 when cyclic
};

// For every definition: whether its by-value search meets a definition already on the search
// path (a cycle, or one of `on_path` given by the caller), and how many definitions deep it nests
// by value. One depth-first walk with an explicit stack; each definition is finished once.
ContainmentFacts containment_facts(const std::vector<TypeDef>& defs, const std::set<SymbolId>& on_path) {
    const auto edges = by_value_edges(defs);
    enum class Color : std::uint8_t { White, Gray, Black };
    std::vector<Color> color(defs.size(), Color::White);
    ContainmentFacts facts{std::vector<bool>(defs.size(), false), std::vector<std::size_t>(defs.size(), 0)};

    // Definitions the caller already has on its path act as gray nodes outside this walk.
    std::vector<bool> preset(defs.size(), false);
    for (std::size_t i = 0; i < defs.size(); ++i) preset[i] = on_path.contains(defs[i].symbol);

    struct Frame {
        std::size_t node;
        std::size_t next_edge;
    };
    std::vector<Frame> stack;
    for (std::size_t root = 0; root < defs.size(); ++root) {
        if (color[root] != Color::White) continue;
        if (preset[root]) {
            facts.reaches_cycle[root] = true;
            continue;
        }
        color[root] = Color::Gray;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const std::size_t node = frame.node;
            if (frame.next_edge < edges[node].size()) {
                const std::size_t target = edges[node][frame.next_edge++];
                if (preset[target] || color[target] == Color::Gray) {
                    // Every definition on the walk's path reaches the one met again.
                    for (const Frame& f : stack) facts.reaches_cycle[f.node] = true;
                } else if (color[target] == Color::White) {
                    color[target] = Color::Gray;
                    stack.push_back({target, 0});
                }
                continue;
            }
            std::size_t deepest = 0;
            for (const std::size_t target : edges[node]) {
                if (facts.reaches_cycle[target]) facts.reaches_cycle[node] = true;
                deepest = std::max(deepest, facts.depth[target]);
            }
            facts.depth[node] = facts.reaches_cycle[node] ? 0 : deepest + 1;
            color[node] = Color::Black;
            stack.pop_back();
        }
    }
    return facts;
}

}  // namespace

// Pass 3.
void Analyzer::check_function_signatures() {
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const GenericEnv env = generic_environment(functions[i].generic, functions[i].generic_params);
        const quarn_ast::Span span = functions[i].span;
        for (std::size_t p = 0; p < functions[i].params.size(); ++p) {
            (void)resolve_type(functions[i].params[p], env, span);
        }
        const auto result = resolve_type(functions[i].result, env, span);
        if (functions[i].kind == quarn_ast::FunctionKind::Drop) check_drop_function(*this, i, env);
        if (functions[i].convention != quarn_ast::CallConvention::C) continue;
        for (std::size_t p = 0; p < functions[i].params.size(); ++p) {
            if (const auto param = resolve_type(functions[i].params[p], env, span)) report_c_type(*this, *param, span);
        }
        if (result) report_c_type(*this, *result, span);
        if (functions[i].generic) {
            diagnostic("E_C_ABI_GENERIC", span, "open generic functions cannot use extern C");
        }
    }
}

// Pass 4.
void Analyzer::check_globals() {
    const std::vector<GlobalDef> snapshot = globals;
    const GenericEnv empty;
    for (const GlobalDef& global : snapshot) {
        const auto expected = resolve_type(global.annotation, empty, global.span);
        if (!global.initializer) continue;
        Ownership ownership;
        ownership.push_scope();
        const CheckResult value =
            check_expr_expected(*global.initializer, expected, empty, ownership, UseMode::Moving);
        if (expected && value.ok && !types_compatible(value.ty, *expected)) {
            diagnostic("E_TYPE_MISMATCH", global.span,
                       quarn_support::concat("global `", global.name, "` initializer has the wrong type"));
        }
    }
}

// Pass 5. Besides cycles, a definition that nests more definitions by value than the later stages
// walk is refused here, so that no layout or copy of it recurses that deep.
void Analyzer::check_by_value_cycles() {
    const ContainmentFacts facts = containment_facts(type_defs, {});
    for (std::size_t i = 0; i < type_defs.size(); ++i) {
        // The search starts at the first definition with this symbol.
        const TypeDef* start = find_type_def(type_defs[i].symbol);
        const std::size_t first = start == nullptr ? i : static_cast<std::size_t>(start - type_defs.data());
        if (facts.reaches_cycle[first]) {
            diagnostic("E_RECURSIVE_LAYOUT", type_defs[i].span,
                       quarn_support::concat("type `", type_defs[i].name, "` is recursively embedded by value"));
        } else if (facts.depth[first] > kMaxTypeNesting) {
            diagnostic("E_TYPE_NESTING", type_defs[i].span,
                       quarn_support::concat("type `", type_defs[i].name, "` nests more than ", kMaxTypeNesting, " levels by value"));
        }
    }
}

bool Analyzer::definition_contains_by_value_cycle(SymbolId definition, std::set<SymbolId>& visiting) {
    if (visiting.contains(definition)) return true;
    const TypeDef* start = find_type_def(definition);
    if (start == nullptr) return false;
    const ContainmentFacts facts = containment_facts(type_defs, visiting);
    return facts.reaches_cycle[static_cast<std::size_t>(start - type_defs.data())];
}

}  // namespace quarn_hir
