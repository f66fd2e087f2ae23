#!/usr/bin/env bash
# Installs the packages the project needs, then configures and builds.
# Usage: scripts/setup.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$here/scripts/install_packages.sh"
exec "$here/scripts/build.sh" "$@"
