// Enum variant construction and match checking.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

CheckResult Analyzer::check_variant_constructor(const quarn_ast::Expr&, std::string_view,
                                                const std::vector<quarn_ast::Expr>&, const GenericEnv&, Ownership&,
                                                quarn_ast::Span) {
    return CheckResult::failed();
}

void Analyzer::check_match(quarn_ast::MatchMode, const quarn_ast::Expr&, const std::vector<quarn_ast::MatchArm>&,
                           const GenericEnv&, Ownership&, quarn_ast::Span) {}

}  // namespace quarn_hir
