// The tree interpreter's `while` loops (integer and truth values of locals, the integer
// operators, text appends, byte reads and writes through functions that only hand their
// parameters on, host buffer and binary calls, element and field places, `let` and nested loops,
// integer calls): each program gives the stated output or fails with the stated message at the
// stated position, and the VM gives the same where it reports failures the same way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/quarn_vm/source_support.hpp"

namespace {

// Runs programs built around `while` loops on the tree interpreter and compares the outcome,
// written out as one string, with the string a table states. The programs are grouped into tables
// by what their loops work on, and a table has one test that walks through it. Most groups go
// through check, which also runs the VM and requires an equal outcome; the list group goes through
// check_tree alone. The memory and host groups need declarations ahead of their programs, which
// their tests join to the source first, so the stated positions count those lines as well.
struct Case {
    // Added to the message of a failed comparison. One test covers a whole table, so without this
    // a report would not say which row went wrong.
    const char* name;
    // In memory_cases and host_cases this is only the part after the shared declarations. It uses
    // names declared there, so it has to be joined to them before it is run.
    const char* source;
    // Success and text share one string: the word ok or error, then the output or the failure
    // between double quotes. A program that prints 369 is stated as ok, a colon, a space and the
    // quoted 369, with a real line break before the closing quote.
    const char* expected;  // as vm_source::PrintTo shows the outcome
};

using vm_source::shown;

constexpr const char* kMemoryFunctions = R"(fn mem_system_alloc_raw(size: int, align: int) -> ptr[u8]:
    return __quarn_runtime.memory_alloc(size, align)

fn mem_system_free_raw(p: ptr[u8], size: int, align: int) -> bool:
    return __quarn_runtime.memory_free(p, size, align)

fn mem_system_read8_raw(p: ptr[u8], offset: int) -> int:
    return __quarn_runtime.memory_read8(p, offset)

fn mem_system_write8_raw(p: ptr[u8], offset: int, byte: int):
    __quarn_runtime.memory_write8(p, offset, byte)

)";

