#include "quarn_link/archive_selection.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace quarn_native::archive_selection {

std::vector<MemberPosition> select_members(std::span<const GlobalNames> direct,
                                           std::span<const std::vector<GlobalNames>> archives,
                                           std::string_view entry) {
    // Every global name to the members defining it, each list in position order.
    std::map<std::string_view, std::vector<MemberPosition>> definers;
    for (std::size_t a = 0; a < archives.size(); ++a) {
        for (std::size_t m = 0; m < archives[a].size(); ++m) {
            for (const std::string_view name : archives[a][m].defined) {
                auto& list = definers[name];
                if (list.empty() || list.back() != MemberPosition{a, m}) list.push_back({a, m});
            }
        }
    }

    std::set<std::string_view> defined;
    std::set<std::string_view> needed;
    std::vector<char> pulled_flags;
    std::vector<std::size_t> first_of_archive;  // flat index of each archive's first member
    for (const auto& members : archives) {
        first_of_archive.push_back(pulled_flags.size());
        pulled_flags.resize(pulled_flags.size() + members.size(), 0);
    }
    const auto pulled = [&](const MemberPosition& at) -> char& {
        return pulled_flags[first_of_archive[at.first] + at.second];
    };
    // A superset of the members not yet pulled that define a needed name: a member enters when
    // one of its names becomes needed and is looked at again only then.
    std::set<MemberPosition> candidates;
    const auto need = [&](std::string_view name) {
        if (defined.contains(name) || !needed.insert(name).second) return;
        const auto found = definers.find(name);
        if (found == definers.end()) return;
        for (const MemberPosition& at : found->second) {
            if (!pulled(at)) candidates.insert(at);
        }
    };
    // Definitions first, so that an object's own definition never makes its name needed.
    const auto add = [&](const GlobalNames& names) {
        for (const std::string_view name : names.defined) {
            defined.insert(name);
            needed.erase(name);
        }
        for (const std::string_view name : names.undefined) need(name);
    };

    for (const GlobalNames& object : direct) add(object);
    need(entry);
    std::vector<MemberPosition> order;
    while (!candidates.empty()) {
        const MemberPosition at = *candidates.begin();
        candidates.erase(candidates.begin());
        const GlobalNames& member = archives[at.first][at.second];
        const bool wanted = std::any_of(member.defined.begin(), member.defined.end(),
                                        [&](std::string_view name) { return needed.contains(name); });
        if (!wanted) continue;
        pulled(at) = 1;
        order.push_back(at);
        add(member);
    }
    return order;
}

}  // namespace quarn_native::archive_selection
