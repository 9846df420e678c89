// The builder's walk over the program, its fact index, locals and scopes, annotation resolution
// and the small questions expression lowering asks (callee convention, Result variants, generic
// call targets); and the completion of the type table that precedes the walk.
#include "quarn_hir/executable/builder.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "quarn_ast/text.hpp"
#include "quarn_hir/analysis/annotations.hpp"
#include "quarn_hir/analysis/limits.hpp"

namespace quarn_hir::executable {

using quarn_ast::Span;
using Kind = CanonicalType::Kind;

// ---------------------------------------------------------------------------------------------
// Facts

FactKey fact_key(const quarn_ast::Expr& expr, std::uint32_t depth) {
    // The key must be built from the same four parts as the keys in FactIndex's constructor: the
    // node's variant index here has to agree with the `expr_kind` recorded in a fact, and `depth`
    // with its `callee_depth`. If either side changes alone, lookups miss and lowering reports
    // missing facts.
    const Span span = expr.span();
    return FactKey{span.line, span.col, static_cast<std::uint8_t>(expr.node.index()), depth};
}

// Keeps a pointer to `facts` and stores positions rather than copies, so the vector must outlive
// the index and keep its order. Sorting pairs of key and position groups the facts of one key
// together, and each group becomes a single entry.
FactIndex::FactIndex(const std::vector<HirExpression>& facts) : facts_(&facts) {
    std::vector<std::pair<FactKey, std::uint32_t>> keyed;
    keyed.reserve(facts.size());
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const HirExpression& fact = facts[i];
        keyed.emplace_back(FactKey{fact.span.line, fact.span.col, fact.expr_kind, fact.callee_depth},
                           static_cast<std::uint32_t>(i));
    }
    std::sort(keyed.begin(), keyed.end());  // equal keys stay in recording order (by index)
    for (const auto& [key, index] : keyed) {
        if (!entries_.empty() && entries_.back().key == key) {
            // Positions arrive in ascending order within a key, so `first` stays the earliest
            // recording and `last` moves on to the newest. A key recorded at positions 2, 5 and 9
            // ends as one entry with first 2 and last 9.
            entries_.back().last = index;
        } else {
            entries_.push_back(Entry{key, index, index});
        }
    }
}

const FactIndex::Entry* FactIndex::find(const FactKey& key) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Entry& entry, const FactKey& wanted) { return entry.key < wanted; });
    // The search yields the first entry not below the key, which may belong to a larger key or be
    // the end, so equality is tested separately.
    if (it == entries_.end() || it->key != key) return nullptr;
    return &*it;
}

// When an expression was recorded several times, this gives the last recording, which is what
// `fact` hands to lowering; `call_convention` asks for the first one instead. The two differ only
// for keys with more than one fact.
const HirExpression* FactIndex::latest(const FactKey& key) const {
    const Entry* entry = find(key);
    return entry != nullptr ? &(*facts_)[entry->last] : nullptr;
}

const HirExpression* FactIndex::earliest(const FactKey& key) const {
    const Entry* entry = find(key);
    return entry != nullptr ? &(*facts_)[entry->first] : nullptr;
}

// Works because entries are sorted with the line as the leading part of the key, so a line's
// entries are adjacent. Entries at the same column are adjacent too, and comparing with the last
// column is enough to drop repeats: columns 3, 3, 9 give 3, 9. A line without facts gives an empty
// list.
std::vector<std::uint64_t> FactIndex::columns_on_line(std::uint64_t line) const {
    std::vector<std::uint64_t> columns;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), line,
                               [](const Entry& entry, std::uint64_t wanted) { return entry.key.line < wanted; });
    for (; it != entries_.end() && it->key.line == line; ++it) {
        if (columns.empty() || columns.back() != it->key.col) columns.push_back(it->key.col);
    }
    return columns;
}

// ---------------------------------------------------------------------------------------------
// Shared questions

Diagnostic builder_error(std::string_view message, std::string_view code, Span span) {
    return make_diagnostic(code, span, std::string(message));
}

