#!/usr/bin/env bash
# The long interruption loop for the whole installer: the unattended run killed with SIGKILL at
# random moments of download, repack and finalize, then started again and checked against the
# target version and its state files.
# Usage: scripts/interrupt_installer.sh [TRIALS] [SEED]   (50 trials by default; BUILD_DIR=build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh" "$build"
export GLR_INTERRUPT_TRIALS="${1:-50}"
export GLR_INTERRUPT_SEED="${2:-$(date +%s)}"
echo "== $GLR_INTERRUPT_TRIALS trials, seed $GLR_INTERRUPT_SEED"
"$build/tests/installer_tests" --gtest_filter='InstallerInterruptionLoopback.*' --gtest_brief=1
