// The helpers every lowering file shares: layout queries through one guard per program, machine
// types, aggregate layouts, signedness, operator mapping, closure environments, and the
// serialisation of global initialisers.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "quarn_hir/modules/locations.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::IntegerType;

namespace {

// Sizes and offsets are added up in 64 bits and held against this limit before they are narrowed,
// so a sum that outgrows 32 bits is refused instead of wrapping.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clearing the lowest set bit leaves nothing when only one was set: 8 & 7 is 0, while 12 & 11 is
// 8. Zero would pass that test too, so it is ruled out first.
bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// `value` rounded up to `align` (a power of two), or nothing past 32 bits.
std::optional<std::uint32_t> align_up(std::uint64_t value, std::uint32_t align) {
    // A zero alignment would make the next line divide by zero, so it gives the same empty result
    // as an overflow.
    if (align == 0) return std::nullopt;
    // The division drops the remainder: 13 at alignment 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
    // The callers keep `value` within 32 bits, so the 64-bit sum cannot wrap.
    const std::uint64_t rounded = (value + align - 1) / align * align;
    if (rounded > kU32Max) return std::nullopt;
    return static_cast<std::uint32_t>(rounded);
}

NativeMirError unknown_type(TypeId type) {
    return NativeMirError::make("type TypeId(" + std::to_string(type.value) + ") is outside the program's type table",
                                "E_NATIVE_MIR_TYPE");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

NativeMirError unsupported(quarn_ast::Span span, std::string_view what) {
    // `what` ends this sentence in the message, so callers pass a noun phrase without a full stop.
    std::string message = "native MIR does not yet represent ";
    message += what;
    return with_position(NativeMirError::make(std::move(message), "E_NATIVE_MIR_UNSUPPORTED"), span);
}

// Keeps the message and code of the layout diagnostic but attaches no source position. A caller
// that knows the span has to add it, as lower_global does.
NativeMirError layout_error(const quarn_hir::Diagnostic& diagnostic) {
    return NativeMirError::make(diagnostic.message, diagnostic.code);
}

// ---------------------------------------------------------------------------------------------
// Layout queries

ProgramLayouts::ProgramLayouts(const quarn_hir::HirProgram& checked)
    : program(&checked), view(quarn_hir::layout_view(checked)) {}

// The pointer goes straight into the program's type table, so it holds only while that table is
// neither resized nor destroyed. Null means the id is out of range; the layout queries below turn
// that into an error before they ask for a layout.
const CanonicalType* ProgramLayouts::type(TypeId id) const {
    if (id.value >= program->types.size()) return nullptr;
    return &program->types[id.value];
}

Lowered<quarn_hir::TypeLayout> ProgramLayouts::layout_of(TypeId type) {
    // The parameter hides the member function of the same name, hence `this->`.
    if (this->type(type) == nullptr) return std::unexpected(unknown_type(type));
    auto layout = quarn_hir::layout_of_inner(view, type, visited);
    if (!layout) {
        // A failed walk may leave its path behind; the next query starts clean.
        visited.types.clear();
        visited.depth = 0;
        return std::unexpected(layout_error(layout.error()));
    }
    return *layout;
}

Lowered<quarn_hir::FieldLayout> ProgramLayouts::struct_field_layout(TypeId struct_type, quarn_hir::FieldId field) {
    if (type(struct_type) == nullptr) return std::unexpected(unknown_type(struct_type));
    const auto key = std::pair(struct_type, field);
    // Only successful answers are kept, keyed by struct and field together. A query that failed is
    // worked out again the next time and reports its error again.
    if (const auto known = fields.find(key); known != fields.end()) return known->second;
    auto layout = quarn_hir::struct_field_layout(view, struct_type, field);
    if (!layout) return std::unexpected(layout_error(layout.error()));
    fields.emplace(key, *layout);
    return *layout;
}

Lowered<quarn_hir::VariantLayout> ProgramLayouts::enum_variant_layout(TypeId enum_type, quarn_hir::VariantId variant) {
    if (type(enum_type) == nullptr) return std::unexpected(unknown_type(enum_type));
    const auto key = std::pair(enum_type, variant);
    if (const auto known = variants.find(key); known != variants.end()) return known->second;
    auto layout = quarn_hir::enum_variant_layout(view, enum_type, variant);
    if (!layout) return std::unexpected(layout_error(layout.error()));
    // The map takes its copy before the result is moved out below. With the two steps swapped, the
    // cache could keep a variant whose field list had already been moved away.
    variants.emplace(key, *layout);
    return std::move(*layout);
}

// ---------------------------------------------------------------------------------------------
// Types

Lowered<MachineType> machine_type(const std::vector<CanonicalType>& types, TypeId type, quarn_ast::Span span) {
    // Success means the type fits one machine value; an error covers both an unknown id and a type
    // that needs memory. aggregate_layout relies on this split, so giving a further kind a machine
    // type here also stops it from being treated as an aggregate there.
    if (type.value >= types.size()) return std::unexpected(unknown_type(type));
    using Kind = CanonicalType::Kind;
    const CanonicalType& canonical = types[type.value];
    switch (canonical.kind()) {
        case Kind::Unit: return MachineType::I8;
        case Kind::Integer:
            // Signedness is dropped here, as I8 and U8 share one machine type; code that needs it
            // asks is_signed about the original type. This switch has no default, so a kind it
            // does not name leaves through the break after it and ends in the error at the bottom.
            switch (canonical.get_if<CanonicalType::Integer>()->kind) {
                case IntegerType::I8:
                case IntegerType::U8: return MachineType::I8;
                case IntegerType::I16:
                case IntegerType::U16: return MachineType::I16;
                case IntegerType::I32:
                case IntegerType::U32:
                case IntegerType::LegacyInt: return MachineType::I32;
                case IntegerType::I64:
                case IntegerType::U64: return MachineType::I64;
                // The width follows the target's pointer, so no fixed integer type is chosen.
                case IntegerType::Usize: return MachineType::Pointer;
            }
            break;
        case Kind::F32: return MachineType::F32;
        case Kind::F64: return MachineType::F64;
        case Kind::Bool: return MachineType::Bool;
        case Kind::LegacyStr:
        case Kind::Pointer:
        case Kind::Borrow:
        case Kind::Function: return MachineType::Pointer;
        default: break;
    }
    return std::unexpected(unsupported(span, "aggregate or hosted-only machine type"));
}

Lowered<std::optional<NativeAggregateLayout>> aggregate_layout(ProgramLayouts& layouts, TypeId type,
                                                               quarn_ast::Span span) {
    // Three outcomes are possible: an empty optional for a type with a machine type, a filled one
    // for an aggregate, and an error. The condition tests only whether machine_type succeeded; its
    // error is dropped, and an unknown id is reported again by layout_of.
    if (machine_type(layouts.types(), type, span)) return std::optional<NativeAggregateLayout>{};
    auto layout = layouts.layout_of(type);
    if (!layout) return std::unexpected(std::move(layout.error()));
    if (layout->size == 0 || !is_power_of_two(layout->align)) {
        return std::unexpected(unsupported(span, "zero-sized or malformed aggregate layout"));
    }
    return NativeAggregateLayout{layout->size, layout->align};
}

// The result is a bool inside an expected, so testing the result itself only tells whether the
// query worked. The answer has to be read from its value.
Lowered<bool> is_zero_sized(ProgramLayouts& layouts, TypeId type) {
    auto layout = layouts.layout_of(type);
    if (!layout) return std::unexpected(std::move(layout.error()));
    return layout->size == 0;
}

bool is_signed(const std::vector<CanonicalType>& types, TypeId type) {
    // Unknown ids and types that are not integers count as unsigned, so a false result does not
    // prove that the type is an unsigned integer.
    if (type.value >= types.size()) return false;
    const auto* integer = types[type.value].get_if<CanonicalType::Integer>();
    if (integer == nullptr) return false;
    switch (integer->kind) {
        case IntegerType::I8:
        case IntegerType::I16:
        case IntegerType::I32:
        case IntegerType::I64:
        case IntegerType::LegacyInt: return true;
        default: return false;
    }
}

Lowered<NativeBinaryOp> binary_operation(quarn_ast::BinOp op, bool is_signed) {
    using quarn_ast::BinOp;
    // Only division, remainder and right shift depend on signedness; for the others two's
    // complement gives the same bits either way. Shifting the byte 0xF0 right by 4 gives 0xFF when
    // signed and 0x0F when unsigned.
    switch (op) {
        case BinOp::Add: return NativeBinaryOp::Add;
        case BinOp::Sub: return NativeBinaryOp::Sub;
        case BinOp::Mul: return NativeBinaryOp::Mul;
        case BinOp::Div: return is_signed ? NativeBinaryOp::SignedDiv : NativeBinaryOp::UnsignedDiv;
        case BinOp::Rem: return is_signed ? NativeBinaryOp::SignedRem : NativeBinaryOp::UnsignedRem;
        case BinOp::BitAnd: return NativeBinaryOp::BitAnd;
        case BinOp::BitOr: return NativeBinaryOp::BitOr;
        case BinOp::BitXor: return NativeBinaryOp::BitXor;
        case BinOp::Shl: return NativeBinaryOp::ShiftLeft;
        case BinOp::Shr: return is_signed ? NativeBinaryOp::SignedShiftRight : NativeBinaryOp::UnsignedShiftRight;
        default: break;
    }
    return std::unexpected(NativeMirError::make("comparison reached binary lowering", "E_NATIVE_MIR_BINARY"));
}

Lowered<EnvironmentLayout> closure_environment_layout(ProgramLayouts& layouts, const std::vector<HirCapture>& captures,
                                                      quarn_ast::Span span, bool release_word) {
    std::uint64_t offset = 0;
    std::uint32_t alignment = 1;
    // The release word takes the first pointer-sized slot, so captures start after it. Without
    // captures no word is reserved, and the environment comes out with size 0 and alignment 1.
    if (release_word && !captures.empty()) {
        offset = layouts.data_layout().pointer_size;
        alignment = layouts.data_layout().pointer_align;
    }
    EnvironmentLayout environment;
    for (const HirCapture& capture : captures) {
        // A capture that is not a Move takes a pointer-sized slot whatever its type; a Move takes
        // the full size and alignment of the captured type.
        std::uint32_t size = layouts.data_layout().pointer_size;
        std::uint32_t align = layouts.data_layout().pointer_align;
        if (capture.mode == quarn_ast::CaptureMode::Move) {
            auto layout = layouts.layout_of(capture.ty);
            if (!layout) return std::unexpected(std::move(layout.error()));
            size = layout->size;
            align = layout->align;
        }
        // Captures are placed in list order with padding as needed. With 8-byte pointers, a
        // release word, a moved one-byte value and then a borrow, the offsets are 8 and 16: the
        // byte ends at 9, which rounds up to 16, and the borrow ends at 24.
        const auto placed = align_up(offset, align);
        if (!placed) return std::unexpected(unsupported(span, "closure environment layout overflow"));
        // The type recorded is that of the captured local, even when the slot holds a pointer.
        // Readers need the mode to tell which of the two lies at the offset.
        environment.captures[capture.local] = CaptureAccess{*placed, capture.ty, capture.mode};
        offset = std::uint64_t{*placed} + size;
        // Keeps the running offset within 32 bits, which the next align_up call counts on.
        if (offset > kU32Max) return std::unexpected(unsupported(span, "closure environment size overflow"));
        alignment = std::max(alignment, align);
    }
    // The total is padded to the strictest alignment met. A pointer followed by one moved byte
    // ends at 9 and takes 16 bytes with 8-byte pointers.
    const auto size = align_up(offset, alignment);
    if (!size) return std::unexpected(unsupported(span, "closure environment layout overflow"));
    environment.size = *size;
    environment.alignment = alignment;
    return environment;
}

std::vector<LocalId> captured_closures(const std::vector<CanonicalType>& types, const std::vector<HirCapture>& captures) {
    std::vector<LocalId> locals;
    for (const HirCapture& capture : captures) {
        // The range test has to come before the lookup below. Captures that are not moved, and
        // those of unknown type, are passed over without an error.
        if (capture.mode != quarn_ast::CaptureMode::Move || capture.ty.value >= types.size()) continue;
        // Only a capture whose own type is a closure counts; an aggregate with a closure inside it
        // is not listed.
        if (types[capture.ty.value].is<CanonicalType::ClosureShape>()) locals.push_back(capture.local);
    }
    // Sorting by local id makes the result independent of the order in which the captures are
    // listed.
    std::ranges::sort(locals, {}, &LocalId::value);
    return locals;
}

// ---------------------------------------------------------------------------------------------
// Globals

namespace {

// The innermost value of a scalar initialiser with the integer conversions met on the way,
// applied from the inside out: each cast or bitcast to an integer type cuts the value to its
// type's size and extends it back by the type's signedness (a bitcast keeps the bits, so between
// integers of one size it is that cut and extension too); conversions to other types are looked
// through.
Lowered<std::uint64_t> static_scalar_value(ProgramLayouts& layouts, const HirExpr& value) {
    const HirExpr* current = &value;
    std::vector<const HirExpr*> casts;  // outermost first
    // Peels wrappers until something else turns up. A Constant changes no bits, so it is stepped
    // through without being recorded, while both kinds of cast are kept for the second pass.
    for (;;) {
        if (const auto* constant = current->kind.get_if<HirExprKind::Constant>()) {
            current = &*constant->value;
        } else if (const auto* cast = current->kind.get_if<HirExprKind::Cast>()) {
            casts.push_back(current);
            current = &*cast->operand;
        } else if (const auto* bitcast = current->kind.get_if<HirExprKind::Bitcast>()) {
            casts.push_back(current);
            current = &*bitcast->operand;
        } else {
            break;
        }
    }
    std::uint64_t bits = 0;
    switch (current->tag()) {
        case HirExprKind::Tag::Unit:
        case HirExprKind::Tag::Null: bits = 0; break;
        case HirExprKind::Tag::Int: bits = static_cast<std::uint64_t>(current->kind.get_if<HirExprKind::Int>()->value); break;
        case HirExprKind::Tag::Bool: bits = current->kind.get_if<HirExprKind::Bool>()->value ? 1 : 0; break;
        default: return std::unexpected(unsupported(current->span, "non-scalar static initializer"));
    }
    // With one cast or none the value is only cut to the global's size by the caller.
    if (casts.size() < 2) return bits;
    // The list is outermost first, so it is walked backwards. For 200 cast to I8, then U16, then
    // I64, the steps give -56, then 0xFFC8, and 65480 at the end. Taking U16 before I8 would give
    // -56 instead.
    for (auto it = casts.rbegin(); it != casts.rend(); ++it) {
        const CanonicalType* type = layouts.type((*it)->ty);
        if (type == nullptr || type->get_if<CanonicalType::Integer>() == nullptr) continue;
        auto layout = layouts.layout_of((*it)->ty);
        if (!layout) return std::unexpected(std::move(layout.error()));
        const std::uint32_t size = layout->size;
        // Eight bytes already fill `bits`, and the mask below would then need a shift by 64, which
        // is undefined in C++. Size 0 would make the sign test shift by a wrapped count.
        if (size == 0 || size >= 8) continue;
        const unsigned bits_kept = size * 8;
        const std::uint64_t mask = (std::uint64_t{1} << bits_kept) - 1;
        bits &= mask;
        // Copies the sign bit into all higher bits: 0xC8 as I8 has bit 7 set and becomes
        // 0xFFFFFFFFFFFFFFC8, which is -56. As U8 it stays 200.
        if (is_signed(layouts.types(), (*it)->ty) && (bits >> (bits_kept - 1)) != 0) bits |= ~mask;
    }
    return bits;
}

}  // namespace

Lowered<std::vector<std::uint8_t>> static_value_bytes(ProgramLayouts& layouts, const HirExpr& value, TypeId type) {
    auto layout = layouts.layout_of(type);
    if (!layout) return std::unexpected(std::move(layout.error()));
    // Each successful path returns exactly this many bytes, and the recursive callers use the
    // length of a part for their range checks. Buffers start zeroed, so padding and fields without
    // a value come out as zero.
    const std::uint32_t size = layout->size;
    const CanonicalType* canonical = layouts.type(type);

    // Arrays from list literals.
    if (const auto* list = value.kind.get_if<HirExprKind::List>();
        list != nullptr && canonical != nullptr && canonical->get_if<CanonicalType::Array>() != nullptr) {
        const auto& array = *canonical->get_if<CanonicalType::Array>();
        // The literal must have exactly the array's length; a shorter one is refused and not
        // filled up with zeros.
        if (list->elements.size() != array.length) {
            return std::unexpected(unsupported(value.span, "malformed static array initializer"));
        }
        auto element = layouts.layout_of(array.element);
        if (!element) return std::unexpected(std::move(element.error()));
        // With alignment 0 this sum may wrap, which does no harm because the next test refuses
        // that alignment before anything divides by it.
        const std::uint64_t widened = std::uint64_t{element->size} + element->align - 1;
        if (element->align == 0 || widened > kU32Max) {
            return std::unexpected(unsupported(value.span, "static array stride overflow"));
        }
        // The distance between elements is the size rounded up to the alignment: size 5 at
        // alignment 4 gives 8 / 4 * 4 = 8, so element 2 starts at byte 16.
        const std::uint64_t stride = widened / element->align * element->align;
        std::vector<std::uint8_t> bytes(size, 0);
        for (std::size_t i = 0; i < list->elements.size(); ++i) {
            auto part = static_value_bytes(layouts, list->elements[i], array.element);
            if (!part) return std::unexpected(std::move(part.error()));
            const std::uint64_t offset = stride * i;
            if (offset > kU32Max) return std::unexpected(unsupported(value.span, "static array offset overflow"));
            const std::uint64_t end = offset + part->size();
            if (end > kU32Max) return std::unexpected(unsupported(value.span, "static array range overflow"));
            // The copy below does no checking of its own, so this test keeps it inside the buffer.
            if (end > size) return std::unexpected(unsupported(value.span, "static array initializer exceeds layout"));
            std::copy(part->begin(), part->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        return bytes;
    }
    if (const auto* constant = value.kind.get_if<HirExprKind::Constant>()) {
        // Unwrapped with the same target type, so a constant around a list, struct or variant
        // reaches the matching branch above or below.
        return static_value_bytes(layouts, *constant->value, type);
    }
    if (const auto* init = value.kind.get_if<HirExprKind::StructInit>()) {
        std::vector<std::uint8_t> bytes(size, 0);
        for (const auto& [field, field_value] : init->fields) {
            auto placed = layouts.struct_field_layout(type, field);
            if (!placed) return std::unexpected(std::move(placed.error()));
            // The field's type from the layout decides how many bytes its value takes, not the
            // type of the initialiser expression.
            auto part = static_value_bytes(layouts, field_value, placed->ty);
            if (!part) return std::unexpected(std::move(part.error()));
            if (std::uint64_t{placed->offset} + part->size() > size) {
                return std::unexpected(unsupported(field_value.span, "static struct initializer exceeds layout"));
            }
            std::copy(part->begin(), part->end(), bytes.begin() + placed->offset);
        }
        return bytes;
    }
    if (const auto* variant = value.kind.get_if<HirExprKind::Variant>()) {
        // The tag loop below writes four bytes unconditionally, so a smaller buffer has to be
        // refused first.
        if (size < 4) return std::unexpected(unsupported(value.span, "static enum layout is smaller than tag"));
        std::vector<std::uint8_t> bytes(size, 0);
        // The tag is the low 32 bits of the discriminant, lowest byte first: 258 is written as 2,
        // 1, 0, 0.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(variant->discriminant >> (8 * i));
        auto placed = layouts.enum_variant_layout(type, variant->variant);
        if (!placed) return std::unexpected(std::move(placed.error()));
        // Payloads and layout fields are paired by position below, so unequal counts would index
        // past the end of the field list.
        if (placed->fields.size() != variant->payloads.size()) {
            return std::unexpected(unsupported(value.span, "static enum payload arity"));
        }
        for (std::size_t i = 0; i < variant->payloads.size(); ++i) {
            const auto& field = placed->fields[i];
            auto part = static_value_bytes(layouts, variant->payloads[i], field.ty);
            if (!part) return std::unexpected(std::move(part.error()));
            if (std::uint64_t{field.offset} + part->size() > size) {
                return std::unexpected(unsupported(variant->payloads[i].span, "static enum initializer exceeds layout"));
            }
            // Field offsets count from the start of the whole enum value, not from the end of the
            // tag.
            std::copy(part->begin(), part->end(), bytes.begin() + field.offset);
        }
        return bytes;
    }
    // The value travels in one 64-bit word, and this limit also keeps the shifts in the loop below
    // at 56 or less.
    if (size > 8) return std::unexpected(unsupported(value.span, "aggregate static initializer"));
    auto bits = static_scalar_value(layouts, value);
    if (!bits) return std::unexpected(std::move(bits.error()));
    std::vector<std::uint8_t> bytes(size, 0);
    // Written lowest byte first, and bytes beyond `size` are dropped, which is the final cut to
    // the target type: 300 in a one-byte global becomes 44.
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(*bits >> (8 * i));
    return bytes;
}

Lowered<NativeMirGlobal> lower_global(ProgramLayouts& layouts, const HirGlobal& global) {
    auto layout = layouts.layout_of(global.ty);
    // Layout errors carry no position of their own, so the global's span is attached here.
    if (!layout) return std::unexpected(native_mir::at_source_position(std::move(layout.error()), global.span));
    if (layout->size == 0) return std::unexpected(unsupported(global.span, "zero-sized native global"));
    NativeMirGlobal lowered;
    lowered.name = global.name;
    // Without an initialiser `bytes` is left as the default constructor made it, while size and
    // alignment are still set. With one, its length equals `size`, since both come from the layout
    // of the global's type.
    if (global.initializer) {
        auto bytes = static_value_bytes(layouts, *global.initializer, global.ty);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        lowered.bytes = std::move(*bytes);
    }
    lowered.size = layout->size;
    lowered.align = layout->align;
    lowered.is_mutable = global.is_mutable;
    return lowered;
}

}  // namespace quarn_native::native_mir_lower
