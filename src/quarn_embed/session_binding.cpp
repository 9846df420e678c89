/*
 * Renumbers the values a session holds so that they fit a newer analysis of the same program. Each
 * analysis gets an identity table that turns its ids into texts; the newer one's texts are indexed
 * back to ids, so an old id travels as old id, text, new id. Closure expressions have no name, so
 * a tree walk lists them per container, and container plus position serves as their text. The
 * rebinding walk starts from the session's globals, top-level variables and stored memory values
 * and follows cells through a work list. Each cell and closure must be translated once only,
 * because a translated id means nothing to the older analysis's table.
 */
#include "quarn_embed/session_binding.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "support/box.hpp"

namespace quarn_embed {

namespace {

namespace hir = quarn_hir::executable;
using ClosureNode = hir::HirExprKind::Closure;
using quarn_hir::CanonicalType;
using quarn_hir::FieldId;
using quarn_hir::SymbolId;
using quarn_hir::TypeId;
using quarn_hir::VariantId;
using quarn_interp::Rc;
using quarn_interp::concrete::ClosureCode;
using quarn_interp::concrete::ClosureDropQueue;
using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteClosure;
using quarn_interp::concrete::ConcreteSession;
using quarn_interp::concrete::ConcreteValue;

// ---------------------------------------------------------------------------------------------
// Identities: texts that name a symbol, a type, a field or a variant the same way in every
// analysis of the growing program. A part that the analysis numbers is written by its own
// identity, never by its number.

class Identities {
public:
    // Keeps references into the analysis, so the project and its layout must outlive this object.
    // Only the names are collected here; the texts of symbols and types are built on first request
    // and then kept.
    explicit Identities(const BoundAnalysis& analysis) : project_(analysis.project), modules_(analysis.layout.modules) {
        const auto& program = project_.program.program;
        for (const auto& def : program.type_defs) {
            fallback_names_.emplace(def.symbol, def.name);
            if (const auto* fields = def.kind.as_struct()) {
                for (const auto& field : fields->fields) field_names_.emplace(field.id, field.name);
            } else if (const auto* variants = def.kind.as_enum()) {
                for (const auto& variant : variants->variants) variant_names_.emplace(variant.id, variant.name);
            }
        }
        // emplace leaves an existing entry alone, so a symbol already named by a type definition
        // keeps that name.
        for (const auto& def : program.functions) fallback_names_.emplace(def.symbol, def.name);
        for (const auto& def : program.globals) fallback_names_.emplace(def.symbol, def.name);
        // The table gets its full size here, one empty slot per type id, and is not resized
        // afterwards, so references returned by type() stay valid while further types are
        // described.
        types_.resize(program.types.size());
    }

    // The declaring module's path and the name there; a symbol of no module (the prelude's) by
    // its name alone.
    const std::string& symbol(SymbolId id) {
        // Map nodes do not move on insertion, so a returned reference survives later calls that
        // add more symbols.
        const auto known = symbols_.find(id);
        if (known != symbols_.end()) return known->second;
        std::string text;
        const auto module = project_.symbol_modules.find(id);
        const auto name = project_.symbol_names.find(id);
        // Both the module and the name must be known, and the module number must lie inside the
        // layout's list; if any of these fails, the name collected from the definitions is used
        // instead.
        if (module != project_.symbol_modules.end() && name != project_.symbol_names.end() &&
            module->second < modules_.size()) {
            // The zero character marks where the path ends. Without it, module "ab" with name "c"
            // and module "a" with name "bc" would both read "abc".
            text = modules_[module->second] + '\0' + name->second;
        } else if (const auto fallback = fallback_names_.find(id); fallback != fallback_names_.end()) {
            // The leading zero character is added as a one-character string because a literal
            // converted to std::string would stop at it. It keeps these texts apart from those
            // that begin with a non-empty module path.
            text = std::string(1, '\0') + "prelude" + '\0' + fallback->second;
        } else {
            text = std::string(1, '\0') + "unknown" + '\0' + std::to_string(id.value);
        }
        return symbols_.emplace(id, std::move(text)).first->second;
    }

