#!/usr/bin/env bash
# Whole-process comparison of the front end with a fast syntax checker.
#
# Generates equivalent sources in Quarn and Lua (structs, enums, match, loops, calls; top-level
# names are globals in Lua) of the sizes asked for, two degenerate but valid Quarn sources (blank
# lines, f-strings) and a one-line file, then times `quarn tokens`, `quarn ast`, `quarn-frontend`
# alone, `wc -w` and `luac5.4 -p` on them, paired run by run (each round runs every command once,
# in the same order). Prints the median wall time of each command, its ratio to `luac5.4 -p` on
# the equivalent source (an empty Lua file for the one-line case) and the peak resident memory of
# `quarn` per source byte.
#
# Then the fixed cost: `quarn tokens` of a one-line file against `luac5.4 -p` of an empty file,
# elapsed and CPU time (the CPU time of the front-end child included), each measured with
# `perf stat -r 30` in alternating rounds so that both see the same load; printed per round and
# as the median over the rounds. Without perf (package linux-perf) the section is skipped.
#
#   bench/front_compare.sh [--bin build/bin] [--other-bin DIR] [--sizes "1 4 16"] [--runs 5]
#                          [--fixed-rounds 3] [--fixed-only]
#
# --other-bin adds the same quarn rows for a second build (a before/after table in one run).
# luac5.4 comes from the Debian package lua5.4 (apt-get install -y lua5.4); without it the ratio
# column is left empty. Output is written to $QUARN_NULL (default /dev/null).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin="$here/../build/bin"
other=""
sizes="1 4 16"
runs=5
fixed_rounds=3
fixed_only=0
while [ $# -gt 0 ]; do
    case "$1" in
        --bin) bin=$2; shift 2 ;;
        --other-bin) other=$2; shift 2 ;;
        --sizes) sizes=${2//,/ }; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --fixed-rounds) fixed_rounds=$2; shift 2 ;;
        --fixed-only) fixed_only=1; shift ;;
        *) echo "usage: $0 [--bin DIR] [--other-bin DIR] [--sizes \"1 4 16\"] [--runs N] [--fixed-rounds N] [--fixed-only]" >&2
           exit 2 ;;
    esac
done
sink=${QUARN_NULL:-/dev/null}
luac=$(command -v luac5.4 || true)
timer=/usr/bin/time
[ -x "$timer" ] || { echo "$0: needs GNU time at $timer" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-front-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Units repeated until the file has the size asked for (in bytes).
quarn_code() {
    awk -v size="$1" 'BEGIN {
        for (i = 0; total < size; i++) {
            m = i % 97 + 1
            u = sprintf("struct Point%d:\n    x: i64\n    y: i64\n\nenum Shape%d:\n    Circle(i64)\n    Rect(i64, i64)\n    Empty\n\n", i, i)
            u = u sprintf("fn area%d(shape: Shape%d) -> i64:\n    match shape:\n        case Shape%d.Circle(r):\n            return 3 * r * r\n        case Shape%d.Rect(w, h):\n            return w * h\n        case _:\n            return 0\n\n", i, i, i, i)
            u = u sprintf("fn sum%d(n: i64) -> i64:\n    let total: i64 = 0\n    let k: i64 = 1\n    while k <= n:\n        if k %% 3 == 0:\n            total = total + area%d(Shape%d.Rect(k, %d))\n        else:\n            total = total + k * 2\n        k = k + 1\n    for j in range(0, n):\n        total = total - j\n    return total\n\n", i, i, i, m)
            u = u sprintf("let p%d = Point%d(1, 2)\nlet s%d = sum%d(p%d.x + %d)\n", i, i, i, i, i, i)
            printf "%s", u
            total += length(u)
        }
    }'
}

lua_code() {
    awk -v size="$1" 'BEGIN {
        for (i = 0; total < size; i++) {
            m = i % 97 + 1
            u = sprintf("Point%d = {}\nfunction Point%d.new(x, y)\n  return {x = x, y = y}\nend\n\nShape%d = {Circle = 1, Rect = 2, Empty = 3}\n\n", i, i, i)
            u = u sprintf("function area%d(shape)\n  if shape.tag == Shape%d.Circle then\n    return 3 * shape[1] * shape[1]\n  elseif shape.tag == Shape%d.Rect then\n    return shape[1] * shape[2]\n  else\n    return 0\n  end\nend\n\n", i, i, i)
            u = u sprintf("function sum%d(n)\n  local total = 0\n  local k = 1\n  while k <= n do\n    if k %% 3 == 0 then\n      total = total + area%d({tag = Shape%d.Rect, k, %d})\n    else\n      total = total + k * 2\n    end\n    k = k + 1\n  end\n  for j = 0, n - 1 do\n    total = total - j\n  end\n  return total\nend\n\n", i, i, i, m)
            u = u sprintf("p%d = Point%d.new(1, 2)\ns%d = sum%d(p%d.x + %d)\n", i, i, i, i, i, i)
            printf "%s", u
            total += length(u)
        }
    }'
}

