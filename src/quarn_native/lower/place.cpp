// Places and addresses: the address of a local, a global, a link symbol, a field at a byte offset,
// an indexed element and a whole HIR place, and the reading and writing of locals.
//
// A local lives in one of three kinds of storage, looked up in this order: a closure's
// environment slot (a move capture holds the value, any other capture the local's address), a
// stack object, or a virtual register (an aggregate parameter's register holds its address).
// Loads and stores made here are never volatile.
#include <limits>
#include <string>
#include <utility>

#include "quarn_hir/modules/locations.hpp"
#include "quarn_native/lower/function_lowerer.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirPlaceBase;

namespace {

NativeMirError unknown_local(LocalId local) {
    return NativeMirError::make("resolved HIR references unknown local l" + std::to_string(local.value),
                                "E_NATIVE_MIR_LOCAL");
}

NativeMirError unknown_hir_local() { return NativeMirError::make("unknown HIR local", "E_NATIVE_MIR_LOCAL"); }

}  // namespace

Lowered<VirtualRegister> FunctionLowerer::offset_address(VirtualRegister base, std::uint32_t offset,
                                                         quarn_ast::Span span) {
    if (offset == 0) return base;
    if (offset > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(unsupported(span, "aggregate field offset outside i32"));
    }
    const VirtualRegister reg = new_register(MachineType::Pointer);
    emit(NativeMirInst::AddressOffset{reg, base, std::nullopt, 1, static_cast<std::int32_t>(offset)}, span);
    return reg;
}

VirtualRegister FunctionLowerer::stack_address(StackObjectId object, quarn_ast::Span span) {
    const VirtualRegister reg = new_register(MachineType::Pointer);
    emit(NativeMirInst::StackAddress{reg, object}, span);
    return reg;
}

VirtualRegister FunctionLowerer::symbol_address(const std::string& symbol, quarn_ast::Span span) {
    const VirtualRegister reg = new_register(MachineType::Pointer);
    emit(NativeMirInst::GlobalAddress{reg, symbol}, span);
    return reg;
}

Lowered<VirtualRegister> FunctionLowerer::global_address(SymbolId global, quarn_ast::Span span) {
    const auto name = names().globals.find(global);
    if (name == names().globals.end()) {
        return std::unexpected(NativeMirError::make("resolved HIR global has no link symbol", "E_NATIVE_MIR_GLOBAL"));
    }
    return symbol_address(name->second, span);
}

Lowered<VirtualRegister> FunctionLowerer::lower_local_address(LocalId local, quarn_ast::Span span) {
    if (const auto capture = captures.find(local); capture != captures.end()) {
        if (!closure_environment) {
            return std::unexpected(NativeMirError::make("captured local has no hidden environment parameter",
                                                        "E_NATIVE_MIR_CLOSURE"));
        }
        QUARN_LOWER_TRY(slot, offset_address(*closure_environment, capture->second.offset, span));
        if (capture->second.mode == quarn_ast::CaptureMode::Move) return slot;
        const VirtualRegister address = new_register(MachineType::Pointer);
        emit(NativeMirInst::Load{address, slot, MachineType::Pointer, false}, span);
        return address;
    }
    if (const auto object = local_stack_objects.find(local); object != local_stack_objects.end()) {
        return stack_address(object->second, span);
    }
    if (const auto reg = local_registers.find(local); reg != local_registers.end()) {
        const HirLocal* record = local_record(local);
        if (record == nullptr) return std::unexpected(unknown_hir_local());
        QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), record->ty, span));
        if (layout) return reg->second;
    }
    return std::unexpected(with_position(
        NativeMirError::make("resolved local l" + std::to_string(local.value) + " has no addressable storage",
                             "E_NATIVE_MIR_LOCAL_ADDRESS"),
        span));
}

Lowered<VirtualRegister> FunctionLowerer::value_at(VirtualRegister address, TypeId type, quarn_ast::Span span) {
    QUARN_LOWER_TRY(layout, layouts().layout_of(type));
    if (layout.size == 0) return unit_value(span);
    QUARN_LOWER_TRY(aggregate, aggregate_layout(layouts(), type, span));
    if (aggregate) return address;
    QUARN_LOWER_TRY(machine, machine_type(types(), type, span));
    const VirtualRegister reg = new_register(machine);
    emit(NativeMirInst::Load{reg, address, machine, false}, span);
    return reg;
}

