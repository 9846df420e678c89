// The evaluator's shortcuts (places of locals resolved without effects, integer expressions
// computed without values, arguments on a reused stack, cells of returned frames reused) behave
// like the general evaluation: the same output, and the same failure at the same position where
// the shortcut hands the work back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/pipeline.hpp"

namespace {

// Runs short source programs and compares what each one yields with an exact expected text, so an
// evaluation route that gives a wrong value, order or failure position shows up as a text
// mismatch. Each test hands a table of cases to one shared runner, which runs them one after
// another and keeps going after a mismatch. Successful output and failure text are compared
// through the same field, so a case needs no flag to say which one it expects. The tests move from
// places and operators on to frames, calls and closures. Nothing here observes which route
// computed a result, so a case still passes if its shortcut is no longer taken.
struct Case {
    const char* name;
    // The struct holds plain pointers and owns no text. A source built at run time must live in a
    // named string until run_cases returns; taking c_str() of a temporary inside the table would
    // leave the pointer dangling.
    const char* source;
    const char* expected;  // the output, or the failure text of a run that fails
};

// Both checks are EXPECT, not ASSERT, so one bad case does not hide the ones after it. The case
// name is attached to each message because the line number alone cannot tell which table row
// failed.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto run = quarn_test::run_tree(c.source);
        // A program that is expected to fail while running must still have built, so a source that
        // breaks at an earlier stage is reported here together with its text.
        EXPECT_TRUE(run.built) << c.name << ": " << run.output;
        // The whole text must match. When a run fails, the expected text is the failure alone: in
        // the case that prints add(1, 2) before a bad index, the printed 3 does not appear.
        EXPECT_EQ(run.output, c.expected) << c.name;
    }
}

// Reads and writes must resolve to the same cell. After `let ys = xs`, writing ys[0] = 7 is
// visible through xs, and a write through a mutable borrow of xs[1] changes the list itself, so a
// shortcut that worked on a copied element would break both cases.
TEST(ExecutorFastPaths, PlacesOfLocals) {
    // For a list of three, -1 to -3 are the valid negative indexes: xs[-3] is the first element
    // and -4 is out of range. In the pick() case both sides of the assignment call it, so "pick"
    // is printed exactly twice; resolving a place a second time after falling back would print it
    // more often.
    run_cases({
        {"field read and update",
         "struct P:\n    x: int\n    y: int\nlet p = P(x=1, y=2)\np.x = p.x + p.y\nprint(p.x, p.y)\n", "3 2\n"},
        {"nested list element read and update",
         "let g = [[1, 2], [3, 4]]\ng[1][0] = g[0][1] * 10\nprint(g)\n", "[[1, 2], [20, 4]]\n"},
        {"negative index counts from the end", "let xs = [1, 2, 3]\nxs[-1] = 9\nprint(xs[-1], xs[-3])\n", "9 1\n"},
        {"index past the end fails at the index", "let xs = [1, 2, 3]\nlet i = 3\nprint(xs[i])\n",
         "index out of range at 3:11"},
        {"assignment past the end fails at the index", "let xs = [1, 2, 3]\nlet i = -4\nxs[i] = 0\n",
         "index out of range at 3:5"},
        {"index computed by an expression", "let xs = [5, 6, 7, 8]\nlet i = 1\nprint(xs[i * 2 + 1])\n", "8\n"},
        {"index with an effect runs once, in order",
         "fn pick() -> int:\n    print(\"pick\")\n    return 1\nlet xs = [5, 6]\nxs[pick()] = xs[pick()] + 1\nprint(xs)\n",
         "pick\npick\n[5, 7]\n"},
        {"an element shares its cell with a copy of the list",
         "let xs = [1, 2]\nlet ys = xs\nys[0] = 7\nprint(xs)\n", "[7, 2]\n"},
        {"a borrowed element is the list's own cell",
         "let xs = [1, 2]\nlet b = borrow mut xs[1]\n*b = 5\nprint(xs)\n", "[1, 5]\n"},
    });
}

