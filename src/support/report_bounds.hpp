// How far a report of source diagnostics goes. However many diagnostics a source gives, a report
// shows the first ones in their reported order and then one line counting the rest, so that a
// generated or corrupted file cannot fill a terminal, a log or a disk.
#pragma once

#include <cstddef>
#include <string>

namespace quarn_support {

// The number of diagnostics a report shows before it stops.
inline constexpr std::size_t kShownDiagnosticLimit = 50;

// The line that ends a report which leaves `rest` diagnostics out, without a line end:
// "... and 19950 more diagnostics" ("diagnostic" for one).
std::string more_diagnostics_line(std::size_t rest);

}  // namespace quarn_support