Lowered<void> FunctionLowerer::write_value(VirtualRegister address, VirtualRegister value, TypeId type,
                                           quarn_ast::Span span) {
    QUARN_LOWER_TRY(layout, layouts().layout_of(type));
    if (layout.size == 0) return {};
    QUARN_LOWER_TRY(aggregate, aggregate_layout(layouts(), type, span));
    if (aggregate) {
        emit(NativeMirInst::AggregateCopy{address, value, aggregate->bytes, aggregate->alignment}, span);
        return {};
    }
    QUARN_LOWER_TRY(machine, machine_type(types(), type, span));
    emit(NativeMirInst::Store{address, value, machine, false}, span);
    return {};
}

Lowered<VirtualRegister> FunctionLowerer::lower_local_value(LocalId local, quarn_ast::Span span) {
    if (const auto capture = captures.find(local); capture != captures.end()) {
        QUARN_LOWER_TRY(address, lower_local_address(local, span));
        return value_at(address, capture->second.ty, span);
    }
    if (const auto object = local_stack_objects.find(local); object != local_stack_objects.end()) {
        const VirtualRegister address = stack_address(object->second, span);
        const HirLocal* record = local_record(local);
        if (record == nullptr) return std::unexpected(unknown_hir_local());
        return value_at(address, record->ty, span);
    }
    if (const auto reg = local_registers.find(local); reg != local_registers.end()) return reg->second;
    return std::unexpected(unknown_local(local));
}

Lowered<void> FunctionLowerer::assign_local(LocalId local, VirtualRegister value, quarn_ast::Span span) {
    if (const auto capture = captures.find(local); capture != captures.end()) {
        QUARN_LOWER_TRY(address, lower_local_address(local, span));
        return write_value(address, value, capture->second.ty, span);
    }
    if (const auto object = local_stack_objects.find(local); object != local_stack_objects.end()) {
        const VirtualRegister address = stack_address(object->second, span);
        const HirLocal* record = local_record(local);
        if (record == nullptr) return std::unexpected(unknown_hir_local());
        QUARN_LOWER_TRY(layout, layouts().layout_of(record->ty));
        if (layout.size == 0) return {};
        QUARN_LOWER_TRY(aggregate, aggregate_layout(layouts(), record->ty, span));
        if (aggregate) {
            emit(NativeMirInst::AggregateCopy{address, value, aggregate->bytes, aggregate->alignment}, span);
        } else {
            emit(NativeMirInst::Store{address, value, register_types[value.value], false}, span);
        }
        return {};
    }
    if (const auto reg = local_registers.find(local); reg != local_registers.end()) {
        if (reg->second == value) return {};
        // An aggregate parameter's register holds the address of the parameter's own copy (the
        // caller copies every by-value aggregate into its outgoing call area): a whole assignment
        // copies the bytes there, so the parameter never shares storage with the value assigned.
        if (const HirLocal* record = local_record(local)) {
            QUARN_LOWER_TRY(aggregate, aggregate_layout(layouts(), record->ty, span));
            if (aggregate) {
                emit(NativeMirInst::AggregateCopy{reg->second, value, aggregate->bytes, aggregate->alignment}, span);
                return {};
            }
        }
        emit(NativeMirInst::Copy{reg->second, value, register_types[reg->second.value]}, span);
        return {};
    }
    return std::unexpected(unknown_local(local));
}

