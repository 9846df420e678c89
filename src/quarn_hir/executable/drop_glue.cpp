/*
 * Builds drop glue, the HIR statements that end a value of a concrete type at a given place, and
 * answers the type questions that go with it. A glue request passes through GlueBuilder, which
 * first plans each type it reaches and then emits statements from those plans, so a failure or an
 * excess of statements shows before anything is built. The needs-drop questions go to DropNeeds,
 * while the Copy question is answered here by walking definitions. A separate part turns written
 * annotations into type ids, adding missing compound types to a table from the inside out.
 */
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

// The name of a type in a message, as the analyser writes it: a list names its element, other
// compound types only their kind, nominal types their definition's name.
std::string type_name(const DropGlueView& view, TypeId id) {
    // Counts the list wrappers on the way to the innermost type, then writes them back around its
    // name. A list of lists of i64 gives lists = 2 and inner = "i64", so the result is
    // `list[list[i64]]`.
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
                // These two kinds share one spelling, as LegacyStr and StringView do below, so a
                // message alone does not tell which canonical type it is about.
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
            // A nominal type whose definition is not found still gets a name, so that building a
            // message does not add a failure of its own.
            const TypeDef* def = view.find_type_def(nominal_type_symbol(*type));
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
// Glue: planned per type first (what it holds, how many statements, the first failure), then
// built from the plans.

constexpr std::uint64_t kStatementCap = std::uint64_t{kMaxDropGlueStatements} + 1;

// Both operands are already at most kStatementCap, so the sum cannot wrap before it is cut back.
// The cap lies one above the permitted maximum: a count that has stopped growing still compares as
// too large.
std::uint64_t add_statements(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kStatementCap); }

std::uint64_t times(std::uint64_t statements, std::uint64_t count) {
    if (statements == 0 || count == 0) return 0;
    // Dividing first keeps the product from overflowing. With a cap of 101 and 3 statements, 101 /
    // 3 is 33: a count of 34 would give 102 and returns the cap, while a count of 33 goes on to
    // give 99.
    if (count > kStatementCap / statements) return kStatementCap;
    return std::min(statements * count, kStatementCap);
}

// The call of a type's own drop function. The borrow type is looked up while planning, so building
// needs no search that could fail.
struct DropCall {
    SymbolId function;
    std::vector<TypeId> type_args;
    TypeId borrow;  // Borrow { mutable: true, pointee: the type }
};

// A struct field that needs dropping, with what its Field projection needs. The offset stays 0
// when a hosted struct has no native layout.
struct FieldPart {
    FieldId field;
    TypeId ty;
    std::uint32_t offset = 0;
};

// The index is the payload's position in its variant as declared, and is kept because the list
// holding these parts runs backwards and leaves out payloads that need no drop.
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
    // The first failure met. It passes from part to holder up to the top type, and planning stops
    // there; nothing is built from a plan that has one.
    std::optional<Diagnostic> failure;
    // Levels of parts below this type that the plan entered.
    std::size_t height = 0;

    // Independent of the shape: a nominal type may have both a drop function and parts to drop,
    // and then the call comes first.
    std::optional<DropCall> call;
    // Release: a closure held by a field, an element or a payload, let go where its holder ends.
    enum class Shape : std::uint8_t { Nothing, Struct, Array, Enum, Release };
    Shape shape = Shape::Nothing;
    std::vector<FieldPart> fields;  // struct, last to first
    TypeId element;                 // array
    std::uint32_t length = 0;
    std::uint32_t stride = 0;
    TypeId index_type;
    SymbolId enum_symbol;  // enum
    std::vector<ArmPlan> arms;
};

// Serves one request: run plans the top type, checks the result and builds. Building looks plans
// up by type and expects to find them, so it must follow a successful plan_of on the same top
// type. The view is held by reference and must outlive the builder.
class GlueBuilder {
public:
    GlueBuilder(const DropGlueView& view, TypeId top, Span span, bool hosted)
        : view_(view), layout_(view.layout_view()), top_(top), span_(span), hosted_(hosted), questions_(view) {}

    GlueResult<std::vector<HirStatement>> run(HirPlace place) {
        // A closure by itself is released by its holder (a local's end, a `drop`), not by glue.
        if (view_.type(top_).is<CT::ClosureShape>()) return std::vector<HirStatement>{};
        // The reference points into plans_ and stays good through build, which only reads that
        // map.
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
        // The plan and the builder walk the same shapes separately. A change to what one of them
        // counts or emits must be made in the other too, or this check throws.
        if (built_ != plan.statements) throw std::logic_error("drop glue differs from its plan");
        return glue;
    }

private:
    // ---- Plans ----------------------------------------------------------------------------------

