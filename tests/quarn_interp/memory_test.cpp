/*
 * Drives a simulated heap that hands out rising addresses from a fixed arena base, and checks its
 * addresses, bytes, records and event log. Each test builds its own memory, so ids and addresses
 * can be written as constants; since addresses are not reused, adding or reordering an alloc
 * shifts those after it. Several tests start from the fixed layout of four_blocks(). Failing calls
 * are checked by comparing the memory before and after, as a full copy for small blocks or as a
 * Snapshot for very large ones.
 */
#include "quarn_interp/memory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <vector>

namespace quarn_interp::memory {

// Readable failure output.
void PrintTo(const AllocationEvent& event, std::ostream* os) { *os << describe(event); }
// GoogleTest finds PrintTo through argument-dependent lookup, so both overloads must be in the
// namespace of their types. In the anonymous namespace below they would not be found, and failures
// would use the generic output.
void PrintTo(MemoryError error, std::ostream* os) { *os << memory_error_name(error); }

}  // namespace quarn_interp::memory

namespace {

using namespace quarn_interp::memory;
using Bytes = std::vector<std::uint8_t>;

// The shifts are done in 64 bits, so that products such as 3 * kGiB do not overflow an int.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMax = UINT64_MAX;

// Turns a result into something EXPECT_EQ can compare directly with an error. Success becomes
// nullopt, so error() is never read on a result that holds a value, and an unexpected success
// shows up as a plain mismatch.
template <class T>
std::optional<MemoryError> failure(const std::expected<T, MemoryError>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// The state that a failed operation must leave as it was, without copying block contents.
struct Snapshot {
    std::vector<AllocationEvent> events;
    std::uint64_t arena_used;
    std::uint64_t next_id;
    std::uint64_t live_allocations;
    std::uint64_t live_bytes;
    // Counts freed blocks too, because a record outlives its block; live_allocations leaves them
    // out.
    std::size_t records;
    bool operator==(const Snapshot&) const = default;
};
// The values are matched to the fields by position. Four neighbours share one type, so a swapped
// pair would compile without a warning.
Snapshot snapshot(const DeterministicMemory& m) {
    return {m.events(), m.arena_used(), m.next_id(), m.live_allocations(), m.live_bytes(), m.allocations().size()};
}

TEST(DeterministicMemory, SystemStartsEmpty) {
    const auto m = DeterministicMemory::system();
    EXPECT_EQ(m.arena_base(), 0x1000'0000u);
    // One byte less than 4 GiB, which puts the end of the arena at 0x1000'0000 + 0xFFFF'FFFF =
    // 0x1'0FFF'FFFF.
    EXPECT_EQ(m.arena_size(), 0xFFFF'FFFFu);
    EXPECT_EQ(m.arena_used(), 0u);
    EXPECT_EQ(m.next_id(), 1u);
    EXPECT_TRUE(m.events().empty());
    EXPECT_TRUE(m.allocations().empty());
    EXPECT_EQ(m.live_allocations(), 0u);
    EXPECT_EQ(m, DeterministicMemory());
}

// The base is a multiple of 4096, the largest alignment used here, so a first block needs no
// padding.
TEST(DeterministicMemory, TheFirstBlockOfAnySizeAndAlignmentIsAtTheArenaBase) {
    const std::pair<std::uint64_t, std::uint64_t> requests[] = {{1, 1}, {3, 4096}, {100, 16}, {4096, 4096}, {7, 2}};
    for (const auto& [size, align] : requests) {
        DeterministicMemory m;
        EXPECT_EQ(m.alloc(size, align), 0x1000'0000u) << size << " " << align;
        // Use grows by the exact size, with no rounding up: 3 bytes at alignment 4096 use 3 bytes.
        EXPECT_EQ(m.arena_used(), size);
    }
}

TEST(DeterministicMemory, BlocksFollowEachOtherAtTheirAlignment) {
    DeterministicMemory m;
    EXPECT_EQ(m.alloc(3, 1), 0x1000'0000u);
    // The first block ends at 0x1000'0003, which is rounded up to the next multiple of 8. Use then
    // runs to the end of the new block, 8 + 8 = 16, padding included.
    EXPECT_EQ(m.alloc(8, 8), 0x1000'0008u);
    EXPECT_EQ(m.arena_used(), 16u);
    // The free space starts at 0x1000'0010, and the next multiple of 4096 is 0x1000'1000. One byte
    // there brings the use to 0x1001.
    EXPECT_EQ(m.alloc(1, 4096), 0x1000'1000u);  // skipped bytes are never handed out
    EXPECT_EQ(m.arena_used(), 0x1001u);
    EXPECT_EQ(m.next_id(), 4u);
    const std::vector<AllocationEvent> expected = {
        AllocationEvent::Alloc{1, 0x1000'0000, 3, 1},
        AllocationEvent::Alloc{2, 0x1000'0008, 8, 8},
        AllocationEvent::Alloc{3, 0x1000'1000, 1, 4096},
    };
    EXPECT_EQ(m.events(), expected);
    const Allocation& second = *m.allocation_at(0x1000'0008);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(second.size, 8u);
    EXPECT_EQ(second.align, 8u);
    EXPECT_FALSE(second.freed);
    // New blocks start out as zeros.
    EXPECT_EQ(second.bytes.view(), std::string(8, '\0'));
    EXPECT_EQ(m.live_allocations(), 3u);
    // Only requested bytes count as live: 3 + 8 + 1 = 12, against 0x1001 bytes of arena used.
    EXPECT_EQ(m.live_bytes(), 12u);
}

// The fixed address 0x1000 lies below the arena, so it cannot collide with a real block. Freeing
// or resizing it with size 0 succeeds although no record exists for it.
TEST(DeterministicMemory, ZeroSizeRequestsUseTheFixedAddressAndRecordNothing) {
    DeterministicMemory m;
    EXPECT_EQ(m.alloc(0, 8), kZeroSizeAddress);
    EXPECT_EQ(m.alloc(0, 4096), 0x1000u);
    EXPECT_TRUE(m.free(0x1000, 0, 8));
    EXPECT_EQ(m.resize(0x1000, 0, 0, 1), 0x1000u);
    // Comparing with a new memory shows at once that no id, event or arena byte was spent.
    EXPECT_EQ(m, DeterministicMemory::system());
    EXPECT_EQ(m.alloc(4, 4), 0x1000'0000u);  // the first real block is still id 1 at the base
    EXPECT_EQ(m.allocation_at(0x1000'0000)->id, 1u);
}

// A memory with four blocks: A (3 bytes, align 1) and B (8, align 8) live, C (4, align 4)
// freed, D (16, align 16) live.
constexpr std::uint64_t A = 0x1000'0000;
// Each start is the previous end rounded up: A ends at 0x1000'0003, so B is at ...08; B ends at
// ...10, where C fits directly; C ends at ...14, so D is at ...20. This leaves gaps after A and
// after C, which the misuse cases aim at.
constexpr std::uint64_t B = 0x1000'0008;
constexpr std::uint64_t C = 0x1000'0010;
constexpr std::uint64_t D = 0x1000'0020;

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. The result has five events, next id 5 and arena use up to 0x1000'0030.
DeterministicMemory four_blocks() {
    DeterministicMemory m;
    EXPECT_EQ(m.alloc(3, 1), A);
    EXPECT_EQ(m.alloc(8, 8), B);
    EXPECT_EQ(m.alloc(4, 4), C);
    // C is freed before D is allocated, which also shows that D does not move into the freed
    // space.
    EXPECT_TRUE(m.free(C, 4, 4));
    EXPECT_EQ(m.alloc(16, 16), D);
    // Distinct bytes, so a read from B shows which offset it started at.
    const Bytes b_bytes{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(m.write(B, 0, b_bytes));
    return m;
}

// Many cases break more than one rule, and the expected error shows which check runs first.
// Freeing C again with size 5 is a DoubleFree, not a ContractViolation, so the state is checked
// before the size. An absolute address belongs to the last block that starts at or below it: the
// gap after live A gives OutOfBounds, the gap after freed C gives UseAfterFree.
TEST(DeterministicMemory, EveryMisuseFailsInCheckOrderAndChangesNothing) {
    const Bytes one{9};
    const Bytes two{9, 9};
    const Bytes four{9, 9, 9, 9};
    struct Case {
        const char* what;
        // Returns nullopt if the misuse succeeds, which then fails the comparison with the
        // expected error.
        std::function<std::optional<MemoryError>(DeterministicMemory&)> run;
        MemoryError expected;
    };
    // Overflow is judged on offset plus size. At offset kMax - 1, 4 bytes wrap around and give
    // SizeOverflow, while 0 bytes at kMax do not wrap and are only OutOfBounds. For absolute
    // access the offset counts from the owning block: one byte at kMax is OutOfBounds because the
    // distance from D plus 1 still fits in 64 bits, and it takes 0x2000'0000 bytes to overflow it.
    const Case cases[] = {
        // Alignment comes first, whatever else is wrong.
        {"alloc align 0", [](auto& m) { return failure(m.alloc(1, 0)); }, MemoryError::UnsupportedAlignment},
        {"alloc 0 bytes align 3", [](auto& m) { return failure(m.alloc(0, 3)); }, MemoryError::UnsupportedAlignment},
        {"alloc align 8192", [](auto& m) { return failure(m.alloc(5, 8192)); }, MemoryError::UnsupportedAlignment},
        {"alloc align 4097", [](auto& m) { return failure(m.alloc(5, 4097)); }, MemoryError::UnsupportedAlignment},
        {"free align 3", [](auto& m) { return failure(m.free(A, 3, 3)); }, MemoryError::UnsupportedAlignment},
        {"resize align 6", [](auto& m) { return failure(m.resize(0x1000, 0, 4, 6)); }, MemoryError::UnsupportedAlignment},
        // The zero-size rule.
        {"free 0 bytes at a block", [](auto& m) { return failure(m.free(A, 0, 1)); }, MemoryError::ContractViolation},
        {"resize from 0 bytes at a block", [](auto& m) { return failure(m.resize(A, 0, 8, 1)); },
         MemoryError::ContractViolation},
        // The record.
        {"free inside a block", [](auto& m) { return failure(m.free(A + 1, 3, 1)); }, MemoryError::InvalidPointer},
        {"free below the arena", [](auto& m) { return failure(m.free(0x0FFF'FFFF, 1, 1)); }, MemoryError::InvalidPointer},
        {"resize inside a block", [](auto& m) { return failure(m.resize(B + 4, 8, 16, 8)); }, MemoryError::InvalidPointer},
        {"read at 0x1000", [](auto& m) { return failure(m.read(0x1000, 0, 0)); }, MemoryError::InvalidPointer},
        {"write at 0x1000", [&](auto& m) { return failure(m.write(0x1000, 0, one)); }, MemoryError::InvalidPointer},
        {"read_address below the first block", [](auto& m) { return failure(m.read_address(A - 1, 1)); },
         MemoryError::InvalidPointer},
        {"read_address of 0 bytes at 0x1000", [](auto& m) { return failure(m.read_address(0x1000, 0)); },
         MemoryError::InvalidPointer},
        {"write_address at 0", [&](auto& m) { return failure(m.write_address(0, one)); }, MemoryError::InvalidPointer},
        // The record's state.
        {"free twice", [](auto& m) { return failure(m.free(C, 4, 4)); }, MemoryError::DoubleFree},
        {"free twice with another size", [](auto& m) { return failure(m.free(C, 5, 4)); }, MemoryError::DoubleFree},
        {"resize a freed block", [](auto& m) { return failure(m.resize(C, 4, 8, 4)); }, MemoryError::UseAfterFree},
        {"read a freed block", [](auto& m) { return failure(m.read(C, 0, 0)); }, MemoryError::UseAfterFree},
        {"write a freed block", [&](auto& m) { return failure(m.write(C, 0, one)); }, MemoryError::UseAfterFree},
        {"read_address inside a freed block", [](auto& m) { return failure(m.read_address(C + 2, 1)); },
         MemoryError::UseAfterFree},
        {"read_address in the gap after a freed block", [](auto& m) { return failure(m.read_address(C + 8, 1)); },
         MemoryError::UseAfterFree},
        {"write_address inside a freed block", [&](auto& m) { return failure(m.write_address(C, one)); },
         MemoryError::UseAfterFree},
        // Size and alignment against the record's own.
        {"free with another size", [](auto& m) { return failure(m.free(A, 4, 1)); }, MemoryError::ContractViolation},
        {"free with another alignment", [](auto& m) { return failure(m.free(A, 3, 2)); }, MemoryError::ContractViolation},
        {"resize with another size", [](auto& m) { return failure(m.resize(A, 2, 4, 1)); },
         MemoryError::ContractViolation},
        {"resize with another alignment", [](auto& m) { return failure(m.resize(A, 3, 4, 2)); },
         MemoryError::ContractViolation},
        // Sizes and bounds.
        {"read past the end", [](auto& m) { return failure(m.read(B, 5, 4)); }, MemoryError::OutOfBounds},
        {"read 0 bytes past the end", [](auto& m) { return failure(m.read(B, 9, 0)); }, MemoryError::OutOfBounds},
        {"read 0 bytes at the largest offset", [](auto& m) { return failure(m.read(B, kMax, 0)); },
         MemoryError::OutOfBounds},
        {"read at an offset near 2^64", [](auto& m) { return failure(m.read(B, kMax - 1, 4)); },
         MemoryError::SizeOverflow},
        {"write past the end", [&](auto& m) { return failure(m.write(B, 5, four)); }, MemoryError::OutOfBounds},
        {"write at an offset near 2^64", [&](auto& m) { return failure(m.write(B, kMax, two)); },
         MemoryError::SizeOverflow},
        {"read_address in the gap after a live block", [](auto& m) { return failure(m.read_address(A + 3, 1)); },
         MemoryError::OutOfBounds},
        {"read_address at the gap's last byte", [](auto& m) { return failure(m.read_address(B - 1, 0 + 1)); },
         MemoryError::OutOfBounds},
        {"read_address across a block's end", [](auto& m) { return failure(m.read_address(B + 6, 4)); },
         MemoryError::OutOfBounds},
        {"read_address far beyond the last block", [](auto& m) { return failure(m.read_address(kMax, 1)); },
         MemoryError::OutOfBounds},
        {"read_address whose end overflows", [](auto& m) { return failure(m.read_address(kMax, 0x2000'0000)); },
         MemoryError::SizeOverflow},
        {"write_address in a gap", [&](auto& m) { return failure(m.write_address(A + 4, one)); },
         MemoryError::OutOfBounds},
        {"write_address across a block's end", [&](auto& m) { return failure(m.write_address(B + 7, two)); },
         MemoryError::OutOfBounds},
    };
    for (const auto& c : cases) {
        // A new memory for each case, so that a case which wrongly changes something cannot affect
        // the next.
        DeterministicMemory m = four_blocks();
        const DeterministicMemory before = m;
        EXPECT_EQ(c.run(m), c.expected) << c.what;
        // Compares everything, block contents included, so a write that stored some bytes before
        // failing would be caught.
        EXPECT_EQ(m, before) << c.what;
    }
}

TEST(DeterministicMemory, TransfersInsideABlock) {
    DeterministicMemory m = four_blocks();
    EXPECT_EQ(m.read(B, 4, 4), (Bytes{5, 6, 7, 8}));
    // An offset equal to the size is allowed for an empty transfer; offset 9 in this 8-byte block
    // is not, as the misuse table shows.
    EXPECT_EQ(m.read(B, 8, 0), Bytes{});  // nothing at the very end
    EXPECT_EQ(m.read_address(B + 7, 1), Bytes{8});
    EXPECT_EQ(m.read_address(D + 15, 1), Bytes{0});  // the last byte of the last block

    const Bytes data{0xaa, 0xbb};
    EXPECT_TRUE(m.write_address(B + 3, data));
    EXPECT_EQ(m.read(B, 0, 8), (Bytes{1, 2, 3, 0xaa, 0xbb, 6, 7, 8}));
    // Offset 1 plus 2 bytes ends exactly at A's size of 3. The first byte stays zero.
    EXPECT_TRUE(m.write(A, 1, data));
    EXPECT_EQ(m.read_address(A, 3), (Bytes{0, 0xaa, 0xbb}));
    EXPECT_TRUE(m.write(A, 3, {}));

    std::uint8_t word[4] = {};
    // The length comes from the destination, here 4 bytes, so offset 2 covers bytes 2 to 5 of B.
    EXPECT_TRUE(m.read_into(B, 2, word));
    EXPECT_EQ(Bytes(word, word + 4), (Bytes{3, 0xaa, 0xbb, 6}));
    EXPECT_TRUE(m.read_address_into(B + 4, word));
    EXPECT_EQ(Bytes(word, word + 4), (Bytes{0xbb, 6, 7, 8}));
    // 6 + 4 = 10 is past B's 8 bytes. The variants that fill a caller's array follow the same
    // rules as those that return a vector.
    EXPECT_EQ(failure(m.read_into(B, 6, word)), MemoryError::OutOfBounds);
    EXPECT_EQ(failure(m.read_address_into(C, word)), MemoryError::UseAfterFree);
    // The five events are the four allocs and the free from four_blocks().
    EXPECT_EQ(m.events().size(), 5u);  // transfers are not logged
}

// Compares the lookup by address with a simple linear scan over 300 blocks, about a third of them
// freed.
TEST(DeterministicMemory, AbsoluteAccessFindsTheBlockBelowTheAddressAmongMany) {
    // The fixed seed makes each run use the same blocks and addresses, so a failure can be
    // repeated.
    std::mt19937_64 rng(7);
    DeterministicMemory m;
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 1 to 40 and alignments from 1 to 64, giving a mix of gaps and blocks that
        // touch.
        const std::uint64_t size = 1 + rng() % 40;
        const std::uint64_t align = std::uint64_t{1} << (rng() % 7);
        const auto address = m.alloc(size, align);
        ASSERT_TRUE(address);
        // Marks the block with its number in the low 8 bits, so block 299 is marked 43. The check
        // at the end cuts the id down in the same way.
        ASSERT_TRUE(m.write(*address, 0, Bytes{static_cast<std::uint8_t>(i)}));
        if (rng() % 3 == 0) {
            ASSERT_TRUE(m.free(*address, size, align));
        }
    }
    const std::uint64_t end = m.arena_base() + m.arena_used();
    for (int i = 0; i < 20000; ++i) {
        // Covers 8 bytes below the base up to 63 bytes past the end of use, so both outer edges
        // are hit as well as blocks and gaps.
        const std::uint64_t address = kArenaBase - 8 + rng() % (end - kArenaBase + 72);
        // The model: a scan for the last record at or below the address.
        const Allocation* owner = nullptr;
        for (const Allocation& record : m.allocations()) {
            // There is no early exit: records are in address order, so the last match is the
            // nearest start below the address.
            if (record.address <= address) owner = &record;
        }
        std::optional<MemoryError> expected;
        if (owner == nullptr) {
            expected = MemoryError::InvalidPointer;
        } else if (owner->freed) {
            expected = MemoryError::UseAfterFree;
        } else if (address - owner->address >= owner->size) {
            expected = MemoryError::OutOfBounds;
        }
        const auto read = m.read_address(address, 1);
        ASSERT_EQ(failure(read), expected) << std::hex << address;
        // A successful read means the model found an owner, since the assertion above has already
        // matched the two, so the pointer is not null here. Only the first byte of a block carries
        // the mark.
        if (read && address == owner->address) {
            // Ids start at 1 and the loop counter at 0, hence the minus one.
            EXPECT_EQ((*read)[0], static_cast<std::uint8_t>(owner->id - 1));
        }
    }
}

TEST(DeterministicMemory, FreeMarksTheRecordGivesTheBytesBackAndNeverReusesTheAddress) {
    DeterministicMemory m;
    const auto first = m.alloc(64, 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(m.live_bytes(), 64u);
    EXPECT_TRUE(m.free(*first, 64, 8));
    const Allocation& record = *m.allocation_at(*first);
    EXPECT_TRUE(record.freed);
    EXPECT_EQ(record.size, 64u);       // the record keeps its size
    EXPECT_TRUE(record.bytes.empty());  // but not its bytes
    EXPECT_EQ(m.live_bytes(), 0u);
    EXPECT_EQ(m.live_allocations(), 0u);
    EXPECT_EQ(m.events().back(), AllocationEvent(AllocationEvent::Free{1, *first, 64}));

    EXPECT_EQ(m.alloc(64, 8), 0x1000'0040u);
    // The old address still leads to the freed record, even with a newer block after it. That is
    // how a second free is told apart from an invalid pointer.
    EXPECT_EQ(failure(m.free(*first, 64, 8)), MemoryError::DoubleFree);
}

TEST(DeterministicMemory, AFreeWithTheWrongSizeLeavesTheBlockLive) {
    DeterministicMemory m;
    ASSERT_EQ(m.alloc(16, 8), A);
    // The size is compared before anything is released; otherwise the correct free at the end of
    // this test would report DoubleFree.
    EXPECT_EQ(failure(m.free(A, 8, 8)), MemoryError::ContractViolation);
    EXPECT_FALSE(m.allocation_at(A)->freed);
    EXPECT_EQ(m.read(A, 0, 16), Bytes(16, 0));
    EXPECT_TRUE(m.free(A, 16, 8));
}

TEST(DeterministicMemory, ResizeToTheSameSizeOrToZero) {
    DeterministicMemory m = four_blocks();
    const auto before = snapshot(m);
    // With an unchanged size the block stays in place and keeps its id and contents.
    EXPECT_EQ(m.resize(B, 8, 8, 8), B);
    EXPECT_EQ(snapshot(m), before);  // nothing logged

    EXPECT_EQ(m.resize(B, 8, 0, 8), kZeroSizeAddress);
    EXPECT_TRUE(m.allocation_at(B)->freed);
    // Resizing to zero is logged as a plain Free, with no Resize event, and it uses up no id.
    EXPECT_EQ(m.events().back(), AllocationEvent(AllocationEvent::Free{2, B, 8}));
    EXPECT_EQ(failure(m.read(B, 0, 1)), MemoryError::UseAfterFree);

    // D ends at 0x1000'0030, and alignment 1 needs no padding. The id is 5, the first after the
    // four blocks.
    EXPECT_EQ(m.resize(0x1000, 0, 5, 1), 0x1000'0030u);  // from nothing: an ordinary alloc
    EXPECT_EQ(m.events().back(), AllocationEvent(AllocationEvent::Alloc{5, 0x1000'0030, 5, 1}));
}

TEST(DeterministicMemory, AGrowingResizeMovesTheBytesToANewBlock) {
    DeterministicMemory m = four_blocks();
    // Remembers the length of the log, so only the events of the resize itself are compared.
    const std::size_t logged = m.events().size();
    const auto moved = m.resize(B, 8, 12, 8);
    ASSERT_EQ(moved, 0x1000'0030u);
    const std::vector<AllocationEvent> tail(m.events().begin() + static_cast<std::ptrdiff_t>(logged), m.events().end());
    // The new block is allocated before the old one is freed, so both are live for a moment and
    // the budget has to cover both. The Resize event comes last and carries the id of the new
    // block, 5, not the old 2.
    const std::vector<AllocationEvent> expected = {
        AllocationEvent::Alloc{5, 0x1000'0030, 12, 8},
        AllocationEvent::Free{2, B, 8},
        AllocationEvent::Resize{5, B, 0x1000'0030, 8, 12},
    };
    EXPECT_EQ(tail, expected);
    // The eight old bytes are copied to the front, and the four added ones are zero.
    EXPECT_EQ(m.read(*moved, 0, 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
    EXPECT_EQ(failure(m.read(B, 0, 1)), MemoryError::UseAfterFree);
    EXPECT_EQ(m.live_allocations(), 3u);
    EXPECT_EQ(m.live_bytes(), 3u + 12u + 16u);

    const auto shrunk = m.resize(*moved, 12, 3, 8);  // shrinking moves too, keeping the front
    // The 12-byte block ends at 0x1000'003C, which is rounded up to 0x1000'0040.
    ASSERT_EQ(shrunk, 0x1000'0040u);
    EXPECT_EQ(m.read(*shrunk, 0, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(m.events().back(), AllocationEvent(AllocationEvent::Resize{6, *moved, *shrunk, 12, 3}));
}

TEST(DeterministicMemory, LiveAllocationsCountsBlocksNotFreed) {
    DeterministicMemory m;
    EXPECT_EQ(m.live_allocations(), 0u);
    const auto block = m.alloc(4, 4);
    ASSERT_TRUE(block);
    // A resize that moves leaves the count of live blocks at one but adds a second record.
    ASSERT_TRUE(m.resize(*block, 4, 40, 4));
    EXPECT_EQ(m.live_allocations(), 1u);
    ASSERT_EQ(m.allocations().size(), 2u);
    EXPECT_TRUE(m.allocations()[0].freed);  // records in address order, freed ones kept
    EXPECT_EQ(m.allocations()[1].address, 0x1000'0004u);
    EXPECT_EQ(m.allocations()[1].id, 2u);
    // The address is inside the second block. allocation_at matches only the start of a block and
    // gives null otherwise.
    EXPECT_EQ(m.allocation_at(0x1000'0005), nullptr);
}

TEST(DeterministicMemory, TheArenaEndsAt0x10FFFFFFFAndStaysUsableAfterwards) {
    DeterministicMemory m;
    for (int i = 0; i < 3; ++i) {  // use 3 GiB of the arena, one live gibibyte at a time
        // One gibibyte is also the host budget, so each block must be freed before the next is
        // requested. The frees return budget but no arena space, which is how the arena fills up.
        const auto block = m.alloc(kGiB, 1);
        ASSERT_TRUE(block) << i;
        ASSERT_TRUE(m.free(*block, kGiB, 1));
    }
    EXPECT_EQ(m.arena_used(), 3 * kGiB);
    const auto before = snapshot(m);
    // The end would be one byte past the arena. No block is live at this point, so the budget
    // cannot be the cause.
    EXPECT_EQ(failure(m.alloc(kGiB, 1)), MemoryError::OutOfMemory);  // would end at 0x1_1000_0000
    EXPECT_EQ(snapshot(m), before);

    const auto last = m.alloc(kGiB - 1, 1);  // ends exactly at the arena's end
    ASSERT_EQ(last, 0xD000'0000u);
    EXPECT_EQ(m.arena_base() + m.arena_used(), 0x1'0FFF'FFFFu);
    // One more byte would still fit the budget, as kGiB - 1 bytes are live; only the end of the
    // arena stops it.
    EXPECT_EQ(failure(m.alloc(1, 1)), MemoryError::OutOfMemory);
    EXPECT_EQ(m.alloc(0, 1), 0x1000u);
    // The failed move leaves the old block live, and the write below goes through its old address.
    EXPECT_EQ(failure(m.resize(*last, kGiB - 1, kGiB, 1)), MemoryError::OutOfMemory);
    EXPECT_TRUE(m.write(*last, kGiB - 2, Bytes{7}));
    // The last usable byte, 0xD000'0000 + 0x3FFF'FFFE, needs more than 32 bits, so this also
    // checks that addresses are not cut short.
    EXPECT_EQ(m.read_address(0x1'0FFF'FFFE, 1), Bytes{7});
}

TEST(DeterministicMemory, RequestsOverTheHostBudgetFailAndChangeNothing) {
    EXPECT_EQ(kHostBudgetBytes, kGiB);
    DeterministicMemory m;
    for (int i = 0; i < 64; ++i) {  // nearly the whole arena, again and again
        // The size would fit into the empty arena, so it is the budget that refuses it. Repeating
        // the call shows that failures do not add up to any use.
        EXPECT_EQ(failure(m.alloc(0xFFFF'FFF0, 8)), MemoryError::OutOfMemory);
    }
    EXPECT_EQ(failure(m.alloc(kHostBudgetBytes + 1, 1)), MemoryError::OutOfMemory);
    EXPECT_EQ(m, DeterministicMemory::system());

    const auto whole = m.alloc(kHostBudgetBytes, 1);  // the budget itself is fine
    ASSERT_TRUE(whole);
    // Most of the arena is still free here; the single extra byte is over the budget.
    EXPECT_EQ(failure(m.alloc(1, 1)), MemoryError::OutOfMemory);
    ASSERT_TRUE(m.free(*whole, kHostBudgetBytes, 1));
    EXPECT_TRUE(m.alloc(1, 1));  // freeing gave the budget back
}

TEST(DeterministicMemory, AFailedResizeLeavesEverythingAsBefore) {
    DeterministicMemory m;
    const auto block = m.alloc(600 * kMiB, 8);
    ASSERT_TRUE(block);
    ASSERT_TRUE(m.write(*block, 0, Bytes{1, 2, 3}));
    // A Snapshot is enough here, as a copy of the memory would duplicate the 600 MiB block.
    const auto before = snapshot(m);
    // Moving needs both blocks at once: 600 + 700 MiB is over the budget.
    EXPECT_EQ(failure(m.resize(*block, 600 * kMiB, 700 * kMiB, 8)), MemoryError::OutOfMemory);
    EXPECT_EQ(snapshot(m), before);
    EXPECT_EQ(m.read(*block, 0, 3), (Bytes{1, 2, 3}));

    // 600 + 100 = 700 MiB is under the limit of 1024 while both blocks exist. Even a shrinking
    // resize needs room for both.
    const auto smaller = m.resize(*block, 600 * kMiB, 100 * kMiB, 8);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(m.read(*smaller, 0, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(m.live_bytes(), 100 * kMiB);
}

TEST(DeterministicMemory, ACopyIsIndependentOfItsSource) {
    DeterministicMemory m = four_blocks();
    DeterministicMemory copy = m;
    EXPECT_EQ(copy, m);
    ASSERT_TRUE(copy.write(B, 0, Bytes{42}));
    // Adds an event and a record to the copy only; the source still has its five events.
    ASSERT_TRUE(copy.alloc(1, 1));
    EXPECT_EQ(m.read(B, 0, 1), Bytes{1});
    EXPECT_EQ(m.events().size(), 5u);
    EXPECT_NE(copy, m);
}

// Size of this process's address space, from /proc/self/statm (in pages).
std::uint64_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    // The first number in statm is the total size of the process. If the file cannot be opened,
    // the count stays 0.
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// In a child: limits the address space to 64 MiB more than the child has now, asks for a block
// the host cannot supply, and exits with 0 when that gave OutOfMemory and changed nothing.
[[noreturn]] void alloc_under_an_address_space_limit() {
    // The limit is relative because the size of a process differs with its build and libraries; a
    // fixed limit could already be exceeded at the start.
    const std::uint64_t limit = address_space_bytes() + 64 * kMiB;
    const rlimit bound{limit, limit};
    // Exit code 2 tells a failed setup apart from a failed check, which exits with 1.
    if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(2);
    DeterministicMemory m;
    // 512 MiB is under the host budget of 1 GiB, so the request passes that check and fails only
    // when the host is asked for the bytes.
    const auto big = m.alloc(512 * kMiB, 8);
    bool ok = !big && big.error() == MemoryError::OutOfMemory && m == DeterministicMemory::system();
    // A small block still fits under the limit. Its place at the arena base shows that the failed
    // request used no address space of the arena.
    const auto small = m.alloc(16, 8);
    ok = ok && small && *small == kArenaBase;
    // _Exit ends the child at once, without running destructors or exit handlers.
    std::_Exit(ok ? 0 : 1);
}

TEST(DeterministicMemoryDeathTest, AHostThatCannotSupplyTheBytesGivesOutOfMemory) {
    // The address space limit cannot be allowed to reach the other tests, so it is set in a child
    // process and only the exit code comes back.
    EXPECT_EXIT(alloc_under_an_address_space_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(DeterministicMemory, ErrorNamesAndEventText) {
    const std::pair<MemoryError, std::string_view> names[] = {
        {MemoryError::OutOfMemory, "OutOfMemory"},
        {MemoryError::UnsupportedAlignment, "UnsupportedAlignment"},
        {MemoryError::SizeOverflow, "SizeOverflow"},
        {MemoryError::ContractViolation, "ContractViolation"},
        {MemoryError::InvalidPointer, "InvalidPointer"},
        {MemoryError::DoubleFree, "DoubleFree"},
        {MemoryError::UseAfterFree, "UseAfterFree"},
        {MemoryError::OutOfBounds, "OutOfBounds"},
    };
    for (std::size_t tag = 0; tag < std::size(names); ++tag) {
        // The position in the table must equal the value of the enumerator, so the order of
        // MemoryError is fixed along with its names.
        EXPECT_EQ(static_cast<std::size_t>(names[tag].first), tag);
        EXPECT_EQ(memory_error_name(names[tag].first), names[tag].second);
    }
    const AllocationEvent alloc = AllocationEvent::Alloc{1, 0x1000'0000, 3, 1};
    const AllocationEvent resize = AllocationEvent::Resize{5, 0x1000'0008, 0x1000'0030, 8, 12};
    const AllocationEvent free = AllocationEvent::Free{2, 0x1000'0008, 8};
    // The kinds are numbered Alloc, Resize, Free, which is not the order in which a moving resize
    // logs them.
    EXPECT_EQ(alloc.kind(), 0u);
    EXPECT_EQ(resize.kind(), 1u);
    EXPECT_EQ(free.kind(), 2u);
    // Addresses are printed in hexadecimal, and ids, sizes and alignments in decimal.
    EXPECT_EQ(describe(alloc), "Alloc id=1 address=0x10000000 size=3 align=1");
    EXPECT_EQ(describe(resize), "Resize id=5 old_address=0x10000008 new_address=0x10000030 old_size=8 new_size=12");
    EXPECT_EQ(describe(free), "Free id=2 address=0x10000008 size=8");
}

}  // namespace
