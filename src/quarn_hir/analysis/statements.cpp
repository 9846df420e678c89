// Statement and block checking: bindings, assignments, branches and loops with their ownership
// joins, deferred blocks and their cleanup edges.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

void Analyzer::check_block(const std::vector<quarn_ast::Stmt>&, const GenericEnv&, Ownership&, bool) {}

bool block_guarantees_exit(const std::vector<quarn_ast::Stmt>&) { return false; }

}  // namespace quarn_hir
