#!/usr/bin/env python3
"""Whole-process comparison of the front end with a fast syntax checker.

Generates equivalent sources in Quarn and Lua (functions, structs, enums, match, loops, calls) of
the sizes asked for (top-level names are globals in Lua, whose functions hold at most 200 locals), plus two degenerate but valid Quarn sources (blank lines, f-strings), then
times `quarn tokens`, `quarn ast`, `quarn-frontend` alone, `wc -w` and `luac5.4 -p` on them,
paired run by run (each round runs every command once, in the same order), and prints the median
time of each command, its ratio to `luac5.4 -p` on the same size, and the peak resident memory of
`quarn` per source byte.

    bench/compare_frontend.py [--bin build/bin] [--sizes 1,4,16] [--runs 5] [--other-bin DIR]

`--other-bin` adds the same `quarn` columns for a second build (for a before/after table in one
run). luac5.4 comes from the Debian package lua5.4; without it the Lua column is left out.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def quarn_unit(i):
    return f"""struct Point{i}:
    x: i64
    y: i64

enum Shape{i}:
    Circle(i64)
    Rect(i64, i64)
    Empty

fn area{i}(shape: Shape{i}) -> i64:
    match shape:
        case Shape{i}.Circle(r):
            return 3 * r * r
        case Shape{i}.Rect(w, h):
            return w * h
        case _:
            return 0

fn sum{i}(n: i64) -> i64:
    let total: i64 = 0
    let k: i64 = 1
    while k <= n:
        if k % 3 == 0:
            total = total + area{i}(Shape{i}.Rect(k, {i % 97 + 1}))
        else:
            total = total + k * 2
        k = k + 1
    for j in range(0, n):
        total = total - j
    return total

let p{i} = Point{i}(1, 2)
let s{i} = sum{i}(p{i}.x + {i})
"""


def lua_unit(i):
    return f"""Point{i} = {{}}
function Point{i}.new(x, y)
  return {{x = x, y = y}}
end

Shape{i} = {{Circle = 1, Rect = 2, Empty = 3}}

function area{i}(shape)
  if shape.tag == Shape{i}.Circle then
    return 3 * shape[1] * shape[1]
  elseif shape.tag == Shape{i}.Rect then
    return shape[1] * shape[2]
  else
    return 0
  end
end

function sum{i}(n)
  local total = 0
  local k = 1
  while k <= n do
    if k % 3 == 0 then
      total = total + area{i}({{tag = Shape{i}.Rect, k, {i % 97 + 1}}})
    else
      total = total + k * 2
    end
    k = k + 1
  end
  for j = 0, n - 1 do
    total = total - j
  end
  return total
end

p{i} = Point{i}.new(1, 2)
s{i} = sum{i}(p{i}.x + {i})
"""


def grow(unit, size):
    parts, total, i = [], 0, 0
    while total < size:
        text = unit(i)
        parts.append(text)
        total += len(text)
        i += 1
    return "".join(parts)


def blank_lines(size):
    return "\n" * size


def fstrings(size):
    line = 'print("value {a} and {b + 1} then {c.d}")\n'
    return line * (size // len(line) + 1)


def frame(path):
    with open(path, "rb") as f:
        data = f.read()
    return b"QRNSRC1\0" + struct.pack("<Q", len(data)) + data


def run_once(argv, stdin_path=None):
    """Wall time in seconds and peak RSS in KiB of one run; output is discarded."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if stdin_path:
        stdin.close()
    if proc.returncode != 0:
        sys.exit(f"failed with status {proc.returncode}: {' '.join(argv)}")
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--other-bin", help="a second build whose quarn is timed beside the first")
    parser.add_argument("--sizes", default="1,4,16", help="sizes of the generated sources in MiB")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    luac = shutil.which("luac5.4")
    work = tempfile.mkdtemp(prefix="quarn-compare-")
    builds = [("", args.bin)] + ([("old ", args.other_bin)] if args.other_bin else [])

    inputs = []  # (label, size in bytes, quarn path, lua path or None)
    for mib in [int(s) for s in args.sizes.split(",") if s]:
        q = os.path.join(work, f"code_{mib}.qrn")
        with open(q, "w") as f:
            f.write(grow(quarn_unit, mib * MIB))
        lua = None
        if luac:
            lua = os.path.join(work, f"code_{mib}.lua")
            with open(lua, "w") as f:
                f.write(grow(lua_unit, mib * MIB))
        inputs.append((f"code {mib} MiB", os.path.getsize(q), q, lua))
    for name, make in (("blank lines", blank_lines), ("f-strings", fstrings)):
        q = os.path.join(work, name.replace(" ", "_") + ".qrn")
        with open(q, "w") as f:
            f.write(make(4 * MIB))
        inputs.append((f"{name} 4 MiB", os.path.getsize(q), q, None))
    # Fixed cost: a one-line file against luac of an empty file.
    one = os.path.join(work, "one.qrn")
    with open(one, "w") as f:
        f.write("let x = 1\n")
    empty_lua = os.path.join(work, "empty.lua")
    open(empty_lua, "w").close()
    inputs.append(("one line", os.path.getsize(one), one, empty_lua if luac else None))

    header = f"{'input':<18}{'command':<22}{'median s':>10}{'x luac':>9}{'RSS B/byte':>12}"
    print(header)
    print("-" * len(header))
    for label, size, q, lua in inputs:
        reqf = q + ".frame"
        with open(reqf, "wb") as f:
            f.write(frame(q))
        commands = []
        for prefix, bindir in builds:
            quarn = os.path.join(bindir, "quarn")
            commands.append((prefix + "quarn tokens", [quarn, "tokens", q], None, True))
            commands.append((prefix + "quarn ast", [quarn, "ast", q], None, True))
        commands.append(("quarn-frontend", [os.path.join(args.bin, "quarn-frontend")], reqf, False))
        commands.append(("wc -w", ["wc", "-w", q], None, False))
        if lua:
            commands.append(("luac5.4 -p", [luac, "-p", lua], None, False))
        times = {name: [] for name, *_ in commands}
        rss = {name: 0 for name, *_ in commands}
        for _ in range(args.runs):
            for name, argv, stdin_path, _ in commands:
                t, r = run_once(argv, stdin_path)
                times[name].append(t)
                rss[name] = max(rss[name], r)
        base = statistics.median(times["luac5.4 -p"]) if lua else None
        for name, _, _, show_rss in commands:
            med = statistics.median(times[name])
            ratio = f"{med / base:9.2f}" if base else f"{'-':>9}"
            per_byte = f"{rss[name] * 1024 / size:12.1f}" if show_rss and size >= MIB else f"{'':>12}"
            print(f"{label:<18}{name:<22}{med:10.3f}{ratio}{per_byte}")
        print()
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
