// Interpreter values and cells: making and inspecting values, reading cells under ownership
// actions, shallow copies that share cells, containers, and the deep copy with its memo.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_interp/concrete/closure.hpp"
#include "quarn_interp/concrete/value.hpp"
#include "tests/quarn_interp/concrete/value_builders.hpp"

namespace {

using quarn_hir::OwnershipAction;
using quarn_interp::Buffer;
using quarn_interp::Rc;
using quarn_interp::SharedBytes;
using quarn_interp::concrete::clone_slot;
using quarn_interp::concrete::clone_value;
using quarn_interp::concrete::ClosureCode;
using quarn_interp::concrete::CloneMemo;
using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteClosure;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::concrete::ConcreteView;
using quarn_interp::concrete::FieldId;
using quarn_interp::concrete::Flow;
using quarn_interp::concrete::LocalId;
using quarn_interp::concrete::read_slot;
using quarn_interp::concrete::RuntimeError;
using quarn_interp::concrete::StructField;
using quarn_interp::concrete::SymbolId;
using quarn_interp::concrete::TypeId;
using quarn_interp::concrete::VariantId;
using quarn_test::cell_of;
using quarn_test::empty_cell;
using quarn_test::int_value;
using quarn_test::list_value;
using quarn_test::text_value;
using Kind = ConcreteValue::Kind;

// ---------------------------------------------------------------------------------------------
// Values

TEST(Values, KindsAndPayloadsRoundTrip) {
    // A default-made value is Unit, which is also what a moved-from value becomes.
    EXPECT_EQ(ConcreteValue().kind(), Kind::Unit);
    EXPECT_EQ(int_value(-5).int_value(), -5);
    EXPECT_EQ(ConcreteValue::make_float(2.5).float_value(), 2.5);
    // make_f32 and make_f64 take bit patterns, not numbers, and the same bits must come back.
    // Passing them through a floating-point conversion could change them.
    EXPECT_EQ(ConcreteValue::make_f32(0xdeadbeef).f32_bits(), 0xdeadbeefu);
    EXPECT_EQ(ConcreteValue::make_f64(0x8000000000000001).f64_bits(), 0x8000000000000001u);
    EXPECT_TRUE(ConcreteValue::make_bool(true).bool_value());
    EXPECT_EQ(text_value("abc").bytes().view(), "abc");
    EXPECT_EQ(ConcreteValue::make_null().kind(), Kind::Null);

    // The address lies 16 below the top of the 64-bit range, so it survives only if it is held as
    // a full unsigned 64-bit number.
    const auto pointer = ConcreteValue::make_pointer(0xffff'ffff'ffff'fff0, TypeId{9});
    EXPECT_EQ(pointer.pointer_address(), 0xffff'ffff'ffff'fff0u);
    EXPECT_EQ(pointer.pointer_pointee(), TypeId{9});

    const auto function = ConcreteValue::make_function(SymbolId{3}, {TypeId{1}, TypeId{2}});
    EXPECT_EQ(function.function_symbol(), SymbolId{3});
    ASSERT_EQ(function.function_type_args().size(), 2u);
    EXPECT_EQ(function.function_type_args()[1], TypeId{2});
    // The type arguments may be left out, which reads back as an empty list.
    EXPECT_TRUE(ConcreteValue::make_function(SymbolId{4}).function_type_args().empty());

    const ConcreteView view{0x1000'0000, 12, TypeId{5}, true, false};
    EXPECT_EQ(ConcreteValue::make_view(view).view(), view);

    // The variant id 1 and the discriminant 40 differ on purpose: they are stored separately, and
    // neither is derived from the other.
    const auto e = ConcreteValue::make_enum(SymbolId{7}, VariantId{1}, 40, {cell_of(int_value(1))});
    EXPECT_EQ(e.enum_value().symbol, SymbolId{7});
    EXPECT_EQ(e.enum_value().variant, VariantId{1});
    EXPECT_EQ(e.enum_value().discriminant, 40u);
    EXPECT_EQ(e.enum_value().payloads.size(), 1u);
}

TEST(Values, AskingTheWrongKindIsABrokenInvariant) {
    // A wrong accessor throws std::logic_error instead of returning a RuntimeError, so callers
    // must check the kind first. The exception marks a mistake in the interpreter, not in the
    // program it runs.
    EXPECT_THROW((void)int_value(1).float_value(), std::logic_error);
    EXPECT_THROW((void)ConcreteValue::make_null().list(), std::logic_error);
    // bytes() serves two kinds: it answers here for a Bytes value, and it also reads the contents
    // of a string.
    EXPECT_NO_THROW((void)ConcreteValue::make_bytes(SharedBytes("x")).bytes());
}

TEST(Values, MovingLeavesUnitAndAssignmentMayDropTheSourcesOwner) {
    ConcreteValue list = list_value({int_value(1)});
    ConcreteValue moved = std::move(list);
    EXPECT_EQ(list.kind(), Kind::Unit);  // NOLINT: the moved-from state is part of the contract
    EXPECT_EQ(moved.display(), "[1]");

    // The only holder of the inner list is an element of `outer`; assigning that element's
    // value to `outer` drops the old list only after the new value is in place.
    ConcreteValue outer = list_value({list_value({int_value(2)})});
    // `outer` goes from [[2]] to [2]. The right-hand side is a reference into a cell that `outer`
    // itself keeps alive, so releasing first would leave nothing to copy from.
    outer = *outer.list().cells[0]->get();
    EXPECT_EQ(outer.display(), "[2]");
    // The same overlap with a move: the integer lives in a cell of the list being replaced, and it
    // has to be taken out before that list is released. `outer` goes from [2] to 2.
    outer = std::move(*outer.list().cells[0]->get());
    EXPECT_EQ(outer.display(), "2");
}

TEST(Values, EarlyReturnGivesItsValueBack) {
    auto early = ConcreteValue::make_early_return(list_value({int_value(1)}));
    ConcreteValue copy = early;  // two holders: taking out copies
    // Taking the value out turns `copy` into Unit but must leave `early` intact, because both held
    // the same early return.
    ConcreteValue inner = copy.take_early_return_value();
    EXPECT_EQ(copy.kind(), Kind::Unit);
    EXPECT_EQ(inner.display(), "[1]");
    EXPECT_EQ(early.early_return_value().display(), "[1]");
    // The copy and the original share the element cells, as any shallow copy does.
    EXPECT_TRUE(same(inner.list().cells[0], early.early_return_value().list().cells[0]));
}

TEST(Values, FlowCarriesAValueOnlyForReturn) {
    EXPECT_TRUE(Flow::normal().is_normal());
    EXPECT_EQ(Flow::break_loop().kind, Flow::Kind::Break);
    EXPECT_EQ(Flow::continue_loop().kind, Flow::Kind::Continue);
    // The returned value travels inside the Flow, so whoever receives a Return reads it from
    // `value`.
    const Flow flow = Flow::return_with(int_value(3));
    EXPECT_EQ(flow.kind, Flow::Kind::Return);
    EXPECT_EQ(flow.value.int_value(), 3);
}

// ---------------------------------------------------------------------------------------------
// read_slot

TEST(ReadSlot, EmptyCellFailsForCopyAndMoveButCanBeBorrowed) {
    const ConcreteCellRef cell = empty_cell();
    // Copy and Move both need a value, so an empty cell fails them, and the error carries the
    // position of this read.
    for (const auto action : {OwnershipAction::Copy, OwnershipAction::Move}) {
        const auto result = read_slot(cell, action, 4, 9);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (RuntimeError{"use after move", 4, 9}));
    }
    // A borrow only refers to the cell and does not look inside, so emptiness is no error at this
    // point. It surfaces when something is read through the borrow.
    for (const auto action : {OwnershipAction::Borrow, OwnershipAction::BorrowMut}) {
        const auto result = read_slot(cell, action, 4, 9);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->kind(), Kind::Borrow);
        EXPECT_TRUE(same(result->borrowed_cell(), cell));
        // A later read through the borrow finds the cell still empty.
        EXPECT_FALSE(read_slot(result->borrowed_cell(), OwnershipAction::Copy, 5, 1).has_value());
    }
}

TEST(ReadSlot, CopyKeepsTheValueAndMoveEmptiesTheCellOnce) {
    const ConcreteCellRef cell = cell_of(text_value("x"));
    auto copied = read_slot(cell, OwnershipAction::Copy, 1, 1);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied->display(), "x");
    EXPECT_TRUE(cell->full());

    // Move takes the text out and leaves the cell empty, unlike the Copy before it.
    auto moved = read_slot(cell, OwnershipAction::Move, 1, 1);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->display(), "x");
    EXPECT_TRUE(cell->empty());
    // The second move reports its own position, 2, 3, and not the place where the value was first
    // moved.
    const auto again = read_slot(cell, OwnershipAction::Move, 2, 3);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), (RuntimeError{"use after move", 2, 3}));
}

