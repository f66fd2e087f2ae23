#!/usr/bin/env bash
# docs/publishing.md as a maintainer follows it: its sh blocks, run in order against the demo at
# a small size, publish a version 1.3 (files added, removed and changed, a new archive, signed).
# Then the demo restarts (keeping the published configuration) and the unattended installer
# updates an install of 1.2-beta to 1.3, checking the signed configuration and the digests it
# lists.
# Usage: demo_publish_docs.sh BUILD_DIR SIGNED_LOOPBACK_INSTALLER SECRET_KEY
set -euo pipefail
source "$(dirname "$0")/demo_test_lib.sh"
export GLR_DEMO_INSTALLER="$2"
demo_setup "$1"
unset DISPLAY
mkdir -p "$GLR_DEMO_DIR"
cp "$3" "$GLR_DEMO_DIR/release-key.sec"
cp "${3%.sec}.pub" "$GLR_DEMO_DIR/release-key.pub"
docs="$(cd "$(dirname "$0")/../.." && pwd)/docs/publishing.md"

"$DEMO_SH" prepare >"$work/prepare.log" 2>&1 || fail "prepare failed: $(cat "$work/prepare.log")"
"$DEMO_SH" start >"$work/start-1.log"
root="$(cat "$GLR_DEMO_DIR/server/root_url")"
www="$GLR_DEMO_DIR/www"
ini="$www/ferry/glr_installer.ini"

# The page's sh blocks, one script.
awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside' "$docs" >"$work/steps.sh"
[ "$(grep -c 'ferry publish' "$work/steps.sh")" = 1 ] || fail "no ferry publish step in $docs"
(export WWW="$www" KEY="$GLR_DEMO_DIR/release-key.sec" PATH="$GLR_DEMO_BUILD/tools:$PATH" &&
  bash -euo pipefail "$work/steps.sh") >"$work/steps.log" 2>&1 || fail "a step of $docs failed: $(tail "$work/steps.log")"
cat "$work/steps.log"
# zip -d leaves glr_base01.pk4 in shape: only the archives zip added entries to are normalized.
for line in "normalized versions/1.3/glr_base02.pk4" \
  "normalized versions/1.3/glr_extra_1.3.pk4" "normalized versions/1.3/glr_shared_stuff.zip" \
  "added [Version 1.3] in ferry/glr_installer.ini; release 2" "signed ferry/glr_installer.ini"; do
  grep -qxF "$line" "$work/steps.log" || fail "publish did not report: $line"
done
grep -qx "listed the digests of [0-9]* manifest URLs and of ferry/glr_installer.zip" "$work/steps.log" ||
  fail "publish did not list the digests of the manifests and the self-update zip"
grep -q "^manifest=[0-9a-f]\{64\} [0-9]* ${root}versions/1.3/manifest.iniz$" "$ini" || fail "no digest of 1.3's manifest"
[ "$(grep -c '^normalized ' "$work/steps.log")" = 3 ] || fail "archives in shape were normalized too"
grep -q "^manifestUrl=${root}versions/1.3/manifest.iniz$" "$ini" || fail "no manifest URL of 1.3 below $root"
check_publication "$root"

# The published configuration outlives a restart of the demo.
"$DEMO_SH" stop
"$DEMO_SH" start >"$work/start-2.log"
record_server_pid "$work/start-2.log"
grep -q "^Keeping " "$work/start-2.log" || fail "the restart rewrote the published configuration"
grep -q '^\[Version 1.3\]$' "$ini" || fail "1.3 is gone after the restart"

# An install of 1.2-beta, updated to 1.3 by the installer.
export GLR_TEST_SERVER_ROOT="$root"
install="$work/install"
mkdir -p "$install"
cp "$GLR_DEMO_INSTALLER" "$install/glr_installer"
listing="$(dirname "$0")/../support/game_contents.py"
for version in 1.2-beta 1.3; do
  mark="$(wc -l <"$GLR_DEMO_DIR/server/access.log")"
  (cd "$install" && ./glr_installer --unattended --version "$version") >"$work/install-$version.log" 2>&1 ||
    fail "installing $version failed: $(tail -n 5 "$work/install-$version.log")"
  diff <(python3 "$listing" "$www/versions/$version") <(python3 "$listing" "$install") >"$work/diff.txt" ||
    fail "the install directory does not hold exactly the archives of $version: $(head "$work/diff.txt")"
done
expect_download_fraction 1.3 0 25 "$mark"
grep -q "^Manifest http://.*/versions/1.3/manifest.iniz is the one release 2 lists" "$install"/glr_installer_*.log ||
  fail "the manifest of 1.3 was not checked against the digest the configuration lists"
"$DEMO_SH" stop
expect_server_stopped
echo "publishing by docs/publishing.md: ok"
