// Closures that would outlive the loop iteration that made their environment.
//
// A closure expression with captures builds its environment in one stack object of the frame,
// the same one each time the expression runs: in a loop body, each iteration's closure takes the
// place of the previous one's. That is right while the previous closure is gone by then: its
// holder was declared inside the loop (it ended with the iteration), or it is the holder the
// expression's value is stored into directly (a store of a closure releases the old one before
// the new one is made). A closure that a holder outside the loop got otherwise (moved from a
// holder of the iteration, from another holder, or inside the environment of a closure that
// captured it) still uses the environment the next iteration takes over.
//
// The walk records, for each store into a local (a `let`, an assignment to the local or to a part
// of it) the loops around the store and where the stored value's environments can come from: a
// closure expression with captures (made in the loops around it), or a local read whole or in
// part (whatever reached that local, by any store of the body). The loops that can have made what
// reaches each local are gathered until nothing changes; then a store inside a loop that the
// local it stores into was declared outside of is refused when what it stores can come from that
// loop, unless it is the direct store of a closure expression into the whole local. Closure
// bodies are functions of their own and walked when they are lowered.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "quarn_hir/executable/walk.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirMatchArm;
using quarn_hir::executable::HirPlaceBase;

namespace {

using K = HirExprKind;
using S = HirStatement;
using Loops = std::vector<std::uint32_t>;  // enclosing loops, outermost first

// Where a stored value's environments can come from.
struct Source {
    std::optional<LocalId> local;  // whatever reached this local; else `loops`
    Loops loops;                   // the loops around a closure expression with captures
    bool direct = false;           // the closure expression is the value stored into a whole local
    quarn_ast::Span span;          // the read, the capture or the closure expression
};

struct Store {
    LocalId into;
    Loops at;
    std::vector<Source> sources;
};

// An observer of the executable walk (quarn_hir/executable/walk.hpp) that reads statements only:
// a store's value is looked at by `sources`, and the walk is kept out of every expression, so
// neither a closure's body (a function of its own) nor the cleanups of a `?` are walked here. A
// deferred block's body is walked where it is written: it runs at the exits of the block that
// holds it, in the loops around it (or on the way out of the function, when no loop goes on).
struct LoopEscapes {
    const std::vector<CanonicalType>& types;
    Loops loops;
    std::uint32_t next_loop = 0;
    std::map<LocalId, Loops> declared;
    std::vector<Store> stores;

    // Whether a value of the type can hold a closure value: a closure or an aggregate.
    bool may_hold_closure(TypeId type) const {
        if (type.value >= types.size()) return true;
        const CanonicalType& canonical = types[type.value];
        return canonical.is<CanonicalType::ClosureShape>() || canonical.is<CanonicalType::Array>() ||
               canonical.is<CanonicalType::Struct>() || canonical.is<CanonicalType::Enum>();
    }

    void sources(const HirExpr& expr, bool direct, std::vector<Source>& out) const {
        if (!may_hold_closure(expr.ty)) return;
        switch (expr.tag()) {
            case K::Tag::Closure: {
                const auto& closure = *expr.kind.get_if<K::Closure>();
                if (!closure.captures.empty()) out.push_back(Source{std::nullopt, loops, direct, expr.span});
                for (const HirCapture& capture : closure.captures) {
                    if (capture.mode == quarn_ast::CaptureMode::Move) {
                        out.push_back(Source{capture.local, {}, false, capture.span});
                    }
                }
                break;
            }
            case K::Tag::Local: out.push_back(Source{expr.kind.get_if<K::Local>()->local, {}, false, expr.span}); break;
            case K::Tag::Read:
                if (const auto* base = expr.kind.get_if<K::Read>()->place.base.get_if<HirPlaceBase::Local>()) {
                    out.push_back(Source{base->local, {}, false, expr.span});
                }
                break;
            case K::Tag::StructInit:
                for (const auto& field : expr.kind.get_if<K::StructInit>()->fields) sources(field.second, false, out);
                break;
            case K::Tag::List:
                for (const HirExpr& element : expr.kind.get_if<K::List>()->elements) sources(element, false, out);
                break;
            case K::Tag::Variant:
                for (const HirExpr& payload : expr.kind.get_if<K::Variant>()->payloads) sources(payload, false, out);
                break;
            default: break;
        }
    }

