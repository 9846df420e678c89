// Expression and call lowering: each syntax node becomes one executable expression carrying the
// analyser's fact for that node; calls resolve by name in the analyser's own order.
#include <algorithm>
#include <span>
#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/integer_literal.hpp"
#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_hir/analysis/intrinsics.hpp"
#include "quarn_hir/executable/builder.hpp"
#include "quarn_hir/host_capability.hpp"

namespace quarn_hir::executable {

using quarn_ast::Span;

namespace {

// Builds a node from an analyser fact: the caller supplies the kind, and the type, category,
// ownership and both origins are copied from the fact. Nodes that have no fact of their own go
// through `invented` instead, which leaves the origins at their defaults.
HirExpr from_fact(HirExprKind kind, const HirExpression& fact, Span span) {
    HirExpr out;
    out.kind = std::move(kind);
    out.ty = fact.ty;
    out.category = fact.category;
    out.ownership = fact.ownership;
    out.allocator_origin = fact.allocator;
    out.borrow_origin = fact.borrow;
    out.span = span;
    return out;
}


// Strips spaces and tabs but no other white space. The result is a view into the caller's text, so
// it must not outlive it; a text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The local a whole-local operand names, if it is one.
std::optional<LocalId> whole_local(const HirExpr& e) {
    // A local can appear in two shapes: as a bare `Local`, or as a `Read` of a place whose base is
    // that local.
    if (const auto* local = e.kind.get_if<HirExprKind::Local>()) return local->local;
    if (const auto* read = e.kind.get_if<HirExprKind::Read>()) {
        const auto* base = read->place.base.get_if<HirPlaceBase::Local>();
        // With a projection the read takes a part, not the local itself, so a field such as `p.x`
        // gives no answer here and `p` is not treated as handed over.
        if (base != nullptr && read->place.projections.empty()) return base->local;
    }
    return std::nullopt;
}

// One past the last of `operands` that holds a `?` (0 when none does), so that an operand is
// followed by one exactly when its position plus one is below it. Looked for from the end, each
// operand walked at most once: building the operands stays linear in their number.
template <class Operand>
std::size_t end_of_last_try(std::span<const Operand> operands, const quarn_ast::Expr& (*expr_of)(const Operand&)) {
    // For operands `a, b?, c, d?` the scan stops at once with 4, so the operands at positions 0 to
    // 2 have a later `?` (1, 2 and 3 are below 4) and `d?` has none. For `a?, b` it returns 1, and
    // neither operand is followed by one.
    for (std::size_t i = operands.size(); i > 0; --i) {
        if (contains_try(expr_of(operands[i - 1]))) return i;
    }
    return 0;
}

// These two adapters let `end_of_last_try` walk both a list of expressions (in `lower_all`) and a
// list of pointers to them (the struct fields in `call`).
const quarn_ast::Expr& itself(const quarn_ast::Expr& e) { return e; }
const quarn_ast::Expr& pointee(const quarn_ast::Expr* const& e) { return *e; }

}  // namespace

// Searches the syntax tree, before anything is lowered, for a `?` that would leave the code around
// `e`. The callers need the answer early, because it decides how the operands standing before that
// `?` are built.
bool contains_try(const quarn_ast::Expr& e) {
    return std::visit(
        [](const auto& node) -> bool {
            using T = std::decay_t<decltype(node)>;
            const auto any = [](const std::vector<quarn_ast::Expr>& list) {
                return std::ranges::any_of(list, [](const quarn_ast::Expr& item) { return contains_try(item); });
            };
            if constexpr (std::is_same_v<T, quarn_ast::TryExpr>) {
                return true;
            } else if constexpr (std::is_same_v<T, quarn_ast::ListExpr>) {
                return any(node.elements);
            } else if constexpr (std::is_same_v<T, quarn_ast::BinaryExpr>) {
                return contains_try(*node.left) || contains_try(*node.right);
            } else if constexpr (std::is_same_v<T, quarn_ast::CallExpr>) {
                return any(node.args);
            } else if constexpr (std::is_same_v<T, quarn_ast::IndexExpr>) {
                return contains_try(*node.target) || contains_try(*node.index);
            } else if constexpr (std::is_same_v<T, quarn_ast::MemberExpr>) {
                return contains_try(*node.object);
            } else if constexpr (std::is_same_v<T, quarn_ast::MemberCallExpr>) {
                return contains_try(*node.object) || any(node.args);
            } else if constexpr (std::is_same_v<T, quarn_ast::InvokeExpr>) {
                // A `?` may sit in the callee, in a positional argument or in a named one; named
                // arguments matter because struct initialisers are written with them.
                return contains_try(*node.callee) || any(node.args) ||
                       std::ranges::any_of(node.named_args, [](const quarn_ast::NamedArgument& named) {
                           return contains_try(named.value);
                       });
            } else if constexpr (std::is_same_v<T, quarn_ast::UnaryExpr> || std::is_same_v<T, quarn_ast::BorrowExpr> ||
                                 std::is_same_v<T, quarn_ast::DropExpr> || std::is_same_v<T, quarn_ast::CastExpr> ||
                                 std::is_same_v<T, quarn_ast::BitcastExpr>) {
                return contains_try(*node.expr);
            } else {
                // Closures end up here on purpose of the result: a `?` in a closure's body leaves
                // only that closure (see `lower_closure`), so it is no exit for the surrounding
                // operands. Any new syntax node with child expressions also falls through to this
                // answer without a compile error, so it needs a branch of its own above.
                return false;
            }
        },
        e.node);
}

// True when the expression hands over a value that its receiver must look after, by moving it or
// by making it. It says nothing about whether the type needs a drop; `operand` checks that
// separately.
bool owns_value(const HirExpr& e) { return e.ownership == OwnershipAction::Move || makes_value(e); }

// Tells whether an operand may stay in the statement while later operands are computed ahead of
// it. The test is cautious: a kind that is not listed, such as a call, a `Binary` or a global,
// counts as impure, and `operand` then gives it a hidden local when a later `?` calls for it.
bool pure_operand(const HirExpr& e) {
    switch (e.tag()) {
        case HirExprKind::Tag::Unit:
        case HirExprKind::Tag::Int:
        case HirExprKind::Tag::Float:
        case HirExprKind::Tag::Bool:
        case HirExprKind::Tag::String:
        case HirExprKind::Tag::Function:
        case HirExprKind::Tag::Closure:
        case HirExprKind::Tag::Local: return true;
        case HirExprKind::Tag::Read: {
            // Field steps from a local merely select a part of it. An index or any other kind of
            // projection makes the read impure, as does a base that is not a local.
            const HirPlace& place = e.kind.get_if<HirExprKind::Read>()->place;
            return place.base.get_if<HirPlaceBase::Local>() != nullptr &&
                   std::ranges::all_of(place.projections,
                                       [](const HirProjection& step) { return step.get_if<HirProjection::Field>() != nullptr; });
        }
        case HirExprKind::Tag::StructInit:
            // Aggregates are as pure as their parts, so one call among the fields or payloads is
            // enough to make the whole operand impure.
            return std::ranges::all_of(e.kind.get_if<HirExprKind::StructInit>()->fields,
                                       [](const auto& field) { return pure_operand(field.second); });
        case HirExprKind::Tag::Variant:
            return std::ranges::all_of(e.kind.get_if<HirExprKind::Variant>()->payloads, pure_operand);
        default: return false;
    }
}

// Lowers one operand and returns the expression to use in its place. Locals whose drop must stay
// pending for a while are added to `made`; the caller passes the same `made` for the operands of
// one construct and calls `settle` once the last of them is lowered. Without a later `?`, or
// without drop functions, this is a plain call of `expr`.
BuildResult<HirExpr> ExecutableBuilder::operand(const quarn_ast::Expr& arg, bool later_try, Temporaries& made,
                                                std::uint32_t depth) {
    // A value the operand gives when a later operand leaves by `?` would be lost on that exit,
    // since what it was given to is never made. Two ways keep it owned until the `?` has passed:
    //   - a whole local moved: read where it stands without being taken; the local keeps its drop
    //     (so the `?` runs it) until the operands are settled;
    //   - anything else made or read with effects: made into a local of its own first, before the
    //     statement, in operand order, with a drop the `?` runs when the value needs one. The
    //     operands before it that are not pure are made there too, so nothing changes order.
    const bool watch = has_drop_functions && later_try;
    // Lowering a moved local ends its pending drop inside `expr`, so the list has to be copied
    // beforehand if that is to be undone. The copy is made just for a plain identifier that is
    // followed by a `?`.
    std::optional<std::vector<ActiveCleanup>> before_move;
    if (watch && std::holds_alternative<quarn_ast::IdentExpr>(arg.node)) before_move = cleanups;
    auto lowered = expr(arg, depth);
    if (!lowered) return lowered;
    if (!watch) return lowered;
    if (const auto local = whole_local(*lowered); local && lowered->ownership == OwnershipAction::Move && before_move) {
        // Ask the old list, since the new one has already lost the entry. A local without a
        // pending drop has nothing to restore and keeps its plain move.
        const bool was_owned = std::ranges::any_of(*before_move, [&](const ActiveCleanup& entry) {
            return entry.owner == *local;
        });
        if (was_owned) {
            // Lowering a bare local's name registers no cleanups of its own, so putting the whole
            // list back undoes just the ended drop. The ownership becomes `Copy` to match: the
            // local still counts as the owner until `settle` ends its drop.
            cleanups = std::move(*before_move);
            lowered->ownership = OwnershipAction::Copy;
            made.locals.push_back(*local);
        }
        return lowered;
    }
    // Both halves matter: a borrowed or copied value is someone else's to drop, and an owned value
    // whose type needs no drop loses nothing when the `?` leaves.
    const bool owned = owns_value(*lowered) && needs_drop(lowered->ty);
    // With `hoisting` off, an earlier operand stays where it is and must run first, so nothing may
    // be placed ahead of the statement. A pure operand that owns nothing can stay in place,
    // because it neither loses a value nor has an effect to reorder.
    if (!hoisting || (pure_operand(*lowered) && !owned)) return lowered;
    const HirLocal held = hidden_local(lowered->ty, lowered->span);
    // An operand that is made early just to keep the order gets no drop and no entry in `made`;
    // its hidden local is simply read later.
    if (owned) {
        if (auto registered = register_drop(held.id, lowered->ty, lowered->span); !registered) {
            return std::unexpected(std::move(registered.error()));
        }
        made.locals.push_back(held.id);
    }
    // Read without being taken: until the `?` has passed, the local still holds the value for the
    // drop that exit runs; past it the local's drop is ended (settle) and the read value is the
    // one that lives on.
    HirExpr read = invented(HirExprKind::Local{held.id}, lowered->ty, ValueCategory::LValue, OwnershipAction::Copy,
                            lowered->span);
    // Operands are lowered from left to right and each is appended here, so the early statements
    // keep the operand order. The read is built before this line because it needs the type and
    // span of `lowered`, which is moved away now.
    preceding_.push_back(HirStatement::Let{held.id, std::move(*lowered), read.span});
    return read;
}

// Call this after the last operand has been lowered and not between operands. A `?` collects its
// cleanups at the moment it is lowered, so a drop ended too soon would be missing from that exit.
void ExecutableBuilder::settle(Temporaries& made) {
    // The operands are handed to what they were made for: their locals hold nothing to drop.
    for (const LocalId local : made.locals) deactivate_drop(local);
    // Emptying the list makes a second call with the same `made` do nothing.
    made.locals.clear();
}

// Lowers a list of operands that are evaluated left to right and handed over together. Take
// `make(), g()?` where `make()` gives a value that needs a drop: it goes into a hidden local
// first, the exit of `g()?` includes that local's drop, and `settle` then ends the drop because
// the list now owns the value.
BuildResult<std::vector<HirExpr>> ExecutableBuilder::lower_all(const std::vector<quarn_ast::Expr>& args) {
    std::vector<HirExpr> out;
    out.reserve(args.size());
    Temporaries made;
    const std::size_t tries_end = end_of_last_try(std::span(args), itself);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The position plus one is compared because `tries_end` is one past the last operand with
        // a `?`. With two operands and a `?` in the second, `tries_end` is 2: the first sees 1 < 2
        // and is watched, the second sees 2 < 2 and is not.
        auto lowered = operand(args[i], i + 1 < tries_end, made);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        out.push_back(std::move(*lowered));
    }
    settle(made);
    return out;
}

