#!/usr/bin/env bash
# Measures `ferry analyze` on about 1 GB of archives, on one thread and on all cores, against
# two baselines over the same archives: `unzip -tqq` (inflate + CRC, the least a full check
# costs) and a raw read with `cat`. Figures are medians of RUNS runs with a warm page cache.
#
#   benchmarks/analyze.sh               # corpus of about 1024 MB
#   CORPUS_MB=256 RUNS=5 benchmarks/analyze.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
corpus_mb="${CORPUS_MB:-1024}"
runs="${RUNS:-3}"
build_dir="${BUILD_DIR:-$here/build-release}"
cores="$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/ferry-analyze-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "== building Release in $build_dir" >&2
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DGLR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$(( cores < 4 ? cores : 4 ))" --target ferry_tool >/dev/null
ferry="$build_dir/tools/ferry"

echo "== generating a corpus of about $corpus_mb MB in $work/root" >&2
mkdir -p "$work/root"
python3 - "$work/root" "$corpus_mb" <<'PY'
import os, random, sys, zipfile

root, total_mb = sys.argv[1], int(sys.argv[2])
scale = total_mb / 1024.0
rng = random.Random(20261221)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10)))
         for _ in range(5000)]
# A block of text-like data that files slice at different places, so that they differ.
text_block = ' '.join(rng.choice(words) for _ in range(400000)).encode()

def text(size):
    out = bytearray()
    while len(out) < size:
        start = rng.randrange(len(text_block) - 4096)
        out += text_block[start:start + rng.randint(1024, 65536)]
        out += (' %d %s\n' % (rng.randrange(10**9), rng.choice(words))).encode()
    return bytes(out[:size])

def write(name, files):
    # Entries as the system's own writer makes them: made-by 0, needs version 2.0, no extras.
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, 'w') as archive:
        for entry_name, data, method in files:
            info = zipfile.ZipInfo(entry_name, (2010, 6, 1, 12, 0, 0))
            info.create_system, info.create_version, info.extract_version = 0, 0, 20
            info.compress_type = method
            archive.writestr(info, data)

def count(n):
    return max(1, int(n * scale))

MB = 1 << 20
D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
for a in range(4):   # many small text-like files, deflated
    write('base/pak%03d.pk4' % a,
          [('scripts/%d/f%05d.txt' % (a, i), text(rng.randint(1024, 24 * 1024)), D) for i in range(count(9000))])
write('base/small_stored.pk4',  # many small incompressible files, stored
      [('bin/f%05d.dat' % i, os.urandom(rng.randint(512, 16 * 1024)), S) for i in range(count(6000))])
write('base/media_stored.pk4',  # large incompressible files, stored
      [('media/m%02d.ogg' % i, os.urandom(48 * MB), S) for i in range(count(8))])
write('base/media_deflated.pk4',  # large incompressible files, deflated anyway
      [('media/d%02d.roq' % i, os.urandom(40 * MB), D) for i in range(count(3))])
write('maps.zip',  # large text-like files, deflated
      [('maps/map%02d.map' % i, text(48 * MB), D) for i in range(count(6))])
PY

mapfile -t archives < <(cd "$work/root" && find . -type f \( -name '*.pk4' -o -name '*.zip' \) | sort | sed "s|^\./|$work/root/|")
bytes="$(cat "${archives[@]}" | wc -c)"
files="$(for z in "${archives[@]}"; do unzip -Z1 "$z"; done | wc -l)"
contents="$(for z in "${archives[@]}"; do unzip -Zt "$z"; done | awk '{s += $3} END {print s}')"
echo "corpus: ${#archives[@]} archives, $files files, $bytes bytes on disk, $contents bytes uncompressed; $cores cores" >&2
cat "${archives[@]}" >/dev/null  # warm the page cache

printf '%s\n' "${archives[@]}" >"$work/list"
cat >"$work/unzip-all.sh" <<EOF
#!/usr/bin/env bash
set -e
while read -r z; do unzip -tqq "\$z"; done <"$work/list"
EOF
cat >"$work/unzip-parallel.sh" <<EOF
#!/usr/bin/env bash
xargs -P $cores -n 1 unzip -tqq <"$work/list"
EOF
cat >"$work/cat-all.sh" <<EOF
#!/usr/bin/env bash
xargs cat <"$work/list" >/dev/null
EOF
chmod +x "$work"/*.sh

# Runs a command RUNS times under /usr/bin/time -v; prints "median_seconds peak_kbytes".
measure() {
    local times=() peak=0 i log="$work/time.log"
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$work/stderr.log" || {
            echo "failed: $*" >&2
            cat "$work/stderr.log" >&2
            exit 1
        }
        local wall rss
        wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log" |
            awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')"
        rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")"
        times+=("$wall")
        ((rss > peak)) && peak=$rss
    done
    printf '%s\n' "${times[@]}" | sort -g | awk -v peak="$peak" '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)], peak }'
}

declare -A seconds peak
names=("cat (raw read)" "unzip -tqq, 1 process" "unzip -tqq, $cores processes" "ferry analyze, 1 thread"
    "ferry analyze, $cores threads")
commands=("$work/cat-all.sh" "$work/unzip-all.sh" "$work/unzip-parallel.sh"
    "$ferry analyze $work/root --threads 1 -o $work/m1.ini"
    "$ferry analyze $work/root --threads 0 -o $work/mN.ini")
for i in "${!names[@]}"; do
    echo "== ${names[$i]}" >&2
    read -r s p < <(measure ${commands[$i]})
    seconds[$i]=$s
    peak[$i]=$p
done
cmp -s "$work/m1.ini" "$work/mN.ini" || { echo "manifests of 1 and $cores threads differ" >&2; exit 1; }

echo
echo "Corpus: ${#archives[@]} archives, $files files, $((bytes / 1000000)) MB on disk, $((contents / 1000000)) MB uncompressed; $cores cores; median of $runs runs, warm cache"
printf '%-30s %9s %9s %10s %12s %10s\n' "command" "seconds" "MB/s" "vs cat" "vs unzip 1p" "peak MB"
for i in "${!names[@]}"; do
    awk -v n="${names[$i]}" -v s="${seconds[$i]}" -v b="$bytes" -v c="${seconds[0]}" -v u="${seconds[1]}" \
        -v p="${peak[$i]}" 'BEGIN {
            t = (s > 0 ? s : 0.005)
            printf "%-30s %9.2f %9.1f %9.2fx %11.2fx %10.1f\n", n, s, b / 1e6 / t, c / t, u / t, p / 1024
        }'
done
echo "(MB/s counts archive bytes on disk; 'vs' columns are speed relative to that baseline, higher is faster)"
