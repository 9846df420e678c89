// Statement and block checking: bindings, assignments, branches and loops with their ownership
// joins, deferred blocks and their cleanup edges.
//
// Recursion: a block calls itself for the blocks nested in its statements; the parser refuses
// input nested deeper than quarn_ast::kMaxNestingDepth, which bounds the depth here.
#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>
#include <optional>
#include <string>
#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {
namespace {

constexpr std::string_view kNestedDeclaration = "type and function declarations are module-level only";
constexpr std::string_view kNestedValue = "constant and static declarations are module-level only";

bool is_inferred(const quarn_ast::TypeAnnotation& annotation) {
    return std::holds_alternative<quarn_ast::InferredType>(annotation.node);
}

// Restores a value when the scope ends.
template <class T>
class Restore {
public:
    explicit Restore(T& slot) : slot_(slot), saved_(slot) {}
    ~Restore() { slot_ = std::move(saved_); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    T& slot_;
    T saved_;
};

// A pass over a loop body that may be taken back: what the pass adds to the analyser's findings
// is dropped again by undo (origins it interned stay: the next pass interns the same ones).
class Trial {
public:
    explicit Trial(Analyzer& a)
        : a_(a),
          diagnostics_(a.diagnostics.size()),
          expressions_(a.expressions.size()),
          edges_(a.cleanup_edges.size()),
          closures_(a.closure_count),
          function_allocators_(a.function_allocator_origins),
          function_borrows_(a.function_borrow_origins) {}

    void undo() const {
        a_.diagnostics.resize(diagnostics_);
        a_.expressions.resize(expressions_);
        a_.cleanup_edges.resize(edges_);
        a_.closure_count = closures_;
        a_.function_allocator_origins = function_allocators_;
        a_.function_borrow_origins = function_borrows_;
    }

private:
    Analyzer& a_;
    std::size_t diagnostics_;
    std::size_t expressions_;
    std::size_t edges_;
    std::uint32_t closures_;
    std::map<SymbolId, AllocatorOriginId> function_allocators_;
    std::map<SymbolId, BorrowOriginId> function_borrows_;
};

class BlockChecker {
public:
    BlockChecker(Analyzer& analyzer, const GenericEnv& env, bool in_loop, std::size_t block_start)
        : a_(analyzer), env_(env), in_loop_(in_loop), block_start_(block_start) {}

    void statement(const quarn_ast::Stmt& stmt, Ownership& own) {
        std::visit([&](const auto& node) { check(node, own); }, stmt.node);
    }

private:
    // ---- Nested declarations and statements passed over --------------------------------------
    void check(const quarn_ast::ComptimeStmt& s, Ownership&) { nested(s.span); }
    void check(const quarn_ast::FnDefStmt& s, Ownership&) { nested(s.span); }
    void check(const quarn_ast::StructDefStmt& s, Ownership&) { nested(s.span); }
    void check(const quarn_ast::EnumDefStmt& s, Ownership&) { nested(s.span); }
    void check(const quarn_ast::ImportStmt&, Ownership&) {}
    // A constant or static is a module's declaration: one inside a block would otherwise be
    // passed over, and a use of its name would read what the name means outside the block.
    void check(const quarn_ast::ConstStmt& s, Ownership&) { nested_value(s.span); }
    void check(const quarn_ast::StaticStmt& s, Ownership&) { nested_value(s.span); }
    void nested(quarn_ast::Span span) { a_.diagnostic("E_NESTED_DECLARATION", span, kNestedDeclaration); }
    void nested_value(quarn_ast::Span span) { a_.diagnostic("E_NESTED_DECLARATION", span, kNestedValue); }