// Resolves a captured name in the scopes that are open at the moment of the call, so it has to run
// before the closure opens its own scope. It just describes the capture and leaves the pending
// drops as they are.
BuildResult<HirCapture> ExecutableBuilder::capture(const quarn_ast::Capture& written) const {
    const auto id = lookup_local(written.name);
    if (!id) return std::unexpected(builder_error("validated capture has no local", "E_HIR_UNKNOWN_CAPTURE", written.span));
    // A local's id doubles as its index into `locals`, so it is checked before the type is read.
    if (id->value >= locals.size()) {
        return std::unexpected(builder_error("capture local metadata is missing", "E_HIR_UNKNOWN_CAPTURE", written.span));
    }
    return HirCapture{written.span, *id, locals[id->value].ty, written.mode};
}

// Lowers any expression in four steps: find the analyser's fact, build the kind from the syntax
// node, join the two, then update the pending drops and add a conversion if one is due. The
// `depth` takes part in finding the fact, so branches that look up the same node again, or its
// callee, must pass it on.
BuildResult<HirExpr> ExecutableBuilder::expr(const quarn_ast::Expr& e, std::uint32_t depth) {
    auto fact_found = fact(e, depth);
    if (!fact_found) return std::unexpected(std::move(fact_found.error()));
    // A value converted where it is used is built with its own type, then put under the cast.
    const bool converted = fact_found->converted_from.has_value();
    const TypeId converted_to = fact_found->ty;
    // From here on `f.ty` is the type before the conversion, and each branch below that reads it
    // relies on that. The target type was saved just above for the cast at the end.
    if (converted) fact_found->ty = *fact_found->converted_from;
    const HirExpression& f = *fact_found;
    const Span span = e.span();

    // An integer literal, negated or not, is one literal of the type analysis gave it, held in the
    // 64 bits of its two's complement (a u64 past the signed range keeps its unsigned bits).
    if (const auto literal = integer_literal(e)) return from_fact(HirExprKind::Int{literal->held()}, f, span);

    using KindResult = BuildResult<HirExprKind>;
    // Each branch yields a kind and nothing more; type, category, ownership and origins are added
    // once after the visit. That is why branches whose helper returns a full expression keep its
    // kind alone: the helper used the same fact.
    auto kind = std::visit(
        [&](const auto& node) -> KindResult {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, quarn_ast::UnitLitExpr>) {
                return HirExprKind::Unit{};
            } else if constexpr (std::is_same_v<T, quarn_ast::IntLitExpr>) {
                return HirExprKind::Int{node.value};
            } else if constexpr (std::is_same_v<T, quarn_ast::FloatLitExpr>) {
                return HirExprKind::Float{node.value};
            } else if constexpr (std::is_same_v<T, quarn_ast::BoolLitExpr>) {
                return HirExprKind::Bool{node.value};
            } else if constexpr (std::is_same_v<T, quarn_ast::StrLitExpr>) {
                return HirExprKind::String{node.value};
            } else if constexpr (std::is_same_v<T, quarn_ast::BytesLitExpr>) {
                return HirExprKind::Bytes{node.value};
            } else if constexpr (std::is_same_v<T, quarn_ast::NullLitExpr>) {
                return HirExprKind::Null{};
            } else if constexpr (std::is_same_v<T, quarn_ast::FStrExpr>) {
                HirExprKind::Format format;
                for (const quarn_ast::FStrPart& part : node.parts) {
                    if (const auto* literal = std::get_if<quarn_ast::FStrLiteral>(&part.node)) {
                        format.parts.push_back(HirFormatPart::Literal{literal->text});
                        continue;
                    }
                    const auto& interp = std::get<quarn_ast::FStrInterp>(part.node);
                    // The text between the braces is looked up as a name and not parsed as an
                    // expression. Trimming makes `{ x }` find `x`. Having no span of its own here,
                    // the part takes the one of the whole f-string.
                    auto value = interpolation(trimmed(interp.text), node.span);
                    if (!value) return std::unexpected(std::move(value.error()));
                    format.parts.push_back(HirFormatPart::Expr{std::move(*value)});
                }
                return format;
            } else if constexpr (std::is_same_v<T, quarn_ast::IdentExpr>) {
                auto value = lower_ident(node.name, node.span, f);
                if (!value) return std::unexpected(std::move(value.error()));
                return std::move(value->kind);
            } else if constexpr (std::is_same_v<T, quarn_ast::ListExpr>) {
                auto elements = lower_all(node.elements);
                if (!elements) return std::unexpected(std::move(elements.error()));
                return HirExprKind::List{std::move(*elements)};
            } else if constexpr (std::is_same_v<T, quarn_ast::BinaryExpr>) {
                // The left operand is the first operand of the two: before a right one that may
                // leave by `?` it is made early as a call's operand is (see operand), so that
                // what the right one makes early may be made after it.
                Temporaries made;
                auto lhs = operand(*node.left, contains_try(*node.right), made);
                if (!lhs) return std::unexpected(std::move(lhs.error()));
                // What the right operand makes early would run before a left one left in place.
                const bool outer_hoisting = hoisting;
                // The flag can be switched off here but not on, so a ban set by an enclosing
                // expression stays in force. If the left operand was itself made early, what
                // remains is a read of its hidden local, which is pure, and the right operand may
                // still be made early after it.
                hoisting = hoisting && pure_operand(*lhs);
                auto rhs = expr(*node.right);
                // Put back before the error check, so that both outcomes leave the flag as it was
                // found.
                hoisting = outer_hoisting;
                if (!rhs) return std::unexpected(std::move(rhs.error()));
                // The left operand's drop had to stay pending while the right one was lowered, so
                // that a `?` in there would run it. From here the binary expression takes the
                // value.
                settle(made);
                if (node.op == quarn_ast::BinOp::Add || node.op == quarn_ast::BinOp::Sub) {
                    const auto* pointer = type(lhs->ty).template get_if<CanonicalType::Pointer>();
                    const auto* integer = type(rhs->ty).template get_if<CanonicalType::Integer>();
                    // An integer of another kind, or a pointer on the right-hand side, is not
                    // scaled and becomes an ordinary binary node.
                    if (pointer != nullptr && integer != nullptr && integer->kind == IntegerType::Usize) {
                        // Pointer arithmetic counts elements: scale the index by the pointee's size.
                        const TypeId usize = rhs->ty;
                        // Type and span are copied out now because `rhs` is moved into the product
                        // below.
                        const Span at = rhs->span;
                        // The `false` asks for the size, not the alignment. The size stays a
                        // layout query in the tree and is not turned into a number here. For a
                        // pointee of 4 bytes, `p + 3` becomes `p + 3 * size`, which moves the
                        // pointer by 12 bytes.
                        HirExpr factor = invented(HirExprKind::Layout{pointer->pointee, false}, usize,
                                                  ValueCategory::RValue, OwnershipAction::Copy, at);
                        HirExpr scaled = invented(HirExprKind::Binary{quarn_ast::BinOp::Mul, std::move(*rhs),
                                                                      std::move(factor)},
                                                  usize, ValueCategory::RValue, OwnershipAction::Copy, at);
                        return HirExprKind::Binary{node.op, std::move(*lhs), std::move(scaled)};
                    }
                }
                return HirExprKind::Binary{node.op, std::move(*lhs), std::move(*rhs)};
            } else if constexpr (std::is_same_v<T, quarn_ast::UnaryExpr>) {
                if (node.op == quarn_ast::UnaryOp::AddressOf) {
                    // The operand is lowered as a place and not as a value, so taking its address
                    // neither reads nor moves it. The result is the same node as a borrow, with
                    // the mutable flag set.
                    auto target = place(*node.expr);
                    if (!target) return std::unexpected(std::move(target.error()));
                    return HirExprKind::Borrow{std::move(*target), true};
                }
                if (node.op == quarn_ast::UnaryOp::Deref) {
                    // The whole node is passed, not its operand, because the dereference is itself
                    // part of the place. The same goes for index and member expressions below.
                    auto target = place(e, depth);
                    if (!target) return std::unexpected(std::move(target.error()));
                    return HirExprKind::Read{std::move(*target)};
                }
                auto operand = expr(*node.expr);
                if (!operand) return std::unexpected(std::move(operand.error()));
                return HirExprKind::Unary{node.op, std::move(*operand)};
            } else if constexpr (std::is_same_v<T, quarn_ast::CallExpr>) {
                return call(node.name, {}, node.args, {}, node.span);
            } else if constexpr (std::is_same_v<T, quarn_ast::IndexExpr> || std::is_same_v<T, quarn_ast::MemberExpr>) {
                auto target = place(e, depth);
                if (!target) return std::unexpected(std::move(target.error()));
                return HirExprKind::Read{std::move(*target)};
            } else if constexpr (std::is_same_v<T, quarn_ast::MemberCallExpr>) {
                return lower_member_call(node, depth);
            } else if constexpr (std::is_same_v<T, quarn_ast::GenericApplyExpr>) {
                // This is a generic function named with its type arguments but not called. It has
                // to be a plain name that belongs to a function, since the result is a function
                // value holding a symbol and its type arguments.
                const auto* ident = std::get_if<quarn_ast::IdentExpr>(&node.target->node);
                if (ident == nullptr) {
                    return std::unexpected(builder_error("generic target is not a canonical symbol",
                                                         "E_HIR_GENERIC_TARGET", node.span));
                }
                const FunctionDef* def = function_named(ident->name);
                if (def == nullptr) {
                    return std::unexpected(builder_error("generic target is not a function", "E_HIR_GENERIC_TARGET",
                                                         node.span));
                }
                HirExprKind::Function function{{}, def->symbol};
                for (const quarn_ast::TypeAnnotation& arg : node.args) {
                    auto ty = resolve_annotation(arg, generic_bindings, node.span);
                    if (!ty) return std::unexpected(std::move(ty.error()));
                    function.type_args.push_back(*ty);
                }
                return function;
            } else if constexpr (std::is_same_v<T, quarn_ast::InvokeExpr>) {
                // A callee that can be named goes through `call`, which resolves it by name and
                // takes explicit type arguments. Other callees are values that must be computed
                // first.
                if (const auto target = generic_target(*node.callee)) {
                    return call(target->name, target->type_args, node.args, node.named_args, node.span);
                }
                return computed_call(*node.callee, node.args, depth);
            } else if constexpr (std::is_same_v<T, quarn_ast::BorrowExpr>) {
                auto target = place(*node.expr);
                if (!target) return std::unexpected(std::move(target.error()));
                return HirExprKind::Borrow{std::move(*target), node.is_mutable};
            } else if constexpr (std::is_same_v<T, quarn_ast::TryExpr>) {
                auto operand = expr(*node.expr);
                if (!operand) return std::unexpected(std::move(operand.error()));
                auto variants = result_variants(*program, operand->ty, node.span);
                if (!variants) return std::unexpected(std::move(variants.error()));
                // The cleanups are collected after the operand is lowered. Drops that the operand
                // ended by moving a local are therefore absent, and those it registered are
                // present. `return_serial` marks where the current function or closure begins, so
                // the exit does not run drops that belong to an enclosing function.
                return HirExprKind::Try{std::move(*operand), cleanup_blocks(return_serial), variants->ok,
                                        variants->err};
            } else if constexpr (std::is_same_v<T, quarn_ast::DropExpr>) {
                auto target = place(*node.expr);
                if (!target) return std::unexpected(std::move(target.error()));
                auto glue = drop_block(*target, target->ty, node.span);
                if (!glue) return std::unexpected(std::move(glue.error()));
                // Dropping a whole local ends its pending drop, which would otherwise run again
                // when the scope is left. The glue is built before that, from the place as it
                // stood.
                if (const auto* base = target->base.template get_if<HirPlaceBase::Local>();
                    base != nullptr && target->projections.empty()) {
                    deactivate_drop(base->local);
                }
                return HirExprKind::Drop{std::move(*target), std::move(*glue)};
            } else if constexpr (std::is_same_v<T, quarn_ast::ClosureExpr>) {
                auto closure = lower_closure(node, f);
                if (!closure) return std::unexpected(std::move(closure.error()));
                // The closure node was built from the same fact `f`, so nothing is lost by keeping
                // just its kind.
                return std::move(closure->kind);
            } else if constexpr (std::is_same_v<T, quarn_ast::CastExpr>) {
                auto operand = expr(*node.expr);
                if (!operand) return std::unexpected(std::move(operand.error()));
                // `f.ty` is the type written in the cast even if the result is converted once more
                // by its use; that second conversion becomes another cast around this one.
                return HirExprKind::Cast{std::move(*operand), f.ty};
            } else {
                // Makes the list of branches complete: a new syntax node breaks the build here
                // instead of being lowered as a bitcast.
                static_assert(std::is_same_v<T, quarn_ast::BitcastExpr>);
                auto operand = expr(*node.expr);
                if (!operand) return std::unexpected(std::move(operand.error()));
                return HirExprKind::Bitcast{std::move(*operand), f.ty};
            }
        },
        e.node);
    if (!kind) return std::unexpected(std::move(kind.error()));
    HirExpr out = from_fact(std::move(*kind), f, span);

    // A move out of a whole local ends its pending drop.
    if (out.ownership == OwnershipAction::Move) {
        // This happens when the node is built, so anything lowered later already sees the local as
        // moved out. `operand` depends on that, and restores the list when the move must wait for
        // a `?`.
        if (const auto* local = out.kind.get_if<HirExprKind::Local>()) {
            deactivate_drop(local->local);
        } else if (const auto* read = out.kind.get_if<HirExprKind::Read>()) {
            const auto* base = read->place.base.get_if<HirPlaceBase::Local>();
            // Moving a part out through a projection does not end the drop of the local as a
            // whole.
            if (base != nullptr && read->place.projections.empty()) deactivate_drop(base->local);
        }
    }
    // A value converted where it is used: the expression keeps its own type under a cast.
    if (converted) {
        // The inner expression keeps its own type, ownership and origins, and the cast around it
        // is a fresh value of the target type. A local of type A used where B is needed becomes a
        // cast to B over a local of type A, and a move of that local has already been handled
        // above.
        return invented(HirExprKind::Cast{std::move(out), converted_to}, converted_to, ValueCategory::RValue,
                        OwnershipAction::Copy, span);
    }
    return out;
}

