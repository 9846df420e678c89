// The strict portable validator: the syntax walk (one source per construct), the finish step,
// the conversion of one analysis diagnostic, the expression-type check, the drift decision, and
// whole projects through the ten analyses.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quarn_build/portable.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

namespace portable = quarn_hir::portable;
namespace ast = quarn_ast;
using quarn_hir::Diagnostic;
using quarn_hir::Diagnostics;
using quarn_hir::executable::ProjectInput;

// The statements of `source`, parsed but not expanded (so `comptime` blocks stay).
std::vector<ast::Stmt> parse(std::string_view source) {
    // EXPECT is used with an explicit return because ASSERT macros return void and this function
    // returns a value. A source that fails to parse records a failure and gives no statements.
    auto tokens = quarn_lexer::tokenize(source);
    EXPECT_TRUE(tokens.has_value()) << source;
    if (!tokens) return {};
    auto program = quarn_parser::parse_program(std::move(*tokens));
    // The error text is read only when parsing failed, since a successful result holds no error to
    // ask for.
    EXPECT_TRUE(program.has_value()) << source << "\n" << (program ? "" : program.error().message);
    if (!program) return {};
    return std::move(program->stmts);
}

ProjectInput project_of(std::vector<ast::Stmt> statements) {
    ProjectInput project;
    // The module number is 0, which leaves line numbers as they are in the source; a later test
    // shows how module 1 shifts them.
    project.modules.push_back({0, "main", std::move(statements), {}});
    return project;
}

// A one-module project of `source` after comptime expansion, as the loader gives it.
ProjectInput expanded_project(std::string_view source) {
    // Expansion has to come before validation, because the walk reports a `comptime` block that is
    // still there as E_CTFE_UNEXPANDED.
    auto expanded = quarn_hir::ctfe::expand_comptime_program(parse(source));
    EXPECT_TRUE(expanded.has_value());
    // A failed expansion is recorded above and gives a module without statements, so the caller
    // can go on without reading an absent value.
    return project_of(expanded ? std::move(*expanded) : std::vector<ast::Stmt>{});
}

std::vector<std::string> texts(const Diagnostics& diagnostics) {
    std::vector<std::string> out;
    // Each text has the form `CODE at line:column: message`, so comparing texts checks the code,
    // the position and the wording together.
    for (const auto& d : diagnostics) out.push_back(quarn_hir::to_string(d));
    return out;
}

// Runs the syntax walk alone, without comptime expansion or name lookup. The sources can therefore
// use undefined names such as `x` or `q`. The finish step sorts the findings, so expected lists
// are in source order.
std::vector<std::string> walk(std::string_view source) {
    Diagnostics found;
    portable::validate_statements(parse(source), found);
    portable::finish(found);
    return texts(found);
}

// An empty `expected` means that the walk accepts the source.
struct WalkCase {
    std::string source;
    std::vector<std::string> expected;
};

