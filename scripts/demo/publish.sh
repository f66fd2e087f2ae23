#!/usr/bin/env bash
# Publishes the demo game the way a maintainer publishes a release on the update server.
# Usage: publish.sh archives FERRY WWW_DIR      normalize each version's archives, write its manifest
#                                              and its transfer copy (WWW_DIR/transfer/<version>/)
#        publish.sh installer FERRY EXE WWW_DIR store the installer build for self-update
#        publish.sh config WWW_DIR ROOT_URL MIRROR_URL MIRROR_URL HIDDEN_MIRROR_URL
#        publish.sh sign FERRY SECRET_KEY WWW_DIR    sign the configuration, manifests and installer
# WWW_DIR is the server's root; each version's archives lie in WWW_DIR/versions/<version>/.
set -euo pipefail

usage() { sed -n '3,7s/^# //p' "$0" >&2; exit 2; }

archives() {
  local ferry="$1" www="$2" dir zip
  for dir in "$www"/versions/*/; do
    # The analysis takes only archives in the simple shape the installer can copy by raw bytes.
    while IFS= read -r -d '' zip; do
      "$ferry" normalize "$zip"
    done < <(find "$dir" -type f \( -name '*.pk4' -o -name '*.zip' \) -print0)
    "$ferry" analyze "$dir" -o "$dir/manifest.iniz" >/dev/null
    # The same files with the stored ones deflated: what an update downloads instead of them.
    "$ferry" transfer-copy "$dir" "$www/transfer/$(basename "$dir")" >/dev/null
  done
}

installer() {
  local ferry="$1" exe="$2" www="$3" name
  name="$(basename "$exe")"
  mkdir -p "$www/ferry"
  "$ferry" checksummed pack --entry "$name" "$exe" "$www/ferry/$name.zip"
}

# Every version has its manifest on the official server (the only trusted location) and on each
# mirror; the installer takes the target manifest from the official server and files from anywhere.
config() {
  local www="$1" root="$2" north="$3" south="$4" backstage="$5"
  mkdir -p "$www/ferry"
  local ini="$www/ferry/glr_installer.ini"
  cat >"$ini.tmp" <<INI
# Gloamreach update server: mirrors and installable versions.

# Each version's transfer copy, before the first section: installers that predate transfer copies
# skip these lines (they refuse a key they do not know inside a section).
transferCopyUrl=1.0 ${root}transfer/1.0/manifest.iniz
transferCopyUrl=1.0 \${MIRROR}transfer/1.0/manifest.iniz
transferCopyUrl=1.1 ${root}transfer/1.1/manifest.iniz
transferCopyUrl=1.1 \${MIRROR}transfer/1.1/manifest.iniz
transferCopyUrl=1.2-beta ${root}transfer/1.2-beta/manifest.iniz
transferCopyUrl=1.2-beta \${MIRROR}transfer/1.2-beta/manifest.iniz

# Grows with every published configuration; a signed one below a release seen before is refused.
[Release]
number=1

[Mirror north]
url=$north
weight=1

[Mirror south]
url=$south
weight=2

# Kept out of the mirror choice, but used for downloads.
[Mirror backstage]
url=$backstage
weight=0.5
hidden=

[Version 1.0]
folder=release
manifestUrl=${root}versions/1.0/manifest.iniz
manifestUrl_mirrors=\${MIRROR}versions/1.0/manifest.iniz

[Version 1.1]
folder=release
default=
manifestUrl=${root}versions/1.1/manifest.iniz
manifestUrl_mirrors=\${MIRROR}versions/1.1/manifest.iniz
depends=1.0

[Version 1.2-beta]
folder=beta
manifestUrl=${root}versions/1.2-beta/manifest.iniz
manifestUrl_mirrors=\${MIRROR}versions/1.2-beta/manifest.iniz
depends=1.1
INI
  mv "$ini.tmp" "$ini"
}

# What a release-key installer checks: each file's signature beside it, FILE.sig.
sign() {
  local ferry="$1" secret="$2" www="$3" files=()
  mapfile -t files < <(find "$www/ferry" "$www/versions" "$www/transfer" -type f \( -name glr_installer.ini -o -name '*.zip' \
    -path "$www/ferry/*" -o -name manifest.iniz \) | sort)
  "$ferry" sign "$secret" "${files[@]}" >/dev/null
}

case "${1:-}" in
  archives) [ $# -eq 3 ] || usage; archives "$2" "$3" ;;
  installer) [ $# -eq 4 ] || usage; installer "$2" "$3" "$4" ;;
  config) [ $# -eq 6 ] || usage; config "$2" "$3" "$4" "$5" "$6" ;;
  sign) [ $# -eq 4 ] || usage; sign "$2" "$3" "$4" ;;
  *) usage ;;
esac