    // A type by its kind and its parts' identities.
    const std::string& type(TypeId id) {
        // The texts built below contain an opening parenthesis, so "?" matches none of them, and
        // an id outside the table finds no partner in the other analysis.
        if (id.value >= types_.size()) return unknown_type_;
        std::optional<std::string>& slot = types_[id.value];
        if (slot) return *slot;
        const CanonicalType& canonical = project_.program.program.type(id);
        // If integers had kind 5 and pointers kind 7, an integer type whose own kind is 2 would
        // read "5(2)" and a mutable pointer to it "7(mut 5(2);)". The parentheses show where each
        // nested type ends.
        std::string text = std::to_string(static_cast<unsigned>(canonical.kind())) + '(';
        std::visit([&](const auto& node) { describe(text, node); }, canonical.node);
        text += ')';
        // Nested types are finished before this one is stored: the slot may have moved meanwhile.
        types_[id.value] = std::move(text);
        return *types_[id.value];
    }

    // The owner is part of the text because two structs may have fields of the same name. A field
    // id that no struct definition lists gives nullopt, which callers take as "leave the id
    // alone".
    std::optional<std::string> field(SymbolId owner, FieldId id) {
        const auto name = field_names_.find(id);
        if (name == field_names_.end()) return std::nullopt;
        return symbol(owner) + '.' + name->second;
    }

    // Works as field() does, but joins with a colon where fields use a dot.
    std::optional<std::string> variant(SymbolId owner, VariantId id) {
        const auto name = variant_names_.find(id);
        if (name == variant_names_.end()) return std::nullopt;
        return symbol(owner) + ':' + name->second;
    }

    // A function instance: the function and its type arguments.
    std::string instance(SymbolId function, const std::vector<TypeId>& args) {
        // The type arguments belong to the text, so two instances of one generic function are
        // separate containers and each counts its closures from 0.
        std::string text = "fn(" + symbol(function);
        for (const TypeId arg : args) text += ',' + type(arg);
        return text + ')';
    }

private:
    void add(std::string& text, TypeId id) { text += type(id) + ';'; }
    // The brackets mark the end of the list. In a function type they separate the last parameter
    // from the result that follows.
    void add(std::string& text, const std::vector<TypeId>& ids) {
        text += '[';
        for (const TypeId id : ids) add(text, id);
        text += ']';
    }

    void describe(std::string& text, const CanonicalType::Integer& node) {
        text += std::to_string(static_cast<unsigned>(node.kind));
    }
    void describe(std::string& text, const CanonicalType::LegacyList& node) { add(text, node.element); }
    void describe(std::string& text, const CanonicalType::Pointer& node) {
        text += node.is_mutable ? "mut " : "";
        add(text, node.pointee);
    }
    void describe(std::string& text, const CanonicalType::Borrow& node) {
        text += node.is_mutable ? "mut " : "";
        add(text, node.pointee);
    }
    void describe(std::string& text, const CanonicalType::Slice& node) {
        text += node.is_mutable ? "mut " : "";
        add(text, node.element);
    }
    // The element's text ends in a semicolon, so the length after it cannot run into the element:
    // with an element text of "5(2)" and a length of 3, this adds "5(2);3".
    void describe(std::string& text, const CanonicalType::Array& node) {
        add(text, node.element);
        text += std::to_string(node.length);
    }
    // A struct is written by its name and arguments and not by its fields. That ends the recursion
    // for a struct that holds a pointer to itself, and the text stays the same when its fields
    // change.
    void describe(std::string& text, const CanonicalType::Struct& node) {
        text += symbol(node.symbol) + ';';
        add(text, node.args);
    }
    void describe(std::string& text, const CanonicalType::Enum& node) {
        text += symbol(node.symbol) + ';';
        add(text, node.args);
    }
    void describe(std::string& text, const CanonicalType::Function& node) {
        text += std::to_string(static_cast<unsigned>(node.convention));
        add(text, node.params);
        add(text, node.result);
    }
    void describe(std::string& text, const CanonicalType::ClosureShape& node) {
        add(text, node.params);
        add(text, node.result);
    }
    void describe(std::string& text, const CanonicalType::GenericParam& node) {
        text += std::to_string(node.owner.value) + ',' + std::to_string(node.index);
    }
    // The kinds without parts.
    template <class Node>
    void describe(std::string&, const Node&) {}

