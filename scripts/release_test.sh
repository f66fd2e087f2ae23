#!/usr/bin/env bash
# The player's build on bare machines. Builds the release for the demo server
# (scripts/release.sh) and, in a minimal Debian 12 tree and a minimal Debian 11 tree (debootstrap
# minbase plus only the X11 client libraries and Xvfb, kept between runs), runs it unattended
# against the demo server on loopback: it installs the default version into a game directory that
# holds nothing but the executable, then updates it to 1.2-beta. Each run must exit 0 and leave
# exactly the version's archives. Prints the build's figures: its size, what it needs in each
# tree (ldd) and the newest glibc symbol version it needs.
#
# Usage: scripts/release_test.sh [OUT_DIR]   (default: build-release)
#
# Environment:
#   GLR_DEMO_PORT      port of the demo's official server, built into this release (default 18480)
#   GLR_DEMO_SIZE_MB   size of one demo version's contents (default 16)
#   GLR_RELEASE_CACHE, GLR_DEBIAN_MIRROR  as for scripts/release.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/release/common.sh"
source "$here/scripts/release/packages.sh"

out="$(realpath -m "${1:-$here/build-release}")"
port="${GLR_DEMO_PORT:-18480}"
cache="$(release_cache)"
update_version=1.2-beta

"$here/scripts/release.sh" "$out" -DSERVER_ROOT_URL="http://127.0.0.1:$port/"
exe="$out/glr_installer"

declare -A suite_of=([bookworm-desktop]="Debian 12" [bullseye-desktop]="Debian 11")
desktops=(bookworm-desktop bullseye-desktop)
# Made side by side: each takes minutes the first time.
makers=()
for desktop in "${desktops[@]}"; do
  "$here/scripts/release/tree.sh" "$cache" "$desktop" "${desktop%-desktop}" \
    "${release_desktop_packages[@]}" >/dev/null &
  makers+=($!)
done
for maker in "${makers[@]}"; do
  wait "$maker" || die "a desktop tree could not be made"
done

# The demo is published with the ferry tool of the same release build.
tools="$out/demo-tools"
mkdir -p "$tools/tools"
cp "$cache/bullseye-build/build/release/tools/ferry" "$tools/tools/ferry"
export GLR_DEMO_BUILD="$tools" GLR_DEMO_DIR="$out/demo" GLR_DEMO_INSTALLER="$exe"
export GLR_DEMO_PORT="$port" GLR_DEMO_SIZE_MB="${GLR_DEMO_SIZE_MB:-16}"
"$here/scripts/demo.sh" prepare >/dev/null
"$here/scripts/demo.sh" start >/dev/null
trap '"$here/scripts/demo.sh" stop' EXIT
www="$GLR_DEMO_DIR/www"
default_version="$(awk '/^\[Version /{v=substr($0, 10, length($0) - 10)} /^default=/{print v}' \
  "$www/ferry/glr_installer.ini")"

# desktop_run TREE LOG [ARGS...]: the installer in TREE's /game, unattended, on a private Xvfb of
# the tree, in an environment as bare as a fresh login's.
desktop_run() {
  local tree="$1" logfile="$2"
  shift 2
  in_tree "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh -c '
    rm -f /tmp/display
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>/tmp/display >/tmp/xvfb.log 2>&1 &
    xvfb=$!
    for i in $(seq 100); do [ -s /tmp/display ] && break; sleep 0.1; done
    [ -s /tmp/display ] || { echo "Xvfb did not start:"; cat /tmp/xvfb.log; exit 99; }
    export DISPLAY=":$(cat /tmp/display)"
    code=0
    cd /game && ./glr_installer --unattended "$@" || code=$?
    kill "$xvfb"; wait "$xvfb"
    exit "$code"' sh "$@" >"$logfile" 2>&1
}

size="$(stat -c %s "$exe")"
echo
echo "Release executable: $exe, $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1048576 }') MiB) stripped"
"$here/scripts/release/check_binary.sh" "$exe" | sed 's/^/  /'
python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).read("glr_installer") != open(sys.argv[2], "rb").read())' \
  "$out/glr_installer.zip" "$exe" || die "$out/glr_installer.zip does not hold the release executable"
echo "  $out/glr_installer.zip holds it as the self-update entry"
failures=0
for desktop in "${desktops[@]}"; do
  tree="$cache/$desktop"
  # One run at a time in a tree: its game directory and display are shared.
  exec {run_lock}>"$cache/$desktop.run.lock"
  flock "$run_lock"
  echo "${suite_of[$desktop]} (minbase, X11 client libraries, Xvfb):"
  rm -rf "$tree/game"
  mkdir "$tree/game"
  cp "$exe" "$tree/game/glr_installer"
  linked="$(in_tree "$tree" ldd /game/glr_installer)"
  echo "  ldd:"
  sed 's/^\s*/    /' <<<"$linked"
  if grep -q 'not found' <<<"$linked"; then
    echo "  FAIL: a library the executable needs is missing"
    failures=$((failures + 1))
    continue
  fi
  step=0
  for version in "$default_version" "$update_version"; do
    step=$((step + 1))
    args=()
    [ "$step" = 1 ] || args=(--version "$version")
    logfile="$out/$desktop-$step.log"
    code=0
    desktop_run "$tree" "$logfile" "${args[@]}" || code=$?
    if [ "$code" -ne 0 ]; then
      echo "  FAIL: ${args[*]:-install} exited $code; output in $logfile:"
      tail -n 5 "$logfile" | sed 's/^/    /'
      cp "$(ls -t "$tree"/game/glr_installer_*.log 2>/dev/null | head -n 1)" "$out/$desktop-$step.installer.log" 2>/dev/null || true
      failures=$((failures + 1))
      break
    fi
    if ! "$here/scripts/demo/compare_install.py" "$tree/game" "$www/versions/$version" >"$logfile.compare" 2>&1; then
      echo "  FAIL: after the run the game directory does not hold exactly the archives of $version:"
      head -n 5 "$logfile.compare" | sed 's/^/    /'
      failures=$((failures + 1))
      break
    fi
    echo "  glr_installer --unattended${args[*]:+ ${args[*]}}: exit 0, the archives of $version checked"
  done
  exec {run_lock}>&-
done
[ "$failures" -eq 0 ] || die "$failures of ${#desktops[@]} desktops failed"
echo "release test: the release executable installs and updates on both desktops"