    // ---- Bindings and writes -----------------------------------------------------------------
    void check(const quarn_ast::LetStmt& s, Ownership& own) {
        std::optional<TypeId> declared;
        if (!is_inferred(s.ty)) declared = a_.resolve_type(s.ty, env_, s.span);
        const CheckResult value = a_.check_expr_expected(s.value, declared, env_, own, UseMode::Moving);
        if (value.ok && declared && !a_.types_compatible(value.ty, *declared)) {
            a_.diagnostic("E_TYPE_MISMATCH", s.span,
                          "initializer has type t" + std::to_string(value.ty.value) + ", expected t" +
                              std::to_string(declared->value));
        }
        if (!declared && !value.ok) return;
        own.bind(s.name, Binding{s.span, declared ? *declared : value.ty});
        const Origins origins = a_.expression_origins(s.value);
        shadowed_.push_back(Shadowed{s.name, entry_of(a_.local_allocator_origins, s.name),
                                     entry_of(a_.local_borrow_origins, s.name)});
        set_origin(a_.local_allocator_origins, s.name, origins.allocator);
        set_origin(a_.local_borrow_origins, s.name, origins.borrow);
    }

public:
    // The block's own locals go out of scope: the origins of the names they shadowed come back.
    void restore_shadowed() {
        for (auto it = shadowed_.rbegin(); it != shadowed_.rend(); ++it) {
            set_origin(a_.local_allocator_origins, it->name, it->allocator);
            set_origin(a_.local_borrow_origins, it->name, it->borrow);
        }
    }

private:
    template <class Id>
    static std::optional<Id> entry_of(const std::map<std::string, Id, std::less<>>& map, const std::string& name) {
        const auto found = map.find(name);
        return found != map.end() ? std::optional<Id>(found->second) : std::nullopt;
    }

    void check(const quarn_ast::AssignStmt& s, Ownership& own) {
        if (Binding* binding = own.find(s.name)) {
            const TypeId binding_type = binding->ty;
            const CheckResult value = a_.check_expr_expected(s.value, binding_type, env_, own, UseMode::Moving);
            const Origins origins = a_.expression_origins(s.value);
            binding = own.find(s.name);  // the value's check may have rebuilt the scope maps
            if (binding == nullptr) return;
            // Whether a live view forbids the write is the loan check's.
            if (!value.ok || a_.types_compatible(value.ty, binding_type)) {
                binding->moved = false;
                set_origin(a_.local_allocator_origins, s.name, origins.allocator);
                set_origin(a_.local_borrow_origins, s.name, origins.borrow);
            } else {
                a_.diagnostic("E_TYPE_MISMATCH", s.span,
                              "TypeError: cannot assign `" + a_.type_name(value.ty) + "` to variable of type `" +
                                  a_.type_name(binding_type) + "`");
            }
            return;
        }
        for (const GlobalDef& global : a_.globals) {
            if (global.name != s.name) continue;
            const std::optional<TypeId> target = a_.resolve_type(global.annotation, GenericEnv{}, s.span);
            const CheckResult value = a_.check_expr_expected(s.value, target, env_, own, UseMode::Moving);
            if (!global.is_mutable) {
                a_.diagnostic("E_IMMUTABLE_GLOBAL", s.span, "global `" + s.name + "` is immutable");
            }
            if (value.ok && target && !a_.types_compatible(value.ty, *target)) {
                a_.diagnostic("E_TYPE_MISMATCH", s.span,
                              "TypeError: cannot assign `" + a_.type_name(value.ty) + "` to global of type `" +
                                  a_.type_name(*target) + "`");
            }
            return;
        }
        a_.check_expr(s.value, env_, own, UseMode::Moving);
        a_.diagnostic("E_UNKNOWN_SYMBOL", s.span, "TypeError: undefined variable `" + s.name + "`");
    }

    template <class Id>
    static void set_origin(std::map<std::string, Id, std::less<>>& map, const std::string& name,
                           const std::optional<Id>& origin) {
        if (origin) map.insert_or_assign(name, *origin);
        else map.erase(name);
    }

    // The target is checked first, then whether it may be written, then the value expecting the
    // target's type.
    void check(const quarn_ast::StoreStmt& s, Ownership& own) {
        const CheckResult target = a_.check_expr(s.target, env_, own, UseMode::NonMoving);
        if (target.ok) a_.check_place_writable(s.target, own, s.span, false);
        const std::optional<TypeId> expected = target.ok ? std::optional<TypeId>(target.ty) : std::nullopt;
        const CheckResult value = a_.check_expr_expected(s.value, expected, env_, own, UseMode::Moving);
        if (target.ok && value.ok && !a_.types_compatible(value.ty, target.ty)) {
            a_.diagnostic("E_TYPE_MISMATCH", s.span,
                          "TypeError: cannot store `" + a_.type_name(value.ty) + "` into a place of type `" +
                              a_.type_name(target.ty) + "`");
        }
    }

    // ---- Expressions and returns -------------------------------------------------------------
    void check(const quarn_ast::ExprStmt& s, Ownership& own) { a_.check_expr(s.expr, env_, own, UseMode::NonMoving); }

