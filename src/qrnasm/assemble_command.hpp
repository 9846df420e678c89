// The `assemble` command of qrnasm and quarnc: one QRNASM64 source becomes one x86-64 relocatable
// object for x86_64-quarn-none.
//
//   [assemble] <source> --target <triple> -o|--output <object>
//
// The arguments are checked first, then that the output is not the source, then the source is
// read (a regular file of at most 1 MiB, UTF-8), assembled, and the object written through the
// transactional output routine. Nothing is printed; the caller reports the CliError.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "quarn_build/cli_error.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::cli {

struct AssembleOptions {
    quarn_native::target::TargetSpec target;
    std::string source;
    std::string output;
};

// The options of an argument list, or the first Argument error.
std::expected<AssembleOptions, CliError> parse_assemble_args(const std::vector<std::string>& args);

// Runs the command on the argument list (without the program name).
std::expected<void, CliError> run_assemble_args(const std::vector<std::string>& args);

}  // namespace quarn_native::cli
