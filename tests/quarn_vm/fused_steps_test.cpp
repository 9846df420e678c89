// Register forms that stand for several instructions (the place of a register's field or element
// path with its read or store, the index reads before it, an operator stored into a register or
// fused with its branch, two registers under an operator, direct and closure calls entered and
// left inside the loop, shared-cell registers, enum values made and matched, reused match state,
// integer statements and conditions with their paths, buffer, binary and runtime byte accesses,
// calls of small integer functions and closures) give what the instructions give one by one:
// the same output, and the same message at the same position when they fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn_vm/register_form.hpp"
#include "source_support.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;

// A case pairs a whole program with the one result it must give. The tests at the end of the file
// run each program on the VM twice, once by default and once with `fast_path` off, and hold both
// runs to the table's text, so an error common to both still shows. Programs that succeed are also
// run on the tree interpreter. The loop table further down is different: it has no expected text,
// and its test first inspects the register form of `work` and then compares the two VM runs with
// each other.
struct FusedCase {
    // Printed when a check fails and used for nothing else, so it is neither a key nor a filter.
    // It should state the situation the program sets up, because a failing comparison otherwise
    // shows just two results without saying which of the many programs gave them.
    const char* name;
    // Adjacent literals are joined with nothing between them, so each program line needs its own
    // `\n`; leaving one out merges two lines and moves the position of any later error. The
    // indentation inside the quotes is part of the program and counts towards columns. The
    // programs end in top-level calls, usually `print(work())`, which turn a computed value into
    // output that can be compared.
    const char* source;
    // Decides how `expected` is read and whether the tree interpreter runs the program too. A
    // program that prints and then fails is still false, and its text is the error alone: the case
    // with two runtime blocks stores 40 and 2, prints 42, then reads the freed block, and its text
    // holds just the UseAfterFree message.
    bool ok;
    const char* expected;  // the printed output, or the error as "message @line:column"
};

// The runtime heap's functions as a program declares them (lines 1 to 8 of the programs that
// start with them: alloc, free, byte read, byte write).
#define QUARN_TEST_HEAP_WRAPPERS                                                \
    "fn mem_system_alloc_raw(size: int, align: int) -> ptr[u8]:\n"              \
    "    return __quarn_runtime.memory_alloc(size, align)\n"                    \
    "fn mem_system_free_raw(p: ptr[u8], size: int, align: int) -> bool:\n"      \
    "    return __quarn_runtime.memory_free(p, size, align)\n"                  \
    "fn mem_system_read8_raw(p: ptr[u8], offset: int) -> int:\n"                \
    "    return __quarn_runtime.memory_read8(p, offset)\n"                      \
    "fn mem_system_write8_raw(p: ptr[u8], offset: int, byte: int):\n"           \
    "    __quarn_runtime.memory_write8(p, offset, byte)\n"

