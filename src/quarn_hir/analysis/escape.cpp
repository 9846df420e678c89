// The escape check: what `check` accepts never outlives what it points at, and no owner is
// moved, dropped or replaced while a value that points at it can still be used.
//
// Native code has no guard at run time, so this pass is the guard. The rule, in full:
//
// * Owners. A value may point at owners: a binding (a `let`, a parameter, a `for` or match
//   binding, a closure's `move` capture, a temporary), known by its declaration and never by its
//   spelling; the parameters of a function (whatever its caller passed); the callers of a
//   closure (whatever a call of the closure passes as its parameters); "static" (globals); and a
//   frame itself (the environment of a closure made there lives in that frame). Frames nest: a
//   closure's body is a frame inside the frame that made it, and a name it captures by `borrow`
//   or `borrow mut` is the maker's binding itself.
// * Origins. A value's origins are the set of owners it may point at. `borrow p` points at the
//   owner of the place p (the binding at its root, or, past a dereference of a view, the view's
//   own origins). Reading a binding gives what was ever stored in it; a field, an element, a
//   dereference, a match or `for` binding carries its base's origins (a match binding of a
//   borrowing match also the scrutinee's owner); a struct, array, enum payload or call result
//   carries the union of its parts' (a call's result: of its arguments, its receiver and its
//   callee value, whatever the callee's declaration order or generics; a library call that
//   takes an owned argument by reference also that argument's owner); a closure carries what it
//   captures, a `move` capture what the captured value carries, and its frame when it captures
//   anything. A value whose type can hold no view and no closure has no origins, judged on the
//   types of the instance being checked: a generic body is checked once per instance its
//   callers made (once as written when it has none). Joins (`if`, `match`, loops, `break`) are
//   unions: a binding's origins only grow, and a body is walked again until they stop growing,
//   so a loop's later statements reach its earlier ones.
// * Stores. A value stored into a place must outlive the place's owners: a global takes only
//   static origins; a place reached through a function's parameter takes only parameters' or
//   static origins; a place reached through a closure's parameter also takes what the
//   closure's frame and the frames around it own; a binding takes only origins at least as old
//   as it (of its frame and declared in the same block or an enclosing one, of a frame around
//   its own, parameters, static, the frame). A closure's caller is younger than every binding
//   of the frames around the closure, and a closure outlives each of its calls: its parameters
//   are stored into no binding of those frames and into none of its `move` captures. A call
//   stores, as far as the check knows, every value it passes (its arguments, its receiver and
//   what the callee closure captured) into every place it can write: a mutable view among its
//   arguments, a mutable view reachable inside one (a field of a struct, through a view of a
//   struct, any number of levels down), and a receiver a method may change.
// * Returns. A returned value takes only parameters' and static origins, and from a closure's
//   body also what the frames around it own (its call's result carries the closure's origins).
// * Loans, one rule for every access. Every view makes a loan on the place it points at,
//   whatever route made it: a `borrow` (of a binding, a global, or a part: a field, an element,
//   a place behind a view binding), a closure's or deferred block's capture, a borrowing match
//   (its bindings), a `for` over a view, a library call given an owned value by reference; a
//   call's result, a generic, a struct field, an enum payload, a `for` item or a slice carries
//   the loans of what made it, as origins are carried. A loan is live at a point while a binding
//   that holds it may still be used after that point: a later use, a use earlier in a loop the
//   point is inside (the next round reaches it), and the uses at a scope's end (a drop function
//   that may read what its value holds, a deferred block that names it, both running last
//   registered first); a view passed to a call still in progress is in use. Every access to a
//   place is checked against the live loans on every overlapping place (the place itself, a
//   part of it, a whole holding it; two elements of one array overlap unless both indices are
//   constants that differ). A shared loan conflicts with a write (an assignment, a store into
//   the place, a part of it or a whole holding it, a store to a global) which is
//   E_ASSIGN_WHILE_BORROWED, with a move (a moving use, `drop`, a `move` capture of a closure or
//   deferred block) which is E_MOVE_WHILE_BORROWED, with a `borrow mut` and a call of a closure
//   that captured the owner by `borrow mut` which are E_BORROW_CONFLICT, and with the owner's
//   drop at its scope's end, which is E_BORROW_ESCAPE reported where the holder received the
//   view. A mutable loan also conflicts with a shared `borrow` (E_BORROW_CONFLICT); a closure's
//   `borrow mut` capture is used when the closure is called, so it forbids no shared borrow in
//   between. Each finding names the owner and ends with "(borrowed at line N)", the line of the
//   view. Raw pointers stay outside: no loan is taken or checked through one. A closure's
//   capture is a loan like any other, live while the closure may still be called or used;
//   besides, a closure that captured a binding by view is never stored into that binding or a
//   part of it (E_ASSIGN_WHILE_BORROWED): its environment shares the binding's cell, and the
//   binding would keep alive the closure that keeps it alive.
// * A closure that captures anything keeps its frame among its origins, so it never leaves
//   that frame by any route: E_CLOSURE_ESCAPE. Every other escape finding is E_BORROW_ESCAPE.
//
// Recursion follows the nesting of statements and expressions, which the parser bounds.
#include "quarn_hir/analysis/escape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/loans.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Expr;
using quarn_ast::Span;
using quarn_ast::Stmt;

// Through is no owner: it names the place behind a view binding, so that a loan taken through
// the view (`borrow mut p.x` of a view `p`) is checked against accesses through it (`*p = ...`);
// the view's own origins say how long that place lives.
struct Owner {
    enum class Kind : std::uint8_t { Static, Param, Caller, Frame, Binding, Through };
    Kind kind = Kind::Static;
    // the frame (Param, Caller, Frame), the binding (Binding, Through), or for Static the global
    // viewed (its index + 1; 0 for what a global's value points at)
    std::uint32_t id = 0;
    std::uint32_t loan = 0;  // the loan a view of a binding or global makes (0: none)
    friend auto operator<=>(const Owner&, const Owner&) = default;
    bool same_owner(const Owner& other) const { return kind == other.kind && id == other.id; }
};
using OwnerSet = std::set<Owner>;

// A binding's depth: its block's nesting in its frame (parameters 0). A temporary dies at the
// end of its statement, before any binding.
constexpr std::uint32_t kTemporaryDepth = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoFrame = std::numeric_limits<std::uint32_t>::max();

struct BindingInfo {
    std::string name;
    std::uint32_t frame = 0;
    std::uint32_t depth = 0;
    bool captured = false;  // a closure's `move` capture: it lives as long as the closure
    bool copy = false;      // a moving use of it copies
    const void* key = nullptr;    // its declaration
    std::optional<TypeId> ty;     // its type, as a mention of it shows
};

// What a finding says about the value stored or returned.
enum class Carried : std::uint8_t { View, Closure };

// What a type is asked whether it can hold: a view or a closure, a closure, or a mutable view
// through which a callee may store a view or a closure.
enum class Holds : std::uint8_t { Anything, Closure, MutableView };

// The facts of one expression that the check reads.
struct Fact {
    TypeId ty;
    OwnershipAction ownership = OwnershipAction::Copy;
};

class EscapeChecker {
public:
    explicit EscapeChecker(const Analyzer& analyzer) : a_(analyzer) {
        for (const HirExpression& fact : analyzer.expressions) {
            if (fact.callee_depth != 0) continue;
            facts_.emplace(std::tuple(fact.span.line, fact.span.col, fact.expr_kind), Fact{fact.ty, fact.ownership});
        }
        for (const FunctionDef& def : analyzer.functions) definitions_.insert_or_assign(std::pair(def.name, def.span), &def);
        for (const SpecializationKey& key : analyzer.specializations) instances_[key.generic.value].push_back(&key);
    }

