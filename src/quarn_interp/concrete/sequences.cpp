/*
 * Builds the items a `for` loop walks and the cells that new elements live in. for_items chooses
 * by kind: a String is split by text_characters, and a List, or a Borrow whose cell holds one, is
 * copied by list_snapshot. Either helper gives the complete vector or a failure, so a caller sees
 * no partial result. program_argument_list and fresh_cells go the other way and wrap each value in
 * a cell made for it.
 */
#include "quarn_interp/concrete/sequences.hpp"

#include "support/utf8.hpp"

namespace quarn_interp::concrete {

std::expected<std::vector<ConcreteValue>, RuntimeError> list_snapshot(std::span<const ConcreteCellRef> cells,
                                                                      std::uint64_t line, std::uint64_t column) {
    std::vector<ConcreteValue> items;
    items.reserve(cells.size());
    for (const auto& cell : cells) {
        const ConcreteValue* element = cell->get();
        if (element == nullptr) return std::unexpected(runtime_error("for item was moved", line, column));
        items.push_back(*element);
    }
    return items;
}

std::optional<std::vector<ConcreteValue>> text_characters(std::string_view text) {
    std::vector<ConcreteValue> characters;
    // The byte count is an upper bound on the characters, so push_back does not reallocate: "aé"
    // has three bytes and gives two items.
    characters.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = quarn_support::decode_utf8(text, pos);
        if (!decoded) return std::nullopt;
        characters.push_back(ConcreteValue::make_string(text.substr(pos, decoded->length)));
        pos += decoded->length;
    }
    return characters;
}

std::expected<std::vector<ConcreteValue>, RuntimeError> for_items(const ConcreteValue& iterable, std::uint64_t line,
                                                                  std::uint64_t column) {
    switch (iterable.kind()) {
        case ConcreteValue::Kind::String: {
            auto characters = text_characters(iterable.bytes().view());
            // text_characters knows no source position, so its empty result becomes a positioned
            // error here.
            if (!characters) return std::unexpected(runtime_error("hosted str is not UTF-8", line, column));
            return std::move(*characters);
        }
        case ConcreteValue::Kind::List: return list_snapshot(iterable.list().cells, line, column);
        case ConcreteValue::Kind::Borrow: {
            const ConcreteValue* borrowed = iterable.borrowed_cell()->get();
            // A borrow is followed one level only. An emptied cell, a borrowed String and a borrow
            // of another borrow all leave the switch for the error below.
            if (borrowed != nullptr && borrowed->is(ConcreteValue::Kind::List)) {
                return list_snapshot(borrowed->list().cells, line, column);
            }
            break;
        }
        default: break;
    }
    return std::unexpected(runtime_error("value is not iterable", line, column));
}

ConcreteValue program_argument_list(std::span<const std::string> arguments) {
    std::vector<ConcreteCellRef> cells;
    cells.reserve(arguments.size());
    for (const auto& argument : arguments) cells.push_back(make_cell(ConcreteValue::make_string(argument)));
    return ConcreteValue::make_list(std::move(cells));
}

std::vector<ConcreteCellRef> fresh_cells(std::vector<ConcreteValue> values) {
    std::vector<ConcreteCellRef> cells;
    cells.reserve(values.size());
    // The vector was taken by value, so its elements can be moved into the cells.
    for (auto& value : values) cells.push_back(make_cell(std::move(value)));
    return cells;
}

}  // namespace quarn_interp::concrete
