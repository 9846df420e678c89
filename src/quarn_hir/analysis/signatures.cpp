// Passes 3 to 5: function signatures, globals and by-value cycles.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

// Pass 3.
void Analyzer::check_function_signatures() {}

// Pass 4.
void Analyzer::check_globals() {}

// Pass 5.
void Analyzer::check_by_value_cycles() {}

bool Analyzer::definition_contains_by_value_cycle(SymbolId, std::set<SymbolId>&) { return false; }

}  // namespace quarn_hir
