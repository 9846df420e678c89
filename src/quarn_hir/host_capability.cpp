/*
 * Gives a capability's variant name as an owned string or as stream output.
 */
#include "quarn_hir/host_capability.hpp"

#include <ostream>

namespace quarn_hir::executable {

std::string debug_text(HostCapabilityId id) { return std::string(name(id)); }

std::ostream& operator<<(std::ostream& out, HostCapabilityId id) { return out << name(id); }

}  // namespace quarn_hir::executable