Lowered<VirtualRegister> FunctionLowerer::lower_place_address(const HirPlace& place) {
    const quarn_ast::Span span = place.span;
    TypeId current_type;
    VirtualRegister address;
    if (const auto* local = place.base.get_if<HirPlaceBase::Local>()) {
        const HirLocal* record = local_record(local->local);
        if (record == nullptr) return std::unexpected(unknown_hir_local());
        current_type = record->ty;
        if (reaches_through_local_value(types(), place)) {
            // The first field lives where the held pointer points: the local's value is the base.
            QUARN_LOWER_TRY(pointer, lower_local_value(local->local, span));
            address = pointer;
            const CanonicalType* held = layouts().type(place.projections.front().get_if<HirProjection::Field>()->owner);
            if (const auto* borrow = held->get_if<CanonicalType::Borrow>()) {
                current_type = borrow->pointee;
            } else {
                current_type = held->get_if<CanonicalType::Pointer>()->pointee;
            }
        } else {
            QUARN_LOWER_TRY(base, lower_local_address(local->local, span));
            address = base;
        }
    } else if (const auto* global = place.base.get_if<HirPlaceBase::Global>()) {
        const auto record = context->globals.find(global->symbol);
        if (record == context->globals.end()) {
            return std::unexpected(NativeMirError::make("unknown HIR global", "E_NATIVE_MIR_GLOBAL"));
        }
        current_type = record->second->ty;
        QUARN_LOWER_TRY(base, global_address(global->symbol, span));
        address = base;
    } else {
        const HirExpr& pointer = *place.base.get_if<HirPlaceBase::Expr>()->expr;
        current_type = pointer.ty;
        const bool indexed_first =
            !place.projections.empty() && place.projections.front().get_if<HirProjection::Index>() != nullptr;
        if (const CanonicalType* type = layouts().type(pointer.ty)) {
            if (const auto* borrow = type->get_if<CanonicalType::Borrow>()) {
                current_type = borrow->pointee;
            } else if (const auto* raw = type->get_if<CanonicalType::Pointer>(); raw != nullptr && !indexed_first) {
                current_type = raw->pointee;
            }
        }
        QUARN_LOWER_TRY(base, lower_expr(pointer));
        address = base;
    }

    for (const HirProjection& projection : place.projections) {
        if (const auto* field = projection.get_if<HirProjection::Field>()) {
            // A field reached through a borrow or pointer (analysis looks through one level and
            // records no dereference step): the field lives where the held pointer points.
            if (const CanonicalType* type = layouts().type(current_type);
                type != nullptr && (type->is<CanonicalType::Borrow>() || type->is<CanonicalType::Pointer>())) {
                const VirtualRegister pointee = new_register(MachineType::Pointer);
                emit(NativeMirInst::Load{pointee, address, MachineType::Pointer, false}, span);
                address = pointee;
            }
            QUARN_LOWER_TRY(moved, offset_address(address, field->offset, span));
            address = moved;
            current_type = field->ty;
        } else if (const auto* payload = projection.get_if<HirProjection::EnumPayload>()) {
            QUARN_LOWER_TRY(moved, offset_address(address, payload->offset, span));
            address = moved;
            current_type = payload->ty;
        } else {
            const auto& index = *projection.get_if<HirProjection::Index>();
            QUARN_LOWER_TRY(position, lower_expr(*index.index));
            const CanonicalType* type = layouts().type(current_type);
            using Kind = CanonicalType::Kind;
            const Kind kind = type == nullptr ? Kind::GenericParam : type->kind();
            if (kind == Kind::Array) {
                QUARN_LOWER_TRY(offset, lower_array_index(position, is_signed(types(), index.index->ty), span));
                QUARN_LOWER_TRY(element, lower_indexed_address(address, offset, index.stride, span));
                address = element;
            } else if (kind == Kind::LegacyStr || kind == Kind::Pointer) {
                // Address arithmetic through a raw pointer wraps at the address width.
                const VirtualRegister offset = wider_than_pointer(position) ? truncate_to_pointer(position, span) : position;
                QUARN_LOWER_TRY(element, lower_indexed_address(address, offset, index.stride, span));
                address = element;
            } else if (kind == Kind::Slice || kind == Kind::StringView) {
                QUARN_LOWER_TRY(element, lower_checked_index(address, position, index.stride, span));
                address = element;
            } else {
                return std::unexpected(unsupported(span, "index projection representation"));
            }
            current_type = index.element;
        }
    }
    return address;
}

