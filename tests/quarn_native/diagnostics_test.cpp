/*
 * Checks how back-end diagnostics are built and printed. A diagnostic is made from a category, a
 * message and an optional span; a path can be attached afterwards, and to_string turns the result
 * into one line plus an optional location line. The tests fix that text exactly, along with the
 * numeric value and printed name of the listed categories.
 */
#include "quarn_native/mir/diagnostics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quarn_native::diagnostics::Diagnostic;
using quarn_native::diagnostics::DiagnosticCategory;

// The location line appears when there is a path, a span or both, and the parts present are joined
// by colons. Path "a.qrn" with span 3, 7 gives "a.qrn:3:7"; without the path only "3:7" remains.
TEST(BackEndDiagnostics, TextFormCoversTheFourLocationCases) {
    struct Case {
        std::optional<std::string> path;
        std::optional<quarn_ast::Span> span;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "UndefinedSymbol: x"},
        {"a.qrn", quarn_ast::Span{3, 7}, "UndefinedSymbol: x\n --> a.qrn:3:7"},
        {std::nullopt, quarn_ast::Span{3, 7}, "UndefinedSymbol: x\n --> 3:7"},
        {"a.qrn", std::nullopt, "UndefinedSymbol: x\n --> a.qrn"},
    };
    for (const Case& c : cases) {
        Diagnostic diagnostic = Diagnostic::make(DiagnosticCategory::UndefinedSymbol, "x", c.span);
        // The factory takes no path, so the cases that have one add it in a second step. with_path
        // is called on an rvalue here, and its result is assigned back.
        if (c.path) diagnostic = std::move(diagnostic).with_path(*c.path);
        // The unqualified call is found through the argument's namespace, as only the two type
        // names are imported above.
        EXPECT_EQ(to_string(diagnostic), c.expected);
    }
}

TEST(BackEndDiagnostics, MakeCopiesTheMessageAndLeavesThePathAbsent) {
    std::string message = "relocation references unknown symbol 4";
    const Diagnostic diagnostic =
        Diagnostic::make(DiagnosticCategory::InvalidRelocation, message, quarn_ast::Span{12, 1});
    // Overwriting the source string after construction shows that the diagnostic holds its own
    // copy rather than a view into the caller's text.
    message.assign("changed");
    EXPECT_EQ(diagnostic.category, DiagnosticCategory::InvalidRelocation);
    EXPECT_EQ(diagnostic.message, "relocation references unknown symbol 4");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(diagnostic.span, (quarn_ast::Span{12, 1}));
    EXPECT_FALSE(diagnostic.path.has_value());
}

// Calls to with_path do not accumulate: the second path replaces the first, while category,
// message and span pass through both calls unchanged.
TEST(BackEndDiagnostics, WithPathReplacesAnEarlierPathAndKeepsTheRest) {
    const Diagnostic diagnostic =
        Diagnostic::make(DiagnosticCategory::Link, "undefined 'f'", quarn_ast::Span{2, 9})
            .with_path("a")
            .with_path("b");
    EXPECT_EQ(diagnostic.path, std::optional<std::string>("b"));
    EXPECT_EQ(diagnostic.category, DiagnosticCategory::Link);
    EXPECT_EQ(diagnostic.message, "undefined 'f'");
    EXPECT_EQ(diagnostic.span, (quarn_ast::Span{2, 9}));
    EXPECT_EQ(to_string(diagnostic), "Link: undefined 'f'\n --> b:2:9");
}

TEST(BackEndDiagnostics, EmptyMessageEndsTheFirstLineAfterTheColon) {
    // The separator is written even when no text follows, so the line ends in a space.
    EXPECT_EQ(to_string(Diagnostic::make(DiagnosticCategory::Parse, "")), "Parse: ");
}

TEST(BackEndDiagnostics, LargeLineAndColumnAreWrittenInDecimal) {
    // The line number is 2^64 - 1, the largest 64-bit unsigned value. Passing through a signed
    // type would print it as -1, and a narrower type would cut it short.
    const Diagnostic diagnostic = Diagnostic::make(DiagnosticCategory::Encoder, "m",
                                                   quarn_ast::Span{18446744073709551615ull, 10});
    EXPECT_EQ(to_string(diagnostic), "Encoder: m\n --> 18446744073709551615:10");
}

