#!/usr/bin/env bash
# The installer's main job on a fresh Debian 12 machine (as root), against a local demo server:
# installs the packages, builds the installer for the demo server in build-demo/ (pinning the
# demo's release key, made once in build-demo/demo/release-key.*), generates and
# serves a synthetic Gloamreach, then opens the wizard in a fresh install directory (with a
# display) or installs the default version and updates to another one unattended (without).
# Everything made is kept, so a second run is quick. GLR_DEMO_PORT sets the server's port;
# CMAKE_BUILD_PARALLEL_LEVEL the compile jobs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port="${GLR_DEMO_PORT:-18480}"
build="$here/build-demo"

"$here/scripts/setup.sh" "$build" -DSERVER_ROOT_URL="http://127.0.0.1:$port/" -DGLR_BUILD_TESTS=OFF
# The demo publishes signed releases: the installer is built again, pinning the demo's key.
key="$(GLR_DEMO_BUILD="$build" "$here/scripts/demo.sh" key)"
"$here/scripts/build.sh" "$build" -DGLR_RELEASE_PUBLIC_KEY="$key"
echo "Built: the ferry tool $build/tools/ferry, the installer $build/glr_installer/glr_installer"
GLR_DEMO_BUILD="$build" GLR_DEMO_PORT="$port" exec "$here/scripts/demo.sh" run
