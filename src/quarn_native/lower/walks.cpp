// The walks over a function body that program lowering and the function frame need: string
// literals (for the pool), closures (each becomes a function of its own), address-taken locals
// (kept in memory), escaping locals and expressions that may write memory (which decide when an
// aggregate argument is copied before the call). They visit a body in one order:
//   let, expression statement        the expression
//   assignment                       strings and closures: value, cleanup; address-taken walk:
//                                    the target place, then value and cleanup
//   return                           the value, then each cleanup block
//   if / while / for                 condition or iterable, then the bodies
//   match                            the scrutinee, then each arm's body
//   defer                            its block
//   break, continue                  each cleanup block
//   expressions                      their operands in evaluation order; a place's base
//                                    expression, then its index expressions; a closure's body
//                                    (the address-taken walk visits its captures first)
// Byte-string literals are not pooled.
#include <string>

#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirBlock;
using quarn_hir::executable::HirFormatPart;
using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;

namespace {

// One visitor drives all three walks; the hooks decide what each records.
template <class Hooks>
struct BodyWalk {
    Hooks& hooks;

    void statements(const std::vector<HirStatement>& list) {
        for (const HirStatement& statement : list) this->statement(statement);
    }
    void blocks(const std::vector<HirBlock>& list) {
        for (const HirBlock& block : list) statements(block.statements);
    }

    void place(const HirPlace& place) {
        if (const auto* base = place.base.get_if<HirPlaceBase::Expr>()) expr(*base->expr);
        for (const HirProjection& projection : place.projections) {
            if (const auto* index = projection.get_if<HirProjection::Index>()) expr(*index->index);
        }
    }

    void statement(const HirStatement& statement) {
        using S = HirStatement;
        switch (statement.tag()) {
            case S::Tag::Let: expr(statement.get_if<S::Let>()->value); break;
            case S::Tag::Assign: {
                const auto& assign = *statement.get_if<S::Assign>();
                if constexpr (Hooks::kVisitsAssignedPlace) {
                    hooks.assigned(assign.place);
                    place(assign.place);
                }
                expr(assign.value);
                if (assign.cleanup) statements(assign.cleanup->statements);
                break;
            }
            case S::Tag::Expr: expr(statement.get_if<S::Expr>()->expr); break;
            case S::Tag::Return: {
                const auto& ret = *statement.get_if<S::Return>();
                if (ret.value) expr(*ret.value);
                blocks(ret.cleanups);
                break;
            }
            case S::Tag::If: {
                const auto& branch = *statement.get_if<S::If>();
                expr(branch.condition);
                statements(branch.then_body);
                if (branch.else_body) statements(*branch.else_body);
                break;
            }
            case S::Tag::While: {
                const auto& loop = *statement.get_if<S::While>();
                expr(loop.condition);
                statements(loop.body);
                break;
            }
            case S::Tag::For: {
                const auto& loop = *statement.get_if<S::For>();
                expr(loop.iterable);
                statements(loop.body);
                break;
            }
            case S::Tag::Match: {
                const auto& match = *statement.get_if<S::Match>();
                if constexpr (requires { hooks.match(match); }) hooks.match(match);
                expr(match.scrutinee);
                for (const auto& arm : match.arms) statements(arm.body);
                break;
            }
            case S::Tag::Defer: statements(statement.get_if<S::Defer>()->body); break;
            case S::Tag::Break: blocks(statement.get_if<S::Break>()->cleanups); break;
            case S::Tag::Continue: blocks(statement.get_if<S::Continue>()->cleanups); break;
        }
    }

    void exprs(const std::vector<HirExpr>& list) {
        for (const HirExpr& e : list) expr(e);
    }

