// Drop scheduling: which locals own a value that needs destroying, the glue that destroys it, the
// cleanup stack that carries the glue to every exit, and the check that joining paths agree on
// what is still owned.
//
// Glue. A closed type gets its full glue here (its drop function, then its fields from the last
// to the first, an enum's payloads through a match, an array's elements from the last to the
// first), drop glue's own, where a hosted part without a native layout gets what the engines
// need (concrete_drop_block's hosted form). Which types need a drop is the analysis's answer
// (analysis/drop_needs.hpp). A type that is still open while lowering a
// generic body (a type parameter, or any type that mentions one: `Option[T]`, `Box[Pair[T]]`,
// `array[T, 2]`) gets a placeholder drop, which the monomorphiser fills per instance.
#include <algorithm>
#include <utility>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/executable/builder.hpp"
#include "quarn_hir/executable/open_types.hpp"

namespace quarn_hir::executable {

using quarn_ast::Span;

namespace {

HirStatement glue_statement(HirExprKind kind, Span span) {
    HirExpr e;
    e.kind = std::move(kind);
    e.ty = TypeId{0};
    e.category = ValueCategory::RValue;
    e.ownership = OwnershipAction::Copy;
    e.span = span;
    return HirStatement::Expr{std::move(e)};
}

HirStatement placeholder(HirPlace place, Span span) {
    return glue_statement(HirExprKind::Drop{std::move(place), {}}, span);
}

}  // namespace

bool ExecutableBuilder::type_needs_drop(TypeId t, std::set<TypeId>& visiting) const {
    // The analysis's answer; a type it cannot answer for yet (a type parameter) needs a drop.
    const auto answer = quarn_hir::type_needs_drop(glue_view(), t, visiting);
    return !answer.has_value() || *answer;
}

BuildResult<std::vector<HirStatement>> ExecutableBuilder::drop_block(HirPlace p, TypeId t, Span span) const {
    // An open type (one that mentions a type parameter anywhere, as `Option[T]` does): a
    // placeholder that each instance fills with the glue of its own type.
    if (concrete_type_is_open(*program, t)) return std::vector<HirStatement>{placeholder(std::move(p), span)};
    // A closed type: its whole glue now, also where a hosted part has no native layout.
    return concrete_drop_block(glue_view(), std::move(p), t, span, true);
}

bool ExecutableBuilder::needs_drop(TypeId t) const {
    auto known = needs_drop_.find(t);
    if (known == needs_drop_.end()) {
        std::set<TypeId> visiting;
        known = needs_drop_.emplace(t, type_needs_drop(t, visiting)).first;
    }
    return known->second;
}

HirLocal ExecutableBuilder::hidden_local(TypeId t, Span span) {
    // A name with a character no identifier has: nothing written in the source can name it.
    return define_local("$owned", t, false, span);
}

HirLocal ExecutableBuilder::hold_before(HirExpr& value) {
    const HirLocal held = hidden_local(value.ty, value.span);
    HirExpr read = invented(HirExprKind::Local{held.id}, value.ty, ValueCategory::LValue, OwnershipAction::Copy,
                            value.span);
    const Span at = value.span;
    preceding_.push_back(HirStatement::Let{held.id, std::exchange(value, std::move(read)), at});
    return held;
}

BuildResult<std::vector<HirStatement>> ExecutableBuilder::local_glue(LocalId local, TypeId t, Span span) const {
    HirPlace owned;
    owned.base = HirPlaceBase::Local{local};
    owned.span = span;
    owned.ty = t;
    owned.is_mutable = true;
    return drop_block(std::move(owned), t, span);
}

BuildResult<HirStatement> ExecutableBuilder::discard(HirExpr value, Span span) {
    const HirLocal held = hidden_local(value.ty, span);
    auto glue = local_glue(held.id, value.ty, span);
    if (!glue) return std::unexpected(std::move(glue.error()));
    following_.insert(following_.end(), std::make_move_iterator(glue->begin()), std::make_move_iterator(glue->end()));
    return HirStatement::Let{held.id, std::move(value), span};
}

BuildResult<void> ExecutableBuilder::hold_host_arguments(HirExprKind::HostCall& call) {
    // The statement is the call itself, so what is made before it is made first. The arguments up
    // to the last owned one are made there, in their order; the owned ones are dropped after the
    // call, the last made first.
    const auto owned = [&](const HirExpr& arg) { return owns_value(arg) && needs_drop(arg.ty); };
    const auto last = std::ranges::find_if(call.args.rbegin(), call.args.rend(), owned);
    if (last == call.args.rend()) return {};
    const auto end = last.base();
    std::vector<HirStatement> drops;
    for (auto arg = call.args.begin(); arg != end; ++arg) {
        const bool drops_after = owned(*arg);
        if (!drops_after && pure_operand(*arg)) continue;
        const TypeId t = arg->ty;
        const Span at = arg->span;
        const HirLocal held = hold_before(*arg);
        if (!drops_after) continue;
        auto glue = local_glue(held.id, t, at);
        if (!glue) return std::unexpected(std::move(glue.error()));
        drops.insert(drops.begin(), std::make_move_iterator(glue->begin()), std::make_move_iterator(glue->end()));
    }
    following_.insert(following_.end(), std::make_move_iterator(drops.begin()), std::make_move_iterator(drops.end()));
    return {};
}

BuildResult<void> ExecutableBuilder::register_drop(LocalId local, TypeId t, Span span) {
    if (!needs_drop(t)) return {};
    auto glue = local_glue(local, t, span);
    if (!glue) return std::unexpected(std::move(glue.error()));
    // An empty glue is pushed too: the local still takes part in the drop state.
    drop_serials_.try_emplace(local, next_serial);
    push_cleanup(std::move(*glue), local);
    return {};
}

BuildResult<void> ExecutableBuilder::renew_drop(LocalId local, TypeId t, Span span) {
    const std::size_t before = cleanups.size();
    if (auto registered = register_drop(local, t, span); !registered) return registered;
    if (cleanups.size() == before) return {};
    ActiveCleanup renewed = std::move(cleanups.back());
    cleanups.pop_back();
    // Still the most recent entry (the new value is the youngest), but the local's block owns it.
    renewed.serial = drop_serials_.at(local);
    cleanups.push_back(std::move(renewed));
    return {};
}

void ExecutableBuilder::deactivate_drop(LocalId local) {
    std::erase_if(cleanups, [local](const ActiveCleanup& entry) { return entry.owner == local; });
}

void ExecutableBuilder::push_cleanup(std::vector<HirStatement> statements, std::optional<LocalId> owner) {
    cleanups.push_back(ActiveCleanup{std::move(statements), owner, next_serial++});
}

std::vector<HirStatement> ExecutableBuilder::take_captured_drops(const std::vector<HirCapture>& captures) {
    // A closure owns what it captured by move, drops included, and drops it itself when it ends:
    // on the engines when its last holder (a caller it was returned to, a struct it was stored
    // in) lets it go; in native code, whose environments stay in the frame that made them, when
    // the local holding it ends, is replaced or is dropped.
    std::vector<HirStatement> drops;
    const auto moved_in = [&](const ActiveCleanup& entry) {
        return entry.owner && std::ranges::any_of(captures, [&](const HirCapture& capture) {
                   return capture.mode == quarn_ast::CaptureMode::Move && capture.local == *entry.owner;
               });
    };
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
        if (moved_in(*it)) drops.insert(drops.end(), it->statements.begin(), it->statements.end());
    }
    std::erase_if(cleanups, moved_in);
    return drops;
}

