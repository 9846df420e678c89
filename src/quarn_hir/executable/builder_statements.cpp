// Statement and block lowering: scopes follow the blocks, every exit gets the cleanups it must
// run, and every control-flow join must leave the same owned locals live.
#include <algorithm>
#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/executable/builder.hpp"

namespace quarn_hir::executable {

using quarn_ast::Span;

namespace {

// Whether writing to the place goes through a raw pointer: raw memory may hold no value, so a
// store there has no old value to drop.
bool through_raw_pointer(const ExecutableBuilder& b, const HirPlace& place) {
    if (const auto* base = place.base.get_if<HirPlaceBase::Expr>()) {
        if (b.type(base->expr->ty).is<CanonicalType::Pointer>()) return true;
    }
    return std::ranges::any_of(place.projections, [&](const HirProjection& step) {
        const auto* field = step.get_if<HirProjection::Field>();
        return field != nullptr && b.type(field->owner).is<CanonicalType::Pointer>();
    });
}

bool leaves_block(const quarn_ast::Stmt& statement) {
    const auto kind = statement.kind();
    return kind == quarn_ast::StmtKind::Return || kind == quarn_ast::StmtKind::Break ||
           kind == quarn_ast::StmtKind::Continue;
}

}  // namespace

bool block_is_terminal(const std::vector<HirStatement>& statements) {
    if (statements.empty()) return false;
    const HirStatement& last = statements.back();
    switch (last.tag()) {
        case HirStatement::Tag::Return:
        case HirStatement::Tag::Break:
        case HirStatement::Tag::Continue: return true;
        case HirStatement::Tag::If: {
            const auto* branch = last.get_if<HirStatement::If>();
            return branch->else_body && block_is_terminal(branch->then_body) && block_is_terminal(*branch->else_body);
        }
        case HirStatement::Tag::Match: {
            const auto* match = last.get_if<HirStatement::Match>();
            return !match->arms.empty() && std::ranges::all_of(match->arms, [](const HirMatchArm& arm) {
                return block_is_terminal(arm.body);
            });
        }
        default: return false;
    }
}

BuildResult<std::vector<HirStatement>> ExecutableBuilder::block(const std::vector<quarn_ast::Stmt>& statements) {
    std::vector<const quarn_ast::Stmt*> list;
    list.reserve(statements.size());
    for (const quarn_ast::Stmt& statement : statements) list.push_back(&statement);
    return block(list);
}

BuildResult<std::vector<HirStatement>> ExecutableBuilder::block(const std::vector<const quarn_ast::Stmt*>& statements) {
    push_scope();
    const std::uint64_t entry = next_serial;
    // What the statement around this block (a closure's, say) puts before and after itself is
    // its own, not this block's.
    std::vector<HirStatement> outer_preceding = std::exchange(preceding_, {});
    std::vector<HirStatement> outer_following = std::exchange(following_, {});
    const bool outer_hoisting = std::exchange(hoisting, true);
    std::vector<EntryStatementRange>* const ranges = std::exchange(entry_ranges, nullptr);
    std::vector<HirStatement> out;
    out.reserve(statements.size());
    for (const quarn_ast::Stmt* source : statements) {
        hoisting = true;
        auto lowered = statement(*source);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        std::vector<HirStatement> before = std::exchange(preceding_, {});
        std::vector<HirStatement> after = std::exchange(following_, {});
        const std::size_t begin = out.size();
        out.insert(out.end(), std::make_move_iterator(before.begin()), std::make_move_iterator(before.end()));
        const std::size_t own = out.size();
        if (*lowered) out.push_back(std::move(**lowered));
        out.insert(out.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
        if (ranges != nullptr && *lowered) ranges->push_back(EntryStatementRange{begin, own, out.size()});
    }
    // Block end: what this block pushed runs here, most recent first, unless the block leaves by
    // its last statement in a program whose drop functions make that unreachable code matter.
    if (!(has_drop_functions && !statements.empty() && leaves_block(*statements.back()))) {
        for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
            if (it->serial < entry) continue;
            out.insert(out.end(), it->statements.begin(), it->statements.end());
        }
    }
    std::erase_if(cleanups, [entry](const ActiveCleanup& cleanup) { return cleanup.serial >= entry; });
    pop_scope();
    preceding_ = std::move(outer_preceding);
    following_ = std::move(outer_following);
    hoisting = outer_hoisting;
    return out;
}

BuildResult<std::pair<std::vector<HirStatement>, std::vector<ActiveCleanup>>> ExecutableBuilder::branch_block(
    const std::vector<quarn_ast::Stmt>& statements, const std::vector<ActiveCleanup>& start) {
    cleanups = start;
    auto lowered = block(statements);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    return std::make_pair(std::move(*lowered), cleanups);
}

// A loop body: a branch block whose entries are what `break` and `continue` inside it unwind, in
// whichever nested block they stand.
BuildResult<std::pair<std::vector<HirStatement>, std::vector<ActiveCleanup>>> ExecutableBuilder::loop_body(
    const std::vector<quarn_ast::Stmt>& statements, const std::vector<ActiveCleanup>& start) {
    const std::uint64_t outer_loop = std::exchange(loop_serial, next_serial);
    auto body = branch_block(statements, start);
    loop_serial = outer_loop;
    return body;
}

BuildResult<std::optional<HirStatement>> ExecutableBuilder::statement(const quarn_ast::Stmt& source) {
    using Out = std::optional<HirStatement>;
    return std::visit(
        [&](const auto& s) -> BuildResult<Out> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, quarn_ast::LetStmt>) {
                auto value = expr(s.value);
                if (!value) return std::unexpected(std::move(value.error()));
                TypeId ty = value->ty;
                if (!std::holds_alternative<quarn_ast::InferredType>(s.ty.node)) {
                    auto annotated = resolve_annotation(s.ty, generic_bindings, s.span);
                    if (!annotated) return std::unexpected(std::move(annotated.error()));
                    ty = *annotated;
                    value->ty = ty;  // retyped without a conversion node
                }
                const HirLocal local = define_local(s.name, ty, false, s.span);
                if (auto registered = register_drop(local.id, ty, s.span); !registered) {
                    return std::unexpected(std::move(registered.error()));
                }
                register_closure_release(local.id, ty, s.span);
                return Out(HirStatement::Let{local.id, std::move(*value), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::AssignStmt>) {
                auto target = named_place(s.name, s.span);
                if (!target) return std::unexpected(std::move(target.error()));
                std::optional<LocalId> owner;
                if (const auto* base = target->base.template get_if<HirPlaceBase::Local>();
                    base != nullptr && target->projections.empty()) {
                    owner = base->local;
                }
                // The value first: a value that moves the local itself (`doc = append(doc, n)`)
                // leaves it holding nothing, so the store has no old value to drop.
                auto value = expr(s.value);
                if (!value) return std::unexpected(std::move(value.error()));
                value->ty = target->ty;
                std::optional<HirBlock> old_value;
                if (owner) {
                    for (const ActiveCleanup& entry : cleanups) {
                        if (entry.owner == owner) {
                            old_value = HirBlock{entry.statements};
                            break;
                        }
                    }
                    deactivate_drop(*owner);
                    if (auto renewed = renew_drop(*owner, target->ty, s.span); !renewed) {
                        return std::unexpected(std::move(renewed.error()));
                    }
                } else {
                    auto replaced = store_cleanup(*target, *value, s.span);
                    if (!replaced) return std::unexpected(std::move(replaced.error()));
                    old_value = std::move(*replaced);
                }
                return Out(HirStatement::Assign{std::move(*target), std::move(*value), std::move(old_value), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::StoreStmt>) {
                // The store evaluates its value before its place, and is lowered in that order:
                // the value's `?` leaves before anything of the place ran, and the place's `?`
                // after the value was made. Before a place that may leave by `?` the value is
                // made early as a call's operand is (see operand), so that the `?` drops it; what
                // the place makes early is made after a value made early or pure, never ahead of
                // one left in place.
                Temporaries made;
                auto value = operand(s.value, contains_try(s.target), made);
                if (!value) return std::unexpected(std::move(value.error()));
                const bool outer_hoisting = hoisting;
                hoisting = hoisting && pure_operand(*value);
                auto target = place(s.target);
                hoisting = outer_hoisting;
                if (!target) return std::unexpected(std::move(target.error()));
                settle(made);
                hold_store_operands(*target, *value);
                auto old_value = store_cleanup(*target, *value, s.span);
                if (!old_value) return std::unexpected(std::move(old_value.error()));
                return Out(HirStatement::Assign{std::move(*target), std::move(*value), std::move(*old_value), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::ReturnStmt>) {
                std::optional<HirExpr> value;
                if (s.value) {
                    auto lowered = expr(*s.value);
                    if (!lowered) return std::unexpected(std::move(lowered.error()));
                    value = std::move(*lowered);
                }
                return Out(HirStatement::Return{std::move(value), cleanup_blocks(return_serial), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::IfStmt>) {
                auto condition = expr(s.cond);
                if (!condition) return std::unexpected(std::move(condition.error()));
                const std::vector<ActiveCleanup> before = cleanups;
                auto then_branch = branch_block(s.then_body, before);
                if (!then_branch) return std::unexpected(std::move(then_branch.error()));
                std::optional<std::vector<HirStatement>> else_body;
                std::vector<ActiveCleanup> else_end = before;
                if (s.else_body) {
                    auto else_branch = branch_block(*s.else_body, before);
                    if (!else_branch) return std::unexpected(std::move(else_branch.error()));
                    else_body = std::move(else_branch->first);
                    else_end = std::move(else_branch->second);
                }
                // A branch that always leaves has run its cleanups on the way out and takes no part
                // in the join, as a match arm that leaves.
                const bool then_leaves = block_guarantees_exit(s.then_body);
                const bool else_leaves = s.else_body && block_guarantees_exit(*s.else_body);
                if (then_leaves && else_leaves) {
                    cleanups = before;
                } else if (then_leaves) {
                    cleanups = std::move(else_end);
                } else if (else_leaves) {
                    cleanups = std::move(then_branch->second);
                } else {
                    if (auto same = require_same_drop_state(then_branch->second, else_end, s.span); !same) {
                        return std::unexpected(std::move(same.error()));
                    }
                    cleanups = std::move(then_branch->second);
                }
                return Out(HirStatement::If{std::move(*condition), std::move(then_branch->first), std::move(else_body),
                                            s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::WhileStmt>) {
                // The condition runs again before each pass: what it makes early (an operand
                // before a later `?`) is made at the head of each pass, and the loop becomes
                // `while true:` made early; `if not condition: break`; the body. A `continue`
                // comes back to the head and so to the condition, as it would.
                std::vector<HirStatement> outer_preceding = std::exchange(preceding_, {});
                auto condition = expr(s.cond);
                std::vector<HirStatement> head = std::exchange(preceding_, std::move(outer_preceding));
                if (!condition) return std::unexpected(std::move(condition.error()));
                std::vector<ActiveCleanup> before = cleanups;
                auto body = loop_body(s.body, before);
                if (!body) return std::unexpected(std::move(body.error()));
                if (auto same = require_same_drop_state(before, body->second, s.span); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                cleanups = std::move(before);
                if (head.empty()) {
                    return Out(HirStatement::While{std::move(*condition), std::move(body->first), s.span});
                }
                const Span at = condition->span;
                const TypeId truth = condition->ty;
                const auto made = [&](HirExprKind kind) {
                    return invented(std::move(kind), truth, ValueCategory::RValue, OwnershipAction::Copy, at);
                };
                std::vector<HirStatement> leave;
                leave.push_back(HirStatement::Break{{}, at});
                head.push_back(HirStatement::If{made(HirExprKind::Unary{quarn_ast::UnaryOp::Not, std::move(*condition)}),
                                                std::move(leave), std::nullopt, at});
                head.insert(head.end(), std::make_move_iterator(body->first.begin()),
                            std::make_move_iterator(body->first.end()));
                return Out(HirStatement::While{made(HirExprKind::Bool{true}), std::move(head), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::ForStmt>) {
                auto iterable = expr(s.iterable);
                if (!iterable) return std::unexpected(std::move(iterable.error()));
                const CanonicalType& iterated = type(iterable->ty);
                TypeId item_type;
                if (const auto* list = iterated.get_if<CanonicalType::LegacyList>()) {
                    item_type = list->element;
                } else if (const auto* slice = iterated.get_if<CanonicalType::Slice>()) {
                    item_type = slice->element;
                } else if (const auto* array = iterated.get_if<CanonicalType::Array>()) {
                    item_type = array->element;
                } else if (iterated.is<CanonicalType::LegacyStr>()) {
                    item_type = iterable->ty;
                } else {
                    return std::unexpected(builder_error("validated for iterable has no canonical element type",
                                                         "E_HIR_FOR_TYPE", s.span));
                }
                std::vector<ActiveCleanup> before = cleanups;
                push_scope();
                HirLocal item = define_local(s.var, item_type, false, s.span);
                auto body = loop_body(s.body, before);
                if (!body) return std::unexpected(std::move(body.error()));
                pop_scope();
                if (auto same = require_same_drop_state(before, body->second, s.span); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                cleanups = std::move(before);
                return Out(HirStatement::For{std::move(item), std::move(*iterable), std::move(body->first), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::MatchStmt>) {
                auto match = lower_match(s);
                if (!match) return std::unexpected(std::move(match.error()));
                return Out(std::move(*match));
            } else if constexpr (std::is_same_v<T, quarn_ast::DeferStmt>) {
                return lower_defer(s);
            } else if constexpr (std::is_same_v<T, quarn_ast::BreakStmt>) {
                return Out(HirStatement::Break{cleanup_blocks(loop_serial), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::ContinueStmt>) {
                return Out(HirStatement::Continue{cleanup_blocks(loop_serial), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::ExprStmt>) {
                auto value = expr(s.expr);
                if (!value) return std::unexpected(std::move(value.error()));
                if (has_drop_functions && makes_value(*value) && needs_drop(value->ty)) {
                    auto kept = discard(std::move(*value), s.expr.span());
                    if (!kept) return std::unexpected(std::move(kept.error()));
                    return Out(std::move(*kept));
                }
                if (auto* host = value->kind.template get_if<HirExprKind::HostCall>(); host != nullptr && has_drop_functions) {
                    if (auto held = hold_host_arguments(*host); !held) return std::unexpected(std::move(held.error()));
                }
                return Out(HirStatement::Expr{std::move(*value)});
            } else {
                // Comptime blocks (already expanded) and declarations produce nothing here.
                return Out();
            }
        },
        source.node);
}

BuildResult<std::optional<HirStatement>> ExecutableBuilder::lower_defer(const quarn_ast::DeferStmt& s) {
    // A value captured by `move` leaves its local where the deferred block is written: a local of
    // the block's own holds it (the local may be given a new value meanwhile), the block reads it
    // there and drops it after running.
    std::vector<HirCapture> captures;
    Scope moved_in;
    std::vector<HirStatement> owned_drops;
    for (const quarn_ast::Capture& written : s.captures) {
        auto lowered = capture(written);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        const bool owning = std::ranges::any_of(cleanups, [&](const ActiveCleanup& entry) {
            return entry.owner == lowered->local;
        });
        if (has_drop_functions && lowered->mode == quarn_ast::CaptureMode::Move && !moved_in.contains(written.name)) {
            const LocalId taken_from = lowered->local;
            const HirLocal held = hidden_local(lowered->ty, written.span);
            HirExpr taken;
            taken.kind = HirExprKind::Local{lowered->local};
            taken.ty = lowered->ty;
            taken.category = ValueCategory::LValue;
            taken.ownership = owning ? OwnershipAction::Move : OwnershipAction::Copy;
            taken.span = written.span;
            preceding_.push_back(HirStatement::Let{held.id, std::move(taken), written.span});
            moved_in[written.name] = held.id;
            lowered->local = held.id;
            if (!owning) {
                captures.push_back(*lowered);
                continue;
            }
            deactivate_drop(taken_from);
            HirPlace owned;
            owned.base = HirPlaceBase::Local{held.id};
            owned.span = written.span;
            owned.ty = lowered->ty;
            owned.is_mutable = true;
            auto glue = drop_block(std::move(owned), lowered->ty, written.span);
            if (!glue) return std::unexpected(std::move(glue.error()));
            owned_drops.insert(owned_drops.begin(), std::make_move_iterator(glue->begin()),
                               std::make_move_iterator(glue->end()));
        }
        captures.push_back(*lowered);
    }
    // The hidden locals stand in the enclosing scope, under no name the source can write; the
    // body sees them under the captured names.
    scopes.push_back(std::move(moved_in));
    auto body = block(s.body);
    pop_scope();
    if (!body) return std::unexpected(std::move(body.error()));
    // The body is written once, in the Defer statement; every exit and block end that runs it
    // names it by its id, so that nested deferred blocks cost their size, not a copy per exit.
    const DeferId id{next_defer++};
    std::vector<HirStatement> cleanup;
    cleanup.reserve(1 + owned_drops.size());
    cleanup.push_back(HirStatement::RunDeferred{id, s.span});
    cleanup.insert(cleanup.end(), std::make_move_iterator(owned_drops.begin()), std::make_move_iterator(owned_drops.end()));
    push_cleanup(std::move(cleanup), std::nullopt);
    return std::optional<HirStatement>(HirStatement::Defer{std::move(captures), std::move(*body), s.span, id});
}

bool ExecutableBuilder::store_replaces_owned(const HirPlace& target) const {
    // A raw pointer's target may hold no value; a static without an initializer holds none
    // before its first store.
    if (!has_drop_functions || !needs_drop(target.ty) || through_raw_pointer(*this, target)) return false;
    if (const auto* global = target.base.get_if<HirPlaceBase::Global>()) {
        const GlobalDef* def = global_with_symbol(global->symbol);
        if (def == nullptr) return false;
        if (!def->initializer) return emptiness_flags_.contains(global->symbol);
    }
    return true;
}

void ExecutableBuilder::hold_store_operands(HirPlace& target, HirExpr& value) {
    // The drop of the old value names the place again, so a part of it that would not give the
    // same place again (a call giving the view the place is reached through, an index computed by
    // a call or a read of memory) is computed once, into a local of its own, before the
    // statement: a view is copied there, an index is a number. The value is computed before it,
    // as the store computes it before its place, and the base before the indices.
    if (!hoisting || !store_replaces_owned(target)) return;
    HirExpr whole;
    whole.kind = HirExprKind::Read{target};
    if (is_repeatable(whole)) return;
    const auto held = [&](HirExpr& part) { hold_before(part); };
    if (!pure_operand(value)) held(value);
    if (auto* base = target.base.get_if<HirPlaceBase::Expr>(); base != nullptr && !is_repeatable(*base->expr)) {
        held(*base->expr);
    }
    for (HirProjection& step : target.projections) {
        auto* index = step.get_if<HirProjection::Index>();
        if (index != nullptr && !is_repeatable(*index->index)) held(*index->index);
    }
}

BuildResult<std::optional<HirBlock>> ExecutableBuilder::store_cleanup(const HirPlace& target, HirExpr& value,
                                                                        Span span) {
    // A store replaces the value the place holds, which its owner would otherwise drop later
    // with the new one in its place: the old value is dropped at the store. A place that would be
    // computed twice (one that hold_store_operands could not hold, outside a block) keeps the
    // value undropped.
    if (!store_replaces_owned(target)) return std::optional<HirBlock>();
    HirExpr read;
    read.kind = HirExprKind::Read{target};
    if (!is_repeatable(read)) return std::optional<HirBlock>();
    const auto* global = target.base.get_if<HirPlaceBase::Global>();
    const auto flag = global != nullptr ? emptiness_flags_.find(global->symbol) : emptiness_flags_.end();
    // Whether the static holds a value yet, for a static without an initialiser.
    const auto holds_value = [&]() -> std::optional<HirExpr> {
        if (flag == emptiness_flags_.end()) return std::nullopt;
        return invented(HirExprKind::Global{flag->second.first}, flag->second.second, ValueCategory::LValue,
                        OwnershipAction::Copy, span);
    };
    // A whole store leaves a static without an initialiser holding a value.
    const auto now_holds_value = [&]() {
        if (flag == emptiness_flags_.end() || !target.projections.empty()) return;
        HirPlace flag_place;
        flag_place.base = HirPlaceBase::Global{flag->second.first};
        flag_place.span = span;
        flag_place.ty = flag->second.second;
        flag_place.is_mutable = true;
        following_.push_back(HirStatement::Assign{
            std::move(flag_place),
            invented(HirExprKind::Bool{true}, flag->second.second, ValueCategory::RValue, OwnershipAction::Copy, span),
            std::nullopt, span});
    };
    const auto guarded = [&](std::vector<HirStatement> glue) {
        auto condition = holds_value();
        if (!condition) return glue;
        std::vector<HirStatement> out;
        out.push_back(HirStatement::If{std::move(*condition), std::move(glue), std::nullopt, span});
        return out;
    };
    if (global == nullptr || !hoisting) {
        auto glue = drop_block(target, target.ty, span);
        if (!glue) return std::unexpected(std::move(glue.error()));
        now_holds_value();
        return std::optional<HirBlock>(HirBlock{guarded(std::move(*glue))});
    }
    // A static's old value leaves it before it is dropped: a drop function that reads or stores
    // the static meanwhile finds the new value there, never the one being dropped. So the new
    // value is made first, the old one is taken into a local of the builder's own, the store
    // runs, and the local's value is dropped after it.
    if (!pure_operand(value)) hold_before(value);
    HirExpr old_value = invented(HirExprKind::Read{target}, target.ty, ValueCategory::LValue, OwnershipAction::Copy, span);
    const HirLocal old = hold_before(old_value);
    auto glue = local_glue(old.id, target.ty, span);
    if (!glue) return std::unexpected(std::move(glue.error()));
    auto dropped = guarded(std::move(*glue));
    following_.insert(following_.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
    now_holds_value();
    return std::optional<HirBlock>();
}

std::optional<HirGlobal> ExecutableBuilder::emptiness_flag(const GlobalDef& def, TypeId t, SymbolId symbol) {
    if (!has_drop_functions || !def.is_mutable || def.initializer || !needs_drop(t)) return std::nullopt;
    const auto flag_type = find_type(CanonicalType::Bool{});
    if (!flag_type) return std::nullopt;
    emptiness_flags_.insert_or_assign(def.symbol, std::make_pair(symbol, *flag_type));
    HirGlobal flag{"__quarn_stored." + def.name, std::nullopt, def.span, symbol, *flag_type, false, true, false};
    flag.initializer = invented(HirExprKind::Bool{false}, *flag_type, ValueCategory::RValue, OwnershipAction::Copy, def.span);
    return flag;
}

BuildResult<HirStatement> ExecutableBuilder::lower_match(const quarn_ast::MatchStmt& s) {
    // A match by move of a whole local takes the local's value: the pending drop that the
    // scrutinee's lowering ends is kept here for the arms that bind nothing.
    std::optional<std::vector<HirStatement>> local_drop;
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&s.value.node); ident != nullptr &&
                                                                             s.mode == quarn_ast::MatchMode::Move) {
        if (const auto id = lookup_local(ident->name)) {
            for (const ActiveCleanup& entry : cleanups) {
                if (entry.owner == *id) local_drop = entry.statements;
            }
        }
    }
    auto scrutinee = expr(s.value);
    if (!scrutinee) return std::unexpected(std::move(scrutinee.error()));
    // An arm that binds nothing of it that needs a drop (below) leaves the matched value with
    // nobody else: the arm drops it when it ends. The value stays where it is (a local, or a
    // local of the match's own for a made value) and is read without being taken, so that the
    // arms that bind payloads bind copies and the value's own drop never runs after one of those
    // that own what they bind.
    std::vector<HirStatement> unbound_drop;
    std::optional<HirStatement> held_value;
    // Where the matched value stays when it is read without being taken.
    std::optional<LocalId> kept;
    const auto* enumeration = type(scrutinee->ty).get_if<CanonicalType::Enum>();
    if (enumeration == nullptr) {
        return std::unexpected(builder_error("validated match lost its enum type", "E_HIR_MATCH_TYPE", s.span));
    }
    const TypeDef* def = program->find_type_def(enumeration->symbol);
    if (def == nullptr) return std::unexpected(builder_error("enum definition is missing", "E_HIR_MATCH_TYPE", s.span));
    const EnumDefKind* variants = def->kind.as_enum();
    if (variants == nullptr) {
        return std::unexpected(builder_error("match symbol is not an enum", "E_HIR_MATCH_TYPE", s.span));
    }

    GenericBindings bindings;
    for (std::size_t i = 0; i < def->generic_params.size() && i < enumeration->args.size(); ++i) {
        bindings[def->generic_params[i]] = enumeration->args[i];
    }
    // An arm whose bindings need no drop (it binds nothing, or only copies of payloads that need
    // none) leaves the matched value with nobody else: the arm drops it, its own drop function
    // and its other payloads included, when it ends.
    const auto drops_whole = [&](const quarn_ast::MatchArm& arm) {
        const auto* pattern = std::get_if<quarn_ast::VariantPattern>(&arm.pattern.node);
        if (pattern == nullptr || pattern->bindings.empty()) return true;
        const std::size_t dot = pattern->path.rfind('.');
        const std::string_view name =
            dot == std::string::npos ? std::string_view(pattern->path) : std::string_view(pattern->path).substr(dot + 1);
        const auto variant = std::ranges::find_if(variants->variants, [&](const VariantDef& v) { return v.name == name; });
        if (variant == variants->variants.end()) return false;
        const std::size_t bound = std::min(pattern->bindings.size(), variant->payload.size());
        for (std::size_t i = 0; i < bound; ++i) {
            const std::optional<TypeId> payload = first_matching(variant->payload[i], bindings);
            // A closure bound out of it is the binding's own: the arm releases it, not the value.
            if (!payload || needs_drop(*payload) || type(*payload).is<CanonicalType::ClosureShape>()) return false;
        }
        return true;
    };
    const bool some_arm_drops_whole = std::ranges::any_of(s.arms, drops_whole);
    if (has_drop_functions && s.mode == quarn_ast::MatchMode::Move && some_arm_drops_whole &&
        scrutinee->ownership == OwnershipAction::Move && needs_drop(scrutinee->ty)) {
        if (scrutinee->tag() == HirExprKind::Tag::Local && local_drop) {
            unbound_drop = std::move(*local_drop);
            scrutinee->ownership = OwnershipAction::Copy;
            kept = scrutinee->kind.get_if<HirExprKind::Local>()->local;
        } else if (scrutinee->tag() != HirExprKind::Tag::Local && scrutinee->tag() != HirExprKind::Tag::Read) {
            const HirLocal held = hidden_local(scrutinee->ty, s.span);
            kept = held.id;
            HirPlace owned;
            owned.base = HirPlaceBase::Local{held.id};
            owned.span = s.span;
            owned.ty = scrutinee->ty;
            owned.is_mutable = true;
            auto glue = drop_block(owned, scrutinee->ty, s.span);
            if (!glue) return std::unexpected(std::move(glue.error()));
            unbound_drop = std::move(*glue);
            HirExpr read;
            read.kind = HirExprKind::Local{held.id};
            read.ty = scrutinee->ty;
            read.category = ValueCategory::LValue;
            read.ownership = OwnershipAction::Copy;
            read.span = scrutinee->span;
            held_value = HirStatement::Let{held.id, std::move(*scrutinee), s.span};
            *scrutinee = std::move(read);
        }
    }
    const std::vector<ActiveCleanup> before = cleanups;
    std::optional<std::vector<ActiveCleanup>> join;
    std::vector<HirMatchArm> arms;
    arms.reserve(s.arms.size());
    for (const quarn_ast::MatchArm& arm : s.arms) {
        cleanups = before;
        push_scope();
        const std::uint64_t arm_entry = next_serial;
        HirMatchArm lowered;
        lowered.span = arm.span;
        if (const auto* pattern = std::get_if<quarn_ast::VariantPattern>(&arm.pattern.node)) {
            const std::size_t dot = pattern->path.rfind('.');
            const std::string_view name =
                dot == std::string::npos ? std::string_view(pattern->path) : std::string_view(pattern->path).substr(dot + 1);
            const VariantDef* variant = nullptr;
            for (const VariantDef& candidate : variants->variants) {
                if (candidate.name == name) {
                    variant = &candidate;
                    break;
                }
            }
            if (variant == nullptr) {
                return std::unexpected(builder_error("validated variant is missing", "E_HIR_UNKNOWN_VARIANT",
                                                     pattern->span));
            }
            // The bindings need the payloads' types only, never a layout: the enum may still be
            // open here (a generic function's `Maybe[T]`), laid out per instance later.
            const std::size_t bound = std::min(pattern->bindings.size(), variant->payload.size());
            for (std::size_t i = 0; i < bound; ++i) {
                const std::optional<TypeId> payload_type = first_matching(variant->payload[i], bindings);
                if (!payload_type) {
                    return std::unexpected(
                        builder_error("match payload type is missing", "E_HIR_UNRESOLVED_TYPE", pattern->span));
                }
                TypeId binding_type = *payload_type;
                if (s.mode != quarn_ast::MatchMode::Move) {
                    const auto borrowed =
                        find_type(CanonicalType::Borrow{s.mode == quarn_ast::MatchMode::BorrowMut, *payload_type});
                    if (!borrowed) {
                        return std::unexpected(builder_error("match borrow type is missing", "E_HIR_UNRESOLVED_TYPE",
                                                             pattern->span));
                    }
                    binding_type = *borrowed;
                }
                HirLocal local = define_local(pattern->bindings[i], binding_type, false, pattern->span);
                if (s.mode == quarn_ast::MatchMode::Move) {
                    if (auto registered = register_drop(local.id, binding_type, pattern->span); !registered) {
                        return std::unexpected(std::move(registered.error()));
                    }
                    // A closure bound by move is the binding's until the arm ends.
                    register_closure_release(local.id, binding_type, pattern->span);
                }
                lowered.bindings.push_back(std::move(local));
            }
            lowered.pattern = HirVariantPattern{def->symbol, variant->id, variant->discriminant};
        }
        // Such an arm holds the matched value until it ends, by any exit.
        if (!unbound_drop.empty() && drops_whole(arm)) push_cleanup(unbound_drop, std::nullopt);
        auto body = block(arm.body);
        if (!body) return std::unexpected(std::move(body.error()));
        // A closure bound by move is the binding's alone: the value it was matched in lets go of
        // it, so that it goes where the binding ends.
        const bool binds_closure = std::ranges::any_of(lowered.bindings, [&](const HirLocal& local) {
            return type(local.ty).is<CanonicalType::ClosureShape>();
        });
        if (kept && binds_closure) {
            HirPlace matched;
            matched.base = HirPlaceBase::Local{*kept};
            matched.span = arm.span;
            matched.ty = scrutinee->ty;
            matched.is_mutable = true;
            body->insert(body->begin(), closure_release(std::move(matched), arm.span));
        }
        // The bindings' drops end with the arm, as a block's own entries end with the block.
        if (!(has_drop_functions && !arm.body.empty() && leaves_block(arm.body.back()))) {
            for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
                if (it->serial >= arm_entry) body->insert(body->end(), it->statements.begin(), it->statements.end());
            }
        }
        std::erase_if(cleanups, [arm_entry](const ActiveCleanup& cleanup) { return cleanup.serial >= arm_entry; });
        pop_scope();
        lowered.body = std::move(*body);
        if (!block_is_terminal(lowered.body)) {
            if (!join) {
                join = cleanups;
            } else if (auto same = require_same_drop_state(*join, cleanups, arm.span); !same) {
                return std::unexpected(std::move(same.error()));
            }
        }
        arms.push_back(std::move(lowered));
    }
    cleanups = join ? std::move(*join) : before;
    if (held_value) preceding_.push_back(std::move(*held_value));
    return HirStatement::Match{std::move(*scrutinee), std::move(arms), s.span, true, s.mode};
}

}  // namespace quarn_hir::executable