// Rows here must end the same way on both engines, down to the wording of a failure. A program
// that fails on a list index belongs in list_cases instead.
const std::vector<Case>& cases() {
    // Sized integers wrap where the plain int fails. Six additions of 3 take the u8 from 250 to
    // 268, which is kept as 12, and six subtractions of 1 take the u64 from 0 to
    // 18446744073709551610. A signed remainder keeps the sign of its left side: a starts at -7, -7
    // % 3 is -1, and taking off 5 gives -6, then -5, then -7 again, so after six rounds it prints
    // -7. The plain int starting at 9223372036854775800 grows by 1, 2 and 3 to end in 806, and
    // adding 4 fails at the plus sign.
    static const std::vector<Case> table = {
        // Integers and truth values.
        {"counting with the legacy int",
         "fn work() -> int:\n    let s = 0\n    let i = 0\n    while i < 100:\n        s = (s + i * i) % 1003\n"
         "        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "ok: \"369\n\""},
        {"u8 wraps and i32 orders signed",
         "fn work() -> int:\n    let a: u8 = 250\n    let b: i32 = -3\n    let n = 0\n    while b < 3:\n"
         "        a = a + 3\n        b = b + 1\n        n = n + 1\n        # end\n    print(a)\n    return n\nprint(work())\n",
         "ok: \"12\n6\n\""},
        {"sized remainders, orderings and wraps",
         "fn work() -> int:\n    let a: i32 = -7\n    let b: i32 = 3\n    let u: u16 = 65530\n    let w: u64 = 0\n"
         "    let n = 0\n    while u > 10:\n        a = a % b - 5\n        w = w - 1\n        u = u + 1\n"
         "        n = n + 1\n        # end\n    print(a, u, w > 5, w)\n    return n\nprint(work())\n",
         "ok: \"-7 0 true 18446744073709551610\n6\n\""},
        {"a sized remainder by zero fails",
         "fn work() -> int:\n    let m: i64 = 100\n    let d: i64 = 1\n    let r: i64 = 0\n    while d > -5:\n"
         "        r = m % d\n        d = d - 1\n        # end\n    return 0\nprint(work())\n",
         "error: \"division by zero @6:15\""},
        {"the smallest i64 modulo -1 fails",
         "fn work() -> int:\n    let m: i64 = -9223372036854775807\n    let d: i64 = -1\n    let r: i64 = 0\n"
         "    while r < 1:\n        m = m - 1\n        r = m % d\n        # end\n    return 0\nprint(work())\n",
         "error: \"integer overflow @7:15\""},
        {"unsigned remainders",
         "fn work() -> int:\n    let a: u32 = 4000000000\n    let b: u32 = 7\n    let m: u64 = 100\n    let d: u64 = 3\n"
         "    let r: u64 = 0\n    let n = 0\n    while n < 3:\n        a = a % b + a - 5\n        r = r + m % d + d\n"
         "        d = d - 1\n        n = n + 1\n        # end\n    print(a, r)\n    return n\nprint(work())\n",
         "ok: \"3999999993 7\n3\n\""},
        {"an unsigned remainder by zero fails",
         "fn work() -> int:\n    let m: u64 = 100\n    let d: u64 = 3\n    let r: u64 = 0\n    while r < 1000:\n"
         "        r = r + m % d\n        d = d - 1\n        # end\n    return 0\nprint(work())\n",
         "error: \"division by zero @6:19\""},
        {"a truth local as the condition",
         "fn work() -> int:\n    let going = true\n    let i = 0\n    while going:\n        i = i + 2\n"
         "        going = i < 9\n        # end\n    return i\nprint(work())\n",
         "ok: \"10\n\""},
        {"overflow in the body fails at its operator after earlier iterations",
         "fn work() -> int:\n    let s: int = 1\n    let i = 0\n    while i < 100:\n        i = i + 0\n"
         "        s = s * 1000000\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "error: \"integer overflow @6:15\""},
        {"overflow in a later statement after an earlier one ran",
         "fn work() -> int:\n    let s: int = 9223372036854775800\n    let i = 0\n    while i < 100:\n        i = i + 1\n"
         "        s = s + i\n        # end\n    return s\nprint(work())\n",
         "error: \"integer overflow @6:15\""},
        {"division by zero in the condition",
         "fn work() -> int:\n    let d = 3\n    let i = 0\n    while 6 / d > 0:\n        d = d - 1\n"
         "        i = i + 1\n        # end\n    return i\nprint(work())\n",
         "error: \"division by zero @4:13\""},
        {"a print in the body",
         "fn work() -> int:\n    let i = 0\n    while i < 3:\n        print(i)\n        i = i + 1\n        # end\n"
         "    return i\nprint(work())\n",
         "ok: \"0\n1\n2\n3\n\""},
        // Texts.
        {"appending literals and locals",
         "fn work() -> int:\n    let t = \"\"\n    let u = \"xy\"\n    let i = 0\n    while i < 3:\n"
         "        t = t + \"ab\"\n        t = t + u\n        i = i + 1\n        # end\n    print(t)\n"
         "    return len(t)\nprint(work())\n",
         "ok: \"abxyabxyabxy\n12\n\""},
        {"appending a text to itself",
         "fn work() -> str:\n    let t = \"a\"\n    let i = 0\n    while i < 4:\n        t = t + t\n        i = i + 1\n"
         "        # end\n    return t\nprint(work())\n",
         "ok: \"aaaaaaaaaaaaaaaa\n\""},
        {"a copy taken before the loop keeps its text",
         "fn work() -> str:\n    let t = \"q\"\n    let kept = t\n    let i = 0\n    while i < 3:\n"
         "        t = t + \"r\"\n        i = i + 1\n        # end\n    return kept + \"|\" + t\nprint(work())\n",
         "ok: \"q|qrrr\n\""},
        // Places, `let` and nested loops.
        {"fields updated, a truth field as the condition",
         "struct P:\n    x: int\n    y: int\n    on: bool\n\nfn work() -> int:\n"
         "    let p = P(x=1, y=2, on=true)\n    let i = 0\n    while p.on:\n"
         "        p.x = (p.x * 3 + i) % 1000\n        p.y = p.y + p.x\n        p.on = p.y < 500\n"
         "        i = i + 1\n        # end\n    print(p.x, p.y, p.on, i)\n    return p.x\nprint(work())\n",
         "ok: \"908 1355 false 6\n908\n\""},
        {"fields of nested structs and structs in a list",
         "struct In:\n    v: int\n\nstruct Out:\n    a: In\n    b: In\n\nfn work() -> int:\n"
         "    let o = Out(a=In(v=1), b=In(v=2))\n    let ps = [In(v=5), In(v=7)]\n    let i = 0\n"
         "    while i < 10:\n        o.a.v = o.a.v + o.b.v\n        o.b.v = o.a.v - o.b.v\n"
         "        ps[i % 2].v = ps[i % 2].v + ps[(i + 1) % 2].v\n        i = i + 1\n        # end\n"
         "    print(ps[0].v, ps[1].v)\n    return o.a.v * 1000 + o.b.v\nprint(work())\n",
         "ok: \"555 898\n199123\n\""},
        {"overflow inside an inner loop fails at its operator",
         "fn work() -> int:\n    let s: int = 1\n    let i = 0\n    while i < 10:\n        let j = 0\n"
         "        while j < 10:\n            s = s * 3\n            j = j + 1\n            # end\n"
         "        i = i + 1\n    return s\nprint(work())\n",
         "error: \"integer overflow @7:19\""},
        {"division by zero in an inner condition",
         "fn work() -> int:\n    let n = 0\n    let d = 3\n    while d > -1:\n        let j = 0\n"
         "        while j < 6 / d:\n            n = n + 1\n            j = j + 1\n            # end\n"
         "        d = d - 1\n    return n\nprint(work())\n",
         "error: \"division by zero @6:21\""},
        {"locals declared in a body start over in every iteration and every call",
         "fn work() -> int:\n    let total = 0\n    let k = 0\n    while k < 4:\n        let t = k * 10\n"
         "        let k2 = 0\n        while k2 < k:\n            t = t + 1\n            k2 = k2 + 1\n"
         "            # end\n        let big = t > 20\n        while big:\n"
         "            total = total + 100\n            big = false\n        total = total + t\n"
         "        k = k + 1\n    return total\nprint(work())\nprint(work())\n",
         "ok: \"266\n266\n\""},
        {"a loop that never runs its body declares nothing",
         "fn work() -> int:\n    let n = 0\n    let i = 5\n    while i < 3:\n        let j = i\n"
         "        while j < 3:\n            n = n + j\n            j = j + 1\n            # end\n"
         "        i = i + 1\n    return n\nprint(work())\n",
         "ok: \"0\n\""},
    };
    // The row on locals that start over shows what a leftover value would change. For k = 0, 1, 2,
    // 3 the local t ends at 0, 11, 22 and 33, and big is true only for the last two, each adding
    // 100 once, so the total is 66 + 200 = 266. A k2 or big kept from an earlier iteration would
    // change that sum, and the second call must print 266 again.
    return table;
}

