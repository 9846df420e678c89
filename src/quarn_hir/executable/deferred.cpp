/*
 * Renumbers deferred blocks so that each Defer statement in a program has its own id, then builds
 * tables that look a block up by that id. Numbering rewrites the tree in place, carrying one
 * counter through all bodies. The tables hold pointers into the tree they were built from, so they
 * must not outlive it or a change that moves its statements.
 */
#include "quarn_hir/executable/deferred.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "quarn_hir/executable/walk.hpp"

namespace quarn_hir::executable {
namespace {

// Gives each Defer statement of one body the next number, and each RunDeferred statement the
// number its block was given.
struct Renumbering {
    std::uint32_t& next;
    // Starts empty for each body, so equal builder numbers in two bodies don't mix.
    std::map<std::uint32_t, std::uint32_t> given;  // the builder's number -> the new one

    void expr(HirExpr& e) { walk_expr_children(e, *this); }
    void place(HirPlace& p) { walk_place_children(p, *this); }
    void block(std::vector<HirStatement>& statements) { walk_statements(statements, *this); }
    void statement(HirStatement& s) {
        if (auto* defer = s.get_if<HirStatement::Defer>()) {
            // Recorded before the children are walked, so an outer block gets a lower number than
            // those nested in it, and a RunDeferred inside it can already find it.
            given[defer->id.value] = next;
            defer->id = DeferId{next++};
        } else if (auto* run = s.get_if<HirStatement::RunDeferred>()) {
            const auto found = given.find(run->id.value);
            if (found == given.end()) {
                throw std::logic_error("deferred block " + std::to_string(run->id.value) +
                                       " runs before it is written");
            }
            run->id = DeferId{found->second};
        }
        walk_statement_children(s, *this);
    }
};

struct DeferredTable {
    std::vector<const HirStatement::Defer*>& table;

    void expr(const HirExpr&) {}
    void statement(const HirStatement& s) {
        const auto* defer = s.get_if<HirStatement::Defer>();
        if (defer == nullptr) return;
        // Gaps are filled with null: a first id of 3 gives four entries, 0 to 2 null. Widening
        // before the addition keeps the largest 32-bit id from wrapping where size_t is wider.
        if (defer->id.value >= table.size()) table.resize(std::size_t{defer->id.value} + 1, nullptr);
        // The first Defer visited with an id keeps the slot.
        if (table[defer->id.value] == nullptr) table[defer->id.value] = defer;
    }
};

}  // namespace

void number_deferred_blocks(ConcreteHirProgram& program) {
    // If the globals use 0 and 1, the entry body starts at 2.
    std::uint32_t next = 0;
    const auto body = [&](auto& node) {
        Renumbering renumbering{next, {}};
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, HirExpr>) {
            renumbering.expr(node);
        } else {
            renumbering.block(node);
        }
    };
    for (HirGlobal& global : program.globals) {
        if (global.initializer) body(*global.initializer);
    }
    body(program.entry);
    for (ConcreteHirFunction& function : program.functions) body(function.body);
}

std::vector<const HirStatement::Defer*> deferred_blocks(const ConcreteHirProgram& program) {
    std::vector<const HirStatement::Defer*> table;
    DeferredTable collect{table};
    for (const HirGlobal& global : program.globals) {
        if (global.initializer) visit_each_node(*global.initializer, collect);
    }
    visit_each_node(program.entry, collect);
    for (const ConcreteHirFunction& function : program.functions) visit_each_node(function.body, collect);
    return table;
}

// The index is still the full id, so blocks numbered in other bodies leave null entries here.
std::vector<const HirStatement::Defer*> deferred_blocks(const std::vector<HirStatement>& body) {
    std::vector<const HirStatement::Defer*> table;
    DeferredTable collect{table};
    visit_each_node(body, collect);
    return table;
}

}  // namespace quarn_hir::executable
