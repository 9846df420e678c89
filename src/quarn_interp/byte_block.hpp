// ByteBlock: one owned run of bytes that starts out zeroed, for heap blocks and buffers.
//
// The bytes come from calloc, so a large block is backed by fresh zero pages that cost nothing
// until they are written. Making a block reports a host that cannot supply the bytes as an empty
// result instead of an exception; copying one throws std::bad_alloc like any standard
// container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quarn_interp {

class ByteBlock {
public:
    ByteBlock() noexcept = default;

    // `size` zero bytes, or nothing when the host cannot supply them.
    static std::optional<ByteBlock> zeroed(std::size_t size) noexcept;
    // A copy of `bytes`, or nothing when the host cannot supply the room.
    static std::optional<ByteBlock> copy_of(std::span<const std::uint8_t> bytes) noexcept;

    ByteBlock(const ByteBlock& other);
    ByteBlock(ByteBlock&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ByteBlock& operator=(const ByteBlock& other) {
        ByteBlock(other).swap(*this);
        return *this;
    }
    ByteBlock& operator=(ByteBlock&& other) noexcept {
        ByteBlock(std::move(other)).swap(*this);
        return *this;
    }
    ~ByteBlock();

    void swap(ByteBlock& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }

    // Gives the bytes back to the host; the block is empty afterwards.
    void release() noexcept { ByteBlock().swap(*this); }

    friend bool operator==(const ByteBlock& a, const ByteBlock& b) noexcept { return a.view() == b.view(); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quarn_interp
