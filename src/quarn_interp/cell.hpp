// ValueCell<V>: the shared, mutable holder of at most one value that every variable, list
// element, struct field, enum payload, borrow and closure capture refers to. A cell is full or
// empty; empty means that its value was moved out. Cells are shared through Rc (CellRef<V>):
// two holders of the same cell see each other's writes.
//
// By default the cell keeps a std::optional<V>. A value type with a spare bit pattern can say so
// by specialising CellNiche<V> (see below); the cell then keeps a bare V and uses that pattern
// for "empty", which saves the optional's flag and its padding in every cell.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "quarn_interp/rc.hpp"

namespace quarn_interp {

// Specialise with
//   static constexpr bool enabled = true;
//   static V empty() noexcept;                 // the pattern that stands for "no value"
//   static bool is_empty(const V&) noexcept;   // true only for that pattern
// The pattern must never be a value that a program can hold.
template <class V>
struct CellNiche {
    static constexpr bool enabled = false;
};

template <class V>
class ValueCell {
public:
    // A new empty cell.
    ValueCell() : slot_(empty_slot()) {}
    // A new full cell.
    explicit ValueCell(V value) : slot_(std::move(value)) {}

    ValueCell(const ValueCell&) = default;
    ValueCell(ValueCell&&) = default;
    ValueCell& operator=(const ValueCell&) = default;
    ValueCell& operator=(ValueCell&&) = default;

    bool full() const noexcept { return !slot_empty(slot_); }
    bool empty() const noexcept { return slot_empty(slot_); }

    // The value, or null when the cell is empty. The pointer is valid until the cell changes.
    V* get() noexcept { return full() ? value_ptr() : nullptr; }
    const V* get() const noexcept { return full() ? value_ptr() : nullptr; }

    // The storage itself: the value or the empty mark (only for a value type with a niche).
    V& raw() noexcept
        requires CellNiche<V>::enabled
    {
        return slot_;
    }

    // Fills the cell, replacing what it held. The old value is destroyed only after the cell
    // holds the new one, so its destruction may safely drop the last handle of this very cell.
    void set(V value) {
        Slot old = std::exchange(slot_, Slot(std::move(value)));
        (void)old;
    }

    // Moves the value out and leaves the cell empty; nothing when it was empty already.
    std::optional<V> take() {
        if (empty()) return std::nullopt;
        Slot old = std::exchange(slot_, empty_slot());
        if constexpr (CellNiche<V>::enabled) {
            return std::optional<V>(std::move(old));
        } else {
            return old;
        }
    }

    // Empties the cell (the value is dropped).
    void clear() {
        Slot old = std::exchange(slot_, empty_slot());
        (void)old;
    }

private:
    using Slot = std::conditional_t<CellNiche<V>::enabled, V, std::optional<V>>;

    static Slot empty_slot() noexcept {
        if constexpr (CellNiche<V>::enabled) {
            return CellNiche<V>::empty();
        } else {
            return std::nullopt;
        }
    }
    static bool slot_empty(const Slot& slot) noexcept {
        if constexpr (CellNiche<V>::enabled) {
            return CellNiche<V>::is_empty(slot);
        } else {
            return !slot.has_value();
        }
    }
    V* value_ptr() noexcept {
        if constexpr (CellNiche<V>::enabled) {
            return &slot_;
        } else {
            return &*slot_;
        }
    }
    const V* value_ptr() const noexcept {
        if constexpr (CellNiche<V>::enabled) {
            return &slot_;
        } else {
            return &*slot_;
        }
    }

    Slot slot_;
};

// The shared handle to a cell, and the two ways of making one.
template <class V>
using CellRef = Rc<ValueCell<V>>;

template <class V>
CellRef<V> make_cell(V value) {
    return CellRef<V>::make(std::move(value));
}

template <class V>
CellRef<V> make_empty_cell() {
    return CellRef<V>::make();
}

}  // namespace quarn_interp
