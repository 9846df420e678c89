// The native `build` command, shared by `quarn build` and `quarnc`: one source file becomes one
// product for one of the six native targets — a relocatable object, a static archive, a kernel or
// user executable, a flat kernel image or a Windows console program.
//
//   quarn build <source.qrn> --target <triple> --emit elf|exe|bin|obj|staticlib -o <output>
//               [--opt-level 0|1] [--dump-ir] [--dump-native-mir] [--dump-machine-code]
//
// The command parses its words, checks that the source is readable text, refuses to overwrite it,
// runs the pipeline the target and emit kind select, reads the product back, prints the requested
// dumps and only then replaces the output file. It never prints its own failure: the program's
// entry prints the returned CliError.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quarn_build/cli_error.hpp"
#include "quarn_build/output.hpp"
#include "quarn_build/readback.hpp"
#include "quarn_native/mir/native_mir.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::cli {

// The parsed command line.
struct BuildOptions {
    std::filesystem::path source;
    std::string output;  // as typed
    target::TargetSpec target;
    EmitKind emit = EmitKind::Elf;
    native_mir::NativeOptimizationLevel level = native_mir::NativeOptimizationLevel::O1;
    DumpRequest dumps;
};

// Parses the words after the program's command word (a first word "build" is dropped as well).
// Every failure is an Argument error; the first one ends parsing.
std::expected<BuildOptions, CliError> parse_build_args(std::span<const std::string> words);

// The names of a kernel's link inputs, one per module path in order: "{stem}.o", or
// "{stem}-{i}.o" (i the module's index) when an earlier module took that name already, so that
// modules of the same file name in different folders link side by side. A path without a UTF-8
// file stem is Compile (source, "source module has no UTF-8 file stem").
std::expected<std::vector<std::string>, CliError> kernel_link_input_names(
    const std::filesystem::path& source, std::span<const std::filesystem::path> module_paths);

// Runs the whole command: writes the requested dumps on standard output and the product to the
// output path, or returns the first failure (nothing written, no dump printed).
std::expected<void, CliError> run_build_args(std::span<const std::string> words);

}  // namespace quarn_native::cli
