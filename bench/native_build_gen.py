#!/usr/bin/env python3
"""Writes the generated kernel of the native build benchmark: a Quarn source and the same program
in C, so that `quarn build` can be timed against `gcc -m32 -c` on equal work.

    native_build_gen.py <out.qrn> <out.c> [functions]

Each of the functions (500 by default, about 20 lines each) mixes u32 and i32 locals,
arithmetic, comparisons, a `while` loop, `if`/`else`, a small struct, one global and calls to
earlier functions; `kernel_main` calls the last one.
"""
import sys


def quarn_function(i: int) -> str:
    call = f"f{i - 1}(x, y)" if i > 0 else "x + 1"
    call2 = f"f{i // 2}(a, b)" if i > 1 else "a"
    return f"""fn f{i}(a: u32, b: i32) -> u32:
    let x: u32 = a + {i % 13 + 1}
    let y: i32 = b - {i % 7 + 1}
    let pair = Pair(total=x, count=y)
    let i: u32 = 0
    while i < {i % 5 + 3}:
        if x % 2 == 1:
            x = x * 3 + 1
        else:
            x = x / 2
        i = i + 1
    if y < 0:
        y = 0 - y
    else:
        y = y * 2 + {i % 3}
    let z: u32 = pair.total + x
    if pair.count > y:
        z = z + {call2}
    seed = seed + z
    return z + (y as u32) + {call}
"""


def c_function(i: int) -> str:
    call = f"f{i - 1}(x, y)" if i > 0 else "x + 1"
    call2 = f"f{i // 2}(a, b)" if i > 1 else "a"
    return f"""unsigned f{i}(unsigned a, int b) {{
    unsigned x = a + {i % 13 + 1};
    int y = b - {i % 7 + 1};
    struct Pair pair = {{x, y}};
    unsigned i = 0;
    while (i < {i % 5 + 3}) {{
        if (x % 2 == 1) {{
            x = x * 3 + 1;
        }} else {{
            x = x / 2;
        }}
        i = i + 1;
    }}
    if (y < 0) {{
        y = 0 - y;
    }} else {{
        y = y * 2 + {i % 3};
    }}
    unsigned z = pair.total + x;
    if (pair.count > y) {{
        z = z + {call2};
    }}
    seed = seed + z;
    return z + (unsigned)y + {call};
}}
"""


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    count = int(sys.argv[3]) if len(sys.argv) == 4 else 500
    quarn = ["struct Pair:\n    total: u32\n    count: i32\n", "static mut seed: u32 = 7\n"]
    quarn += [quarn_function(i) for i in range(count)]
    quarn.append(f"pub fn kernel_main() -> u32:\n    return f{count - 1}(1, 2)\n")
    c = ["struct Pair { unsigned total; int count; };\n", "unsigned seed = 7;\n"]
    c += [c_function(i) for i in range(count)]
    c.append(f"unsigned kernel_main(void) {{ return f{count - 1}(1, 2); }}\n")
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        out.write("".join(quarn))
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("".join(c))
    return 0


if __name__ == "__main__":
    sys.exit(main())
