// Declaration collection: the prelude enums, module-level symbols, and passes 1 and 2.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_module/stdlib.hpp"

namespace quarn_hir {

// Builds the same kind of TypeDef that collect builds for a source enum, so later lookups and
// passes treat both alike. Once it has run, a source declaration of the same name is reported as a
// duplicate by symbol().
void Analyzer::install_prelude_enum(std::string_view name, const std::vector<std::string>& generic_params,
                                    const std::vector<std::pair<std::string, std::vector<std::string>>>& variants) {
    constexpr quarn_ast::Span kPreludeSpan{1, 1};
    const SymbolId id = next_symbol_id();
    // The entry is written directly instead of through symbol(), so an existing name is
    // overwritten without a diagnostic.
    symbols.insert_or_assign(std::string(name), id);
    // A generic id is taken even when generic_params is empty, whereas collect takes one only for
    // declarations that have parameters.
    const GenericDefId generic = next_generic_id();

    TypeDefKind::Enum kind;
    kind.variants.reserve(variants.size());
    std::uint32_t discriminant = 0;
    for (const auto& [variant_name, payload_names] : variants) {
        VariantDef variant;
        variant.id = next_variant_id();
        variant.name = variant_name;
        // Payloads are given as bare names and become NamedType annotations. A name equal to one
        // of the generic parameters, such as T, gets its meaning only when the annotation is
        // resolved in the environment of this definition.
        for (const auto& payload : payload_names) variant.payload.emplace_back(quarn_ast::NamedType{payload});
        // Discriminants follow the order of the list, starting at 0. Reordering the variants
        // passed in therefore changes their values.
        variant.discriminant = discriminant++;
        variant.span = kPreludeSpan;
        kind.variants.push_back(std::move(variant));
    }

    TypeDef def;
    def.symbol = id;
    def.generic = generic;
    def.name = std::string(name);
    def.is_public = true;
    def.generic_params = generic_params;
    def.kind = std::move(kind);
    def.span = kPreludeSpan;
    type_defs.push_back(std::move(def));
}

// Functions, types, constants and statics share this one table, so a struct and a function cannot
// have the same name. The first declaration keeps its id. A later one gets nullopt, uses up no id,
// and is left out of the definition lists by collect.
std::optional<SymbolId> Analyzer::symbol(std::string_view name, quarn_ast::Span span) {
    if (symbols.contains(name)) {
        diagnostic("E_DUPLICATE_SYMBOL", span, "duplicate module symbol `" + std::string(name) + "`");
        return std::nullopt;
    }
    const SymbolId id = next_symbol_id();
    symbols.emplace(std::string(name), id);
    return id;
}

GenericEnv Analyzer::generic_environment(std::optional<GenericDefId> owner, const std::vector<std::string>& params) {
    GenericEnv env;
    // Without an owner there is nothing to tie a parameter to, so the environment is empty.
    // Definitions that are not generic come through here with no special handling by the caller.
    if (!owner) return env;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // A parameter is identified by its owner and its position, not by its name. For parameters
        // [T, U], U becomes index 1 of that owner. The recursion check in call_function compares
        // exactly these two values, so the numbering has to follow declaration order.
        const TypeId param = interner.intern(CanonicalType::GenericParam{*owner, static_cast<std::uint32_t>(i)});
        env.insert_or_assign(params[i], param);
    }
    return env;
}

// ---------------------------------------------------------------------------------------------
// Pass 1: every module-level declaration becomes a definition with a symbol.

namespace {

using quarn_ast::TypeAnnotation;

// The representation a struct is laid out with: `packed` over the default layout is the packed
// C layout; a packed struct that already names a representation keeps it.
quarn_ast::Repr struct_repr(const quarn_ast::StructDefStmt& def) {
    // A packed struct with the default Quarn representation becomes CPacked, while one that names
    // another representation is returned unchanged. Without the packed flag the written
    // representation is used as it is.
    if (def.is_packed && def.repr == quarn_ast::Repr::Quarn) return quarn_ast::Repr::CPacked;
    return def.repr;
}

std::vector<TypeAnnotation> param_annotations(const std::vector<quarn_ast::Param>& params) {
    std::vector<TypeAnnotation> out;
    out.reserve(params.size());
    for (const auto& param : params) out.push_back(param.ty);
    return out;
}

bool is_inferred(const TypeAnnotation& annotation) {
    return annotation.kind() == quarn_ast::TypeKind::Inferred;
}

}  // namespace

