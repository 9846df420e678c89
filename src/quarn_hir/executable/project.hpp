// Records of the executable program form: a loaded project as it crosses from the module loader
// to project analysis.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_hir::executable {

// One loaded module.
struct ProjectModuleInput {
    // Equal to the module's position in ProjectInput::modules.
    ModuleId id = 0;
    // The module file's stem.
    std::string name;
    // Top-level statements after comptime expansion; imports of standard host modules stay here
    // as Import statements.
    std::vector<quarn_ast::Stmt> statements;
    // Local-module imports: (alias as written, target module), sorted by alias and then by the
    // imported file's path. Every target is below the number of modules.
    std::vector<std::pair<std::string, ModuleId>> imports;
};

// A loaded project, owned by the caller.
struct ProjectInput {
    // One entry per module, in ModuleId order, dense from 0.
    std::vector<ProjectModuleInput> modules;
    // The module the user named.
    ModuleId root = 0;
};

}  // namespace quarn_hir::executable
