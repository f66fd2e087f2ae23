#!/usr/bin/env bash
# scripts/build.sh and screenshots.sh build with the jobs asked for: "-j N" first, then
# CMAKE_BUILD_PARALLEL_LEVEL, then one per processor; a bad count stops them before cmake runs.
# A stand-in cmake on PATH records the build command and stops there.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT
cat >"$fake/cmake" <<'SH'
#!/bin/sh
case "$1" in --build) echo "$*" >>"$FAKE_LOG"; exit 1 ;; esac
exit 0
SH
chmod +x "$fake/cmake"
export FAKE_LOG="$fake/log"
failures=0

# check SCRIPT ENV EXPECTED ARGS...: EXPECTED is the -j value cmake gets, or "refused".
check() {
  local script="$1" level="$2" expected="$3" got
  shift 3
  : >"$FAKE_LOG"
  local code=0
  env -u CMAKE_BUILD_PARALLEL_LEVEL ${level:+CMAKE_BUILD_PARALLEL_LEVEL=$level} PATH="$fake:$PATH" \
    "$source_dir/scripts/$script" "$@" >/dev/null 2>"$fake/err" || code=$?
  got="$(sed -n 's/.* -j\([^ ]*\).*/\1/p' "$FAKE_LOG")"
  if [ "$expected" = refused ]; then
    [ "$code" = 2 ] && [ -z "$got" ] || { echo "FAIL $script '$*' (level '$level'): not refused ($code, -j$got)"; failures=1; }
  elif [ "$got" != "$expected" ]; then
    echo "FAIL $script '$*' (level '$level'): built with -j'$got', expected -j$expected; $(cat "$fake/err")"
    failures=1
  fi
}

for script in build.sh screenshots.sh; do
  check "$script" "" "$(nproc)" "$fake/b"
  check "$script" 3 3 "$fake/b"
  check "$script" 3 2 -j 2 "$fake/b"
  check "$script" "" 5 -j5 "$fake/b"
  check "$script" "" refused -j 0 "$fake/b"
  check "$script" "" refused -j x "$fake/b"
  check "$script" abc refused "$fake/b"
done
[ "$failures" = 0 ] && echo "build jobs: ok"
exit "$failures"
