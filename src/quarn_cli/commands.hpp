// The commands of `quarn`: each returns the process exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_bytecode/program.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_vm/value.hpp"

namespace quarn {

int cmd_tokens(const std::string& path);
int cmd_ast(const std::string& path);
int cmd_frontend_status();
int cmd_frontend_compare(const std::string& path);

// The concrete project of the program rooted at `path` (loaded, analysed for `profile` under the
// hosted data layout, monomorphised), or nothing after its diagnostics have been drawn against the
// root file.
std::optional<quarn_hir::executable::ConcreteHirProject> concrete_project(const std::string& path,
                                                                          quarn_hir::Profile profile);

// The bytecode the VM runs for `project` (compiled at level 1). Compiling is the first step of the
// VM's run: a compile failure keeps its message and position, and memory running out while
// compiling ends it with the engine's "out of memory" error at 1:1, as running out later does.
std::expected<quarn_bytecode::canonical::CanonicalBytecodeProject, quarn_vm::VmError> vm_bytecode(
    const quarn_hir::executable::ConcreteHirProject& project);

// `run <file> [arg ...]`: runs the program on the tree interpreter with the program arguments and
// writes its output unchanged, or draws its RuntimeError (status 1). `vm` runs it on the bytecode
// VM instead; `trace` does too, after writing the bytecode's listing on standard error.
int cmd_run(const std::string& path, bool vm, bool trace, std::vector<std::string> args);

// A failure of the running program at `path` (a runtime error, or the VM's compile failure), drawn
// against the project's sources under the kind "RuntimeError".
void print_runtime_error(const std::string& path, std::string_view message, std::uint64_t line, std::uint64_t column);

// `check <file>`: the whole road to the concrete project; the ok line on standard output, or the
// drawn diagnostics.
int cmd_check(const std::string& path);

// `inspect <path> [option words]` of a source file; ELF files are refused for now.
int cmd_inspect(const std::string& path, const std::vector<std::string>& options);

}  // namespace quarn
