#include "support/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", r},
        {"a\xFF\xFE" "b", "a" + r + r + "b"},
        {"\xC3", r},                      // truncated two-byte sequence
        {"\xE2\x82", r},                  // truncated three-byte sequence: one replacement
        {"\xE2\x82x", r + "x"},
        {"\xF0\x9F\x98", r},              // truncated four-byte sequence
        {"\xED\xA0\x80", r + r + r},      // a surrogate: the lead cannot continue with A0
        {"\xC0\xAF", r + r},              // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80", r},
        {"ok\xF0\x9F\x98\x80", "ok\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_support::utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  boom\n", "boom"},
        {"\xC2\xA0x y\xE3\x80\x80", "x y"},        // no-break space, ideographic space
        {"\xE2\x80\xA8 a \xC2\x85", "a"},          // line separator, next line
        {"\xEF\xBF\xBD boom \xEF\xBF\xBD", "\xEF\xBF\xBD boom \xEF\xBF\xBD"},
        {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},        // zero width space is not White_Space
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_support::trim_whitespace(c.text), c.trimmed) << c.text;
}

TEST(Text, PrintableNameEscapesControlBytesOnly) {
    struct Case {
        std::string name;
        std::string printed;
    };
    const Case cases[] = {
        {"main", "main"},
        {"", ""},
        {".te\x1bxt", ".te\\x1bxt"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\n\x1f\x7f", "\\x0a\\x1f\\x7f"},
        {" ~\x80\xff" "caf\xC3\xA9", " ~\x80\xff" "caf\xC3\xA9"},  // 0x20, 0x7E and high bytes unchanged
        {"a\\x41", "a\\x41"},
        {"line\nbreak\r", "line\\x0abreak\\x0d"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_support::printable_name(c.name), c.printed) << c.printed;
}

}  // namespace
