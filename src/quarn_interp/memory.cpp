#include "quarn_interp/memory.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "support/text.hpp"

namespace quarn_interp::memory {

namespace {

bool valid_alignment(std::uint64_t align) noexcept {
    return align != 0 && align <= kMaxAlignment && (align & (align - 1)) == 0;
}

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept {
    return __builtin_add_overflow(a, b, &sum);
}

// The span [offset, offset + length) of a block of `size` bytes: SizeOverflow, then OutOfBounds.
std::expected<void, MemoryError> check_range(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t end = 0;
    if (add_overflows(offset, length, end)) return std::unexpected(MemoryError::SizeOverflow);
    if (end > size) return std::unexpected(MemoryError::OutOfBounds);
    return {};
}

// The live block whose record is exactly at `address`: InvalidPointer, then UseAfterFree.
template <class Map>
auto block_at(Map& allocations, std::uint64_t address)
    -> std::expected<decltype(&allocations.begin()->second), MemoryError> {
    const auto found = allocations.find(address);
    if (found == allocations.end()) return std::unexpected(MemoryError::InvalidPointer);
    if (found->second.freed) return std::unexpected(MemoryError::UseAfterFree);
    return &found->second;
}

// The block with the greatest address not above `address`, and the offset of `address` in it:
// InvalidPointer when there is none, UseAfterFree when it is freed.
template <class Block>
struct Located {
    Block* block;
    std::uint64_t offset;
};
template <class Map>
auto block_containing(Map& allocations, std::uint64_t address)
    -> std::expected<Located<std::remove_reference_t<decltype((allocations.begin()->second))>>, MemoryError> {
    const auto after = allocations.upper_bound(address);
    if (after == allocations.begin()) return std::unexpected(MemoryError::InvalidPointer);
    auto& [block_address, block] = *std::prev(after);
    if (block.freed) return std::unexpected(MemoryError::UseAfterFree);
    return Located<std::remove_reference_t<decltype(block)>>{&block, address - block_address};
}

void copy_out(const Allocation& block, std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
    if (!out.empty()) std::memcpy(out.data(), block.bytes.data() + offset, out.size());
}

std::string hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

}  // namespace

std::string_view memory_error_name(MemoryError error) {
    switch (error) {
        case MemoryError::OutOfMemory: return "OutOfMemory";
        case MemoryError::UnsupportedAlignment: return "UnsupportedAlignment";
        case MemoryError::SizeOverflow: return "SizeOverflow";
        case MemoryError::ContractViolation: return "ContractViolation";
        case MemoryError::InvalidPointer: return "InvalidPointer";
        case MemoryError::DoubleFree: return "DoubleFree";
        case MemoryError::UseAfterFree: return "UseAfterFree";
        case MemoryError::OutOfBounds: return "OutOfBounds";
    }
    return "OutOfMemory";  // unreachable for a valid enumerator
}

std::string describe(const AllocationEvent& event) {
    using quarn_support::concat;
    struct Visitor {
        std::string operator()(const AllocationEvent::Alloc& e) const {
            return concat("Alloc id=", e.id, " address=", hex(e.address), " size=", e.size, " align=", e.align);
        }
        std::string operator()(const AllocationEvent::Resize& e) const {
            return concat("Resize id=", e.id, " old_address=", hex(e.old_address), " new_address=",
                          hex(e.new_address), " old_size=", e.old_size, " new_size=", e.new_size);
        }
        std::string operator()(const AllocationEvent::Free& e) const {
            return concat("Free id=", e.id, " address=", hex(e.address), " size=", e.size);
        }
    };
    return std::visit(Visitor{}, event.data);
}

// Room in the log for `count` more events, so that the steps after a successful check cannot
// fail on the host's memory.
std::expected<void, MemoryError> DeterministicMemory::reserve_events(std::size_t count) {
    if (events_.capacity() - events_.size() >= count) return {};
    try {
        events_.reserve(std::max(events_.size() + count, std::max<std::size_t>(16, events_.capacity() * 2)));
    } catch (const std::bad_alloc&) {
        return std::unexpected(MemoryError::OutOfMemory);
    } catch (const std::length_error&) {
        return std::unexpected(MemoryError::OutOfMemory);
    }
    return {};
}

std::expected<std::uint64_t, MemoryError> DeterministicMemory::alloc(std::uint64_t length, std::uint64_t align) {
    if (!valid_alignment(align)) return std::unexpected(MemoryError::UnsupportedAlignment);
    if (length == 0) return kZeroSizeAddress;
    return place_block(length, align);
}

// Steps of alloc for a non-zero length with a valid alignment. Nothing changes until every
// check has passed and the host has supplied the bytes and the bookkeeping.
std::expected<std::uint64_t, MemoryError> DeterministicMemory::place_block(std::uint64_t length,
                                                                           std::uint64_t align) {
    if (next_id_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(MemoryError::SizeOverflow);
    std::uint64_t start = 0;
    std::uint64_t bumped = 0;
    std::uint64_t end = 0;
    std::uint64_t limit = 0;
    if (add_overflows(arena_base_, arena_used_, start) || add_overflows(start, align - 1, bumped) ||
        add_overflows(bumped & ~(align - 1), length, end) || add_overflows(arena_base_, arena_size_, limit)) {
        return std::unexpected(MemoryError::SizeOverflow);
    }
    const std::uint64_t address = bumped & ~(align - 1);
    if (end > limit) return std::unexpected(MemoryError::OutOfMemory);
    if (length > kHostBudgetBytes - live_bytes_) return std::unexpected(MemoryError::OutOfMemory);

    if (auto room = reserve_events(1); !room) return std::unexpected(room.error());
    auto bytes = ByteBlock::zeroed(static_cast<std::size_t>(length));
    if (!bytes) return std::unexpected(MemoryError::OutOfMemory);
    try {
        // Addresses only grow, so the new record always goes at the end of the map.
        allocations_.emplace_hint(allocations_.end(), address,
                                  Allocation{std::move(*bytes), next_id_, length, align, false});
    } catch (const std::bad_alloc&) {
        return std::unexpected(MemoryError::OutOfMemory);
    }

    const std::uint64_t id = next_id_++;
    arena_used_ = end - arena_base_;
    live_bytes_ += length;
    ++live_allocations_;
    events_.push_back(AllocationEvent::Alloc{id, address, length, align});
    return address;
}

// Marks a checked live block freed, gives its bytes back and logs it (room already reserved).
void DeterministicMemory::release_block(std::uint64_t address, Allocation& block) noexcept {
    block.freed = true;
    block.bytes.release();
    live_bytes_ -= block.size;
    --live_allocations_;
    events_.push_back(AllocationEvent::Free{block.id, address, block.size});
}

std::expected<void, MemoryError> DeterministicMemory::free(std::uint64_t address, std::uint64_t size,
                                                           std::uint64_t align) {
    if (!valid_alignment(align)) return std::unexpected(MemoryError::UnsupportedAlignment);
    if (size == 0) {
        if (address == kZeroSizeAddress) return {};
        return std::unexpected(MemoryError::ContractViolation);
    }
    const auto found = allocations_.find(address);
    if (found == allocations_.end()) return std::unexpected(MemoryError::InvalidPointer);
    Allocation& block = found->second;
    if (block.freed) return std::unexpected(MemoryError::DoubleFree);
    if (block.size != size || block.align != align) return std::unexpected(MemoryError::ContractViolation);
    if (auto room = reserve_events(1); !room) return std::unexpected(room.error());
    release_block(address, block);
    return {};
}

std::expected<std::uint64_t, MemoryError> DeterministicMemory::resize(std::uint64_t address, std::uint64_t old_size,
                                                                      std::uint64_t new_size, std::uint64_t align) {
    if (!valid_alignment(align)) return std::unexpected(MemoryError::UnsupportedAlignment);
    if (old_size == 0) {
        if (address != kZeroSizeAddress) return std::unexpected(MemoryError::ContractViolation);
        return alloc(new_size, align);
    }
    const auto found = allocations_.find(address);
    if (found == allocations_.end()) return std::unexpected(MemoryError::InvalidPointer);
    Allocation& old_block = found->second;
    if (old_block.freed) return std::unexpected(MemoryError::UseAfterFree);
    if (old_block.size != old_size || old_block.align != align) {
        return std::unexpected(MemoryError::ContractViolation);
    }
    if (new_size == 0) {
        if (auto freed = free(address, old_size, align); !freed) return std::unexpected(freed.error());
        return kZeroSizeAddress;
    }
    if (new_size == old_size) return address;

    // The move: once the new block exists, the copy, the free of the old block and the three log
    // entries cannot fail, so a failed resize is always a failed alloc that changed nothing.
    if (auto room = reserve_events(3); !room) return std::unexpected(room.error());
    const auto new_address = place_block(new_size, align);
    if (!new_address) return new_address;
    Allocation& new_block = allocations_.find(*new_address)->second;  // map nodes never move
    const std::size_t kept = static_cast<std::size_t>(std::min(old_size, new_size));
    std::memcpy(new_block.bytes.data(), old_block.bytes.data(), kept);
    release_block(address, old_block);
    events_.push_back(AllocationEvent::Resize{new_block.id, address, *new_address, old_size, new_size});
    return new_address;
}

std::expected<void, MemoryError> DeterministicMemory::read_into(std::uint64_t address, std::uint64_t offset,
                                                                std::span<std::uint8_t> out) const {
    const auto block = block_at(allocations_, address);
    if (!block) return std::unexpected(block.error());
    if (auto in_range = check_range((*block)->size, offset, out.size()); !in_range) return in_range;
    copy_out(**block, offset, out);
    return {};
}

std::expected<void, MemoryError> DeterministicMemory::read_address_into(std::uint64_t address,
                                                                        std::span<std::uint8_t> out) const {
    const auto located = block_containing(allocations_, address);
    if (!located) return std::unexpected(located.error());
    if (auto in_range = check_range(located->block->size, located->offset, out.size()); !in_range) return in_range;
    copy_out(*located->block, located->offset, out);
    return {};
}

namespace {

// A zeroed result of `length` bytes for a read whose range has been checked (so `length` is at
// most a block's size); OutOfMemory when the host cannot supply it.
std::expected<std::vector<std::uint8_t>, MemoryError> result_bytes(std::uint64_t length) {
    try {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return std::unexpected(MemoryError::OutOfMemory);
    }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MemoryError> DeterministicMemory::read(std::uint64_t address,
                                                                                std::uint64_t offset,
                                                                                std::uint64_t length) const {
    const auto block = block_at(allocations_, address);
    if (!block) return std::unexpected(block.error());
    if (auto in_range = check_range((*block)->size, offset, length); !in_range) return std::unexpected(in_range.error());
    auto out = result_bytes(length);
    if (out) copy_out(**block, offset, *out);
    return out;
}

std::expected<std::vector<std::uint8_t>, MemoryError> DeterministicMemory::read_address(std::uint64_t address,
                                                                                        std::uint64_t length) const {
    const auto located = block_containing(allocations_, address);
    if (!located) return std::unexpected(located.error());
    if (auto in_range = check_range(located->block->size, located->offset, length); !in_range) {
        return std::unexpected(in_range.error());
    }
    auto out = result_bytes(length);
    if (out) copy_out(*located->block, located->offset, *out);
    return out;
}

std::expected<void, MemoryError> DeterministicMemory::write(std::uint64_t address, std::uint64_t offset,
                                                            std::span<const std::uint8_t> data) {
    const auto block = block_at(allocations_, address);
    if (!block) return std::unexpected(block.error());
    if (auto in_range = check_range((*block)->size, offset, data.size()); !in_range) return in_range;
    if (!data.empty()) std::memmove((*block)->bytes.data() + offset, data.data(), data.size());
    return {};
}

std::expected<void, MemoryError> DeterministicMemory::write_address(std::uint64_t address,
                                                                    std::span<const std::uint8_t> data) {
    const auto located = block_containing(allocations_, address);
    if (!located) return std::unexpected(located.error());
    if (auto in_range = check_range(located->block->size, located->offset, data.size()); !in_range) {
        return in_range;
    }
    if (!data.empty()) std::memmove(located->block->bytes.data() + located->offset, data.data(), data.size());
    return {};
}

}  // namespace quarn_interp::memory
