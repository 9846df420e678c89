// The machine's values: text forms, truthiness, integer operands, shallow copies, the host bridge
// and the items of a `for` loop.
#include "quarn_vm/value.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace quarn_vm::canonical;
using quarn_interp::Value;
using quarn_vm::VmError;

// Takes the vector by value so that each element can be moved into a slot of its own; the result
// is the sole holder of those slots until it is copied.
VmValue list_of(std::vector<VmValue> values) {
    std::vector<LocalSlot> elements;
    for (auto& value : values) elements.push_back(LocalSlot::of_value(std::move(value)));
    return VmValue::make_list(std::move(elements));
}

// The storage of element `index` of a list: its value, or the empty mark.
VmValue& element(const VmValue& list, std::size_t index) { return *list.list_elements().elements.at(index).holder(); }

TEST(VmValueDisplay, EveryKindHasItsTextForm) {
    struct Case {
        VmValue value;
        std::string text;
    };
    // Unit and an empty byte string both give empty text. Raw floats show their bits in hex rather
    // than a decimal number, and the byte 0xff, which is not valid UTF-8, comes out as the
    // replacement character (ef bf bd). A pointer is padded to eight hex digits: 4096 is 0x1000,
    // so 0x00001000. In the views the last flag picks the StringView form, and the flag before it
    // picks mut_slice over slice.
    const std::vector<Case> cases = {
        {VmValue::unit(), ""},
        {VmValue::make_int(-42), "-42"},
        {VmValue::make_float(3.0), "3"},
        {VmValue::make_float(0.1), "0.1"},
        {VmValue::make_float(-std::numeric_limits<double>::infinity()), "-inf"},
        {VmValue::make_f32(0x3f800000u), "<f32 bits=0x3f800000>"},
        {VmValue::make_f64(0x3ff0000000000000ull), "<f64 bits=0x3ff0000000000000>"},
        {VmValue::make_bool(true), "true"},
        {VmValue::make_string("h\xffi"), "h\xef\xbf\xbdi"},
        {VmValue::make_bytes(SharedBytes(std::string_view("\x00\xab", 2))), "00ab"},
        {VmValue::make_bytes(SharedBytes()), ""},
        {VmValue::make_null(), "null"},
        {list_of({VmValue::make_int(1), VmValue::make_int(2)}), "<list>"},
        {VmValue::make_struct(std::vector<VmStructField>{}), "<struct>"},
        {VmValue::make_enum(VariantId{1}, {}), "<enum>"},
        {VmValue::make_function(3), "<fn>"},
        {VmValue::make_pointer(4096, TypeId{}), "0x00001000"},
        {VmValue::make_view(VmView{0, 5, TypeId{}, false, true}), "<StringView 5 bytes>"},
        {VmValue::make_view(VmView{0, 5, TypeId{}, true, false}), "<mut_slice 5 elements>"},
        {VmValue::make_view(VmView{0, 2, TypeId{}, false, false}), "<slice 2 elements>"},
        {VmValue::make_borrow(make_empty_cell()), "<borrow>"},
        {VmValue::make_closure(Rc<VmClosure>::make()), "<closure>"},
        {VmValue::make_global_place(SymbolId{1}), "<place>"},
    };
    // The kind name identifies the failing row, which the text alone could not do where two kinds
    // share the same form.
    for (const auto& c : cases) EXPECT_EQ(c.value.display(), c.text) << kind_name(c.value.kind());
}

TEST(VmValueTruth, IntsAndBoolsDecideOthersFail) {
    // Comparing the result with a bool passes only if the call succeeded with that value, so a
    // false condition cannot be mistaken for a failure.
    EXPECT_EQ(VmValue::make_int(0).truthy(1, 1), false);
    EXPECT_EQ(VmValue::make_int(-1).truthy(1, 1), true);
    EXPECT_EQ(VmValue::make_bool(true).truthy(1, 1), true);
    // Line and column differ here, so an error that swapped them or used a fixed position would be
    // caught.
    EXPECT_EQ(VmValue::make_null().truthy(4, 5).error(), (VmError{"condition is not bool", 4, 5}));
    EXPECT_EQ(VmValue::make_string("x").truthy(1, 1).error().message, "condition is not bool");
}

TEST(VmValueInteger, IndexOperands) {
    EXPECT_EQ(VmValue::make_int(-3).integer(1, 1), -3);
    EXPECT_EQ(VmValue::make_pointer(4096, TypeId{}).integer(1, 1), 4096);
    // 2^63 is one more than the largest signed 64-bit integer, so it has to fail instead of
    // wrapping to a negative index.
    EXPECT_EQ(VmValue::make_pointer(std::uint64_t{1} << 63, TypeId{}).integer(2, 3).error(),
              (VmError{"pointer does not fit integer", 2, 3}));
    // A bool is accepted as a condition but not as an integer operand; the two conversions take
    // different kinds.
    EXPECT_EQ(VmValue::make_bool(true).integer(1, 1).error().message, "expected integer");
}

