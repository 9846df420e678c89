// Turning values into sequences of values and back: the items of a `for` loop (a snapshot of a
// list's elements, or the characters of a text), the program-argument list, fresh cells for the
// elements of a new list or the payloads of a new enum value, and the in-order evaluation of
// argument and element expressions that stops at the first failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_interp/concrete/value.hpp"

namespace quarn_interp::concrete {

// The shallow copies of all element values of a list, in order: a snapshot taken before a loop
// runs, so later changes to the list do not change the items (items that are lists, structs or
// enums share their cells with the originals). An empty element cell fails with
// "for item was moved" at the given position.
std::expected<std::vector<ConcreteValue>, RuntimeError> list_snapshot(std::span<const ConcreteCellRef> cells,
                                                                      std::uint64_t line, std::uint64_t column);

// The characters of a text, each a String holding one Unicode scalar value's UTF-8 bytes, in
// order; nothing when the bytes are not well-formed UTF-8.
std::optional<std::vector<ConcreteValue>> text_characters(std::string_view text);

// The items of a `for` loop over `iterable`, all made before the body runs:
//   String            its characters ("hosted str is not UTF-8" when it is not UTF-8)
//   List              list_snapshot of its cells
//   Borrow of a List  the same snapshot, taken through the borrow
//   anything else     "value is not iterable" (an empty borrowed cell included)
// Every failure carries the given position (the `for` statement's).
std::expected<std::vector<ConcreteValue>, RuntimeError> for_items(const ConcreteValue& iterable, std::uint64_t line,
                                                                  std::uint64_t column);

// `args` of std.env: a new List of new full cells, each holding one argument as a String, in the
// order given. Every call makes new cells.
ConcreteValue program_argument_list(std::span<const std::string> arguments);

// One new full cell per value, in order.
std::vector<ConcreteCellRef> fresh_cells(std::vector<ConcreteValue> values);

// Evaluates `expressions` in order with `evaluate` (expression -> expected<ConcreteValue,
// RuntimeError>) into a list of values; the first failure stops the evaluation, the values made
// so far are dropped and the failure is returned. The arguments of calls, intrinsics and host
// calls are evaluated this way.
template <class Expressions, class Evaluate>
std::expected<std::vector<ConcreteValue>, RuntimeError> evaluate_in_order(const Expressions& expressions,
                                                                          Evaluate&& evaluate) {
    std::vector<ConcreteValue> values;
    values.reserve(std::size(expressions));
    for (const auto& expression : expressions) {
        auto value = evaluate(expression);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    return values;
}

// The same, each value put into a new full cell: the elements of a list literal and the payloads
// of an enum variant construction.
template <class Expressions, class Evaluate>
std::expected<std::vector<ConcreteCellRef>, RuntimeError> evaluate_into_cells(const Expressions& expressions,
                                                                              Evaluate&& evaluate) {
    std::vector<ConcreteCellRef> cells;
    cells.reserve(std::size(expressions));
    for (const auto& expression : expressions) {
        auto value = evaluate(expression);
        if (!value) return std::unexpected(std::move(value.error()));
        cells.push_back(make_cell(std::move(*value)));
    }
    return cells;
}

// A list's elements as a list of host values, for a host call: each element cell is read as a
// shallow copy and handed to `convert` (ConcreteValue -> expected<HostValue, RuntimeError>), in
// order; an empty element cell fails with "host list element was moved" at line 1, column 1, and
// the first failure ends the conversion (the host values made so far are dropped).
template <class HostValue, class Convert>
std::expected<std::vector<HostValue>, RuntimeError> list_to_host_list(const ConcreteList& list, Convert&& convert) {
    std::vector<HostValue> values;
    values.reserve(list.cells.size());
    for (const auto& cell : list.cells) {
        const ConcreteValue* element = cell->get();
        if (element == nullptr) return std::unexpected(runtime_error("host list element was moved", 1, 1));
        auto converted = convert(ConcreteValue(*element));
        if (!converted) return std::unexpected(std::move(converted.error()));
        values.push_back(std::move(*converted));
    }
    return values;
}

}  // namespace quarn_interp::concrete