// Lists show their elements and index failures their own text only on the tree interpreter, so
// these run on the tree alone.
const std::vector<Case>& list_cases() {
    // Row -1 of the uneven grid is its last one, [3, 4, 5], so all three columns are read; row 0
    // is [1, 2] and fails at column index 2, reported at the second index and not the first. In
    // the row on negative indexes, later rounds read what earlier ones stored: xs[-1] becomes 4 +
    // 1 * 10 = 14, xs[-2] becomes 23, xs[-3] becomes 2 + 23 * 10 = 232, and xs[-4], the first
    // element, becomes 1 + 14 * 10 = 141.
    static const std::vector<Case> table = {
        {"rows of different lengths: a negative row, then a column past the end of a shorter row",
         "fn work() -> int:\n    let grid = [[1, 2], [3, 4, 5]]\n    let s = 0\n    let r = -1\n    while r < 2:\n"
         "        let c = 0\n        while c < 3:\n            s = s + grid[r][c]\n            c = c + 1\n            # end\n"
         "        r = r + 1\n    return s\nprint(work())\n",
         "error: \"index out of range @8:30\""},
        {"a grid of lists read and stored in nested loops",
         "fn work() -> int:\n    let grid = [[1, 2, 3], [4, 5, 6]]\n    let s = 0\n    let round = 0\n"
         "    while round < 3:\n        let r = 0\n        while r < 2:\n            let c = 0\n"
         "            while c < 3:\n"
         "                grid[r][c] = (grid[r][c] * 2 + r * c + round) % 101\n"
         "                s = (s + grid[r][c]) % 1000003\n                c = c + 1\n"
         "                # end\n            r = r + 1\n        round = round + 1\n    print(grid)\n"
         "    return s\nprint(work())\n",
         "ok: \"[[12, 20, 28], [36, 51, 66]]\n357\n\""},
        {"negative indexes count from the end",
         "fn work() -> int:\n    let xs = [1, 2, 3, 4]\n    let i = 1\n    while i <= 4:\n"
         "        xs[-i] = xs[-i] + xs[i - 1] * 10\n        i = i + 1\n        # end\n    print(xs)\n"
         "    return xs[0]\nprint(work())\n",
         "ok: \"[141, 232, 23, 14]\n141\n\""},
        {"a store past the end fails at the index after earlier iterations",
         "fn work() -> int:\n    let xs = [0, 0, 0]\n    let i = 0\n    while i < 5:\n"
         "        xs[i] = i + 1\n        i = i + 1\n        # end\n    return xs[0]\nprint(work())\n",
         "error: \"index out of range @5:13\""},
        {"a read past the end fails at the index",
         "fn work() -> int:\n    let xs = [4, 5, 6]\n    let s = 0\n    let i = 0\n    while i < 5:\n"
         "        s = s + xs[i]\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "error: \"index out of range @6:21\""},
        {"a negative index before the start fails",
         "fn work() -> int:\n    let xs = [4, 5, 6]\n    let s = 0\n    let i = -1\n    while i > -5:\n"
         "        s = s + xs[i]\n        i = i - 1\n        # end\n    return s\nprint(work())\n",
         "error: \"index out of range @6:21\""},
        {"an index taken from another list, truth values stored in elements",
         "fn work() -> int:\n    let xs = [10, 20, 30, 40]\n    let order = [3, 1, 0, 2]\n"
         "    let big = [false, false, false, false]\n    let i = 0\n    while i < 4:\n"
         "        xs[order[i]] = xs[order[i]] + i\n        big[i] = xs[i] > 20\n        i = i + 1\n"
         "        # end\n    print(xs, big)\n    return xs[order[0]]\nprint(work())\n",
         "ok: \"[12, 21, 33, 40] [false, true, true, true]\n40\n\""},
        {"a list copied before the loop shares the stored elements",
         "fn work() -> int:\n    let xs = [1, 2, 3]\n    let ys = xs\n    let i = 0\n    while i < 3:\n"
         "        xs[i] = xs[i] * 5\n        i = i + 1\n        # end\n    print(ys)\n    return ys[2]\n"
         "print(work())\n",
         "ok: \"[5, 10, 15]\n15\n\""},
    };
    // In the row with an index taken from another list, the store goes to xs[order[i]] but the
    // comparison reads xs[i]. At i = 0 the store leaves 40 in xs[3] and big[0] is decided by
    // xs[0], still 10, so it stays false even though xs[0] is raised to 12 at i = 2. Copying a
    // list does not copy its elements: ys prints 5, 10, 15 after the loop wrote only through xs.
    return table;
}