    void check(const quarn_ast::ReturnStmt& s, Ownership& own) {
        const FunctionContext context = a_.function_context;
        if (!context.in_function) {
            a_.diagnostic("E_RETURN_OUTSIDE_FUNCTION", s.span, "TypeError: return outside function");
        } else if (a_.deferred_block_depth != 0) {
            // The deferred block is replayed at every exit: a return there would replace the exit
            // that is running it.
            a_.diagnostic("E_RETURN_OUTSIDE_FUNCTION", s.span, "return cannot leave a deferred block");
        } else {
            // Every deferred block of the function (or closure) runs before it returns.
            for (std::size_t i = a_.cleanup_scopes.size(); i > a_.closure_cleanup_base; --i) {
                const CleanupScope& entry = a_.cleanup_scopes[i - 1];
                a_.cleanup_edges.push_back(CleanupEdge{entry.span, s.span, CleanupExit::Return, entry.depth});
            }
        }
        if (!s.value) {
            if (context.in_function && !a_.interner.at(context.result).is<CanonicalType::Unit>()) {
                a_.diagnostic("E_RETURN_TYPE", s.span, "value-returning function requires a return value");
            }
            return;
        }
        const quarn_ast::Expr& value = *s.value;
        const quarn_ast::Span value_span = value.span();
        const Origins origins = a_.expression_origins(value);
        if (origins.allocator) {
            const AllocatorOriginId id = *origins.allocator;
            if (id.value < a_.allocator_origins.size() &&
                std::holds_alternative<AllocatorOrigin::Lexical>(a_.allocator_origins[id.value].node)) {
                a_.diagnostic("E_ALLOCATOR_LIFETIME_ESCAPE", value_span, "returned owner outlives its lexical allocator");
            }
            if (a_.current_function) a_.function_allocator_origins.insert_or_assign(*a_.current_function, id);
        }
        // Whether the returned value outlives what it views is the escape check's question.
        if (origins.borrow && a_.current_function) {
            a_.function_borrow_origins.insert_or_assign(*a_.current_function, *origins.borrow);
        }
        if (context.in_function && is_view(context.result)) {
            bool from_own_parameter = false;
            if (origins.borrow && origins.borrow->value < a_.borrow_origins.size()) {
                const auto* parameter =
                    std::get_if<BorrowOrigin::Parameter>(&a_.borrow_origins[origins.borrow->value].node);
                from_own_parameter = parameter != nullptr && a_.current_function &&
                                     parameter->function == *a_.current_function;
            }
            if (!from_own_parameter) {
                a_.diagnostic("E_BORROW_ESCAPE", value_span,
                              "borrowed return must derive directly from one borrowed parameter");
            } else if (a_.borrowed_parameters.size() != 1) {
                a_.diagnostic("E_AMBIGUOUS_BORROWED_RETURN", value_span,
                              "borrowed return source is ambiguous; exactly one borrowed parameter is required");
            }
        }
        const std::optional<TypeId> expected =
            context.in_function ? std::optional<TypeId>(context.result) : std::nullopt;
        const CheckResult result = a_.check_expr_expected(value, expected, env_, own, UseMode::Moving);
        if (context.in_function && result.ok && !a_.types_compatible(result.ty, context.result)) {
            a_.diagnostic("E_RETURN_TYPE", s.span,
                          "return expected " + a_.type_name(context.result) + ", found " + a_.type_name(result.ty));
        }
    }

    bool is_view(TypeId ty) const {
        const CanonicalType& t = a_.interner.at(ty);
        return t.is<CanonicalType::Borrow>() || t.is<CanonicalType::Slice>() || t.is<CanonicalType::StringView>();
    }

    // ---- Branches and loops ------------------------------------------------------------------

    bool is_bool(const CheckResult& result) const {
        return a_.interner.at(result.ty).is<CanonicalType::Bool>();
    }

