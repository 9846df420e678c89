// Cutting the whole-program native program down to one module's object.
//
// A kernel is analysed, monomorphised and lowered once, then compiled into one object per source
// module. A module's object keeps the functions and globals the module owns (generic instances
// belong to the root module) together with the private functions, string literals and private
// globals that its kept code reaches. A reached definition is kept in every object whose code
// reaches it, and is a local symbol there, so the copies never clash at link time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/module_id.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::modern_native {

// The cut of one whole program into its modules' objects, indexed once: which instances each
// module owns, the native functions of each instance, the private functions by name and the
// globals by name. Cutting a module then costs what the module keeps, not the whole program, so
// a kernel of n modules is cut in time proportional to the program, not to n times it. Borrows
// the project and the program, which must outlive it.
class ModuleRetention {
public:
    // A concrete function or global whose symbol has no module is a broken invariant of the
    // analysis (std::logic_error).
    ModuleRetention(const quarn_hir::executable::ConcreteHirProject& project,
                    const native_mir::NativeMirProject& program);

    // The module's program: what retain_module_mir_definitions keeps of the whole one, copied.
    native_mir::NativeMirProject retain(quarn_hir::ModuleId module) const;
    // The names a module's program binds locally and the other modules' globals it addresses (see
    // the free functions below).
    std::set<std::string> local_symbols(const native_mir::NativeMirProject& retained) const;
    std::set<std::string> external_symbols(const native_mir::NativeMirProject& retained) const;

private:
    const quarn_hir::executable::ConcreteHirProject& project_;
    const native_mir::NativeMirProject& program_;
    std::map<quarn_hir::ModuleId, std::vector<std::uint32_t>> owned_;  // module -> instances it owns
    std::map<std::uint32_t, std::vector<std::size_t>> functions_of_;  // instance -> its native functions
    std::map<std::string, std::uint32_t, std::less<>> private_functions_;  // name -> instance (the first)
    std::map<quarn_hir::ModuleId, std::set<std::string, std::less<>>> module_globals_;  // declared in the module
    std::map<std::string, std::vector<std::size_t>, std::less<>> globals_named_;  // native globals by name
    std::set<std::string, std::less<>> private_globals_;
    std::set<std::string, std::less<>> program_globals_;
};

// Keeps in `program` only what module `module`'s object must define:
//   - the functions owned by the module (a function without type arguments by the module that
//     declared it, a generic instance by the root module), and every native function lowered
//     from them (closures carry their enclosing instance);
//   - the private functions (not public, not drop functions) that kept code calls or takes the
//     address of, followed to a fixpoint;
//   - the globals declared in the module, and the string literals and private globals whose
//     address kept code takes.
// The kept definitions stay in their order. A concrete function or global whose symbol has no
// module is a broken invariant of the analysis (std::logic_error).
void retain_module_mir_definitions(const quarn_hir::executable::ConcreteHirProject& project,
                                   quarn_hir::ModuleId module, native_mir::NativeMirProject& program);

// The names the module's object binds locally: closures, private functions and generic instances
// (drop functions never), string literals and private globals. The caller removes the entry.
std::set<std::string> i686_local_object_symbols_for_module(const quarn_hir::executable::ConcreteHirProject& project,
                                                           const native_mir::NativeMirProject& program);

// The globals of other modules whose address the module's kept code takes (a read of, a store
// to or a borrow of another module's static): the module's object declares them as data, so the
// linker finds them of the kind that their defining object gives them.
std::set<std::string> i686_external_object_symbols_for_module(const quarn_hir::executable::ConcreteHirProject& project,
                                                              const native_mir::NativeMirProject& program);

}  // namespace quarn_native::modern_native
