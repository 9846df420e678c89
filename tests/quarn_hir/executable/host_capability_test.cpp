/*
 * Pins the host capability table to a hand-written copy and to the standard library's export
 * table. The copy, kExpected, is checked at compile time first: consteval functions compare ids,
 * numbers, names and name resolution, so a mismatch stops the build before a test can run. The
 * run-time tests then cover signatures rendered as text, rejected name pairs, the export table,
 * the state flag, formatting and the number range. A change to a module function therefore has to
 * be made in the capability table, in kExpected and in the export table together.
 */
#include "quarn_hir/host_capability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_module/stdlib.hpp"

namespace {

using quarn_hir::executable::HostCapabilityId;
using quarn_hir::executable::HostCapabilityInfo;
using quarn_hir::executable::HostValueType;
using quarn_hir::executable::kHostCapabilities;

// The capability numbering as the toolchain publishes it: id, name, module path, function and
// the signature in export-table annotation names ("" for the built-in print). replace takes
// (Buffer, offset, replacement bytes), as the export table and the host library do.
struct ExpectedCapability {
    HostCapabilityId id;
    // The row's position in kExpected and in kHostCapabilities, written out from 0 to 44 so that
    // an inserted or swapped row shows up as a mismatch.
    std::size_t number;
    std::string_view name;
    std::string_view module;
    std::string_view function;
    // Compared as text with what signature_text renders. A function without parameters starts with
    // a blank here, as in " -> List[Str]", and the signature test strips it first.
    std::string_view signature;
};

// Rows stand in id order, since numbering_matches compares row i with kHostCapabilities[i]. A row
// added in the middle renumbers all later ones. A row added at the end makes 45 a valid number, so
// the literal 45s in the last test then have to move as well.
constexpr ExpectedCapability kExpected[] = {
    {HostCapabilityId::Print, 0, "Print", "", "print", ""},
    {HostCapabilityId::MathAbs, 1, "MathAbs", "std.math", "abs", "Int -> Int"},
    {HostCapabilityId::MathMin, 2, "MathMin", "std.math", "min", "Int, Int -> Int"},
    {HostCapabilityId::MathMax, 3, "MathMax", "std.math", "max", "Int, Int -> Int"},
    {HostCapabilityId::FsReadText, 4, "FsReadText", "std.fs", "read_text", "Str -> Str"},
    {HostCapabilityId::FsWriteText, 5, "FsWriteText", "std.fs", "write_text", "Str, Str -> none"},
    {HostCapabilityId::FsReadBytes, 6, "FsReadBytes", "std.fs", "read_bytes", "Str -> Bytes"},
    {HostCapabilityId::FsWriteBytes, 7, "FsWriteBytes", "std.fs", "write_bytes",
     "Str, Bytes -> none"},
    {HostCapabilityId::FsExists, 8, "FsExists", "std.fs", "exists", "Str -> Int"},
    {HostCapabilityId::FsMkdir, 9, "FsMkdir", "std.fs", "mkdir", "Str -> none"},
    {HostCapabilityId::FsRemove, 10, "FsRemove", "std.fs", "remove", "Str -> none"},
    {HostCapabilityId::EncodingHexEncode, 11, "EncodingHexEncode", "std.encoding", "hex_encode",
     "Bytes -> Str"},
    {HostCapabilityId::EncodingHexDecode, 12, "EncodingHexDecode", "std.encoding", "hex_decode",
     "Str -> Bytes"},
    {HostCapabilityId::HashSha256, 13, "HashSha256", "std.hash", "sha256", "Bytes -> Bytes"},
    {HostCapabilityId::EnvArgs, 14, "EnvArgs", "std.env", "args", " -> List[Str]"},
    {HostCapabilityId::ProcessRun, 15, "ProcessRun", "std.process", "run", "Str, List[Str] -> Str"},
    {HostCapabilityId::BufferNew, 16, "BufferNew", "std.buffer", "new", "Int -> Buffer"},
    {HostCapabilityId::BufferFromBytes, 17, "BufferFromBytes", "std.buffer", "from_bytes",
     "Bytes -> Buffer"},
    {HostCapabilityId::BufferToBytes, 18, "BufferToBytes", "std.buffer", "to_bytes",
     "Buffer -> Bytes"},
    {HostCapabilityId::BufferLen, 19, "BufferLen", "std.buffer", "len", "Buffer -> Int"},
    {HostCapabilityId::BufferGet, 20, "BufferGet", "std.buffer", "get", "Buffer, Int -> Int"},
    {HostCapabilityId::BufferSet, 21, "BufferSet", "std.buffer", "set", "Buffer, Int, Int -> none"},
    {HostCapabilityId::BufferSlice, 22, "BufferSlice", "std.buffer", "slice",
     "Buffer, Int, Int -> Bytes"},
    {HostCapabilityId::BufferLoad, 23, "BufferLoad", "std.buffer", "load", "Str -> Buffer"},
    {HostCapabilityId::BufferSave, 24, "BufferSave", "std.buffer", "save", "Str, Buffer -> none"},
    {HostCapabilityId::BufferFind, 25, "BufferFind", "std.buffer", "find", "Buffer, Bytes -> Int"},
    {HostCapabilityId::BufferReplace, 26, "BufferReplace", "std.buffer", "replace",
     "Buffer, Int, Bytes -> none"},
    {HostCapabilityId::BinaryU8, 27, "BinaryU8", "std.binary", "u8", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryI8, 28, "BinaryI8", "std.binary", "i8", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryU16Le, 29, "BinaryU16Le", "std.binary", "u16_le", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryU16Be, 30, "BinaryU16Be", "std.binary", "u16_be", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryI16Le, 31, "BinaryI16Le", "std.binary", "i16_le", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryI16Be, 32, "BinaryI16Be", "std.binary", "i16_be", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryU32Le, 33, "BinaryU32Le", "std.binary", "u32_le", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryU32Be, 34, "BinaryU32Be", "std.binary", "u32_be", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryI32Le, 35, "BinaryI32Le", "std.binary", "i32_le", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryI32Be, 36, "BinaryI32Be", "std.binary", "i32_be", "Bytes, Int -> Int"},
    {HostCapabilityId::BinaryPackU16Le, 37, "BinaryPackU16Le", "std.binary", "pack_u16_le",
     "Int -> Bytes"},
    {HostCapabilityId::BinaryPackU16Be, 38, "BinaryPackU16Be", "std.binary", "pack_u16_be",
     "Int -> Bytes"},
    {HostCapabilityId::BinaryPackU32Le, 39, "BinaryPackU32Le", "std.binary", "pack_u32_le",
     "Int -> Bytes"},
    {HostCapabilityId::BinaryPackU32Be, 40, "BinaryPackU32Be", "std.binary", "pack_u32_be",
     "Int -> Bytes"},
    {HostCapabilityId::BinaryWriteU16Le, 41, "BinaryWriteU16Le", "std.binary", "write_u16_le",
     "Buffer, Int, Int -> none"},
    {HostCapabilityId::BinaryWriteU16Be, 42, "BinaryWriteU16Be", "std.binary", "write_u16_be",
     "Buffer, Int, Int -> none"},
    {HostCapabilityId::BinaryWriteU32Le, 43, "BinaryWriteU32Le", "std.binary", "write_u32_le",
     "Buffer, Int, Int -> none"},
    {HostCapabilityId::BinaryWriteU32Be, 44, "BinaryWriteU32Be", "std.binary", "write_u32_be",
     "Buffer, Int, Int -> none"},
};

// Both tables must have exactly kCount rows. With equal sizes, one index can walk both in
// numbering_matches and no row of either is left out.
static_assert(std::size(kExpected) == HostCapabilityId::kCount);
static_assert(kHostCapabilities.size() == HostCapabilityId::kCount);

// Walks both tables in step and returns false at the first difference. Row 23, for example, needs
// the number 23, an id whose number() is 23, and the texts BufferLoad, std.buffer and load in both
// tables. It can run only at compile time, so number() and name() have to stay usable in constant
// expressions.
consteval bool numbering_matches() {
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
        const ExpectedCapability& expected = kExpected[i];
        const HostCapabilityInfo& row = kHostCapabilities[i];
        // Three separate facts: the literal equals the index, the id reports the same number, and
        // the table stores that id in this row. The last one alone would accept two tables that
        // are reordered in the same way.
        if (expected.number != i || expected.id.number() != i || row.id != expected.id) {
            return false;
        }
        if (row.name != expected.name || row.module != expected.module ||
            row.function != expected.function) {
            return false;
        }
        // This free function is found through the namespace of its argument, as no
        // using-declaration brings it in. It is checked apart from row.name so that the two ways
        // to get a name cannot drift apart.
        if (name(expected.id) != expected.name) return false;
    }
    return true;
}
static_assert(numbering_matches());