TEST(ReadSlot, CopyOfAListSharesElementCells) {
    // The list lies inside the cell `local`. Copying it gives a second list value whose elements
    // are the very same cells.
    const ConcreteCellRef local = cell_of(list_value({int_value(1), int_value(2)}));
    auto copy = read_slot(local, OwnershipAction::Copy, 1, 1);
    ASSERT_TRUE(copy.has_value());
    // Assigning to an element of the copy changes the element seen through the first list.
    copy->list().cells[1]->set(int_value(20));
    EXPECT_EQ(local->get()->display(), "[1, 20]");
}

// ---------------------------------------------------------------------------------------------
// Containers

TEST(Containers, ChangingAContainerLeavesItsCopiesAlone) {
    ConcreteValue list = list_value({int_value(1)});
    const ConcreteValue copy = list;
    // list_mut must give `list` a container of its own before the change, since `copy` was made
    // from it by a shallow copy. Only the row of cells is separated, not the cells themselves.
    list.list_mut().cells.push_back(cell_of(int_value(2)));
    EXPECT_EQ(list.display(), "[1, 2]");
    EXPECT_EQ(copy.display(), "[1]");
    // The cells that were there stay shared.
    EXPECT_TRUE(same(list.list().cells[0], copy.list().cells[0]));

    ConcreteValue e = ConcreteValue::make_enum(SymbolId{1}, VariantId{0}, 0, {});
    const ConcreteValue e_copy = e;
    // Enum payloads follow the same rule: the added cell appears in `e` but not in the earlier
    // copy.
    e.enum_mut().payloads.push_back(cell_of(int_value(1)));
    EXPECT_TRUE(e_copy.enum_value().payloads.empty());
}

