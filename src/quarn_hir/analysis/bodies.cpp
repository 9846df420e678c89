// Passes 6 to 8: the top-level block, the function bodies and the generic capabilities.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

// Pass 6.
void Analyzer::check_top_level_block(const std::vector<quarn_ast::Stmt>&) {}

// Pass 7.
void Analyzer::check_function_bodies(const std::vector<quarn_ast::Stmt>&) {}

// Pass 8.
void Analyzer::check_generic_capabilities() {}

}  // namespace quarn_hir
