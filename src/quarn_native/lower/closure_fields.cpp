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

#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirBlock;
using quarn_hir::executable::HirFormatPart;
using quarn_hir::executable::HirMatchArm;
using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;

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

    void statements(const std::vector<HirStatement>& list) {
        for (const HirStatement& statement : list) this->statement(statement);
    }
    void blocks(const std::vector<HirBlock>& list) {
        for (const HirBlock& block : list) statements(block.statements);
    }
    void exprs(const std::vector<HirExpr>& list) {
        for (const HirExpr& each : list) expr(each);
    }

    void place(const HirPlace& place) {
        if (const auto* base = place.base.get_if<HirPlaceBase::Expr>()) expr(*base->expr);
        for (const HirProjection& projection : place.projections) {
            if (const auto* index = projection.get_if<HirProjection::Index>()) expr(*index->index);
        }
    }

    void statement(const HirStatement& statement) {
        switch (statement.tag()) {
            case S::Tag::Let: {
                const auto& let = *statement.get_if<S::Let>();
                declared.insert(let.local);
                expr(let.value);
                store(let.local, let.value);
                break;
            }
            case S::Tag::Assign: {
                const auto& assign = *statement.get_if<S::Assign>();
                place(assign.place);
                expr(assign.value);
                const auto* base = assign.place.base.get_if<HirPlaceBase::Local>();
                if (base != nullptr) store(base->local, assign.value);
                if (base == nullptr || !assign.place.projections.empty()) enter(assign.value);
                if (assign.cleanup) statements(assign.cleanup->statements);
                break;
            }
            case S::Tag::Expr: expr(statement.get_if<S::Expr>()->expr); break;
            case S::Tag::Return: {
                const auto& ret = *statement.get_if<S::Return>();
                if (ret.value) expr(*ret.value);
                blocks(ret.cleanups);
                break;
            }
            case S::Tag::If: {
                const auto& branch = *statement.get_if<S::If>();
                expr(branch.condition);
                statements(branch.then_body);
                if (branch.else_body) statements(*branch.else_body);
                break;
            }
            case S::Tag::While: {
                const auto& loop = *statement.get_if<S::While>();
                expr(loop.condition);
                statements(loop.body);
                break;
            }
            case S::Tag::For: {
                const auto& loop = *statement.get_if<S::For>();
                expr(loop.iterable);
                statements(loop.body);
                break;
            }
            case S::Tag::Match: {
                const auto& match = *statement.get_if<S::Match>();
                expr(match.scrutinee);
                for (const HirMatchArm& arm : match.arms) {
                    for (const HirLocal& binding : arm.bindings) {
                        declared.insert(binding.id);
                        store(binding.id, match.scrutinee);
                    }
                    statements(arm.body);
                }
                break;
            }
            case S::Tag::Defer: statements(statement.get_if<S::Defer>()->body); break;
            case S::Tag::Break: blocks(statement.get_if<S::Break>()->cleanups); break;
            case S::Tag::Continue: blocks(statement.get_if<S::Continue>()->cleanups); break;
        }
    }

    void expr(const HirExpr& e) {
        switch (e.tag()) {
            case K::Tag::Length: expr(*e.kind.get_if<K::Length>()->operand); break;
            case K::Tag::Constant: expr(*e.kind.get_if<K::Constant>()->value); break;
            case K::Tag::Unary: expr(*e.kind.get_if<K::Unary>()->operand); break;
            case K::Tag::Cast: expr(*e.kind.get_if<K::Cast>()->operand); break;
            case K::Tag::Bitcast: expr(*e.kind.get_if<K::Bitcast>()->operand); break;
            case K::Tag::Try: expr(*e.kind.get_if<K::Try>()->operand); break;
            case K::Tag::Binary: {
                const auto& binary = *e.kind.get_if<K::Binary>();
                expr(*binary.lhs);
                expr(*binary.rhs);
                break;
            }
            case K::Tag::List:
                for (const HirExpr& element : e.kind.get_if<K::List>()->elements) {
                    expr(element);
                    enter(element);
                }
                break;
            case K::Tag::Variant:
                for (const HirExpr& payload : e.kind.get_if<K::Variant>()->payloads) {
                    expr(payload);
                    enter(payload);
                }
                break;
            case K::Tag::StructInit:
                for (const auto& field : e.kind.get_if<K::StructInit>()->fields) {
                    expr(field.second);
                    enter(field.second);
                }
                break;
            case K::Tag::Call: exprs(e.kind.get_if<K::Call>()->args); break;
            case K::Tag::Intrinsic: exprs(e.kind.get_if<K::Intrinsic>()->args); break;
            case K::Tag::HostCall: exprs(e.kind.get_if<K::HostCall>()->args); break;
            case K::Tag::CallIndirect: {
                const auto& call = *e.kind.get_if<K::CallIndirect>();
                expr(*call.callee);
                exprs(call.args);
                break;
            }
            case K::Tag::Format:
                for (const HirFormatPart& part : e.kind.get_if<K::Format>()->parts) {
                    if (const auto* value = part.get_if<HirFormatPart::Expr>()) expr(*value->expr);
                }
                break;
            case K::Tag::Read: place(e.kind.get_if<K::Read>()->place); break;
            case K::Tag::Borrow: place(e.kind.get_if<K::Borrow>()->place); break;
            case K::Tag::Drop: statements(e.kind.get_if<K::Drop>()->glue); break;
            case K::Tag::Closure: {
                const auto& closure = *e.kind.get_if<K::Closure>();
                for (const HirLocal& param : closure.params) local_types.try_emplace(param.id, param.ty);
                statements(closure.body);
                break;
            }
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
    walk.statements(body);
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
