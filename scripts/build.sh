#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [-j N] [BUILD_DIR] [extra cmake args...]
# -j N, or else CMAKE_BUILD_PARALLEL_LEVEL, sets the compile jobs (default: one per processor).
# BUILD_TYPE sets CMAKE_BUILD_TYPE (default RelWithDebInfo), FERRY_HASH_BACKEND the BLAKE2s
# implementation (default auto, also in a tree configured before with another one).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/parallel.sh"
parse_jobs "$@"
shift "$jobs_shift"

build="${1:-$here/build}"
shift || true
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DFERRY_HASH_BACKEND="${FERRY_HASH_BACKEND:-auto}" "$@" >/dev/null
cmake --build "$build" -j"$jobs"
