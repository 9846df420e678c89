// The escape check's origins: the frames and bindings of a body, and the set of owners each value
// may point at. A binding holds what was ever stored in it; a field, an element, a dereference
// carries its base's origins; an aggregate or a call's result the union of its parts'; a
// closure what it captures and, when it captures anything, its frame. The rule is stated in
// full at the top of escape.cpp.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_hir/analysis/escape_state.hpp"

namespace quarn_hir::escape {

// ---- Frames and bindings -----------------------------------------------------------------------

Frame& frame(State& s) { return s.bindings.frames.back(); }
const Frame& frame(const State& s) { return s.bindings.frames.back(); }

bool encloses(const State& s, std::uint32_t outer, std::uint32_t inner) {
    while (inner != kNoFrame) {
        if (inner == outer) return true;
        const auto parent = s.bindings.frame_parents.find(inner);
        inner = parent == s.bindings.frame_parents.end() ? kNoFrame : parent->second;
    }
    return false;
}

std::uint32_t id_of(const State& s, std::map<std::pair<const void*, std::uint32_t>, std::uint32_t>& ids,
                    const void* key) {
    const auto [it, inserted] = ids.emplace(std::pair(key, s.bindings.instance), static_cast<std::uint32_t>(ids.size()));
    return it->second;
}

std::uint32_t binding_for(State& s, const void* key, const std::string& name, std::uint32_t depth, bool captured) {
    Bindings& b = s.bindings;
    const std::uint32_t id = id_of(s, b.binding_ids, key);
    if (id == b.info.size()) {
        b.info.push_back(BindingInfo{name, frame(s).id, depth, captured, false, key, std::nullopt});
        b.contents.emplace_back();
        b.held.emplace_back();
    }
    return id;
}

std::optional<std::uint32_t> lookup(const State& s, std::string_view name) {
    const auto& scopes = frame(s).scopes;
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
        if (const auto found = scope->names.find(name); found != scope->names.end()) return found->second;
    }
    return std::nullopt;
}

// Inside a deferred block the binding is used when the block runs.
std::optional<std::uint32_t> mention(State& s, std::string_view name, const void* node, const Expr* typed_as) {
    const auto binding = lookup(s, name);
    if (!binding) return binding;
    point(s, node);
    s.loans.liveness.use(*binding, here(s, node));
    if (typed_as != nullptr && !s.bindings.info[*binding].ty) s.bindings.info[*binding].ty = type_of(s, *typed_as);
    return binding;
}

// Into what it may ever hold, and into what it holds on the paths walked so far.
void add(State& s, std::uint32_t binding, const OwnerSet& origins) {
    Bindings& b = s.bindings;
    for (const Owner& owner : origins) {
        if (b.contents[binding].insert(owner).second) b.changed = true;
        if (b.held[binding].insert(owner).second) ++b.held_growth;
        if (owner.loan != 0) s.loans.received.emplace(std::pair(binding, owner), s.statement_span);
    }
}

std::optional<std::uint32_t> global_id(const State& s, std::string_view name) {
    const GlobalDef* global = s.a.first_global_named(name);
    if (global == nullptr) return std::nullopt;
    return static_cast<std::uint32_t>(global - s.a.globals.data()) + 1;
}

// ---- Origins of expressions --------------------------------------------------------------------

namespace {

// A read of a place (a binding, a global, a field, an element, what a view points at) is an
// access of the whole place read: its parts are not read again on their own.
void read(State& s, const Expr& expr) {
    const Expr* part = nullptr;
    if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&expr.node)) {
        part = member->object.get();
    } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&expr.node)) {
        part = element->target.get();
    } else if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expr.node);
               unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
        part = unary->expr.get();
    } else if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&expr.node)) {
        part = apply->target.get();
    } else if (!std::holds_alternative<quarn_ast::IdentExpr>(expr.node)) {
        return;
    }
    const bool covered = &expr == s.loans.read_covered;
    s.loans.read_covered = part;
    if (covered) return;
    if (const Fact* fact = fact_of(s, expr); fact != nullptr && fact->ownership == OwnershipAction::Move) return;
    if (const auto direct = direct_place(s, expr)) access(s, direct->first, direct->second, Access::Read, &expr, expr.span());
}