TEST(Containers, StructFieldsAreOrderedAndTheLaterDuplicateWins) {
    // The ids arrive as 5, 1, 5. The result holds two fields, 1 then 5, and field 5 has the later
    // value, 55.
    ConcreteValue s = ConcreteValue::make_struct(SymbolId{2}, {StructField{FieldId{5}, cell_of(int_value(50))},
                                                               StructField{FieldId{1}, cell_of(int_value(10))},
                                                               StructField{FieldId{5}, cell_of(int_value(55))}});
    const auto& fields = s.struct_value().fields;
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].id, FieldId{1});
    EXPECT_EQ(fields[1].id, FieldId{5});
    // find gives a pointer to the cell handle, or null for an unknown id. Hence the steps here:
    // one dereference for the handle, then get() for the value in the cell.
    EXPECT_EQ((*s.struct_value().find(FieldId{5}))->get()->int_value(), 55);
    EXPECT_EQ(s.struct_value().find(FieldId{3}), nullptr);

    const ConcreteValue copy = s;
    // Id 3 is inserted between 1 and 5, so it lands at index 1 and the order by id holds. The new
    // field has an empty cell, which counts as moved out until something is stored in it.
    ConcreteCellRef& made = s.struct_mut().find_or_insert_empty(FieldId{3});
    EXPECT_TRUE(made->empty());
    EXPECT_EQ(s.struct_value().fields[1].id, FieldId{3});
    EXPECT_EQ(copy.struct_value().find(FieldId{3}), nullptr);  // the copy's map is its own
    EXPECT_TRUE(same(*s.struct_value().find(FieldId{1}), *copy.struct_value().find(FieldId{1})));

    // Setting a field on the struct takes a whole cell, whereas set on a cell takes a value and is
    // seen by each holder of that cell.
    s.struct_mut().set(FieldId{1}, cell_of(int_value(11)));
    EXPECT_EQ((*s.struct_value().find(FieldId{1}))->get()->int_value(), 11);
}

