// Values into sequences of values: `for` items, the program-argument list, fresh cells,
// in-order evaluation and the host-list conversion.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "quarn_interp/concrete/sequences.hpp"
#include "tests/quarn_interp/concrete/value_builders.hpp"

namespace {

using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::concrete::evaluate_in_order;
using quarn_interp::concrete::evaluate_into_cells;
using quarn_interp::concrete::for_items;
using quarn_interp::concrete::fresh_cells;
using quarn_interp::concrete::list_to_host_list;
using quarn_interp::concrete::program_argument_list;
using quarn_interp::concrete::runtime_error;
using quarn_interp::concrete::RuntimeError;
using quarn_interp::concrete::text_characters;
using quarn_test::cell_of;
using quarn_test::empty_cell;
using quarn_test::int_value;
using quarn_test::list_value;
using quarn_test::text_value;

// Checks the helpers that turn one value, a list of strings or a range of expressions into a
// sequence of values or cells. Most tests build an input with the shared builders, call one helper
// and compare the displayed texts, which this function collects in order. Two questions run
// through them: whether the result shares cells with its source, and where work stops when an
// element is missing or a callback fails. Cells are changed after the call to expose sharing, and
// callbacks record or count their calls to show the stopping point.
std::vector<std::string> texts_of(const std::vector<ConcreteValue>& values) {
    std::vector<std::string> texts;
    for (const auto& value : values) texts.push_back(value.display());
    return texts;
}

TEST(ForItems, TextGivesOneStringPerScalarValue) {
    // The text is 1 + 2 + 4 = 7 bytes long but has three scalar values, so an item count of 3
    // rules out splitting by byte.
    const auto items = for_items(text_value("aé😀"), 3, 4);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[1].bytes().size(), 2u);  // é is two bytes, one item
    EXPECT_EQ(texts_of(*items), (std::vector<std::string>{"a", "é", "😀"}));
    EXPECT_TRUE(for_items(text_value(""), 1, 1)->empty());
}

TEST(ForItems, InvalidTextFailsBeforeAnyItem) {
    // The byte 0xFF never occurs in UTF-8. The two good characters before it are not handed out:
    // the caller gets an error in place of the whole sequence, so no loop body could run on a part
    // of it.
    const auto items = for_items(text_value("ok\xFF"), 3, 4);
    ASSERT_FALSE(items.has_value());
    // The comparison covers the message and the position, which is the 3, 4 passed to for_items.
    EXPECT_EQ(items.error(), (RuntimeError{"hosted str is not UTF-8", 3, 4}));
    // 0xE2 opens a three-byte sequence and 0x82 continues it, but the third byte is absent, so a
    // text cut off in mid-character is refused too.
    EXPECT_FALSE(text_characters("\xE2\x82").has_value());
}

TEST(ForItems, ListIsASnapshotOfShallowCopies) {
    // `inner` keeps its own name so that its cell can be changed after the items are made; the
    // copy placed in `list` shares that cell.
    const ConcreteValue inner = list_value({int_value(9)});
    ConcreteValue list = list_value({int_value(1), inner});
    const auto items = for_items(list, 1, 1);
    ASSERT_TRUE(items.has_value());

    // Later changes to the list are not seen by the items ...
    list.list().cells[0]->set(int_value(100));
    // The items were gathered from two cells, so this third one adds nothing to them.
    list.list_mut().cells.push_back(cell_of(int_value(3)));
    EXPECT_EQ(texts_of(*items), (std::vector<std::string>{"1", "[9]"}));
    // ... but an item that is a list shares its cells with the original.
    inner.list().cells[0]->set(int_value(10));
    // `inner`, the element of `list` and the item all reach the same cell, so the change from 9 to
    // 10 shows in the item.
    EXPECT_EQ((*items)[1].display(), "[10]");
}

TEST(ForItems, BorrowOfAListIsIteratedThroughTheBorrow) {
    // The list sits inside `holder`, and the borrow refers to that cell, not to the list directly.
    // for_items has to go through the cell to find the two elements.
    const ConcreteCellRef holder = cell_of(list_value({int_value(1), int_value(2)}));
    const auto items = for_items(ConcreteValue::make_borrow(holder), 1, 1);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(texts_of(*items), (std::vector<std::string>{"1", "2"}));
}

