#!/usr/bin/env bash
# Whole-process times of each kernel of benchmarks/ on the VM, the tree interpreter, CPython and
# Lua 5.4, run in alternating rounds (the order of the four rotates each round) so that a change of
# load on the machine falls on all of them alike. Prints per kernel the median time of each and,
# for each ratio, its value on the medians and the range of the per-round ratios.
#
#   bench/engine_compare.sh [-r ROUNDS] [KERNEL...]     (default: 5 rounds, every kernel)
#
# QUARN names the quarn program (default build/bin/quarn). QUARN_BEFORE, when set, names another
# quarn program whose VM runs in the same rounds (the "before" column and the before/VM ratio), to
# compare two builds side by side. A kernel without a Lua twin in
# bench/lua/ gets "-" in the Lua columns. Each run's output is checked against the kernel's .out
# (CPython's twin checks its own checksum); a wrong result stops the script.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
if [ "${1:-}" = "-r" ]; then rounds=$2; shift 2; fi
quarn=${QUARN:-build/bin/quarn}
before=${QUARN_BEFORE:-}
python=${PYTHON:-python3}
lua=${LUA:-lua5.4}
[ -x "$quarn" ] || { echo "engine_compare: no quarn program at $quarn" >&2; exit 2; }
command -v "$python" >/dev/null || { echo "engine_compare: $python not found" >&2; exit 2; }
# Time the interpreter itself, not a version manager's wrapper script in front of it.
python=$("$python" -c 'import sys; print(sys.executable)')
have_lua=1
command -v "$lua" >/dev/null || { have_lua=0; echo "engine_compare: $lua not found; Lua columns left empty" >&2; }

kernels=("$@")
if [ ${#kernels[@]} -eq 0 ]; then
  for f in benchmarks/*.qrn; do kernels+=("$(basename "$f" .qrn)"); done
fi

# The clock is bash's own (EPOCHREALTIME, microseconds) and the output goes to a file, so that the
# time taken is the engine's process alone: no `date` process and no subshell is started inside
# the timed span (each would add a process start, a few milliseconds here, to every engine alike
# and pull every ratio towards 1).
out_file=$(mktemp)
trap 'rm -f "$out_file"' EXIT

# Runs one engine on one kernel; prints the microseconds taken by the whole process.
run_one() {
  local engine=$1 kernel=$2 start end
  start=${EPOCHREALTIME/[.,]/}
  case $engine in
    vm) "$quarn" run --vm "benchmarks/$kernel.qrn" >"$out_file" ;;
    before) "$before" run --vm "benchmarks/$kernel.qrn" >"$out_file" ;;
    tree) "$quarn" run "benchmarks/$kernel.qrn" >"$out_file" ;;
    py) "$python" "benchmarks/python/$kernel.py" >"$out_file" ;;
    lua) "$lua" "bench/lua/$kernel.lua" >"$out_file" ;;
  esac
  end=${EPOCHREALTIME/[.,]/}
  if [ "$engine" != py ] && ! cmp -s "$out_file" "benchmarks/$kernel.out"; then
    echo "engine_compare: $engine printed a wrong result for $kernel: $(cat "$out_file")" >&2
    exit 1
  fi
  echo $((end - start))
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors, $rounds rounds; $("$python" -V), $("$lua" -v 2>/dev/null | cut -d' ' -f1-2)"
printf '%-16s %9s %9s %9s %9s %9s | %-19s | %-19s | %-19s | %-19s\n' kernel "vm ms" "tree ms" "py ms" "lua ms" \
  "before ms" "CPython/VM" "VM/Lua" "CPython/tree" "before/VM"

engines=(vm tree py lua)
[ -n "$before" ] && engines+=(before)
for kernel in "${kernels[@]}"; do
  [ -f "benchmarks/python/$kernel.py" ] || { echo "engine_compare: no Python twin for $kernel" >&2; exit 2; }
  with_lua=0
  if [ $have_lua = 1 ] && [ -f "bench/lua/$kernel.lua" ]; then with_lua=1; fi
  declare -A times=([vm]="" [tree]="" [py]="" [lua]="" [before]="")
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#engines[@]}; k++)); do
      engine=${engines[$(((k + r) % ${#engines[@]}))]}
      [ "$engine" = lua ] && [ $with_lua = 0 ] && continue
      times[$engine]+="$(run_one "$engine" "$kernel") "
    done
  done
  # Medians, ratios on the medians and the per-round ratio ranges (times are in microseconds).
  python3 - "$kernel" "${times[vm]}" "${times[tree]}" "${times[py]}" "${times[lua]}" "${times[before]}" <<'PY'
import statistics, sys
kernel, *cols = sys.argv[1:]
vm, tree, py, lua, before = ([int(x) for x in c.split()] for c in cols)
def med(xs):
    return statistics.median(xs) / 1000.0 if xs else None
def ratio(num, den):
    if not num or not den:
        return "-"
    per_round = [a / b for a, b in zip(num, den)]
    return f"{statistics.median(num) / statistics.median(den):5.2f} [{min(per_round):.2f}-{max(per_round):.2f}]"
cells = [f"{med(x):9.1f}" if x else f"{'-':>9}" for x in (vm, tree, py, lua, before)]
print(f"{kernel:<16} {' '.join(cells)} | {ratio(py, vm):<19} | {ratio(vm, lua):<19} | {ratio(py, tree):<19} | {ratio(before, vm):<19}")
PY
  unset times
done
