// The deterministic heap behind the runtime memory operations of hosted programs and behind
// the typed values they keep at heap addresses; both the tree interpreter and the virtual
// machine use it.
//
// Addresses come from a bump pointer over a simulated arena [0x1000_0000, 0x1_0FFF_FFFF), so the
// same requests give the same addresses on every run and every host, and no address is ever
// handed out twice. Every block ever handed out keeps its record (freeing only marks it), and
// every misuse becomes a MemoryError instead of undefined behaviour. Block contents live in host
// memory owned by the record; no real address ever reaches the program.
//
// Host memory: the arena admits requests of nearly 4 GiB, more than a host should be asked
// for. The bytes held by live blocks are therefore kept within kHostBudgetBytes, and a request
// beyond the budget, or one the host cannot supply, fails with OutOfMemory and leaves the memory
// unchanged. A freed block gives its bytes back at once.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_interp/byte_block.hpp"

namespace quarn_interp::memory {

inline constexpr std::uint64_t kArenaBase = 0x1000'0000;
inline constexpr std::uint64_t kArenaSize = 0xFFFF'FFFF;
// The address of every zero-size block; it lies below the arena and names no block.
inline constexpr std::uint64_t kZeroSizeAddress = 0x1000;
inline constexpr std::uint64_t kMaxAlignment = 4096;
// Most bytes that live blocks may hold at once: 1 GiB.
inline constexpr std::uint64_t kHostBudgetBytes = std::uint64_t{1} << 30;

// The eight failures, in this order; the enumerator's name is the text an executor shows.
enum class MemoryError : std::uint8_t {
    OutOfMemory,           // past the arena's end, over the host budget, or refused by the host
    UnsupportedAlignment,  // 0, not a power of two, or above 4096
    SizeOverflow,          // an address, offset or size sum overflows 64 bits; ids exhausted
    ContractViolation,     // free or resize with another size or alignment than the block's own
    InvalidPointer,        // no block record at (or for absolute access, at or below) the address
    DoubleFree,            // a block freed a second time
    UseAfterFree,          // a freed block read, written or resized
    OutOfBounds,           // an access reaching past the end of its block
};

// "OutOfMemory", "UnsupportedAlignment", ...
std::string_view memory_error_name(MemoryError error);

// The record of one block of non-zero size.
struct Allocation {
    std::uint64_t address = 0;  // where the block lies; records are found by it
    ByteBlock bytes;  // exactly `size` bytes while live; given back (empty) once freed
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    std::uint64_t align = 0;
    bool freed = false;

    friend bool operator==(const Allocation&, const Allocation&) = default;
};

// One entry of the heap's log: kind 0 Alloc, 1 Resize, 2 Free (the variant's index).
struct AllocationEvent {
    struct Alloc {
        std::uint64_t id;
        std::uint64_t address;
        std::uint64_t size;
        std::uint64_t align;
        friend bool operator==(const Alloc&, const Alloc&) = default;
    };
    struct Resize {
        std::uint64_t id;  // of the new block
        std::uint64_t old_address;
        std::uint64_t new_address;
        std::uint64_t old_size;
        std::uint64_t new_size;
        friend bool operator==(const Resize&, const Resize&) = default;
    };
    struct Free {
        std::uint64_t id;
        std::uint64_t address;
        std::uint64_t size;
        friend bool operator==(const Free&, const Free&) = default;
    };

    std::variant<Alloc, Resize, Free> data;

    AllocationEvent(Alloc event) : data(event) {}    // NOLINT: implicit, like the variant
    AllocationEvent(Resize event) : data(event) {}   // NOLINT
    AllocationEvent(Free event) : data(event) {}     // NOLINT

    std::size_t kind() const noexcept { return data.index(); }
    friend bool operator==(const AllocationEvent&, const AllocationEvent&) = default;
};

// "Alloc id=1 address=0x10000000 size=3 align=1", for messages and test output.
std::string describe(const AllocationEvent& event);

class DeterministicMemory {
public:
    // A fresh memory, the same as system().
    DeterministicMemory() = default;
    // A fresh memory as every executor starts with: empty log and records, nothing used, ids
    // from 1.
    static DeterministicMemory system() { return DeterministicMemory(); }

    // A new zeroed block of `length` bytes at a multiple of `align`; 0x1000 for length 0.
    std::expected<std::uint64_t, MemoryError> alloc(std::uint64_t length, std::uint64_t align);
    // Frees the block at `address`, which must have exactly this size and alignment.
    std::expected<void, MemoryError> free(std::uint64_t address, std::uint64_t size, std::uint64_t align);
    // Gives the block a new size: the same address when the size does not change, 0x1000 for
    // size 0, otherwise a new block holding the old bytes (zeros after them) while the old one
    // is freed. The move holds both blocks at once, so both count against the host budget.
    std::expected<std::uint64_t, MemoryError> resize(std::uint64_t address, std::uint64_t old_size,
                                                     std::uint64_t new_size, std::uint64_t align);

