// Direct calls entered by the main loop itself (a recycled slot vector sized for the callee)
// give what the general call routine and the tree interpreter give.
#include <gtest/gtest.h>

#include <string>

#include "source_support.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;

// One program text with its printed result. The text is Quarn source, compiled afresh for each
// run, so a case states behaviour without naming instructions.
struct CallCase {
    const char* name;
    const char* source;
    const char* expected;  // the printed output
};

// Worked results: `step(n)` is 2n + 1, so n from 0 to 49 sums to 2450 + 50 = 2500. `five(i, i, 1,
// 2) + one(i)` is 3i + 3, so ten rounds give 135 + 30 = 165. `down(15)` enters frames for 15 down
// to 0, which are 16 nested calls.
const CallCase kCallCases[] = {
    {"calls in a loop reuse slot vectors",
     "fn step(n: int) -> int:\n    let t: int = n * 2\n    return t + 1\n"
     "let s: int = 0\nlet i: int = 0\nwhile i < 50:\n    s = s + step(i)\n    i = i + 1\nprint(s)\n",
     "2500\n"},
    {"callees of different slot counts alternate",
     "fn one(a: int) -> int:\n    return a\n"
     "fn five(a: int, b: int, c: int, d: int) -> int:\n    let e: int = a + b\n    return e + c + d\n"
     "let s: int = 0\nlet i: int = 0\nwhile i < 10:\n    s = s + five(one(i), i, one(1), 2) + one(i)\n"
     "    i = i + 1\nprint(s)\n",
     "165\n"},
    {"nested calls keep each frame's arguments",
     "fn add3(a: int, b: int, c: int) -> int:\n    return a + b + c\n"
     "fn twice(x: int) -> int:\n    return add3(x, x, 0)\n"
     "print(add3(twice(1), twice(2), add3(1, 2, 3)))\n",
     "12\n"},
    {"recursion within the depth limit",
     "fn down(n: int) -> int:\n    if n == 0:\n        return 0\n    return 1 + down(n - 1)\nprint(down(15))\n",
     "15\n"},
};

TEST(VmCallPath, DirectCallsAgreeWithTheGeneralRoutineAndTheTree) {
    for (const CallCase& c : kCallCases) {
        const Outcome fast = on_vm(c.source);
        EXPECT_TRUE(fast.ok) << c.name << ": " << fast.text;
        EXPECT_EQ(fast.text, c.expected) << c.name;
        // Comparing whole outcomes also catches a route that prints the right text but reports a
        // different status.
        EXPECT_EQ(on_vm(c.source, {.fast_path = false}), fast) << c.name;
        EXPECT_EQ(on_tree(c.source), fast) << c.name;
    }
}

// `down(40)` would need 41 nested frames, so it fails long before reaching n == 0.
TEST(VmCallPath, RunawayRecursionStopsAtTheDepthLimitOnBothPaths) {
    const std::string source =
        "fn down(n: int) -> int:\n    if n == 0:\n        return 0\n    return 1 + down(n - 1)\nprint(down(40))\n";
    const Outcome fast = on_vm(source);
    EXPECT_FALSE(fast.ok);
    // Searches for the message inside the text, since the text may carry more than the bare
    // message.
    EXPECT_NE(fast.text.find("maximum call depth exceeded"), std::string::npos) << fast.text;
    EXPECT_EQ(on_vm(source, {.fast_path = false}), fast);
}

}  // namespace
