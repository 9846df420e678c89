// The one traversal of the executable program: which parts of a statement, an expression and a
// place are entered, and in which order. Every pass that walks bodies (substitution,
// materialisation, the collection of called instances, ...) is a visitor of it that handles the
// nodes it cares about and leaves every other node to the walk, so the passes cannot disagree
// about what a body holds.
//
// Order of the children:
//   Let, Expr statement       the expression
//   Assign                    the place, the value, then the optional cleanup block
//   Return                    the optional value, then each cleanup block
//   If                        the condition, the then block, the optional else block
//   While                     the condition, the body
//   For                       the item (local hook), the iterable, the body
//   Match                     the scrutinee; per arm its bindings (local hook), then its body
//   Defer                     its captures (capture hook), then its block
//   Break, Continue           each cleanup block
//   RunDeferred               nothing (the deferred body is a child of its Defer statement)
//   Length, Unary, Cast,      the operand
//   Bitcast, Constant         (a Constant's operand is the initialiser it carries)
//   Binary                    left, then right
//   Call                      the arguments
//   CallIndirect              the callee, then the arguments
//   List, Intrinsic,          the elements, arguments or payloads
//   HostCall, Variant
//   Format                    the expression parts
//   StructInit                each field's value
//   Read, Borrow              the place
//   Try                       the operand, then each cleanup block
//   Drop                      the place, then the glue
//   Closure                   its captures (capture hook), parameters (local hook), result type
//                             (type hook), then its body, then its drops
//   place                     the base expression (when the base is one); then each projection
//                             in order: an index projection's index expression, then the step
//                             hook of the projection
//   every other node          nothing
//
// A visitor `v` has `expr(e)`, `place(p)` and `block(statements)`, which the walk calls for each
// child of those kinds; a visitor that enters a node's children calls walk_expr_children (or
// walk_place_children, walk_statements) itself, so it decides what happens before and after. It
// may also have `statement(s)` (called for each statement of a block by walk_statements; without
// it the statement's children are walked), and the hooks `local(HirLocal&)`,
// `capture(HirCapture&)`, `type(TypeId&, Span)` and `step(HirProjection&, HirPlace&)`.
//
// The walk is const when the nodes are: `HirExpr` or `const HirExpr`, and so on. The methods of a
// visitor all return `void`, or all return one `std::expected<void, E>`: then the first failure
// ends the walk and is returned.
#pragma once

#include <concepts>
#include <expected>
#include <type_traits>
#include <vector>

#include "quarn_hir/executable/hir.hpp"

