// The escape check: nothing the analysis accepts outlives what it points at.
//
// One pass over the checked program (its statements and the facts the earlier passes recorded)
// that follows, for every value, the set of owners it may point at, and refuses every store or
// return that would let a value outlive one of them. escape.cpp states the rule in full.
#pragma once

#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/diagnostic.hpp"

namespace quarn_hir {

class Analyzer;

// The escape and loan findings of the program's function bodies and top-level statements, in
// the order of the statements (E_BORROW_ESCAPE, E_CLOSURE_ESCAPE, E_ASSIGN_WHILE_BORROWED,
// E_MOVE_WHILE_BORROWED, E_BORROW_CONFLICT). Reads the analyser's facts, functions and globals;
// changes nothing. Each body is walked on its own, so the cost grows with the program's size.
std::vector<Diagnostic> check_escapes(const Analyzer& analyzer, const std::vector<quarn_ast::Stmt>& statements);

}  // namespace quarn_hir
