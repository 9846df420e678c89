/*
 * Selects from a whole native program the definitions that one module's object needs, and names
 * the symbols that are local or external there. The constructor builds lookup tables from the
 * project and the program; retain then starts at the instances a module owns and follows private
 * references until nothing new turns up. local_symbols and external_symbols work on the result of
 * such a cut, not on the whole program. After construction the tables are only read, so one
 * ModuleRetention can cut many modules in any order.
 */
#include "quarn_build/retention.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quarn_native::modern_native {
namespace {

using quarn_hir::executable::ConcreteHirFunction;
using quarn_hir::executable::ConcreteHirProject;
using native_mir::NativeMirFunction;
using native_mir::NativeMirProject;

// String literals and closures are recognised by these name prefixes alone, so the names given to
// them during lowering must start with exactly this text.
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
    // The instance number is used as a position in the concrete function list, while owned_ stores
    // function ids and looks them up as instances. Ids, positions and instance numbers must
    // therefore be one numbering. A number past the end gives null.
    return function.instance < functions.size() ? &functions[function.instance] : nullptr;
}

// False for null and for any kind but Normal, so a reference to a drop function does not pull a
// copy of it into the object.
bool is_private_function(const ConcreteHirFunction* concrete) {
    return concrete != nullptr && !concrete->is_public && concrete->kind == quarn_ast::FunctionKind::Normal;
}

