// Expansion of `comptime` blocks, end to end: source text is tokenised by the real front-end
// program (found beside this test program in build/bin), parsed, expanded, and compared.
//
// The data files in tests/data/comptime/ are small programs. A file whose first line is
// `# expect: <diagnostic>` must fail with exactly that diagnostic text; any other `<name>.qrn`
// must expand to the same statements as `<name>.expanded.qrn` parsed as it stands (compared
// without positions, which the generated text gives its own). The tests below this runner build
// their programs in code where the program is large or repetitive.
#include "tests/common/test_support.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_hir/modules/shift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "quarn_ast/text.hpp"
#include "quarn_frontend/client.hpp"
#include "quarn_parser/parser.hpp"
#include "support/file.hpp"

namespace {

using namespace quarn_ast;
using quarn_hir::ctfe::Budget;

std::expected<std::vector<Stmt>, std::string> parse_text(std::string_view text) {
    auto tokens = quarn_frontend::tokenize(text);
    if (!tokens) {
        return std::unexpected("lex error at " + std::to_string(tokens.error().line) + ":" +
                               std::to_string(tokens.error().column) + ": " + tokens.error().message);
    }
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) {
        return std::unexpected("parse error at " + std::to_string(program.error().line) + ":" +
                               std::to_string(program.error().col) + ": " + program.error().message);
    }
    return std::move(program->stmts);
}

// The one-line text of statements with every position blanked out.
std::string shape(const std::vector<Stmt>& stmts) {
    static const std::regex span(R"(Span \{ line: \d+, col: \d+ \})");
    return std::regex_replace(debug_text(stmts), span, "Span");
}

// Expands `text` as one program; gives the statements or the diagnostic's text form.
std::expected<std::vector<Stmt>, std::string> expand_text(std::string_view text) {
    auto stmts = parse_text(text);
    if (!stmts) return std::unexpected("test input does not parse: " + stmts.error());
    auto expanded = quarn_hir::ctfe::expand_comptime_program(std::move(*stmts));
    if (!expanded) {
        if (expanded.error().size() != 1) return std::unexpected("expected exactly one diagnostic");
        return std::unexpected(quarn_hir::to_string(expanded.error()[0]));
    }
    return std::move(*expanded);
}

std::string expand_error(std::string_view text) {
    auto got = expand_text(text);
    if (got) return "expanded without error: " + shape(*got);
    return got.error();
}

// The file's text; a file that cannot be read fails the test with the reason.
const std::filesystem::path kDataDir = std::filesystem::path(QUARN_SOURCE_DIR) / "tests" / "data" / "comptime";

TEST(ComptimeData, EveryProgramExpandsOrFailsAsItsExpectationSays) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(kDataDir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".qrn") && !name.ends_with(".expanded.qrn")) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty());
    const std::string marker = "# expect: ";
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        const std::string text = quarn_test::read_fixture(input);
        if (text.starts_with(marker)) {
            const std::string want = text.substr(marker.size(), text.find('\n') - marker.size());
            EXPECT_EQ(expand_error(text), want);
            continue;
        }
        auto expected_path = input;
        expected_path.replace_extension(".expanded.qrn");
        ASSERT_TRUE(std::filesystem::exists(expected_path)) << "missing " << expected_path;
        auto want = parse_text(quarn_test::read_fixture(expected_path));
        ASSERT_TRUE(want) << want.error();
        auto got = expand_text(text);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(shape(*got), shape(*want));
    }
}

