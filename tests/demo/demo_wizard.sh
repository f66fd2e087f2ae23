#!/usr/bin/env bash
# The README's demo with a display: the wizard opens in a fresh install directory while the demo
# server answers, and closing it ends the demo with the server stopped.
# Usage: demo_wizard.sh BUILD_DIR LOOPBACK_INSTALLER
set -euo pipefail
source "$(dirname "$0")/demo_test_lib.sh"
export GLR_DEMO_INSTALLER="$2"
unset GLR_DEMO_UNATTENDED
demo_setup "$1"

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap '"$DEMO_SH" stop; kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 30 number <&"$displayfd" || fail "Xvfb did not start"
export DISPLAY=":$number"

"$DEMO_SH" run >"$work/run.log" 2>&1 &
demo=$!
window="$(timeout 120 xdotool search --sync --onlyvisible --name "Gloamreach installer v" | head -n 1)" ||
  fail "no wizard window: $(cat "$work/run.log")"
record_server_pid "$work/run.log"
install="$GLR_DEMO_DIR/gui-install"
pid="$(xdotool getwindowpid "$window")"
[ "$(readlink "/proc/$pid/exe")" = "$install/glr_installer" ] || fail "the wizard does not run from $install"
curl -sf -o /dev/null "$(<"$GLR_DEMO_DIR/server/root_url")ferry/glr_installer.ini" || fail "the server does not answer"

# The window is gone before xdotool is done with it, which it reports as an error.
xdotool key --window "$window" Escape 2>/dev/null || true
code=0
wait "$demo" || code=$?
[ "$code" -eq 0 ] || fail "demo run ended with $code: $(cat "$work/run.log")"
expect_server_stopped
echo "demo with the wizard: ok"
