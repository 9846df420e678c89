// The statement walk that finds the imports of a module: the loader resolves the imports it
// meets, project merging collects the standard host-module ones. Both must see exactly the same
// statements, so both use this one walk.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"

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

}  // namespace quarn_hir
