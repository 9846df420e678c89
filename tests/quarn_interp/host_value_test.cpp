// Host values, the argument helpers and the tree interpreter's bridge to and from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarn_interp/concrete/closure.hpp"
#include "quarn_interp/concrete/host_bridge.hpp"
#include "quarn_interp/host_value.hpp"

namespace {

using quarn_interp::Buffer;
using quarn_interp::make_cell;
using quarn_interp::RuntimeError;
using quarn_interp::Value;
using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::concrete::from_legacy_value;
using quarn_interp::concrete::to_legacy_value;

// Unwraps the result of from_bytes directly, so a test can name a buffer by its contents; callers
// pass short literals.
Buffer buffer_of(std::string_view bytes) { return *Buffer::from_bytes(bytes); }

// Holds one value of each kind in the order of the Value::Kind enumerators, so an index here is
// also the number of the kind. The tests below rely on that order: a new kind needs its sample at
// the position of its enumerator, and its name at the same place in the expected list.
std::vector<Value> sample_values() {
    return {Value::make_int(1),
            Value(Value::Float{1.5}),
            Value(Value::Bool{true}),
            Value::make_str("s"),
            Value::make_bytes("b"),
            Value::make_buffer(buffer_of("x")),
            Value::make_list({}),
            Value(Value::Null{}),
            Value(Value::Void{})};
}

TEST(HostValue, NineKindsHaveTheirTypeNames) {
    const std::vector<std::string> expected = {"int", "float", "bool", "str", "bytes", "buffer", "list", "null", "void"};
    const auto values = sample_values();
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].type_name(), expected[i]);
        // Pins the enumerator numbers as well as the names: Int is 0, Bytes is 4, Void is 8.
        // Reordering the enum breaks this line even when type_name() stays right.
        EXPECT_EQ(static_cast<std::size_t>(values[i].kind()), i);
    }
}

// Equality of buffer values is identity, not content: two values are equal when they hold the same
// buffer, whatever its bytes are.
TEST(HostValue, CopiesOfABufferValueShareTheBytes) {
    const Value original = Value::make_buffer(buffer_of("abc"));
    const Value copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    // The write goes through a const Value. Constness covers the handle and not the shared bytes,
    // so the original sees "zbc" too.
    copy.get_if<Value::Buffer>()->buffer.set(0, 'z');
    EXPECT_EQ(original.get_if<Value::Buffer>()->buffer.view(), "zbc");
    EXPECT_EQ(original, copy);
    EXPECT_NE(original, Value::make_buffer(buffer_of("zbc")));  // equal bytes, another buffer
}

// Each helper on every kind: the one it wants passes, every other kind names the kind found.
TEST(HostArguments, EachHelperAcceptsItsKindAndNamesAnyOther) {
    const auto values = sample_values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The value under test sits at index 1 behind an int filler. The helpers take an index
        // from zero, but their messages count from one, hence "argument 2" below.
        const std::vector<Value> args = {Value::make_int(0), values[i]};
        const std::string found(values[i].type_name());
        auto i_result = quarn_interp::expect_int(args, 1);
        auto s_result = quarn_interp::expect_str(args, 1);
        auto b_result = quarn_interp::expect_bytes(args, 1);
        auto f_result = quarn_interp::expect_buffer(args, 1);
        // For int, str, bytes and buffer exactly one helper succeeds; for the other five kinds all
        // four fail. Str and bytes do not stand in for each other.
        EXPECT_EQ(i_result.has_value(), values[i].is(Value::Kind::Int));
        EXPECT_EQ(s_result.has_value(), values[i].is(Value::Kind::Str));
        EXPECT_EQ(b_result.has_value(), values[i].is(Value::Kind::Bytes));
        EXPECT_EQ(f_result.has_value(), values[i].is(Value::Kind::Buffer));
        if (!i_result) {
            EXPECT_EQ(i_result.error(), "expected int argument 2, found " + found);
        }
        if (!s_result) {
            EXPECT_EQ(s_result.error(), "expected str argument 2, found " + found);
        }
        if (!b_result) {
            EXPECT_EQ(b_result.error(), "expected bytes argument 2, found " + found);
        }
        if (!f_result) {
            EXPECT_EQ(f_result.error(), "expected buffer argument 2, found " + found);
        }
    }
}