// Many programs loop so that a later round works on what earlier ones left behind, and errors
// often come late for the same reason. In the case that divides by -1 mid-round, `i * 2 - 5` is -1
// in the third round. After the six rounds s is 0, 1, 5, 18, 58, 179 and t is -20, -52, -147, -43,
// -8, 16, so the result is 179 * 10000 + 16 = 1790016. Running `s = s * 3 + i` twice in that
// round, or skipping the rest of it, would change the number.
const FusedCase kFusedCases[] = {
    {"struct fields read and updated in a loop",
     "struct Point:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = Point(x=1, y=2)\n"
     "    let i = 0\n"
     "    while i < 5:\n"
     "        p.x = p.x + i\n"
     "        p.y = p.y * 2 + p.x\n"
     "        i = i + 1\n"
     "    return p.x * 1000 + p.y\n"
     "print(work())\n",
     true, "11137\n"},
    {"list of lists read and stored through local indices, negative indices",
     "fn work() -> int:\n"
     "    let g = [[1, 2, 3], [4, 5, 6]]\n"
     "    let r = 0\n"
     "    let s = 0\n"
     "    while r < 2:\n"
     "        let c = 0\n"
     "        while c < 3:\n"
     "            g[r][c] = g[r][c] * 10 + r\n"
     "            s = s + g[r][c]\n"
     "            c = c + 1\n"
     "        r = r + 1\n"
     "    let last = -1\n"
     "    return s * 1000 + g[last][last] + g[0][-3]\n"
     "print(work())\n",
     true, "213071\n"},
    {"an element index past the end",
     "fn work() -> int:\n"
     "    let g = [[1, 2, 3], [4, 5, 6]]\n"
     "    let r = 1\n"
     "    let c = 3\n"
     "    return g[r][c]\n"
     "print(work())\n",
     false, "index out of range: index=3 length=3 @5:18"},
    {"a negative index before the start, on a store",
     "fn work() -> int:\n"
     "    let g = [1, 2, 3]\n"
     "    let k = -4\n"
     "    g[k] = 7\n"
     "    return g[0]\n"
     "print(work())\n",
     false, "index out of range: index=-4 length=3 @4:8"},
    {"borrowed and moved captures of a closure called in a loop",
     "fn work() -> int:\n"
     "    let total = 0\n"
     "    let step = 10\n"
     "    let add = fn [borrow mut total, move step](n: int) -> int:\n"
     "        step = step + 1\n"
     "        total = total + n + step\n"
     "        return total\n"
     "    let sum = 0\n"
     "    let i = 0\n"
     "    while i < 4:\n"
     "        sum = sum + add(i)\n"
     "        i = i + 1\n"
     "    return sum * 1000 + total\n"
     "print(work())\n",
     true, "130056\n"},
    {"fields of list elements and of nested structs",
     "struct Point:\n"
     "    x: int\n"
     "    y: int\n"
     "struct Line:\n"
     "    a: Point\n"
     "    b: Point\n"
     "fn work() -> int:\n"
     "    let ps = [Point(x=1, y=2), Point(x=3, y=4)]\n"
     "    let l = Line(a=Point(x=5, y=6), b=Point(x=7, y=8))\n"
     "    let i = 0\n"
     "    while i < 2:\n"
     "        ps[i].x = ps[i].x + l.b.y\n"
     "        l.a.x = l.a.x + ps[i].y\n"
     "        i = i + 1\n"
     "    return ps[0].x * 10000 + ps[1].x * 100 + l.a.x\n"
     "print(work())\n",
     true, "91111\n"},
    {"a closure with a moved capture called in a loop",
     "fn work(n: int) -> int:\n"
     "    let f = fn [move n](x: int) -> int:\n"
     "        return x + n\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 20:\n"
     "        s = f(s)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work(3))\n",
     true, "60\n"},
    {"sized integers: signed division, remainder, comparison and wrapping",
     "fn work() -> i32:\n"
     "    let a: i32 = 0 - 7\n"
     "    let b: i32 = 2\n"
     "    let s: i32 = 0\n"
     "    let i: i32 = 0\n"
     "    while i < 3:\n"
     "        s = s + a / b + a % b\n"
     "        if a < b:\n"
     "            s = s + 100\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n"
     "fn wrap() -> u8:\n"
     "    let x: u8 = 250\n"
     "    let i: u8 = 0\n"
     "    while i < 10:\n"
     "        x = x + 1\n"
     "        i = i + 1\n"
     "    return x\n"
     "print(wrap())\n",
     true, "288\n4\n"},
    {"a remainder by zero stored into a local",
     "fn work() -> int:\n"
     "    let s = 7\n"
     "    let z = 0\n"
     "    let i = 0\n"
     "    while i < 3:\n"
     "        s = s % z\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "division by zero @6:15"},
    {"matches nested in a loop, shadowing bindings, returns from inside an arm in recursion",
     "enum Op:\n"
     "    Add(int)\n"
     "    Mul(int)\n"
     "    Flip(int)\n"
     "fn depth(n: int) -> int:\n"
     "    let op = Op.Add(n)\n"
     "    match op:\n"
     "        case Op.Add(k):\n"
     "            if k > 0:\n"
     "                return k + depth(k - 1)\n"
     "            return 0\n"
     "        case Op.Mul(k):\n"
     "            return k\n"
     "        case Op.Flip(k):\n"
     "            return k\n"
     "fn work() -> int:\n"
     "    let s = 1\n"
     "    let n = 100\n"
     "    let i = 0\n"
     "    while i < 6:\n"
     "        let a = Op.Add(i)\n"
     "        if i % 2 == 1:\n"
     "            a = Op.Mul(2)\n"
     "        match a:\n"
     "            case Op.Add(n):\n"
     "                let b = Op.Flip(n + 1)\n"
     "                match b:\n"
     "                    case Op.Flip(m):\n"
     "                        s = s + m + n\n"
     "                    case Op.Add(m):\n"
     "                        s = 0\n"
     "                    case Op.Mul(m):\n"
     "                        s = 0\n"
     "            case Op.Mul(n):\n"
     "                s = s * n\n"
     "            case Op.Flip(n):\n"
     "                s = 0\n"
     "        i = i + 1\n"
     "    return s * 1000 + n + depth(4)\n"
     "print(work())\n",
     true, "54110\n"},
    {"bindings that shadow outer locals are restored after each arm, after a continue out of an arm and "
     "around callees that match on their own frames",
     "enum Pair:\n"
     "    Two(int, int)\n"
     "    One(int)\n"
     "fn inner(p: Pair) -> int:\n"
     "    match p:\n"
     "        case Pair.Two(a, b):\n"
     "            return a * 10 + b\n"
     "        case Pair.One(a):\n"
     "            return a\n"
     "fn work() -> int:\n"
     "    let a = 500\n"
     "    let b = 60\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 8:\n"
     "        i = i + 1\n"
     "        let p = Pair.Two(i, i + 1)\n"
     "        if i % 4 == 0:\n"
     "            p = Pair.One(i)\n"
     "        match p:\n"
     "            case Pair.Two(a, b):\n"
     "                if a == 3:\n"
     "                    continue\n"
     "                s = s + inner(Pair.Two(b, a)) + inner(Pair.One(a))\n"
     "            case Pair.One(a):\n"
     "                s = s + a * 1000\n"
     "        s = s + a + b\n"
     "    return s\n"
     "print(work())\n",
     true, "16222\n"},
    {"a failure inside a match arm after earlier arms were entered and left",
     "enum Pair:\n"
     "    Two(int, int)\n"
     "    One(int)\n"
     "fn inner(p: Pair) -> int:\n"
     "    match p:\n"
     "        case Pair.Two(a, b):\n"
     "            return a * 10 + b\n"
     "        case Pair.One(a):\n"
     "            return a\n"
     "fn work() -> int:\n"
     "    let a = 500\n"
     "    let z = 0\n"
     "    let b = 60\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 8:\n"
     "        i = i + 1\n"
     "        let p = Pair.Two(i, i + 1)\n"
     "        if i % 4 == 0:\n"
     "            p = Pair.One(i)\n"
     "        match p:\n"
     "            case Pair.Two(a, b):\n"
     "                if a == 3:\n"
     "                    continue\n"
     "                s = s + inner(Pair.Two(b, a)) + inner(Pair.One(a))\n"
     "            case Pair.One(a):\n"
     "                s = s + a * 1000 / z\n"
     "        s = s + a + b\n"
     "    return s\n"
     "print(work())\n",
     false, "division by zero @27:34"},
    {"recursion through a four-argument function",
     "fn walk(a: int, b: int, c: int, d: int) -> int:\n"
     "    if a == 0:\n"
     "        return b + c + d\n"
     "    return walk(a - 1, b + 1, c * 2, d) + a\n"
     "print(walk(10, 0, 1, 5))\n",
     true, "1094\n"},
    {"borrowed and moved struct arguments in a loop",
     "struct Box:\n"
     "    v: int\n"
     "fn peek(b: borrow Box, k: int) -> int:\n"
     "    return (*b).v + k\n"
     "fn take(b: Box) -> int:\n"
     "    return b.v * 2\n"
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 10:\n"
     "        let b = Box(v=i)\n"
     "        s = s + peek(borrow b, i)\n"
     "        s = s + take(b)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "180\n"},
    {"recursion past the depth limit with two arguments",
     "fn down(n: int, k: int) -> int:\n"
     "    if n == 0:\n"
     "        return k\n"
     "    return 1 + down(n - 1, k)\n"
     "print(down(40, 2))\n",
     false, "maximum call depth exceeded @4:17"},
    {"enums of none, two and three payloads matched by move in a callee and by borrow in a loop",
     "enum Shape:\n"
     "    Dot\n"
     "    Seg(int, int)\n"
     "    Tri(int, int, int)\n"
     "fn area(s: Shape) -> int:\n"
     "    match s:\n"
     "        case Shape.Dot:\n"
     "            return 1\n"
     "        case Shape.Seg(a, b):\n"
     "            return a * 10 + b\n"
     "        case Shape.Tri(a, b, c):\n"
     "            return a * 100 + b * 10 + c\n"
     "fn work() -> int:\n"
     "    let total = 0\n"
     "    let i = 0\n"
     "    while i < 9:\n"
     "        let s = Shape.Dot()\n"
     "        if i % 3 == 1:\n"
     "            s = Shape.Seg(i, 2)\n"
     "        if i % 3 == 2:\n"
     "            s = Shape.Tri(i, 1, 3)\n"
     "        match borrow s:\n"
     "            case Shape.Tri(a, b, c):\n"
     "                total = total + *c\n"
     "            case Shape.Seg(a, b):\n"
     "                total = total + *a\n"
     "            case Shape.Dot:\n"
     "                total = total + 1000\n"
     "        total = total + area(s)\n"
     "        i = i + 1\n"
     "    return total\n"
     "print(work())\n",
     true, "4689\n"},
    {"text arguments and results through recursion, a closure of three arguments with a moved and a shared capture, called inside its own argument list",
     "fn label(n: int, tag: str) -> str:\n"
     "    if n == 0:\n"
     "        return tag\n"
     "    return label(n - 1, tag + \"x\")\n"
     "fn pick(a: str, b: str, first: bool) -> str:\n"
     "    if first:\n"
     "        return a\n"
     "    return b\n"
     "fn work() -> int:\n"
     "    let s = \"\"\n"
     "    let i = 0\n"
     "    while i < 4:\n"
     "        s = pick(label(i, \"t\"), s, i % 2 == 0)\n"
     "        i = i + 1\n"
     "    print(s)\n"
     "    let base = 3\n"
     "    let scale = 5\n"
     "    let f = fn [move base, borrow mut scale](x: int, y: int, z: int) -> int:\n"
     "        scale = scale + 1\n"
     "        return x * base + y * scale + z\n"
     "    let t = 0\n"
     "    let k = 0\n"
     "    while k < 5:\n"
     "        t = f(t, k, f(k, 1, 2))\n"
     "        k = k + 1\n"
     "    return t * 100 + scale\n"
     "print(work())\n",
     true, "txx\n187615\n"},
    {"a closure calling a captured closure, closures made in recursive frames",
     "fn work(n: int) -> int:\n"
     "    let f = fn [move n](x: int) -> int:\n"
     "        if x > 30:\n"
     "            return x\n"
     "        return x + n\n"
     "    let g = fn [move f](x: int) -> int:\n"
     "        return f(f(x))\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 10:\n"
     "        s = g(s)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work(2))\n"
     "fn spin(n: int) -> int:\n"
     "    let m = n\n"
     "    let f = fn [move m](x: int) -> int:\n"
     "        return x + m\n"
     "    if n == 0:\n"
     "        return f(0)\n"
     "    return spin(n - 1) + f(1)\n"
     "print(spin(10))\n",
     true, "32\n65\n"},
    {"a division by zero inside a three-argument callee in a loop",
     "fn ratio(a: int, b: int, c: int) -> int:\n"
     "    return a * 2 + b / c\n"
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i = 3\n"
     "    while i >= 0:\n"
     "        s = s + ratio(s, 100, i)\n"
     "        i = i - 1\n"
     "    return s\n"
     "print(work())\n",
     false, "division by zero @2:22"},
    {"sized counters compared with and increased by constants: signed below zero, unsigned wrapping",
     "fn work() -> int:\n"
     "    let k: i8 = -100\n"
     "    let n = 0\n"
     "    while k < 100:\n"
     "        k = k + 7\n"
     "        n = n + 1\n"
     "    let u: u8 = 200\n"
     "    let m = 0\n"
     "    while u < 250:\n"
     "        u = u + 60\n"
     "        m = m + 1\n"
     "    return n * 1000 + m\n"
     "print(work())\n",
     true, "29035\n"},
    {"sized locals compared with each other: signed below zero, unsigned wrapping",
     "fn work() -> int:\n"
     "    let a: i8 = -120\n"
     "    let b: i8 = 100\n"
     "    let n = 0\n"
     "    while a < b:\n"
     "        a = a + 9\n"
     "        n = n + 1\n"
     "    let x: u16 = 1\n"
     "    let y: u16 = 60000\n"
     "    while x < y:\n"
     "        x = x * 3\n"
     "        n = n + 100\n"
     "    return n\n"
     "print(work())\n",
     true, "1425\n"},
    {"a local increased by a constant past the largest int",
     "fn work() -> int:\n"
     "    let big: int = 9223372036854775800\n"
     "    let n = 0\n"
     "    while n < 100:\n"
     "        big = big + 3\n"
     "        n = n + 1\n"
     "    return big\n"
     "print(work())\n",
     false, "integer overflow @5:19"},
    {"whole integer statements on struct fields, sized fields and computed list indices, with an expression condition",
     "struct Acc:\n"
     "    total: int\n"
     "    small: u8\n"
     "    wide: int\n"
     "fn work() -> int:\n"
     "    let a = Acc(total=5, small=250, wide=-7)\n"
     "    let g = [[3, 1, 4], [1, 5, 9]]\n"
     "    let r = 0\n"
     "    let s = 0\n"
     "    while (s + r * 7) % 1000 < 900 - r:\n"
     "        a.total = (a.total * 3 + r) % 101\n"
     "        a.small = a.small + 3\n"
     "        a.wide = (a.wide * 5 - 1) % 1000003\n"
     "        g[r % 2][(r + 1) % 3] = (g[r % 2][r % 3] + r * r) % 17\n"
     "        s = (s + g[1][r % 3] + a.total) % 1000\n"
     "        r = r + 1\n"
     "    return s * 100000 + a.total * 1000 + r + a.wide % 1000 + a.small\n"
     "print(work())\n",
     true, "82564701\n"},
    {"buffer gets and sets and binary reads and writes inside integer statements",
     "import std.buffer as buffer\n"
     "import std.binary as binary\n"
     "fn work() -> int:\n"
     "    let buf = buffer.new(16)\n"
     "    let i = 0\n"
     "    let s = 0\n"
     "    while i < 16:\n"
     "        buffer.set(buf, i, (i * 37 + 5) % 256)\n"
     "        i = i + 1\n"
     "    let i = 0\n"
     "    while i < 4:\n"
     "        binary.write_u16_be(buf, i * 4 + 1, (buffer.get(buf, i * 3) * 256 + i) % 65536)\n"
     "        i = i + 1\n"
     "    let data = buffer.to_bytes(buf)\n"
     "    let i = 0\n"
     "    while i < 12:\n"
     "        s = (s * 7 + binary.u32_le(data, i) % 1000 + binary.i16_be(data, i + 2) + buffer.get(buf, 15 - i)) % 1000003\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "674391\n"},
    {"a buffer get past the end inside an integer statement",
     "import std.buffer as buffer\n"
     "fn work() -> int:\n"
     "    let buf = buffer.new(8)\n"
     "    let i = 0\n"
     "    let s = 0\n"
     "    while i < 10:\n"
     "        s = s + buffer.get(buf, i) + i\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "buffer get out of range: offset 8, but length is 8 @7:23"},
    {"a buffer set of a value out of range at the end of a statement",
     "import std.buffer as buffer\n"
     "fn work() -> int:\n"
     "    let buf = buffer.new(8)\n"
     "    let i = 0\n"
     "    while i < 8:\n"
     "        buffer.set(buf, i, i * 40 + 1)\n"
     "        i = i + 1\n"
     "    return buffer.get(buf, 7)\n"
     "print(work())\n",
     false, "buffer set value out of range: 281 @6:15"},
    {"runtime byte reads inside an integer statement, the last one past the block",
     QUARN_TEST_HEAP_WRAPPERS
     "fn work() -> int:\n"
     "    let p = mem_system_alloc_raw(8, 8)\n"
     "    let i = 0\n"
     "    let s = 0\n"
     "    while i < 8:\n"
     "        mem_system_write8_raw(p, i, (i * 91 + 3) % 256)\n"
     "        i = i + 1\n"
     "    let i = 0\n"
     "    while i < 9:\n"
     "        s = (s * 3 + mem_system_read8_raw(p, i) * (i + 1)) % 1000003\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "runtime memory read failed: OutOfBounds @6:27"},
    // A borrowed element is shared with the borrow from then on; the list's other holders and the
    // element and path forms see every change through either.
    {"list elements borrowed, then read and stored through the list and a second holder",
     "fn bump(n: borrow mut int):\n"
     "    *n = *n + 100\n"
     "fn work() -> int:\n"
     "    let xs: list[int] = [1, 2, 3, 4]\n"
     "    let ys = xs\n"
     "    bump(borrow mut xs[1])\n"
     "    let i = 0\n"
     "    let s = 0\n"
     "    while i < 4:\n"
     "        xs[i] = xs[i] * 2\n"
     "        s = s * 10 + ys[i]\n"
     "        i = i + 1\n"
     "    bump(borrow mut ys[-1])\n"
     "    let grid: list[list[int]] = [[1, 2], [3, 4]]\n"
     "    bump(borrow mut grid[1][0])\n"
     "    grid[1][0] = grid[1][0] + grid[0][1]\n"
     "    return s + xs[3] * 1000 + grid[1][0] * 100000 + xs[1]\n"
     "print(work())\n",
     true, "10630672\n"},
    {"runtime bytes of two blocks written and read in turn, then a read of the freed one",
     QUARN_TEST_HEAP_WRAPPERS
     "fn work() -> int:\n"
     "    let p = mem_system_alloc_raw(8, 8)\n"
     "    let q = mem_system_alloc_raw(8, 8)\n"
     "    mem_system_write8_raw(p, 7, 40)\n"
     "    mem_system_write8_raw(q, 7, 2)\n"
     "    let v = mem_system_read8_raw(p, 7) + mem_system_read8_raw(q, 7)\n"
     "    mem_system_free_raw(p, 8, 8)\n"
     "    mem_system_write8_raw(q, 0, v)\n"
     "    print(mem_system_read8_raw(q, 0))\n"
     "    return v + mem_system_read8_raw(p, 7)\n"
     "print(work())\n",
     false, "runtime memory read failed: UseAfterFree @6:27"},
    {"a runtime byte write of a value out of range",
     QUARN_TEST_HEAP_WRAPPERS
     "fn work() -> int:\n"
     "    let p = mem_system_alloc_raw(8, 8)\n"
     "    let i = 0\n"
     "    while i < 8:\n"
     "        mem_system_write8_raw(p, i, i * 50 + 6)\n"
     "        i = i + 1\n"
     "    return i\n"
     "print(work())\n",
     false, "runtime memory byte is out of range @8:20"},
    {"a division by zero in a statement storing into a list element",
     "struct P:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = P(x=9223372036854775000, y=3)\n"
     "    let g = [[1, 2], [3, 4]]\n"
     "    let z = 2\n"
     "    g[1][0] = (g[0][1] + p.y * 5) / (z - 2)\n"
     "    return g[1][0]\n"
     "print(work())\n",
     false, "division by zero @8:35"},
    {"an integer overflow in a statement storing into a struct field",
     "struct P:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = P(x=9223372036854775000, y=3)\n"
     "    let k = 0\n"
     "    while k < 3:\n"
     "        p.x = p.x + p.y * 300\n"
     "        k = k + 1\n"
     "    return p.x\n"
     "print(work())\n",
     false, "integer overflow @8:19"},
    {"a computed index out of range in an integer statement",
     "fn work() -> int:\n"
     "    let g = [[1, 2], [3, 4]]\n"
     "    let r = 1\n"
     "    let s = 0\n"
     "    while r > -3:\n"
     "        s = s * 10 + g[r][r - 1] + g[0 - r][1]\n"
     "        r = r - 1\n"
     "    return s\n"
     "print(work())\n",
     false, "index out of range: index=-3 length=2 @6:29"},
    // A statement that leaves the fast case mid-loop hands over at its own first instruction (the
    // statements before it in the round ran once), and the loop is taken up again at its
    // condition.
    {"a loop statement dividing by -1 mid-round, the loop taken up again after it",
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let t = 0\n"
     "    let i = 0\n"
     "    while i < 6:\n"
     "        s = s * 3 + i\n"
     "        t = t + 100 / (i * 2 - 5) + s % 7\n"
     "        i = i + 1\n"
     "    return s * 10000 + t\n"
     "print(work())\n",
     true, "1790016\n"},
    {"an overflow in the second statement of a loop round",
     "struct P:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = P(x=9000000000000000000, y=1)\n"
     "    let k = 0\n"
     "    while k < 100:\n"
     "        p.y = p.y * 2 + 1\n"
     "        p.x = p.x + p.y\n"
     "        k = k + 1\n"
     "    return p.x\n"
     "print(work())\n",
     false, "integer overflow @9:19"},
    {"elements read and stored back with swapped or computed indices in nested loops",
     "fn work() -> int:\n"
     "    let g = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]\n"
     "    let r = 0\n"
     "    let s = 0\n"
     "    while r < 3:\n"
     "        let c = 0\n"
     "        while c < 3:\n"
     "            g[r][c] = g[c][r] * 2 + g[r][c]\n"
     "            g[c][(r + 1) % 3] = g[c][(r + 1) % 3] + g[r][c] % 5\n"
     "            s = (s * 7 + g[r][c] + g[c][r]) % 1000003\n"
     "            c = c + 1\n"
     "        r = r + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "267722\n"},
    {"the same field of two struct values read and stored in one loop",
     "struct P:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = P(x=1, y=2)\n"
     "    let q = P(x=10, y=20)\n"
     "    let i = 0\n"
     "    while i < 5:\n"
     "        q.x = p.x + q.x * 2\n"
     "        p.x = q.x % 7 + p.y\n"
     "        q.y = q.x - q.y\n"
     "        i = i + 1\n"
     "    return p.x * 1000000 + q.x * 1000 + q.y\n"
     "print(work())\n",
     true, "5381243\n"},
    {"struct fields updated in a loop through a closure that borrows the struct",
     "struct P:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = P(x=1, y=2)\n"
     "    let step = fn [borrow mut p](i: int) -> int:\n"
     "        p.x = (p.x + p.y * i) % 997\n"
     "        p.y = (p.y + p.x) % 991\n"
     "        return p.x * 1000 + p.y\n"
     "    let i = 0\n"
     "    let last = 0\n"
     "    while i < 10:\n"
     "        last = step(i)\n"
     "        i = i + 1\n"
     "    return last\n"
     "print(work())\n",
     true, "262317\n"},
    {"a loop local made in the first round, beside remembered struct fields",
     "struct P:\n"
     "    x: int\n"
     "    y: int\n"
     "fn work() -> int:\n"
     "    let p = P(x=2, y=3)\n"
     "    let i = 0\n"
     "    while i < 6:\n"
     "        let t = p.x * 3 + i\n"
     "        p.y = (p.y + t) % 1009\n"
     "        p.x = p.y - t\n"
     "        i = i + 1\n"
     "    return p.x * 10000 + p.y\n"
     "print(work())\n",
     true, "2560585\n"},
    {"an element read again after its index local moved on in the same round",
     "fn work() -> int:\n"
     "    let g = [10, 20, 30, 40]\n"
     "    let k = 0\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 3:\n"
     "        s = s + g[k]\n"
     "        k = k + 1\n"
     "        s = (s * 10 + g[k]) % 100003\n"
     "        g[k] = g[k] + s % 7\n"
     "        i = i + 1\n"
     "    return s * 1000 + g[1] + g[2] + g[3]\n"
     "print(work())\n",
     true, "14790102\n"},
    // The counter's increment with the loop's test after it, as one operation.
    {"a loop counter overflowing at its increment",
     "fn work() -> int:\n"
     "    let s: int = 0\n"
     "    let i: int = 9223372036854775790\n"
     "    while i < 9223372036854775807:\n"
     "        s = s + 1\n"
     "        i = i + 5\n"
     "    return s\n"
     "print(work())\n",
     false, "integer overflow @6:15"},
    {"a loop counter tested against a local bound, overflowing at its increment",
     "fn work() -> int:\n"
     "    let s: int = 0\n"
     "    let n: int = 9223372036854775807\n"
     "    let i: int = 9223372036854775790\n"
     "    while i < n:\n"
     "        s = s * 2 + 1\n"
     "        i = i + 5\n"
     "    return s\n"
     "print(work())\n",
     false, "integer overflow @7:15"},
    // Constant texts appended in place inside a whole loop.
    {"texts built in a loop from constants of 1, 2, 5 and 19 bytes, multi-byte characters, a copy taken before more appends",
     "fn work() -> int:\n"
     "    let t = \"\"\n"
     "    let u = \"x\"\n"
     "    let i = 0\n"
     "    while i < 7:\n"
     "        t = t + \"ab\"\n"
     "        u = u + \"\xc3\xa9\"\n"
     "        t = t + \"0123456789abcdefXYZ\"\n"
     "        u = u + \"12345\"\n"
     "        i = i + 1\n"
     "    let v = t\n"
     "    let j = 0\n"
     "    while j < 3:\n"
     "        t = t + \"q\"\n"
     "        j = j + 1\n"
     "    print(v)\n"
     "    print(u)\n"
     "    return len(t) * 1000 + len(v)\n"
     "print(work())\n",
     true,
     "ab0123456789abcdefXYZab0123456789abcdefXYZab0123456789abcdefXYZab0123456789abcdefXYZ"
     "ab0123456789abcdefXYZab0123456789abcdefXYZab0123456789abcdefXYZ\n"
     "x\xc3\xa9" "12345"
     "\xc3\xa9" "12345"
     "\xc3\xa9" "12345"
     "\xc3\xa9" "12345"
     "\xc3\xa9" "12345"
     "\xc3\xa9" "12345"
     "\xc3\xa9" "12345\n"
     "150147\n"},
    {"an overflow in the statement after a text append of the same loop round",
     "fn work() -> int:\n"
     "    let t = \"\"\n"
     "    let k: int = 3\n"
     "    let i = 0\n"
     "    while i < 40:\n"
     "        t = t + \"ab\"\n"
     "        k = k * 1000\n"
     "        i = i + 1\n"
     "    return len(t)\n"
     "print(work())\n",
     false, "integer overflow @7:15"},
    {"32-bit operators wrapping inside whole loops: sums, differences and products of constants, locals and values",
     "fn work():\n"
     "    let x: i32 = 2147483000\n"
     "    let z: i32 = -7\n"
     "    let y: u32 = 5\n"
     "    let w: u32 = 4000000000\n"
     "    let i: i32 = 0\n"
     "    while i < 6:\n"
     "        x = x + 400 * i\n"
     "        z = z * x - 99\n"
     "        i = i + 1\n"
     "    let k: u32 = 0\n"
     "    while k < 6:\n"
     "        y = y - 3 * k\n"
     "        w = w * 3 + k\n"
     "        k = k + 1\n"
     "    print(x)\n"
     "    print(z)\n"
     "    print(y)\n"
     "    print(w)\n"
     "work()\n",
     true, "-2147478296\n1434602149\n4294967256\n4012173491\n"},
    {"sized loop counters wrapping past their largest value",
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i: u8 = 250\n"
     "    while i < 255:\n"
     "        s = s + 1\n"
     "        i = i + 3\n"
     "    let n = 0\n"
     "    let j: i8 = 100\n"
     "    while j < 127:\n"
     "        n = n + 1\n"
     "        j = j + 7\n"
     "    return s * 1000 + n\n"
     "print(work())\n",
     true, "87077\n"},
    // Loops whose body calls a function: the counter's increment, the jump back and the test.
    {"the counter of a loop with a call in its body overflowing at its increment",
     "fn f(x: int) -> int:\n"
     "    return x + 1\n"
     "fn work() -> int:\n"
     "    let s: int = 0\n"
     "    let i: int = 9223372036854775800\n"
     "    while i < 9223372036854775807:\n"
     "        s = f(s)\n"
     "        i = i + 3\n"
     "    return s\n"
     "print(work())\n",
     false, "integer overflow @8:15"},
    {"a sized counter of a loop with a call in its body wrapping past its largest value",
     "fn id(x: int) -> int:\n"
     "    return x\n"
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i: u8 = 250\n"
     "    while i < 255:\n"
     "        s = id(s + 1)\n"
     "        i = i + 3\n"
     "    return s\n"
     "print(work())\n",
     true, "87\n"},
    {"pure functions called in statements, nested, inside larger expressions and as conditions",
     "fn mix(a: int, b: int, c: int, d: int) -> int:\n"
     "    return (a * 31 + b * 17 + c * 7 + d) % 1000003\n"
     "fn sq(x: int) -> int:\n"
     "    return x * x\n"
     "fn small(a: int, b: int) -> bool:\n"
     "    return a * 2 < b\n"
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    let hits = 0\n"
     "    while i < 50:\n"
     "        s = mix(s, i, i % 13, 5)\n"
     "        s = (s + sq(i % 7) * 3 + mix(sq(i), 1, 2, sq(3))) % 1000003\n"
     "        if small(i, 7):\n"
     "            hits = hits + 1\n"
     "        i = i + 1\n"
     "    return s * 100 + hits\n"
     "print(work())\n",
     true, "14407004\n"},
    {"a pure function that overflows on a later turn of a loop",
     "fn grow(a: int, b: int) -> int:\n"
     "    return a * b + 1\n"
     "fn work() -> int:\n"
     "    let s: int = 1\n"
     "    let i = 0\n"
     "    while i < 100:\n"
     "        s = grow(s, 1000)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "integer overflow @2:14"},
    {"a pure closure that divides by zero on a later turn of a loop",
     "fn work() -> int:\n"
     "    let d = 6\n"
     "    let f = fn [move d](x: int) -> int:\n"
     "        return (x * 7 + 1) % (x - d)\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 10:\n"
     "        s = s + f(i)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "division by zero @4:28"},
    {"constants and locals left of a pure call's result, and constant arguments read by the callee",
     "fn sq(x: int) -> int:\n"
     "    return x * x\n"
     "fn tri(a: int, b: int, c: int) -> int:\n"
     "    return a * 100 + b * 10 - c\n"
     "fn work() -> int:\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 20:\n"
     "        s = (1000 - sq(i) + 7 % tri(i, 2, 1) - i % sq(3) + tri(5, s % 10, i)) % 100003\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "1176\n"},
    {"a pure function that stores into its locals before it returns",
     "fn add3(a: int, b: int, c: int) -> int:\n"
     "    let t = a * b\n"
     "    t = t + c\n"
     "    return t % 1000\n"
     "fn work() -> int:\n"
     "    let s = 1\n"
     "    let i = 0\n"
     "    while i < 40:\n"
     "        s = s + add3(i, s, 7)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     true, "15407\n"},
    {"a pure function overflowing in a store into its local",
     "fn grow(a: int, b: int, c: int) -> int:\n"
     "    let t = a * b\n"
     "    return t + c\n"
     "fn work() -> int:\n"
     "    let s: int = 1\n"
     "    let i = 0\n"
     "    while i < 50:\n"
     "        s = grow(s, 3, 1)\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work())\n",
     false, "integer overflow @2:15"},
    {"a pure call at the depth where a real call fails",
     "fn add(a: int, b: int) -> int:\n"
     "    return a + b\n"
     "fn down(n: int) -> int:\n"
     "    if n == 0:\n"
     "        return add(n, 5)\n"
     "    return down(n - 1) + 1\n"
     "print(down(14))\n"
     "print(down(15))\n",
     false, "maximum call depth exceeded @5:17"},
    {"pure closures with and without a captured value called in one statement",
     "fn work(n: int) -> int:\n"
     "    let scale = n\n"
     "    let f = fn [move scale](x: int, y: int) -> int:\n"
     "        return x * scale - y\n"
     "    let g = fn [](x: int, y: int) -> int:\n"
     "        return x + y\n"
     "    let s = 0\n"
     "    let i = 0\n"
     "    while i < 30:\n"
     "        s = (f(s, i) + g(i, 1)) % 10007\n"
     "        i = i + 1\n"
     "    return s\n"
     "print(work(3))\n",
     true, "9139\n"},
};
#undef QUARN_TEST_HEAP_WRAPPERS

// Which loops run in register forms alone: the first loop closed in `work` (the innermost, when
// nested), from its head to its jump back.
struct LoopCase {
    // Attached to each check of the loop test, including the two that end the test early, so the
    // failing row can be told from the shape of its loop.
    const char* name;
    // Pasted into the middle of `work`, so its lines need four spaces of indentation and a final
    // newline, or the `return` after it would join the last statement. It may use `p` and `i`
    // without declaring them. A result kept elsewhere has to be put into `p.x` or `p.y` to reach
    // the output, which is why the text cases end by storing `len(t)`: four appends of "ab" make
    // p.x 8, and the program prints 8 + 2 = 10.
    const char* body;    // the statements of `work`, after `let p = P(x=1, y=2)` and `let i = 0`
    // Judged on the loop's own instructions, from its head to its jump back. Statements before or
    // after the loop, such as `let t = ""` or `p.x = len(t)`, have no say in it, and neither do
    // the outer loop's statements in the nested case. Of the rows here, the one that calls `print`
    // in its body is the one marked false.
    bool whole;          // no position of the loop needs the general routine
    // Independent of `whole`: the row with a `print` in its body still expects a counted loop
    // although it also expects a general step. For the nested loops it is about `j`, the counter
    // of the inner loop, and not about `i`.
    bool counted;        // its counter moves on in one instruction, register to register
};

// The rows vary one thing at a time: the counter's step, a constant or a local as the bound, the
// place of the increment in the body, nesting, text appends, a sized counter, a call of `print`
// and a branch. The sized counter starts at 250 and stops at 255, so it makes five rounds without
// wrapping; each appends three bytes to the one-byte text, which gives a length of 16 and the
// output 1 + 16 = 17.
const LoopCase kLoopCases[] = {
    {"field updates and a counter",
     "    while i < 10:\n"
     "        p.x = (p.x + i) % 7\n"
     "        p.y = p.y + p.x\n"
     "        i = i + 1\n",
     true, true},
    {"a counter moved on by 2 and tested against a local",
     "    let n = 9\n"
     "    while i < n:\n"
     "        p.x = p.x + i\n"
     "        i = i + 2\n",
     true, true},
    {"the counter moved on before the last statement",
     "    while i < 10:\n"
     "        i = i + 1\n"
     "        p.x = p.x + i\n",
     true, true},
    {"the inner of two nested loops",
     "    while i < 3:\n"
     "        let j = 0\n"
     "        while j < 3:\n"
     "            p.x = p.x + j\n"
     "            j = j + 1\n"
     "        i = i + 1\n",
     true, true},
    {"a text built by appending a constant",
     "    let t = \"\"\n"
     "    while i < 4:\n"
     "        t = t + \"ab\"\n"
     "        i = i + 1\n"
     "    p.x = len(t)\n",
     true, true},
    {"a text appended to twice, counted by a sized counter",
     "    let t = \"-\"\n"
     "    let k: u8 = 250\n"
     "    while k < 255:\n"
     "        t = t + \"ab\"\n"
     "        t = t + \"c\"\n"
     "        k = k + 1\n"
     "    p.y = len(t)\n",
     true, true},
    {"a print in the body",
     "    while i < 3:\n"
     "        print(p.x)\n"
     "        i = i + 1\n",
     false, true},
    {"an if in the body",
     "    while i < 3:\n"
     "        if p.x < 2:\n"
     "            p.x = p.x + 1\n"
     "        i = i + 1\n",
     true, true},
};

// Output alone can't show that a loop has fallen back to the general routine, because the result
// stays the same. The test therefore looks at the instructions first: it finds the loop's two
// ends, checks the operation at its head, counts general steps and searches for the counter's
// increment. It then runs the same source with and without `fast_path`, the second run serving as
// the reference, since these rows carry no expected output.
TEST(VmLoopSteps, LoopsOfIntegerStatementsRunInRegisterForms) {
    using quarn_vm::canonical::Instr;
    using quarn_vm::canonical::RegOp;
    // The rows share no state: source, form and both runs are made anew for each one. The order of
    // the rows therefore doesn't matter, and a row can be added or taken out without touching the
    // others.
    for (const LoopCase& c : kLoopCases) {
        // The first operand is made a `std::string` because two literals can't be added with `+`.
        // The closing `return p.x + p.y` makes both fields visible in the output, so a lost or
        // doubled store changes the printed number. For the first row p.x goes through 1, 2, 4, 0,
        // 4, 2, 1, 1, 2, 4 and p.y ends at 2 + 21 = 23, so the program prints 27.
        const std::string source = std::string("struct P:\n    x: int\n    y: int\nfn work() -> int:\n") +
                                   "    let p = P(x=1, y=2)\n    let i = 0\n" + c.body + "    return p.x + p.y\nprint(work())\n";
        // `work` is the one function the source declares, so there is no doubt which function's
        // form is examined. Declaring a helper function ahead of it would put that in question.
        // The same string is used for the runs at the end of the round, which keeps the inspected
        // form and the observed behaviour about one program.
        const auto form = vm_source::first_function_form(source);
        // An assertion and not an expectation, because the lines below reach through `form` and an
        // empty one must not be dereferenced. In GoogleTest a failed assertion returns from the
        // test body, so the remaining rows are not tried after it; the streamed name tells at
        // which row it stopped.
        ASSERT_TRUE(form.has_value()) << c.name;
        // An index into `form->code`, used below both as the place of the loop's test and as the
        // start of the two searches. In nested loops the outer loop starts earlier in the code,
        // but the inner one is the first to be closed, and that is the loop meant here: for the
        // nested row the body examined is `p.x = p.x + j` and `j = j + 1`.
        const std::size_t head = form->first_loop_head();
        // Searched for from the head just found, so the two indices belong to the same loop.
        // Pairing the inner head with the outer jump back would bring in the outer increment `i =
        // i + 1`, and the checks would no longer speak about the inner loop alone.
        const std::size_t back = form->jump_back_to(head);
        // Must hold before anything below uses `back`. With it, `back + 1` is at most the size of
        // the code and `code.begin() + back` is a valid iterator; without it both ranges could run
        // past the end. That is why it stops the test where the later checks let the round go on.
        ASSERT_LT(back, form->code.size()) << c.name;
        // The loop's test is one comparison fused with its branch.
        const RegOp test = form->code[head].op;
        // Two operations are accepted because the table tests counters both against a constant, as
        // in `i < 10`, and against a local, as in `i < n`. Since the operation is read at the head
        // itself, a separate instruction placed there to compute the condition before a branch
        // would fail the check, even if the loop still ran correctly.
        EXPECT_TRUE(test == RegOp::IntRKJump || test == RegOp::IntRRJump) << c.name;
        // The limit is `back + 1` so that the jump back is included in the count. Two truth values
        // are compared, so the check works both ways: a general step appearing in a row marked
        // whole fails, and so does the `print` row if its loop no longer has one. In the second
        // case the table has to change along with the register forms.
        EXPECT_EQ(form->count(RegOp::General, head, back + 1) == 0, c.whole) << c.name;
        // The search starts at the loop's head and leaves out the jump back, as the end of an
        // iterator range is not visited. The indices are unsigned and iterator offsets are signed,
        // hence the casts; they lose nothing, because both are positions within a vector-sized
        // range. One matching instruction is enough, wherever it stands in the body, which is what
        // lets the row that increments before its last statement pass as well.
        const bool counted = std::any_of(form->code.begin() + static_cast<std::ptrdiff_t>(head),
                                         form->code.begin() + static_cast<std::ptrdiff_t>(back),
                                         [](const Instr& instr) {
                                             // The operation by itself isn't enough, since it
                                             // could also belong to a statement such as `j = i +
                                             // 1` that leaves its source local unchanged. Asking
                                             // for equal `a` and `c` narrows it to the shape of `i
                                             // = i + 1` or `i = i + 2`. The constant is not looked
                                             // at, so a step of 2 counts as much as a step of 1.
                                             return instr.op == RegOp::IntRKTo && instr.a == instr.c;
                                         });
        // Compared for equality so that a row can also demand the absence of such an instruction,
        // although each row at present expects one. A mismatch lets the round continue to the two
        // runs, so the report also shows whether the output is affected or just the form of the
        // loop.
        EXPECT_EQ(counted, c.counted) << c.name;
        // Whatever the form, the run gives what the instructions give one by one.
        EXPECT_EQ(vm_source::on_vm(source), vm_source::on_vm(source, {.fast_path = false})) << c.name;
    }
}

// The two runs are held to a written result and not to each other, so a mistake shared by both
// ways of running can't pass as agreement. For failing programs this covers the message and its
// position, which a fused step could easily report at the wrong one of the instructions it stands
// for.
TEST(VmFusedSteps, AgreeWithTheInstructionsRunOneByOne) {
    // Both kinds of program go through here, those that finish and those that stop with an error.
    // Each has its own source text and starts from the beginning for each run, so a failure in one
    // case leaves nothing behind for the next.
    for (const FusedCase& c : kFusedCases) {
        // One value serves both kinds of case because the flag says whether the text is output or
        // an error. Comparing the pair keeps a program that prints a text apart from one that
        // fails with the same text. For the sized counter with a call in its body it is true and
        // "87\n": 250 goes to 253 and wraps to 0 in two steps, and 85 steps of 3 then reach 255.
        const Outcome expected{c.ok, c.expected};
        // The run with the default options. Where this check alone fails, the fused forms differ
        // from the single instructions. A typical case is the counter starting at
        // 9223372036854775790 with step 5: it passes 795, 800 and 805 in its last digits, and the
        // fourth increment would exceed the largest int, so the error must name the plus sign at
        // 6:15 and not the loop's test that is fused with it.
        EXPECT_EQ(on_vm(c.source), expected) << c.name;
        // The same program without the fast path, which gives the reference behaviour. If this
        // check fails together with the one before it, the table's text or the meaning of an
        // instruction is the likelier cause than a fused form. Expectations are used for both, so
        // one failing doesn't hide the other, and the pattern of the two is what tells these
        // causes apart.
        EXPECT_EQ(on_vm(c.source, {.fast_path = false}), expected) << c.name;
    }
}

// Ties the table to a second way of running the language, so that the expected texts are not just
// whatever the VM happens to print. A new successful case must therefore use forms that the tree
// interpreter can run too, with exactly the same output.
TEST(VmFusedSteps, SuccessfulCasesPrintWhatTheTreeInterpreterPrints) {
    // Walks the same table as the VM test, so a successful case added there is checked here
    // without further work. The borrowed list elements show what this gains: `xs` and `ys` name
    // one list, so s becomes 2, 224, 2246, 22468, and with xs[3] = 108, grid[1][0] = 105 and xs[1]
    // = 204 the sum is 22468 + 108000 + 10500000 + 204 = 10630672. An engine that kept the two
    // lists apart would print another number.
    for (const FusedCase& c : kFusedCases) {
        // Failing programs are left to the VM test, so this file makes no statement about the tree
        // interpreter's messages or positions. Flipping `ok` on a case therefore also adds it to
        // this comparison or takes it out.
        if (!c.ok) continue;
        // The parentheses around the braces are needed: the preprocessor doesn't treat braces as
        // grouping, so the comma between `true` and the text would otherwise split them into two
        // macro arguments. The flag is written as `true` because cases with a false `ok` have been
        // skipped by now, and a program that fails on the tree interpreter is reported as a
        // mismatch along with its text.
        EXPECT_EQ(on_tree(c.source), (Outcome{true, c.expected})) << c.name;
    }
}

}  // namespace
