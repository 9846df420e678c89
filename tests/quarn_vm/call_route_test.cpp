// Calls and returns of the main loop: a function passed as a value and called through it (entered
// as its direct call would be, or computed without a frame when it is pure), results left where
// the caller's stack continues or stored straight into the caller's local (its shared cell
// included), and integer results written straight into their stack or local slot. Each program
// gives the same output, or the same message at the same position, with the main loop's steps,
// with every instruction run one by one, and on the tree interpreter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "source_support.hpp"
#include "vm_fixture.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;
using namespace vm_test;

// One program together with the outcome it must have. The same rows serve both tests below, so a
// row added to the table is checked on the VM's routes and against the tree interpreter.
struct RouteCase {
    const char* name;
    // Several failing programs first run the same inner call with harmless arguments. `call2(div,
    // 7, 2)` succeeds before `call2(div, 7, 0)` fails, so the failure arises at a `g(a, b)` that
    // has already completed once, not on its first execution.
    const char* source;
    // False when the run must end in an error; `expected` then holds that error even if the
    // program printed something before it.
    bool ok;
    // The column of an arithmetic failure is that of the operator, and the column of a depth
    // failure is that of the call's opening parenthesis. In `    return a / b` the `/` stands in
    // column 14, hence @2:14; in `        return f(0)` the parenthesis stands in column 17, hence
    // @5:17. Changing the indentation or the line order of a source therefore changes its expected
    // text.
    const char* expected;  // the printed output, or the error as "message @line:column"
    // False where the tree interpreter words the failure otherwise (it fails all the same).
    bool tree_words_alike = true;
};

// Shared by the cases of calls through function values.
#define APPLY_TWICE "fn apply_twice(f: fn(int) -> int, x: int) -> int:\n    return f(f(x))\n"

