/*
 * Turns a diagnostic list into bounded text: each shown diagnostic goes through `line_of`, then
 * through escaping, and a list 3 longer than the limit ends with a line counting 3.
 */
#include "quarn_hir/diagnostic_report.hpp"

#include <algorithm>

#include "support/report_bounds.hpp"
#include "support/text.hpp"

namespace quarn_hir {

std::string diagnostics_report(const std::vector<Diagnostic>& diagnostics) {
    return diagnostics_report(diagnostics, [](const Diagnostic& d) { return to_string(d); });
}

std::string diagnostics_report(const std::vector<Diagnostic>& diagnostics,
                             const std::function<std::string(const Diagnostic&)>& line_of) {
    const std::size_t shown = std::min(diagnostics.size(), quarn_support::kShownDiagnosticLimit);
    std::string out;
    for (std::size_t i = 0; i < shown; ++i) {
        // Separators precede lines, so an empty list gives an empty string.
        if (i != 0) out += '\n';
        out += quarn_support::printable_message(line_of(diagnostics[i]));
    }
    if (shown < diagnostics.size()) out += '\n' + quarn_support::more_diagnostics_line(diagnostics.size() - shown);
    return out;
}

}  // namespace quarn_hir
