#include "quarn_hir/modules/shift.hpp"

#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

namespace quarn_hir::project {

namespace {

using namespace quarn_ast;

void shift(Span& span, std::uint64_t offset) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    span.line = span.line > kMax - offset ? kMax : span.line + offset;
}

void shift_body(std::vector<Stmt>& body, std::uint64_t offset) {
    for (Stmt& stmt : body) {
        shift_statement_span(stmt, offset);
    }
}

void shift_all(std::vector<Expr>& exprs, std::uint64_t offset) {
    for (Expr& expr : exprs) {
        shift_expression_span(expr, offset);
    }
}

}  // namespace

void shift_statement_span(Stmt& stmt, std::uint64_t offset) {
    std::visit(
        [offset](auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (!std::is_same_v<S, ExprStmt>) {
                shift(s.span, offset);
            }
            if constexpr (std::is_same_v<S, ExprStmt>) {
                // No position of its own: the expression is shifted exactly once.
                shift_expression_span(s.expr, offset);
            } else if constexpr (std::is_same_v<S, ComptimeStmt>) {
                shift_body(s.body, offset);
            } else if constexpr (std::is_same_v<S, LetStmt> || std::is_same_v<S, ConstStmt> ||
                                 std::is_same_v<S, AssignStmt>) {
                shift_expression_span(s.value, offset);
            } else if constexpr (std::is_same_v<S, StaticStmt> || std::is_same_v<S, ReturnStmt>) {
                if (s.value) {
                    shift_expression_span(*s.value, offset);
                }
            } else if constexpr (std::is_same_v<S, StoreStmt>) {
                shift_expression_span(s.target, offset);
                shift_expression_span(s.value, offset);
            } else if constexpr (std::is_same_v<S, FnDefStmt>) {
                for (Param& param : s.params) {
                    shift(param.span, offset);
                }
                shift_body(s.body, offset);
            } else if constexpr (std::is_same_v<S, IfStmt>) {
                shift_expression_span(s.cond, offset);
                shift_body(s.then_body, offset);
                if (s.else_body) {
                    shift_body(*s.else_body, offset);
                }
            } else if constexpr (std::is_same_v<S, WhileStmt>) {
                shift_expression_span(s.cond, offset);
                shift_body(s.body, offset);
            } else if constexpr (std::is_same_v<S, ForStmt>) {
                shift_expression_span(s.iterable, offset);
                shift_body(s.body, offset);
            } else if constexpr (std::is_same_v<S, StructDefStmt>) {
                for (StructField& field : s.fields) {
                    shift(field.span, offset);
                }
            } else if constexpr (std::is_same_v<S, EnumDefStmt>) {
                for (EnumVariant& variant : s.variants) {
                    shift(variant.span, offset);
                }
            } else if constexpr (std::is_same_v<S, MatchStmt>) {
                shift_expression_span(s.value, offset);
                for (MatchArm& arm : s.arms) {
                    shift(arm.span, offset);
                    std::visit([offset](auto& pattern) { shift(pattern.span, offset); },
                               arm.pattern.node);
                    shift_body(arm.body, offset);
                }
            } else if constexpr (std::is_same_v<S, DeferStmt>) {
                for (Capture& capture : s.captures) {
                    shift(capture.span, offset);
                }
                shift_body(s.body, offset);
            } else {
                // Import, Break, Continue: nothing more.
                static_assert(std::is_same_v<S, ImportStmt> || std::is_same_v<S, BreakStmt> ||
                              std::is_same_v<S, ContinueStmt>);
            }
        },
        stmt.node);
}

void shift_expression_span(Expr& expr, std::uint64_t offset) {
    std::visit(
        [offset](auto& e) {
            using E = std::decay_t<decltype(e)>;
            shift(e.span, offset);
            if constexpr (std::is_same_v<E, ListExpr>) {
                shift_all(e.elements, offset);
            } else if constexpr (std::is_same_v<E, BinaryExpr>) {
                shift_expression_span(*e.left, offset);
                shift_expression_span(*e.right, offset);
            } else if constexpr (std::is_same_v<E, IndexExpr>) {
                shift_expression_span(*e.target, offset);
                shift_expression_span(*e.index, offset);
            } else if constexpr (std::is_same_v<E, UnaryExpr> || std::is_same_v<E, BorrowExpr> ||
                                 std::is_same_v<E, TryExpr> || std::is_same_v<E, DropExpr> ||
                                 std::is_same_v<E, CastExpr> || std::is_same_v<E, BitcastExpr>) {
                shift_expression_span(*e.expr, offset);
            } else if constexpr (std::is_same_v<E, CallExpr>) {
                shift_all(e.args, offset);
            } else if constexpr (std::is_same_v<E, MemberCallExpr>) {
                shift_all(e.args, offset);
                shift_expression_span(*e.object, offset);
            } else if constexpr (std::is_same_v<E, MemberExpr>) {
                shift_expression_span(*e.object, offset);
            } else if constexpr (std::is_same_v<E, GenericApplyExpr>) {
                shift_expression_span(*e.target, offset);
            } else if constexpr (std::is_same_v<E, InvokeExpr>) {
                shift_expression_span(*e.callee, offset);
                shift_all(e.args, offset);
                for (NamedArgument& arg : e.named_args) {
                    shift(arg.span, offset);
                    shift_expression_span(arg.value, offset);
                }
            } else if constexpr (std::is_same_v<E, ClosureExpr>) {
                for (Capture& capture : e.captures) {
                    shift(capture.span, offset);
                }
                for (Param& param : e.params) {
                    shift(param.span, offset);
                }
                shift_body(e.body, offset);
            }
            // Literals (FStr included) and identifiers: nothing more.
        },
        expr.node);
}

}  // namespace quarn_hir::project
