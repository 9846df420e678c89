// Whole runs and incremental runs with a session.
#include <gtest/gtest.h>

#include "tests/quarn_interp/concrete/executor_fixture.hpp"

namespace {

using namespace quarn_test::hir;
using quarn_interp::RuntimeError;
using quarn_interp::concrete::ConcreteSession;
using quarn_interp::concrete::execute_concrete_project_incremental;

TEST(ExecutorRun, EmptyProgramGivesEmptyOutputAndHeapRecord) {
    const auto result = quarn_interp::concrete::execute_concrete_project_with_args(project({}), {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "");
    EXPECT_TRUE(result->memory_events.empty());
    EXPECT_EQ(result->live_allocations, 0u);
}

// A project whose entry statements are the fragments so far: each fragment appends statements.
struct Fragments {
    std::vector<HirStatement> entry;
    std::vector<ex::HirGlobal> globals;

    ex::ConcreteHirProject add(std::vector<HirStatement> statements) {
        for (auto& statement : statements) entry.push_back(std::move(statement));
        return project(entry, {}, globals);
    }
};

TEST(ExecutorIncremental, RunsOnlyNewStatementsAndKeepsVariables) {
    ConcreteSession session;
    Fragments fragments;
    auto first = fragments.add({let(0, lit(40)), stmt(print({text("first")}))});
    auto run = execute_concrete_project_incremental(session, first, 0, {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output, "first\n");
    EXPECT_EQ(run->cursor, 2u);

    auto second = fragments.add({stmt(print({binary(BinOp::Add, local(0), lit(2))}))});
    run = execute_concrete_project_incremental(session, second, run->cursor, {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output, "42\n");
    EXPECT_EQ(run->cursor, 3u);

    // A cursor at the end runs nothing.
    run = execute_concrete_project_incremental(session, second, 3, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "");
    EXPECT_EQ(run->cursor, 3u);
}

TEST(ExecutorIncremental, CursorPastTheEndFailsAndLeavesTheSession) {
    ConcreteSession session;
    Fragments fragments;
    auto program = fragments.add({let(0, lit(1))});
    ASSERT_TRUE(execute_concrete_project_incremental(session, program, 0, {}));
    const auto before = session.top_locals.size();
    const auto run = execute_concrete_project_incremental(session, program, 2, {});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), (RuntimeError{"canonical execution cursor is outside the project", 1, 1}));
    EXPECT_EQ(session.top_locals.size(), before);
    EXPECT_EQ(session.top_locals.at(LocalId{0})->get()->int_value(), 1);
}

TEST(ExecutorIncremental, FailingFragmentLeavesGlobalsVariablesAndHeapAsBefore) {
    ConcreteSession session;
    Fragments fragments;
    fragments.globals.push_back(global_decl(10, lit(1)));
    auto first = fragments.add({let(0, lit(5))});
    auto run = execute_concrete_project_incremental(session, first, 0, {});
    ASSERT_TRUE(run);

    // The second fragment changes the variable and the global, prints, then fails.
    std::vector<HirStatement> failing;
    failing.push_back(assign_local(0, lit(6)));
    ex::HirPlace global_place;
    global_place.base = ex::HirPlaceBase::Global{SymbolId{10}};
    global_place.span = here();
    failing.push_back(assign(global_place, lit(2)));
    failing.push_back(let(1, lit(7)));
    failing.push_back(stmt(print({text("lost")})));
    failing.push_back(stmt(binary(BinOp::Div, lit(1), lit(0))));
    const auto failed = execute_concrete_project_incremental(session, fragments.add(std::move(failing)), run->cursor, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "division by zero");
    EXPECT_EQ(session.top_locals.at(LocalId{0})->get()->int_value(), 5);
    EXPECT_FALSE(session.top_locals.contains(LocalId{1}));
    EXPECT_EQ(session.globals.at(SymbolId{10})->get()->int_value(), 1);
    EXPECT_TRUE(session.memory == quarn_interp::memory::DeterministicMemory::system());
}

TEST(ExecutorIncremental, InitialisedGlobalKeepsItsValue) {
    ConcreteSession session;
    Fragments fragments;
    fragments.globals.push_back(global_decl(10, lit(1)));
    ex::HirPlace global_place;
    global_place.base = ex::HirPlaceBase::Global{SymbolId{10}};
    global_place.span = here();
    auto run = execute_concrete_project_incremental(session, fragments.add({assign(global_place, lit(9))}), 0, {});
    ASSERT_TRUE(run);
    // The next fragment's project lists the global again with its initialiser; it is not rerun.
    auto next = execute_concrete_project_incremental(session, fragments.add({stmt(print({global(10)}))}), run->cursor, {});
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->output, "9\n");
    EXPECT_TRUE(session.initialized_globals.contains(SymbolId{10}));
}

TEST(ExecutorIncremental, JumpsAtTheTopLevelAreRefused) {
    ConcreteSession session;
    const auto run = execute_concrete_project_incremental(session, project({break_()}), 0, {});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), (RuntimeError{"control flow escaped incremental top level", 1, 1}));
}