TEST(Containers, ClosureCapturesAreKeyedByLocal) {
    ConcreteClosure closure;
    // Captures arrive for locals 4, 2, 4 and end as two entries ordered by local: 2, then 4 with
    // the later value, 40.
    closure.set_capture(LocalId{4}, cell_of(int_value(4)));
    closure.set_capture(LocalId{2}, cell_of(int_value(2)));
    closure.set_capture(LocalId{4}, cell_of(int_value(40)));
    ASSERT_EQ(closure.captures.size(), 2u);
    EXPECT_EQ(closure.captures[0].local, LocalId{2});
    EXPECT_EQ((*closure.find_capture(LocalId{4}))->get()->int_value(), 40);
    // A local that was not captured gives null, so a caller must test the pointer before using it.
    EXPECT_EQ(closure.find_capture(LocalId{3}), nullptr);
}

TEST(Containers, DroppingAVeryLongChainDoesNotRecurse) {
    // A linked list of enum values a million long, each holding the next in a payload cell.
    ConcreteValue chain = ConcreteValue::make_enum(SymbolId{1}, VariantId{0}, 0, {});
    for (int i = 0; i < 1'000'000; ++i) {
        // The old chain is moved into the new cell, so each link ends up with a single holder and
        // the whole chain hangs on `chain` alone.
        chain = ConcreteValue::make_enum(SymbolId{1}, VariantId{1}, 1, {cell_of(std::move(chain))});
    }
    // Dropping the head sets free all the links within this one statement. A release that called
    // itself for each link would need about a million nested native calls and could exhaust the
    // stack. There is nothing to compare afterwards; getting past this line is the check.
    chain = ConcreteValue();
    SUCCEED();
}

// ---------------------------------------------------------------------------------------------
// Deep copy

TEST(DeepCopy, CellBorrowedFromInsideItsOwnListPointsAtTheNewCell) {
    // The cell has to exist before a borrow of it can be made, so it starts with a placeholder 0
    // and gets its list on the next line. That closes a cycle: the cell holds the list, whose
    // second element borrows the cell.
    const ConcreteCellRef cell = cell_of(int_value(0));
    cell->set(list_value({int_value(1), ConcreteValue::make_borrow(cell)}));

    CloneMemo memo;
    // On its way through the list the copy meets `cell` again. The memo must then answer with the
    // copy already begun, or the walk would never end.
    const ConcreteCellRef copy = clone_slot(cell, memo);
    ASSERT_FALSE(same(copy, cell));
    const ConcreteValue& borrow = *copy->get()->list().cells[1]->get();
    ASSERT_EQ(borrow.kind(), Kind::Borrow);
    EXPECT_TRUE(same(borrow.borrowed_cell(), copy));
    // Nothing of the copy is shared with the source.
    EXPECT_FALSE(same(copy->get()->list().cells[0], cell->get()->list().cells[0]));
    // list_handle compares the containers themselves: besides the cells, the list that holds them
    // must be new as well.
    EXPECT_FALSE(same(copy->get()->list_handle(), cell->get()->list_handle()));
    EXPECT_EQ(copy->get()->list().cells[0]->get()->int_value(), 1);

    cell->clear();  // break both cycles so the test does not leak them
    copy->clear();
}

