// The text forms of the executable records: the one-line debug text, the indented form and its
// layout rule, against expected files in tests/data/executable. Set QUARN_UPDATE_GOLDEN=1 to
// rewrite the files after an intended change, then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "quarn_hir/executable/hir_text.hpp"
#include "samples.hpp"

using namespace quarn_test::hir;

namespace {

// QUARN_SOURCE_DIR is pasted in by the preprocessor and must expand to a string, as std::string is
// built from it. The slash comes from the literal that follows, so the macro's value needs none at
// its end.
std::string data_path(const std::string& name) {
    return std::string(QUARN_SOURCE_DIR) + "/tests/data/executable/" + name;
}

// Compares byte for byte, or with QUARN_UPDATE_GOLDEN set to exactly "1" writes the file and
// returns without comparing. Any other value, such as "0" or an empty string, still compares. It
// must return void because ASSERT_TRUE leaves through a plain return; that ends this helper only,
// so the calling test goes on to its next file.
void expect_matches_file(const std::string& actual, const std::string& name) {
    const std::string path = data_path(name);
    const char* update = std::getenv("QUARN_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. Binary mode here and in the read below keeps line endings untranslated, so the
        // same text matches on each platform.
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing expected file " << path;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "differs from " << path;
}

// The indented form with its line breaks taken out again: "{\n    a" becomes "{ a", ",\n    b"
// becomes ", b", ",\n}" becomes " }", and the same for parentheses and brackets without the
// inner spaces.
std::string collapse(const std::string& indented) {
    std::string text = indented;
    // The two closing rules must run before the general comma rule at the end. That rule would
    // otherwise take the trailing comma first and leave "a: 1, }" where the one-line form has "a:
    // 1 }".
    text = std::regex_replace(text, std::regex(",\n *\\}"), " }");
    text = std::regex_replace(text, std::regex(",\n *([\\)\\]])"), "$1");
    text = std::regex_replace(text, std::regex("\\{\n *"), "{ ");
    text = std::regex_replace(text, std::regex("([\\(\\[])\n *"), "$1");
    // By now each comma before a newline stands between two items, so it becomes the one-line
    // separator.
    text = std::regex_replace(text, std::regex(",\n *"), ", ");
    return text;
}

// Counts bytes without the newline, which getline drops; empty text gives 0.
std::size_t longest_line(const std::string& text) {
    std::size_t longest = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    return longest;
}

// ---------------------------------------------------------------------------------------------
// Expected files

TEST(HirText, ExpressionsOfEveryKind) {
    std::string line_form;
    std::string indented_form;
    // Both files hold the samples in the order of all_expr_tags(), so a reordering there changes
    // both files even when no text form has changed.
    for (Tag tag : all_expr_tags()) {
        const HirExpr sample = sample_expr(tag);
        line_form += debug_text(sample);
        line_form += '\n';
        indented_form += pretty_debug_text(sample);
        indented_form += '\n';
    }
    expect_matches_file(line_form, "expressions.debug");
    expect_matches_file(indented_form, "expressions.pretty");
}

TEST(HirText, StatementsLocalsAndGlobals) {
    const std::vector<HirStatement> body = sample_body();
    std::string line_form;
    for (const HirStatement& statement : body) {
        line_form += debug_text(statement);
        line_form += '\n';
    }
    line_form += debug_text(sample_global(true)) + '\n';
    line_form += debug_text(sample_global(false)) + '\n';
    expect_matches_file(line_form, "statements.debug");

    // The whole body is printed as one list here, while the one-line file has a line per
    // statement. The sample_global(false) form is checked in the one-line file only.
    std::string indented_form = pretty_debug_text(body) + '\n';
    indented_form += pretty_debug_text(sample_global(true)) + '\n';
    expect_matches_file(indented_form, "statements.pretty");
}

TEST(HirText, SmallRecordsExactly) {
    EXPECT_EQ(debug_text(lit(7, 3)),
              "HirExpr { kind: Int { value: 7 }, ty: TypeId(1), category: RValue, ownership: "
              "Copy, allocator_origin: None, borrow_origin: None, span: Span { line: 9, col: 3 } }");
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::Unit{})), "Unit");
    // Negative zero compares equal to zero, so the sign shows only if the writer keeps it
    // explicitly.
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::Float{-0.0})), "Float { value: -0.0 }");
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::Bytes{{0, 255}})), "Bytes { bytes: [0, 255] }");
    // The quote and the newline come out escaped, which keeps the debug text on one line.
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::String{"a\"b\n"})),
              "String { text: \"a\\\"b\\n\" }");
    EXPECT_EQ(debug_text(local("x", 2, true)),
              "HirLocal { name: \"x\", span: Span { line: 7, col: 3 }, id: LocalId(2), ty: "
              "TypeId(1), mutable: true, parameter: true }");
    EXPECT_EQ(debug_text(HirCapture{at(1, 2), LocalId{0}, TypeId{3},
                                    quarn_ast::CaptureMode::Move}),
              "HirCapture { span: Span { line: 1, col: 2 }, local: LocalId(0), ty: TypeId(3), "
              "mode: Move }");
    EXPECT_EQ(debug_text(HirFormatPart(HirFormatPart::Literal{"x"})), "Literal(\"x\")");
    EXPECT_EQ(debug_text(HirBlock{}), "HirBlock { statements: [] }");
    EXPECT_EQ(debug_text(HirVariantPattern{SymbolId{1}, VariantId{3}, 1}),
              "HirVariantPattern { enum_symbol: SymbolId(1), variant: VariantId(3), "
              "discriminant: 1 }");
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::InterruptAddress{
                  {}, SymbolId{2}, quarn_ast::InterruptClass::ErrorCode, 14})),
              "InterruptAddress { type_args: [], symbol: SymbolId(2), class: ErrorCode, "
              "vector: 14 }");
    // A field's id and value print as an unnamed pair in parentheses, inside the list of fields.
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::StructInit{{{FieldId{0}, lit(1)}}, SymbolId{4}})),
              "StructInit { fields: [(FieldId(0), HirExpr { kind: Int { value: 1 }, ty: TypeId(1), "
              "category: RValue, ownership: Copy, allocator_origin: None, borrow_origin: None, "
              "span: Span { line: 9, col: 1 } })], symbol: SymbolId(4) }");
    // Intrinsics and host capabilities print by name, also as bare enumerators.
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::Intrinsic{HirIntrinsic::CpuReadCr0, {}})),
              "Intrinsic { intrinsic: CpuReadCr0, args: [] }");
    EXPECT_EQ(debug_text(HirExprKind(HirExprKind::HostCall{HostCapabilityId::FsReadText, {}})),
              "HostCall { capability: FsReadText, args: [] }");
    EXPECT_EQ(quarn_hir::debug_text(HostCapabilityId::BinaryWriteU32Be), "BinaryWriteU32Be");
    EXPECT_EQ(quarn_hir::debug_text(HirIntrinsic::WindowsQueryPerformanceCounter),
              "WindowsQueryPerformanceCounter");
    // quarn_hir::debug_text finds these writers too.
    EXPECT_EQ(quarn_hir::debug_text(LocalId{5}), "LocalId(5)");
}

