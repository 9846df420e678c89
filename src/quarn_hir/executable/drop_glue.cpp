#include "quarn_hir/executable/drop_glue.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <variant>

#include "quarn_hir/analysis/annotations.hpp"
#include "quarn_hir/analysis/limits.hpp"

namespace quarn_hir::executable {

namespace {

using quarn_ast::Span;
using quarn_ast::TypeAnnotation;
using CT = CanonicalType;

constexpr Span kNoPosition{1, 1};

std::unexpected<Diagnostic> failure(std::string_view code, Span span, std::string message) {
    return std::unexpected(make_diagnostic(code, span, std::move(message)));
}

Diagnostic open_generic_failure() {
    return make_diagnostic("E_HIR_OPEN_GENERIC", kNoPosition,
                           "open generic reached concrete drop-glue materialization");
}

Diagnostic missing_definition_failure() {
    return make_diagnostic("E_HIR_DROP_TYPE", kNoPosition, "drop glue type definition is missing");
}

bool is_nominal(const CT& type) { return type.is<CT::Struct>() || type.is<CT::Enum>(); }

SymbolId nominal_symbol(const CT& type) {
    if (const auto* s = type.get_if<CT::Struct>()) return s->symbol;
    return type.get_if<CT::Enum>()->symbol;
}

const std::vector<TypeId>& nominal_args(const CT& type) {
    if (const auto* s = type.get_if<CT::Struct>()) return s->args;
    return type.get_if<CT::Enum>()->args;
}

// A definition's type-parameter names bound to the arguments, pairwise as far as both reach.
GenericBindings bind_parameters(const TypeDef& def, const std::vector<TypeId>& args) {
    GenericBindings bindings;
    const std::size_t count = std::min(def.generic_params.size(), args.size());
    for (std::size_t i = 0; i < count; ++i) bindings.insert_or_assign(def.generic_params[i], args[i]);
    return bindings;
}

// The name of a type in a message, as the analyser writes it: a list names its element, other
// compound types only their kind, nominal types their definition's name.
std::string type_name(const DropGlueView& view, TypeId id) {
    std::size_t lists = 0;
    const CT* type = &view.type(id);
    while (const auto* list = type->get_if<CT::LegacyList>()) {
        if (lists == kMaxTypeNesting) break;  // only a table whose lists refer back gets here
        ++lists;
        type = &view.type(list->element);
    }
    std::string inner;
    switch (type->kind()) {
        case CT::Kind::Unit: inner = "unit"; break;
        case CT::Kind::Integer:
            switch (type->get_if<CT::Integer>()->kind) {
                case IntegerType::I8: inner = "i8"; break;
                case IntegerType::U8: inner = "u8"; break;
                case IntegerType::I16: inner = "i16"; break;
                case IntegerType::U16: inner = "u16"; break;
                case IntegerType::I32:
                case IntegerType::LegacyInt: inner = "int"; break;
                case IntegerType::U32: inner = "u32"; break;
                case IntegerType::I64: inner = "i64"; break;
                case IntegerType::U64: inner = "u64"; break;
                case IntegerType::Usize: inner = "usize"; break;
            }
            break;
        case CT::Kind::Float: inner = "float"; break;
        case CT::Kind::F32: inner = "f32"; break;
        case CT::Kind::F64: inner = "f64"; break;
        case CT::Kind::Bool: inner = "bool"; break;
        case CT::Kind::LegacyStr:
        case CT::Kind::StringView: inner = "str"; break;
        case CT::Kind::LegacyBytes: inner = "bytes"; break;
        case CT::Kind::LegacyBuffer: inner = "buffer"; break;
        case CT::Kind::LegacyList: inner = "list"; break;
        case CT::Kind::Pointer: inner = "ptr"; break;
        case CT::Kind::Borrow: inner = "borrow"; break;
        case CT::Kind::Slice: inner = "slice"; break;
        case CT::Kind::Array: inner = "array"; break;
        case CT::Kind::Struct:
        case CT::Kind::Enum: {
            const TypeDef* def = view.find_type_def(nominal_symbol(*type));
            inner = def != nullptr ? def->name : "aggregate";
            break;
        }
        case CT::Kind::Function: inner = "fn"; break;
        case CT::Kind::ClosureShape: inner = "closure"; break;
        case CT::Kind::GenericParam: inner = "generic"; break;
    }
    std::string out;
    for (std::size_t i = 0; i < lists; ++i) out += "list[";
    out += inner;
    out.append(lists, ']');
    return out;
}

// ---------------------------------------------------------------------------------------------
// Written types against the table

bool matches(const DropGlueView& view, const CT& type, const TypeAnnotation& annotation,
             const GenericBindings& bindings, std::size_t depth) {
    if (depth > kMaxTypeNesting) return false;
    using namespace quarn_ast;
    const auto* named = std::get_if<NamedType>(&annotation.node);
    if (named != nullptr) {
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) {
            return view.type(bound->second) == type;
        }
    }
    const auto inner = [&](TypeId part, const TypeAnnotation& written) {
        return matches(view, view.type(part), written, bindings, depth + 1);
    };
    const auto all = [&](const std::vector<TypeId>& parts, const std::vector<TypeAnnotation>& written) {
        if (parts.size() != written.size()) return false;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!inner(parts[i], written[i])) return false;
        }
        return true;
    };
    const auto& node = annotation.node;
    switch (type.kind()) {
        case CT::Kind::Unit:
            return std::holds_alternative<UnitType>(node) || std::holds_alternative<InferredType>(node);
        case CT::Kind::Integer:
            switch (type.get_if<CT::Integer>()->kind) {
                case IntegerType::LegacyInt: return std::holds_alternative<IntType>(node);
                case IntegerType::I8: return std::holds_alternative<I8Type>(node);
                case IntegerType::U8: return std::holds_alternative<U8Type>(node);
                case IntegerType::I16: return std::holds_alternative<I16Type>(node);
                case IntegerType::U16: return std::holds_alternative<U16Type>(node);
                case IntegerType::I32: return std::holds_alternative<I32Type>(node);
                case IntegerType::U32: return std::holds_alternative<U32Type>(node);
                case IntegerType::I64: return std::holds_alternative<I64Type>(node);
                case IntegerType::U64: return std::holds_alternative<U64Type>(node);
                case IntegerType::Usize: return std::holds_alternative<UsizeType>(node);
            }
            return false;
        case CT::Kind::Float: return std::holds_alternative<FloatType>(node);
        case CT::Kind::F32: return std::holds_alternative<F32Type>(node);
        case CT::Kind::F64: return std::holds_alternative<F64Type>(node);
        case CT::Kind::Bool: return std::holds_alternative<BoolType>(node);
        case CT::Kind::StringView: return std::holds_alternative<StringViewType>(node);
        case CT::Kind::LegacyStr: return std::holds_alternative<StrType>(node);
        case CT::Kind::LegacyBytes: return std::holds_alternative<BytesType>(node);
        case CT::Kind::LegacyBuffer: return std::holds_alternative<BufferType>(node);
        case CT::Kind::LegacyList: {
            const auto* written = std::get_if<ListType>(&node);
            return written != nullptr && inner(type.get_if<CT::LegacyList>()->element, *written->element);
        }
        case CT::Kind::Pointer: {
            const auto& pointer = *type.get_if<CT::Pointer>();
            if (pointer.is_mutable) {
                const auto* written = std::get_if<PointerType>(&node);
                return written != nullptr && inner(pointer.pointee, *written->pointee);
            }
            const auto* written = std::get_if<ConstPointerType>(&node);
            return written != nullptr && inner(pointer.pointee, *written->pointee);
        }
        case CT::Kind::Borrow: {
            const auto& borrow = *type.get_if<CT::Borrow>();
            const auto* written = std::get_if<BorrowType>(&node);
            return written != nullptr && written->is_mutable == borrow.is_mutable &&
                   inner(borrow.pointee, *written->pointee);
        }
        case CT::Kind::Slice: {
            const auto& slice = *type.get_if<CT::Slice>();
            if (slice.is_mutable) {
                const auto* written = std::get_if<MutSliceType>(&node);
                return written != nullptr && inner(slice.element, *written->element);
            }
            const auto* written = std::get_if<SliceType>(&node);
            return written != nullptr && inner(slice.element, *written->element);
        }
        case CT::Kind::Array: {
            const auto& array = *type.get_if<CT::Array>();
            const auto* written = std::get_if<ArrayType>(&node);
            return written != nullptr && written->length == array.length && inner(array.element, *written->element);
        }
        case CT::Kind::Struct:
        case CT::Kind::Enum: {
            const SymbolId symbol = nominal_symbol(type);
            const auto named_like = [&](std::string_view written) {
                return view.layout_view().symbol_matches(symbol, written);
            };
            if (named != nullptr) return named_like(named->name);
            const auto* generic = std::get_if<GenericType>(&node);
            return generic != nullptr && named_like(generic->base) && all(nominal_args(type), generic->args);
        }
        case CT::Kind::Function: {
            const auto& function = *type.get_if<CT::Function>();
            const auto* written = std::get_if<FunctionType>(&node);
            return written != nullptr && written->convention == function.convention &&
                   all(function.params, written->params) && inner(function.result, *written->ret);
        }
        case CT::Kind::ClosureShape: {
            const auto& closure = *type.get_if<CT::ClosureShape>();
            const auto* written = std::get_if<ClosureType>(&node);
            return written != nullptr && all(closure.params, written->params) && inner(closure.result, *written->ret);
        }
        case CT::Kind::GenericParam: return false;
    }
    return false;
}

