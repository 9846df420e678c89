/*
 * Both kinds of construction check the length against the limit, let ByteBlock allocate, and pass
 * its result to adopt, which puts the block behind the shared handle.
 */
#include "quarn_interp/buffer.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace quarn_interp {

std::expected<Buffer, BufferError> Buffer::adopt(std::optional<ByteBlock> block) {
    if (!block) return std::unexpected(BufferError::OutOfMemory);
    // The handle needs its own allocation, which reports failure by throwing; catching it here
    // gives callers one error channel.
    try {
        return Buffer(Rc<ByteBlock>::make(std::move(*block)));
    } catch (const std::bad_alloc&) {
        return std::unexpected(BufferError::OutOfMemory);
    }
}

std::expected<Buffer, BufferError> Buffer::zeroed(std::uint64_t size) {
    // Checked before the narrowing cast, so a huge 64-bit size cannot wrap into a small
    // std::size_t.
    if (size > kMaxBufferBytes) return std::unexpected(BufferError::TooLarge);
    return adopt(ByteBlock::zeroed(static_cast<std::size_t>(size)));
}

std::expected<Buffer, BufferError> Buffer::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxBufferBytes) return std::unexpected(BufferError::TooLarge);
    return adopt(ByteBlock::copy_of(bytes));
}

std::expected<Buffer, BufferError> Buffer::from_bytes(std::string_view bytes) {
    return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Buffer Buffer::deep_copy() const {
    return Buffer(Rc<ByteBlock>::make(block_ ? ByteBlock(*block_) : ByteBlock()));
}

bool Buffer::replace(std::uint64_t offset, std::span<const std::uint8_t> data) const noexcept {
    // Subtracting after the first test cannot underflow, while offset + data.size() could
    // overflow. With size 8 and offset 6, two bytes fit and three do not.
    if (offset > size() || data.size() > size() - offset) return false;
    // memmove, because data may be a span of this same buffer. The empty test also keeps a null
    // block_ from being dereferenced.
    if (!data.empty()) std::memmove(block_->data() + offset, data.data(), data.size());
    return true;
}

}  // namespace quarn_interp
