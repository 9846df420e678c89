#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"

namespace quarn_hir {

// One source-level error. The message is complete as produced; the code is a
// fixed text beginning "E_" (held by value so that no producer can leave it
// dangling); the span is 1:1 when the fault has no position.
struct Diagnostic {
    std::string message;
    std::string code;
    quarn_ast::Span span;
};

using Diagnostics = std::vector<Diagnostic>;

// Builds a diagnostic at the given position. The names and tokens the message quotes between
// backticks come from the source: this is where each is cut, once, at the one limit of quoted text,
// a merged name as the user wrote it (quarn_support::bounded_message); printers only escape.
Diagnostic make_diagnostic(std::string_view code, quarn_ast::Span span, std::string message);

// "CODE at L:C: message", the form every printer of diagnostics uses.
std::string to_string(const Diagnostic& diagnostic);

// Strict ordering key: line, then column, then code compared bytewise (a code
// that is a prefix of another sorts first).
bool diagnostic_less(const Diagnostic& a, const Diagnostic& b);

// Stable sort by line, column and code; equal keys keep their order.
void sort_diagnostics(std::vector<Diagnostic>& diagnostics);

}  // namespace quarn_hir