    void store(LocalId into, const HirExpr& value, bool whole) {
        Store recorded{into, loops, {}};
        sources(value, whole, recorded.sources);
        if (!recorded.sources.empty()) stores.push_back(std::move(recorded));
    }

    bool expr(const HirExpr&) { return false; }

    // Before the statement's children: what it declares and stores, and the loop it opens.
    void statement(const HirStatement& statement) {
        switch (statement.tag()) {
            case S::Tag::Let: {
                const auto& let = *statement.get_if<S::Let>();
                declared[let.local] = loops;
                store(let.local, let.value, true);
                break;
            }
            case S::Tag::Assign: {
                const auto& assign = *statement.get_if<S::Assign>();
                if (const auto* base = assign.place.base.get_if<HirPlaceBase::Local>()) {
                    store(base->local, assign.value, assign.place.projections.empty());
                }
                break;
            }
            case S::Tag::While: loops.push_back(next_loop++); break;
            case S::Tag::For:
                loops.push_back(next_loop++);
                declared[statement.get_if<S::For>()->item.id] = loops;
                break;
            case S::Tag::Match:
                for (const HirMatchArm& arm : statement.get_if<S::Match>()->arms) {
                    for (const HirLocal& binding : arm.bindings) declared[binding.id] = loops;
                }
                break;
            default: break;
        }
    }

    // After its children: the loop the statement opened ends.
    void after_statement(const HirStatement& statement) {
        if (statement.tag() == S::Tag::While || statement.tag() == S::Tag::For) loops.pop_back();
    }
};

bool meets(const std::set<std::uint32_t>& made, const Loops& left) {
    return std::ranges::any_of(left, [&](std::uint32_t loop) { return made.contains(loop); });
}

}  // namespace

std::optional<quarn_ast::Span> closure_leaving_its_iteration(const std::vector<CanonicalType>& types,
                                                              const std::vector<HirStatement>& body) {
    LoopEscapes walk{types, {}, 0, {}, {}};
    quarn_hir::executable::visit_each_node(body, walk);
    if (walk.next_loop == 0) return std::nullopt;

    // The loops that can have made an environment each local's value uses.
    std::map<LocalId, std::set<std::uint32_t>> reaching;
    for (bool changed = true; changed;) {
        changed = false;
        for (const Store& store : walk.stores) {
            std::set<std::uint32_t>& into = reaching[store.into];
            const std::size_t before = into.size();
            for (const Source& source : store.sources) {
                if (source.local) {
                    const auto found = reaching.find(*source.local);
                    if (found != reaching.end() && found->first != store.into) {
                        into.insert(found->second.begin(), found->second.end());
                    }
                } else {
                    into.insert(source.loops.begin(), source.loops.end());
                }
            }
            changed = changed || into.size() != before;
        }
    }

    for (const Store& store : walk.stores) {
        // The loops the store is inside of and the local outlives (parameters outlive them all).
        const auto declared = walk.declared.find(store.into);
        Loops left;
        for (const std::uint32_t loop : store.at) {
            if (declared == walk.declared.end() || std::ranges::find(declared->second, loop) == declared->second.end()) {
                left.push_back(loop);
            }
        }
        if (left.empty()) continue;
        for (const Source& source : store.sources) {
            if (source.direct) continue;
            if (source.local) {
                const auto found = reaching.find(*source.local);
                if (found != reaching.end() && meets(found->second, left)) return source.span;
            } else if (meets(std::set<std::uint32_t>(source.loops.begin(), source.loops.end()), left)) {
                return source.span;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quarn_native::native_mir_lower
