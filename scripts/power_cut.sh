#!/usr/bin/env bash
# The long power-cut loop: `ferry update` and the unattended installer on a disk that loses, in a
# cut, everything not made durable (scripts/power_cut_fs.py, a FUSE file system), cut at the N-th
# call of a file-changing syscall, then checked and run again to the target.
# Usage: scripts/power_cut.sh [CUTS] [SEED]   (100 cuts of each by default; BUILD_DIR=build)
# Needs /dev/fuse, fusermount (fuse3), python3-fusepy and strace.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh" "$build"
export GLR_POWER_CUT_TRIALS="${1:-100}"
export GLR_POWER_CUT_SEED="${2:-$(date +%s)}"
echo "== $GLR_POWER_CUT_TRIALS cuts of each, seed $GLR_POWER_CUT_SEED"
"$build/tests/ferry_update_tests" --gtest_filter='PowerCut.*' --gtest_brief=1
"$build/tests/installer_tests" --gtest_filter='PowerCutLoopback.*' --gtest_brief=1
