#!/usr/bin/env bash
# The release check against small executables built here, each with one thing a player's
# desktop may lack (or nothing), and against files that are no executable at all.
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/release/check_binary.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Without the C start files the only glibc symbols are the ones the program calls, so each
# fixture needs exactly the versions its calls name.
cat >"$work/start.c" <<'C'
#define _GNU_SOURCE
#include <unistd.h>
#ifdef USE_GETTID
#define CALL gettid()
#elif defined(USE_CURL)
#include <curl/curl.h>
#define CALL (curl_version() != 0)
#elif defined(USE_ZLIB)
#include <zlib.h>
#define CALL (zlibVersion() != 0)
#elif defined(USE_X11)
#include <X11/Xlib.h>
#define CALL XInitThreads()
#else
#define CALL 0
#endif
void _start(void) { _exit(CALL == 0); }
C
cat >"$work/main.c" <<'C'
int main(void) { return 0; }
C
build() {
  local name="$1" source="$2"
  shift 2
  cc -o "$work/$name" "$work/$source" -Wl,--no-as-needed "$@"
}
build plain start.c -nostartfiles
build gettid start.c -nostartfiles -DUSE_GETTID
build x11 start.c -nostartfiles -DUSE_X11 -lX11
build curl start.c -nostartfiles -DUSE_CURL -lcurl
build zlib start.c -nostartfiles -DUSE_ZLIB -lz
build new_glibc main.c
printf 'not an executable\n' >"$work/text"

# name | expected exit code | a line the output must hold
cases=(
  "plain|0|newest glibc symbol version: GLIBC_2.2.5"
  "gettid|0|newest glibc symbol version: GLIBC_2.30"
  "x11|0|needed libraries: libX11.so.6 libc.so.6"
  "curl|1|needs libcurl.so.4, which a player's desktop may lack"
  "curl|1|needs the symbol version CURL_OPENSSL_4 of libcurl.so.4"
  "zlib|1|needs libz.so.1, which a player's desktop may lack"
  "new_glibc|1|(from libc.so.6), newer than GLIBC_2.31"
  "text|1|not an ELF file"
  "missing|1|no such file"
)
failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected_code expected_line <<<"$entry"
  code=0
  output="$("$check" "$work/$name" 2>&1)" || code=$?
  if [ "$code" != "$expected_code" ] || ! grep -qF -- "$expected_line" <<<"$output"; then
    echo "FAIL: $name: exit $code (expected $expected_code), output lacks '$expected_line':"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done
# A passing executable names no fault at all.
if "$check" "$work/x11" 2>&1 | grep -q 'needs '; then
  echo "FAIL: x11: a fault is named for an allowed executable"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "release check: all ${#cases[@]} cases as expected"
