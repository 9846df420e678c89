// Statement and block checking: nested declarations, returns, loop control, deferred blocks and
// their cleanup edges, the ownership joins of branches and loops, and the exit test of blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_hir {
namespace {

using quarn_test::analysis_text;
using quarn_test::analyze_source;
using quarn_test::diagnostics_of;

std::vector<quarn_ast::Stmt> statements_of(std::string_view source) {
    auto program = quarn_test::parse_source(source);
    if (!program) {
        // This macro records the failure and carries on, and the fatal variants cannot be used in
        // a function that returns a value. The empty result below lets the calling test finish
        // with the failure already noted.
        ADD_FAILURE() << "source does not parse: " << to_string(program.error().front());
        return {};
    }
    return std::move(program->stmts);
}

// The "cleanup ..." lines of a clean program's dump.
std::vector<std::string> cleanup_lines(std::string_view source) {
    const auto result = analyze_source(source);
    std::vector<std::string> lines;
    if (!result) {
        ADD_FAILURE() << "expected a checked program:\n" << analysis_text(result);
        return lines;
    }
    const std::string dump = result->dump();
    std::size_t pos = 0;
    while (pos < dump.size()) {
        // `find` gives `npos` when there is no further line break. Taking the smaller value ends
        // the last line at the end of the text instead.
        const std::size_t end = std::min(dump.find('\n', pos), dump.size());
        const std::string line = dump.substr(pos, end - pos);
        if (line.starts_with("cleanup ")) lines.push_back(line);
        // Steps over the line break. After a last line without one, this goes one past the size
        // and ends the loop.
        pos = end + 1;
    }
    return lines;
}

TEST(StatementCases, DataFiles) { quarn_test::run_analysis_cases("tests/data/analysis/stmts"); }

// Moves, joins, borrows, nested declarations, borrowed returns and read-only writes, end to end.
TEST(FlowCases, DataFiles) { quarn_test::run_analysis_cases("tests/data/analysis/flow"); }

TEST(StatementEdges, DeferredBlockLeftByReturnsAndByTheBlockEnd) {
    // An edge runs from the `defer` to the statement where its block is left. Four spaces of
    // indent give column 6, so 2:6 is the `defer` and 5:10 the inner return. The last statement
    // appears twice: once for its own return and once for the end of the function body, which adds
    // a `Fallthrough` edge even after a return.
    const std::vector<std::string> expected = {
        "cleanup 2:6 -> 5:10 Return depth=1",
        "cleanup 2:6 -> 6:6 Return depth=1",
        "cleanup 2:6 -> 6:6 Fallthrough depth=1",
    };
    EXPECT_EQ(cleanup_lines("fn f(n: int) -> int:\n"
                            "    defer []:\n"
                            "        let z = 1\n"
                            "    if n > 0:\n"
                            "        return n\n"
                            "    return 0\n"),
              expected);
}

TEST(StatementEdges, InnermostFirstAndDepthOfRegistration) {
    // Two deferred blocks, one in a nested branch: the return inside the branch leaves both,
    // innermost first; each block end leaves only its own.
    const std::vector<std::string> expected = {
        "cleanup 5:10 -> 7:10 Return depth=2",
        "cleanup 2:6 -> 7:10 Return depth=1",
        "cleanup 5:10 -> 7:10 Fallthrough depth=2",
        "cleanup 2:6 -> 8:6 Return depth=1",
        "cleanup 2:6 -> 8:6 Fallthrough depth=1",
    };
    EXPECT_EQ(cleanup_lines("fn f(n: int) -> int:\n"
                            "    defer []:\n"
                            "        let z = 1\n"
                            "    if n > 0:\n"
                            "        defer []:\n"
                            "            let y = 2\n"
                            "        return n\n"
                            "    return 0\n"),
              expected);
}

TEST(StatementEdges, BreakAndContinueLeaveOnlyTheCurrentBlocksDeferredBlocks) {
    const auto lines = cleanup_lines("fn f(n: int):\n"
                                     "    while n > 0:\n"
                                     "        defer []:\n"
                                     "            let a = 1\n"
                                     "        if n > 1:\n"
                                     "            defer []:\n"
                                     "                let b = 2\n"
                                     "            break\n"
                                     "        continue\n");
    const std::vector<std::string> expected = {
        "cleanup 6:14 -> 8:14 Break depth=3",
        "cleanup 6:14 -> 8:14 Fallthrough depth=3",
        "cleanup 3:10 -> 9:10 Continue depth=2",
        "cleanup 3:10 -> 9:10 Fallthrough depth=2",
    };
    EXPECT_EQ(lines, expected);
}

TEST(StatementControl, ReturnAtTopLevelReportsOnlyThat) {
    EXPECT_EQ(diagnostics_of("return\n"),
              std::vector<std::string>{"E_RETURN_OUTSIDE_FUNCTION at 1:2: TypeError: return outside function"});
    // The value returned draws no report of its own, so the misplaced return is the single
    // diagnostic.
    EXPECT_EQ(diagnostics_of("let a = 1\nreturn a\n"),
              std::vector<std::string>{"E_RETURN_OUTSIDE_FUNCTION at 2:2: TypeError: return outside function"});
}

TEST(StatementControl, NestedDeclarationsRefusedOneByOne) {
    const auto lines = diagnostics_of("fn f():\n"
                                      "    fn g():\n"
                                      "        return\n"
                                      "    struct S:\n"
                                      "        a: int\n"
                                      "    enum E:\n"
                                      "        A\n"
                                      "    import std.io as io\n"
                                      "    const C: int = 1\n"
                                      "    static T: int = 2\n");
    const std::vector<std::string> expected = {
        "E_NESTED_DECLARATION at 2:6: type and function declarations are module-level only",
        "E_NESTED_DECLARATION at 4:6: type and function declarations are module-level only",
        "E_NESTED_DECLARATION at 6:6: type and function declarations are module-level only",
        "E_NESTED_DECLARATION at 9:6: constant and static declarations are module-level only",
        "E_NESTED_DECLARATION at 10:6: constant and static declarations are module-level only",
    };
    EXPECT_EQ(lines, expected);
}

TEST(StatementControl, LoopControlOutsideALoop) {
    // The two sources cover a function body and the top level, where the same rule gives the same
    // message.
    EXPECT_EQ(diagnostics_of("fn f():\n    break\n"),
              std::vector<std::string>{"E_LOOP_CONTROL at 2:6: loop control statement used outside a loop"});
    EXPECT_EQ(diagnostics_of("continue\n"),
              std::vector<std::string>{"E_LOOP_CONTROL at 1:2: loop control statement used outside a loop"});
}

TEST(StatementControl, NothingLeavesADeferredBlock) {
    // A break written in a deferred block belongs to the enclosing loop only by position: the
    // block is replayed at every exit of that loop's body, so it is refused.
    EXPECT_EQ(diagnostics_of("fn f(n: int):\n"
                             "    while n > 0:\n"
                             "        defer []:\n"
                             "            break\n"
                             "        continue\n"),
              std::vector<std::string>{
                  "E_LOOP_CONTROL at 4:14: loop control statement cannot leave a deferred block"});
    // The code is the one used for a return at top level; only the message tells the two cases
    // apart.
    EXPECT_EQ(diagnostics_of("fn f(n: int) -> int:\n"
                             "    defer []:\n"
                             "        return 1\n"
                             "    return 0\n"),
              std::vector<std::string>{
                  "E_RETURN_OUTSIDE_FUNCTION at 3:10: return cannot leave a deferred block"});
    // A loop written inside the deferred block owns its break and continue.
    EXPECT_EQ(cleanup_lines("fn f(n: int):\n"
                            "    defer [borrow n]:\n"
                            "        while n > 0:\n"
                            "            break\n"
                            "        while n > 1:\n"
                            "            continue\n"
                            "    return\n"),
              (std::vector<std::string>{"cleanup 2:6 -> 7:6 Return depth=1",
                                        "cleanup 2:6 -> 7:6 Fallthrough depth=1"}));
}

TEST(StatementControl, BlockGuaranteesExit) {
    struct Case {
        const char* source;
        bool exits;
    };
    // Only the last statement decides, so a `return` followed by a `let` does not count. An `if`
    // needs an `else`, and both branches must leave; a `match` needs every arm to leave. A `while`
    // never counts, since its body may not run at all.
    const Case cases[] = {
        {"return\n", true},
        {"break\n", true},
        {"let a = 1\ncontinue\n", true},
        {"return\nlet a = 1\n", false},
        {"if a:\n    return\n", false},
        {"if a:\n    return\nelse:\n    break\n", true},
        {"if a:\n    return\nelse:\n    let b = 1\n", false},
        {"while a:\n    return\n", false},
        {"match a:\n    case Some(x):\n        return\n    case None:\n        continue\n", true},
        {"match a:\n    case Some(x):\n        return\n    case _:\n        let b = 1\n", false},
    };
    // A block without statements falls through to what follows it.
    EXPECT_FALSE(block_guarantees_exit({}));
    for (const Case& c : cases) {
        // The sources are parsed but not analysed, so `a` needs no declaration and a `return` or
        // `break` may stand at top level.
        EXPECT_EQ(block_guarantees_exit(statements_of(c.source)), c.exits) << c.source;
    }
}

// The ownership joins, driven directly: a local that starts moved is initialised again by an
// assignment in one branch only.
class OwnershipJoins : public ::testing::Test {
protected:
    OwnershipJoins() : analyzer(Profile::Hosted, kHostedDataLayout) {
        analyzer.install_prelude();
        list_type = analyzer.interner.intern(CanonicalType::LegacyList{TypeId{0}});
        // The bindings go into this scope, which stays open for the whole test. A balanced check
        // therefore ends with exactly one scope.
        own.push_scope();
        // The last field marks `x` as moved from the start. The bindings below leave it out and
        // start as usable values.
        own.bind("x", Binding{quarn_ast::Span{1, 1}, list_type, true});
        // The values assigned are Copy, so only `x` changes state.
        own.bind("y", Binding{quarn_ast::Span{1, 1}, list_type});
        own.bind("z", Binding{quarn_ast::Span{1, 1}, list_type});
        // Serves as the condition in the sources of the tests, which is why it needs a boolean
        // type.
        own.bind("c", Binding{quarn_ast::Span{1, 1}, analyzer.interner.intern(CanonicalType::Bool{})});
    }

