// The escape check's stores: where values go (a binding, a place, a global, every place a call may
// write, a return) and whether what they point at outlives them there. The rule is stated in
// full at the top of escape.cpp.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "quarn_hir/analysis/escape_state.hpp"

namespace quarn_hir::escape {
namespace {

std::optional<std::uint32_t> frame_of(const State& s, const Owner& owner) {
    switch (owner.kind) {
        case Owner::Kind::Static:
            return std::nullopt;
        case Owner::Kind::Binding:
        case Owner::Kind::Through:
            return s.bindings.info[owner.id].frame;
        default:
            return owner.id;
    }
}

// Whether what `origin` points at lives at least as long as the place `target` owns.
bool outlives(const State& s, const Owner& origin, const Owner& target) {
    using Kind = Owner::Kind;
    if (origin.kind == Kind::Static || origin.kind == Kind::Through) return true;
    if (target.kind == Kind::Static) return false;
    const std::uint32_t from = *frame_of(s, origin);
    const std::uint32_t into = *frame_of(s, target);
    const BindingInfo* binding = target.kind == Kind::Binding ? &s.bindings.info[target.id] : nullptr;
    switch (origin.kind) {
        case Kind::Param:
            // A function's parameters outlive its body and every closure made in it.
            return true;
        case Kind::Caller:
            // A closure's caller is younger than everything around the closure, and the closure
            // outlives the call.
            if (target.kind == Kind::Param || target.kind == Kind::Frame) return false;
            if (binding != nullptr && binding->captured && binding->frame == from) return false;
            return encloses(s, from, into);
        case Kind::Frame:
            if (target.kind == Kind::Param) return false;
            if (target.kind == Kind::Caller) return from != into && encloses(s, from, into);
            return target.kind == Kind::Frame || encloses(s, from, into);
        case Kind::Static:
        case Kind::Binding:
        case Kind::Through:
            break;
    }
    const BindingInfo& source = s.bindings.info[origin.id];
    if (source.depth == kTemporaryDepth) return binding != nullptr && binding->depth == kTemporaryDepth;
    switch (target.kind) {
        case Kind::Static:
        case Kind::Param:
            return false;
        case Kind::Caller:
            return from != into && encloses(s, from, into);
        case Kind::Frame:
            return from != into;
        case Kind::Binding:
        case Kind::Through:
            break;
    }
    // A closure's `move` capture lives as long as the closure.
    if (binding->captured) return false;
    if (from == into) return source.depth <= binding->depth;
    return encloses(s, from, into);
}

std::string owner_text(const State& s, const Owner& owner) {
    switch (owner.kind) {
        case Owner::Kind::Static:
            return "a global";
        case Owner::Kind::Param:
            return "a parameter";
        case Owner::Kind::Caller:
            return "a closure's parameter";
        case Owner::Kind::Frame:
            return "a closure's environment";
        case Owner::Kind::Binding:
        case Owner::Kind::Through:
            break;
    }
    const BindingInfo& binding = s.bindings.info[owner.id];
    return binding.depth == kTemporaryDepth ? binding.name : "`" + binding.name + "`";
}

// How a finding names the place a call may write through an argument.
std::string place_name(const Expr& expr) {
    const Expr* root = &expr;
    if (const auto* borrow = std::get_if<quarn_ast::BorrowExpr>(&root->node)) root = borrow->expr.get();
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&root->node);
    return ident != nullptr ? "`" + ident->name + "`" : std::string("a mutable view inside an argument");
}

// A closure that captured a binding by view is never stored into that binding or a part of it:
// the closure's environment shares the binding's cell, so the binding would keep alive the
// closure that keeps it alive, a cycle that no scope's end frees. Whether one was refused.
bool refuse_cycle(State& s, const OwnerSet& targets, const OwnerSet& origins, Span span) {
    for (const Owner& target : targets) {
        if (target.kind != Owner::Kind::Binding) continue;
        for (auto it = origins.lower_bound(Owner{target.kind, target.id, 0}); it != origins.end() && it->same_owner(target);
             ++it) {
            if (it->loan == 0 || !s.loans.made[it->loan].by_closure) continue;
            report(s, "E_ASSIGN_WHILE_BORROWED", span,
                   "cannot store into `" + s.bindings.info[target.id].name + "` while a closure borrows it (borrowed at line " +
                       std::to_string(s.loans.made[it->loan].line) + ")");
            return true;
        }
    }
    return false;
}

}  // namespace

