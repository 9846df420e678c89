// The command dispatcher of quarnc: the first word chooses the command, compared as exact text.
//
//   "link"            link_command.hpp
//   "assemble"        qrnasm/assemble_command.hpp
//   "pack-user"       pack_user_command.hpp
//   "check-portable"  check_portable_command.hpp
//   anything else     the native build (also with no word at all)
//
// Every command gets the whole list, its own first word included, and skips that word itself.
// The dispatcher adds no errors of its own; there is no help option ("--help" goes to build).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "quarn_build/cli_error.hpp"

namespace quarn_native::cli {

std::expected<void, CliError> run_args(const std::vector<std::string>& args);

}  // namespace quarn_native::cli
