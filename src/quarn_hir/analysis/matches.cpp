// Enum variant construction and match checking.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "support/text.hpp"

namespace quarn_hir {

namespace {

// The enum's generic environment: its parameter names paired, in order, with the arguments.
GenericEnv enum_environment(const std::vector<std::string>& names, const std::vector<TypeId>& args) {
    // Pairing stops at the shorter list, so names `T, E` with the single argument `i32` bind only
    // `T` and nothing is read past the end.
    GenericEnv env;
    for (std::size_t i = 0; i < std::min(names.size(), args.size()); ++i) env.insert_or_assign(names[i], args[i]);
    return env;
}

}  // namespace

// Types a call such as `Name.member(args)` as the enum's own type. The receiver must be a bare
// name or a generic application of one; any other receiver, or a name that is not an enum, fails
// here without a finding.
CheckResult Analyzer::check_variant_constructor(const quarn_ast::Expr& receiver, std::string_view member,
                                                const std::vector<quarn_ast::Expr>& args, const GenericEnv& env,
                                                Ownership& ownership, quarn_ast::Span span) {
    const quarn_ast::IdentExpr* ident = std::get_if<quarn_ast::IdentExpr>(&receiver.node);
    // A bare name points at this empty list, so both receiver forms go through the same count
    // check below. It is static because only its address is kept.
    static const std::vector<quarn_ast::TypeAnnotation> kNoTypeArgs;
    const std::vector<quarn_ast::TypeAnnotation>* type_args = &kNoTypeArgs;
    if (ident == nullptr) {
        const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&receiver.node);
        if (apply == nullptr) return CheckResult::failed();
        ident = std::get_if<quarn_ast::IdentExpr>(&apply->target->node);
        if (ident == nullptr) return CheckResult::failed();
        type_args = &apply->args;
    }
    const TypeDef* def = first_type_named(ident->name);
    if (def == nullptr || def->kind.as_enum() == nullptr) return CheckResult::failed();
    // The definition lists are complete before any body is checked; nothing below changes them.
    const TypeDef& enum_def = *def;

    // Type arguments are not inferred from the payloads: a bare receiver for an enum with one
    // parameter gives 0 against 1 and is refused.
    if (type_args->size() != enum_def.generic_params.size()) {
        diagnostic("E_GENERIC_ARGUMENT_COUNT", span,
                   quarn_support::concat("enum `", enum_def.name, "` expects ", enum_def.generic_params.size(), " type arguments, found ", type_args->size()));
        // The arguments are still checked as moves, so their own findings and their effect on
        // `ownership` are not lost with the failed call.
        for (const auto& arg : args) (void)check_expr(arg, env, ownership, UseMode::Moving);
        return CheckResult::failed();
    }
    const auto& variants = enum_def.kind.as_enum()->variants;
    const auto variant = std::find_if(variants.begin(), variants.end(),
                                      [&](const VariantDef& v) { return v.name == member; });
    if (variant == variants.end()) {
        diagnostic("E_UNKNOWN_VARIANT", span, quarn_support::concat("enum `", enum_def.name, "` has no variant `", member, "`"));
        return CheckResult::failed();
    }

    std::vector<TypeId> resolved;
    for (const auto& arg : *type_args) {
        if (const auto id = resolve_type(arg, env, span)) resolved.push_back(*id);
    }
    // Payload types are written in the enum's parameters, so they resolve under this environment,
    // while the argument expressions keep the caller's `env`.
    const GenericEnv enum_env = enum_environment(enum_def.generic_params, resolved);

