/*
 * Checks the table of functions that each standard module exports, and the test that tells
 * standard module paths from local imports. Signatures are rendered as text, so a whole module
 * compares as a list of strings and a mismatch is readable. Further cases cover near-miss names
 * and make sure that a caller may change the list it was given without affecting later lookups.
 */
#include "quarn_module/stdlib.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using quarn_module::stdlib::stdlib_exports;

// Lists recurse into their element type, so a list of strings becomes "List[Str]". A kind not
// handled here yields a marker with its number, which no expected signature contains, so the
// comparison fails and shows the kind.
std::string type_text(const quarn_ast::TypeAnnotation& type) {
    switch (type.kind()) {
        case quarn_ast::TypeKind::Int: return "Int";
        case quarn_ast::TypeKind::Str: return "Str";
        case quarn_ast::TypeKind::Bytes: return "Bytes";
        case quarn_ast::TypeKind::Buffer: return "Buffer";
        case quarn_ast::TypeKind::Inferred: return "Inferred";
        case quarn_ast::TypeKind::List:
            return "List[" + type_text(*std::get<quarn_ast::ListType>(type.node).element) + "]";
        default: return "<unexpected " + std::to_string(static_cast<int>(type.kind())) + ">";
    }
}

// One line per function: "name(P1, P2) -> R".
std::vector<std::string> signatures(std::string_view module) {
    std::vector<std::string> out;
    auto table = stdlib_exports(module);
    // An unknown module gives an empty list, which cannot equal any expected list below because
    // each has at least one entry.
    if (!table) return out;
    // Lines keep the order of the table, so moving a function within its module also fails the
    // comparison.
    for (const auto& [name, signature] : *table) {
        std::string line = name + "(";
        for (std::size_t i = 0; i < signature.params.size(); ++i) {
            if (i > 0) line += ", ";
            line += type_text(signature.params[i]);
        }
        line += ") -> " + type_text(signature.result);
        out.push_back(line);
    }
    return out;
}

struct ModuleCase {
    std::string_view module;
    std::vector<std::string> expected;
};

TEST(StdlibExports, EveryModuleHasItsSignaturesInTableOrder) {
    const std::vector<ModuleCase> cases = {
        {"std.fs",
         {"read_text(Str) -> Str", "write_text(Str, Str) -> Inferred", "read_bytes(Str) -> Bytes",
          "write_bytes(Str, Bytes) -> Inferred", "exists(Str) -> Int", "mkdir(Str) -> Inferred",
          "remove(Str) -> Inferred"}},
        {"std.env", {"args() -> List[Str]"}},
        {"std.math", {"abs(Int) -> Int", "min(Int, Int) -> Int", "max(Int, Int) -> Int"}},
        {"std.hash", {"sha256(Bytes) -> Bytes"}},
        {"std.buffer",
         {"new(Int) -> Buffer", "from_bytes(Bytes) -> Buffer", "to_bytes(Buffer) -> Bytes",
          "len(Buffer) -> Int", "get(Buffer, Int) -> Int", "set(Buffer, Int, Int) -> Inferred",
          "slice(Buffer, Int, Int) -> Bytes", "load(Str) -> Buffer",
          "save(Str, Buffer) -> Inferred", "find(Buffer, Bytes) -> Int",
          "replace(Buffer, Int, Bytes) -> Inferred"}},
        {"std.binary",
         {"u8(Bytes, Int) -> Int", "i8(Bytes, Int) -> Int", "u16_le(Bytes, Int) -> Int",
          "u16_be(Bytes, Int) -> Int", "i16_le(Bytes, Int) -> Int", "i16_be(Bytes, Int) -> Int",
          "u32_le(Bytes, Int) -> Int", "u32_be(Bytes, Int) -> Int", "i32_le(Bytes, Int) -> Int",
          "i32_be(Bytes, Int) -> Int", "pack_u16_le(Int) -> Bytes", "pack_u16_be(Int) -> Bytes",
          "pack_u32_le(Int) -> Bytes", "pack_u32_be(Int) -> Bytes",
          "write_u16_le(Buffer, Int, Int) -> Inferred",
          "write_u16_be(Buffer, Int, Int) -> Inferred",
          "write_u32_le(Buffer, Int, Int) -> Inferred",
          "write_u32_be(Buffer, Int, Int) -> Inferred"}},
        {"std.process", {"run(Str, List[Str]) -> Str"}},
        {"std.encoding", {"hex_encode(Bytes) -> Str", "hex_decode(Str) -> Bytes"}},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module));
        EXPECT_EQ(signatures(c.module), c.expected);
        // This adds up the expected lists, not the real ones: 7 + 1 + 3 + 1 + 11 + 18 + 1 + 2 =
        // 44. A new function therefore needs both its line above and a new total.
        total += c.expected.size();
    }
    // Together the modules export exactly the host capabilities other than `print`.
    EXPECT_EQ(total, 44u);
}

TEST(StdlibExports, OnlyTheExactNameMatches) {
    // These names differ by case, blanks, a missing prefix or extra text. The last is given an
    // explicit length of 7 to keep its trailing zero byte, which a comparison that stops at the
    // terminator would miss.
    const std::vector<std::string_view> names = {
        "std.Fs", "std.FS", "std.fs ", " std.fs", "fs", "std", "std.", "std.fs.extra",
        "std.fsx", "std.nope", "", std::string_view("std.fs\0", 7)};
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(stdlib_exports(name).has_value());
    }
}

TEST(StdlibExports, EachLookupBuildsAnIndependentList) {
    auto first = stdlib_exports("std.math");
    auto second = stdlib_exports("std.math");
    // Both results must exist before the first is changed through its entries.
    ASSERT_TRUE(first && second);
    (*first)[0].first = "changed";
    (*first)[0].second.params.clear();
    EXPECT_EQ((*second)[0].first, "abs");
    ASSERT_EQ((*second)[0].second.params.size(), 1u);
    EXPECT_EQ((*second)[0].second.params[0].kind(), quarn_ast::TypeKind::Int);
    // A third lookup, made after the changes, shows that they did not reach whatever the lists are
    // built from.
    EXPECT_EQ(signatures("std.math")[0], "abs(Int) -> Int");
}

}  // namespace

namespace {

// Which import texts go to the table at all (the others are local file imports).
TEST(StdlibExports, StandardModulePathsAreThoseBeginningStdDot) {
    // Only the exact prefix "std." counts, in lower case and at the very start. "std.nope", "std."
    // and "std.Fs" are therefore standard paths even though the lookup has no table for them, so a
    // mistyped module is not taken for a local file.
    const std::pair<std::string_view, bool> cases[] = {
        {"std.fs", true},  {"std.nope", true}, {"std.", true},    {"std.Fs", true},
        {"std", false},    {"std/fs", false},  {"Std.fs", false}, {" std.fs", false},
        {"stdx.fs", false}, {"", false},
    };
    for (const auto& [text, standard] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(quarn_module::stdlib::is_standard_module_path(text), standard);
    }
}

}  // namespace
