#!/usr/bin/env bash
# Runs the typed program generator's differential test (the tree interpreter, the VM, and
# x86_64-quarn-linux executables at O0 and O1) on more generated programs than the test suite does.
#
#   scripts/typed_differential.sh [-s SEED] [-n COUNT] [--tally]
#
# SEED is the first seed (default: the current time), COUNT the number of programs (default 1000).
# --tally takes the generator's list of combinations that once went wrong, lets each entry in alone
# and counts the programs that use it and fail. The first program that differs is
# printed alone with its seed and its output on each route; QUARN_TYPED_GEN_SEED=<seed>
# QUARN_TYPED_GEN_COUNT=1 writes it again. Needs a build (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

seed=$(date +%s)
count=1000
tally=0
while [ $# -gt 0 ]; do
  case $1 in
    -s) seed=$2; shift 2 ;;
    -n) count=$2; shift 2 ;;
    --tally) tally=1; shift ;;
    *) echo "usage: scripts/typed_differential.sh [-s SEED] [-n COUNT] [--tally]" >&2; exit 2 ;;
  esac
done
tests=build/bin/quarn_vm_tests
[ -x "$tests" ] || { echo "typed_differential: no test program at $tests (run scripts/setup.sh)" >&2; exit 2; }
echo "seeds $seed .. $((seed + count - 1))"
QUARN_TYPED_GEN_SEED=$seed QUARN_TYPED_GEN_COUNT=$count QUARN_TYPED_GEN_TALLY=$tally \
  "$tests" --gtest_filter='TypedDifferential.GeneratedProgramsAgreeOnEveryRoute'
