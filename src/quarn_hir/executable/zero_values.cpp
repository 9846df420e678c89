/*
 * Builds a type's zero value by recursion over the type table. The entry function checks the type
 * number and starts a fresh builder, which picks an expression for the type's kind and calls
 * itself for array elements, struct fields and enum payloads. One running count of expressions
 * limits the whole tree, and a part without a zero value makes the whole result empty, so no
 * partly built value is returned.
 */
#include "quarn_hir/executable/zero_values.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quarn_hir/analysis/layout.hpp"

namespace quarn_hir::executable {

namespace {

using CT = CanonicalType;

// Serves one zero value: the count is never reset, so a second value built with the same object
// would start with less room.
class ZeroBuilder {
public:
    ZeroBuilder(const HirProgram& program, quarn_ast::Span span) : program_(program), span_(span) {}

    // Charges one part for the node itself before looking at its type; nested values are charged
    // by their own calls.
    std::optional<HirExpr> build(TypeId type) {
        if (!take(1)) return std::nullopt;
        const CanonicalType& shape = program_.types.at(type.value);
        switch (shape.kind()) {
            case CT::Kind::Unit: return make(HirExprKind::Unit{}, type);
            case CT::Kind::Integer: return make(HirExprKind::Int{0}, type);
            case CT::Kind::Bool: return make(HirExprKind::Bool{false}, type);
            case CT::Kind::Float: return make(HirExprKind::Float{0.0}, type);
            case CT::Kind::F32:
            case CT::Kind::F64: return float_zero(type);
            case CT::Kind::Pointer: return make(HirExprKind::Null{}, type);
            case CT::Kind::LegacyStr: return make(HirExprKind::String{}, type);
            case CT::Kind::LegacyBytes: return make(HirExprKind::Bytes{}, type);
            case CT::Kind::LegacyList: return make(HirExprKind::List{}, type);
            case CT::Kind::Array: return array_zero(*shape.get_if<CT::Array>(), type);
            case CT::Kind::Struct: return struct_zero(*shape.get_if<CT::Struct>(), type);
            case CT::Kind::Enum: return enum_zero(*shape.get_if<CT::Enum>(), type);
            case CT::Kind::LegacyBuffer:
            case CT::Kind::Borrow:
            case CT::Kind::Slice:
            case CT::Kind::StringView:
            case CT::Kind::Function:
            case CT::Kind::ClosureShape:
            case CT::Kind::GenericParam: return std::nullopt;
        }
        // The switch has no default, so a kind not listed there ends here without a zero value.
        return std::nullopt;
    }

private:
    // Comparing with the room left, rather than adding first, keeps the sum from wrapping; the
    // subtraction cannot wrap because used_ never passes kMaxZeroParts.
    bool take(std::uint64_t parts) {
        if (parts > kMaxZeroParts - used_) return false;
        used_ += static_cast<std::uint32_t>(parts);
        return true;
    }

    HirExpr make(HirExprKind kind, TypeId type) const {
        HirExpr expr;
        expr.kind = std::move(kind);
        expr.ty = type;
        expr.category = ValueCategory::RValue;
        expr.ownership = OwnershipAction::Copy;
        expr.span = span_;
        return expr;
    }

    // All bits clear, read as the float type: the engines take the bits of any integer 0 alike.
    std::optional<HirExpr> float_zero(TypeId type) {
        // Pays for the integer operand, as build has paid only for the bitcast; an f32 or f64 zero
        // thus counts as two parts.
        if (!take(1)) return std::nullopt;
        const auto integer = std::ranges::find_if(
            program_.types, [](const CanonicalType& entry) { return entry.is<CT::Integer>(); });
        if (integer == program_.types.end()) return std::nullopt;
        // The position in the table is the type number, so the first integer type found serves as
        // the source.
        const TypeId source{static_cast<std::uint32_t>(integer - program_.types.begin())};
        return make(HirExprKind::Bitcast{make(HirExprKind::Int{0}, source), type}, type);
    }