TEST(ComptimeMessages, ALongNameIsCutWhereItIsQuotedAndTheReasonStays) {
    // A name the user wrote, however long, stands in the message as its first 60 bytes and the
    // cut mark, with or without backticks around it.
    const std::string name(2000, 'b');
    const std::string cut = std::string(60, 'b') + "...";
    const std::string fn_id = "    fn " + name + "(x: i64) -> i64:\n";
    struct Case {
        std::string body;  // the lines inside the block
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"    " + name + " = 1\n", "E_CTFE_UNKNOWN_IDENT", "unknown comptime local " + cut},
        {"    let y = " + name + "\n", "E_CTFE_UNKNOWN_IDENT", "unknown comptime local `" + cut + "`"},
        {"    let " + name + " = 1\n    let " + name + " = 2\n", "E_CTFE_DUPLICATE_LOCAL",
         "duplicate comptime local " + cut},
        {"    let " + name + " = 1\n    for " + name + " in range(0, 1):\n        let z = 1\n", "E_CTFE_DUPLICATE_LOCAL",
         "comptime for index `" + cut + "` conflicts with an existing local"},
        {"    let y = " + name + "(1)\n", "E_CTFE_CAPABILITY",
         "comptime call `" + cut + "` is outside the allowed capability set"},
        {fn_id + "        return x\n" + fn_id + "        return x\n", "E_CTFE_DUPLICATE_FUNCTION",
         "duplicate comptime function " + cut},
        {fn_id + "        return x\n    let y = " + name + "()\n", "E_CTFE_ARITY",
         "comptime function " + cut + " argument count mismatch"},
        {fn_id + "        return x\n    let y = " + name + "(\"s\")\n", "E_CTFE_TYPE",
         "comptime function " + cut + " argument type mismatch"},
        {fn_id + "        let z = x\n    let y = " + name + "(1)\n", "E_CTFE_RETURN",
         "comptime function " + cut + " did not return a value"},
        {"    fn " + name + "(x: i64) -> bool:\n        return x\n    let y = " + name + "(1)\n", "E_CTFE_TYPE",
         "comptime function " + cut + " return type mismatch"},
        {"    fn f(x: i64) -> i64:\n        let " + name + " = 1\n        let " + name +
             " = 2\n        return x\n    let y = f(1)\n",
         "E_CTFE_DUPLICATE_LOCAL", "duplicate pure function local " + cut},
        {"    fn f(x: i64) -> i64:\n        " + name + " = 1\n        return x\n    let y = f(1)\n",
         "E_CTFE_UNKNOWN_IDENT", "unknown pure function local " + cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string got = expand_error("comptime {\n" + c.body + "}\n");
        EXPECT_TRUE(got.starts_with(c.code + " at ")) << got.substr(0, 200);
        EXPECT_TRUE(got.ends_with(": " + c.message)) << got.substr(0, 200);
        EXPECT_LT(got.size(), c.code.size() + c.message.size() + 20) << got.substr(0, 200);
    }
}

// Every position written in a statement's text form, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> positions(const Stmt& stmt) {
    static const std::regex span(R"(Span \{ line: (\d+), col: (\d+) \})");
    const std::string text = debug_text(std::vector<Stmt>{stmt});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it) {
        found.emplace_back(std::stoull((*it)[1].str()), std::stoull((*it)[2].str()));
    }
    return found;
}

// Two texts alike but for a name, each counted from its own line 1: every position of the code
// each generates is its own, and names the block's line, the emit_source call and the place in
// the text; the code written in the file keeps its positions.
TEST(ComptimePositions, EveryGeneratedTextHasPositionsOfItsOwn) {
    auto got = expand_text(
        "let a = 1\n"
        "comptime { emit_source(\"fn f() -> int:\\n    return 1\\n\") }\n"
        "comptime {\n"
        "    for i in range(0, 2):\n"
        "        emit_source(\"fn g\" + str(i) + \"() -> int:\\n    return 1\\n\")\n"
        "}\n");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ(positions((*got)[0]), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 10}, {1, 2}}));
    struct Want {
        std::uint64_t origin;
        std::uint64_t expansion;
    };
    const Want wants[] = {{2, 1}, {3, 2}, {3, 3}};
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto found = positions((*got)[i + 1]);
        ASSERT_FALSE(found.empty());
        for (const auto& [line, col] : found) {
            const auto at = quarn_hir::project::split_generated(Span{line, col});
            ASSERT_TRUE(at) << line << ":" << col;
            EXPECT_EQ(at->origin, wants[i].origin);
            EXPECT_EQ(at->expansion, wants[i].expansion);
            EXPECT_TRUE(at->line == 1 || at->line == 2) << at->line;
            seen.insert({line, col});
        }
    }
    // The three functions are alike position for position in their texts, yet share none.
    const auto first = positions((*got)[1]);
    EXPECT_EQ(seen.size(), 3 * std::set(first.begin(), first.end()).size());
}

