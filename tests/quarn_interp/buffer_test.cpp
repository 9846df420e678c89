/*
 * Checks Buffer as a handle to shared bytes: copying a handle shares the storage, while deep_copy
 * gives separate bytes under a new identity. Creation yields a result that must be tested before
 * it is dereferenced, since a length over the cap gives an error instead. Reads and writes outside
 * the length are reported through nullopt or false, and the contents are then compared to show
 * they did not change.
 */
#include "quarn_interp/buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using quarn_interp::Buffer;
using quarn_interp::BufferError;
using quarn_interp::kMaxBufferBytes;

// The span does not own its bytes, so the vector passed in must outlive every use of the result.
std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& bytes) { return bytes; }

TEST(Buffer, ACopySharesTheBytesAndADeepCopyDoesNot) {
    auto made = Buffer::zeroed(4);
    ASSERT_TRUE(made.has_value());
    Buffer buffer = *made;
    Buffer shared = buffer;  // the shallow copy of a value
    EXPECT_TRUE(same(buffer, shared));
    EXPECT_EQ(buffer.holders(), 3u);  // `made` still holds it too

    ASSERT_TRUE(shared.set(1, 0xab));
    EXPECT_EQ(buffer.get(1), 0xab);

    Buffer deep = buffer.deep_copy();
    EXPECT_FALSE(same(deep, buffer));
    EXPECT_NE(deep.identity(), buffer.identity());
    EXPECT_EQ(deep.view(), buffer.view());
    ASSERT_TRUE(deep.set(1, 0x01));
    EXPECT_EQ(buffer.get(1), 0xab);
    EXPECT_EQ(deep.get(1), 0x01);

    shared.bytes()[3] = 7;  // writes through the span reach every holder
    EXPECT_EQ(buffer.get(3), 7);
}

TEST(Buffer, AccessesPastTheEndChangeNothing) {
    auto buffer = Buffer::from_bytes("abcd");
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->size(), 4u);
    EXPECT_EQ(buffer->get(3), 'd');
    EXPECT_EQ(buffer->get(4), std::nullopt);
    EXPECT_FALSE(buffer->set(4, 0));
    EXPECT_FALSE(buffer->set(UINT64_MAX, 0));

    const std::vector<std::uint8_t> two{'x', 'y'};
    EXPECT_TRUE(buffer->replace(2, span_of(two)));
    EXPECT_EQ(buffer->view(), "abxy");
    // Offset 3 plus two bytes would end at 5, past the size of 4. The write is refused whole: a
    // partial one would leave "abxx", which the later view check would catch.
    EXPECT_FALSE(buffer->replace(3, span_of(two)));
    // In 64 bits this offset plus 2 wraps round to 1, so a bounds check on the plain sum would
    // wrongly accept it.
    EXPECT_FALSE(buffer->replace(UINT64_MAX, span_of(two)));
    EXPECT_TRUE(buffer->replace(4, {}));  // nothing at the very end fits
    EXPECT_FALSE(buffer->replace(5, {}));
    EXPECT_EQ(buffer->view(), "abxy");

    auto empty = Buffer::zeroed(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(empty->get(0), std::nullopt);
    EXPECT_FALSE(same(*empty, *Buffer::zeroed(0)));  // two empty buffers are still two buffers
    EXPECT_EQ(empty->deep_copy().size(), 0u);
}

TEST(Buffer, TheHostCapsTheLength) {
    EXPECT_EQ(kMaxBufferBytes, std::uint64_t{1} << 30);
    EXPECT_EQ(Buffer::zeroed(kMaxBufferBytes + 1).error(), BufferError::TooLarge);
    EXPECT_EQ(Buffer::zeroed(UINT64_MAX).error(), BufferError::TooLarge);

    // The largest buffer is fine: its zero pages cost nothing until written.
    auto largest = Buffer::zeroed(kMaxBufferBytes);
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size(), kMaxBufferBytes);
    // Valid indexes stop at size minus one, here 2^30 - 1.
    EXPECT_EQ(largest->get(kMaxBufferBytes - 1), 0);
    EXPECT_TRUE(largest->set(kMaxBufferBytes - 1, 9));
    EXPECT_EQ(largest->get(kMaxBufferBytes - 1), 9);
}

}  // namespace