namespace quarn_hir::executable {

namespace walk_detail {

// `Node` with the constness of `Like`.
template <class Like, class Node>
using same_const = std::conditional_t<std::is_const_v<Like>, const Node, Node>;

// Calls `visit`; false when it failed (never for a visitor that returns void), with the failure
// kept in `result`.
template <class Result, class Visit>
bool step(Result& result, Visit&& visit) {
    if constexpr (std::is_void_v<decltype(visit())>) {
        visit();
        return true;
    } else {
        auto outcome = visit();
        if (outcome) return true;
        result = std::move(outcome);
        return false;
    }
}

// What a walk gives back: the first failure of a visitor that can fail, kept while the walk stops.
template <class Result>
struct Outcome {
    Result value{};
    template <class Visit>
    bool step(Visit&& visit) {
        return walk_detail::step(value, visit);
    }
    Result get() { return std::move(value); }
};
template <>
struct Outcome<void> {
    template <class Visit>
    bool step(Visit&& visit) {
        visit();
        return true;
    }
    void get() {}
};

}  // namespace walk_detail

template <class Statements, class Visitor>
auto walk_statements(Statements& statements, Visitor& v);

// The children of a place, as the table at the top of this file lists them.
template <class Place, class Visitor>
auto walk_place_children(Place& p, Visitor& v) {
    using Result = decltype(v.expr(std::declval<walk_detail::same_const<Place, HirExpr>&>()));
    walk_detail::Outcome<Result> out;
    auto go = [&](auto&& visit) { return out.step(visit); };
    if (auto* base = p.base.template get_if<HirPlaceBase::Expr>()) {
        if (!go([&] { return v.expr(*base->expr); })) return out.get();
    }
    for (auto& projection : p.projections) {
        if (auto* index = projection.template get_if<HirProjection::Index>()) {
            if (!go([&] { return v.expr(*index->index); })) return out.get();
        }
        if constexpr (requires { v.step(projection, p); }) {
            if (!go([&] { return v.step(projection, p); })) return out.get();
        }
    }
    return out.get();
}

// The children of an expression, as the table at the top of this file lists them.
template <class Expr, class Visitor>
auto walk_expr_children(Expr& e, Visitor& v) {
    using Result = decltype(v.expr(e));
    using K = HirExprKind;
    walk_detail::Outcome<Result> out;
    auto go = [&](auto&& visit) { return out.step(visit); };
    auto exprs = [&](auto& list) {
        for (auto& item : list) {
            if (!go([&] { return v.expr(item); })) return false;
        }
        return true;
    };
    auto blocks = [&](auto& list) {
        for (auto& item : list) {
            if (!go([&] { return v.block(item.statements); })) return false;
        }
        return true;
    };
    auto& node = e.kind.node;
    switch (e.tag()) {
        case K::Tag::Length: go([&] { return v.expr(*std::get<K::Length>(node).operand); }); break;
        case K::Tag::Unary: go([&] { return v.expr(*std::get<K::Unary>(node).operand); }); break;
        case K::Tag::Cast: go([&] { return v.expr(*std::get<K::Cast>(node).operand); }); break;
        case K::Tag::Bitcast: go([&] { return v.expr(*std::get<K::Bitcast>(node).operand); }); break;
        case K::Tag::Constant: go([&] { return v.expr(*std::get<K::Constant>(node).value); }); break;
        case K::Tag::Binary: {
            auto& binary = std::get<K::Binary>(node);
            if (go([&] { return v.expr(*binary.lhs); })) go([&] { return v.expr(*binary.rhs); });
            break;
        }
        case K::Tag::Call: exprs(std::get<K::Call>(node).args); break;
        case K::Tag::CallIndirect: {
            auto& call = std::get<K::CallIndirect>(node);
            if (go([&] { return v.expr(*call.callee); })) exprs(call.args);
            break;
        }
        case K::Tag::List: exprs(std::get<K::List>(node).elements); break;
        case K::Tag::Intrinsic: exprs(std::get<K::Intrinsic>(node).args); break;
        case K::Tag::HostCall: exprs(std::get<K::HostCall>(node).args); break;
        case K::Tag::Variant: exprs(std::get<K::Variant>(node).payloads); break;
        case K::Tag::Format:
            for (auto& part : std::get<K::Format>(node).parts) {
                if (auto* value = part.template get_if<HirFormatPart::Expr>()) {
                    if (!go([&] { return v.expr(*value->expr); })) break;
                }
            }
            break;
        case K::Tag::StructInit:
            for (auto& field : std::get<K::StructInit>(node).fields) {
                if (!go([&] { return v.expr(field.second); })) break;
            }
            break;
        case K::Tag::Read: go([&] { return v.place(std::get<K::Read>(node).place); }); break;
        case K::Tag::Borrow: go([&] { return v.place(std::get<K::Borrow>(node).place); }); break;
        case K::Tag::Try: {
            auto& attempt = std::get<K::Try>(node);
            if (go([&] { return v.expr(*attempt.operand); })) blocks(attempt.cleanups);
            break;
        }
        case K::Tag::Drop: {
            auto& drop = std::get<K::Drop>(node);
            if (go([&] { return v.place(drop.place); })) go([&] { return v.block(drop.glue); });
            break;
        }
        case K::Tag::Closure: {
            auto& closure = std::get<K::Closure>(node);
            if constexpr (requires { v.capture(closure.captures.front()); }) {
                for (auto& capture : closure.captures) {
                    if (!go([&] { return v.capture(capture); })) return out.get();
                }
            }
            if constexpr (requires { v.local(closure.params.front()); }) {
                for (auto& param : closure.params) {
                    if (!go([&] { return v.local(param); })) return out.get();
                }
            }
            if constexpr (requires { v.type(closure.result, e.span); }) {
                if (!go([&] { return v.type(closure.result, e.span); })) return out.get();
            }
            if (go([&] { return v.block(closure.body); })) go([&] { return v.block(closure.drops); });
            break;
        }
        default: break;
    }
    return out.get();
}

// The children of a statement, as the table at the top of this file lists them.
template <class Statement, class Visitor>
auto walk_statement_children(Statement& s, Visitor& v) {
    using Result = decltype(v.expr(std::declval<walk_detail::same_const<Statement, HirExpr>&>()));
    using S = HirStatement;
    walk_detail::Outcome<Result> out;
    auto go = [&](auto&& visit) { return out.step(visit); };
    auto blocks = [&](auto& list) {
        for (auto& item : list) {
            if (!go([&] { return v.block(item.statements); })) return false;
        }
        return true;
    };
    auto captures = [&](auto& list) {
        if constexpr (requires { v.capture(list.front()); }) {
            for (auto& capture : list) {
                if (!go([&] { return v.capture(capture); })) return false;
            }
        }
        return true;
    };
    auto locals = [&](auto& list) {
        if constexpr (requires { v.local(list.front()); }) {
            for (auto& local : list) {
                if (!go([&] { return v.local(local); })) return false;
            }
        }
        return true;
    };
    auto& node = s.node;
    switch (s.tag()) {
        case S::Tag::Let: go([&] { return v.expr(std::get<S::Let>(node).value); }); break;
        case S::Tag::Expr: go([&] { return v.expr(std::get<S::Expr>(node).expr); }); break;
        case S::Tag::Assign: {
            auto& assign = std::get<S::Assign>(node);
            if (go([&] { return v.place(assign.place); }) && go([&] { return v.expr(assign.value); }) &&
                assign.cleanup) {
                go([&] { return v.block(assign.cleanup->statements); });
            }
            break;
        }
        case S::Tag::Return: {
            auto& ret = std::get<S::Return>(node);
            if (!ret.value || go([&] { return v.expr(*ret.value); })) blocks(ret.cleanups);
            break;
        }
        case S::Tag::If: {
            auto& branch = std::get<S::If>(node);
            if (go([&] { return v.expr(branch.condition); }) && go([&] { return v.block(branch.then_body); }) &&
                branch.else_body) {
                go([&] { return v.block(*branch.else_body); });
            }
            break;
        }
        case S::Tag::While: {
            auto& loop = std::get<S::While>(node);
            if (go([&] { return v.expr(loop.condition); })) go([&] { return v.block(loop.body); });
            break;
        }
        case S::Tag::For: {
            auto& loop = std::get<S::For>(node);
            bool item = true;
            if constexpr (requires { v.local(loop.item); }) item = go([&] { return v.local(loop.item); });
            if (item && go([&] { return v.expr(loop.iterable); })) go([&] { return v.block(loop.body); });
            break;
        }
        case S::Tag::Match: {
            auto& match = std::get<S::Match>(node);
            if (!go([&] { return v.expr(match.scrutinee); })) break;
            for (auto& arm : match.arms) {
                if (!locals(arm.bindings) || !go([&] { return v.block(arm.body); })) break;
            }
            break;
        }
        case S::Tag::Defer: {
            auto& defer = std::get<S::Defer>(node);
            if (captures(defer.captures)) go([&] { return v.block(defer.body); });
            break;
        }
        case S::Tag::Break: blocks(std::get<S::Break>(node).cleanups); break;
        case S::Tag::Continue: blocks(std::get<S::Continue>(node).cleanups); break;
        case S::Tag::RunDeferred: break;
    }
    return out.get();
}

// Each statement of a list in order: the visitor's `statement` when it has one, otherwise the
// statement's children.
template <class Statements, class Visitor>
auto walk_statements(Statements& statements, Visitor& v) {
    using Statement = std::remove_reference_t<decltype(statements.front())>;
    using Result = decltype(v.expr(std::declval<walk_detail::same_const<Statement, HirExpr>&>()));
    walk_detail::Outcome<Result> out;
    for (auto& statement : statements) {
        bool going = true;
        if constexpr (requires { v.statement(statement); }) {
            if constexpr (std::is_void_v<Result>) {
                v.statement(statement);
            } else {
                going = walk_detail::step(out.value, [&] { return v.statement(statement); });
            }
        } else {
            if constexpr (std::is_void_v<Result>) {
                walk_statement_children(statement, v);
            } else {
                going = walk_detail::step(out.value, [&] { return walk_statement_children(statement, v); });
            }
        }
        if (!going) break;
    }
    return out.get();
}

// A walk that shows every node to an observer, each hook optional: `observer.expr(e)` and
// `observer.statement(s)` before the node's children, `observer.after_expr(e)` and
// `observer.after_statement(s)` after them, in the order above. An `expr` that returns bool
// keeps the walk out of the expression's children by returning false (it looks at those it wants
// itself). The hooks of locals, captures, types and steps are not shown: an observer sees the
// expressions and statements a body holds.
template <class Observer>
struct PreOrderWalk {
    Observer& observer;

