#include "quarn_interp/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quarn_interp::SharedBytes;

TEST(SharedBytes, ACopySharesStorageButBehavesLikeCopiedBytes) {
    SharedBytes original("hello");
    SharedBytes copy = original;
    EXPECT_TRUE(copy.shares_storage_with(original));
    EXPECT_EQ(original.use_count(), 2u);

    copy.append(", world");  // the copy moves to its own storage
    EXPECT_EQ(copy.view(), "hello, world");
    EXPECT_EQ(original.view(), "hello");
    EXPECT_FALSE(copy.shares_storage_with(original));
    EXPECT_EQ(original.use_count(), 1u);

    SharedBytes third = original;
    char* bytes = third.unshare();  // in-place change of a shared storage copies it first
    bytes[0] = 'j';
    EXPECT_EQ(third.view(), "jello");
    EXPECT_EQ(original.view(), "hello");

    char* own = third.unshare();  // now the only holder: changed in place
    EXPECT_EQ(own, third.data());
    own[4] = 'y';
    EXPECT_EQ(third.view(), "jelly");
}

TEST(SharedBytes, AppendGrowsInPlaceOnlyForTheOnlyHolder) {
    SharedBytes text("a");
    for (int i = 0; i < 1000; ++i) text.append("bc");
    EXPECT_EQ(text.size(), 2001u);
    const char* before = text.data();
    text.append("d");  // room left from the doubling: same storage
    EXPECT_EQ(text.data(), before);

    SharedBytes holder = text;
    text.append("e");
    EXPECT_NE(text.data(), before);
    EXPECT_EQ(holder.size(), 2002u);
    EXPECT_EQ(holder.view().back(), 'd');
    EXPECT_EQ(text.view().substr(2000), "cde");
}

TEST(SharedBytes, AppendingItsOwnBytes) {
    SharedBytes text("abc");
    text.append(text.view());  // moves to a larger storage while reading the old one
    EXPECT_EQ(text.view(), "abcabc");
    text.append(text.view().substr(0, 2));  // in place, if there is room
    EXPECT_EQ(text.view(), "abcabcab");
    for (int i = 0; i < 5; ++i) text.append(text.view());
    EXPECT_EQ(text.size(), 8u * 32u);
    EXPECT_EQ(text.view().substr(248), "abcabcab");
}

TEST(SharedBytes, InPlaceAppendsOfEveryShortLengthKeepEveryByte) {
    // Tails of 0 to 17 bytes appended in place, from outside and from the text's own bytes,
    // checked against a std::string built the same way.
    const std::string source = "0123456789ABCDEFGH";
    for (std::size_t length = 0; length <= 17; ++length) {
        SharedBytes text("start");
        text.append(std::string(200, '.'));
        text.append(".");  // the storage doubles: room for everything below
        const char* storage = text.data();
        std::string expected = "start" + std::string(201, '.');
        text.append(std::string_view(source).substr(0, length));
        expected += source.substr(0, length);
        text.append(text.view().substr(1, length));  // its own bytes, just before the room
        expected += expected.substr(1, length);
        text.append(text.view().substr(text.size() - length, length));  // its own last bytes
        expected += expected.substr(expected.size() - length, length);
        EXPECT_EQ(text.view(), expected) << length;
        EXPECT_EQ(text.data(), storage) << length;
    }
}

TEST(SharedBytes, EmptyHoldsNoStorageAndBytesMayBeAnyValue) {
    SharedBytes empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.use_count(), 0u);
    EXPECT_EQ(empty.unshare(), nullptr);
    EXPECT_FALSE(empty.shares_storage_with(SharedBytes()));
    EXPECT_EQ(SharedBytes("").use_count(), 0u);

    const std::string raw("\x00\xff\x80" "a", 4);
    const std::vector<std::uint8_t> as_bytes{0x00, 0xff, 0x80, 'a'};
    SharedBytes from_text(raw);
    SharedBytes from_span{std::span<const std::uint8_t>(as_bytes)};
    EXPECT_EQ(from_text, from_span);
    EXPECT_EQ(from_text.size(), 4u);
    EXPECT_EQ(from_text[1], 0xff);
    EXPECT_EQ(from_text.str(), raw);
    EXPECT_EQ(std::vector<std::uint8_t>(from_text.bytes().begin(), from_text.bytes().end()), as_bytes);
    from_text.clear();
    EXPECT_TRUE(from_text.empty());
    EXPECT_EQ(from_span.use_count(), 1u);
}

TEST(SharedBytes, ConcatEqualityOrderAndHash) {
    EXPECT_EQ(SharedBytes::concat("ab", "cd"), SharedBytes("abcd"));
    EXPECT_EQ(SharedBytes::concat("", ""), SharedBytes());
    EXPECT_EQ(SharedBytes::concat("", "x").view(), "x");
    EXPECT_TRUE(SharedBytes("abc") == std::string_view("abc"));
    EXPECT_NE(SharedBytes("abc"), SharedBytes("abd"));

    // Unsigned byte order: 0x80 sorts after 'z'; a prefix sorts first.
    EXPECT_LT(SharedBytes("z"), SharedBytes("\x80"));
    EXPECT_LT(SharedBytes("ab"), SharedBytes("abc"));
    EXPECT_LT(SharedBytes(), SharedBytes("a"));
    EXPECT_EQ(SharedBytes("same") <=> SharedBytes("same"), std::strong_ordering::equal);

    const std::hash<SharedBytes> hash;
    EXPECT_EQ(hash(SharedBytes("key")), hash(SharedBytes::concat("k", "ey")));
}

}  // namespace
