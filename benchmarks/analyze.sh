#!/usr/bin/env bash
# The scan figure of the benchmark suite alone: `ferry analyze` on one thread and on all cores
# against `unzip -tqq` and `cat` over the same archives.
#
#   benchmarks/analyze.sh                   # corpus of about 1024 MB
#   CORPUS_MB=256 RUNS=5 benchmarks/analyze.sh
export SCAN_MB=${CORPUS_MB:-${SCAN_MB:-1024}}
export FIGURES=scan
exec "$(dirname "${BASH_SOURCE[0]}")/run.sh" "$@"
