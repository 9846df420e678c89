// Buffer: the shared, mutable bytes of a buffer value. Copying a Buffer shares the bytes (every
// holder sees every change); `deep_copy` makes an independent buffer. A buffer's length is fixed
// when it is made. The host library refuses to make one longer than kMaxBufferBytes, so a
// program cannot ask the host for an unbounded amount of memory in one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quarn_interp/byte_block.hpp"
#include "quarn_interp/rc.hpp"

namespace quarn_interp {

// The longest buffer the host library makes: 1 GiB.
inline constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{1} << 30;

enum class BufferError {
    TooLarge,     // longer than kMaxBufferBytes
    OutOfMemory,  // the host could not supply the bytes
};

class Buffer {
public:
    // `size` zero bytes.
    static std::expected<Buffer, BufferError> zeroed(std::uint64_t size);
    // A copy of `bytes`.
    static std::expected<Buffer, BufferError> from_bytes(std::span<const std::uint8_t> bytes);
    static std::expected<Buffer, BufferError> from_bytes(std::string_view bytes);

    // A new buffer holding a copy of the current bytes, sharing nothing with this one (the deep
    // copy of a value). The bytes already exist, so only an exhausted host can fail it, which
    // throws std::bad_alloc like a standard container.
    Buffer deep_copy() const;

    std::size_t size() const noexcept { return block_ ? block_->size() : 0; }
    // The shared bytes; a write through the span is seen by every holder.
    std::span<std::uint8_t> bytes() const noexcept {
        return block_ ? block_->span() : std::span<std::uint8_t>();
    }
    std::string_view view() const noexcept { return block_ ? block_->view() : std::string_view(); }

    // The byte at `offset`, or nothing past the end.
    std::optional<std::uint8_t> get(std::uint64_t offset) const noexcept {
        if (offset >= size()) return std::nullopt;
        return block_->data()[offset];
    }
    // Stores one byte; false (and nothing changed) past the end.
    bool set(std::uint64_t offset, std::uint8_t value) const noexcept {
        if (offset >= size()) return false;
        block_->data()[offset] = value;
        return true;
    }
    // Overwrites the bytes from `offset` with `data`; false (and nothing changed) when they do
    // not fit entirely.
    bool replace(std::uint64_t offset, std::span<const std::uint8_t> data) const noexcept;

    // Identity, for memo tables and for telling shared buffers apart from equal ones.
    const void* identity() const noexcept { return block_.identity(); }
    friend bool same(const Buffer& a, const Buffer& b) noexcept { return same(a.block_, b.block_); }
    std::size_t holders() const noexcept { return block_.use_count(); }

private:
    explicit Buffer(Rc<ByteBlock> block) noexcept : block_(std::move(block)) {}
    // A buffer around freshly made bytes; OutOfMemory when they (or the handle) could not be had.
    static std::expected<Buffer, BufferError> adopt(std::optional<ByteBlock> block);

    Rc<ByteBlock> block_;
};

}  // namespace quarn_interp
