// The tree interpreter's call bodies (returns reached through `if` branches, cleanups, closures,
// the call depth limit) and its `while` loops (integer division, the six comparisons of `int`,
// branches of several steps, list elements at computed and constant indexes) against the VM.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/quarn_vm/source_support.hpp"

namespace {

// One row of a table: a program, and the outcome it must give. The members are plain pointers set
// by position in the braces, so a row lists name, source and expected text in that order. All
// three have the same type, so the compiler would accept two of them swapped. The pointers refer
// to string literals, which last for the whole run.
struct Case {
    // Streamed after each comparison, since a failure inside the loop would otherwise not say
    // which row it came from.
    const char* name;
    // A whole program, with its line breaks and indentation written out. Failure positions count
    // lines and columns from 1 in this text, so adding a line or reindenting a failing program
    // also means changing its expected position.
    const char* source;
    // A successful run is "ok: " and the printed output in quotes, with real line breaks inside. A
    // failed run is "error: " and the message with its position. Output printed before a failure
    // does not appear: the row that prints down(15) and then fails in down(16) states the error
    // alone.
    const char* expected;  // as vm_source::PrintTo shows the outcome
};

using vm_source::shown;

// The table is a local static, built on the first call and kept until the program ends, so the
// returned reference stays valid while a test loops over it. The rows cover how a call ends: by a
// return inside a branch, by falling through, after cleanup code, or by a failure that must keep
// its position through the callers.
const std::vector<Case>& call_cases() {
    // Some rows depend on state left by earlier calls. The closure starts with base 100: f(5)
    // makes it 105, f(0) leaves it and gives -1, f(-1) reads 105 and f(2) gives 107. For the depth
    // limit, down(15) makes sixteen calls, n from 15 to 0, and down(16) needs one more. Running
    // down(15) twice passes only if the first run gives its depth back. In the guarded version the
    // seventeenth call would merely return n, yet it must still fail, so a guard decided early may
    // not skip the depth check.
    static const std::vector<Case> table = {
        {"returns reached through nested branches",
         "fn fib(n: int) -> int:\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n"
         "fn sign(x: int) -> int:\n    if x < 0:\n        return -1\n    else:\n        if x == 0:\n"
         "            return 0\n    return 1\n"
         "fn show(x: int):\n    if x > 5:\n        print(\"big\", x)\n    else:\n        print(\"small\", x)\n"
         "print(fib(15), sign(-4), sign(0), sign(9))\nshow(3)\nshow(8)\n",
         "ok: \"610 -1 0 1\nsmall 3\nbig 8\n\""},
        {"branches without a return fall through to the later statements",
         "fn clamp(x: int, hi: int) -> int:\n    let y = x\n    if y > hi:\n        y = hi\n    if y < 0:\n"
         "        y = 0\n    return y * 2\nprint(clamp(7, 5), clamp(-3, 5), clamp(2, 5))\n",
         "ok: \"10 0 4\n\""},
        {"a bare return in a branch ends a function without a value",
         "fn report(n: int):\n    if n > 1:\n        print(\"many\")\n        return\n    print(\"few\")\n"
         "report(1)\nreport(3)\n",
         "ok: \"few\nmany\n\""},
        {"a return in a branch runs the cleanup code before the caller sees the value",
         "fn pick(n: int) -> int:\n    defer [borrow n]:\n        print(\"cleanup\", n)\n    if n % 2 == 0:\n"
         "        return n / 2\n    return n * 3\nprint(pick(4))\nprint(pick(5))\n",
         "ok: \"cleanup 4\n2\ncleanup 5\n15\n\""},
        {"conditions that need a value: a call and a text equality",
         "fn even(n: int) -> bool:\n    return n % 2 == 0\n"
         "fn name(n: int) -> str:\n    if even(n):\n        return \"even\"\n    if \"a\" == \"b\":\n"
         "        return \"never\"\n    return \"odd\"\nprint(name(2), name(3))\n",
         "ok: \"even odd\n\""},
        {"a closure returning from its branches keeps its moved capture",
         "let base = 100\nlet f = fn [move base](n: int) -> int:\n    if n < 0:\n        return base\n"
         "    base = base + n\n    if n == 0:\n        return -1\n    return base\nprint(f(5), f(0), f(-1), f(2))\n",
         "ok: \"105 -1 105 107\n\""},
        {"a division by zero in a value returned from a branch fails at the operator",
         "fn inv(n: int) -> int:\n    if n != 4:\n        return 100 / (n - 3)\n    return 0\n"
         "fn work() -> int:\n    let s = 0\n    let i = 0\n    while i < 5:\n        s = s + inv(i + 1)\n"
         "        i = i + 1\n    return s\nprint(work())\n",
         "error: \"division by zero @3:20\""},
        {"results of two calls combined: texts and integers",
         "fn word(n: int) -> str:\n    if n > 0:\n        return \"yes\"\n    return \"no\"\n"
         "fn part(n: int) -> int:\n    return 12 / n\nprint(word(1) + word(0), part(3) + part(4))\n",
         "ok: \"yesno 7\n\""},
        {"a failure in the right-hand call of two combined",
         "fn word(n: int) -> str:\n    if n > 0:\n        return \"yes\"\n    return \"no\"\n"
         "fn part(n: int) -> int:\n    return 12 / n\nprint(word(1) + word(0))\nprint(part(2) - part(0))\n",
         "error: \"division by zero @6:15\""},
        {"recursion through a branch: sixteen calls run, the seventeenth fails at its call",
         "fn down(n: int) -> int:\n    if n > 0:\n        return down(n - 1) + 1\n    return 0\n"
         "print(down(15))\nprint(down(16))\n",
         "error: \"maximum call depth exceeded @3:17\""},
        {"recursion within the limit, twice",
         "fn down(n: int) -> int:\n    if n > 0:\n        return down(n - 1) + 1\n    return 0\n"
         "print(down(15))\nprint(down(15))\n",
         "ok: \"15\n15\n\""},
        // A first `if` whose condition and returned value are integer expressions of the
        // parameters is decided before the call's frame is made.
        {"a leading guard returning a parameter, an expression or a truth value",
         "fn fib(n: int) -> int:\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n"
         "fn gap(a: int, b: int) -> int:\n    if a > b:\n        return a - b * 2\n    return b - a\n"
         "fn far(n: int) -> bool:\n    if n < 0:\n        return n < -5\n    return false\n"
         "fn twice(n: int, n2: int) -> int:\n    if n2 == 0:\n        return n2\n    return twice(n, n2 - 1) + n\n"
         "print(fib(0), fib(1), fib(16), gap(9, 2), gap(2, 9), far(-9), far(-1), far(3), twice(7, 4))\n",
         "ok: \"0 1 987 5 7 true false false 28\n\""},
        {"guards comparing a parameter with a constant by each comparison, either way round",
         "fn lt(n: int) -> int:\n    if n < -2:\n        return 1\n    return 0\n"
         "fn le(n: int) -> int:\n    if n <= -2:\n        return 1\n    return 0\n"
         "fn gt(n: int) -> int:\n    if n > -2:\n        return 1\n    return 0\n"
         "fn ge(n: int) -> int:\n    if n >= -2:\n        return 1\n    return 0\n"
         "fn eq(n: int) -> int:\n    if n == -2:\n        return 1\n    return 0\n"
         "fn ne(n: int) -> int:\n    if n != -2:\n        return 1\n    return 0\n"
         "fn rev(n: int) -> int:\n    if -2 < n:\n        return 1\n    return 0\n"
         "fn row(n: int):\n    print(lt(n), le(n), gt(n), ge(n), eq(n), ne(n), rev(n))\n"
         "row(-3)\nrow(-2)\nrow(-1)\n",
         "ok: \"1 1 0 0 0 1 0\n0 1 0 1 1 0 0\n0 0 1 1 0 1 1\n\""},
        {"a guard that does not hold goes on with several statements and a loop",
         "fn total(n: int) -> int:\n    if n <= 0:\n        return 0 - n\n    let s = 0\n    let i = 0\n"
         "    while i < n:\n        s = s + i\n        i = i + 1\n    print(\"sum\", n)\n    return s\n"
         "print(total(-3), total(0), total(5))\n",
         "ok: \"sum 5\n3 0 10\n\""},
        {"a guard whose condition divides by zero fails at the operator",
         "fn f(n: int) -> int:\n    if 10 / n > 1:\n        return n\n    return n + 1\n"
         "print(f(2), f(20))\nprint(f(0))\n",
         "error: \"division by zero @2:11\""},
        {"a guard whose value overflows fails at the operator",
         "fn f(n: int) -> int:\n    if n > 0:\n        return n * 4611686018427387904\n    return 0\n"
         "print(f(1), f(-1))\nprint(f(2))\n",
         "error: \"integer overflow @3:18\""},
        {"guarded recursion: the leaf at the sixteenth call returns, at the seventeenth it fails",
         "fn down(n: int) -> int:\n    if n == 0:\n        return n\n    return down(n - 1) + 1\n"
         "print(down(15))\nprint(down(16))\n",
         "error: \"maximum call depth exceeded @4:13\""},
        {"a guard of a function whose argument is not an integer is left to the general route",
         "fn pick(n: int, t: str) -> int:\n    if n > 1:\n        return n\n    return n + 10\n"
         "print(pick(3, \"a\"), pick(0, \"b\"))\n",
         "ok: \"3 10\n\""},
    };
    return table;
}

// The tree's outcome is checked against the written text and then serves as the reference for the
// VM, so the two engines cannot pass by agreeing on a wrong answer. The expectations do not stop
// the loop, so one run reports every row that differs.
TEST(TreeCallBodies, GiveTheStatedOutcomeOnBothEngines) {
    for (const Case& c : call_cases()) {
        const vm_source::Outcome tree = vm_source::on_tree(c.source);
        EXPECT_EQ(shown(tree), c.expected) << c.name;
        // Compares the outcomes themselves, not their shown text. If the tree is wrong and the VM
        // right, this line fails as well, so read the check above it first.
        EXPECT_EQ(vm_source::on_vm(c.source), tree) << c.name;
    }
}

// Programs whose work is done inside `while` loops. Several pack many results into one number, so
// that a wrong digit points at the step at fault. In the comparison row i runs from -3 to 3 and
// each test adds its own power of ten: 3 times 1, 4 times 10, 2 times 100, 3 times 1000, once
// 10000 and 6 times 100000, which gives 613243.
const std::vector<Case>& loop_cases() {
    // Failing rows run good iterations first: 60 / d succeeds for d = 3, 2 and 1 and fails at 0.
    // The smallest int is written as -9223372036854775807 - 1; dividing it by 1 leaves it
    // unchanged, and the next round, with d = -1, overflows. In the last row index -1 means the
    // last element, and xs[i - 2] moves from xs[-2] to xs[2]. The list ends as 62, 4, 6, 8, 10,
    // and 62000 + 400 + 60 + 10 gives 62470.
    static const std::vector<Case> table = {
        {"integer division and remainder truncate toward zero",
         "fn work() -> int:\n    let x: int = -100\n    let s: int = 0\n    let i: int = 0\n    while i < 6:\n        x = x / 3\n"
         "        s = s * 10 + x % 7\n        i = i + 1\n        # end\n    return s + x\nprint(work())\n",
         "ok: \"-543100\n\""},
        {"a division by zero fails at the operator after earlier iterations",
         "fn work() -> int:\n    let s: int = 0\n    let d: int = 3\n    while d > -3:\n        s = s + 60 / d\n"
         "        d = d - 1\n        # end\n    return s\nprint(work())\n",
         "error: \"division by zero @5:20\""},
        {"the smallest int divided by -1 overflows",
         "fn work() -> int:\n    let x: int = -9223372036854775807 - 1\n    let d: int = 1\n    while d > -2:\n"
         "        x = x / d\n        d = d - 2\n        # end\n    return x\nprint(work())\n",
         "error: \"integer overflow @5:15\""},
        {"the six comparisons of int",
         "fn work() -> int:\n    let n: int = 0\n    let i: int = -3\n    while i <= 3:\n        if i < 0:\n            n = n + 1\n"
         "        if i <= 0:\n            n = n + 10\n        if i > 1:\n            n = n + 100\n"
         "        if i >= 1:\n            n = n + 1000\n        if i == 2:\n            n = n + 10000\n"
         "        if i != 3:\n            n = n + 100000\n        i = i + 1\n        # end\n    return n\nprint(work())\n",
         "ok: \"613243\n\""},
        {"branches of several steps with a nested loop among them",
         "fn work() -> int:\n    let s: int = 0\n    let i: int = 0\n    while i < 10:\n        if i % 3 == 0:\n"
         "            s = s + i\n            let j: int = 0\n            while j < i:\n                s = s + 1\n"
         "                j = j + 1\n            s = s * 2\n        else:\n            s = s - 1\n"
         "            s = s + 2 * i\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "ok: \"284\n\""},
        {"a branch whose second step fails",
         "fn work() -> int:\n    let s: int = 0\n    let i: int = 5\n    while i > 0:\n        if i % 2 == 1:\n"
         "            s = s + i\n            s = s + 10 / (i - 1)\n        i = i - 1\n        # end\n    return s\n"
         "print(work())\n",
         "error: \"division by zero @7:24\""},
        {"neighbours swapped through computed indexes",
         "fn work():\n    let xs = [5, -2, 9, 0, 3, 3, -7]\n    let n: int = 7\n    while n > 1:\n        let j: int = 0\n"
         "        while j < n - 1:\n            if xs[j] > xs[j + 1]:\n                let t = xs[j]\n"
         "                xs[j] = xs[j + 1]\n                xs[j + 1] = t\n            j = j + 1\n            # end\n"
         "        n = n - 1\n    print(xs[0], xs[1], xs[2], xs[3], xs[4], xs[5], xs[6])\nwork()\n",
         "ok: \"-7 -2 0 3 3 5 9\n\""},
        {"constant, negative and computed indexes",
         "fn work() -> int:\n    let xs = [1, 2, 3, 4, 5]\n    let i: int = 0\n    while i < 5:\n"
         "        xs[0] = xs[0] + xs[-1]\n        xs[i - 2] = xs[i - 2] * 2\n        i = i + 1\n        # end\n"
         "    return xs[0] * 1000 + xs[1] * 100 + xs[2] * 10 + xs[4]\nprint(work())\n",
         "ok: \"62470\n\""},
    };
    return table;
}

// Same order as for the call bodies: the stated text first, then the VM against the tree. A row
// belongs here only if both engines word its outcome alike, which rules out an index out of range.
TEST(TreeLoops, GiveTheStatedOutcomeOnBothEngines) {
    for (const Case& c : loop_cases()) {
        const vm_source::Outcome outcome = vm_source::on_tree(c.source);
        EXPECT_EQ(shown(outcome), c.expected) << c.name;
        EXPECT_EQ(vm_source::on_vm(c.source), outcome) << c.name;
    }
}

// Index failures read differently on the VM, so these run on the tree alone.
const std::vector<Case>& index_failure_cases() {
    // Negative indexes count from the end, so the failing step comes later than it may seem. In
    // the first row i = 3 fails at xs[3], while xs[2 - 3] would be valid. In the second the stores
    // go to 1, -1 and -3, all valid for three elements, and -5 fails at i = 3. The stated column
    // is that of the operator inside the brackets, not of the list: column 22 is the + of xs[i +
    // 0].
    static const std::vector<Case> table = {
        {"a read at a computed index past the end",
         "fn work() -> int:\n    let xs = [1, 2, 3]\n    let s: int = 0\n    let i: int = 0\n    while i < 4:\n"
         "        s = s + xs[i + 0] * xs[2 - i]\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "error: \"index out of range @6:22\""},
        {"a store at a computed index before the start",
         "fn work() -> int:\n    let xs = [1, 2, 3]\n    let i: int = 0\n    while i < 4:\n"
         "        xs[1 - i * 2] = i\n        i = i + 1\n        # end\n    return xs[0]\nprint(work())\n",
         "error: \"index out of range @5:14\""},
    };
    return table;
}

// Pins the tree's wording, which gives the position without the index and length that the VM's
// message carries.
TEST(TreeLoops, IndexFailuresGiveTheStatedMessage) {
    for (const Case& c : index_failure_cases()) EXPECT_EQ(shown(vm_source::on_tree(c.source)), c.expected) << c.name;
}

}  // namespace