    void expr(const HirExpr& e) {
        using K = HirExprKind;
        if constexpr (requires { hooks.expression(e); }) hooks.expression(e);
        switch (e.tag()) {
            case K::Tag::String: hooks.string(e.kind.get_if<K::String>()->text); break;
            case K::Tag::Length: expr(*e.kind.get_if<K::Length>()->operand); break;
            case K::Tag::Constant: expr(*e.kind.get_if<K::Constant>()->value); break;
            case K::Tag::Unary: expr(*e.kind.get_if<K::Unary>()->operand); break;
            case K::Tag::Cast: expr(*e.kind.get_if<K::Cast>()->operand); break;
            case K::Tag::Bitcast: expr(*e.kind.get_if<K::Bitcast>()->operand); break;
            case K::Tag::Try: expr(*e.kind.get_if<K::Try>()->operand); break;
            case K::Tag::Binary: {
                const auto& binary = *e.kind.get_if<K::Binary>();
                expr(*binary.lhs);
                expr(*binary.rhs);
                break;
            }
            case K::Tag::List: exprs(e.kind.get_if<K::List>()->elements); break;
            case K::Tag::Variant: exprs(e.kind.get_if<K::Variant>()->payloads); break;
            case K::Tag::Call: exprs(e.kind.get_if<K::Call>()->args); break;
            case K::Tag::Intrinsic: exprs(e.kind.get_if<K::Intrinsic>()->args); break;
            case K::Tag::HostCall: exprs(e.kind.get_if<K::HostCall>()->args); break;
            case K::Tag::CallIndirect: {
                const auto& call = *e.kind.get_if<K::CallIndirect>();
                expr(*call.callee);
                exprs(call.args);
                break;
            }
            case K::Tag::Format:
                for (const HirFormatPart& part : e.kind.get_if<K::Format>()->parts) {
                    if (const auto* value = part.get_if<HirFormatPart::Expr>()) expr(*value->expr);
                }
                break;
            case K::Tag::StructInit:
                for (const auto& field : e.kind.get_if<K::StructInit>()->fields) expr(field.second);
                break;
            case K::Tag::Read: {
                const auto& read = *e.kind.get_if<K::Read>();
                hooks.read(read.place);
                place(read.place);
                break;
            }
            case K::Tag::Borrow: {
                const auto& borrow = *e.kind.get_if<K::Borrow>();
                hooks.borrowed(borrow.place);
                place(borrow.place);
                break;
            }
            case K::Tag::Drop: statements(e.kind.get_if<K::Drop>()->glue); break;
            case K::Tag::Closure: {
                const auto& closure = *e.kind.get_if<K::Closure>();
                hooks.closure(e, closure);
                statements(closure.body);
                break;
            }
            default: break;
        }
    }
};

struct StringHooks {
    static constexpr bool kVisitsAssignedPlace = false;
    std::vector<std::string>& pool;
    std::set<std::string, std::less<>>& seen;
    void string(const std::string& text) {
        if (seen.insert(text).second) pool.push_back(text);
    }
    void read(const HirPlace&) {}
    void borrowed(const HirPlace&) {}
    void assigned(const HirPlace&) {}
    void closure(const HirExpr&, const HirExprKind::Closure&) {}
};

struct ClosureHooks {
    static constexpr bool kVisitsAssignedPlace = false;
    std::vector<const HirExpr*>& closures;
    void string(const std::string&) {}
    void read(const HirPlace&) {}
    void borrowed(const HirPlace&) {}
    void assigned(const HirPlace&) {}
    void closure(const HirExpr& e, const HirExprKind::Closure&) { closures.push_back(&e); }
};

struct AddressTakenHooks {
    static constexpr bool kVisitsAssignedPlace = true;
    const std::vector<CanonicalType>& types;
    std::set<LocalId>& locals;
    void local_base(const HirPlace& place, bool needs_projection) {
        const auto* base = place.base.get_if<HirPlaceBase::Local>();
        if (base == nullptr || reaches_through_local_value(types, place)) return;
        if (!needs_projection || !place.projections.empty()) locals.insert(base->local);
    }
    void string(const std::string&) {}
    void read(const HirPlace& place) { local_base(place, true); }
    void borrowed(const HirPlace& place) { local_base(place, false); }
    void assigned(const HirPlace& place) { local_base(place, true); }
    void closure(const HirExpr&, const HirExprKind::Closure& closure) {
        for (const HirCapture& capture : closure.captures) {
            if (capture.mode != quarn_ast::CaptureMode::Move) locals.insert(capture.local);
        }
    }
};

// Records whether an expression may write memory that already exists: a call (the callee can
// write globals and whatever it reaches through pointers), an intrinsic, or drop glue.
struct WriteHooks {
    static constexpr bool kVisitsAssignedPlace = false;
    bool writes = false;
    void expression(const HirExpr& e) {
        using K = HirExprKind;
        switch (e.tag()) {
            case K::Tag::Call:
            case K::Tag::CallIndirect:
            case K::Tag::HostCall:
            case K::Tag::Intrinsic:
            case K::Tag::Drop: writes = true; break;
            default: break;
        }
    }
    void string(const std::string&) {}
    void read(const HirPlace&) {}
    void borrowed(const HirPlace&) {}
    void assigned(const HirPlace&) {}
    void closure(const HirExpr&, const HirExprKind::Closure&) {}
};

// Records the locals whose storage code elsewhere can reach: borrowed, captured other than by
// move, or matched by reference (the bindings point into the matched value).
struct EscapeHooks {
    static constexpr bool kVisitsAssignedPlace = false;
    std::set<LocalId>& locals;
    void place_base(const HirPlace& place) {
        if (const auto* base = place.base.get_if<HirPlaceBase::Local>()) locals.insert(base->local);
    }
    void string(const std::string&) {}
    void read(const HirPlace&) {}
    void borrowed(const HirPlace& place) { place_base(place); }
    void assigned(const HirPlace&) {}
    void closure(const HirExpr&, const HirExprKind::Closure& closure) {
        for (const HirCapture& capture : closure.captures) {
            if (capture.mode != quarn_ast::CaptureMode::Move) locals.insert(capture.local);
        }
    }
    void match(const HirStatement::Match& match) {
        if (match.mode == quarn_ast::MatchMode::Move) return;
        const HirExpr* scrutinee = &match.scrutinee;
        while (const auto* constant = scrutinee->kind.get_if<HirExprKind::Constant>()) scrutinee = &*constant->value;
        if (const auto* local = scrutinee->kind.get_if<HirExprKind::Local>()) locals.insert(local->local);
        if (const auto* read = scrutinee->kind.get_if<HirExprKind::Read>()) place_base(read->place);
    }
};

}  // namespace

