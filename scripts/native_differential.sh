#!/usr/bin/env bash
# Runs the native differential test on a longer series of generated programs: each program is
# built for i686-quarn-none (linked with a gcc -m32 harness) and x86_64-quarn-linux at O0 and O1,
# the four printed checksums must agree, and no function may store two entry values (parameters,
# the hidden result) into one location.
#   scripts/native_differential.sh SEED COUNT
# Programs SEED, SEED+1, ..., SEED+COUNT-1 are tried; every failing one is printed with its source.
# Needs a build (scripts/setup.sh, or cmake --build build --target quarn_build_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: $0 SEED COUNT" >&2
  exit 2
fi
tests=build/bin/quarn_build_tests
if [ ! -x "$tests" ]; then
  echo "missing $tests: build it first (cmake --build build --target quarn_build_tests)" >&2
  exit 2
fi
QUARN_DIFFERENTIAL_SEED="$1" QUARN_DIFFERENTIAL_COUNT="$2" \
  "$tests" --gtest_filter='NativeDifferential.I686AndX86_64AgreeAtBothLevels'
