#include "quarn_interp/value_copies.hpp"

#include <type_traits>
#include <variant>

namespace quarn_interp {

namespace {

using quarn_hir::executable::LocalId;
using quarn_hir::OwnershipAction;
using quarn_hir::executable::HirExpr;
using quarn_hir::executable::HirExprKind;
using quarn_hir::executable::HirPlace;
using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;
using quarn_hir::executable::HirStatement;

// Visits every expression and every statement of a body, in source order: nested blocks, match
// arms, cleanup blocks, drop glue, closure bodies, and the base and index expressions of places.
// `visitor` has `expr(const HirExpr&)` and `statement(const HirStatement&)`, called before the
// parts of the node are visited.
template <class Visitor>
class HirWalk {
public:
    explicit HirWalk(Visitor& visitor) : visitor_(visitor) {}

    void statements(const std::vector<HirStatement>& list) {
        for (const HirStatement& statement : list) this->statement(statement);
    }

    void expr(const HirExpr& e) {
        visitor_.expr(e);
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, HirExprKind::Read> || std::is_same_v<T, HirExprKind::Borrow>) {
                    place(node.place);
                } else if constexpr (std::is_same_v<T, HirExprKind::Drop>) {
                    place(node.place);
                    statements(node.glue);
                } else if constexpr (std::is_same_v<T, HirExprKind::Closure>) {
                    statements(node.body);
                    statements(node.drops);
                } else if constexpr (std::is_same_v<T, HirExprKind::Try>) {
                    expr(*node.operand);
                    blocks(node.cleanups);
                } else if constexpr (std::is_same_v<T, HirExprKind::Format>) {
                    for (const auto& part : node.parts) {
                        if (const auto* value = std::get_if<quarn_hir::executable::HirFormatPart::Expr>(&part.node)) {
                            expr(*value->expr);
                        }
                    }
                } else if constexpr (std::is_same_v<T, HirExprKind::StructInit>) {
                    for (const auto& field : node.fields) expr(field.second);
                } else if constexpr (requires { node.operand; }) {
                    expr(*node.operand);
                } else if constexpr (requires { node.lhs; }) {
                    expr(*node.lhs);
                    expr(*node.rhs);
                } else if constexpr (requires { node.callee; }) {
                    expr(*node.callee);
                    for (const HirExpr& arg : node.args) expr(arg);
                } else if constexpr (requires { node.args; }) {
                    for (const HirExpr& arg : node.args) expr(arg);
                } else if constexpr (requires { node.elements; }) {
                    for (const HirExpr& element : node.elements) expr(element);
                } else if constexpr (requires { node.payloads; }) {
                    for (const HirExpr& payload : node.payloads) expr(payload);
                } else if constexpr (requires { node.value; requires std::is_same_v<decltype(node.value), quarn_hir::executable::Box<HirExpr>>; }) {
                    expr(*node.value);
                }
            },
            e.kind.node);
    }

private:
    void place(const HirPlace& place) {
        if (const auto* base = place.base.get_if<HirPlaceBase::Expr>()) expr(*base->expr);
        for (const HirProjection& projection : place.projections) {
            if (const auto* index = projection.get_if<HirProjection::Index>()) expr(*index->index);
        }
    }

    void blocks(const std::vector<quarn_hir::executable::HirBlock>& list) {
        for (const auto& block : list) statements(block.statements);
    }

    void statement(const HirStatement& s) {
        visitor_.statement(s);
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, HirStatement::Let>) {
                    expr(node.value);
                } else if constexpr (std::is_same_v<T, HirStatement::Assign>) {
                    place(node.place);
                    expr(node.value);
                    if (node.cleanup) statements(node.cleanup->statements);
                } else if constexpr (std::is_same_v<T, HirStatement::Expr>) {
                    expr(node.expr);
                } else if constexpr (std::is_same_v<T, HirStatement::Return>) {
                    if (node.value) expr(*node.value);
                    blocks(node.cleanups);
                } else if constexpr (std::is_same_v<T, HirStatement::If>) {
                    expr(node.condition);
                    statements(node.then_body);
                    if (node.else_body) statements(*node.else_body);
                } else if constexpr (std::is_same_v<T, HirStatement::While>) {
                    expr(node.condition);
                    statements(node.body);
                } else if constexpr (std::is_same_v<T, HirStatement::For>) {
                    expr(node.iterable);
                    statements(node.body);
                } else if constexpr (std::is_same_v<T, HirStatement::Match>) {
                    expr(node.scrutinee);
                    for (const auto& arm : node.arms) statements(arm.body);
                } else if constexpr (std::is_same_v<T, HirStatement::Defer>) {
                    statements(node.body);
                } else {
                    blocks(node.cleanups);
                }
            },
            s.node);
    }

    Visitor& visitor_;
};