TEST(DeepCopy, SharedCellsStaySharedAndEmptyCellsStayEmpty) {
    // One cell is placed in two fields, so a copy made field by field without a memo would split
    // it into two unrelated cells.
    const ConcreteCellRef shared = cell_of(int_value(7));
    const ConcreteValue source = ConcreteValue::make_struct(
        SymbolId{1}, {StructField{FieldId{0}, shared}, StructField{FieldId{1}, shared},
                      StructField{FieldId{2}, empty_cell()}});
    CloneMemo memo;
    const ConcreteValue copy = clone_value(source, memo);
    const auto& fields = copy.struct_value().fields;
    EXPECT_TRUE(same(fields[0].cell, fields[1].cell));
    EXPECT_FALSE(same(fields[0].cell, shared));
    EXPECT_TRUE(fields[2].cell->empty());
    // Three fields but only two cells: the shared one counts once, and the empty one counts too.
    EXPECT_EQ(memo.copied_cells(), 2u);
    // copy_of is asked with the source cell. The null check has to come before the dereference on
    // the next line.
    ASSERT_NE(memo.copy_of(shared), nullptr);
    EXPECT_TRUE(same(*memo.copy_of(shared), fields[0].cell));

    // Writing through the copy leaves the source alone.
    fields[0].cell->set(int_value(8));
    EXPECT_EQ(shared->get()->int_value(), 7);
}

TEST(DeepCopy, OneMemoKeepsSharingAcrossSeveralCopies) {
    // Two globals that hold borrows of one cell, copied one after the other as a session copy is.
    const ConcreteCellRef target = cell_of(int_value(1));
    const ConcreteCellRef first = cell_of(ConcreteValue::make_borrow(target));
    const ConcreteCellRef second = cell_of(ConcreteValue::make_borrow(target));
    // The memo must outlive both calls. With a new memo for the second one, `target` would be
    // copied twice and the two borrows would no longer meet in one cell.
    CloneMemo memo;
    const ConcreteCellRef first_copy = clone_slot(first, memo);
    const ConcreteCellRef second_copy = clone_slot(second, memo);
    EXPECT_TRUE(same(first_copy->get()->borrowed_cell(), second_copy->get()->borrowed_cell()));
    EXPECT_FALSE(same(first_copy->get()->borrowed_cell(), target));
    EXPECT_TRUE(same(clone_slot(first, memo), first_copy));  // asked again: the same copy
}

TEST(DeepCopy, BufferIsSharedByCopyAndIndependentAfterDeepCopy) {
    const Buffer buffer = *Buffer::from_bytes(std::string_view("abc"));
    const ConcreteValue value = ConcreteValue::make_buffer(buffer);

    const ConcreteValue shallow = value;
    // The shallow copy writes into the same storage, so "abc" becomes "xbc" for the original as
    // well. Constness of the value does not extend to the buffer's bytes.
    ASSERT_TRUE(shallow.buffer().set(0, 'x'));
    EXPECT_EQ(value.buffer().view(), "xbc");

    CloneMemo memo;
    const ConcreteValue deep = clone_value(value, memo);
    EXPECT_EQ(deep.buffer().view(), "xbc");
    // After the deep copy each side has its own bytes: the write turns the copy into "xyc" and
    // leaves the source at "xbc".
    ASSERT_TRUE(deep.buffer().set(1, 'y'));
    EXPECT_EQ(deep.buffer().view(), "xyc");
    EXPECT_EQ(value.buffer().view(), "xbc");
}

TEST(DeepCopy, ABufferHeldTwiceBecomesOneNewBufferHeldTwice) {
    const ConcreteValue buffer = ConcreteValue::make_buffer(*Buffer::zeroed(2));
    // The two elements lie in separate cells but hold one buffer. Keeping track of cells alone
    // would give two new buffers, so the memo has to remember buffers too.
    const ConcreteValue pair = list_value({buffer, buffer});
    CloneMemo memo;
    const ConcreteValue copy = clone_value(pair, memo);
    const Buffer& a = copy.list().cells[0]->get()->buffer();
    const Buffer& b = copy.list().cells[1]->get()->buffer();
    EXPECT_TRUE(same(a, b));
    EXPECT_FALSE(same(a, buffer.buffer()));
}