    const hir::ConcreteHirProject& project_;
    const std::vector<std::string>& modules_;
    std::map<SymbolId, std::string> fallback_names_;
    std::map<FieldId, std::string> field_names_;
    std::map<VariantId, std::string> variant_names_;
    std::map<SymbolId, std::string> symbols_;
    // Indexed by type id; an empty slot means the text has not been asked for yet.
    std::vector<std::optional<std::string>> types_;
    std::string unknown_type_ = "?";
};

// ---------------------------------------------------------------------------------------------
// Closure expressions by their place: what they stand in and their order there.

// Every closure expression of a block of code, in the order the code is written. The walk
// follows the fields that hold expressions and statements by name, so that every kind of node is
// covered without a list of kinds; recursion follows the tree's nesting, which analysis bounds.
class ClosureFinder {
public:
    // The found expressions are appended to the caller's list, which the caller may empty between
    // walks to begin a new container.
    explicit ClosureFinder(std::vector<const ClosureNode*>& into) : found_(into) {}

    void visit(const hir::HirExpr& expr) {
        // The closure is recorded before its own parts are walked, so an outer closure comes
        // before those inside it: closure A containing B, followed by C, gives A 0, B 1 and C 2.
        if (const auto* closure = std::get_if<ClosureNode>(&expr.kind.node)) found_.push_back(closure);
        std::visit([this](const auto& node) { fields(node); }, expr.kind.node);
    }
    void visit(const hir::HirStatement& statement) {
        std::visit([this](const auto& node) { fields(node); }, statement.node);
    }
    void visit(const hir::HirPlace& place) {
        visit(place.base);
        visit(place.projections);
    }
    void visit(const hir::HirPlaceBase& base) {
        std::visit([this](const auto& node) { fields(node); }, base.node);
    }
    void visit(const hir::HirProjection& projection) {
        std::visit([this](const auto& node) { fields(node); }, projection.node);
    }
    void visit(const hir::HirFormatPart& part) {
        std::visit([this](const auto& node) { fields(node); }, part.node);
    }
    void visit(const hir::HirBlock& block) { visit(block.statements); }
    void visit(const hir::HirMatchArm& arm) { visit(arm.body); }
    template <class T>
    void visit(const quarn_support::Box<T>& boxed) {
        visit(*boxed);
    }
    template <class T>
    void visit(const std::optional<T>& optional) {
        if (optional) visit(*optional);
    }
    template <class T>
    void visit(const std::vector<T>& list) {
        for (const auto& item : list) visit(item);
    }
    template <class A, class B>
    void visit(const std::pair<A, B>& pair) {
        // Only the second half is walked. A pair that carried code in its first half would need an
        // overload of its own.
        visit(pair.second);
    }
    // Ids, types, literals and flags hold no code.
    template <class T>
    void visit(const T&) {}

private:
    template <class Node>
    void fields(const Node& n) {
        // Each test is settled at compile time, so a node pays only for the fields it has, and a
        // field of the same name that holds no code ends in the empty visit. An expression held
        // under a name not listed here is passed over without any error, so a new field name has
        // to be added. The order of these lines decides the positions of closures; both analyses
        // are walked with the same order, which is what makes their positions comparable.
        if constexpr (requires { n.operand; }) visit(n.operand);
        if constexpr (requires { n.lhs; }) visit(n.lhs);
        if constexpr (requires { n.rhs; }) visit(n.rhs);
        if constexpr (requires { n.callee; }) visit(n.callee);
        if constexpr (requires { n.value; }) visit(n.value);
        if constexpr (requires { n.expr; }) visit(n.expr);
        if constexpr (requires { n.index; }) visit(n.index);
        if constexpr (requires { n.condition; }) visit(n.condition);
        if constexpr (requires { n.iterable; }) visit(n.iterable);
        if constexpr (requires { n.scrutinee; }) visit(n.scrutinee);
        if constexpr (requires { n.place; }) visit(n.place);
        if constexpr (requires { n.args; }) visit(n.args);
        if constexpr (requires { n.elements; }) visit(n.elements);
        if constexpr (requires { n.parts; }) visit(n.parts);
        if constexpr (requires { n.fields; }) visit(n.fields);
        if constexpr (requires { n.payloads; }) visit(n.payloads);
        if constexpr (requires { n.cleanups; }) visit(n.cleanups);
        if constexpr (requires { n.cleanup; }) visit(n.cleanup);
        if constexpr (requires { n.glue; }) visit(n.glue);
        if constexpr (requires { n.body; }) visit(n.body);
        if constexpr (requires { n.then_body; }) visit(n.then_body);
        if constexpr (requires { n.else_body; }) visit(n.else_body);
        if constexpr (requires { n.arms; }) visit(n.arms);
        if constexpr (requires { n.drops; }) visit(n.drops);
    }

