// Archive members pulled into a link by need, the rule both static linkers follow:
//
//   needed  = {entry} and every global name some object so far refers to without defining it,
//             less every global name some object so far defines;
//   at each step the first member (archives in their order, members in theirs) that is not yet
//   pulled and defines a needed name globally is pulled; its names join the sets; repeat until
//   no member defines a needed name.
//
// Both sets only grow (a name leaves `needed` once, when something defines it), so they are kept
// across steps rather than rebuilt from every object after each pull, and an index from each name
// to the members defining it finds the candidates of a newly needed name at once. A chain archive
// whose member k needs member k + 1 is pulled in time near linear in its size.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_native::archive_selection {

// The global names of one object: those it defines and those it refers to without defining.
// The views must stay valid for the call that reads them.
struct GlobalNames {
    std::vector<std::string_view> defined;
    std::vector<std::string_view> undefined;
};

// A member's place: (archive index, member index), both in the order the caller sorted them.
using MemberPosition = std::pair<std::size_t, std::size_t>;

// The members pulled for `direct` (the objects given outright) from `archives`, starting from
// `entry`, in the order they are pulled. Each member is pulled at most once; a member that
// defines only names nobody needs is never pulled.
std::vector<MemberPosition> select_members(std::span<const GlobalNames> direct,
                                           std::span<const std::vector<GlobalNames>> archives,
                                           std::string_view entry);

}  // namespace quarn_native::archive_selection