// Tries a local first, then the symbol table, so a local hides a function or global of the same
// name. A symbol becomes a function value, a constant with its value built in, or a reference to a
// global.
BuildResult<HirExpr> ExecutableBuilder::lower_ident(const std::string& name, Span span, const HirExpression& f) {
    if (const auto local = lookup_local(name)) return from_fact(HirExprKind::Local{*local}, f, span);
    const auto symbol = symbols.find(name);
    if (symbol == symbols.end()) {
        return std::unexpected(builder_error("validated identifier has no canonical symbol", "E_HIR_UNKNOWN_SYMBOL",
                                             span));
    }
    if (function_with_symbol(symbol->second) != nullptr) {
        return from_fact(HirExprKind::Function{{}, symbol->second}, f, span);
    }
    const GlobalDef* global = global_with_symbol(symbol->second);
    if (global != nullptr && global->constant && global->initializer) {
        // The initializer is lowered again at each use, against the names of its own declaration.
        std::vector<Scope> saved = std::exchange(scopes, std::vector<Scope>(1));
        // The scopes were swapped for a single empty one, so a local of the using function that
        // shares a spelling with a global cannot be picked up by mistake.
        auto value = expr(*global->initializer);
        // The scopes come back before the error check, so a failed initialiser does not leave the
        // builder with the empty set.
        scopes = std::move(saved);
        if (!value) return std::unexpected(std::move(value.error()));
        // The constant keeps its symbol next to the lowered value. The outer node carries the fact
        // of this use, the inner one the fact of the initialiser.
        return from_fact(HirExprKind::Constant{std::move(*value), symbol->second}, f, span);
    }
    return from_fact(HirExprKind::Global{symbol->second}, f, span);
}