// The place a mutable view of it names, and the places of every mutable view the argument holds,
// any number of levels down.
std::optional<Target> writable(State& s, const Expr& arg) {
    const auto* borrow = std::get_if<quarn_ast::BorrowExpr>(&arg.node);
    if (borrow != nullptr && borrow->is_mutable) {
        std::optional<TypeId> pointee = type_of(s, *borrow->expr);
        if (const auto ty = type_of(s, arg)) {
            if (const auto* view = s.a.interner.at(*ty).get_if<CanonicalType::Borrow>()) pointee = view->pointee;
        }
        const bool inside = !pointee || holds(s, *pointee, Holds::MutableView);
        if (pointee && !inside && !holds(s, *pointee)) return std::nullopt;
        const OwnerSet named = place(s, *borrow->expr, true);
        Target target{&arg, named, named, !pointee || inside || holds(s, *pointee, Holds::Closure)};
        if (inside) join(target.owners, value(s, *borrow->expr));
        return target;
    }
    const auto ty = type_of(s, arg);
    if (!ty || !holds(s, *ty, Holds::MutableView)) return std::nullopt;
    // Through a shared view, what the viewed value's mutable views name.
    if (borrow == nullptr) return Target{&arg, value(s, arg), {}, true};
    return Target{&arg, value(s, *borrow->expr), place(s, *borrow->expr, true), true};
}

void store_through_call(State& s, const Expr& whole, const OwnerSet& passed, const std::vector<Target>& targets) {
    for (const Target& target : targets) {
        OwnerSet stored;
        for (Owner owner : passed) {
            // a place is not stored into itself
            if (std::ranges::any_of(target.place, [&](const Owner& p) { return p.same_owner(owner); })) continue;
            // a view of a place the call may write is no loan held by the places it writes
            if (std::ranges::any_of(target.owners, [&](const Owner& p) { return p.same_owner(owner); })) owner.loan = 0;
            stored.insert(owner);
        }
        if (!target.closures) std::erase_if(stored, [](const Owner& o) { return o.kind == Owner::Kind::Frame; });
        store(s, target.owners, stored, place_name(*target.expr) + " through the call", whole.span(), Carried::View);
    }
}

void store(State& s, const OwnerSet& targets, const OwnerSet& origins, const std::string& target_text, Span span,
           Carried carried) {
    std::optional<Owner> frame_escape;
    std::optional<Owner> view_escape;
    for (const Owner& target : targets) {
        // a closure's environment is no place; what is behind a view lives as the view's origins say
        if (target.kind == Owner::Kind::Frame || target.kind == Owner::Kind::Through) continue;
        for (const Owner& origin : origins) {
            if (outlives(s, origin, target)) continue;
            if (origin.kind == Owner::Kind::Frame) {
                frame_escape = origin;
            } else if (!view_escape) {
                view_escape = origin;
            }
        }
        if (target.kind == Owner::Kind::Binding) add(s, target.id, origins);
    }
    if (refuse_cycle(s, targets, origins, span)) return;
    if (frame_escape) {
        report(s, "E_CLOSURE_ESCAPE", span, "capturing closure stored in " + target_text + " leaves the frame that made it");
    } else if (view_escape && carried == Carried::Closure) {
        report(s, "E_CLOSURE_ESCAPE", span,
               "closure capturing " + owner_text(s, *view_escape) + " stored in " + target_text + " outlives it");
    } else if (view_escape) {
        report(s, "E_BORROW_ESCAPE", span,
               "view of " + owner_text(s, *view_escape) + " stored in " + target_text + " outlives its lexical owner");
    }
}

// A returned value takes only parameters' and static origins, and from a closure's body also what
// the frames around it own (its call's result carries the closure's origins).
void check_return(State& s, const Expr& returned, const OwnerSet& origins) {
    const bool closure_value = type_is<CanonicalType::ClosureShape>(s, returned);
    const std::uint32_t here = frame(s).id;
    for (const Owner& owner : origins) {
        if (owner.kind == Owner::Kind::Frame && owner.id == here) {
            report(s, "E_CLOSURE_ESCAPE", returned.span(), "capturing closures cannot escape in v12.0");
            return;
        }
    }
    for (const Owner& owner : origins) {
        if (owner.kind != Owner::Kind::Binding || s.bindings.info[owner.id].frame != here) continue;
        if (closure_value) {
            report(s, "E_CLOSURE_ESCAPE", returned.span(), "capturing closures cannot escape in v12.0");
        } else {
            report(s, "E_BORROW_ESCAPE", returned.span(), "returned view outlives its lexical owner");
        }
        return;
    }
}

// `v` for a local, "global `G`", "the place of `out`" past a dereference.
std::string place_description(const State& s, const Expr& target) {
    const Expr* root = &target;
    bool through = false;
    while (true) {
        if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&root->node)) {
            through = through || type_is<CanonicalType::Borrow>(s, *member->object) ||
                      type_is<CanonicalType::Pointer>(s, *member->object);
            root = member->object.get();
        } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&root->node)) {
            through = through || is_view(s, *element->target) || type_is<CanonicalType::Pointer>(s, *element->target);
            root = element->target.get();
        } else if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&root->node);
                   unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
            through = true;
            root = unary->expr.get();
        } else {
            break;
        }
    }
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&root->node);
    if (ident == nullptr) return "a place";
    if (through) return "the place of `" + ident->name + "`";
    const bool local = lookup(s, ident->name).has_value();
    if (!local && s.a.first_global_named(ident->name) != nullptr) return "global `" + ident->name + "`";
    return "`" + ident->name + "`";
}

}  // namespace quarn_hir::escape
