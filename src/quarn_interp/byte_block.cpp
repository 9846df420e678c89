/*
 * Allocation, copying and freeing of a malloc-family byte run, where a null data_ with size_ 0 is
 * the empty block.
 */
#include "quarn_interp/byte_block.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace quarn_interp {

std::optional<ByteBlock> ByteBlock::zeroed(std::size_t size) noexcept {
    ByteBlock block;
    // Handled apart because calloc may return null for zero bytes, which would read as failure
    // below.
    if (size == 0) return block;
    block.data_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (block.data_ == nullptr) return std::nullopt;
    block.size_ = size;
    return block;
}

std::optional<ByteBlock> ByteBlock::copy_of(std::span<const std::uint8_t> bytes) noexcept {
    ByteBlock block;
    if (bytes.empty()) return block;
    block.data_ = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (block.data_ == nullptr) return std::nullopt;
    std::memcpy(block.data_, bytes.data(), bytes.size());
    block.size_ = bytes.size();
    return block;
}

ByteBlock::ByteBlock(const ByteBlock& other) {
    auto copy = copy_of(other.span());
    if (!copy) throw std::bad_alloc();
    // Takes over the copy's bytes and leaves it this object's initial null pointer to destroy.
    swap(*copy);
}

// Empty and moved-from blocks hold null, which free ignores.
ByteBlock::~ByteBlock() { std::free(data_); }

}  // namespace quarn_interp