TEST(HostArguments, ReadValuesAndMissingPositions) {
    const Buffer buffer = buffer_of("q");
    // The explicit length 2 keeps the leading zero byte; built from the bare literal, the string
    // would end at that zero and be empty.
    const std::vector<Value> args = {Value::make_int(-7), Value::make_str("t"), Value::make_bytes(std::string("\0\1", 2)),
                                     Value::make_buffer(buffer)};
    EXPECT_EQ(*quarn_interp::expect_int(args, 0), -7);
    EXPECT_EQ(*quarn_interp::expect_str(args, 1), "t");
    EXPECT_EQ(*quarn_interp::expect_bytes(args, 2), std::string_view("\0\1", 2));
    // The helper hands back a handle to the caller's buffer, not a copy of its bytes.
    EXPECT_TRUE(same(*quarn_interp::expect_buffer(args, 3), buffer));
    // Four arguments fill indexes 0 to 3, so index 4 is the first missing one. A missing position
    // has its own message, because there is no value whose kind could be named.
    EXPECT_EQ(quarn_interp::expect_int(args, 4).error(), "missing argument 5");
    EXPECT_EQ(quarn_interp::expect_str({}, 0).error(), "missing argument 1");
    EXPECT_EQ(quarn_interp::expect_bytes({}, 1).error(), "missing argument 2");
    EXPECT_EQ(quarn_interp::expect_buffer({}, 2).error(), "missing argument 3");
}

// The parameters are length, offset and count. A read may end exactly at the length: 2 + 2 = 4
// passes, 3 + 2 = 5 does not. With the largest offset, a plain sum would wrap to 1, which is below
// 4, and the read would be accepted.
TEST(HostArguments, RequireLenBoundsAndMessage) {
    EXPECT_TRUE(quarn_interp::require_len(4, 2, 2).has_value());
    EXPECT_TRUE(quarn_interp::require_len(0, 0, 0).has_value());
    EXPECT_EQ(quarn_interp::require_len(4, 3, 2).error(), "read out of range: need 2 bytes at offset 3, but length is 4");
    // Never wraps around, even for offsets no caller passes.
    EXPECT_FALSE(quarn_interp::require_len(4, std::numeric_limits<std::uint64_t>::max(), 2).has_value());
    EXPECT_EQ(quarn_interp::require_len(0, 0, 1).error(), "read out of range: need 1 bytes at offset 0, but length is 0");
}

// ---- Bridge.

ConcreteValue list_of(std::vector<ConcreteValue> values) {
    // Each element gets a new cell of its own, so a test can take or replace one element without
    // touching its neighbours.
    std::vector<ConcreteCellRef> cells;
    for (auto& value : values) cells.push_back(make_cell(std::move(value)));
    return ConcreteValue::make_list(std::move(cells));
}

// Conversion errors are compared as whole RuntimeError values, so the position 1, 1 has to match
// along with the message.
RuntimeError error_at_start(std::string message) { return RuntimeError{std::move(message), 1, 1}; }

