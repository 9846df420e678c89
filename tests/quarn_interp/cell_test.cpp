#include "quarn_interp/cell.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

using quarn_interp::CellRef;
using quarn_interp::make_cell;
using quarn_interp::make_empty_cell;
using quarn_interp::ValueCell;

// A value with no spare pattern: its cells keep a std::optional.
struct Plain {
    static inline int alive = 0;
    std::string text;
    CellRef<Plain> inner;  // lets a value refer to a cell, its own included
    explicit Plain(std::string t = "") : text(std::move(t)) { ++alive; }
    Plain(const Plain& other) : text(other.text), inner(other.inner) { ++alive; }
    Plain(Plain&& other) noexcept : text(std::move(other.text)), inner(std::move(other.inner)) { ++alive; }
    Plain& operator=(const Plain&) = default;
    Plain& operator=(Plain&&) = default;
    ~Plain() { --alive; }
};

// A 16-byte value whose tag 0xFF is never used by a program: its cells need no flag.
struct Tagged {
    std::uint8_t tag = 0;
    std::int64_t payload = 0;
};

}  // namespace

template <>
struct quarn_interp::CellNiche<Tagged> {
    static constexpr bool enabled = true;
    static Tagged empty() noexcept { return Tagged{0xFF, 0}; }
    static bool is_empty(const Tagged& value) noexcept { return value.tag == 0xFF; }
};

namespace {

static_assert(sizeof(ValueCell<Tagged>) == sizeof(Tagged), "a niche cell is as large as its value");
static_assert(sizeof(ValueCell<Plain>) > sizeof(Plain), "a plain cell carries a flag");

template <class T>
class CellKinds : public ::testing::Test {};

template <class V>
V value_of(int n);
template <>
Plain value_of<Plain>(int n) {
    return Plain(std::to_string(n));
}
template <>
Tagged value_of<Tagged>(int n) {
    return Tagged{1, n};
}
int number_of(const Plain& v) { return std::stoi(v.text); }
int number_of(const Tagged& v) { return static_cast<int>(v.payload); }

using Kinds = ::testing::Types<Plain, Tagged>;
TYPED_TEST_SUITE(CellKinds, Kinds);

TYPED_TEST(CellKinds, FullEmptySetAndTake) {
    auto cell = make_cell(value_of<TypeParam>(1));
    ASSERT_TRUE(cell->full());
    EXPECT_EQ(number_of(*cell->get()), 1);

    cell->set(value_of<TypeParam>(2));
    EXPECT_EQ(number_of(*cell->get()), 2);

    auto taken = cell->take();  // a move leaves the cell empty
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(number_of(*taken), 2);
    EXPECT_TRUE(cell->empty());
    EXPECT_EQ(cell->get(), nullptr);
    EXPECT_FALSE(cell->take().has_value());  // a second move finds nothing

    cell->set(value_of<TypeParam>(3));  // an empty cell can be filled again
    EXPECT_EQ(number_of(*cell->get()), 3);
    cell->clear();
    EXPECT_TRUE(cell->empty());

    auto fresh = make_empty_cell<TypeParam>();
    EXPECT_TRUE(fresh->empty());
}

TYPED_TEST(CellKinds, HoldersOfOneCellSeeEachOthersWrites) {
    auto cell = make_cell(value_of<TypeParam>(1));
    CellRef<TypeParam> other = cell;  // a second holder, like a borrow or a shared list element
    other->set(value_of<TypeParam>(5));
    EXPECT_EQ(number_of(*cell->get()), 5);
    (void)cell->take();
    EXPECT_TRUE(other->empty());
    EXPECT_EQ(cell.use_count(), 2u);
}

TEST(Cell, ReplacingAValueThatHeldTheLastHandleOfItsOwnCellIsSafe) {
    ASSERT_EQ(Plain::alive, 0);
    ValueCell<Plain>* raw = nullptr;
    {
        auto cell = make_cell(Plain("self"));
        raw = cell.get();
        raw->get()->inner = cell;  // the cell's value keeps the cell alive (a cycle)
    }
    // Only the cycle holds the cell now. Replacing its value drops that last handle, which
    // destroys the cell and the new value with it, after the cell has been updated.
    EXPECT_EQ(Plain::alive, 1);
    raw->set(Plain("new"));
    EXPECT_EQ(Plain::alive, 0);
}

}  // namespace
