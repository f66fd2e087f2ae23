#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine (as root) and runs the tests in a normal build
# and in an AddressSanitizer + UndefinedBehaviorSanitizer build, both with warnings as errors.
#
# The end-to-end suites that take turns on the fixed loopback port (the hostile-server table,
# the interruption loops that kill the installer, the demo) run in the normal build only: under
# the sanitizers they would double the run for little (the fuzz targets cover the parsers they
# feed). GLR_FULL_SANITIZER=1 runs them in the sanitizer build too.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$here/scripts/install_packages.sh"
"$here/scripts/build.sh" "$here/build" -DGLR_WERROR=ON
BUILD_TYPE=Debug "$here/scripts/build.sh" "$here/build-asan" -DGLR_SANITIZE=ON -DGLR_WERROR=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests (release build)"
ctest --test-dir "$here/build" --output-on-failure -j"$jobs"
echo "== tests (sanitizer build)"
if [ "${GLR_FULL_SANITIZER:-0}" = 1 ]; then
  ctest --test-dir "$here/build-asan" --output-on-failure -j"$jobs"
else
  ctest --test-dir "$here/build-asan" --output-on-failure -j"$jobs" -E 'HostileServerLoopback|Interruption|^Demo'
fi
