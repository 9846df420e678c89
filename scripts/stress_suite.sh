#!/usr/bin/env bash
# Runs the test suite ROUNDS times (3 by default) on a busy machine: twice as many busy loops as
# processors run beside it, so that a test whose outcome depends on scheduling shows itself. Only
# the loops this script started are ended, on every way out. Each round's failed tests are
# printed; the status is 1 when any round failed.
#
#   bash scripts/stress_suite.sh [--sanitize] [ROUNDS]
#
# Without --sanitize each round is the ordinary suite of build/ (`ctest --test-dir build`, after
# one build before the loads start). With --sanitize each round is `bash scripts/sanitize.sh`:
# its build of build-sanitize/ (only checked once it is made), its sanitizer settings and the
# tests it passes over. Each round's whole output is kept in a log whose path is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/stress_suite.sh [--sanitize] [ROUNDS]" >&2
  exit 2
}

sanitize=0
rounds=3
for word in "$@"; do
  case "$word" in
    --sanitize) sanitize=1 ;;
    -h|--help) usage ;;
    *)
      [[ "$word" =~ ^[1-9][0-9]*$ ]] || usage
      rounds="$word"
      ;;
  esac
done

jobs="$(nproc)"
if [ "$sanitize" -eq 0 ]; then
  if [ ! -f build/CTestTestfile.cmake ]; then
    echo "stress_suite: build/ is not configured; run bash scripts/setup.sh first" >&2
    exit 2
  fi
  # Built before the loads start: the rounds test what is in the tree now.
  cmake --build build -j "$jobs"
fi

logs="$(mktemp -d "${TMPDIR:-/tmp}/quarn_stress_XXXXXX")"
loads=()
stop_loads() {
  if [ ${#loads[@]} -gt 0 ]; then
    kill "${loads[@]}" 2>/dev/null || true
    wait "${loads[@]}" 2>/dev/null || true
    loads=()
  fi
}
trap stop_loads EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

load_count=$((2 * jobs))
for _ in $(seq "$load_count"); do
  (while :; do :; done) &
  loads+=("$!")
done
kind="ordinary"
[ "$sanitize" -eq 1 ] && kind="sanitized"
echo "stress_suite: $rounds round(s) of the $kind suite beside $load_count busy loops; logs in $logs"

failed_rounds=0
for round in $(seq "$rounds"); do
  log="$logs/round_$round.log"
  started=$SECONDS
  status=0
  if [ "$sanitize" -eq 1 ]; then
    bash scripts/sanitize.sh >"$log" 2>&1 || status=$?
  else
    ctest --test-dir build --output-on-failure -j "$jobs" >"$log" 2>&1 || status=$?
  fi
  took=$((SECONDS - started))
  if [ "$status" -eq 0 ]; then
    echo "round $round: passed (${took}s)"
    continue
  fi
  failed_rounds=$((failed_rounds + 1))
  echo "round $round: FAILED with status $status (${took}s), log $log"
  # ctest lists the failed tests after this line; a failure before the tests ran has no list.
  if grep -q "^The following tests FAILED:" "$log"; then
    sed -n '/^The following tests FAILED:/,$p' "$log" | sed -n '2,$p' | grep -E '^[[:space:]]+[0-9]+ - ' || true
  else
    tail -n 20 "$log"
  fi
done

if [ "$failed_rounds" -gt 0 ]; then
  echo "stress_suite: $failed_rounds of $rounds round(s) failed"
  exit 1
fi
echo "stress_suite: all $rounds round(s) passed"
