#include "quarn_interp/value_copies.hpp"

#include "quarn_hir/executable/walk.hpp"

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
    quarn_hir::executable::visit_each_node(body, visitor);
    return std::move(visitor.changed);
}

void OpenLocalSet::add_body(const std::vector<quarn_hir::executable::HirStatement>& body) {
    OpenLocals visitor{std::move(open_)};
    quarn_hir::executable::visit_each_node(body, visitor);
    open_ = std::move(visitor.open);
}

void OpenLocalSet::add_expr(const quarn_hir::executable::HirExpr& expr) {
    OpenLocals visitor{std::move(open_)};
    quarn_hir::executable::visit_each_node(expr, visitor);
    open_ = std::move(visitor.open);
}

std::vector<ClosedArgumentCall> calls_passing_closed_locals(
    const OpenLocalSet& open, const std::vector<quarn_hir::executable::HirStatement>& body) {
    ClosedArgumentCalls visitor{open, {}};
    quarn_hir::executable::visit_each_node(body, visitor);
    return std::move(visitor.calls);
}

std::vector<ClosedArgumentCall> calls_passing_closed_locals(const OpenLocalSet& open,
                                                            const quarn_hir::executable::HirExpr& expr) {
    ClosedArgumentCalls visitor{open, {}};
    quarn_hir::executable::visit_each_node(expr, visitor);
    return std::move(visitor.calls);
}

}  // namespace quarn_interp
