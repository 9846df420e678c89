// Expression checking: types, operators, casts, ownership actions and the fact of each
// expression.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

CheckResult Analyzer::check_expr(const quarn_ast::Expr& expr, const GenericEnv& env, Ownership& ownership,
                                 UseMode mode) {
    return check_expr_expected(expr, std::nullopt, env, ownership, mode);
}

CheckResult Analyzer::check_expr_expected(const quarn_ast::Expr&, std::optional<TypeId>, const GenericEnv&,
                                          Ownership&, UseMode) {
    return CheckResult::failed();
}

std::optional<std::uint32_t> Analyzer::bitcast_size(TypeId) const { return std::nullopt; }

}  // namespace quarn_hir
