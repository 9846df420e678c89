// Places: a resolved place (a local of some frame, a global, a cell, a heap address with its
// type) read, written, cleared, borrowed and resolved from RESOLVE_PLACE's operands (its base,
// then each projection in turn); and the place family of the general route.
#include <stdexcept>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_interp/text_form.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_bytecode::canonical::CanonicalProjection;
using Op = CanonicalOpcode;
using Tag = CanonicalOpcode::Tag;
using Kind = VmValue::Kind;

std::expected<VmCellRef, VmError> CanonicalVm::place_cell(const ResolvedPlace& place, std::uint64_t line,
                                                          std::uint64_t column) {
    switch (place.place_kind()) {
        case PlaceKind::Local: return local_cell_at(place.place_frame(), place.place_slot(), line, column);
        case PlaceKind::Global: return global(place.place_symbol(), line, column);
        case PlaceKind::Cell: return place.place_cell();
        case PlaceKind::Memory: break;
    }
    throw std::logic_error("place_cell asked for a memory place");
}

std::expected<VmValue, VmError> CanonicalVm::read_place(const ResolvedPlace& place, OwnershipAction action,
                                                        std::uint64_t line, std::uint64_t column) {
    switch (place.place_kind()) {
        case PlaceKind::Local: return read_local_at(place.place_frame(), place.place_slot(), action, line, column);
        case PlaceKind::Memory:
            return read_memory_value(place.place_address(), place.place_type(), action, line, column);
        default: break;
    }
    auto cell = place_cell(place, line, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    if (place.place_kind() == PlaceKind::Global) {
        if (auto set = global_is_set(place.place_symbol(), **cell, line, column); !set) {
            return std::unexpected(std::move(set.error()));
        }
    }
    return read(*cell, action, line, column);
}

std::expected<void, VmError> CanonicalVm::write_place(const ResolvedPlace& place, VmValue value, std::uint64_t line,
                                                      std::uint64_t column) {
    switch (place.place_kind()) {
        case PlaceKind::Local:
            return replace_local_at(place.place_frame(), place.place_slot(), std::move(value), line, column);
        case PlaceKind::Memory:
            return write_memory_value(place.place_address(), place.place_type(), std::move(value), line, column);
        default: break;
    }
    auto cell = place_cell(place, line, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    (*cell)->set(std::move(value));
    return {};
}

std::expected<void, VmError> CanonicalVm::clear_place(const ResolvedPlace& place, std::uint64_t line,
                                                      std::uint64_t column) {
    switch (place.place_kind()) {
        case PlaceKind::Local:
            return replace_local_at(place.place_frame(), place.place_slot(), std::nullopt, line, column);
        case PlaceKind::Memory: {
            // Only a typed value stored at exactly this address goes; the heap bytes stay.
            auto it = memory_values.find(place.place_address());
            if (it != memory_values.end()) {
                auto removed = std::move(it->second);
                memory_values.erase(it);
            }
            return {};
        }
        default: break;
    }
    auto cell = place_cell(place, line, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    (*cell)->clear();
    return {};
}

std::expected<VmValue, VmError> CanonicalVm::borrow_place(const ResolvedPlace& place, std::uint64_t line,
                                                          std::uint64_t column) {
    if (place.place_kind() == PlaceKind::Memory) {
        return VmValue::make_pointer(place.place_address(), place.place_type());
    }
    auto cell = place_cell(place, line, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    if (place.place_kind() == PlaceKind::Global) {
        if (auto set = global_is_set(place.place_symbol(), **cell, line, column); !set) {
            return std::unexpected(std::move(set.error()));
        }
    }
    return VmValue::make_borrow(std::move(*cell));
}

std::expected<std::optional<VmValue>, VmError> CanonicalVm::place_value(const ResolvedPlace& place,
                                                                        std::uint64_t line, std::uint64_t column) {
    switch (place.place_kind()) {
        case PlaceKind::Local: {
            const std::size_t frame = place.place_frame();
            const std::uint64_t slot = place.place_slot();
            if (frame >= frames.size() || slot >= frames[frame].locals.size()) {
                return std::unexpected(error("local slot missing", line, column));
            }
            const LocalSlot& local = frames[frame].locals[slot];
            if (local.is_value()) return std::optional<VmValue>(local.value());
            if (local.is_cell()) {
                if (const VmValue* content = local.cell()->get()) return std::optional<VmValue>(*content);
            }
            return std::optional<VmValue>();
        }
        case PlaceKind::Global: {
            const SymbolId symbol = place.place_symbol();
            if (symbol.value < globals.size() && globals[symbol.value]) {
                if (const VmValue* content = globals[symbol.value]->get()) return std::optional<VmValue>(*content);
            }
            return std::optional<VmValue>();
        }
        case PlaceKind::Cell:
            if (const VmValue* content = place.place_cell()->get()) return std::optional<VmValue>(*content);
            return std::optional<VmValue>();
        case PlaceKind::Memory: break;
    }
    return std::optional<VmValue>();
}

namespace {

using PlaceResult = std::expected<ResolvedPlace, VmError>;

// The place a RESOLVE_PLACE's base names: a local of the current frame, a global (checked to be
// set when a projection follows), or what the operand `base` (for a stack base) points at or
// holds. The length of a view base goes to `view_length`.
PlaceResult base_place(CanonicalVm& vm, const Op::ResolvePlace& operands, bool projected, const VmValue* base,
                       std::optional<std::uint64_t>& view_length, std::uint64_t line, std::uint64_t column) {
    switch (operands.base.tag()) {
        case CanonicalPlaceBase::Tag::Local:
            return VmValue::make_local_place(static_cast<std::uint32_t>(vm.frames.size() - 1),
                                             operands.base.get_if<CanonicalPlaceBase::Local>()->local.value);
        case CanonicalPlaceBase::Tag::Global: {
            const SymbolId symbol = operands.base.get_if<CanonicalPlaceBase::Global>()->symbol;
            // A part of a global (a field, an element, at any depth) exists only once the global
            // is set; the global named whole is checked where it is read or borrowed, not where
            // it is assigned.
            if (projected) {
                auto cell = vm.global(symbol, line, column);
                if (!cell) return std::unexpected(std::move(cell.error()));
                if (auto set = vm.global_is_set(symbol, **cell, line, column); !set) {
                    return std::unexpected(std::move(set.error()));
                }
            }
            return VmValue::make_global_place(symbol);
        }
        case CanonicalPlaceBase::Tag::Stack: break;
    }
    if (base->is(Kind::Pointer)) return VmValue::make_memory_place(base->pointer_address(), base->pointer_pointee());
    if (base->is(Kind::View)) {
        view_length = base->view().length;
        return VmValue::make_memory_place(base->view().address, base->view().element);
    }
    if (base->is(Kind::Borrow)) {
        // A dereference of a borrow of a borrow is the inner borrow's cell, which a further
        // dereference follows; any other reaches the innermost cell.
        const bool to_borrow = operands.base.get_if<CanonicalPlaceBase::Stack>()->to_borrow;
        return VmValue::make_cell_place(to_borrow ? base->borrowed_cell() : dereference_slot(base->borrowed_cell()));
    }
    if (base->is(Kind::String) || base->is(Kind::Bytes)) {
        // A text indexed where it stands: its bytes are read from a cell of its own.
        return VmValue::make_cell_place(make_cell(*base));
    }
    return std::unexpected(error("pointer place is invalid", line, column));
}

// The memory place `offset` bytes into the memory place `place`, holding a `type`.
PlaceResult memory_part(const ResolvedPlace& place, std::uint64_t offset, TypeId type, std::uint64_t line,
                        std::uint64_t column) {
    std::uint64_t address = 0;
    if (__builtin_add_overflow(place.place_address(), offset, &address)) {
        return std::unexpected(error("runtime memory address overflow", line, column));
    }
    return VmValue::make_memory_place(address, type);
}

// The cell of `place`, or of the value it borrows when it holds a borrow.
std::expected<VmCellRef, VmError> cell_through_borrow(CanonicalVm& vm, const ResolvedPlace& place, std::uint64_t line,
                                                      std::uint64_t column) {
    auto cell = vm.place_cell(place, line, column);
    if (!cell) return cell;
    if (const VmValue* held = (*cell)->get(); held != nullptr && held->is(Kind::Borrow)) {
        return dereference_slot(held->borrowed_cell());
    }
    return cell;
}

// A field of the struct at `place` (an empty place becomes an empty struct first; a borrowed
// struct is the one borrowed).
PlaceResult field_place(CanonicalVm& vm, const ResolvedPlace& place, const CanonicalProjection::Field& field,
                        std::uint64_t line, std::uint64_t column) {
    if (place.place_kind() == PlaceKind::Memory) return memory_part(place, field.offset, field.ty, line, column);
    auto cell = cell_through_borrow(vm, place, line, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    VmCell& holder = **cell;
    if (holder.empty()) holder.set(VmValue::make_struct(Rc<VmStruct>::make()));
    VmValue* content = holder.get();
    if (!content->is(Kind::Struct)) return std::unexpected(error("field base is not struct", line, column));
    const auto& fields = content->struct_value().fields;
    auto it = std::lower_bound(fields.begin(), fields.end(), field.field,
                               [](const VmStructField& f, FieldId key) { return f.id < key; });
    VmCellRef field_cell =
        it != fields.end() && it->id == field.field ? it->cell : content->struct_mut().find_or_insert_empty(field.field);
    return VmValue::make_cell_place(std::move(field_cell));
}

// A payload of the enum at `place`, of its active variant.
PlaceResult payload_place(CanonicalVm& vm, const ResolvedPlace& place, const CanonicalProjection::Payload& payload,
                          std::uint64_t line, std::uint64_t column) {
    if (place.place_kind() == PlaceKind::Memory) return memory_part(place, payload.offset, payload.ty, line, column);
    auto cell = vm.place_cell(place, line, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    const VmValue* content = (*cell)->get();
    if (content == nullptr || !content->is(Kind::Enum)) return std::unexpected(error("payload base is not enum", line, column));
    if (content->enum_variant() != payload.variant) return std::unexpected(error("inactive payload", line, column));
    const auto& payloads = content->enum_value().payloads;
    if (payload.index >= payloads.size()) return std::unexpected(error("payload missing", line, column));
    return VmValue::make_cell_place(payloads[payload.index]);
}

// Element `index` of the memory place `place` (elements of `step.size` bytes), inside `limit`
// elements when it comes from a view. An unsigned index with the top bit set is a large number,
// past any view and beyond the address space of any pointer.
PlaceResult memory_element(const ResolvedPlace& place, const CanonicalProjection::StackIndex& step, std::int64_t index,
                           std::optional<std::uint64_t> limit, std::uint64_t line, std::uint64_t column) {
    if (index < 0 && step.is_signed) return std::unexpected(error("negative runtime memory index", line, column));
    const auto unsigned_index = static_cast<std::uint64_t>(index);
    if (limit && unsigned_index >= *limit) return std::unexpected(error("view index out of bounds", line, column));
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(unsigned_index, std::uint64_t{step.size}, &offset)) {
        return std::unexpected(error("runtime memory index overflow", line, column));
    }
    return memory_part(place, offset, step.element, line, column);
}

// Element `index` of the list or text held at `place` (a borrowed one is the one borrowed). Only
// a signed index counts from the end; an unsigned one is its bits read as a number, so one with
// the top bit set is past any length.
PlaceResult held_element(CanonicalVm& vm, const ResolvedPlace& place, const CanonicalProjection::StackIndex& step,
                         std::int64_t index, std::uint64_t line, std::uint64_t column, std::uint64_t index_line,
                         std::uint64_t index_column) {
    auto cell = cell_through_borrow(vm, place, line, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    const VmValue* content = (*cell)->get();
    std::int64_t length = 0;
    if (content != nullptr) {
        if (content->is(Kind::List)) {
            length = static_cast<std::int64_t>(content->list().elements.size());
        } else if (content->is(Kind::String) || content->is(Kind::Bytes)) {
            length = static_cast<std::int64_t>(content->bytes().size());
        }
    }
    const std::int64_t position = index < 0 && step.is_signed ? index + length : index;
    if (position < 0 || position >= length) {
        std::string message = "index out of range: index=";
        if (step.is_signed) {
            quarn_interp::append_decimal(message, index);
        } else {
            quarn_interp::append_decimal(message, static_cast<std::uint64_t>(index));
        }
        message += " length=";
        quarn_interp::append_decimal(message, length);
        return std::unexpected(error(message, index_line, index_column));
    }
    if (content->is(Kind::List)) {
        // The element becomes a shared cell: the place may outlive this step.
        return VmValue::make_cell_place(content->list_elements().elements[static_cast<std::size_t>(position)].share());
    }
    return VmValue::make_cell_place(make_cell(VmValue::make_int(content->bytes()[static_cast<std::size_t>(position)])));
}

// An element of what `place` holds or points at, by the operand `index_value`. A place holding a
// pointer or a view goes on in memory; `limit` is the length of a view found just before.
PlaceResult index_place(CanonicalVm& vm, ResolvedPlace place, const CanonicalProjection::StackIndex& step,
                        const VmValue& index_value, std::optional<std::uint64_t> limit, std::uint64_t line,
                        std::uint64_t column) {
    // The index's failures are reported at the index expression.
    const std::uint64_t index_line = step.line != 0 ? step.line : line;
    const std::uint64_t index_column = step.line != 0 ? step.column : column;
    auto index = index_value.integer(index_line, index_column);
    if (!index) return std::unexpected(std::move(index.error()));
    if (place.place_kind() != PlaceKind::Memory) {
        auto current = vm.place_value(place, line, column);
        if (!current) return std::unexpected(std::move(current.error()));
        if (*current && (*current)->is(Kind::Pointer)) {
            place = VmValue::make_memory_place((*current)->pointer_address(), (*current)->pointer_pointee());
        } else if (*current && (*current)->is(Kind::View)) {
            const VmView& view = (*current)->view();
            place = VmValue::make_memory_place(view.address, view.element);
            limit = view.length;
        }
    }
    if (place.place_kind() == PlaceKind::Memory) return memory_element(place, step, *index, limit, index_line, index_column);
    return held_element(vm, place, step, *index, line, column, index_line, index_column);
}

}  // namespace

std::expected<void, VmError> CanonicalVm::resolve_place(const Op::ResolvePlace& operands, std::uint64_t line,
                                                        std::uint64_t column) {
    const auto& projections = operands.projections.get();
    const bool stack_base = operands.base.tag() == CanonicalPlaceBase::Tag::Stack;
    std::size_t needed = stack_base ? 1 : 0;
    for (const CanonicalProjection& projection : projections) {
        if (projection.tag() == CanonicalProjection::Tag::StackIndex) ++needed;
    }
    if (needed > stack.size()) return std::unexpected(error("canonical stack underflow", line, column));
    const std::size_t first = stack.size() - needed;
    // The operands stay on the stack while the place is resolved and leave it afterwards,
    // whichever way the resolution ends.
    struct DropOperands {
        ValueStack& stack;
        std::size_t first;
        ~DropOperands() { stack.truncate(first); }
    } drop{stack, first};
    std::size_t next_operand = first;
    if (frames.empty()) return std::unexpected(error("execution frame missing", line, column));

    // The length of a view just found, checked by the index step that follows it.
    std::optional<std::uint64_t> view_length;
    const VmValue* base = stack_base ? &stack[next_operand++] : nullptr;
    auto place = base_place(*this, operands, !projections.empty(), base, view_length, line, column);
    if (!place) return std::unexpected(std::move(place.error()));
    if (auto peek = place_value(*place, line, column); !peek) return std::unexpected(std::move(peek.error()));

    for (const CanonicalProjection& projection : projections) {
        std::optional<std::uint64_t> limit = std::exchange(view_length, std::nullopt);
        switch (projection.tag()) {
            case CanonicalProjection::Tag::Field:
                place = field_place(*this, *place, *projection.get_if<CanonicalProjection::Field>(), line, column);
                break;
            case CanonicalProjection::Tag::Payload:
                place = payload_place(*this, *place, *projection.get_if<CanonicalProjection::Payload>(), line, column);
                break;
            case CanonicalProjection::Tag::StackIndex:
                place = index_place(*this, std::move(*place), *projection.get_if<CanonicalProjection::StackIndex>(),
                                    stack[next_operand++], limit, line, column);
                break;
        }
        if (!place) return std::unexpected(std::move(place.error()));
    }
    stack.truncate(first);
    stack.push_back(std::move(*place));
    drop.first = stack.size();
    return {};
}

std::expected<void, VmError> CanonicalVm::access_place(const CanonicalInstruction& instruction) {
    const std::uint64_t line = instruction.line;
    const std::uint64_t column = instruction.column;
    const auto& node = instruction.opcode.node;
    if (const auto* resolve = std::get_if<Op::ResolvePlace>(&node)) return resolve_place(*resolve, line, column);
    auto place = take_place(stack, line, column);
    if (!place) return std::unexpected(std::move(place.error()));
    switch (instruction.opcode.tag()) {
        case Tag::ReadPlace: {
            const auto& read = *std::get_if<Op::ReadPlace>(&node);
            auto value = read_place(*place, read.action, line, column);
            if (!value) return std::unexpected(std::move(value.error()));
            stack.push_back(read.apart ? copy_apart(*value) : std::move(*value));
            return {};
        }
        case Tag::BorrowPlace: {
            auto value = borrow_place(*place, line, column);
            if (!value) return std::unexpected(std::move(value.error()));
            stack.push_back(std::move(*value));
            return {};
        }
        case Tag::StorePlace: {
            auto value = pop(stack, line, column);
            if (!value) return std::unexpected(std::move(value.error()));
            if (auto written = write_place(*place, std::move(*value), line, column); !written) return written;
            // A closure whose last holder was the old value drops what it owned now.
            return enter_closure_drops(line, column);
        }
        case Tag::ClearPlace: {
            if (auto cleared = clear_place(*place, line, column); !cleared) return cleared;
            // A closure that died here drops what it owned here.
            return enter_closure_drops(line, column);
        }
        default: break;
    }
    throw std::logic_error("not a place opcode");
}

}  // namespace quarn_vm::canonical
