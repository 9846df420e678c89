#include "quarn_build/retention.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>

namespace quarn_native::modern_native {
namespace {

using quarn_hir::executable::ConcreteHirFunction;
using quarn_hir::executable::ConcreteHirProject;
using native_mir::NativeMirFunction;
using native_mir::NativeMirProject;

constexpr std::string_view kStringPrefix = "__quarn_string_";
constexpr std::string_view kClosurePrefix = "__quarn_closure_";

quarn_hir::ModuleId declaring_module(const ConcreteHirProject& project, quarn_hir::SymbolId symbol) {
    const auto found = project.symbol_modules.find(symbol);
    if (found == project.symbol_modules.end()) {
        throw std::logic_error("symbol " + std::to_string(symbol.value) + " has no module");
    }
    return found->second;
}

// The concrete function a native function was lowered from, if its instance exists.
const ConcreteHirFunction* concrete_of(const ConcreteHirProject& project, const NativeMirFunction& function) {
    const auto& functions = project.program.functions;
    return function.instance < functions.size() ? &functions[function.instance] : nullptr;
}

bool is_private_function(const ConcreteHirFunction* concrete) {
    return concrete != nullptr && !concrete->is_public && concrete->kind == quarn_ast::FunctionKind::Normal;
}

// Calls `visit` with every name a function refers to directly: direct callees and the symbols
// whose address it takes.
template <class Visit>
void for_each_referenced_name(const NativeMirFunction& function, Visit&& visit) {
    for (const auto& block : function.blocks) {
        for (const auto& spanned : block.instructions) {
            if (const auto* call = spanned.inst.get_if<native_mir::NativeMirInst::Call>()) {
                if (const auto* direct = std::get_if<native_mir::NativeCallee::Direct>(&call->callee.node)) {
                    visit(direct->symbol);
                }
            } else if (const auto* address = spanned.inst.get_if<native_mir::NativeMirInst::GlobalAddress>()) {
                visit(address->symbol);
            }
        }
    }
}

}  // namespace

void retain_module_mir_definitions(const ConcreteHirProject& project, quarn_hir::ModuleId module,
                                   NativeMirProject& program) {
    const auto& concrete = project.program;

    // The instances the module owns.
    std::set<std::uint32_t> kept;
    for (const auto& function : concrete.functions) {
        const quarn_hir::ModuleId owner =
            function.type_args.empty() ? declaring_module(project, function.symbol) : project.root;
        if (owner == module) kept.insert(function.id.value);
    }

    // Private functions that kept code reaches, to a fixpoint.
    std::map<std::string, std::uint32_t, std::less<>> private_functions;
    for (const auto& function : program.functions) {
        if (is_private_function(concrete_of(project, function))) private_functions.emplace(function.name, function.instance);
    }
    for (std::size_t before = 0; before != kept.size();) {
        before = kept.size();
        for (const auto& function : program.functions) {
            if (!kept.contains(function.instance)) continue;
            for_each_referenced_name(function, [&](const std::string& name) {
                if (const auto found = private_functions.find(name); found != private_functions.end()) {
                    kept.insert(found->second);
                }
            });
        }
    }
    std::erase_if(program.functions, [&](const NativeMirFunction& function) { return !kept.contains(function.instance); });

    // Globals: the module's own, and the literals and private globals its kept code addresses.
    std::set<std::string, std::less<>> globals;
    std::set<std::string, std::less<>> private_globals;
    for (const auto& global : concrete.globals) {
        if (declaring_module(project, global.symbol) == module) globals.insert(global.name);
        if (!global.is_public) private_globals.insert(global.name);
    }
    for (const auto& function : program.functions) {
        for (const auto& block : function.blocks) {
            for (const auto& spanned : block.instructions) {
                const auto* address = spanned.inst.get_if<native_mir::NativeMirInst::GlobalAddress>();
                if (address == nullptr) continue;
                if (address->symbol.starts_with(kStringPrefix) || private_globals.contains(address->symbol)) {
                    globals.insert(address->symbol);
                }
            }
        }
    }
    std::erase_if(program.globals, [&](const native_mir::NativeMirGlobal& global) { return !globals.contains(global.name); });
}

std::set<std::string> i686_local_object_symbols_for_module(const ConcreteHirProject& project,
                                                           const NativeMirProject& program) {
    std::set<std::string> locals;
    for (const auto& function : program.functions) {
        if (function.name.starts_with(kClosurePrefix)) {
            locals.insert(function.name);
            continue;
        }
        const ConcreteHirFunction* concrete = concrete_of(project, function);
        if (concrete == nullptr || concrete->kind != quarn_ast::FunctionKind::Normal) continue;
        if (!concrete->is_public || !concrete->type_args.empty()) locals.insert(function.name);
    }
    std::set<std::string, std::less<>> private_globals;
    for (const auto& global : project.program.globals) {
        if (!global.is_public) private_globals.insert(global.name);
    }
    for (const auto& global : program.globals) {
        if (global.name.starts_with(kStringPrefix) || private_globals.contains(global.name)) locals.insert(global.name);
    }
    return locals;
}

std::set<std::string> i686_external_object_symbols_for_module(const ConcreteHirProject& project,
                                                              const NativeMirProject& program) {
    std::set<std::string, std::less<>> defined;
    for (const auto& global : program.globals) defined.insert(global.name);
    std::set<std::string, std::less<>> program_globals;
    for (const auto& global : project.program.globals) program_globals.insert(global.name);
    std::set<std::string> external;
    for (const auto& function : program.functions) {
        for_each_referenced_name(function, [&](const std::string& name) {
            if (program_globals.contains(name) && !defined.contains(name)) external.insert(name);
        });
    }
    return external;
}

}  // namespace quarn_native::modern_native
