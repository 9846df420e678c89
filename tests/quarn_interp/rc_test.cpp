#include "quarn_interp/rc.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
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

namespace {

// Storage of dropped values is kept for reuse: new values made from it must be whole, new values
// with one handle each, never aliasing a value still alive.
TEST(RcSpareStorage, ValuesMadeAfterDropsAreFreshAndDistinct) {
    ASSERT_EQ(Tracked::alive, 0);
    // More values than the spare list keeps, dropped together, then made again.
    for (int round = 0; round < 3; ++round) {
        std::vector<Rc<Tracked>> values;
        for (int i = 0; i < 1000; ++i) values.push_back(Rc<Tracked>::make(std::to_string(round * 1000 + i)));
        std::set<const void*> identities;
        for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(values[static_cast<std::size_t>(i)]->name, std::to_string(round * 1000 + i));
            EXPECT_EQ(values[static_cast<std::size_t>(i)].use_count(), 1u);
            identities.insert(values[static_cast<std::size_t>(i)].identity());
        }
        EXPECT_EQ(identities.size(), 1000u);
        EXPECT_EQ(Tracked::alive, 1000);
    }
    EXPECT_EQ(Tracked::alive, 0);
    // One value made and dropped per turn, with a long-lived one beside it that must not change.
    auto kept = Rc<Tracked>::make("kept");
    for (int i = 0; i < 200; ++i) {
        auto turn = Rc<Tracked>::make("turn " + std::to_string(i));
        EXPECT_FALSE(same(turn, kept));
        EXPECT_EQ(turn->name, "turn " + std::to_string(i));
    }
    EXPECT_EQ(kept->name, "kept");
    EXPECT_EQ(Tracked::alive, 1);
}

struct ThrowsOnEmpty {
    static inline int alive = 0;
    std::string name;
    explicit ThrowsOnEmpty(std::string n) : name(std::move(n)) {
        if (name.empty()) throw std::invalid_argument("empty name");
        ++alive;
    }
    ~ThrowsOnEmpty() { --alive; }
};

TEST(RcSpareStorage, AFailedConstructionLeavesTheNextMakeWorking) {
    { auto warm = Rc<ThrowsOnEmpty>::make("warm"); }  // leaves a spare node behind
    EXPECT_THROW((void)Rc<ThrowsOnEmpty>::make(""), std::invalid_argument);
    EXPECT_THROW((void)Rc<ThrowsOnEmpty>::make(""), std::invalid_argument);
    EXPECT_EQ(ThrowsOnEmpty::alive, 0);
    auto a = Rc<ThrowsOnEmpty>::make("a");
    auto b = Rc<ThrowsOnEmpty>::make("b");
    EXPECT_FALSE(same(a, b));
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(b->name, "b");
    EXPECT_EQ(ThrowsOnEmpty::alive, 2);
}

TEST(RcSpareStorage, ThreadsKeepTheirOwnSparesAndMayDropEachOthersValues) {
    ASSERT_EQ(Tracked::alive, 0);
    std::vector<Rc<Tracked>> made_elsewhere;
    std::thread maker([&] {
        for (int i = 0; i < 100; ++i) { auto scratch = Rc<Tracked>::make("scratch"); }
        for (int i = 0; i < 100; ++i) made_elsewhere.push_back(Rc<Tracked>::make("from thread " + std::to_string(i)));
    });  // the thread's spare storage is released when it ends
    maker.join();
    ASSERT_EQ(made_elsewhere.size(), 100u);
    EXPECT_EQ(made_elsewhere[42]->name, "from thread 42");
    EXPECT_EQ(Tracked::alive, 100);
    std::thread dropper([values = std::move(made_elsewhere)]() mutable { values.clear(); });
    dropper.join();
    EXPECT_EQ(Tracked::alive, 0);
    auto after = Rc<Tracked>::make("after");
    EXPECT_EQ(after->name, "after");
}

}  // namespace
