// SharedBytes: the bytes of a text or byte-string value. Copying a handle shares the storage
// instead of copying the bytes, and a handle never changes bytes that another handle can see:
// `append` and `unshare` copy the storage first when it is shared. To a program, a copy
// therefore behaves exactly like a copy of the bytes, at the cost of one counter increment.
//
// A handle is one pointer; the empty byte string holds no storage at all. The count is not
// atomic (see rc.hpp). Views and pointers into the bytes stay valid until this handle changes
// or is destroyed, like those into a std::string.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_interp {

class SharedBytes {
public:
    SharedBytes() noexcept = default;
    explicit SharedBytes(std::string_view bytes);
    explicit SharedBytes(std::span<const std::uint8_t> bytes);

    SharedBytes(const SharedBytes& other) noexcept : storage_(other.storage_) {
        if (storage_) ++storage_->count;
    }
    SharedBytes(SharedBytes&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}
    SharedBytes& operator=(const SharedBytes& other) noexcept {
        SharedBytes(other).swap(*this);
        return *this;
    }
    SharedBytes& operator=(SharedBytes&& other) noexcept {
        SharedBytes(std::move(other)).swap(*this);
        return *this;
    }
    ~SharedBytes() { release(); }

    void swap(SharedBytes& other) noexcept { std::swap(storage_, other.storage_); }

    // The two parts one after the other, in one new storage.
    static SharedBytes concat(std::string_view first, std::string_view second);

    std::size_t size() const noexcept { return storage_ ? storage_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return storage_ ? storage_->bytes() : ""; }
    [[gnu::always_inline]] std::string_view view() const noexcept { return {data(), size()}; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(data()), size()};
    }
    std::uint8_t operator[](std::size_t index) const noexcept {
        return static_cast<std::uint8_t>(data()[index]);
    }
    std::string str() const { return std::string(view()); }

    // Appends `tail` (which may be a view of these very bytes). Extends the storage in place
    // when this handle is its only holder and it has room; otherwise moves to a new storage with
    // room to grow, so repeated appends take amortised constant time per byte.
    [[gnu::always_inline]] void append(std::string_view tail) {
        // The common case inline: the only holder, with room for the tail.
        if (storage_ != nullptr && storage_->count == 1 && tail.size() <= storage_->capacity - storage_->size) {
            // The tail may lie in these bytes, but never in the room past them.
            // A short tail is copied here rather than by a library call.
            char* end = storage_->bytes() + storage_->size;
            if (tail.size() <= 16) {
                copy_short(end, tail.data(), tail.size());
            } else {
                std::memmove(end, tail.data(), tail.size());
            }
            storage_->size += tail.size();
            return;
        }
        append_grown(tail);
    }

    // This handle's bytes for changing in place (their length stays): copies the storage first
    // when another handle shares it. Null for the empty byte string.
    char* unshare();

    // Back to the empty byte string.
    void clear() noexcept { SharedBytes().swap(*this); }

    // Whether both handles use one storage (two empty byte strings never do).
    bool shares_storage_with(const SharedBytes& other) const noexcept {
        return storage_ != nullptr && storage_ == other.storage_;
    }
    // Number of handles sharing this storage; 0 for the empty byte string.
    std::size_t use_count() const noexcept { return storage_ ? storage_->count : 0; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
        return a.storage_ == b.storage_ || a.view() == b.view();
    }
    friend bool operator==(const SharedBytes& a, std::string_view b) noexcept { return a.view() == b; }
    // Byte-wise order, as unsigned bytes (std::string_view compares char, which is signed here).
    friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept;

private:
    struct Storage {
        std::size_t count;
        std::size_t size;
        std::size_t capacity;
        char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    };

    static Storage* allocate(std::size_t capacity);
    // Copies `n` (at most 16) bytes as two overlapping words of the largest width that fits,
    // both read before either is written.
    template <typename Word>
    [[gnu::always_inline]] static void copy_pair(char* to, const char* from, std::size_t n) noexcept {
        Word head;
        Word last;
        std::memcpy(&head, from, sizeof(Word));
        std::memcpy(&last, from + n - sizeof(Word), sizeof(Word));
        std::memcpy(to, &head, sizeof(Word));
        std::memcpy(to + n - sizeof(Word), &last, sizeof(Word));
    }
    [[gnu::always_inline]] static void copy_short(char* to, const char* from, std::size_t n) noexcept {
        if (n >= 8) {
            copy_pair<std::uint64_t>(to, from, n);
        } else if (n >= 4) {
            copy_pair<std::uint32_t>(to, from, n);
        } else if (n >= 2) {
            copy_pair<std::uint16_t>(to, from, n);
        } else if (n == 1) {
            *to = *from;
        }
    }
    // `append` when the storage is shared or has no room: moves to a new storage.
    void append_grown(std::string_view tail);
    void release() noexcept;

    Storage* storage_ = nullptr;
};

}  // namespace quarn_interp

template <>
struct std::hash<quarn_interp::SharedBytes> {
    std::size_t operator()(const quarn_interp::SharedBytes& bytes) const noexcept {
        return std::hash<std::string_view>{}(bytes.view());
    }
};
