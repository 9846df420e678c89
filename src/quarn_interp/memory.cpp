/*
 * Simulates a heap by handing out ever-growing addresses and keeping one record per block in two
 * parallel lists, sorted by address. Every access first finds a record, by the cached hint or by
 * search, then checks that it is live and that the range fits, and only then touches the bytes.
 * Operations that change the heap reserve host memory for their bookkeeping before the first
 * change, so a failure leaves blocks, counters and log as they were. A resize to a different
 * non-zero size is built from the same placing and releasing steps as alloc and free.
 */
#include "quarn_interp/memory.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "support/text.hpp"

namespace quarn_interp::memory {

namespace {

// A power of two has a single set bit, so 8 & 7 is 0 while 12 & 11 is 8. Zero would pass that test
// and is excluded by itself. The rounding mask in place_block relies on this check.
bool valid_alignment(std::uint64_t align) noexcept {
    return align != 0 && align <= kMaxAlignment && (align & (align - 1)) == 0;
}

// True when the sum does not fit in 64 bits; `sum` then holds the wrapped value and must not be
// used.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept {
    return __builtin_add_overflow(a, b, &sum);
}

// The span [offset, offset + length) of a block of `size` bytes: SizeOverflow, then OutOfBounds.
std::expected<void, MemoryError> check_range(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t end = 0;
    if (add_overflows(offset, length, end)) return std::unexpected(MemoryError::SizeOverflow);
    // An end equal to the size is allowed. In a 16-byte block, offset 12 with length 4 passes and
    // length 5 fails; a zero-length access at offset 16 passes.
    if (end > size) return std::unexpected(MemoryError::OutOfBounds);
    return {};
}

void copy_out(const Allocation& block, std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
    // The range must have been checked already. An empty span may carry a null pointer, which
    // memcpy does not accept even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), block.bytes.data() + offset, out.size());
}

// Number of entries of the ascending list `addresses` that are not above `address`. Branch-free
// halving: the unpredictable comparisons of a plain binary search cost more than the search.
std::size_t count_not_above(const std::vector<std::uint64_t>& addresses, std::uint64_t address) noexcept {
    std::size_t n = addresses.size();
    if (n == 0) return 0;
    const std::uint64_t* base = addresses.data();
    // `base` moves only onto entries that are not above `address`. For 10, 20, 30 and address 25,
    // the first step moves to 20 and the second stays because 30 is above, so the result is 2.
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] <= address ? base + half : base;
        n -= half;
    }
    // The loop can end on the first entry without having compared it, so it is tested here. For
    // 10, 20, 30 and address 5 the result is 0.
    return static_cast<std::size_t>(base - addresses.data()) + (*base <= address ? 1 : 0);
}

std::string hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Digits come out lowest first and are inserted at the front: 0x1a yields "a", then "1a". The
    // body runs at least once, so zero prints as "0x0".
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
    // std::visit needs an overload for each alternative, so a new event type without one fails to
    // compile.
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
        // At least doubles the capacity, so repeated appends stay cheap. An empty log gets 16
        // places; one with 15 of 16 used that needs 3 more grows to 32.
        events_.reserve(std::max(events_.size() + count, std::max<std::size_t>(16, events_.capacity() * 2)));
    } catch (const std::bad_alloc&) {
        return std::unexpected(MemoryError::OutOfMemory);
    } catch (const std::length_error&) {
        return std::unexpected(MemoryError::OutOfMemory);
    }
    return {};
}

std::expected<void, MemoryError> DeterministicMemory::reserve_record() {
    try {
        // Both lists get room before either is appended to, so the two push_backs in place_block
        // cannot fail halfway and leave the lists with different lengths. Growing `records_`
        // invalidates references to its elements.
        if (addresses_.size() == addresses_.capacity()) addresses_.reserve(std::max<std::size_t>(16, addresses_.size() * 2));
        if (records_.size() == records_.capacity()) records_.reserve(std::max<std::size_t>(16, records_.size() * 2));
    } catch (const std::bad_alloc&) {
        return std::unexpected(MemoryError::OutOfMemory);
    } catch (const std::length_error&) {
        return std::unexpected(MemoryError::OutOfMemory);
    }
    return {};
}