// Every module function resolves to its own row; the plain print to none.
consteval bool every_module_row_resolves_to_itself() {
    for (const ExpectedCapability& expected : kExpected) {
        const auto resolved = HostCapabilityId::resolve(expected.module, expected.function);
        // Print has an empty module, so looking up ("", "print") has to give an empty optional.
        // For the other 44 rows the optional is compared with the id directly; an empty one
        // compares unequal, so a row that does not resolve fails too.
        if (expected.module.empty() ? resolved.has_value() : resolved != expected.id) return false;
    }
    return true;
}
static_assert(every_module_row_resolves_to_itself());

// A few results repeated with literals, without going through kExpected. The negative ones show
// that matching is exact: another letter case, a missing "std." or a function from outside the
// module gives no id.
static_assert(HostCapabilityId::resolve("std.fs", "read_text") == HostCapabilityId::FsReadText);
static_assert(HostCapabilityId::resolve("std.fs", "read_text")->number() == 4);
static_assert(HostCapabilityId::resolve("std.binary", "write_u32_be")->number() == 44);
static_assert(HostCapabilityId::resolve("std.env", "args")->number() == 14);
static_assert(!HostCapabilityId::resolve("std.fs", "Read_text"));
static_assert(!HostCapabilityId::resolve("fs", "read_text"));
static_assert(!HostCapabilityId::resolve("std.math", "print"));
// One byte is also the width of the std::uint8_t that from_number takes.
static_assert(sizeof(HostCapabilityId) == 1);

