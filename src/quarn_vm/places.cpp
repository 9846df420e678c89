// Places: a resolved place (a local of some frame, a global, a cell, a heap address with its
// type) read, written, cleared, borrowed and resolved from RESOLVE_PLACE's operands.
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

    ResolvedPlace place;
    // The length of a view just found, checked by the index step that follows it.
    std::optional<std::uint64_t> view_length;
    switch (operands.base.tag()) {
        case CanonicalPlaceBase::Tag::Local:
            place = VmValue::make_local_place(static_cast<std::uint32_t>(frames.size() - 1),
                                              operands.base.get_if<CanonicalPlaceBase::Local>()->local.value);
            break;
        case CanonicalPlaceBase::Tag::Global: {
            const SymbolId symbol = operands.base.get_if<CanonicalPlaceBase::Global>()->symbol;
            place = VmValue::make_global_place(symbol);
            // A part of a global (a field, an element, at any depth) exists only once the global
            // is set; the global named whole is checked where it is read or borrowed, not where
            // it is assigned.
            if (!projections.empty()) {
                auto cell = global(symbol, line, column);
                if (!cell) return std::unexpected(std::move(cell.error()));
                if (auto set = global_is_set(symbol, **cell, line, column); !set) return std::unexpected(std::move(set.error()));
            }
            break;
        }
        case CanonicalPlaceBase::Tag::Stack: {
            const VmValue& base = stack[next_operand++];
            if (base.is(Kind::Pointer)) {
                place = VmValue::make_memory_place(base.pointer_address(), base.pointer_pointee());
            } else if (base.is(Kind::View)) {
                place = VmValue::make_memory_place(base.view().address, base.view().element);
                view_length = base.view().length;
            } else if (base.is(Kind::Borrow)) {
                // A dereference of a borrow of a borrow is the inner borrow's cell, which a
                // further dereference follows; any other reaches the innermost cell.
                const bool to_borrow = operands.base.get_if<CanonicalPlaceBase::Stack>()->to_borrow;
                place = VmValue::make_cell_place(to_borrow ? base.borrowed_cell() : dereference_slot(base.borrowed_cell()));
            } else if (base.is(Kind::String) || base.is(Kind::Bytes)) {
                // A text indexed where it stands: its bytes are read from a cell of its own.
                place = VmValue::make_cell_place(make_cell(base));
            } else {
                return std::unexpected(error("pointer place is invalid", line, column));
            }
            break;
        }
    }
    if (auto peek = place_value(place, line, column); !peek) return std::unexpected(std::move(peek.error()));

    for (const CanonicalProjection& projection : projections) {
        std::optional<std::uint64_t> limit = std::exchange(view_length, std::nullopt);
        switch (projection.tag()) {
            case CanonicalProjection::Tag::Field: {
                const auto& field = *projection.get_if<CanonicalProjection::Field>();
                if (place.place_kind() == PlaceKind::Memory) {
                    std::uint64_t address = 0;
                    if (__builtin_add_overflow(place.place_address(), std::uint64_t{field.offset}, &address)) {
                        return std::unexpected(error("runtime memory address overflow", line, column));
                    }
                    place = VmValue::make_memory_place(address, field.ty);
                    break;
                }
                auto cell = place_cell(place, line, column);
                if (!cell) return std::unexpected(std::move(cell.error()));
                if (const VmValue* held = (*cell)->get(); held != nullptr && held->is(Kind::Borrow)) {
                    // A field through a borrow is the field of the borrowed struct.
                    cell = dereference_slot(held->borrowed_cell());
                }
                VmCell& holder = **cell;
                if (holder.empty()) holder.set(VmValue::make_struct(Rc<VmStruct>::make()));
                VmValue* content = holder.get();
                if (!content->is(Kind::Struct)) return std::unexpected(error("field base is not struct", line, column));
                const auto& fields = content->struct_value().fields;
                auto it = std::lower_bound(fields.begin(), fields.end(), field.field,
                                           [](const VmStructField& f, FieldId key) { return f.id < key; });
                VmCellRef field_cell = it != fields.end() && it->id == field.field
                                           ? it->cell
                                           : content->struct_mut().find_or_insert_empty(field.field);
                place = VmValue::make_cell_place(std::move(field_cell));
                break;
            }
            case CanonicalProjection::Tag::Payload: {
                const auto& payload = *projection.get_if<CanonicalProjection::Payload>();
                if (place.place_kind() == PlaceKind::Memory) {
                    std::uint64_t address = 0;
                    if (__builtin_add_overflow(place.place_address(), std::uint64_t{payload.offset}, &address)) {
                        return std::unexpected(error("runtime memory address overflow", line, column));
                    }
                    place = VmValue::make_memory_place(address, payload.ty);
                    break;
                }
                auto cell = place_cell(place, line, column);
                if (!cell) return std::unexpected(std::move(cell.error()));
                const VmValue* content = (*cell)->get();
                if (content == nullptr || !content->is(Kind::Enum)) {
                    return std::unexpected(error("payload base is not enum", line, column));
                }
                if (content->enum_variant() != payload.variant) {
                    return std::unexpected(error("inactive payload", line, column));
                }
                const auto& payloads = content->enum_value().payloads;
                if (payload.index >= payloads.size()) return std::unexpected(error("payload missing", line, column));
                place = VmValue::make_cell_place(payloads[payload.index]);
                break;
            }
            case CanonicalProjection::Tag::StackIndex: {
                const auto& step = *projection.get_if<CanonicalProjection::StackIndex>();
                // The index's failures are reported at the index expression.
                const std::uint64_t index_line = step.line != 0 ? step.line : line;
                const std::uint64_t index_column = step.line != 0 ? step.column : column;
                auto index = stack[next_operand++].integer(index_line, index_column);
                if (!index) return std::unexpected(std::move(index.error()));
                if (place.place_kind() != PlaceKind::Memory) {
                    auto current = place_value(place, line, column);
                    if (!current) return std::unexpected(std::move(current.error()));
                    if (*current && (*current)->is(Kind::Pointer)) {
                        place = VmValue::make_memory_place((*current)->pointer_address(), (*current)->pointer_pointee());
                    } else if (*current && (*current)->is(Kind::View)) {
                        const VmView& view = (*current)->view();
                        place = VmValue::make_memory_place(view.address, view.element);
                        limit = view.length;
                    }
                }
                if (place.place_kind() == PlaceKind::Memory) {
                    // An unsigned index with the top bit set is a large number, past any view and
                    // beyond the address space of any pointer.
                    if (*index < 0 && step.is_signed) {
                        return std::unexpected(error("negative runtime memory index", index_line, index_column));
                    }
                    const auto unsigned_index = static_cast<std::uint64_t>(*index);
                    if (limit && unsigned_index >= *limit) {
                        return std::unexpected(error("view index out of bounds", index_line, index_column));
                    }
                    std::uint64_t offset = 0;
                    if (__builtin_mul_overflow(unsigned_index, std::uint64_t{step.size}, &offset)) {
                        return std::unexpected(error("runtime memory index overflow", index_line, index_column));
                    }
                    std::uint64_t address = 0;
                    if (__builtin_add_overflow(place.place_address(), offset, &address)) {
                        return std::unexpected(error("runtime memory address overflow", index_line, index_column));
                    }
                    place = VmValue::make_memory_place(address, step.element);
                    break;
                }
                auto cell = place_cell(place, line, column);
                if (!cell) return std::unexpected(std::move(cell.error()));
                if (const VmValue* held = (*cell)->get(); held != nullptr && held->is(Kind::Borrow)) {
                    // An element through a borrow (a borrowed array passed for a slice) is the
                    // element of the borrowed value.
                    cell = dereference_slot(held->borrowed_cell());
                }
                const VmValue* content = (*cell)->get();
                std::int64_t length = 0;
                if (content != nullptr) {
                    if (content->is(Kind::List)) {
                        length = static_cast<std::int64_t>(content->list().elements.size());
                    } else if (content->is(Kind::String) || content->is(Kind::Bytes)) {
                        length = static_cast<std::int64_t>(content->bytes().size());
                    }
                }
                // Only a signed index counts from the end; an unsigned one is its bits read as a
                // number, so one with the top bit set is past any length.
                const std::int64_t supplied = *index;
                const std::int64_t position = supplied < 0 && step.is_signed ? supplied + length : supplied;
                if (position < 0 || position >= length) {
                    std::string message = "index out of range: index=";
                    if (step.is_signed) {
                        quarn_interp::append_decimal(message, supplied);
                    } else {
                        quarn_interp::append_decimal(message, static_cast<std::uint64_t>(supplied));
                    }
                    message += " length=";
                    quarn_interp::append_decimal(message, length);
                    return std::unexpected(error(message, index_line, index_column));
                }
                if (content->is(Kind::List)) {
                    // The element becomes a shared cell: the place may outlive this step.
                    place = VmValue::make_cell_place(
                        content->list_elements().elements[static_cast<std::size_t>(position)].share());
                } else {
                    place = VmValue::make_cell_place(
                        make_cell(VmValue::make_int(content->bytes()[static_cast<std::size_t>(position)])));
                }
                break;
            }
        }
    }
    stack.truncate(first);
    stack.push_back(std::move(place));
    drop.first = stack.size();
    return {};
}

}  // namespace quarn_vm::canonical
