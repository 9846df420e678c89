// Short ways to make interpreter values in tests.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "quarn_interp/concrete/value.hpp"

namespace quarn_test {

using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteValue;

// Wraps the value and cell factories in short names, so that tests can nest them, as in
// list_value({int_value(1), text_value("x")}).
inline ConcreteValue int_value(std::int64_t n) { return ConcreteValue::make_int(n); }
inline ConcreteValue text_value(std::string_view text) { return ConcreteValue::make_string(text); }

// A list of new full cells holding `elements`.
inline ConcreteValue list_value(std::initializer_list<ConcreteValue> elements) {
    std::vector<ConcreteCellRef> cells;
    // Elements of an initializer_list are const and can only be copied; the copy is shallow, so a
    // nested list still shares its cells with the caller's value.
    for (const auto& element : elements) cells.push_back(quarn_interp::make_cell(element));
    return ConcreteValue::make_list(std::move(cells));
}

inline ConcreteCellRef cell_of(ConcreteValue value) { return quarn_interp::make_cell(std::move(value)); }
// A cell with no value is how the tests represent something that was moved out.
inline ConcreteCellRef empty_cell() { return quarn_interp::make_empty_cell<ConcreteValue>(); }

}  // namespace quarn_test
