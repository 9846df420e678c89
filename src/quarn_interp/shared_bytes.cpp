/*
 * Holds a byte string in one malloc block, a header with a handle count, size and capacity
 * followed by the bytes, which several handles can share. Constructors and concat build a block
 * filled exactly, and an empty result gets no block at all. append_grown moves the text to a
 * roomier block, and unshare gives a handle its own copy before its bytes are changed. Both drop
 * the old block through release, which frees it with the last handle.
 */
#include "quarn_interp/shared_bytes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace quarn_interp {

namespace {

// Largest length a storage may have, so that header plus bytes never overflows.
constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 2;

// Least room a grown storage gets: a text built by appending starts with room for a few pieces
// (the header and these bytes make one 64-byte block) instead of growing from a handful of bytes.
constexpr std::size_t kMinGrownCapacity = 40;

// Testing a first keeps kMaxLength - a from wrapping below zero.
std::size_t checked_sum(std::size_t a, std::size_t b) {
    if (a > kMaxLength || b > kMaxLength - a) throw std::length_error("byte string too long");
    return a + b;
}

}  // namespace

SharedBytes::Storage* SharedBytes::allocate(std::size_t capacity) {
    void* raw = std::malloc(sizeof(Storage) + capacity);
    if (raw == nullptr) throw std::bad_alloc();
    auto* storage = static_cast<Storage*>(raw);
    storage->count = 1;
    storage->size = 0;
    storage->capacity = capacity;
    return storage;
}

void SharedBytes::release() noexcept {
    if (storage_ != nullptr && --storage_->count == 0) std::free(storage_);
    storage_ = nullptr;
}

SharedBytes::SharedBytes(std::string_view bytes) {
    if (bytes.empty()) return;
    // Adding 0 just applies the length limit.
    storage_ = allocate(checked_sum(bytes.size(), 0));
    std::memcpy(storage_->bytes(), bytes.data(), bytes.size());
    storage_->size = bytes.size();
}

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes)
    : SharedBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

SharedBytes SharedBytes::concat(std::string_view first, std::string_view second) {
    SharedBytes out;
    const std::size_t total = checked_sum(first.size(), second.size());
    if (total == 0) return out;
    out.storage_ = allocate(total);
    if (!first.empty()) std::memcpy(out.storage_->bytes(), first.data(), first.size());
    if (!second.empty()) std::memcpy(out.storage_->bytes() + first.size(), second.data(), second.size());
    out.storage_->size = total;
    return out;
}

// Any non-empty tail moves the text to a new block, even when the old one has room. Allocation
// comes first, so a throw leaves this handle unchanged.
void SharedBytes::append_grown(std::string_view tail) {
    if (tail.empty()) return;
    const std::size_t old_size = size();
    const std::size_t needed = checked_sum(old_size, tail.size());
    const std::size_t doubled = old_size <= kMaxLength / 2 ? old_size * 2 : kMaxLength;
    // Doubling keeps repeated appends cheap: 30 bytes plus 5 gets room for 60, while 10 plus 5
    // gets the minimum of 40.
    Storage* grown = allocate(std::max({needed, doubled, kMinGrownCapacity}));
    if (old_size != 0) std::memcpy(grown->bytes(), data(), old_size);
    std::memcpy(grown->bytes() + old_size, tail.data(), tail.size());  // before the old storage goes
    grown->size = needed;
    release();
    storage_ = grown;
}

// Returns null when there is no storage. A copy is sized to the text, without the shared block's
// spare capacity.
char* SharedBytes::unshare() {
    if (storage_ == nullptr) return nullptr;
    if (storage_->count != 1) {
        Storage* own = allocate(storage_->size);
        std::memcpy(own->bytes(), storage_->bytes(), storage_->size);
        own->size = storage_->size;
        release();
        storage_ = own;
    }
    return storage_->bytes();
}

// Bytes compare as unsigned values, and a prefix sorts first: "ab" is less than "abc".
std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        const int c = std::memcmp(a.data(), b.data(), common);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.size() <=> b.size();
}

}  // namespace quarn_interp