BuildResult<quarn_ast::CallConvention> call_convention(const HirProgram& program, const FactIndex& facts,
                                                       const quarn_ast::Expr& callee, std::uint32_t depth) {
    const HirExpression* fact = facts.earliest(fact_key(callee, depth));
    if (fact == nullptr) {
        return std::unexpected(builder_error("callee expression fact is missing", "E_HIR_MISSING_EXPRESSION",
                                             callee.span()));
    }
    const CanonicalType& type = program.type(fact->ty);
    if (const auto* function = type.get_if<CanonicalType::Function>()) return function->convention;
    // A closure shape has no convention field of its own, so calls through one use Quarn's. A type
    // that is neither a function nor a closure shape falls through to the error below.
    if (type.is<CanonicalType::ClosureShape>()) return quarn_ast::CallConvention::Quarn;
    return std::unexpected(builder_error("validated callee is not callable", "E_HIR_NOT_CALLABLE", callee.span()));
}

BuildResult<ResultVariants> result_variants(const HirProgram& program, TypeId type, Span span) {
    const auto* enumeration = program.type(type).get_if<CanonicalType::Enum>();
    if (enumeration == nullptr) return std::unexpected(builder_error("try value is not Result", "E_HIR_TRY_TYPE", span));
    const TypeDef* def = program.find_type_def(enumeration->symbol);
    // Clearing `def` sends an enum of another name down the same path as a symbol without a
    // definition, so both end in the one error below instead of being searched for variants.
    if (def != nullptr && def->name != "Result") def = nullptr;
    const EnumDefKind* kind = def != nullptr ? def->kind.as_enum() : nullptr;
    if (kind == nullptr) {
        return std::unexpected(builder_error("try value is not canonical Result", "E_HIR_TRY_TYPE", span));
    }
    const auto variant_named = [&](std::string_view name) -> const VariantDef* {
        for (const VariantDef& variant : kind->variants) {
            if (variant.name == name) return &variant;
        }
        return nullptr;
    };
    const VariantDef* ok = variant_named("Ok");
    if (ok == nullptr) return std::unexpected(builder_error("Result.Ok is missing", "E_HIR_TRY_TYPE", span));
    const VariantDef* err = variant_named("Err");
    if (err == nullptr) return std::unexpected(builder_error("Result.Err is missing", "E_HIR_TRY_TYPE", span));
    return ResultVariants{ok->id, err->id};
}

// Only a bare name or a generic application directly on a name counts as a target. `f` gives the
// name with no arguments, `f` applied to types gives the name with those arguments, and other
// callees, such as an application on a field access, give nothing.
std::optional<GenericTarget> generic_target(const quarn_ast::Expr& callee) {
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&callee.node)) return GenericTarget{ident->name, {}};
    if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&callee.node)) {
        if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&apply->target->node)) {
            return GenericTarget{ident->name, apply->args};
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Type-table completion

namespace {

// Levels of nesting of a table entry, from the (already known) levels of its parts.
std::size_t nesting_of(const CanonicalType& type, const std::vector<std::size_t>& levels) {
    // A type without parts has level 1, and each wrapper adds one to its deepest part: I32 is 1, a
    // LegacyList of it 2, a Pointer to that list 3.
    std::size_t deepest = 0;
    const auto part = [&](TypeId id) {
        // A part whose level has not been computed yet counts as 0, which keeps the read in range
        // when an entry refers to a later position in the table.
        if (id.value < levels.size()) deepest = std::max(deepest, levels[id.value]);
    };
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, CanonicalType::LegacyList> || std::is_same_v<T, CanonicalType::Slice> ||
                          std::is_same_v<T, CanonicalType::Array>) {
                part(payload.element);
            } else if constexpr (std::is_same_v<T, CanonicalType::Pointer> ||
                                 std::is_same_v<T, CanonicalType::Borrow>) {
                part(payload.pointee);
            } else if constexpr (std::is_same_v<T, CanonicalType::Struct> || std::is_same_v<T, CanonicalType::Enum>) {
                for (TypeId arg : payload.args) part(arg);
            } else if constexpr (std::is_same_v<T, CanonicalType::Function> ||
                                 std::is_same_v<T, CanonicalType::ClosureShape>) {
                for (TypeId param : payload.params) part(param);
                part(payload.result);
            }
        },
        type.node);
    return deepest + 1;
}

