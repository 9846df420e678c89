// Lookups by symbol and by name over a program's definitions and its type table, for every stage
// that asks them many times (the analyser, the executable builder, drop glue, layout and
// monomorphisation): each answer is a search in an index built once, never a scan of every
// definition, so that the cost of a program grows with its size and not with its square.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_hir {

// The first type definition with this symbol, if any. Analysis lists the definitions in symbol
// order (every symbol is a definition's own), and such a list is searched by halving; a list in
// another order is scanned when the search misses.
const TypeDef* find_type_def_by_symbol(std::span<const TypeDef> type_defs, SymbolId symbol);

// The lookups of the type definitions, the drop functions and the struct and enum entries of a
// type table, each a search instead of a scan over every definition or entry. It records
// positions, so the lists it indexes may move; they may only grow while it is in use: `update`
// indexes what was appended since its last call (lists that became shorter are indexed afresh),
// and every answer is the one a scan of the lists in order would give. The analyser names a drop
// function's target only after the function is listed: it tells the index with `drop_targeted`.
class DefinitionIndex {
public:
    void update(std::span<const CanonicalType> types, std::span<const TypeDef> type_defs,
                std::span<const FunctionDef> functions);
    // The `Drop` function at `position` of the functions has just been given its drop target.
    void drop_targeted(std::size_t position, SymbolId target);

    // The position of the first type definition with this symbol.
    std::optional<std::size_t> type_def(SymbolId symbol) const;
    // The position of the first type definition named exactly `name`.
    std::optional<std::size_t> type_def_named(std::string_view name) const;
    // The position of the first type definition whose name matches `written`
    // (definition_name_matches), and the positions of all of them in order.
    std::optional<std::size_t> type_def_matching(std::string_view written) const;
    std::span<const std::size_t> type_defs_matching(std::string_view written) const;
    // Whether a type definition with this symbol has a name that matches `written`.
    bool symbol_matches(SymbolId symbol, std::string_view written, std::span<const TypeDef> type_defs) const;
    // The symbols of the type definitions whose names match `written`, in definition order.
    std::vector<SymbolId> symbols_matching(std::string_view written, std::span<const TypeDef> type_defs) const;
    // The position of the first `Drop` function whose drop target is `symbol`.
    std::optional<std::size_t> drop_function(SymbolId symbol) const;
    // The struct and enum entries of the table with this symbol, lowest TypeId first.
    const std::vector<TypeId>* nominal_entries(SymbolId symbol) const;
    // The number of table entries indexed so far.
    std::size_t types_indexed() const { return types_; }

private:
    std::size_t types_ = 0;
    std::size_t type_defs_ = 0;
    std::size_t functions_ = 0;
    std::map<SymbolId, std::vector<std::size_t>> defs_by_symbol_;
    std::map<std::string, std::size_t, std::less<>> defs_by_name_;
    // Definitions by the part of their name after the last dot: two names match exactly when
    // these parts are equal.
    std::map<std::string, std::vector<std::size_t>, std::less<>> defs_by_last_part_;
    std::map<SymbolId, std::size_t> drop_functions_;
    std::map<SymbolId, std::vector<TypeId>> nominal_entries_;
};

}  // namespace quarn_hir
