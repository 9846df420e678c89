#!/usr/bin/env bash
# Runs the seeded differential test of the tree interpreter against the VM on more generated
# programs than the test suite does.
#
#   scripts/engine_differential.sh [-s SEED] [-n COUNT]
#
# SEED is the first seed (default: the current time), COUNT the number of programs (default 200).
# The first program that differs is printed with its seed, so that it can be written out again and
# run by hand. Needs a build (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

seed=$(date +%s)
count=200
while [ $# -gt 0 ]; do
  case $1 in
    -s) seed=$2; shift 2 ;;
    -n) count=$2; shift 2 ;;
    *) echo "usage: scripts/engine_differential.sh [-s SEED] [-n COUNT]" >&2; exit 2 ;;
  esac
done
tests=build/bin/quarn_vm_tests
[ -x "$tests" ] || { echo "engine_differential: no test program at $tests (run scripts/setup.sh)" >&2; exit 2; }
echo "seeds $seed .. $((seed + count - 1))"
QUARN_SEEDED_DIFF_SEED=$seed QUARN_SEEDED_DIFF_COUNT=$count \
  "$tests" --gtest_filter='SeededDifferential.*'