// The second member points at the argument list inside `type` itself. When `type` is a table
// entry, the pointer dies as soon as interning makes the table reallocate, so use it or copy from
// it before the next `intern`.
std::optional<std::pair<SymbolId, const std::vector<TypeId>*>> nominal(const CanonicalType& type) {
    if (const auto* s = type.get_if<CanonicalType::Struct>()) return std::make_pair(s->symbol, &s->args);
    if (const auto* e = type.get_if<CanonicalType::Enum>()) return std::make_pair(e->symbol, &e->args);
    return std::nullopt;
}

GenericBindings bind_params(const std::vector<std::string>& names, const std::vector<TypeId>& args) {
    GenericBindings bindings;
    // Stops at the shorter list. Names T and E with the single argument TypeId(4) bind T only, and
    // E stays unbound.
    for (std::size_t i = 0; i < names.size() && i < args.size(); ++i) bindings[names[i]] = args[i];
    return bindings;
}

}  // namespace

// Expands the table until a round adds nothing. Each struct or enum entry has its field or payload
// annotations interned under the entry's own arguments, and the types this appends are expanded in
// the next round. The table is moved out of `program` meanwhile, so nothing in between may read
// `program.types`.
BuildResult<void> intern_nested_owned_types(HirProgram& program) {
    Interner interner(std::move(program.types));
    std::vector<std::size_t> levels;
    levels.reserve(interner.size());
    // Levels are computed in table order, with each call reading the levels already pushed, so
    // `levels` must stay parallel to the table from here on.
    for (const CanonicalType& type : interner.types()) levels.push_back(nesting_of(type, levels));

    std::optional<Diagnostic> failure;
    DefinitionIndex definitions;
    // Entries below `done` have been expanded; expanding them again would add nothing, since
    // interning is idempotent and the table only grows.
    std::size_t done = 0;
    while (!failure && done < interner.size()) {
        // `end` is fixed for the round while the table grows behind it. With 10 entries of which
        // expansion adds 3, the first round covers 0 to 9 and the second 10 to 12; if that one
        // adds nothing, `done` reaches the size and the loop ends.
        const std::size_t end = interner.size();
        for (std::size_t i = done; i < end && !failure; ++i) {
            const auto named = nominal(interner.types()[i]);
            if (!named) continue;
            const TypeDef* def = program.find_type_def(named->first);
            if (def == nullptr) continue;
            // Copies the arguments out of the entry before anything is interned below; afterwards
            // `named->second` may point into storage the table has left.
            const GenericBindings bindings = bind_params(def->generic_params, *named->second);
            std::vector<const quarn_ast::TypeAnnotation*> parts;
            if (const auto* enumeration = def->kind.as_enum()) {
                for (const VariantDef& variant : enumeration->variants) {
                    for (const auto& payload : variant.payload) parts.push_back(&payload);
                }
            } else if (const auto* structure = def->kind.as_struct()) {
                for (const FieldDef& field : structure->fields) parts.push_back(&field.annotation);
            }
            for (const quarn_ast::TypeAnnotation* part : parts) {
                // Refreshed before each part because interning the previous part may have
                // lengthened the table the index describes.
                definitions.update(interner.types(), program.type_defs, program.functions);
                (void)intern_annotation_type(interner, program.type_defs, *part, bindings, &definitions);
                // One annotation can append several entries, since a pointer to a new list brings
                // both, so the loop catches up entry by entry. The level of each new entry is
                // checked here, and this is what ends the expansion of a definition whose field
                // holds itself with ever deeper arguments.
                while (levels.size() < interner.size()) {
                    levels.push_back(nesting_of(interner.types()[levels.size()], levels));
                    if (levels.back() > kMaxTypeNesting) {
                        failure = builder_error("type `" + def->name + "` expands without bound through its fields",
                                                "E_HIR_INSTANTIATION_LIMIT", def->span);
                    }
                }
                if (failure) break;
            }
        }
        done = end;
    }
    // The table goes back before the failure is tested, so `program` has its types again on both
    // ways out.
    program.types = interner.take_types();
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// Returns whether the entries from `first_new` on include a struct or enum, not whether a borrow
// was added. Without such an entry the table is left alone. With one, a mutable borrow is interned
// for every struct or enum entry that has a drop function, including entries older than
// `first_new`.
bool intern_drop_borrow_types(HirProgram& program, std::size_t first_new) {
    bool added_nominal = false;
    for (std::size_t i = first_new; i < program.types.size(); ++i) {
        if (nominal(program.types[i])) added_nominal = true;
    }
    if (!added_nominal) return false;
    std::set<SymbolId> targets;
    for (const FunctionDef& function : program.functions) {
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target) targets.insert(*function.drop_target);
    }
    if (targets.empty()) return true;
    Interner interner(std::move(program.types));
    // The bound excludes the borrows appended in the loop. They are not structs or enums, so
    // visiting them would find nothing to do. Position `i` serves directly as the TypeId because
    // the table is in id order.
    const std::size_t end = interner.size();
    for (std::size_t i = 0; i < end; ++i) {
        const auto named = nominal(interner.types()[i]);
        if (!named || !targets.contains(named->first)) continue;
        (void)interner.intern(CanonicalType::Borrow{true, TypeId{static_cast<std::uint32_t>(i)}});
    }
    program.types = interner.take_types();
    return true;
}