TEST(ForItems, Failures) {
    // The empty cell stands for an element that was moved out. The full cell in front of it does
    // not save the call: one hole fails the whole sequence.
    const std::vector<ConcreteCellRef> with_hole{cell_of(int_value(1)), empty_cell()};
    struct Case {
        const char* name;
        ConcreteValue iterable;
        const char* message;
    };
    // A borrow is followed only to a list here: text is iterable by itself but not behind a
    // borrow. A borrow of an empty cell gives "value is not iterable", while an empty cell inside
    // a list gives "for item was moved", so the two kinds of emptiness must stay distinct.
    const Case cases[] = {
        {"moved element", ConcreteValue::make_list(with_hole), "for item was moved"},
        {"moved element behind a borrow", ConcreteValue::make_borrow(cell_of(ConcreteValue::make_list(with_hole))),
         "for item was moved"},
        {"integer", int_value(3), "value is not iterable"},
        {"bytes", ConcreteValue::make_bytes(quarn_interp::SharedBytes("ab")), "value is not iterable"},
        {"empty borrowed cell", ConcreteValue::make_borrow(empty_cell()), "value is not iterable"},
        {"borrowed text", ConcreteValue::make_borrow(cell_of(text_value("ab"))), "value is not iterable"},
    };
    for (const auto& c : cases) {
        const auto items = for_items(c.iterable, 7, 2);
        ASSERT_FALSE(items.has_value()) << c.name;
        EXPECT_EQ(items.error(), (RuntimeError{c.message, 7, 2})) << c.name;
    }
}

TEST(ProgramArguments, EveryCallMakesNewCells) {
    const std::vector<std::string> args{"one", "two"};
    const ConcreteValue first = program_argument_list(args);
    const ConcreteValue second = program_argument_list(args);
    EXPECT_EQ(first.display(), "[one, two]");
    // set changes the contents of the existing cell, so `second` would show "changed" as well if
    // the two lists shared cells.
    first.list().cells[0]->set(text_value("changed"));
    EXPECT_EQ(second.display(), "[one, two]");
    EXPECT_EQ(program_argument_list({}).display(), "[]");
}

TEST(FreshCells, OneFullCellPerValueInOrder) {
    std::vector<ConcreteValue> values;
    values.push_back(int_value(1));
    values.push_back(text_value("b"));
    // The vector is handed over by move, so `values` should not be read after this call.
    const auto cells = fresh_cells(std::move(values));
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[1]->get()->display(), "b");
    EXPECT_FALSE(same(cells[0], cells[1]));
}

TEST(EvaluateInOrder, StopsAtTheFirstFailure) {
    const std::vector<int> expressions{1, 2, -3, 4};
    std::vector<int> seen;
    // The expression is recorded before the sign is tested, so `seen` includes the one that fails.
    // For -3 the error's column is 3, and 4 is never reached, which leaves 1, 2, -3.
    const auto evaluate = [&](int expression) -> std::expected<ConcreteValue, RuntimeError> {
        seen.push_back(expression);
        if (expression < 0) return std::unexpected(runtime_error("bad", 1, static_cast<std::uint64_t>(-expression)));
        return int_value(expression);
    };
    const auto values = evaluate_in_order(expressions, evaluate);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error(), (RuntimeError{"bad", 1, 3}));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, -3}));

    // The callback holds `seen` by reference and is used again below; without the clear, the list
    // would still begin with 1, 2, -3.
    seen.clear();
    const std::vector<int> fine{5, 6};
    // The same callback feeds the variant that returns cells, which make_list takes as they are,
    // with no further wrapping.
    const auto cells = evaluate_into_cells(fine, evaluate);
    ASSERT_TRUE(cells.has_value());
    EXPECT_EQ(ConcreteValue::make_list(*cells).display(), "[5, 6]");
    EXPECT_EQ(seen, (std::vector<int>{5, 6}));
}

TEST(HostList, ConvertsCopiesInOrderAndStopsAtAMovedElement) {
    // Refusing Bool gives the converter a failure of its own, separate from the one for a moved
    // element.
    const auto to_text = [](ConcreteValue value) -> std::expected<std::string, RuntimeError> {
        if (value.is(ConcreteValue::Kind::Bool)) return std::unexpected(runtime_error("no bools", 1, 1));
        return value.display();
    };
    const ConcreteValue good = list_value({int_value(1), text_value("x")});
    const auto host = list_to_host_list<std::string>(good.list(), to_text);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(*host, (std::vector<std::string>{"1", "x"}));

    int calls = 0;
    const auto counting = [&](ConcreteValue value) {
        ++calls;
        return to_text(std::move(value));
    };
    // The full cell after the hole matters: had the conversion skipped the hole and gone on,
    // `calls` would be 2.
    const ConcreteValue holed = ConcreteValue::make_list({cell_of(int_value(1)), empty_cell(), cell_of(int_value(3))});
    const auto failed = list_to_host_list<std::string>(holed.list(), counting);
    ASSERT_FALSE(failed.has_value());
    // The call passes no position, and the error carries 1, 1.
    EXPECT_EQ(failed.error(), (RuntimeError{"host list element was moved", 1, 1}));
    EXPECT_EQ(calls, 1);  // the first element converted, then the moved one stopped it

    const ConcreteValue with_bool = list_value({ConcreteValue::make_bool(true)});
    // The converter's own error comes out of list_to_host_list with its message unchanged.
    EXPECT_EQ(list_to_host_list<std::string>(with_bool.list(), to_text).error().message, "no bools");
}

}  // namespace
