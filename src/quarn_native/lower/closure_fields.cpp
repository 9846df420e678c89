// Closures moved into fields, elements and payloads.
//
// A closure that owns values with a drop is released by its holder (a closure local or by-value
// parameter, see note_closure_moved). A structure's field, an array's element and a variant's
// payload have no release of their own: a closure moved there from a holder is released when that
// holder ends, and one made there is never released, while the aggregate can live longer and still
// call it. Such a move is refused: the value of closure type written into a structure literal's
// field, a variant literal's payload, an array literal's element, or stored into a place that is
// not a whole local, when it can be a closure that owns values with a drop.
//
// What a value can be comes from where it was made: a closure expression owns values when it has
// a release function (a `move` capture whose type has a drop, or a closure captured by move); a
// local holds whatever any store of the body gave it (a `let`, an assignment to it or to a part of
// it, a match binding of the matched value), gathered until nothing changes; any other value (a
// parameter, a call result, a read through a pointer) can be any closure of its type. The walk
// takes in the bodies of the closures the function holds: a captured local is the enclosing
// function's own. As every such move is refused, no aggregate ever holds a closure that owns
// values: a field or element read, and an aggregate parameter or result, bring none.
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "quarn_hir/executable/walk.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirMatchArm;
using quarn_hir::executable::HirPlaceBase;

namespace {

using K = HirExprKind;
using S = HirStatement;

// Where a value can come from: whatever reached a local, or a closure that does or does not own.
struct Source {
    std::optional<LocalId> local;
    bool owns = false;
};

struct Store {
    LocalId into;
    std::vector<Source> sources;
};

// A closure value moved into a field, an element or a payload.
struct Entry {
    std::vector<Source> sources;
    quarn_ast::Span span;
};

struct FieldMoves {
    const std::vector<CanonicalType>& types;
    const ClosureOwnership& ownership;
    std::map<LocalId, TypeId> local_types;
    std::set<LocalId> declared;
    std::vector<Store> stores;
    std::vector<Entry> entries;

    bool is_closure(TypeId type) const {
        return type.value < types.size() && types[type.value].is<CanonicalType::ClosureShape>();
    }

    // Whether a value of the type can hold a closure value: a closure or an aggregate.
    bool may_hold_closure(TypeId type) const {
        if (type.value >= types.size()) return true;
        const CanonicalType& canonical = types[type.value];
        return canonical.is<CanonicalType::ClosureShape>() || canonical.is<CanonicalType::Array>() ||
               canonical.is<CanonicalType::Struct>() || canonical.is<CanonicalType::Enum>();
    }

    // A value nothing more is known of: any closure of its type.
    Source unknown(TypeId type) const { return Source{std::nullopt, ownership.owning_types.contains(type)}; }

    void sources(const HirExpr& expr, std::vector<Source>& out) const {
        if (!may_hold_closure(expr.ty)) return;
        switch (expr.tag()) {
            case K::Tag::Closure:
                out.push_back(Source{std::nullopt, ownership.owning.contains(expr.kind.get_if<K::Closure>()->id)});
                break;
            case K::Tag::Local: out.push_back(Source{expr.kind.get_if<K::Local>()->local, false}); break;
            case K::Tag::Read: {
                const HirPlace& place = expr.kind.get_if<K::Read>()->place;
                const auto* base = place.base.get_if<HirPlaceBase::Local>();
                if (base != nullptr && !reaches_through_local_value(types, place)) {
                    out.push_back(Source{base->local, false});
                } else {
                    out.push_back(unknown(expr.ty));
                }
                break;
            }
            case K::Tag::StructInit:
                for (const auto& field : expr.kind.get_if<K::StructInit>()->fields) sources(field.second, out);
                break;
            case K::Tag::List:
                for (const HirExpr& element : expr.kind.get_if<K::List>()->elements) sources(element, out);
                break;
            case K::Tag::Variant:
                for (const HirExpr& payload : expr.kind.get_if<K::Variant>()->payloads) sources(payload, out);
                break;
            default: out.push_back(unknown(expr.ty)); break;
        }
    }

