# Shared by the demo's end-to-end tests: a private demo directory at a small size, removed with
# its server on exit, and checks of what the demo publishes.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# demo_setup BUILD_DIR: GLR_DEMO_PORT may be set by the caller; it defaults to a free port.
demo_setup() {
  local source_dir
  source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  DEMO_SH="$source_dir/scripts/demo.sh"
  COMPARE="$source_dir/scripts/demo/compare_install.py"
  # Sanitizer builds report the font library's one-time caches at exit; they are not ours.
  export LSAN_OPTIONS="print_suppressions=0:suppressions=$source_dir/tests/support/lsan.supp"
  export GLR_DEMO_BUILD="$1"
  FERRY="$GLR_DEMO_BUILD/tools/ferry"
  work="$(mktemp -d)"
  export GLR_DEMO_DIR="$work/demo"
  export GLR_DEMO_SIZE_MB="${GLR_DEMO_SIZE_MB:-4}"
  export GLR_DEMO_PORT="${GLR_DEMO_PORT:-0}"
  trap '"$DEMO_SH" stop; rm -rf "$work"' EXIT
}

archive_bytes() {
  find "$1" -type f \( -name '*.pk4' -o -name '*.zip' \) -printf '%s\n' | awk '{s += $1} END {print s + 0}'
}

# expect_download_fraction VERSION MIN_PERCENT MAX_PERCENT [ACCESS_LOG_MARK]: the bytes the servers
# sent after the mark, against the size of the version's archives.
expect_download_fraction() {
  local version="$1" low="$2" high="$3" mark="${4:-0}" sent full
  sent="$(tail -n +"$((mark + 1))" "$GLR_DEMO_DIR/server/access.log" | awk -F'\t' '{s += $3} END {print s + 0}')"
  full="$(archive_bytes "$GLR_DEMO_DIR/www/versions/$version")"
  awk -v s="$sent" -v f="$full" -v lo="$low" -v hi="$high" 'BEGIN { p = 100 * s / f; exit !(p >= lo && p <= hi) }' ||
    fail "$version: downloaded $sent bytes of $full, expected $low% to $high%"
  echo "$version: downloaded $sent of $full bytes"
}

# check_publication ROOT_URL: manifests on every server, recognisable from their first 128 bytes,
# listing exactly the version's archives; the installer's self-update zip holds the build.
check_publication() {
  local root="$1" www="$GLR_DEMO_DIR/www" dir version digest url
  local mirrors=($(sed -n 's/^url=//p' "$www/ferry/glr_installer.ini"))
  [ "${#mirrors[@]}" -eq 3 ] || fail "expected three mirrors, found ${mirrors[*]}"
  grep -q '^hidden=' "$www/ferry/glr_installer.ini" || fail "no hidden mirror"
  for dir in "$www"/versions/*/; do
    version="$(basename "$dir")"
    digest="$("$FERRY" checksummed hash "$dir/manifest.iniz")"
    for url in "$root" "${mirrors[@]}"; do
      curl -sf -r 0-127 "${url}versions/$version/manifest.iniz" | grep -aq "frMH:$digest" ||
        fail "$url does not serve the manifest of $version"
    done
    "$FERRY" checksummed unpack "$dir/manifest.iniz" - | python3 -c '
import sys, zipfile, pathlib
root = pathlib.Path(sys.argv[1])
listed = {line[6:-2] for line in sys.stdin if line.startswith("[File ")}
present = {f"{p.relative_to(root)}||{n}" for p in root.rglob("*") if p.suffix in (".pk4", ".zip")
           for n in zipfile.ZipFile(p).namelist()}
sys.exit(0 if listed == present and listed else f"manifest differs from archives: {sorted(listed ^ present)[:5]}")
' "$dir" || fail "manifest of $version"
  done
  local exe="${GLR_DEMO_INSTALLER:-$GLR_DEMO_BUILD/glr_installer/glr_installer}"
  if [ -x "$exe" ]; then
    [ "$("$FERRY" checksummed hash "$www/ferry/glr_installer.zip")" = "$("$FERRY" hash "$exe" | cut -d' ' -f1)" ] ||
      fail "self-update zip does not hold the installer build"
    python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).read("glr_installer") != open(sys.argv[2], "rb").read())' \
      "$www/ferry/glr_installer.zip" "$exe" || fail "self-update entry differs from the build"
  fi
}

# The port may be taken by someone else at once; what matters is that our nginx is gone.
expect_server_stopped() {
  [ ! -e "$GLR_DEMO_DIR/server/nginx.pid" ] || fail "the demo server's pid file is still there"
  [ -n "${server_pid:-}" ] || fail "the demo server's pid was not recorded"
  ! kill -0 "$server_pid" 2>/dev/null || fail "the demo server (pid $server_pid) still runs"
}

# record_server_pid FILE: remembers the demo server's pid, from the output of "demo.sh start" or "run".
record_server_pid() {
  server_pid="$(sed -n 's/.*nginx pid \([0-9]*\) .*/\1/p' "$1")"
  [ -n "$server_pid" ] || fail "the demo server's pid is not in $1"
}
