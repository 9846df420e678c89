// The commands of `quarn`: each returns the process exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn {

int cmd_tokens(const std::string& path);
int cmd_ast(const std::string& path);
int cmd_frontend_status();
int cmd_frontend_compare(const std::string& path);

// The checked program of the project rooted at `path` (its modules loaded, merged and analysed
// for `profile` under the hosted data layout), or nothing after its diagnostics have been drawn
// against the root file.
std::optional<quarn_hir::HirProgram> checked_program(const std::string& path, quarn_hir::Profile profile);

// `check <file>`: the ok line on standard output, or the drawn diagnostics.
int cmd_check(const std::string& path);

// `inspect <path> [option words]` of a source file; ELF files are refused for now.
int cmd_inspect(const std::string& path, const std::vector<std::string>& options);

}  // namespace quarn
