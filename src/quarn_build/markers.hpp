// Marker names that carry link-time facts from the analysed project into i686 objects.
//
// Some facts can only be checked once every object of a kernel is linked: which types have drop
// functions (and whether they are generic), and which public generic functions and types exist.
// The i686 pipelines hand these names to the code generator, the object writer puts them in the
// object's metadata sections and the i686 linker reads and checks them.
//
//   generic function  "__quarn_generic:fn:{name}:{generic definition}:{parameter count}"
//   generic type      "__quarn_generic:type:{name}:{generic definition}:{parameter count}"
//   drop contract     "__quarn_drop:{type}:{drop function}:{type symbol}:{parameter count}"
//
// A definition belongs to the module that the project's symbol-to-module map gives its symbol;
// one missing from the map belongs to no module and gives no marker. Every list returned is
// sorted by bytes with duplicates removed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_native::systems_compiler {

// The user profile marker that the pipelines append for "i686-quarn-user" objects.
inline constexpr std::string_view kUserProfileMarker = "__quarn_profile:user";

// Public generic functions, then public generic types, of module `module` (link names).
std::vector<std::string> generic_metadata_markers(const quarn_hir::executable::CanonicalHirProject& project,
                                                  quarn_hir::ModuleId module);

// One drop contract per public type of `module` that has a drop function (the first one in
// definition order), named by link names.
std::vector<std::string> drop_metadata_markers(const quarn_hir::executable::CanonicalHirProject& project,
                                               quarn_hir::ModuleId module);

// The generic and the drop markers of `module` together.
std::vector<std::string> object_metadata_markers_for_module(
    const quarn_hir::executable::CanonicalHirProject& project, quarn_hir::ModuleId module);

}  // namespace quarn_native::systems_compiler

namespace quarn_native::modern_native {

// The markers the i686 object of each module carries, for every module at once (a module with
// none is absent): the generic markers, and drop contracts named by the definitions' own names
// (not their link names).
std::map<quarn_hir::ModuleId, std::vector<std::string>> i686_modern_metadata_markers_by_module(
    const quarn_hir::executable::CanonicalHirProject& project);

// The markers of one module's i686 object (see above).
std::vector<std::string> i686_modern_metadata_markers_for_module(
    const quarn_hir::executable::CanonicalHirProject& project, quarn_hir::ModuleId module);

// The markers of every module of the project, each once.
std::vector<std::string> i686_modern_metadata_markers(const quarn_hir::executable::CanonicalHirProject& project);

}  // namespace quarn_native::modern_native
