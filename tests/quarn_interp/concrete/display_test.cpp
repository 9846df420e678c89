// The text form of interpreter values, and the shared text writers both engines print with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarn_interp/concrete/closure.hpp"
#include "quarn_interp/concrete/value.hpp"
#include "quarn_interp/text_form.hpp"
#include "tests/quarn_interp/concrete/value_builders.hpp"

namespace {

using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteClosure;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::concrete::ConcreteView;
using quarn_interp::concrete::FieldId;
using quarn_interp::concrete::StructField;
using quarn_interp::concrete::SymbolId;
using quarn_interp::concrete::TypeId;
using quarn_interp::concrete::VariantId;
using quarn_test::cell_of;
using quarn_test::empty_cell;
using quarn_test::int_value;
using quarn_test::list_value;
using quarn_test::text_value;

// One value and the exact text it must print; the name only labels a failure.
struct DisplayCase {
    const char* name;
    ConcreteValue value;
    std::string expected;
};

// Spells out long runs of zeros by count, since floats print without an exponent and would
// otherwise need literals of over 300 digits.
std::string zeros(std::size_t count) { return std::string(count, '0'); }

std::vector<DisplayCase> display_cases() {
    // An arbitrary pointee id. None of the expected pointer and view texts contain it.
    const TypeId t{4};
    // Floats print the shortest digits that identify them, padded with zeros: the largest double
    // is 17 digits plus 292 zeros, 309 in all. Pointers are padded to eight hex digits and grow
    // beyond that. In the invalid UTF-8 row, C0 and AF are replaced one by one, while the cut-off
    // pair E2 82 gives a single U+FFFD. Structs, enums, buffers and closures show no contents, and
    // nested early returns show only the innermost value.
    return {
        {"unit", ConcreteValue::make_unit(), ""},
        {"int", int_value(42), "42"},
        {"negative int", int_value(-7), "-7"},
        {"smallest int", int_value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"float 0.1", ConcreteValue::make_float(0.1), "0.1"},
        {"float 3.0", ConcreteValue::make_float(3.0), "3"},
        {"float 1e21", ConcreteValue::make_float(1e21), "1" + zeros(21)},
        {"float 1e-7", ConcreteValue::make_float(1e-7), "0.0000001"},
        {"float -0.0", ConcreteValue::make_float(-0.0), "-0"},
        {"float NaN", ConcreteValue::make_float(std::nan("")), "NaN"},
        {"float inf", ConcreteValue::make_float(INFINITY), "inf"},
        {"float -inf", ConcreteValue::make_float(-INFINITY), "-inf"},
        {"float 5e-324", ConcreteValue::make_float(5e-324), "0." + zeros(323) + "5"},
        {"largest float", ConcreteValue::make_float(std::numeric_limits<double>::max()),
         "17976931348623157" + zeros(292)},
        {"f32", ConcreteValue::make_f32(0x3f800000), "<f32 bits=0x3f800000>"},
        {"f32 padded", ConcreteValue::make_f32(1), "<f32 bits=0x00000001>"},
        {"f64", ConcreteValue::make_f64(0x3ff0000000000000), "<f64 bits=0x3ff0000000000000>"},
        {"true", ConcreteValue::make_bool(true), "true"},
        {"false", ConcreteValue::make_bool(false), "false"},
        {"text", text_value("héllo"), "héllo"},
        {"invalid UTF-8", text_value("a\xC0\xAF" "b\xE2\x82"), "a\uFFFD\uFFFDb\uFFFD"},
        {"bytes", ConcreteValue::make_bytes(quarn_interp::SharedBytes(std::string_view("\x00\xab", 2))), "00ab"},
        {"empty bytes", ConcreteValue::make_bytes(quarn_interp::SharedBytes()), ""},
        {"buffer", ConcreteValue::make_buffer(*quarn_interp::Buffer::zeroed(3)), "<buffer>"},
        {"null", ConcreteValue::make_null(), "null"},
        {"empty list", list_value({}), "[]"},
        {"nested list", list_value({int_value(1), list_value({int_value(2), int_value(3)}), text_value("x")}),
         "[1, [2, 3], x]"},
        {"struct", ConcreteValue::make_struct(SymbolId{7}, {StructField{FieldId{0}, cell_of(int_value(1))}}),
         "<struct s7>"},
        {"enum", ConcreteValue::make_enum(SymbolId{7}, VariantId{2}, 9, {cell_of(int_value(1))}), "<enum s7 v2>"},
        {"function", ConcreteValue::make_function(SymbolId{3}, {TypeId{1}}), "<fn s3>"},
        {"pointer", ConcreteValue::make_pointer(0x1000, t), "0x00001000"},
        {"wide pointer", ConcreteValue::make_pointer(0x100000000, t), "0x100000000"},
        {"slice", ConcreteValue::make_view(ConcreteView{0x1000, 5, t, false, false}), "<slice 5 elements>"},
        {"mut slice", ConcreteValue::make_view(ConcreteView{0x1000, 5, t, true, false}), "<mut_slice 5 elements>"},
        {"string view", ConcreteValue::make_view(ConcreteView{0x1000, 5, t, true, true}), "<StringView 5 bytes>"},
        {"borrow", ConcreteValue::make_borrow(cell_of(int_value(1))), "<borrow>"},
        {"closure", ConcreteValue::make_closure(quarn_interp::Rc<ConcreteClosure>::make()), "<closure>"},
        {"early return", ConcreteValue::make_early_return(ConcreteValue::make_early_return(int_value(5))), "5"},
    };
}

TEST(Display, EveryKind) {
    for (const auto& c : display_cases()) {
        EXPECT_EQ(c.value.display(), c.expected) << c.name;
    }
}

TEST(Display, ListElementsShowMovedCellsAndBorrowsWithoutFollowingThem) {
    const ConcreteCellRef target = cell_of(list_value({int_value(9)}));
    // Four cells with one special case each: a plain value, an emptied cell, a borrow whose target
    // must not be printed, and an early return that shows the list inside it.
    std::vector<ConcreteCellRef> cells{cell_of(int_value(1)), empty_cell(),
                                       cell_of(ConcreteValue::make_borrow(target)),
                                       cell_of(ConcreteValue::make_early_return(list_value({})))};
    const auto list = ConcreteValue::make_list(std::move(cells));
    EXPECT_EQ(list.display(), "[1, <moved>, <borrow>, []]");
}

// append_display adds to the string and must not clear it, so callers can build a line piece by
// piece.
TEST(Display, AppendsToExistingText) {
    std::string out = "x=";
    quarn_interp::concrete::append_display(out, list_value({int_value(1), ConcreteValue::make_float(2.5)}));
    EXPECT_EQ(out, "x=[1, 2.5]");
}

TEST(Display, UnsignedIntsAreTheNumbersTheirBitsMakeAtEveryDepth) {
    // A list of u64 (or of lists of u64): every Int is read unsigned; everything else as always.
    const ConcreteValue nested = list_value({list_value({int_value(-1), int_value(5)}), list_value({}),
                                             list_value({int_value(std::numeric_limits<std::int64_t>::min())})});
    struct Case {
        const char* name;
        // Passed straight to append_display. It has to reach the inner lists too, not just the
        // outermost one.
        bool unsigned_ints;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"signed", false, "[[-1, 5], [], [-9223372036854775808]]"},
        {"unsigned", true, "[[18446744073709551615, 5], [], [9223372036854775808]]"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, because the writer appends and would otherwise keep the
        // previous text.
        std::string out;
        quarn_interp::concrete::append_display(out, nested, c.unsigned_ints);
        EXPECT_EQ(out, c.expected) << c.name;
    }
    std::string scalar;
    quarn_interp::concrete::append_display(scalar, int_value(-2), true);
    // The bits of -2 read unsigned are 2^64 - 2, so the flag also works on an Int outside a list.
    EXPECT_EQ(scalar, "18446744073709551614");
}

TEST(Display, ListContainingItselfEnds) {
    // a[0] = a: the element cell holds a copy of the list, which shares the same element cells.
    auto element = cell_of(int_value(0));
    // The list refers to element itself, not to a copy of its content, so what is set into the
    // cell afterwards appears inside the list.
    const auto list = ConcreteValue::make_list(std::vector<ConcreteCellRef>{element, cell_of(int_value(1))});
    // Can only happen once the list exists; this step closes the cycle.
    element->set(list);
    // While the outer list is still being printed, its first element turns out to be the same
    // list, so it is written as [...] and the walk goes on to the 1.
    EXPECT_EQ(list.display(), "[[...], 1]");
    element->clear();  // breaks the cycle so the test does not leak it
}

// A writer that called itself for each level would overflow the native stack here. The value is
// also destroyed at the end of the test, so releasing it has to survive the same depth.
TEST(Display, DeepNestingUsesNoNativeRecursion) {
    constexpr int kDepth = 1'000'000;
    ConcreteValue value = int_value(7);
    for (int i = 0; i < kDepth; ++i) value = list_value({value});
    const std::string text = value.display();
    // One opening and one closing bracket per level plus the digit: 2,000,001 characters. It must
    // stop the test, as substr throws when its start lies beyond the end of the text.
    ASSERT_EQ(text.size(), 2 * std::size_t{kDepth} + 1);
    // The 7 sits at index kDepth, so starting two characters earlier shows the two innermost
    // brackets on each side.
    EXPECT_EQ(text.substr(kDepth - 2, 5), "[[7]]");
}

TEST(Display, DeepCycleIsFoundBeyondThePathScan) {
    // A chain of 100 lists whose innermost element holds the outermost list again.
    auto innermost = cell_of(int_value(0));
    ConcreteValue chain = ConcreteValue::make_list(std::vector<ConcreteCellRef>{innermost});
    // Together with the list made above, 99 more wrappers make 100 levels.
    for (int i = 0; i < 99; ++i) chain = list_value({chain});
    innermost->set(chain);
    const std::string text = chain.display();
    // All 100 lists open before the outermost is met again, so the marker appears once in the
    // middle, followed by 100 closing brackets.
    EXPECT_EQ(text, std::string(100, '[') + "[...]" + std::string(100, ']'));
    // The cells hold each other in a ring, so reference counting would never free them without
    // this.
    innermost->clear();
}

struct LossyCase {
    const char* bytes;
    const char* expected;
};

TEST(TextForm, LossyUtf8ReplacesEachMaximalInvalidSequence) {
    // A started sequence counts as one replacement as far as its bytes were valid: in the last row
    // F1 80 80, then E1 80, then C2 give three. Literals are split before a "b" because a hex
    // escape would otherwise take it as another digit.
    const LossyCase cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},  // é and an emoji stay
        {"a\x80" "b", "a\uFFFD" "b"},                                // lone continuation byte
        {"\xE2\x82", "\uFFFD"},                                     // truncated at the end: one
        {"\xE2\x82x", "\uFFFDx"},                                   // broken off: one
        {"\xF0\x9F\x98", "\uFFFD"},                                 // three of four bytes: one
        {"\xC0\xAF", "\uFFFD\uFFFD"},                               // C0 never starts a sequence
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                     // a surrogate: each byte
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},           // above U+10FFFF: each byte
        {"\xFF\xFE", "\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},                     // overlong: each byte
        {"\xF1\x80\x80\xE1\x80\xC2", "\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        std::string out;
        quarn_interp::append_lossy_utf8(out, c.bytes);
        EXPECT_EQ(out, c.expected) << c.bytes;
    }
}

TEST(TextForm, HexPointerAndDecimalWriters) {
    std::string out;
    // The length is given explicitly because the first byte is zero, and a view built from the
    // bare literal would be empty.
    quarn_interp::append_hex_bytes(out, std::string_view("\x00\x0f\xf0\xff", 4));
    EXPECT_EQ(out, "000ff0ff");
    out.clear();
    // Address 0 is written as a padded number, not as "null", which is the text of the separate
    // null value.
    quarn_interp::append_pointer_text(out, 0);
    EXPECT_EQ(out, "0x00000000");
    out.clear();
    quarn_interp::append_pointer_text(out, 0xffffffffffffffff);
    EXPECT_EQ(out, "0xffffffffffffffff");
    out.clear();
    // The largest unsigned value; read as signed, the same bits would print as -1.
    quarn_interp::append_decimal(out, std::uint64_t{18446744073709551615u});
    EXPECT_EQ(out, "18446744073709551615");
}

}  // namespace
