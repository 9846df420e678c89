/*
 * Keeps ordered maps from symbols and names to list positions, and answers lookups from those maps
 * alone. `update` must run before the lookups: it carries three counters, one per list, and
 * resumes each list where the last call stopped. Because positions are appended in ascending
 * order, the front of a position list is the earliest definition. Lookups that also take
 * `type_defs` turn positions back into definitions, so they need the same list that was indexed.
 */
#include "quarn_hir/analysis/definitions.hpp"

#include <algorithm>

#include "quarn_hir/analysis/annotations.hpp"

namespace quarn_hir {

namespace {

// "a.b.Box" gives "Box", and a name without a dot is its own last part. The result is a view into
// `name`, so a caller that keeps it must copy it, as `update` does for its map key.
std::string_view last_name_part(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

const TypeDef* find_type_def_by_symbol(std::span<const TypeDef> type_defs, SymbolId symbol) {
    // The first position whose symbol is not below `symbol`, were the list sorted.
    std::size_t low = 0;
    std::size_t high = type_defs.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (type_defs[middle].symbol < symbol) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // The halving ends on a candidate, not a proven hit, so the symbol is compared. With sorted
    // symbols 2, 5, 5, 9 and a search for 5, `high` falls to 2 and then 1, `low` rises to 1, and
    // the earlier 5 is returned.
    if (low < type_defs.size() && type_defs[low].symbol == symbol) return &type_defs[low];
    // A symbol that is absent also comes here, so a miss costs a pass over the whole list.
    const auto found = std::ranges::find(type_defs, symbol, &TypeDef::symbol);
    return found == type_defs.end() ? nullptr : &*found;
}

void DefinitionIndex::update(std::span<const CanonicalType> types, std::span<const TypeDef> type_defs,
                             std::span<const FunctionDef> functions) {
    // A list shorter than its counter drops only the maps built from it; the other lists keep
    // their progress. Entries below a counter are not read again, so a name or symbol changed in
    // place goes unnoticed.
    if (types.size() < types_) {
        nominal_entries_.clear();
        types_ = 0;
    }
    for (; types_ < types.size(); ++types_) {
        const CanonicalType& type = types[types_];
        const TypeId id{static_cast<std::uint32_t>(types_)};
        if (const auto* structure = type.get_if<CanonicalType::Struct>()) {
            nominal_entries_[structure->symbol].push_back(id);
        } else if (const auto* enumeration = type.get_if<CanonicalType::Enum>()) {
            nominal_entries_[enumeration->symbol].push_back(id);
        }
    }
    if (type_defs.size() < type_defs_) {
        defs_by_symbol_.clear();
        defs_by_name_.clear();
        defs_by_last_part_.clear();
        type_defs_ = 0;
    }
    for (; type_defs_ < type_defs.size(); ++type_defs_) {
        const TypeDef& def = type_defs[type_defs_];
        defs_by_symbol_[def.symbol].push_back(type_defs_);
        // `try_emplace` leaves an existing entry alone, so of two definitions with the same full
        // name the earlier position stays.
        defs_by_name_.try_emplace(def.name, type_defs_);
        defs_by_last_part_[std::string(last_name_part(def.name))].push_back(type_defs_);
    }
    if (functions.size() < functions_) {
        drop_functions_.clear();
        functions_ = 0;
    }
    while (functions_ < functions.size()) {
        const FunctionDef& function = functions[functions_];
        // The counter moves first because `drop_targeted` ignores positions that are not below it.
        // For the first function the counter becomes 1 and position 0 is accepted.
        ++functions_;
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target) {
            drop_targeted(functions_ - 1, *function.drop_target);
        }
    }
}

void DefinitionIndex::drop_targeted(std::size_t position, SymbolId target) {
    // A function not indexed yet is indexed by the next update.
    if (position >= functions_) return;
    // The first drop function of a target is the one listed first, whichever was named first.
    const auto [entry, added] = drop_functions_.try_emplace(target, position);
    // If position 7 is recorded and 3 is named later, 3 replaces it; a later 5 changes nothing.
    if (!added && position < entry->second) entry->second = position;
}

std::optional<std::size_t> DefinitionIndex::type_def(SymbolId symbol) const {
    const auto found = defs_by_symbol_.find(symbol);
    if (found == defs_by_symbol_.end()) return std::nullopt;
    // A key is created only together with its first position, so the list is not empty here.
    return found->second.front();
}

std::optional<std::size_t> DefinitionIndex::type_def_named(std::string_view name) const {
    const auto found = defs_by_name_.find(name);
    if (found == defs_by_name_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::size_t> DefinitionIndex::type_def_matching(std::string_view written) const {
    const auto found = defs_by_last_part_.find(last_name_part(written));
    if (found == defs_by_last_part_.end()) return std::nullopt;
    return found->second.front();
}

// The span refers to storage inside the index, so an `update` that appends to this list or clears
// it can invalidate the span. No match gives an empty span.
std::span<const std::size_t> DefinitionIndex::type_defs_matching(std::string_view written) const {
    const auto found = defs_by_last_part_.find(last_name_part(written));
    if (found == defs_by_last_part_.end()) return {};
    return found->second;
}

bool DefinitionIndex::symbol_matches(SymbolId symbol, std::string_view written,
                                     std::span<const TypeDef> type_defs) const {
    const auto found = defs_by_symbol_.find(symbol);
    if (found == defs_by_symbol_.end()) return false;
    return std::ranges::any_of(found->second, [&](std::size_t position) {
        return definition_name_matches(type_defs[position].name, written);
    });
}

std::vector<SymbolId> DefinitionIndex::symbols_matching(std::string_view written,
                                                        std::span<const TypeDef> type_defs) const {
    std::vector<SymbolId> symbols;
    const auto found = defs_by_last_part_.find(last_name_part(written));
    if (found == defs_by_last_part_.end()) return symbols;
    // One symbol is added per matching position, so definitions that share a symbol repeat it.
    for (std::size_t position : found->second) symbols.push_back(type_defs[position].symbol);
    return symbols;
}

std::optional<std::size_t> DefinitionIndex::drop_function(SymbolId symbol) const {
    const auto found = drop_functions_.find(symbol);
    if (found == drop_functions_.end()) return std::nullopt;
    return found->second;
}

const std::vector<TypeId>* DefinitionIndex::nominal_entries(SymbolId symbol) const {
    const auto found = nominal_entries_.find(symbol);
    return found == nominal_entries_.end() ? nullptr : &found->second;
}

}  // namespace quarn_hir
