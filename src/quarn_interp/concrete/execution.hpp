// The result of a whole run, the same for the tree interpreter and the virtual machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_interp/memory.hpp"

namespace quarn_interp::concrete {

struct ExecutionOutput {
    std::string output;                           // everything the program printed, in order
    std::vector<memory::AllocationEvent> memory_events;// the memory's event log at the end of the run
    std::uint64_t live_allocations = 0;           // heap blocks not freed at the end of the run
};

}  // namespace quarn_interp::concrete
