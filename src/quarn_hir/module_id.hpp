// The number of one module of a loaded project.
#pragma once

#include <cstdint>

namespace quarn_hir {

// Modules are numbered 0, 1, 2, ... in path order of their files, so the root module is not
// necessarily module 0. After merging, every source line of module n is offset by n * 1,000,000.
using ModuleId = std::uint32_t;

}  // namespace quarn_hir
