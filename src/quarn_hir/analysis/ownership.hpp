// Local bindings of the analyser: the scope stack with its moves.
//
// A fresh Ownership is made for each function body, the top-level block, each global
// initializer, each closure body and each deferred block. Borrows are not kept here: whether a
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

struct Ownership {
    using Scope = std::map<std::string, Binding, std::less<>>;

    std::vector<Scope> scopes;  // innermost last

    // Opens a scope: an empty name map.
    void push_scope();
    // Drops the innermost name map.
    void pop_scope();

    // The innermost binding of `name`, or null.
    Binding* find(std::string_view name);
    const Binding* find(std::string_view name) const;
    // Binds `name` in the innermost scope (opening one if there is none), replacing a binding
    // of that name in the same scope.
    Binding& bind(std::string name, Binding binding);

    // Snapshots compare the scopes in full.
    friend bool operator==(const Ownership&, const Ownership&) = default;
};

}  // namespace quarn_hir
