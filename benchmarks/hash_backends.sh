#!/usr/bin/env bash
# Throughput of `ferry hash` built with each BLAKE2s backend and with both (the faster one chosen
# at start), next to baselines that read the same data: `cat` (the cost of reading alone),
# coreutils `b2sum -l 256` (BLAKE2b, the 64-bit sibling) and Python's hashlib.blake2s. Prints the median of RUNS runs, in MB/s (10^6 bytes).
#
# Usage: benchmarks/hash_backends.sh [SIZE_MB]   (default 1024)
# Environment: RUNS (default 3), BENCH_DIR (work directory, default a fresh temp dir, removed
# afterwards unless given), JOBS (build parallelism, default 4).
set -euo pipefail

SIZE_MB=${1:-1024}
RUNS=${RUNS:-3}
JOBS=${JOBS:-4}
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)

if [[ -n "${BENCH_DIR:-}" ]]; then
    WORK=$BENCH_DIR
    mkdir -p "$WORK"
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/hash_backends.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi

# auto: both built in, the faster one chosen when ferry starts.
BACKENDS=(auto libb2 openssl)
for backend in "${BACKENDS[@]}"; do
    echo "Building Release tree with FERRY_HASH_BACKEND=$backend..." >&2
    cmake -S "$SOURCE_DIR" -B "$WORK/build-$backend" -DCMAKE_BUILD_TYPE=Release -DGLR_BUILD_TESTS=OFF \
        -DFERRY_HASH_BACKEND="$backend" >/dev/null
    cmake --build "$WORK/build-$backend" --target ferry_tool -j"$JOBS" >/dev/null
done

DATA=$WORK/data.bin
if [[ ! -f "$DATA" || $(stat -c %s "$DATA") -ne $((SIZE_MB * 1024 * 1024)) ]]; then
    echo "Generating $SIZE_MB MiB of random data..." >&2
    head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$DATA"
fi
BYTES=$(stat -c %s "$DATA")
cat "$DATA" >/dev/null  # every run then reads from the page cache

# Archives hold many small files, each hashed by a fresh hasher: the per-hash setup cost counts too.
SMALL_DIR=$WORK/small
SMALL_COUNT=20000
SMALL_SIZE=4096
if [[ ! -d "$SMALL_DIR" ]]; then
    echo "Generating $SMALL_COUNT files of $SMALL_SIZE bytes..." >&2
    mkdir -p "$SMALL_DIR"
    python3 -c 'import os,sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], "f%05d" % i), "wb") as f: f.write(os.urandom(int(sys.argv[3])))' \
        "$SMALL_DIR" "$SMALL_COUNT" "$SMALL_SIZE"
fi
SMALL_BYTES=$((SMALL_COUNT * SMALL_SIZE))

# All digests must agree before any figure counts.
reference=$(python3 -c 'import hashlib,sys
h=hashlib.blake2s()
with open(sys.argv[1],"rb") as f:
    for chunk in iter(lambda: f.read(1<<20), b""): h.update(chunk)
print(h.hexdigest())' "$DATA")
for backend in "${BACKENDS[@]}"; do
    digest=$("$WORK/build-$backend/tools/ferry" hash "$DATA" | cut -d' ' -f1)
    if [[ "$digest" != "$reference" ]]; then
        echo "Backend $backend gives $digest, hashlib gives $reference" >&2
        exit 1
    fi
done

# Median wall time in seconds of RUNS runs of a command.
median_seconds() {
    local times=()
    for ((run = 0; run < RUNS; run++)); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

# report BYTES NAME COMMAND...
report() {
    local bytes=$1 name=$2
    shift 2
    local seconds
    seconds=$(median_seconds "$@")
    awk -v n="$name" -v s="$seconds" -v b="$bytes" 'BEGIN {printf "%-34s %9.3f s %10.1f MB/s\n", n, s, b / s / 1e6}'
}

PY_BLAKE2S='import hashlib,sys
h=hashlib.blake2s()
with open(sys.argv[1],"rb") as f:
    for chunk in iter(lambda: f.read(1<<16), b""): h.update(chunk)
print(h.hexdigest())'

echo "One file of $BYTES bytes, median of $RUNS runs, $(nproc) CPUs"
printf '%-34s %11s %15s\n' "command" "time" "throughput"
report "$BYTES" "cat > /dev/null (baseline)" cat "$DATA"
report "$BYTES" "b2sum -l 256 (BLAKE2b, baseline)" b2sum -l 256 "$DATA"
report "$BYTES" "python3 hashlib.blake2s (baseline)" python3 -c "$PY_BLAKE2S" "$DATA"
for backend in "${BACKENDS[@]}"; do
    report "$BYTES" "ferry hash ($backend)" "$WORK/build-$backend/tools/ferry" hash "$DATA"
done

echo
echo "$SMALL_COUNT files of $SMALL_SIZE bytes in one call, median of $RUNS runs"
printf '%-34s %11s %15s\n' "command" "time" "throughput"
cd "$SMALL_DIR"
ls >"$WORK/small.list"
report "$SMALL_BYTES" "cat > /dev/null (baseline)" xargs -a "$WORK/small.list" cat
report "$SMALL_BYTES" "b2sum -l 256 (BLAKE2b, baseline)" xargs -a "$WORK/small.list" b2sum -l 256
for backend in "${BACKENDS[@]}"; do
    report "$SMALL_BYTES" "ferry hash ($backend)" xargs -a "$WORK/small.list" "$WORK/build-$backend/tools/ferry" hash
done
