#!/usr/bin/env bash
# The long interruption loop: `ferry update` killed with SIGKILL at random moments of download,
# repack and rename, then `ferry clean` and the update again, checked against the target version.
# Usage: scripts/interrupt_update.sh [TRIALS] [SEED]   (30 trials by default; BUILD_DIR=build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh" "$build"
export GLR_INTERRUPT_TRIALS="${1:-30}"
export GLR_INTERRUPT_SEED="${2:-$(date +%s)}"
echo "== $GLR_INTERRUPT_TRIALS trials, seed $GLR_INTERRUPT_SEED"
"$build/tests/ferry_tests" --gtest_filter='UpdateInterruption.*' --gtest_brief=1
