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
// The parts live beside this file (escape_state.hpp lists them): escape_types.cpp answers what a
// value of a type can hold, escape_origins.cpp follows the origins, escape_stores.cpp judges the
// stores and returns, escape_loans.cpp the loans. This file walks each body and drives them.
//
// Recursion follows the nesting of statements and expressions, which the parser bounds.
#include "quarn_hir/analysis/escape.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_hir/analysis/escape_state.hpp"

namespace quarn_hir {
namespace escape {
namespace {

// ---- Walking to a fixpoint -------------------------------------------------------------------

void forget_body(State& s) {
    Bindings& b = s.bindings;
    b.frame_ids.clear();
    b.frame_parents.clear();
    b.binding_ids.clear();
    b.info.clear();
    b.contents.clear();
    b.held.clear();
    s.loans.loan_ids.clear();
    s.loans.made.assign(1, loans::Loan{});  // loan 0: none
    s.loans.received.clear();
    s.loans.liveness.clear();
}

// Walks one body (a function instance's, or the top level's) until no binding's origins grow,
// then once more to report. What a walk learns belongs to that body alone.
template <class Walk>
void to_fixpoint(State& s, Walk walk) {
    forget_body(s);
    s.findings.reporting = false;
    do {
        s.bindings.changed = false;
        s.bindings.held.assign(s.bindings.held.size(), {});
        walk();
    } while (s.bindings.changed);
    s.loans.liveness.resolve();
    s.findings.reporting = true;
    s.bindings.held.assign(s.bindings.held.size(), {});
    walk();
    s.findings.reporting = false;
}

// A loop's body, walked until what its bindings hold on the way stops growing. Its points are
// numbered from its first round on; what follows it comes after them.
template <class Walk>
void loop(State& s, const void* node, Walk walk) {
    s.loans.liveness.tick(node, loans::At::LoopBegin);
    s.loans.loops.push_back(node);
    std::uint64_t before = 0;
    do {
        before = s.bindings.held_growth;
        walk();
    } while (s.bindings.held_growth != before);
    s.loans.loops.pop_back();
    s.loans.liveness.tick(node, loans::At::LoopEnd);
}

void pop_scope(State& s) {
    end_scope(s, frame(s).scopes.back());
    frame(s).scopes.pop_back();
}

// ---- Statements ------------------------------------------------------------------------------

void function(State& s, const quarn_ast::FnDefStmt& fn) {
    enter_frame(s, &fn);
    push_scope(s);
    const Owner parameters{Owner::Kind::Param, frame(s).id};
    for (const quarn_ast::Param& param : fn.params) add(s, declare(s, &param, param.name, std::nullopt), {parameters});
    block(s, fn.body);
    leave_frame(s);
}

Carried carried_by(const State& s, const Expr& value) {
    return type_is<CanonicalType::ClosureShape>(s, value) ? Carried::Closure : Carried::View;
}

void check(State& s, const quarn_ast::LetStmt& stmt) {
    const OwnerSet origins = value(s, stmt.value);
    add(s, declare(s, &stmt, stmt.name, type_of(s, stmt.value)), origins);
}

void check(State& s, const quarn_ast::AssignStmt& stmt) {
    const OwnerSet origins = value(s, stmt.value);
    const Carried carried = carried_by(s, stmt.value);
    if (const auto binding = lookup(s, stmt.name)) {
        access(s, Owner{Owner::Kind::Binding, *binding}, {}, Access::Write, &stmt, stmt.span);
        store(s, {Owner{Owner::Kind::Binding, *binding}}, origins, "`" + stmt.name + "`", stmt.span, carried);
    } else if (const auto global = global_id(s, stmt.name)) {
        access(s, Owner{Owner::Kind::Static, *global}, {}, Access::Write, &stmt, stmt.span);
        store(s, {Owner{}}, origins, "global `" + stmt.name + "`", stmt.span, carried);
    }
}

void check(State& s, const quarn_ast::StoreStmt& stmt) {
    const OwnerSet targets = place(s, stmt.target, false);
    const OwnerSet origins = value(s, stmt.value);
    if (const auto direct = direct_place(s, stmt.target)) {
        access(s, direct->first, direct->second, Access::Write, &stmt, stmt.span);
    }
    store(s, targets, origins, place_description(s, stmt.target), stmt.span, carried_by(s, stmt.value));
}

void check(State& s, const quarn_ast::ReturnStmt& stmt) {
    if (!stmt.value) return;
    const OwnerSet origins = value(s, *stmt.value);
    check_return(s, *stmt.value, origins);
}

void check(State& s, const quarn_ast::IfStmt& stmt) {
    value(s, stmt.cond);
    block(s, stmt.then_body);
    if (stmt.else_body) block(s, *stmt.else_body);
}

void check(State& s, const quarn_ast::WhileStmt& stmt) {
    loop(s, &stmt, [&] {
        value(s, stmt.cond);
        block(s, stmt.body);
    });
}

void check(State& s, const quarn_ast::ForStmt& stmt) {
    const OwnerSet origins = value(s, stmt.iterable);
    loop(s, &stmt, [&] {
        push_scope(s);
        add(s, declare(s, &stmt, stmt.var, std::nullopt), origins);
        block(s, stmt.body);
        pop_scope(s);
    });
}

void check(State& s, const quarn_ast::MatchStmt& stmt) {
    OwnerSet origins = value(s, stmt.value);
    if (stmt.mode != quarn_ast::MatchMode::Move) {
        const bool is_mutable = stmt.mode == quarn_ast::MatchMode::BorrowMut;
        const OwnerSet owners = place(s, stmt.value, true);
        if (const auto direct = direct_place(s, stmt.value)) {
            access(s, direct->first, direct->second, is_mutable ? Access::BorrowMut : Access::Borrow, &stmt, stmt.span);
        }
        join(origins, lend(s, owners, &stmt, &stmt.value, is_mutable, stmt.span));
    }
    for (const quarn_ast::MatchArm& arm : stmt.arms) {
        push_scope(s);
        if (const auto* pattern = std::get_if<quarn_ast::VariantPattern>(&arm.pattern.node)) {
            for (const std::string& name : pattern->bindings) add(s, declare(s, &name, name, std::nullopt), origins);
        }
        block(s, arm.body);
        pop_scope(s);
    }
}

// A deferred block runs when its scope ends: what it names is used then. A `move` capture moves
// its binding here.
void check(State& s, const quarn_ast::DeferStmt& stmt) {
    for (const quarn_ast::Capture& capture : stmt.captures) {
        if (capture.mode != quarn_ast::CaptureMode::Move) continue;
        if (const auto binding = mention(s, capture.name, &capture); binding && !s.bindings.info[*binding].copy) {
            access(s, Owner{Owner::Kind::Binding, *binding}, {}, Access::Move, &capture, capture.span);
        }
    }
    frame(s).scopes.back().registered.push_back(Registration{&stmt, kDeferred});
    const void* outer = s.loans.deferred;
    s.loans.deferred = &stmt;
    for (const quarn_ast::Capture& capture : stmt.captures) {
        if (capture.mode != quarn_ast::CaptureMode::Move) mention(s, capture.name, &capture);
    }
    block(s, stmt.body);
    s.loans.deferred = outer;
}

void check(State& s, const quarn_ast::ExprStmt& stmt) { value(s, stmt.expr); }

template <class T>
void check(State&, const T&) {}  // declarations, imports, `break`, `continue`

void statement(State& s, const Stmt& stmt) {
    const Span outer = s.statement_span;
    s.statement_span = stmt.span();
    std::visit([&](const auto& node) { check(s, node); }, stmt.node);
    s.statement_span = outer;
}

// ---- Bodies ----------------------------------------------------------------------------------

// A generic function is checked once per instance its callers made, each with its own bindings,
// so that what a value of a type parameter can hold is what the instance's type argument can
// hold; one no caller instantiated is checked as written.
void function_instances(State& s, const quarn_ast::FnDefStmt& fn) {
    std::vector<const SpecializationKey*> instances;
    const auto found = s.program.definitions.find(std::pair(fn.name, fn.span));
    const FunctionDef* def = found == s.program.definitions.end() ? nullptr : found->second;
    if (def != nullptr && def->generic) {
        if (const auto made = s.program.instances.find(def->generic->value); made != s.program.instances.end()) {
            for (const SpecializationKey* key : made->second) {
                if (key->args.size() == def->generic_params.size()) instances.push_back(key);
            }
        }
    }
    if (instances.empty()) {
        to_fixpoint(s, [&] { function(s, fn); });
        return;
    }
    for (const SpecializationKey* key : instances) {
        ++s.bindings.instance;
        s.types.substitution.clear();
        for (std::uint32_t i = 0; i < key->args.size(); ++i) {
            s.types.substitution.emplace(std::pair(key->generic.value, i), key->args[i]);
        }
        forget_type_answers(s.types);
        to_fixpoint(s, [&] { function(s, fn); });
    }
    s.types.substitution.clear();
    forget_type_answers(s.types);
}

// Each function body on its own, then the top-level statements as one body.
void run(State& s, const std::vector<Stmt>& statements) {
    std::vector<const Stmt*> top_level;
    for (const Stmt& stmt : statements) {
        if (const auto* fn = std::get_if<quarn_ast::FnDefStmt>(&stmt.node)) {
            if (!fn->body.empty()) function_instances(s, *fn);
            continue;
        }
        switch (stmt.kind()) {
            case quarn_ast::StmtKind::Import:
            case quarn_ast::StmtKind::StructDef:
            case quarn_ast::StmtKind::EnumDef:
            case quarn_ast::StmtKind::Const:
            case quarn_ast::StmtKind::Static:
                break;
            default:
                top_level.push_back(&stmt);
        }
    }
    if (top_level.empty()) return;
    to_fixpoint(s, [&] {
        enter_frame(s, &statements);
        push_scope(s);
        for (const Stmt* stmt : top_level) statement(s, *stmt);
        leave_frame(s);
    });
}

}  // namespace

// ---- Frames and scopes -----------------------------------------------------------------------

void enter_frame(State& s, const void* key) {
    const std::uint32_t id = id_of(s, s.bindings.frame_ids, key);
    const std::uint32_t parent = s.bindings.frames.empty() ? kNoFrame : frame(s).id;
    s.bindings.frame_parents.insert_or_assign(id, parent);
    s.bindings.frames.push_back(Frame{id, {}});
}

void leave_frame(State& s) {
    while (!frame(s).scopes.empty()) pop_scope(s);
    s.bindings.frames.pop_back();
}

void push_scope(State& s) { frame(s).scopes.emplace_back(); }

void block(State& s, const std::vector<Stmt>& statements) {
    push_scope(s);
    for (const Stmt& stmt : statements) statement(s, stmt);
    pop_scope(s);
}

std::uint32_t declare(State& s, const void* key, const std::string& name, std::optional<TypeId> ty, bool captured) {
    const std::uint32_t id = binding_for(s, key, name, static_cast<std::uint32_t>(frame(s).scopes.size() - 1), captured);
    s.bindings.info[id].copy = ty && s.a.is_copy(*ty);
    if (ty) s.bindings.info[id].ty = ty;
    Scope& scope = frame(s).scopes.back();
    scope.names.insert_or_assign(name, id);
    scope.live.push_back(id);
    scope.registered.push_back(Registration{key, id});
    s.loans.liveness.tick(key, loans::At::Declared);
    return id;
}

void report(State& s, std::string_view code, Span span, std::string message) {
    if (!s.findings.reporting) return;
    for (const Diagnostic& known : s.a.diagnostics) {
        if (known.span == span && known.code == code && known.message == message) return;
    }
    if (!s.findings.reported.emplace(std::string(code), span, message).second) return;
    s.findings.found.push_back(make_diagnostic(code, span, std::move(message)));
}

}  // namespace escape

std::vector<Diagnostic> check_escapes(const Analyzer& analyzer, const std::vector<quarn_ast::Stmt>& statements) {
    const escape::ProgramFacts program = escape::program_facts(analyzer);
    escape::State state{program, analyzer, {}, {}, {}, {}, {}};
    escape::run(state, statements);
    return std::move(state.findings.found);
}

}  // namespace quarn_hir