// Follows the lookup order of `lower_ident`, but there is no fact for a name inside an f-string,
// so the type is worked out here: from the local's metadata, from the function's signature or from
// the global's annotation.
BuildResult<HirExpr> ExecutableBuilder::interpolation(std::string_view name, Span span) {
    // A read of the named value with that value's own type: the f-string's fact is the string's.
    const auto read = [&](HirExprKind kind, TypeId ty) {
        // Reading as `Copy` means that formatting does not take the value, so a local that needs a
        // drop keeps it and stays usable after the f-string.
        return invented(std::move(kind), ty, ValueCategory::LValue, OwnershipAction::Copy, span);
    };
    if (const auto local = lookup_local(name)) {
        if (local->value >= locals.size()) {
            return std::unexpected(builder_error("local metadata is missing", "E_HIR_UNKNOWN_LOCAL", span));
        }
        return read(HirExprKind::Local{*local}, locals[local->value].ty);
    }
    const auto symbol = symbols.find(name);
    if (symbol == symbols.end()) {
        return std::unexpected(builder_error("validated identifier has no canonical symbol", "E_HIR_UNKNOWN_SYMBOL",
                                             span));
    }
    if (const FunctionDef* function = function_with_symbol(symbol->second)) {
        // The function's type is put together from its convention, parameters and result and then
        // searched for. A shape that is not among the known types is an error, not a reason to add
        // one.
        CanonicalType::Function shape;
        shape.convention = function->convention;
        for (const quarn_ast::TypeAnnotation& param : function->params) {
            // The bindings are empty because the signature belongs to another declaration, not to
            // the generic body being lowered. The annotation of a global is resolved the same way
            // below.
            auto ty = resolve_annotation(param, {}, span);
            if (!ty) return std::unexpected(std::move(ty.error()));
            shape.params.push_back(*ty);
        }
        auto result = resolve_annotation(function->result, {}, span);
        if (!result) return std::unexpected(std::move(result.error()));
        shape.result = *result;
        const auto ty = find_type(shape);
        if (!ty) {
            return std::unexpected(builder_error("function value type is missing", "E_HIR_UNRESOLVED_TYPE", span));
        }
        return read(HirExprKind::Function{{}, symbol->second}, *ty);
    }
    const GlobalDef* global = global_with_symbol(symbol->second);
    if (global == nullptr) {
        return std::unexpected(builder_error("place symbol is not a global", "E_HIR_UNKNOWN_GLOBAL", span));
    }
    auto ty = resolve_annotation(global->annotation, {}, span);
    if (!ty) return std::unexpected(std::move(ty.error()));
    if (global->constant && global->initializer) {
        // The same swap as in `lower_ident`, and for the same reason: the initialiser must not see
        // the locals of the function that holds the f-string.
        std::vector<Scope> saved = std::exchange(scopes, std::vector<Scope>(1));
        auto value = expr(*global->initializer);
        scopes = std::move(saved);
        if (!value) return std::unexpected(std::move(value.error()));
        return read(HirExprKind::Constant{std::move(*value), symbol->second}, *ty);
    }
    return read(HirExprKind::Global{symbol->second}, *ty);
}

