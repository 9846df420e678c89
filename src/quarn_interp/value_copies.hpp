// Where both engines make a value of its own instead of sharing cells.
//
// A struct, an enum or an array is a value: after `let b = a`, an assignment, an argument, a
// return or a store into a field or an element, writing through one name never changes the
// other. The engines share the cells of these aggregates between copies, so a read that copies
// one out of a place (a local, a global, a field, an element) makes new containers and new
// cells for it and for the aggregates inside it (`reads_apart`). A read that moves may keep
// sharing, since the source cannot be used again. Lists, buffers, borrows and closures stay
// shared: several holders of one of them see the same contents.
//
// A closure's `move` capture of a value that needs no drop leaves the local as it was and gives
// the closure its own copy (`move_capture_copies`): the checker lets a copyable local be used
// after the capture, and a local of any other type cannot be read again, so the copy is never
// seen. A value with a drop is taken out of the local, so that it is dropped exactly once.
#pragma once

#include <set>
#include <vector>

#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/executable/drop_glue.hpp"
#include "quarn_hir/executable/hir.hpp"

namespace quarn_interp {

// Whether a read by copy of a value of `type` makes it a value of its own: a struct, an enum or
// an array.
inline bool reads_apart(const quarn_hir::CanonicalType& type) noexcept {
    using K = quarn_hir::CanonicalType::Kind;
    const K kind = type.kind();
    return kind == K::Struct || kind == K::Enum || kind == K::Array;
}

inline bool reads_apart(const quarn_hir::HirProgram& program, quarn_hir::TypeId type) {
    return type.value < program.types.size() && reads_apart(program.type(type));
}

// Whether a `move` capture of a local of `type` copies the value and leaves the local usable:
// when the type needs no drop (a type whose question fails counts as needing one).
inline bool move_capture_copies(const quarn_hir::HirProgram& program, quarn_hir::TypeId type) {
    if (type.value >= program.types.size()) return false;
    std::set<quarn_hir::TypeId> visiting;
    const auto needs = quarn_hir::executable::concrete_type_needs_drop(program, type, visiting);
    return needs.has_value() && !*needs;
}

// For each parameter of a function, whether its body may change the parameter's value in place:
// a store into a field or element of it, a mutable borrow of it or of a part, a read that moves it
// or a part of it out, a drop of a part, or a capture of it. A parameter that is never changed in
// place may share the cells of the caller's value for the length of the call (the caller cannot
// run meanwhile), so an argument read for it needs no copy of its own.
std::vector<bool> parameters_changed_in_place(const std::vector<quarn_hir::executable::HirLocal>& params,
                                              const std::vector<quarn_hir::executable::HirStatement>& body);

}  // namespace quarn_interp