    // A branch that always leaves (by `return`, `break` or `continue`) takes no part in the join:
    // what it moved or borrowed is not there after the `if`. A `break` or `continue` answers to
    // its loop instead (loop_exit below).
    void check(const quarn_ast::IfStmt& s, Ownership& own) {
        const CheckResult cond = a_.check_expr(s.cond, env_, own, UseMode::NonMoving);
        if (cond.ok && !is_bool(cond)) a_.diagnostic("E_CONDITION_TYPE", s.cond.span(), "if condition must be bool");
        const LocalOrigins before = a_.local_origins();
        Ownership then_state = own;
        a_.check_block(s.then_body, env_, then_state, in_loop_);
        const bool then_leaves = block_guarantees_exit(s.then_body);
        LocalOrigins then_origins = a_.local_origins();
        a_.set_local_origins(before);
        Ownership else_state = own;
        bool else_leaves = false;
        if (s.else_body) {
            a_.check_block(*s.else_body, env_, else_state, in_loop_);
            else_leaves = block_guarantees_exit(*s.else_body);
        }
        if (then_leaves && else_leaves) {
            a_.set_local_origins(before);  // nothing follows on this path
        } else if (then_leaves) {
            own = std::move(else_state);
        } else if (else_leaves) {
            own = std::move(then_state);
            a_.set_local_origins(std::move(then_origins));
        } else {
            a_.set_local_origins(a_.join_local_origins(then_origins, a_.local_origins(), s.span));
            if (then_state == else_state) {
                own = std::move(then_state);
            } else {
                a_.diagnostic("E_OWNERSHIP_MAYBE_MOVED", s.span,
                              "if branches leave an owned local in different move or borrow states");
            }
        }
    }

    // A loop body is checked on a copy of the state before the loop, with the origins the locals
    // may have at the loop's head: the origins before the loop joined with those each pass
    // through the body leaves (at its end and at each `continue`). When a pass widens them, the
    // body is checked again from the wider head, its earlier findings dropped, until nothing
    // changes. After the loop the locals may have the head's origins or those of any `break`.
    // The loop's own `break` and `continue` may leave a deferred block that contains the loop.
    // `body` checks the loop body on the given copy; it answers whether the copy differs from
    // the state before the loop.
    template <class Body>
    void loop(quarn_ast::Span span, const Ownership& own, std::string_view changed_message, Body body) {
        // Each widening raises one origin of a bounded lattice; nested loops multiply the passes,
        // so a function has a budget of passes after which it is refused.
        constexpr std::uint32_t kRecheckBudget = 256;
        LocalOrigins head = a_.local_origins();
        while (true) {
            const Trial trial(a_);
            a_.set_local_origins(head);
            a_.loop_exits.push_back(LoopExits{&own, std::nullopt, std::nullopt});
            const bool changed = [&] {
                Restore<bool> barrier(a_.deferred_loop_barrier);
                a_.deferred_loop_barrier = false;
                return body();
            }();
            LoopExits exits = std::move(a_.loop_exits.back());
            a_.loop_exits.pop_back();
            LocalOrigins next = a_.join_local_origins(head, a_.local_origins(), span);
            if (exits.continues) next = a_.join_local_origins(next, *exits.continues, span);
            if (next != head && a_.loop_rechecks < kRecheckBudget) {
                ++a_.loop_rechecks;
                trial.undo();
                head = std::move(next);
                continue;
            }
            if (next != head) {
                a_.diagnostic("E_OWNERSHIP_MAYBE_MOVED", span, "loop views change across too many nested loop joins");
            }
            if (changed) a_.diagnostic("E_OWNERSHIP_MAYBE_MOVED", span, changed_message);
            a_.set_local_origins(exits.breaks ? a_.join_local_origins(head, *exits.breaks, span) : head);
            return;
        }
    }
    void check(const quarn_ast::WhileStmt& s, Ownership& own) {
        const CheckResult cond = a_.check_expr(s.cond, env_, own, UseMode::NonMoving);
        if (cond.ok && !is_bool(cond)) {
            a_.diagnostic("E_CONDITION_TYPE", s.cond.span(),
                          "TypeError: while condition must be `bool`, found `" + a_.type_name(cond.ty) + "`");
        }
        loop(s.span, own, "loop body changes ownership state across a loop join", [&] {
            Ownership body_state = own;
            a_.check_block(s.body, env_, body_state, true);
            return body_state != own;
        });
    }