// Calls a value that has to be computed. The callee's fact lies one level deeper than the call's,
// so `depth + 1` is used both for its convention and for lowering it; the two must agree.
BuildResult<HirExprKind> ExecutableBuilder::computed_call(const quarn_ast::Expr& callee_expr,
                                                          const std::vector<quarn_ast::Expr>& arguments,
                                                          std::uint32_t depth) {
    auto convention = call_convention(*program, facts, callee_expr, depth + 1);
    if (!convention) return std::unexpected(std::move(convention.error()));
    // A computed callee is evaluated before the arguments: before an argument that may leave by
    // `?` it is made early as an argument is, so that what the arguments make early may be made
    // after it.
    const bool args_try = std::ranges::any_of(arguments, [](const quarn_ast::Expr& arg) { return contains_try(arg); });
    Temporaries made;
    auto callee = operand(callee_expr, args_try, made, depth + 1);
    if (!callee) return std::unexpected(std::move(callee.error()));
    const bool outer_hoisting = hoisting;
    // In `f()(g()?)` the callee `f()` may be made early because of the `?`; what is left of it is
    // a read of a hidden local, and the arguments may be made early as well. A callee that stays
    // in place and is not pure forbids that, since the arguments would overtake it.
    hoisting = hoisting && pure_operand(*callee);
    auto args = lower_all(arguments);
    hoisting = outer_hoisting;
    if (!args) return std::unexpected(std::move(args.error()));
    // `lower_all` has settled the arguments by itself; this ends the drop kept for the callee,
    // which had to last until the final argument was lowered.
    settle(made);
    return HirExprKind::CallIndirect{std::move(*callee), std::move(*args), *convention};
}