blank_lines() { head -c "$1" /dev/zero | tr '\0' '\n'; }

fstrings() {
    awk -v size="$1" 'BEGIN {
        line = "print(\"value {a} and {b + 1} then {c.d}\")\n"
        for (total = 0; total < size; total += length(line)) printf "%s", line
    }'
}

# The request frame of a source, for quarn-frontend alone: magic, 64-bit little-endian length.
frame() {
    local n
    n=$(stat -c %s "$1")
    printf 'QRNSRC1\0'
    for shift in 0 8 16 24 32 40 48 56; do printf "\\x$(printf %02x $(((n >> shift) & 255)))"; done
    cat "$1"
}

# One run: prints "<nanoseconds> <peak RSS in KiB>".
run_once() {
    local input=$1; shift
    local start end
    start=$(date +%s%N)
    if ! "$timer" -f %M -o "$work/rss" "$@" <"$input" >"$sink" 2>"$work/err"; then
        echo "$0: failed: $*" >&2
        cat "$work/err" >&2
        exit 1
    fi
    end=$(date +%s%N)
    echo "$((end - start)) $(tail -n 1 "$work/rss")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The fixed cost of one request: `perf stat -r 30` of each command, alternating, for a few rounds.
# Prints "<elapsed ms> <cpu ms>" for one command.
perf_stat() {
    local out
    out=$(perf stat -r 30 "$@" 2>&1 >/dev/null) || { echo "$0: failed: $*" >&2; exit 1; }
    awk '/msec task-clock/ { cpu = $1 } /seconds time elapsed/ { el = $1 * 1000 } END { printf "%.3f %.3f\n", el, cpu }' <<<"$out"
}

fixed_cost() {
    if ! command -v perf >/dev/null || ! perf stat -r 1 true >/dev/null 2>&1; then
        echo "fixed cost: skipped (perf stat is not available)"
        return
    fi
    if [ -z "$luac" ]; then
        echo "fixed cost: skipped (luac5.4 is not installed)"
        return
    fi
    printf 'let x = 1\n' >"$work/one.qrn"
    : >"$work/empty.lua"
    local names=("luac5.4 -p (empty)" "quarn tokens (one line)")
    local cmds=("$luac -p $work/empty.lua" "$bin/quarn tokens $work/one.qrn")
    if [ -n "$other" ]; then
        names+=("old quarn tokens")
        cmds+=("$other/quarn tokens $work/one.qrn")
    fi
    echo "fixed cost: perf stat -r 30 per command and round, $fixed_rounds alternating rounds"
    printf '%-8s%-26s%12s%8s%12s%8s\n' round command "elapsed ms" "x luac" "CPU ms" "x luac"
    printf "%.0s-" {1..74}; echo
    local r c el cpu base_el base_cpu
    for ((c = 0; c < ${#names[@]}; c++)); do : >"$work/fixed_$c"; done
    for ((r = 1; r <= fixed_rounds; r++)); do
        for ((c = 0; c < ${#names[@]}; c++)); do
            # shellcheck disable=SC2086
            read -r el cpu < <(perf_stat ${cmds[$c]})
            [ "$c" = 0 ] && base_el=$el && base_cpu=$cpu
            awk -v e="$el" -v u="$cpu" -v be="$base_el" -v bu="$base_cpu" 'BEGIN { printf "%s %s %.3f %.3f\n", e, u, e / be, u / bu }' \
                >>"$work/fixed_$c"
            printf '%-8s%-26s%12.2f%8s%12.2f%8s\n' "$r" "${names[$c]}" "$el" \
                "$(awk -v a="$el" -v b="$base_el" 'BEGIN { printf "%.2f", a / b }')" "$cpu" \
                "$(awk -v a="$cpu" -v b="$base_cpu" 'BEGIN { printf "%.2f", a / b }')"
        done
    done
    for ((c = 0; c < ${#names[@]}; c++)); do
        printf '%-8s%-26s%12.2f%8.2f%12.2f%8.2f\n' median "${names[$c]}" \
            "$(cut -d' ' -f1 "$work/fixed_$c" | median)" "$(cut -d' ' -f3 "$work/fixed_$c" | median)" \
            "$(cut -d' ' -f2 "$work/fixed_$c" | median)" "$(cut -d' ' -f4 "$work/fixed_$c" | median)"
    done
}

if [ "$fixed_only" = 1 ]; then
    fixed_cost
    exit 0
fi

mib=$((1 << 20))
inputs=()  # "label|quarn path|lua path or -"
for s in $sizes; do
    quarn_code $((s * mib)) >"$work/code_$s.qrn"
    lua="-"
    if [ -n "$luac" ]; then
        lua_code $((s * mib)) >"$work/code_$s.lua"
        lua="$work/code_$s.lua"
    fi
    inputs+=("code $s MiB|$work/code_$s.qrn|$lua")
done
blank_lines $((4 * mib)) >"$work/blank_lines.qrn"
fstrings $((4 * mib)) >"$work/fstrings.qrn"
inputs+=("blank lines 4 MiB|$work/blank_lines.qrn|-" "f-strings 4 MiB|$work/fstrings.qrn|-")
printf 'let x = 1\n' >"$work/one.qrn"
: >"$work/empty.lua"
if [ -n "$luac" ]; then inputs+=("one line|$work/one.qrn|$work/empty.lua"); else inputs+=("one line|$work/one.qrn|-"); fi

printf '%-18s%-22s%10s%9s%12s\n' input command "median s" "x luac" "RSS B/byte"
printf '%.0s-' {1..71}; echo
for entry in "${inputs[@]}"; do
    IFS='|' read -r label q lua <<<"$entry"
    size=$(stat -c %s "$q")
    frame "$q" >"$q.frame"
    names=() cmds=() stdins=() rss_rows=()
    add() { names+=("$1"); stdins+=("$2"); rss_rows+=("$3"); cmds+=("$4"); }
    add "quarn tokens" /dev/null 1 "$bin/quarn tokens $q"
    add "quarn ast" /dev/null 1 "$bin/quarn ast $q"
    if [ -n "$other" ]; then
        add "old quarn tokens" /dev/null 1 "$other/quarn tokens $q"
        add "old quarn ast" /dev/null 1 "$other/quarn ast $q"
    fi
    add "quarn-frontend" "$q.frame" 0 "$bin/quarn-frontend"
    add "wc -w" /dev/null 0 "wc -w $q"
    [ "$lua" != "-" ] && add "luac5.4 -p" /dev/null 0 "$luac -p $lua"
    for ((c = 0; c < ${#names[@]}; c++)); do : >"$work/times_$c"; echo 0 >"$work/rss_$c"; done
    for ((r = 0; r < runs; r++)); do
        for ((c = 0; c < ${#names[@]}; c++)); do
            # shellcheck disable=SC2086
            read -r ns kib < <(run_once "${stdins[$c]}" ${cmds[$c]})
            echo "$ns" >>"$work/times_$c"
            if [ "$kib" -gt "$(cat "$work/rss_$c")" ]; then echo "$kib" >"$work/rss_$c"; fi
        done
    done
    base=""
    for ((c = 0; c < ${#names[@]}; c++)); do
        [ "${names[$c]}" = "luac5.4 -p" ] && base=$(median <"$work/times_$c")
    done
    for ((c = 0; c < ${#names[@]}; c++)); do
        med=$(median <"$work/times_$c")
        ratio="-"
        [ -n "$base" ] && ratio=$(awk -v a="$med" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
        per_byte=""
        if [ "${rss_rows[$c]}" = 1 ] && [ "$size" -ge "$mib" ]; then
            per_byte=$(awk -v k="$(cat "$work/rss_$c")" -v s="$size" 'BEGIN { printf "%.1f", k * 1024 / s }')
        fi
        printf '%-18s%-22s%10.3f%9s%12s\n' "$label" "${names[$c]}" "$(awk -v n="$med" 'BEGIN { print n / 1e9 }')" \
            "$ratio" "$per_byte"
    done
    echo
done

fixed_cost
