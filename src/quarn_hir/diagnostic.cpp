#include "quarn_hir/diagnostic.hpp"

#include <algorithm>

#include "quarn_hir/modules/locations.hpp"
#include "support/text.hpp"

namespace quarn_hir {

Diagnostic make_diagnostic(std::string_view code, quarn_ast::Span span, std::string message) {
    // The quoted names are cut as the user wrote them: a merged prefix, which the reports remove,
    // does not count.
    return Diagnostic{quarn_support::bounded_message(message, project::merged_prefix_length), std::string(code), span};
}

std::string to_string(const Diagnostic& diagnostic) {
    // Without a module table a merged line stays as it is; generated code is named by its block
    // and its place in the generated text.
    const project::SourcePosition at = project::source_position(diagnostic.span, 0);
    std::string out;
    out.reserve(diagnostic.code.size() + diagnostic.message.size() + 32);
    out.append(diagnostic.code);
    out.append(" at ");
    out.append(std::to_string(at.line));
    out.push_back(':');
    out.append(std::to_string(at.column));
    out.append(": ");
    out.append(project::located_message(diagnostic.message, at));
    return out;
}

bool diagnostic_less(const Diagnostic& a, const Diagnostic& b) {
    // Generated code stands at the line of the block that generated it, with columns after every
    // written column of that line, ordered by emit_source call, then by line and column of its text.
    if (a.span.line != b.span.line) return a.span.line < b.span.line;
    if (a.span.col != b.span.col) return a.span.col < b.span.col;
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned char, and a prefix sorts before its extensions.
    return a.code < b.code;
}

void sort_diagnostics(std::vector<Diagnostic>& diagnostics) {
    std::stable_sort(diagnostics.begin(), diagnostics.end(), diagnostic_less);
}

}  // namespace quarn_hir