bool may_write_memory(const HirExpr& expr) {
    WriteHooks hooks;
    BodyWalk<WriteHooks>{hooks}.expr(expr);
    return hooks.writes;
}

bool may_write_memory(const HirPlace& place) {
    WriteHooks hooks;
    BodyWalk<WriteHooks>{hooks}.place(place);
    return hooks.writes;
}

std::set<LocalId> escaping_locals(const std::vector<HirStatement>& body) {
    std::set<LocalId> locals;
    EscapeHooks hooks{locals};
    BodyWalk<EscapeHooks>{hooks}.statements(body);
    return locals;
}

void collect_string_literals(const std::vector<HirStatement>& body, std::vector<std::string>& pool,
                             std::set<std::string, std::less<>>& seen) {
    StringHooks hooks{pool, seen};
    BodyWalk<StringHooks>{hooks}.statements(body);
}

void collect_closures(const std::vector<HirStatement>& body, std::vector<const HirExpr*>& closures) {
    ClosureHooks hooks{closures};
    BodyWalk<ClosureHooks>{hooks}.statements(body);
}

bool reaches_through_local_value(const std::vector<CanonicalType>& types, const HirPlace& place) {
    if (place.base.get_if<HirPlaceBase::Local>() == nullptr || place.projections.empty()) return false;
    const auto* field = place.projections.front().get_if<HirProjection::Field>();
    if (field == nullptr || field->owner.value >= types.size()) return false;
    const CanonicalType& owner = types[field->owner.value];
    return owner.is<CanonicalType::Pointer>() || owner.is<CanonicalType::Borrow>();
}

std::set<LocalId> address_taken_locals(const std::vector<CanonicalType>& types, const std::vector<HirStatement>& body) {
    std::set<LocalId> locals;
    AddressTakenHooks hooks{types, locals};
    BodyWalk<AddressTakenHooks>{hooks}.statements(body);
    return locals;
}

}  // namespace quarn_native::native_mir_lower
