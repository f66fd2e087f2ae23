#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine (as root) and runs every test twice:
# in a normal build and in an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$here/scripts/setup.sh" "$here/build"
BUILD_TYPE=Debug "$here/scripts/setup.sh" "$here/build-asan" -DGLR_SANITIZE=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests (release build)"
ctest --test-dir "$here/build" --output-on-failure -j"$jobs"
echo "== tests (sanitizer build)"
ctest --test-dir "$here/build-asan" --output-on-failure -j"$jobs"