const std::vector<Case>& memory_cases() {
    // The row on casts depends on the address the allocator hands out, as it adds the address
    // modulo 7 in each round. Without that part the sum would be 602360. The remainder is weighted
    // by 1 + 3 + 9 and so on up to 2187, which is 3280, so the stated 608920 holds for a remainder
    // of 2. If the runtime starts to hand out other addresses, this number changes although the
    // casts still work.
    static const std::vector<Case> table = {
        {"bytes written and read back",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(40, 8)\n    let i = 0\n    while i < 40:\n"
         "        mem_system_write8_raw(p, i, (i * 7 + 3) % 256)\n        i = i + 1\n        # end\n    let s = 0\n"
         "    let i = 0\n    while i < 40:\n        s = (s + mem_system_read8_raw(p, i) * (i + 1)) % 1000003\n"
         "        i = i + 1\n        # end\n    mem_system_free_raw(p, 40, 8)\n    return s\nprint(work())\n",
         "ok: \"121748\n\""},
        {"a read past the end fails inside the called function",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(4, 1)\n    let s = 0\n    let i = 0\n    while i < 10:\n"
         "        s = s + mem_system_read8_raw(p, i)\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "error: \"runtime memory read failed: OutOfBounds @8:27\""},
        {"a write past the end fails inside the called function",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(4, 1)\n    let i = 0\n    while i < 10:\n"
         "        mem_system_write8_raw(p, i, 1)\n        i = i + 1\n        # end\n    return i\nprint(work())\n",
         "error: \"runtime memory write failed: OutOfBounds @11:20\""},
        {"a byte out of range fails inside the called function",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(4, 1)\n    let i = 0\n    while i < 4:\n"
         "        mem_system_write8_raw(p, i, 254 + i)\n        i = i + 1\n        # end\n    return i\nprint(work())\n",
         "error: \"runtime memory byte is out of range @11:20\""},
        {"a negative offset is refused",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(4, 1)\n    let i = 2\n    let s = 0\n    while i > -3:\n"
         "        s = s + mem_system_read8_raw(p, i)\n        i = i - 1\n        # end\n    return s\nprint(work())\n",
         "error: \"runtime memory argument is not an address or usize @8:27\""},
        {"casts to integer types keep the number",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(8, 1)\n    let s: u64 = 0\n    let i: usize = 0\n"
         "    while i < 8:\n        mem_system_write8_raw(p, i as int, ((i * 37 + 250) % 256) as int)\n"
         "        s = s * 3 + (mem_system_read8_raw(p, i as int) as u64) + (i as u64) + ((p as usize) % 7) as u64\n"
         "        i = i + 1\n        # end\n    return s as int\nprint(work())\n",
         "ok: \"608920\n\""},
        {"a freed block is not read",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(4, 1)\n    mem_system_free_raw(p, 4, 1)\n    let s = 0\n"
         "    let i = 0\n    while i < 4:\n        s = s + mem_system_read8_raw(p, i)\n        i = i + 1\n        # end\n"
         "    return s\nprint(work())\n",
         "error: \"runtime memory read failed: UseAfterFree @8:27\""},
        {"two blocks in one loop",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(8, 1)\n    let q = mem_system_alloc_raw(8, 1)\n"
         "    let i = 0\n    while i < 8:\n        mem_system_write8_raw(p, i, i + 1)\n"
         "        mem_system_write8_raw(q, i, mem_system_read8_raw(p, i) * 2)\n        i = i + 1\n        # end\n"
         "    let s = 0\n    let i = 0\n    while i < 8:\n        s = s * 3 + mem_system_read8_raw(q, i)\n"
         "        i = i + 1\n        # end\n    mem_system_free_raw(p, 8, 1)\n    return s\nprint(work())\n",
         "ok: \"9832\n\""},
        {"a step that declines inside a nested loop hands the rest over without running a statement twice",
         "fn work() -> int:\n    let p = mem_system_alloc_raw(4, 1)\n    let r = mem_system_alloc_raw(4, 1)\n"
         "    let blocks = [p, r]\n    let q = r\n    let s = 0\n    let i = 0\n    while i < 3:\n        let j = 0\n"
         "        while j < 3:\n            s = s + 10\n            q = blocks[(i + j) % 2]\n"
         "            mem_system_write8_raw(q, j, i * 4 + j + 1)\n            j = j + 1\n            # end\n"
         "        i = i + 1\n    let j = 0\n    while j < 3:\n"
         "        s = s * 7 + mem_system_read8_raw(p, j) + mem_system_read8_raw(r, j) * 3\n        j = j + 1\n"
         "    mem_system_free_raw(p, 4, 1)\n    mem_system_free_raw(r, 4, 1)\n    return s\nprint(work())\n",
         "ok: \"32330\n\""},
        {"the call depth limit holds for calls the loop makes",
         "fn deep(p: ptr[u8], n: int) -> int:\n    if n > 0:\n        return deep(p, n - 1)\n    let s = 0\n"
         "    let i = 0\n    while i < 2:\n        s = s + mem_system_read8_raw(p, i)\n        i = i + 1\n        # end\n"
         "    return s\nlet block = mem_system_alloc_raw(4, 1)\nprint(deep(block, 14))\nprint(deep(block, 15))\n",
         "error: \"maximum call depth exceeded @19:18\""},
    };
    // In the nested row that hands over midway, nine inner rounds must leave s at 90. The blocks
    // then hold 9, 6, 11 and 5, 10, 7, and the closing loop gives 654, 4614 and 32330. One extra
    // run of s = s + 10 would add 10 * 343 = 3430 to the result, so a repeated statement can't go
    // unnoticed. In the depth row, deep(block, 14) uses 15 calls and the read is the 16th, which
    // passes; with 15 the read would be the 17th and fails at the call in the loop.
    return table;
}

