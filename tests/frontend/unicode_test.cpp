#include "frontend/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using quarn_frontend_program::is_alphabetic;
using quarn_frontend_program::is_alphanumeric;
using quarn_frontend_program::kAlphabeticRangeCount;
using quarn_frontend_program::kAlphabeticRanges;
using quarn_frontend_program::kAlphanumericRangeCount;
using quarn_frontend_program::kAlphanumericRanges;
using quarn_frontend_program::unicode_range_lookup;
using quarn_frontend_program::UnicodeRange;

struct TableShape {
    std::uint64_t code_points = 0;
    bool sorted_disjoint_maximal = true;
};

TableShape shape_of(const UnicodeRange* table, std::uint32_t count) {
    TableShape s;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (table[i].high < table[i].low) s.sorted_disjoint_maximal = false;
        // Sorted, disjoint and maximal together mean: each range starts at least two code
        // points after the previous one ends.
        if (i > 0 && table[i].low <= table[i - 1].high + 1) s.sorted_disjoint_maximal = false;
        s.code_points += table[i].high - table[i].low + 1;
    }
    return s;
}

TEST(UnicodeTables, SizesAndShapeOfTheUnicode17Data) {
    const TableShape alpha = shape_of(kAlphabeticRanges, kAlphabeticRangeCount);
    EXPECT_EQ(kAlphabeticRangeCount, 761u);
    EXPECT_EQ(alpha.code_points, 147421u);
    EXPECT_TRUE(alpha.sorted_disjoint_maximal);
    EXPECT_EQ(sizeof kAlphabeticRanges, 6088u);

    const TableShape alnum = shape_of(kAlphanumericRanges, kAlphanumericRangeCount);
    EXPECT_EQ(kAlphanumericRangeCount, 844u);
    EXPECT_EQ(alnum.code_points, 149106u);
    EXPECT_TRUE(alnum.sorted_disjoint_maximal);
    EXPECT_EQ(sizeof kAlphanumericRanges, 6752u);

    EXPECT_EQ(kAlphabeticRanges[0].low, 0x41u);
    EXPECT_EQ(kAlphabeticRanges[0].high, 0x5Au);
    EXPECT_EQ(kAlphabeticRanges[1].low, 0x61u);
    EXPECT_EQ(kAlphabeticRanges[1].high, 0x7Au);
    EXPECT_EQ(kAlphanumericRanges[0].low, 0x30u);
    EXPECT_EQ(kAlphanumericRanges[0].high, 0x39u);
    for (const auto* last : {&kAlphabeticRanges[kAlphabeticRangeCount - 1],
                             &kAlphanumericRanges[kAlphanumericRangeCount - 1]}) {
        EXPECT_EQ(last->low, 0x31350u);
        EXPECT_EQ(last->high, 0x33479u);
    }
}

TEST(UnicodeTables, Membership) {
    struct Case {
        std::uint32_t code_point;
        bool alphabetic;
        bool alphanumeric;
    };
    const Case cases[] = {
        {'A', true, true},       {'z', true, true},       {'0', false, true},
        {'9', false, true},      {'_', false, false},     {'@', false, false},
        {'[', false, false},     {'`', false, false},     {'{', false, false},
        {0x00AA, true, true},    // feminine ordinal indicator, Lo
        {0x00B2, false, true},   // superscript two, No
        {0x00B5, true, true},    // micro sign
        {0x00D7, false, false},  // multiplication sign, between two letter ranges
        {0x00E9, true, true},    // e with acute
        {0x0345, true, true},    // combining ypogegrammeni: Other_Alphabetic mark
        {0x0300, false, false},  // combining grave accent
        {0x0660, false, true},   // Arabic-Indic digit zero, Nd
        {0x2160, true, true},    // Roman numeral one, Nl
        {0x24B6, true, true},    // circled capital A, So but Other_Alphabetic
        {0x20AC, false, false},  // euro sign
        {0x4E00, true, true},    // CJK ideograph
        {0x10940, true, true},   // Sidetic (new in 17.0)
        {0x11DB0, true, true},   // Tolong Siki (new in 17.0)
        {0x11DE0, false, true},  // Tolong Siki digit zero
        {0x1F600, false, false}, // emoji
        {0x31350, true, true},   // first of the last range
        {0x323B0, true, true},   // first ideograph of CJK Extension J
        {0x33479, true, true},   // last ideograph of CJK Extension J
        {0x3347A, false, false}, // one past the end of the last range
        {0x10FFFF, false, false},
        {0x110000, false, false},      // above Unicode: never passed by the lexer, still answered
        {0xFFFFFFFFu, false, false},
        {0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_alphabetic(c.code_point), c.alphabetic) << std::hex << c.code_point;
        EXPECT_EQ(is_alphanumeric(c.code_point), c.alphanumeric) << std::hex << c.code_point;
    }
}

TEST(UnicodeTables, EveryRangeBoundaryIsFoundAndItsNeighboursAreNot) {
    // Exercises the search at every position of both tables, including the first and last range.
    for (const auto& [table, count] : {std::pair{kAlphabeticRanges, kAlphabeticRangeCount},
                                       std::pair{kAlphanumericRanges, kAlphanumericRangeCount}}) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const UnicodeRange r = table[i];
            EXPECT_TRUE(unicode_range_lookup(table, count, r.low));
            EXPECT_TRUE(unicode_range_lookup(table, count, r.high));
            EXPECT_TRUE(unicode_range_lookup(table, count, r.low + (r.high - r.low) / 2));
            EXPECT_FALSE(unicode_range_lookup(table, count, r.low - 1)) << std::hex << r.low;
            EXPECT_FALSE(unicode_range_lookup(table, count, r.high + 1)) << std::hex << r.high;
        }
    }
}

TEST(UnicodeTables, AlphabeticIsASubsetOfAlphanumeric) {
    for (std::uint32_t i = 0; i < kAlphabeticRangeCount; ++i) {
        const UnicodeRange r = kAlphabeticRanges[i];
        EXPECT_TRUE(is_alphanumeric(r.low) && is_alphanumeric(r.high)) << std::hex << r.low;
    }
}

TEST(UnicodeTables, LookupOnEmptyAndSingleRangeTables) {
    const UnicodeRange one[] = {{10, 20}};
    EXPECT_FALSE(unicode_range_lookup(one, 0, 15));
    EXPECT_FALSE(unicode_range_lookup(one, 1, 9));
    EXPECT_TRUE(unicode_range_lookup(one, 1, 10));
    EXPECT_TRUE(unicode_range_lookup(one, 1, 20));
    EXPECT_FALSE(unicode_range_lookup(one, 1, 21));
}

}  // namespace
