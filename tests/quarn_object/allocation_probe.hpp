// The allocation probe of the hostile-input tests: a test program replaces operator new through
// allocation_probe_replacement.hpp (in one of its files), and while `tracking` is set on a thread
// it records there the largest single request. Hostile-input tests use it to show that no count
// or size read from a file makes a reader allocate beyond a bound.
#pragma once

#include <cstddef>

namespace quarn_test::allocation {

extern thread_local bool tracking;
extern thread_local std::size_t largest_request;

// Tracks the requests made during its lifetime, starting from zero.
class Probe {
public:
    Probe() {
        largest_request = 0;
        tracking = true;
    }
    ~Probe() { tracking = false; }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    std::size_t largest() const { return largest_request; }
};

}  // namespace quarn_test::allocation