// The same syntax `a.b(...)` covers four things, tried in this order: a function of an imported
// standard module, an intrinsic, an enum constructor and a field holding a callable value. The
// first two need the receiver to be a plain name.
BuildResult<HirExprKind> ExecutableBuilder::lower_member_call(const quarn_ast::MemberCallExpr& node, std::uint32_t depth) {
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&node.object->node);
    if (ident != nullptr) {
        // An imported module name settles the matter: if the member is no known capability, the
        // call fails here and is not tried as anything else. An unknown intrinsic, by contrast,
        // falls through to the next candidates.
        if (const auto module = std_imports.find(ident->name); module != std_imports.end()) {
            const auto capability = HostCapabilityId::resolve(module->second, node.property);
            if (!capability) {
                return std::unexpected(builder_error("validated host capability lost its canonical identity",
                                                     "E_HIR_HOST_CAPABILITY", node.span));
            }
            auto args = lower_all(node.args);
            if (!args) return std::unexpected(std::move(args.error()));
            return HirExprKind::HostCall{*capability, std::move(*args)};
        }
        if (const auto intrinsic = HirIntrinsic::resolve(ident->name, node.property)) {
            auto args = lower_all(node.args);
            if (!args) return std::unexpected(std::move(args.error()));
            return HirExprKind::Intrinsic{*intrinsic, std::move(*args)};
        }
    }
    auto variant = variant_call(*node.object, node.property, node.args, node.span);
    if (!variant) return std::unexpected(std::move(variant.error()));
    // The answer has three outcomes: an error, a finished constructor, or the news that the
    // receiver names no enum. In the last case the search goes on.
    if (auto* kind = std::get_if<HirExprKind>(&*variant)) return std::move(*kind);
    // A field that holds a callable value, called where it lies (the analysis typed it so).
    const quarn_ast::Expr field(quarn_ast::MemberExpr{*node.object, node.property, node.span});
    // The test is whether the analyser recorded a fact for this member expression. The node is
    // built afresh with the span of the call, and `computed_call` adds one to `depth` again by
    // itself, so both lookups use the same key.
    if (facts.earliest(fact_key(field, depth + 1)) != nullptr) return computed_call(field, node.args, depth);
    if (ident != nullptr) {
        return std::unexpected(builder_error("member call has no resolved canonical identity",
                                             "E_HIR_UNRESOLVED_MEMBER_CALL", node.span));
    }
    return std::unexpected(builder_error("member call is not a resolved enum constructor", "E_HIR_UNSUPPORTED",
                                         node.span));
}

