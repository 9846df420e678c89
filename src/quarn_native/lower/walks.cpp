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

#include "quarn_native/lower/body_walk.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirBlock;
using quarn_hir::executable::HirFormatPart;
using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;

namespace {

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
