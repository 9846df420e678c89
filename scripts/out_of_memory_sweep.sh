#!/usr/bin/env bash
# Runs every program of tests/data/out_of_memory with `quarn run` on both engines under address-space
# limits from 10 to 130 MiB in steps of 2 MiB (or LOW to HIGH in steps of STEP, in MiB), and counts
# the runs that end cleanly: exit status 1 with the engine's "RuntimeError: out of memory" on
# standard error, no signal. Every other run is listed with its status and the last line of its
# standard error. Exits with 1 when any run was not clean. The ordinary suite runs a few of these
# (tests/quarn_vm/out_of_memory_test.cpp).
#   scripts/out_of_memory_sweep.sh [LOW HIGH STEP]
# QUARN names the quarn to run (build/bin/quarn by default), JOBS how many run at once (4).
set -euo pipefail
cd "$(dirname "$0")/.."

low="${1:-10}"
high="${2:-130}"
step="${3:-2}"
export QUARN="${QUARN:-build/bin/quarn}"
jobs="${JOBS:-4}"
command -v prlimit >/dev/null || { echo "prlimit (util-linux) is needed" >&2; exit 2; }
[ -x "$QUARN" ] || { echo "no $QUARN: build first (bash scripts/setup.sh)" >&2; exit 2; }

# One run: prints "clean PROGRAM ENGINE MIB" or "other PROGRAM ENGINE MIB STATUS: LAST LINE".
run_one() {
  local program="$1" engine="$2" mib="$3" err status words
  err="$(mktemp)"
  words=(run)
  [ "$engine" = vm ] && words+=(--vm)
  status=0
  # A run that goes on for five minutes is stopped and shown (status 124).
  timeout 300 prlimit --as=$((mib * 1048576)) "$QUARN" "${words[@]}" "tests/data/out_of_memory/$program.qrn" \
    >/dev/null 2>"$err" || status=$?
  if [ "$status" -eq 1 ] && grep -q "RuntimeError.*: out of memory" "$err"; then
    echo "clean $program $engine $mib"
  else
    local what="exit status $status"
    [ "$status" -gt 128 ] && [ "$status" -ne 124 ] && what="signal $((status - 128)) (status $status)"
    echo "other $program $engine $mib $what: $(tail -n 1 "$err" | cut -c1-160)"
  fi
  rm -f "$err"
}
export -f run_one

results="$(
  for file in tests/data/out_of_memory/*.qrn; do
    program="$(basename "$file" .qrn)"
    for engine in tree vm; do
      for ((mib = low; mib <= high; mib += step)); do echo "$program $engine $mib"; done
    done
  done | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ | sort -k2,2 -k3,3 -k4,4n
)"

grep '^other' <<<"$results" || true
awk '
  { runs[$3]++; total++; if ($1 == "clean") { clean[$3]++; all++ } }
  END {
    for (engine in runs) printf "%s: %d runs, %d clean\n", engine, runs[engine], clean[engine]
    printf "all: %d runs, %d clean\n", total, all
    exit all == total ? 0 : 1
  }' <<<"$results"