    void run(const std::vector<Stmt>& statements) {
        std::vector<const Stmt*> top_level;
        for (const Stmt& statement : statements) {
            if (const auto* fn = std::get_if<quarn_ast::FnDefStmt>(&statement.node)) {
                if (!fn->body.empty()) function_instances(*fn);
                continue;
            }
            switch (statement.kind()) {
                case quarn_ast::StmtKind::Import:
                case quarn_ast::StmtKind::StructDef:
                case quarn_ast::StmtKind::EnumDef:
                case quarn_ast::StmtKind::Const:
                case quarn_ast::StmtKind::Static:
                    break;
                default:
                    top_level.push_back(&statement);
            }
        }
        if (!top_level.empty()) {
            to_fixpoint([&] {
                enter_frame(&statements);
                push_scope();
                for (const Stmt* statement : top_level) this->statement(*statement);
                leave_frame();
            });
        }
    }

    std::vector<Diagnostic> take() { return std::move(found_); }

private:
    // ---- Walking to a fixpoint ---------------------------------------------------------------

    // Walks one body (a function instance's, or the top level's) until no binding's origins
    // grow, then once more to report. What a walk learns belongs to that body alone.
    template <class Walk>
    void to_fixpoint(Walk walk) {
        forget_body();
        reporting_ = false;
        do {
            changed_ = false;
            held_.assign(held_.size(), {});
            walk();
        } while (changed_);
        liveness_.resolve();
        reporting_ = true;
        held_.assign(held_.size(), {});
        walk();
        reporting_ = false;
    }

    void forget_body() {
        frame_ids_.clear();
        frame_parents_.clear();
        binding_ids_.clear();
        bindings_.clear();
        contents_.clear();
        held_.clear();
        loan_ids_.clear();
        loans_.assign(1, loans::Loan{});  // loan 0: none
        received_.clear();
        liveness_.clear();
    }

    // A loop's body, walked until what its bindings hold on the way stops growing. Its points
    // are numbered from its first round on; what follows it comes after them.
    template <class Walk>
    void loop(const void* node, Walk walk) {
        liveness_.tick(node, loans::At::LoopBegin);
        loops_.push_back(node);
        std::uint64_t before = 0;
        do {
            before = held_growth_;
            walk();
        } while (held_growth_ != before);
        loops_.pop_back();
        liveness_.tick(node, loans::At::LoopEnd);
    }

    // A generic function is checked once per instance its callers made, each with its own
    // bindings, so that what a value of a type parameter can hold is what the instance's type
    // argument can hold; one no caller instantiated is checked as written.
    void function_instances(const quarn_ast::FnDefStmt& fn) {
        std::vector<const SpecializationKey*> instances;
        const auto found = definitions_.find(std::pair(fn.name, fn.span));
        const FunctionDef* def = found == definitions_.end() ? nullptr : found->second;
        if (def != nullptr && def->generic) {
            if (const auto made = instances_.find(def->generic->value); made != instances_.end()) {
                for (const SpecializationKey* key : made->second) {
                    if (key->args.size() == def->generic_params.size()) instances.push_back(key);
                }
            }
        }
        if (instances.empty()) {
            to_fixpoint([&] { function(fn); });
            return;
        }
        for (const SpecializationKey* key : instances) {
            ++instance_;
            substitution_.clear();
            for (std::uint32_t i = 0; i < key->args.size(); ++i) substitution_.emplace(std::pair(key->generic.value, i), key->args[i]);
            forget_type_answers();
            to_fixpoint([&] { function(fn); });
        }
        substitution_.clear();
        forget_type_answers();
    }

    void forget_type_answers() {
        for (auto& memo : holds_) memo.clear();
    }

    // ---- Frames, scopes and bindings ---------------------------------------------------------

    // What a scope ends, last first: its bindings (kDeferred: a deferred block) by declaration.
    static constexpr std::uint32_t kDeferred = std::numeric_limits<std::uint32_t>::max();
    struct Registration {
        const void* key;
        std::uint32_t binding;
    };
    struct Scope {
        std::map<std::string, std::uint32_t, std::less<>> names;
        std::vector<std::uint32_t> live;  // the bindings declared here, shadowed ones included
        std::vector<Registration> registered;
    };
    struct Frame {
        std::uint32_t id = 0;
        std::vector<Scope> scopes;
    };

    void enter_frame(const void* key) {
        const std::uint32_t id = id_of(frame_ids_, key);
        const std::uint32_t parent = frames_.empty() ? kNoFrame : frame().id;
        frame_parents_.insert_or_assign(id, parent);
        frames_.push_back(Frame{id, {}});
    }
    void leave_frame() {
        while (!frame().scopes.empty()) pop_scope();
        frames_.pop_back();
    }
    Frame& frame() { return frames_.back(); }
    const Frame& frame() const { return frames_.back(); }
    void push_scope() { frame().scopes.emplace_back(); }
    void pop_scope() {
        end_scope(frame().scopes.back());
        frame().scopes.pop_back();
    }

    // Whether frame `outer` is frame `inner` or one around it.
    bool encloses(std::uint32_t outer, std::uint32_t inner) const {
        while (inner != kNoFrame) {
            if (inner == outer) return true;
            const auto parent = frame_parents_.find(inner);
            inner = parent == frame_parents_.end() ? kNoFrame : parent->second;
        }
        return false;
    }

    std::uint32_t id_of(std::map<std::pair<const void*, std::uint32_t>, std::uint32_t>& ids, const void* key) const {
        const auto [it, inserted] = ids.emplace(std::pair(key, instance_), static_cast<std::uint32_t>(ids.size()));
        return it->second;
    }

    // The binding declared at `key` (stable across walks), bound to `name` in the innermost scope.
    std::uint32_t declare(const void* key, const std::string& name, std::optional<TypeId> ty, bool captured = false) {
        const std::uint32_t id =
            binding_for(key, name, static_cast<std::uint32_t>(frame().scopes.size() - 1), captured);
        bindings_[id].copy = ty && a_.is_copy(*ty);
        if (ty) bindings_[id].ty = ty;
        frame().scopes.back().names.insert_or_assign(name, id);
        frame().scopes.back().live.push_back(id);
        frame().scopes.back().registered.push_back(Registration{key, id});
        liveness_.tick(key, loans::At::Declared);
        return id;
    }

    std::uint32_t binding_for(const void* key, const std::string& name, std::uint32_t depth, bool captured = false) {
        const std::uint32_t id = id_of(binding_ids_, key);
        if (id == bindings_.size()) {
            bindings_.push_back(BindingInfo{name, frame().id, depth, captured, false, key, std::nullopt});
            contents_.emplace_back();
            held_.emplace_back();
        }
        return id;
    }