    void check(const quarn_ast::ForStmt& s, Ownership& own) {
        const CheckResult iterable = a_.check_expr(s.iterable, env_, own, UseMode::NonMoving);
        std::optional<TypeId> element;
        if (iterable.ok) {
            const CanonicalType& t = a_.interner.at(iterable.ty);
            if (t.is<CanonicalType::LegacyStr>()) element = iterable.ty;
            else if (const auto* list = t.get_if<CanonicalType::LegacyList>()) element = list->element;
            else if (const auto* slice = t.get_if<CanonicalType::Slice>()) element = slice->element;
            else if (const auto* array = t.get_if<CanonicalType::Array>()) element = array->element;
        }
        if (!element) {
            a_.diagnostic("E_FOR_TYPE", s.span,
                          "TypeError: `" + (iterable.ok ? a_.type_name(iterable.ty) : std::string("unknown")) +
                              "` is not iterable");
        }
        loop(s.span, own, "for body changes ownership state across a loop join", [&] {
            Ownership body_state = own;
            body_state.push_scope();
            if (element) {
                Binding item{s.span, *element};
                item.holds = Binding::Holds::LoopItem;
                body_state.bind(s.var, item);
            }
            a_.check_block(s.body, env_, body_state, true);
            body_state.pop_scope();
            return body_state != own;
        });
    }

    void check(const quarn_ast::MatchStmt& s, Ownership& own) {
        // The arms are checked with this block's in-loop flag.
        a_.match_in_loop = in_loop_;
        a_.check_match(s.mode, s.value, s.arms, env_, own, s.span);
    }

    void check(const quarn_ast::BreakStmt& s, Ownership& own) { loop_exit(s.span, CleanupExit::Break, own); }
    void check(const quarn_ast::ContinueStmt& s, Ownership& own) { loop_exit(s.span, CleanupExit::Continue, own); }

    // A `break` or `continue` joins the state before the loop (at its exit or its head): the
    // scopes opened inside the loop end here, and what is left must be that state. Its origins
    // go with it.
    void loop_exit(quarn_ast::Span span, CleanupExit exit, const Ownership& own) {
        if (!in_loop_) {
            a_.diagnostic("E_LOOP_CONTROL", span, "loop control statement used outside a loop");
            return;
        }
        if (a_.deferred_loop_barrier) {
            // The loop lies outside the deferred block, which is replayed at every exit.
            a_.diagnostic("E_LOOP_CONTROL", span, "loop control statement cannot leave a deferred block");
            return;
        }
        for (std::size_t i = a_.cleanup_scopes.size(); i > block_start_; --i) {
            const CleanupScope& entry = a_.cleanup_scopes[i - 1];
            a_.cleanup_edges.push_back(CleanupEdge{entry.span, span, exit, entry.depth});
        }
        if (a_.loop_exits.empty()) return;
        LoopExits& loop = a_.loop_exits.back();
        Ownership leaving = own;
        while (leaving.scopes.size() > loop.entry->scopes.size()) leaving.pop_scope();
        if (leaving != *loop.entry) {
            a_.diagnostic("E_OWNERSHIP_MAYBE_MOVED", span,
                          "loop exit leaves an owned local in a different move or borrow state than the loop entry");
        }
        // Only the locals bound outside the loop are still there.
        LocalOrigins origins = a_.local_origins();
        std::erase_if(origins.allocator, [&](const auto& entry) { return loop.entry->find(entry.first) == nullptr; });
        std::erase_if(origins.borrow, [&](const auto& entry) { return loop.entry->find(entry.first) == nullptr; });
        std::optional<LocalOrigins>& carried = exit == CleanupExit::Break ? loop.breaks : loop.continues;
        carried = carried ? a_.join_local_origins(*carried, origins, span) : std::move(origins);
    }

    // The deferred block is checked where it is written, in an ownership state of its own built
    // from its captures; the statements after it, and the block's end, leave through it.
    void check(const quarn_ast::DeferStmt& s, Ownership& own) {
        a_.check_captures(s.captures, own);
        {
            Ownership captured = a_.capture_environment(s.captures, own);
            Restore<std::uint32_t> in_deferred(a_.deferred_block_depth);
            Restore<bool> barrier(a_.deferred_loop_barrier);
            ++a_.deferred_block_depth;
            a_.deferred_loop_barrier = true;
            a_.check_block(s.body, env_, captured, in_loop_);
        }
        a_.cleanup_scopes.push_back(CleanupScope{s.span, a_.block_depth});
    }

    // A `let` of this block: the origins its name had before.
    struct Shadowed {
        std::string name;
        std::optional<AllocatorOriginId> allocator;
        std::optional<BorrowOriginId> borrow;
    };

