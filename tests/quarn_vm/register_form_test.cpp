// The general route's decoded work (struct values made from their fields in place, field and
// element reads of a plain local walked without making it a shared cell, calls entered and left
// with their frames set up once, results stored straight into the caller's local) gives what the
// instructions give one by one and what the tree interpreter gives: the same output, and the same
// message at the same position when a program fails.
#include <gtest/gtest.h>

#include <string>

#include "source_support.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;

// A whole source program with its one expected result. Both tests below read the same table, so an
// entry added here is at once held against the VM's two ways of running and against the tree
// interpreter. A program should therefore use only what all of them support, and its result should
// depend on the values it computes along the way, so that one wrong step changes the final number.
struct RouteCase {
    const char* name;
    const char* source;
    // Decides how expected is read: as the printed text, with its closing newline, when true, and
    // as an error message with a position, without a newline, when false.
    bool ok;
    // For success this is often several values packed into one number, so that each can be told
    // from the digits. In the field-order case a = 10, b = 6, c = 5 and z = 5 give 10 * 10000 + 6
    // * 100 + 5 + 5 * 1000000 = 5100605; two fields swapped by mistake would show up as different
    // digits.
    const char* expected;  // the printed output, or the error as "message @line:column"
    // False where the tree interpreter words the failure otherwise (it fails all the same).
    bool tree_words_alike = true;
};

