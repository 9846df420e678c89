// The one check every reader of a path from outside makes before the system sees it.
#pragma once

#include <string_view>

namespace quarn_support {

// The reason every reader of a path from outside (a manifest, an import, a typed word, a program)
// gives for one holding a NUL byte: the system would take it cut at the NUL, and so name another
// file.
inline constexpr std::string_view kPathNulMessage = "path contains a NUL byte";

// Whether `path` holds a NUL byte, and so cannot name a file as given.
inline bool path_has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace quarn_support
