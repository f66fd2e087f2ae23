#!/usr/bin/env bash
# Checks that an executable starts on any x86-64 Linux desktop since 2020: the only shared
# libraries it needs are glibc's and the X11 client libraries every desktop has, no glibc symbol
# version it needs is newer than GLIBC_2.31 (Debian 11, Ubuntu 20.04), and it needs no CURL_*
# symbol version (those are one distribution's own). Prints what it needs; fails naming each fault.
# Usage: scripts/release/check_binary.sh EXECUTABLE
set -euo pipefail
export LC_ALL=C

allowed_libraries=(
  ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1 libresolv.so.2
  libX11.so.6 libXext.so.6 libXft.so.2 libXrender.so.1 libXcursor.so.1 libXfixes.so.3
  libXinerama.so.1 libfontconfig.so.1 libfreetype.so.6)
newest_glibc_allowed=2.31

[ $# -eq 1 ] || { sed -n '6s/^# //p' "$0" >&2; exit 2; }
exe="$1"
fail() { echo "release check: $exe: $*" >&2; exit 1; }
[ -f "$exe" ] || fail "no such file"
header="$(readelf -h "$exe" 2>/dev/null)" || fail "not an ELF file"
grep -q 'Machine:.*X86-64' <<<"$header" || fail "not an x86-64 executable"

needed="$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
# "File: libc.so.6" opens a library's list of versions, "Name: GLIBC_2.14" is one of them.
versions="$(readelf -V --wide "$exe" | awk '
  /^ *[0-9a-fx]+: +Version: +[0-9]+ +File: / { file = $NF; for (i = 1; i < NF; i++) if ($i == "File:") file = $(i + 1) }
  /^ *0x[0-9a-f]+: +Name: / { for (i = 1; i < NF; i++) if ($i == "Name:") print file, $(i + 1) }')"

faults=()
for library in $needed; do
  [[ " ${allowed_libraries[*]} " == *" $library "* ]] ||
    faults+=("needs $library, which a player's desktop may lack")
done
newest=""
while read -r library version; do
  [ -n "$version" ] || continue
  case "$version" in
    CURL_*) faults+=("needs the symbol version $version of $library, which only some distributions' libcurl has") ;;
    GLIBC_PRIVATE) faults+=("needs glibc's private symbols (from $library)") ;;
    GLIBC_[0-9]*)
      number="${version#GLIBC_}"
      if [ "$(printf '%s\n%s\n' "$number" "$newest_glibc_allowed" | sort -V | tail -n 1)" != "$newest_glibc_allowed" ]; then
        faults+=("needs $version (from $library), newer than GLIBC_$newest_glibc_allowed")
      fi
      if [ -z "$newest" ] || [ "$(printf '%s\n%s\n' "$number" "$newest" | sort -V | tail -n 1)" = "$number" ]; then
        newest="$number"
      fi ;;
  esac
done <<<"$versions"

echo "needed libraries: $(echo $needed)"
echo "newest glibc symbol version: ${newest:+GLIBC_$newest}"
if [ ${#faults[@]} -gt 0 ]; then
  for fault in "${faults[@]}"; do echo "release check: $exe: $fault"; done | sort -u >&2
  exit 1
fi
echo "release check: $exe: ok"
