// Test support for call, match and signature checks: an analyser that has run the passes before
// the bodies over a source text, and the statements of that text, so that one call or one
// statement can be checked on its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_test {

struct PreparedAnalysis {
    quarn_ast::Program program;
    std::unique_ptr<quarn_hir::Analyzer> analyzer;

    // The diagnostics reported so far, in their text form and emission order.
    std::vector<std::string> diagnostics() const {
        std::vector<std::string> lines;
        for (const auto& d : analyzer->diagnostics) lines.push_back(quarn_hir::to_string(d));
        return lines;
    }
    // The expression of the last statement, which must be an expression statement.
    const quarn_ast::Expr& last_expr() const {
        const auto* stmt = std::get_if<quarn_ast::ExprStmt>(&program.stmts.back().node);
        if (stmt == nullptr) throw std::logic_error("the last statement is no expression");
        return stmt->expr;
    }
};

// Declarations, type definitions, signatures, globals and by-value cycles of `source`; the bodies
// and top-level statements are left unchecked.
inline PreparedAnalysis prepare(std::string_view source, quarn_hir::Profile profile = quarn_hir::Profile::Hosted) {
    PreparedAnalysis prepared;
    auto program = parse_source(source);
    if (!program) throw std::runtime_error("source does not parse: " + quarn_hir::to_string(program.error().front()));
    prepared.program = std::move(*program);
    prepared.analyzer = std::make_unique<quarn_hir::Analyzer>(profile, quarn_hir::kHostedDataLayout);
    quarn_hir::Analyzer& a = *prepared.analyzer;
    a.install_prelude();
    a.collect(prepared.program.stmts);
    a.check_type_definitions();
    a.check_function_signatures();
    a.check_globals();
    a.check_by_value_cycles();
    return prepared;
}

}  // namespace quarn_test