    // Checks a source against the fixture's own state and returns the diagnostics as text. Both
    // `own` and the analyser's diagnostics carry over from one call to the next, so a second call
    // starts with the moves left by the first and also returns the first call's diagnostics again.
    std::vector<std::string> run(std::string_view source) {
        const auto statements = statements_of(source);
        analyzer.check_block(statements, GenericEnv{}, own, false);
        std::vector<std::string> out;
        for (const auto& d : analyzer.diagnostics) out.push_back(to_string(d));
        return out;
    }

    // Declared first, so it is constructed before the members that depend on it. `list_type` is an
    // index into this analyser's interner and means nothing to another one.
    Analyzer analyzer;
    TypeId list_type;
    Ownership own;
};

TEST_F(OwnershipJoins, IfWithoutElseThatChangesStateKeepsTheStateBefore) {
    // The assignment makes `x` usable on one path, while the path that skips the body leaves it
    // moved. The join cannot hold both, so it reports the difference and goes back to the state
    // before the `if`.
    EXPECT_EQ(run("if c:\n    x = y\n"),
              std::vector<std::string>{"E_OWNERSHIP_MAYBE_MOVED at 1:2: if branches leave an owned local in "
                                       "different move or borrow states"});
    EXPECT_TRUE(own.find("x")->moved);
}

// A branch that always leaves takes no part in the join: the state after the `if` is the other
// branch's, whichever of the two leaves; one that changes the state and falls through still
// differs from the other.
TEST_F(OwnershipJoins, BranchThatAlwaysExitsStaysOutOfTheJoin) {
    // Without a function context the bare `return` in these sources would itself be reported as
    // outside a function.
    analyzer.function_context = FunctionContext{true, TypeId{0}};
    // The branch that assigns also leaves, so only the path that skips it reaches the code after
    // the `if`, and there `x` is still moved.
    EXPECT_TRUE(run("if c:\n    x = y\n    return\n").empty());
    EXPECT_TRUE(own.find("x")->moved);
    // This relies on the call before it having left `x` moved. Here the first branch leaves, so
    // the assignment in the `else` is what carries on, and `x` becomes usable.
    EXPECT_TRUE(run("if c:\n    return\nelse:\n    x = y\n").empty());
    EXPECT_FALSE(own.find("x")->moved);
}

TEST_F(OwnershipJoins, BranchThatChangesTheStateAndFallsThroughStillJoins) {
    analyzer.function_context = FunctionContext{true, TypeId{0}};
    // The `else` holds a return, but only under a further condition, so it can fall through with
    // `x` still moved. It therefore takes part in the join and differs from the first branch.
    EXPECT_EQ(run("if c:\n    x = y\nelse:\n    if c:\n        return\n"),
              std::vector<std::string>{"E_OWNERSHIP_MAYBE_MOVED at 1:2: if branches leave an owned local in "
                                       "different move or borrow states"});
    EXPECT_TRUE(own.find("x")->moved);
}

TEST_F(OwnershipJoins, BothBranchesAgreeingCarryTheirState) {
    // The values come from different locals, but the join compares states and not values, and both
    // branches leave `x` initialised.
    EXPECT_TRUE(run("if c:\n    x = y\nelse:\n    x = z\n").empty());
    EXPECT_FALSE(own.find("x")->moved);
}

TEST_F(OwnershipJoins, LoopBodiesMayNotChangeTheState) {
    // The body may run zero times or many, so the state after it has to equal the state before it.
    // The assignment breaks that, and `x` keeps its earlier, moved state.
    EXPECT_EQ(run("while c:\n    x = y\n"),
              std::vector<std::string>{
                  "E_OWNERSHIP_MAYBE_MOVED at 1:2: loop body changes ownership state across a loop join"});
    EXPECT_TRUE(own.find("x")->moved);
}

// Whether a view of `x` is still used after the assignment is the loan check's (it sees the
// whole body); the statement itself gives `x` its new value.
TEST_F(OwnershipJoins, BorrowedLocalIsAssignedAndLeftToTheLoanCheck) {
    // The first assignment is needed because `x` starts moved and could not be borrowed. The last
    // one then writes to `x` while `r` still refers to it, and no diagnostic is expected from this
    // step.
    EXPECT_TRUE(run("x = z\nlet r = borrow x\nx = y\n").empty());
    EXPECT_FALSE(own.find("x")->moved);
}

TEST_F(OwnershipJoins, AssignmentToUnknownAndImmutableGlobals) {
    // The values follow the declared field order: after the name come public, mutable and
    // constant, so `G` is a private, immutable constant. It is added by hand because `run` checks
    // statements only and collects no declarations.
    analyzer.globals.push_back(GlobalDef{SymbolId{9}, "G", false, false, true, quarn_ast::IntType{}, {}, {}});
    const std::vector<std::string> expected = {
        "E_UNKNOWN_SYMBOL at 1:2: TypeError: undefined variable `nope`",
        "E_IMMUTABLE_GLOBAL at 2:2: global `G` is immutable",
    };
    EXPECT_EQ(run("nope = 1\nG = 2\n"), expected);
}

TEST_F(OwnershipJoins, BlocksBalanceDepthScopesAndCleanupStack) {
    // One deferred block sits in the outer block and one in a nested branch, so each counter and
    // stack goes up and has to come back down at both levels. The returned diagnostics are not
    // used here.
    run("defer []:\n    let a = 1\nif c:\n    defer []:\n        let b = 2\n");
    EXPECT_EQ(analyzer.block_depth, 0u);
    EXPECT_TRUE(analyzer.cleanup_scopes.empty());
    // The scope left over is the one the fixture opened; any more would mean that a block did not
    // close its own.
    EXPECT_EQ(own.scopes.size(), 1u);
    EXPECT_EQ(analyzer.deferred_block_depth, 0u);
    EXPECT_FALSE(analyzer.deferred_loop_barrier);
}

TEST(StatementHostile, DeeplyNestedBlocksCheck) {
    // As deep as the parser admits: each level an `if` inside the function body.
    std::string source = "fn f(n: int):\n";
    int depth = 0;
    // Each level is indented four spaces more than the one before, starting at four inside the
    // function. The counter is declared outside the loop because the lines and the expected
    // position below go on from its final value, 500.
    for (; depth < 500; ++depth) source += std::string(4 * (depth + 1), ' ') + "if n:\n";
    source += std::string(4 * (depth + 1), ' ') + "defer []:\n";
    source += std::string(4 * (depth + 2), ' ') + "return\n";
    auto program = quarn_test::parse_source(source);
    // Parsing has to succeed before the result is read; a stricter nesting limit in the parser
    // would stop the test here with its message.
    ASSERT_TRUE(program.has_value()) << to_string(program.error().front());
    const auto result = quarn_hir::analyze(*program, Profile::Hosted, kHostedDataLayout);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error().back()),
              "E_RETURN_OUTSIDE_FUNCTION at " + std::to_string(depth + 3) + ":" + std::to_string(4 * (depth + 2) + 2) +
                  ": return cannot leave a deferred block");
}

}  // namespace
}  // namespace quarn_hir
