// Closed and open types. A type is open while some part of it is still a generic type parameter;
// a concrete program holds only closed types, and drop glue can be built only for closed ones.
#pragma once

#include <set>
#include <span>

#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_hir::executable {

// Whether `type` of the table is open: a GenericParam is open; a LegacyList, Pointer, Borrow,
// Slice or Array is open when its element or pointee is; a Struct or Enum when one of its type
// arguments is; a Function or ClosureShape when a parameter or the result is; every other type is
// closed.
//
// `visiting` holds the types on the caller's current path: a type met again on the path (one in
// the set, or one already entered by this question) counts as closed, so a table whose entries
// refer to each other still gets an answer. The set is left as it was given. The answer takes
// time linear in the number of distinct types reached, however often the type repeats a part.
//
// A type id outside the table, at the top or inside a type, is a broken invariant
// (std::out_of_range).
bool concrete_type_is_open(std::span<const CanonicalType> types, TypeId type,
                           std::set<TypeId>& visiting);
bool concrete_type_is_open(const HirProgram& program, TypeId type, std::set<TypeId>& visiting);
// The same question with a fresh visiting set.
bool concrete_type_is_open(const HirProgram& program, TypeId type);

}  // namespace quarn_hir::executable