std::size_t DeterministicMemory::record_at(std::uint64_t address) const noexcept {
    // Lookups write `hint_` even in const methods, so threads sharing one heap need a lock even
    // when they only read.
    if (hint_ < addresses_.size() && addresses_[hint_] == address) return hint_;
    const std::size_t count = count_not_above(addresses_, address);
    // The entry at count - 1 is the greatest address not above the wanted one, so it is the only
    // possible exact match. A miss leaves the hint as it was.
    if (count == 0 || addresses_[count - 1] != address) return kNoRecord;
    hint_ = count - 1;
    return count - 1;
}

const Allocation* DeterministicMemory::allocation_at(std::uint64_t address) const noexcept {
    const std::size_t index = record_at(address);
    // The pointer holds until `records_` grows, which a later alloc or moving resize can cause.
    return index == kNoRecord ? nullptr : &records_[index];
}

std::expected<std::size_t, MemoryError> DeterministicMemory::live_record_at(std::uint64_t address) const noexcept {
    const std::size_t index = record_at(address);
    if (index == kNoRecord) return std::unexpected(MemoryError::InvalidPointer);
    // Freed records stay in the list, which is how a stale address is told apart from one that
    // never named a block.
    if (records_[index].freed) return std::unexpected(MemoryError::UseAfterFree);
    return index;
}

std::expected<std::size_t, MemoryError> DeterministicMemory::live_record_containing(
    std::uint64_t address) const noexcept {
    std::size_t index = hint_;
    const std::size_t size = addresses_.size();
    // The hint answers only if its block starts at or below `address` and the next block, if there
    // is one, starts above it. Otherwise a later block would be the right one and the search must
    // run.
    if (index >= size || addresses_[index] > address || (index + 1 < size && addresses_[index + 1] <= address)) {
        const std::size_t count = count_not_above(addresses_, address);
        if (count == 0) return std::unexpected(MemoryError::InvalidPointer);
        index = count - 1;
        hint_ = index;
    }
    // The block's end is not checked here, so an address in the padding after a block still finds
    // that block. Callers must pass the offset to check_range: with 3 bytes at 0x10000000 and no
    // later block in between, address 0x10000005 gives offset 5 and OutOfBounds.
    if (records_[index].freed) return std::unexpected(MemoryError::UseAfterFree);
    return index;
}

std::expected<std::uint64_t, MemoryError> DeterministicMemory::alloc(std::uint64_t length, std::uint64_t align) {
    if (!valid_alignment(align)) return std::unexpected(MemoryError::UnsupportedAlignment);
    // A zero-size request makes no record, uses no id and logs nothing.
    if (length == 0) return kZeroSizeAddress;
    return place_block(length, align);
}

