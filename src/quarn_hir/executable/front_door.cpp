// The analysis front door: module checks, merging, analysis, the executable builder and the
// project's symbol maps, in that order; the first step that fails gives the result.
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/executable/builder.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/project.hpp"

namespace quarn_hir::executable {

namespace {

constexpr quarn_ast::Span kProjectSpan{1, 1};

// Numbering and import targets; the merge relies on both.
Diagnostics check_modules(const ProjectInput& input) {
    Diagnostics found;
    for (std::size_t i = 0; i < input.modules.size(); ++i) {
        const ProjectModuleInput& module = input.modules[i];
        if (module.id != i) {
            found.push_back(make_diagnostic("E_MODULE_ORDER", kProjectSpan,
                                            "project modules must use dense canonical ModuleId order"));
            break;
        }
        for (const auto& import : module.imports) {
            if (import.second >= input.modules.size()) {
                found.push_back(make_diagnostic("E_MODULE_IMPORT_TARGET", kProjectSpan,
                                                "module import target is outside the canonical project"));
                break;
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Diagnostic& a, const Diagnostic& b) {
        if (a.span != b.span) return a.span < b.span;
        return a.code < b.code;
    });
    return found;
}

// The symbol of every definition by its name; a function before a type before a global of the
// same name.
std::map<std::string_view, SymbolId> symbols_by_name(const HirProgram& program) {
    std::map<std::string_view, SymbolId> symbols;
    for (const FunctionDef& def : program.functions) symbols.try_emplace(def.name, def.symbol);
    for (const TypeDef& def : program.type_defs) symbols.try_emplace(def.name, def.symbol);
    for (const GlobalDef& def : program.globals) symbols.try_emplace(def.name, def.symbol);
    return symbols;
}

// Puts the globals in the order their initialisers run: the modules' initialisation order,
// each module's own globals in the order they were declared.
void order_globals(std::vector<HirGlobal>& globals, const std::map<SymbolId, ModuleId>& modules,
                   const std::vector<ModuleId>& order) {
    std::vector<std::size_t> rank(order.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] < rank.size()) rank[order[i]] = i;
    }
    const auto rank_of = [&](const HirGlobal& global) {
        const auto found = modules.find(global.symbol);
        return found == modules.end() || found->second >= rank.size() ? rank.size() : rank[found->second];
    };
    std::stable_sort(globals.begin(), globals.end(),
                     [&](const HirGlobal& a, const HirGlobal& b) { return rank_of(a) < rank_of(b); });
}

}  // namespace

std::expected<ExecutableHirProgram, Diagnostics> analyze_executable(const quarn_ast::Program& program, Profile profile,
                                                                    const TargetDataLayout& layout) {
    // The checked program: every diagnostic the analyser finds.
    auto checked = quarn_hir::analyze(program, profile, layout);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Its executable form: the builder stops at its first failure.
    auto lowered = executable_from_analyzed(program, std::move(*checked));
    if (!lowered) return std::unexpected(Diagnostics{std::move(lowered.error())});
    return std::move(*lowered);
}

std::expected<CanonicalHirProject, Diagnostics> analyze_project(const ProjectInput& input, Profile profile,
                                                               const TargetDataLayout& layout) {
    // Module numbering and imports, before anything relies on them.
    if (Diagnostics found = check_modules(input); !found.empty()) return std::unexpected(std::move(found));
    // One flat program with merged names, and where each merged name came from.
    auto merged = project::resolve_project_ast_at_merged_positions(input);
    if (!merged) return std::unexpected(std::move(merged.error()));
    // Analysis and lowering.
    auto lowered = analyze_executable(merged->program, profile, layout);
    if (!lowered) return std::unexpected(std::move(lowered.error()));

    // Which module defines each symbol, and its name there.
    CanonicalHirProject result;
    const std::map<std::string_view, SymbolId> symbols = symbols_by_name(lowered->program);
    for (const auto& [merged_name, origin] : merged->symbols) {
        const auto found = symbols.find(merged_name);
        const std::optional<SymbolId> symbol =
            found == symbols.end() ? std::nullopt : std::optional<SymbolId>(found->second);
        if (!symbol) {
            return std::unexpected(Diagnostics{make_diagnostic(
                "E_PROJECT_SYMBOL_ID", kProjectSpan, "resolved project symbol `" + merged_name + "` has no SymbolId")});
        }
        result.symbol_modules[*symbol] = origin.first;
        result.symbol_names[*symbol] = origin.second;
    }
    for (const ProjectModuleInput& module : input.modules) {
        result.modules.push_back(module.id);
        result.module_names[module.id] = module.name;
    }
    // A module's globals are set after those of the modules it imports, which its initialisers
    // may read.
    order_globals(lowered->globals, result.symbol_modules, project::initialization_order(input));
    result.program = std::move(*lowered);
    result.root = input.root;
    return result;
}

}  // namespace quarn_hir::executable