    std::vector<const ClosureNode*>& found_;
};

// A closure expression's place: what it stands in (a function instance, a global's initialiser,
// a top-level statement) and its position among the closure expressions there.
using ClosurePlace = std::pair<std::string, std::size_t>;

// The text uses the module and the statement index and leaves out the key's part, since a closure
// belongs to the statement as a whole.
std::string statement_place(const DeclarationKey& key) {
    return "entry(" + key.module + '\0' + std::to_string(key.statement) + ')';
}

// Calls `found` with the place of every closure expression of the analysis.
template <class Found>
void for_each_closure(const BoundAnalysis& analysis, Identities& identities, Found&& found) {
    const auto& program = analysis.project.program;
    std::vector<const ClosureNode*> nodes;
    // Numbers what has been gathered for one container and empties the list, so that the next
    // container starts again at 0. The finder writes to this same list.
    const auto report = [&](const std::string& container) {
        for (std::size_t i = 0; i < nodes.size(); ++i) found(ClosurePlace{container, i}, nodes[i]);
        nodes.clear();
    };
    ClosureFinder finder(nodes);
    for (const auto& function : program.functions) {
        finder.visit(function.body);
        // The check spares building the instance's text for functions without closures.
        if (!nodes.empty()) report(identities.instance(function.symbol, function.type_args));
    }
    for (const auto& global : program.globals) {
        finder.visit(global.initializer);
        if (!nodes.empty()) report("global(" + identities.symbol(global.symbol) + ')');
    }
    // The entry statements of one top-level statement share one place.
    const auto& keys = analysis.layout.entry_statements;
    // Stops after the entry statements that have a key; the block's end work behind them has no
    // top-level statement to be placed by.
    for (std::size_t k = 0; k < keys.size() && k < program.entry.size(); ++k) {
        finder.visit(program.entry[k]);
        // Closures are reported only when the next key differs. With keys S0, S0, S1 and one
        // closure in each entry statement, the places are S0 with 0, S0 with 1 and S1 with 0.
        if (k + 1 == keys.size() || keys[k + 1] != keys[k]) report(statement_place(keys[k]));
    }
}

// ---------------------------------------------------------------------------------------------
// The rebinding walk.

class Rebinder {
public:
    // Builds the lookup tables in opposite directions: for the newer analysis from identity to id,
    // in full, and for the older one from closure expression to place. Other old ids are turned
    // into texts only when the walk meets them. Both analyses must outlive this object, since the
    // tables point into their trees.
    Rebinder(const BoundAnalysis& before, const BoundAnalysis& after, const Rc<ClosureDropQueue>& drops)
        : before_(before), after_(after), drops_(drops) {
        Identities& ids = after_;
        const auto& program = after.project.program.program;
        // Where two ids have the same text, emplace keeps the first, so the lowest type id stands
        // for that identity.
        for (std::uint32_t t = 0; t < program.types.size(); ++t) types_.emplace(ids.type(TypeId{t}), TypeId{t});
        for (const auto& [symbol, module] : after.project.symbol_modules) symbols_.emplace(ids.symbol(symbol), symbol);
        for (const auto& def : program.type_defs) {
            // Definitions are added beside the module table so that symbols belonging to no module
            // can be found as well; a symbol already entered is left as it is.
            symbols_.emplace(ids.symbol(def.symbol), def.symbol);
            if (const auto* fields = def.kind.as_struct()) {
                // The optional holds a value here, because the identity table collected the names
                // of these same definitions when it was made.
                for (const auto& field : fields->fields) fields_.emplace(*ids.field(def.symbol, field.id), field.id);
            } else if (const auto* variants = def.kind.as_enum()) {
                for (const auto& variant : variants->variants) {
                    variants_.emplace(*ids.variant(def.symbol, variant.id), variant.id);
                }
            }
        }
        for (const auto& def : program.functions) symbols_.emplace(ids.symbol(def.symbol), def.symbol);
        for (const auto& def : program.globals) symbols_.emplace(ids.symbol(def.symbol), def.symbol);
        for_each_closure(after, ids, [&](ClosurePlace place, const ClosureNode* node) {
            closures_after_.emplace(std::move(place), node);
        });
        // Keyed by the address of the expression, so a closure is found only if its code points
        // into the older analysis's own tree.
        for_each_closure(before, before_, [&](ClosurePlace place, const ClosureNode* node) {
            places_before_.emplace(node, std::move(place));
        });
    }

