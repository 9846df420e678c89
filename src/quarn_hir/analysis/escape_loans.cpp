// The escape check's loans: every view makes a loan on the place it points at; every access to
// a place is checked against the live loans on every overlapping place; and a scope's end drops
// its bindings, last first, under the loans still live then. The rule is stated in full at the
// top of escape.cpp; loans.hpp holds the loans' places and the liveness of the points of a body.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "quarn_hir/analysis/escape_state.hpp"

namespace quarn_hir::escape {
namespace {

std::uint32_t declared(const State& s, std::uint32_t binding) {
    return s.loans.liveness.number(loans::Point(s.bindings.info[binding].key, loans::At::Declared));
}

std::string owner_name(const State& s, const Owner& owner) {
    if (owner.kind == Owner::Kind::Binding || owner.kind == Owner::Kind::Through) return s.bindings.info[owner.id].name;
    if (owner.kind == Owner::Kind::Static && owner.id != 0) return s.a.globals[owner.id - 1].name;
    return "a place";
}

// The loan among `held` on a place of `owner` that overlaps `path` and forbids an access of
// `kind` (null when none does).
const loans::Loan* conflicting(const State& s, const OwnerSet& held, const Owner& owner, const loans::Path& path,
                               Access kind, std::uint32_t except) {
    for (auto it = held.lower_bound(Owner{owner.kind, owner.id, 0}); it != held.end() && it->same_owner(owner); ++it) {
        if (it->loan == 0 || it->loan == except) continue;
        const loans::Loan& loan = s.loans.made[it->loan];
        if (!loans::overlap(loan.path, path)) continue;
        if ((kind == Access::Borrow || kind == Access::Read) && (!loan.is_mutable || loan.by_closure)) continue;
        return &loan;
    }
    return nullptr;
}

// The loan that forbids the access at point `at`: one passed to a call still in progress, or one
// held by a binding of the frame that may still be used after `at`.
const loans::Loan* live_conflict(const State& s, const Owner& owner, const loans::Path& path, Access kind,
                                 std::uint32_t at, std::uint32_t except) {
    for (const OwnerSet& passed : s.loans.pending) {
        if (const loans::Loan* found = conflicting(s, passed, owner, path, kind, except)) return found;
    }
    for (const Scope& scope : frame(s).scopes) {
        for (const std::uint32_t holder : scope.live) {
            if (owner.kind == Owner::Kind::Binding && holder == owner.id) continue;
            const loans::Loan* loan = conflicting(s, s.bindings.held[holder], owner, path, kind, except);
            if (loan != nullptr && s.loans.liveness.live_after(holder, declared(s, holder), at, s.loans.loops)) return loan;
        }
    }
    return nullptr;
}

// Past a dereference of a view binding, the place is behind that binding (Through).
bool is_through(const std::optional<std::pair<Owner, loans::Path>>& direct) {
    return direct && direct->first.kind == Owner::Kind::Through;
}

}  // namespace

loans::Point here(const State& s, const void* node) {
    if (s.loans.deferred != nullptr) return loans::Point(s.loans.deferred, loans::At::End);
    return loans::Point(node, loans::At::Access);
}

// A deferred block's end is numbered when its scope ends, before the walk that reports.
std::uint32_t point(State& s, const void* node) {
    if (s.loans.deferred != nullptr) return s.loans.liveness.number(here(s, node));
    return s.loans.liveness.tick(node, loans::At::Access);
}

// Each binding or global among the owners is lent; the owners a dereferenced view carries keep
// the loans they have. Past a dereference of a view binding the loan is also on the place behind
// that binding.
OwnerSet lend(State& s, const OwnerSet& owners, const void* node, const Expr* expr, bool is_mutable, Span span,
              bool by_closure) {
    const auto direct = expr != nullptr ? direct_place(s, *expr) : std::nullopt;
    const bool through = is_through(direct);
    const auto loan = [&] {
        std::vector<loans::Loan>& made = s.loans.made;
        const auto [it, fresh] = s.loans.loan_ids.emplace(node, static_cast<std::uint32_t>(made.size()));
        if (fresh) made.push_back(loans::Loan{direct ? direct->second : loans::Path{}, is_mutable, by_closure, span.line});
        return it->second;
    };
    OwnerSet lent;
    for (Owner owner : owners) {
        const bool lendable = owner.kind == Owner::Kind::Binding || (owner.kind == Owner::Kind::Static && owner.id != 0);
        if (owner.loan == 0 && lendable && !through) owner.loan = loan();
        lent.insert(owner);
    }
    if (through) lent.insert(Owner{Owner::Kind::Through, direct->first.id, loan()});
    return lent;
}

// A binding or a global, or past a dereference of a view binding the place behind it (Through,
// the path starting with the dereference). None through a raw pointer or from a value that is no
// place.
std::optional<std::pair<Owner, loans::Path>> direct_place(const State& s, const Expr& expr) {
    const loans::Step deref{"*", std::nullopt};
    loans::Path path;
    const Expr* at = &expr;
    while (true) {
        if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&at->node)) {
            if (type_is<CanonicalType::Pointer>(s, *member->object)) return std::nullopt;
            path.push_back(loans::Step{member->property, std::nullopt});
            if (type_is<CanonicalType::Borrow>(s, *member->object)) path.push_back(deref);
            at = member->object.get();
        } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&at->node)) {
            if (type_is<CanonicalType::Pointer>(s, *element->target)) return std::nullopt;
            std::optional<std::int64_t> index;
            if (const auto* literal = std::get_if<quarn_ast::IntLitExpr>(&element->index->node)) index = literal->value;
            path.push_back(loans::Step{"", index});
            if (is_view(s, *element->target)) path.push_back(deref);
            at = element->target.get();
        } else if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&at->node);
                   unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
            if (type_is<CanonicalType::Pointer>(s, *unary->expr)) return std::nullopt;
            path.push_back(deref);
            at = unary->expr.get();
        } else if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&at->node)) {
            at = apply->target.get();
        } else {
            break;
        }
    }
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&at->node);
    if (ident == nullptr) return std::nullopt;
    const bool through = std::ranges::any_of(path, [](const loans::Step& step) { return step.field == "*"; });
    std::reverse(path.begin(), path.end());
    if (const auto binding = lookup(s, ident->name)) {
        return std::pair(Owner{through ? Owner::Kind::Through : Owner::Kind::Binding, *binding, 0}, std::move(path));
    }
    if (const auto global = global_id(s, ident->name); global && !through) {
        return std::pair(Owner{Owner::Kind::Static, *global, 0}, std::move(path));
    }
    return std::nullopt;
}