TEST(DeepCopy, ClosureGetsNewCapturesAndKeepsItsCode) {
    const ConcreteCellRef captured = cell_of(int_value(3));
    auto closure = Rc<ConcreteClosure>::make();
    closure->set_capture(LocalId{1}, captured);
    // The code is held through a pointer to const, so the closure and its deep copy can go on
    // pointing to the same one.
    closure->code = Rc<const ClosureCode>::make();
    const ConcreteValue value = ConcreteValue::make_closure(closure);

    const ConcreteValue shallow = value;
    // A shallow copy keeps the very same closure object, captures included; only the deep copy
    // below makes a new one.
    EXPECT_TRUE(same(shallow.closure(), closure));

    CloneMemo memo;
    const ConcreteValue deep = clone_value(value, memo);
    // Three things are told apart here: the closure object and the captured cell must be new,
    // while the code must stay the one the source uses.
    ASSERT_FALSE(same(deep.closure(), closure));
    const ConcreteCellRef& copied = deep.closure()->captures.at(0).cell;
    EXPECT_FALSE(same(copied, captured));
    EXPECT_EQ(copied->get()->int_value(), 3);
    EXPECT_TRUE(same(deep.closure()->code, closure->code));
}

TEST(DeepCopy, ScalarsTextsPointersViewsAndEarlyReturnsCopyTheirContents) {
    // The nested early return has to remain the last entry, because the check after the loop picks
    // it by position.
    const ConcreteValue values[] = {
        int_value(-1), ConcreteValue::make_float(0.5), ConcreteValue::make_f32(1), ConcreteValue::make_f64(2),
        ConcreteValue::make_bool(true), text_value("t"), ConcreteValue::make_bytes(SharedBytes("b")),
        ConcreteValue::make_null(), ConcreteValue::make_function(SymbolId{2}, {TypeId{1}}),
        ConcreteValue::make_pointer(0x1000, TypeId{1}), ConcreteValue::make_view(ConcreteView{1, 2, TypeId{3}, false, true}),
        ConcreteValue::make_early_return(ConcreteValue::make_early_return(list_value({int_value(4)}))),
    };
    for (const auto& value : values) {
        CloneMemo memo;
        const ConcreteValue copy = clone_value(value, memo);
        // The kind is compared as well as the text, since values of different kinds could display
        // alike.
        EXPECT_EQ(copy.kind(), value.kind());
        EXPECT_EQ(copy.display(), value.display());
    }
    // The list inside the early returns is a new list with new cells.
    CloneMemo memo;
    // std::size gives the length of the array, so this is its last entry.
    const ConcreteValue& nested = values[std::size(values) - 1];
    const ConcreteValue copy = clone_value(nested, memo);
    // Two early returns are wrapped around the list, so two calls are needed to reach it.
    const ConcreteValue& inner = copy.early_return_value().early_return_value();
    EXPECT_FALSE(same(inner.list().cells[0], nested.early_return_value().early_return_value().list().cells[0]));
}

TEST(DeepCopy, VeryDeepValuesCopyWithoutNativeRecursion) {
    ConcreteValue value = int_value(1);
    // Each round puts the previous value into a new cell inside a new list. The copy is shallow,
    // so a round costs the same at any depth, and a million rounds give a million nested lists.
    for (int i = 0; i < 1'000'000; ++i) value = list_value({value});
    CloneMemo memo;
    const ConcreteValue copy = clone_value(value, memo);
    // There is one cell per level, and the innermost holds the integer 1. A copy that called
    // itself per level would need as many nested native calls.
    EXPECT_EQ(memo.copied_cells(), 1'000'000u);
    // The descent uses a pointer in a loop, for the same reason that the copy may not recurse.
    // Both chains are also dropped when the test ends, so this test depends on the non-recursive
    // release too.
    const ConcreteValue* innermost = &copy;
    while (innermost->is(Kind::List)) innermost = innermost->list().cells[0]->get();
    EXPECT_EQ(innermost->int_value(), 1);
}

}  // namespace