TEST(ExecutorIncremental, ClosuresOutliveTheProjectThatMadeThem) {
    ConcreteSession session;
    {
        // let f = |x| print(x + 1), in a project that is gone before f is called
        auto first = project({let(0, closure({}, {1}, {stmt(print({binary(BinOp::Add, local(1), lit(1))}))}))});
        ASSERT_TRUE(execute_concrete_project_incremental(session, first, 0, {}));
    }
    auto second = project({let(0, unit()), stmt(call_indirect(local(0), {lit(41)}))});
    const auto run = execute_concrete_project_incremental(session, second, 1, {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output, "42\n");
}

// A view held by a variable: only the index step right after it is compared with its length.
TEST(ExecutorIncremental, ViewLengthBoundsTheFirstIndexStepOnly) {
    const auto borrow_at = [](std::vector<std::int64_t> indices) {
        ConcreteSession session;
        session.top_locals.emplace(LocalId{0}, quarn_interp::make_cell(quarn_interp::concrete::ConcreteValue::make_view(
                                                   quarn_interp::concrete::ConcreteView{0x1000, 2, kU8, true, false})));
        std::vector<ex::HirProjection> steps;
        for (std::int64_t index : indices) steps.push_back(index_step(lit(index), 4));
        auto program = project({stmt(print({borrow(place_of_local(0, std::move(steps)))}))});
        auto run = execute_concrete_project_incremental(session, program, 0, {});
        return run ? run->output : run.error().message;
    };
    EXPECT_EQ(borrow_at({1}), "0x00001004\n");
    EXPECT_EQ(borrow_at({2}), "view index out of bounds");
    EXPECT_EQ(borrow_at({-1}), "negative runtime memory index");
    EXPECT_EQ(borrow_at({1, 5}), "0x00001018\n");
}

TEST(ExecutorSession, DeepCloneSharesNothingButKeepsInnerSharing) {
    ConcreteSession session;
    auto shared = quarn_interp::make_cell(quarn_interp::concrete::ConcreteValue::make_int(1));
    session.globals.emplace(SymbolId{1}, shared);
    session.top_locals.emplace(LocalId{0}, quarn_interp::make_cell(quarn_interp::concrete::ConcreteValue::make_borrow(shared)));
    ConcreteSession copy = session.deep_clone();
    const auto& copied_global = copy.globals.at(SymbolId{1});
    EXPECT_FALSE(same(copied_global, shared));
    EXPECT_TRUE(same(copy.top_locals.at(LocalId{0})->get()->borrowed_cell(), copied_global));
    copied_global->set(quarn_interp::concrete::ConcreteValue::make_int(2));
    EXPECT_EQ(shared->get()->int_value(), 1);
}

}  // namespace

namespace {

// A call site of a later run meets a closure kept from an earlier run, then closures of other
// code put into the same variable: each call runs the code of the closure called.
TEST(ExecutorIncremental, ACallSiteRunsTheCodeOfEachClosureItMeets) {
    ConcreteSession session;
    Fragments fragments;
    // f = fn (x) -> x + 1, kept in the session.
    auto first = fragments.add({let(0, closure({}, {9}, {ret(binary(BinOp::Add, local(9), lit(1)))}))});
    ASSERT_TRUE(execute_concrete_project_incremental(session, first, 0, {}));

    // g = fn (x) -> x * 3; then, twice: print f(10); f = g (the kept closure and its code are
    // released); f = fn (x) -> x - 100 (a new code).
    auto second = fragments.add({
        let(1, closure({}, {9}, {ret(binary(BinOp::Mul, local(9), lit(3)))})),
        let(2, lit(0)),
        while_(binary(BinOp::Lt, local(2), lit(2), kBool),
               {stmt(print({call_indirect(local(0), {lit(10)})})), assign_local(0, local(1)),
                assign_local(0, closure({}, {9}, {ret(binary(BinOp::Sub, local(9), lit(100)))})),
                assign_local(2, binary(BinOp::Add, local(2), lit(1)))}),
    });
    const auto run = execute_concrete_project_incremental(session, second, 1, {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output, "11\n-90\n");
}

}  // namespace

namespace {

using quarn_interp::concrete::execute_concrete_entry_statements;

// The caller names the statements that run: those it skips do not run again, however the entry
// is numbered, and a failure among them leaves the session as it was.
TEST(ExecutorIncremental, RunsExactlyTheChosenEntryStatements) {
    ConcreteSession session;
    session.top_locals.emplace(LocalId{0}, quarn_interp::make_cell(quarn_interp::concrete::ConcreteValue::make_int(10)));
    // 0: print 1 (ran before); 1: the variable + 1; 2: a deferred print at the block's end.
    auto program = project({stmt(print({lit(1)})), stmt(print({binary(BinOp::Add, local(0), lit(1))})),
                            stmt(print({text("end")}))});
    auto run = execute_concrete_entry_statements(session, program, {1}, {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output, "11\n");
    EXPECT_EQ(run->cursor, 3u);

    run = execute_concrete_entry_statements(session, program, {2}, {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output, "end\n");

    run = execute_concrete_entry_statements(session, program, {}, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "");

    auto failing = project({assign_local(0, lit(99)), stmt(binary(BinOp::Div, lit(1), lit(0))), stmt(print({lit(2)}))});
    const auto failed = execute_concrete_entry_statements(session, failing, {0, 1}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "division by zero");
    EXPECT_EQ(session.top_locals.at(LocalId{0})->get()->int_value(), 10);
}

TEST(ExecutorIncremental, ChosenStatementsOutsideTheEntryOrOutOfOrderAreABrokenCall) {
    ConcreteSession session;
    auto program = project({stmt(print({lit(1)})), stmt(print({lit(2)}))});
    EXPECT_THROW((void)execute_concrete_entry_statements(session, program, {2}, {}), std::logic_error);
    EXPECT_THROW((void)execute_concrete_entry_statements(session, program, {1, 0}, {}), std::logic_error);
    EXPECT_THROW((void)execute_concrete_entry_statements(session, program, {1, 1}, {}), std::logic_error);
}

}  // namespace