    const std::size_t payloads = variant->payload.size();
    // A wrong count does not end the check. With 2 payloads and 3 arguments, the first two are
    // checked against their payload types and the third with no expected type.
    if (args.size() != payloads) {
        diagnostic("E_VARIANT_ARITY", span,
                   quarn_support::concat("variant `", enum_def.name, ".", variant->name, "` expects ", payloads, " payload values, found ", args.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<TypeId> expected;
        if (i < payloads) expected = resolve_type(variant->payload[i], enum_env, variant->span);
        const CheckResult value = check_expr_expected(args[i], expected, env, ownership, UseMode::Moving);
        // A mismatch is reported only when the argument itself checked and its payload type
        // resolved, so one mistake does not yield a second finding here.
        if (value.ok && expected && !types_compatible(value.ty, *expected)) {
            diagnostic("E_TYPE_MISMATCH", args[i].span(),
                       quarn_support::concat("payload ", i + 1, " of `", enum_def.name, ".", variant->name, "` has the wrong type"));
        }
    }

    quarn_ast::TypeAnnotation written;
    if (enum_def.generic_params.empty()) {
        written = quarn_ast::NamedType{enum_def.name};
    } else {
        written = quarn_ast::GenericType{enum_def.name, *type_args};
    }
    // The written type resolves under the caller's `env`, since its arguments were written there.
    // Arity and payload findings do not prevent a typed result, so the surrounding expression can
    // still be checked.
    const auto ty = resolve_type(written, env, span);
    return ty ? CheckResult::typed(*ty) : CheckResult::failed();
}

void Analyzer::check_match(quarn_ast::MatchMode mode, const quarn_ast::Expr& scrutinee,
                           const std::vector<quarn_ast::MatchArm>& arms, const GenericEnv& env, Ownership& ownership,
                           quarn_ast::Span span) {
    // The in-loop flag of the block holding this match; the arms' blocks inherit it.
    const bool in_loop = match_in_loop;
    // Only a match by move consumes the scrutinee. This runs before the snapshot below, so that
    // move is part of the state each arm starts from.
    const CheckResult checked = check_expr(scrutinee, env, ownership,
                                           mode == quarn_ast::MatchMode::Move ? UseMode::Moving : UseMode::NonMoving);
    if (!checked.ok) return;
    const auto* enum_type = interner[checked.ty].get_if<CanonicalType::Enum>();
    if (enum_type == nullptr) {
        diagnostic("E_MATCH_TYPE", span, "match value must be an enum");
        return;
    }
    const TypeDef* def = find_type_def(enum_type->symbol);
    if (def == nullptr || def->kind.as_enum() == nullptr) return;
    const auto& variants = def->kind.as_enum()->variants;
    const GenericEnv enum_env = enum_environment(def->generic_params, enum_type->args);

    // Only one arm runs, so each is checked from this same state; a move in one arm must not look
    // like an earlier move to the next.
    const Ownership snapshot = ownership;
    // Local origins live in the analyser rather than in `Ownership`, so they need their own save
    // here and a reset before each arm.
    const LocalOrigins origins_before = local_origins();
    std::optional<LocalOrigins> origins_after;  // joined over the arms that fall through
    std::vector<Ownership> kept;
    std::set<VariantId> covered;
    bool wildcard = false;
    for (const quarn_ast::MatchArm& arm : arms) {
        Ownership state = snapshot;
        set_local_origins(origins_before);
        if (std::holds_alternative<quarn_ast::WildcardPattern>(arm.pattern.node)) {
            wildcard = true;
            check_block(arm.body, env, state, in_loop);
        } else {
            const auto& pattern = std::get<quarn_ast::VariantPattern>(arm.pattern.node);
            // The variant is the part after the last dot: in `Shape.Circle` the dot is at 5 and
            // the name starts at 6. A path without a dot is the name itself.
            const std::size_t dot = pattern.path.rfind('.');
            const std::string_view variant_name =
                dot == std::string::npos ? std::string_view(pattern.path) : std::string_view(pattern.path).substr(dot + 1);
            const auto variant = std::find_if(variants.begin(), variants.end(),
                                              [&](const VariantDef& v) { return v.name == variant_name; });
            if (variant == variants.end()) {
                diagnostic("E_UNKNOWN_VARIANT", pattern.span, quarn_support::concat("unknown variant `", pattern.path, "`"));
                // The arm's body is not checked, and the arm adds nothing to the coverage or to
                // the joined states.
                continue;
            }
            // A repeated variant is reported but its arm is still checked. The set keeps one entry
            // for it, so its size stays the number of distinct variants matched.
            if (!covered.insert(variant->id).second) {
                diagnostic("E_DUPLICATE_PATTERN", pattern.span,
                           quarn_support::concat("variant `", variant->name, "` is matched more than once"));
            }
            const std::size_t payloads = variant->payload.size();
            if (payloads != pattern.bindings.size()) {
                diagnostic("E_PATTERN_ARITY", pattern.span,
                           quarn_support::concat("variant `", variant->name, "` has ", payloads, " payload values, pattern binds ", pattern.bindings.size()));
            }
            // The pattern's names get a scope of their own, popped after the body. Left in place,
            // it would make this arm's state differ from the others when they are compared below.
            state.push_scope();
            for (std::size_t i = 0; i < std::min(payloads, pattern.bindings.size()); ++i) {
                const auto payload = resolve_type(variant->payload[i], enum_env, pattern.span);
                if (!payload) continue;
                TypeId bound = *payload;
                if (mode == quarn_ast::MatchMode::Move) check_payload_move(checked.ty, *payload, pattern.span);
                if (mode != quarn_ast::MatchMode::Move) {
                    // A match that does not move leaves the payload in the enum, so the name is
                    // bound to a borrow of it, mutable only under `BorrowMut`.
                    bound = interner.intern(
                        CanonicalType::Borrow{mode == quarn_ast::MatchMode::BorrowMut, *payload});
                }
                state.bind(pattern.bindings[i], Binding{pattern.span, bound});
            }
            check_block(arm.body, env, state, in_loop);
            state.pop_scope();
        }
        // An arm that surely exits never reaches the code after the match, so its moves do not
        // count there: if one arm moves `x` and returns while the others leave it alone, `x` is
        // still usable.
        if (!block_guarantees_exit(arm.body)) {
            kept.push_back(std::move(state));
            origins_after = origins_after ? join_local_origins(*origins_after, local_origins(), span) : local_origins();
        }
    }
    // When no arm falls through there is nothing to join, and the origins from before the arms are
    // put back over those the last arm left.
    set_local_origins(origins_after ? std::move(*origins_after) : origins_before);

    // Comparing sizes is enough because `covered` holds only this enum's variants, each once: arms
    // `A`, `B`, `B` over three variants give 2 against 3.
    if (!wildcard && covered.size() != variants.size()) {
        diagnostic("E_NON_EXHAUSTIVE_MATCH", span, "match does not cover every variant");
    }
    if (kept.empty()) return;  // the state after the scrutinee stands
    // The states must be equal, not merely compatible, since which arm ran is unknown afterwards.
    // A single remaining arm agrees with itself and its state is taken over.
    const bool agree = std::all_of(kept.begin(), kept.end(), [&](const Ownership& s) { return s == kept.front(); });
    if (agree) {
        ownership = std::move(kept.front());
    } else {
        diagnostic("E_OWNERSHIP_MAYBE_MOVED", span,
                   "match arms leave an owned local in different move or borrow states");
        // After the finding, checking goes on from the state before the arms, which still includes
        // any move of the scrutinee.
        ownership = snapshot;
    }
}

}  // namespace quarn_hir