// The local that a place starts from, when it starts from one.
const LocalId* root_local(const HirPlace& place) {
    const auto* local = place.base.get_if<HirPlaceBase::Local>();
    return local != nullptr ? &local->local : nullptr;
}

// The local that a match scrutinee reads, directly or as the root of a place.
const LocalId* scrutinee_local(const HirExpr& scrutinee) {
    if (const auto* local = scrutinee.kind.get_if<HirExprKind::Local>()) return &local->local;
    if (const auto* read = scrutinee.kind.get_if<HirExprKind::Read>()) return root_local(read->place);
    if (const auto* borrow = scrutinee.kind.get_if<HirExprKind::Borrow>()) return root_local(borrow->place);
    return nullptr;
}

// Marks the parameters whose value a body may change in place: a store into a field or element
// of one, a mutable borrow of it or of a part, a read that moves it or a part of it out, a drop
// of a part, a match that binds borrows of its payloads, or a capture of it.
struct ParametersChanged {
    const std::vector<quarn_hir::executable::HirLocal>& params;
    std::vector<bool> changed;

    void mark(LocalId local) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].id == local) changed[i] = true;
        }
    }
    void mark_root(const HirPlace& place) {
        if (const LocalId* local = root_local(place)) mark(*local);
    }

    void expr(const HirExpr& e) {
        const bool takes = e.ownership == OwnershipAction::Move || e.ownership == OwnershipAction::BorrowMut;
        if (const auto* local = e.kind.get_if<HirExprKind::Local>()) {
            if (takes) mark(local->local);
        } else if (const auto* read = e.kind.get_if<HirExprKind::Read>()) {
            if (takes) mark_root(read->place);
        } else if (const auto* borrow = e.kind.get_if<HirExprKind::Borrow>()) {
            if (borrow->is_mutable) mark_root(borrow->place);
        } else if (const auto* drop = e.kind.get_if<HirExprKind::Drop>()) {
            mark_root(drop->place);
        } else if (const auto* closure = e.kind.get_if<HirExprKind::Closure>()) {
            for (const auto& capture : closure->captures) mark(capture.local);
        }
    }

    void statement(const HirStatement& s) {
        if (const auto* assign = s.get_if<HirStatement::Assign>()) {
            // A store into a part of a parameter changes it; a whole new value does not.
            if (!assign->place.projections.empty()) mark_root(assign->place);
        } else if (const auto* match = s.get_if<HirStatement::Match>()) {
            if (match->mode != quarn_ast::MatchMode::Move) {
                if (const LocalId* local = scrutinee_local(match->scrutinee)) mark(*local);
            }
        } else if (const auto* defer = s.get_if<HirStatement::Defer>()) {
            for (const auto& capture : defer->captures) mark(capture.local);
        }
    }
};

// Collects the locals that code outside the body's own frame can reach: those borrowed mutably
// (a `borrow mut` of the local or of a part, a read that lends it mutably, a match that binds
// mutable borrows of its payloads, a deferred block's mutable capture) and those captured by a
// closure, whatever the mode (the closure may run during a call, and a `move` capture's cell
// lives on between calls of the closure).
struct OpenLocals {
    std::vector<bool> open;

