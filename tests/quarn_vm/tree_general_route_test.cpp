// The tree interpreter's general route for calls, conditions, `for` loops, texts and structs,
// against the VM: each program runs on both engines and must give the stated output, or fail
// with the stated message at the stated position, on both. The programs keep the shapes that the
// tree serves without making values (conditions computed as truths, characters of a text made
// as the loop reaches them, shared text literals and one-character texts, struct literals built
// in field order, calls through a function's plan) next to the ones it hands to the general
// evaluator, failing ones included.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/quarn_vm/source_support.hpp"

namespace {

// Runs a table of small programs on the tree interpreter and on the VM and compares each outcome
// with the one the table states. A row pairs a program with a success flag and either its output
// or its failure. The table supplies the parameters of one test, so a row is reported as a test of
// its own. That test builds the expected outcome from the row once for the tree and once for the
// VM, because the VM words some failures differently. The row's description also becomes the
// test's name, which limits how rows may be described.
struct Case {
    // Turned into part of the test's name by case_name, so rows must differ in more than
    // punctuation and spacing: "a, b" and "a  b" (two spaces) would both become a__b.
    const char* name;
    // A whole program with its own line breaks and indentation. Failure positions count lines and
    // columns of this text from 1, so a line added at its top moves the position a failing row has
    // to state.
    const char* source;
    // True when the program must run to its end, false when it must stop with a failure. It also
    // decides how the text is to be read.
    bool ok;
    // For a failing row this is the failure alone, without what was printed before it. In the row
    // that computes 10 / d in a condition, work(5) prints 1 before work(0) fails, yet the stated
    // text is just "division by zero @2:11".
    const char* text;  // the output, or "message @line:column"
    // The VM's failure where its message adds the values ("index out of range: index=3
    // length=2") and points at the index rather than the whole place; null: the same as `text`.
    const char* vm_text = nullptr;
};

// Keeps the table in a function-local static, built on the first call and alive until the program
// ends. Rows hold a flag and pointers to string literals, so copying one into a test parameter is
// cheap and leaves no pointer dangling.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // `for` over a text: ASCII and multi-byte characters, break, continue and return.
        {"characters of a text, one letter counted",
         "fn work() -> int:\n    let t = \"pack my box\"\n    let n = 0\n    for ch in t:\n        if ch == \"o\":\n"
         "            n = n + 1\n        if \"x\" == ch:\n            n = n + 10\n    return n\nprint(work())\n",
         true, "11\n"},
        {"multi-byte characters are whole items",
         "fn work() -> int:\n    let n = 0\n    for ch in \"a\xc3\xa9\xe6\x97\xa5" "b\":\n        print(ch, len(ch))\n"
         "        n = n + len(ch)\n    return n\nprint(work())\n",
         true, "a 1\n\xc3\xa9 2\n\xe6\x97\xa5 3\nb 1\n7\n"},
        {"break, continue and return inside a text loop",
         "fn first_digit(t: str) -> str:\n    for ch in t:\n        if ch == \"-\":\n            continue\n"
         "        if ch != \"7\":\n            print(ch)\n            continue\n        return ch\n    return \"none\"\n"
         "fn work():\n    let n = 0\n    for ch in \"abc\":\n        if ch == \"b\":\n            break\n        n = n + 1\n"
         "    print(n)\nprint(first_digit(\"a-b7c\"))\nprint(first_digit(\"--\"))\nwork()\n",
         true, "a\nb\n7\nnone\n1\n"},
        {"a character kept and grown is its own text",
         "fn work() -> str:\n    let keep = \"\"\n    for ch in \"aab\":\n        let t = ch\n        t = t + \"!\"\n"
         "        keep = keep + t\n    return keep\nprint(work())\nprint(work())\n",
         true, "a!a!b!\na!a!b!\n"},
        {"a text literal grown in a loop starts afresh each time",
         "fn work():\n    let i = 0\n    while i < 3:\n        let s = \"ab\"\n        s = s + \"c\"\n        print(s)\n"
         "        i = i + 1\nwork()\n",
         true, "abc\nabc\nabc\n"},
        {"text equality of locals and of a text with an integer failing in the loop",
         "fn work(a: str, b: str) -> int:\n    let n = 0\n    if a == b:\n        n = n + 1\n    if a != b:\n"
         "        n = n + 2\n    for ch in a:\n        n = n + 100 / (len(b) - 2)\n    return n\n"
         "print(work(\"xy\", \"xy\"))\nprint(work(\"xy\", \"abc\"))\nprint(work(\"x\", \"zz\"))\n",
         false, "division by zero @8:21"},
        {"a text condition of a while loop",
         "fn work() -> str:\n    let s = \"\"\n    while s != \"aaaa\":\n        s = s + \"a\"\n    return s\nprint(work())\n",
         true, "aaaa\n"},
        {"an element out of range inside a text loop",
         "fn work() -> int:\n    let xs = [1, 2]\n    let i = 0\n    for ch in \"abc\":\n        i = i + xs[i]\n"
         "    return i\nprint(work())\n",
         false, "index out of range @5:21", "index out of range: index=3 length=2 @5:21"},
        // Conditions computed as truths, and the failures they leave to the general route.
        {"conditions of integer operators, locals and truth literals",
         "fn work(a: int, b: int) -> int:\n    let n = 0\n    let flag = a < b\n    if flag:\n        n = n + 1\n"
         "    if a * 2 + 1 > b - 3:\n        n = n + 10\n    if true:\n        n = n + 100\n    if false:\n"
         "        n = n + 1000\n    let k = 0\n    while k * k < b:\n        k = k + 1\n    return n + k * 10000\n"
         "print(work(3, 8))\nprint(work(9, 2))\n",
         true, "30111\n20110\n"},
        {"a division by zero in a condition",
         "fn work(d: int) -> int:\n    if 10 / d > 1:\n        return 1\n    return 0\nprint(work(5))\nprint(work(0))\n",
         false, "division by zero @2:11"},
        {"an overflow in a loop condition",
         "fn work(a: int) -> int:\n    let n = 0\n    while a * a > 0:\n        a = a * 1000\n        n = n + 1\n"
         "    return n\nprint(work(3))\n",
         false, "integer overflow @3:13"},
        {"an index out of range in a condition",
         "fn work(i: int) -> int:\n    let xs = [4, 5]\n    if xs[i] > 4:\n        return 1\n    return 0\n"
         "print(work(1))\nprint(work(2))\n",
         false, "index out of range @3:12", "index out of range: index=2 length=2 @3:12"},
        // `if` statements in loops that the tree decodes, and the failures handed to the general
        // route from inside a branch (the rest of the branch and of the body then run there).
        {"if and else in a loop, collatz lengths",
         "fn steps(n: int) -> int:\n    let c = 0\n    let x = n\n    while x != 1:\n        if x % 2 == 0:\n"
         "            x = x / 2\n        else:\n            x = 3 * x + 1\n        c = c + 1\n    return c\n"
         "let s = 0\nlet i = 1\nwhile i <= 300:\n    s = s + steps(i)\n    i = i + 1\nprint(s)\n",
         true, "14167\n"},
        {"nested branches with lets and element swaps",
         "fn work() -> int:\n    let xs = [5, 3, 9, 1, 7, 2]\n    let n = 6\n    while n > 1:\n        let j = 0\n"
         "        while j < n - 1:\n            if xs[j] > xs[j + 1]:\n                let t = xs[j]\n                xs[j] = xs[j + 1]\n"
         "                xs[j + 1] = t\n            else:\n                if xs[j] == 3:\n                    let k = j * 10\n"
         "                    xs[j] = xs[j] + k - k\n            j = j + 1\n        n = n - 1\n"
         "    return xs[0] * 100000 + xs[1] * 10000 + xs[2] * 1000 + xs[3] * 100 + xs[4] * 10 + xs[5]\nprint(work())\n",
         true, "123579\n"},
        {"an overflow inside a branch of a loop",
         "fn work() -> int:\n    let x: int = 3\n    let n = 0\n    while n < 100:\n        if n % 2 == 0:\n"
         "            x = x * 1000\n        else:\n            x = x + 1\n        n = n + 1\n    return x\nprint(work())\n",
         false, "integer overflow @6:19"},
        {"a division by zero in the condition of a branch",
         "fn work() -> int:\n    let d = 3\n    let n = 0\n    while n < 10:\n        if 12 / d > 3:\n            n = n + 2\n"
         "        else:\n            n = n + 1\n        d = d - 1\n    return n\nprint(work())\n",
         false, "division by zero @5:15"},
        {"an element out of range inside a nested branch",
         "fn work() -> int:\n    let xs = [1, 2, 3]\n    let i = 0\n    let s = 0\n    while i < 5:\n        if i > 0:\n"
         "            if i != 2:\n                s = s + xs[i]\n        i = i + 1\n    return s\nprint(work())\n",
         false, "index out of range @8:29", "index out of range: index=3 length=3 @8:29"},
        {"an overflow in the then branch after the else branch ran",
         "fn work() -> int:\n    let x: int = 9223372036854775800\n    let n = 0\n    let back = 0\n    while n < 20:\n"
         "        if x > 9223372036854775804:\n            back = back + 1\n            x = x + 1\n        else:\n"
         "            x = x + 2\n        n = n + 1\n    return back * 1000 + x\nprint(work())\n",
         false, "integer overflow @8:19"},
        // Calls: recursion with branches, calls with locals, depth.
        {"recursion with a branch",
         "fn fib(n: int) -> int:\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n"
         "print(fib(15))\nprint(fib(1))\n",
         true, "610\n1\n"},
        {"calls three deep with locals",
         "fn leaf(a: int, b: int) -> int:\n    let t = a * 3 + b\n    return t % 1009\n"
         "fn mid(a: int) -> int:\n    let u = leaf(a, 7)\n    let v = leaf(u, a)\n    return u + v\n"
         "fn top(a: int) -> int:\n    let w = mid(a)\n    return w * 2 + a\n"
         "let s = 0\nlet i = 0\nwhile i < 50:\n    s = (s + top(i)) % 1000003\n    i = i + 1\nprint(s)\n",
         true, "35875\n"},
        {"recursion past the call depth",
         "fn down(n: int) -> int:\n    if n == 0:\n        return 0\n    return down(n - 1) + 1\n"
         "print(down(10))\nprint(down(40))\n",
         false, "maximum call depth exceeded @4:13"},
        {"a function ending without return gives unit",
         "fn nothing(a: int):\n    let b = a + 1\nfn same(a: int) -> int:\n    return a\n"
         "nothing(3)\nprint(same(4) + same(5))\n",
         true, "9\n"},
        // Functions passed as values and called through a parameter.
        {"function values applied twice",
         "fn double(x: int) -> int:\n    return x * 2 % 1000003\nfn bump(x: int) -> int:\n    return (x + 7) % 1000003\n"
         "fn apply_twice(f: fn(int) -> int, x: int) -> int:\n    return f(f(x))\n"
         "let s = 1\nlet i = 0\nwhile i < 100:\n    if i % 2 == 0:\n        s = apply_twice(double, s + i % 11)\n"
         "    else:\n        s = apply_twice(bump, s)\n    i = i + 1\nprint(s)\n",
         true, "195140\n"},
        {"an overflow in a function called through a value",
         "fn square(x: int) -> int:\n    return x * x\nfn apply_twice(f: fn(int) -> int, x: int) -> int:\n"
         "    return f(f(x))\nprint(apply_twice(square, 1000))\nprint(apply_twice(square, 100000))\n",
         false, "integer overflow @2:14"},
        {"the call depth reached through function values",
         "fn one(x: int) -> int:\n    return x + 1\nfn deep(f: fn(int) -> int, n: int) -> int:\n    if n == 0:\n"
         "        return f(n)\n    return deep(f, n - 1) + 1\nprint(deep(one, 10))\nprint(deep(one, 15))\n",
         false, "maximum call depth exceeded @5:17"},
        // Structs built and returned.
        {"a struct returned per step, fields written in either order",
         "struct Vec:\n    x: int\n    y: int\n"
         "fn step(v: Vec, k: int) -> Vec:\n    return Vec(x=(v.x + k) % 1000003, y=(v.y + v.x * 3) % 1000003)\n"
         "fn flip(v: Vec) -> Vec:\n    return Vec(y=v.x, x=v.y)\n"
         "fn work() -> int:\n    let v = Vec(x=1, y=2)\n    let i = 0\n    while i < 100:\n        v = step(v, i)\n"
         "        i = i + 1\n    let w = flip(v)\n    print(w.x, w.y)\n    return v.x + v.y\nprint(work())\n",
         true, "485402 4951\n490353\n"},
        {"a struct field assigned, then an overflow building one",
         "struct Vec:\n    x: int\n    y: int\n"
         "fn grow(v: Vec) -> Vec:\n    return Vec(x=v.x * v.x, y=v.y + 1)\n"
         "fn work() -> int:\n    let v = Vec(x=3, y=0)\n    v.y = 7\n    while v.y < 20:\n        v = grow(v)\n"
         "    return v.x\nprint(work())\n",
         false, "integer overflow @5:22"},
    };
    return table;
}

