#!/usr/bin/env bash
# The benchmark suite: builds a Release tree of its own, makes its own corpora and runs every
# figure next to its baseline in the same run, then prints one table per figure with medians of
# RUNS runs and peak resident memory, each marked against its target.
#
#   benchmarks/run.sh                     # full sizes (about 40 minutes, 25 GB of disk at most)
#   QUICK=1 benchmarks/run.sh             # small sizes, a few minutes
#   FIGURES="scan plan" RUNS=5 benchmarks/run.sh
#
# FIGURES may also name "hash" (the BLAKE2s backends, SCAN_MB of data) and "ranges" (scattered
# range downloads), the figures of hash_backends.sh and download_ranges.sh.
#
# Knobs (environment): RUNS (3), FIGURES ("scan update plan install game realgame transfer"),
# SCAN_MB (1024), VERSION_MB (500), CHANGE_PERCENT (5), INSTALL_MB (1024), PLAN_TARGET (150000),
# PLAN_PROVIDED (300000: its plain INI must stay under the 128 MiB that INI text may take),
# GAME_MB (3300, the big archive of the game and transfer figures), REALGAME_MB (3200, the
# realgame figure's), RELAY_RUNS (RUNS, the transfer figure's runs through the relay),
# BASELINE_FERRY (a ferry tool whose updates the game figures run beside this one's),
# GAME_LOAD (busy processes of stress-ng beside the game figures), KEEP_GAME (keep their corpus
# in WORK for the next run), JOBS (build parallelism, 4), BUILD_DIR (default build-bench),
# WORK (scratch directory, default a fresh one under TMPDIR, removed unless given),
# REPORT (file the tables are also written to, default WORK/report.txt).
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$BENCH_DIR/.." && pwd)
# shellcheck source=common.sh
source "$BENCH_DIR/common.sh"
source "$BENCH_DIR/fig_scan.sh"
source "$BENCH_DIR/fig_update.sh"
source "$BENCH_DIR/fig_plan.sh"
source "$BENCH_DIR/fig_install.sh"
source "$BENCH_DIR/fig_game.sh"
source "$BENCH_DIR/fig_transfer.sh"

if [[ -n ${QUICK:-} ]]; then
    : "${SCAN_MB:=128}" "${VERSION_MB:=64}" "${INSTALL_MB:=128}" "${PLAN_TARGET:=20000}" "${PLAN_PROVIDED:=40000}"
    : "${GAME_MB:=300}" "${REALGAME_MB:=300}"
fi
RUNS=${RUNS:-3}
FIGURES=${FIGURES:-scan update plan install game realgame transfer}
SCAN_MB=${SCAN_MB:-1024}
VERSION_MB=${VERSION_MB:-500}
CHANGE_PERCENT=${CHANGE_PERCENT:-5}
INSTALL_MB=${INSTALL_MB:-1024}
GAME_MB=${GAME_MB:-3300}
REALGAME_MB=${REALGAME_MB:-3200}
PLAN_TARGET=${PLAN_TARGET:-150000}
PLAN_PROVIDED=${PLAN_PROVIDED:-300000}
JOBS=${JOBS:-4}

for tool in zsync zsyncmake nginx curl unzip pigz /usr/bin/time python3 stdbuf; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done

if [[ -n ${WORK:-} ]]; then
    mkdir -p "$WORK"
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/glr-bench.XXXXXX")
    trap 'stop_nginx; rm -rf "$WORK"' EXIT
fi
WORK=$(cd "$WORK" && pwd)
REPORT=${REPORT:-$WORK/report.txt}
: >"$REPORT"

# The figures of the hash and downloader scripts, which build and measure on their own.
other_figure() {
    local title=$1
    shift
    row '\n%s\n' "$title"
    "$@" | tee -a "$REPORT"
}

build_release
row 'Benchmarks on %s: %d cores (nproc), load %s at the start, %s, commit %s\n' "$(hostname)" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u '+%F %H:%M UTC')" \
    "$(git -C "$SOURCE_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)"

for figure in $FIGURES; do
    case $figure in
    scan) figure_scan ;;
    update) figure_update ;;
    plan) figure_plan ;;
    install) figure_install ;;
    game) figure_game ;;
    realgame) figure_realgame ;;
    transfer) figure_transfer ;;
    hash) other_figure "BLAKE2s backends" env RUNS="$RUNS" JOBS="$JOBS" "$BENCH_DIR/hash_backends.sh" "$SCAN_MB" ;;
    ranges) other_figure "Scattered ranges" env RUNS="$RUNS" BUILD_DIR="$BUILD" "$BENCH_DIR/download_ranges.sh" ;;
    *) echo "unknown figure '$figure' (scan, update, plan, install, game, realgame, transfer, hash, ranges)" >&2; exit 2 ;;
    esac
done

echo
echo "==================== summary ===================="
cat "$REPORT"