// Gives the spelling used in the signatures of kExpected. The switch has no default, so a compiler
// that warns about unhandled enumerators can point here when HostValueType grows. The final "?"
// occurs in no expected signature, so it makes the comparison fail.
std::string type_text(HostValueType type) {
    switch (type) {
        case HostValueType::Int: return "Int";
        case HostValueType::Str: return "Str";
        case HostValueType::Bytes: return "Bytes";
        case HostValueType::Buffer: return "Buffer";
        case HostValueType::StrList: return "List[Str]";
    }
    return "?";
}

// "P1, P2 -> R", with "none" for a function declared without a result; "" without a signature.
std::string signature_text(const HostCapabilityInfo& row) {
    // Only an absent signature gives empty text. A signature with neither parameters nor result
    // would still give "-> none", so the two cases stay apart.
    if (!row.signature) return "";
    std::string text;
    for (HostValueType type : row.signature->params()) {
        // type_text returns no empty string, so empty text means that no parameter has been
        // written yet; the arrow below relies on this too. For replace the text grows from
        // "Buffer" to "Buffer, Int" to "Buffer, Int, Bytes" and then gets " -> none".
        if (!text.empty()) text += ", ";
        text += type_text(type);
    }
    text += text.empty() ? "-> " : " -> ";
    text += row.signature->result ? type_text(*row.signature->result) : "none";
    return text;
}

TEST(HostCapabilityTable, EveryRowHasThePublishedSignature) {
    for (const ExpectedCapability& expected : kExpected) {
        SCOPED_TRACE(std::string(expected.name));
        std::string want(expected.signature);
        // Only the args row starts with a blank. Removing it turns " -> List[Str]" into "->
        // List[Str]", the form signature_text gives for an empty parameter list.
        if (want.starts_with(" ")) want.erase(0, 1);
        EXPECT_EQ(signature_text(info(expected.id)), want);
    }
}

