// Local bindings of the analyser: the scope stack with its moves and borrows.
//
// A fresh Ownership is made for each function body, the top-level block, each global
// initializer, each closure body and each deferred block. Every borrow lasts until the end of
// the scope in which it was taken; moves are never undone by a scope end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
    std::uint32_t shared_borrows = 0;  // live shared borrows
    bool moved = false;                // the value has been moved out
    bool mutably_borrowed = false;     // a mutable borrow is live
    // Of the live borrows above, those a closure holds through a `borrow` or `borrow mut`
    // capture. The closure can be stored anywhere, also into this very value, and the value
    // would then keep alive the closure that keeps the value alive.
    std::uint32_t closure_borrows = 0;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// One borrow taken in a scope, released when that scope ends.
struct BorrowRecord {
    std::string name;
    bool is_mutable = false;
    bool by_closure = false;  // held by a closure's capture
    friend bool operator==(const BorrowRecord&, const BorrowRecord&) = default;
};

struct Ownership {
    using Scope = std::map<std::string, Binding, std::less<>>;

    std::vector<Scope> scopes;                           // innermost last
    std::vector<std::vector<BorrowRecord>> borrow_frames;  // one per scope, innermost last

    // Opens a scope: an empty name map and an empty borrow frame.
    void push_scope();
    // Records a borrow in the innermost frame; dropped when there is no frame.
    void record_borrow(std::string name, bool is_mutable, bool by_closure = false);
    // Releases the innermost frame's borrows (last recorded first), then removes the innermost
    // name map.
    void pop_scope();

    // The innermost binding of `name`, or null.
    Binding* find(std::string_view name);
    const Binding* find(std::string_view name) const;
    // Binds `name` in the innermost scope (opening one if there is none), replacing a binding
    // of that name in the same scope.
    Binding& bind(std::string name, Binding binding);

    // Snapshots compare both stacks in full.
    friend bool operator==(const Ownership&, const Ownership&) = default;
};

}  // namespace quarn_hir
