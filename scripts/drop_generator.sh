#!/usr/bin/env bash
# Runs the drop generator's test (every value with a drop function dropped exactly once, when its
# owner ends, on the tree interpreter, the VM and x86_64-quarn-linux executables at O0 and O1; and
# every program that would own a value twice refused by `check`) on more programs than the test
# suite does.
#
#   scripts/drop_generator.sh [-s SEED] [-n COUNT] [--owner OWNER] [--event EVENT] [--print N]
#
# SEED is the first seed (default: the current time), COUNT the number of programs (default 1000).
# OWNER and EVENT keep only the programs of one row or one column of the coverage table (their
# names as the table prints them, e.g. --owner capture --event clo-re=). The first N failing
# programs (default 12) are printed with their seed, their source, and the expected and actual
# output on each route; QUARN_DROP_GEN_SEED=<seed> QUARN_DROP_GEN_COUNT=1 writes one again. Needs
# a build (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

seed=$(date +%s)
count=1000
owner=""
event=""
print=12
while [ $# -gt 0 ]; do
  case $1 in
    -s) seed=$2; shift 2 ;;
    -n) count=$2; shift 2 ;;
    --owner) owner=$2; shift 2 ;;
    --event) event=$2; shift 2 ;;
    --print) print=$2; shift 2 ;;
    *) echo "usage: scripts/drop_generator.sh [-s SEED] [-n COUNT] [--owner OWNER] [--event EVENT] [--print N]" >&2; exit 2 ;;
  esac
done
tests=build/bin/quarn_vm_tests
[ -x "$tests" ] || { echo "drop_generator: no test program at $tests (run scripts/setup.sh)" >&2; exit 2; }
echo "seeds $seed .. $((seed + count - 1))"
QUARN_DROP_GEN_SEED=$seed QUARN_DROP_GEN_COUNT=$count QUARN_DROP_GEN_OWNER=$owner QUARN_DROP_GEN_EVENT=$event \
  QUARN_DROP_GEN_PRINT=$print "$tests" --gtest_filter='DropGenerator.*'
