// The tree interpreter on hand-built programs: calls, closures and the call depth.
#include <gtest/gtest.h>

#include "tests/quarn_interp/concrete/executor_fixture.hpp"

namespace {

using namespace quarn_test::hir;
using quarn_interp::RuntimeError;

// fn f1(n): if n > 0: f1(n - 1)    -- `n` nested calls below the first
ex::ConcreteHirFunction countdown() {
    return function(1, 1, {if_(binary(BinOp::Gt, local(0), lit(0), kBool), {stmt(call(1, {binary(BinOp::Sub, local(0), lit(1))}))})});
}

TEST(ExecutorCalls, SixteenNestedCallsRunAndTheSeventeenthFailsAtItsOwnCall) {
    EXPECT_EQ(output_of(project({stmt(call(1, {lit(15)})), stmt(print({text("ok")}))}, {countdown()})), "ok\n");
    // The failing call is the recursive call inside f1, not the call at the top level.
    auto program = project({stmt(call(1, {lit(16)}))}, {countdown()});
    const RuntimeError error = error_of(program);
    EXPECT_EQ(error.message, "maximum call depth exceeded");
    const auto& inner_if = *program.program.functions[0].body[0].get_if<HirStatement::If>();
    const Span inner_call = inner_if.then_body[0].get_if<HirStatement::Expr>()->expr.span;
    EXPECT_EQ(error.line, inner_call.line);
}

TEST(ExecutorCalls, ReturningMakesRoomForAnotherChain) {
    auto program = project({stmt(call(1, {lit(15)})), stmt(call(1, {lit(15)})), stmt(print({text("ok")}))}, {countdown()});
    EXPECT_EQ(output_of(program), "ok\n");
}

// let f = |n| [borrow f] { if n > 0: f(n - 1) }   -- recursion through a closure
std::vector<HirStatement> closure_countdown(std::int64_t n) {
    std::vector<HirStatement> body;
    body.push_back(if_(binary(BinOp::Gt, local(1), lit(0), kBool),
                       {stmt(call_indirect(local(0), {binary(BinOp::Sub, local(1), lit(1))}))}));
    std::vector<HirStatement> entry;
    entry.push_back(let(0, unit()));
    entry.push_back(assign_local(0, closure({capture(0, quarn_ast::CaptureMode::Borrow)}, {1}, std::move(body))));
    entry.push_back(stmt(call_indirect(local(0), {lit(n)})));
    entry.push_back(stmt(print({text("ok")})));
    return entry;
}

TEST(ExecutorCalls, ClosureCallsCountTowardTheDepth) {
    EXPECT_EQ(output_of(project(closure_countdown(15))), "ok\n");
    EXPECT_EQ(error_of(project(closure_countdown(16))).message, "maximum call depth exceeded");
    // Unbounded recursion through a closure ends with the same error instead of a crash.
    EXPECT_EQ(error_of(project(closure_countdown(1'000'000))).message, "maximum call depth exceeded");
}

TEST(ExecutorCalls, FunctionsAndClosuresShareOneCounter) {
    // fn f1(g, n): if n > 0: g(n - 1)   with g = |m| f1(g, m) captured by borrow
    std::vector<HirStatement> closure_body;
    closure_body.push_back(stmt(call(1, {local(0), local(2)})));
    auto make = [&](std::int64_t n) {
        std::vector<HirStatement> entry;
        entry.push_back(let(0, unit()));
        entry.push_back(assign_local(0, closure({capture(0, quarn_ast::CaptureMode::Borrow)}, {2}, closure_body)));
        entry.push_back(stmt(call(1, {local(0), lit(n)})));
        entry.push_back(stmt(print({text("ok")})));
        auto f1 = function(1, 2, {if_(binary(BinOp::Gt, local(1), lit(0), kBool),
                                      {stmt(call_indirect(local(0), {binary(BinOp::Sub, local(1), lit(1))}))})});
        return project(std::move(entry), {std::move(f1)});
    };
    // n = 7: f1, g, f1, ..., f1: 15 calls; n = 8 needs 17.
    EXPECT_EQ(output_of(make(7)), "ok\n");
    EXPECT_EQ(error_of(make(8)).message, "maximum call depth exceeded");
}

TEST(ExecutorCalls, ChecksComeInTheirOrder) {
    struct Case {
        const char* name;
        ex::ConcreteHirFunction callee;
        std::vector<HirExpr> args;
        const char* message;
    };
    auto external = function(1, 1, {});
    external.declaration_only = true;
    std::vector<Case> cases;
    cases.push_back({"missing instance", function(2, 0, {}), {}, "canonical function instance is missing"});
    // An external declaration is refused even when the arguments are wrong.
    cases.push_back({"external declaration", external, {}, "hosted execution cannot enter an external declaration"});
    cases.push_back({"arity", function(1, 2, {}), {lit(1)}, "canonical call arity mismatch"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HirExpr made = call(1, std::move(c.args));
        const Span at = made.span;
        EXPECT_EQ(error_of(project({stmt(std::move(made))}, {std::move(c.callee)})),
                  (RuntimeError{c.message, at.line, at.col}));
    }
}

TEST(ExecutorCalls, ArityIsCheckedBeforeDepth) {
    // fn f1(n): if n > 0: f1(n - 1) else: f1()   -- the wrong call happens at depth 16
    auto f1 = function(1, 1, {if_(binary(BinOp::Gt, local(0), lit(0), kBool),
                                  {stmt(call(1, {binary(BinOp::Sub, local(0), lit(1))}))}, std::vector<HirStatement>{stmt(call(1, {}))})});
    EXPECT_EQ(error_of(project({stmt(call(1, {lit(15)}))}, {f1})).message, "canonical call arity mismatch");
    // A closure's arity likewise: |n| if n > 0: f(n - 1) else: f()
    std::vector<HirStatement> body;
    body.push_back(if_(binary(BinOp::Gt, local(1), lit(0), kBool),
                       {stmt(call_indirect(local(0), {binary(BinOp::Sub, local(1), lit(1))}))},
                       std::vector<HirStatement>{stmt(call_indirect(local(0), {}))}));
    auto program = project({let(0, unit()),
                            assign_local(0, closure({capture(0, quarn_ast::CaptureMode::Borrow)}, {1}, std::move(body))),
                            stmt(call_indirect(local(0), {lit(15)}))});
    EXPECT_EQ(error_of(program).message, "closure call arity mismatch");
}

TEST(ExecutorCalls, LoopControlLeavingABodyFailsAtTheCall) {
    HirExpr function_call = call(1);
    const Span at = function_call.span;
    EXPECT_EQ(error_of(project({stmt(std::move(function_call))}, {function(1, 0, {break_()})})),
              (RuntimeError{"break escaped a function", at.line, at.col}));
    EXPECT_EQ(error_of(project({stmt(call(1))}, {function(1, 0, {continue_()})})).message, "continue escaped a function");
    auto closure_break = project({let(0, closure({}, {}, {break_()})), stmt(call_indirect(local(0)))});
    EXPECT_EQ(error_of(closure_break).message, "loop control escaped a closure");
}

TEST(ExecutorCalls, LocalsOfAFunctionExistEmptyFromTheStart) {
    // fn f1(): print(v1)   -- v1 is declared but never assigned: use after move, not a missing slot
    EXPECT_EQ(error_of(project({stmt(call(1))}, {function(1, 0, {stmt(print({local(1)}))}, 2)})).message,
              "use after move");
    // A function sees no local of its caller.
    EXPECT_EQ(error_of(project({let(5, lit(1)), stmt(call(1))}, {function(1, 0, {stmt(print({local(5)}))})})).message,
              "canonical local slot is missing");
}

TEST(ExecutorCalls, FunctionValuesAndGenericInstancesAreFoundByKey) {
    // Two instances of symbol 1: the type arguments choose; the first listed wins a tie.
    auto int_instance = function(1, 0, {ret(lit(1))});
    int_instance.type_args = {kInt};
    auto bool_instance = function(1, 0, {ret(lit(2))});
    bool_instance.type_args = {kBool};
    auto duplicate = function(1, 0, {ret(lit(3))});
    duplicate.type_args = {kBool};
    HirExpr value = expr(HirExprKind::Function{{kBool}, SymbolId{1}});
    HirExpr direct = expr(HirExprKind::Call{{kInt}, SymbolId{1}, {}, {}});
    auto program = project({stmt(print({call_indirect(std::move(value)), std::move(direct)}))},
                           {int_instance, bool_instance, duplicate});
    EXPECT_EQ(output_of(program), "2 1\n");
}

TEST(ExecutorCalls, ClosureParameterHidesACaptureForOneCall) {
    // let a = 1; let f = |a| [borrow a] print(a); f(5); print(a)
    auto program = project({
        let(0, lit(1)),
        let(1, closure({capture(0, quarn_ast::CaptureMode::Borrow)}, {0}, {stmt(print({local(0)}))})),
        stmt(call_indirect(local(1), {lit(5)})),
        stmt(print({local(0)})),
    });
    EXPECT_EQ(output_of(program), "5\n1\n");
}

}  // namespace
