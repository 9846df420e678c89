// Frameless calls of pure integer functions and closures: the steps are made where the callee's
// body is only an integer expression over its parameters, captured values and constants; they
// give what the real calls give, and every case the frameless form cannot take (a parameter in a
// captured slot, a capture slot out of range, a local read twice after a move, a callee that
// changes at one call site, an argument that is not an integer, a failing operator) runs the
// instructions as written, with the same result or the same message at the same position.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vm_fixture.hpp"

namespace {

using namespace vm_test;
using quarn_ast::CaptureMode;
using quarn_interp::memory::DeterministicMemory;
using quarn_vm::canonical::CanonicalVm;
using quarn_vm::canonical::DecodedStep;

// `mix(a, b, c) = (a * 31 + b) % c` over the plain `int` type, operators at line 7.
CanonicalBytecodeBody mix_body() {
    // The columns 1, 2 and 3 tell the three operators apart, so a failure case can name the one
    // that failed. The return after the remainder ends the body; the unit and second return behind
    // it are never reached, and a body with such a tail still has to count as a pure expression.
    return body({load(0), cint(31), pos(bin(BinOp::Mul), 7, 1), load(1), pos(bin(BinOp::Add), 7, 2), load(2),
                 pos(bin(BinOp::Rem), 7, 3), ret(), unit(), ret()},
                3);
}

// The kinds of the decoded steps of a body, after the machine has decoded the program.
std::vector<DecodedStep::Kind> step_kinds(const CanonicalBytecodeProject& project, int function) {
    CanonicalVm vm(project, {}, DeterministicMemory::system());
    // Starting the machine is what fills the decoded step lists, so this has to come before they
    // are read.
    vm.start();
    // A negative index selects the entry body; an index past the last function throws from at().
    // The steps belong to the local machine, which is gone on return, so their kinds are copied
    // out.
    const auto& steps = function < 0 ? vm.decoded_entry : vm.decoded_functions.at(static_cast<std::size_t>(function));
    std::vector<DecodedStep::Kind> kinds;
    for (const auto& step : steps) kinds.push_back(step.kind);
    return kinds;
}

bool has(const std::vector<DecodedStep::Kind>& kinds, DecodedStep::Kind kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

TEST(VmPureCalls, StatementsAndCallsOfPureFunctionsAreDecodedFrameless) {
    // s = mix(s, i, 1000) in a loop of 5, then print(s); and a bare call whose argument is a text.
    auto project = Program(body({cint(0), store(0), cint(0), store(1),
                                 // 4: i < 5
                                 load(1), cint(5), bin(BinOp::Lt), jump_if_false(20),
                                 // 8: s = mix(s, i, 1000)
                                 load(0), load(1), cint(1000), call(0, 3), place_local(0), store_place(),
                                 // 14: i = i + 1
                                 load(1), cint(1), bin(BinOp::Add), place_local(1), store_place(), jump(4),
                                 load(0), print(1), pop(), halt()},
                                2))
                       .fn(mix_body(), {0, 1, 2})
                       .project;
    // The jump target of the loop's end: the load of s at 20.
    project.entry.instructions[7] = jump_if_false(20);
    // Decoded steps keep the numbering of the instructions, so kinds[n] describes the instruction
    // at n. The statement s = mix(s, i, 1000) spans 8 to 13, from the first argument load to the
    // store.
    const auto kinds = step_kinds(project, -1);
    EXPECT_TRUE(has(kinds, DecodedStep::Kind::PureStatement));
    EXPECT_EQ(kinds[8], DecodedStep::Kind::PureStatement);
    // The call in the middle of the statement has a frameless form of its own, besides the one at
    // 8 that covers the statement as a whole.
    EXPECT_EQ(kinds[11], DecodedStep::Kind::PureCall);
    // s: 0 -> 0*31+0 = 0 -> 1 -> 31+2 = 33 -> 1023+3 = 1026 % 1000 = 26 -> 806+4 = 810.
    EXPECT_EQ(output_of(project), "810\n");
}

// Only the decoded kinds are compared here, not results. Each callee breaks one condition of the
// frameless form, so a case that starts to fail points at the condition that was loosened.
TEST(VmPureCalls, BodiesThatAreNotOnlyAnIntegerExpressionAreNotTaken) {
    struct Case {
        const char* name;
        CanonicalBytecodeBody callee;
        // Holds the slot each argument goes to, in argument order; a slot of the callee not listed
        // here starts without a value.
        std::vector<std::uint32_t> params;
    };
    // In the third body the store into slot 1 stands behind the first return, so finding a store
    // somewhere in the body is not enough: it has to come before the read. In the fifth, the first
    // load empties slot 0, so the second has nothing to take, although reading a parameter twice
    // without a move is fine, as the comparison cases do.
    const std::vector<Case> cases = {
        {"a store of a comparison", body({load(0), load(0), bin(BinOp::Lt), store(1), load(1), ret()}, 2), {0}},
        {"a store into a field", body({load(0), place_local(1, {field(0)}), store_place(), load(0), ret()}, 2), {0}},
        {"a local read before the body stores into it", body({load(1), ret(), load(0), store(1), load(1), ret()}, 2),
         {0}},
        {"a local that is not a parameter", body({load(1), ret()}, 2), {0}},
        {"a parameter moved out twice",
         body({load(0, OwnershipAction::Move), load(0, OwnershipAction::Move), bin(BinOp::Add), ret()}, 1), {0}},
        {"a float operator", body({load(0), load(0), at(Op::Binary{CanonicalOperandType::of_kind(
                                                                CanonicalOperandType::Kind::Float), BinOp::Add}),
                                   ret()},
                                  1),
         {0}},
        {"a host call", body({load(0), print(1), ret()}, 1), {0}},
        {"a comparison used as an operand", body({load(0), load(0), bin(BinOp::Lt), load(0), bin(BinOp::Add), ret()}, 1),
         {0}},
    };
    for (const Case& c : cases) {
        // The caller is the same for every case and has the shape of a statement that could be
        // taken: one constant argument, a call, a store into a plain local. Only the callee can
        // therefore be the reason for a refusal.
        const auto project = Program(body({cint(3), call(0, 1), place_local(0), store_place(), halt()}, 1))
                                 .fn(c.callee, c.params)
                                 .project;
        const auto kinds = step_kinds(project, -1);
        EXPECT_FALSE(has(kinds, DecodedStep::Kind::PureStatement)) << c.name;
        // Both kinds are ruled out because they are decided separately: with the statement
        // refused, the call inside it could still be frameless.
        EXPECT_FALSE(has(kinds, DecodedStep::Kind::PureCall)) << c.name;
    }
}

// One program with its expected end. When ok is true only output is compared, otherwise only
// failure, so the unused one is left empty in the table.
struct OutcomeCase {
    const char* name;
    std::function<CanonicalBytecodeProject()> make;
    bool ok;
    std::string output;  // when ok
    VmError failure;     // otherwise
};

// These cases fix what a program prints or how it fails, not which step kind ran it. A change that
// stops a callee from being taken still passes here, as long as the outcome is the same; the
// decoding tests above watch the kinds.
TEST(VmPureCalls, AgreeWithRealCalls) {
    const std::vector<OutcomeCase> cases = {
        {"a pure function computed into a local and into a larger expression",
         [] {
             // mix(4, 5, 7) is 129 % 7 = 3, and the caller doubles it to 6 before storing, so the
             // call's result is an operand and not the whole statement.
             return Program(body({cint(4), cint(5), cint(7), call(0, 3), cint(2), bin(BinOp::Mul), place_local(0),
                                  store_place(), load(0), print(1), pop(), halt()},
                                 1))
                 .fn(mix_body(), {0, 1, 2})
                 .project;
         },
         true, "6\n", {}},
        {"a pure function returning a comparison",
         [] {
             // The result has to stay a boolean, printed as true or false and not as 1 or 0, both
             // straight from the call and after a trip through local 0.
             return Program(body({cint(2), cint(3), call(0, 2), print(1), pop(), cint(3), cint(2), call(0, 2),
                                  place_local(0), store_place(), load(0), print(1), pop(), halt()},
                                 1))
                 .fn(body({load(0), load(1), bin(BinOp::Lt), ret()}, 2), {0, 1})
                 .project;
         },
         true, "true\nfalse\n", {}},
        {"parameters in other slots than their order",
         [] {
             // The first argument, 10, goes to slot 2 and the second, 3, to slot 0, so slot 2
             // minus slot 0 is 7. Matching arguments to slots by position would leave slot 2
             // without a value.
             return Program(body({cint(10), cint(3), call(0, 2), print(1), pop(), halt()}))
                 .fn(body({load(2), load(0), bin(BinOp::Sub), ret()}, 3), {2, 0})
                 .project;
         },
         true, "7\n", {}},
        {"an overflow inside the callee, reported at the callee's operator",
         [] {
             // 2^60 * 31 is above the largest 64-bit signed value, so the multiplication at column
             // 1 fails before b or c matter.
             return Program(body({cint(std::int64_t{1} << 60), cint(1), cint(1000), call(0, 3), place_local(0),
                                  store_place(), halt()},
                                 1))
                 .fn(mix_body(), {0, 1, 2})
                 .project;
         },
         false, "", at_pos("integer overflow", 7, 1)},
        {"a division by zero inside the callee",
         [] {
             // 1 * 31 + 2 = 33 is computed without trouble; the remainder by 0 then fails at
             // column 3.
             return Program(body({cint(1), cint(2), cint(0), call(0, 3), print(1), pop(), halt()}))
                 .fn(mix_body(), {0, 1, 2})
                 .project;
         },
         false, "", at_pos("division by zero", 7, 3)},
        {"an overflow in the caller's argument, before the call",
         [] {
             return Program(body({cint(INT64_MAX), pos(cint(1), 3, 1), pos(bin(BinOp::Add), 3, 2), cint(1), cint(9),
                                  call(0, 3), place_local(0), store_place(), halt()},
                                 1))
                 .fn(mix_body(), {0, 1, 2})
                 .project;
         },
         false, "", at_pos("integer overflow", 3, 2)},
        {"bodies that store into their locals first, called directly and through a closure",
         [] {
             // add3(a, b, c): t = a + b (STORE_LOCAL), a = t * 2 (a store into a parameter
             // through its place), return a + c.
             return Program(body({cint(1), store(0), make_closure(0, {capture(0, CaptureMode::Move)}), store(1),
                                  cint(4), cint(5), cint(6), call(0, 3), print(1), pop(), load(1), cint(10),
                                  call_indirect(1), place_local(2), store_place(), load(2), print(1), pop(), halt()},
                                 3))
                 .fn(body({load(0), load(1), bin(BinOp::Add), store(3), load(3), cint(2), bin(BinOp::Mul),
                           place_local(0), store_place(), load(0), load(2), bin(BinOp::Add), ret()},
                          4),
                     {0, 1, 2})
                 // (x + base) stored into slot 2, then slot 2 * x
                 .closure(body({load(1), load(0), bin(BinOp::Add), store(2), load(2), load(1), bin(BinOp::Mul), ret()}, 3),
                          {1})
                 .project;
         },
         true, "24\n110\n", {}},
        {"a closure whose captured slot the body stores into",
         [] {
             // The store goes into the captured cell: the creator sees it.
             return Program(body({cint(3), store(0), make_closure(0, {capture(0, CaptureMode::BorrowMut)}), store(1),
                                  load(1), cint(10), call_indirect(1), place_local(2), store_place(), load(2), print(1),
                                  pop(), load(0), print(1), pop(), halt()},
                                 3))
                 .closure(body({load(1), cint(1), bin(BinOp::Add), store(0), load(0), ret()}, 2), {1})
                 .project;
         },
         true, "11\n11\n", {}},
        {"two locals under an operator as an argument",
         [] {
             // The first argument is 6 * 7 = 42, made from two locals, and the callee subtracts
             // 100 to give -58.
             return Program(body({cint(6), store(0), cint(7), store(1), load(0), load(1), bin(BinOp::Mul), cint(100),
                                  call(0, 2), place_local(2), store_place(), load(2), print(1), pop(), halt()},
                                 3))
                 .fn(body({load(0), load(1), bin(BinOp::Sub), ret()}, 2), {0, 1})
                 .project;
         },
         true, "-58\n", {}},
        {"two locals under an operator as an argument, overflowing",
         [] {
             // Half of INT64_MAX fits, three times that does not. The failure belongs to the
             // multiplication inside the argument, at 5:5.
             return Program(body({cint(INT64_MAX / 2), store(0), cint(3), store(1), load(0), load(1),
                                  pos(bin(BinOp::Mul), 5, 5), cint(100), call(0, 2), place_local(2), store_place(), halt()},
                                 3))
                 .fn(body({load(0), load(1), bin(BinOp::Sub), ret()}, 2), {0, 1})
                 .project;
         },
         false, "", at_pos("integer overflow", 5, 5)},
        {"an argument the callee never reads that is not an integer",
         [] {
             // The text lands in slot 1, which the body does not read, so it must not turn the
             // call into an error: 3 + 1 = 4.
             return Program(body({cint(3), cstr("x"), call(0, 2), print(1), pop(), halt()}))
                 .fn(body({load(0), cint(1), bin(BinOp::Add), ret()}, 2), {0, 1})
                 .project;
         },
         true, "4\n", {}},
        {"a local argument that is not an integer",
         [] {
             // That local 0 holds a text shows only when the program runs, so the form of the call
             // cannot settle it beforehand. The callee reads just slot 1, giving 2 + 1 = 3.
             return Program(body({cstr("x"), store(0), load(0), cint(2), call(0, 2), place_local(1), store_place(),
                                  load(1), print(1), pop(), halt()},
                                 2))
                 .fn(body({load(1), cint(1), bin(BinOp::Add), ret()}, 2), {0, 1})
                 .project;
         },
         true, "3\n", {}},
        {"sized integers: wrapping and a signed remainder",
         [] {
             const auto u8 = CanonicalOperandType::of_integer(IntegerType::U8);
             const auto i32 = CanonicalOperandType::of_integer(IntegerType::I32);
             // As U8, 250 + 10 = 260 wraps to 4. As I32, the bits 0xFFFFFFF9 mean -7, and the
             // remainder takes the sign of the dividend: -7 % 4 = -3. Reading the operand as the
             // plain positive number 4294967289 would give 1.
             return Program(body({cint(250), cint(10), call(0, 2), print(1), pop(), cint(0xFFFFFFF9), cint(4), call(1, 2),
                                  print(1), pop(), halt()}))
                 .fn(body({load(0), load(1), bin(BinOp::Add, u8), ret()}, 2), {0, 1})
                 .fn(body({load(0), load(1), bin(BinOp::Rem, i32), ret()}, 2), {0, 1})
                 .project;
         },
         true, "4\n-3\n", {}},
        {"a pure closure with a captured value, called through a local",
         [] {
             // A captured value keeps its slot number inside the closure: slot 0 holds 7 and the
             // parameter in slot 1 holds 5, so the result is 5 * 7 + 1 = 36.
             return Program(body({cint(7), store(0), make_closure(0, {capture(0, CaptureMode::Move)}), store(1),
                                  load(1), cint(5), call_indirect(1), place_local(2), store_place(), load(2), print(1),
                                  pop(), halt()},
                                 3))
                 .closure(body({load(1), load(0), bin(BinOp::Mul), cint(1), bin(BinOp::Add), ret()}, 2), {1})
                 .project;
         },
         true, "36\n", {}},
        {"a borrowed capture changed between calls",
         [] {
             // The borrowed slot has to be read afresh at each call: 5 + 7 = 12, then 5 + 100 =
             // 105 after the store. A value of the capture kept from the first call would print 12
             // twice.
             return Program(body({cint(7), store(0), make_closure(0, {capture(0, CaptureMode::Borrow)}), store(1),
                                  load(1), cint(5), call_indirect(1), print(1), pop(), cint(100), store(0), load(1),
                                  cint(5), call_indirect(1), place_local(2), store_place(), load(2), print(1), pop(),
                                  halt()},
                                 3))
                 .closure(body({load(1), load(0), bin(BinOp::Add), ret()}, 2), {1})
                 .project;
         },
         true, "12\n105\n", {}},
        {"a parameter in a captured slot writes the captured cell",
         [] {
             // Parameter and capture share slot 0, so passing 42 overwrites the creator's local:
             // the call returns 43 and local 0 then prints 42. Merely substituting the argument
             // into the expression would lose that write and leave 1.
             return Program(body({cint(1), store(0), make_closure(0, {capture(0, CaptureMode::BorrowMut)}), store(1),
                                  load(1), cint(42), call_indirect(1), place_local(2), store_place(), load(2), print(1),
                                  pop(), load(0), print(1), pop(), halt()},
                                 3))
                 .closure(body({load(0), cint(1), bin(BinOp::Add), ret()}, 1), {0})
                 .project;
         },
         true, "43\n42\n", {}},
        {"a captured slot outside the closure's slots",
         [] {
             // The closure has one slot but captures slot 3. The body reads only its parameter,
             // yet the call must fail, at its own position 4:4, because the captures are placed
             // before the body runs.
             return Program(body({cint(1), store(3), make_closure(0, {capture(3, CaptureMode::Borrow)}), store(1),
                                  load(1), cint(2), pos(call_indirect(1), 4, 4), place_local(2), store_place(), halt()},
                                 4))
                 .closure(body({load(0), ret()}, 1), {0})
                 .project;
         },
         false, "", at_pos("closure capture slot missing", 4, 4)},
        {"a closure reading a slot that is neither captured nor a parameter",
         [] {
             // Slot 0 is neither captured nor filled by an argument, and reading such an empty
             // slot gives the same message as reading a moved value, at the load's position 6:1.
             return Program(body({make_closure(0, {}), store(0), load(0), cint(2), call_indirect(1), place_local(1),
                                  store_place(), halt()},
                                 2))
                 .closure(body({pos(load(0), 6, 1), load(1), bin(BinOp::Add), ret()}, 2), {1})
                 .project;
         },
         false, "", at_pos("value already moved", 6, 1)},
        {"one call site meeting a pure closure, then another closure",
         [] {
             // for k in 0..2: s = f(k) where f is closure 0 (k + 10) the first time, then closure 1
             // (prints and returns k).
             return Program(body({make_closure(0, {}), store(0), cint(0), store(2),
                                  // 4: f(k) into s, print s
                                  load(0), load(2), call_indirect(1), place_local(1), store_place(), load(1), print(1),
                                  pop(),
                                  // 12: f = closure 1; k = k + 1; loop while k < 2
                                  make_closure(1, {}), store(0), load(2), cint(1), bin(BinOp::Add), store(2), load(2),
                                  cint(2), bin(BinOp::Lt), jump_if_false(23), jump(4), halt()},
                                 3))
                 .closure(body({load(0), cint(10), bin(BinOp::Add), ret()}, 1), {0})
                 .closure(body({cstr("other"), print(1), pop(), load(0), ret()}, 1), {0})
                 .project;
         },
         true, "10\nother\n1\n", {}},
        {"a closure passed in as a parameter, called with a local and a constant",
         [] {
             // Function 0 receives the closure in slot 0 and 4 in slot 1. Inside the closure slot
             // 0 is the captured 7, and the arguments 4 and 3 go to slots 1 and 2, so it gives 4 *
             // 7 - 3 = 25. Storing the result over slot 1 replaces the argument just used, which
             // must have been read by then.
             return Program(body({cint(7), store(0), make_closure(0, {capture(0, CaptureMode::Move)}), cint(4), call(0, 2),
                                  print(1), pop(), halt()},
                                 1))
                 .fn(body({load(0), load(1), cint(3), call_indirect(2), place_local(1), store_place(), load(1), ret()}, 2),
                     {0, 1})
                 .closure(body({load(1), load(0), bin(BinOp::Mul), load(2), bin(BinOp::Sub), ret()}, 3), {1, 2})
                 .project;
         },
         true, "25\n", {}},
        {"a function value called through a local",
         [] {
             // An indirect call can also meet a plain function, which has no captures: (4 * 31 +
             // 5) % 100 = 29.
             return Program(body({function(0), store(0), load(0), cint(4), cint(5), cint(100), call_indirect(3),
                                  place_local(1), store_place(), load(1), print(1), pop(), halt()},
                                 2))
                 .fn(mix_body(), {0, 1, 2})
                 .project;
         },
         true, "29\n", {}},
    };
    for (const OutcomeCase& c : cases) {
        const auto project = c.make();
        if (c.ok) {
            EXPECT_EQ(output_of(project), c.output) << c.name;
        } else {
            EXPECT_EQ(error_of(project), c.failure) << c.name;
        }
    }
}

// The depth limit: a pure call at the depth where a real call fails fails the same way.
TEST(VmPureCalls, TheCallDepthLimitHoldsForFramelessCalls) {
    // Function 0 counts down through itself, then calls the pure function 1 at the bottom.
    const auto countdown = [](std::int64_t depth) {
        // The jump to 8 skips the bottom case and goes to the recursive call. When n reaches 0 the
        // pure call adds 0 and 5. Only that call carries the position 9:9, so an error there
        // cannot be mistaken for one from the recursion.
        return Program(body({cint(depth), call(0, 1), print(1), pop(), halt()}))
            .fn(body({load(0), cint(0), bin(BinOp::EqEq), jump_if_false(8), load(0), cint(5), pos(call(1, 2), 9, 9),
                      ret(), load(0), cint(1), bin(BinOp::Sub), call(0, 1), place_local(1), store_place(), load(1),
                      ret()},
                     2),
                {0})
            .fn(body({load(0), load(1), bin(BinOp::Add), ret()}, 2), {0, 1})
            .project;
    };
    // The entry, 15 frames of the countdown (14 .. 0) and the pure call: 17 frames.
    EXPECT_EQ(output_of(countdown(14)), "5\n");
    // One more level makes 16 countdown frames besides the entry, which still fit; the pure call
    // would be the eighteenth frame and is refused. If frameless calls did not count towards the
    // depth, this program would print 5.
    EXPECT_EQ(error_of(countdown(15)), at_pos("maximum call depth exceeded", 9, 9));
}

}  // namespace