void ExecutableBuilder::register_closure_release(LocalId local, TypeId t, Span span) {
    // Only a program with drop functions can tell when a closure goes. The entry has no owner:
    // a closure moved on or copied leaves the release nothing or one holder less.
    if (!has_drop_functions || !type(t).is<CanonicalType::ClosureShape>()) return;
    HirPlace held;
    held.base = HirPlaceBase::Local{local};
    held.span = span;
    held.ty = t;
    held.is_mutable = true;
    std::vector<HirStatement> release;
    release.push_back(glue_statement(HirExprKind::Drop{std::move(held), {}, true}, span));
    push_cleanup(std::move(release), std::nullopt);
}

std::vector<HirBlock> ExecutableBuilder::cleanup_blocks(std::uint64_t from) const {
    std::vector<HirBlock> blocks;
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
        if (it->serial >= from) blocks.push_back(HirBlock{it->statements});
    }
    return blocks;
}

std::vector<LocalId> live_drop_owners(const std::vector<ActiveCleanup>& cleanups) {
    std::vector<LocalId> owners;
    for (const ActiveCleanup& entry : cleanups) {
        if (entry.owner) owners.push_back(*entry.owner);
    }
    return owners;
}

BuildResult<void> require_same_drop_state(const std::vector<ActiveCleanup>& a, const std::vector<ActiveCleanup>& b,
                                          Span span) {
    const auto owners_a = live_drop_owners(a);
    const auto owners_b = live_drop_owners(b);
    const std::set<LocalId> set_a(owners_a.begin(), owners_a.end());
    const std::set<LocalId> set_b(owners_b.begin(), owners_b.end());
    if (set_a == set_b) return {};
    return std::unexpected(builder_error("control-flow join would make an owned local maybe-live or maybe-moved",
                                         "E_OWNERSHIP_MAYBE_MOVED", span));
}

}  // namespace quarn_hir::executable