// The lowest TypeId whose entry the annotation matches.
std::optional<TypeId> first_matching_type(const DropGlueView& view, const TypeAnnotation& annotation,
                                          const GenericBindings& bindings) {
    if (const auto ids = annotation_candidates(view.layout_view(), annotation, bindings)) {
        for (const TypeId id : *ids) {
            if (matches(view, view.type(id), annotation, bindings, 0)) return id;
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < view.types.size(); ++i) {
        if (matches(view, view.types[i], annotation, bindings, 0)) return TypeId{static_cast<std::uint32_t>(i)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Whether types need a drop, with what one query has learnt

class DropQuestions {
public:
    explicit DropQuestions(const DropGlueView& view) : view_(view) {}

    // The question with the caller's visiting set (see concrete_type_needs_drop).
    //
    // With the path rule, a type needs a drop exactly when a "hot" type can be reached from it
    // through parts without passing through a type of the path: a struct or enum with a user
    // drop function, or one whose question fails (a GenericParam, a struct or enum without a
    // definition), since a failing part counts as needing a drop. So one walk that enters each
    // type once answers it. Only the top and the arrays directly below it report failures.
    GlueResult<bool> ask(TypeId top, const std::set<TypeId>& visiting) {
        const bool fresh = visiting.empty();
        view_.type(top);
        if (visiting.contains(top)) return false;
        std::unordered_set<std::uint32_t> entered;
        for (TypeId id : visiting) entered.insert(id.value);
        entered.insert(top.value);

        TypeId current = top;
        while (const auto* array = view_.type(current).get_if<CT::Array>()) {
            if (!entered.insert(array->element.value).second) return false;
            current = array->element;
        }
        const CT& type = view_.type(current);
        if (type.is<CT::GenericParam>()) return std::unexpected(open_generic_failure());
        if (!is_nominal(type)) return false;
        if (view_.drop_function(nominal_symbol(type)) != nullptr) return true;
        if (view_.find_type_def(nominal_symbol(type)) == nullptr) {
            return std::unexpected(missing_definition_failure());
        }

        std::vector<TypeId> pending{current};
        while (!pending.empty()) {
            const TypeId next = pending.back();
            pending.pop_back();
            for (TypeId part : parts(next)) {
                if (!entered.insert(part.value).second) continue;
                // Follow arrays down to what they hold.
                TypeId reached = part;
                for (;;) {
                    if (fresh) {
                        if (const auto known = answers_.find(reached); known != answers_.end()) {
                            if (!known->second || *known->second) return true;
                            break;
                        }
                    }
                    const CT& reached_type = view_.type(reached);
                    if (const auto* array = reached_type.get_if<CT::Array>()) {
                        if (!entered.insert(array->element.value).second) break;
                        reached = array->element;
                        continue;
                    }
                    if (reached_type.is<CT::GenericParam>()) return true;
                    if (is_nominal(reached_type)) {
                        const SymbolId symbol = nominal_symbol(reached_type);
                        if (view_.drop_function(symbol) != nullptr) return true;
                        if (view_.find_type_def(symbol) == nullptr) return true;
                        pending.push_back(reached);
                    }
                    break;
                }
            }
        }
        return false;
    }

    // The question with a fresh visiting set, answered once per type.
    GlueResult<bool> fresh(TypeId type) {
        if (const auto known = answers_.find(type); known != answers_.end()) return known->second;
        GlueResult<bool> answer = ask(type, {});
        answers_.emplace(type, answer);
        return answer;
    }

    // annotation_can_need_drop with these answers.
    bool can_need_drop(const TypeAnnotation& annotation, const GenericBindings& bindings) {
        if (std::holds_alternative<quarn_ast::GenericType>(annotation.node)) return true;
        if (std::holds_alternative<quarn_ast::ArrayType>(annotation.node)) return true;
        const auto* named = std::get_if<quarn_ast::NamedType>(&annotation.node);
        if (named == nullptr) return false;
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) {
            const GlueResult<bool> answer = fresh(bound->second);
            return !answer || *answer;
        }
        return view_.layout_view().find_type_def_named(named->name) != nullptr;
    }

private:
    // The part types of a struct or enum that has a definition: each field's (struct) or each
    // payload's of each variant (enum) first matching table entry, in declaration order; parts
    // that match no entry are left out.
    const std::vector<TypeId>& parts(TypeId type) {
        if (const auto known = parts_.find(type); known != parts_.end()) return known->second;
        const CT& canonical = view_.type(type);
        const TypeDef& def = *view_.find_type_def(nominal_symbol(canonical));
        const GenericBindings bindings = bind_parameters(def, nominal_args(canonical));
        std::vector<TypeId> found;
        const auto add = [&](const TypeAnnotation& annotation) {
            if (const auto part = first_matching_type(view_, annotation, bindings)) found.push_back(*part);
        };
        if (const auto* kind = def.kind.as_enum()) {
            for (const VariantDef& variant : kind->variants) {
                for (const TypeAnnotation& payload : variant.payload) add(payload);
            }
        } else {
            for (const FieldDef& field : def.kind.as_struct()->fields) add(field.annotation);
        }
        return parts_.emplace(type, std::move(found)).first->second;
    }

    const DropGlueView& view_;
    std::map<TypeId, GlueResult<bool>> answers_;  // fresh questions
    std::map<TypeId, std::vector<TypeId>> parts_;
};

// ---------------------------------------------------------------------------------------------
// Glue: planned per type first (what it holds, how many statements, the first failure), then
// built from the plans.

constexpr std::uint64_t kStatementCap = std::uint64_t{kMaxDropGlueStatements} + 1;

std::uint64_t add_statements(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kStatementCap); }

std::uint64_t times(std::uint64_t statements, std::uint64_t count) {
    if (statements == 0 || count == 0) return 0;
    if (count > kStatementCap / statements) return kStatementCap;
    return std::min(statements * count, kStatementCap);
}

struct DropCall {
    SymbolId function;
    std::vector<TypeId> type_args;
    TypeId borrow;  // Borrow { mutable: true, pointee: the type }
};

struct FieldPart {
    FieldId field;
    TypeId ty;
    std::uint32_t offset = 0;
};

struct PayloadPart {
    std::uint32_t index = 0;
    TypeId ty;
    std::uint32_t offset = 0;
};

struct ArmPlan {
    VariantId variant;
    std::uint32_t discriminant = 0;
    std::vector<PayloadPart> payloads;  // last to first
};

// The glue of one type, for any place.
struct Plan {
    // Statements the glue holds, nested ones included; on failure, those made before it. Counts
    // stop growing at kStatementCap.
    std::uint64_t statements = 0;
    std::optional<Diagnostic> failure;
    // Levels of parts below this type that the plan entered.
    std::size_t height = 0;

    std::optional<DropCall> call;
    enum class Shape : std::uint8_t { Nothing, Struct, Array, Enum };
    Shape shape = Shape::Nothing;
    std::vector<FieldPart> fields;  // struct, last to first
    TypeId element;                 // array
    std::uint32_t length = 0;
    std::uint32_t stride = 0;
    TypeId index_type;
    SymbolId enum_symbol;  // enum
    std::vector<ArmPlan> arms;
};

class GlueBuilder {
public:
    GlueBuilder(const DropGlueView& view, TypeId top, Span span)
        : view_(view), layout_(view.layout_view()), top_(top), span_(span), questions_(view) {}

    GlueResult<std::vector<HirStatement>> run(HirPlace place) {
        const Plan& plan = plan_of(top_, 0);
        // Statements made before a failure count: a glue that would have passed the bound before
        // failing fails on the bound.
        if (plan.statements > kMaxDropGlueStatements) {
            return failure("E_HIR_DROP_GLUE_LIMIT", span_,
                           "drop glue of `" + type_name(view_, top_) + "` needs more than " +
                               std::to_string(kMaxDropGlueStatements) + " statements");
        }
        if (plan.failure) return std::unexpected(*plan.failure);
        std::vector<HirStatement> glue;
        build(place, top_, glue);
        if (built_ != plan.statements) throw std::logic_error("drop glue differs from its plan");
        return glue;
    }

private:
    // ---- Plans ----------------------------------------------------------------------------------

    const Plan& plan_of(TypeId type, std::size_t depth) {
        if (const auto known = plans_.find(type); known != plans_.end()) {
            if (depth + known->second.height > kMaxTypeNesting) return nesting_failure();
            return known->second;
        }
        if (depth > kMaxTypeNesting) return nesting_failure();
        Plan plan = make_plan(type, depth);
        return plans_.insert_or_assign(type, std::move(plan)).first->second;
    }

    const Plan& nesting_failure() {
        if (!nesting_) {
            Plan plan;
            plan.failure = make_diagnostic("E_HIR_DROP_GLUE_LIMIT", span_,
                                           "drop glue of `" + type_name(view_, top_) + "` nests more than " +
                                               std::to_string(kMaxTypeNesting) + " levels");
            nesting_ = std::move(plan);
        }
        return *nesting_;
    }

    // Adds a part's plan to `plan`; false when the part failed (the plan then holds its failure).
    bool take_part(Plan& plan, const Plan& part) {
        plan.statements = add_statements(plan.statements, part.statements);
        plan.height = std::max(plan.height, part.height + 1);
        if (!part.failure) return true;
        plan.failure = part.failure;
        return false;
    }

    Plan make_plan(TypeId type, std::size_t depth) {
        Plan plan;
        const auto fail = [&](Diagnostic diagnostic) {
            plan.failure = std::move(diagnostic);
            return std::move(plan);
        };
        const CT& canonical = view_.type(type);

        if (is_nominal(canonical)) {
            if (const FunctionDef* function = view_.drop_function(nominal_symbol(canonical))) {
                const auto borrow = view_.find_type(CT::Borrow{true, type});
                if (!borrow) {
                    return fail(make_diagnostic("E_HIR_DROP_BORROW", span_,
                                                "concrete drop glue lacks its mutable borrow type"));
                }
                plan.call = DropCall{function->symbol, nominal_args(canonical), *borrow};
                plan.statements = 1;
            }
        }

        if (const auto* array = canonical.get_if<CT::Array>()) {
            LayoutVisited visited;
            auto element = layout_of_inner(layout_, array->element, visited);
            if (!element) return fail(std::move(element.error()));
            const auto index_type = view_.find_type(integer_type(IntegerType::Usize));
            if (!index_type) return fail(make_diagnostic("E_HIR_DROP_INDEX", span_, "canonical usize type is missing"));
            plan.shape = Plan::Shape::Array;
            plan.element = array->element;
            plan.length = array->length;
            plan.stride = element->size;
            plan.index_type = *index_type;
            if (array->length == 0) return plan;
            // Every element's glue is the same but for its index: one plan serves them all, and
            // a failure is met at the first (the last-numbered) element.
            const Plan& part = plan_of(array->element, depth + 1);
            if (part.failure) {
                take_part(plan, part);
                return plan;
            }
            plan.statements = add_statements(plan.statements, times(part.statements, array->length));
            plan.height = std::max(plan.height, part.height + 1);
            return plan;
        }

        if (const auto* structure = canonical.get_if<CT::Struct>()) {
            const TypeDef* def = view_.find_type_def(structure->symbol);
            if (def == nullptr) {
                return fail(make_diagnostic("E_HIR_DROP_TYPE", span_, "drop glue struct definition is missing"));
            }
            const StructDefKind* kind = def->kind.as_struct();
            if (kind == nullptr) return plan;
            LayoutVisited visited;
            auto layout = layout_aggregate(layout_, structure->symbol, structure->args, visited);
            if (!layout) return fail(std::move(layout.error()));
            const GenericBindings bindings = bind_parameters(*def, structure->args);
            plan.shape = Plan::Shape::Struct;
            const std::size_t count = std::min(kind->fields.size(), layout->field_offsets.size());
            for (std::size_t i = count; i-- > 0;) {
                const FieldDef& field = kind->fields[i];
                if (!questions_.can_need_drop(field.annotation, bindings)) continue;
                auto field_type = resolved_annotation(layout_, field.annotation, bindings);
                if (!field_type) return fail(std::move(field_type.error()));
                auto needs = questions_.fresh(*field_type);
                if (!needs) return fail(std::move(needs.error()));
                if (!*needs) continue;
                plan.fields.push_back(FieldPart{field.id, *field_type, layout->field_offsets[i]});
                if (!take_part(plan, plan_of(*field_type, depth + 1))) return plan;
            }
            return plan;
        }

        if (const auto* enumeration = canonical.get_if<CT::Enum>()) {
            const TypeDef* def = view_.find_type_def(enumeration->symbol);
            if (def == nullptr) {
                return fail(make_diagnostic("E_HIR_DROP_TYPE", span_, "drop glue enum definition is missing"));
            }
            // A struct definition behind an enum type has no variants to match on.
            const EnumDefKind* kind = def->kind.as_enum();
            if (kind == nullptr) return plan;
            plan.shape = Plan::Shape::Enum;
            plan.enum_symbol = enumeration->symbol;
            for (const VariantDef& variant : kind->variants) {
                auto layout = enum_variant_layout(layout_, type, variant.id);
                if (!layout) return fail(std::move(layout.error()));
                ArmPlan arm{variant.id, variant.discriminant, {}};
                for (std::size_t i = layout->fields.size(); i-- > 0;) {
                    const FieldLayout& payload = layout->fields[i];
                    auto needs = questions_.fresh(payload.ty);
                    if (!needs) return fail(std::move(needs.error()));
                    if (!*needs) continue;
                    arm.payloads.push_back(PayloadPart{static_cast<std::uint32_t>(i), payload.ty, payload.offset});
                    if (!take_part(plan, plan_of(payload.ty, depth + 1))) {
                        plan.arms.push_back(std::move(arm));
                        return plan;
                    }
                }
                plan.arms.push_back(std::move(arm));
            }
            plan.statements = add_statements(plan.statements, 1);  // the match
            return plan;
        }

        return plan;
    }

    // ---- Building -------------------------------------------------------------------------------

    HirExpr synthesized(HirExprKind kind, TypeId type, ValueCategory category, OwnershipAction ownership) const {
        HirExpr expr;
        expr.kind = std::move(kind);
        expr.ty = type;
        expr.category = category;
        expr.ownership = ownership;
        expr.span = span_;
        return expr;
    }

    // A copy of `place` one step further in, designating a part of type `type`.
    static HirPlace part_place(const HirPlace& place, HirProjection step, TypeId type) {
        HirPlace part = place;
        part.projections.push_back(std::move(step));
        part.ty = type;
        return part;
    }

    void emit(std::vector<HirStatement>& out, HirStatement statement) {
        if (++built_ > kMaxDropGlueStatements) throw std::logic_error("drop glue passes its bound");
        out.push_back(std::move(statement));
    }

    void build(const HirPlace& place, TypeId type, std::vector<HirStatement>& out) {
        const Plan& plan = plans_.at(type);
        if (plan.call) {
            HirExpr borrow = synthesized(HirExprKind::Borrow{place, true}, plan.call->borrow, ValueCategory::RValue,
                                         OwnershipAction::BorrowMut);
            std::vector<HirExpr> args;
            args.push_back(std::move(borrow));
            HirExpr call = synthesized(
                HirExprKind::Call{plan.call->type_args, plan.call->function, std::move(args), quarn_ast::CallConvention::Quarn},
                TypeId{0}, ValueCategory::RValue, OwnershipAction::Copy);
            emit(out, HirStatement::Expr{std::move(call)});
        }
        switch (plan.shape) {
            case Plan::Shape::Nothing: return;
            case Plan::Shape::Struct:
                for (const FieldPart& field : plan.fields) {
                    if (plans_.at(field.ty).statements == 0) continue;
                    build(part_place(place, HirProjection::Field{field.field, type, field.ty, field.offset}, field.ty),
                          field.ty, out);
                }
                return;
            case Plan::Shape::Array:
                if (plan.length == 0 || plans_.at(plan.element).statements == 0) return;
                for (std::uint32_t i = plan.length; i-- > 0;) {
                    HirExpr index = synthesized(HirExprKind::Int{static_cast<std::int64_t>(i)}, plan.index_type,
                                                ValueCategory::RValue, OwnershipAction::Copy);
                    build(part_place(place, HirProjection::Index{std::move(index), plan.element, plan.stride}, plan.element),
                          plan.element, out);
                }
                return;
            case Plan::Shape::Enum: {
                std::vector<HirMatchArm> arms;
                arms.reserve(plan.arms.size());
                for (const ArmPlan& arm_plan : plan.arms) {
                    HirMatchArm arm;
                    for (const PayloadPart& payload : arm_plan.payloads) {
                        if (plans_.at(payload.ty).statements == 0) continue;
                        build(part_place(place,
                                         HirProjection::EnumPayload{arm_plan.variant, payload.index, payload.ty,
                                                                    payload.offset},
                                         payload.ty),
                              payload.ty, arm.body);
                    }
                    arm.pattern = HirVariantPattern{plan.enum_symbol, arm_plan.variant, arm_plan.discriminant};
                    arm.span = span_;
                    arms.push_back(std::move(arm));
                }
                HirExprKind scrutinee_kind = HirExprKind::Read{place};
                if (place.projections.empty()) {
                    if (const auto* local = place.base.get_if<HirPlaceBase::Local>()) {
                        scrutinee_kind = HirExprKind::Local{local->local};
                    } else if (const auto* global = place.base.get_if<HirPlaceBase::Global>()) {
                        scrutinee_kind = HirExprKind::Global{global->symbol};
                    }
                }
                HirStatement::Match match;
                match.scrutinee = synthesized(std::move(scrutinee_kind), type, ValueCategory::LValue,
                                              OwnershipAction::BorrowMut);
                match.arms = std::move(arms);
                match.span = span_;
                match.exhaustive = true;
                match.mode = quarn_ast::MatchMode::BorrowMut;
                emit(out, std::move(match));
                return;
            }
        }
    }

    const DropGlueView& view_;
    LayoutView layout_;
    TypeId top_;
    Span span_;
    DropQuestions questions_;
    std::map<TypeId, Plan> plans_;
    std::optional<Plan> nesting_;
    std::uint64_t built_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Interning written types

// A table to add to: a bare vector (searched first to last) or an interner.
class TypeTable {
public:
    explicit TypeTable(std::vector<CanonicalType>& types) : vector_(&types) {}
    explicit TypeTable(Interner& types) : interner_(&types) {}

    std::span<const CanonicalType> types() const {
        if (interner_ != nullptr) return interner_->types();
        return *vector_;
    }
    const Interner* index() const { return interner_; }

    TypeId find_or_add(CanonicalType type) {
        if (interner_ != nullptr) return interner_->intern(std::move(type));
        for (std::size_t i = 0; i < vector_->size(); ++i) {
            if ((*vector_)[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
        }
        if (vector_->size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("type table passes 2^32 - 1 entries");
        }
        vector_->push_back(std::move(type));
        return TypeId{static_cast<std::uint32_t>(vector_->size() - 1)};
    }

private:
    std::vector<CanonicalType>* vector_ = nullptr;
    Interner* interner_ = nullptr;
};

std::optional<TypeId> intern_written(TypeTable& table, std::span<const TypeDef> type_defs,
                                     const DefinitionIndex* definitions, const TypeAnnotation& annotation,
                                     const GenericBindings& bindings, std::size_t depth) {
    if (depth > kMaxTypeNesting) return std::nullopt;
    using namespace quarn_ast;
    if (const auto* named = std::get_if<NamedType>(&annotation.node)) {
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) return bound->second;
    }
    const LayoutView view{table.types(), type_defs, TargetDataLayout{}, table.index(), definitions};
    if (auto resolved = resolved_annotation(view, annotation, bindings)) return *resolved;
    const auto part = [&](const TypeAnnotation& written) {
        return intern_written(table, type_defs, definitions, written, bindings, depth + 1);
    };
    std::optional<CT> built;
    if (const auto* pointer = std::get_if<PointerType>(&annotation.node)) {
        if (const auto pointee = part(*pointer->pointee)) built = CT::Pointer{true, *pointee};
    } else if (const auto* const_pointer = std::get_if<ConstPointerType>(&annotation.node)) {
        if (const auto pointee = part(*const_pointer->pointee)) built = CT::Pointer{false, *pointee};
    } else if (const auto* borrow = std::get_if<BorrowType>(&annotation.node)) {
        if (const auto pointee = part(*borrow->pointee)) built = CT::Borrow{borrow->is_mutable, *pointee};
    } else if (const auto* array = std::get_if<ArrayType>(&annotation.node)) {
        if (const auto element = part(*array->element)) built = CT::Array{*element, array->length};
    } else if (const auto* generic = std::get_if<GenericType>(&annotation.node)) {
        const TypeDef* def = view.find_type_def_matching(generic->base);
        if (def == nullptr) return std::nullopt;
        std::vector<TypeId> args;
        args.reserve(generic->args.size());
        for (const TypeAnnotation& written : generic->args) {
            const auto arg = part(written);
            if (!arg) return std::nullopt;
            args.push_back(*arg);
        }
        if (def->kind.as_enum() != nullptr) {
            built = CT::Enum{def->symbol, std::move(args)};
        } else {
            built = CT::Struct{def->symbol, std::move(args)};
        }
    }
    if (!built) return std::nullopt;
    return table.find_or_add(std::move(*built));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The view

const CanonicalType& DropGlueView::type(TypeId id) const {
    if (id.value >= types.size()) {
        throw std::out_of_range("TypeId(" + std::to_string(id.value) + ") outside a type table of " +
                                std::to_string(types.size()) + " entries");
    }
    return types[id.value];
}

std::optional<TypeId> DropGlueView::find_type(const CanonicalType& type) const {
    if (index != nullptr) return index->find(type);
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
    }
    return std::nullopt;
}

const TypeDef* DropGlueView::find_type_def(SymbolId symbol) const { return layout_view().find_type_def(symbol); }

const FunctionDef* DropGlueView::drop_function(SymbolId symbol) const {
    if (definitions != nullptr) {
        const auto position = definitions->drop_function(symbol);
        return position ? &functions[*position] : nullptr;
    }
    for (const FunctionDef& function : functions) {
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target == symbol) return &function;
    }
    return nullptr;
}

DropGlueView drop_glue_view(const HirProgram& program) {
    return DropGlueView{program.types, program.type_defs, program.functions, program.layout, nullptr};
}

// ---------------------------------------------------------------------------------------------
// Drop glue

GlueResult<bool> concrete_type_needs_drop(const DropGlueView& view, TypeId type, std::set<TypeId>& visiting) {
    DropQuestions questions(view);
    return questions.ask(type, visiting);
}

GlueResult<bool> concrete_type_needs_drop(const HirProgram& program, TypeId type, std::set<TypeId>& visiting) {
    return concrete_type_needs_drop(drop_glue_view(program), type, visiting);
}

namespace {

bool copy_type(const DropGlueView& view, TypeId type, std::set<TypeId>& visiting, std::size_t depth) {
    if (depth > kMaxTypeNesting) return false;
    const CT& canonical = view.type(type);
    if (const auto* array = canonical.get_if<CT::Array>()) return copy_type(view, array->element, visiting, depth + 1);
    if (canonical.is<CT::ClosureShape>() || canonical.is<CT::GenericParam>()) return false;
    if (!is_nominal(canonical)) return true;
    if (!visiting.insert(type).second) return true;
    bool answer = view.drop_function(nominal_symbol(canonical)) == nullptr;
    const TypeDef* def = view.find_type_def(nominal_symbol(canonical));
    if (def == nullptr) answer = false;
    if (answer) {
        const GenericBindings bindings = bind_parameters(*def, nominal_args(canonical));
        const auto part_is_copy = [&](const TypeAnnotation& annotation) {
            // As the analyser reads a part written as a list, bytes, a buffer or a closure: not
            // Copy (a type parameter bound to one of them is read as its type, which is).
            using namespace quarn_ast;
            if (std::holds_alternative<ListType>(annotation.node) || std::holds_alternative<BytesType>(annotation.node) ||
                std::holds_alternative<BufferType>(annotation.node) ||
                std::holds_alternative<ClosureType>(annotation.node) ||
                std::holds_alternative<InferredType>(annotation.node)) {
                return false;
            }
            const auto part = first_matching_type(view, annotation, bindings);
            return part && copy_type(view, *part, visiting, depth + 1);
        };
        if (const auto* kind = def->kind.as_enum()) {
            answer = std::ranges::all_of(kind->variants, [&](const VariantDef& variant) {
                return std::ranges::all_of(variant.payload, part_is_copy);
            });
        } else if (const auto* kind = def->kind.as_struct()) {
            answer = std::ranges::all_of(kind->fields, [&](const FieldDef& field) { return part_is_copy(field.annotation); });
        }
    }
    visiting.erase(type);
    return answer;
}

}  // namespace

bool concrete_type_is_copy(const DropGlueView& view, TypeId type) {
    std::set<TypeId> visiting;
    return copy_type(view, type, visiting, 0);
}

GlueResult<std::vector<HirStatement>> concrete_drop_block(const DropGlueView& view, HirPlace place, TypeId type,
                                                          quarn_ast::Span span) {
    view.type(type);
    GlueBuilder builder(view, type, span);
    return builder.run(std::move(place));
}

GlueResult<std::vector<HirStatement>> concrete_drop_block(const HirProgram& program, HirPlace place, TypeId type,
                                                          quarn_ast::Span span) {
    return concrete_drop_block(drop_glue_view(program), std::move(place), type, span);
}

// ---------------------------------------------------------------------------------------------
// Written types

bool annotation_can_need_drop(const DropGlueView& view, const TypeAnnotation& annotation,
                              const GenericBindings& bindings) {
    DropQuestions questions(view);
    return questions.can_need_drop(annotation, bindings);
}

bool annotation_can_need_drop(const HirProgram& program, const TypeAnnotation& annotation,
                              const GenericBindings& bindings) {
    return annotation_can_need_drop(drop_glue_view(program), annotation, bindings);
}

bool annotation_matches(const DropGlueView& view, const CanonicalType& type, const TypeAnnotation& annotation,
                        const GenericBindings& bindings) {
    return matches(view, type, annotation, bindings, 0);
}

bool annotation_matches(const HirProgram& program, const CanonicalType& type, const TypeAnnotation& annotation,
                        const GenericBindings& bindings) {
    return annotation_matches(drop_glue_view(program), type, annotation, bindings);
}

std::optional<TypeId> intern_annotation_type(HirProgram& program, const TypeAnnotation& annotation,
                                             const GenericBindings& bindings) {
    return intern_annotation_type(program.types, program.type_defs, annotation, bindings);
}

std::optional<TypeId> intern_annotation_type(std::vector<CanonicalType>& types, std::span<const TypeDef> type_defs,
                                             const TypeAnnotation& annotation, const GenericBindings& bindings) {
    TypeTable table(types);
    return intern_written(table, type_defs, nullptr, annotation, bindings, 0);
}

std::optional<TypeId> intern_annotation_type(Interner& types, std::span<const TypeDef> type_defs,
                                             const TypeAnnotation& annotation, const GenericBindings& bindings,
                                             const DefinitionIndex* definitions) {
    TypeTable table(types);
    return intern_written(table, type_defs, definitions, annotation, bindings, 0);
}

}  // namespace quarn_hir::executable
