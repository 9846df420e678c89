// Cutting the whole-program native program down to one module's object.
//
// A kernel is analysed, monomorphised and lowered once, then compiled into one object per source
// module. A module's object keeps the functions and globals the module owns (generic instances
// belong to the root module) together with the private functions, string literals and private
// globals that its kept code reaches. A reached definition is kept in every object whose code
// reaches it, and is a local symbol there, so the copies never clash at link time.
#pragma once

#include <set>
#include <string>

#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/module_id.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::modern_native {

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