TEST(VmValueCopy, ACopiedListSharesItsElements) {
    VmValue first = list_of({VmValue::make_int(1), VmValue::make_int(2)});
    VmValue copy = first;
    // The write goes through the copy into the element storage that both values hold, which is why
    // `first` then reads 9.
    element(copy, 0) = VmValue::make_int(9);
    EXPECT_EQ(first.list().elements[0].readable()->int_value(), 9);
    // An element made a shared cell (for a place of it) stays the element of every holder.
    VmCellRef cell = first.list_elements().elements[1].share();
    // The sharing is checked in both directions: a write through the cell is read through `copy`,
    // then a write through `copy` is read through the cell. If share() had detached the element
    // from the list, one of the two would still show the old value.
    cell->set(VmValue::make_int(7));
    EXPECT_EQ(copy.list().elements[1].readable()->int_value(), 7);
    element(copy, 1) = VmValue::make_int(8);
    EXPECT_EQ(cell->get()->int_value(), 8);
    // A copied text is an independent value: changing the copy's bytes leaves the source.
    VmValue text = VmValue::make_string("ab");
    VmValue other = text;
    // Copies of a string hold the same bytes, as the holder counts further down show, so bytes_mut
    // has to give `other` its own bytes before the append.
    other.bytes_mut().append("c");
    EXPECT_EQ(text.bytes().view(), "ab");
    EXPECT_EQ(other.bytes().view(), "abc");
}

TEST(VmValueCopy, MovedFromValueIsUnitAndSlotMarksStayHidden) {
    VmValue source = VmValue::make_string("x");
    VmValue target = std::move(source);
    EXPECT_TRUE(source.is(VmValue::Kind::Unit));  // NOLINT: the moved-from state is specified here
    EXPECT_EQ(target.display(), "x");
    VmCell cell;
    EXPECT_TRUE(cell.empty());
    // A cell that holds unit is full, while a new cell is empty. The two states must stay apart,
    // because unit is an ordinary value and not the mark for a missing one.
    cell.set(VmValue::unit());
    EXPECT_TRUE(cell.full());
}

// Copies and drops count the handle of every counted kind: a copy adds one holder, dropping a
// copy takes it away, and dropping the last holder releases what the value held.
TEST(VmValueCopy, CopiesAndDropsCountEveryHandleKind) {
    VmCellRef probe = make_cell(VmValue::make_int(1));
    // Each kind keeps its count behind a different accessor, so every row brings its own function
    // to read it.
    struct Case {
        const char* name;
        VmValue value;
        std::function<std::size_t(const VmValue&)> holders;
    };
    // Reading the count must not add a holder, since a fresh value is expected to report exactly
    // 1.
    auto cell_holders = [](const VmValue& value) { return value.borrowed_cell().use_count(); };
    std::vector<Case> cases;
    cases.push_back({"string", VmValue::make_string("abc"), [](const VmValue& v) { return v.bytes().use_count(); }});
    cases.push_back({"bytes", VmValue::make_bytes(SharedBytes(std::string_view("\x01\x02", 2))),
                     [](const VmValue& v) { return v.bytes().use_count(); }});
    cases.push_back({"buffer", VmValue::make_buffer(*quarn_interp::Buffer::from_bytes(std::string_view("xy"))),
                     [](const VmValue& v) { return v.buffer().holders(); }});
    auto closure = Rc<VmClosure>::make();
    closure->captures.push_back(VmCapture{0, probe});
    // Moving the local handle in keeps the closure's count at 1; copying it would start the row at
    // 2 and stop the test at the first assertion.
    cases.push_back({"closure", VmValue::make_closure(std::move(closure)),
                     [](const VmValue& v) { return v.closure().use_count(); }});
    cases.push_back({"borrow", VmValue::make_borrow(make_cell(VmValue::make_int(2))), cell_holders});
    cases.push_back({"cell place", VmValue::make_cell_place(make_cell(VmValue::make_int(3))),
                     [](const VmValue& v) { return v.place_cell().use_count(); }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.holders(c.value), 1u);
        {
            // With `first` and `second` beside the original the count is 3. The move into `moved`
            // passes a holder on without adding one, overwriting `moved` with an int gives it up
            // (2), and the end of the block drops `first` (1).
            VmValue first = c.value;
            VmValue second = first;
            EXPECT_EQ(c.holders(c.value), 3u);
            VmValue moved = std::move(second);
            EXPECT_EQ(c.holders(c.value), 3u);
            moved = VmValue::make_int(0);
            EXPECT_EQ(c.holders(c.value), 2u);
        }
        EXPECT_EQ(c.holders(c.value), 1u);
    }
    EXPECT_EQ(probe.use_count(), 2u);  // the closure's capture
    // Clearing the rows destroys the closure, and with it the capture that held the second handle
    // on `probe`.
    cases.clear();
    EXPECT_EQ(probe.use_count(), 1u);

    // The last holder of a container releases the cells inside, whatever the container's kind.
    std::vector<std::pair<const char*, VmValue>> holders;
    std::vector<LocalSlot> shared_element;
    shared_element.push_back(LocalSlot::of_cell(probe));
    holders.emplace_back("list", VmValue::make_list(std::move(shared_element)));
    holders.emplace_back("struct", VmValue::make_struct(std::vector<VmStructField>{{FieldId{1}, probe}}));
    holders.emplace_back("enum", VmValue::make_enum(VariantId{2}, std::vector<VmCellRef>{probe}));
    for (auto& [name, value] : holders) {
        SCOPED_TRACE(name);
        // The first round sees 4 holders, namely the local handle and the three containers; the
        // next rounds see 3 and 2, so the loop ends at 1.
        const std::size_t held = probe.use_count();
        {
            VmValue copy = value;
            EXPECT_EQ(probe.use_count(), held);  // the copy shares the container
        }
        EXPECT_EQ(probe.use_count(), held);
        value = VmValue::unit();
        EXPECT_EQ(probe.use_count(), held - 1);
    }
    EXPECT_EQ(probe.use_count(), 1u);
}