TEST(PortableSyntaxWalk, EachConstructHasItsFinding) {
    const std::string kAddressOp = "E_PORTABLE_ADDRESS_OPERATION";
    // Columns are those the parsed spans carry, which need not be the first character: the literal
    // in `let x = 1.5` starts at column 9 and is reported at 1:10. A finding on a declared type or
    // on a function's result carries the position of the whole statement, so for `fn f(a: i32, b:
    // str) -> list[i32]` the result at 1:2 comes before the parameter at 1:15.
    const WalkCase cases[] = {
        {"comptime {}\n", {"E_CTFE_UNEXPANDED at 1:2: comptime must expand before portable validation"}},
        {"let x = 1.5\n",
         {"E_PORTABLE_LEGACY_FLOAT at 1:10: float literals currently use the legacy float representation"}},
        {"let s = \"n = {n}\"\n",
         {"E_PORTABLE_LEGACY_REPRESENTATION at 1:10: string/bytes literals are outside the strict portable "
          "representation set"}},
        {"let b = b\"\\x00\"\n",
         {"E_PORTABLE_LEGACY_REPRESENTATION at 1:11: string/bytes literals are outside the strict portable "
          "representation set"}},
        {"let p = null\n",
         {"E_PORTABLE_ADDRESS_REPRESENTATION at 1:10: null is meaningful only for address-bearing representations"}},
        {"let a = &x\n", {kAddressOp + " at 1:9: address-of and dereference are outside strict portable code"}},
        {"let a = *p\n", {kAddressOp + " at 1:9: address-of and dereference are outside strict portable code"}},
        {"let a = -x\nlet b = !y\nlet c = ~z\n", {}},
        {"let a = borrow x\n", {kAddressOp + " at 1:10: borrowing is outside the first strict portable contract"}},
        {"let a = xs[1]\n",
         {"E_PORTABLE_INDEX_SEMANTICS at 1:11: indexing is excluded until every backend enforces one bounds "
          "contract"}},
        {"let a = size_of(T)\nlet b = align_of(T)\nlet c = task_address(t)\nlet d = interrupt_address(i)\n",
         {"E_PORTABLE_TARGET_OBSERVATION at 1:10: target layout/address observation is outside strict portable code",
          "E_PORTABLE_TARGET_OBSERVATION at 2:10: target layout/address observation is outside strict portable code",
          "E_PORTABLE_TARGET_OBSERVATION at 3:10: target layout/address observation is outside strict portable code",
          "E_PORTABLE_TARGET_OBSERVATION at 4:10: target layout/address observation is outside strict portable "
          "code"}},
        {"let a = x as usize\n", {"E_PORTABLE_TARGET_WIDTH at 1:12: usize is target-width-dependent"}},
        {"let a = x as ! usize\n", {"E_PORTABLE_TARGET_WIDTH at 1:12: usize is target-width-dependent"}},
        {"interrupt(no_error_code) fn tick():\n    return\n",
         {"E_PORTABLE_INTERRUPT at 1:27: interrupt functions are target execution contracts"}},
        {"extern \"C\" fn exported(x: i32) -> i32:\n    return x\n",
         {"E_PORTABLE_C_ABI at 1:13: extern C functions are target ABI contracts"}},
        {"@repr(C)\nstruct P:\n    x: i32\n", {"E_PORTABLE_C_ABI at 1:1: repr(C) is a target ABI layout contract"}},
        {"@repr(C, packed)\nstruct P:\n    x: i32\n",
         {"E_PORTABLE_C_ABI at 1:1: repr(C) is a target ABI layout contract"}},
        {"struct P:\n    x: i32\n    y: float\n",
         {"E_PORTABLE_LEGACY_FLOAT at 3:6: legacy float is outside strict portable code"}},
        {"enum E:\n    A\n    B(int)\n", {"E_PORTABLE_LEGACY_INT at 1:2: legacy int is outside strict portable code"}},
        {"fn f(a: i32, b: str) -> list[i32]:\n    return g()\n",
         {"E_PORTABLE_LEGACY_REPRESENTATION at 1:2: legacy container/string representation is outside strict "
          "portable code",
          "E_PORTABLE_LEGACY_REPRESENTATION at 1:15: legacy container/string representation is outside strict "
          "portable code"}},
        {"let c = fn[](x: float) -> i32:\n    return 1\n",
         {"E_PORTABLE_LEGACY_FLOAT at 1:15: legacy float is outside strict portable code"}},
        {"let p: ptr[usize] = q\n",
         {"E_PORTABLE_ADDRESS_REPRESENTATION at 1:2: address-bearing representation is outside strict portable "
          "code"}},
        {"fn f(cb: extern \"C\" fn(i32) -> i32) -> i32:\n    return 1\n",
         {"E_PORTABLE_C_ABI at 1:7: extern C function types are target ABI contracts"}},
        {"let x: usize = nope\n", {"E_PORTABLE_TARGET_WIDTH at 1:2: usize is target-width-dependent"}},
        {"static s: int = 1\n", {"E_PORTABLE_LEGACY_INT at 1:2: legacy int is outside strict portable code"}},
        {"let a: array[i64, 4] = z\nlet m: Map[str, i32] = w\n",
         {"E_PORTABLE_LEGACY_REPRESENTATION at 2:2: legacy container/string representation is outside strict "
          "portable code"}},
        {"fn f(x: i32) -> i32:\n    if x > 0:\n        return 1.5\n    else:\n        while true:\n            "
         "return null\n    return 0\n",
         {"E_PORTABLE_LEGACY_FLOAT at 3:17: float literals currently use the legacy float representation",
          "E_PORTABLE_ADDRESS_REPRESENTATION at 6:21: null is meaningful only for address-bearing representations"}},
        {"pub fn add(a: i32, b: i32) -> i32:\n    return a + b\n", {}},
        {"import std.io as io\nlet a = g(1, 2)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The whole list is compared, so an extra finding fails as a missing one does. `let p:
        // ptr[usize] = q` must give the address finding and nothing for the usize inside it.
        EXPECT_EQ(walk(c.source), c.expected);
    }
}

TEST(PortableSyntaxWalk, TargetNamespacesAreFoundThroughMemberChains) {
    // native.x.y(): the call (found through the chain) and the inner member access.
    const auto found = walk("native.x.y()\n");
    // Two findings survive the finish step here because the parser gives the call and the member
    // access different positions.
    ASSERT_EQ(found.size(), 2u);
    for (const auto& text : found) {
        EXPECT_NE(text.find("E_PORTABLE_TARGET_CAPABILITY at 1:"), std::string::npos) << text;
        EXPECT_NE(text.find(": target/host namespaces are outside strict portable code"), std::string::npos) << text;
    }
    // Where the call and the member access stand at one position, one finding remains.
    ast::Span at{4, 5};
    // The tree is built by hand so that both nodes share the span 4:5, which parsing the text
    // would not give.
    ast::MemberExpr inner{ast::Expr(ast::IdentExpr{"native", at}), "x", at};
    ast::MemberCallExpr call{ast::Expr(std::move(inner)), "y", {}, at};
    Diagnostics raw;
    portable::validate_expr(ast::Expr(std::move(call)), raw);
    // The walk itself reports both nodes; it is the finish step below that merges them, since
    // code, position and message are equal.
    ASSERT_EQ(raw.size(), 2u);
    portable::finish(raw);
    EXPECT_EQ(texts(raw), std::vector<std::string>{
                              "E_PORTABLE_TARGET_CAPABILITY at 4:5: target/host namespaces are outside strict portable "
                              "code"});

    // Three member accesses follow each name, so the lookup has to go down the whole chain to its
    // root to find the namespace.
    for (const char* name : {"user", "native", "linux", "windows", "__quarn_runtime"}) {
        const auto expr = parse(std::string(name) + ".a.b.c\n");
        ASSERT_EQ(expr.size(), 1u);
        // `e` refers into the parsed statements, so `expr` must outlive it. std::get throws if the
        // source did not parse as an expression statement.
        const auto& e = std::get<ast::ExprStmt>(expr[0].node).expr;
        EXPECT_EQ(portable::target_namespace(e), std::optional<std::string_view>(name));
    }
    // The root must be the exact name: `nativex` merely begins like one, and in `f().native` the
    // name is a member while the root is a call.
    for (const char* source : {"io.write(1)\n", "nativex.a\n", "f().native\n", "native\n"}) {
        SCOPED_TRACE(source);
        const auto expr = parse(source);
        ASSERT_EQ(expr.size(), 1u);
        const auto& e = std::get<ast::ExprStmt>(expr[0].node).expr;
        if (std::string_view(source) == "native\n") {
            // The bare name counts as a namespace for the lookup, yet the walk reports nothing,
            // because a finding needs a member access or a call on it.
            EXPECT_EQ(portable::target_namespace(e), std::optional<std::string_view>("native"));
            EXPECT_EQ(walk(source), std::vector<std::string>{});
        } else {
            EXPECT_EQ(walk(source), std::vector<std::string>{});
        }
    }
}

TEST(PortableSyntaxWalk, FStringPartsAndAddressElementsAreNotVisited) {
    // An f-string whose interpolation holds a string literal: only the f-string is reported.
    ast::FStrExpr fstr{{ast::FStrLiteral{"v "}, ast::FStrInterp{"g(\"x\")"}}, ast::Span{2, 3}};
    Diagnostics found;
    portable::validate_expr(fstr, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(quarn_hir::to_string(found[0]),
              "E_PORTABLE_LEGACY_REPRESENTATION at 2:3: string/bytes literals are outside the strict portable "
              "representation set");

    found.clear();
    // The borrow is reported and its float element is not: the check stops at an address type. The
    // array on the next line is not an address, so its legacy int element is reported at the
    // position passed in.
    portable::validate_type(ast::BorrowType{false, ast::TypeAnnotation(ast::FloatType{})}, 7, 9, found);
    portable::validate_type(ast::ArrayType{ast::TypeAnnotation(ast::IntType{}), 3}, 7, 9, found);
    EXPECT_EQ(texts(found),
              (std::vector<std::string>{
                  "E_PORTABLE_ADDRESS_REPRESENTATION at 7:9: address-bearing representation is outside strict "
                  "portable code",
                  "E_PORTABLE_LEGACY_INT at 7:9: legacy int is outside strict portable code"}));
}

// The function is built by hand so that it can carry every finding at once: an interrupt class,
// the C convention, a usize parameter and a legacy int result.
TEST(PortableSyntaxWalk, InterruptComesBeforeCAbiAndParametersBeforeTheResult) {
    ast::FnDefStmt function;
    function.interrupt = ast::InterruptClass::NoErrorCode;
    function.call_convention = ast::CallConvention::C;
    function.params.push_back({"a", ast::TypeAnnotation(ast::UsizeType{}), ast::Span{1, 20}});
    function.ret_ty = ast::TypeAnnotation(ast::IntType{});
    function.span = ast::Span{1, 1};
    Diagnostics found;
    portable::validate_statements({ast::Stmt(std::move(function))}, found);
    // The finish step is left out because the visiting order itself is tested. Sorting would put
    // E_PORTABLE_C_ABI first, as its code precedes E_PORTABLE_INTERRUPT at the same position, and
    // would move the parameter at 1:20 to the end.
    EXPECT_EQ(texts(found),
              (std::vector<std::string>{
                  "E_PORTABLE_INTERRUPT at 1:1: interrupt functions are target execution contracts",
                  "E_PORTABLE_C_ABI at 1:1: extern C functions are target ABI contracts",
                  "E_PORTABLE_TARGET_WIDTH at 1:20: usize is target-width-dependent",
                  "E_PORTABLE_LEGACY_INT at 1:1: legacy int is outside strict portable code"}));
}

TEST(PortableFinish, SortsByPositionCodeAndMessageAndDropsRepeats) {
    // The repeats are not neighbours when pushed, so they can be dropped only after sorting or by
    // a search of the whole list: eight entries become six.
    Diagnostics list;
    portable::push(list, "E_B", "second", 2, 1);
    portable::push(list, "E_B", "first", 1, 5);
    portable::push(list, "E_A", "zeta", 1, 5);
    portable::push(list, "E_A", "alpha", 1, 5);
    portable::push(list, "E_B", "second", 2, 1);
    portable::push(list, "E_Z", "early", 1, 4);
    portable::push(list, "E_A", "alpha", 1, 5);
    portable::push(list, "E_A", "x", 10, 1);
    portable::finish(list);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"E_Z at 1:4: early", "E_A at 1:5: alpha", "E_A at 1:5: zeta",
                                                     "E_B at 1:5: first", "E_B at 2:1: second", "E_A at 10:1: x"}));
}