// States the parameters as typed values, so the check does not depend on the text form that
// signature_text and kExpected share.
TEST(HostCapabilityTable, ReplaceTakesAnOffsetNotASecondPattern) {
    const HostCapabilityInfo& row = info(HostCapabilityId::BufferReplace);
    ASSERT_TRUE(row.signature.has_value());
    // Copied into a vector so that one comparison covers count, order and types. The fatal check
    // above has to come first, because this dereferences the optional.
    const std::vector<HostValueType> params(row.signature->params().begin(),
                                            row.signature->params().end());
    EXPECT_EQ(params, (std::vector<HostValueType>{HostValueType::Buffer, HostValueType::Int,
                                                  HostValueType::Bytes}));
    EXPECT_FALSE(row.signature->result.has_value());
}

// Many of the pairs are one small step away from a real row. Together they rule out case folding,
// trimming, prefix matching and looking up a function without regard to its module.
TEST(HostCapabilityResolve, RejectsEveryPairThatIsNotExactlyARow) {
    struct Case {
        std::string_view module;
        std::string_view function;
    };
    const Case cases[] = {
        {"std.fs", "Read_text"},  // case differs
        {"std.fs", "READ_TEXT"},
        {"fs", "read_text"},  // module without its prefix
        {"Std.fs", "read_text"},
        {"std.fs ", "read_text"},
        {"std.fs", "read_text "},  // trailing blank
        {"std.fs", " read_text"},
        {"std.fs", "read_tex"},  // prefix of a name
        {"std.fs", "read_texts"},
        {"std.env", "arg"},
        {"std.env", "ar"},
        {"std.math", "print"},  // print is no module member
        {"std.fs", "print"},
        {"", "print"},
        {"", ""},
        {"std.fs", ""},
        {"std.io", "read_text"},  // unknown module
        {"std", "read_text"},
        {"std.fs", "write_u32_be"},  // a right name under the wrong module
        {"std.binary", "read_text"},
        {"std.buffer", "abs"},
        {"std.fs", "remove_dir"},  // a known module, a function it does not have
    };
    for (const Case& c : cases) {
        // Not fatal, so one run reports all pairs that wrongly resolve, each with its module and
        // function.
        EXPECT_EQ(HostCapabilityId::resolve(c.module, c.function), std::nullopt)
            << "(" << c.module << ", " << c.function << ")";
    }
}

