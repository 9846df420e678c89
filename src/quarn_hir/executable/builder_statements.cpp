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
    std::vector<HirStatement> out;
    out.reserve(statements.size());
    for (const quarn_ast::Stmt* source : statements) {
        auto lowered = statement(*source);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        if (*lowered) out.push_back(std::move(**lowered));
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
                // The old value's cleanup is decided after the value: a value that moved the local
                // (`x = f(x)`) left it nothing to drop. The renewed drop keeps the entry's place.
                std::optional<std::uint64_t> old_serial;
                const auto owned_entry = [&]() -> const ActiveCleanup* {
                    for (const ActiveCleanup& entry : cleanups) {
                        if (owner && entry.owner == owner) return &entry;
                    }
                    return nullptr;
                };
                if (const ActiveCleanup* entry = owned_entry()) old_serial = entry->serial;
                auto value = expr(s.value);
                if (!value) return std::unexpected(std::move(value.error()));
                std::optional<HirBlock> old_value;
                if (const ActiveCleanup* entry = owned_entry()) old_value = HirBlock{entry->statements};
                value->ty = target->ty;
                if (owner) {
                    deactivate_drop(*owner);
                    const std::size_t before = cleanups.size();
                    if (auto registered = register_drop(*owner, target->ty, s.span); !registered) {
                        return std::unexpected(std::move(registered.error()));
                    }
                    // The renewed drop stays with the block that owns the local.
                    if (old_serial && cleanups.size() > before) cleanups.back().serial = *old_serial;
                }
                return Out(HirStatement::Assign{std::move(*target), std::move(*value), std::move(old_value), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::StoreStmt>) {
                auto target = place(s.target);
                if (!target) return std::unexpected(std::move(target.error()));
                auto value = expr(s.value);
                if (!value) return std::unexpected(std::move(value.error()));
                return Out(HirStatement::Assign{std::move(*target), std::move(*value), std::nullopt, s.span});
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
                auto condition = expr(s.cond);
                if (!condition) return std::unexpected(std::move(condition.error()));
                std::vector<ActiveCleanup> before = cleanups;
                auto body = loop_body(s.body, before);
                if (!body) return std::unexpected(std::move(body.error()));
                if (auto same = require_same_drop_state(before, body->second, s.span); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                cleanups = std::move(before);
                return Out(HirStatement::While{std::move(*condition), std::move(body->first), s.span});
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
                std::vector<HirCapture> captures;
                for (const quarn_ast::Capture& written : s.captures) {
                    auto lowered = capture(written);
                    if (!lowered) return std::unexpected(std::move(lowered.error()));
                    captures.push_back(*lowered);
                }
                auto body = block(s.body);
                if (!body) return std::unexpected(std::move(body.error()));
                push_cleanup(*body, std::nullopt);
                return Out(HirStatement::Defer{std::move(captures), std::move(*body), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::BreakStmt>) {
                return Out(HirStatement::Break{cleanup_blocks(loop_serial), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::ContinueStmt>) {
                return Out(HirStatement::Continue{cleanup_blocks(loop_serial), s.span});
            } else if constexpr (std::is_same_v<T, quarn_ast::ExprStmt>) {
                auto value = expr(s.expr);
                if (!value) return std::unexpected(std::move(value.error()));
                return Out(HirStatement::Expr{std::move(*value)});
            } else {
                // Comptime blocks (already expanded) and declarations produce nothing here.
                return Out();
            }
        },
        source.node);
}

BuildResult<HirStatement> ExecutableBuilder::lower_match(const quarn_ast::MatchStmt& s) {
    auto scrutinee = expr(s.value);
    if (!scrutinee) return std::unexpected(std::move(scrutinee.error()));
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
                }
                lowered.bindings.push_back(std::move(local));
            }
            lowered.pattern = HirVariantPattern{def->symbol, variant->id, variant->discriminant};
        }
        auto body = block(arm.body);
        if (!body) return std::unexpected(std::move(body.error()));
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
    return HirStatement::Match{std::move(*scrutinee), std::move(arms), s.span, true, s.mode};
}

}  // namespace quarn_hir::executable
