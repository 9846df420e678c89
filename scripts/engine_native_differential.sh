#!/usr/bin/env bash
# Runs the seeded differential test of the engines against native code (the tree interpreter,
# the VM, and x86_64-quarn-linux executables at O0 and O1) on more generated programs than the
# test suite does.
#
#   scripts/engine_native_differential.sh [-s SEED] [-n COUNT] [--no-sized]
#
# SEED is the first seed (default: the current time), COUNT the number of programs (default 200);
# --no-sized leaves sized integers and integer casts out of the programs. The first program that differs
# is printed with its seed, so that it can be written out again and run by hand. Needs a build
# (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

seed=$(date +%s)
count=200
sized=1
while [ $# -gt 0 ]; do
  case $1 in
    -s) seed=$2; shift 2 ;;
    -n) count=$2; shift 2 ;;
    --no-sized) sized=0; shift ;;
    *) echo "usage: scripts/engine_native_differential.sh [-s SEED] [-n COUNT] [--no-sized]" >&2; exit 2 ;;
  esac
done
tests=build/bin/quarn_vm_tests
[ -x "$tests" ] || { echo "engine_native_differential: no test program at $tests (run scripts/setup.sh)" >&2; exit 2; }
echo "seeds $seed .. $((seed + count - 1)), sized integers: $sized"
QUARN_ENGINE_DIFF_SEED=$seed QUARN_ENGINE_DIFF_COUNT=$count QUARN_ENGINE_DIFF_SIZED=$sized \
  "$tests" --gtest_filter='EngineNativeDifferential.*'
