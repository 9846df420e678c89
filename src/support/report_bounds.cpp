/*
 * Words the closing count: 1 gives "... and 1 more diagnostic", 2 gives "diagnostics".
 */
#include "support/report_bounds.hpp"

namespace quarn_support {

std::string more_diagnostics_line(std::size_t rest) {
    return "... and " + std::to_string(rest) + (rest == 1 ? " more diagnostic" : " more diagnostics");
}

}  // namespace quarn_support