    // Meant to run once per object, since the sets of visited cells and closures are not cleared.
    void rebind(ConcreteSession& session) {
        for (const auto& [symbol, cell] : session.globals) reach(cell);
        for (const auto& [local, cell] : session.top_locals) reach(cell);
        // These values are stored directly and not in a cell, so they are translated on the spot;
        // cells they refer to join the work list.
        for (auto& [address, stored] : session.memory_values) {
            stored.type = type(stored.type);
            translate(stored.value);
        }
        // Cells wait in a list and are not followed by recursion, so a long chain of linked values
        // does not deepen the call stack.
        while (!pending_.empty()) {
            // The reference is moved out before the pop because translating the value may append
            // to the same list.
            ConcreteCellRef cell = std::move(pending_.back());
            pending_.pop_back();
            // A cell without a value has nothing to renumber.
            if (ConcreteValue* value = cell->get()) translate(*value);
        }
    }

private:
    void reach(const ConcreteCellRef& cell) {
        // A cell enters the list the first time it is met, which ends cycles and prevents a second
        // translation. If type 3 becomes 4 and the old type 4 becomes 5, a second pass would
        // wrongly turn the new 4 into 5.
        if (cell && cells_.insert(cell.identity()).second) pending_.push_back(cell);
    }

    // An id whose identity the newer analysis does not have is returned unchanged; type() and
    // renamed() do the same.
    SymbolId symbol(SymbolId id) {
        const auto found = symbols_.find(before_.symbol(id));
        return found == symbols_.end() ? id : found->second;
    }
    TypeId type(TypeId id) {
        const auto found = types_.find(before_.type(id));
        return found == types_.end() ? id : found->second;
    }
    template <class Id>
    Id renamed(const std::map<std::string, Id>& table, const std::optional<std::string>& identity, Id id) {
        if (!identity) return id;
        const auto found = table.find(*identity);
        return found == table.end() ? id : found->second;
    }