// A struct, list or variant carries its parts' origins; a view among its parts is in use while
// the later parts are made.
OwnerSet aggregate(State& s, const std::vector<const Expr*>& parts) {
    std::vector<OwnerSet>& pending = s.loans.pending;
    const std::size_t mark = pending.size();
    OwnerSet origins;
    for (const Expr* part : parts) {
        OwnerSet made = value(s, *part);
        join(origins, made);
        pending.push_back(std::move(made));
    }
    pending.resize(mark);
    return origins;
}

// A call's result carries the origins of its arguments, its receiver, its callee value and (for a
// library call, which may view an owned argument it takes by reference) the owners of its owned
// arguments. Everything it passes may be stored into every place it can write.
OwnerSet call(State& s, const Expr& whole, const std::vector<const Expr*>& args, const Expr* receiver,
              const OwnerSet& callee, bool user_function) {
    OwnerSet passed = callee;
    std::vector<Target> targets;
    const auto owned = [&](const Expr& e) {
        const auto ty = type_of(s, e);
        return ty && !holds(s, *ty);
    };
    std::vector<OwnerSet>& pending = s.loans.pending;
    const std::size_t mark = pending.size();
    for (const Expr* arg : args) {
        OwnerSet origins = value(s, *arg);
        if (!user_function && owned(*arg)) join(origins, lend(s, place(s, *arg, false), arg, arg, false, arg->span()));
        join(passed, origins);
        if (auto written = writable(s, *arg)) targets.push_back(std::move(*written));
        pending.push_back(std::move(origins));
    }
    pending.resize(mark);
    if (receiver != nullptr) {
        join(passed, value(s, *receiver));
        if (owned(*receiver)) join(passed, lend(s, place(s, *receiver, false), receiver, receiver, false, receiver->span()));
        if (auto written = writable(s, *receiver)) {
            targets.push_back(std::move(*written));
        } else if (const auto ty = type_of(s, *receiver); ty && holds(s, *ty) && !is_view(s, *receiver)) {
            // a method may store into its receiver
            const OwnerSet named = place(s, *receiver, false);
            targets.push_back(Target{receiver, named, named, holds(s, *ty, Holds::Closure)});
        }
    }
    store_through_call(s, whole, passed, targets);
    return typed(s, whole, std::move(passed));
}

// The binding a capture names inside the closure: the maker's own for a capture by view, one of
// the closure's own for a `move` capture, holding what the captured value held. Gives the
// closure's own bindings.
std::vector<std::uint32_t> bind_captures(State& s,
                                         const std::vector<std::pair<const quarn_ast::Capture*, std::uint32_t>>& captured) {
    std::vector<std::uint32_t> moved;
    for (const auto& [capture, binding] : captured) {
        if (capture->mode != quarn_ast::CaptureMode::Move) {
            frame(s).scopes.back().names.insert_or_assign(capture->name, binding);
            continue;
        }
        const std::uint32_t own = declare(s, capture, capture->name, std::nullopt, true);
        s.bindings.info[own].copy = s.bindings.info[binding].copy;
        add(s, own, s.bindings.contents[binding]);
        moved.push_back(own);
    }
    return moved;
}