// Does the borrow pass without asking whether new struct or enum types appeared, and adds the Bool
// and Usize entries that glue may need. Borrows interned earlier are found again rather than
// duplicated, so running it after `intern_drop_borrow_types` is harmless. A program without drop
// functions keeps its table unchanged.
void intern_glue_types(HirProgram& program) {
    std::set<SymbolId> targets;
    for (const FunctionDef& function : program.functions) {
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target) targets.insert(*function.drop_target);
    }
    if (targets.empty()) return;
    Interner interner(std::move(program.types));
    // The emptiness flags of statics without an initialiser (ExecutableBuilder::emptiness_flag).
    if (std::ranges::any_of(program.globals, [](const GlobalDef& g) { return g.is_mutable && !g.initializer; })) {
        (void)interner.intern(CanonicalType::Bool{});
    }
    const std::size_t end = interner.size();
    bool arrays = false;
    for (std::size_t i = 0; i < end; ++i) {
        const CanonicalType& entry = interner.types()[i];
        if (entry.is<CanonicalType::Array>()) arrays = true;
        const auto named = nominal(entry);
        if (!named || !targets.contains(named->first)) continue;
        (void)interner.intern(CanonicalType::Borrow{true, TypeId{static_cast<std::uint32_t>(i)}});
    }
    // Interned once after the scan, and only if the table has an array of some kind; the element
    // type is not examined.
    if (arrays) (void)interner.intern(integer_type(IntegerType::Usize));
    program.types = interner.take_types();
}

