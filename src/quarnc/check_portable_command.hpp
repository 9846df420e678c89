// The `check-portable` command of quarnc: whether a source project is strictly portable.
//
//   check-portable <source.qrn>
//
// The project is loaded and validated under the ten profile and data-layout pairs; on success one
// line goes to standard output, in one write:
//   "QUARN STRICT PORTABLE: PASS profiles={n} interface={16 lower-case hex digits}"
// A failure is reported after the path, one diagnostic per line, each at its module's own line
// (and path, for a module other than the root). No file is written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quarn_build/cli_error.hpp"

namespace quarn_native::cli {

// The result line, with its line feed.
std::string portable_pass_line(std::uint32_t profiles, std::uint64_t fingerprint);

// Runs the whole command on the argument list (without the program name): exactly the command
// word and one path, which is used unchanged even when it begins with "-".
std::expected<void, CliError> run_check_portable_args(const std::vector<std::string>& args);

}  // namespace quarn_native::cli
