/*
 * Builds sorted, duplicate-free lists of marker strings describing a project's public generic
 * definitions and the drop functions of its public types. The helpers format the strings and look
 * symbols up in the project's module and name maps. The systems_compiler functions rescan the
 * whole project for one module, while the modern_native ones fill a map for all modules in one
 * pass and derive their other results from it. Both families share the marker formats but name
 * drop contracts differently. Nothing in the project is modified, and no state is kept between
 * calls.
 */
#include "quarn_build/markers.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace quarn_native {
namespace {

using quarn_hir::FunctionDef;
using quarn_hir::SymbolId;
using quarn_hir::executable::CanonicalHirProject;

// The sort must come first, because std::unique drops only neighbours that are equal: {b, a, b}
// becomes {a, b, b} and then {a, b}.
void sort_unique(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Moves the strings out of `more` and leaves `names` unsorted, so callers run sort_unique
// afterwards.
void append_all(std::vector<std::string>& names, std::vector<std::string> more) {
    names.insert(names.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A symbol missing from the map is in no module, so its definition is skipped rather than
// reported.
bool belongs_to(const CanonicalHirProject& project, SymbolId symbol, quarn_hir::ModuleId module) {
    const auto found = project.symbol_modules.find(symbol);
    return found != project.symbol_modules.end() && found->second == module;
}

// The name a definition was declared with, or its own name when the map has none.
std::string_view link_name(const CanonicalHirProject& project, SymbolId symbol, std::string_view own) {
    // The view returned points into the project's map or at the caller's `own`, so it is good only
    // while that storage lives. The marker builders copy it into a new string at once.
    const auto found = project.symbol_names.find(symbol);
    return found != project.symbol_names.end() ? std::string_view(found->second) : own;
}

// The first drop function, in definition order, whose drop target is `type`.
const FunctionDef* first_drop_function(const CanonicalHirProject& project, SymbolId type) {
    // A drop function with no target compares unequal to every type. The pointer returned refers
    // into the project's own function list, and is null when the type has no drop function.
    for (const auto& function : project.program.program.functions) {
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target == type) return &function;
    }
    return nullptr;
}

// Kind "fn", name "map", generic definition 7 and two parameters give
// "__quarn_generic:fn:map:7:2". The definition number keeps two definitions of the same name apart
// when duplicates are removed.
std::string generic_marker(std::string_view kind, std::string_view name, quarn_hir::GenericDefId generic,
                           std::size_t params) {
    return "__quarn_generic:" + std::string(kind) + ":" + std::string(name) + ":" + std::to_string(generic.value) +
           ":" + std::to_string(params);
}

// Type "Buf", drop function "release", type symbol 12 and one parameter give
// "__quarn_drop:Buf:release:12:1"; for a type without generic parameters the last field is 0.
std::string drop_marker(std::string_view type_name, std::string_view drop_name, SymbolId type_symbol,
                        std::size_t params) {
    return "__quarn_drop:" + std::string(type_name) + ":" + std::string(drop_name) + ":" +
           std::to_string(type_symbol.value) + ":" + std::to_string(params);
}

// One drop contract per public type of `module` with a drop function, named by link names.
std::vector<std::string> drop_markers(const CanonicalHirProject& project, quarn_hir::ModuleId module) {
    std::vector<std::string> names;
    for (const auto& type : project.program.program.type_defs) {
        if (!type.is_public || !belongs_to(project, type.symbol, module)) continue;
        // Only the type has to be public and in the module; the drop function's own visibility and
        // module are not tested.
        const FunctionDef* drop = first_drop_function(project, type.symbol);
        if (drop == nullptr) continue;
        // The count is that of the type's generic parameters, not of the drop function's.
        names.push_back(drop_marker(link_name(project, type.symbol, type.name),
                                    link_name(project, drop->symbol, drop->name), type.symbol,
                                    type.generic_params.size()));
    }
    return names;
}

}  // namespace

namespace systems_compiler {

std::vector<std::string> generic_metadata_markers(const CanonicalHirProject& project, quarn_hir::ModuleId module) {
    const auto& checked = project.program.program;
    std::vector<std::string> names;
    for (const auto& function : checked.functions) {
        // The test of `generic` also guards the dereference in the marker call below.
        if (!function.generic || !function.is_public || !belongs_to(project, function.symbol, module)) continue;
        names.push_back(generic_marker("fn", link_name(project, function.symbol, function.name), *function.generic,
                                       function.generic_params.size()));
    }
    for (const auto& type : checked.type_defs) {
        if (!type.generic || !type.is_public || !belongs_to(project, type.symbol, module)) continue;
        names.push_back(generic_marker("type", link_name(project, type.symbol, type.name), *type.generic,
                                       type.generic_params.size()));
    }
    sort_unique(names);
    return names;
}

std::vector<std::string> drop_metadata_markers(const CanonicalHirProject& project, quarn_hir::ModuleId module) {
    std::vector<std::string> names = drop_markers(project, module);
    sort_unique(names);
    return names;
}

std::vector<std::string> object_metadata_markers_for_module(const CanonicalHirProject& project,
                                                            quarn_hir::ModuleId module) {
    std::vector<std::string> names = generic_metadata_markers(project, module);
    // Generic markers go in first, yet "__quarn_drop" sorts before "__quarn_generic", so the
    // joined list needs a sort of its own even though both parts arrive sorted.
    append_all(names, drop_metadata_markers(project, module));
    sort_unique(names);
    return names;
}

}  // namespace systems_compiler

namespace modern_native {

std::map<quarn_hir::ModuleId, std::vector<std::string>> i686_modern_metadata_markers_by_module(
    const CanonicalHirProject& project) {
    const auto& checked = project.program.program;
    const auto module_of = [&](SymbolId symbol) -> std::optional<quarn_hir::ModuleId> {
        const auto found = project.symbol_modules.find(symbol);
        return found != project.symbol_modules.end() ? std::optional(found->second) : std::nullopt;
    };
    // The first drop function of each type, in definition order.
    std::map<SymbolId, const FunctionDef*> drops;
    for (const auto& function : checked.functions) {
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target) {
            // emplace leaves an existing entry alone, so a later drop function for the same type
            // is ignored, which matches first_drop_function.
            drops.emplace(*function.drop_target, &function);
        }
    }
    std::map<quarn_hir::ModuleId, std::vector<std::string>> names;
    for (const auto& function : checked.functions) {
        if (!function.generic || !function.is_public) continue;
        if (const auto module = module_of(function.symbol)) {
            // Indexing the map creates the module's list, so it is done only when there is a
            // marker to add; a module without markers gets no entry.
            names[*module].push_back(generic_marker("fn", link_name(project, function.symbol, function.name),
                                                    *function.generic, function.generic_params.size()));
        }
    }
    for (const auto& type : checked.type_defs) {
        if (!type.is_public) continue;
        const auto module = module_of(type.symbol);
        if (!module) continue;
        // The two tests are independent: a generic type with a drop function gives both markers, a
        // plain one with a drop function only the drop contract.
        if (type.generic) {
            names[*module].push_back(generic_marker("type", link_name(project, type.symbol, type.name), *type.generic,
                                                    type.generic_params.size()));
        }
        if (const auto drop = drops.find(type.symbol); drop != drops.end()) {
            names[*module].push_back(
                drop_marker(type.name, drop->second->name, type.symbol, type.generic_params.size()));
        }
    }
    for (auto& [module, list] : names) sort_unique(list);
    return names;
}

std::vector<std::string> i686_modern_metadata_markers_for_module(const CanonicalHirProject& project,
                                                                 quarn_hir::ModuleId module) {
    auto names = i686_modern_metadata_markers_by_module(project);
    const auto found = names.find(module);
    // The list can be moved out because the map is local to this call.
    return found != names.end() ? std::move(found->second) : std::vector<std::string>{};
}

std::vector<std::string> i686_modern_metadata_markers(const CanonicalHirProject& project) {
    std::vector<std::string> names;
    // The temporary map lives until the loop ends, so its lists can be moved from. They arrive in
    // module order, each sorted by itself, which leaves the joined list unsorted.
    for (auto& [module, list] : i686_modern_metadata_markers_by_module(project)) append_all(names, std::move(list));
    sort_unique(names);
    return names;
}

}  // namespace modern_native
}  // namespace quarn_native
