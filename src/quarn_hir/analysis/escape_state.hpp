// The escape check's state and the functions of its parts, private to the files that hold them:
//
//   escape.cpp          the rule in full, and the walk over a body that drives the parts
//   escape_types.cpp    the facts the earlier passes recorded; what a value of a type can hold
//   escape_origins.cpp  frames and bindings; the owners a value or a binding may point at
//   escape_stores.cpp   where values go (bindings, places, globals, what a call may write,
//                       returns) and whether they outlive it there
//   escape_loans.cpp    loans, the accesses checked against them, and what a scope's end ends
//
// One State is made per program; what it learns of a body is forgotten before the next body.
#pragma once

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
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/loans.hpp"

namespace quarn_hir::escape {

using quarn_ast::Expr;
using quarn_ast::Span;
using quarn_ast::Stmt;

// What a value may point at. Through is no owner: it names the place behind a view binding, so
// that a loan taken through the view (`borrow mut p.x` of a view `p`) is checked against accesses
// through it (`*p = ...`); the view's own origins say how long that place lives.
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

inline void join(OwnerSet& into, const OwnerSet& more) { into.insert(more.begin(), more.end()); }

// A binding's depth: its block's nesting in its frame (parameters 0). A temporary dies at the
// end of its statement, before any binding.
constexpr std::uint32_t kTemporaryDepth = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoFrame = std::numeric_limits<std::uint32_t>::max();
// What a scope registered that is no binding: a deferred block.
constexpr std::uint32_t kDeferred = std::numeric_limits<std::uint32_t>::max();

struct BindingInfo {
    std::string name;
    std::uint32_t frame = 0;
    std::uint32_t depth = 0;
    bool captured = false;  // a closure's `move` capture: it lives as long as the closure
    bool copy = false;      // a moving use of it copies
    const void* key = nullptr;  // its declaration
    std::optional<TypeId> ty;   // its type, as a mention of it shows
};

// What a finding says about the value stored or returned.
enum class Carried : std::uint8_t { View, Closure };

// What a type is asked whether it can hold: a view or a closure, a closure, or a mutable view
// through which a callee may store a view or a closure.
enum class Holds : std::uint8_t { Anything, Closure, MutableView };

// An access to a place, checked against the live loans (the findings follow this order).
enum class Access : std::uint8_t { Borrow, BorrowMut, Write, Move, CallMut, Read };

// The facts of one expression that the check reads.
struct Fact {
    TypeId ty;
    OwnershipAction ownership = OwnershipAction::Copy;
};

// What the earlier passes recorded, read by every body.
struct ProgramFacts {
    const Analyzer& analyzer;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>, Fact> facts;  // by position and kind
    std::map<std::pair<std::string, Span>, const FunctionDef*> definitions;
    std::map<std::uint32_t, std::vector<const SpecializationKey*>> instances;  // by generic
};

// The answers about types for the instance being checked.
struct TypeAnswers {
    std::map<std::pair<std::uint32_t, std::uint32_t>, TypeId> substitution;  // (generic, index) -> argument
    std::array<std::map<TypeId, bool>, 3> holds;                            // by Holds
    std::map<TypeId, bool> needs_drop;
    bool behind_mutable = false;             // walking the target of a mutable view
    bool param_behind_mutable_view = false;  // a type parameter was met there
};

// What a scope ends, last first: its bindings (kDeferred: a deferred block) by declaration.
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

// The frames and bindings of the body walked and what each binding holds.
struct Bindings {
    std::uint32_t instance = 0;  // the function instance walked: ids are per instance
    std::map<std::pair<const void*, std::uint32_t>, std::uint32_t> frame_ids;
    std::map<std::uint32_t, std::uint32_t> frame_parents;
    std::map<std::pair<const void*, std::uint32_t>, std::uint32_t> binding_ids;
    std::vector<BindingInfo> info;
    std::vector<OwnerSet> contents;  // what a binding may ever hold
    std::vector<OwnerSet> held;      // what it holds on the paths walked so far
    std::uint64_t held_growth = 0;
    bool changed = false;  // a binding's contents grew in this walk
    std::vector<Frame> frames;
};

// Loans: what each view made lends (by the node that made it), where a holder first received one
// (by holder and owner), the views passed to calls still in progress, the points of the body and
// their uses, the loops around the walk, and the deferred block it is inside.
struct LoanBook {
    std::vector<loans::Loan> made;  // by id; loan 0 is none
    std::map<const void*, std::uint32_t> loan_ids;
    std::map<std::pair<std::uint32_t, Owner>, Span> received;
    std::vector<OwnerSet> pending;
    loans::Liveness liveness;
    std::vector<const void*> loops;
    const void* deferred = nullptr;
    const Expr* read_covered = nullptr;  // the part of a place being read, read with it
};

struct Findings {
    bool reporting = false;  // the last walk of a body reports; the earlier ones only learn
    std::set<std::tuple<std::string, Span, std::string>> reported;
    std::vector<Diagnostic> found;
};

struct State {
    const ProgramFacts& program;
    const Analyzer& a;
    TypeAnswers types;
    Bindings bindings;
    LoanBook loans;
    Findings findings;
    Span statement_span;  // the statement walked
};

// ---- The walk (escape.cpp) -------------------------------------------------------------------

void enter_frame(State& s, const void* key);
void leave_frame(State& s);
void push_scope(State& s);
void block(State& s, const std::vector<Stmt>& statements);
// The binding declared at `key` (stable across walks), bound to `name` in the innermost scope.
std::uint32_t declare(State& s, const void* key, const std::string& name, std::optional<TypeId> ty,
                      bool captured = false);
// A finding the analysis already made at the same position is not made twice.
void report(State& s, std::string_view code, Span span, std::string message);

// ---- Types (escape_types.cpp) ----------------------------------------------------------------

ProgramFacts program_facts(const Analyzer& analyzer);
const Fact* fact_of(const State& s, const Expr& expr);
std::optional<TypeId> type_of(const State& s, const Expr& expr);
template <class T>
bool type_is(const State& s, const Expr& expr) {
    const auto ty = type_of(s, expr);
    return ty && s.a.interner.at(*ty).is<T>();
}
bool is_view(const State& s, const Expr& expr);
// Whether a value of the type can hold what `what` asks for. A type parameter can, unless the
// instance being checked gives it a type argument that cannot.
bool holds(State& s, TypeId id, Holds what = Holds::Anything);
// A value whose type can hold nothing has no origins; one that can hold no closure keeps no
// closure's frame.
OwnerSet typed(State& s, const Expr& expr, OwnerSet origins);
// Whether a holder of this type reads what it holds when it is dropped.
bool reads_when_dropped(State& s, TypeId ty);
void forget_type_answers(TypeAnswers& types);

// ---- Origins (escape_origins.cpp) ------------------------------------------------------------

Frame& frame(State& s);
const Frame& frame(const State& s);
// Whether frame `outer` is frame `inner` or one around it.
bool encloses(const State& s, std::uint32_t outer, std::uint32_t inner);
std::uint32_t id_of(const State& s, std::map<std::pair<const void*, std::uint32_t>, std::uint32_t>& ids,
                    const void* key);
std::uint32_t binding_for(State& s, const void* key, const std::string& name, std::uint32_t depth,
                          bool captured = false);
std::optional<std::uint32_t> lookup(const State& s, std::string_view name);
// A name that is used here: the binding it names, which is then used at this point.
std::optional<std::uint32_t> mention(State& s, std::string_view name, const void* node, const Expr* typed_as = nullptr);
// Stores origins into a binding.
void add(State& s, std::uint32_t binding, const OwnerSet& origins);
std::optional<std::uint32_t> global_id(const State& s, std::string_view name);
// The origins of the value of `expr`, checking the accesses it makes on the way.
OwnerSet value(State& s, const Expr& expr);
// The owners of the place `expr` names.
OwnerSet place(State& s, const Expr& expr, bool borrowed);

// ---- Stores (escape_stores.cpp) --------------------------------------------------------------

// A place a call may write: the argument that lets it, the owners of the places, and whether
// they can hold a closure.
struct Target {
    const Expr* expr;
    OwnerSet owners;
    OwnerSet place;  // the place the argument names itself, which is not stored into itself
    bool closures;
};
// The places a callee may write through an argument.
std::optional<Target> writable(State& s, const Expr& arg);
// Stores what a call passes into every place it may write.
void store_through_call(State& s, const Expr& whole, const OwnerSet& passed, const std::vector<Target>& targets);
// Stores `origins` into the places `targets` owns; refuses what would outlive them there.
void store(State& s, const OwnerSet& targets, const OwnerSet& origins, const std::string& target_text, Span span,
           Carried carried);
// Refuses a returned value that points into the frame it leaves.
void check_return(State& s, const Expr& returned, const OwnerSet& origins);
// How a finding names a written place.
std::string place_description(const State& s, const Expr& target);

// ---- Loans (escape_loans.cpp) ----------------------------------------------------------------

// The point `node` stands for: itself, or inside a deferred block the end at which it runs.
loans::Point here(const State& s, const void* node);
// Its number, given the first time the walk meets it.
std::uint32_t point(State& s, const void* node);
// The loan a view made at `node` takes on the owners of the place `expr`.
OwnerSet lend(State& s, const OwnerSet& owners, const void* node, const Expr* expr, bool is_mutable, Span span,
              bool by_closure = false);
// The owner of a place and the path to it from its root.
std::optional<std::pair<Owner, loans::Path>> direct_place(const State& s, const Expr& expr);
// An access at `node` to the place `path` of `owner`, checked against the live loans.
void access(State& s, const Owner& owner, const loans::Path& path, Access kind, const void* node, Span span,
            std::uint32_t except = 0);
// A scope ends: what it registered ends, last first.
void end_scope(State& s, const Scope& scope);

}  // namespace quarn_hir::escape