// The bounds check of a view: the length word, an unsigned comparison of the index with it, the
// in-range block IN and the trapping block OUT, then the element through the data pointer. The
// optimiser recognises exactly this shape when it reuses a loop condition's check. An index wider
// than a pointer is compared at its full width with the zero-extended length, and only an index
// that passed is narrowed: a high word that is not zero (a negative index among them) traps.
Lowered<VirtualRegister> FunctionLowerer::lower_checked_index(VirtualRegister descriptor, VirtualRegister index,
                                                              std::uint32_t stride, quarn_ast::Span span) {
    QUARN_LOWER_TRY(length_slot, offset_address(descriptor, pointer_size(), span));
    const VirtualRegister length = new_register(MachineType::Pointer);
    emit(NativeMirInst::Load{length, length_slot, MachineType::Pointer, false}, span);
    const VirtualRegister in_range = new_register(MachineType::Bool);
    if (wider_than_pointer(index)) {
        const VirtualRegister wide_length = new_register(MachineType::I64);
        emit(NativeMirInst::Cast{wide_length, length, MachineType::Pointer, MachineType::I64, false}, span);
        emit(NativeMirInst::Compare{in_range, NativeCompareOp::UnsignedLess, index, wide_length, MachineType::I64}, span);
    } else {
        emit(NativeMirInst::Compare{in_range, NativeCompareOp::UnsignedLess, index, length, MachineType::Pointer}, span);
    }
    QUARN_LOWER_CHECK(trap_unless(in_range));
    const VirtualRegister offset = wider_than_pointer(index) ? truncate_to_pointer(index, span) : index;
    const VirtualRegister data = new_register(MachineType::Pointer);
    emit(NativeMirInst::Load{data, descriptor, MachineType::Pointer, false}, span);
    return lower_indexed_address(data, offset, stride, span);
}

// An array's elements lie within the address space, so an index wider than a pointer must be a
// pointer-width offset before it is narrowed: an unsigned index below 2^32, a signed one within
// the signed 32-bit range (a negative index then reaches where it reaches on a 64-bit target).
// Anything else traps. An index as wide as a pointer is used as it is.
Lowered<VirtualRegister> FunctionLowerer::lower_array_index(VirtualRegister index, bool signed_index,
                                                            quarn_ast::Span span) {
    if (!wider_than_pointer(index)) return index;
    VirtualRegister tested = index;
    if (signed_index) {
        // -2^31 .. 2^31 - 1 moved to 0 .. 2^32 - 1.
        tested = new_register(MachineType::I64);
        emit(NativeMirInst::Binary{tested, NativeBinaryOp::Add, index, NativeValue::immediate(0x80000000u), MachineType::I64},
             span);
    }
    const VirtualRegister in_range = new_register(MachineType::Bool);
    emit(NativeMirInst::Compare{in_range, NativeCompareOp::UnsignedLess, tested,
                                NativeValue::immediate(std::uint64_t{1} << 32), MachineType::I64},
         span);
    QUARN_LOWER_CHECK(trap_unless(in_range));
    return truncate_to_pointer(index, span);
}

bool FunctionLowerer::wider_than_pointer(VirtualRegister index) const {
    return pointer_size() < 8 && register_types[index.value] == MachineType::I64;
}

VirtualRegister FunctionLowerer::truncate_to_pointer(VirtualRegister index, quarn_ast::Span span) {
    const VirtualRegister narrow = new_register(MachineType::Pointer);
    emit(NativeMirInst::Cast{narrow, index, MachineType::I64, MachineType::Pointer, false}, span);
    return narrow;
}

Lowered<void> FunctionLowerer::trap_unless(VirtualRegister condition) {
    const BlockId inside = new_block();
    const BlockId outside = new_block();
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Branch{condition, inside, outside}));
    current_block = outside.value;
    QUARN_LOWER_CHECK(terminate(NativeTerminator::Trap{}));
    current_block = inside.value;
    return {};
}

Lowered<VirtualRegister> FunctionLowerer::lower_indexed_address(VirtualRegister base, VirtualRegister index,
                                                                std::uint32_t stride, quarn_ast::Span span) {
    if (stride == 1 || stride == 2 || stride == 4 || stride == 8) {
        const VirtualRegister reg = new_register(MachineType::Pointer);
        emit(NativeMirInst::AddressOffset{reg, base, index, stride, 0}, span);
        return reg;
    }
    const VirtualRegister scaled = new_register(MachineType::Pointer);
    emit(NativeMirInst::Binary{scaled, NativeBinaryOp::Mul, index, NativeValue::immediate(stride), MachineType::Pointer},
         span);
    const VirtualRegister reg = new_register(MachineType::Pointer);
    emit(NativeMirInst::AddressOffset{reg, base, scaled, 1, 0}, span);
    return reg;
}

}  // namespace quarn_native::native_mir_lower