    void store(LocalId into, const HirExpr& value) {
        Store recorded{into, {}};
        sources(value, recorded.sources);
        if (!recorded.sources.empty()) stores.push_back(std::move(recorded));
    }

    void enter(const HirExpr& value) {
        if (!is_closure(value.ty)) return;
        Entry entry{{}, value.span};
        sources(value, entry.sources);
        entries.push_back(std::move(entry));
    }

    // What the walk shows: the bindings of a match, each a store of the matched value, when the
    // match is met; a `let` or an assignment once its statement is done; a closure's parameters
    // before its body; the parts of a literal once they are made, as they are moved into it then.
    void statement(const HirStatement& s) {
        const auto* match = s.get_if<S::Match>();
        if (match == nullptr) return;
        for (const HirMatchArm& arm : match->arms) {
            for (const HirLocal& binding : arm.bindings) {
                declared.insert(binding.id);
                store(binding.id, match->scrutinee);
            }
        }
    }
    void after_statement(const HirStatement& s) {
        if (const auto* let = s.get_if<S::Let>()) {
            declared.insert(let->local);
            store(let->local, let->value);
        } else if (const auto* assign = s.get_if<S::Assign>()) {
            const auto* base = assign->place.base.get_if<HirPlaceBase::Local>();
            if (base != nullptr) store(base->local, assign->value);
            if (base == nullptr || !assign->place.projections.empty()) enter(assign->value);
        }
    }
    void expr(const HirExpr& e) {
        if (const auto* closure = e.kind.get_if<K::Closure>()) {
            for (const HirLocal& param : closure->params) local_types.try_emplace(param.id, param.ty);
        }
    }
    void after_expr(const HirExpr& e) {
        switch (e.tag()) {
            case K::Tag::List:
                for (const HirExpr& element : e.kind.get_if<K::List>()->elements) enter(element);
                break;
            case K::Tag::Variant:
                for (const HirExpr& payload : e.kind.get_if<K::Variant>()->payloads) enter(payload);
                break;
            case K::Tag::StructInit:
                for (const auto& field : e.kind.get_if<K::StructInit>()->fields) enter(field.second);
                break;
            default: break;
        }
    }
};

}  // namespace

std::optional<quarn_ast::Span> owning_closure_moved_into_aggregate(const std::vector<CanonicalType>& types,
                                                                    const ClosureOwnership& ownership,
                                                                    const std::vector<HirLocal>& params,
                                                                    const std::vector<HirLocal>& locals,
                                                                    const std::vector<HirStatement>& body) {
    if (ownership.owning_types.empty()) return std::nullopt;
    FieldMoves walk{types, ownership, {}, {}, {}, {}};
    for (const HirLocal& local : params) walk.local_types.try_emplace(local.id, local.ty);
    for (const HirLocal& local : locals) walk.local_types.try_emplace(local.id, local.ty);
    quarn_hir::executable::visit_each_node(body, walk);
    if (walk.entries.empty()) return std::nullopt;

    // Whether each local can hold a closure that owns values: a local no statement of the walk
    // declares (a parameter) can hold any closure of its type.
    std::map<LocalId, bool> owns;
    const auto owns_local = [&](LocalId local) {
        if (const auto found = owns.find(local); found != owns.end()) return found->second;
        if (walk.declared.contains(local)) return false;
        const auto type = walk.local_types.find(local);
        return type == walk.local_types.end() || ownership.owning_types.contains(type->second);
    };
    const auto owned = [&](const Source& source) { return source.local ? owns_local(*source.local) : source.owns; };
    for (bool changed = true; changed;) {
        changed = false;
        for (const Store& store : walk.stores) {
            if (owns_local(store.into)) continue;
            for (const Source& source : store.sources) {
                if (!owned(source)) continue;
                owns[store.into] = true;
                changed = true;
                break;
            }
        }
    }

    for (const Entry& entry : walk.entries) {
        for (const Source& source : entry.sources) {
            if (owned(source)) return entry.span;
        }
    }
    return std::nullopt;
}

}  // namespace quarn_native::native_mir_lower
