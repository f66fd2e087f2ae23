#!/usr/bin/env bash
# Builds the installer, shows the help window, each wizard page and two message boxes on private
# Xvfb displays of 1024x768 and 1920x1080, at layout scales 1 and 2, and saves them as PNG files
# in BUILD_DIR/screenshots/SIZE-xSCALE/ (default build/).
# Usage: scripts/screenshots.sh [-j N] [BUILD_DIR]
# -j N, or else CMAKE_BUILD_PARALLEL_LEVEL, sets the compile jobs (default: one per processor).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/parallel.sh"
parse_jobs "$@"
shift "$jobs_shift"
build="${1:-$here/build}"

cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target glr_screenshot >/dev/null
# Sanitizer builds report the font library's one-time caches at exit; they are not ours.
export LSAN_OPTIONS="print_suppressions=0:suppressions=$here/tests/support/lsan.supp"

xvfb=
trap '[ -n "$xvfb" ] && kill $xvfb 2>/dev/null || true' EXIT

start_xvfb() {
  [ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  # Xvfb chooses a free display and writes its number to the descriptor it is given.
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 "$1x24" -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 20 number <&"$displayfd"
  export DISPLAY=":$number"
}

# The whole screen, so that a window running off its edge shows as cut.
capture() {
  local screen="$1" title="$2" out="$3"
  "$build/tools/screenshots/glr_screenshot" "$screen" &
  local pid=$!
  timeout 20 xdotool search --sync --onlyvisible --name "$title" >/dev/null
  sleep 0.5  # let the first full redraw land
  xwd -silent -root | xwdtopnm 2>/dev/null | pnmtopng >"$out/$screen.png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$out/$screen.png"
}

for size in 1024x768 1920x1080; do
  start_xvfb "$size"
  for scale in 1 2; do
    out="$build/screenshots/$size-x$scale"
    mkdir -p "$out"
    export GLR_GUI_SCALE="$scale"
    capture help "Gloamreach installer: help" "$out"
    for page in settings version confirm stopped install finished; do
      capture "$page" "Gloamreach installer v" "$out"
    done
    capture error "^Gloamreach installer$" "$out"
    capture details "^Gloamreach installer$" "$out"
    capture question "^Gloamreach installer$" "$out"
  done
done