    // Gives one value the new numbering; the cells it holds are reached in turn.
    void translate(ConcreteValue& value) {
        using Kind = ConcreteValue::Kind;
        switch (value.kind()) {
            case Kind::List:
                for (const auto& cell : value.list().cells) reach(cell);
                break;
            case Kind::Struct: {
                auto& structure = value.struct_mut();
                // The old symbol is kept because the identities of the fields below are looked up
                // under the old owner.
                const SymbolId old_symbol = structure.symbol;
                // The fields are taken out and put back under their new ids, so old and new ids
                // never stand in one list. If a moves from 1 to 2 and b from 2 to 3, renumbering
                // in place would for a moment give both the id 2.
                auto fields = std::move(structure.fields);
                structure.fields.clear();
                structure.symbol = symbol(old_symbol);
                for (auto& field : fields) {
                    // Must come before the next line, which moves the cell away.
                    reach(field.cell);
                    structure.set(renamed(fields_, before_.field(old_symbol, field.id), field.id), std::move(field.cell));
                }
                break;
            }
            case Kind::Enum: {
                auto& enumeration = value.enum_mut();
                // The variant has to be renamed while the enumeration still has its old symbol;
                // the symbol is replaced only afterwards.
                enumeration.variant =
                    renamed(variants_, before_.variant(enumeration.symbol, enumeration.variant), enumeration.variant);
                enumeration.symbol = symbol(enumeration.symbol);
                for (const auto& cell : enumeration.payloads) reach(cell);
                break;
            }
            case Kind::Function: {
                std::vector<TypeId> args;
                for (const TypeId arg : value.function_type_args()) args.push_back(type(arg));
                value = ConcreteValue::make_function(symbol(value.function_symbol()), std::move(args));
                break;
            }
            case Kind::Pointer:
                // The address stays the same, as the stored memory values keep their addresses;
                // only the pointee type is renumbered.
                value = ConcreteValue::make_pointer(value.pointer_address(), type(value.pointer_pointee()));
                break;
            case Kind::View: {
                auto view = value.view();
                view.element = type(view.element);
                value = ConcreteValue::make_view(view);
                break;
            }
            // The borrow itself holds no id to change, but the cell it refers to may be reachable
            // in no other way.
            case Kind::Borrow: reach(value.borrowed_cell()); break;
            case Kind::EarlyReturn: {
                // The wrapped value is translated on its own and wrapped again. Cells and closures
                // it shares with other values are still handled only once, thanks to the visited
                // sets.
                ConcreteValue inner = value.early_return_value();
                translate(inner);
                value = ConcreteValue::make_early_return(std::move(inner));
                break;
            }
            // The closure object is changed in place, so every value that refers to it sees the
            // new code and captures.
            case Kind::Closure: rebind(*value.closure()); break;
            default: break;
        }
    }

