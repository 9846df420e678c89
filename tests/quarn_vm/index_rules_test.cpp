// Indexing on both engines: which index counts from the end (a signed one; an unsigned one is its
// bits read as a number, so a wrapped u64 is past any length), a text's bytes, and where an index
// out of range is reported (the index expression, on every route). Each program runs on the tree
// interpreter, on the VM's register forms and on the VM instruction by instruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quarn_vm/source_support.hpp"

namespace {

struct Case {
    const char* name;
    const char* source;
    bool ok;
    const char* text;  // the output, or the tree's "message @line:column"
    // The VM's failure, whose message adds the values, at the same position; null on success.
    const char* vm_text = nullptr;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // Reads and stores through a wrapped u64, outside and inside loops (the element forms).
        {"a wrapped u64 reads past the end of a list",
         "let xs = [10, 20, 30]\nlet u: u64 = 0\nu = u - 1\nprint(xs[u])\n",
         false, "index out of range @4:11", "index out of range: index=18446744073709551615 length=3 @4:11"},
        {"a wrapped u64 stores past the end of a list in a loop",
         "fn f():\n    let xs: list[i64] = [1, 2, 3]\n    let i: u64 = 2\n    while i != 7:\n        xs[i] = 0\n"
         "        i = i - 1\nf()\n",
         false, "index out of range @5:13", "index out of range: index=18446744073709551615 length=3 @5:13"},
        {"a u64 register minus one read in a loop",
         "fn f() -> i64:\n    let xs: list[i64] = [1, 2, 3]\n    let i: u64 = 3\n    let total: i64 = 0\n"
         "    while i != 9:\n        total = total + xs[i - 1]\n        i = i - 1\n    return total\nprint(f())\n",
         false, "index out of range @6:30", "index out of range: index=18446744073709551615 length=3 @6:30"},
        {"a wrapped u64 through a struct field's list",
         "struct Bag:\n    items: list[i64]\nfn f():\n    let b = Bag(items=[1, 2])\n    let u: u64 = 0\n"
         "    u = u - 1\n    b.items[u] = 5\nf()\n",
         false, "index out of range @7:14", "index out of range: index=18446744073709551615 length=2 @7:14"},
        {"a wrapped u64 as the inner index of nested lists in a loop",
         "fn f() -> i64:\n    let grid: list[list[i64]] = [[1, 2], [3, 4]]\n    let r: u64 = 1\n    let c: u64 = 1\n"
         "    let total: i64 = 0\n    while r != 5:\n        total = total + grid[r][c]\n        c = c - 1\n"
         "        if c == 0:\n            r = 0\n    return total\nprint(f())\n",
         false, "index out of range @7:34", "index out of range: index=18446744073709551615 length=2 @7:34"},
        {"a wrapped u64 into an array",
         "let a: array[i64, 3] = [1, 2, 3]\nlet u: u64 = 1\nprint(a[u], a[u - 2])\n",
         false, "index out of range @3:17", "index out of range: index=18446744073709551615 length=3 @3:17"},
        {"unsigned indices of every width in range",
         "let xs: list[i64] = [10, 20, 30, 40]\nlet w: u8 = 3\nlet x: u16 = 2\nlet y: u32 = 1\nlet z: u64 = 0\n"
         "let s: usize = 2\nxs[y] = 21\nprint(xs[w], xs[x], xs[y], xs[z], xs[s])\n",
         true, "40 30 21 10 30\n"},
        {"an unsigned loop over a list reads and writes every element",
         "fn f() -> i64:\n    let xs: list[i64] = [1, 2, 3]\n    let i: u64 = 0\n    let total: i64 = 0\n"
         "    while i < 3:\n        xs[i] = xs[i] * 10\n        total = total + xs[i]\n        i = i + 1\n"
         "    return total\nprint(f())\n",
         true, "60\n"},
        // Signed indices: a negative one counts from the end, in loops as outside.
        {"a signed negative index in a loop counts from the end",
         "fn f() -> i64:\n    let xs: list[i64] = [1, 2, 3]\n    let i: i64 = -1\n    let total: i64 = 0\n"
         "    while i >= -3:\n        total = total + xs[i] * 10\n        xs[i] = 0\n        i = i - 1\n"
         "    return total + xs[0]\nprint(f())\n",
         true, "60\n"},
        {"a signed index before the start",
         "fn f() -> i64:\n    let xs: list[i64] = [1, 2, 3]\n    let i: i64 = 0\n    let total: i64 = 0\n"
         "    while i > -9:\n        i = i - 1\n        total = total + xs[i]\n    return total\nprint(f())\n",
         false, "index out of range @7:29", "index out of range: index=-4 length=3 @7:29"},
        {"an int index past the end in a condition",
         "let xs = [1, 2]\nlet i = 0\nwhile xs[i] > 0:\n    i = i + 1\n",
         false, "index out of range @3:11", "index out of range: index=2 length=2 @3:11"},
        // A text's bytes.
        {"bytes of a text by every kind of index",
         "let s = \"hello\"\nlet u: u32 = 4\nprint(s[1], s[-1], s[u], \"abc\"[0] + 1000)\n",
         true, "101 111 111 1097\n"},
        {"a byte past the end of a text",
         "fn f(t: str) -> i32:\n    return t[3]\nprint(f(\"abcd\"))\nprint(f(\"abc\"))\n",
         false, "index out of range @2:15", "index out of range: index=3 length=3 @2:15"},
        {"a wrapped u64 into a text",
         "let s = \"ab\"\nlet u: u64 = 0\nprint(s[u - 1])\n",
         false, "index out of range @3:11", "index out of range: index=18446744073709551615 length=2 @3:11"},
    };
    return table;
}

vm_source::Outcome tree_expected(const Case& c) { return vm_source::Outcome{c.ok, c.text}; }
vm_source::Outcome vm_expected(const Case& c) { return vm_source::Outcome{c.ok, c.ok ? c.text : c.vm_text}; }

TEST(IndexRules, TreeInterpreter) {
    for (const Case& c : cases()) EXPECT_EQ(vm_source::on_tree(c.source), tree_expected(c)) << c.name;
}

TEST(IndexRules, VmRegisterForms) {
    for (const Case& c : cases()) EXPECT_EQ(vm_source::on_vm(c.source), vm_expected(c)) << c.name;
}

TEST(IndexRules, VmInstructionByInstruction) {
    for (const Case& c : cases()) {
        EXPECT_EQ(vm_source::on_vm(c.source, {.fast_path = false}), vm_expected(c)) << c.name;
    }
}

}  // namespace
