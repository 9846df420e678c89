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
// the closure what `let` would give it (`move_capture_copies`): its own copy of a struct, enum or
// array, the same list. The checker lets a copyable local be used after the capture. A value with
// a drop is taken out of the local, so that it is dropped exactly once, and so is a closure: the
// capturing closure owns it, and what it owns is dropped when that one ends.
//
// A `for` loop's item of a struct, enum or array type is read apart from its element as well.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/analysis/drop_needs.hpp"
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

// Whether dereferencing a value of `type` gives a borrow: a borrow of a borrow, whose dereference
// stops at the inner borrow's own cell instead of following it on to the innermost value.
inline bool dereferences_to_borrow(const quarn_hir::HirProgram& program, quarn_hir::TypeId type) {
    using Borrow = quarn_hir::CanonicalType::Borrow;
    if (type.value >= program.types.size()) return false;
    const auto* borrow = program.type(type).get_if<Borrow>();
    return borrow != nullptr && borrow->pointee.value < program.types.size() &&
           program.type(borrow->pointee).is<Borrow>();
}

// Whether an expression reads a place where it stands: a local, a global or a Read of a place.
inline bool reads_a_place(const quarn_hir::executable::HirExpr& expr) noexcept {
    using Tag = quarn_hir::executable::HirExprKind::Tag;
    const Tag tag = expr.kind.tag();
    return tag == Tag::Local || tag == Tag::Global || tag == Tag::Read;
}

// Whether a `move` capture of a local of `type` copies the value and leaves the local usable:
// when the type needs no drop (a type whose question fails counts as needing one).
inline bool move_capture_copies(const quarn_hir::HirProgram& program, quarn_hir::TypeId type) {
    if (type.value >= program.types.size()) return false;
    // A closure captured by move belongs to the capturing closure alone (the checker refuses the
    // local after it): left in the local as well, it would end only when the local does, not
    // when the closure that owns it ends.
    if (program.type(type).is<quarn_hir::CanonicalType::ClosureShape>()) return false;
    return !quarn_hir::type_may_need_drop(quarn_hir::drop_glue_view(program), type);
}

// For each parameter of a function, whether its body may change the parameter's value in place:
// a store into a field or element of it, a mutable borrow of it or of a part, a read that moves it
// or a part of it out, a drop of a part, or a capture of it. A parameter that is never changed in
// place may share the cells of the caller's value for the length of the call, provided that
// nothing changes the caller's value meanwhile (OpenLocalSet), so an argument read for it needs no
// copy of its own.
std::vector<bool> parameters_changed_in_place(const std::vector<quarn_hir::executable::HirLocal>& params,
                                              const std::vector<quarn_hir::executable::HirStatement>& body);

// The locals of a body that a call made from the body can reach and so change while it runs: a
// local borrowed mutably (a `borrow mut` of it or of a part, among the call's own arguments or
// anywhere else in the body) or captured by a closure (the closure may be called, or be reached
// through a global, during the call). A by-value argument read from such a local is always a copy
// of its own; one read from any other local may share the local's cells with a parameter the
// callee never changes in place, since only the caller's frame holds them and the caller is not
// running. The set covers a whole function, closures inside it included (their locals are
// numbered in the function's sequence); the entry and the global initialisers are added together.
class OpenLocalSet {
public:
    void add_body(const std::vector<quarn_hir::executable::HirStatement>& body);
    void add_expr(const quarn_hir::executable::HirExpr& expr);
    bool contains(quarn_hir::executable::LocalId local) const noexcept {
        return local.value < open_.size() && open_[local.value];
    }

private:
    std::vector<bool> open_;
};

// A direct call that passes by copy locals that are not in an OpenLocalSet: bit i of `arguments`
// is set when argument i (of the first 64) is one.
struct ClosedArgumentCall {
    const quarn_hir::executable::HirExpr* call = nullptr;
    std::uint64_t arguments = 0;
};

// The direct calls of `body` (closures inside it included), or of `expr`, that pass by copy
// locals that are not in `open`.
std::vector<ClosedArgumentCall> calls_passing_closed_locals(
    const OpenLocalSet& open, const std::vector<quarn_hir::executable::HirStatement>& body);
std::vector<ClosedArgumentCall> calls_passing_closed_locals(const OpenLocalSet& open,
                                                            const quarn_hir::executable::HirExpr& expr);

}  // namespace quarn_interp