TEST(PortableAnalysis, OneAnalysisDiagnosticBecomesAProfileFinding) {
    const Diagnostic original{"unknown name `nope`", "E_UNKNOWN_NAME", ast::Span{3, 7}};
    // The span stays that of the original, so the finding still points at the source. The old code
    // moves into the message, behind the profile and the layout that rejected it.
    const Diagnostic converted = portable::profile_diagnostic(portable::kPortablePairs[4], original);
    EXPECT_EQ(converted.code, "E_PORTABLE_PROFILE");
    EXPECT_EQ(converted.span, original.span);
    EXPECT_EQ(converted.message,
              "strict portable source is rejected by I686None/TargetDataLayout { pointer_size: 4, pointer_align: 4, "
              "usize_size: 4, usize_align: 4 }: E_UNKNOWN_NAME: unknown name `nope`");
    EXPECT_EQ(portable::profile_diagnostic(portable::kPortablePairs[9], original).message,
              "strict portable source is rejected by X86_64Windows/TargetDataLayout { pointer_size: 8, pointer_align: "
              "8, usize_size: 8, usize_align: 8 }: E_UNKNOWN_NAME: unknown name `nope`");
}

TEST(PortableAnalysis, TheTenPairsInOrder) {
    using quarn_hir::Profile;
    // Hosted and Vm each appear twice, once with 4-byte and once with 8-byte layout, while each
    // native profile appears once with its own width. Other tests here pick pairs by index, such
    // as 4 for I686None and 9 for X86_64Windows, so the order matters.
    const Profile profiles[] = {Profile::Hosted,   Profile::Hosted,     Profile::Vm,
                                Profile::Vm,       Profile::I686None,   Profile::I686User,
                                Profile::X86_64None, Profile::X86_64User, Profile::X86_64Linux,
                                Profile::X86_64Windows};
    // Read in step with `profiles`: entry i is the pointer size of pair i, and the check below
    // expects the same number for the pointer and usize sizes and alignments.
    const std::uint32_t sizes[] = {4, 8, 4, 8, 4, 4, 8, 8, 8, 8};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(portable::kPortablePairs[i].profile, profiles[i]) << i;
        const auto& layout = portable::kPortablePairs[i].layout;
        EXPECT_EQ(layout, (quarn_hir::TargetDataLayout{sizes[i], sizes[i], sizes[i], sizes[i]})) << i;
    }
}