    // Builds one element and copies it, charging for the copies before making them. For three f64
    // elements, the array takes 1, the first element 2 and the others 2 * 2, 7 in all. Length 0
    // skips the element, so even an element type without a zero value gives an empty list.
    std::optional<HirExpr> array_zero(const CT::Array& array, TypeId type) {
        HirExprKind::List list;
        if (array.length != 0) {
            const std::uint32_t before = used_;
            auto element = build(array.element);
            if (!element) return std::nullopt;
            const std::uint64_t each = used_ - before;
            if (!take(each * (array.length - 1))) return std::nullopt;
            list.elements.assign(array.length, *element);
        }
        return make(std::move(list), type);
    }

    const TypeDef* definition(SymbolId symbol) const { return program_.find_type_def(symbol); }

    // The concrete type of a written field or payload in an instance with these arguments.
    std::optional<TypeId> resolved(const TypeDef& def, const std::vector<TypeId>& args,
                                   const quarn_ast::TypeAnnotation& annotation) const {
        // Parameters are bound to arguments by position; when the counts differ, the extra ones
        // are left out.
        GenericEnv bindings;
        const std::size_t count = std::min(def.generic_params.size(), args.size());
        for (std::size_t i = 0; i < count; ++i) bindings.insert_or_assign(def.generic_params[i], args[i]);
        auto ty = resolved_annotation(program_, annotation, bindings);
        if (!ty) return std::nullopt;
        return *ty;
    }

    // Gives nothing when the symbol has no definition or its definition is not a struct.
    std::optional<HirExpr> struct_zero(const CT::Struct& shape, TypeId type) {
        const TypeDef* def = definition(shape.symbol);
        const StructDefKind* kind = def == nullptr ? nullptr : def->kind.as_struct();
        if (kind == nullptr) return std::nullopt;
        HirExprKind::StructInit init;
        init.symbol = shape.symbol;
        for (const FieldDef& field : kind->fields) {
            const auto field_type = resolved(*def, shape.args, field.annotation);
            if (!field_type) return std::nullopt;
            auto value = build(*field_type);
            if (!value) return std::nullopt;
            init.fields.emplace_back(field.id, std::move(*value));
        }
        return make(std::move(init), type);
    }

    std::optional<HirExpr> enum_zero(const CT::Enum& shape, TypeId type) {
        const TypeDef* def = definition(shape.symbol);
        const EnumDefKind* kind = def == nullptr ? nullptr : def->kind.as_enum();
        if (kind == nullptr) return std::nullopt;
        // The variant is found by its discriminant, not its position; an enum without a
        // discriminant 0 has no zero value.
        const auto first = std::ranges::find(kind->variants, 0u, &VariantDef::discriminant);
        if (first == kind->variants.end()) return std::nullopt;
        HirExprKind::Variant variant;
        variant.enum_symbol = shape.symbol;
        variant.variant = first->id;
        variant.discriminant = first->discriminant;
        for (const quarn_ast::TypeAnnotation& payload : first->payload) {
            const auto payload_type = resolved(*def, shape.args, payload);
            if (!payload_type) return std::nullopt;
            auto value = build(*payload_type);
            if (!value) return std::nullopt;
            variant.payloads.push_back(std::move(*value));
        }
        return make(std::move(variant), type);
    }

    const HirProgram& program_;
    quarn_ast::Span span_;
    // Parts charged so far, shared by all nested builds.
    std::uint32_t used_ = 0;
};

}  // namespace

std::optional<HirExpr> zero_value(const HirProgram& program, TypeId type, quarn_ast::Span span) {
    // Guards the outermost type number, which build passes straight to at().
    if (type.value >= program.types.size()) return std::nullopt;
    return ZeroBuilder(program, span).build(type);
}

}  // namespace quarn_hir::executable
