// The tree interpreter on programs built from source text in this process.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/pipeline.hpp"

namespace {

using quarn_interp::concrete::ConcreteSession;
using quarn_interp::concrete::execute_concrete_project_incremental;

// Returns the output even when the run failed: EXPECT_TRUE marks the test as failed and goes on,
// since gtest's ASSERT macros need a void function. A failed run keeps its error message in
// output, so that text is shown with the failure.
std::string must_run(std::string_view source, std::vector<std::string> args = {}) {
    const auto run = quarn_test::run_tree(source, std::move(args));
    EXPECT_TRUE(run.ok) << run.output;
    return run.output;
}

TEST(ExecutorPipeline, StructsLoopsAndClosures) {
    const char* source =
        "struct Point:\n"
        "    x: int\n"
        "    y: int\n"
        "fn sum(points: list[Point]) -> int:\n"
        "    let total = 0\n"
        "    for p in points:\n"
        "        total = total + p.x * p.y\n"
        "    return total\n"
        "let points = [Point(x=1, y=2), Point(x=3, y=4)]\n"
        "points[0].x = 5\n"
        "print(sum(points))\n"
        "let n = 0\n"
        "while true:\n"
        "    n = n + 1\n"
        "    if n == 3:\n"
        "        break\n"
        "let scale = 10\n"
        "let f = fn [borrow scale](v: int) -> int:\n"
        "    return v * scale\n"
        "print(n, f(n))\n";
    // The field write through points[0] must reach the list that sum reads: 5 * 2 + 3 * 4 = 22,
    // where the original x would give 14. The loop leaves n at 3, so f(3) is 30.
    EXPECT_EQ(must_run(source), "22\n3 30\n");
}

TEST(ExecutorPipeline, ArgumentsReachTheProgram) {
    EXPECT_EQ(must_run("import std.env as env\nprint(env.args())\n", {"a", "--vm"}), "[a, --vm]\n");
}

TEST(ExecutorPipeline, RuntimeErrorsCarryTheirSourcePosition) {
    const auto run = quarn_test::run_tree("let xs = [1, 2, 3]\nprint(\"x\")\nprint(xs[-4])\n");
    EXPECT_TRUE(run.built);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.output, "index out of range at 3:10");
}

// Fragments as an embedding runtime feeds them: the accumulated text, run from the cursor on.
TEST(ExecutorPipeline, IncrementalFragmentsKeepTheirVariables) {
    ConcreteSession session;
    std::string text = "let total = 40\n";
    auto first = quarn_test::concrete_project_of(text);
    ASSERT_TRUE(first) << quarn_test::diagnostics_text(first.error());
    auto run = execute_concrete_project_incremental(session, *first, 0, {});
    ASSERT_TRUE(run) << run.error().message;

    text += "print(total + 2)\n";
    auto second = quarn_test::concrete_project_of(text);
    ASSERT_TRUE(second) << quarn_test::diagnostics_text(second.error());
    // The project is rebuilt from the whole text, so the cursor of the first run is what keeps
    // `let total = 40` from running again.
    run = execute_concrete_project_incremental(session, *second, run->cursor, {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output, "42\n");

    // A fragment that fails leaves the variable as it was.
    const std::size_t cursor = run->cursor;
    // The failing lines are joined to a temporary and not to text, so the next project starts its
    // new statement at the same cursor.
    auto failing = quarn_test::concrete_project_of(text + "total = 0\nlet zero = 0\nprint(1 / zero)\n");
    ASSERT_TRUE(failing);
    ASSERT_FALSE(execute_concrete_project_incremental(session, *failing, cursor, {}));
    auto after = quarn_test::concrete_project_of(text + "print(total)\n");
    ASSERT_TRUE(after);
    run = execute_concrete_project_incremental(session, *after, cursor, {});
    ASSERT_TRUE(run) << run.error().message;
    // The failed fragment had already set total to 0 before it divided, so 40 shows that this
    // write was undone.
    EXPECT_EQ(run->output, "40\n");
}

}  // namespace
