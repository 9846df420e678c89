/*
 * Tells whether two paths can overlap and whether a binding is used after a given point. Points
 * are numbered in the order of their first tick, and resolve turns recorded uses into sorted
 * numbers that live_after searches. Ticks and uses therefore come before resolve, and resolve
 * before live_after.
 */
#include "quarn_hir/analysis/loans.hpp"

#include <algorithm>

namespace quarn_hir::loans {

bool overlap(const Path& a, const Path& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i].field != b[i].field) return false;
        // Only two known, different indices separate the paths; a missing index may equal any.
        if (a[i].index && b[i].index && *a[i].index != *b[i].index) return false;
    }
    return true;
}

std::uint32_t Liveness::tick(const void* node, At at) {
    // Numbers start at 1, so 0 can mean a point never ticked; a repeated tick keeps the first
    // number.
    const auto [it, inserted] = numbers_.emplace(Point(node, at), static_cast<std::uint32_t>(numbers_.size() + 1));
    return it->second;
}

std::uint32_t Liveness::number(const Point& point) const {
    const auto found = numbers_.find(point);
    return found == numbers_.end() ? 0 : found->second;
}

void Liveness::use(std::uint32_t binding, const Point& point) { uses_[binding].insert(point); }

void Liveness::resolve() {
    resolved_.clear();
    for (const auto& [binding, points] : uses_) {
        std::vector<std::uint32_t>& numbers = resolved_[binding];
        for (const Point& point : points) {
            if (const std::uint32_t n = number(point); n != 0) numbers.push_back(n);
        }
        std::sort(numbers.begin(), numbers.end());
    }
}

bool Liveness::live_after(std::uint32_t binding, std::uint32_t declared, std::uint32_t at,
                          const std::vector<const void*>& loops) const {
    const auto found = resolved_.find(binding);
    if (found == resolved_.end()) return false;
    const std::vector<std::uint32_t>& uses = found->second;
    if (std::upper_bound(uses.begin(), uses.end(), at) != uses.end()) return true;
    for (const void* loop : loops) {
        const std::uint32_t begin = number(Point(loop, At::LoopBegin));
        const std::uint32_t end = number(Point(loop, At::LoopEnd));
        if (begin == 0 || declared >= begin) continue;
        const auto first = std::lower_bound(uses.begin(), uses.end(), begin);
        // In a loop from 3 to 9, a binding declared at 1 and used at 5 is live after 7, since the
        // next round reaches 5 again. An unnumbered end leaves the range open.
        if (first != uses.end() && (end == 0 || *first <= end)) return true;
    }
    return false;
}

void Liveness::clear() {
    numbers_.clear();
    uses_.clear();
    resolved_.clear();
}

}  // namespace quarn_hir::loans