// A closure carries what it captures, and its frame when it captures anything. Its body is a
// frame inside the maker's: a capture by view names the maker's binding, a `move` capture is a
// binding of the closure holding what the captured value held, and a parameter holds what the
// closure's caller passes.
OwnerSet closure(State& s, const quarn_ast::ClosureExpr& node) {
    OwnerSet origins;
    if (!node.captures.empty()) origins.insert(Owner{Owner::Kind::Frame, frame(s).id});
    std::vector<std::pair<const quarn_ast::Capture*, std::uint32_t>> captured;
    for (const quarn_ast::Capture& capture : node.captures) {
        const auto binding = mention(s, capture.name, &capture);
        if (!binding) continue;
        const Owner owner{Owner::Kind::Binding, *binding};
        if (capture.mode == quarn_ast::CaptureMode::Move) {
            if (!s.bindings.info[*binding].copy) access(s, owner, {}, Access::Move, &capture, capture.span);
        } else {
            const bool is_mutable = capture.mode == quarn_ast::CaptureMode::BorrowMut;
            // A shared capture is a borrow when it is made; a mutable one is used when the
            // closure is called.
            if (!is_mutable) access(s, owner, {}, Access::Borrow, &capture, capture.span);
            join(origins, lend(s, {owner}, &capture, nullptr, is_mutable, capture.span, true));
        }
        join(origins, s.bindings.contents[*binding]);
        captured.emplace_back(&capture, *binding);
    }
    enter_frame(s, &node);
    push_scope(s);
    const Owner caller{Owner::Kind::Caller, frame(s).id};
    const std::vector<std::uint32_t> moved = bind_captures(s, captured);
    for (const quarn_ast::Param& param : node.params) add(s, declare(s, &param, param.name, std::nullopt), {caller});
    block(s, node.body);
    leave_frame(s);
    for (const std::uint32_t own : moved) join(origins, s.bindings.contents[own]);  // what the body stored there
    return origins;
}

std::vector<const Expr*> pointers(const std::vector<Expr>& exprs) {
    std::vector<const Expr*> out;
    for (const Expr& e : exprs) out.push_back(&e);
    return out;
}

OwnerSet value_of(State& s, const quarn_ast::IdentExpr& node, const Expr& whole) {
    if (const auto binding = mention(s, node.name, &whole, &whole)) {
        const Fact* fact = fact_of(s, whole);
        if (fact != nullptr && fact->ownership == OwnershipAction::Move) {
            access(s, Owner{Owner::Kind::Binding, *binding, 0}, {}, Access::Move, &whole, whole.span());
        }
        return s.bindings.contents[*binding];
    }
    if (s.a.first_global_named(node.name) != nullptr) return {Owner{}};
    return {};
}
OwnerSet value_of(State& s, const quarn_ast::BorrowExpr& node, const Expr& whole) {
    OwnerSet origins = place(s, *node.expr, true);
    if (const auto direct = direct_place(s, *node.expr)) {
        access(s, direct->first, direct->second, node.is_mutable ? Access::BorrowMut : Access::Borrow, &whole,
               whole.span());
    }
    origins = lend(s, origins, &whole, node.expr.get(), node.is_mutable, whole.span());
    s.loans.read_covered = node.expr.get();  // a borrow is no read
    join(origins, value(s, *node.expr));
    return origins;
}
OwnerSet value_of(State& s, const quarn_ast::MemberExpr& node, const Expr&) { return value(s, *node.object); }
OwnerSet value_of(State& s, const quarn_ast::IndexExpr& node, const Expr&) {
    value(s, *node.index);
    return value(s, *node.target);
}
OwnerSet value_of(State& s, const quarn_ast::UnaryExpr& node, const Expr&) { return value(s, *node.expr); }
OwnerSet value_of(State& s, const quarn_ast::BinaryExpr& node, const Expr&) {
    OwnerSet origins = value(s, *node.left);
    join(origins, value(s, *node.right));
    return origins;
}
OwnerSet value_of(State& s, const quarn_ast::GenericApplyExpr& node, const Expr&) { return value(s, *node.target); }
OwnerSet value_of(State& s, const quarn_ast::TryExpr& node, const Expr&) { return value(s, *node.expr); }
OwnerSet value_of(State& s, const quarn_ast::CastExpr& node, const Expr&) { return value(s, *node.expr); }
OwnerSet value_of(State& s, const quarn_ast::BitcastExpr& node, const Expr&) { return value(s, *node.expr); }
OwnerSet value_of(State& s, const quarn_ast::DropExpr& node, const Expr&) {
    value(s, *node.expr);
    return {};
}
OwnerSet value_of(State& s, const quarn_ast::ListExpr& node, const Expr&) { return aggregate(s, pointers(node.elements)); }
OwnerSet value_of(State& s, const quarn_ast::CallExpr& node, const Expr& whole) {
    OwnerSet callee;  // a closure called by its binding's name
    if (const auto binding = mention(s, node.name, &whole)) callee = s.bindings.contents[*binding];
    OwnerSet result = call(s, whole, pointers(node.args), nullptr, callee, s.a.first_function_named(node.name) != nullptr);
    // A closure that captured an owner by `borrow mut` may change it whenever it is called.
    for (const Owner& captured : callee) {
        if (captured.loan == 0) continue;
        const loans::Loan& loan = s.loans.made[captured.loan];
        if (!loan.by_closure || !loan.is_mutable) continue;
        access(s, Owner{captured.kind, captured.id, 0}, loan.path, Access::CallMut, &whole, whole.span(), captured.loan);
    }
    return result;
}
OwnerSet value_of(State& s, const quarn_ast::MemberCallExpr& node, const Expr& whole) {
    const std::vector<const Expr*> args = pointers(node.args);
    // A variant holds its payloads, as a struct holds its fields.
    if (const TypeDef* named = s.a.aggregate_named(*node.object); named != nullptr && named->kind.as_enum()) {
        return aggregate(s, args);
    }
    // `module.f(...)`: the object is a name, no value.
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&node.object->node);
    const bool named_object =
        (ident != nullptr && !lookup(s, ident->name) && s.a.first_global_named(ident->name) == nullptr) ||
        std::holds_alternative<quarn_ast::GenericApplyExpr>(node.object->node);
    return call(s, whole, args, named_object ? nullptr : node.object.get(), {}, false);
}
OwnerSet value_of(State& s, const quarn_ast::InvokeExpr& node, const Expr& whole) {
    std::vector<const Expr*> args = pointers(node.args);
    for (const auto& named : node.named_args) args.push_back(&named.value);
    // A struct holds its fields; any other callee may be a closure value.
    if (const TypeDef* named = s.a.aggregate_named(*node.callee); named != nullptr && named->kind.as_struct()) {
        return aggregate(s, args);
    }
    return call(s, whole, args, nullptr, value(s, *node.callee), true);
}
OwnerSet value_of(State& s, const quarn_ast::ClosureExpr& node, const Expr&) { return closure(s, node); }
template <class T>
OwnerSet value_of(State&, const T&, const Expr&) {
    return {};  // literals and interpolated text
}

}  // namespace