// The capability table and the standard export table describe the same functions: for each
// standard module, its exports in table order are exactly its capabilities in id order, with
// the same parameter and result types.
TEST(HostCapabilityTable, AgreesWithTheStandardExportTableRowByRow) {
    // Module names are taken from the table in order of first appearance. The linear search over a
    // vector keeps that order, which is part of the expectation below.
    std::vector<std::string_view> modules;
    for (const HostCapabilityInfo& row : kHostCapabilities) {
        if (!row.module.empty() &&
            std::find(modules.begin(), modules.end(), row.module) == modules.end()) {
            modules.push_back(row.module);
        }
    }
    // The loop below visits only the collected names, so this fixed list is what notices a module
    // that has vanished from the capability table.
    EXPECT_EQ(modules, (std::vector<std::string_view>{"std.math", "std.fs", "std.encoding",
                                                      "std.hash", "std.env", "std.process",
                                                      "std.buffer", "std.binary"}));

    // Translates an export-table type into a host type. Int, Str, Bytes and Buffer are decided by
    // kind alone; a list also depends on its element type, so it is compared as a whole and only a
    // list of Str maps. Anything else gives an empty optional, which is unequal to every parameter
    // type.
    auto host_type = [](const quarn_ast::TypeAnnotation& type) -> std::optional<HostValueType> {
        switch (type.kind()) {
            case quarn_ast::TypeKind::Int: return HostValueType::Int;
            case quarn_ast::TypeKind::Str: return HostValueType::Str;
            case quarn_ast::TypeKind::Bytes: return HostValueType::Bytes;
            case quarn_ast::TypeKind::Buffer: return HostValueType::Buffer;
            default: break;
        }
        if (type == quarn_ast::TypeAnnotation(quarn_ast::ListType{quarn_ast::StrType{}})) {
            return HostValueType::StrList;
        }
        return std::nullopt;
    };

    std::size_t compared = 0;
    for (std::string_view module : modules) {
        SCOPED_TRACE(std::string(module));
        const auto exports = quarn_module::stdlib::stdlib_exports(module);
        ASSERT_TRUE(exports.has_value());
        // Pointers into the table, gathered in id order. Filtering by name means that the rows of
        // a module need not be adjacent.
        std::vector<const HostCapabilityInfo*> rows;
        for (const HostCapabilityInfo& row : kHostCapabilities) {
            if (row.module == module) rows.push_back(&row);
        }
        // Fatal, because the loop below uses positions in rows to index the exports.
        ASSERT_EQ(exports->size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& [function, exported] = (*exports)[i];
            const HostCapabilityInfo& row = *rows[i];
            SCOPED_TRACE(function);
            EXPECT_EQ(row.function, function);
            EXPECT_EQ(HostCapabilityId::resolve(module, function), row.id);
            ASSERT_TRUE(row.signature.has_value());
            // The counts must agree before the loop, which indexes both parameter lists with p.
            ASSERT_EQ(exported.params.size(), row.signature->params().size());
            for (std::size_t p = 0; p < exported.params.size(); ++p) {
                EXPECT_EQ(host_type(exported.params[p]), row.signature->params()[p])
                    << "parameter " << p + 1;
            }
            // The two tables express a missing result differently: the export has the kind
            // Inferred, the capability row an empty optional, as for write_text.
            if (exported.result.kind() == quarn_ast::TypeKind::Inferred) {
                EXPECT_FALSE(row.signature->result.has_value());
            } else {
                EXPECT_EQ(host_type(exported.result), row.signature->result);
            }
            ++compared;
        }
    }
    // Every capability but the built-in print was compared.
    EXPECT_EQ(compared, HostCapabilityId::kCount - 1);
}

// Checks the flag in both directions: set for Print and EnvArgs, clear for the other 43 rows. A
// new capability is expected to have it clear unless it is added to the condition here.
TEST(HostCapabilityTable, OnlyPrintAndArgsNeedTheExecutorsOwnState) {
    for (const HostCapabilityInfo& row : kHostCapabilities) {
        const bool own_state =
            row.id == HostCapabilityId::Print || row.id == HostCapabilityId::EnvArgs;
        EXPECT_EQ(row.uses_executor_state, own_state) << row.name;
    }
    const HostCapabilityInfo& print = info(HostCapabilityId::Print);
    EXPECT_TRUE(print.module.empty());
    EXPECT_FALSE(print.signature.has_value());
}

TEST(HostCapabilityId, FormatsAsItsName) {
    EXPECT_EQ(debug_text(HostCapabilityId::Print), "Print");
    EXPECT_EQ(debug_text(HostCapabilityId::BinaryWriteU32Be), "BinaryWriteU32Be");
    std::ostringstream out;
    // The first operand is a bare enumerator, the second a constructed id. Both have to print the
    // name, not a number.
    out << HostCapabilityId::FsReadText << ' ' << HostCapabilityId(HostCapabilityId::BufferLen);
    EXPECT_EQ(out.str(), "FsReadText BufferLen");
}

TEST(HostCapabilityId, NumbersRoundTripAndStopAtTheLastRow) {
    for (std::size_t i = 0; i < HostCapabilityId::kCount; ++i) {
        const auto id = HostCapabilityId::from_number(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->number(), i);
    }
    // 45 is the first number past the last row and 255 the largest a std::uint8_t can hold, so the
    // range check is tried at its edge and at its far end.
    EXPECT_EQ(HostCapabilityId::from_number(45), std::nullopt);
    EXPECT_EQ(HostCapabilityId::from_number(255), std::nullopt);
    // A value outside the numbering is a broken invariant, not a row.
    const HostCapabilityId forged(static_cast<HostCapabilityId::Value>(45));
    EXPECT_THROW((void)info(forged), std::out_of_range);
}

}  // namespace