    const Plan& plan_of(TypeId type, std::size_t depth) {
        if (const auto known = plans_.find(type); known != plans_.end()) {
            // A stored plan was made at another depth, so its height is tested against the present
            // one. A type with three levels below it, met at depth d, fails when d + 3 passes the
            // limit, just as it would if planned afresh here.
            if (depth + known->second.height > kMaxTypeNesting) return nesting_failure();
            return known->second;
        }
        if (depth > kMaxTypeNesting) return nesting_failure();
        // The type enters plans_ only once its parts are planned. A type that reached itself would
        // therefore not be found there and would go down until the depth limit ends it; the outer
        // plan then replaces one stored further in, hence insert_or_assign.
        Plan plan = make_plan(type, depth);
        return plans_.insert_or_assign(type, std::move(plan)).first->second;
    }

    // Whether a part's layout failed only because a hosted value has none, where that is allowed.
    bool hosted_without_layout(const Diagnostic& failure) const {
        // Other layout errors remain failures even for a hosted value.
        return hosted_ && failure.code == "E_LAYOUT_UNAVAILABLE";
    }

    // Made once and kept in the builder because plan_of returns a reference. It names the top type
    // rather than the part where the limit was met, so the one plan serves wherever the limit is
    // hit.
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
        // Counted before the failure is looked at, because run compares the statements made up to
        // a failure with the bound first.
        plan.statements = add_statements(plan.statements, part.statements);
        plan.height = std::max(plan.height, part.height + 1);
        if (!part.failure) return true;
        plan.failure = part.failure;
        return false;
    }

    Plan make_plan(TypeId type, std::size_t depth) {
        Plan plan;
        // Hands back the plan as it stands, so the drop call and the parts already counted stay in
        // its statement count beside the diagnostic.
        const auto fail = [&](Diagnostic diagnostic) {
            plan.failure = std::move(diagnostic);
            return std::move(plan);
        };
        const CT& canonical = view_.type(type);

        // As a part, a closure takes exactly one statement, its release; run has already turned
        // away a closure that is the top type.
        if (canonical.is<CT::ClosureShape>()) {
            plan.shape = Plan::Shape::Release;
            plan.statements = 1;
            return plan;
        }

        if (is_nominal_type(canonical)) {
            if (const FunctionDef* function = view_.drop_function(nominal_type_symbol(canonical))) {
                // The view is only searched, never added to: the mutable borrow of this type must
                // already be in the type table, or the glue cannot express the call's argument.
                const auto borrow = view_.find_type(CT::Borrow{true, type});
                if (!borrow) {
                    return fail(make_diagnostic("E_HIR_DROP_BORROW", span_,
                                                "concrete drop glue lacks its mutable borrow type"));
                }
                plan.call = DropCall{function->symbol, nominal_type_args(canonical), *borrow};
                plan.statements = 1;
            }
        }

        if (const auto* array = canonical.get_if<CT::Array>()) {
            LayoutVisited visited;
            auto element = layout_of_inner(layout_, array->element, visited);
            // An array is not nominal, so the plan is still empty here. A hosted array whose
            // element has no layout thus gets no statements at all.
            if (!element && hosted_without_layout(element.error())) return plan;
            if (!element) return fail(std::move(element.error()));
            // Each element is reached by an integer literal of this type. It is looked up before
            // the length is tested, so an empty array also fails without it.
            const auto index_type = view_.find_type(integer_type(IntegerType::Usize));
            if (!index_type) return fail(make_diagnostic("E_HIR_DROP_INDEX", span_, "canonical usize type is missing"));
            plan.shape = Plan::Shape::Array;
            plan.element = array->element;
            plan.length = array->length;
            plan.stride = element->size;
            plan.index_type = *index_type;
            // The element type has no entry in plans_ on this path, which build must respect by
            // testing the length before it asks for the element's plan.
            if (array->length == 0) return plan;
            // Every element's glue is the same but for its index: one plan serves them all, and
            // a failure is met at the first (the last-numbered) element.
            const Plan& part = plan_of(array->element, depth + 1);
            if (part.failure) {
                // Adds one element's statements, not the whole array's. If an element makes 2
                // statements and then fails, an array of 4 counts 2, since building would have
                // stopped in the first element it reached.
                take_part(plan, part);
                return plan;
            }
            // The glue is written out once per element: 3 statements each for 4 elements add 12.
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
            // Zeros stand in where a hosted struct has no layout, so its fields are still planned.
            // This differs from arrays and enums, which lose the glue of their parts in that case.
            std::vector<std::uint32_t> offsets(kind->fields.size(), 0);
            if (layout) {
                offsets = layout->field_offsets;
            } else if (!hosted_without_layout(layout.error())) {
                return fail(std::move(layout.error()));
            }
            const GenericBindings bindings = bind_type_parameters(*def, structure->args);
            plan.shape = Plan::Shape::Struct;
            const std::size_t count = std::min(kind->fields.size(), offsets.size());
            // Going backwards makes the fields drop in reverse order of declaration. With fields
            // a, b and c of which a and c need dropping, plan.fields becomes c, a.
            for (std::size_t i = count; i-- > 0;) {
                const FieldDef& field = kind->fields[i];
                // Asked of the written annotation, before it is resolved: a field that cannot need
                // a drop is passed over even if its type could not be resolved. The exact question
                // follows on the resolved type.
                if (!questions_.can_need_drop(field.annotation, bindings)) continue;
                auto field_type = resolved_annotation(layout_, field.annotation, bindings);
                if (!field_type) return fail(std::move(field_type.error()));
                auto needs = questions_.part(*field_type);
                if (!needs) return fail(std::move(needs.error()));
                if (!*needs) continue;
                plan.fields.push_back(FieldPart{field.id, *field_type, offsets[i]});
                // Parts listed earlier keep their share of the count when this one fails.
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
                // One variant without a layout gives up the whole match, not just its arm. The
                // arms planned so far and their statements must be taken back, or the count would
                // no longer equal what build emits; only the type's own drop call remains.
                if (!layout && hosted_without_layout(layout.error())) {
                    plan.shape = Plan::Shape::Nothing;
                    plan.arms.clear();
                    plan.statements = plan.call ? 1 : 0;
                    plan.height = 0;
                    return plan;
                }
                if (!layout) return fail(std::move(layout.error()));
                ArmPlan arm{variant.id, variant.discriminant, {}};
                // Payloads, like struct fields, are dropped last to first.
                for (std::size_t i = layout->fields.size(); i-- > 0;) {
                    const FieldLayout& payload = layout->fields[i];
                    auto needs = questions_.part(payload.ty);
                    if (!needs) return fail(std::move(needs.error()));
                    if (!*needs) continue;
                    arm.payloads.push_back(PayloadPart{static_cast<std::uint32_t>(i), payload.ty, payload.offset});
                    if (!take_part(plan, plan_of(payload.ty, depth + 1))) {
                        plan.arms.push_back(std::move(arm));
                        return plan;
                    }
                }
                // A variant with nothing to drop still gets an arm, with an empty body, because
                // the built match is marked exhaustive.
                plan.arms.push_back(std::move(arm));
            }
            // Added after the arms, as build emits the match after filling their bodies. An enum
            // with one empty variant and one holding a closure counts 1 for the release and 1 for
            // the match, so 2, or 3 with a drop function.
            plan.statements = add_statements(plan.statements, 1);  // the match
            return plan;
        }

        // What is neither a closure, an array nor a nominal type gets an empty plan, with no
        // statements and no failure.
        return plan;
    }

    // ---- Building -------------------------------------------------------------------------------

    HirExpr synthesized(HirExprKind kind, TypeId type, ValueCategory category, OwnershipAction ownership) const {
        // The caller's span goes on every synthesized expression, as glue has no source text of
        // its own.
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
        // The step goes on a copy, so sibling parts each start from the holder's place unchanged.
        part.projections.push_back(std::move(step));
        part.ty = type;
        return part;
    }

    void emit(std::vector<HirStatement>& out, HirStatement statement) {
        // Counts statements inside match arms as well as those at the top. run has already refused
        // a plan above the bound, so reaching this means that the plan counted too few.
        if (++built_ > kMaxDropGlueStatements) throw std::logic_error("drop glue passes its bound");
        out.push_back(std::move(statement));
    }

    void build(const HirPlace& place, TypeId type, std::vector<HirStatement>& out) {
        const Plan& plan = plans_.at(type);
        // The type's own drop function must run before the glue of its parts, since it receives a
        // mutable borrow of the whole value and may still use them.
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
            case Plan::Shape::Release: emit(out, closure_release(place, span_)); return;
            case Plan::Shape::Struct:
                for (const FieldPart& field : plan.fields) {
                    // A listed part can turn out to have no glue, such as a hosted array whose
                    // element has no layout.
                    if (plans_.at(field.ty).statements == 0) continue;
                    build(part_place(place, HirProjection::Field{field.field, type, field.ty, field.offset}, field.ty),
                          field.ty, out);
                }
                return;
            case Plan::Shape::Array:
                // The order of the two tests matters: for an empty array the element may have no
                // plan, and `at` would throw.
                if (plan.length == 0 || plans_.at(plan.element).statements == 0) return;
                // An array of length 3 is dropped at indices 2, 1, 0. Each index is a literal in
                // its own projection; no loop is emitted.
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
                        // The body reaches a payload through the matched place itself, by an
                        // EnumPayload projection for this arm's variant. Such a place has meaning
                        // only inside this arm, where the variant is known.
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
                // A whole local or global is named directly by its own expression kind; a place
                // with projections, or with another base, is read as a place.
                HirExprKind scrutinee_kind = HirExprKind::Read{place};
                if (place.projections.empty()) {
                    if (const auto* local = place.base.get_if<HirPlaceBase::Local>()) {
                        scrutinee_kind = HirExprKind::Local{local->local};
                    } else if (const auto* global = place.base.get_if<HirPlaceBase::Global>()) {
                        scrutinee_kind = HirExprKind::Global{global->symbol};
                    }
                }
                HirStatement::Match match;
                // The enum is matched in place by mutable borrow, not moved, because the arms go
                // on to drop parts of that same storage.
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
    bool hosted_;  // parts without a native layout get the glue the engines need (see the header)
    DropNeeds questions_;
    // One plan per type, however often it occurs. If each of n struct levels holds two fields of
    // the level below, the glue doubles at every level, yet only n + 1 types are planned, and the
    // capped count shows an excess without building it.
    std::map<TypeId, Plan> plans_;
    std::optional<Plan> nesting_;
    // Statements emitted so far, compared with the plan's count at the end of run.
    std::uint64_t built_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Interning written types

// A table to add to: a bare vector (searched first to last) or an interner.
class TypeTable {
public:
    // Each constructor sets one of the two pointers, and the methods choose by whether interner_
    // is null. The table is borrowed and must outlive this object.
    explicit TypeTable(std::vector<CanonicalType>& types) : vector_(&types) {}
    explicit TypeTable(Interner& types) : interner_(&types) {}

    // For a bare vector the span is good only until the next find_or_add, which may move the
    // entries.
    std::span<const CanonicalType> types() const {
        if (interner_ != nullptr) return interner_->types();
        return *vector_;
    }
    const Interner* index() const { return interner_; }

    TypeId find_or_add(CanonicalType type) {
        if (interner_ != nullptr) return interner_->intern(std::move(type));
        // An equal type already present keeps its id, so asking twice does not add it twice.
        // Should the vector hold duplicates, the lowest id is returned.
        for (std::size_t i = 0; i < vector_->size(); ++i) {
            if ((*vector_)[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
        }
        // Tested before adding, so the highest id ever given is 2^32 - 2 and the cast below loses
        // nothing.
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

// Finds the type an annotation writes, or adds it along with the parts it needs. For a pointer to
// an array of u8 where only u8 is known, the array is added first and then the pointer, so an
// entry refers only to ids that exist. Parts already added stay in the table if a later part fails
// and the result is null.
std::optional<TypeId> intern_written(TypeTable& table, std::span<const TypeDef> type_defs,
                                     const DefinitionIndex* definitions, const TypeAnnotation& annotation,
                                     const GenericBindings& bindings, std::size_t depth) {
    if (depth > kMaxTypeNesting) return std::nullopt;
    using namespace quarn_ast;
    if (const auto* named = std::get_if<NamedType>(&annotation.node)) {
        // Bindings come before definitions, so a type parameter hides a definition of the same
        // name.
        if (const auto bound = bindings.find(named->name); bound != bindings.end()) return bound->second;
    }
    // Made anew at each level, since its types come from the table as it is now. A call of `part`
    // may grow a bare vector and move its entries, so the view must not be used after one.
    const LayoutView view{table.types(), type_defs, TargetDataLayout{}, table.index(), definitions};
    // Handles what the table already holds. A written form that is not found here and is not one
    // of those taken apart below yields null.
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
        // Looked up before the arguments are interned, while the view is still current. The
        // definition lies outside the type table, so the pointer stays usable as that table grows.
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
// Drop glue

GlueResult<bool> concrete_type_needs_drop(const DropGlueView& view, TypeId type, std::set<TypeId>& visiting) {
    return quarn_hir::type_needs_drop(view, type, visiting);
}

GlueResult<bool> concrete_type_needs_drop(const HirProgram& program, TypeId type, std::set<TypeId>& visiting) {
    return concrete_type_needs_drop(drop_glue_view(program), type, visiting);
}

// Also used by GlueBuilder for closures held in parts. A closure that stands alone gets empty glue
// from concrete_drop_block, so the code ending its holder has to place this statement itself.
HirStatement closure_release(HirPlace place, quarn_ast::Span span) {
    HirExpr release;
    release.kind = HirExprKind::Drop{std::move(place), {}};
    release.ty = TypeId{0};
    release.category = ValueCategory::RValue;
    release.ownership = OwnershipAction::Copy;
    release.span = span;
    return HirStatement::Expr{std::move(release)};
}

GlueResult<bool> concrete_part_needs_drop(const DropGlueView& view, TypeId type) {
    // The same question that the planner puts to each field and payload, so an answer from here
    // agrees with which parts the glue takes in.
    DropNeeds questions(view);
    return questions.part(type);
}

namespace {

// `visiting` holds the nominal types on the path from the start to this one. Nesting beyond the
// limit answers false, the cautious reply, since a Copy type is one that may be duplicated freely.
bool copy_type(const DropGlueView& view, TypeId type, std::set<TypeId>& visiting, std::size_t depth) {
    if (depth > kMaxTypeNesting) return false;
    const CT& canonical = view.type(type);
    if (const auto* array = canonical.get_if<CT::Array>()) return copy_type(view, array->element, visiting, depth + 1);
    if (canonical.is<CT::ClosureShape>() || canonical.is<CT::GenericParam>()) return false;
    // Pointers, borrows and scalars end the walk here; what a pointer refers to is not examined.
    if (!is_nominal_type(canonical)) return true;
    // A type met again inside itself adds no objection of its own: the outer visit, still under
    // way, decides.
    if (!visiting.insert(type).second) return true;
    // A type with a drop function is not Copy whatever its parts are, as each copy would run that
    // function again.
    bool answer = view.drop_function(nominal_type_symbol(canonical)) == nullptr;
    const TypeDef* def = view.find_type_def(nominal_type_symbol(canonical));
    if (def == nullptr) answer = false;
    if (answer) {
        const GenericBindings bindings = bind_type_parameters(*def, nominal_type_args(canonical));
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
            // A part whose annotation matches no type in the table counts as not Copy.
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
    // Taken off again so that the set describes the path only. Two sibling fields of one type are
    // each examined, rather than the second being mistaken for a cycle.
    visiting.erase(type);
    return answer;
}

}  // namespace

bool concrete_type_is_copy(const DropGlueView& view, TypeId type) {
    std::set<TypeId> visiting;
    return copy_type(view, type, visiting, 0);
}

GlueResult<std::vector<HirStatement>> concrete_drop_block(const DropGlueView& view, HirPlace place, TypeId type,
                                                          quarn_ast::Span span, bool hosted) {
    view.type(type);
    // The builder refers to the view only during this call; the returned statements own their
    // places and expressions.
    GlueBuilder builder(view, type, span, hosted);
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
    DropNeeds questions(view);
    return questions.can_need_drop(annotation, bindings);
}

bool annotation_can_need_drop(const HirProgram& program, const TypeAnnotation& annotation,
                              const GenericBindings& bindings) {
    return annotation_can_need_drop(drop_glue_view(program), annotation, bindings);
}

bool annotation_matches(const DropGlueView& view, const CanonicalType& type, const TypeAnnotation& annotation,
                        const GenericBindings& bindings) {
    return written_type_matches(view, type, annotation, bindings, 0);
}

bool annotation_matches(const HirProgram& program, const CanonicalType& type, const TypeAnnotation& annotation,
                        const GenericBindings& bindings) {
    return annotation_matches(drop_glue_view(program), type, annotation, bindings);
}

std::optional<TypeId> intern_annotation_type(HirProgram& program, const TypeAnnotation& annotation,
                                             const GenericBindings& bindings) {
    // May append to program.types, so references and spans into that vector taken before the call
    // must be taken again after it.
    return intern_annotation_type(program.types, program.type_defs, annotation, bindings);
}

std::optional<TypeId> intern_annotation_type(std::vector<CanonicalType>& types, std::span<const TypeDef> type_defs,
                                             const TypeAnnotation& annotation, const GenericBindings& bindings) {
    TypeTable table(types);
    // A bare vector comes without a definition index, so definitions are looked up with type_defs
    // alone.
    return intern_written(table, type_defs, nullptr, annotation, bindings, 0);
}

std::optional<TypeId> intern_annotation_type(Interner& types, std::span<const TypeDef> type_defs,
                                             const TypeAnnotation& annotation, const GenericBindings& bindings,
                                             const DefinitionIndex* definitions) {
    TypeTable table(types);
    return intern_written(table, type_defs, definitions, annotation, bindings, 0);
}

}  // namespace quarn_hir::executable
