#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine (as root), builds, and runs the installer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" "$here/build"
"$here/build/glr_installer/glr_installer" --help