// Sized types wrap at their width while int fails on overflow: as u8, 200 + 100 is 300 - 256 = 44,
// but adding 1 to the largest int is an error at the operator. Signedness matters too: u64 0 - 1
// becomes the largest value and compares greater than 0, while i32 -1 stays below 1.
TEST(ExecutorFastPaths, IntegerExpressions) {
    run_cases({
        {"u8 wraps", "let a: u8 = 200\nlet b: u8 = 100\nprint(a + b)\n", "44\n"},
        {"i32 comparison is signed", "let a: i32 = -1\nlet b: i32 = 1\nprint(a < b)\n", "true\n"},
        {"u64 comparison is unsigned", "let a: u64 = 0\nlet b: u64 = a - 1\nprint(b > a)\n", "true\n"},
        {"int overflow fails at the operator",
         "let a: int = 9223372036854775807\nlet b: int = a\nprint(b + 1)\n", "integer overflow at 3:9"},
        {"typed division by zero fails at the operator", "let a: i32 = 7\nlet z: i32 = 0\nprint(a / z)\n",
         "division by zero at 3:9"},
        {"int shift past 63 fails", "let a: int = 1\nlet n: int = 64\nprint(a << n)\n", "invalid shift at 3:9"},
        {"field operands", "struct P:\n    x: i32\nlet p = P(x=5)\nprint((p.x * 3 + 1) % 7)\n", "2\n"},
    });
}

// Several results depend on when a cell is read. In the shared capture case n goes 1, 3, 6, so
// bump(3) * 100 + n is 600 + 6; reading n before the call would give 603. counter() gives 2 both
// times because each call has its own n, and a reused cell must not carry the earlier count over.
TEST(ExecutorFastPaths, CallsAndFrames) {
    run_cases({
        {"arguments are evaluated left to right",
         "fn show(n: int) -> int:\n    print(n)\n    return n\nfn add(a: int, b: int, c: int) -> int:\n"
         "    return a + b + c\nprint(add(show(1), show(2), add(show(3), 4, 5)))\n",
         "1\n2\n3\n15\n"},
        {"a failing argument stops the call and later calls still work",
         "fn add(a: int, b: int) -> int:\n    return a + b\nlet xs = [1]\nprint(add(1, 2))\nprint(add(3, xs[2]))\n",
         "index out of range at 5:18"},
        {"a closure keeps a borrowed local of a returned call",
         "fn counter() -> int:\n    let n = 0\n    let bump = fn [borrow mut n]() -> int:\n        n = n + 1\n"
         "        return n\n    bump()\n    bump()\n    return n\nprint(counter(), counter())\n",
         "2 2\n"},
        {"locals start empty in every call",
         "fn f(first: bool) -> int:\n    if first:\n        let x = 5\n        return x\n    let y = 1\n    return y\n"
         "print(f(true), f(false), f(true))\n",
         "5 1 5\n"},
        {"closure parameters are fresh cells per call",
         "let f = fn [](x: int) -> int:\n    x = x + 1\n    return x\nprint(f(1), f(10))\n", "2 11\n"},
        {"a borrowed capture is shared by every call of the closure",
         "fn work() -> int:\n    let n = 0\n    let bump = fn [borrow mut n](k: int) -> int:\n        n = n + k\n"
         "        return n\n    bump(1)\n    bump(2)\n    return bump(3) * 100 + n\nprint(work())\n",
         "606\n"},
        {"closures of one expression keep their own captures",
         "let i = 0\nwhile i < 2:\n    let k = i\n    let f = fn [move k](x: int) -> int:\n        return x * 10 + k\n"
         "    print(f(1), f(2))\n    i = i + 1\n",
         "10 20\n11 21\n"},
        {"a closure calls another closure it captured",
         "fn work() -> int:\n    let g = fn [](x: int) -> int:\n        return x + 1\n"
         "    let f = fn [borrow g](x: int) -> int:\n        return g(x) * 2\n    return f(1) + f(2)\nprint(work())\n",
         "10\n"},
        {"a body of one return fails at the operator",
         "fn div(a: int, b: int) -> int:\n    return a / b\nprint(div(6, 3))\nprint(div(1, 0))\n",
         "division by zero at 2:14"},
        {"a closure body of one return fails at the operator",
         "let f = fn [](a: int) -> int:\n    return 10 / a\nprint(f(5))\nprint(f(0))\n", "division by zero at 2:15"},
    });
}

// Expressions deeper than an integer program's stack: the shortcut leaves them to try_integer.
std::string deep_sum(int terms) {
    // The sum nests to the right: three terms give a + (a + (a)). Evaluated left to right, each
    // left operand waits until the inner sum is done, so the depth grows with the number of terms.
    // A left-nested sum would stay shallow however long it was.
    std::string expression = "a";
    for (int i = 1; i < terms; ++i) expression = "a + (" + expression + ")";
    // As a is 1, the printed value equals the number of terms, and deep_sum(40) must print 40.
    return "let a = 1\nprint(" + expression + ")\n";
}