OwnerSet value(State& s, const Expr& expr) {
    read(s, expr);
    OwnerSet origins = std::visit([&](const auto& node) { return value_of(s, node, expr); }, expr.node);
    return typed(s, expr, std::move(origins));
}

// Its root binding, or past a dereference the origins of the view or pointer dereferenced. A
// value that is no place is a temporary when it is borrowed, and owned by nothing otherwise.
OwnerSet place(State& s, const Expr& expr, bool borrowed) {
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&expr.node)) {
        if (const auto binding = mention(s, ident->name, &expr, &expr)) return {Owner{Owner::Kind::Binding, *binding}};
        if (const auto global = global_id(s, ident->name)) return {Owner{Owner::Kind::Static, *global}};
        return {};
    }
    if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&expr.node)) {
        if (type_is<CanonicalType::Borrow>(s, *member->object) || type_is<CanonicalType::Pointer>(s, *member->object)) {
            return value(s, *member->object);
        }
        return place(s, *member->object, borrowed);
    }
    if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&expr.node)) {
        value(s, *element->index);
        if (is_view(s, *element->target) || type_is<CanonicalType::Pointer>(s, *element->target)) {
            return value(s, *element->target);
        }
        return place(s, *element->target, borrowed);
    }
    if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expr.node);
        unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
        return value(s, *unary->expr);
    }
    if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&expr.node)) return place(s, *apply->target, borrowed);
    value(s, expr);
    if (!borrowed) return {};
    return {Owner{Owner::Kind::Binding, binding_for(s, &expr, "a temporary", kTemporaryDepth)}};
}

}  // namespace quarn_hir::escape