    std::optional<std::uint32_t> lookup(std::string_view name) const {
        const auto& scopes = frames_.back().scopes;
        for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
            if (const auto found = scope->names.find(name); found != scope->names.end()) return found->second;
        }
        return std::nullopt;
    }

    // A name that is used here: the binding it names, which is then used at this point (inside
    // a deferred block: when the block runs).
    std::optional<std::uint32_t> mention(std::string_view name, const void* node, const Expr* typed_as = nullptr) {
        const auto binding = lookup(name);
        if (!binding) return binding;
        point(node);
        liveness_.use(*binding, here(node));
        if (typed_as != nullptr && !bindings_[*binding].ty) bindings_[*binding].ty = type_of(*typed_as);
        return binding;
    }

    // Stores origins into a binding: into what it may ever hold, and into what it holds on the
    // paths walked so far.
    void add(std::uint32_t binding, const OwnerSet& origins) {
        for (const Owner& owner : origins) {
            if (contents_[binding].insert(owner).second) changed_ = true;
            if (held_[binding].insert(owner).second) ++held_growth_;
            if (owner.loan != 0) received_.emplace(std::pair(binding, owner), statement_span_);
        }
    }

    Owner parameters() const { return Owner{Owner::Kind::Param, frame().id}; }

    // ---- Loans -------------------------------------------------------------------------------

    // The point `node` stands for: itself, or inside a deferred block the end at which it runs.
    loans::Point here(const void* node) const {
        if (deferred_ != nullptr) return loans::Point(deferred_, loans::At::End);
        return loans::Point(node, loans::At::Access);
    }
    // Its number, given the first time the walk meets it (a deferred block's end is numbered
    // when its scope ends, before the walk that reports).
    std::uint32_t point(const void* node) {
        if (deferred_ != nullptr) return liveness_.number(here(node));
        return liveness_.tick(node, loans::At::Access);
    }
    std::uint32_t declared(std::uint32_t binding) const {
        return liveness_.number(loans::Point(bindings_[binding].key, loans::At::Declared));
    }

    // The loan a view made at `node` takes on the owners of the place `expr`: each binding or
    // global among them is lent; the owners a dereferenced view carries keep the loans they have.
    // Past a dereference of a view binding the loan is also on the place behind that binding.
    OwnerSet lend(const OwnerSet& owners, const void* node, const Expr* expr, bool is_mutable, Span span,
                  bool by_closure = false) {
        const auto direct = expr != nullptr ? direct_place(*expr) : std::nullopt;
        const bool through = direct && direct->first.kind == Owner::Kind::Through;
        const auto loan = [&] {
            const auto [it, made] = loan_ids_.emplace(node, static_cast<std::uint32_t>(loans_.size()));
            if (made) loans_.push_back(loans::Loan{direct ? direct->second : loans::Path{}, is_mutable, by_closure, span.line});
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

    // The owner of a place and the path to it from its root: a binding or a global, or past a
    // dereference of a view binding the place behind it (Through, the path starting with the
    // dereference). None through a raw pointer or from a value that is no place.
    std::optional<std::pair<Owner, loans::Path>> direct_place(const Expr& expr) const {
        const loans::Step deref{"*", std::nullopt};
        loans::Path path;
        const Expr* at = &expr;
        while (true) {
            if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&at->node)) {
                if (type_is<CanonicalType::Pointer>(*member->object)) return std::nullopt;
                path.push_back(loans::Step{member->property, std::nullopt});
                if (type_is<CanonicalType::Borrow>(*member->object)) path.push_back(deref);
                at = member->object.get();
            } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&at->node)) {
                if (type_is<CanonicalType::Pointer>(*element->target)) return std::nullopt;
                std::optional<std::int64_t> index;
                if (const auto* literal = std::get_if<quarn_ast::IntLitExpr>(&element->index->node)) index = literal->value;
                path.push_back(loans::Step{"", index});
                if (is_view(*element->target)) path.push_back(deref);
                at = element->target.get();
            } else if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&at->node);
                       unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
                if (type_is<CanonicalType::Pointer>(*unary->expr)) return std::nullopt;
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
        if (const auto binding = lookup(ident->name)) {
            return std::pair(Owner{through ? Owner::Kind::Through : Owner::Kind::Binding, *binding, 0}, std::move(path));
        }
        if (const auto global = global_id(ident->name); global && !through) {
            return std::pair(Owner{Owner::Kind::Static, *global, 0}, std::move(path));
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> global_id(std::string_view name) const {
        const GlobalDef* global = a_.first_global_named(name);
        if (global == nullptr) return std::nullopt;
        return static_cast<std::uint32_t>(global - a_.globals.data()) + 1;
    }

    enum class Access : std::uint8_t { Borrow, BorrowMut, Write, Move, CallMut, Read };

    // An access at `node` to the place `path` of `owner` (a binding or a global). It is refused
    // when a loan on an overlapping place forbids it and a value carrying that loan may still be
    // used afterwards: a shared loan forbids every access but a shared borrow and a read, a
    // mutable one every access (a closure's mutable capture is used when the closure is called,
    // so it forbids no shared borrow or read of its own), and a view passed to a call still in
    // progress is used.
    void access(const Owner& owner, const loans::Path& path, Access kind, const void* node, Span span,
                std::uint32_t except = 0) {
        const std::uint32_t at = point(node);
        if (!reporting_) return;
        const auto conflict = [&](const OwnerSet& held) -> const loans::Loan* {
            for (auto it = held.lower_bound(Owner{owner.kind, owner.id, 0}); it != held.end() && it->same_owner(owner); ++it) {
                if (it->loan == 0 || it->loan == except) continue;
                const loans::Loan& loan = loans_[it->loan];
                if (!loans::overlap(loan.path, path)) continue;
                if ((kind == Access::Borrow || kind == Access::Read) && (!loan.is_mutable || loan.by_closure)) continue;
                return &loan;
            }
            return nullptr;
        };
        const loans::Loan* found = nullptr;
        for (const OwnerSet& passed : pending_) {
            if ((found = conflict(passed)) != nullptr) break;
        }
        for (const Scope& scope : frame().scopes) {
            for (const std::uint32_t holder : scope.live) {
                if (found != nullptr) break;
                if (owner.kind == Owner::Kind::Binding && holder == owner.id) continue;
                const loans::Loan* loan = conflict(held_[holder]);
                if (loan != nullptr && liveness_.live_after(holder, declared(holder), at, loops_)) found = loan;
            }
        }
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
        report(code, span,
               std::string(before) + "`" + owner_name(owner) + "`" + after + " (borrowed at line " +
                   std::to_string(found->line) + ")");
    }

    std::string owner_name(const Owner& owner) const {
        if (owner.kind == Owner::Kind::Binding || owner.kind == Owner::Kind::Through) return bindings_[owner.id].name;
        if (owner.kind == Owner::Kind::Static && owner.id != 0) return a_.globals[owner.id - 1].name;
        return "a place";
    }

    // Whether a holder of this type reads what it holds when it is dropped (its drop function,
    // or one of its parts', may read the views it holds).
    bool reads_when_dropped(TypeId ty) {
        if (!holds(ty)) return false;
        const auto [it, made] = needs_drop_.emplace(ty, false);
        if (made) it->second = a_.value_needs_drop(ty);
        return it->second;
    }

    // A scope ends: what it registered ends, last first (a binding's drop, a deferred block's
    // run), each at a point of its own. A binding of the scope is not dropped while a value of
    // the scope that carries a loan on it may still be used: by a drop function or a deferred
    // block that runs later, or a closure they call. (Values of enclosing scopes are the store
    // rule's: they take no view of a younger binding.)
    void end_scope(const Scope& scope) {
        std::vector<std::uint32_t> ends(scope.registered.size());
        for (std::size_t i = scope.registered.size(); i-- > 0;) {
            const Registration& registered = scope.registered[i];
            ends[i] = liveness_.tick(registered.key, loans::At::End);
            if (registered.binding == kDeferred) continue;
            const auto& ty = bindings_[registered.binding].ty;
            if (ty && reads_when_dropped(*ty)) {
                liveness_.use(registered.binding, loans::Point(registered.key, loans::At::End));
            }
        }
        if (!reporting_) return;
        std::map<std::uint32_t, std::uint32_t> end_of;  // the scope's bindings: when each is dropped
        for (std::size_t i = 0; i < scope.registered.size(); ++i) {
            if (scope.registered[i].binding != kDeferred) end_of.emplace(scope.registered[i].binding, ends[i]);
        }
        for (const Registration& holder : scope.registered) {
            if (holder.binding == kDeferred) continue;
            for (const Owner& held : held_[holder.binding]) {
                if (held.kind != Owner::Kind::Binding || held.loan == 0 || held.id == holder.binding) continue;
                const auto dropped = end_of.find(held.id);
                if (dropped == end_of.end()) continue;
                if (!liveness_.live_after(holder.binding, declared(holder.binding), dropped->second, loops_)) continue;
                const auto received = received_.find(std::pair(holder.binding, held));
                const Span span = received != received_.end() ? received->second : Span{};
                report("E_BORROW_ESCAPE", span,
                       "`" + bindings_[held.id].name + "` is dropped while a view of it is still used (borrowed at line " +
                           std::to_string(loans_[held.loan].line) + ")");
                break;
            }
        }
    }

    // ---- Types -------------------------------------------------------------------------------

    const Fact* fact_of(const Expr& expr) const {
        const Span span = expr.span();
        const auto found = facts_.find(std::tuple(span.line, span.col, static_cast<std::uint8_t>(expr.node.index())));
        return found == facts_.end() ? nullptr : &found->second;
    }

    std::optional<TypeId> type_of(const Expr& expr) const {
        const Fact* fact = fact_of(expr);
        return fact != nullptr ? std::optional(fact->ty) : std::nullopt;
    }

    template <class T>
    bool type_is(const Expr& expr) const {
        const auto ty = type_of(expr);
        return ty && a_.interner.at(*ty).is<T>();
    }

    bool is_view(const Expr& expr) const {
        return type_is<CanonicalType::Borrow>(expr) || type_is<CanonicalType::Slice>(expr) ||
               type_is<CanonicalType::StringView>(expr);
    }

    // Whether a value of the type can hold what `what` asks for. A type parameter can, unless
    // the instance being checked gives it a type argument that cannot.
    bool holds(TypeId id, Holds what = Holds::Anything) {
        auto& memo = holds_[static_cast<std::size_t>(what)];
        if (const auto found = memo.find(id); found != memo.end()) return found->second;
        memo.emplace(id, false);  // a type that reaches itself adds nothing through that path
        const CanonicalType& type = a_.interner.at(id);
        bool answer = false;
        if (const auto* param = type.get_if<CanonicalType::GenericParam>()) {
            const auto argument = substitution_.find(std::pair(param->owner.value, param->index));
            answer = argument == substitution_.end() || a_.interner.at(argument->second).is<CanonicalType::GenericParam>() ||
                     holds(argument->second, what);
        } else if (type.is<CanonicalType::ClosureShape>()) {
            answer = what != Holds::MutableView;
        } else if (const auto* borrow = type.get_if<CanonicalType::Borrow>()) {
            if (what == Holds::MutableView) {
                answer = borrow->is_mutable ? holds(borrow->pointee) : holds(borrow->pointee, what);
            } else {
                answer = what == Holds::Anything;
            }
        } else if (const auto* slice = type.get_if<CanonicalType::Slice>()) {
            if (what == Holds::MutableView) {
                answer = slice->is_mutable ? holds(slice->element) : holds(slice->element, what);
            } else {
                answer = what == Holds::Anything;
            }
        } else if (type.is<CanonicalType::StringView>()) {
            answer = what == Holds::Anything;
        } else if (const auto* array = type.get_if<CanonicalType::Array>()) {
            answer = holds(array->element, what);
        } else if (const auto* list = type.get_if<CanonicalType::LegacyList>()) {
            answer = holds(list->element, what);
        } else if (const auto* named = type.get_if<CanonicalType::Struct>()) {
            answer = nominal_holds(named->symbol, named->args, what);
        } else if (const auto* named = type.get_if<CanonicalType::Enum>()) {
            answer = nominal_holds(named->symbol, named->args, what);
        }
        memo[id] = answer;
        return answer;
    }

    bool nominal_holds(SymbolId symbol, const std::vector<TypeId>& args, Holds what) {
        for (const TypeId arg : args) {
            if (holds(arg, what)) return true;
        }
        std::set<std::pair<std::string, Holds>> visiting;
        param_behind_mutable_view_ = false;
        if (definition_holds(a_.find_type_def(symbol), visiting, what)) return true;
        if (!param_behind_mutable_view_) return false;
        // A mutable view of a type parameter receives whatever the argument can hold.
        for (const TypeId arg : args) {
            if (holds(arg)) return true;
        }
        return false;
    }

    // Whether a definition's written field or payload types hold what `what` asks for of their
    // own (its type parameters are answered by the arguments).
    bool definition_holds(const TypeDef* def, std::set<std::pair<std::string, Holds>>& visiting, Holds what) {
        if (def == nullptr || !visiting.emplace(def->name, what).second) return false;
        const auto written = [&](const quarn_ast::TypeAnnotation& annotation) {
            return annotation_holds(annotation, *def, visiting, what);
        };
        if (const auto* fields = def->kind.as_struct()) {
            for (const FieldDef& field : fields->fields) {
                if (written(field.annotation)) return true;
            }
        } else if (const auto* variants = def->kind.as_enum()) {
            for (const VariantDef& variant : variants->variants) {
                for (const auto& payload : variant.payload) {
                    if (written(payload)) return true;
                }
            }
        }
        return false;
    }

    bool annotation_holds(const quarn_ast::TypeAnnotation& annotation, const TypeDef& owner,
                          std::set<std::pair<std::string, Holds>>& visiting, Holds what) {
        return std::visit(
            [&](const auto& node) -> bool {
                using T = std::decay_t<decltype(node)>;
                const bool mutable_view = what == Holds::MutableView;
                if constexpr (std::is_same_v<T, quarn_ast::ClosureType>) {
                    return !mutable_view;
                } else if constexpr (std::is_same_v<T, quarn_ast::BorrowType>) {
                    if (!mutable_view) return what == Holds::Anything;
                    if (!node.is_mutable) return annotation_holds(*node.pointee, owner, visiting, what);
                    return behind_mutable_view(*node.pointee, owner, visiting);
                } else if constexpr (std::is_same_v<T, quarn_ast::SliceType>) {
                    if (!mutable_view) return what == Holds::Anything;
                    return annotation_holds(*node.element, owner, visiting, what);
                } else if constexpr (std::is_same_v<T, quarn_ast::MutSliceType>) {
                    if (!mutable_view) return what == Holds::Anything;
                    return behind_mutable_view(*node.element, owner, visiting);
                } else if constexpr (std::is_same_v<T, quarn_ast::StringViewType>) {
                    return what == Holds::Anything;
                } else if constexpr (std::is_same_v<T, quarn_ast::ArrayType> || std::is_same_v<T, quarn_ast::ListType>) {
                    return annotation_holds(*node.element, owner, visiting, what);
                } else if constexpr (std::is_same_v<T, quarn_ast::NamedType>) {
                    for (const std::string& param : owner.generic_params) {
                        if (param != node.name) continue;
                        // answered by the argument (behind a mutable view, by what it can hold)
                        if (behind_mutable_) param_behind_mutable_view_ = true;
                        return false;
                    }
                    return definition_holds(definition_named(node.name), visiting, what);
                } else if constexpr (std::is_same_v<T, quarn_ast::GenericType>) {
                    for (const auto& arg : node.args) {
                        if (annotation_holds(arg, owner, visiting, what)) return true;
                    }
                    return definition_holds(definition_named(node.base), visiting, what);
                } else {
                    return false;
                }
            },
            annotation.node);
    }

    // The target of a mutable view in a definition: whatever it can hold may be stored there.
    bool behind_mutable_view(const quarn_ast::TypeAnnotation& target, const TypeDef& owner,
                             std::set<std::pair<std::string, Holds>>& visiting) {
        const bool outer = behind_mutable_;
        behind_mutable_ = true;
        const bool answer = annotation_holds(target, owner, visiting, Holds::Anything);
        behind_mutable_ = outer;
        return answer;
    }

    const TypeDef* definition_named(std::string_view name) const {
        for (const TypeDef& def : a_.type_defs) {
            if (def.name == name) return &def;
        }
        return nullptr;
    }

    // A value whose type can hold nothing has no origins; one that can hold no closure keeps no
    // closure's frame.
    OwnerSet typed(const Expr& expr, OwnerSet origins) {
        if (origins.empty()) return origins;
        const auto ty = type_of(expr);
        if (!ty) return origins;
        if (!holds(*ty)) return {};
        if (!holds(*ty, Holds::Closure)) std::erase_if(origins, [](const Owner& o) { return o.kind == Owner::Kind::Frame; });
        return origins;
    }

    // A place a call may write: the argument that lets it, the owners of the places, and whether
    // they can hold a closure.
    struct Target {
        const Expr* expr;
        OwnerSet owners;
        OwnerSet place;  // the place the argument names itself, which is not stored into itself
        bool closures;
    };

    // ---- Origins of expressions --------------------------------------------------------------

    static void join(OwnerSet& into, const OwnerSet& more) { into.insert(more.begin(), more.end()); }

    OwnerSet value(const Expr& expr) {
        read(expr);
        OwnerSet origins = std::visit([&](const auto& node) { return value_of(node, expr); }, expr.node);
        return typed(expr, std::move(origins));
    }

    // A read of a place (a binding, a global, a field, an element, what a view points at) is an
    // access of the whole place read: its parts are not read again on their own.
    void read(const Expr& expr) {
        const Expr* part = nullptr;
        if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&expr.node)) {
            part = member->object.get();
        } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&expr.node)) {
            part = element->target.get();
        } else if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expr.node);
                   unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
            part = unary->expr.get();
        } else if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&expr.node)) {
            part = apply->target.get();
        } else if (!std::holds_alternative<quarn_ast::IdentExpr>(expr.node)) {
            return;
        }
        const bool covered = &expr == read_covered_;
        read_covered_ = part;
        if (covered) return;
        if (const Fact* fact = fact_of(expr); fact != nullptr && fact->ownership == OwnershipAction::Move) return;
        if (const auto direct = direct_place(expr)) access(direct->first, direct->second, Access::Read, &expr, expr.span());
    }

    OwnerSet value_of(const quarn_ast::IdentExpr& node, const Expr& whole) {
        if (const auto binding = mention(node.name, &whole, &whole)) {
            const Fact* fact = fact_of(whole);
            if (fact != nullptr && fact->ownership == OwnershipAction::Move) {
                access(Owner{Owner::Kind::Binding, *binding, 0}, {}, Access::Move, &whole, whole.span());
            }
            return contents_[*binding];
        }
        if (a_.first_global_named(node.name) != nullptr) return {Owner{}};
        return {};
    }
    OwnerSet value_of(const quarn_ast::BorrowExpr& node, const Expr& whole) {
        OwnerSet origins = place(*node.expr, true);
        if (const auto direct = direct_place(*node.expr)) {
            access(direct->first, direct->second, node.is_mutable ? Access::BorrowMut : Access::Borrow, &whole, whole.span());
        }
        origins = lend(origins, &whole, node.expr.get(), node.is_mutable, whole.span());
        read_covered_ = node.expr.get();  // a borrow is no read
        join(origins, value(*node.expr));
        return origins;
    }
    OwnerSet value_of(const quarn_ast::MemberExpr& node, const Expr&) { return value(*node.object); }
    OwnerSet value_of(const quarn_ast::IndexExpr& node, const Expr&) {
        value(*node.index);
        return value(*node.target);
    }
    OwnerSet value_of(const quarn_ast::UnaryExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::BinaryExpr& node, const Expr&) {
        OwnerSet origins = value(*node.left);
        join(origins, value(*node.right));
        return origins;
    }
    OwnerSet value_of(const quarn_ast::GenericApplyExpr& node, const Expr&) { return value(*node.target); }
    OwnerSet value_of(const quarn_ast::TryExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::CastExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::BitcastExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::DropExpr& node, const Expr&) {
        value(*node.expr);
        return {};
    }
    OwnerSet value_of(const quarn_ast::ListExpr& node, const Expr&) {
        std::vector<const Expr*> parts;
        for (const Expr& element : node.elements) parts.push_back(&element);
        return aggregate(parts);
    }
    // A struct, list or variant carries its parts' origins; a view among its parts is in use
    // while the later parts are made.
    OwnerSet aggregate(const std::vector<const Expr*>& parts) {
        const std::size_t mark = pending_.size();
        OwnerSet origins;
        for (const Expr* part : parts) {
            OwnerSet made = value(*part);
            join(origins, made);
            pending_.push_back(std::move(made));
        }
        pending_.resize(mark);
        return origins;
    }
    OwnerSet value_of(const quarn_ast::CallExpr& node, const Expr& whole) {
        std::vector<const Expr*> args;
        for (const Expr& arg : node.args) args.push_back(&arg);
        OwnerSet callee;  // a closure called by its binding's name
        if (const auto binding = mention(node.name, &whole)) callee = contents_[*binding];
        OwnerSet result = call(whole, args, nullptr, callee, a_.first_function_named(node.name) != nullptr);
        // A closure that captured an owner by `borrow mut` may change it whenever it is called.
        for (const Owner& captured : callee) {
            if (captured.loan == 0 || !loans_[captured.loan].by_closure || !loans_[captured.loan].is_mutable) continue;
            access(Owner{captured.kind, captured.id, 0}, loans_[captured.loan].path, Access::CallMut, &whole, whole.span(),
                   captured.loan);
        }
        return result;
    }
    OwnerSet value_of(const quarn_ast::MemberCallExpr& node, const Expr& whole) {
        std::vector<const Expr*> args;
        for (const Expr& arg : node.args) args.push_back(&arg);
        // A variant holds its payloads, as a struct holds its fields.
        if (const TypeDef* named = a_.aggregate_named(*node.object); named != nullptr && named->kind.as_enum()) {
            return aggregate(args);
        }
        // `module.f(...)`: the object is a name, no value.
        const auto* ident = std::get_if<quarn_ast::IdentExpr>(&node.object->node);
        const bool named_object = (ident != nullptr && !lookup(ident->name) && a_.first_global_named(ident->name) == nullptr) ||
                                  std::holds_alternative<quarn_ast::GenericApplyExpr>(node.object->node);
        return call(whole, args, named_object ? nullptr : node.object.get(), {}, false);
    }
    OwnerSet value_of(const quarn_ast::InvokeExpr& node, const Expr& whole) {
        std::vector<const Expr*> args;
        for (const Expr& arg : node.args) args.push_back(&arg);
        for (const auto& named : node.named_args) args.push_back(&named.value);
        // A struct holds its fields; any other callee may be a closure value.
        if (const TypeDef* named = a_.aggregate_named(*node.callee); named != nullptr && named->kind.as_struct()) {
            return aggregate(args);
        }
        return call(whole, args, nullptr, value(*node.callee), true);
    }
    OwnerSet value_of(const quarn_ast::ClosureExpr& node, const Expr&) { return closure(node); }
    template <class T>
    OwnerSet value_of(const T&, const Expr&) {
        return {};  // literals and interpolated text
    }

    // The owners of the place `expr` names: its root binding, or past a dereference the origins
    // of the view or pointer dereferenced. A value that is no place is a temporary when it is
    // borrowed, and owned by nothing otherwise.
    OwnerSet place(const Expr& expr, bool borrowed) {
        if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&expr.node)) {
            if (const auto binding = mention(ident->name, &expr, &expr)) return {Owner{Owner::Kind::Binding, *binding}};
            if (const auto global = global_id(ident->name)) return {Owner{Owner::Kind::Static, *global}};
            return {};
        }
        if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&expr.node)) {
            if (type_is<CanonicalType::Borrow>(*member->object) || type_is<CanonicalType::Pointer>(*member->object)) {
                return value(*member->object);
            }
            return place(*member->object, borrowed);
        }
        if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&expr.node)) {
            value(*element->index);
            if (is_view(*element->target) || type_is<CanonicalType::Pointer>(*element->target)) {
                return value(*element->target);
            }
            return place(*element->target, borrowed);
        }
        if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expr.node);
            unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
            return value(*unary->expr);
        }
        if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&expr.node)) return place(*apply->target, borrowed);
        value(expr);
        if (!borrowed) return {};
        return {Owner{Owner::Kind::Binding, binding_for(&expr, "a temporary", kTemporaryDepth)}};
    }

    // A call's result carries the origins of its arguments, its receiver, its callee value and
    // (for a library call, which may view an owned argument it takes by reference) the owners of
    // its owned arguments. Everything it passes may be stored into every place it can write.
    OwnerSet call(const Expr& whole, const std::vector<const Expr*>& args, const Expr* receiver, const OwnerSet& callee,
                  bool user_function) {
        OwnerSet passed = callee;
        std::vector<Target> targets;
        const auto owned = [&](const Expr& e) {
            const auto ty = type_of(e);
            return ty && !holds(*ty);
        };
        const std::size_t mark = pending_.size();
        for (const Expr* arg : args) {
            OwnerSet origins = value(*arg);
            if (!user_function && owned(*arg)) join(origins, lend(place(*arg, false), arg, arg, false, arg->span()));
            join(passed, origins);
            if (auto written = writable(*arg)) targets.push_back(std::move(*written));
            pending_.push_back(std::move(origins));
        }
        pending_.resize(mark);
        if (receiver != nullptr) {
            join(passed, value(*receiver));
            if (owned(*receiver)) join(passed, lend(place(*receiver, false), receiver, receiver, false, receiver->span()));
            if (auto written = writable(*receiver)) {
                targets.push_back(std::move(*written));
            } else if (const auto ty = type_of(*receiver); ty && holds(*ty) && !is_view(*receiver)) {
                // a method may store into its receiver
                const OwnerSet named = place(*receiver, false);
                targets.push_back(Target{receiver, named, named, holds(*ty, Holds::Closure)});
            }
        }
        for (const Target& target : targets) {
            OwnerSet stored;
            for (Owner owner : passed) {
                // a place is not stored into itself
                if (std::ranges::any_of(target.place, [&](const Owner& p) { return p.same_owner(owner); })) continue;
                // a view of a place the call may write is no loan held by the places it writes
                if (std::ranges::any_of(target.owners, [&](const Owner& p) { return p.same_owner(owner); })) owner.loan = 0;
                stored.insert(owner);
            }
            if (!target.closures) std::erase_if(stored, [](const Owner& o) { return o.kind == Owner::Kind::Frame; });
            store(target.owners, stored, place_name(*target.expr) + " through the call", whole.span(), Carried::View);
        }
        return typed(whole, std::move(passed));
    }

    // The places a callee may write through an argument: the place a mutable view of it names,
    // and the places of every mutable view the argument holds, any number of levels down.
    std::optional<Target> writable(const Expr& arg) {
        const auto* borrow = std::get_if<quarn_ast::BorrowExpr>(&arg.node);
        if (borrow != nullptr && borrow->is_mutable) {
            std::optional<TypeId> pointee = type_of(*borrow->expr);
            if (const auto ty = type_of(arg)) {
                if (const auto* view = a_.interner.at(*ty).get_if<CanonicalType::Borrow>()) pointee = view->pointee;
            }
            const bool inside = !pointee || holds(*pointee, Holds::MutableView);
            if (pointee && !inside && !holds(*pointee)) return std::nullopt;
            const OwnerSet named = place(*borrow->expr, true);
            Target target{&arg, named, named, !pointee || inside || holds(*pointee, Holds::Closure)};
            if (inside) join(target.owners, value(*borrow->expr));
            return target;
        }
        const auto ty = type_of(arg);
        if (!ty || !holds(*ty, Holds::MutableView)) return std::nullopt;
        // Through a shared view, what the viewed value's mutable views name.
        if (borrow == nullptr) return Target{&arg, value(arg), {}, true};
        return Target{&arg, value(*borrow->expr), place(*borrow->expr, true), true};
    }

    // ---- Closures ----------------------------------------------------------------------------

    // A closure carries what it captures, and its frame when it captures anything. Its body is a
    // frame inside the maker's: a capture by view names the maker's binding, a `move` capture is
    // a binding of the closure holding what the captured value held, and a parameter holds what
    // the closure's caller passes.
    OwnerSet closure(const quarn_ast::ClosureExpr& node) {
        OwnerSet origins;
        if (!node.captures.empty()) origins.insert(Owner{Owner::Kind::Frame, frame().id});
        std::vector<std::pair<const quarn_ast::Capture*, std::uint32_t>> captured;
        for (const quarn_ast::Capture& capture : node.captures) {
            const auto binding = mention(capture.name, &capture);
            if (!binding) continue;
            const Owner owner{Owner::Kind::Binding, *binding};
            if (capture.mode == quarn_ast::CaptureMode::Move) {
                if (!bindings_[*binding].copy) access(owner, {}, Access::Move, &capture, capture.span);
            } else {
                const bool is_mutable = capture.mode == quarn_ast::CaptureMode::BorrowMut;
                // A shared capture is a borrow when it is made; a mutable one is used when the
                // closure is called.
                if (!is_mutable) access(owner, {}, Access::Borrow, &capture, capture.span);
                join(origins, lend({owner}, &capture, nullptr, is_mutable, capture.span, true));
            }
            join(origins, contents_[*binding]);
            captured.emplace_back(&capture, *binding);
        }
        enter_frame(&node);
        push_scope();
        const Owner caller{Owner::Kind::Caller, frame().id};
        std::vector<std::uint32_t> moved;
        for (const auto& [capture, binding] : captured) {
            if (capture->mode != quarn_ast::CaptureMode::Move) {
                frame().scopes.back().names.insert_or_assign(capture->name, binding);
                continue;
            }
            const std::uint32_t own = declare(capture, capture->name, std::nullopt, true);
            bindings_[own].copy = bindings_[binding].copy;
            add(own, contents_[binding]);
            moved.push_back(own);
        }
        for (const quarn_ast::Param& param : node.params) add(declare(&param, param.name, std::nullopt), {caller});
        block(node.body);
        leave_frame();
        for (const std::uint32_t own : moved) join(origins, contents_[own]);  // what the body stored there
        return origins;
    }

    // ---- Statements --------------------------------------------------------------------------

    void function(const quarn_ast::FnDefStmt& fn) {
        enter_frame(&fn);
        push_scope();
        for (const quarn_ast::Param& param : fn.params) add(declare(&param, param.name, std::nullopt), {parameters()});
        block(fn.body);
        leave_frame();
    }

    void block(const std::vector<Stmt>& statements) {
        push_scope();
        for (const Stmt& s : statements) statement(s);
        pop_scope();
    }

    void statement(const Stmt& stmt) {
        const Span outer = statement_span_;
        statement_span_ = stmt.span();
        std::visit([&](const auto& node) { check(node); }, stmt.node);
        statement_span_ = outer;
    }

    void check(const quarn_ast::LetStmt& s) {
        const OwnerSet origins = value(s.value);
        add(declare(&s, s.name, type_of(s.value)), origins);
    }

    void check(const quarn_ast::AssignStmt& s) {
        const OwnerSet origins = value(s.value);
        const Carried carried = type_is<CanonicalType::ClosureShape>(s.value) ? Carried::Closure : Carried::View;
        if (const auto binding = lookup(s.name)) {
            access(Owner{Owner::Kind::Binding, *binding}, {}, Access::Write, &s, s.span);
            store({Owner{Owner::Kind::Binding, *binding}}, origins, "`" + s.name + "`", s.span, carried);
        } else if (const auto global = global_id(s.name)) {
            access(Owner{Owner::Kind::Static, *global}, {}, Access::Write, &s, s.span);
            store({Owner{}}, origins, "global `" + s.name + "`", s.span, carried);
        }
    }

    void check(const quarn_ast::StoreStmt& s) {
        const OwnerSet targets = place(s.target, false);
        const OwnerSet origins = value(s.value);
        if (const auto direct = direct_place(s.target)) access(direct->first, direct->second, Access::Write, &s, s.span);
        const Carried carried = type_is<CanonicalType::ClosureShape>(s.value) ? Carried::Closure : Carried::View;
        store(targets, origins, place_description(s.target), s.span, carried);
    }

    void check(const quarn_ast::ReturnStmt& s) {
        if (!s.value) return;
        const OwnerSet origins = value(*s.value);
        const bool closure_value = type_is<CanonicalType::ClosureShape>(*s.value);
        // What the frames around a closure own goes back with the closure's call's result.
        const std::uint32_t here = frame().id;
        for (const Owner& owner : origins) {
            if (owner.kind == Owner::Kind::Frame && owner.id == here) {
                report("E_CLOSURE_ESCAPE", s.value->span(), "capturing closures cannot escape in v12.0");
                return;
            }
        }
        for (const Owner& owner : origins) {
            if (owner.kind != Owner::Kind::Binding || bindings_[owner.id].frame != here) continue;
            if (closure_value) {
                report("E_CLOSURE_ESCAPE", s.value->span(), "capturing closures cannot escape in v12.0");
            } else {
                report("E_BORROW_ESCAPE", s.value->span(), "returned view outlives its lexical owner");
            }
            return;
        }
    }

    void check(const quarn_ast::IfStmt& s) {
        value(s.cond);
        block(s.then_body);
        if (s.else_body) block(*s.else_body);
    }
    void check(const quarn_ast::WhileStmt& s) {
        loop(&s, [&] {
            value(s.cond);
            block(s.body);
        });
    }
    void check(const quarn_ast::ForStmt& s) {
        const OwnerSet origins = value(s.iterable);
        loop(&s, [&] {
            push_scope();
            add(declare(&s, s.var, std::nullopt), origins);
            block(s.body);
            pop_scope();
        });
    }
    void check(const quarn_ast::MatchStmt& s) {
        OwnerSet origins = value(s.value);
        if (s.mode != quarn_ast::MatchMode::Move) {
            const bool is_mutable = s.mode == quarn_ast::MatchMode::BorrowMut;
            const OwnerSet owners = place(s.value, true);
            if (const auto direct = direct_place(s.value)) {
                access(direct->first, direct->second, is_mutable ? Access::BorrowMut : Access::Borrow, &s, s.span);
            }
            join(origins, lend(owners, &s, &s.value, is_mutable, s.span));
        }
        for (const quarn_ast::MatchArm& arm : s.arms) {
            push_scope();
            if (const auto* pattern = std::get_if<quarn_ast::VariantPattern>(&arm.pattern.node)) {
                for (const std::string& name : pattern->bindings) add(declare(&name, name, std::nullopt), origins);
            }
            block(arm.body);
            pop_scope();
        }
    }
    // A deferred block runs when its scope ends: what it names is used then. A `move` capture
    // moves its binding here.
    void check(const quarn_ast::DeferStmt& s) {
        for (const quarn_ast::Capture& capture : s.captures) {
            if (capture.mode != quarn_ast::CaptureMode::Move) continue;
            if (const auto binding = mention(capture.name, &capture); binding && !bindings_[*binding].copy) {
                access(Owner{Owner::Kind::Binding, *binding}, {}, Access::Move, &capture, capture.span);
            }
        }
        frame().scopes.back().registered.push_back(Registration{&s, kDeferred});
        const void* outer = deferred_;
        deferred_ = &s;
        for (const quarn_ast::Capture& capture : s.captures) {
            if (capture.mode != quarn_ast::CaptureMode::Move) mention(capture.name, &capture);
        }
        block(s.body);
        deferred_ = outer;
    }
    void check(const quarn_ast::ExprStmt& s) { value(s.expr); }
    template <class T>
    void check(const T&) {}  // declarations, imports, `break`, `continue`

    // ---- Stores ------------------------------------------------------------------------------

    std::optional<std::uint32_t> frame_of(const Owner& owner) const {
        switch (owner.kind) {
            case Owner::Kind::Static:
                return std::nullopt;
            case Owner::Kind::Binding:
            case Owner::Kind::Through:
                return bindings_[owner.id].frame;
            default:
                return owner.id;
        }
    }

    // Whether what `origin` points at lives at least as long as the place `target` owns.
    bool outlives(const Owner& origin, const Owner& target) const {
        using Kind = Owner::Kind;
        if (origin.kind == Kind::Static || origin.kind == Kind::Through) return true;
        if (target.kind == Kind::Static) return false;
        const std::uint32_t from = *frame_of(origin);
        const std::uint32_t into = *frame_of(target);
        const BindingInfo* binding = target.kind == Kind::Binding ? &bindings_[target.id] : nullptr;
        switch (origin.kind) {
            case Kind::Param:
                // A function's parameters outlive its body and every closure made in it.
                return true;
            case Kind::Caller:
                // A closure's caller is younger than everything around the closure, and the
                // closure outlives the call.
                if (target.kind == Kind::Param || target.kind == Kind::Frame) return false;
                if (binding != nullptr && binding->captured && binding->frame == from) return false;
                return encloses(from, into);
            case Kind::Frame:
                if (target.kind == Kind::Param) return false;
                if (target.kind == Kind::Caller) return from != into && encloses(from, into);
                return target.kind == Kind::Frame || encloses(from, into);
            case Kind::Static:
            case Kind::Binding:
            case Kind::Through:
                break;
        }
        const BindingInfo& source = bindings_[origin.id];
        if (source.depth == kTemporaryDepth) return binding != nullptr && binding->depth == kTemporaryDepth;
        switch (target.kind) {
            case Kind::Static:
            case Kind::Param:
                return false;
            case Kind::Caller:
                return from != into && encloses(from, into);
            case Kind::Frame:
                return from != into;
            case Kind::Binding:
            case Kind::Through:
                break;
        }
        // A closure's `move` capture lives as long as the closure.
        if (binding->captured) return false;
        if (from == into) return source.depth <= binding->depth;
        return encloses(from, into);
    }

    void store(const OwnerSet& targets, const OwnerSet& origins, const std::string& target_text, Span span,
               Carried carried) {
        std::optional<Owner> frame_escape;
        std::optional<Owner> view_escape;
        for (const Owner& target : targets) {
            // a closure's environment is no place; what is behind a view lives as the view's origins say
            if (target.kind == Owner::Kind::Frame || target.kind == Owner::Kind::Through) continue;
            for (const Owner& origin : origins) {
                if (outlives(origin, target)) continue;
                if (origin.kind == Owner::Kind::Frame) {
                    frame_escape = origin;
                } else if (!view_escape) {
                    view_escape = origin;
                }
            }
            if (target.kind == Owner::Kind::Binding) add(target.id, origins);
        }
        // A closure that captured a binding by view is never stored into that binding or a part
        // of it: the closure's environment shares the binding's cell, so the binding would keep
        // alive the closure that keeps it alive, a cycle that no scope's end frees.
        for (const Owner& target : targets) {
            if (target.kind != Owner::Kind::Binding) continue;
            for (auto it = origins.lower_bound(Owner{target.kind, target.id, 0});
                 it != origins.end() && it->same_owner(target); ++it) {
                if (it->loan == 0 || !loans_[it->loan].by_closure) continue;
                report("E_ASSIGN_WHILE_BORROWED", span,
                       "cannot store into `" + bindings_[target.id].name + "` while a closure borrows it (borrowed at line " +
                           std::to_string(loans_[it->loan].line) + ")");
                return;
            }
        }
        if (frame_escape) {
            report("E_CLOSURE_ESCAPE", span, "capturing closure stored in " + target_text + " leaves the frame that made it");
        } else if (view_escape && carried == Carried::Closure) {
            report("E_CLOSURE_ESCAPE", span,
                   "closure capturing " + owner_text(*view_escape) + " stored in " + target_text + " outlives it");
        } else if (view_escape) {
            report("E_BORROW_ESCAPE", span,
                   "view of " + owner_text(*view_escape) + " stored in " + target_text + " outlives its lexical owner");
        }
    }

    std::string owner_text(const Owner& owner) const {
        switch (owner.kind) {
            case Owner::Kind::Static:
                return "a global";
            case Owner::Kind::Param:
                return "a parameter";
            case Owner::Kind::Caller:
                return "a closure's parameter";
            case Owner::Kind::Frame:
                return "a closure's environment";
            case Owner::Kind::Binding:
            case Owner::Kind::Through:
                break;
        }
        const BindingInfo& binding = bindings_[owner.id];
        return binding.depth == kTemporaryDepth ? binding.name : "`" + binding.name + "`";
    }

    // How a finding names a written place: `v` for a local, "global `G`", "the place of `out`"
    // past a dereference.
    std::string place_description(const Expr& target) const {
        const Expr* root = &target;
        bool through = false;
        while (true) {
            if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&root->node)) {
                through = through || type_is<CanonicalType::Borrow>(*member->object) ||
                          type_is<CanonicalType::Pointer>(*member->object);
                root = member->object.get();
            } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&root->node)) {
                through = through || is_view(*element->target) || type_is<CanonicalType::Pointer>(*element->target);
                root = element->target.get();
            } else if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&root->node);
                       unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
                through = true;
                root = unary->expr.get();
            } else {
                break;
            }
        }
        const auto* ident = std::get_if<quarn_ast::IdentExpr>(&root->node);
        if (ident == nullptr) return "a place";
        if (through) return "the place of `" + ident->name + "`";
        const bool local = lookup(ident->name).has_value();
        if (!local && a_.first_global_named(ident->name) != nullptr) return "global `" + ident->name + "`";
        return "`" + ident->name + "`";
    }

    std::string place_name(const Expr& expr) const {
        const Expr* root = &expr;
        if (const auto* borrow = std::get_if<quarn_ast::BorrowExpr>(&root->node)) root = borrow->expr.get();
        const auto* ident = std::get_if<quarn_ast::IdentExpr>(&root->node);
        return ident != nullptr ? "`" + ident->name + "`" : std::string("a mutable view inside an argument");
    }

    // A finding the analysis already made at the same position is not made twice.
    void report(std::string_view code, Span span, std::string message) {
        if (!reporting_) return;
        for (const Diagnostic& known : a_.diagnostics) {
            if (known.span == span && known.code == code && known.message == message) return;
        }
        if (!reported_.emplace(std::string(code), span, message).second) return;
        found_.push_back(make_diagnostic(code, span, std::move(message)));
    }

    const Analyzer& a_;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>, Fact> facts_;
    std::map<std::pair<std::string, Span>, const FunctionDef*> definitions_;
    std::map<std::uint32_t, std::vector<const SpecializationKey*>> instances_;  // by generic
    std::map<TypeId, bool> needs_drop_;
    std::map<TypeId, bool> holds_[3];
    bool behind_mutable_ = false;             // walking the target of a mutable view
    bool param_behind_mutable_view_ = false;  // a type parameter was met there
    std::map<std::pair<std::uint32_t, std::uint32_t>, TypeId> substitution_;  // (generic, index) -> argument
    std::uint32_t instance_ = 0;
    std::map<std::pair<const void*, std::uint32_t>, std::uint32_t> frame_ids_;
    std::map<std::uint32_t, std::uint32_t> frame_parents_;
    std::map<std::pair<const void*, std::uint32_t>, std::uint32_t> binding_ids_;
    std::vector<BindingInfo> bindings_;
    std::vector<OwnerSet> contents_;  // what a binding may ever hold
    std::vector<OwnerSet> held_;      // what it holds on the paths walked so far
    std::uint64_t held_growth_ = 0;
    std::vector<Frame> frames_;
    // Loans: what each view made lends (by the node that made it), where a holder first received
    // one (by holder and owner), the views passed to calls still in progress, the points of the
    // body and their uses, the loops around the walk, and the deferred block it is inside.
    std::vector<loans::Loan> loans_;
    std::map<const void*, std::uint32_t> loan_ids_;
    std::map<std::pair<std::uint32_t, Owner>, Span> received_;
    std::vector<OwnerSet> pending_;
    loans::Liveness liveness_;
    std::vector<const void*> loops_;
    const void* deferred_ = nullptr;
    const Expr* read_covered_ = nullptr;  // the part of a place being read, read with it
    Span statement_span_;
    bool changed_ = false;
    bool reporting_ = false;
    std::set<std::tuple<std::string, Span, std::string>> reported_;
    std::vector<Diagnostic> found_;
};

}  // namespace

std::vector<Diagnostic> check_escapes(const Analyzer& analyzer, const std::vector<quarn_ast::Stmt>& statements) {
    EscapeChecker checker(analyzer);
    checker.run(statements);
    return checker.take();
}

}  // namespace quarn_hir
