// Project merging: turns a loaded project (every module with its own statements) into the one
// flat statement list that semantic analysis checks.
//
// Every top-level declaration that becomes a program-wide symbol gets its merged name:
//   private declaration of module n        __quarn_m{n}_{name}
//     (except the root module's private user_main and kernel_main, which keep their names)
//   public declaration, name unique        {name}
//   public declaration, name shared        __quarn_pub_m{n}_{name}
//     (also for a unique name that a module importing module n binds itself, as a local,
//     parameter, capture, type parameter, nested declaration or root top-level let: alias.name
//     in that module must not become a plain name its own binding would take)
//   alias of a standard host-module import __quarn_host_m{n}_{alias}
// References between modules (alias.member) are resolved through the Rewriter (rewrite.hpp),
// the root module's top-level lets that its functions use become mutable statics, and every
// position of module n is moved to line + n * 1,000,000 (shift.hpp).
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/module_id.hpp"
#include "quarn_hir/modules/rewrite.hpp"
#include "quarn_hir/modules/shift.hpp"

namespace quarn_hir::project {

// Merged name -> (declaring module, name as written in that module).
using SymbolMap = std::map<std::string, std::pair<ModuleId, std::string>>;

// The merged program and its symbol map.
struct MergedProject {
    quarn_ast::Program program;
    SymbolMap symbols;
};

// Merges the project. Never stops at the first fault: every module is rewritten and every
// diagnostic collected; on failure the diagnostics come back sorted stably by line, column and
// code (positions module-local). The input is only read. A module whose id differs from its
// position, or an import target outside the project, breaks the caller's guarantee and throws
// std::logic_error.
std::expected<MergedProject, std::vector<Diagnostic>> resolve_project_ast(
    const executable::ProjectInput& project);

// As resolve_project_ast, with the diagnostics at merged positions like every later stage's (a
// module's lines moved up by its shift), so that each names its own module; sorted the same way.
std::expected<MergedProject, std::vector<Diagnostic>> resolve_project_ast_at_merged_positions(
    const executable::ProjectInput& project);

// The order in which the modules' globals are set and their top-level statements run (merging
// emits the modules in it): each module after every module it imports,
// otherwise in ModuleId (path) order. The loader refuses a cycle of imports; should the input
// hold one anyway, the modules left in it follow in ModuleId order.
std::vector<ModuleId> initialization_order(const executable::ProjectInput& project);

// The merged names.
std::string private_merged_name(ModuleId module, std::string_view name);
std::string public_merged_name(ModuleId module, std::string_view name);
std::string host_alias_name(ModuleId module, std::string_view alias);

// Adds alias -> path for every standard host-module import ("std." path) in the statements,
// also inside function, if/else, while, for, defer and match-arm bodies (not inside closures or
// comptime blocks). The first import of an alias wins.
void collect_host_imports(const std::vector<quarn_ast::Stmt>& statements,
                          std::map<std::string, std::string>& imports);

// Adds every name the statements declare: lets, consts, statics, types, functions with their
// parameters, loop variables, import aliases and match bindings, recursively through bodies
// (expressions are not entered).
void collect_declared_names_in_statements(const std::vector<quarn_ast::Stmt>& statements,
                                          std::set<std::string>& names);

// Adds every plain name the statements or the expression refer to (identifiers, called names,
// assigned names), recursively, closure bodies included. No scoping is applied.
void collect_referenced_names_in_statements(const std::vector<quarn_ast::Stmt>& statements,
                                            std::set<std::string>& names);
void collect_referenced_names_in_expression(const quarn_ast::Expr& expression,
                                            std::set<std::string>& names);

// The names of the root module's top-level lets that its functions use, directly or through the
// initialisers of other such lets: merging makes every top-level let of these names a
// program-wide mutable static, while the other root lets stay local to the root's top-level code.
std::set<std::string> root_lets_made_static(const executable::ProjectModuleInput& root);

}  // namespace quarn_hir::project