    void add(LocalId local) {
        if (local.value >= open.size()) open.resize(std::size_t{local.value} + 1, false);
        open[local.value] = true;
    }
    void add_root(const HirPlace& place) {
        if (const LocalId* local = root_local(place)) add(*local);
    }

    void expr(const HirExpr& e) {
        const bool lends = e.ownership == OwnershipAction::BorrowMut;
        if (const auto* local = e.kind.get_if<HirExprKind::Local>()) {
            if (lends) add(local->local);
        } else if (const auto* read = e.kind.get_if<HirExprKind::Read>()) {
            if (lends) add_root(read->place);
        } else if (const auto* borrow = e.kind.get_if<HirExprKind::Borrow>()) {
            if (borrow->is_mutable) add_root(borrow->place);
        } else if (const auto* closure = e.kind.get_if<HirExprKind::Closure>()) {
            for (const auto& capture : closure->captures) add(capture.local);
        }
    }

    void statement(const HirStatement& s) {
        if (const auto* match = s.get_if<HirStatement::Match>()) {
            if (match->mode == quarn_ast::MatchMode::BorrowMut) {
                if (const LocalId* local = scrutinee_local(match->scrutinee)) add(*local);
            }
        } else if (const auto* defer = s.get_if<HirStatement::Defer>()) {
            for (const auto& capture : defer->captures) {
                if (capture.mode == quarn_ast::CaptureMode::BorrowMut) add(capture.local);
            }
        }
    }
};

// Collects the direct calls that pass, by copy, locals that are not open.
struct ClosedArgumentCalls {
    const OpenLocalSet& open;
    std::vector<ClosedArgumentCall> calls;

    void expr(const HirExpr& e) {
        const auto* call = e.kind.get_if<HirExprKind::Call>();
        if (call == nullptr) return;
        std::uint64_t arguments = 0;
        for (std::size_t i = 0; i < call->args.size() && i < 64; ++i) {
            const HirExpr& arg = call->args[i];
            const auto* local = arg.kind.get_if<HirExprKind::Local>();
            if (local != nullptr && arg.ownership == OwnershipAction::Copy && !open.contains(local->local)) {
                arguments |= std::uint64_t{1} << i;
            }
        }
        if (arguments != 0) calls.push_back(ClosedArgumentCall{&e, arguments});
    }
    void statement(const HirStatement&) {}
};

}  // namespace

std::vector<bool> parameters_changed_in_place(const std::vector<quarn_hir::executable::HirLocal>& params,
                                              const std::vector<quarn_hir::executable::HirStatement>& body) {
    ParametersChanged visitor{params, std::vector<bool>(params.size(), false)};
    HirWalk(visitor).statements(body);
    return std::move(visitor.changed);
}

void OpenLocalSet::add_body(const std::vector<quarn_hir::executable::HirStatement>& body) {
    OpenLocals visitor{std::move(open_)};
    HirWalk(visitor).statements(body);
    open_ = std::move(visitor.open);
}

void OpenLocalSet::add_expr(const quarn_hir::executable::HirExpr& expr) {
    OpenLocals visitor{std::move(open_)};
    HirWalk(visitor).expr(expr);
    open_ = std::move(visitor.open);
}

std::vector<ClosedArgumentCall> calls_passing_closed_locals(
    const OpenLocalSet& open, const std::vector<quarn_hir::executable::HirStatement>& body) {
    ClosedArgumentCalls visitor{open, {}};
    HirWalk(visitor).statements(body);
    return std::move(visitor.calls);
}

std::vector<ClosedArgumentCall> calls_passing_closed_locals(const OpenLocalSet& open,
                                                            const quarn_hir::executable::HirExpr& expr) {
    ClosedArgumentCalls visitor{open, {}};
    HirWalk(visitor).expr(expr);
    return std::move(visitor.calls);
}

}  // namespace quarn_interp