// Code generated by a block that generated code holds is placed at the block of the file, and so
// is a failure inside it: its diagnostic names the block's line and the place in the inner text.
// The same generated place (call, line and column of the text) in the same block line of
// different modules stays apart after merging, in any module a 32-bit id can number: the module
// is in the line alone, and the place in the text in fields of the column of its own.
TEST(ComptimePositions, GeneratedPositionsOfEveryModuleStayApartAfterMerging) {
    using namespace quarn_hir::project;
    const GeneratedPosition place{4, 3, 2, 14};
    std::set<Span> seen;
    for (const quarn_hir::ModuleId module : {0u, 1u, 268u, 269u, 270u, 299u, 9999u, 4294967295u}) {
        SCOPED_TRACE(module);
        Span span = generated_span(place);
        span.line = shifted_line(span.line, module_line_offset(module));
        EXPECT_TRUE(seen.insert(span).second);
        const auto back = split_generated(span);
        ASSERT_TRUE(back);
        EXPECT_EQ(module_of_line(back->origin), module);
        EXPECT_EQ(back->origin % kModuleLineStride, 4u);
        EXPECT_EQ(back->expansion, 3u);
        EXPECT_EQ(back->line, 2u);
        EXPECT_EQ(back->column, 14u);
    }
    // A written position and the generated ones of its line: same line, the generated after.
    EXPECT_FALSE(is_generated(Span{4, kMaxGeneratedColumn}));
    EXPECT_FALSE(is_generated(Span{4, ~std::uint64_t{0}}));
    EXPECT_LT((Span{4, 99}), generated_span({4, 1, 1, 1}));
    EXPECT_LT(generated_span({4, 1, 1, 1}), (Span{5, 1}));
}

// Positions of a generated text are placed only when every field fits; the first that does not is
// named, never folded onto the largest one.
TEST(ComptimePositions, PlacingRefusesAPositionPastItsFields) {
    using namespace quarn_hir::project;
    const struct {
        std::string what;
        Span span;
        std::uint64_t expansion;
        bool fits;
    } cases[] = {
        {"the largest line and column", {kMaxGeneratedLine, kMaxGeneratedColumn}, kMaxExpansion, true},
        {"a line past the field", {kMaxGeneratedLine + 1, 1}, 1, false},
        {"a column past the field", {1, kMaxGeneratedColumn + 1}, 1, false},
        {"a call past the field", {1, 1}, kMaxExpansion + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stmt stmt = BreakStmt{c.span};
        const auto placed = place_generated_statement(stmt, c.expansion);
        EXPECT_EQ(placed.has_value(), c.fits);
        if (c.fits) {
            const auto at = split_generated(stmt.span());
            ASSERT_TRUE(at);
            EXPECT_EQ(at->line, c.span.line);
            EXPECT_EQ(at->column, c.span.col);
            EXPECT_EQ(at->expansion, c.expansion);
        } else {
            EXPECT_EQ(placed.error(), c.span);
            EXPECT_EQ(stmt.span(), c.span);
        }
    }
}

TEST(ComptimePositions, NestedGeneratedCodeAndItsFailuresStandAtTheFilesBlock) {
    // chr(123) and chr(125) are the braces of the inner block (a brace in a string interpolates).
    auto got = expand_text(R"(let a = 1

comptime { emit_source("let b = 2\ncomptime " + chr(123) + " emit_source(\"let c = 3\\n\") " + chr(125) + "\n") }
)");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 3u);
    const auto b = quarn_hir::project::split_generated((*got)[1].span());
    const auto c = quarn_hir::project::split_generated((*got)[2].span());
    ASSERT_TRUE(b && c);
    EXPECT_EQ(b->origin, 3u);
    EXPECT_EQ(b->line, 1u);
    EXPECT_EQ(c->origin, 3u);
    EXPECT_EQ(c->line, 1u);
    EXPECT_NE(b->expansion, c->expansion);

    EXPECT_EQ(expand_error(R"(let a = 1
comptime { emit_source("let b = 2\ncomptime " + chr(123) + " let x = 1 / 0 " + chr(125) + "\n") }
)"),
              "E_CTFE_DIVISION_BY_ZERO at 2:1: comptime integer division/remainder by zero (in the code generated "
              "here, at 2:22 of the generated text)");
    // A generated text that does not parse, emitted by generated code: both places are in texts.
    EXPECT_EQ(expand_error(R"(comptime { emit_source("let b = 2\ncomptime " + chr(123) + " emit_source(\"let = 3\") " + chr(125) + "\n") }
)"),
              "E_CTFE_GENERATED_PARSE at 1:1: generated source at 1:5 failed; emitted at 2:13: expected identifier "
              "after `let` (in the code generated here, at 2:13 of the generated text)");
}

