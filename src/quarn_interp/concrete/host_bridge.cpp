/*
 * Carries a host call across two value representations. Arguments are turned into host values one
 * by one, the host function runs on the finished vector, and its result is turned back into an
 * interpreter value. Both conversions call themselves for list elements, and a failure at any
 * depth is handed up unchanged as the result of the whole conversion. Conversion failures carry
 * the placeholder position 1, 1, because the converters are not told where the call stands; only
 * the call itself knows that.
 */
#include "quarn_interp/concrete/host_bridge.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn_interp/concrete/sequences.hpp"
#include "quarn_interp/host_library.hpp"
#include "support/utf8.hpp"

namespace quarn_interp::concrete {

// Lists nest only as deep as the program's own values: the host signatures take at most a
// list of texts, so the recursion below is never deeper than two levels for a checked call.
std::expected<Value, RuntimeError> to_legacy_value(ConcreteValue value) {
    using Kind = ConcreteValue::Kind;
    // A borrow is replaced by a copy of what it borrows, as often as needed.
    while (value.is(Kind::Borrow)) {
        const ConcreteValue* target = value.borrowed_cell()->get();
        if (target == nullptr) return std::unexpected(runtime_error("host borrow points to dead value", 1, 1));
        // The copy is built as a temporary before the assignment replaces the borrow, so `target`
        // is still read while `value` holds the borrow that led to it. After the loop the kind is
        // never Borrow, which is why the switch has no case for it.
        value = ConcreteValue(*target);
    }
    switch (value.kind()) {
        case Kind::Unit: return Value(Value::Void{});
        case Kind::Int: return Value::make_int(value.int_value());
        case Kind::Float: return Value(Value::Float{value.float_value()});
        case Kind::Bool: return Value(Value::Bool{value.bool_value()});
        case Kind::Null: return Value(Value::Null{});
        case Kind::String: {
            const std::string_view text = value.bytes().view();
            if (!quarn_support::is_valid_utf8(text)) {
                return std::unexpected(runtime_error("host string is not UTF-8", 1, 1));
            }
            return Value::make_str(std::string(text));
        }
        case Kind::Bytes: return Value::make_bytes(std::string(value.bytes().view()));
        case Kind::Buffer: return Value::make_buffer(value.buffer());
        case Kind::List: {
            // Elements take the same path as a top-level argument, so a borrow inside a list is
            // followed too, and one string with invalid UTF-8 fails the whole list.
            auto items = list_to_host_list<Value>(value.list(), [](ConcreteValue element) {
                return to_legacy_value(std::move(element));
            });
            if (!items) return std::unexpected(std::move(items.error()));
            return Value::make_list(std::move(*items));
        }
        default: return std::unexpected(runtime_error("host capability received unsupported aggregate", 1, 1));
    }
}

std::expected<ConcreteValue, RuntimeError> from_legacy_value(Value value) {
    switch (value.kind()) {
        case Value::Kind::Int: return ConcreteValue::make_int(value.get_if<Value::Int>()->value);
        case Value::Kind::Float: return ConcreteValue::make_float(value.get_if<Value::Float>()->value);
        case Value::Kind::Bool: return ConcreteValue::make_bool(value.get_if<Value::Bool>()->value);
        case Value::Kind::Str: return ConcreteValue::make_string(SharedBytes(value.get_if<Value::Str>()->text));
        case Value::Kind::Bytes: return ConcreteValue::make_bytes(SharedBytes(value.get_if<Value::Bytes>()->bytes));
        case Value::Kind::Buffer: return ConcreteValue::make_buffer(value.get_if<Value::Buffer>()->buffer);
        case Value::Kind::List: {
            // `items` refers into the by-value parameter, so its elements can be moved out one at
            // a time.
            std::vector<Value>& items = value.get_if<Value::List>()->items;
            std::vector<ConcreteCellRef> cells;
            cells.reserve(items.size());
            for (Value& item : items) {
                auto converted = from_legacy_value(std::move(item));
                if (!converted) return std::unexpected(std::move(converted.error()));
                cells.push_back(make_cell(std::move(*converted)));
            }
            return ConcreteValue::make_list(std::move(cells));
        }
        case Value::Kind::Null: return ConcreteValue::make_null();
        case Value::Kind::Void: return ConcreteValue::make_unit();
    }
    // The switch has no default: a kind it does not list would end here as Unit, not as an error.
    return ConcreteValue::make_unit();
}

std::expected<ConcreteValue, RuntimeError> call_host_function(quarn_hir::executable::HostCapabilityId id,
                                                              std::span<ConcreteValue> values,
                                                              quarn_ast::Span position) {
    std::vector<Value> host_arguments;
    host_arguments.reserve(values.size());
    // Values are moved from as the loop goes. If the second of three fails, the first two are
    // already consumed, the third is untouched and the host function is not run.
    for (ConcreteValue& value : values) {
        auto converted = to_legacy_value(std::move(value));
        if (!converted) return std::unexpected(std::move(converted.error()));
        host_arguments.push_back(std::move(*converted));
    }
    // Tested after the conversions, so a bad argument is reported ahead of a bad id. A number
    // equal to `kCount` is already out of range, and it throws instead of returning a
    // RuntimeError.
    if (id.number() >= quarn_hir::executable::HostCapabilityId::kCount) {
        throw std::logic_error("host capability out of range");
    }
    HostResult result = host_function(id)(host_arguments);
    if (!result) return std::unexpected(runtime_error(result.error(), position.line, position.col));
    auto back = from_legacy_value(std::move(*result));
    if (!back && back.error().line == 1 && back.error().column == 1) {
        back.error().line = position.line;
        back.error().column = position.col;
    }
    return back;
}

}  // namespace quarn_interp::concrete
