// Admission and operand checks of intrinsic calls.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

CheckResult Analyzer::check_intrinsic_call(std::string_view, HirIntrinsic, const std::vector<quarn_ast::Expr>&,
                                           quarn_ast::Span, const GenericEnv&, Ownership&) {
    return CheckResult::failed();
}

}  // namespace quarn_hir
