// Statements, blocks, loops, match and cleanup blocks.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quarn_interp/concrete/executor.hpp"
#include "quarn_interp/concrete/host_fast.hpp"
#include "quarn_interp/concrete/sequences.hpp"
#include "quarn_interp/value_copies.hpp"
#include "support/utf8.hpp"

namespace quarn_interp::concrete {

namespace {

using Kind = ConcreteValue::Kind;
using quarn_ast::Span;

[[gnu::cold, gnu::noinline]] std::unexpected<RuntimeError> fail(std::string_view message, Span position) {
    return std::unexpected(runtime_error(message, position));
}

// Stores a number or a truth in `cell` as storing its value would.
[[gnu::always_inline]] inline void store_scalar(ConcreteCell& cell, const ScalarOutcome& outcome) {
    if (ConcreteValue* current = cell.get()) {
        if (outcome.is_bool) {
            current->assign_bool(outcome.bits != 0);
        } else {
            current->assign_int(static_cast<std::int64_t>(outcome.bits));
        }
        return;
    }
    cell.set(outcome.is_bool ? ConcreteValue::make_bool(outcome.bits != 0)
                             : ConcreteValue::make_int(static_cast<std::int64_t>(outcome.bits)));
}

}  // namespace

FlowResult Executor::execute_hir_block(std::span<const HirStatement> statements) {
    // A block of one statement (a branch that returns, say) hands its outcome on as it is made.
    if (statements.size() == 1) return execute_hir_stmt(statements.front());
    for (const HirStatement& statement : statements) {
        auto flow = execute_hir_stmt(statement);
        if (!flow || !flow->is_normal()) return flow;
    }
    return Flow::normal();
}

std::expected<void, RuntimeError> Executor::execute_cleanup_blocks(std::span<const HirBlock> blocks) {
    for (const HirBlock& block : blocks) {
        for (const HirStatement& statement : block.statements) {
            auto flow = execute_hir_stmt(statement);
            if (!flow) return std::unexpected(std::move(flow.error()));
            if (!flow->is_normal()) return std::unexpected(runtime_error("canonical cleanup block attempted control flow", 1, 1));
        }
    }
    return {};
}

std::expected<bool, RuntimeError> Executor::condition_truth(const ConcreteValue& value, Span position) {
    if (value.is(Kind::Bool)) return value.bool_value();
    if (value.is(Kind::Int)) return value.int_value() != 0;
    return fail("condition is not bool", position);
}

FlowResult Executor::execute_hir_stmt(const HirStatement& statement) {
    using Tag = HirStatement::Tag;
    const auto& node = statement.node;
    switch (statement.tag()) {
        case Tag::Let: {
            const auto& let = *std::get_if<HirStatement::Let>(&node);
            if (ScalarOutcome outcome; active_frames_ != 0 && scalar_fast(let.value, outcome)) {
                store_scalar(*frames_[active_frames_ - 1].ensure(let.local), outcome);
                return Flow::normal();
            }
            auto value = execute_hir_expr(let.value);
            if (!value) return std::unexpected(std::move(value.error()));
            Frame* frame = current_frame();
            if (frame == nullptr) return fail("canonical execution frame is missing", let.span);
            store(*frame->ensure(let.local), std::move(*value));
            return Flow::normal();
        }
        case Tag::Assign: return execute_assign(*std::get_if<HirStatement::Assign>(&node));
        case Tag::Expr: {
            auto value = execute_hir_expr(std::get_if<HirStatement::Expr>(&node)->expr);
            if (!value) return std::unexpected(std::move(value.error()));
            return Flow::normal();
        }
        case Tag::Return: {
            const auto& ret = *std::get_if<HirStatement::Return>(&node);
            ConcreteValue value;
            if (ret.value) {
                auto computed = execute_hir_expr(*ret.value);
                if (!computed) return std::unexpected(std::move(computed.error()));
                value = std::move(*computed);
            }
            // The value is computed first, so the cleanup code cannot change it.
            if (!ret.cleanups.empty()) {
                if (auto cleaned = execute_cleanup_blocks(ret.cleanups); !cleaned) {
                    return std::unexpected(std::move(cleaned.error()));
                }
            }
            return Flow::return_with(std::move(value));
        }
        case Tag::If: {
            const auto& branch = *std::get_if<HirStatement::If>(&node);
            if (bool fast = false; condition_fast(branch.condition, fast)) {
                if (fast) return execute_hir_block(branch.then_body);
                if (branch.else_body) return execute_hir_block(*branch.else_body);
                return Flow::normal();
            }
            auto condition = execute_hir_expr(branch.condition);
            if (!condition) return std::unexpected(std::move(condition.error()));
            auto truth = condition_truth(*condition, branch.condition.span);
            if (!truth) return std::unexpected(std::move(truth.error()));
            if (*truth) return execute_hir_block(branch.then_body);
            if (branch.else_body) return execute_hir_block(*branch.else_body);
            return Flow::normal();
        }
        case Tag::While: return execute_while(*std::get_if<HirStatement::While>(&node));
        case Tag::For: return execute_for(*std::get_if<HirStatement::For>(&node));
        case Tag::Match: return execute_match(*std::get_if<HirStatement::Match>(&node));
        case Tag::Defer: return Flow::normal();
        case Tag::RunDeferred: {
            const auto id = std::get_if<HirStatement::RunDeferred>(&node)->id;
            const auto& deferred = *active_deferred_;
            if (id.value >= deferred.size() || deferred[id.value] == nullptr) {
                throw std::logic_error("deferred block " + std::to_string(id.value) + " is not in the program");
            }
            return execute_hir_block(deferred[id.value]->body);
        }
        case Tag::Break: {
            if (auto cleaned = execute_cleanup_blocks(std::get_if<HirStatement::Break>(&node)->cleanups); !cleaned) {
                return std::unexpected(std::move(cleaned.error()));
            }
            return Flow::break_loop();
        }
        case Tag::Continue: {
            if (auto cleaned = execute_cleanup_blocks(std::get_if<HirStatement::Continue>(&node)->cleanups); !cleaned) {
                return std::unexpected(std::move(cleaned.error()));
            }
            return Flow::continue_loop();
        }
    }
    throw std::logic_error("statement kind out of range");
}

FlowResult Executor::execute_assign(const HirStatement::Assign& assign) {
    // A number or a truth stored in a local, or a field or element of one, found without
    // effects: the value has none either, so a place that needs the general route is resolved
    // there after the value is evaluated again.
    if (!assign.cleanup) {
        if (ScalarOutcome outcome; scalar_fast(assign.value, outcome)) {
            if (const ConcreteCellRef* cell = peek_place(assign.place)) {
                store_scalar(**cell, outcome);
                return Flow::normal();
            }
        }
    }
    if (append_in_place(*this, assign)) return Flow::normal();
    auto value = execute_hir_expr(assign.value);
    if (!value) return std::unexpected(std::move(value.error()));

    // The common case first: a local, or a field or element of one, found without effects.
    const HirPlace& place = assign.place;
    if (!assign.cleanup) {
        if (const ConcreteCellRef* cell = peek_place(place)) {
            store(**cell, std::move(*value));
            return after_replacing(place);
        }
    }

    std::optional<ConcreteValue> base;
    auto memory_target = memory_place_keeping_base(place, base);
    if (!memory_target) return std::unexpected(std::move(memory_target.error()));
    if (assign.cleanup) {
        auto flow = execute_hir_block(assign.cleanup->statements);
        if (!flow) return std::unexpected(std::move(flow.error()));
        if (!flow->is_normal()) return fail("canonical reassignment cleanup escaped", place.span);
    }
    if (*memory_target) {
        const MemoryPlace target = **memory_target;
        if (auto written = write_memory_value(target.address, target.type, std::move(*value), place.span); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return Flow::normal();
    }
    auto cell = cell_place(place, std::move(base));
    if (!cell) return std::unexpected(std::move(cell.error()));
    (*cell)->set(std::move(*value));
    return after_replacing(place);
}

FlowResult Executor::after_replacing(const HirPlace& place) {
    // A closure that the old value was the last holder of drops what it owned now.
    if (closure_drops_->pending.empty()) [[likely]]
        return Flow::normal();
    if (auto dropped = run_closure_drops(place.span); !dropped) return std::unexpected(std::move(dropped.error()));
    return Flow::normal();
}

FlowResult Executor::execute_while(const HirStatement::While& loop) {
    while (true) {
        if (bool fast = false; condition_fast(loop.condition, fast)) {
            if (!fast) return Flow::normal();
        } else {
            auto condition = execute_hir_expr(loop.condition);
            if (!condition) return std::unexpected(std::move(condition.error()));
            auto truth = condition_truth(*condition, loop.condition.span);
            if (!truth) return std::unexpected(std::move(truth.error()));
            if (!*truth) return Flow::normal();
        }
        for (const HirStatement& statement : loop.body) {
            auto flow = execute_hir_stmt(statement);
            if (!flow) return flow;
            if (flow->is_normal()) continue;
            if (flow->kind == Flow::Kind::Break) return Flow::normal();
            if (flow->kind == Flow::Kind::Return) return flow;
            break;  // Continue: the rest of the body is skipped
        }
    }
}

FlowResult Executor::execute_for(const HirStatement::For& loop) {
    auto iterable = execute_hir_expr(loop.iterable);
    if (!iterable) return std::unexpected(std::move(iterable.error()));
    if (iterable->is(Kind::String)) return execute_for_text(loop, std::move(iterable->bytes_mut()));
    auto items = for_items(*iterable, loop.span.line, loop.span.col);
    if (!items) return std::unexpected(std::move(items.error()));
    // An item that is a struct, enum or array is a copy of the element, as any other read of it
    // is: changing the item changes nothing in the list.
    if (reads_apart(program_, loop.item.ty)) {
        for (ConcreteValue& item : *items) item = copy_apart(item);
    }
    auto slot = ensure_local_slot(loop.item.id, loop.span);
    if (!slot) return std::unexpected(std::move(slot.error()));
    const ConcreteCellRef cell = std::move(*slot);
    auto item = items->begin();
    return run_for_body(loop, cell, [&] {
        if (item == items->end()) return false;
        cell->set(std::move(*item++));
        return true;
    });
}

template <typename Next>
FlowResult Executor::run_for_body(const HirStatement::For& loop, const ConcreteCellRef& cell, Next next) {
    // What the item's cell held before the loop comes back when the loop ends.
    std::optional<ConcreteValue> saved = cell->take();
    FlowResult result = Flow::normal();
    while (next()) {
        auto flow = execute_hir_block(loop.body);
        if (!flow) return flow;  // an error leaves the cell as it is
        if (flow->kind == Flow::Kind::Break) break;
        if (flow->kind == Flow::Kind::Return) {
            result = std::move(flow);
            break;
        }
    }
    if (saved) {
        cell->set(std::move(*saved));
    } else {
        cell->clear();
    }
    return result;
}

FlowResult Executor::execute_for_text(const HirStatement::For& loop, SharedBytes text) {
    // `text` is this loop's own handle: the characters are views of bytes nothing can change.
    const std::string_view bytes = text.view();
    if (!quarn_support::is_valid_utf8(bytes)) return fail("hosted str is not UTF-8", loop.span);
    auto slot = ensure_local_slot(loop.item.id, loop.span);
    if (!slot) return std::unexpected(std::move(slot.error()));
    const ConcreteCellRef cell = std::move(*slot);
    std::size_t pos = 0;
    return run_for_body(loop, cell, [&] {
        if (pos >= bytes.size()) return false;
        std::size_t length = 1;
        if (static_cast<unsigned char>(bytes[pos]) >= 0x80) length = quarn_support::decode_utf8(bytes, pos)->length;
        store(*cell, character_text(bytes.substr(pos, length)));
        pos += length;
        return true;
    });
}

ValueResult Executor::borrow_scrutinee(const HirExpr& scrutinee) {
    if (const auto* local = scrutinee.kind.get_if<HirExprKind::Local>()) {
        auto cell = local_cell(local->local, scrutinee.span);
        if (!cell) return std::unexpected(std::move(cell.error()));
        return ConcreteValue::make_borrow(std::move(*cell));
    }
    if (const auto* global = scrutinee.kind.get_if<HirExprKind::Global>()) {
        auto cell = global_cell(global->symbol, scrutinee.span);
        if (!cell) return std::unexpected(std::move(cell.error()));
        if (auto set = global_is_set(global->symbol, **cell, scrutinee.span); !set) {
            return std::unexpected(std::move(set.error()));
        }
        return ConcreteValue::make_borrow(std::move(*cell));
    }
    return evaluate_borrow(scrutinee.kind.get_if<HirExprKind::Read>()->place);
}

FlowResult Executor::execute_match(const HirStatement::Match& statement) {
    // A match that would take the payloads of a value copied out of a place binds copies of the
    // payloads instead, and leaves the place's value shared and whole.
    const HirExpr& scrutinee_expr = statement.scrutinee;
    const bool copies = statement.mode == quarn_ast::MatchMode::Move &&
                        scrutinee_expr.ownership == quarn_hir::OwnershipAction::Copy &&
                        (scrutinee_expr.tag() == HirExprKind::Tag::Local || scrutinee_expr.tag() == HirExprKind::Tag::Read);
    // A borrowing match of a place borrows the place itself, so that the arm's bindings borrow
    // the payload cells of the matched value, never those of a copy.
    const bool borrows = statement.mode != quarn_ast::MatchMode::Move && quarn_interp::reads_a_place(scrutinee_expr);
    auto scrutinee = borrows  ? borrow_scrutinee(scrutinee_expr)
                     : copies ? read_shared(scrutinee_expr)
                              : execute_hir_expr(scrutinee_expr);
    if (!scrutinee) return std::unexpected(std::move(scrutinee.error()));
    if (scrutinee->is(Kind::Pointer)) {
        // A place in runtime memory holds its enum as a typed value: it is matched as read.
        scrutinee = read_memory_value(scrutinee->pointer_address(), scrutinee->pointer_pointee(),
                                      quarn_hir::OwnershipAction::Copy, scrutinee_expr.span);
        if (!scrutinee) return std::unexpected(std::move(scrutinee.error()));
    }
    if (scrutinee->is(Kind::Borrow)) {
        // A borrowing match (a drop glue's, for one) may be handed a borrow of the enum's place:
        // it matches the value there, whose payload cells the arm's bindings then share. A place
        // that holds a borrow of the enum is matched through it.
        ConcreteCellRef cell = scrutinee->borrowed_cell();
        follow_borrows(cell);
        const ConcreteValue* borrowed = cell->get();
        if (borrowed == nullptr) return fail("use after move", scrutinee_expr.span);
        scrutinee = ConcreteValue(*borrowed);
    }
    if (!scrutinee->is(Kind::Enum)) return std::unexpected(runtime_error("canonical match value is not an enum", 1, 1));
    const ConcreteEnum& value = scrutinee->enum_value();

    const quarn_hir::executable::HirMatchArm* chosen = nullptr;
    for (const auto& arm : statement.arms) {
        if (!arm.pattern || arm.pattern->variant == value.variant) {
            chosen = &arm;
            break;
        }
    }
    if (chosen == nullptr) return std::unexpected(runtime_error("exhaustive canonical match has no arm", 1, 1));

    struct Saved {
        ConcreteCellRef cell;
        std::optional<ConcreteValue> content;
    };
    std::vector<Saved> saved;
    const std::size_t pairs = std::min(chosen->bindings.size(), value.payloads.size());
    saved.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto& binding = chosen->bindings[i];
        auto slot = ensure_local_slot(binding.id, binding.span);
        if (!slot) return std::unexpected(std::move(slot.error()));
        ConcreteValue bound;
        if (copies) {
            const ConcreteValue* payload = value.payloads[i]->get();
            if (payload == nullptr) return fail("match payload was already moved", binding.span);
            bound = copy_apart(*payload);
        } else if (statement.mode == quarn_ast::MatchMode::Move) {
            auto payload = value.payloads[i]->take();
            if (!payload) return fail("match payload was already moved", binding.span);
            bound = std::move(*payload);
        } else {
            bound = ConcreteValue::make_borrow(value.payloads[i]);
        }
        ConcreteCellRef cell = std::move(*slot);
        std::optional<ConcreteValue> content = cell->take();
        cell->set(std::move(bound));
        saved.push_back(Saved{std::move(cell), std::move(content)});
    }

    FlowResult result = execute_hir_block(chosen->body);

    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->content) {
            it->cell->set(std::move(*it->content));
        } else {
            it->cell->clear();
        }
    }
    return result;
}

}  // namespace quarn_interp::concrete
