#!/usr/bin/env bash
# Builds the installer, shows the help window and each wizard page on a private Xvfb display,
# and saves them as PNG files in BUILD_DIR/screenshots (default build/).
# Usage: scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
out="$build/screenshots"

cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target glr_screenshot >/dev/null
mkdir -p "$out"

# Xvfb chooses a free display and writes its number to the descriptor it is given.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
read -r -t 20 number <&"$displayfd"
export DISPLAY=":$number"
# Sanitizer builds report the font library's one-time caches at exit; they are not ours.
export LSAN_OPTIONS="print_suppressions=0:suppressions=$here/tests/support/lsan.supp"

capture() {
  local screen="$1" title="$2"
  "$build/tools/screenshots/glr_screenshot" "$screen" &
  local pid=$!
  local id
  id="$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -n 1)"
  sleep 0.5  # let the first full redraw land
  xwd -silent -id "$id" | xwdtopnm 2>/dev/null | pnmtopng >"$out/$screen.png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$out/$screen.png"
}

capture help "Gloamreach installer: help"
for page in settings version confirm install; do
  capture "$page" "Gloamreach installer v"
done