// Pins each listed category to its number and spelling. Inserting or reordering an enumerator
// shifts the values after it and fails here.
TEST(BackEndDiagnostics, CategoriesHaveTheirValuesAndNames) {
    struct Case {
        DiagnosticCategory category;
        int value;
        const char* name;
    };
    const Case cases[] = {
        {DiagnosticCategory::Lex, 0, "Lex"},
        {DiagnosticCategory::Parse, 1, "Parse"},
        {DiagnosticCategory::UnknownSymbol, 2, "UnknownSymbol"},
        {DiagnosticCategory::DuplicateLocal, 3, "DuplicateLocal"},
        {DiagnosticCategory::DuplicateFunction, 4, "DuplicateFunction"},
        {DiagnosticCategory::WrongArity, 5, "WrongArity"},
        {DiagnosticCategory::InvalidReturn, 6, "InvalidReturn"},
        {DiagnosticCategory::InvalidType, 7, "InvalidType"},
        {DiagnosticCategory::UnsupportedFeature, 8, "UnsupportedFeature"},
        {DiagnosticCategory::InvalidEntryPoint, 9, "InvalidEntryPoint"},
        {DiagnosticCategory::InvalidIntrinsic, 10, "InvalidIntrinsic"},
        {DiagnosticCategory::InterruptClassMismatch, 11, "InterruptClassMismatch"},
        {DiagnosticCategory::UnresolvedFunction, 12, "UnresolvedFunction"},
        {DiagnosticCategory::IntegerOutOfRange, 13, "IntegerOutOfRange"},
        {DiagnosticCategory::InvalidNarrowing, 14, "InvalidNarrowing"},
        {DiagnosticCategory::InvalidPointerOperation, 15, "InvalidPointerOperation"},
        {DiagnosticCategory::BadDereference, 16, "BadDereference"},
        {DiagnosticCategory::InvalidField, 17, "InvalidField"},
        {DiagnosticCategory::DuplicateField, 18, "DuplicateField"},
        {DiagnosticCategory::BadArrayLength, 19, "BadArrayLength"},
        {DiagnosticCategory::InvalidModuleImport, 20, "InvalidModuleImport"},
        {DiagnosticCategory::DuplicateModule, 21, "DuplicateModule"},
        {DiagnosticCategory::DuplicateModuleSymbol, 22, "DuplicateModuleSymbol"},
        {DiagnosticCategory::UnknownType, 23, "UnknownType"},
        {DiagnosticCategory::DuplicateType, 24, "DuplicateType"},
        {DiagnosticCategory::Encoder, 25, "Encoder"},
        {DiagnosticCategory::Elf, 26, "Elf"},
        {DiagnosticCategory::Object, 27, "Object"},
        {DiagnosticCategory::Link, 28, "Link"},
        {DiagnosticCategory::DuplicateSymbol, 29, "DuplicateSymbol"},
        {DiagnosticCategory::UndefinedSymbol, 30, "UndefinedSymbol"},
        {DiagnosticCategory::InvalidObject, 31, "InvalidObject"},
        {DiagnosticCategory::UnsupportedMachine, 32, "UnsupportedMachine"},
        {DiagnosticCategory::InvalidRelocation, 33, "InvalidRelocation"},
        {DiagnosticCategory::RelocationOutOfRange, 34, "RelocationOutOfRange"},
        {DiagnosticCategory::LayoutOverflow, 35, "LayoutOverflow"},
    };
    // The enum must stay one byte wide, which leaves room for values up to 255 if the underlying
    // type is unsigned.
    static_assert(sizeof(DiagnosticCategory) == 1);
    // The loop sees only the rows of the table, so a new category is not checked until it gets its
    // own row.
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.category), c.value) << c.name;
        EXPECT_EQ(quarn_native::diagnostics::name(c.category), c.name);
        // Printing must use the same spelling as name(), so "Lex" with message "m" gives "Lex: m".
        EXPECT_EQ(to_string(Diagnostic::make(c.category, "m")), std::string(c.name) + ": m");
    }
}

}  // namespace
