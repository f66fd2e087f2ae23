#!/usr/bin/env bash
# Runs the whole normal-build suite N times in a row while stress-ng keeps one busy process per
# core beside it, and prints how often each test failed: a test that fails here depends on how
# fast something runs, not on what it does.
# Usage: scripts/stress_tests.sh N [CPUS]
#   CPUS      a taskset list ("0,1"): the suite and the load share only these CPUs (default: all)
#   BUILD_DIR the normal build (default build; built with warnings as errors first)
#   JOBS      parallel tests (default: the number of CPUs the suite may use)
# Each run's output is kept in BUILD_DIR/stress/run-I.log. Exits 1 when any test failed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
runs="${1:?usage: scripts/stress_tests.sh N [CPUS]}"
cpus="${2:-}"

pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
workers="$("${pin[@]}" nproc)"
jobs="${JOBS:-$workers}"

"$here/scripts/build.sh" "$build" -DGLR_WERROR=ON
logs="$build/stress"
rm -rf "$logs"
mkdir -p "$logs"

"${pin[@]}" stress-ng --cpu "$workers" --cpu-method matrixprod --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT

echo "== $runs runs of the suite (-j$jobs) beside $workers busy processes${cpus:+ on CPUs $cpus}"
status=0
for ((i = 1; i <= runs; i++)); do
  start=$SECONDS
  code=0
  "${pin[@]}" ctest --test-dir "$build" --output-on-failure -j"$jobs" >"$logs/run-$i.log" 2>&1 || code=$?
  # "  123 - Suite.Name (Failed)" below "The following tests FAILED:"
  sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]\{1,\} - \(.*\) ([A-Za-z ]*)$/\1/p' \
    "$logs/run-$i.log" >"$logs/failed-$i.txt"
  summary="$(grep -E '^[0-9]+% tests passed' "$logs/run-$i.log" || echo "ctest ended with $code")"
  [ "$code" -eq 0 ] || status=1
  printf 'run %d: %s, %d s, load average %s\n' "$i" "$summary" $((SECONDS - start)) "$(cut -d' ' -f1-3 /proc/loadavg)"
done

echo "== failures per test (of $runs runs)"
if cat "$logs"/failed-*.txt | grep -q .; then
  cat "$logs"/failed-*.txt | sort | uniq -c | sort -rn
  exit 1
fi
echo "none"
exit "$status"
