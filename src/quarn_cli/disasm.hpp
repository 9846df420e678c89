// `quarn disasm <file>`: the bytecode listing of a program, compiled at level 1.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// The name a listing is titled with: the last component of `path` when it has one and it is
// valid UTF-8 (escaped and cut as a quoted piece), else "<source>". `run --trace` titles its
// listing the same way.
std::string listing_name(std::string_view path);

// Loads, analyses and monomorphises the program for the VM profile, compiles it to bytecode and
// writes the listing to standard output, every line escaped (it ends without a line break). Failures are
// drawn on standard error with the diagnostic's code as the kind; status 1.
int cmd_disasm(const std::string& path);

}  // namespace quarn
