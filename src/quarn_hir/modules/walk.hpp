// The walks over a module's syntax tree. The statement walk finds the imports of a module: the
// loader resolves the imports it meets, project merging collects the standard host-module ones.
// Both must see exactly the same statements, so both use this one walk. The whole-tree walks
// (positions, bindings) follow every node through for_each_child and TreeContainers.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "support/box.hpp"

namespace quarn_hir {

// Visits every statement of `statements` and of the nested statement lists that imports may
// hide in (function bodies, the then- and else-branches of `if`, `while`, `for` and `defer`
// bodies, match arms in arm order), each nested list where its statement stands, in source
// order. Closures and nested comptime blocks are not entered. The walk keeps its own stack, so
// nesting depth costs no native stack.
template <class Visit>
void for_each_statement(const std::vector<quarn_ast::Stmt>& statements, Visit&& visit) {
    struct Cursor {
        const std::vector<quarn_ast::Stmt>* list;
        std::size_t next;
    };
    std::vector<Cursor> stack{{&statements, 0}};
    std::vector<const std::vector<quarn_ast::Stmt>*> nested;
    while (!stack.empty()) {
        Cursor& cursor = stack.back();
        if (cursor.next == cursor.list->size()) {
            stack.pop_back();
            continue;
        }
        const quarn_ast::Stmt& stmt = (*cursor.list)[cursor.next++];
        visit(stmt);
        nested.clear();
        if (const auto* fn = std::get_if<quarn_ast::FnDefStmt>(&stmt.node)) {
            nested.push_back(&fn->body);
        } else if (const auto* branch = std::get_if<quarn_ast::IfStmt>(&stmt.node)) {
            nested.push_back(&branch->then_body);
            if (branch->else_body) nested.push_back(&*branch->else_body);
        } else if (const auto* loop = std::get_if<quarn_ast::WhileStmt>(&stmt.node)) {
            nested.push_back(&loop->body);
        } else if (const auto* each = std::get_if<quarn_ast::ForStmt>(&stmt.node)) {
            nested.push_back(&each->body);
        } else if (const auto* deferred = std::get_if<quarn_ast::DeferStmt>(&stmt.node)) {
            nested.push_back(&deferred->body);
        } else if (const auto* match = std::get_if<quarn_ast::MatchStmt>(&stmt.node)) {
            for (const auto& arm : match->arms) nested.push_back(&arm.body);
        }
        // Pushed last-first so that they are walked first-first; `cursor` is not used past here.
        for (auto it = nested.rbegin(); it != nested.rend(); ++it) stack.push_back({*it, 0});
    }
}

// Calls `visit` on every field of a syntax-tree node (a statement or expression variant) that
// holds further nodes: expressions, bodies, arms, parameters, captures, named arguments, fields
// and variants. It follows the fields by name, so that every node kind that holds children is
// covered without a list of kinds to keep up to date.
template <class Node, class Visit>
void for_each_child(const Node& n, Visit&& visit) {
    if constexpr (requires { n.value; }) visit(n.value);
    if constexpr (requires { n.cond; }) visit(n.cond);
    if constexpr (requires { n.iterable; }) visit(n.iterable);
    if constexpr (requires { n.target; }) visit(n.target);
    if constexpr (requires { n.index; }) visit(n.index);
    if constexpr (requires { n.left; }) visit(n.left);
    if constexpr (requires { n.right; }) visit(n.right);
    if constexpr (requires { n.expr; }) visit(n.expr);
    if constexpr (requires { n.object; }) visit(n.object);
    if constexpr (requires { n.callee; }) visit(n.callee);
    if constexpr (requires { n.args; }) visit(n.args);
    if constexpr (requires { n.named_args; }) visit(n.named_args);
    if constexpr (requires { n.elements; }) visit(n.elements);
    if constexpr (requires { n.params; }) visit(n.params);
    if constexpr (requires { n.captures; }) visit(n.captures);
    if constexpr (requires { n.body; }) visit(n.body);
    if constexpr (requires { n.then_body; }) visit(n.then_body);
    if constexpr (requires { n.else_body; }) visit(n.else_body);
    if constexpr (requires { n.arms; }) visit(n.arms);
    if constexpr (requires { n.fields; }) visit(n.fields);
    if constexpr (requires { n.variants; }) visit(n.variants);
}

// The containers of a tree walk (a Derived with `visit` overloads for the node kinds it looks at,
// and `using TreeContainers<Derived>::visit;`): boxes, optionals and lists are seen through, and
// anything Derived does not look at (names, literals, flags, type annotations) is passed over.
template <class Derived>
struct TreeContainers {
    template <class T>
    void visit(const quarn_support::Box<T>& boxed) {
        static_cast<Derived&>(*this).visit(*boxed);
    }
    template <class T>
    void visit(const std::optional<T>& optional) {
        if (optional) static_cast<Derived&>(*this).visit(*optional);
    }
    template <class T>
    void visit(const std::vector<T>& list) {
        for (const auto& item : list) static_cast<Derived&>(*this).visit(item);
    }
    template <class T>
    void visit(const T&) {}
};

}  // namespace quarn_hir