TEST(ComptimeExpansion, ForRangeEmitsThreeLetsInOrderAtTheBlocksPlace) {
    auto got = expand_text(
        "let before = 0\n"
        "comptime {\n"
        "    for i in range(0, 3):\n"
        "        emit_source(\"let v\" + str(i) + \" = \" + str(i) + \"\\n\")\n"
        "}\n"
        "let after = 4\n");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 5u);
    const std::vector<std::pair<std::string, std::int64_t>> want{
        {"before", 0}, {"v0", 0}, {"v1", 1}, {"v2", 2}, {"after", 4}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto* let = std::get_if<LetStmt>(&(*got)[i].node);
        ASSERT_NE(let, nullptr) << i;
        EXPECT_EQ(let->name, want[i].first);
        const auto* value = std::get_if<IntLitExpr>(&let->value.node);
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(value->value, want[i].second);
    }
    // Generated statements stand on line 1 of their own texts, each text with lines of its own;
    // the statements around the block keep theirs in the module.
    for (const std::size_t i : {1, 2, 3}) {
        const auto at = quarn_hir::project::split_generated((*got)[i].span());
        ASSERT_TRUE(at) << i;
        EXPECT_EQ(at->line, 1u);
        EXPECT_EQ(at->expansion, i);
    }
    EXPECT_EQ((*got)[0].span(), (Span{1, 2}));
    EXPECT_EQ((*got)[4].span(), (Span{6, 2}));
}

TEST(ComptimeExpansion, ListWithoutBlocksIsUnchangedAtAnyDepth) {
    auto stmts = parse_text("let a = 1\nfn f() -> int:\n    return 2\n");
    ASSERT_TRUE(stmts) << stmts.error();
    const std::string before = debug_text(*stmts);
    for (std::size_t depth : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{1000}}) {
        Budget budget;
        auto got = quarn_hir::ctfe::expand_statements(*stmts, depth, budget);
        ASSERT_TRUE(got) << depth;
        EXPECT_EQ(debug_text(*got), before) << depth;
    }
}

TEST(ComptimeExpansion, BlockAtDepthSixteenFailsAtItsPosition) {
    auto stmts = parse_text("let a = 1\ncomptime {\n    let x = 1\n}\n");
    ASSERT_TRUE(stmts) << stmts.error();
    Budget at15;
    auto ok = quarn_hir::ctfe::expand_statements(*stmts, 15, at15);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1u);
    Budget at16;
    auto failed = quarn_hir::ctfe::expand_statements(*stmts, 16, at16);
    ASSERT_FALSE(failed);
    EXPECT_EQ(quarn_hir::to_string(failed.error()[0]),
              "E_CTFE_EXPANSION_DEPTH at 2:2: comptime expansion depth exceeds 16");
}

TEST(ComptimeExpansion, BlockNestedInsideAnotherStatementIsCopiedUnexpanded) {
    // The parser only makes top-level blocks; a nested one can only come from a built tree.
    FnDefStmt function;
    function.name = "f";
    function.ret_ty = IntType{};
    function.body.push_back(ComptimeStmt{{}, Span{2, 5}});
    function.span = Span{1, 1};
    std::vector<Stmt> stmts;
    stmts.push_back(function);
    const std::string before = debug_text(stmts);
    auto got = quarn_hir::ctfe::expand_comptime_program(stmts);
    ASSERT_TRUE(got);
    EXPECT_EQ(debug_text(*got), before);
}

TEST(ComptimeNesting, EmptyBodyAtTheBoundReportsOneOne) {
    quarn_hir::ctfe::Locals locals;
    Budget budget;
    std::vector<Stmt> output;
    auto got = quarn_hir::ctfe::execute_comptime_body({}, locals, {}, 0, 64, budget, output);
    ASSERT_FALSE(got);
    EXPECT_EQ(quarn_hir::to_string(got.error()[0]),
              "E_CTFE_EVALUATION_DEPTH at 1:1: comptime statement nesting exceeds 64");
    EXPECT_TRUE(quarn_hir::ctfe::execute_comptime_body({}, locals, {}, 0, 63, budget, output));
}

// A program whose block emits `let level<n> = 0` and then, while n > 0, the same program with
// n - 1. The program carries its own text in the local `d` (a quine), so every level is the same
// size: no quoting piles up. All text the generated code needs is built from chr() values, so
// the data holds no quote characters.
std::string chr_sum(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!out.empty()) out += " + ";
        out += "chr(" + std::to_string(static_cast<unsigned char>(c)) + ")";
    }
    return out;
}