// ---------------------------------------------------------------------------------------------
// The indented form

TEST(HirText, IndentedFormIsTheOneLineFormBrokenUp) {
    std::vector<std::string> lines;
    std::vector<std::string> indented;
    for (Tag tag : all_expr_tags()) {
        lines.push_back(debug_text(sample_expr(tag)));
        indented.push_back(pretty_debug_text(sample_expr(tag)));
    }
    for (const HirStatement& statement : sample_body()) {
        lines.push_back(debug_text(statement));
        indented.push_back(pretty_debug_text(statement));
    }
    // Guards against an empty success: if no sample were broken over lines, the collapse check
    // would hold without testing the layout.
    bool some_broken = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(collapse(indented[i]), lines[i]) << indented[i];
        some_broken = some_broken || indented[i].find('\n') != std::string::npos;
        // A line passes the width only where a single atom does not fit after its indentation.
        EXPECT_LE(longest_line(indented[i]), 120u) << indented[i];
    }
    EXPECT_TRUE(some_broken);
}

TEST(HirText, LayoutBreaksOnlyWhatPassesTheWidth) {
    // "R { a: " + text + " }" is 9 columns plus the text.
    const auto record_of = [](std::size_t text_length) {
        DebugDoc doc = DebugDoc::record("R");
        doc.field("a", DebugDoc::atom(std::string(text_length, 'x')));
        return doc;
    };
    // The limit is inclusive: a record exactly kDebugLineWidth wide stays on one line, and one
    // column more breaks it.
    const DebugDoc fits = record_of(kDebugLineWidth - 9);
    EXPECT_EQ(fits.width(), kDebugLineWidth);
    EXPECT_EQ(pretty_debug_text(fits).find('\n'), std::string::npos);

    const DebugDoc too_wide = record_of(kDebugLineWidth - 8);
    EXPECT_EQ(too_wide.width(), kDebugLineWidth + 1);
    // The 92 is kDebugLineWidth - 8 written out, so this expectation also fixes the width at 100.
    EXPECT_EQ(pretty_debug_text(too_wide), "R {\n    a: " + std::string(92, 'x') + ",\n}");

    // Nested values keep their own lines only when they are too wide themselves; the columns
    // already used on the line count.
    DebugDoc inner = DebugDoc::tuple("Some");
    inner.item(DebugDoc::atom(std::string(80, 'y')));
    DebugDoc list = DebugDoc::list();
    list.item(DebugDoc::atom("1")).item(std::move(inner)).item(DebugDoc::list());
    DebugDoc outer = DebugDoc::record("Outer");
    outer.field("short", DebugDoc::atom("true")).field("items", std::move(list));
    // A record without fields prints as its bare name, without braces, whereas an empty list keeps
    // its brackets.
    outer.field("empty", DebugDoc::record("Unit"));
    EXPECT_EQ(pretty_debug_text(outer),
              "Outer {\n"
              "    short: true,\n"
              "    items: [\n"
              "        1,\n"
              "        Some(" + std::string(80, 'y') + "),\n"
              "        [],\n"
              "    ],\n"
              "    empty: Unit,\n"
              "}");

    // append_line adds to the string it is given, so the line has to start empty for its size to
    // be comparable with width().
    std::string line;
    outer.append_line(line);
    EXPECT_EQ(line, "Outer { short: true, items: [1, Some(" + std::string(80, 'y') +
                        "), []], empty: Unit }");
    // Ties the computed width to the text really written, nested values and separators included.
    EXPECT_EQ(line.size(), outer.width());

    // An unnamed tuple prints as plain parentheses.
    DebugDoc pair = DebugDoc::tuple("");
    pair.item(DebugDoc::atom("a")).item(DebugDoc::atom("b"));
    EXPECT_EQ(pretty_debug_text(pair), "(a, b)");
    // Two parentheses, two atoms and the two-column separator make 6; the empty name adds nothing.
    EXPECT_EQ(pair.width(), 6u);
}

}  // namespace
