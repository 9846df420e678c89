// List element paths inside integer statements and loops (an index read from a register, or
// computed with a constant added or taken away), and the operations fused with the ones after
// them (an `int` comparison with its branch, `x = y + constant` stored at once) give what the
// instructions give one by one and what the tree interpreter gives: the same output, and the same
// message at the same position when a program fails somewhere inside such a loop.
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

// One program of the table together with the result it must give. The same rows serve the
// comparison inside the VM and the comparison with the tree interpreter, so a row has to hold for
// both: the full text for the VM, and at least success or failure for the tree.
struct ElementCase {
    const char* name;
    const char* source;
    // Tells which of the two meanings `expected` has: true for printed output, false for an error.
    // For the tree interpreter a false value also means that `expected` is not compared at all.
    bool ok;
    const char* expected;  // the printed output, or the error as "message @line:column"
};

// Most programs fold what they read into one number, so a wrong or stale index changes the digits.
// Negative indices count from the end: with four elements, `xs[j - 1]` at j = 0 reads 40, and the
// loop fails only at j = 5 with index 4. Sized integers wrap where `int` reports an overflow: for
// a `u8` j of 250, `j + 8` is 258 - 256 = 2, so the reads go through elements 2, 3 and 4 and fail
// at index 5, when j is 253. A new row is picked up by both tests that use the table.
const ElementCase kElementCases[] = {
    {"a bubble sort of i32 values: neighbours compared and swapped through j and j + 1",
     "fn work() -> int:\n"
     "    let xs = [5, 3, 9, 1, 7, 2, 8, 6, 4, 0]\n"
     "    let n = 10\n"
     "    while n > 1:\n"
     "        let j = 0\n"
     "        while j < n - 1:\n"
     "            if xs[j] > xs[j + 1]:\n"
     "                let t = xs[j]\n"
     "                xs[j] = xs[j + 1]\n"
     "                xs[j + 1] = t\n"
     "            j = j + 1\n"
     "        n = n - 1\n"
     "    let s: int = 0\n"
     "    let k = 0\n"
     "    while k < 10:\n"
     "        s = s * 10 + xs[k]\n"
     "        k = k + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "123456789\n"},
    {"a bubble sort of int values, descending, with int indices",
     "fn work() -> int:\n"
     "    let xs: list[int] = [5, -3, 9, 1, -7, 2, 8, 6, 4, 0]\n"
     "    let n: int = 10\n"
     "    while n > 1:\n"
     "        let j: int = 0\n"
     "        while j < n - 1:\n"
     "            if xs[j] < xs[j + 1]:\n"
     "                let t = xs[j]\n"
     "                xs[j] = xs[j + 1]\n"
     "                xs[j + 1] = t\n"
     "            j = j + 1\n"
     "        n = n - 1\n"
     "    return xs[0] * 1000000 + xs[4] * 10000 + xs[8] * 100 + xs[9]\n"
     "print(work())\n",
     true, "9039693\n"},
    {"stores through neighbouring offsets read back each through its own offset",
     "fn work() -> int:\n"
     "    let xs: list[int] = [0, 0, 0, 0, 0, 0]\n"
     "    let s: int = 0\n"
     "    let j: int = 1\n"
     "    while j < 5:\n"
     "        xs[j] = j\n"
     "        xs[j + 1] = j * 10\n"
     "        xs[j - 1] = j * 100\n"
     "        s = s * 7 + xs[j] + xs[j + 1] * 3 + xs[j - 1] * 5\n"
     "        j = j + 1\n"
     "    return s * 1000 + xs[0] + xs[5]\n"
     "print(work())\n",
     true, "247446140\n"},
    {"an index running off the end stops the loop at the failing read, the earlier stores kept",
     "fn work() -> int:\n"
     "    let xs = [1, 2, 3, 4]\n"
     "    let s = 0\n"
     "    let j = 0\n"
     "    while j < 4:\n"
     "        xs[j] = xs[j] * 2\n"
     "        s = s + xs[j + 1]\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "index out of range: index=4 length=4 @7:22"},
    {"an int index running off the end at a store after a read of the same round",
     "fn work() -> int:\n"
     "    let xs: list[int] = [1, 2, 3]\n"
     "    let s: int = 0\n"
     "    let j: int = 0\n"
     "    while j < 10:\n"
     "        s = s + xs[j]\n"
     "        xs[j + 1] = s\n"
     "        j = j + 1\n"
     "    print(s)\n"
     "    return s\n"
     "print(work())\n",
     false, "index out of range: index=3 length=3 @7:14"},
    {"an i32 index below zero",
     "fn work() -> int:\n"
     "    let xs = [10, 20, 30, 40]\n"
     "    let s = 0\n"
     "    let j = 0\n"
     "    while j < 6:\n"
     "        s = s * 3 + xs[j - 1]\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "index out of range: index=4 length=4 @6:26"},
    {"an int index below zero",
     "fn work() -> int:\n"
     "    let xs: list[int] = [10, 20, 30, 40]\n"
     "    let s: int = 0\n"
     "    let j: int = 0\n"
     "    while j < 6:\n"
     "        s = s * 3 + xs[j - 4]\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "5270\n"},
    {"an int index whose constant overflows",
     "fn work() -> int:\n"
     "    let xs: list[int] = [1, 2, 3]\n"
     "    let s: int = 0\n"
     "    let j: int = 1\n"
     "    while j < 3:\n"
     "        s = s + xs[j + 9223372036854775807]\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "integer overflow @6:22"},
    {"a u8 index wrapping round, then running off the end",
     "fn work() -> int:\n"
     "    let xs = [1, 2, 3, 4, 5]\n"
     "    let s: int = 0\n"
     "    let j: u8 = 250\n"
     "    while j > 3:\n"
     "        s = s * 10 + xs[j + 8]\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "index out of range: index=5 length=5 @6:27"},
    {"a list shared with another variable: the stores are seen through both",
     "fn work() -> int:\n"
     "    let xs: list[int] = [1, 2, 3, 4]\n"
     "    let ys = xs\n"
     "    let j: int = 0\n"
     "    while j < 3:\n"
     "        xs[j + 1] = xs[j + 1] + xs[j]\n"
     "        j = j + 1\n"
     "    return ys[3] * 100 + xs[3]\n"
     "print(work())\n",
     true, "1010\n"},
    {"the list replaced between runs of the inner loop (its cells found again each run)",
     "fn work() -> int:\n"
     "    let a: list[int] = [1, 2, 3]\n"
     "    let b: list[int] = [10, 20, 30, 40, 50]\n"
     "    let xs = a\n"
     "    let s: int = 0\n"
     "    let round: int = 0\n"
     "    while round < 4:\n"
     "        let n: int = len(xs)\n"
     "        let j: int = 0\n"
     "        while j < n - 1:\n"
     "            xs[j + 1] = xs[j + 1] + xs[j]\n"
     "            s = s + xs[j + 1]\n"
     "            j = j + 1\n"
     "        if round % 2 == 0:\n"
     "            xs = b\n"
     "        else:\n"
     "            xs = a\n"
     "        round = round + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "1053\n"},
    {"lists of lists indexed by offsets on both levels",
     "fn work() -> int:\n"
     "    let g = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 2:\n"
     "        let j = 0\n"
     "        while j < 2:\n"
     "            g[i + 1][j + 1] = g[i + 1][j + 1] + g[i][j]\n"
     "            s = s * 10 + g[i + 1][j + 1] % 10\n"
     "            j = j + 1\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "6825\n"},
    {"a struct's list field indexed by offsets",
     "struct Bag:\n"
     "    xs: list[int]\n"
     "    n: int\n"
     "fn work() -> int:\n"
     "    let b = Bag(xs=[3, 1, 4, 1, 5], n=0)\n"
     "    let j: int = 1\n"
     "    while j < 4:\n"
     "        b.n = b.n * 10 + b.xs[j + 1] - b.xs[j - 1]\n"
     "        j = j + 1\n"
     "    return b.n\n"
     "print(work())\n",
     true, "101\n"},
    {"every comparison as a branch and as a loop exit, against values and constants",
     "fn work() -> int:\n"
     "    let xs: list[int] = [4, 1, 4, 7, 0, -4]\n"
     "    let s: int = 0\n"
     "    let j: int = 0\n"
     "    while j <= 4:\n"
     "        if xs[j] < xs[j + 1]:\n"
     "            s = s + 1\n"
     "        if xs[j] <= xs[j + 1]:\n"
     "            s = s + 10\n"
     "        if xs[j] > xs[j + 1]:\n"
     "            s = s + 100\n"
     "        if xs[j] >= xs[j + 1]:\n"
     "            s = s + 1000\n"
     "        if xs[j] == xs[j + 1]:\n"
     "            s = s + 10000\n"
     "        if xs[j] != xs[j + 1]:\n"
     "            s = s + 100000\n"
     "        if xs[j] == 4:\n"
     "            s = s + 1000000\n"
     "        if xs[j] != 4:\n"
     "            s = s + 10000000\n"
     "        if xs[j] < 4:\n"
     "            s = s + 100000000\n"
     "        if xs[j] >= 4:\n"
     "            s = s + 1000000000\n"
     "        j = j + 1\n"
     "    let k: int = 10\n"
     "    while k != s % 7:\n"
     "        k = k - 1\n"
     "    let m: int = 0\n"
     "    while m * 2 >= m - 5:\n"
     "        m = m - 1\n"
     "    let q: int = 0\n"
     "    while q + 1 > q * 3:\n"
     "        q = q + 1\n"
     "    let r: int = 0\n"
     "    while r * r == r:\n"
     "        r = r + 1\n"
     "    return s * 10000 + k * 1000 + m * 100 + q * 10 + r\n"
     "print(work())\n",
     true, "32325033225412\n"},
    {"comparisons of signed and unsigned sized values around their sign bit",
     "fn work() -> int:\n"
     "    let a: list[i8] = [100, -100, 127, -128, 0]\n"
     "    let b: list[u8] = [100, 200, 127, 128, 0]\n"
     "    let s: int = 0\n"
     "    let j: int = 0\n"
     "    while j < 4:\n"
     "        if a[j] < a[j + 1]:\n"
     "            s = s * 10 + 1\n"
     "        if b[j] < b[j + 1]:\n"
     "            s = s * 10 + 2\n"
     "        if a[j] >= 0:\n"
     "            s = s * 10 + 3\n"
     "        if b[j] > 127:\n"
     "            s = s * 10 + 4\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "23142314\n"},
    {"an int counter moved on by a constant overflows where the store would",
     "fn work() -> int:\n"
     "    let xs: list[int] = [1, 2]\n"
     "    let x: int = 9223372036854775805\n"
     "    let j: int = 0\n"
     "    while j < 10:\n"
     "        xs[0] = xs[1] + j\n"
     "        x = x + 1\n"
     "        j = j + 1\n"
     "    return x\n"
     "print(work())\n",
     false, "integer overflow @7:15"},
    {"int counters taken down by a constant, and a store into another local",
     "fn work() -> int:\n"
     "    let xs: list[int] = [2, 3, 5, 7]\n"
     "    let s: int = 0\n"
     "    let j: int = 3\n"
     "    let k: int = 0\n"
     "    while j >= 0:\n"
     "        s = s * 10 + xs[j]\n"
     "        k = j - 2\n"
     "        j = j - 1\n"
     "    return s * 10 + k\n"
     "print(work())\n",
     true, "75318\n"},
    {"an i16 counter wrapping as it is moved on and taken down",
     "fn work() -> int:\n"
     "    let xs = [1, 2, 3]\n"
     "    let s: int = 0\n"
     "    let c: i16 = 32766\n"
     "    let d: u16 = 1\n"
     "    let j: int = 0\n"
     "    while j < 3:\n"
     "        s = s + xs[j]\n"
     "        c = c + 1\n"
     "        d = d - 1\n"
     "        j = j + 1\n"
     "    print(c)\n"
     "    print(d)\n"
     "    return s\n"
     "print(work())\n",
     true, "-32767\n65534\n6\n"},
    {"the index local stored in the round before a second read through it",
     "fn work() -> int:\n"
     "    let xs: list[int] = [1, 2, 3, 4, 5, 6, 7, 8]\n"
     "    let s: int = 0\n"
     "    let j: int = 0\n"
     "    while j < 6:\n"
     "        s = s * 10 + xs[j + 1]\n"
     "        j = j + 1\n"
     "        s = s * 10 + xs[j + 1]\n"
     "    return s\n"
     "print(work())\n",
     true, "233445566778\n"},
    {"particles: a list of structs whose elements' fields are read, compared and stored",
     "struct P:\n"
     "    pos: int\n"
     "    vel: int\n"
     "fn work() -> int:\n"
     "    let ps = [P(pos=0, vel=1), P(pos=7, vel=-2), P(pos=3, vel=0), P(pos=9, vel=4)]\n"
     "    let round = 0\n"
     "    while round < 5:\n"
     "        let j = 0\n"
     "        while j < 4:\n"
     "            ps[j].pos = (ps[j].pos + ps[j].vel + round) % 11\n"
     "            if ps[j].pos > 5:\n"
     "                ps[j].vel = ps[j].vel - 1\n"
     "            else:\n"
     "                ps[j].vel = ps[j].vel + 1\n"
     "            j = j + 1\n"
     "        round = round + 1\n"
     "    let s: int = 0\n"
     "    let k = 0\n"
     "    while k < 4:\n"
     "        s = s * 100 + ps[k].pos * 10 + ps[k].vel\n"
     "        k = k + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "101998205\n"},
    {"neighbouring structs of a list through offsets, one running off the end",
     "struct P:\n"
     "    a: int\n"
     "    b: int\n"
     "fn work() -> int:\n"
     "    let ps = [P(a=1, b=2), P(a=3, b=4), P(a=5, b=6)]\n"
     "    let qs = ps\n"
     "    let s: int = 0\n"
     "    let j = 0\n"
     "    while j < 3:\n"
     "        ps[j].b = ps[j].b + ps[j + 1].a\n"
     "        s = s * 10 + qs[j].b\n"
     "        print(s)\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "index out of range: index=3 length=3 @10:34"},
    {"a list of structs with different fields read by position",
     "struct P:\n"
     "    a: int\n"
     "    b: int\n"
     "    c: int\n"
     "fn work() -> int:\n"
     "    let ps = [P(a=1, b=2, c=3), P(c=6, a=4, b=5)]\n"
     "    let s: int = 0\n"
     "    let j: int = 0\n"
     "    while j < 2:\n"
     "        s = s * 1000 + ps[j].c * 100 + ps[j].a * 10 + ps[j].b\n"
     "        ps[j].c = ps[j].a - ps[j - 1].c\n"
     "        j = j + 1\n"
     "    return s * 100 + ps[0].c * 10 + ps[1].c\n"
     "print(work())\n",
     true, "31264459\n"},
    {"a list of texts compared element by element",
     "fn work() -> int:\n"
     "    let xs = [\"a\", \"b\", \"b\", \"c\"]\n"
     "    let s = 0\n"
     "    let j = 0\n"
     "    while j < 3:\n"
     "        if xs[j] == xs[j + 1]:\n"
     "            s = s + 1\n"
     "        j = j + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "1\n"},
};

// Hands over the whole table, failing rows included, so here the message and the position of an
// error matter as well as the printed output. This is the strict half of the comparison; the test
// after it asks less of the failing rows.
TEST(VmElementPaths, AgreeWithTheInstructionsRunOneByOne) { vm_source::expect_both_vm_routes(kElementCases); }

// The tree interpreter words an index failure otherwise (and places it at the index): it only
// has to fail as well.
TEST(VmElementPaths, AgreeWithTheTreeInterpreter) {
    // The checks in this loop are EXPECTs, so one wrong row does not hide the rows after it. The
    // row's name is added to each message because the source line of the check is the same for all
    // of them.
    for (const ElementCase& c : kElementCases) {
        const Outcome tree = on_tree(c.source);
        if (c.ok) {
            // Compares the success flag and the text at once, so a program that fails with some
            // message cannot pass for one that printed it. The parentheses around `Outcome{...}`
            // are needed: the preprocessor does not treat braces as grouping, and would otherwise
            // split the macro's arguments at the comma inside them.
            EXPECT_EQ(tree, (Outcome{true, c.expected})) << c.name;
        } else {
            // The outcome's text is left out of the comparison for failing rows, for the overflow
            // rows just as for the index rows. Their exact message and position are held by the VM
            // test alone.
            EXPECT_FALSE(tree.ok) << c.name;
        }
    }
}


// A loop over a list of structs reads and stores its elements' fields as paths whose index is a
// register, and its comparisons branch at once.
TEST(VmElementPaths, StructListLoopUsesRegisterIndexedPaths) {
    using quarn_vm::canonical::RegOp;
    // `work` is the only function, so it is the one whose register form is examined below. The
    // list comes in as a parameter and is built at the call, which keeps the building of the
    // structs out of that form. The index `j` is a local, while the loop's bound and the 5 it
    // compares with are constants; the checks on the fused comparisons depend on this. The reads
    // `ps[0].pos` and `ps[1].pos` have constant indices but come after the loop, outside the range
    // that is counted.
    const std::string source =
        "struct P:\n"
        "    pos: int\n"
        "    vel: int\n"
        "fn work(ps: list[P]) -> int:\n"
        "    let j = 0\n"
        "    while j < 2:\n"
        "        ps[j].pos = ps[j].pos + ps[j].vel\n"
        "        if ps[j].pos > 5:\n"
        "            ps[j].vel = ps[j].vel - 1\n"
        "        j = j + 1\n"
        "    return ps[0].pos * 10 + ps[1].pos\n"
        "print(work([P(pos=4, vel=3), P(pos=1, vel=2)]))\n";
    const auto form = vm_source::first_function_form(source);
    // Has to be an ASSERT: the lines below dereference `form`, and an EXPECT would go on with an
    // empty optional.
    ASSERT_TRUE(form.has_value());
    const std::size_t head = form->first_loop_head();
    // One past the jump that closes the loop, so that the range from `head` to `back` takes in the
    // loop's condition, its body and the jump back, and leaves out the setup of `j` and the
    // return.
    const std::size_t back = form->jump_back_to(head) + 1;
    // No step of the loop may be left to the general instruction. A single one would mean that
    // some statement of the body has lost its register form, even if the printed result stayed
    // right.
    EXPECT_EQ(form->count(RegOp::General, head, back), 0);
    // Counts cannot be negative, so a sum of zero means that both are zero. Each path in the loop
    // is indexed by `j`, so none of them should use the path forms that do not take their index
    // from a local.
    EXPECT_EQ(form->count(RegOp::PathRead, head, back) + form->count(RegOp::PathStore, head, back), 0);
    // The source has four such reads: `ps[j].pos` and `ps[j].vel` in the sum, `ps[j].pos` in the
    // comparison and `ps[j].vel` in the subtraction. This is a lower bound, so a form that repeats
    // a read still passes.
    EXPECT_GE(form->count(RegOp::PathReadLocals, head, back), 4);
    // One store for `pos` and one for `vel`. Unlike the reads these are counted exactly, so a
    // store that is repeated fails the test as much as one that is missing.
    EXPECT_EQ(form->count(RegOp::PathStoreLocals, head, back), 2);
    // The loop's condition `j < 2` sits at the head itself, as one instruction that compares a
    // register with a constant and branches.
    EXPECT_EQ(form->code[head].op, RegOp::IntRKJump);
    // The left side is a value just read through a path, so it is in a slot and not in a local's
    // register; that is why this comparison has another form than the one at the head.
    EXPECT_EQ(form->count(RegOp::IntSKJump, head, back), 1);  // `ps[j].pos > 5`
    // Round 0 makes the first `pos` 4 + 3 = 7, which is above 5, so its `vel` drops to 2. Round 1
    // makes the second `pos` 1 + 2 = 3 and skips the branch. The result is 7 * 10 + 3 = 73.
    // Running the program shows that the forms counted above also compute the right values.
    EXPECT_EQ(on_vm(source), (Outcome{true, "73\n"}));
}

// The inner loop of a bubble sort: `xs[j]` reads its index from the register, `xs[j + 1]` from the
// register plus one, and every comparison branches at once.
TEST(VmElementPaths, BubbleSortInnerLoopRunsInRegisterForms) {
    using quarn_vm::canonical::RegOp;
    // Only the inner loop of the sort is written, so the function has a single loop for the search
    // below to find. `n` is declared `i32` to match `j`: the condition `j < n - 1` then works on
    // one integer type throughout, while the elements compared in the body are `int`.
    const std::string source =
        "fn work(xs: list[int], n: i32) -> int:\n"
        "    let j = 0\n"
        "    while j < n - 1:\n"
        "        if xs[j] > xs[j + 1]:\n"
        "            let t = xs[j]\n"
        "            xs[j] = xs[j + 1]\n"
        "            xs[j + 1] = t\n"
        "        j = j + 1\n"
        "    return xs[0]\n"
        "print(work([3, 2, 1], 3))\n";
    const auto form = vm_source::first_function_form(source);
    ASSERT_TRUE(form.has_value());
    const std::size_t head = form->first_loop_head();
    // As in the test above, the end lies one past the closing jump. The `xs[0]` of the return is
    // therefore not among the element reads counted below.
    const std::size_t back = form->jump_back_to(head) + 1;
    EXPECT_EQ(form->count(RegOp::General, head, back), 0);
    // `xs[j]` and `xs[j + 1]`, read twice each and stored once each, are element forms naming
    // their index registers.
    EXPECT_EQ(form->count(RegOp::ElemRead, head, back), 4);
    // The two stores are the two halves of the swap. They are counted even though the swap is
    // skipped in some rounds, since the count is of instructions in the code and not of steps run.
    EXPECT_EQ(form->count(RegOp::ElemStore, head, back), 2);
    // The elements here are plain integers with no field behind the index, so the loop should need
    // no path form of either kind, be it for reading or, in the next check, for storing.
    EXPECT_EQ(form->count(RegOp::PathRead, head, back) + form->count(RegOp::PathReadLocals, head, back), 0);
    EXPECT_EQ(form->count(RegOp::PathStore, head, back) + form->count(RegOp::PathStoreLocals, head, back), 0);
    // `j < n - 1` (all i32) compares two registers, `xs[j] > xs[j + 1]` two slots, each fused with
    // its branch.
    EXPECT_EQ(form->code[head].op, RegOp::IntRRJump);
    EXPECT_EQ(form->count(RegOp::IntSSJump, head, back), 1);
    // `j = j + 1`, and its copy at the jump over it that ends the swap.
    EXPECT_EQ(form->count(RegOp::IntRKTo, head, back), 2);
    // The single pass compares 3 with 2 and swaps, giving [2, 3, 1], then compares 3 with 1 and
    // swaps, giving [2, 1, 3]. The list is not sorted yet, and `xs[0]` is 2. Both rounds take the
    // branch, so the stores through `j` and `j + 1` both run, and the second round reads what the
    // first one stored.
    EXPECT_EQ(on_vm(source), (Outcome{true, "2\n"}));
}

}  // namespace
