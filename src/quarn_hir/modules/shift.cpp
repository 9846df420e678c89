/*
 * Walks a statement or expression tree and hands the positions stored in it to a callable that may
 * change them in place. Two mutually recursive templates do the walking, and the functions at the
 * end differ mainly in the callable they pass: one adds a line offset, others encode or decode a
 * generated position or fill in a missing block line. The walk has to reach a position exactly
 * once, because the offset is added rather than set and a second visit would shift it twice.
 */
#include "quarn_hir/modules/shift.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace quarn_hir::project {

namespace {

using namespace quarn_ast;

// Declared ahead because the recursion is mutual: statements hold expressions, and a closure
// expression holds a body of statements.
template <class Move>
void move_expression(Expr& expr, const Move& move);
template <class Move>
void move_statement(Stmt& stmt, const Move& move);

template <class Move>
void move_body(std::vector<Stmt>& body, const Move& move) {
    for (Stmt& stmt : body) {
        move_statement(stmt, move);
    }
}

template <class Move>
void move_all(std::vector<Expr>& exprs, const Move& move) {
    for (Expr& expr : exprs) {
        move_expression(expr, move);
    }
}

// Every position of a statement, once each.
template <class Move>
void move_statement(Stmt& stmt, const Move& move) {
    // The lambda is instantiated for each statement kind, and the assertion in the last branch
    // stops compilation when a new kind has no branch of its own.
    std::visit(
        [&move](auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (!std::is_same_v<S, ExprStmt>) {
                move(s.span);
            }
            if constexpr (std::is_same_v<S, ExprStmt>) {
                // No position of its own: the expression is shifted exactly once.
                move_expression(s.expr, move);
            } else if constexpr (std::is_same_v<S, ComptimeStmt>) {
                move_body(s.body, move);
            } else if constexpr (std::is_same_v<S, LetStmt> || std::is_same_v<S, ConstStmt> ||
                                 std::is_same_v<S, AssignStmt>) {
                move_expression(s.value, move);
            } else if constexpr (std::is_same_v<S, StaticStmt> || std::is_same_v<S, ReturnStmt>) {
                if (s.value) {
                    move_expression(*s.value, move);
                }
            } else if constexpr (std::is_same_v<S, StoreStmt>) {
                move_expression(s.target, move);
                move_expression(s.value, move);
            } else if constexpr (std::is_same_v<S, FnDefStmt>) {
                for (Param& param : s.params) {
                    move(param.span);
                }
                move_body(s.body, move);
            } else if constexpr (std::is_same_v<S, IfStmt>) {
                move_expression(s.cond, move);
                move_body(s.then_body, move);
                // An absent else branch is skipped; a present but empty one simply loops zero
                // times.
                if (s.else_body) {
                    move_body(*s.else_body, move);
                }
            } else if constexpr (std::is_same_v<S, WhileStmt>) {
                move_expression(s.cond, move);
                move_body(s.body, move);
            } else if constexpr (std::is_same_v<S, ForStmt>) {
                move_expression(s.iterable, move);
                move_body(s.body, move);
            } else if constexpr (std::is_same_v<S, StructDefStmt>) {
                for (StructField& field : s.fields) {
                    move(field.span);
                }
            } else if constexpr (std::is_same_v<S, EnumDefStmt>) {
                for (EnumVariant& variant : s.variants) {
                    move(variant.span);
                }
            } else if constexpr (std::is_same_v<S, MatchStmt>) {
                move_expression(s.value, move);
                for (MatchArm& arm : s.arms) {
                    move(arm.span);
                    // The pattern is itself a variant whose alternatives each carry a span,
                    // separate from the span of the arm.
                    std::visit([&move](auto& pattern) { move(pattern.span); },
                               arm.pattern.node);
                    move_body(arm.body, move);
                }
            } else if constexpr (std::is_same_v<S, DeferStmt>) {
                for (Capture& capture : s.captures) {
                    move(capture.span);
                }
                move_body(s.body, move);
            } else {
                // Import, Break, Continue: nothing more.
                static_assert(std::is_same_v<S, ImportStmt> || std::is_same_v<S, BreakStmt> ||
                              std::is_same_v<S, ContinueStmt>);
            }
        },
        stmt.node);
}

// Every position of an expression, once each.
template <class Move>
void move_expression(Expr& expr, const Move& move) {
    // A new expression kind that holds children needs a branch here: without one it still
    // compiles, but only its own position is moved.
    std::visit(
        [&move](auto& e) {
            using E = std::decay_t<decltype(e)>;
            move(e.span);
            if constexpr (std::is_same_v<E, ListExpr>) {
                move_all(e.elements, move);
            } else if constexpr (std::is_same_v<E, BinaryExpr>) {
                move_expression(*e.left, move);
                move_expression(*e.right, move);
            } else if constexpr (std::is_same_v<E, IndexExpr>) {
                move_expression(*e.target, move);
                move_expression(*e.index, move);
            } else if constexpr (std::is_same_v<E, UnaryExpr> || std::is_same_v<E, BorrowExpr> ||
                                 std::is_same_v<E, TryExpr> || std::is_same_v<E, DropExpr> ||
                                 std::is_same_v<E, CastExpr> || std::is_same_v<E, BitcastExpr>) {
                move_expression(*e.expr, move);
            } else if constexpr (std::is_same_v<E, CallExpr>) {
                move_all(e.args, move);
            } else if constexpr (std::is_same_v<E, MemberCallExpr>) {
                move_all(e.args, move);
                move_expression(*e.object, move);
            } else if constexpr (std::is_same_v<E, MemberExpr>) {
                move_expression(*e.object, move);
            } else if constexpr (std::is_same_v<E, GenericApplyExpr>) {
                move_expression(*e.target, move);
            } else if constexpr (std::is_same_v<E, InvokeExpr>) {
                move_expression(*e.callee, move);
                move_all(e.args, move);
                for (NamedArgument& arg : e.named_args) {
                    move(arg.span);
                    move_expression(arg.value, move);
                }
            } else if constexpr (std::is_same_v<E, ClosureExpr>) {
                for (Capture& capture : e.captures) {
                    move(capture.span);
                }
                for (Param& param : e.params) {
                    move(param.span);
                }
                // Leads back into the statement walk, so code nested in a closure moves together
                // with the code around it.
                move_body(e.body, move);
            }
            // Literals (FStr included) and identifiers: nothing more.
        },
        expr.node);
}

}  // namespace