std::string self_expanding(int n) {
    const std::string d =
        "    let q = chr(34)\n"
        "    let nl = chr(10)\n"
        "    let t = " + chr_sum("let level") + "\n"
        "    emit_source(t + str(n) + " + chr_sum(" = 0") + " + nl)\n"
        "    let h = " + chr_sum("comptime {") + " + nl + " + chr_sum("    let n = ") + "\n"
        "    let ld = " + chr_sum("    let d = ") + "\n"
        "    if n > 0:\n"
        "        emit_source(h + str(n - 1) + nl + ld + q + d + q + nl + d)\n"
        "}\n";
    return "comptime {\n    let n = " + std::to_string(n) + "\n    let d = \"" + d + "\"\n" + d;
}

TEST(ComptimeExpansion, GeneratedBlocksExpandFifteenLevelsDeepAndTheSixteenthFails) {
    auto ok = expand_text(self_expanding(15));
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 16u);
    for (std::size_t i = 0; i < ok->size(); ++i) {
        const auto* let = std::get_if<LetStmt>(&(*ok)[i].node);
        ASSERT_NE(let, nullptr);
        EXPECT_EQ(let->name, "level" + std::to_string(15 - i));
    }
    // One level more puts a block at depth 16: the program emitted at depth 15, whose
    // `comptime` word stands on line 1 of that generated text, which the block of the file
    // (line 1) generated in the end.
    EXPECT_EQ(expand_error(self_expanding(16)),
              "E_CTFE_EXPANSION_DEPTH at 1:1: comptime expansion depth exceeds 16 (in the code generated here, at "
              "1:2 of the generated text)");
}

TEST(ComptimeBudgets, GeneratedSourceOfExactlyOneMebibytePassesAndOneMoreByteFails) {
    // Twenty doublings of "#" make one comment line of 1048576 bytes.
    const std::string make =
        "comptime {\n"
        "    let s = \"#\"\n"
        "    for i in range(0, 20):\n"
        "        s = s + s\n";
    auto ok = expand_text(make + "    emit_source(s)\n    emit_source(\"\")\n}\nlet after = 1\n");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ(expand_error(make + "    emit_source(s)\n    emit_source(\"#\")\n}\n"),
              "E_CTFE_SOURCE_SIZE at 6:6: generated source exceeds 1 MiB");
    EXPECT_EQ(expand_error(make + "    emit_source(s + \"#\")\n}\n"),
              "E_CTFE_SOURCE_SIZE at 5:6: generated source exceeds 1 MiB");
}

// A block that emits 2^doublings copies of `let <name> = 0` in one text, followed by `extra`
// (doubling keeps the string charges far below their limit).
std::string doubled_lets(std::string_view name, int doublings, std::string_view extra) {
    return "comptime {\n"
           "    let text = \"let " + std::string(name) + " = 0\\n\"\n"
           "    for i in range(0, " + std::to_string(doublings) + "):\n"
           "        text = text + text\n"
           "    emit_source(text + \"" + std::string(extra) + "\")\n"
           "}\n";
}

TEST(ComptimeBudgets, GeneratedDeclarationsAreLimitedTo1024) {
    auto ok = expand_text(doubled_lets("x", 10, ""));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 1024u);
    EXPECT_EQ(expand_error(doubled_lets("x", 10, "let y = 1\\n")),
              "E_CTFE_DECLARATIONS at 5:6: generated declarations exceed 1024");
}

TEST(ComptimeBudgets, NestedExpansionsCountTheirStatementsAgainInTheOuterList) {
    // The inner block generates 512 statements, counted once when it emits them and again
    // when the outer emit splices the expanded list: 512 + 512 is exactly the limit, and one
    // more statement beside the inner block exceeds it.
    auto escaped = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    };
    // A `{` in a string literal would start an interpolation, so the inner block's brace is
    // made with chr(123).
    const std::string block = doubled_lets("y", 9, "");
    ASSERT_TRUE(block.starts_with("comptime {"));
    const std::string inner = "comptime \" + chr(123) + \"" + escaped(block.substr(10));
    auto ok = expand_text("comptime {\n    emit_source(\"" + inner + "\")\n}\n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 512u);
    EXPECT_EQ(expand_error("comptime {\n    emit_source(\"" + inner + "let z = 0\\n\")\n}\n"),
              "E_CTFE_DECLARATIONS at 2:6: generated declarations exceed 1024");
}