constexpr const char* kHostImports = "import std.buffer as buffer\nimport std.binary as binary\n";

// Here the failure comes from the host function, with the offending numbers in its message, and it
// is placed at the dot of the call in the loop, since no function of the program stands in
// between.
const std::vector<Case>& host_cases() {
    // Each failing row gets through some valid rounds first. The u32 written at offset i * 3 fits
    // a buffer of 10 bytes at 0, 3 and 6, but at 9 it would need bytes 9 to 12. The i16 read at i
    // * 2 from 4 packed bytes works at 0 and 2 and fails at 4. The value 254 + i is refused at
    // 256, when i is 2.
    static const std::vector<Case> table = {
        {"buffer bytes and packed words written and read back",
         "fn work() -> int:\n    let buf = buffer.new(64)\n    let s = 0\n    let i = 0\n    while i < 16:\n"
         "        binary.write_u32_le(buf, i * 4, i * 2654435 + 7)\n        i = i + 1\n        # end\n    let i = 0\n"
         "    while i < buffer.len(buf):\n        s = (s + buffer.get(buf, i) * (i + 1)) % 1000003\n"
         "        buffer.set(buf, i, (buffer.get(buf, i) + 3) % 256)\n        i = i + 1\n        # end\n"
         "    let data = buffer.to_bytes(buf)\n    let i = 0\n    while i < 16:\n"
         "        s = (s + binary.u16_le(data, i * 4) + binary.i16_be(data, i * 4 + 2)) % 1000003\n"
         "        binary.write_u16_be(buf, i * 4, binary.u32_be(data, i * 4) % 65536)\n        i = i + 1\n        # end\n"
         "    return s + buffer.get(buf, 5)\nprint(work())\n",
         "ok: \"540405\n\""},
        {"a get past the end fails as the host function fails",
         "fn work() -> int:\n    let buf = buffer.new(4)\n    let s = 0\n    let i = 0\n    while i < 8:\n"
         "        s = s + buffer.get(buf, i)\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "error: \"buffer get out of range: offset 4, but length is 4 @8:23\""},
        {"a byte out of range is not set",
         "fn work() -> int:\n    let buf = buffer.new(4)\n    let i = 0\n    while i < 4:\n"
         "        buffer.set(buf, i, 254 + i)\n        i = i + 1\n        # end\n    return i\nprint(work())\n",
         "error: \"buffer set value out of range: 256 @7:15\""},
        {"a word written past the end fails",
         "fn work() -> int:\n    let buf = buffer.new(10)\n    let i = 0\n    while i < 4:\n"
         "        binary.write_u32_be(buf, i * 3, 65536 * i + 1)\n        i = i + 1\n        # end\n"
         "    return buffer.get(buf, 9)\nprint(work())\n",
         "error: \"write out of range: need 4 bytes at offset 9, but length is 10 @7:15\""},
        {"a read past the end of the bytes fails",
         "fn work() -> int:\n    let data = binary.pack_u32_le(4294967295)\n    let s = 0\n    let i = 0\n"
         "    while i < 3:\n        s = s + binary.i16_le(data, i * 2)\n        i = i + 1\n        # end\n    return s\n"
         "print(work())\n",
         "error: \"read out of range: need 2 bytes at offset 4, but length is 4 @8:23\""},
        {"a negative i32 offset is refused",
         "fn work() -> int:\n    let buf = buffer.new(4)\n    let i = 1\n    while i > -2:\n"
         "        buffer.set(buf, i, 9)\n        i = i - 1\n        # end\n    return i\nprint(work())\n",
         "error: \"offset must be non-negative @7:15\""},
    };
    // The first row reads every byte back with a weight of i + 1, so bytes stored in the wrong
    // order change the sum as well as wrong values do. Its data is taken from the buffer before
    // the last loop writes to it, and that loop reads from data and not from the buffer.
    return table;
}