// Unit and the default-constructed Value map to each other, and null stays distinct from both. The
// bytes case uses 0xff, which is never valid in UTF-8, to show that only strings are checked for
// encoding.
TEST(HostBridge, ScalarsTextsAndBytesConvertBothWays) {
    EXPECT_EQ(*to_legacy_value(ConcreteValue::make_unit()), Value());
    EXPECT_EQ(*to_legacy_value(ConcreteValue::make_int(std::numeric_limits<std::int64_t>::min())),
              Value::make_int(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(*to_legacy_value(ConcreteValue::make_float(-2.5)), Value(Value::Float{-2.5}));
    EXPECT_EQ(*to_legacy_value(ConcreteValue::make_bool(true)), Value(Value::Bool{true}));
    EXPECT_EQ(*to_legacy_value(ConcreteValue::make_null()), Value(Value::Null{}));
    EXPECT_EQ(*to_legacy_value(ConcreteValue::make_string("héllo")), Value::make_str("héllo"));
    EXPECT_EQ(*to_legacy_value(ConcreteValue::make_bytes(quarn_interp::SharedBytes(std::string_view("\xff\0", 2)))),
              Value::make_bytes(std::string("\xff\0", 2)));

    EXPECT_TRUE(from_legacy_value(Value())->is(ConcreteValue::Kind::Unit));
    EXPECT_EQ(from_legacy_value(Value::make_int(-3))->int_value(), -3);
    EXPECT_EQ(from_legacy_value(Value(Value::Float{0.25}))->float_value(), 0.25);
    EXPECT_FALSE(from_legacy_value(Value(Value::Bool{false}))->bool_value());
    EXPECT_TRUE(from_legacy_value(Value(Value::Null{}))->is(ConcreteValue::Kind::Null));
    auto text = from_legacy_value(Value::make_str("abc"));
    // String and Bytes values are both read through bytes(), so the text alone would not tell them
    // apart; the kind is checked first.
    ASSERT_TRUE(text->is(ConcreteValue::Kind::String));
    EXPECT_EQ(text->bytes().view(), "abc");
    auto bytes = from_legacy_value(Value::make_bytes("\x01"));
    ASSERT_TRUE(bytes->is(ConcreteValue::Kind::Bytes));
    EXPECT_EQ(bytes->bytes().view(), "\x01");
}

// In "a\xc3" the last byte starts a two-byte sequence that never continues. An element that fails
// makes the whole list fail, even when those before it converted, so the host gets no partial
// list.
TEST(HostBridge, FailuresCarryTheirMessageAtLineOneColumnOne) {
    // A text that is not UTF-8, alone and inside a list.
    EXPECT_EQ(to_legacy_value(ConcreteValue::make_string(std::string_view("a\xc3"))).error(),
              error_at_start("host string is not UTF-8"));
    EXPECT_EQ(to_legacy_value(list_of({ConcreteValue::make_string("ok"), ConcreteValue::make_string(std::string_view("\xff"))})).error(),
              error_at_start("host string is not UTF-8"));

    // A list whose second element was moved out, though the first converted.
    ConcreteValue list = list_of({ConcreteValue::make_int(1), ConcreteValue::make_int(2)});
    (void)list.list().cells[1]->take();
    // The emptied cell is still part of the list. Conversion reports it instead of returning a
    // list with one element fewer.
    EXPECT_EQ(to_legacy_value(list).error(), error_at_start("host list element was moved"));

    // A borrow of a cell whose value was moved out.
    ConcreteCellRef dead = make_cell(ConcreteValue::make_int(5));
    (void)dead->take();
    EXPECT_EQ(to_legacy_value(ConcreteValue::make_borrow(dead)).error(), error_at_start("host borrow points to dead value"));

    // Kinds with no host form, also behind a borrow and inside a list.
    const std::vector<ConcreteValue> unsupported = {
        ConcreteValue::make_f32(0x3f800000),
        ConcreteValue::make_f64(0),
        ConcreteValue::make_struct(quarn_hir::SymbolId{1}, {}),
        ConcreteValue::make_pointer(64, quarn_hir::TypeId{1}),
        ConcreteValue::make_function(quarn_hir::SymbolId{2}),
        ConcreteValue::make_closure(quarn_interp::Rc<quarn_interp::concrete::ConcreteClosure>::make()),
        ConcreteValue::make_borrow(make_cell(ConcreteValue::make_f32(0))),
        list_of({ConcreteValue::make_int(1), ConcreteValue::make_f64(0)}),
    };
    // The last two entries show that conversion looks through containers: the borrow fails because
    // of its target, and the list because of its second element, although the int before it is
    // fine. The f32 and f64 kinds are refused while the float kind converts.
    for (const ConcreteValue& value : unsupported) {
        EXPECT_EQ(to_legacy_value(value).error(), error_at_start("host capability received unsupported aggregate"))
            << value.display();
    }
}

TEST(HostBridge, BorrowOfAListGivesCopiesButSharesItsBuffer) {
    const Buffer buffer = buffer_of("ab");
    // The test keeps its own reference to the list cell, so it can still look at the program's
    // list after the argument has been moved into the conversion.
    ConcreteCellRef list_cell = make_cell(list_of({ConcreteValue::make_int(1), ConcreteValue::make_buffer(buffer)}));
    // A borrow of a borrow of the list.
    ConcreteValue argument = ConcreteValue::make_borrow(make_cell(ConcreteValue::make_borrow(list_cell)));
    // Both borrows are followed to the end, and the host sees a plain list with no trace of the
    // borrowing.
    auto host = to_legacy_value(std::move(argument));
    ASSERT_TRUE(host.has_value());
    auto* items = host->get_if<Value::List>();
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->items.size(), 2u);

    // Changing the host list changes nothing in the program's list ...
    items->items[0] = Value::make_int(99);
    EXPECT_EQ(list_cell->get()->list().cells[0]->get()->int_value(), 1);
    // ... but the buffer inside is the program's own.
    items->items[1].get_if<Value::Buffer>()->buffer.set(1, 'Z');
    // Writing 'Z' at index 1 turns "ab" into "aZ" in the handle the test kept from the start.
    EXPECT_EQ(buffer.view(), "aZ");
    EXPECT_TRUE(same(items->items[1].get_if<Value::Buffer>()->buffer, buffer));
}

TEST(HostBridge, HostListResultBecomesFreshCells) {
    const Buffer buffer = buffer_of("x");
    const Value host = Value::make_list({Value::make_str("a"), Value::make_list({Value::make_int(2)}), Value::make_buffer(buffer)});
    // The same host value is converted twice, so any cell shared between the results would show up
    // in the comparison below.
    auto first = from_legacy_value(host);
    auto second = from_legacy_value(host);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_EQ(first->list().cells.size(), 3u);
    EXPECT_EQ(first->list().cells[0]->get()->bytes().view(), "a");
    // Inner lists are converted too, down to an int in a cell of its own.
    EXPECT_EQ(first->list().cells[1]->get()->list().cells[0]->get()->int_value(), 2);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(first->list().cells[i].get(), second->list().cells[i].get());
    // A change through one result's cell is not seen by the other.
    first->list().cells[0]->set(ConcreteValue::make_int(0));
    EXPECT_EQ(second->list().cells[0]->get()->bytes().view(), "a");
    // The buffer stays the one shared buffer.
    EXPECT_TRUE(same(first->list().cells[2]->get()->buffer(), buffer));
}

TEST(HostBridge, BufferArgumentIsTheProgramsBuffer) {
    // Two zero bytes, so the 7 read back below can only come from the write made through the host
    // value.
    const Buffer buffer = *Buffer::zeroed(2);
    auto host = to_legacy_value(ConcreteValue::make_buffer(buffer));
    ASSERT_TRUE(host.has_value());
    host->get_if<Value::Buffer>()->buffer.set(0, 7);
    EXPECT_EQ(buffer.get(0), 7);
    // Identity has to survive the full round trip, or later writes by the program would miss the
    // buffer that the host holds.
    auto back = from_legacy_value(std::move(*host));
    EXPECT_TRUE(same(back->buffer(), buffer));
}

}  // namespace
