// Calls, frames, the nesting limit, returns, HALT and closures.
#include <gtest/gtest.h>

#include <functional>

#include "vm_fixture.hpp"

namespace {

using namespace vm_test;
using quarn_ast::CaptureMode;
constexpr auto Move = OwnershipAction::Move;

// f(n) = n == 0 ? 0 : f(n - 1), with the recursive call at 3:3.
CanonicalBytecodeBody countdown() {
    // At n == 0 the jump goes to index 7, which pushes 0 and returns. Otherwise n - 1 is passed
    // on, and the `ret` at index 6 hands the inner result outward.
    return body({load(0), jump_if_false(7), load(0), cint(1), bin(BinOp::Sub), pos(call(0, 1), 3, 3), ret(), cint(0),
                 ret()},
                1);
}

// The entry's call plus n recursive ones make n + 1 nested calls, so 15 reaches the limit of 16
// and 16 exceeds it.
CanonicalBytecodeProject calls_countdown(std::int64_t n) {
    return Program(body({cint(n), call(0, 1), print(1), pop(), halt()})).fn(countdown(), {0}).project;
}

TEST(VmCalls, SixteenNestedCallsRunAndTheSeventeenthFails) {
    EXPECT_EQ(output_of(calls_countdown(15)), "0\n");
    // The refused call is the recursive one, so the error carries 3:3 and not the position of the
    // entry's call.
    EXPECT_EQ(error_of(calls_countdown(16)), at_pos("maximum call depth exceeded", 3, 3));
    // Calls one after another do not add up.
    auto project = calls_countdown(15);
    // Two runs of 16 nested calls make 32 in total; they pass because the depth falls back as
    // frames return.
    project.entry = body({cint(15), call(0, 1), pop(), cint(15), call(0, 1), print(1), pop(), halt()});
    EXPECT_EQ(output_of(project), "0\n");
}

// The same countdown as a closure that calls itself through its borrowed capture in slot 1.
CanonicalBytecodeProject closure_countdown(std::int64_t n) {
    // The closure captures slot 1 while it is still empty, and is then stored into that slot.
    // Borrowing shares the cell, so the later store is visible inside and `load(1)` finds the
    // closure itself. At zero the jump goes to index 8.
    return Program(body({make_closure(0, {capture(1, CaptureMode::Borrow)}), store(1), load(1), cint(n), call_indirect(1),
                         print(1), pop(), halt()},
                        2))
        .closure(body({load(0), jump_if_false(8), load(1), load(0), cint(1), bin(BinOp::Sub), pos(call_indirect(1), 4, 4),
                       ret(), cint(0), ret()},
                      2),
                 {0})
        .project;
}

TEST(VmCalls, ClosureCallsCountTowardTheLimit) {
    EXPECT_EQ(output_of(closure_countdown(15)), "0\n");
    EXPECT_EQ(error_of(closure_countdown(16)), at_pos("maximum call depth exceeded", 4, 4));
}

TEST(VmCalls, ArgumentsReachTheParametersInOrder) {
    // f(a, b, c) = a * 100 + b * 10 + c, parameters in slots 2, 0, 1.
    auto project = Program(body({cint(1), cint(2), cint(3), call(0, 3), print(1), pop(), halt()}))
                       .fn(body({load(2), cint(100), bin(BinOp::Mul), load(0), cint(10), bin(BinOp::Mul), bin(BinOp::Add),
                                 load(1), bin(BinOp::Add), ret()},
                                3),
                           {2, 0, 1})
                       .project;
    // The arguments 1, 2, 3 land in slots 2, 0, 1, and the body reads them back as 100 + 20 + 3.
    EXPECT_EQ(output_of(project), "123\n");
    // Through a function value.
    project.entry = body({function(0), cint(4), cint(5), cint(6), call_indirect(3), print(1), pop(), halt()});
    EXPECT_EQ(output_of(project), "456\n");
}

// The callee returns with 7 and 8 still beneath its result. They must be discarded, so that the
// caller adds 1 to its own 100; with the 8 left in place the sum would be 9.
TEST(VmCalls, ACalleesLeftoversDoNotReachTheCaller) {
    auto project = Program(body({cint(100), cint(1), call(0, 1), bin(BinOp::Add), print(1), pop(), halt()}))
                       .fn(body({cint(7), cint(8), load(0), ret()}, 1), {0})
                       .project;
    EXPECT_EQ(output_of(project), "101\n");
}

TEST(VmCalls, RecycledSlotListsStartEmpty) {
    // f(first): if first { x = 5 }; return x — the second call must not see the first call's x.
    auto project = Program(body({cbool(true), call(0, 1), print(1), pop(), cbool(false), call(0, 1), print(1), pop(), halt()}))
                       .fn(body({load(0), jump_if_false(4), cint(5), store(1), pos(load(1), 6, 6), ret()}, 2), {0})
                       .project;
    // The second call passes false, skips the store and reads a slot nothing has written. An empty
    // slot reports the same message as a moved one; a leftover 5 would be printed instead.
    EXPECT_EQ(error_of(project), at_pos("value already moved", 6, 6));
}

TEST(VmCalls, BadEntriesAreRefused) {
    auto base = Program(body({})).fn(body({unit(), ret()}, 1), {0}).project;
    struct Case {
        std::string name;
        std::function<void(CanonicalBytecodeProject&)> change;
        std::vector<Ins> entry;
        std::string message;
    };
    // In the row for an indirect call without callee, the single value 3 is taken as the argument,
    // leaving nothing beneath it to call. An int in the callee's place is a different failure with
    // its own message.
    const std::vector<Case> cases = {
        {"wrong arity", [](auto&) {}, {pos(call(0, 0), 2, 2), halt()}, "invalid canonical function entry"},
        {"C convention", [](auto& p) { p.functions[0].convention = quarn_ast::CallConvention::C; },
         {cint(1), pos(call(0, 1), 2, 2), halt()}, "invalid canonical function entry"},
        // An external declaration is refused before its convention and arity are looked at.
        {"external", [](auto& p) { p.functions[0].external = true; }, {pos(call(0, 0), 2, 2), halt()},
         "hosted execution cannot enter an external declaration"},
        {"missing instance", [](auto&) {}, {pos(call(4, 0), 2, 2), halt()}, "function instance missing"},
        {"table not canonical", [](auto& p) { p.functions[0].instance = FunctionInstanceId{3}; },
         {cint(1), pos(call(0, 1), 2, 2), halt()}, "function instance table is not canonical"},
        {"parameter beyond the slots", [](auto& p) { p.functions[0].params[0].id = LocalId{9}; },
         {cint(1), pos(call(0, 1), 2, 2), halt()}, "local slot missing"},
        {"too few arguments on the stack", [](auto&) {}, {pos(call(0, 1), 2, 2), halt()}, "canonical stack underflow"},
        {"indirect call of an int", [](auto&) {}, {cint(3), pos(call_indirect(0), 2, 2), halt()},
         "indirect callee is not callable"},
        {"indirect call without callee", [](auto&) {}, {cint(3), pos(call_indirect(1), 2, 2), halt()},
         "canonical stack underflow"},
        {"return from the entry", [](auto&) {}, {cint(3), pos(ret(), 2, 2)}, "function return escaped entry"},
        {"return without value", [](auto&) {}, {pos(ret(), 2, 2)}, "canonical stack underflow"},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy, so `base` stays sound for the next one.
        auto project = base;
        c.change(project);
        project.entry = body(c.entry);
        EXPECT_EQ(error_of(project), at_pos(c.message, 2, 2)) << c.name;
    }
}

TEST(VmCalls, HaltEndsOnlyTheEntry) {
    // The callee's HALT is marked 3:1, so the error shows that it was refused there and did not
    // end the whole program.
    auto project = Program(body({call(0, 0), halt()})).fn(body({pos(halt(), 3, 1)}), {}).project;
    EXPECT_EQ(error_of(project), at_pos("HALT outside entry bytecode", 3, 1));
}

TEST(VmClosures, AMovingCaptureEmptiesTheCreatorsLocalAndKeepsItsOwnCell) {
    // x = 5; c = closure(move x) { x = x + 1; x }; c(); c(); then reading x fails.
    auto program = Program(body({cint(5), store(0), make_closure(0, {capture(0, CaptureMode::Move)}), store(1),
                                 load(1), call_indirect(0), print(1), pop(), load(1), call_indirect(0), print(1), pop(),
                                 pos(load(0), 9, 9), halt()},
                                2))
                       .closure(body({load(0), cint(1), bin(BinOp::Add), store(0), load(0), ret()}, 1), {});
    EXPECT_EQ(error_of(program.project), at_pos("value already moved", 9, 9));
    // Removes the failing `load(0)`, which stands just before the final `halt`, so the same
    // program can now finish and show its output.
    program.project.entry.instructions.erase(program.project.entry.instructions.end() - 2);
    // The closure adds 1 to its captured 5 on each call; 6 and then 7 show that its cell outlives
    // a single call.
    EXPECT_EQ(output_of(program.project), "6\n7\n");
    // A moving capture of an empty local fails at the capture's position.
    program.project.entry = body({pos(make_closure(0, {capture(0, CaptureMode::Move, 4, 2)}), 4, 1), halt()}, 1);
    // The instruction is at 4:1 and its capture at 4:2, so the error must take the capture's own
    // position.
    EXPECT_EQ(error_of(program.project), at_pos("capture moved", 4, 2));
    program.project.entry = body({make_closure(0, {capture(5, CaptureMode::Borrow, 4, 3)}), halt()}, 1);
    // Slot 5 lies outside the entry's single slot.
    EXPECT_EQ(error_of(program.project), at_pos("local slot missing", 4, 3));
}

TEST(VmClosures, ABorrowingCaptureSharesTheCell) {
    // x = 5; c = closure(&x) { print(x); x = 9 }; x = 6; c(); print(x)
    auto project = Program(body({cint(5), store(0), make_closure(0, {capture(0, CaptureMode::Borrow)}), store(1),
                                 cint(6), store(0), load(1), call_indirect(0), pop(), load(0), print(1), pop(), halt()},
                                2))
                       .closure(body({load(0), print(1), pop(), cint(9), store(0), unit(), ret()}, 1), {})
                       .project;
    // The 6 was stored after the closure was made and is still seen inside it; the 9 written
    // inside is seen by the creator afterwards.
    EXPECT_EQ(output_of(project), "6\n9\n");
}

TEST(VmClosures, AParameterThatIsAlsoACaptureWritesTheCapturedCell) {
    auto project = Program(body({cint(1), store(0), make_closure(0, {capture(0, CaptureMode::BorrowMut)}), cint(42),
                                 call_indirect(1), pop(), load(0), print(1), pop(), halt()},
                                1))
                       .closure(body({unit(), ret()}, 1), {0})
                       .project;
    // Slot 0 is both parameter and capture, so passing 42 overwrites the creator's 1 although the
    // body stores nothing.
    EXPECT_EQ(output_of(project), "42\n");
}

TEST(VmClosures, BadClosureRecordsAreRefused) {
    auto base = Program(body({})).closure(body({unit(), ret()}, 1), {0}).project;
    struct Case {
        std::vector<Ins> entry;
        std::function<void(CanonicalBytecodeProject&)> change;
        std::string message;
    };
    // A record whose id disagrees with its index gets the arity message too. The last case clears
    // `local_kinds` along with the slot count so that the two agree, and the missing capture slot
    // is what fails, at the call and not when the closure is made.
    const std::vector<Case> cases = {
        {{make_closure(0, {}), pos(call_indirect(0), 2, 2), halt()}, [](auto&) {}, "closure arity mismatch"},
        {{make_closure(3, {}), pos(call_indirect(0), 2, 2), halt()}, [](auto&) {}, "closure code missing"},
        {{make_closure(0, {}), cint(1), pos(call_indirect(1), 2, 2), halt()},
         [](auto& p) { p.closures[0].closure = ClosureId{2}; }, "closure arity mismatch"},
        {{cint(1), store(0), make_closure(0, {capture(0, CaptureMode::Borrow)}), cint(1), pos(call_indirect(1), 2, 2), halt()},
         [](auto& p) { p.closures[0].body.slots = 0; p.closures[0].body.local_kinds.clear(); },
         "closure capture slot missing"},
    };
    for (const auto& c : cases) {
        auto project = base;
        c.change(project);
        // One slot is enough for the case that stores a local and captures it.
        project.entry = body(c.entry, 1);
        EXPECT_EQ(error_of(project), at_pos(c.message, 2, 2));
    }
}

TEST(VmClosures, AFrameEndingInsideALoopOrArmRestoresNothing) {
    // f() { x = 1; for x in [7] { return x } } — the loop local is not restored when f returns,
    // and the caller goes on normally, twice.
    auto project = Program(body({call(0, 0), print(1), pop(), call(0, 0), print(1), pop(), halt()}))
                       .fn(body({cint(1), store(0), cint(7), make_list(1), iter_begin(0), iter_next(0, 8), load(0, Move),
                                 ret(), iter_end(0), unit(), ret()},
                                1),
                           {})
                       .project;
    // The callee returns at index 7, before `iter_end`, having moved the loop value out of slot 0.
    // The second 7 shows that the unfinished loop leaves nothing behind to disturb the next call.
    EXPECT_EQ(output_of(project), "7\n7\n");
}

}  // namespace
