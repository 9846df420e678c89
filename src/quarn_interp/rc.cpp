// The thread-end drains of the Rc spare lists (rc.hpp).
//
// A C++ thread_local with a destructor would register its thread-exit work the first time it is
// touched, and that registration allocates (glibc aborts the process when it cannot). Here the
// drains sit in a fixed table per thread, and one pthread key, made once for the process, calls
// them when a thread ends: making the key and setting a thread's value for it (one of the first
// keys of the process, kept inside the thread's own descriptor) allocate nothing.
//
// The main thread's key destructors never run: its spare nodes stay, reachable from its
// thread-local lists, until the process ends.
#include "quarn_interp/rc.hpp"

#include <pthread.h>

namespace quarn_interp::rc_spares {

namespace {

// Types that keep spare nodes on one thread; a program uses about fifteen.
constexpr std::size_t kMaxDrains = 32;

struct ThreadDrains {
    Drain drains[kMaxDrains];
    std::size_t count;
};

constinit thread_local ThreadDrains thread_drains{};
pthread_key_t drain_key;

// The key's destructor, run when a thread ends (after its C++ thread_local destructors) with the
// thread's table. The table is left empty, so that a type adopted again later (by a destructor that
// runs after this one) is drained in the next round.
void drain_thread(void* table) noexcept {
    auto& drains = *static_cast<ThreadDrains*>(table);
    while (drains.count > 0) {
        --drains.count;
        drains.drains[drains.count]();
    }
}

}  // namespace

bool adopt(Drain drain) noexcept {
    static const bool key_made = pthread_key_create(&drain_key, drain_thread) == 0;
    if (!key_made) return false;
    ThreadDrains& table = thread_drains;
    if (table.count == kMaxDrains) return false;
    // The value is set again after a drain emptied the table; setting it fails only for a key
    // beyond the thread descriptor's own room, when the thread cannot get the memory for more.
    if (table.count == 0 && pthread_setspecific(drain_key, &table) != 0) return false;
    table.drains[table.count++] = drain;
    return true;
}

}  // namespace quarn_interp::rc_spares
