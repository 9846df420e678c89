// Loans and the points of a body at which they are live: the data the escape check's loan rule
// reads (escape.cpp states the rule in full).
//
// A loan is a view's claim on a place: an owner and the path from it to the viewed part. Points
// of one body are numbered in the order the walk first meets them, which is the order they run
// in, the statements after a loop's body included; what runs at a scope's end (its drops and
// its deferred blocks, last registered first) is numbered when the walk leaves the scope.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn_hir::loans {

// One step from an owner to the place a loan views: a field, or an element (with its index when
// that is a constant).
struct Step {
    std::string field;                  // empty for an element
    std::optional<std::int64_t> index;  // an element's constant index
    friend bool operator==(const Step&, const Step&) = default;
};
using Path = std::vector<Step>;

// Whether two places of one owner overlap: one is the other or a part of it. Two elements of one
// array are apart only when both indices are constants that differ.
bool overlap(const Path& a, const Path& b);

struct Loan {
    Path path;
    bool is_mutable = false;
    bool by_closure = false;  // a closure's capture: a mutable one is used by calling the closure
    std::uint64_t line = 0;   // where the view was made
};

// What a numbered point is of the node that keys it.
enum class At : std::uint8_t { Access, Declared, End, LoopBegin, LoopEnd };
using Point = std::pair<const void*, At>;

// The points of one body and the points at which each binding (by the walker's id) is used.
class Liveness {
public:
    // The number of `point`, given when it is first met.
    std::uint32_t tick(const void* node, At at);
    // The number of a point met already (0 when it was not).
    std::uint32_t number(const Point& point) const;
    void use(std::uint32_t binding, const Point& point);
    // Sorts every binding's uses by number; called once every point has been met.
    void resolve();
    // Whether `binding`, declared at point number `declared`, may be used after point `at`: a use
    // numbered later, or a use inside one of the `loops` (innermost last) around `at` that
    // `binding` was declared before, which the loop's next round reaches again.
    bool live_after(std::uint32_t binding, std::uint32_t declared, std::uint32_t at,
                    const std::vector<const void*>& loops) const;
    void clear();

private:
    std::map<Point, std::uint32_t> numbers_;
    std::map<std::uint32_t, std::set<Point>> uses_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> resolved_;
};

}  // namespace quarn_hir::loans