namespace {

// A symbol number no definition of the program has.
std::uint32_t first_unused_symbol(const HirProgram& program) {
    // One past the highest symbol in use, so gaps are not filled: symbols 0, 4 and 7 give 8. A
    // program without definitions gives 0.
    std::uint32_t next = 0;
    const auto after = [&](SymbolId symbol) { next = std::max(next, symbol.value + 1); };
    for (const TypeDef& def : program.type_defs) after(def.symbol);
    for (const FunctionDef& def : program.functions) after(def.symbol);
    for (const GlobalDef& def : program.globals) after(def.symbol);
    return next;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builder state

ExecutableBuilder::ExecutableBuilder(const HirProgram& checked)
    : program(&checked), facts(checked.expressions), index_(checked.types) {
    // The builder keeps pointers into `checked`, and its type index is built from the table as it
    // stands now. The program must therefore outlive the builder, and its types and definitions
    // must not change while the builder is in use.
    definitions_.update(checked.types, checked.type_defs, checked.functions);
    // Assignment lets the later definition win, so a name shared between kinds ends with the
    // global's symbol, then the function's, then the type's. The maps filled with `try_emplace`
    // below do the opposite and keep the first definition.
    for (const TypeDef& def : checked.type_defs) symbols[def.name] = def.symbol;
    for (const FunctionDef& def : checked.functions) symbols[def.name] = def.symbol;
    for (const GlobalDef& def : checked.globals) symbols[def.name] = def.symbol;
    for (const FunctionDef& def : checked.functions) {
        if (def.kind == quarn_ast::FunctionKind::Drop) has_drop_functions = true;
        functions_by_name_.try_emplace(def.name, &def);
        functions_by_symbol_.try_emplace(def.symbol, &def);
    }
    for (const GlobalDef& def : checked.globals) globals_by_symbol_.try_emplace(def.symbol, &def);
}

DropGlueView ExecutableBuilder::glue_view() const {
    return DropGlueView{program->types, program->type_defs, program->functions, program->layout, &index_, &definitions_};
}

// Call before lowering each function, the globals and the entry block. Local numbers restart at 0,
// but `next_serial` runs on, and the return and loop marks start from its current value. No scope
// is left open, so `push_scope` must follow before a local is defined, and generic bindings must
// be set after this call.
void ExecutableBuilder::reset_function() {
    scopes.clear();
    locals.clear();
    cleanups.clear();
    drop_serials_.clear();
    generic_bindings.clear();
    next_local = 0;
    return_serial = next_serial;
    loop_serial = next_serial;
}

void ExecutableBuilder::push_scope() { scopes.emplace_back(); }

void ExecutableBuilder::pop_scope() {
    // Removes only the names. The locals themselves stay in `locals`, which is how a function's
    // full list survives the end of its scopes.
    if (!scopes.empty()) scopes.pop_back();
}

HirLocal ExecutableBuilder::define_local(std::string name, TypeId ty, bool parameter, Span span) {
    if (scopes.empty()) throw std::logic_error("a local is defined outside every scope");
    HirLocal local{std::move(name), span, LocalId{next_local}, ty, true, parameter};
    ++next_local;
    // A second local of the same name in one scope takes over the name, while the earlier one
    // keeps its number and its place in `locals`. With `x` defined as 0 and again as 1, lookup
    // gives 1 and the list holds both.
    scopes.back()[local.name] = local.id;
    locals.push_back(local);
    return local;
}

std::optional<LocalId> ExecutableBuilder::lookup_local(std::string_view name) const {
    // Searches from the innermost scope outwards, so an inner local hides an outer one of the same
    // name until its scope is popped.
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
        if (const auto it = scope->find(name); it != scope->end()) return it->second;
    }
    return std::nullopt;
}

BuildResult<HirExpression> ExecutableBuilder::fact(const quarn_ast::Expr& expr, std::uint32_t depth) const {
    const FactKey key = fact_key(expr, depth);
    if (const HirExpression* found = facts.latest(key)) return *found;
    std::string columns = "[";
    // The error lists the columns that do have facts on this line, for example [3, 9], which shows
    // whether the expression was recorded at a shifted position or the line has no facts at all.
    for (const std::uint64_t column : facts.columns_on_line(key.line)) {
        if (columns.size() > 1) columns += ", ";
        columns += std::to_string(column);
    }
    columns += ']';
    return std::unexpected(builder_error("canonical expression fact is missing (recorded columns on line: " + columns +
                                             ")",
                                         "E_HIR_MISSING_EXPRESSION", expr.span()));
}

namespace {

// The cache key of a written type under bindings.
std::string annotation_key(const quarn_ast::TypeAnnotation& annotation, const GenericBindings& bindings) {
    // The bindings belong in the key because the same written type can resolve differently under
    // each set. With T bound to TypeId(5), the annotation's text is followed by `|T=5`.
    std::string key;
    append_debug(key, annotation);
    for (const auto& [name, id] : bindings) {
        key += '|';
        key += name;
        key += '=';
        key += std::to_string(id.value);
    }
    return key;
}

}  // namespace

// Takes the first match and does not look for a second, so unlike `resolve_annotation` it cannot
// report ambiguity. When no candidate list is available it tries the whole table in id order.
std::optional<TypeId> ExecutableBuilder::first_matching(const quarn_ast::TypeAnnotation& annotation,
                                                        const GenericBindings& bindings) const {
    std::string key = annotation_key(annotation, bindings);
    if (const auto cached = first_match_.find(key); cached != first_match_.end()) return cached->second;
    std::optional<TypeId> found;
    const DropGlueView view = glue_view();
    const auto matching = [&](TypeId id) { return annotation_matches(view, program->type(id), annotation, bindings); };
    if (const auto ids = annotation_candidates(view.layout_view(), annotation, bindings)) {
        for (const TypeId id : *ids) {
            if (matching(id)) {
                found = id;
                break;
            }
        }
    } else {
        for (std::size_t i = 0; i < program->types.size(); ++i) {
            if (matching(TypeId{static_cast<std::uint32_t>(i)})) {
                found = TypeId{static_cast<std::uint32_t>(i)};
                break;
            }
        }
    }
    // A miss is cached too, so a type that is absent is searched for once per key. This holds
    // because the type table does not change during the builder's life.
    first_match_.emplace(std::move(key), found);
    return found;
}

BuildResult<TypeId> ExecutableBuilder::resolve_annotation(const quarn_ast::TypeAnnotation& annotation,
                                                          const GenericBindings& bindings, Span span) const {
    if (const auto* named = std::get_if<quarn_ast::NamedType>(&annotation.node)) {
        // A bound parameter name is answered from the bindings alone, before the cache or the
        // table is consulted.
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) return bound->second;
    }
    std::string key = annotation_key(annotation, bindings);
    auto cached = resolved_.find(key);
    if (cached == resolved_.end()) {
        std::optional<TypeId> found;
        bool ambiguous = false;
        const DropGlueView view = glue_view();
        // Returns whether to go on searching. The first match is kept and the search continues to
        // prove it is the only one; a second match stops it.
        const auto consider = [&](TypeId id) {
            if (!annotation_matches(view, program->type(id), annotation, bindings)) return true;
            if (found) {
                ambiguous = true;
                return false;
            }
            found = id;
            return true;
        };
        if (const auto ids = annotation_candidates(view.layout_view(), annotation, bindings)) {
            for (const TypeId id : *ids) {
                if (!consider(id)) break;
            }
        } else {
            for (std::size_t i = 0; i < program->types.size(); ++i) {
                if (!consider(TypeId{static_cast<std::uint32_t>(i)})) break;
            }
        }
        // Leaves before the result is cached, so a cached entry means exactly one match or none.
        // The error is built per call and carries the span of the use being resolved.
        if (ambiguous) {
            return std::unexpected(builder_error("type `" + quarn_ast::surface(annotation) +
                                                     "` resolves to multiple canonical TypeIds",
                                                 "E_HIR_AMBIGUOUS_TYPE", span));
        }
        cached = resolved_.emplace(std::move(key), found).first;
    }
    if (!cached->second) {
        // Zero matches (several never reach the cache).
        return std::unexpected(builder_error("type `" + quarn_ast::surface(annotation) + "` has no canonical TypeId",
                                             "E_HIR_UNRESOLVED_TYPE", span));
    }
    return *cached->second;
}

