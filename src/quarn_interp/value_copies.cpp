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

// Marks the parameters whose value a body may change in place.
class ParameterWalk {
public:
    explicit ParameterWalk(const std::vector<quarn_hir::executable::HirLocal>& params) : params_(params) {
        changed_.assign(params.size(), false);
    }

    std::vector<bool> result() && { return std::move(changed_); }

    void statements(const std::vector<HirStatement>& list) {
        for (const HirStatement& statement : list) this->statement(statement);
    }

private:
    void mark(LocalId local) {
        for (std::size_t i = 0; i < params_.size(); ++i) {
            if (params_[i].id == local) changed_[i] = true;
        }
    }
    void mark_root(const HirPlace& place) {
        if (const auto* local = place.base.get_if<HirPlaceBase::Local>()) mark(local->local);
    }

    void place(const HirPlace& place) {
        if (const auto* base = place.base.get_if<HirPlaceBase::Expr>()) expr(*base->expr);
        for (const HirProjection& projection : place.projections) {
            if (const auto* index = projection.get_if<HirProjection::Index>()) expr(*index->index);
        }
    }

    void blocks(const std::vector<quarn_hir::executable::HirBlock>& list) {
        for (const auto& block : list) statements(block.statements);
    }

    void expr(const HirExpr& e) {
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, HirExprKind::Local>) {
                    if (e.ownership == OwnershipAction::Move || e.ownership == OwnershipAction::BorrowMut) mark(node.local);
                } else if constexpr (std::is_same_v<T, HirExprKind::Read>) {
                    if (e.ownership == OwnershipAction::Move || e.ownership == OwnershipAction::BorrowMut) {
                        mark_root(node.place);
                    }
                    place(node.place);
                } else if constexpr (std::is_same_v<T, HirExprKind::Borrow>) {
                    if (node.is_mutable) mark_root(node.place);
                    place(node.place);
                } else if constexpr (std::is_same_v<T, HirExprKind::Drop>) {
                    mark_root(node.place);
                    place(node.place);
                    statements(node.glue);
                } else if constexpr (std::is_same_v<T, HirExprKind::Closure>) {
                    for (const auto& capture : node.captures) mark(capture.local);
                    statements(node.body);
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

    void statement(const HirStatement& s) {
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, HirStatement::Let>) {
                    expr(node.value);
                } else if constexpr (std::is_same_v<T, HirStatement::Assign>) {
                    // A store into a part of a parameter changes it; a whole new value does not.
                    if (!node.place.projections.empty()) mark_root(node.place);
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
                    // A match that binds borrows may change the payloads through them.
                    if (node.mode != quarn_ast::MatchMode::Move) {
                        if (const auto* local = node.scrutinee.kind.template get_if<HirExprKind::Local>()) mark(local->local);
                        if (const auto* read = node.scrutinee.kind.template get_if<HirExprKind::Read>()) mark_root(read->place);
                    }
                    expr(node.scrutinee);
                    for (const auto& arm : node.arms) statements(arm.body);
                } else if constexpr (std::is_same_v<T, HirStatement::Defer>) {
                    for (const auto& capture : node.captures) mark(capture.local);
                    statements(node.body);
                } else {
                    blocks(node.cleanups);
                }
            },
            s.node);
    }

    const std::vector<quarn_hir::executable::HirLocal>& params_;
    std::vector<bool> changed_;
};

}  // namespace

std::vector<bool> parameters_changed_in_place(const std::vector<quarn_hir::executable::HirLocal>& params,
                                              const std::vector<quarn_hir::executable::HirStatement>& body) {
    ParameterWalk walk(params);
    walk.statements(body);
    return std::move(walk).result();
}

}  // namespace quarn_interp
