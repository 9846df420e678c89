// Local bindings of the analyser: the scope stack with its moves and borrows.
//
// A fresh Ownership is made for each function body, the top-level block, each global
// initializer, each closure body and each deferred block. The borrows recorded here last until
// the end of the scope in which they were taken and decide nothing about conflicts: whether a
// view (a closure's capture included) conflicts with an access to its owner is the loan check's
// (escape.cpp), which ends a loan at the view's last use. Moves are never undone by a scope end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_hir {

// One local in scope.
struct Binding {
    quarn_ast::Span span;              // the declaration
    TypeId ty;
    bool moved = false;                // the value has been moved out
    // Whose value the binding names: its own, or one that another owner drops (an item of the
    // value a `for` loop walks, a capture of a closure or deferred block). Only its own may be
    // moved out.
    enum class Holds : std::uint8_t { Own, LoopItem, Capture };
    Holds holds = Holds::Own;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// One step of a place below its root local: a field, an element, or a
// dereference (written `*p`, or implied by a field of a pointer or borrow and an element of a
// slice).
struct PlaceStep {
    enum class Kind : std::uint8_t { Field, Element, Deref };
    Kind kind = Kind::Field;
    std::string field;                   // for Field
    std::optional<std::int64_t> index;   // for Element, when the index is a literal
    friend bool operator==(const PlaceStep&, const PlaceStep&) = default;
};

// One borrow taken in a scope, released when that scope ends.
struct BorrowRecord {
    std::string name;
    bool is_mutable = false;
    // A borrow of a part of the local (`borrow s.x`, `borrow a[i]`, `borrow *p`): the steps from
    // the local to the part. It keeps no count on the binding (parts may be borrowed side by side).
    std::vector<PlaceStep> part;
    friend bool operator==(const BorrowRecord&, const BorrowRecord&) = default;
};

struct Ownership {
    using Scope = std::map<std::string, Binding, std::less<>>;

    std::vector<Scope> scopes;                           // innermost last
    std::vector<std::vector<BorrowRecord>> borrow_frames;  // one per scope, innermost last

    // Opens a scope: an empty name map and an empty borrow frame.
    void push_scope();
    // Records a borrow in the innermost frame; dropped when there is no frame.
    void record_borrow(std::string name, bool is_mutable);
    // Records a borrow of a part of `name` (`part` not empty) in the innermost frame.
    void record_part_borrow(std::string name, bool is_mutable, std::vector<PlaceStep> part);
    // Drops the innermost frame's borrows and the innermost name map.
    void pop_scope();

    // The innermost binding of `name`, or null.
    Binding* find(std::string_view name);
    const Binding* find(std::string_view name) const;
    // The position in `scopes` of the innermost scope binding `name`.
    std::optional<std::size_t> scope_of(std::string_view name) const;
    // Binds `name` in the innermost scope (opening one if there is none), replacing a binding
    // of that name in the same scope.
    Binding& bind(std::string name, Binding binding);

    // Snapshots compare both stacks in full.
    friend bool operator==(const Ownership&, const Ownership&) = default;
};

}  // namespace quarn_hir
