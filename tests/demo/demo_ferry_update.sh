#!/usr/bin/env bash
# The demo at a small size, driven by the ferry tool instead of the installer: what the demo
# publishes and serves is a complete update chain. Installs the configuration's default version
# into an empty directory, updates it to 1.2-beta, and checks each result with Python's zipfile.
# Usage: demo_ferry_update.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/demo_test_lib.sh"
demo_setup "$1"

"$DEMO_SH" prepare >"$work/prepare.log" 2>&1 || fail "prepare failed: $(cat "$work/prepare.log")"
"$DEMO_SH" start >"$work/start.log"
record_server_pid "$work/start.log"
root="$(cat "$GLR_DEMO_DIR/server/root_url")"
www="$GLR_DEMO_DIR/www"
ini="$www/ferry/glr_installer.ini"

check_publication "$root"
"$(dirname "$0")/check_versions.py" "$www/versions" 1.0 1.1 1.1 1.2-beta || fail "versions differ unrealistically"

default="$(awk '/^\[Version /{v=substr($0, 10, length($0) - 10)} /^default=/{print v}' "$ini")"
[ "$default" = 1.1 ] || fail "default version is '$default'"

# Like the installer: the target manifest from the official server, files from the version and
# the versions it depends on.
update_to() {
  local version="$1" dependency="$2" managed=()
  local zip
  while IFS= read -r zip; do managed+=(--managed "$zip"); done < <(cd "$install" && find . -type f \( -name '*.pk4' -o -name '*.zip' \) | sed 's|^\./||')
  local url="${root}versions/$version/"
  "$FERRY" update "$install" --target "${url}manifest.iniz" --provided "${url}manifest.iniz@$url" \
    --provided "${root}versions/$dependency/manifest.iniz@${root}versions/$dependency/" "${managed[@]}" \
    >"$work/update-$version.log" 2>&1 || fail "ferry update to $version failed: $(tail -5 "$work/update-$version.log")"
  "$COMPARE" "$install" "$www/versions/$version" || fail "install directory differs from $version"
}

install="$work/install"
mkdir -p "$install"
mark="$(wc -l <"$GLR_DEMO_DIR/server/access.log")"
update_to 1.1 1.0
# An empty directory downloads everything once, and the manifests.
expect_download_fraction 1.1 90 110 "$mark"

mark="$(wc -l <"$GLR_DEMO_DIR/server/access.log")"
update_to 1.2-beta 1.1
expect_download_fraction 1.2-beta 0 25 "$mark"

"$DEMO_SH" stop
expect_server_stopped
echo "demo with ferry update: ok"