TEST(ExecutorFastPaths, DecodedIntegerPrograms) {
    // Kept in a local so that the pointer from c_str() stays valid while the table runs. If the
    // program stack were enlarged enough to hold this expression, the case would still pass but
    // would no longer reach the fallback, so the count has to grow with it.
    const std::string deep = deep_sum(40);
    // The loop case changes xs[i] after reading it: s is 1 * 3 = 3, then 3 * 10 + 2 * 3 = 36,
    // which a program holding on to old operand values could miss. A remainder takes the sign of
    // its left operand, so (5 - 9) % 3 is -1. The smallest int modulo -1 is an overflow, not 0,
    // because the matching quotient does not fit; (b + 1) % -1 with b = 5 is an ordinary 0.
    run_cases({
        {"nested index reads", "let g = [[1, 2], [3, 4]]\nlet i = 1\nprint(g[i][i - 1] * 10 + g[0][i])\n", "32\n"},
        {"an index read inside an index", "let g = [[1, 2], [3, 4]]\nlet k = [0, 1]\nprint(g[k[1]][k[0]] + 100)\n",
         "103\n"},
        {"index then field", "struct P:\n    x: int\nlet ps = [P(x=4), P(x=6)]\nlet i = 1\nprint(ps[i].x * 2 + ps[0].x)\n",
         "16\n"},
        {"an index out of range inside an expression fails at the index",
         "let g = [[1, 2], [3, 4]]\nlet i = 1\nprint(g[i][i + 1] + 1)\n", "index out of range at 3:14"},
        {"an operand that is not an Int takes the general route",
         "let s = \"ab\"\nlet t = \"cd\"\nprint(s + t == \"abcd\")\n", "true\n"},
        {"a failing inner operator fails at its own position",
         "let a: i8 = 100\nlet b: i8 = 0\nprint((a + 1) * 2 + a / b)\n", "division by zero at 3:23"},
        {"a comparison at the root gives a truth value", "let a: u16 = 65535\nprint(a + 1 < a, a * 2 > a)\n",
         "true false\n"},
        {"a program reads the cell as it is at each evaluation",
         "let xs = [1, 2]\nlet i = 0\nlet s = 0\nwhile i < 2:\n    s = s * 10 + xs[i] * 3\n    xs[i] = 7\n    i = i + 1\n"
         "print(s, xs)\n",
         "36 [7, 7]\n"},
        {"plain int steps", "let a = 7\nlet z = -1\nprint(a * 2 + 1 < a, (a + 1) % 3, (a - 9) % z, a * a >= 49)\n",
         "false 2 0 true\n"},
        {"a plain int remainder by zero fails at the operator", "let a = 7\nlet z = 0\nprint((a + 1) % z)\n",
         "division by zero at 3:15"},
        {"deeper than the program stack", deep.c_str(), "40\n"},
        {"constant right operands of plain int steps",
         "let b: int = 5\nlet a: int = -9223372036854775807\n"
         "print((b + 1) % 4, (b - 1) * 3, b * 2 - 7, (b * 2) + 9, (b + 1) % -1, (a - 1) % 2, (b - 9) % 3)\n",
         "2 12 3 19 0 0 -1\n"},
        {"a constant remainder by zero fails at the operator", "let b: int = 5\nprint((b + 1) % 0)\n",
         "division by zero at 2:15"},
        {"the smallest int modulo a constant -1 fails", "let a: int = -9223372036854775807\nprint((a - 1) % -1)\n",
         "integer overflow at 2:15"},
        {"a constant subtrahend overflows", "let a: int = -9223372036854775807\nprint((a - 0) - 2)\n",
         "integer overflow at 2:15"},
        {"a constant factor overflows", "let a: int = 4611686018427387904\nprint((a + 0) * 2)\n",
         "integer overflow at 2:15"},
        {"a constant addend overflows", "let a: int = 9223372036854775806\nprint((a - 0) + 2)\n",
         "integer overflow at 2:15"},
    });
}

