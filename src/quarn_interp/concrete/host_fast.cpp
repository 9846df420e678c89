#include "quarn_interp/concrete/host_fast.hpp"

#include <array>
#include <utility>

#include "quarn_interp/concrete/host_bridge.hpp"
#include "quarn_interp/host_fast.hpp"

namespace quarn_interp::concrete {

namespace {

using Kind = ConcreteValue::Kind;
using quarn_hir::executable::HirPlaceBase;

// The value of a copied local that holds a text (in its cell, for changing), or null.
[[gnu::always_inline]] inline ConcreteValue* copied_text_local(Executor& executor, const HirExpr& expr) {
    if (expr.tag() != HirExprKind::Tag::Local || expr.ownership != quarn_hir::OwnershipAction::Copy) return nullptr;
    const Frame* frame = executor.current_frame();
    if (frame == nullptr) return nullptr;
    ConcreteCell* cell = frame->find(std::get_if<HirExprKind::Local>(&expr.kind.node)->local);
    if (cell == nullptr) return nullptr;
    ConcreteValue* value = cell->get();
    return value != nullptr && value->is(Kind::String) ? value : nullptr;
}

}  // namespace

std::optional<ValueResult> execute_direct_host_call(Executor& executor, HostCapabilityId id,
                                                    std::span<const HirExpr> arguments, quarn_ast::Span position) {
    const quarn_interp::host_fast::DirectForm form = quarn_interp::host_fast::direct_form(id);
    if (form.operation == quarn_interp::host_fast::Operation::None || form.arity != arguments.size()) {
        return std::nullopt;
    }
    std::array<ConcreteValue, 3> values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        auto value = executor.execute_hir_expr(arguments[i]);
        if (!value) return ValueResult(std::unexpected(std::move(value.error())));
        values[i] = std::move(*value);
    }
    ConcreteValue result;
    if (quarn_interp::host_fast::call_direct(form, values.data(), result)) {
        return std::optional<ValueResult>(std::in_place, std::in_place, std::move(result));
    }
    return call_host_function(id, std::span(values.data(), arguments.size()), position);
}

bool append_in_place(Executor& executor, const quarn_hir::executable::HirStatement::Assign& assign) {
    // Every assignment passes here, so the cheap tests of the statement's shape come first and
    // the right operand (a literal for most appends, never one for integer updates) before any
    // cell is looked up.
    if (assign.value.tag() != HirExprKind::Tag::Binary) return false;
    const auto& binary = *std::get_if<HirExprKind::Binary>(&assign.value.kind.node);
    if (binary.op != quarn_ast::BinOp::Add) return false;
    const HirExpr& right = *binary.rhs;
    const bool literal = right.tag() == HirExprKind::Tag::String;
    if (!literal && right.tag() != HirExprKind::Tag::Local) return false;
    const HirPlace& place = assign.place;
    const HirExpr& left = *binary.lhs;
    if (assign.cleanup || !place.projections.empty() || left.tag() != HirExprKind::Tag::Local) return false;
    const auto* base = place.base.get_if<HirPlaceBase::Local>();
    if (base == nullptr || std::get_if<HirExprKind::Local>(&left.kind.node)->local != base->local) return false;
    std::string_view tail;
    if (literal) {
        tail = std::get_if<HirExprKind::String>(&right.kind.node)->text;
    } else if (const ConcreteValue* text = copied_text_local(executor, right)) {
        tail = text->bytes().view();
    } else {
        return false;
    }
    // The local's own cell: the one the general assignment would store into.
    ConcreteValue* target = copied_text_local(executor, left);
    if (target == nullptr) return false;
    target->bytes_mut().append(tail);
    return true;
}

}  // namespace quarn_interp::concrete