// Walks the statements once and in order, so ids and positions in functions, type_defs and globals
// follow the source. Types are stored as written annotations and not resolved here, which lets a
// declaration mention a type that appears further down.
void Analyzer::collect(const std::vector<quarn_ast::Stmt>& statements) {
    using namespace quarn_ast;
    for (const Stmt& statement : statements) {
        if (const auto* fn = std::get_if<FnDefStmt>(&statement.node)) {
            const auto id = symbol(fn->name, fn->span);
            // A duplicate is dropped as a whole. No definition is added, so lookups by name keep
            // finding the first declaration, and the later passes do not see the second body.
            if (!id) continue;
            // This conflict is reported without skipping the function. The definition is still
            // recorded, so calls to it do not produce unknown-symbol errors as well.
            if (fn->interrupt && fn->call_convention == CallConvention::C) {
                diagnostic("E_CALL_CONVENTION", fn->span, "interrupt functions cannot use the C calling convention");
            }
            FunctionDef def;
            def.symbol = *id;
            // The id stays empty for functions without parameters, and call_function uses exactly
            // that to decide whether a call records a specialization.
            if (!fn->generic_params.empty()) def.generic = next_generic_id();
            def.name = fn->name;
            def.is_public = fn->is_pub;
            def.kind = fn->kind;
            def.convention = fn->call_convention;
            def.interrupt = fn->interrupt;
            def.declaration_only = fn->body.empty();
            def.generic_params = fn->generic_params;
            def.params = param_annotations(fn->params);
            if (is_inferred(fn->ret_ty)) {
                // The guess uses only the syntax of the body and the parameter annotations. If it
                // finds no answer the function is given the unit result, so a function definition
                // is never left with an inferred result by this branch.
                def.result = infer_legacy_return_annotation(fn->body, fn->params).value_or(TypeAnnotation(UnitType{}));
            } else {
                def.result = fn->ret_ty;
            }
            def.span = fn->span;
            functions.push_back(std::move(def));
        } else if (const auto* import = std::get_if<ImportStmt>(&statement.node)) {
            // Imports of local modules were resolved by merging; only standard modules remain.
            if (!quarn_module::stdlib::is_standard_module_path(import->path)) continue;
            // An unknown standard module is reported and its alias is not registered. Aliases live
            // in host_aliases and not in the symbol table, so an alias does not clash with a
            // function or type of the same name at this point.
            if (!quarn_module::stdlib::stdlib_exports(import->path)) {
                diagnostic("E_HOST_MODULE", import->span, "unknown standard module `" + import->path + "`");
                continue;
            }
            // A repeated alias takes the new path and is reported.
            const bool replaced = !host_aliases.insert_or_assign(import->alias, import->path).second;
            if (replaced) {
                diagnostic("E_DUPLICATE_IMPORT_ALIAS", import->span, "duplicate import alias `" + import->alias + "`");
            }
        } else if (const auto* st = std::get_if<StructDefStmt>(&statement.node)) {
            const auto id = symbol(st->name, st->span);
            if (!id) continue;
            TypeDef def;
            def.symbol = *id;
            if (!st->generic_params.empty()) def.generic = next_generic_id();
            def.name = st->name;
            def.is_public = st->is_pub;
            def.generic_params = st->generic_params;
            TypeDefKind::Struct kind;
            // The packed flag is folded into the representation here, so the stored definition
            // carries a single value that describes the layout.
            kind.repr = struct_repr(*st);
            kind.fields.reserve(st->fields.size());
            for (const StructField& field : st->fields) {
                // Every field is kept, repeated names included, and receives its own id in source
                // order. Duplicates are reported by check_type_definitions.
                kind.fields.push_back(FieldDef{next_field_id(), field.name, field.ty, field.span});
            }
            def.kind = std::move(kind);
            def.span = st->span;
            type_defs.push_back(std::move(def));
        } else if (const auto* en = std::get_if<EnumDefStmt>(&statement.node)) {
            const auto id = symbol(en->name, en->span);
            if (!id) continue;
            TypeDef def;
            def.symbol = *id;
            if (!en->generic_params.empty()) def.generic = next_generic_id();
            def.name = en->name;
            def.is_public = en->is_pub;
            def.generic_params = en->generic_params;
            TypeDefKind::Enum kind;
            kind.variants.reserve(en->variants.size());
            // The counter starts again for each enum. Three variants get 0, 1 and 2 in source
            // order, and a repeated variant name still takes a number.
            std::uint32_t discriminant = 0;
            for (const EnumVariant& variant : en->variants) {
                kind.variants.push_back(
                    VariantDef{next_variant_id(), variant.name, variant.payload, discriminant++, variant.span});
            }
            def.kind = std::move(kind);
            def.span = en->span;
            type_defs.push_back(std::move(def));
        } else if (const auto* constant = std::get_if<ConstStmt>(&statement.node)) {
            const auto id = symbol(constant->name, constant->span);
            if (!id) continue;
            GlobalDef def;
            def.symbol = *id;
            def.name = constant->name;
            def.is_public = constant->is_pub;
            def.is_mutable = false;
            def.constant = true;
            // If the value gives no clue, the annotation stays InferredType. Functions fall back
            // to unit in the same situation, but a constant without a known type must remain
            // recognisable as such.
            def.annotation = is_inferred(constant->ty)
                                 ? infer_legacy_global_annotation(constant->value).value_or(TypeAnnotation(InferredType{}))
                                 : constant->ty;
            def.initializer = constant->value;
            def.span = constant->span;
            globals.push_back(std::move(def));
        } else if (const auto* global = std::get_if<StaticStmt>(&statement.node)) {
            const auto id = symbol(global->name, global->span);
            if (!id) continue;
            GlobalDef def;
            def.symbol = *id;
            def.name = global->name;
            def.is_public = global->is_pub;
            def.is_mutable = global->is_mut;
            def.constant = false;
            def.annotation = global->ty;
            // A static may have no initialiser, so the value is tested before it is read. In that
            // case an inferred annotation is stored unchanged, and the definition's initializer is
            // empty too.
            if (is_inferred(global->ty) && global->value) {
                def.annotation = infer_legacy_global_annotation(*global->value).value_or(TypeAnnotation(InferredType{}));
            }
            def.initializer = global->value;
            def.span = global->span;
            globals.push_back(std::move(def));
        }
        // Every other statement is executable code, checked by the later passes.
    }
}