    void expr(const HirExpr& e) {
        bool enter = true;
        if constexpr (requires { { observer.expr(e) } -> std::same_as<bool>; }) {
            enter = observer.expr(e);
        } else if constexpr (requires { observer.expr(e); }) {
            observer.expr(e);
        }
        if (enter) walk_expr_children(e, *this);
        if constexpr (requires { observer.after_expr(e); }) observer.after_expr(e);
    }
    void place(const HirPlace& p) { walk_place_children(p, *this); }
    void block(const std::vector<HirStatement>& statements) { walk_statements(statements, *this); }
    void statement(const HirStatement& s) {
        if constexpr (requires { observer.statement(s); }) observer.statement(s);
        walk_statement_children(s, *this);
        if constexpr (requires { observer.after_statement(s); }) observer.after_statement(s);
    }
};

template <class Observer>
void visit_each_node(const std::vector<HirStatement>& statements, Observer& observer) {
    PreOrderWalk<Observer>{observer}.block(statements);
}
template <class Observer>
void visit_each_node(const HirExpr& expr, Observer& observer) {
    PreOrderWalk<Observer>{observer}.expr(expr);
}
template <class Observer>
void visit_each_node(const HirPlace& place, Observer& observer) {
    PreOrderWalk<Observer>{observer}.place(place);
}

}  // namespace quarn_hir::executable
