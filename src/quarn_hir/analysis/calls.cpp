// Calls by name: the built-ins, callable locals, struct initialisers and functions with their
// generic instances and resolved addresses.
#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {

CheckResult Analyzer::check_named_call(std::string_view, const std::vector<quarn_ast::TypeAnnotation>&,
                                       const std::vector<quarn_ast::Expr>&,
                                       const std::vector<quarn_ast::NamedArgument>&, const GenericEnv&, Ownership&,
                                       quarn_ast::Span) {
    return CheckResult::failed();
}

std::string display_function_name(std::string_view name) { return std::string(name); }

}  // namespace quarn_hir
