#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine (as root) and runs the tests in a normal build
# and in an AddressSanitizer + UndefinedBehaviorSanitizer build, both with warnings as errors,
# then prints how long each stage took.
#
# The slow end-to-end suites (the hostile-server table, the interruption loops that kill the
# installer, the demo) run in the normal build only: under the sanitizers they would double the
# run for little (the fuzz targets cover the parsers they feed). GLR_FULL_SANITIZER=1 runs them
# in the sanitizer build too.
#
# CMAKE_BUILD_PARALLEL_LEVEL sets the compile jobs and CTEST_PARALLEL_LEVEL the tests run at once
# (both default to one per processor).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/parallel.sh"
parse_jobs
test_jobs="${CTEST_PARALLEL_LEVEL:-$jobs}"

stages=()
# stage NAME COMMAND...: runs the command and notes its duration, also when it fails.
stage() {
  local name="$1" start=$SECONDS code=0
  shift
  "$@" || code=$?
  stages+=("$(printf '%-26s %4d min %02d s%s' "$name" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) \
    "$([ "$code" -eq 0 ] || echo "  (failed: $code)")")")
  return "$code"
}
report() {
  echo "== time per stage"
  printf '%s\n' "${stages[@]}"
}
trap report EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sanitizer_filter=()
[ "${GLR_FULL_SANITIZER:-0}" = 1 ] || sanitizer_filter=(-E 'HostileServerLoopback|Interruption|^Demo')

stage "packages" "$here/scripts/install_packages.sh"
stage "build (normal)" "$here/scripts/build.sh" -j "$jobs" "$here/build" -DGLR_WERROR=ON
stage "build (sanitizer)" env BUILD_TYPE=Debug "$here/scripts/build.sh" -j "$jobs" "$here/build-asan" -DGLR_SANITIZE=ON -DGLR_WERROR=ON
echo "== tests (normal build)"
stage "tests (normal build)" ctest --test-dir "$here/build" --output-on-failure -j"$test_jobs"
echo "== tests (sanitizer build)"
stage "tests (sanitizer build)" ctest --test-dir "$here/build-asan" --output-on-failure -j"$test_jobs" "${sanitizer_filter[@]}"
