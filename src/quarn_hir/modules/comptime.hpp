// Expansion of `comptime` blocks: every top-level block of a statement list runs on the bounded
// evaluator (ctfe.hpp), and the source text its `emit_source` calls produce is tokenised, parsed,
// expanded in its turn and spliced where the block stood. The result holds no top-level
// `comptime` block. The first failure ends the expansion and is returned as the list of one
// diagnostic; nothing generated before it is kept.
#pragma once

#include <cstddef>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/modules/ctfe.hpp"

namespace quarn_hir::ctfe {

// Expands one parsed program's statements with a fresh budget (expansion depth 0).
Result<std::vector<quarn_ast::Stmt>> expand_comptime_program(std::vector<quarn_ast::Stmt> statements);

// Expands the top-level `comptime` blocks of `statements` at expansion `depth`, charging
// `budget`. Blocks nested inside other statements are copied along unexpanded.
Result<std::vector<quarn_ast::Stmt>> expand_statements(std::vector<quarn_ast::Stmt> statements, std::size_t depth,
                                                       Budget& budget);

// Checks one pure-function definition standing directly in a block and enters it in `functions`.
Result<void> register_pure_function(const quarn_ast::FnDefStmt& function, FunctionTable& functions);

// Runs one statement list of a block at statement `nesting`; generated statements are appended
// to `output`.
Result<void> execute_comptime_body(const std::vector<quarn_ast::Stmt>& body, Locals& locals,
                                   const FunctionTable& functions, std::size_t depth, std::size_t nesting,
                                   Budget& budget, std::vector<quarn_ast::Stmt>& output);

// Runs a nested body as a scope: locals it declares vanish at its end, assignments to outer
// locals stay.
Result<void> execute_ctfe_scope(const std::vector<quarn_ast::Stmt>& body, Locals& locals,
                                const FunctionTable& functions, std::size_t depth, std::size_t nesting,
                                Budget& budget, std::vector<quarn_ast::Stmt>& output);

}  // namespace quarn_hir::ctfe