// ---------------------------------------------------------------------------------------------
// Legacy annotations of declarations written without a type.

std::optional<TypeAnnotation> infer_legacy_global_annotation(const quarn_ast::Expr& value) {
    using namespace quarn_ast;
    // Works from the syntax alone: no names are looked up, so a value that refers to another
    // constant gives nullopt. That answer means "cannot tell" and is not an error; collect turns
    // it into InferredType.
    switch (value.kind()) {
        case ExprKind::UnitLit: return TypeAnnotation(UnitType{});
        case ExprKind::IntLit: return TypeAnnotation(IntType{});
        case ExprKind::FloatLit: return TypeAnnotation(FloatType{});
        case ExprKind::BoolLit: return TypeAnnotation(BoolType{});
        case ExprKind::StrLit:
        case ExprKind::FStr: return TypeAnnotation(StrType{});
        case ExprKind::BytesLit: return TypeAnnotation(BytesType{});
        case ExprKind::List: {
            const auto& elements = std::get<ListExpr>(value.node).elements;
            // An empty list has no element to take a type from, so it needs a written annotation
            // to get one.
            if (elements.empty()) return std::nullopt;
            auto first = infer_legacy_global_annotation(elements.front());
            if (!first) return std::nullopt;
            for (std::size_t i = 1; i < elements.size(); ++i) {
                const auto element = infer_legacy_global_annotation(elements[i]);
                // All elements must have equal annotations. [1, 2] gives a list of int, [1, true]
                // gives nullopt, and so does a list with one element of unknown type. Nested lists
                // work through the recursion: [[1], [2]] gives a list of lists of int.
                if (!element || !(*element == *first)) return std::nullopt;
            }
            // Moving out of first is fine at this point because the loop, its last reader, has
            // finished.
            return TypeAnnotation(ListType{std::move(*first)});
        }
        // The operand decides, so -5 is an int just as 5 is.
        case ExprKind::Unary: return infer_legacy_global_annotation(*std::get<UnaryExpr>(value.node).expr);
        case ExprKind::Cast: return infer_legacy_global_annotation(*std::get<CastExpr>(value.node).expr);
        default: return std::nullopt;
    }
}

