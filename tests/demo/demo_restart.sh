#!/usr/bin/env bash
# Restarting the demo keeps a configuration the maintainer changed (and serves it on the ports it
# names), while the demo's own, unchanged configuration is written again for the new ports.
# Usage: demo_restart.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/demo_test_lib.sh"
demo_setup "$1"
ini="$GLR_DEMO_DIR/www/ferry/glr_installer.ini"

"$DEMO_SH" prepare >"$work/prepare.log" 2>&1 || fail "prepare failed: $(cat "$work/prepare.log")"
"$DEMO_SH" start >"$work/start-1.log"
"$DEMO_SH" stop

# Unchanged: written again, with ports picked anew.
"$DEMO_SH" start >"$work/start-2.log"
"$DEMO_SH" stop
grep -q Keeping "$work/start-2.log" && fail "the demo's own configuration was kept: $(cat "$work/start-2.log")"
[ "$(grep -c '^url=' "$ini")" = 3 ] || fail "the rewritten configuration lacks its mirrors"

# Changed by the maintainer: kept byte for byte, and served where it says.
sed -i 's/^number=1$/number=2/' "$ini"
printf '\n[Version 1.3]\nfolder=release\nmanifestUrl=%sversions/1.3/manifest.iniz\ndepends=1.1\n' \
  "$(sed -n 's/^manifestUrl=\(.*\)versions\/1.0\/manifest.iniz$/\1/p' "$ini")" >>"$ini"
changed="$(cat "$ini")"
"$DEMO_SH" start >"$work/start-3.log"
record_server_pid "$work/start-3.log"
grep -q "^Keeping $ini" "$work/start-3.log" || fail "no word of the kept configuration: $(cat "$work/start-3.log")"
[ "$(cat "$ini")" = "$changed" ] || fail "the maintainer's configuration was rewritten"
root="$(cat "$GLR_DEMO_DIR/server/root_url")"
grep -q "^manifestUrl=${root}versions/1.3/manifest.iniz$" "$ini" || fail "official server moved off $root"
for url in "$root" $(sed -n 's/^url=//p' "$ini"); do
  curl -sf -o /dev/null "${url}versions/1.1/manifest.iniz" || fail "nothing served at $url"
done
"$DEMO_SH" stop
expect_server_stopped

# Once the maintainer's configuration is moved away, the demo writes its own again.
rm "$ini"
"$DEMO_SH" start >"$work/start-4.log"
"$DEMO_SH" stop
grep -q '^number=1$' "$ini" || fail "the demo did not write its configuration again"
echo "demo restart: ok"