TEST(PortableAnalysis, TheDriftDecision) {
    // Two different fingerprints are a drift. The finding stands at 1:1 because it concerns the
    // interface as a whole and no single line.
    const auto drift = portable::agreed_fingerprint({5, 3});
    ASSERT_FALSE(drift.has_value());
    EXPECT_EQ(quarn_hir::to_string(drift.error()),
              "E_PORTABLE_INTERFACE_DRIFT at 1:1: public interface fingerprint changes across strict portable targets");
    EXPECT_EQ(portable::agreed_fingerprint({0x42}), 0x42u);
    // With no fingerprint at all there is nothing to disagree, and the result is 0 rather than an
    // error.
    EXPECT_EQ(portable::agreed_fingerprint({}), 0u);
}

TEST(PortableAnalysis, TargetSpecificExpressionTypes) {
    quarn_hir::HirProgram program;
    using quarn_hir::CanonicalType;
    using quarn_hir::IntegerType;
    // A type's place in this table is its TypeId, so TypeId{0} inside the list and the pointer
    // means the I32 at the front.
    program.types = {CanonicalType::Integer{IntegerType::I32},   CanonicalType::Integer{IntegerType::Usize},
                     CanonicalType::Integer{IntegerType::LegacyInt}, CanonicalType::Float{},
                     CanonicalType::LegacyStr{},                   CanonicalType::LegacyList{quarn_hir::TypeId{0}},
                     CanonicalType::Pointer{true, quarn_hir::TypeId{0}}, CanonicalType::StringView{},
                     CanonicalType::F64{},                          CanonicalType::Bool{}};
    for (std::uint32_t i = 0; i < program.types.size(); ++i) {
        quarn_hir::HirExpression fact;
        fact.span = ast::Span{i + 1, 2};
        fact.ty = quarn_hir::TypeId{i};
        program.expressions.push_back(fact);
    }
    Diagnostics found;
    portable::check_expression_types(program, found);
    EXPECT_EQ(texts(found),
              (std::vector<std::string>{
                  "E_PORTABLE_TARGET_WIDTH at 2:2: usize is target-width-dependent in strict portable code",
                  "E_PORTABLE_LEGACY_INT at 3:2: legacy int is not admitted by the strict portable contract",
                  "E_PORTABLE_LEGACY_FLOAT at 4:2: legacy float is not admitted by the strict portable contract",
                  "E_PORTABLE_LEGACY_REPRESENTATION at 5:2: legacy container/string representation is not portable "
                  "across Quarn backends",
                  "E_PORTABLE_LEGACY_REPRESENTATION at 6:2: legacy container/string representation is not portable "
                  "across Quarn backends",
                  "E_PORTABLE_ADDRESS_REPRESENTATION at 7:2: address-bearing representation is outside strict "
                  "portable code",
                  "E_PORTABLE_ADDRESS_REPRESENTATION at 8:2: address-bearing representation is outside strict "
                  "portable code"}));

    // A fact whose type is outside the table is a broken invariant.
    quarn_hir::HirExpression stray;
    // The table has ten entries, so valid ids run from 0 to 9.
    stray.ty = quarn_hir::TypeId{99};
    program.expressions.push_back(stray);
    // It must throw and not add a finding: an id outside the table is an error in the program's
    // facts and not in the user's source. EXPECT_THROW also accepts types derived from
    // std::logic_error.
    EXPECT_THROW(portable::check_expression_types(program, found), std::logic_error);
}