// Compares the tree's outcome in its written form, so flag and text are checked together and a
// mismatch is readable in the report. The source is passed separately from the row because it may
// carry declarations in front.
void check_tree(const Case& c, const std::string& source) {
    EXPECT_EQ(shown(vm_source::on_tree(source)), c.expected) << c.name;
}

// Checks the tree against the stated string, then the VM against the tree. If the tree alone is
// wrong, both comparisons fail; if only the VM is wrong, just the second does.
void check(const Case& c, const std::string& source) {
    check_tree(c, source);
    // The tree runs the program a second time here, so a row's outcome must not depend on anything
    // left over from an earlier run. The outcomes are compared directly, not in their written
    // form.
    EXPECT_EQ(vm_source::on_vm(source), vm_source::on_tree(source)) << c.name;
}

// The programs need no declarations in front, so their positions are those of the row's own text.
// A failed row does not end the loop, and the rest of the table is still checked.
TEST(TreeLoops, IntegerAndTextLoopsGiveTheStatedOutcomeOnBothEngines) {
    for (const Case& c : cases()) check(c, c.source);
}

// Uses check_tree because rows such as the one printing a whole grid, and those failing on an
// index, state text that only the tree gives.
TEST(TreeLoops, ListElementLoopsGiveTheStatedOutcome) {
    for (const Case& c : list_cases()) check_tree(c, c.source);
}