const FunctionDef* ExecutableBuilder::function_named(std::string_view name) const {
    const auto found = functions_by_name_.find(name);
    return found != functions_by_name_.end() ? found->second : nullptr;
}

const FunctionDef* ExecutableBuilder::function_with_symbol(SymbolId symbol) const {
    const auto found = functions_by_symbol_.find(symbol);
    return found != functions_by_symbol_.end() ? found->second : nullptr;
}

const GlobalDef* ExecutableBuilder::global_with_symbol(SymbolId symbol) const {
    const auto found = globals_by_symbol_.find(symbol);
    return found != globals_by_symbol_.end() ? found->second : nullptr;
}

const FunctionDef* ExecutableBuilder::drop_function(SymbolId symbol) const { return glue_view().drop_function(symbol); }

const TypeDef* ExecutableBuilder::type_def_named(std::string_view name) const {
    return glue_view().layout_view().find_type_def_named(name);
}

// Looks up without adding: a type that was not interned before the builder was made yields
// nothing.
std::optional<TypeId> ExecutableBuilder::find_type(const CanonicalType& wanted) const { return index_.find(wanted); }

// ---------------------------------------------------------------------------------------------
// The walk

namespace {

bool is_entry_statement(const quarn_ast::Stmt& statement) {
    switch (statement.kind()) {
        case quarn_ast::StmtKind::FnDef:
        case quarn_ast::StmtKind::Import:
        case quarn_ast::StmtKind::StructDef:
        case quarn_ast::StmtKind::EnumDef:
        case quarn_ast::StmtKind::Const:
        case quarn_ast::StmtKind::Static: return false;
        // Statement kinds not listed above belong to the entry block, so a new kind of declaration
        // must be added to the list or it will be lowered as entry code.
        default: return true;
    }
}

}  // namespace

