// The direct steps for texts and host calls (x = x + s appended in place, the length of a local,
// std.buffer and std.binary calls read straight off the stack or the slots, `for` over a text
// taking one character at a time) give what the general instruction routine and the tree
// interpreter give: the same output, and for every failure the same message at the same position.
// (Arguments of another kind, which the direct forms leave to the general call, cannot come from a
// checked program; the host_fast tests of quarn_interp cover them.)
#include <gtest/gtest.h>

#include <string>

#include "source_support.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;

// One program with the outcome it must give on each route. Rows are filled by position, so a new
// field belongs after the existing ones or every row has to change with it.
struct PathCase {
    // Streamed after each expectation, so it is what tells the rows apart when one fails inside
    // the loop.
    const char* name;
    const char* source;
    // Compared exactly, with the final newline of each print. A failure drops what was printed
    // before it: in the read past the end, offset 1 + 4 bytes = 5 fits and prints, yet the row
    // states just the error from offset 2, where 2 + 4 = 6 exceeds 5.
    const char* expected;  // the printed output, or "message @line:column" of the failure
    // Chooses how `expected` is read, and is itself compared, so a program that fails cannot match
    // a row that expects output.
    bool ok;
};

// Failing calls are placed at the dot of the call: in `print(buffer.get(buf, i))` the dot is
// column 13. Texts are measured in UTF-8 bytes, so "aé" has length 3. In the loop row that
// appends, `t` starts as "aa" and grows to "aaax" and then "aaaxax", but the loop still runs twice
// because it walks the text as it was at the start. In the buffer row, bytes 0 to 3 are first set
// to ff, then bytes 2 and 3 to 02 01; adding 7 modulo 256 gives the leading 06060908.
const PathCase kCases[] = {
    {"a text built by appending a constant",
     "fn build(n: int) -> str:\n    let t = \"\"\n    let i = 0\n    while i < n:\n        t = t + \"ab\"\n"
     "        i = i + 1\n    return t\nlet s = build(40)\nprint(len(s), build(3))\n",
     "80 ababab\n", true},
    {"an earlier holder keeps the text it had",
     "let t = \"x\"\nlet u = t\nt = t + \"y\"\nlet v = t\nt = t + \"z\"\nprint(u, v, t)\n", "x xy xyz\n", true},
    {"appending a local, and a text to itself",
     "let t = \"ab\"\nlet s = \"-\"\nt = t + s\nt = t + t\ns = s + t\nprint(t, s, len(t), len(s))\n",
     "ab-ab- -ab-ab- 6 7\n", true},
    {"appending to a text a closure shares",
     "let t = \"a\"\nlet f = fn [borrow mut t](n: int) -> int:\n    t = t + \"c\"\n    return n\n"
     "let k = f(1) + f(2)\nprint(t, k)\n",
     "acc 3\n", true},
    {"lengths of locals of every measured kind",
     "import std.buffer as buffer\nlet xs = [1, 2, 3]\nlet b = b\"abcd\"\nlet buf = buffer.new(5)\nlet s = \"aé\"\n"
     "let r = borrow xs\nprint(len(xs), len(b), len(buf), len(s), len(r))\n",
     "3 4 5 3 3\n", true},
    {"buffer and binary calls in loops",
     "import std.buffer as buffer\nimport std.binary as binary\n"
     "let buf = buffer.new(16)\nlet i = 0\nwhile i < 4:\n    binary.write_u32_le(buf, i * 4, i * 16909060 + 255)\n"
     "    i = i + 1\nbinary.write_u16_be(buf, 14, 65534)\nbinary.write_u32_be(buf, 0, 4294967295)\n"
     "binary.write_u16_le(buf, 2, 258)\nlet s: int = 0\nlet j = 0\nwhile j < 16:\n    s = s * 3 + buffer.get(buf, j)\n"
     "    buffer.set(buf, j, (buffer.get(buf, j) + 7) % 256)\n    j = j + 1\n"
     "let data = buffer.to_bytes(buf)\nprint(s, data, buffer.len(buf))\n"
     "print(binary.u8(data, 0), binary.i8(data, 1), binary.u16_le(data, 2), binary.u16_be(data, 2),"
     " binary.i16_le(data, 4), binary.i16_be(data, 4))\n"
     "print(binary.u32_le(data, 8), binary.u32_be(data, 8), binary.i32_le(data, 12), binary.i32_be(data, 12))\n"
     "print(binary.pack_u16_le(258), binary.pack_u16_be(258), binary.pack_u32_le(16909060),"
     " binary.pack_u32_be(16909060))\n",
     "4883184983 060609080a0b09080e0e0b0912110605 16\n6 6 2057 2312 2826 2571\n"
     "151719438 235801353 84283666 303105541\n0201 0102 04030201 01020304\n",
     true},
    {"a buffer seen through two holders",
     "import std.buffer as buffer\nlet a = buffer.new(2)\nlet b = a\nbuffer.set(b, 1, 9)\nlet before = buffer.to_bytes(a)\n"
     "buffer.set(a, 0, 8)\nprint(before, buffer.to_bytes(b), buffer.get(a, 1))\n",
     "0009 0809 9\n", true},
    {"get past the end", "import std.buffer as buffer\nlet buf = buffer.new(3)\nlet i = 3\nprint(buffer.get(buf, i))\n",
     "buffer get out of range: offset 3, but length is 3 @4:13", false},
    {"get at a negative offset",
     "import std.buffer as buffer\nlet buf = buffer.new(3)\nlet i: int = 0 - 1\nprint(buffer.get(buf, i))\n",
     "offset must be non-negative @4:13", false},
    {"set of a byte out of range",
     "import std.buffer as buffer\nlet buf = buffer.new(3)\nbuffer.set(buf, 0, 7)\nbuffer.set(buf, 1, 256)\n",
     "buffer set value out of range: 256 @4:7", false},
    {"set past the end", "import std.buffer as buffer\nlet buf = buffer.new(3)\nbuffer.set(buf, 3, 1)\n",
     "buffer set out of range: offset 3, but length is 3 @3:7", false},
    {"a new buffer of negative size", "import std.buffer as buffer\nlet n: int = 0 - 2\nlet buf = buffer.new(n)\n",
     "buffer size must be non-negative @3:17", false},
    {"a read past the end of the bytes",
     "import std.buffer as buffer\nimport std.binary as binary\nlet data = buffer.to_bytes(buffer.new(5))\n"
     "print(binary.u32_le(data, 1))\nprint(binary.u32_be(data, 2))\n",
     "read out of range: need 4 bytes at offset 2, but length is 5 @5:13", false},
    {"a write past the end of the buffer",
     "import std.buffer as buffer\nimport std.binary as binary\nlet buf = buffer.new(5)\n"
     "binary.write_u16_le(buf, 3, 1)\nbinary.write_u32_le(buf, 2, 1)\n",
     "write out of range: need 4 bytes at offset 2, but length is 5 @5:7", false},
    {"a write of a value out of range",
     "import std.buffer as buffer\nimport std.binary as binary\nlet buf = buffer.new(5)\n"
     "binary.write_u16_be(buf, 0, 65536)\n",
     "value 65536 out of u16 range @4:7", false},
    {"a pack of a value out of range",
     "import std.binary as binary\nlet v: int = 0 - 1\nprint(binary.pack_u32_le(v))\n",
     "std.binary.pack_u32_le failed: value -1 out of u32 range @3:13", false},
    {"`for` over a text: one-byte and wider characters, compared with a constant",
     "let n = 0\nfor ch in \"a\u00e9a\u20acb\":\n    if ch == \"a\":\n        n = n + 1\n    print(ch, len(ch))\n"
     "for ch in \"\":\n    print(ch)\nprint(n)\n",
     "a 1\n\u00e9 2\na 1\n\u20ac 3\nb 1\n2\n", true},
    {"`for` over a text: an item appended to leaves the next equal item and the text alone",
     "let t = \"aa\"\nfor ch in t:\n    ch = ch + \"x\"\n    t = t + ch\n    print(ch)\nfor c in \"a\":\n    print(c)\n"
     "print(t)\n",
     "ax\nax\na\naaaxax\n", true},
    {"`for` over a text inside `for` over the same text",
     "let s = \"ab\"\nlet out = \"\"\nfor x in s:\n    for y in s:\n        out = out + x + y\nprint(out)\n",
     "aaabbabb\n", true},
};

// The fast run is held against the table, and the other two runs against the fast run. A row
// failing just the first check thus means all routes agree on something the table does not state,
// while a failure in a later check names the route that differs.
TEST(VmTextHostPath, DirectStepsAgreeWithTheGeneralRoutineAndTheTree) {
    for (const PathCase& c : kCases) {
        // Default options leave the direct steps on. Each call compiles the source afresh, so no
        // run sees state left by another.
        const Outcome fast = on_vm(c.source);
        // The parentheses around the braced outcome keep the macro from splitting its arguments at
        // the comma inside the braces.
        EXPECT_EQ(fast, (Outcome{c.ok, c.expected})) << c.name;
        EXPECT_EQ(on_vm(c.source, {.fast_path = false}), fast) << c.name;
        // Full equality asks the tree interpreter for the same wording and position too, so a
        // failure the engines word differently does not fit in this table.
        EXPECT_EQ(on_tree(c.source), fast) << c.name;
    }
}

}  // namespace
