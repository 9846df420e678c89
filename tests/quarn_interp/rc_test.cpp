#include "quarn_interp/rc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using quarn_interp::Rc;

// Counts how many values are alive, to see every destruction happen exactly once.
struct Tracked {
    static inline int alive = 0;
    std::string name;
    explicit Tracked(std::string n) : name(std::move(n)) { ++alive; }
    Tracked(const Tracked& other) : name(other.name) { ++alive; }
    ~Tracked() { --alive; }
};

TEST(Rc, CopiesShareOneValueAndTheLastHandleDestroysIt) {
    ASSERT_EQ(Tracked::alive, 0);
    {
        auto a = Rc<Tracked>::make("x");
        EXPECT_EQ(a.use_count(), 1u);
        EXPECT_TRUE(a.unique());
        {
            Rc<Tracked> b = a;
            EXPECT_TRUE(same(a, b));
            EXPECT_EQ(a.identity(), b.identity());
            EXPECT_EQ(a.use_count(), 2u);
            b->name = "changed";  // seen through every handle
            EXPECT_EQ(a->name, "changed");
        }
        EXPECT_EQ(a.use_count(), 1u);
        EXPECT_EQ(Tracked::alive, 1);
    }
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(Rc, MoveAssignmentAndResetKeepCountsRight) {
    {
        auto a = Rc<Tracked>::make("a");
        auto b = Rc<Tracked>::make("b");
        Rc<Tracked> moved = std::move(a);
        EXPECT_FALSE(a);  // NOLINT: a moved-from handle is null
        EXPECT_EQ(a.use_count(), 0u);
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_EQ(moved->name, "a");

        b = moved;  // "b" is destroyed, "a" has two handles
        EXPECT_EQ(Tracked::alive, 1);
        EXPECT_EQ(moved.use_count(), 2u);

        b = b;  // NOLINT: self-assignment keeps the value
        EXPECT_EQ(b->name, "a");
        EXPECT_EQ(b.use_count(), 2u);

        b = std::move(b);  // NOLINT: self-move keeps the value too
        EXPECT_EQ(b->name, "a");

        b.reset();
        EXPECT_FALSE(b);
        EXPECT_EQ(moved.use_count(), 1u);
        EXPECT_EQ(Tracked::alive, 1);
    }
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(Rc, UnshareCopiesOnlyASharedValue) {
    auto a = Rc<Tracked>::make("first");
    const void* before = a.identity();
    a.unshare().name = "own";  // the only handle: changed in place
    EXPECT_EQ(a.identity(), before);

    Rc<Tracked> b = a;
    b.unshare().name = "copy";  // shared: b moves to a copy, a keeps the value
    EXPECT_FALSE(same(a, b));
    EXPECT_EQ(a->name, "own");
    EXPECT_EQ(b->name, "copy");
    EXPECT_TRUE(a.unique());
    EXPECT_TRUE(b.unique());
}

TEST(Rc, NullHandlesAreSameOnlyAsEachOther) {
    Rc<int> none;
    Rc<int> other;
    auto value = Rc<int>::make(7);
    EXPECT_TRUE(same(none, other));
    EXPECT_FALSE(same(none, value));
    EXPECT_FALSE(none.unique());
    EXPECT_EQ(*value, 7);
}

// A linked list through Rc, like a chain of enum payloads.
struct Link {
    static inline int alive = 0;
    Rc<Link> next;
    Link() { ++alive; }
    ~Link() { --alive; }
};

TEST(Rc, DroppingAMillionLongChainDoesNotRecursePerLink) {
    {
        Rc<Link> head;
        for (int i = 0; i < 1'000'000; ++i) {
            auto node = Rc<Link>::make();
            node->next = std::move(head);
            head = std::move(node);
        }
        EXPECT_EQ(Link::alive, 1'000'000);
    }
    EXPECT_EQ(Link::alive, 0);
}

// Two types taking turns along the chain, like a cell holding a list holding a cell.
struct Holder;
struct Slot {
    static inline int alive = 0;
    Rc<Holder> inner;
    Slot() { ++alive; }
    ~Slot() { --alive; }
};
struct Holder {
    static inline int alive = 0;
    std::vector<Rc<Slot>> slots;
    Holder() { ++alive; }
    ~Holder() { --alive; }
};

TEST(Rc, DroppingADeepChainOfAlternatingTypesDoesNotRecursePerLink) {
    {
        auto top = Rc<Slot>::make();
        Rc<Slot> cursor = top;
        for (int i = 0; i < 500'000; ++i) {
            auto holder = Rc<Holder>::make();
            auto slot = Rc<Slot>::make();
            holder->slots.push_back(slot);
            holder->slots.push_back(Rc<Slot>::make());  // a side branch
            cursor->inner = holder;
            cursor = slot;
        }
        cursor.reset();
        EXPECT_EQ(Slot::alive, 1'000'001);
        EXPECT_EQ(Holder::alive, 500'000);
    }
    EXPECT_EQ(Slot::alive, 0);
    EXPECT_EQ(Holder::alive, 0);
}

// A tree: every node holds two children.
struct Tree {
    static inline int alive = 0;
    Rc<Tree> left;
    Rc<Tree> right;
    Tree() { ++alive; }
    ~Tree() { --alive; }
};

TEST(Rc, DroppingATreeFreesEveryNodeOnce) {
    std::vector<Rc<Tree>> level(1 << 15);
    for (auto& leaf : level) leaf = Rc<Tree>::make();
    while (level.size() > 1) {
        std::vector<Rc<Tree>> up;
        for (std::size_t i = 0; i < level.size(); i += 2) {
            auto node = Rc<Tree>::make();
            node->left = std::move(level[i]);
            node->right = std::move(level[i + 1]);
            up.push_back(std::move(node));
        }
        level = std::move(up);
    }
    EXPECT_EQ(Tree::alive, (1 << 16) - 1);
    level.clear();
    EXPECT_EQ(Tree::alive, 0);
}

}  // namespace