// Steps of alloc for a non-zero length with a valid alignment. Nothing changes until every
// check has passed and the host has supplied the bytes and the room for the bookkeeping.
std::expected<std::uint64_t, MemoryError> DeterministicMemory::place_block(std::uint64_t length,
                                                                           std::uint64_t align) {
    // Refusing the last id keeps the increment below from wrapping to 0.
    if (next_id_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(MemoryError::SizeOverflow);
    std::uint64_t start = 0;
    std::uint64_t bumped = 0;
    std::uint64_t end = 0;
    std::uint64_t limit = 0;
    // Rounds the next unused address up to a multiple of `align`, then adds the length. With 3
    // bytes used, align 8 and length 5: start is 0x10000003, bumped 0x1000000a, the address
    // 0x10000008 and end 0x1000000d. Each sum uses the one before it, and the chain stops at the
    // first overflow.
    if (add_overflows(arena_base_, arena_used_, start) || add_overflows(start, align - 1, bumped) ||
        add_overflows(bumped & ~(align - 1), length, end) || add_overflows(arena_base_, arena_size_, limit)) {
        return std::unexpected(MemoryError::SizeOverflow);
    }
    const std::uint64_t address = bumped & ~(align - 1);
    if (end > limit) return std::unexpected(MemoryError::OutOfMemory);
    // `live_bytes_` never exceeds the budget, so the subtraction cannot wrap, and comparing
    // against the remainder avoids an overflowing sum.
    if (length > kHostBudgetBytes - live_bytes_) return std::unexpected(MemoryError::OutOfMemory);

    // These three requests are the last steps that can fail. A failure here may leave spare
    // capacity behind but no visible change.
    if (auto room = reserve_events(1); !room) return std::unexpected(room.error());
    if (auto room = reserve_record(); !room) return std::unexpected(room.error());
    auto bytes = ByteBlock::zeroed(static_cast<std::size_t>(length));
    if (!bytes) return std::unexpected(MemoryError::OutOfMemory);

    const std::uint64_t id = next_id_++;
    // Taken before the push, the size is the index the new record will have.
    hint_ = addresses_.size();
    addresses_.push_back(address);
    records_.push_back(Allocation{address, std::move(*bytes), id, length, align, false});
    // Counts alignment padding too: in the example above it becomes 13, although the blocks hold 8
    // bytes.
    arena_used_ = end - arena_base_;
    live_bytes_ += length;
    ++live_allocations_;
    events_.push_back(AllocationEvent::Alloc{id, address, length, align});
    return address;
}

// Marks a checked live block freed, gives its bytes back and logs it (room already reserved).
void DeterministicMemory::release_block(Allocation& block) noexcept {
    // The record keeps its address and size, and `arena_used_` is not lowered, so the address
    // range is not handed out again.
    block.freed = true;
    block.bytes.release();
    live_bytes_ -= block.size;
    --live_allocations_;
    events_.push_back(AllocationEvent::Free{block.id, block.address, block.size});
}

std::expected<void, MemoryError> DeterministicMemory::free(std::uint64_t address, std::uint64_t size,
                                                           std::uint64_t align) {
    if (!valid_alignment(align)) return std::unexpected(MemoryError::UnsupportedAlignment);
    // Freeing the zero-size address succeeds any number of times and logs nothing, but the
    // alignment must still be valid.
    if (size == 0) {
        if (address == kZeroSizeAddress) return {};
        return std::unexpected(MemoryError::ContractViolation);
    }
    const std::size_t index = record_at(address);
    if (index == kNoRecord) return std::unexpected(MemoryError::InvalidPointer);
    Allocation& block = records_[index];
    // Uses record_at instead of live_record_at because a freed block must report DoubleFree here,
    // not UseAfterFree. This is tested before the size and alignment, so a second free with wrong
    // values is still a DoubleFree.
    if (block.freed) return std::unexpected(MemoryError::DoubleFree);
    if (block.size != size || block.align != align) return std::unexpected(MemoryError::ContractViolation);
    // Comes before the release, so a free that fails for lack of log space leaves the block live.
    if (auto room = reserve_events(1); !room) return std::unexpected(room.error());
    release_block(block);
    return {};
}

std::expected<std::uint64_t, MemoryError> DeterministicMemory::resize(std::uint64_t address, std::uint64_t old_size,
                                                                      std::uint64_t new_size, std::uint64_t align) {
    if (!valid_alignment(align)) return std::unexpected(MemoryError::UnsupportedAlignment);
    // Growing from nothing is a plain alloc: the log gets an Alloc entry and no Resize.
    if (old_size == 0) {
        if (address != kZeroSizeAddress) return std::unexpected(MemoryError::ContractViolation);
        return alloc(new_size, align);
    }
    const auto old_index = live_record_at(address);
    if (!old_index) return std::unexpected(old_index.error());
    if (records_[*old_index].size != old_size || records_[*old_index].align != align) {
        return std::unexpected(MemoryError::ContractViolation);
    }
    // Shrinking to nothing logs only a Free entry.
    if (new_size == 0) {
        if (auto freed = free(address, old_size, align); !freed) return std::unexpected(freed.error());
        return kZeroSizeAddress;
    }
    if (new_size == old_size) return address;

    // The move: once the new block exists, the copy, the free of the old block and the three log
    // entries cannot fail, so a failed resize is always a failed alloc that changed nothing.
    if (auto room = reserve_events(3); !room) return std::unexpected(room.error());
    // Shrinking takes this path too, so going from 8 bytes to 4 also needs arena space and budget
    // for a second block.
    const auto new_address = place_block(new_size, align);
    if (!new_address) return new_address;
    Allocation& new_block = records_.back();  // the records may have moved: index them afresh
    Allocation& old_block = records_[*old_index];
    // Growing from 4 bytes to 10 copies 4 and leaves the other 6 zeroed; shrinking from 10 to 4
    // copies the first 4. `old_size` was matched against the record above, so the copy stays
    // inside both blocks.
    const auto kept = static_cast<std::size_t>(std::min(old_size, new_size));
    std::memcpy(new_block.bytes.data(), old_block.bytes.data(), kept);
    release_block(old_block);
    events_.push_back(AllocationEvent::Resize{new_block.id, address, *new_address, old_size, new_size});
    return new_address;
}

std::uint8_t* DeterministicMemory::looked_up_byte(std::uint64_t address, std::uint64_t offset) noexcept {
    // A successful lookup also sets the hint, so the next access to this block through byte_at
    // takes the inline path.
    const auto index = live_record_at(address);
    if (!index || offset >= records_[*index].size) return nullptr;
    return records_[*index].bytes.data() + offset;
}

std::expected<void, MemoryError> DeterministicMemory::read_into(std::uint64_t address, std::uint64_t offset,
                                                                std::span<std::uint8_t> out) const {
    const auto index = live_record_at(address);
    if (!index) return std::unexpected(index.error());
    const Allocation& block = records_[*index];
    // Checked before any copying, so `out` is untouched on failure.
    if (auto in_range = check_range(block.size, offset, out.size()); !in_range) return in_range;
    copy_out(block, offset, out);
    return {};
}

std::expected<void, MemoryError> DeterministicMemory::read_address_into(std::uint64_t address,
                                                                        std::span<std::uint8_t> out) const {
    const auto index = live_record_containing(address);
    if (!index) return std::unexpected(index.error());
    const Allocation& block = records_[*index];
    // The record found starts at or below `address`, so this cannot wrap.
    const std::uint64_t offset = address - block.address;
    if (auto in_range = check_range(block.size, offset, out.size()); !in_range) return in_range;
    copy_out(block, offset, out);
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
    const auto index = live_record_at(address);
    if (!index) return std::unexpected(index.error());
    const Allocation& block = records_[*index];
    if (auto in_range = check_range(block.size, offset, length); !in_range) return std::unexpected(in_range.error());
    // Allocated only after the range check, so an absurd length fails as a range error without
    // asking the host for memory.
    auto out = result_bytes(length);
    if (out) copy_out(block, offset, *out);
    return out;
}

std::expected<std::vector<std::uint8_t>, MemoryError> DeterministicMemory::read_address(std::uint64_t address,
                                                                                        std::uint64_t length) const {
    const auto index = live_record_containing(address);
    if (!index) return std::unexpected(index.error());
    const Allocation& block = records_[*index];
    const std::uint64_t offset = address - block.address;
    if (auto in_range = check_range(block.size, offset, length); !in_range) return std::unexpected(in_range.error());
    auto out = result_bytes(length);
    if (out) copy_out(block, offset, *out);
    return out;
}

std::expected<void, MemoryError> DeterministicMemory::write(std::uint64_t address, std::uint64_t offset,
                                                            std::span<const std::uint8_t> data) {
    const auto index = live_record_at(address);
    if (!index) return std::unexpected(index.error());
    Allocation& block = records_[*index];
    if (auto in_range = check_range(block.size, offset, data.size()); !in_range) return in_range;
    // memmove allows `data` to overlap the block, as when the caller's span points into this
    // heap's own bytes.
    if (!data.empty()) std::memmove(block.bytes.data() + offset, data.data(), data.size());
    return {};
}

std::expected<void, MemoryError> DeterministicMemory::write_address(std::uint64_t address,
                                                                    std::span<const std::uint8_t> data) {
    const auto index = live_record_containing(address);
    if (!index) return std::unexpected(index.error());
    Allocation& block = records_[*index];
    const std::uint64_t offset = address - block.address;
    // A write never spills into the next block, even an adjacent one. Four bytes written at offset
    // 2 of a 4-byte block end at 6, so the call fails with nothing written.
    if (auto in_range = check_range(block.size, offset, data.size()); !in_range) return in_range;
    if (!data.empty()) std::memmove(block.bytes.data() + offset, data.data(), data.size());
    return {};
}

}  // namespace quarn_interp::memory
