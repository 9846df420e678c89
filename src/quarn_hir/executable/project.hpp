// Records that carry a project through the pipeline: the loaded modules as they cross from the
// module loader to project analysis, the analysed project in executable form, the monomorphised
// (concrete) project, and their function and program records; and the four operations of the
// analysis front door.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/hir.hpp"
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

// ---------------------------------------------------------------------------------------------
// The analysed program in executable form (generic bodies still open)

// One function of the analysed program. `public` is `is_public` here.
struct HirFunction {
    std::string name;  // merged, module-qualified
    std::vector<HirLocal> params;  // LocalIds 0 to n-1
    std::vector<HirLocal> locals;  // every local, parameters included, in LocalId order
    std::vector<HirStatement> body;
    std::optional<GenericDefId> generic;
    std::optional<SymbolId> drop_target;
    quarn_ast::Span span;
    SymbolId symbol;
    TypeId result;
    bool is_public = false;
    quarn_ast::FunctionKind kind = quarn_ast::FunctionKind::Normal;
    quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
    bool declaration_only = false;
    std::optional<quarn_ast::InterruptClass> interrupt;
    friend bool operator==(const HirFunction&, const HirFunction&) = default;
};

// What the executable builder produces.
// The entry statements that stand for one top-level statement: those in [begin, end), the
// statement's own at `own`; the others are work the builder put around it (an operand made into a
// local before it, a value it made dropped after it).
struct EntryStatementRange {
    std::size_t begin = 0;
    std::size_t own = 0;
    std::size_t end = 0;
    friend bool operator==(const EntryStatementRange&, const EntryStatementRange&) = default;
};

struct ExecutableHirProgram {
    HirProgram program;  // the checked program, type table completed by the builder
    std::vector<HirFunction> functions;  // one per top-level function definition, source order
    std::vector<HirGlobal> globals;      // in the order they are set: declaration order, and in
                                         // a project each module's after its imports' ones
    std::vector<HirStatement> entry;     // top-level statements, run after the global initialisers
    std::vector<EntryStatementRange> entry_ranges;  // one per top-level statement, in order
    bool instance_types_added = false;
};

// The result of analyze_project.
struct CanonicalHirProject {
    std::vector<ModuleId> modules;  // the input modules' ids, input order
    ExecutableHirProgram program;
    std::map<ModuleId, std::string> module_names;
    std::map<SymbolId, ModuleId> symbol_modules;
    std::map<SymbolId, std::string> symbol_names;  // the name inside the defining module
    ModuleId root = 0;
};

// ---------------------------------------------------------------------------------------------
// The concrete (monomorphised) program

// A function and its type arguments (empty for a non-generic function). Ordered by symbol, then
// by the type arguments element by element, a shorter list before a longer one it begins
// (std::vector's lexicographic order).
struct FunctionInstanceKey {
    SymbolId symbol;
    std::vector<TypeId> type_args;
    friend bool operator==(const FunctionInstanceKey&, const FunctionInstanceKey&) = default;
    friend auto operator<=>(const FunctionInstanceKey&, const FunctionInstanceKey&) = default;
};

// The index of a ConcreteHirFunction in ConcreteHirProgram::functions.
struct FunctionInstanceId {
    std::uint32_t value = 0;
    friend bool operator==(const FunctionInstanceId&, const FunctionInstanceId&) = default;
    friend auto operator<=>(const FunctionInstanceId&, const FunctionInstanceId&) = default;
};

// One function instance. `name` is the function's name for an instance without type arguments,
// else "__quarn_mono_" + name + "_t{id}" per type argument. `public` is `is_public` here: the
// definition's flag without type arguments, false otherwise.
struct ConcreteHirFunction {
    std::vector<TypeId> type_args;
    SymbolId symbol;
    std::string name;
    std::vector<HirLocal> params;
    std::vector<HirLocal> locals;
    std::vector<HirStatement> body;  // substituted, drop glue materialised
    std::optional<SymbolId> drop_target;
    quarn_ast::Span span;
    FunctionInstanceId id;
    TypeId result;
    bool is_public = false;
    quarn_ast::FunctionKind kind = quarn_ast::FunctionKind::Normal;
    quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
    bool declaration_only = false;
    std::optional<quarn_ast::InterruptClass> interrupt;
    friend bool operator==(const ConcreteHirFunction&, const ConcreteHirFunction&) = default;
};

// What the monomorphiser produces. There is no entry function: an executor runs the global
// initialisers, then `entry`.
struct ConcreteHirProgram {
    HirProgram program;  // type table extended by the monomorphiser; `profile` as analysed
    std::vector<ConcreteHirFunction> functions;  // indexed by FunctionInstanceId, completion order
    std::vector<HirGlobal> globals;              // copied from the executable program
    std::vector<HirStatement> entry;             // copied from the executable program
    std::vector<EntryStatementRange> entry_ranges;  // copied from the executable program
    bool instance_types_added = false;
};

// The result of monomorphize_project: the canonical project's maps with the concrete program.
struct ConcreteHirProject {
    std::vector<ModuleId> modules;
    ConcreteHirProgram program;
    std::map<ModuleId, std::string> module_names;
    std::map<SymbolId, ModuleId> symbol_modules;
    std::map<SymbolId, std::string> symbol_names;
    ModuleId root = 0;
};

// ---------------------------------------------------------------------------------------------
// The analysis front door

// Checks the modules' numbering and imports, merges them, analyses and lowers the program, and
// records which module defines each top-level symbol.
std::expected<CanonicalHirProject, Diagnostics> analyze_project(const ProjectInput& input, Profile profile,
                                                               const TargetDataLayout& layout);
// Analysis and lowering of an already merged program.
std::expected<ExecutableHirProgram, Diagnostics> analyze_executable(const quarn_ast::Program& program,
                                                                    Profile profile,
                                                                    const TargetDataLayout& layout);
// The concrete project the engines and the native lowering consume.
std::expected<ConcreteHirProject, Diagnostic> monomorphize_project(const CanonicalHirProject& project);
// The gate native builds pass before lowering.
std::expected<void, Diagnostic> validate_project_profile(const ConcreteHirProject& project, Profile profile);

}  // namespace quarn_hir::executable