// A struct whose copies have all been dropped is changed in place again, not copied first.
TEST(VmValueCopy, DroppedCopiesLeaveTheContainerUnshared) {
    VmValue value = VmValue::make_struct(std::vector<VmStructField>{{FieldId{1}, make_cell(VmValue::make_int(1))}});
    // The container's address is kept because comparing addresses shows whether struct_mut made a
    // new container or returned the existing one.
    const VmStruct* before = &value.struct_value();
    {
        VmValue copy = value;
        EXPECT_NE(&copy.struct_mut(), before);  // shared: the copy gets its own container
        EXPECT_EQ(&value.struct_value(), before);
    }
    {
        // This copy is dropped while it still shares the container, whereas the one above had
        // already separated. After both, `value` must count as the only holder again.
        VmValue copy = value;
        (void)copy;
    }
    EXPECT_EQ(&value.struct_mut(), before);
}

TEST(VmHostBridge, ToHostValueConvertsScalarsListsAndBorrows) {
    auto inner = make_cell(VmValue::make_string("t"));
    // The borrow is followed to the text in its cell, so the host receives "t" and not a
    // reference.
    auto value = to_host_value(list_of({VmValue::make_int(1), VmValue::make_borrow(inner), VmValue::unit()}));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, Value::make_list({Value::make_int(1), Value::make_str("t"), Value()}));
    auto buffer = quarn_interp::Buffer::zeroed(2);
    ASSERT_TRUE(buffer.has_value());
    auto shared = to_host_value(VmValue::make_buffer(*buffer));
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(same(shared->get_if<Value::Buffer>()->buffer, *buffer));
}

TEST(VmHostBridge, ToHostValueFailuresAreAtLineOne) {
    VmValue moved = list_of({VmValue::make_int(1)});
    (void)element(moved, 0).take_held();
    struct Case {
        VmValue value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {VmValue::make_string("\xff"), "host string is not UTF-8"},
        {moved, "host list item moved"},
        {VmValue::make_borrow(make_empty_cell()), "host borrow is dead"},
        {VmValue::make_f32(0), "host capability argument is unsupported"},
        {VmValue::make_struct(std::vector<VmStructField>{}), "host capability argument is unsupported"},
        {VmValue::make_function(0), "host capability argument is unsupported"},
    };
    for (const auto& c : cases) {
        auto result = to_host_value(c.value);
        ASSERT_FALSE(result.has_value()) << c.message;
        // to_host_value is given no source position, so its errors carry the fixed position 1:1.
        EXPECT_EQ(result.error(), (VmError{c.message, 1, 1}));
    }
}

TEST(VmHostBridge, DeeplyNestedListsAreRefusedNotRecursedInto) {
    // Wraps the integer 1 in `depth` lists, so nested(2) is [[1]].
    auto nested = [](int depth) {
        VmValue value = VmValue::make_int(1);
        for (int i = 0; i < depth; ++i) value = list_of({value});
        return value;
    };
    auto shallow = to_host_value(nested(100));
    ASSERT_TRUE(shallow.has_value());
    EXPECT_EQ(shallow->kind(), Value::Kind::List);
    // The limit lies somewhere between 100 and 10,000 levels; the test does not fix where. The
    // deep value is also destroyed here, so releasing such a nest must work as well.
    EXPECT_EQ(to_host_value(nested(10'000)).error(), (VmError{"host capability argument is unsupported", 1, 1}));
}

TEST(VmHostBridge, FromHostValueMakesFreshCells) {
    auto value = from_host_value(Value::make_list({Value::make_str("a"), Value(Value::Null{}), Value()}));
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->is(VmValue::Kind::List));
    // This reference points into `value`, which must outlive it; the assertions before it make
    // sure that there is a list to read.
    const auto& elements = value->list().elements;
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].readable()->display(), "a");
    EXPECT_TRUE(elements[1].readable()->is(VmValue::Kind::Null));
    EXPECT_TRUE(elements[2].readable()->is(VmValue::Kind::Unit));
}

}  // namespace
