// The walks over a function body that program lowering and the function frame need: string
// literals (for the pool), closures (each becomes a function of its own), address-taken locals
// (kept in memory), escaping locals and expressions that may write memory (which decide when an
// aggregate argument is copied before the call). Each is an observer of the executable walk
// (quarn_hir/executable/walk.hpp), which fixes the nodes a body holds and their order, the
// place of an assignment included; the observers look at expressions and statements only, so a
// match arm's bindings and a `defer`'s captures count for none of them (a closure's captures are
// read from the closure expression). Byte-string literals are not pooled.
#include <string>

#include "quarn_hir/executable/walk.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;
using quarn_hir::executable::visit_each_node;

namespace {

using K = HirExprKind;
using S = HirStatement;

// The locals a closure reaches through their storage: those it captures other than by move.
void insert_captured_by_reference(const K::Closure& closure, std::set<LocalId>& locals) {
    for (const HirCapture& capture : closure.captures) {
        if (capture.mode != quarn_ast::CaptureMode::Move) locals.insert(capture.local);
    }
}

// The frame's analyses (address-taken and escaping locals, writes to memory) look at the code
// that runs while the function goes on: not a `?`'s cleanup blocks, which run as it returns, nor
// a closure's drops, which are the code of the closure's release function. The observer's `expr`
// returns this: whether the walk enters the expression's children (for a `?` and a closure, the
// children that count are walked here instead).
template <class Observer>
bool enter_running_code(const HirExpr& e, Observer& observer) {
    if (const auto* attempt = e.kind.get_if<K::Try>()) {
        visit_each_node(*attempt->operand, observer);
        return false;
    }
    if (const auto* closure = e.kind.get_if<K::Closure>()) {
        visit_each_node(closure->body, observer);
        return false;
    }
    return true;
}

struct StringObserver {
    std::vector<std::string>& pool;
    std::set<std::string, std::less<>>& seen;
    void expr(const HirExpr& e) {
        if (const auto* text = e.kind.get_if<K::String>()) {
            if (seen.insert(text->text).second) pool.push_back(text->text);
        }
    }
};

struct ClosureObserver {
    std::vector<const HirExpr*>& closures;
    void expr(const HirExpr& e) {
        if (e.tag() == K::Tag::Closure) closures.push_back(&e);
    }
};

struct AddressTakenObserver {
    const std::vector<CanonicalType>& types;
    std::set<LocalId>& locals;
    void local_base(const HirPlace& place, bool needs_projection) {
        const auto* base = place.base.get_if<HirPlaceBase::Local>();
        if (base == nullptr || reaches_through_local_value(types, place)) return;
        if (!needs_projection || !place.projections.empty()) locals.insert(base->local);
    }
    bool expr(const HirExpr& e) {
        if (const auto* read = e.kind.get_if<K::Read>()) local_base(read->place, true);
        if (const auto* borrow = e.kind.get_if<K::Borrow>()) local_base(borrow->place, false);
        if (const auto* closure = e.kind.get_if<K::Closure>()) insert_captured_by_reference(*closure, locals);
        return enter_running_code(e, *this);
    }
    void statement(const HirStatement& s) {
        if (const auto* assign = s.get_if<S::Assign>()) local_base(assign->place, true);
    }
};

// Records whether an expression may write memory that already exists: a call (the callee can
// write globals and whatever it reaches through pointers), an intrinsic, or drop glue.
struct WriteObserver {
    bool writes = false;
    bool expr(const HirExpr& e) {
        switch (e.tag()) {
            case K::Tag::Call:
            case K::Tag::CallIndirect:
            case K::Tag::HostCall:
            case K::Tag::Intrinsic:
            case K::Tag::Drop: writes = true; break;
            default: break;
        }
        return enter_running_code(e, *this);
    }
};

// Records the locals whose storage code elsewhere can reach: borrowed, captured other than by
// move, or matched by reference (the bindings point into the matched value).
struct EscapeObserver {
    std::set<LocalId>& locals;
    void place_base(const HirPlace& place) {
        if (const auto* base = place.base.get_if<HirPlaceBase::Local>()) locals.insert(base->local);
    }
    bool expr(const HirExpr& e) {
        if (const auto* borrow = e.kind.get_if<K::Borrow>()) place_base(borrow->place);
        if (const auto* closure = e.kind.get_if<K::Closure>()) insert_captured_by_reference(*closure, locals);
        return enter_running_code(e, *this);
    }
    void statement(const HirStatement& s) {
        const auto* match = s.get_if<S::Match>();
        if (match == nullptr || match->mode == quarn_ast::MatchMode::Move) return;
        const HirExpr* scrutinee = &match->scrutinee;
        while (const auto* constant = scrutinee->kind.get_if<K::Constant>()) scrutinee = &*constant->value;
        if (const auto* local = scrutinee->kind.get_if<K::Local>()) locals.insert(local->local);
        if (const auto* read = scrutinee->kind.get_if<K::Read>()) place_base(read->place);
    }
};

}  // namespace

bool may_write_memory(const HirExpr& expr) {
    WriteObserver observer;
    visit_each_node(expr, observer);
    return observer.writes;
}

bool may_write_memory(const HirPlace& place) {
    WriteObserver observer;
    visit_each_node(place, observer);
    return observer.writes;
}

std::set<LocalId> escaping_locals(const std::vector<HirStatement>& body) {
    std::set<LocalId> locals;
    EscapeObserver observer{locals};
    visit_each_node(body, observer);
    return locals;
}

void collect_string_literals(const std::vector<HirStatement>& body, std::vector<std::string>& pool,
                             std::set<std::string, std::less<>>& seen) {
    StringObserver observer{pool, seen};
    visit_each_node(body, observer);
}

void collect_closures(const std::vector<HirStatement>& body, std::vector<const HirExpr*>& closures) {
    ClosureObserver observer{closures};
    visit_each_node(body, observer);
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
    AddressTakenObserver observer{types, locals};
    visit_each_node(body, observer);
    return locals;
}

}  // namespace quarn_native::native_mir_lower