namespace {

// The annotation of a returned value, by the table of legacy return inference.
std::optional<TypeAnnotation> legacy_return_value(const quarn_ast::Expr& value,
                                                  const std::vector<quarn_ast::Param>& params) {
    using namespace quarn_ast;
    // This table is separate from the one for globals and differs from it: lists and formatted
    // strings are not covered, while parameter names, binary expressions and calls to len are. A
    // change to one does not carry over to the other.
    switch (value.kind()) {
        case ExprKind::UnitLit: return TypeAnnotation(UnitType{});
        case ExprKind::IntLit: return TypeAnnotation(IntType{});
        case ExprKind::FloatLit: return TypeAnnotation(FloatType{});
        case ExprKind::BoolLit: return TypeAnnotation(BoolType{});
        case ExprKind::StrLit: return TypeAnnotation(StrType{});
        case ExprKind::BytesLit: return TypeAnnotation(BytesType{});
        case ExprKind::Ident: {
            const std::string& name = std::get<IdentExpr>(value.node).name;
            // Only parameters are known here. Returning a local variable or a global by name gives
            // nullopt, since neither has an annotation in this table.
            for (const Param& param : params) {
                if (param.name == name) return param.ty;
            }
            return std::nullopt;
        }
        // Only the left operand is looked at. For 1 + x the answer is int whatever x is, and for x
        // + 1 it depends on x being a parameter.
        case ExprKind::Binary: return legacy_return_value(*std::get<BinaryExpr>(value.node).left, params);
        case ExprKind::Unary: return legacy_return_value(*std::get<UnaryExpr>(value.node).expr, params);
        case ExprKind::Cast: return legacy_return_value(*std::get<CastExpr>(value.node).expr, params);
        case ExprKind::Call:
            if (std::get<CallExpr>(value.node).name == "len") return TypeAnnotation(IntType{});
            return std::nullopt;
        default: return std::nullopt;
    }
}

// One statement list: the first `return` with a value at this level decides; a branch or loop
// body decides only with an annotation.
std::optional<TypeAnnotation> legacy_return_walk(const std::vector<quarn_ast::Stmt>& body,
                                                 const std::vector<quarn_ast::Param>& params) {
    using namespace quarn_ast;
    for (const Stmt& statement : body) {
        if (const auto* ret = std::get_if<ReturnStmt>(&statement.node)) {
            // A return with a value ends the walk of this list even when its annotation is
            // unknown, so later statements at the same level are not consulted. A bare return
            // carries no information and is passed over.
            if (ret->value) return legacy_return_value(*ret->value, params);
        } else if (const auto* branch = std::get_if<IfStmt>(&statement.node)) {
            // Here an empty answer means "go on". If the branch returns a call to some function
            // and the next statement is return 1, the branch gives nothing and the result is int.
            // The then-body is asked before the else-body, so the first known annotation in source
            // order wins.
            if (auto found = legacy_return_walk(branch->then_body, params)) return found;
            if (branch->else_body) {
                if (auto found = legacy_return_walk(*branch->else_body, params)) return found;
            }
        } else if (const auto* loop = std::get_if<WhileStmt>(&statement.node)) {
            if (auto found = legacy_return_walk(loop->body, params)) return found;
        } else if (const auto* each = std::get_if<ForStmt>(&statement.node)) {
            if (auto found = legacy_return_walk(each->body, params)) return found;
        }
    }
    // Reaching the end means no return with a known annotation was found, for instance in an empty
    // body. collect then uses unit.
    return std::nullopt;
}

}  // namespace

std::optional<TypeAnnotation> infer_legacy_return_annotation(const std::vector<quarn_ast::Stmt>& body,
                                                             const std::vector<quarn_ast::Param>& params) {
    // Returns nullopt both when no value is returned and when the value's type is unknown. A
    // caller cannot tell these apart from the result.
    return legacy_return_walk(body, params);
}

// ---------------------------------------------------------------------------------------------
// Pass 2: generic parameters, duplicate fields and variants, and the written types of fields
// and payloads. The resolved types are not kept: the definitions keep their annotations, and
// this pass contributes its diagnostics and what resolution interns.

void Analyzer::check_type_definitions() {
    // Resolution appends nothing to the definition list, so positions stay valid throughout.
    for (std::size_t index = 0; index < type_defs.size(); ++index) {
        // The environment maps the definition's own parameter names, so a field written as T
        // resolves to the parameter and not to a module type. It is built anew for each
        // definition, because the same name in another definition belongs to another owner.
        const GenericEnv env = generic_environment(type_defs[index].generic, type_defs[index].generic_params);
        const TypeDef& def = type_defs[index];
        // One set per definition, so two structs may both have a field x. It holds views into the
        // names stored in the definition, which stay in place during the loop.
        std::set<std::string_view> seen;
        if (const auto* enum_kind = def.kind.as_enum()) {
            for (const VariantDef& variant : enum_kind->variants) {
                // A duplicate is reported and its payload is still resolved, so a wrong type
                // inside it is found in the same run.
                if (!seen.insert(variant.name).second) {
                    diagnostic("E_DUPLICATE_VARIANT", variant.span, "duplicate variant `" + variant.name + "`");
                }
                for (const auto& payload : variant.payload) resolve_type(payload, env, variant.span);
            }
        } else {
            // A definition that is not an enum is taken to be a struct, and as_struct() is
            // dereferenced without a test. A third kind of type definition would need its own
            // branch before this one.
            for (const FieldDef& field : def.kind.as_struct()->fields) {
                if (!seen.insert(field.name).second) {
                    diagnostic("E_DUPLICATE_FIELD", field.span, "duplicate field `" + field.name + "`");
                }
                resolve_type(field.annotation, env, field.span);
            }
        }
    }
}

}  // namespace quarn_hir