// The type table has to be complete before the builder exists, because the builder indexes it once
// and only looks types up. Globals come from the checked program, while functions and entry
// statements come from the syntax tree, with each function matched to its definition by name. The
// first error ends the walk and no partial result is returned.
BuildResult<ExecutableHirProgram> executable_from_analyzed(const quarn_ast::Program& syntax, HirProgram program) {
    // 1 and 2: the owned types of instantiated fields and payloads, and the borrows drop glue
    // hands to drop functions.
    const std::size_t analysed_types = program.types.size();
    // Runs first because it can add struct and enum types, and the two passes after it must see
    // those to intern their borrows. If the analysis left 40 types and this makes 43, the next
    // call inspects entries 40 to 42 for new ones.
    if (auto completed = intern_nested_owned_types(program); !completed) return std::unexpected(completed.error());
    const bool instance_types_added = intern_drop_borrow_types(program, analysed_types);
    intern_glue_types(program);

    // The builder lives in the inner block so that it is gone before `program`, which it points
    // into, is moved into the result.
    ExecutableHirProgram result;
    {
        // 3: the builder, over the completed program.
        ExecutableBuilder b(program);
        for (const quarn_ast::Stmt& statement : syntax.stmts) {
            const auto* import = std::get_if<quarn_ast::ImportStmt>(&statement.node);
            if (import != nullptr && import->path.size() >= 4 && import->path.starts_with("std.")) {
                b.std_imports[import->alias] = import->path;
            }
        }

        // 4: globals, in the checked program's order.
        b.reset_function();
        b.push_scope();
        // Emptiness flags are globals the checked program does not define, so they take numbers
        // above all its symbols. The number advances only when a flag is made, and the flag is
        // placed directly after its global.
        std::uint32_t next_symbol = first_unused_symbol(program);
        for (const GlobalDef& def : program.globals) {
            auto ty = b.resolve_annotation(def.annotation, {}, def.span);
            if (!ty) return std::unexpected(ty.error());
            HirGlobal global{def.name, std::nullopt, def.span, def.symbol, *ty, def.is_public, def.is_mutable,
                             def.constant};
            if (def.initializer) {
                auto value = b.expr(*def.initializer);
                if (!value) return std::unexpected(value.error());
                global.initializer = std::move(*value);
            }
            result.globals.push_back(std::move(global));
            if (auto flag = b.emptiness_flag(def, *ty, SymbolId{next_symbol})) {
                ++next_symbol;
                result.globals.push_back(std::move(*flag));
            }
        }
        b.pop_scope();

        // 5: functions, in declaration order.
        for (const quarn_ast::Stmt& statement : syntax.stmts) {
            const auto* declaration = std::get_if<quarn_ast::FnDefStmt>(&statement.node);
            if (declaration == nullptr) continue;
            const FunctionDef* def = b.function_named(declaration->name);
            if (def == nullptr) {
                return std::unexpected(builder_error("function definition has no canonical symbol",
                                                     "E_HIR_UNRESOLVED_FUNCTION", declaration->span));
            }
            b.reset_function();
            b.push_scope();
            GenericBindings bindings;
            if (def->generic) {
                for (std::size_t i = 0; i < def->generic_params.size(); ++i) {
                    const CanonicalType wanted =
                        CanonicalType::GenericParam{*def->generic, static_cast<std::uint32_t>(i)};
                    // A parameter whose type is not in the table is left unbound, and an
                    // annotation naming it then goes through the ordinary table search.
                    if (const auto id = b.find_type(wanted)) bindings[def->generic_params[i]] = *id;
                }
            }
            b.generic_bindings = bindings;

            HirFunction function;
            function.name = def->name;
            function.generic = def->generic;
            function.drop_target = def->drop_target;
            function.is_public = def->is_public;
            function.kind = def->kind;
            function.convention = def->convention;
            function.declaration_only = def->declaration_only;
            function.interrupt = def->interrupt;
            function.symbol = def->symbol;
            function.span = declaration->span;
            for (const quarn_ast::Param& param : declaration->params) {
                auto ty = b.resolve_annotation(param.ty, bindings, param.span);
                if (!ty) return std::unexpected(ty.error());
                // The local is defined first because registering its drop needs its id. Parameters
                // are defined before the body is lowered, so the first one gets LocalId 0.
                HirLocal local = b.define_local(param.name, *ty, true, param.span);
                if (auto registered = b.register_drop(local.id, *ty, param.span); !registered) {
                    return std::unexpected(registered.error());
                }
                function.params.push_back(std::move(local));
            }
            auto result_type = b.resolve_annotation(def->result, bindings, def->span);
            if (!result_type) return std::unexpected(result_type.error());
            function.result = *result_type;
            auto body = b.block(declaration->body);
            if (!body) return std::unexpected(body.error());
            function.body = std::move(*body);
            // Cleanups still registered after the body are appended last registered first: A then
            // B gives the statements of B followed by those of A. Within one entry the statements
            // keep their order.
            for (auto entry = b.cleanups.rbegin(); entry != b.cleanups.rend(); ++entry) {
                for (const HirStatement& s : entry->statements) function.body.push_back(s);
            }
            b.pop_scope();
            // Copied after the body is lowered, so the list holds the body's locals as well as the
            // parameters; the next `reset_function` clears the builder's own list.
            function.locals = b.locals;
            result.functions.push_back(std::move(function));
        }

        // 6: the entry block.
        b.reset_function();
        b.push_scope();
        // Top-level statements that stand between declarations are gathered in source order and
        // lowered as one block, so they share a scope.
        std::vector<const quarn_ast::Stmt*> entry;
        for (const quarn_ast::Stmt& statement : syntax.stmts) {
            if (is_entry_statement(statement)) entry.push_back(&statement);
        }
        // Set only now, after globals and functions have been lowered, and aimed at `result`,
        // which outlives the builder.
        b.entry_ranges = &result.entry_ranges;
        auto lowered = b.block(entry);
        if (!lowered) return std::unexpected(lowered.error());
        result.entry = std::move(*lowered);
        b.pop_scope();
    }

    // 7
    result.program = std::move(program);
    result.instance_types_added = instance_types_added;
    return result;
}

}  // namespace quarn_hir::executable