TEST(PortableProject, ACleanProjectPassesWithTheHostedFingerprint) {
    const ProjectInput project = expanded_project("pub fn add(a: i32, b: i32) -> i32:\n    return a + b\n");
    const auto result = portable::validate_portable_project(project);
    // The error is read only when the assertion fails, so result.error() is not touched on
    // success.
    ASSERT_TRUE(result.has_value()) << texts(result.error())[0];
    EXPECT_EQ(result->profiles, 10u);
    // The fingerprint is computed again from one separate analysis. Any of the pairs would serve,
    // since a project passes only when all of them agree.
    const auto hosted = quarn_hir::executable::analyze_project(project, quarn_hir::Profile::Hosted, portable::kLayout4);
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(result->fingerprint, quarn_hir::interface_fingerprint(hosted->program.program));
}

TEST(PortableProject, ASyntaxFindingStopsBeforeAnyAnalysis) {
    // `nope` is unknown, but no analysis runs: only the walk's finding is reported.
    const auto result = portable::validate_portable_project(expanded_project("let x: usize = nope\n"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(texts(result.error()),
              std::vector<std::string>{"E_PORTABLE_TARGET_WIDTH at 1:2: usize is target-width-dependent"});
}

TEST(PortableProject, EveryFailingAnalysisIsReportedPerPair) {
    // The walk finds nothing in this source, so the analyses run, and each of them meets the
    // unknown name.
    const auto result = portable::validate_portable_project(expanded_project("pub fn f() -> i32:\n    return nope\n"));
    ASSERT_FALSE(result.has_value());
    const auto found = texts(result.error());
    // All ten have the same code and position, but each message names its own profile and layout,
    // so dropping repeats removes none of them.
    ASSERT_EQ(found.size(), 10u) << ::testing::PrintToString(found);
    for (const auto& text : found) {
        // rfind with position 0 looks at the start of the text alone, so a result of 0 means that
        // the text begins with this prefix.
        EXPECT_EQ(text.rfind("E_PORTABLE_PROFILE at 2:13: strict portable source is rejected by ", 0), 0u) << text;
    }
    // Hosted with 4-byte pointers leads both in pair order and when the messages are sorted, where
    // H comes before I, V and X, and 4 before 8.
    EXPECT_NE(found[0].find("by Hosted/TargetDataLayout { pointer_size: 4,"), std::string::npos) << found[0];
}

TEST(PortableProject, TargetSpecificFactsAreReportedOnceForAllTen) {
    // A list literal and `len` give legacy list and legacy int facts in every analysis; the walk
    // sees neither (no annotation names them).
    const auto result = portable::validate_portable_project(
        expanded_project("pub fn f() -> i32:\n    let a = [1, 2]\n    let n = len(a)\n    return 2\n"));
    ASSERT_FALSE(result.has_value());
    const auto found = texts(result.error());
    const auto count = [&](std::string_view needle) {
        return std::count_if(found.begin(), found.end(),
                             [&](const std::string& t) { return t.find(needle) != std::string::npos; });
    };
    // The ten analyses each meet this fact, but its message names no profile, so the copies are
    // equal and the finish step keeps one.
    EXPECT_EQ(count("E_PORTABLE_LEGACY_INT at 3:"), 1) << ::testing::PrintToString(found);
    EXPECT_EQ(count(": legacy int is not admitted by the strict portable contract"), 1);
    // At least one, because more than one expression on the line may have the list type.
    EXPECT_GE(count("E_PORTABLE_LEGACY_REPRESENTATION at 2:"), 1);
    // Equal counts mean that each representation finding came from the expression-type check. The
    // walk uses the same code with other words, `outside the strict portable representation set`,
    // and would make the right side larger.
    EXPECT_EQ(count("legacy container/string representation is not portable across Quarn backends"),
              count("E_PORTABLE_LEGACY_REPRESENTATION"));
    // The finished list has no repeats.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size());
}

TEST(PortableProject, FindingsOfOtherModulesKeepTheirModuleInTheLine) {
    ProjectInput project;
    project.modules.push_back({0, "a", parse("pub fn add(a: i32, b: i32) -> i32:\n    return a + b\n"), {}});
    project.modules.push_back({1, "b", parse("\nlet x: usize = 1\n"), {}});
    const auto result = portable::validate_portable_project(project);
    ASSERT_FALSE(result.has_value());
    // The first module is clean and the second has a syntax finding, which stops the run before
    // the analyses, so exactly one finding is left.
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_EQ(result.error()[0].span, (ast::Span{1000002, 2}));
}

}  // namespace
