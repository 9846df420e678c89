// The definitions behind allocation_probe.hpp: the probe's thread-local state and the replaced
// operator new and delete. Include this in exactly one file of a test program.
//
// Every unaligned form of new and delete is replaced, so each allocation and release meets the
// same pair (a sanitizer's own forms would otherwise release what these allocate). Kept out of
// line so that the compiler never pairs an inlined malloc with a library delete.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "tests/quarn_object/allocation_probe.hpp"

namespace quarn_test::allocation {
thread_local bool tracking = false;
thread_local std::size_t largest_request = 0;
}  // namespace quarn_test::allocation

namespace quarn_test::allocation::detail {
inline void* allocate(std::size_t size) noexcept {
    if (tracking && size > largest_request) largest_request = size;
    return std::malloc(size == 0 ? 1 : size);
}
inline void* allocate_or_throw(std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}
}  // namespace quarn_test::allocation::detail

[[gnu::noinline]] void* operator new(std::size_t size) {
    return quarn_test::allocation::detail::allocate_or_throw(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    return quarn_test::allocation::detail::allocate_or_throw(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return quarn_test::allocation::detail::allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return quarn_test::allocation::detail::allocate(size);
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
