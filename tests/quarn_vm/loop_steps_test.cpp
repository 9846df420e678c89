// Integer loops in the register form (`int` division and remainder by a constant or a register,
// a loop condition comparing with a constant fused with the loop's exit) give what the
// instructions give one by one and what the tree interpreter gives, failing ones (division by
// zero, overflow) included.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_vm/register_form.hpp"
#include "source_support.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;

struct LoopCase {
    const char* name;
    const char* source;
    bool ok;
    const char* expected;  // the printed output, or the error as "message @line:column"
};

const LoopCase kLoopCases[] = {
    {"Collatz lengths through a called function",
     "fn steps(n: int) -> int:\n"
     "    let c = 0\n"
     "    let x = n\n"
     "    while x != 1:\n"
     "        if x % 2 == 0:\n"
     "            x = x / 2\n"
     "        else:\n"
     "            x = 3 * x + 1\n"
     "        c = c + 1\n"
     "    return c\n"
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i = 1\n"
     "    while i <= 30:\n"
     "        s = s * 3 % 1000003 + steps(i)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "837670\n"},
    {"negative and positive dividends by powers of two, 1 and other constants round toward zero",
     "fn work() -> int:\n"
     "    let s: int = 0\n"
     "    let x: int = -9\n"
     "    while x <= 9:\n"
     "        s = s * 31 % 1000000007 + (x / 2) * 7 + (x % 2) * 11 + (x / 4) * 13 + (x % 8) * 17\n"
     "        s = s + (x / 1) + (x % 1) + (x / 3) * 19 + (x % -3) * 23 + (x / -2) * 29 + (x % 7) * 37\n"
     "        x = x + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "-733630673\n"},
    {"the extreme values divided by powers of two and large divisors",
     "fn work() -> int:\n"
     "    let x: int = -9223372036854775807 - 1\n"
     "    let s: int = 0\n"
     "    let k = 0\n"
     "    while k < 3:\n"
     "        s = s + x / 4611686018427387904 + x % 4611686018427387904 / 1000000000000 + x / 1024 % 1000\n"
     "        x = x + 4611686018427387904\n"
     "        k = k + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "-1491\n"},
    {"loop conditions on a constant: each comparison, and a sized counter",
     "fn work() -> int:\n"
     "    let a: int = 0\n"
     "    while a < 5:\n"
     "        a = a + 2\n"
     "    let b: int = 10\n"
     "    while b >= 3:\n"
     "        b = b - 4\n"
     "    let c: int = 0\n"
     "    while c <= 6:\n"
     "        c = c + 4\n"
     "    let d: int = 9\n"
     "    while d > -2:\n"
     "        d = d - 5\n"
     "    let e: int = 3\n"
     "    while e == 3:\n"
     "        e = e * 2\n"
     "    let f: u8 = 250\n"
     "    let n: int = 0\n"
     "    while f != 4:\n"
     "        f = f + 3\n"
     "        n = n + 1\n"
     "    let g: i8 = -128\n"
     "    while g < -120:\n"
     "        g = g + 3\n"
     "    if g == -119:\n"
     "        n = n + 500\n"
     "    return a * 10000000 + b * 1000000 + c * 10000 + d * 100 + e + n * 1000\n"
     "print(work())\n",
     true, "62753406\n"},
    {"division by zero inside the loop after some rounds",
     "fn work(z: int) -> int:\n"
     "    let x: int = 40\n"
     "    let c = 0\n"
     "    while x != 1:\n"
     "        c = c + 1\n"
     "        if x % 2 == 0:\n"
     "            x = x / 2\n"
     "        else:\n"
     "            x = x / z\n"
     "    return c\n"
     "print(work(0))\n",
     false, "division by zero @9:19"},
    {"the smallest int divided by -1 inside the loop",
     "fn work() -> int:\n"
     "    let x: int = -9223372036854775807 - 1\n"
     "    let c = 0\n"
     "    while c < 3:\n"
     "        c = c + 1\n"
     "        x = x / -1\n"
     "    return c\n"
     "print(work())\n",
     false, "integer overflow @6:15"},
    // The jump over `else` runs a copy of `x = x + 500`; when the copy overflows, the jump and
    // then the statement at its target run instruction by instruction and report it there.
    {"an overflow in the statement a jump over `else` runs",
     "fn grow(n: int) -> int:\n"
     "    let x: int = 9223372036854775000\n"
     "    let i = 0\n"
     "    while i < n:\n"
     "        if i < 10:\n"
     "            i = i + 1\n"
     "        else:\n"
     "            i = i + 2\n"
     "        x = x + 500\n"
     "    return 0\n"
     "print(grow(5))\n",
     false, "integer overflow @9:15"},
    {"`3 * x + 1` overflowing in a Collatz loop",
     "fn steps(n: int) -> int:\n"
     "    let c = 0\n"
     "    let x = n\n"
     "    while x != 1:\n"
     "        if x % 2 == 0:\n"
     "            x = x / 2\n"
     "        else:\n"
     "            x = 3 * x + 1\n"
     "        c = c + 1\n"
     "    return c\n"
     "print(steps(3074457345618258603))\n",
     false, "integer overflow @8:19"},
};

TEST(VmIntegerLoopSteps, AgreeWithTheInstructionsRunOneByOne) { vm_source::expect_both_vm_routes(kLoopCases); }

TEST(VmIntegerLoopSteps, AgreeWithTheTreeInterpreter) {
    for (const LoopCase& c : kLoopCases) {
        EXPECT_EQ(on_tree(c.source), (Outcome{c.ok, c.expected})) << c.name;
    }
}

// The Collatz loop runs in register forms alone: each comparison fused with its branch, each
// integer statement one instruction with register and constant operands.
TEST(VmIntegerLoopSteps, CollatzLoopRunsInRegisterFormsAlone) {
    using quarn_vm::canonical::RegOp;
    const auto form = vm_source::first_function_form(
        "fn steps(n: int) -> int:\n"
        "    let c = 0\n"
        "    let x = n\n"
        "    while x != 1:\n"
        "        if x % 2 == 0:\n"
        "            x = x / 2\n"
        "        else:\n"
        "            x = 3 * x + 1\n"
        "        c = c + 1\n"
        "    return c\n"
        "print(steps(27))\n");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->count(RegOp::General), 0);
    // `x != 1` and `... == 0` with their branches; `x % 2`; `x = x / 2` and `c = c + 1`. Each
    // jump holds a copy of the form at its target: the jump back the loop's test, the jump over
    // `else` the statement `c = c + 1`.
    EXPECT_EQ(form->count(RegOp::IntRKJump), 2);
    EXPECT_EQ(form->count(RegOp::Jump), 0);
    EXPECT_EQ(form->count(RegOp::IntSKJump), 1);
    EXPECT_GE(form->count(RegOp::IntRK), 1);
    EXPECT_EQ(form->count(RegOp::IntRKTo), 3);
    // `3 * x + 1`: the product on a temporary, the sum stored into x.
    EXPECT_EQ(form->count(RegOp::IntSR), 1);
    EXPECT_EQ(form->count(RegOp::IntSKTo), 1);
    EXPECT_EQ(form->count(RegOp::ReturnRegister), 1);
}

}  // namespace
