// Texts and lists on the machine's fast steps (`for` over a text or a list handing out each item
// without making it anew, a text compared with a constant or another text in place, `x = x + s`
// appended in place) give what the general instruction routine and the tree interpreter give: the
// same output, and for every failure the same message at the same position.
#include <gtest/gtest.h>

#include <string>

#include "source_support.hpp"

namespace {

using vm_source::on_tree;
using vm_source::on_vm;
using vm_source::Outcome;

struct TextCase {
    const char* name;
    const char* source;
    const char* expected;  // the printed output, or "message @line:column" of the failure
    bool ok;
    // False where the tree words the failure its own way (an index out of range).
    bool tree_alike = true;
};

const TextCase kCases[] = {
    // `for` over a text.
    {"one to four bytes a character, equal to one-character constants",
     "let t = \"h\u00e9l\u20acl\U0001F600o\"\nlet n = 0\nlet wide = 0\nfor c in t:\n    if c == \"l\":\n        n = n + 1\n"
     "    if c != \"\u20ac\":\n        wide = wide + len(c)\n    let smile = c == \"\U0001F600\"\n    print(c, len(c), smile)\n"
     "print(n, wide, len(t))\n",
     "h 1 false\n\u00e9 2 false\nl 1 false\n\u20ac 3 false\nl 1 false\n\U0001F600 4 true\no 1 false\n2 10 13\n", true},
    {"the empty text, and a text of one character",
     "let n = 0\nfor c in \"\":\n    n = n + 1\nfor c in \"\u00e9\":\n    print(c == \"\u00e9\", c != \"\u00e9\")\nprint(n)\n",
     "true false\n0\n", true},
    {"many different wide characters come out as they went in",
     "let t = \"\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u0430\u0431\u0432\u0433\u0434\u4e00\u4e8c\u4e09\u56db\u4e94"
     "\u516d\u4e03\u516b\u4e5d\u5341\u3042\u3044\u3046\U0001F600\U0001F601\U0001F602\u00e9\u00e8\u00ea\"\n"
     "let r = 0\nwhile r < 3:\n    let out = \"\"\n    let count = 0\n    for c in t:\n        out = out + c\n"
     "        count = count + 1\n    print(out == t, count, len(out))\n    t = t + \"\u4e00\u03b1\"\n    r = r + 1\n",
     "true 32 83\ntrue 34 88\ntrue 36 93\n", true},
    {"the text appended to while it is iterated: the loop sees the text it started with",
     "let t = \"ab\"\nlet u = t\nfor c in t:\n    t = t + c\n    c = c + \"!\"\n    print(c)\nprint(t, u)\n"
     "for c in \"a\":\n    print(c)\n",
     "a!\nb!\nabab ab\na\n", true},
    {"the loop local borrowed by a closure, and its earlier content restored after the loop",
     "let t = \"x\u00e9\"\nlet k = 0\nfor c in t:\n    let f = fn [borrow c](n: int) -> int:\n        print(c, n)\n"
     "        return n + len(c)\n    k = k + f(k)\nprint(k)\nlet c = \"z\"\nfor c in t:\n    print(c)\nprint(c)\n",
     "x 0\n\u00e9 1\n4\nx\n\u00e9\nz\n", true},
    {"break, continue and return inside loops over texts",
     "fn first_digit(t: str) -> str:\n    for c in t:\n        if c == \"1\":\n            return c\n    return \"none\"\n"
     "let seen = \"\"\nfor c in \"ab-cd.ef\":\n    if c == \"-\":\n        continue\n    if c == \".\":\n        break\n"
     "    seen = seen + c\nprint(seen, first_digit(\"xy1z\"), first_digit(\"xyz\"))\n",
     "abcd 1 none\n", true},
    {"a failure inside a loop over a text",
     "let n = 0\nfor c in \"abc\":\n    if c == \"c\":\n        n = n / (n - 2)\n    n = n + 1\nprint(n)\n",
     "division by zero @4:15", false},
    // Text equality.
    {"equality with multi-character constants and between two texts",
     "let a = \"abc\"\nlet b = \"ab\"\nb = b + \"c\"\nlet words = [\"ab\", \"abc\", \"abd\", \"\", \"abcd\"]\n"
     "for w in words:\n    print(w == \"abc\", w != \"abc\", w == a, w != b, w == \"\")\nprint(a == b, a != b)\n",
     "false true false true false\ntrue false true false false\nfalse true false true false\n"
     "false true false true true\nfalse true false true false\ntrue false\n",
     true},
    // A text constant is one value shared by every run of its instruction: appending to a
    // variable that holds it never changes the constant.
    {"a text constant appended to in a loop starts afresh each round",
     "let i = 0\nwhile i < 3:\n    let t = \"ab\"\n    t = t + \"c\"\n    let u = \"ab\"\n    u = u + t\n    print(t, u)\n"
     "    i = i + 1\n",
     "abc ababc\nabc ababc\nabc ababc\n", true},
    // `for` over a list.
    {"a list changed while it is iterated: the loop sees its items as they were",
     "let xs = [1, 2, 3]\nlet total = 0\nfor x in xs:\n    xs[2] = 30\n    xs[0] = x * 10\n    total = total + x\n"
     "print(total, xs[0], xs[1], xs[2])\nfor x in xs:\n    print(x)\n",
     "6 30 2 30\n30\n2\n30\n", true},
    {"lists of texts, lists of lists and structs, and the empty list",
     "struct P:\n    name: str\n    n: int\n"
     "let ps = [P(name=\"a\", n=1), P(name=\"b\u00e9\", n=2)]\nlet rows = [[1, 2], [3, 4], [5]]\nlet empty: list[int] = []\n"
     "let s = 0\nfor row in rows:\n    for v in row:\n        s = s + v\nfor v in empty:\n    s = s + 100\n"
     "for p in ps:\n    print(p.name, p.n, len(p.name))\nfor w in [\"x\", \"y\u00e9\"]:\n    for c in w:\n        print(c)\nprint(s)\n",
     "a 1 1\nb\u00e9 2 3\nx\ny\n\u00e9\n15\n", true},
    {"nested loops over lists, left early by break and return, then run again",
     "fn find(x: int) -> int:\n    let i = 0\n    for v in [4, 5, 6]:\n        if v == x:\n            return i\n"
     "        i = i + 1\n    return -1\n"
     "let grid = [[1, 2, 3], [4, 5], [6]]\nlet out = \"\"\nlet r = 0\nwhile r < 2:\n    for row in grid:\n"
     "        for v in row:\n            if v == 2:\n                break\n            out = out + \"{v}\"\n"
     "        let at = find(5)\n        out = out + \"{at}/\"\n    r = r + 1\nprint(out)\n",
     "11/451/61/11/451/61/\n", true},
    {"an index out of range inside a loop over a list",
     "let xs = [1, 2, 3]\nlet s = 0\nfor x in xs:\n    s = s + xs[x]\nprint(s)\n",
     "index out of range: index=3 length=3 @4:17", false, false},
    // `x = x + s`: appended in place only where nothing else sees the text.
    {"a text shared with another variable, a list element and a struct field is never changed",
     "struct P:\n    name: str\n    n: int\n"
     "let t = \"a\"\nlet u = t\nlet xs = [t, \"q\"]\nlet p = P(name=t, n=1)\nt = t + \"b\"\nt = t + \"c\"\n"
     "print(t, u, xs[0], p.name)\nxs[1] = xs[1] + \"r\"\nlet keep = xs[1]\nxs[1] = xs[1] + \"s\"\n"
     "p.name = p.name + \"!\"\nprint(xs[1], keep, p.name, u)\n",
     "abc a a a\nqrs qr a! a\n", true},
    {"a text built in a called function and returned, then appended to by the caller",
     "fn build(n: int) -> str:\n    let t = \"\"\n    let i = 0\n    while i < n:\n        t = t + \"\u00e9\"\n        i = i + 1\n"
     "    return t\nlet a = build(3)\nlet b = a\na = a + \"x\"\nlet c = build(2)\nc = c + c\nprint(a, b, c, len(a), len(c))\n",
     "\u00e9\u00e9\u00e9x \u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9 7 8\n", true},
    {"x = x + an expression: interpolation, a call, x itself, and a text sharing x's bytes",
     "fn piece(n: int) -> str:\n    return \"<{n}>\"\nlet t = \"a\"\nlet i = 0\nwhile i < 3:\n    t = t + \"{i}\"\n"
     "    t = t + piece(i) + \"|\"\n    i = i + 1\nlet u = t\nt = u + \"!\"\nlet v = t\nt = t + t\nlet w = \"\"\n"
     "w = w + \"\"\nw = w + \"\u00e9\"\nprint(t, u, v, w, len(w))\n",
     "a0<0>|1<1>|2<2>|!a0<0>|1<1>|2<2>|! a0<0>|1<1>|2<2>| a0<0>|1<1>|2<2>|! \u00e9 2\n", true},
    {"x = x + an expression where x is shared with a closure, a list and a struct field",
     "struct P:\n    name: str\n    n: int\n"
     "let t = \"s\"\nlet xs = [t]\nlet p = P(name=t, n=0)\nlet f = fn [borrow mut t](n: int) -> int:\n    let i = 0\n"
     "    while i < n:\n        t = t + \"{i}\"\n        i = i + 1\n    return n\nlet k = f(2) + f(1)\n"
     "print(t, xs[0], p.name, k)\n",
     "s010 s s 3\n", true},
    {"x = x + a failing call: the run ends with the call's failure",
     "fn bad(n: int) -> str:\n    let z = n - n\n    let q = n / z\n    return \"{q}\"\nlet t = \"a\"\nt = t + bad(3)\nprint(t)\n",
     "division by zero @3:15", false},
    // Interpolation.
    {"interpolated numbers, texts and truth values, and the text appended to afterwards",
     "let i = -42\nlet s = \"\u00e9\"\nlet f = 1.5\nlet b = true\nlet e = \"\"\nlet big = 9223372036854775807\n"
     "print(\"{i}|{s}|{f}|{b}|{e}|{big}\")\nlet t = \"{s}{s}\"\nlet u = t\nt = t + \"!\"\n"
     "print(t, len(t), u, \"{e}\" == \"\", \"{e}{e}\" == e)\n",
     "-42|\u00e9|1.5|true||9223372036854775807\n\u00e9\u00e9! 5 \u00e9\u00e9 true true\n", true},
};

TEST(VmTextValues, FastStepsAgreeWithTheGeneralRoutineAndTheTree) {
    for (const TextCase& c : kCases) {
        const Outcome fast = on_vm(c.source);
        EXPECT_EQ(fast, (Outcome{c.ok, c.expected})) << c.name;
        EXPECT_EQ(on_vm(c.source, {.fast_path = false}), fast) << c.name;
        if (c.tree_alike) {
            EXPECT_EQ(on_tree(c.source), fast) << c.name;
        }
    }
}

// The shared one-character texts are the texts a program would make itself: every character of a
// text given twice over a long text (far more characters than the table of wide characters has
// entries, so entries are replaced) rebuilds the same text.
TEST(VmTextValues, CharacterTextsSurviveReplacedEntries) {
    std::string text;
    for (char32_t cp = 0x4e00; cp < 0x4e00 + 3000; cp += 1) {
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    const std::string source = "let t = \"" + text +
                               "\"\nlet out = \"\"\nlet n = 0\nfor c in t + t:\n    out = out + c\n    if c == \"\u4e01\":\n"
                               "        n = n + 1\nprint(out == t + t, n, len(out))\n";
    const Outcome fast = on_vm(source);
    EXPECT_EQ(fast, (Outcome{true, "true 2 18000\n"}));
    EXPECT_EQ(on_tree(source), fast);
}

}  // namespace
