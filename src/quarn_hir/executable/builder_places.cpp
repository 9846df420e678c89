// Place lowering: a local, global or pointer value with field and index steps, each step with its
// byte offset or stride under the program's data layout, and whether the place may be written.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/executable/builder.hpp"

namespace quarn_hir::executable {

using quarn_ast::Span;

namespace {

// Turns a name, dereference, index or member expression into a HirPlace by recursion: the
// innermost expression supplies the base, and each layer around it appends one step and replaces
// the place's type and span with its own. A step reads the type left by the step before it, so the
// steps must be built from the inside out. Writability travels with the place and is narrowed when
// a step goes through a read-only view, slice, pointer or borrow. A size or offset that the layout
// cannot give yet is left at 0, while other layout errors stop the lowering. While an index is
// lowered, the builder's shared hoisting flag may be switched off.
bool layout_unavailable(const Diagnostic& diagnostic) { return diagnostic.code == "E_LAYOUT_UNAVAILABLE"; }

// Whether finding the place does nothing at all: a local or a static, or a pure pointer value,
// with field steps only. Its value is read or written only after the steps that follow it.
bool place_base_is_pure(const HirPlace& place) {
    // A Local or Global base has no expression to evaluate and passes this test; only an Expr base
    // can fail it.
    if (const auto* base = place.base.get_if<HirPlaceBase::Expr>(); base != nullptr && !pure_operand(*base->expr)) {
        return false;
    }
    // One index step anywhere is enough to fail, since finding the place then evaluates and checks
    // that index. A place with no steps passes.
    return std::ranges::all_of(place.projections,
                               [](const HirProjection& step) { return step.get_if<HirProjection::Field>() != nullptr; });
}

// Whether a write through a pointer-like value of this type is allowed.
bool writable_through(const CanonicalType& type) {
    if (const auto* pointer = type.get_if<CanonicalType::Pointer>()) return pointer->is_mutable;
    if (const auto* borrow = type.get_if<CanonicalType::Borrow>()) return borrow->is_mutable;
    // Types that are neither pointer nor borrow end here, LegacyStr among them, so a byte indexed
    // out of a text is not writable.
    return false;
}

}  // namespace

// Locals are looked up before symbols, so a local hides a global of the same name. The result has
// no steps yet; place adds them around it.
BuildResult<HirPlace> ExecutableBuilder::named_place(std::string_view name, Span span) const {
    if (const auto id = lookup_local(name)) {
        if (id->value >= locals.size()) {
            return std::unexpected(builder_error("local metadata is missing", "E_HIR_UNKNOWN_LOCAL", span));
        }
        HirPlace out;
        out.base = HirPlaceBase::Local{*id};
        out.span = span;
        out.ty = locals[id->value].ty;
        // This speaks of the local's own storage only. A local holding a read-only pointer is
        // itself writable, and place clears the flag once a field is reached through that pointer.
        out.is_mutable = true;
        return out;
    }
    const auto symbol = symbols.find(name);
    if (symbol == symbols.end()) {
        return std::unexpected(builder_error("validated place has no symbol", "E_HIR_UNKNOWN_SYMBOL", span));
    }
    const GlobalDef* global = global_with_symbol(symbol->second);
    if (global == nullptr) {
        return std::unexpected(builder_error("place symbol is not a global", "E_HIR_UNKNOWN_GLOBAL", span));
    }
    // The bindings are empty because a global's annotation is resolved outside any generic
    // instance.
    auto ty = resolve_annotation(global->annotation, {}, span);
    if (!ty) return std::unexpected(std::move(ty.error()));
    HirPlace out;
    out.base = HirPlaceBase::Global{symbol->second};
    out.span = span;
    out.ty = *ty;
    out.is_mutable = global->is_mutable;
    return out;
}

// Only forms that denote storage are accepted. The depth serves the facts asked about e itself;
// nested targets are lowered with the default depth.
BuildResult<HirPlace> ExecutableBuilder::place(const quarn_ast::Expr& e, std::uint32_t depth) {
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&e.node)) return named_place(ident->name, ident->span);

    if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&e.node);
        unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
        // The pointer is lowered as a value, so the steps that led to it stay inside that
        // expression and the new place starts with none.
        auto pointer = expr(*unary->expr);
        if (!pointer) return std::unexpected(std::move(pointer.error()));
        auto self = fact(e, depth);
        if (!self) return std::unexpected(std::move(self.error()));
        HirPlace out;
        // Must be read before the next line moves the pointer expression into the base.
        out.is_mutable = writable_through(type(pointer->ty));
        out.base = HirPlaceBase::Expr{std::move(*pointer)};
        out.span = unary->span;
        // Where the checker recorded a conversion of the dereferenced value, the place takes the
        // type from before it.
        out.ty = self->converted_from.value_or(self->ty);
        return out;
    }

    if (const auto* index = std::get_if<quarn_ast::IndexExpr>(&e.node)) {
        auto target_fact = fact(*index->target);
        if (!target_fact) return std::unexpected(std::move(target_fact.error()));
        const CanonicalType& target_type = type(target_fact->ty);
        HirPlace out;
        // A text or pointer is evaluated first and its value becomes the base, so indexing a
        // pointer field gives an Expr base with one Index step. Other targets stay places:
        // indexing an array field gives a Field step followed by an Index step.
        if (target_type.is<CanonicalType::LegacyStr>() || target_type.is<CanonicalType::Pointer>()) {
            auto value = expr(*index->target);
            if (!value) return std::unexpected(std::move(value.error()));
            out.base = HirPlaceBase::Expr{std::move(*value)};
            out.ty = target_fact->ty;
            out.is_mutable = writable_through(target_type);
        } else {
            auto base = place(*index->target);
            if (!base) return std::unexpected(std::move(base.error()));
            out = std::move(*base);
        }
        // The index is evaluated after the base: what it makes early would run before a base
        // that does something (reads a value another operand could change, checks an index).
        const bool outer_hoisting = hoisting;
        // The flag can only be turned off here, never on. In a[i][j] with an array a, the base of
        // j already has the step for i, so nothing in j is made early.
        hoisting = hoisting && place_base_is_pure(out);
        auto position = expr(*index->index);
        // Restored before the error check, so that a failed index also leaves the flag as it was.
        hoisting = outer_hoisting;
        if (!position) return std::unexpected(std::move(position.error()));

        const CanonicalType& base_type = type(out.ty);
        const auto interned_integer = [&](IntegerType kind, std::string_view missing) -> BuildResult<TypeId> {
            if (const auto id = find_type(integer_type(kind))) return *id;
            return std::unexpected(builder_error(missing, "E_HIR_UNRESOLVED_TYPE", index->span));
        };
        // Starts as the error, so a base kind without a case below, a struct for instance, falls
        // through the switch and is reported after it.
        BuildResult<TypeId> element = std::unexpected(
            builder_error("index base has no canonical element type", "E_HIR_INDEX_BASE", index->span));
        std::optional<std::uint32_t> fixed_stride;
        switch (base_type.kind()) {
            case CanonicalType::Kind::LegacyStr:
                // A byte of a text. Native code loads it by its own type, u8; the engines hold it
                // as an integer whatever the type, so where the table has no u8 a hosted run gives
                // the place the type the checker gave the expression.
                fixed_stride = 1;
                if (find_type(integer_type(IntegerType::U8)) || !is_hosted(program->profile)) {
                    element = interned_integer(IntegerType::U8, "legacy string byte type is missing");
                } else if (auto checked = fact(e, depth)) {
                    element = checked->converted_from.value_or(checked->ty);
                } else {
                    return std::unexpected(std::move(checked.error()));
                }
                break;
            case CanonicalType::Kind::LegacyBytes:
            case CanonicalType::Kind::LegacyBuffer:
                element = interned_integer(IntegerType::LegacyInt, "legacy byte index type is missing");
                // The element is typed LegacyInt but the elements lie one byte apart, so the
                // stride is fixed instead of being taken from that type's layout.
                fixed_stride = 1;
                break;
            case CanonicalType::Kind::StringView:
                element = interned_integer(IntegerType::U8, "StringView byte type is missing");
                out.is_mutable = false;  // a view's bytes are never written
                break;
            case CanonicalType::Kind::LegacyList: element = base_type.get_if<CanonicalType::LegacyList>()->element; break;
            case CanonicalType::Kind::Pointer: element = base_type.get_if<CanonicalType::Pointer>()->pointee; break;
            case CanonicalType::Kind::Slice: {
                const auto* slice = base_type.get_if<CanonicalType::Slice>();
                element = slice->element;
                // Only clears the flag: a mutable slice held in a place that may not be written
                // stays unwritable.
                if (!slice->is_mutable) out.is_mutable = false;
                break;
            }
            // Array elements lie inside the place itself, so they keep its writability unchanged.
            case CanonicalType::Kind::Array: element = base_type.get_if<CanonicalType::Array>()->element; break;
            default: break;
        }
        if (!element) return std::unexpected(std::move(element.error()));
        // The distance in bytes between neighbouring elements: with a stride of 8, index 3 lies 24
        // bytes from the start. It stays 0 when the element's layout is unavailable, and the place
        // is still built.
        std::uint32_t stride = 0;
        if (fixed_stride) {
            stride = *fixed_stride;
        } else if (auto size = layout_of(*program, *element)) {
            stride = size->size;
        } else if (!layout_unavailable(size.error())) {
            return std::unexpected(std::move(size.error()));
        }
        out.projections.push_back(HirProjection::Index{std::move(*position), *element, stride});
        out.ty = *element;
        out.span = index->span;
        return out;
    }

    if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&e.node)) {
        auto object = place(*member->object);
        if (!object) return std::unexpected(std::move(object.error()));
        HirPlace out = std::move(*object);
        const CanonicalType& owner_type = type(out.ty);
        const CanonicalType* struct_type = &owner_type;
        bool through_pointer = false;
        // One level of pointer or borrow is looked through. A pointer to a pointer to a struct
        // fails the struct check below.
        if (const auto* pointer = owner_type.get_if<CanonicalType::Pointer>()) {
            struct_type = &type(pointer->pointee);
            through_pointer = true;
        } else if (const auto* borrow = owner_type.get_if<CanonicalType::Borrow>()) {
            struct_type = &type(borrow->pointee);
            through_pointer = true;
        }
        const auto* structure = struct_type->get_if<CanonicalType::Struct>();
        if (structure == nullptr) {
            return std::unexpected(builder_error("field base is not a struct", "E_HIR_FIELD_BASE", member->span));
        }
        const TypeDef* def = program->find_type_def(structure->symbol);
        if (def == nullptr) {
            return std::unexpected(builder_error("struct definition is missing", "E_HIR_FIELD_BASE", member->span));
        }
        const StructDefKind* fields = def->kind.as_struct();
        // A struct type whose definition is an enum means the type table contradicts itself, so
        // this throws instead of returning a builder error.
        if (fields == nullptr) throw std::logic_error("a struct type names an enum definition");
        const FieldDef* field = nullptr;
        std::size_t position = 0;
        for (std::size_t i = 0; i < fields->fields.size(); ++i) {
            if (fields->fields[i].name == member->property) {
                field = &fields->fields[i];
                position = i;
                break;
            }
        }
        if (field == nullptr) {
            return std::unexpected(builder_error("field definition is missing", "E_HIR_UNKNOWN_FIELD", member->span));
        }
        std::uint32_t offset = 0;
        // The layout is asked for with this instance's type arguments, and its offsets are matched
        // to the fields by their position in the definition.
        if (auto layout = layout_struct(*program, structure->symbol, structure->args)) {
            if (position >= layout->field_offsets.size()) {
                return std::unexpected(builder_error("field layout is missing", "E_HIR_UNKNOWN_FIELD", member->span));
            }
            offset = layout->field_offsets[position];
        } else if (!layout_unavailable(layout.error())) {
            return std::unexpected(std::move(layout.error()));
        }
        // Parameters pair with arguments by position: for parameters K and V with arguments int
        // and bool, a field annotated V gets bool.
        GenericBindings bindings;
        for (std::size_t i = 0; i < def->generic_params.size() && i < structure->args.size(); ++i) {
            bindings[def->generic_params[i]] = structure->args[i];
        }
        const std::optional<TypeId> field_type = first_matching(field->annotation, bindings);
        if (!field_type) {
            return std::unexpected(builder_error("field type is missing", "E_HIR_UNRESOLVED_TYPE", member->span));
        }
        // A field reached through a pointer or borrow is written through it.
        if (through_pointer && !writable_through(owner_type)) out.is_mutable = false;
        // The owner recorded is out.ty before it is replaced, so for a field behind a pointer it
        // is the pointer type and not the struct. through_raw_pointer relies on that to recognise
        // raw memory, so this push must stay ahead of the assignment below.
        out.projections.push_back(HirProjection::Field{field->id, out.ty, *field_type, offset});
        out.ty = *field_type;
        out.span = member->span;
        return out;
    }

    // Other expressions end here, also as the object of a member: taking a field directly from a
    // call's result fails while its object is lowered.
    return std::unexpected(builder_error("validated lvalue cannot be represented as a HIR place", "E_HIR_NOT_PLACE",
                                         e.span()));
}

}  // namespace quarn_hir::executable