// The depth cases sit on either side of the limit of 16 nested calls. `down(id, 14)` holds 15
// frames for n from 14 to 0, and `f(0)` is the 16th call, so it gives 14 + 100 = 114. `down(id,
// 15)` holds 16 frames, and `f(0)` would be the 17th. A pure callee must be refused there although
// it needs no frame, or the limit would depend on how the call is computed. `leaf` at the limit
// gives leaf(19, 7) = 64 and leaf(64, 19) = 211, together 275.
const RouteCase kRouteCases[] = {
    {"pure and framed functions passed as values and called through a parameter",
     "fn double(x: int) -> int:\n"
     "    return x * 2 % 1000003\n"
     "fn bump(x: int) -> int:\n"
     "    let c = 0\n"
     "    while c < 3:\n"
     "        c = c + 1\n"
     "    return (x + c) % 1000003\n" APPLY_TWICE
     "fn work() -> int:\n"
     "    let s = 1\n"
     "    let i = 0\n"
     "    while i < 40:\n"
     "        if i % 2 == 0:\n"
     "            s = apply_twice(double, s + i % 11)\n"
     "        else:\n"
     "            s = apply_twice(bump, s)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "837606\n"},
    {"a truth value and a two-parameter function through values, results in expressions",
     "fn less(a: int, b: int) -> bool:\n"
     "    return a < b\n"
     "fn pick(p: fn(int, int) -> bool, a: int, b: int) -> int:\n"
     "    if p(a, b):\n"
     "        return a\n"
     "    return b\n"
     "fn sub(a: int, b: int) -> int:\n"
     "    return a - b\n"
     "fn fold(g: fn(int, int) -> int, n: int) -> int:\n"
     "    let acc = 0\n"
     "    let i = 0\n"
     "    while i < n:\n"
     "        acc = g(acc, i) + 1\n"
     "        i = i + 1\n"
     "    return acc\n"
     "print(pick(less, 3, 9) * 100 + pick(less, 9, 3))\n"
     "print(fold(sub, 10))\n",
     true, "303\n-35\n"},
    {"a function value kept in a local, called with its result stored and pushed",
     "fn triple(x: int) -> int:\n"
     "    let y = x * 3\n"
     "    if y > 50:\n"
     "        return y - 50\n"
     "    return y\n"
     "fn work() -> int:\n"
     "    let f = triple\n"
     "    let a = f(7)\n"
     "    let b = f(a) + f(2) * 10\n"
     "    return a * 1000 + b\n"
     "print(work())\n",
     true, "21073\n"},
    {"recursion through a function value up to the last frame (pure and framed callees)",
     "fn id(x: int) -> int:\n"
     "    return x + 100\n"
     "fn slow(x: int) -> int:\n"
     "    let y = x\n"
     "    while y < 3:\n"
     "        y = y + 1\n"
     "    return y\n"
     "fn down(f: fn(int) -> int, n: int) -> int:\n"
     "    if n == 0:\n"
     "        return f(0)\n"
     "    return 1 + down(f, n - 1)\n"
     "print(down(id, 14))\n"
     "print(down(slow, 14))\n",
     true, "114\n17\n"},
    {"a pure function through a value one frame past the depth limit",
     "fn id(x: int) -> int:\n"
     "    return x + 100\n"
     "fn down(f: fn(int) -> int, n: int) -> int:\n"
     "    if n == 0:\n"
     "        return f(0)\n"
     "    return 1 + down(f, n - 1)\n"
     "print(down(id, 15))\n",
     false, "maximum call depth exceeded @5:17", false},
    {"a framed function through a value one frame past the depth limit",
     "fn slow(x: int) -> int:\n"
     "    let y = x\n"
     "    while y < 3:\n"
     "        y = y + 1\n"
     "    return y\n"
     "fn down(f: fn(int) -> int, n: int) -> int:\n"
     "    if n == 0:\n"
     "        return f(0)\n"
     "    return 1 + down(f, n - 1)\n"
     "print(down(slow, 15))\n",
     false, "maximum call depth exceeded @8:17", false},
    {"division by zero inside a function called through a value",
     "fn div(a: int, b: int) -> int:\n"
     "    return a / b\n"
     "fn call2(g: fn(int, int) -> int, a: int, b: int) -> int:\n"
     "    return g(a, b)\n"
     "print(call2(div, 7, 2))\n"
     "print(call2(div, 7, 0))\n",
     false, "division by zero @2:14"},
    {"overflow inside a function called through a value, after calls that fit",
     "fn mul(a: int, b: int) -> int:\n"
     "    return a * b\n"
     "fn call2(g: fn(int, int) -> int, a: int, b: int) -> int:\n"
     "    return g(a, b)\n"
     "let i = 0\n"
     "let x: int = 3\n"
     "while i < 70:\n"
     "    x = call2(mul, x, 2)\n"
     "    i = i + 1\n"
     "print(x)\n",
     false, "integer overflow @2:14"},
    {"results stored into a captured local, which lives in a shared cell",
     "fn sq(x: int) -> int:\n"
     "    let y = x\n"
     "    while y > 100:\n"
     "        y = y - 100\n"
     "    return y * y\n"
     "fn work() -> int:\n"
     "    let t = 0\n"
     "    let s = 0\n"
     "    let keep = fn [borrow mut t](k: int) -> int:\n"
     "        t = sq(k)\n"
     "        return t + 1\n"
     "    let i = 0\n"
     "    while i < 5:\n"
     "        s = s + keep(i * 37)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "9275\n"},
    {"a closure returning the variable it borrows, and returns of plain locals",
     "fn pass(x: int) -> int:\n"
     "    let y = x\n"
     "    return y\n"
     "fn work() -> int:\n"
     "    let total = 5\n"
     "    let get = fn [borrow total]() -> int:\n"
     "        return total\n"
     "    let s = get() * 10\n"
     "    return pass(s) + get()\n"
     "print(work())\n",
     true, "55\n"},
    {"returns from inside a match arm and a for loop",
     "enum Shape:\n"
     "    Square(int)\n"
     "    Rect(int)\n"
     "fn area(s: Shape) -> int:\n"
     "    match s:\n"
     "        case Shape.Square(k):\n"
     "            return k * k\n"
     "        case _:\n"
     "            return 0\n"
     "fn first_big(k: int) -> int:\n"
     "    let xs = [3, 12, 40]\n"
     "    for x in xs:\n"
     "        if x > 10:\n"
     "            return k + 1\n"
     "    return -1\n"
     "fn work() -> int:\n"
     "    let t = area(Shape.Square(6)) + area(Shape.Rect(5))\n"
     "    return t * 1000 + first_big(10) * 10\n"
     "print(work())\n",
     true, "36110\n"},
    {"recursive calls with a branch, results added on the stack and compared",
     "fn fib(n: int) -> int:\n"
     "    if n < 2:\n"
     "        return n\n"
     "    return fib(n - 1) + fib(n - 2)\n"
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 12:\n"
     "        if fib(i) > 20:\n"
     "            s = s + fib(i) % 7\n"
     "        s = (s + fib(i) + i) % 1000003\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "315\n"},
    {"sized integer results of calls, wrapping where the type wraps",
     "fn mix(a: u32, b: u32) -> u32:\n"
     "    return a * 65599 + b\n"
     "fn step(x: u8) -> u8:\n"
     "    return x * 7 + 3\n"
     "fn work() -> u32:\n"
     "    let h: u32 = 0\n"
     "    let k: u32 = 1\n"
     "    let u: u8 = 1\n"
     "    let i = 0\n"
     "    while i < 30:\n"
     "        u = step(u)\n"
     "        h = mix(h, k)\n"
     "        k = k + 2\n"
     "        i = i + 1\n"
     "    print(u)\n"
     "    return h\n"
     "print(work())\n",
     true, "185\n3820159966\n"},
    {"pure functions with locals called from statements, their results mixed with locals and held values",
     "fn leaf(a: int, b: int) -> int:\n"
     "    let t = a * 3 + b\n"
     "    return t % 1009\n"
     "fn big(a: int) -> bool:\n"
     "    let t = a * 2\n"
     "    return t > 900\n"
     "fn work() -> int:\n"
     "    let s = 1\n"
     "    let n = 0\n"
     "    let i = 0\n"
     "    while i < 30:\n"
     "        let u = leaf(i, s)\n"
     "        s = (s * 2 + leaf(u, i) * leaf(i, u) - u) % 1000003\n"
     "        if big(u):\n"
     "            n = n + 1\n"
     "        i = i + 1\n"
     "    return s * 100 + n\n"
     "print(work())\n",
     true, "28799918\n"},
    {"a pure function with locals called from a statement at the depth limit",
     "fn leaf(a: int, b: int) -> int:\n"
     "    let t = a * 3 + b\n"
     "    return t % 1009\n"
     "fn down(n: int, a: int) -> int:\n"
     "    if n == 0:\n"
     "        let u = leaf(a, 7)\n"
     "        return u + leaf(u, a)\n"
     "    return down(n - 1, a + 1)\n"
     "print(down(14, 5))\n",
     true, "275\n"},
    {"a pure function with locals called from a statement one frame past the depth limit",
     "fn leaf(a: int, b: int) -> int:\n"
     "    let t = a * 3 + b\n"
     "    return t % 1009\n"
     "fn down(n: int, a: int) -> int:\n"
     "    if n == 0:\n"
     "        let u = leaf(a, 7)\n"
     "        return u + leaf(u, a)\n"
     "    return down(n - 1, a + 1)\n"
     "print(down(15, 5))\n",
     false, "maximum call depth exceeded @6:18", false},
    {"remainder by zero inside a pure function with locals called from a statement",
     "fn leaf(a: int, b: int) -> int:\n"
     "    let t = a * b\n"
     "    return t % b\n"
     "fn work(x: int, y: int) -> int:\n"
     "    let u = leaf(x, y) + 1\n"
     "    return u\n"
     "print(work(6, 4))\n"
     "print(work(5, 0))\n",
     false, "division by zero @3:14"},
    {"overflow inside a pure function with locals called from a statement",
     "fn leaf(a: int, b: int) -> int:\n"
     "    let t = a * b\n"
     "    return t % 7\n"
     "fn work(x: int, y: int) -> int:\n"
     "    let u = leaf(x, y) + 1\n"
     "    return u\n"
     "print(work(6, 4))\n"
     "print(work(4611686018427387904, 4))\n",
     false, "integer overflow @2:15"},
    {"arguments `local + constant` and `local - constant`, exact at the ends of the range",
     "fn f(n: int) -> int:\n"
     "    return n % 1000\n"
     "fn work(k: int) -> int:\n"
     "    return f(k - 1) * 1000 + f(k + 1)\n"
     "print(work(5))\n"
     "print(work(9223372036854775806))\n"
     "print(work(0 - 9223372036854775807))\n",
     true, "4006\n805807\n-808806\n"},
    {"an argument `local + constant` that overflows",
     "fn f(n: int) -> int:\n"
     "    return n % 1000\n"
     "fn work(k: int) -> int:\n"
     "    return f(k - 1) * 1000 + f(k + 1)\n"
     "print(work(5))\n"
     "print(work(9223372036854775807))\n",
     false, "integer overflow @4:34"},
    {"an argument `local - constant` that overflows",
     "fn f(n: int) -> int:\n"
     "    return n % 1000\n"
     "fn work(k: int) -> int:\n"
     "    return f(k - 1) * 1000 + f(k + 1)\n"
     "print(work(5))\n"
     "print(work(0 - 9223372036854775807 - 1))\n",
     false, "integer overflow @4:16"},
};

#undef APPLY_TWICE

// Covers results that depend on exact integer handling. The doubling program starts from 3: 3 *
// 2^61 still fits in 64 signed bits and 3 * 2^62 does not, so the 62nd call fails, well before the
// loop's 70 rounds end. The `u8` program wraps instead of failing: 73 * 7 + 3 = 514 becomes 2.
TEST(VmCallRoute, AgreesWithTheInstructionsRunOneByOne) { vm_source::expect_both_vm_routes(kRouteCases); }

// The three programs that exceed the depth limit set `tree_words_alike` to false, because the tree
// interpreter reports that failure in other words; the arithmetic failures keep the default and so
// must match in message and position.
TEST(VmCallRoute, AgreesWithTheTreeInterpreter) { vm_source::expect_tree_agrees_with_vm(kRouteCases); }

// A call through a function value checks the callee's entry as a direct call does, whether the
// callee is pure (computed without a frame when its entry is sound) or needs a frame; `run`
// compares the main loop's steps with the instructions run one by one.
TEST(VmCallRoute, FunctionValuesOfBadEntriesFailAsDirectCallsDo) {
    // A callee body with the output a sound call must print. Both bodies take one parameter in
    // slot 0, and the call passes 1.
    struct Callee {
        const char* name;
        CanonicalBytecodeBody code;
        // The two outputs differ, 2 against 1, so a result also shows which body was run.
        const char* output;
    };
    // The first body adds 1 to its argument. The second returns its argument unchanged: its
    // `jump(2)` goes to the `ret` that follows anyway, so the jump leaves the result alone and
    // serves to make the body one that needs a frame.
    const std::vector<Callee> callees = {
        {"pure", body({load(0), cint(1), bin(BinOp::Add), ret()}, 1), "2\n"},
        {"framed", body({load(0), jump(2), ret()}, 1), "1\n"},
    };
    // One way to spoil the callee's entry or the call itself, with the message that must result.
    struct Case {
        const char* name;
        // Edits the project after it is built and before it runs, so a record can be given
        // contents that the builder call below did not produce.
        std::function<void(CanonicalBytecodeProject&)> change;
        // The instance named by the function value. The project has a single function at index 0,
        // so 4 names an entry that does not exist.
        std::uint32_t instance;
        // Used twice, for the number of arguments pushed and for the count in the call
        // instruction, so the stack holds what the call asks for even when the arity is wrong.
        std::uint32_t argc;
        const char* message;  // empty: the call succeeds
    };
    // The sound row is the control: without it, a callee that failed for some unrelated reason
    // could go unnoticed. A wrong convention and a wrong arity share one message. In the row with
    // the table out of order, index 0 holds a record that claims to be instance 3, and in the row
    // after it the parameter names slot 9 of a body that has one slot.
    const std::vector<Case> cases = {
        {"sound", [](auto&) {}, 0, 1, ""},
        {"C convention", [](auto& p) { p.functions[0].convention = quarn_ast::CallConvention::C; }, 0, 1,
         "invalid canonical function entry"},
        {"external", [](auto& p) { p.functions[0].external = true; }, 0, 1,
         "hosted execution cannot enter an external declaration"},
        {"table not canonical", [](auto& p) { p.functions[0].instance = FunctionInstanceId{3}; }, 0, 1,
         "function instance table is not canonical"},
        {"parameter beyond the slots", [](auto& p) { p.functions[0].params[0].id = LocalId{9}; }, 0, 1,
         "local slot missing"},
        {"wrong arity", [](auto&) {}, 0, 0, "invalid canonical function entry"},
        {"missing instance", [](auto&) {}, 4, 1, "function instance missing"},
    };
    // Runs the full set of spoiled entries against both bodies, because a pure callee skips the
    // frame and must not skip the entry checks with it.
    for (const Callee& callee : callees) {
        for (const Case& c : cases) {
            // Built anew for each pair, so that an edit made by one case cannot carry over into
            // the next. The program's own entry is empty here and is replaced below.
            auto project = Program(body({})).fn(callee.code, {0}).project;
            c.change(project);
            // The function value goes onto the stack first, below its arguments, which is where
            // the indirect call looks for its callee.
            std::vector<Ins> entry = {function(c.instance)};
            // With an `argc` of 0 nothing is pushed here, and the call finds the function value
            // directly on top of the stack.
            for (std::uint32_t i = 0; i < c.argc; ++i) entry.push_back(cint(1));
            // The call is the instruction marked 2:2. An error expected there must come from the
            // call, so a function value naming a missing instance has to be pushed without
            // complaint and refused when it is called.
            entry.insert(entry.end(), {pos(call_indirect(c.argc), 2, 2), print(1), pop(), halt()});
            project.entry = body(entry);
            // An empty message marks the case that must succeed; its expected output belongs to
            // the callee, not to the case.
            if (*c.message == 0) {
                EXPECT_EQ(output_of(project), callee.output) << callee.name << ", " << c.name;
            } else {
                // The expected text does not depend on the callee, so both bodies must fail with
                // the same message at the same position.
                EXPECT_EQ(error_of(project), at_pos(c.message, 2, 2)) << callee.name << ", " << c.name;
            }
        }
    }
}

}  // namespace
