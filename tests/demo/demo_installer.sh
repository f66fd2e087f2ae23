#!/usr/bin/env bash
# The README's demo at a small size, without a display: the unattended installer installs the
# default version into a fresh directory, then updates it to 1.2-beta with --version; each step
# must exit 0 and leave exactly the version's archives, and the update must download little.
# With SECRET_KEY the demo signs its releases with it (the installer must pin its public key);
# with GLR_DEMO_TLS=1 the official server speaks https.
# Usage: demo_installer.sh BUILD_DIR LOOPBACK_INSTALLER [SECRET_KEY]
set -euo pipefail
source "$(dirname "$0")/demo_test_lib.sh"
export GLR_DEMO_INSTALLER="$2" GLR_DEMO_UNATTENDED=1
demo_setup "$1"
unset DISPLAY
if [ -n "${3:-}" ]; then
  mkdir -p "$GLR_DEMO_DIR"
  cp "$3" "$GLR_DEMO_DIR/release-key.sec"
fi

"$DEMO_SH" run >"$work/run.log" 2>&1 || fail "demo run failed: $(cat "$work/run.log")"
cat "$work/run.log"
record_server_pid "$work/run.log"

# "  1.1       downloaded     1.95 MB of the version's     1.90 MB (102.5%), exit code 0"
percent() { sed -n "s/^  $1 .*(\s*\([0-9.]*\)%), exit code 0\$/\1/p" "$work/run.log"; }
first="$(percent 1.1)" second="$(percent 1.2-beta)"
[ -n "$first" ] && [ -n "$second" ] || fail "a step did not report a download with exit code 0"
awk -v p="$first" 'BEGIN { exit !(p >= 90 && p <= 115) }' || fail "first install downloaded $first%"
awk -v p="$second" 'BEGIN { exit !(p < 25) }' || fail "the update downloaded $second% of the version"

install="$GLR_DEMO_DIR/install"
listing="$(dirname "$0")/../support/game_contents.py"
diff <(python3 "$listing" "$GLR_DEMO_DIR/www/versions/1.2-beta") <(python3 "$listing" "$install") >"$work/diff.txt" ||
  fail "the install directory does not hold exactly the archives of 1.2-beta: $(head "$work/diff.txt")"
[ "$("$install/gloamreach.x64")" = 'Gloamreach 1.2-beta (demo build): the installer put me here; the game itself is not part of the demo.' ] ||
  fail "gloamreach.x64 of 1.2-beta was not unpacked and made executable"
[ -f "$install/GLR_icon.ico" ] && [ -f "$install/manifest.iniz" ] && [ -f "$install/.ferry/lastinstall.ini" ] ||
  fail "unpacked files or state files missing: $(ls -A "$install")"
grep -q '1.2-beta' "$install/.ferry/lastinstall.ini" || fail "install record does not name 1.2-beta"
leftovers="$(find "$install" -name '__*' -o -name '*.__temp__*')"
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
ls "$install"/glr_installer_*.log >/dev/null || fail "no log file"
if [ -n "${3:-}" ]; then
  grep -q "^Signature of https\?://.*/versions/1.2-beta/manifest.iniz holds" "$install"/glr_installer_*.log ||
    fail "the signed manifest of 1.2-beta was not checked"
  [ -f "$GLR_DEMO_DIR/www/ferry/glr_installer.ini.sig" ] || fail "the demo published no signature"
fi
if [ "${GLR_DEMO_TLS:-0}" = 1 ]; then
  grep -q "^Demo server: official https://127.0.0.1:" "$work/run.log" || fail "the official server was not https"
  grep -q "CA certificates: .*/tls/ca.pem (from SSL_CERT_FILE)" "$install"/glr_installer_*.log ||
    fail "the installer did not take the demo's authority from SSL_CERT_FILE"
fi
expect_server_stopped
echo "demo with the installer: ok"