// Lowers the body within the enclosing function's builder state, so that state has to be split and
// joined again. Captures are resolved outside, the parameters and body get their own scope and
// their own `return_serial`, and afterwards the closure's cleanups are removed before the
// enclosing function continues.
BuildResult<HirExpr> ExecutableBuilder::lower_closure(const quarn_ast::ClosureExpr& node, const HirExpression& f) {
    // The number is taken before the body is lowered, so a closure nested inside gets a higher
    // one.
    const ClosureId id{next_closure++};
    std::vector<HirCapture> captures;
    for (const quarn_ast::Capture& written : node.captures) {
        auto lowered = capture(written);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        captures.push_back(*lowered);
    }
    // Opened after the captures are resolved, so that a parameter with the same name as a captured
    // local does not hide it.
    push_scope();
    // The closure's `return` and `?` leave only the closure: they run what its body pushed, and
    // the drops of its parameters, which it owns as a function owns its own.
    const std::uint64_t outer_return = std::exchange(return_serial, next_serial);
    std::vector<HirLocal> params;
    for (const quarn_ast::Param& param : node.params) {
        auto ty = resolve_annotation(param.ty, generic_bindings, param.span);
        if (!ty) return std::unexpected(std::move(ty.error()));
        params.push_back(define_local(param.name, *ty, true, param.span));
        // Registered in parameter order, which gives later parameters later serials; the loop at
        // the end of the body depends on this.
        if (auto registered = register_drop(params.back().id, *ty, param.span); !registered) {
            return std::unexpected(std::move(registered.error()));
        }
    }
    auto result = resolve_annotation(node.ret_ty, generic_bindings, node.span);
    if (!result) return std::unexpected(std::move(result.error()));
    auto body = block(node.body);
    // One exchange does two things: it gives the enclosing function its own mark back and returns
    // the closure's, which tells the closure's cleanups from older ones. It stands before the
    // error check, so a failed body does not leave the closure's mark in force.
    const std::uint64_t closure_start = std::exchange(return_serial, outer_return);
    if (!body) return std::unexpected(std::move(body.error()));
    // The parameters still owned at the body's end are dropped there, most recent first.
    if (!(has_drop_functions && block_is_terminal(*body))) {
        // Walking backwards reverses the order of registration: parameters `a, b` are dropped as
        // `b`, then `a`. Entries with a lower serial belong to the enclosing function and are
        // skipped.
        for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
            if (it->serial >= closure_start) body->insert(body->end(), it->statements.begin(), it->statements.end());
        }
    }
    // Without this the enclosing function would go on to run drops for the closure's parameters,
    // which do not exist in its frame.
    std::erase_if(cleanups, [closure_start](const ActiveCleanup& entry) { return entry.serial >= closure_start; });
    pop_scope();
    HirExprKind::Closure closure{id, std::move(captures), std::move(params), std::move(*body), *result, {}};
    // Reads the captures from the node itself, because the local list was moved into it by the
    // line before.
    closure.drops = take_captured_drops(closure.captures);
    return from_fact(std::move(closure), f, node.span);
}