// The wrappers are joined anew for each row, ahead of its source, since the programs call them by
// name and the stated positions count from the wrappers' first line.
TEST(TreeLoops, ByteAccessLoopsGiveTheStatedOutcomeOnBothEngines) {
    for (const Case& c : memory_cases()) check(c, std::string(kMemoryFunctions) + c.source);
}

}  // namespace

namespace {

// The imports must come first in the joined text: they bind the names buffer and binary that the
// programs use.
TEST(TreeLoops, BufferAndBinaryLoopsGiveTheStatedOutcomeOnBothEngines) {
    for (const Case& c : host_cases()) check(c, std::string(kHostImports) + c.source);
}

}  // namespace

namespace {

// Calls of bodies that only return an integer expression of their parameters and captures.
const std::vector<Case>& call_cases() {
    static const std::vector<Case> table = {
        {"direct calls in the condition, a statement and an operand",
         "fn mix(a: int, b: int, c: int, d: int) -> int:\n    return (a * 31 + b * 17 + c * 7 + d) % 1000003\n"
         "fn less(a: int, b: int) -> bool:\n    return a < b\nfn sq(a: int) -> int:\n    return a * a\n"
         "fn work() -> int:\n    let s = 0\n    let i = 0\n    while less(i, 50):\n        s = mix(s, i, i % 13, 5)\n"
         "        s = s + sq(i % 7) * 2\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "ok: \"894248\n\""},
        {"a closure with a moved capture",
         "fn work() -> int:\n    let base = 7\n    let f = fn [move base](x: int) -> int:\n"
         "        return (x * base + 1) % 1000003\n    let s = 0\n    let i = 0\n    while i < 100:\n        s = f(s + i)\n"
         "        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "ok: \"513048\n\""},
        {"an overflow in the body fails there after earlier iterations",
         "fn sq(a: int) -> int:\n    return a * a + 1\nfn work() -> int:\n    let s: int = 2\n    let i = 0\n"
         "    while i < 10:\n        s = sq(s)\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "error: \"integer overflow @2:14\""},
        {"a closure body dividing by zero fails there",
         "fn work() -> int:\n    let h = fn [](a: int, b: int) -> int:\n        return a / b\n    let s = 0\n"
         "    let i = 0\n    while i < 5:\n        s = s + h(10, 3 - i)\n        i = i + 1\n        # end\n    return s\n"
         "print(work())\n",
         "error: \"division by zero @3:18\""},
        {"a call at the depth limit fails at the call",
         "fn inc(a: int) -> int:\n    return a + 1\nfn deep(n: int) -> int:\n    if n > 0:\n        return deep(n - 1)\n"
         "    let s = 0\n    let i = 0\n    while i < 3:\n        s = inc(s)\n        i = i + 1\n        # end\n    return s\n"
         "print(deep(14))\nprint(deep(15))\n",
         "error: \"maximum call depth exceeded @9:14\""},
        {"an argument of another kind is passed by the general call",
         "fn pick(flag: bool, b: int) -> int:\n    return b + 1\nfn work() -> int:\n    let s = 0\n    let i = 0\n"
         "    while i < 5:\n        s = pick(i < 3, s)\n        i = i + 1\n        # end\n    return s\nprint(work())\n",
         "ok: \"5\n\""},
    };
    return table;
}

// No row here fails on a list index, so the engines can be held to identical failure texts and the
// full check applies.
TEST(TreeLoops, IntegerCallLoopsGiveTheStatedOutcomeOnBothEngines) {
    for (const Case& c : call_cases()) check(c, c.source);
}

}  // namespace