// Several entries pin a value that is easily kept too long. In the copy case w.x becomes 101 while
// v.x stays 1, so bump returns 102 and the program prints 102001. In the else-branch case the
// element 1 becomes 10 before it is read again, taking s from 12 to 130; an element remembered
// from the condition would give 121. The overflow cases fail late on purpose of their numbers:
// grow squares 3 up to 3^32 in five calls and fails in the sixth, and 7 * 1000^6 still fits while
// one more factor does not.
const RouteCase kRouteCases[] = {
    {"a struct passed, read and returned each step",
     "struct Vec:\n"
     "    x: int\n"
     "    y: int\n"
     "fn step(v: Vec, k: int) -> Vec:\n"
     "    return Vec(x=(v.x + k) % 1009, y=(v.y + v.x * 3) % 1009)\n"
     "fn work() -> int:\n"
     "    let v = Vec(x=1, y=2)\n"
     "    let i = 0\n"
     "    while i < 50:\n"
     "        v = step(v, i)\n"
     "        i = i + 1\n"
     "    return v.x * 10000 + v.y\n"
     "print(work())\n",
     true, "2170430\n"},
    {"fields given out of declaration order, and a struct of one field",
     "struct P:\n"
     "    a: int\n"
     "    b: int\n"
     "    c: int\n"
     "struct One:\n"
     "    z: int\n"
     "fn make(k: int) -> P:\n"
     "    return P(c=k, a=k * 2, b=k + 1)\n"
     "fn work() -> int:\n"
     "    let p = make(5)\n"
     "    let o = One(z=p.c)\n"
     "    return p.a * 10000 + p.b * 100 + p.c + o.z * 1000000\n"
     "print(work())\n",
     true, "5100605\n"},
    {"a field changed through a copy leaves the original",
     "struct Vec:\n"
     "    x: int\n"
     "    y: int\n"
     "fn bump(v: Vec) -> int:\n"
     "    let w = v\n"
     "    w.x = w.x + 100\n"
     "    return w.x + v.x\n"
     "fn work() -> int:\n"
     "    let v = Vec(x=1, y=2)\n"
     "    let r = bump(v)\n"
     "    return r * 1000 + v.x\n"
     "print(work())\n",
     true, "102001\n"},
    {"a parameter's field read, then stored into, then read again",
     "struct Vec:\n"
     "    x: int\n"
     "    y: int\n"
     "fn twice(v: Vec) -> int:\n"
     "    let before = v.x\n"
     "    v.x = v.x * 2\n"
     "    return before * 100 + v.x\n"
     "fn work() -> int:\n"
     "    let v = Vec(x=7, y=0)\n"
     "    let r = twice(v)\n"
     "    return r * 100 + v.x\n"
     "print(work())\n",
     true, "71407\n"},
    {"nested structs and a list of structs read through parameters",
     "struct In:\n"
     "    n: int\n"
     "struct Out:\n"
     "    inner: In\n"
     "    k: int\n"
     "fn sum(xs: list[Out]) -> int:\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 3:\n"
     "        s = s + xs[i].inner.n * xs[i].k\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(sum([Out(inner=In(n=1), k=2), Out(inner=In(n=3), k=4), Out(inner=In(n=5), k=6)]))\n",
     true, "44\n"},
    {"a struct holding a text and a list, made in a loop",
     "struct Rec:\n"
     "    name: str\n"
     "    items: list[int]\n"
     "fn make(k: int) -> Rec:\n"
     "    return Rec(name=\"r\", items=[k, k + 1])\n"
     "fn work() -> int:\n"
     "    let t = 0\n"
     "    let i = 0\n"
     "    while i < 4:\n"
     "        let r = make(i)\n"
     "        t = t + r.items[1] + len(r.name)\n"
     "        i = i + 1\n"
     "    return t\n"
     "print(work())\n",
     true, "14\n"},
    {"an element read of a parameter list past its end",
     "fn at(xs: list[int], i: int) -> int:\n"
     "    return xs[i]\n"
     "fn work() -> int:\n"
     "    return at([1, 2, 3], 1) + at([1, 2, 3], 3)\n"
     "print(work())\n",
     false, "index out of range: index=3 length=3 @2:16", false},
    {"division by zero inside a call three deep",
     "fn leaf(a: int, b: int) -> int:\n"
     "    let t = a * 3 + b\n"
     "    return t / (b - 7)\n"
     "fn mid(a: int) -> int:\n"
     "    let u = leaf(a, 8)\n"
     "    let v = leaf(u, 7)\n"
     "    return u + v\n"
     "fn top(a: int) -> int:\n"
     "    let w = mid(a)\n"
     "    return w * 2\n"
     "print(top(3))\n",
     false, "division by zero @3:14"},
    {"recursion past the call-depth limit",
     "fn down(n: int) -> int:\n"
     "    if n == 0:\n"
     "        return 0\n"
     "    return down(n - 1) + 1\n"
     "print(down(10))\n"
     "print(down(40))\n",
     false, "maximum call depth exceeded @4:13"},
    {"integer overflow in a called function's local",
     "fn grow(a: int) -> int:\n"
     "    let t = a * a\n"
     "    return t\n"
     "fn work() -> int:\n"
     "    let x: int = 3\n"
     "    let i = 0\n"
     "    while i < 8:\n"
     "        x = grow(x)\n"
     "        i = i + 1\n"
     "    return x\n"
     "print(work())\n",
     false, "integer overflow @2:15"},
    {"a loop with an if: one pass of a bubble sort, an element read after the branch that may have stored it",
     "fn work() -> int:\n"
     "    let xs = [2, 1, 3, 5, 4]\n"
     "    let i = 0\n"
     "    let s = 0\n"
     "    while i < 4:\n"
     "        if xs[i] > xs[i + 1]:\n"
     "            let t = xs[i]\n"
     "            xs[i] = xs[i + 1]\n"
     "            xs[i + 1] = t\n"
     "        s = s * 10 + xs[i]\n"
     "        i = i + 1\n"
     "    return s * 10 + xs[4]\n"
     "print(work())\n",
     true, "12345\n"},
    {"a loop whose else branch stores an element that is read after the branches meet",
     "fn work() -> int:\n"
     "    let xs = [2, 1, 3, 5, 4]\n"
     "    let i = 0\n"
     "    let s = 0\n"
     "    while i < 5:\n"
     "        if xs[i] % 2 == 0:\n"
     "            s = s + 1\n"
     "        else:\n"
     "            xs[i] = xs[i] * 10\n"
     "        s = s * 10 + xs[i]\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "133514\n"},
    {"a loop with if and else on struct fields read again after the branches meet",
     "struct P:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = P(x=1, y=2)\n"
     "    let i = 0\n"
     "    while i < 7:\n"
     "        if i % 3 == 0:\n"
     "            p.x = p.x + i\n"
     "        else:\n"
     "            p.y = p.y + p.x\n"
     "        p.x = p.x + p.y % 5\n"
     "        i = i + 1\n"
     "    return p.x * 1000 + p.y\n"
     "print(work())\n",
     true, "22032\n"},
    {"nested ifs in a loop with a while condition on two locals",
     "fn work(n: int) -> int:\n"
     "    let a = 0\n"
     "    let b = 0\n"
     "    let c = 0\n"
     "    let i = 0\n"
     "    while i != n:\n"
     "        if i % 2 == 0:\n"
     "            if i % 4 == 0:\n"
     "                a = a + 1\n"
     "            else:\n"
     "                b = b + i\n"
     "        else:\n"
     "            c = c * 3 + i\n"
     "        i = i + 1\n"
     "    return a * 1000000 + b * 1000 + c\n"
     "print(work(11))\n",
     true, "3018237\n"},
    {"the Collatz steps of a few starts",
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
     "print(steps(27) * 1000 + steps(97))\n",
     true, "111118\n"},
    {"division by zero in the else branch of a loop",
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 6:\n"
     "        if i < 3:\n"
     "            s = s + 12 / (3 - i)\n"
     "        else:\n"
     "            s = s + 12 / (4 - i)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "division by zero @8:24"},
    {"an element past the end read in a loop's condition of an if",
     "fn work() -> int:\n"
     "    let xs = [3, 2, 1]\n"
     "    let i = 0\n"
     "    let s = 0\n"
     "    while i < 3:\n"
     "        if xs[i] > xs[i + 1]:\n"
     "            s = s + 1\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "index out of range: index=3 length=3 @6:25", false},
    {"integer overflow in the then branch of a loop",
     "fn work(start: int) -> int:\n"
     "    let x = start\n"
     "    let i = 0\n"
     "    while i < 40:\n"
     "        if i % 2 == 1:\n"
     "            x = x * 1000\n"
     "        i = i + 1\n"
     "    return x\n"
     "print(work(7))\n",
     false, "integer overflow @6:19"},
};

// Covers the failing entries as well as the succeeding ones: a step that does the work of several
// instructions still has to report the single operation that failed. In the else-branch division
// case the passes for i = 0 to 3 succeed and only i = 4 divides by zero, so the error comes after
// the loop has already been running for some time.
TEST(VmGeneralRoute, AgreesWithTheInstructionsRunOneByOne) { vm_source::expect_both_vm_routes(kRouteCases); }

// The test above cannot notice a mistake that both ways of running the VM share and that the
// expected text repeats; a separate evaluator of the same source can. The two index failures are
// the entries that set tree_words_alike to false, so their wording is not held against the tree.
// The arithmetic and call-depth failures leave it true, and a change to one of those messages has
// to be made on both sides.
TEST(VmGeneralRoute, AgreesWithTheTreeInterpreter) { vm_source::expect_tree_agrees_with_vm(kRouteCases); }

}  // namespace
