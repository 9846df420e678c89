// Moves every source position of a merged module into the module's own line range: line + n *
// 1,000,000 for module n, saturating at the largest line, columns unchanged. A shifted line
// below the next module's offset therefore tells both the module (line / 1,000,000) and the
// line in its file (line % 1,000,000).
#pragma once

#include <cstdint>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_hir::project {

inline constexpr std::uint64_t kModuleLineStride = 1000000;

// The line offset of a module; cannot overflow (a 32-bit id times 10^6 fits 64 bits).
constexpr std::uint64_t module_line_offset(ModuleId module) {
    return static_cast<std::uint64_t>(module) * kModuleLineStride;
}

// Adds `offset` to the line of every position in the tree, once each. Type annotations hold no
// positions and are not visited.
void shift_statement_span(quarn_ast::Stmt& stmt, std::uint64_t offset);
void shift_expression_span(quarn_ast::Expr& expr, std::uint64_t offset);

}  // namespace quarn_hir::project
