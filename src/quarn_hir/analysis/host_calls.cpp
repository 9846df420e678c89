// Calls of standard host-module functions.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

CheckResult Analyzer::check_host_call(std::string_view, std::string_view, const std::vector<quarn_ast::Expr>&,
                                      const GenericEnv&, Ownership&, quarn_ast::Span) {
    return CheckResult::failed();
}

}  // namespace quarn_hir