// A call of a body that only returns an integer expression of its parameters and captures is
// computed without a frame; everything that could tell the difference still happens.
TEST(ExecutorFastPaths, PureIntegerCalls) {
    // Sixteen nested calls are allowed. deep(14) uses fifteen calls of deep, for n from 14 to 0,
    // and leaf is the sixteenth; deep(15) makes leaf the seventeenth, which fails at the call of
    // leaf. Skipping the depth check because no frame is built would let that program finish. The
    // u8 case wraps over the whole body: 200 * 3 + 1 = 601, and 601 - 512 = 89.
    run_cases({
        {"typed operands wrap", "fn f(a: u8, b: u8) -> u8:\n    return a * b + 1\nprint(f(200, 3))\n", "89\n"},
        {"a comparison body", "fn less(a: int, b: int) -> bool:\n    return a < b\nprint(less(1, 2), less(3, 2))\n",
         "true false\n"},
        {"an overflow fails at the operator in the body",
         "fn sq(a: int) -> int:\n    return a * a + 1\nprint(sq(3))\nprint(sq(9223372036854775807))\n",
         "integer overflow at 2:14"},
        {"the call still counts toward the depth limit",
         "fn leaf(n: int) -> int:\n    return n + 1\nfn deep(n: int) -> int:\n    if n == 0:\n        return leaf(n)\n"
         "    return deep(n - 1)\nprint(deep(14))\n",
         "1\n"},
        {"one call too deep fails at the call of the pure function",
         "fn leaf(n: int) -> int:\n    return n + 1\nfn deep(n: int) -> int:\n    if n == 0:\n        return leaf(n)\n"
         "    return deep(n - 1)\nprint(deep(15))\n",
         "maximum call depth exceeded at 5:17"},
        {"arguments with effects run once, in order",
         "fn show(n: int) -> int:\n    print(n)\n    return n\nfn mix(a: int, b: int) -> int:\n    return a * 10 + b\n"
         "print(mix(show(1), show(2)))\n",
         "1\n2\n12\n"},
        {"a literal-only body", "fn seven() -> int:\n    return 3 + 4\nprint(seven())\n", "7\n"},
        {"a moved capture and a parameter",
         "fn work() -> int:\n    let base = 7\n    let f = fn [move base](x: int) -> int:\n        return (x * base + 1) % 1000003\n"
         "    let s = 0\n    let i = 0\n    while i < 100:\n        s = f(s + i)\n        i = i + 1\n    return s\nprint(work())\n",
         "513048\n"},
        {"a closure body fails at the operator",
         "let f = fn [](a: u8) -> u8:\n    return a + 1 / a\nprint(f(1))\nprint(f(0))\n", "division by zero at 2:18"},
    });
}