std::uint64_t shifted_line(std::uint64_t line, std::uint64_t offset) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return line > kMax - offset ? kMax : line + offset;
}

// Only the line changes, so a generated position keeps the call, line and column packed in its
// column. Block lines have to be set before a nonzero shift: afterwards the line is no longer 0,
// and set_generated_origin would leave it alone.
void shift_statement_span(Stmt& stmt, std::uint64_t offset) {
    move_statement(stmt, [offset](Span& span) { span.line = shifted_line(span.line, offset); });
}

void shift_expression_span(Expr& expr, std::uint64_t offset) {
    move_expression(expr, [offset](Span& span) { span.line = shifted_line(span.line, offset); });
}

std::expected<void, Span> place_generated_statement(Stmt& stmt, std::uint64_t expansion) {
    std::optional<Span> unfit;
    move_statement(stmt, [expansion, &unfit](Span& span) {
        // The walk cannot be stopped early, so after the first failure the remaining visits do
        // nothing and `unfit` keeps that first position.
        if (unfit || is_generated(span)) return;
        const GeneratedPosition at{0, expansion, span.line, span.col};
        if (!fits_generated(at)) {
            // Saved before any overwrite, so the caller gets the line and column as the text
            // counts them.
            unfit = span;
            return;
        }
        span = generated_span(at);
    });
    if (unfit) return std::unexpected(*unfit);
    return {};
}

// Drops the block line and the call number, so positions from different calls may coincide
// afterwards. Written positions stay as they are.
void unplace_generated_statement(Stmt& stmt) {
    move_statement(stmt, [](Span& span) {
        if (const auto generated = split_generated(span)) span = Span{generated->line, generated->column};
    });
}

void set_generated_origin(Span& span, std::uint64_t origin) {
    if (is_generated(span) && span.line == 0) span.line = origin;
}

void set_generated_origin(Stmt& stmt, std::uint64_t origin) {
    // The inner call picks the Span overload, which does the filtering.
    move_statement(stmt, [origin](Span& span) { set_generated_origin(span, origin); });
}

}  // namespace quarn_hir::project