    // Transfers relative to the block whose record is at `address`.
    std::expected<std::vector<std::uint8_t>, MemoryError> read(std::uint64_t address, std::uint64_t offset,
                                                               std::uint64_t length) const;
    std::expected<void, MemoryError> write(std::uint64_t address, std::uint64_t offset,
                                           std::span<const std::uint8_t> data);
    // Transfers by absolute address, anywhere inside a block.
    std::expected<std::vector<std::uint8_t>, MemoryError> read_address(std::uint64_t address,
                                                                       std::uint64_t length) const;
    std::expected<void, MemoryError> write_address(std::uint64_t address, std::span<const std::uint8_t> data);

    // read and read_address into the caller's storage (out.size() bytes), with the same checks
    // and results; nothing is allocated.
    std::expected<void, MemoryError> read_into(std::uint64_t address, std::uint64_t offset,
                                               std::span<std::uint8_t> out) const;
    std::expected<void, MemoryError> read_address_into(std::uint64_t address, std::span<std::uint8_t> out) const;

    // The byte at `offset` of the block whose record is at `address`, when that is the record of
    // the latest lookup, it is live and the offset lies inside it; null otherwise (read_into and
    // write then decide). The hot path of byte reads and writes.
    std::uint8_t* hinted_byte(std::uint64_t address, std::uint64_t offset) noexcept {
        if (hint_ >= records_.size()) return nullptr;
        Allocation& block = records_[hint_];
        if (block.address != address || block.freed || offset >= block.size) return nullptr;
        return block.bytes.data() + offset;
    }
    // The same byte of any live block (the lookup becomes the latest one); null when there is no
    // live block at `address` or the offset lies outside it (read_into and write then say which).
    std::uint8_t* byte_at(std::uint64_t address, std::uint64_t offset) noexcept {
        if (std::uint8_t* byte = hinted_byte(address, offset)) [[likely]]
            return byte;
        return looked_up_byte(address, offset);
    }

    // Number of blocks not freed.
    std::uint64_t live_allocations() const noexcept { return live_allocations_; }

    const std::vector<AllocationEvent>& events() const noexcept { return events_; }
    // The log, moved out when the run that kept it is over; the memory's log is empty after.
    std::vector<AllocationEvent> take_events() noexcept { return std::move(events_); }
    std::uint64_t arena_base() const noexcept { return arena_base_; }
    std::uint64_t arena_size() const noexcept { return arena_size_; }
    std::uint64_t arena_used() const noexcept { return arena_used_; }
    std::uint64_t next_id() const noexcept { return next_id_; }
    // Every record ever made, in ascending address order (which is also the order of the ids).
    std::span<const Allocation> allocations() const noexcept { return records_; }
    // The record at exactly `address` (live or freed), or null.
    const Allocation* allocation_at(std::uint64_t address) const noexcept;
    // Bytes held by live blocks (never above kHostBudgetBytes).
    std::uint64_t live_bytes() const noexcept { return live_bytes_; }

    // Equal heaps: the same log, arena, ids and records (the lookup hint below is not compared).
    friend bool operator==(const DeterministicMemory& a, const DeterministicMemory& b) {
        return a.events_ == b.events_ && a.arena_base_ == b.arena_base_ && a.arena_size_ == b.arena_size_ &&
               a.arena_used_ == b.arena_used_ && a.next_id_ == b.next_id_ && a.addresses_ == b.addresses_ &&
               a.records_ == b.records_ && a.live_allocations_ == b.live_allocations_ && a.live_bytes_ == b.live_bytes_;
    }

private:
    std::uint8_t* looked_up_byte(std::uint64_t address, std::uint64_t offset) noexcept;
    static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);

    std::expected<void, MemoryError> reserve_events(std::size_t count);
    std::expected<void, MemoryError> reserve_record();
    std::expected<std::uint64_t, MemoryError> place_block(std::uint64_t length, std::uint64_t align);
    void release_block(Allocation& block) noexcept;
    // Index of the record at exactly `address`, or kNoRecord.
    std::size_t record_at(std::uint64_t address) const noexcept;
    // The live record at exactly `address` (InvalidPointer, then UseAfterFree).
    std::expected<std::size_t, MemoryError> live_record_at(std::uint64_t address) const noexcept;
    // The live record with the greatest address not above `address` (InvalidPointer, then
    // UseAfterFree).
    std::expected<std::size_t, MemoryError> live_record_containing(std::uint64_t address) const noexcept;

    std::vector<AllocationEvent> events_;
    std::uint64_t arena_base_ = kArenaBase;
    std::uint64_t arena_size_ = kArenaSize;
    std::uint64_t arena_used_ = 0;
    std::uint64_t next_id_ = 1;
    // Addresses only grow, so appending keeps both lists sorted; lookups are binary searches
    // over the compact address list.
    std::vector<std::uint64_t> addresses_;
    std::vector<Allocation> records_;
    std::uint64_t live_allocations_ = 0;
    std::uint64_t live_bytes_ = 0;
    // The record found by the latest lookup (or made by the latest alloc): programs touch one
    // block many times in a row, so a lookup tries it before searching. Records are never removed
    // or reordered, so the hint always names a record when there is one; it changes no result.
    mutable std::size_t hint_ = 0;
};

}  // namespace quarn_interp::memory
