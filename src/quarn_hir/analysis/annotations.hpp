// Written types outside the analyser's state: how a written name picks a definition, and the
// annotations that declarations written without a type take from their value or their returns.
//
// The analyser's own operations on written types (resolution into the type table, type names,
// compatibility, the Copy rule) are members of `Analyzer` (analyzer.hpp) and live in
// annotations.cpp beside `definition_name_matches`; the legacy inference lives with declaration
// collection (declarations.cpp).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"

namespace quarn_hir {

// Whether a definition named `defined` (a merged name such as "a.b.Point") is the one meant by
// `written`: the texts are equal, or their parts after the last "." are (a text without "." is
// its own last part). "a.b.Point" matches "Point" and "c.Point", never "Poin".
bool definition_name_matches(std::string_view defined, std::string_view written);

// The annotation a const or static written without a type takes from its value: literals give
// their own type (unit, int, float, bool, str, bytes), a non-empty list whose elements all infer
// one equal annotation gives a list of it, a unary operation or a cast gives its operand's
// annotation (never the cast's target). Anything else gives nothing.
std::optional<quarn_ast::TypeAnnotation> infer_legacy_global_annotation(const quarn_ast::Expr& value);

// The result annotation of a function written without one, from the first `return` with a
// value met in statement order: at the top level of the body it decides (possibly nothing);
// inside an `if` branch or a loop body only an inferable value decides, otherwise the search
// goes on after that statement. Literals give their type, a parameter's name its written type,
// a binary operation its left operand's annotation, a unary operation or cast its operand's, a
// call of `len` int. Nothing when no return decides (the caller then uses unit).
std::optional<quarn_ast::TypeAnnotation> infer_legacy_return_annotation(const std::vector<quarn_ast::Stmt>& body,
                                                                        const std::vector<quarn_ast::Param>& params);

}  // namespace quarn_hir