// Resolves a call by its name in four numbered steps, and the order is part of the meaning: a name
// goes to a later step when the earlier ones do not claim it. Explicit type arguments are used for
// functions in step 4, and named arguments for struct fields in step 3.
BuildResult<HirExprKind> ExecutableBuilder::call(std::string_view name,
                                                 const std::vector<quarn_ast::TypeAnnotation>& type_args,
                                                 const std::vector<quarn_ast::Expr>& args,
                                                 const std::vector<quarn_ast::NamedArgument>& named, Span span) {
    // 1. Built-ins: nothing shadows them.
    if (name == "len") {
        if (args.empty()) {
            return std::unexpected(builder_error("validated len call lost its argument", "E_HIR_LENGTH_ARGUMENT", span));
        }
        // A single operand has no later one that could leave by `?`, so plain `expr` is enough and
        // no temporaries are needed.
        auto operand = expr(args.front());
        if (!operand) return std::unexpected(std::move(operand.error()));
        return HirExprKind::Length{std::move(*operand)};
    }
    if (name == "print") {
        auto lowered = lower_all(args);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        return HirExprKind::HostCall{HostCapabilityId::Print, std::move(*lowered)};
    }
    if (name == "size_of" || name == "align_of") {
        std::optional<quarn_ast::TypeAnnotation> queried;
        if (!args.empty()) {
            // The argument is a type written where an expression is expected, so its syntax is
            // turned back into an annotation and is not evaluated. A plain name and a generic
            // application are understood; any other form leaves `queried` empty and ends in the
            // error below.
            if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&args.front().node)) {
                queried = quarn_ast::TypeAnnotation(quarn_ast::NamedType{ident->name});
            } else if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&args.front().node)) {
                if (const auto* target = std::get_if<quarn_ast::IdentExpr>(&apply->target->node)) {
                    queried = quarn_ast::TypeAnnotation(quarn_ast::GenericType{target->name, apply->args});
                }
            }
        }
        if (!queried) {
            return std::unexpected(builder_error("validated layout query lost its canonical type", "E_HIR_LAYOUT_TYPE",
                                                 span));
        }
        auto ty = resolve_annotation(*queried, generic_bindings, span);
        if (!ty) return std::unexpected(std::move(ty.error()));
        // The flag selects alignment when true and size when false; the pointer arithmetic in
        // `expr` uses the same node with false.
        return HirExprKind::Layout{*ty, name == "align_of"};
    }
    if (name == "task_address" || name == "interrupt_address") {
        // The analyser's answer is filed under the span of the call, so the span has to arrive
        // here unchanged from the syntax node. The arguments are not looked at again.
        const auto found = program->addresses.find(span);
        if (found == program->addresses.end()) {
            return std::unexpected(builder_error("validated address reference lost its canonical identity",
                                                 "E_HIR_UNRESOLVED_ADDRESS", span));
        }
        if (const auto* task = std::get_if<TaskAddress>(&found->second.node)) {
            return HirExprKind::TaskAddress{{}, task->function};
        }
        // `std::get` throws if the entry holds something else, so a further kind of address would
        // need a test of its own before this line.
        const auto& interrupt = std::get<InterruptAddress>(found->second.node);
        return HirExprKind::InterruptAddress{{}, interrupt.function, interrupt.interrupt_class, interrupt.vector};
    }

    // 2. A visible local holding a function or closure value; a local of another type is passed
    // over, as the analyser passes it over. A private function's merged name is looked up by the
    // spelling the call was written with.
    if (const auto id = lookup_local(written_call_spelling(name))) {
        if (id->value >= locals.size()) {
            return std::unexpected(builder_error("callable local metadata is missing", "E_HIR_UNKNOWN_LOCAL", span));
        }
        const HirLocal& local = locals[id->value];
        const CanonicalType& callable = type(local.ty);
        // Doubles as the answer to whether the local can be called at all. If it stays empty, the
        // name goes on to the types and functions below.
        std::optional<quarn_ast::CallConvention> convention;
        if (const auto* function = callable.get_if<CanonicalType::Function>()) convention = function->convention;
        if (callable.is<CanonicalType::ClosureShape>()) convention = quarn_ast::CallConvention::Quarn;
        if (convention) {
            // Read as a copy: calling does not take the value, so the local keeps its pending drop
            // and can be called again. Such a read is pure, which is why the arguments need no
            // limit on `hoisting` here, unlike in `computed_call`.
            HirExpr callee = invented(HirExprKind::Local{*id}, local.ty, ValueCategory::LValue,
                                      OwnershipAction::Copy, span);
            auto lowered = lower_all(args);
            if (!lowered) return std::unexpected(std::move(lowered.error()));
            return HirExprKind::CallIndirect{std::move(callee), std::move(*lowered), *convention};
        }
    }

    // 3. Types: an enum needs a variant, a struct is initialised field by field.
    if (const TypeDef* found = type_def_named(name)) {
        const TypeDef& def = *found;
        const StructDefKind* structure = def.kind.as_struct();
        if (structure == nullptr) {
            return std::unexpected(builder_error("enum type requires a variant", "E_HIR_NOT_CALLABLE", span));
        }
        HirExprKind::StructInit init{{}, def.symbol};
        // Holds pointers into `named`, which the caller keeps alive during this call, so the
        // expressions are not copied.
        std::vector<const quarn_ast::Expr*> values;
        // Going through the declaration and not the call puts the values in field order. With
        // fields `x, y` and a call written `y: b, x: a`, the list becomes `a, b`. If a name is
        // given twice, the first one is found.
        for (const FieldDef& field : structure->fields) {
            const auto argument = std::ranges::find_if(
                named, [&](const quarn_ast::NamedArgument& candidate) { return candidate.name == field.name; });
            if (argument == named.end()) {
                return std::unexpected(builder_error("validated struct initializer lost a field", "E_HIR_MISSING_FIELD",
                                                     span));
            }
            values.push_back(&argument->value);
        }
        // The fields are evaluated in their declaration order.
        Temporaries made;
        // The `?` is looked for in the reordered list, because that is the order of evaluation. If
        // `b` in `y: b, x: a` has a `?`, then `a` is the operand that must be kept for it,
        // although it was written later.
        const std::size_t tries_end = end_of_last_try(std::span<const quarn_ast::Expr* const>(values), pointee);
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto value = operand(*values[i], i + 1 < tries_end, made);
            if (!value) return std::unexpected(std::move(value.error()));
            // `values` was filled with one entry for each field, so the same index serves both
            // lists.
            init.fields.emplace_back(structure->fields[i].id, std::move(*value));
        }
        settle(made);
        return init;
    }

    // 4. Functions.
    if (const FunctionDef* def = function_named(name)) {
        HirExprKind::Call direct{{}, def->symbol, {}, def->convention};
        // Type arguments are resolved with the bindings of the body being lowered, so a generic
        // function can pass its own parameters on to the one it calls.
        for (const quarn_ast::TypeAnnotation& arg : type_args) {
            auto ty = resolve_annotation(arg, generic_bindings, span);
            if (!ty) return std::unexpected(std::move(ty.error()));
            direct.type_args.push_back(*ty);
        }
        auto lowered = lower_all(args);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        direct.args = std::move(*lowered);
        return direct;
    }

    return std::unexpected(builder_error("call `" + std::string(name) + "` has no resolved canonical identity",
                                         "E_HIR_UNRESOLVED_CALL", span));
}

// Tries to read `receiver.member(args)` as an enum constructor. `NoConstructor` is not a failure:
// it tells `lower_member_call` that the receiver names no enum and that other readings are still
// open. The arguments are lowered after that is settled, so they are not lowered twice.
VariantCallResult ExecutableBuilder::variant_call(const quarn_ast::Expr& receiver, std::string_view member,
                                                  const std::vector<quarn_ast::Expr>& args, Span span) {
    using Answer = std::variant<HirExprKind, NoConstructor>;
    std::string_view enum_name;
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&receiver.node)) {
        enum_name = ident->name;
    } else if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&receiver.node)) {
        // For a generic enum the name alone picks the definition. The type arguments are not
        // stored in the node; the type of the result comes from the analyser's fact.
        const auto* target = std::get_if<quarn_ast::IdentExpr>(&apply->target->node);
        if (target == nullptr) return Answer(NoConstructor{});
        enum_name = target->name;
    } else {
        return Answer(NoConstructor{});
    }
    const TypeDef* def = type_def_named(enum_name);
    const EnumDefKind* enumeration = def != nullptr ? def->kind.as_enum() : nullptr;
    // An unknown name and a struct end up here alike, and the search may go on. Once the enum is
    // known, a missing variant is an error and there is no further attempt.
    if (enumeration == nullptr) return Answer(NoConstructor{});
    const auto variant = std::ranges::find_if(enumeration->variants,
                                              [&](const VariantDef& candidate) { return candidate.name == member; });
    if (variant == enumeration->variants.end()) {
        return std::unexpected(builder_error("validated enum variant is missing", "E_HIR_UNKNOWN_VARIANT", span));
    }
    auto payloads = lower_all(args);
    if (!payloads) return std::unexpected(std::move(payloads.error()));
    return Answer(HirExprKind::Variant{std::move(*payloads), def->symbol, variant->id, variant->discriminant});
}

// Makes a node that the builder adds by itself, such as a hidden local's read, a scaled index or a
// conversion. Without a fact to copy, the caller states type, category and ownership, and both
// origins stay at their defaults.
HirExpr invented(HirExprKind kind, TypeId ty, ValueCategory category, OwnershipAction ownership, Span span) {
    HirExpr out;
    out.kind = std::move(kind);
    out.ty = ty;
    out.category = category;
    out.ownership = ownership;
    out.span = span;
    return out;
}

}  // namespace quarn_hir::executable
