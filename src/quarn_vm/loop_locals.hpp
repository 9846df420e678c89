// The main loop's handlers for constants, local registers and resolved places: pushing constants,
// loading, moving and storing registers, dropping a temporary, and the local and cell places of
// RESOLVE_PLACE with the READ_PLACE or STORE_PLACE after them.
#pragma once

#include "quarn_vm/loop_registers.hpp"

namespace quarn_vm::canonical::loop {

// ---- Constants.

[[gnu::always_inline]] inline Go push_unit(CanonicalVm& vm, Registers& r) {
    room(vm, r, 1);
    push(r, VmValue());
    return Go::Next;
}

[[gnu::always_inline]] inline Go push_int(CanonicalVm& vm, Registers& r) {
    room(vm, r, 1);
    push_scalar(r, Kind::Int, static_cast<std::uint64_t>(r.pc->k));
    return Go::Next;
}

[[gnu::always_inline]] inline Go push_bool(CanonicalVm& vm, Registers& r) {
    room(vm, r, 1);
    push_scalar(r, Kind::Bool, std::uint64_t{r.pc->k != 0});
    return Go::Next;
}

[[gnu::always_inline]] inline Go push_function(CanonicalVm& vm, Registers& r) {
    room(vm, r, 1);
    push(r, VmValue::make_function(r.pc->a));
    return Go::Next;
}

[[gnu::always_inline]] inline Go push_text(CanonicalVm& vm, Registers& r) {
    room(vm, r, 1);
    push(r, vm.decoded_texts[static_cast<std::size_t>(r.pc->k)]);
    return Go::Next;
}

// ---- Registers.

// A plain register gives a copy under every action but Move; a shared one only under Copy.
[[gnu::always_inline]] inline Go load(CanonicalVm& vm, Registers& r) {
    const LocalSlot& slot = r.locals[r.pc->a];
    const VmValue* value =
        slot.is_value() ? &slot.value() : slot.is_cell() && r.pc->x != 0 ? slot.cell()->get() : nullptr;
    if (value == nullptr) return Go::General;
    room(vm, r, 1);
    push(r, *value);
    return Go::Next;
}

[[gnu::always_inline]] inline Go move(CanonicalVm& vm, Registers& r) {
    LocalSlot& slot = r.locals[r.pc->a];
    if (slot.is_value()) {
        room(vm, r, 1);
        push(r, std::move(*slot.take_value()));
    } else if (slot.is_cell() && slot.cell()->get() != nullptr) {
        room(vm, r, 1);
        push(r, std::move(*slot.cell()->take()));
    } else {
        return Go::General;
    }
    return Go::Next;
}

[[gnu::always_inline]] inline Go store(Registers& r) {
    if (r.sp == r.bottom) return Go::General;
    store_top(r, r.pc->a);
    return Go::Stored;
}

[[gnu::always_inline]] inline Go pop(Registers& r) {
    if (r.sp == r.bottom) return Go::General;
    drop(r);
    return Go::Next;
}

// ---- Places.

[[gnu::always_inline]] inline Go local_place(CanonicalVm& vm, Registers& r) {
    room(vm, r, 1);
    push(r, VmValue::make_local_place(r.frame_index, r.pc->a));
    return Go::Next;
}

// A store through the place on top: into a register of this frame, or into a cell.
[[gnu::always_inline]] inline Go store_place(Registers& r) {
    if (height(r) < 2) return Go::General;
    const VmValue& place = r.sp[-1];
    if (!place.is(Kind::Place)) return Go::General;
    if (place.place_kind() == PlaceKind::Local && place.place_frame() == r.frame_index &&
        place.place_slot() < r.frame->locals.size()) {
        const std::uint64_t slot = place.place_slot();
        --r.sp;  // a local place holds no handle
        store_top(r, slot);
        return Go::Stored;
    }
    if (place.place_kind() != PlaceKind::Cell) return Go::General;
    // The place holds its cell while the value goes in; both leave the stack afterwards.
    place.place_cell()->set(std::move(r.sp[-2]));
    drop(r);
    drop(r);
    return Go::Stored;
}

// The value of the place on top replaces it: taken out under Move, else a copy (a borrow of a
// cell goes the general route).
[[gnu::always_inline]] inline Go read_place(Registers& r) {
    if (r.sp == r.bottom) return Go::General;
    VmValue& place = r.sp[-1];
    if (!place.is(Kind::Place)) return Go::General;
    VmValue* value = nullptr;
    const bool local = place.place_kind() == PlaceKind::Local;
    if (local) {
        if (place.place_frame() != r.frame_index || place.place_slot() >= r.frame->locals.size()) return Go::General;
        LocalSlot& slot = r.locals[place.place_slot()];
        if (!slot.is_value()) return Go::General;
        value = &slot.value();
    } else if (place.place_kind() == PlaceKind::Cell) {
        value = place.place_cell()->get();
        if (value == nullptr) return Go::General;
    } else {
        return Go::General;
    }
    const auto action = static_cast<OwnershipAction>(r.pc->x);
    if (action == OwnershipAction::Move) {
        VmValue taken(std::move(*value));
        if (local) {
            r.locals[place.place_slot()].clear();
        } else {
            place.place_cell()->clear();
        }
        place = std::move(taken);
    } else if (action == OwnershipAction::Copy || local) {
        place = VmValue(*value);
    } else {
        return Go::General;  // a borrow of a cell
    }
    return Go::Next;
}

}  // namespace quarn_vm::canonical::loop
