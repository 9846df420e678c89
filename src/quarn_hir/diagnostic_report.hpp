// A report of a list of diagnostics as text, bounded whatever the list's length.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quarn_hir/diagnostic.hpp"

namespace quarn_hir {

// A report of diagnostics in list order, one line each, without a line end after the last: the
// first quarn_support::kShownDiagnosticLimit lines, then one line counting the rest. Each line is
// `line_of` the diagnostic, or its text form, with its control characters escaped and cut at
// quarn_support::kMessageLimit bytes.
std::string diagnostics_report(const std::vector<Diagnostic>& diagnostics);
std::string diagnostics_report(const std::vector<Diagnostic>& diagnostics,
                               const std::function<std::string(const Diagnostic&)>& line_of);

}  // namespace quarn_hir