    Analyzer& a_;
    const GenericEnv& env_;
    bool in_loop_;
    std::size_t block_start_;
    std::vector<Shadowed> shadowed_;
};

}  // namespace

void Analyzer::check_block(const std::vector<quarn_ast::Stmt>& statements, const GenericEnv& env,
                           Ownership& ownership, bool in_loop) {
    const std::size_t start = cleanup_scopes.size();
    ++block_depth;
    ownership.push_scope();
    BlockChecker checker(*this, env, in_loop, start);
    for (const quarn_ast::Stmt& statement : statements) checker.statement(statement, ownership);
    if (!statements.empty()) {
        const quarn_ast::Span last = statements.back().span();
        for (std::size_t i = cleanup_scopes.size(); i > start; --i) {
            const CleanupScope& entry = cleanup_scopes[i - 1];
            cleanup_edges.push_back(CleanupEdge{entry.span, last, CleanupExit::Fallthrough, entry.depth});
        }
    }
    if (cleanup_scopes.size() > start) cleanup_scopes.resize(start);
    checker.restore_shadowed();
    ownership.pop_scope();
    --block_depth;
}

bool block_guarantees_exit(const std::vector<quarn_ast::Stmt>& statements) {
    // Recursion follows the nesting of the last statements, which the parser bounds.
    if (statements.empty()) return false;
    const quarn_ast::Stmt& last = statements.back();
    switch (last.kind()) {
        case quarn_ast::StmtKind::Return:
        case quarn_ast::StmtKind::Break:
        case quarn_ast::StmtKind::Continue:
            return true;
        case quarn_ast::StmtKind::If: {
            const auto& s = std::get<quarn_ast::IfStmt>(last.node);
            return s.else_body && block_guarantees_exit(s.then_body) && block_guarantees_exit(*s.else_body);
        }
        case quarn_ast::StmtKind::Match: {
            const auto& s = std::get<quarn_ast::MatchStmt>(last.node);
            if (s.arms.empty()) return false;
            for (const auto& arm : s.arms) {
                if (!block_guarantees_exit(arm.body)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

namespace {

// Whether a `break` in the statements leaves the loop whose body they are: one that is not inside a
// nested loop (closure bodies are expressions and are not walked).
bool breaks_out(const std::vector<quarn_ast::Stmt>& statements) {
    for (const quarn_ast::Stmt& statement : statements) {
        switch (statement.kind()) {
            case quarn_ast::StmtKind::Break:
                return true;
            case quarn_ast::StmtKind::If: {
                const auto& s = std::get<quarn_ast::IfStmt>(statement.node);
                if (breaks_out(s.then_body) || (s.else_body && breaks_out(*s.else_body))) return true;
                break;
            }
            case quarn_ast::StmtKind::Match:
                for (const auto& arm : std::get<quarn_ast::MatchStmt>(statement.node).arms) {
                    if (breaks_out(arm.body)) return true;
                }
                break;
            case quarn_ast::StmtKind::Defer:
                if (breaks_out(std::get<quarn_ast::DeferStmt>(statement.node).body)) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

bool statement_can_complete(const quarn_ast::Stmt& statement) {
    switch (statement.kind()) {
        case quarn_ast::StmtKind::Return:
        case quarn_ast::StmtKind::Break:
        case quarn_ast::StmtKind::Continue:
            return false;
        case quarn_ast::StmtKind::If: {
            const auto& s = std::get<quarn_ast::IfStmt>(statement.node);
            return !s.else_body || block_can_complete(s.then_body) || block_can_complete(*s.else_body);
        }
        case quarn_ast::StmtKind::Match: {
            // Check refuses a match that does not cover every variant, so one arm always runs.
            const auto& s = std::get<quarn_ast::MatchStmt>(statement.node);
            return s.arms.empty() ||
                   std::ranges::any_of(s.arms, [](const quarn_ast::MatchArm& arm) { return block_can_complete(arm.body); });
        }
        case quarn_ast::StmtKind::While: {
            // Only a loop whose condition is the literal `true` runs until a `break` leaves it.
            const auto& s = std::get<quarn_ast::WhileStmt>(statement.node);
            const auto* literal = std::get_if<quarn_ast::BoolLitExpr>(&s.cond.node);
            return literal == nullptr || !literal->value || breaks_out(s.body);
        }
        default:
            return true;
    }
}

}  // namespace

bool block_can_complete(const std::vector<quarn_ast::Stmt>& statements) {
    // Recursion follows the nesting of statements, which the parser bounds.
    return std::ranges::all_of(statements, statement_can_complete);
}

}  // namespace quarn_hir