    // The closure runs the new analysis's code of its expression, with that expression's locals
    // for its captures (the n-th capture of the one is the n-th of the other).
    void rebind(ConcreteClosure& closure) {
        // A closure can be reached through several values. On a second pass its captures would
        // already have new locals, which no longer match the older expression.
        if (!closures_.insert(&closure).second) return;
        // Done before any return below, so the captured values are renumbered even when the
        // closure has no code or its expression has no partner.
        for (const auto& capture : closure.captures) reach(capture.cell);
        if (!closure.code) return;
        const ClosureNode* earlier = closure.code->expression;
        const ClosureNode* now = earlier == nullptr ? nullptr : counterpart(*earlier);
        if (now == nullptr) {
            // Known to no analysis from now on: the code stays as it is, bound to nothing.
            if (earlier != nullptr) {
                // The code is held as const and may be shared with other closures, so a copy is
                // changed. Clearing the expression removes the pointer into the older analysis's
                // tree. A closure that lost its expression in an earlier rebinding keeps its code
                // object.
                ClosureCode unbound = *closure.code;
                unbound.expression = nullptr;
                closure.code = Rc<const ClosureCode>::make(std::move(unbound));
            }
            return;
        }
        auto captures = std::move(closure.captures);
        closure.captures.clear();
        for (auto& capture : captures) {
            // Captures are paired by position in the two expressions. With earlier locals 4 and 7
            // and new locals 5 and 9, a capture of local 7 is found at index 1 and becomes local
            // 9.
            const auto at = std::find_if(earlier->captures.begin(), earlier->captures.end(),
                                         [&](const hir::HirCapture& written) { return written.local == capture.local; });
            // If the local is not found, the index equals the number of captures, which
            // counterpart() has checked to be the same for both expressions, so the test below
            // fails and the capture keeps its local.
            const auto index = static_cast<std::size_t>(at - earlier->captures.begin());
            closure.set_capture(index < now->captures.size() ? now->captures[index].local : capture.local,
                                std::move(capture.cell));
        }
        // Closures made by the same expression share one code object, which is built when the
        // first of them is met.
        auto& code = codes_[now];
        if (!code) code = quarn_interp::concrete::closure_code_of(*now);
        closure.code = code;
        if (closure.code->drops && !closure.drop_queue) {
            // Room for its drops is kept now, as when a closure is made.
            ClosureDropQueue& queue = *drops_;
            // Reserves before counting, so a failed allocation leaves the owner count unchanged.
            // With 2 drops pending and 3 owners, room is made for 6: the pending ones, one for
            // each owner and one for this closure. A closure that already has a queue is not
            // counted again.
            queue.pending.reserve(queue.pending.size() + queue.owners + 1);
            ++queue.owners;
            closure.drop_queue = drops_;
        }
    }

    // The new analysis's expression at the place of `earlier`, or null when it has none with the
    // same parameters and captures.
    const ClosureNode* counterpart(const ClosureNode& earlier) const {
        // Goes from expression to place by the older table and from place to expression by the
        // newer one; a miss in either gives null, and the caller then unbinds the closure.
        const auto place = places_before_.find(&earlier);
        if (place == places_before_.end()) return nullptr;
        const auto now = closures_after_.find(place->second);
        if (now == closures_after_.end()) return nullptr;
        const ClosureNode& found = *now->second;
        // The same place may hold a different expression by now. Equal capture counts are also
        // what allows rebind() to pair captures by index.
        if (found.params.size() != earlier.params.size() || found.captures.size() != earlier.captures.size()) {
            return nullptr;
        }
        return &found;
    }

    // Each analysis needs its own table, because the same number may stand for different things in
    // the two.
    Identities before_;
    Identities after_;
    // A reference to the caller's handle, not a share of its own; a closure that gains drops takes
    // its share when the queue is assigned to it.
    const Rc<ClosureDropQueue>& drops_;
    std::map<std::string, TypeId> types_;
    std::map<std::string, SymbolId> symbols_;
    std::map<std::string, FieldId> fields_;
    std::map<std::string, VariantId> variants_;
    std::map<ClosurePlace, const ClosureNode*> closures_after_;
    std::map<const ClosureNode*, ClosurePlace> places_before_;
    std::map<const ClosureNode*, Rc<const ClosureCode>> codes_;
    // Holds cell identities for comparison only; the work list is what keeps a cell alive until it
    // is translated.
    std::set<const void*> cells_;
    std::set<const ConcreteClosure*> closures_;
    std::vector<ConcreteCellRef> pending_;
};

}  // namespace

void rebind_session(ConcreteSession& session, const BoundAnalysis& before, const BoundAnalysis& after,
                    const Rc<ClosureDropQueue>& drops) {
    // The tables are built anew for each call and dropped at its end, so the references to both
    // analyses and to the queue handle are needed no longer than this statement.
    Rebinder(before, after, drops).rebind(session);
}

}  // namespace quarn_embed