TEST(ComptimeBudgets, EmitSourceCallsAreLimitedTo1024EmptyOnesIncluded) {
    // 1023 empty texts and one statement make exactly 1024 calls; the empty ones generate
    // nothing. One more call of either kind is refused at that call.
    const std::string make =
        "comptime {\n"
        "    for i in range(0, 1023):\n"
        "        emit_source(\"\")\n"
        "    emit_source(\"let x = 1\\n\")\n";
    auto ok = expand_text(make + "}\nlet after = 2\n");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ(shape(*ok), shape(*parse_text("let x = 1\nlet after = 2\n")));
    EXPECT_EQ(expand_error(make + "    emit_source(\"\")\n}\n"),
              "E_CTFE_EMIT_CALLS at 5:6: emit_source calls exceed 1024");
    EXPECT_EQ(expand_error(make + "    emit_source(\"let y = 2\\n\")\n}\n"),
              "E_CTFE_EMIT_CALLS at 5:6: emit_source calls exceed 1024");
}

TEST(ComptimeNesting, SixtyThreeNestedOperatorsEvaluateAndSixtyFourFail) {
    auto program = [](int operators) {
        std::string sum = "1";
        for (int i = 0; i < operators; ++i) sum += " + 1";
        return "comptime {\n    let x = " + sum + "\n    emit_source(\"let x = \" + str(x) + \"\\n\")\n}\n";
    };
    // `1 + 1 + ...` nests to the left: with 63 additions the first literal is at depth 63.
    auto ok = expand_text(program(63));
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ(std::get<IntLitExpr>(std::get<LetStmt>((*ok)[0].node).value.node).value, 64);
    // With 64 the first literal (line 2, column 13) is at depth 64.
    EXPECT_EQ(expand_error(program(64)), "E_CTFE_EVALUATION_DEPTH at 2:14: comptime expression depth exceeds 64");
}

TEST(ComptimeNesting, SixtyFourNestedBodiesFail) {
    auto program = [](int levels) {
        std::string text = "comptime {\n";
        std::string indent = "    ";
        for (int i = 0; i < levels; ++i) {
            text += indent + "if true:\n";
            indent += " ";
        }
        text += indent + "emit_source(\"let deepest = 1\\n\")\n}\n";
        return text;
    };
    auto ok = expand_text(program(63));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 1u);
    // The body at nesting 64 is the innermost one; it holds the emit on line 66, indented 68.
    EXPECT_EQ(expand_error(program(64)), "E_CTFE_EVALUATION_DEPTH at 66:70: comptime statement nesting exceeds 64");
}

TEST(ComptimeFunctions, OneHundredTwentyEightFunctionsPerBlockAndNoMore) {
    auto program = [](int count) {
        std::string text = "comptime {\n";
        for (int i = 0; i < count; ++i) text += "    fn f" + std::to_string(i) + "() -> int:\n        return " +
                                                std::to_string(i) + "\n";
        text += "    emit_source(\"let last = \" + str(f" + std::to_string(count - 1) + "()) + \"\\n\")\n}\n";
        return text;
    };
    auto ok = expand_text(program(128));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(std::get<IntLitExpr>(std::get<LetStmt>((*ok)[0].node).value.node).value, 127);
    // The 129th definition starts on line 2 + 2 * 128.
    EXPECT_EQ(expand_error(program(129)), "E_CTFE_FUNCTION at 258:6: too many comptime pure functions");
}

TEST(ComptimeFunctions, SeventeenParametersFailRegistrationSixteenPass) {
    auto program = [](int count) {
        std::string params;
        std::string args;
        for (int i = 0; i < count; ++i) {
            params += (i ? ", p" : "p") + std::to_string(i) + ": int";
            args += (i ? ", " : "") + std::to_string(i);
        }
        return "comptime {\n    emit_source(\"let s = \" + str(f(" + args + ")) + \"\\n\")\n    fn f(" + params +
               ") -> int:\n        return p" + std::to_string(count - 1) + "\n}\n";
    };
    auto ok = expand_text(program(16));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(std::get<IntLitExpr>(std::get<LetStmt>((*ok)[0].node).value.node).value, 15);
    EXPECT_EQ(expand_error(program(17)), "E_CTFE_FUNCTION at 3:6: comptime pure function signature is unsupported");
}

}  // namespace