// Calls `visit` with every name a function refers to directly: direct callees and the symbols
// whose address it takes.
template <class Visit>
void for_each_referenced_name(const NativeMirFunction& function, Visit&& visit) {
    // A call through a value adds no name at the call itself; its target is seen where its address
    // is taken. The same name may be visited many times, so visitors must tolerate repeats.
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

ModuleRetention::ModuleRetention(const ConcreteHirProject& project, const NativeMirProject& program)
    : project_(project), program_(program) {
    const auto& concrete = project.program;
    for (const auto& function : concrete.functions) {
        // A generic instance goes to the root module whatever module declared it, and its symbol's
        // module is not looked up at all.
        const quarn_hir::ModuleId owner =
            function.type_args.empty() ? declaring_module(project, function.symbol) : project.root;
        owned_[owner].push_back(function.id.value);
    }
    for (std::size_t i = 0; i < program.functions.size(); ++i) {
        const NativeMirFunction& function = program.functions[i];
        // Several native functions can share an instance, since a closure carries that of its
        // enclosing function. A closure inside a private function thus enters private_functions_
        // under its own name but with the enclosing instance, and a reference to it keeps both.
        functions_of_[function.instance].push_back(i);
        if (is_private_function(concrete_of(project, function))) {
            private_functions_.emplace(function.name, function.instance);
        }
    }
    for (const auto& global : concrete.globals) {
        module_globals_[declaring_module(project, global.symbol)].insert(global.name);
        if (!global.is_public) private_globals_.insert(global.name);
        program_globals_.insert(global.name);
    }
    // Positions are stored rather than copies, so that retain can sort them back into program
    // order.
    for (std::size_t i = 0; i < program.globals.size(); ++i) globals_named_[program.globals[i].name].push_back(i);
}

NativeMirProject ModuleRetention::retain(quarn_hir::ModuleId module) const {
    // The instances the module owns, and the private functions their code reaches, followed to
    // the end: each instance is looked at once.
    std::set<std::uint32_t> kept;
    std::vector<std::uint32_t> pending;
    const auto keep = [&](std::uint32_t instance) {
        // An instance is queued only when it is new to the set, which ends the walk on cycles: if
        // private f and g call each other, each is queued once.
        if (kept.insert(instance).second) pending.push_back(instance);
    };
    if (const auto owned = owned_.find(module); owned != owned_.end()) {
        for (const std::uint32_t instance : owned->second) keep(instance);
    }
    std::vector<std::size_t> functions;
    while (!pending.empty()) {
        const std::uint32_t instance = pending.back();
        pending.pop_back();
        const auto native = functions_of_.find(instance);
        // An instance with no native function adds nothing and is not an error.
        if (native == functions_of_.end()) continue;
        for (const std::size_t index : native->second) {
            functions.push_back(index);
            for_each_referenced_name(program_.functions[index], [&](const std::string& name) {
                // Only private functions are followed. The name of a public function owned
                // elsewhere is not found here and stays a reference to another object.
                if (const auto found = private_functions_.find(name); found != private_functions_.end()) {
                    keep(found->second);
                }
            });
        }
    }
    // The stack yields functions in the order they were reached, for example 7, 2, 4, and sorting
    // restores 2, 4, 7. Each position belongs to one instance, so there are no duplicates to
    // remove.
    std::ranges::sort(functions);

    // Globals: the module's own, and the literals and private globals its kept code addresses.
    std::set<std::string, std::less<>> globals;
    if (const auto own = module_globals_.find(module); own != module_globals_.end()) globals = own->second;
    for (const std::size_t index : functions) {
        for (const auto& block : program_.functions[index].blocks) {
            for (const auto& spanned : block.instructions) {
                const auto* address = spanned.inst.get_if<native_mir::NativeMirInst::GlobalAddress>();
                if (address == nullptr) continue;
                // A public global of another module fails both tests and is left out;
                // external_symbols reports it later.
                if (address->symbol.starts_with(kStringPrefix) || private_globals_.contains(address->symbol)) {
                    globals.insert(address->symbol);
                }
            }
        }
    }
    std::vector<std::size_t> global_indices;
    // The names form a set, so a literal addressed in several places is copied once. A name with
    // no native global is skipped.
    for (const auto& name : globals) {
        if (const auto found = globals_named_.find(name); found != globals_named_.end()) {
            global_indices.insert(global_indices.end(), found->second.begin(), found->second.end());
        }
    }
    std::ranges::sort(global_indices);

    // The kept definitions, in their order in the whole program.
    NativeMirProject retained;
    // The result starts out empty, so anything else a module's program must carry over from the
    // whole one has to be copied here, as the pointer size is.
    retained.pointer_bytes = program_.pointer_bytes;
    retained.functions.reserve(functions.size());
    for (const std::size_t index : functions) retained.functions.push_back(program_.functions[index]);
    retained.globals.reserve(global_indices.size());
    for (const std::size_t index : global_indices) retained.globals.push_back(program_.globals[index]);
    return retained;
}

std::set<std::string> ModuleRetention::local_symbols(const NativeMirProject& retained) const {
    std::set<std::string> locals;
    for (const auto& function : retained.functions) {
        // Closures are settled before the concrete lookup, which would return the enclosing
        // function: a closure in a public function would otherwise be judged public and left out.
        if (function.name.starts_with(kClosurePrefix)) {
            locals.insert(function.name);
            continue;
        }
        const ConcreteHirFunction* concrete = concrete_of(project_, function);
        if (concrete == nullptr || concrete->kind != quarn_ast::FunctionKind::Normal) continue;
        // A public function without type arguments stays visible to other objects; a public
        // generic instance is local because its argument list is not empty.
        if (!concrete->is_public || !concrete->type_args.empty()) locals.insert(function.name);
    }
    for (const auto& global : retained.globals) {
        if (global.name.starts_with(kStringPrefix) || private_globals_.contains(global.name)) {
            locals.insert(global.name);
        }
    }
    return locals;
}

std::set<std::string> ModuleRetention::external_symbols(const NativeMirProject& retained) const {
    std::set<std::string, std::less<>> defined;
    for (const auto& global : retained.globals) defined.insert(global.name);
    std::set<std::string> external;
    for (const auto& function : retained.functions) {
        for_each_referenced_name(function, [&](const std::string& name) {
            // Function names reach this visitor too, and the first test drops them. If the code
            // addresses its own global a and another module's global b, a is in defined and only b
            // is reported.
            if (program_globals_.contains(name) && !defined.contains(name)) external.insert(name);
        });
    }
    return external;
}

void retain_module_mir_definitions(const ConcreteHirProject& project, quarn_hir::ModuleId module,
                                   NativeMirProject& program) {
    // The cut is built as a separate value because ModuleRetention reads from program while retain
    // runs; program is replaced only afterwards. Each call indexes everything again, so code that
    // cuts many modules should share one ModuleRetention.
    NativeMirProject retained = ModuleRetention(project, program).retain(module);
    program = std::move(retained);
}

std::set<std::string> i686_local_object_symbols_for_module(const ConcreteHirProject& project,
                                                           const NativeMirProject& program) {
    // The program passed here is already one module's cut. That is enough, because local_symbols
    // takes its privacy data from the project.
    return ModuleRetention(project, program).local_symbols(program);
}

std::set<std::string> i686_external_object_symbols_for_module(const ConcreteHirProject& project,
                                                              const NativeMirProject& program) {
    // Given the whole program instead of a cut, every global with a native definition would count
    // as defined and go unreported.
    return ModuleRetention(project, program).external_symbols(program);
}

}  // namespace quarn_native::modern_native
