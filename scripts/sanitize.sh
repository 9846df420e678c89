#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/ (its
# own folder, beside the ordinary build) and runs the whole test suite there. Any report of either
# sanitizer fails the test that caused it. The job count follows CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL when set, else the number of processors.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
launcher=()
if command -v ccache >/dev/null; then
  # Paths relative to the checkout, and the checkout's own path kept out of the line tables, so
  # that another clone of the same sources (a fresh CI checkout) finds this build in the cache.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The benchmarks are timings, not tests: they are left out of this build. -O1 with line tables only
# (-g1) compiles in about half the time of the ordinary -O2 -g and still gives every sanitizer report
# its file and line.
flags="-O1 -g1 -DNDEBUG -fdebug-prefix-map=$PWD=."
cmake -S . -B build-sanitize -G Ninja -DQUARN_SANITIZE=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  "${launcher[@]}" >/dev/null
cmake --build build-sanitize -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"

# Every child the tests start (quarn itself, mostly) inherits these.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Tests that cannot mean anything under the sanitizers, each with its reason:
skipped=(
  # These run quarn (or themselves) under a small address-space limit (ulimit -v, prlimit --as,
  # RLIMIT_AS) to reach "out of memory"; AddressSanitizer reserves terabytes of shadow address
  # space at start and cannot start at all under such a limit.
  'VmEntry\.ARunawayProgramEndsWithOutOfMemory'
  'RuntimeMemoryHostile\.AllocatingWithoutEndGetsNullAndGoesOn'
  'RuntimeMemoryHostile\.StoringTextsAtEverNewAddressesEndsWithOutOfMemory'
  'DeterministicMemoryDeathTest\.AHostThatCannotSupplyTheBytesGivesOutOfMemory'
  'EngineHostile\.RunawayAllocationEndsWithOutOfMemory'
  'SourceReading\.RunningOutOfMemoryIsAnErrorWithStatusOne'
  # Checks that the deepest compile-time evaluation fits in 1 MiB of stack; instrumented frames
  # are several times larger, so the budget measures the sanitizer, not the program.
  'ComptimeStack\.DeepestEvaluationRunsInOneMebibyteOfStack'
  # Hands the VM's host bridge a list nested 10,000 deep, which it converts by recursion down to
  # its bound of 4,096 levels and then refuses: under 1.5 MiB of stack in the ordinary build, but
  # about 7 times that with instrumented frames, past the 8 MiB main stack.
  'VmHostBridge\.DeeplyNestedListsAreRefusedNotRecursedInto'
)
exclude=()
if [ ${#skipped[@]} -gt 0 ]; then
  exclude=(-E "^($(IFS='|'; echo "${skipped[*]}"))\$")
fi
ctest --test-dir build-sanitize --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$jobs}" "${exclude[@]}"