// A call whose arguments are integer expressions without effects and whose callee is such a
// body is computed from the argument numbers alone; whatever that route cannot take (an operand
// of another kind, an operation that fails, a callee that changes, the depth limit) goes the
// general way with the usual failure and position.
TEST(ExecutorFastPaths, IntegerCallSites) {
    const std::string prelude =
        "struct P:\n    x: int\nfn mix(a: int, b: int, c: int) -> int:\n    return a * 100 + b * 10 + c\n"
        "fn sq(a: int) -> int:\n    return a * a\nfn less(a: int, b: int) -> bool:\n    return a < b\n"
        "fn pick(flag: bool, b: int) -> int:\n    return b + 1\nlet p = P(x=4)\nlet xs = [1, 2, 3]\nlet k = 2\n";
    // Returns a new string each time. The results below are stored in named locals because the
    // table keeps only pointers into them.
    const auto with_prelude = [&](const char* body) { return prelude + body; };
    const std::string literal_local_field = with_prelude("print(mix(1, k, p.x))\n");
    // With k = 2 the arguments are xs[2] = 3, 2 * 3 + 1 = 7 and 9 % 4 = 1, so mix gives 300 + 70 +
    // 1 = 371.
    const std::string element_and_operators = with_prelude("print(mix(xs[k], k * 3 + 1, 9 % 4))\n");
    // The arguments are 4, 4 and 16. The last one is larger than a digit, so the sum is 400 + 40 +
    // 16 = 456.
    const std::string nested = with_prelude("print(mix(sq(2), sq(k), sq(sq(k))))\n");
    const std::string truth = with_prelude("print(less(k, 3), less(sq(k), 3))\n");
    // The first argument is a truth value that pick never reads, yet the call must still return 5
    // + 1 = 6.
    const std::string other_kind = with_prelude("print(pick(k < 3, 5))\n");
    const std::string index_out = with_prelude("let i = 7\nprint(mix(1, xs[i], 3))\n");
    const std::string arg_overflow =
        with_prelude("let big: int = 9223372036854775807\nprint(mix(1, 2, 3))\nprint(mix(1, 2, big + 1))\n");
    // These two values straddle the limit: 3037000499 squared still fits in an int, and 3037000500
    // squared is just too large. The first call therefore succeeds and the second fails inside sq.
    const std::string body_overflow = with_prelude("let big: int = 3037000500\nprint(sq(big - 1))\nprint(sq(big))\n");
    const std::string inner_overflow =
        with_prelude("let big: int = 3037000500\nprint(mix(1, sq(big), 2))\n");
    // At the site f(i) the callee changes after each step, so anything remembered about it must be
    // checked again: the digits added are 1, -2, 4, 5, 1, 0, 1, and s ends at 845101. Closures of
    // one code need their own captures as well, giving 0, 11 and 22, hence 1122. The second
    // argument of first(1, big + 1) is never read by the body but must still overflow. Division
    // truncates toward zero, so apply(-3) is -1 + -1 = -2.
    run_cases({
        {"literal, local and field arguments", literal_local_field.c_str(), "124\n"},
        {"element and operator arguments", element_and_operators.c_str(), "371\n"},
        {"calls as arguments", nested.c_str(), "456\n"},
        {"a truth value from the body", truth.c_str(), "true false\n"},
        {"an argument of another kind goes the general way", other_kind.c_str(), "6\n"},
        {"an index out of range in an argument fails at the index", index_out.c_str(), "index out of range at 15:18"},
        {"an overflowing argument fails at its operator", arg_overflow.c_str(), "integer overflow at 16:21"},
        {"an overflow in the body fails at the body's operator", body_overflow.c_str(),
         "integer overflow at 6:14"},
        {"an overflow in an inner call fails at the inner body", inner_overflow.c_str(), "integer overflow at 6:14"},
        {"an unused parameter's argument is still computed and fails",
         "fn first(a: int, b: int) -> int:\n    return a + 1\nfn dbl(a: int) -> int:\n    return a + a\nlet k = 2\n"
         "let big: int = 9223372036854775807\nprint(dbl(k * 3), first(k, k))\nprint(first(1, big + 1))\n",
         "integer overflow at 8:20"},
        {"a parameter read twice",
         "fn dbl(a: int) -> int:\n    return a * 10 + a\nlet k = 2\nprint(dbl(k * 3), dbl(dbl(k)))\n", "66 242\n"},
        {"typed parameters wrap",
         "let u: u8 = 200\nfn wrap(a: u8, b: u8) -> u8:\n    return a + b\nprint(wrap(u, u), wrap(u + 50, 6))\n", "144 0\n"},
        {"a function called through a local",
         "fn half(a: int) -> int:\n    return a / 2\nfn apply(k: int) -> int:\n    let f = half\n"
         "    return f(k) + f(k + 1)\nprint(apply(9))\nprint(apply(-3))\n",
         "9\n-2\n"},
        {"one call site meets closures of different code",
         "fn work() -> int:\n    let base = 7\n    let f = fn [](x: int) -> int:\n        return x * 7 + 1\n"
         "    let s = 0\n    let i = 0\n    while i < 7:\n        s = s * 10 + f(i) % 10\n        if i % 3 == 0:\n"
         "            f = fn [](x: int) -> int:\n                return x - 3\n        else:\n            if i % 3 == 1:\n"
         "                f = fn [](x: int) -> int:\n                    return x * 2\n            else:\n"
         "                let m = i\n                f = fn [move m](x: int) -> int:\n                    return x + m\n"
         "        i = i + 1\n    return s\nprint(work())\n",
         "845101\n"},
        {"closures of one code made anew read their own captures",
         "let s = 0\nlet i = 0\nwhile i < 3:\n    let k = i * 10\n    let f = fn [move k](x: int) -> int:\n"
         "        return x + k\n    s = s * 100 + f(i)\n    i = i + 1\nprint(s)\n",
         "1122\n"},
        {"a closure body fails at its operator with arguments computed here",
         "let h = fn [](a: int, b: int) -> int:\n    return a / b\nprint(h(7, 2))\nlet z = 3\nprint(h(1, z - 3))\n",
         "division by zero at 2:14"},
        {"a closure call at the depth limit fails at the call",
         "fn rec(n: int) -> int:\n    let f = fn [](x: int) -> int:\n        return x + 1\n    if n == 0:\n"
         "        return f(n)\n    return rec(n - 1)\nprint(rec(14))\nprint(rec(15))\n",
         "maximum call depth exceeded at 5:17"},
    });
}

}  // namespace
