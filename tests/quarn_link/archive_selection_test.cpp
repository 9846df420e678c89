// Archive members pulled by need: the kept sets and the name index give exactly the members, in
// exactly the order, of the plain rule that rebuilds both sets from every object after each pull
// and rescans the archives from the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarn_link/archive_selection.hpp"

namespace {

using quarn_native::archive_selection::GlobalNames;
using quarn_native::archive_selection::MemberPosition;
using quarn_native::archive_selection::select_members;

// An object as owned names, and its views for one call.
struct Names {
    std::vector<std::string> defined;
    std::vector<std::string> undefined;
};

GlobalNames view(const Names& names) {
    return GlobalNames{{names.defined.begin(), names.defined.end()}, {names.undefined.begin(), names.undefined.end()}};
}

std::vector<MemberPosition> select(const std::vector<Names>& direct, const std::vector<std::vector<Names>>& archives,
                                   const std::string& entry) {
    std::vector<GlobalNames> direct_views;
    for (const Names& names : direct) direct_views.push_back(view(names));
    std::vector<std::vector<GlobalNames>> archive_views;
    for (const auto& members : archives) {
        archive_views.emplace_back();
        for (const Names& names : members) archive_views.back().push_back(view(names));
    }
    return select_members(direct_views, archive_views, entry);
}

// The plain rule: after every pull, both sets rebuilt from every object so far, and the first
// member defining a needed name found by a scan from the first archive.
std::vector<MemberPosition> rescanning(const std::vector<Names>& direct, const std::vector<std::vector<Names>>& archives,
                                       const std::string& entry) {
    std::vector<const Names*> objects;
    for (const Names& names : direct) objects.push_back(&names);
    std::set<MemberPosition> pulled;
    std::vector<MemberPosition> order;
    for (;;) {
        std::set<std::string> needed{entry};
        std::set<std::string> defined;
        for (const Names* object : objects) {
            defined.insert(object->defined.begin(), object->defined.end());
            needed.insert(object->undefined.begin(), object->undefined.end());
        }
        for (const std::string& name : defined) needed.erase(name);
        if (needed.empty()) return order;
        std::optional<MemberPosition> found;
        for (std::size_t a = 0; a < archives.size() && !found; ++a) {
            for (std::size_t m = 0; m < archives[a].size() && !found; ++m) {
                if (pulled.contains({a, m})) continue;
                const auto& names = archives[a][m].defined;
                if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return needed.contains(n); })) {
                    found = MemberPosition{a, m};
                }
            }
        }
        if (!found) return order;
        pulled.insert(*found);
        order.push_back(*found);
        objects.push_back(&archives[found->first][found->second]);
    }
}

TEST(ArchiveSelection, WhatIsPulledAndInWhichOrder) {
    struct Case {
        std::string label;
        std::vector<Names> direct;
        std::vector<std::vector<Names>> archives;
        std::vector<MemberPosition> pulled;
    };
    const Case cases[] = {
        {"the entry alone pulls its member from a later archive",
         {},
         {{{{"other"}, {}}}, {{{"unused"}, {}}, {{"start"}, {}}}},
         {{1, 1}}},
        {"the entry defined outright pulls nothing",
         {{{"start"}, {}}},
         {{{{"helper"}, {}}, {{"start"}, {}}}},
         {}},
        {"a chain whose member order runs against it: one later pull per step",
         {{{"start"}, {"s0"}}},
         {{{{"s3"}, {}}, {{"s2"}, {"s3"}}, {{"s1"}, {"s2"}}, {{"s0"}, {"s1"}}}},
         {{0, 3}, {0, 2}, {0, 1}, {0, 0}}},
        {"the first archive's definition wins and the second's is never pulled",
         {{{"start"}, {"f"}}},
         {{{{"f"}, {}}}, {{{"f"}, {"never"}}}},
         {{0, 0}}},
        {"a member passed over is pulled once a later member needs it",
         {{{"start"}, {"y"}}},
         {{{{"x"}, {}}, {{"y"}, {"x"}}}},
         {{0, 1}, {0, 0}}},
        {"a name defined outright pulls no member, though a member refers to it",
         {{{"start", "g"}, {"f"}}},
         {{{{"f"}, {"g"}}, {{"g"}, {}}}},
         {{0, 0}}},
        {"a member defining two needed names is pulled once",
         {{{"start"}, {"a", "b"}}},
         {{{{"b", "a"}, {}}, {{"a"}, {}}}},
         {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(select(c.direct, c.archives, "start"), c.pulled);
        EXPECT_EQ(rescanning(c.direct, c.archives, "start"), c.pulled);
    }
}

// Small random archives over a few shared names, so that members compete, pass each other over
// and refer back and forth: the same pulls as the plain rule, every time.
TEST(ArchiveSelection, AgreesWithTheRescanningRuleOnRandomArchives) {
    const auto name = [](std::size_t k) { return k == 0 ? std::string("start") : "n" + std::to_string(k); };
    for (const unsigned seed : {1u, 7u, 42u, 2024u}) {
        std::mt19937 random(seed);
        const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        for (int round = 0; round < 300; ++round) {
            const auto names = [&](std::size_t most) {
                std::vector<std::string> out;
                for (std::size_t i = below(most + 1); i > 0; --i) out.push_back(name(below(12)));
                return out;
            };
            std::vector<Names> direct(below(3));
            for (Names& object : direct) object = {names(2), names(3)};
            std::vector<std::vector<Names>> archives(1 + below(3));
            for (auto& members : archives) {
                members.resize(below(7));
                for (Names& member : members) member = {names(3), names(3)};
            }
            const auto expected = rescanning(direct, archives, "start");
            ASSERT_EQ(select(direct, archives, "start"), expected) << "seed " << seed << " round " << round;
        }
    }
}

}  // namespace
