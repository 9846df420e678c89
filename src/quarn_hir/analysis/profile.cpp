// Pass 9: the profile's rules over the syntax tree.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

void Analyzer::validate_profile_statement(const quarn_ast::Stmt&) {}

void Analyzer::validate_profile_expression(const quarn_ast::Expr&) {}

}  // namespace quarn_hir
