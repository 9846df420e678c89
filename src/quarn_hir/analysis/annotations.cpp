// Written types: resolution of annotations into the type table, type names for messages, the
// compatibility rule, and the predicates over canonical types (type parameters, Copy).
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/limits.hpp"

namespace quarn_hir {

using quarn_ast::Span;
using quarn_ast::TypeAnnotation;
using quarn_ast::TypeKind;

// Both sides lose everything up to their last dot, so a qualifier in the written name does not
// narrow the choice: "a.Point" and "b.Point" match each other. Equal texts have equal last parts
// too, which makes the first test a shortcut and not a separate rule. With several definitions
// sharing a last part, this answers true for each, and the caller has to pick one.
bool definition_name_matches(std::string_view defined, std::string_view written) {
    if (defined == written) return true;
    auto last_part = [](std::string_view text) {
        const std::size_t dot = text.rfind('.');
        return dot == std::string_view::npos ? text : text.substr(dot + 1);
    };
    return last_part(defined) == last_part(written);
}

namespace {

// Indexes the names of `table` from `indexed` on (the table only grows), keeping first entries.
template <class Definition>
const Definition* first_named(const std::vector<Definition>& table,
                              std::map<std::string, std::size_t, std::less<>>& index, std::size_t& indexed,
                              std::string_view name) {
    // A table shorter than what was indexed would leave positions pointing past its end, so the
    // index is thrown away and built again. Just the sizes are compared, so entries already
    // indexed must keep their names and places for the index to stay right.
    if (indexed > table.size()) {
        index.clear();
        indexed = 0;
    }
    // Resumes where the last call stopped, so each entry is indexed once. `emplace` leaves an
    // existing key alone: names f, g, f give f at 0 and g at 1, and a later lookup of f returns
    // entry 0. The pointer handed back points into the vector, so it must not be kept across an
    // append.
    for (; indexed < table.size(); ++indexed) index.emplace(table[indexed].name, indexed);
    const auto found = index.find(name);
    return found == index.end() ? nullptr : &table[found->second];
}

}  // namespace

// A const lookup that still writes: it extends the cached name index before searching, so calls on
// one analyzer from several threads would need a lock. The match is on the full name, unlike
// `definition_name_matches`, which also accepts an equal last part.
const FunctionDef* Analyzer::first_function_named(std::string_view name) const {
    return first_named(functions, function_name_index_, function_name_index_size_, name);
}

const GlobalDef* Analyzer::first_global_named(std::string_view name) const {
    return first_named(globals, global_name_index_, global_name_index_size_, name);
}

// The index is updated against the current tables on each call, so readers go through here instead
// of touching `definition_index_` directly. What it hands out are positions in `type_defs` and
// `functions`, which the caller turns into entries.
const DefinitionIndex& Analyzer::definition_index() const {
    definition_index_.update(interner.types(), type_defs, functions);
    return definition_index_;
}

const TypeDef* Analyzer::first_type_named(std::string_view name) const {
    const auto position = definition_index().type_def_named(name);
    return position ? &type_defs[*position] : nullptr;
}

const FunctionDef* Analyzer::drop_function_of(SymbolId symbol) const {
    const auto position = definition_index().drop_function(symbol);
    // A target taken back since it was indexed (as a check run again does) names nothing.
    if (!position || functions[*position].drop_target != symbol) return nullptr;
    return &functions[*position];
}

// Returns null for a symbol that belongs to something other than a type, which is how
// `resolve_type` tells a known name that is not a type from an unknown one. The pointer is into
// `type_defs` and does not survive an append to it.
const TypeDef* Analyzer::find_type_def(SymbolId symbol) const {
    // Symbols are handed out in declaration order and every definition is appended as it is
    // declared, so the list is sorted by symbol.
    const auto it = std::lower_bound(type_defs.begin(), type_defs.end(), symbol,
                                     [](const TypeDef& def, SymbolId id) { return def.symbol < id; });
    // `lower_bound` stops at the first entry not below the symbol, which may be a different one:
    // among symbols 2, 5, 9 a search for 6 lands on 9, and the equality test turns that into null.
    if (it != type_defs.end() && it->symbol == symbol) return &*it;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Resolution

namespace {

// The canonical integer kind of a sized integer annotation.
std::optional<IntegerType> integer_kind(TypeKind kind) {
    switch (kind) {
        // The plain integer keeps a canonical kind of its own, apart from I32, so the two have
        // different type ids. `types_compatible` is what lets one stand for the other, and
        // `integer_name` prints both the same way.
        case TypeKind::Int: return IntegerType::LegacyInt;
        case TypeKind::I8: return IntegerType::I8;
        case TypeKind::U8: return IntegerType::U8;
        case TypeKind::I16: return IntegerType::I16;
        case TypeKind::U16: return IntegerType::U16;
        case TypeKind::I32: return IntegerType::I32;
        case TypeKind::U32: return IntegerType::U32;
        case TypeKind::I64: return IntegerType::I64;
        case TypeKind::U64: return IntegerType::U64;
        case TypeKind::Usize: return IntegerType::Usize;
        default: return std::nullopt;
    }
}

// A nominal instance of a definition: an enum type for an enum, a struct type otherwise.
CanonicalType nominal_type(const TypeDef& def, std::vector<TypeId> args) {
    if (def.kind.as_enum() != nullptr) return CanonicalType::Enum{def.symbol, std::move(args)};
    return CanonicalType::Struct{def.symbol, std::move(args)};
}

}  // namespace

// Works from the inside out: the component types are resolved first and the whole is then interned
// from their ids. An empty result means a diagnostic was already issued at the name that failed,
// so the outer layers pass the failure up without adding another. A list of a list of an unknown
// name therefore reports one error. Nested parts have no span of their own here; they all report
// at `span`.
std::optional<TypeId> Analyzer::resolve_type(const TypeAnnotation& annotation, const GenericEnv& bindings, Span span) {
    using namespace quarn_ast;
    const auto& node = annotation.node;

    if (const auto kind = integer_kind(annotation.kind())) return interner.intern(integer_type(*kind));

    switch (annotation.kind()) {
        case TypeKind::Unit: return interner.intern(CanonicalType::Unit{});
        case TypeKind::Float: return interner.intern(CanonicalType::Float{});
        case TypeKind::F32: return interner.intern(CanonicalType::F32{});
        case TypeKind::F64: return interner.intern(CanonicalType::F64{});
        case TypeKind::Bool: return interner.intern(CanonicalType::Bool{});
        case TypeKind::Str: return interner.intern(CanonicalType::LegacyStr{});
        case TypeKind::Bytes: return interner.intern(CanonicalType::LegacyBytes{});
        case TypeKind::Buffer: return interner.intern(CanonicalType::LegacyBuffer{});
        case TypeKind::StringView: return interner.intern(CanonicalType::StringView{});
        // Counts as a success: the fixed id 0 comes back with no message, so a caller that tests
        // the optional carries on as with a resolved type.
        case TypeKind::Inferred: return TypeId{0};

        case TypeKind::List: {
            const auto element = resolve_type(*std::get<ListType>(node).element, bindings, span);
            if (!element) return std::nullopt;
            return interner.intern(CanonicalType::LegacyList{*element});
        }
        case TypeKind::Pointer: {
            const auto pointee = resolve_type(*std::get<PointerType>(node).pointee, bindings, span);
            if (!pointee) return std::nullopt;
            // The flag is the pointer's `is_mutable`, set here and cleared for a const pointer
            // below. `types_compatible` reads it to allow the mutable form where the const form is
            // expected.
            return interner.intern(CanonicalType::Pointer{true, *pointee});
        }
        case TypeKind::ConstPointer: {
            const auto pointee = resolve_type(*std::get<ConstPointerType>(node).pointee, bindings, span);
            if (!pointee) return std::nullopt;
            return interner.intern(CanonicalType::Pointer{false, *pointee});
        }
        case TypeKind::Slice: {
            const auto element = resolve_type(*std::get<SliceType>(node).element, bindings, span);
            if (!element) return std::nullopt;
            return interner.intern(CanonicalType::Slice{false, *element});
        }
        case TypeKind::MutSlice: {
            const auto element = resolve_type(*std::get<MutSliceType>(node).element, bindings, span);
            if (!element) return std::nullopt;
            return interner.intern(CanonicalType::Slice{true, *element});
        }
        case TypeKind::Borrow: {
            const auto& borrow = std::get<BorrowType>(node);
            const auto pointee = resolve_type(*borrow.pointee, bindings, span);
            if (!pointee) return std::nullopt;
            return interner.intern(CanonicalType::Borrow{borrow.is_mutable, *pointee});
        }
        case TypeKind::Array: {
            const auto& array = std::get<ArrayType>(node);
            const auto element = resolve_type(*array.element, bindings, span);
            if (!element) return std::nullopt;
            return interner.intern(CanonicalType::Array{*element, array.length});
        }

        case TypeKind::Named: {
            const std::string& name = std::get<NamedType>(node).name;
            // Bindings come before module names, so inside a generic definition a type parameter
            // hides a module-level type of the same name. The bound id is returned as it is,
            // whether it is a concrete type or itself a type parameter.
            if (const auto bound = bindings.find(name); bound != bindings.end()) return bound->second;
            const auto symbol = symbols.find(name);
            if (symbol == symbols.end()) {
                diagnostic("E_UNKNOWN_TYPE", span, "unknown type `" + name + "`");
                return std::nullopt;
            }
            // `symbols` also holds names that are not types, so finding the name is not enough;
            // its symbol must have an entry in `type_defs` too. The two failures have separate
            // codes for that reason.
            const TypeDef* def = find_type_def(symbol->second);
            if (def == nullptr) {
                diagnostic("E_NOT_A_TYPE", span, "`" + name + "` is not a type");
                return std::nullopt;
            }
            if (!def->generic_params.empty()) {
                diagnostic("E_GENERIC_ARGUMENT_COUNT", span, "generic type `" + name + "` requires type arguments");
                return std::nullopt;
            }
            // An empty argument list is the canonical form of a type without parameters.
            // `copy_annotation` looks such a type up with the same empty list, so the two must
            // stay in step.
            return interner.intern(nominal_type(*def, {}));
        }

        case TypeKind::Generic: {
            // The base is always a module-level name, even when a type parameter has its name.
            const auto& generic = std::get<GenericType>(node);
            const auto symbol = symbols.find(generic.base);
            if (symbol == symbols.end()) {
                diagnostic("E_UNKNOWN_TYPE", span, "unknown type `" + generic.base + "`");
                return std::nullopt;
            }
            const TypeDef* def = find_type_def(symbol->second);
            if (def == nullptr) {
                diagnostic("E_NOT_A_TYPE", span, "`" + generic.base + "` is not a type");
                return std::nullopt;
            }
            // Checked before any argument is resolved, so a wrong count gives this one error and
            // the arguments themselves go unreported. Two arguments for a one-parameter type stop
            // here even if both are unknown names.
            if (generic.args.size() != def->generic_params.size()) {
                diagnostic("E_GENERIC_ARGUMENT_COUNT", span,
                           "generic type `" + generic.base + "` expects " + std::to_string(def->generic_params.size()) +
                               " arguments, found " + std::to_string(generic.args.size()));
                return std::nullopt;
            }
            // What the type needs from the definition, read before the arguments are resolved.
            const SymbolId def_symbol = def->symbol;
            const bool is_enum = def->kind.as_enum() != nullptr;
            const std::optional<GenericDefId> def_generic = def->generic;
            std::vector<TypeId> args;
            args.reserve(generic.args.size());
            for (const TypeAnnotation& arg : generic.args) {
                // An argument that fails stays out of the list; its diagnostic stands.
                if (const auto id = resolve_type(arg, bindings, span)) args.push_back(*id);
            }
            // Records the use for `check_generic_capabilities`, which later walks these keys.
            // Arguments may still be type parameters of an enclosing definition, and that pass
            // relies on seeing them. The key copies `args`, so this has to come before the moves
            // below, which would leave it an empty list.
            if (def_generic) specializations.insert(SpecializationKey{*def_generic, args});
            if (is_enum) return interner.intern(CanonicalType::Enum{def_symbol, std::move(args)});
            return interner.intern(CanonicalType::Struct{def_symbol, std::move(args)});
        }

        case TypeKind::Function: {
            const auto& function = std::get<FunctionType>(node);
            std::vector<TypeId> params;
            params.reserve(function.params.size());
            for (const TypeAnnotation& param : function.params) {
                // A parameter that fails is left out and the function type is still built, while a
                // failed result gives up the whole type. With an unknown first parameter and a
                // bool second, the type ends up with the bool alone; the error has been reported
                // by then.
                if (const auto id = resolve_type(param, bindings, span)) params.push_back(*id);
            }
            const auto result = resolve_type(*function.ret, bindings, span);
            if (!result) return std::nullopt;
            return interner.intern(CanonicalType::Function{function.convention, std::move(params), *result});
        }
        case TypeKind::Closure: {
            const auto& closure = std::get<ClosureType>(node);
            std::vector<TypeId> params;
            params.reserve(closure.params.size());
            for (const TypeAnnotation& param : closure.params) {
                if (const auto id = resolve_type(param, bindings, span)) params.push_back(*id);
            }
            const auto result = resolve_type(*closure.ret, bindings, span);
            if (!result) return std::nullopt;
            // A closure shape carries parameters and a result but no calling convention, unlike
            // the function type above.
            return interner.intern(CanonicalType::ClosureShape{std::move(params), *result});
        }

        default: break;  // the integers, handled above
    }
    return std::nullopt;  // unreachable: every kind is handled
}

// ---------------------------------------------------------------------------------------------
// Names and compatibility

namespace {

std::string_view integer_name(IntegerType kind) {
    switch (kind) {
        case IntegerType::I8: return "i8";
        case IntegerType::U8: return "u8";
        case IntegerType::I16: return "i16";
        case IntegerType::U16: return "u16";
        // I32 and the legacy integer share this name, so two types that print alike in a message
        // can still have different ids. Compare ids, not names, to decide whether types are equal.
        case IntegerType::I32: return "int";
        case IntegerType::U32: return "u32";
        case IntegerType::I64: return "i64";
        case IntegerType::U64: return "u64";
        case IntegerType::Usize: return "usize";
        case IntegerType::LegacyInt: return "int";
    }
    return "int";
}

}  // namespace

std::string Analyzer::type_name(TypeId id) const {
    // Only the list nests in a name; its layers are counted instead of recursed into, so that
    // no depth of nesting can exhaust the stack.
    std::size_t lists = 0;
    const CanonicalType* type = &interner.at(id);
    while (const auto* list = type->get_if<CanonicalType::LegacyList>()) {
        ++lists;
        type = &interner.at(list->element);
    }

    std::string inner;
    switch (type->kind()) {
        case CanonicalType::Kind::Unit: inner = "unit"; break;
        case CanonicalType::Kind::Integer: inner = integer_name(type->get_if<CanonicalType::Integer>()->kind); break;
        case CanonicalType::Kind::Float: inner = "float"; break;
        case CanonicalType::Kind::F32: inner = "f32"; break;
        case CanonicalType::Kind::F64: inner = "f64"; break;
        case CanonicalType::Kind::Bool: inner = "bool"; break;
        case CanonicalType::Kind::LegacyStr:
        case CanonicalType::Kind::StringView: inner = "str"; break;
        case CanonicalType::Kind::LegacyBytes: inner = "bytes"; break;
        case CanonicalType::Kind::LegacyBuffer: inner = "buffer"; break;
        case CanonicalType::Kind::LegacyList: break;  // consumed above
        case CanonicalType::Kind::Pointer: inner = "ptr"; break;
        case CanonicalType::Kind::Borrow: inner = "borrow"; break;
        case CanonicalType::Kind::Slice: inner = "slice"; break;
        case CanonicalType::Kind::Array: inner = "array"; break;
        case CanonicalType::Kind::Struct:
        case CanonicalType::Kind::Enum: {
            const SymbolId symbol = type->is<CanonicalType::Struct>() ? type->get_if<CanonicalType::Struct>()->symbol
                                                                      : type->get_if<CanonicalType::Enum>()->symbol;
            const TypeDef* def = find_type_def(symbol);
            // Type arguments are not printed, so instances of one generic definition all read the
            // same. The fallback word covers a symbol without a definition, which keeps naming a
            // type from failing in the middle of a message.
            inner = def != nullptr ? def->name : "aggregate";
            break;
        }
        case CanonicalType::Kind::Function: inner = "fn"; break;
        case CanonicalType::Kind::ClosureShape: inner = "closure"; break;
        case CanonicalType::Kind::GenericParam: inner = "generic"; break;
    }
    if (lists == 0) return inner;
    std::string out;
    // Each layer adds five characters for "list[" and one for "]", hence six. Two layers around
    // int need 2 * 6 + 3 = 15 characters, the length of "list[list[int]]".
    out.reserve(lists * 6 + inner.size());
    for (std::size_t i = 0; i < lists; ++i) out += "list[";
    out += inner;
    out.append(lists, ']');
    return out;
}

// The integer rule works in both directions, but the pointer rule does not: a mutable pointer is
// accepted where a const one is expected, and the reverse is refused. Argument order therefore
// matters to callers. Types that fit neither rule are compatible just when their ids are equal.
bool Analyzer::types_compatible(TypeId actual, TypeId expected) const {
    if (actual == expected) return true;
    const CanonicalType& a = interner.at(actual);
    const CanonicalType& e = interner.at(expected);
    if (const auto* ai = a.get_if<CanonicalType::Integer>()) {
        const auto* ei = e.get_if<CanonicalType::Integer>();
        if (ei == nullptr) return false;
        // The relation does not chain: U8 and U16 each go with the legacy integer but not with
        // each other. I8, I16, U32, the 64-bit kinds and Usize are no partners at all, so they
        // need an exact match.
        auto legacy_partner = [](IntegerType kind) {
            return kind == IntegerType::I32 || kind == IntegerType::U8 || kind == IntegerType::U16;
        };
        return (ai->kind == IntegerType::LegacyInt && legacy_partner(ei->kind)) ||
               (ei->kind == IntegerType::LegacyInt && legacy_partner(ai->kind));
    }
    const auto* ap = a.get_if<CanonicalType::Pointer>();
    const auto* ep = e.get_if<CanonicalType::Pointer>();
    // Pointees are compared by id, without the integer leniency above: a mutable pointer to I32
    // does not fit a const pointer to the legacy integer.
    return ap != nullptr && ep != nullptr && ap->is_mutable && !ep->is_mutable && ap->pointee == ep->pointee;
}

// ---------------------------------------------------------------------------------------------
// Predicates. Each walk counts the levels of the type it is inside (`depth`: levels entered
// above this one); a level past kMaxTypeNesting gets the conservative answer at once.

namespace {

// Depth starts at 0, so exactly kMaxTypeNesting levels are examined and the next one is cut off.
// The bound keeps the recursion from exhausting the stack on deeply nested types. Past it,
// `contains_generic` answers true and the Copy walks answer false.
bool past_bound(std::size_t depth) { return depth >= kMaxTypeNesting; }

bool contains_generic(const Analyzer& a, TypeId id, std::set<TypeId>& visited, std::size_t depth) {
    if (past_bound(depth)) return true;
    // An id already in the set is being examined further up the same path, so false here merely
    // adds nothing; the outer visit still decides. This return must not erase the id, since the
    // entry belongs to that outer visit.
    if (!visited.insert(id).second) return false;
    const CanonicalType& type = a.interner.at(id);
    auto any_of = [&](const std::vector<TypeId>& ids) {
        return std::any_of(ids.begin(), ids.end(),
                           [&](TypeId inner) { return contains_generic(a, inner, visited, depth + 1); });
    };
    bool answer = false;
    switch (type.kind()) {
        case CanonicalType::Kind::GenericParam: answer = true; break;
        case CanonicalType::Kind::LegacyList:
            answer = contains_generic(a, type.get_if<CanonicalType::LegacyList>()->element, visited, depth + 1);
            break;
        case CanonicalType::Kind::Pointer:
            answer = contains_generic(a, type.get_if<CanonicalType::Pointer>()->pointee, visited, depth + 1);
            break;
        case CanonicalType::Kind::Borrow:
            answer = contains_generic(a, type.get_if<CanonicalType::Borrow>()->pointee, visited, depth + 1);
            break;
        case CanonicalType::Kind::Slice:
            answer = contains_generic(a, type.get_if<CanonicalType::Slice>()->element, visited, depth + 1);
            break;
        case CanonicalType::Kind::Array:
            answer = contains_generic(a, type.get_if<CanonicalType::Array>()->element, visited, depth + 1);
            break;
        // Just the type arguments are searched, not the fields of the definition, so a type
        // parameter counts when it is part of this instance. A struct without arguments gives
        // false.
        case CanonicalType::Kind::Struct: answer = any_of(type.get_if<CanonicalType::Struct>()->args); break;
        case CanonicalType::Kind::Enum: answer = any_of(type.get_if<CanonicalType::Enum>()->args); break;
        case CanonicalType::Kind::Function: {
            const auto* function = type.get_if<CanonicalType::Function>();
            answer = any_of(function->params) || contains_generic(a, function->result, visited, depth + 1);
            break;
        }
        case CanonicalType::Kind::ClosureShape: {
            const auto* closure = type.get_if<CanonicalType::ClosureShape>();
            answer = any_of(closure->params) || contains_generic(a, closure->result, visited, depth + 1);
            break;
        }
        default: break;
    }
    // Taking the id out again makes the set hold the current path and not everything seen. A type
    // that appears twice side by side, as in a function taking the same struct as two parameters,
    // is then examined both times instead of being taken for a cycle.
    visited.erase(id);
    return answer;
}

// Declared ahead because the Copy walk is a loop of three functions: `copy_type` hands a struct or
// enum to `copy_aggregate`, which tests each field through `copy_annotation`, which comes back
// here once a field's type is found in the table.
bool copy_type(const Analyzer& a, TypeId id, std::set<TypeId>& visited, std::size_t depth);

// The first table entry that is a struct or an enum of `symbol` with exactly `args`.
std::optional<TypeId> nominal_instance(const Analyzer& a, SymbolId symbol, const std::vector<TypeId>& args) {
    const auto as_struct = a.interner.find(CanonicalType::Struct{symbol, args});
    const auto as_enum = a.interner.find(CanonicalType::Enum{symbol, args});
    if (as_struct && as_enum) return std::min(*as_struct, *as_enum);
    return as_struct ? as_struct : as_enum;
}

bool copy_annotation(const Analyzer& a, const TypeAnnotation& annotation, const GenericEnv& bindings,
                     std::set<TypeId>& visited, std::size_t depth) {
    using namespace quarn_ast;
    switch (annotation.kind()) {
        case TypeKind::Bytes:
        case TypeKind::Buffer:
        case TypeKind::List:
        case TypeKind::Closure:
        case TypeKind::Inferred: return false;
        case TypeKind::Array:
            // Nested array annotations recurse here without passing through `copy_type`, so the
            // bound has to be tested on this path as well.
            if (past_bound(depth)) return false;
            return copy_annotation(a, *std::get<ArrayType>(annotation.node).element, bindings, visited, depth + 1);
        case TypeKind::Named: {
            const std::string& name = std::get<NamedType>(annotation.node).name;
            if (const auto bound = bindings.find(name); bound != bindings.end()) {
                return copy_type(a, bound->second, visited, depth);
            }
            const auto positions = a.definition_index().type_defs_matching(name);
            // A bare name cannot stand for a generic definition, so those are skipped and the
            // first match without parameters is taken.
            const auto position = std::ranges::find_if(
                positions, [&](std::size_t p) { return a.type_defs[p].generic_params.empty(); });
            if (position == positions.end()) return false;
            const TypeDef* def = &a.type_defs[*position];
            const auto instance = nominal_instance(a, def->symbol, {});
            // The analyzer is const here, so the type can be looked up but not added. A field type
            // with no entry in the table counts as not Copy. Depth stays as it is, because going
            // from a written name to its type enters no new level.
            return instance && copy_type(a, *instance, visited, depth);
        }
        case TypeKind::Generic: {
            const auto& generic = std::get<GenericType>(annotation.node);
            const auto position = a.definition_index().type_def_matching(generic.base);
            if (!position) return false;
            const TypeDef* def = &a.type_defs[*position];
            std::vector<TypeId> found;
            found.reserve(generic.args.size());
            for (const TypeAnnotation& arg : generic.args) {
                // `find_annotation_type` knows bound names and a handful of primitives. Any other
                // argument, such as a list, a pointer or a struct's own name, yields nothing and
                // makes the whole field not Copy.
                const auto id = a.find_annotation_type(arg, bindings);
                if (!id) return false;
                found.push_back(*id);
            }
            GenericEnv own;
            // Rebuilds the argument list in the order of the definition's parameters, bounded by
            // both lengths. With two parameters and three written arguments the third is dropped,
            // so the lookup below searches for an instance with two.
            for (std::size_t i = 0; i < def->generic_params.size() && i < found.size(); ++i) {
                own.insert_or_assign(def->generic_params[i], found[i]);
            }
            std::vector<TypeId> args;
            for (const std::string& param : def->generic_params) {
                if (const auto bound = own.find(param); bound != own.end()) args.push_back(bound->second);
            }
            const auto instance = nominal_instance(a, def->symbol, args);
            return instance && copy_type(a, *instance, visited, depth);
        }
        default: return true;  // scalars, str, pointers, slices, borrows, views, functions
    }
}

// The aggregate rule: no drop function, and every field (every payload) Copy as written.
bool copy_aggregate(const Analyzer& a, SymbolId symbol, const std::vector<TypeId>& args, std::set<TypeId>& visited,
                    std::size_t depth) {
    // This test comes first because it settles the matter whatever the fields are: a copy would
    // leave two values for the same drop function to run on.
    if (a.drop_function_of(symbol) != nullptr) return false;
    const TypeDef* def = a.find_type_def(symbol);
    if (def == nullptr) return false;
    GenericEnv bindings;
    // The argument list can be shorter than the parameter list, since `resolve_type` leaves out
    // arguments that fail. A parameter without an argument stays unbound, and `copy_annotation`
    // then treats its name like that of an ordinary type.
    for (std::size_t i = 0; i < def->generic_params.size() && i < args.size(); ++i) {
        bindings.insert_or_assign(def->generic_params[i], args[i]);
    }
    if (const auto* enum_kind = def->kind.as_enum()) {
        for (const VariantDef& variant : enum_kind->variants) {
            for (const TypeAnnotation& payload : variant.payload) {
                if (!copy_annotation(a, payload, bindings, visited, depth)) return false;
            }
        }
        // Reached also when no variant carries a payload, so a plain enumeration is Copy unless it
        // has a drop function. A struct without fields comes out the same way below.
        return true;
    }
    // `as_struct` is dereferenced untested: a definition that is not an enum is taken to be a
    // struct, as in `nominal_type`. A third kind of definition would need a branch here.
    for (const FieldDef& field : def->kind.as_struct()->fields) {
        if (!copy_annotation(a, field.annotation, bindings, visited, depth)) return false;
    }
    return true;
}

bool copy_type(const Analyzer& a, TypeId id, std::set<TypeId>& visited, std::size_t depth) {
    if (past_bound(depth)) return false;
    // Meeting a type inside itself answers false, so a struct that holds itself by value is not
    // Copy. A struct holding a pointer to itself does not get here, because `copy_annotation`
    // accepts a pointer without looking at its pointee.
    if (!visited.insert(id).second) return false;
    const CanonicalType& type = a.interner.at(id);
    bool answer = true;
    switch (type.kind()) {
        case CanonicalType::Kind::Array:
            answer = copy_type(a, type.get_if<CanonicalType::Array>()->element, visited, depth + 1);
            break;
        case CanonicalType::Kind::ClosureShape:
        case CanonicalType::Kind::GenericParam: answer = false; break;
        case CanonicalType::Kind::Struct: {
            const auto* nominal = type.get_if<CanonicalType::Struct>();
            answer = copy_aggregate(a, nominal->symbol, nominal->args, visited, depth + 1);
            break;
        }
        case CanonicalType::Kind::Enum: {
            const auto* nominal = type.get_if<CanonicalType::Enum>();
            answer = copy_aggregate(a, nominal->symbol, nominal->args, visited, depth + 1);
            break;
        }
        // The legacy list, bytes and buffer answer true when reached as canonical types, while
        // `copy_annotation` answers false for the same types written as a field. A struct with a
        // list field is thus not Copy even though `is_copy` of the list type itself is true.
        default: break;  // scalars, legacy values, pointers, borrows, slices, views, functions
    }
    visited.erase(id);
    return answer;
}

}  // namespace

// The set belongs to the caller and comes back as it was, since each visit removes what it added.
// It should not hold `id` beforehand, or the answer is false without a look at the type.
bool Analyzer::type_contains_generic(TypeId id, std::set<TypeId>& visited) const {
    return contains_generic(*this, id, visited, 0);
}

bool Analyzer::is_copy(TypeId id) const {
    std::set<TypeId> visited;
    return copy_type(*this, id, visited, 0);
}

// For callers already inside a walk: ids in their set count as being examined and answer false.
// The depth count starts again at 0, so the nesting bound covers this call's own levels and not
// those of the caller.
bool Analyzer::is_copy_inner(TypeId id, std::set<TypeId>& visited) const { return copy_type(*this, id, visited, 0); }

bool Analyzer::annotation_is_copy(const TypeAnnotation& annotation, const GenericEnv& bindings,
                                  std::set<TypeId>& visited) const {
    return copy_annotation(*this, annotation, bindings, visited, 0);
}

// The lookup counterpart of `resolve_type`: it adds nothing to the table and reports nothing. A
// name is answered from the bindings alone, so an unbound one gives nothing even if a type of that
// name exists. An empty result can also mean a primitive that has no entry in the table yet, so
// callers must not read it as an error in the annotation.
std::optional<TypeId> Analyzer::find_annotation_type(const TypeAnnotation& annotation, const GenericEnv& bindings) const {
    if (const auto* named = std::get_if<quarn_ast::NamedType>(&annotation.node)) {
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) return bound->second;
        return std::nullopt;
    }
    // Each primitive has exactly one canonical form, so the first entry of its variant is the
    // entry equal to that form.
    if (const auto kind = integer_kind(annotation.kind())) return interner.find(integer_type(*kind));
    switch (annotation.kind()) {
        case TypeKind::Float: return interner.find(CanonicalType::Float{});
        case TypeKind::F32: return interner.find(CanonicalType::F32{});
        case TypeKind::F64: return interner.find(CanonicalType::F64{});
        case TypeKind::Bool: return interner.find(CanonicalType::Bool{});
        case TypeKind::StringView: return interner.find(CanonicalType::StringView{});
        default: return std::nullopt;
    }
}

}  // namespace quarn_hir