// Adds nothing to the GoogleTest base class. The type is needed because it names the suite and
// ties the table's rows to the test below.
class TreeGeneralRoute : public ::testing::TestWithParam<Case> {};

// Both comparisons are of the EXPECT kind, so a mismatch on the tree does not keep the VM from
// running, and one report shows whether one engine is off or both are.
TEST_P(TreeGeneralRoute, TreeAndVmAgreeWithTheStatedOutcome) {
    const Case& c = GetParam();
    // Output is compared exactly, final line break included: a program that prints 11 is stated as
    // 11 followed by a newline.
    const vm_source::Outcome expected{c.ok, c.text};
    // The program is added to the message because a stated position can only be looked up in its
    // text.
    EXPECT_EQ(vm_source::on_tree(c.source), expected) << c.source;
    // Uses the common text unless the row gives the VM its own. In the row that adds xs[i] to i
    // over [1, 2], i goes 0, 1, 3, so the tree must report "index out of range @5:21" and the VM
    // "index out of range: index=3 length=2 @5:21".
    const vm_source::Outcome vm_expected{c.ok, c.vm_text != nullptr ? c.vm_text : c.text};
    EXPECT_EQ(vm_source::on_vm(c.source), vm_expected) << c.source;
}

// Builds the last part of a test's name from the row's description. GoogleTest accepts only
// letters, digits and underscores here and insists on distinct names, so two rows that come out
// equal stop the whole test program at its start.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    // Characters are replaced one for one and never merged: "recursion with a branch" becomes
    // recursion_with_a_branch, while a comma followed by a space leaves two underscores.
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        // std::isalnum is defined only for EOF and the values of unsigned char, and a plain char
        // can be negative for a byte outside ASCII, hence the cast.
        name += (std::isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
    }
    return name;
}

// The first argument is the prefix of the full names, as in
// Programs/TreeGeneralRoute.TreeAndVmAgreeWithTheStatedOutcome/recursion_with_a_branch, so a test
// filter can pick out a single row.
INSTANTIATE_TEST_SUITE_P(Programs, TreeGeneralRoute, ::testing::ValuesIn(cases()), case_name);

}  // namespace
