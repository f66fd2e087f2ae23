#!/usr/bin/env bash
# Runs one of the long interruption loops of the test suite with a chosen number of trials and seed.
# Usage: scripts/interrupt_loop.sh TEST_BINARY GTEST_FILTER DEFAULT_TRIALS [TRIALS] [SEED]   (BUILD_DIR=build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
binary="$1" filter="$2" default_trials="$3"
shift 3

"$here/scripts/setup.sh" "$build"
export GLR_INTERRUPT_TRIALS="${1:-$default_trials}"
export GLR_INTERRUPT_SEED="${2:-$(date +%s)}"
echo "== $GLR_INTERRUPT_TRIALS trials, seed $GLR_INTERRUPT_SEED"
"$build/tests/$binary" --gtest_filter="$filter" --gtest_brief=1