// `owner` is a binding or a global. The access is refused when a loan on an overlapping place
// forbids it and a value carrying that loan may still be used afterwards: a shared loan forbids
// every access but a shared borrow and a read, a mutable one every access (a closure's mutable
// capture is used when the closure is called, so it forbids no shared borrow or read of its
// own), and a view passed to a call still in progress is used.
void access(State& s, const Owner& owner, const loans::Path& path, Access kind, const void* node, Span span,
            std::uint32_t except) {
    const std::uint32_t at = point(s, node);
    if (!s.findings.reporting) return;
    const loans::Loan* found = live_conflict(s, owner, path, kind, at, except);
    if (found == nullptr) return;
    // By access, in the order of Access: the code, and the words around the owner's name.
    static constexpr std::array<std::array<const char*, 3>, 6> kFindings = {{
        {"E_BORROW_CONFLICT", "cannot borrow ", " while mutably borrowed"},
        {"E_BORROW_CONFLICT", "cannot borrow ", " mutably while borrowed"},
        {"E_ASSIGN_WHILE_BORROWED", "cannot assign ", " while borrowed"},
        {"E_MOVE_WHILE_BORROWED", "cannot move ", " while borrowed"},
        {"E_BORROW_CONFLICT", "cannot call a closure that changes ", " while borrowed"},
        {"E_BORROW_CONFLICT", "cannot read ", " while mutably borrowed"},
    }};
    const auto& [code, before, after] = kFindings[static_cast<std::size_t>(kind)];
    report(s, code, span,
           std::string(before) + "`" + owner_name(s, owner) + "`" + after + " (borrowed at line " +
               std::to_string(found->line) + ")");
}

// Each registration ends at a point of its own (a binding's drop, a deferred block's run). A
// binding of the scope is not dropped while a value of the scope that carries a loan on it may
// still be used: by a drop function or a deferred block that runs later, or a closure they call.
// (Values of enclosing scopes are the store rule's: they take no view of a younger binding.)
void end_scope(State& s, const Scope& scope) {
    loans::Liveness& liveness = s.loans.liveness;
    std::vector<std::uint32_t> ends(scope.registered.size());
    for (std::size_t i = scope.registered.size(); i-- > 0;) {
        const Registration& registered = scope.registered[i];
        ends[i] = liveness.tick(registered.key, loans::At::End);
        if (registered.binding == kDeferred) continue;
        const auto& ty = s.bindings.info[registered.binding].ty;
        if (ty && reads_when_dropped(s, *ty)) liveness.use(registered.binding, loans::Point(registered.key, loans::At::End));
    }
    if (!s.findings.reporting) return;
    std::map<std::uint32_t, std::uint32_t> end_of;  // the scope's bindings: when each is dropped
    for (std::size_t i = 0; i < scope.registered.size(); ++i) {
        if (scope.registered[i].binding != kDeferred) end_of.emplace(scope.registered[i].binding, ends[i]);
    }
    for (const Registration& holder : scope.registered) {
        if (holder.binding == kDeferred) continue;
        for (const Owner& held : s.bindings.held[holder.binding]) {
            if (held.kind != Owner::Kind::Binding || held.loan == 0 || held.id == holder.binding) continue;
            const auto dropped = end_of.find(held.id);
            if (dropped == end_of.end()) continue;
            if (!liveness.live_after(holder.binding, declared(s, holder.binding), dropped->second, s.loans.loops)) continue;
            const auto received = s.loans.received.find(std::pair(holder.binding, held));
            const Span span = received != s.loans.received.end() ? received->second : Span{};
            report(s, "E_BORROW_ESCAPE", span,
                   "`" + s.bindings.info[held.id].name + "` is dropped while a view of it is still used (borrowed at line " +
                       std::to_string(s.loans.made[held.loan].line) + ")");
            break;
        }
    }
}

}  // namespace quarn_hir::escape
