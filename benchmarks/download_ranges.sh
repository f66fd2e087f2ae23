#!/usr/bin/env bash
# Measures the range downloader against nginx on loopback: RANGES scattered ranges of 1 to 64 KiB
# from a FILE_MB file, fetched by `ferry fetch` (multi-range requests), by `ferry fetch
# --no-multipart` (one range per request) and, as the baseline, by the curl tool with one request
# per range over one connection. For each: requests and connections nginx saw, bytes received
# divided by bytes requested (the multipart framing overhead) and the median wall time of RUNS.
# Every range ferry delivers is checked against the file.
#
#   benchmarks/download_ranges.sh
#   RANGES=500 FILE_MB=64 RUNS=5 benchmarks/download_ranges.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
range_count="${RANGES:-2000}"
file_mb="${FILE_MB:-512}"
runs="${RUNS:-3}"
build_dir="${BUILD_DIR:-$here/build-release}"
cores="$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/ferry-ranges-bench.XXXXXX")"
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "== building Release in $build_dir" >&2
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DGLR_BUILD_TESTS=OFF -DFERRY_HASH_BACKEND=auto >/dev/null
cmake --build "$build_dir" -j"$((cores < 4 ? cores : 4))" --target ferry_tool >/dev/null
ferry="$build_dir/tools/ferry"

echo "== writing a $file_mb MiB file and $range_count ranges" >&2
mkdir -p "$work/www" "$work/nginx"
head -c "$((file_mb * 1048576))" /dev/urandom >"$work/www/big.bin"
cat "$work/www/big.bin" >/dev/null # warm the page cache
python3 - "$work" "$range_count" "$((file_mb * 1048576))" <<'PY'
import random, sys

work, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261221)
# One range in each of `count` equal slots: scattered over the file, never touching.
slot = size // count
ranges = []
for i in range(count):
    length = rng.randint(1, 65536)
    begin = i * slot + rng.randrange(slot - length)
    ranges.append((begin, begin + length))
rng.shuffle(ranges)  # the downloader sorts them itself
with open(work + "/ranges.txt", "w") as out:
    for begin, end in ranges:
        out.write("%d %d\n" % (begin, end))
PY

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  log_format bench '\$connection \$body_bytes_sent';
  access_log $work/nginx/access.log bench;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { }
  default_type application/octet-stream;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    sleep 0.05
done
url="http://127.0.0.1:$port/big.bin"

# The curl tool: one transfer per range, all in one invocation, so that it keeps its connection.
awk -v url="$url" 'NR > 1 { print "next" }
    { printf "url = \"%s\"\nrange = \"%d-%d\"\noutput = \"/dev/null\"\nwrite-out = \"%%{size_download}\\n\"\n", url, $1, $2 - 1 }' \
    "$work/ranges.txt" >"$work/curl.conf"
requested="$(awk '{ s += $2 - $1 } END { print s }' "$work/ranges.txt")"

# Runs one client RUNS times; prints "median_seconds requests connections received" of the last run.
measure() {
    local times=() i log="$work/nginx/access.log" out="$work/out.txt" start stop
    for ((i = 0; i < runs; i++)); do
        : >"$log"
        kill -USR1 "$nginx_pid" # reopen the emptied log
        sleep 0.2
        start="$(date +%s.%N)"
        "$@" >"$out" 2>"$work/stderr.log" || {
            echo "failed: $*" >&2
            tail -5 "$work/stderr.log" >&2
            exit 1
        }
        stop="$(date +%s.%N)"
        times+=("$(awk -v a="$start" -v b="$stop" 'BEGIN { print b - a }')")
    done
    sleep 0.2 # nginx logs a request just after answering it
    local requests connections received
    requests="$(wc -l <"$log")"
    connections="$(awk '{ print $1 }' "$log" | sort -u | wc -l)"
    if grep -q '^received ' "$out"; then
        received="$(awk '$1 == "received" { print $2 }' "$out")"
    else
        received="$(awk '{ s += $1 } END { print s }' "$out")"
    fi
    local median
    median="$(printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')"
    echo "$median $requests $connections $received"
}

names=("ferry fetch (multi-range)" "ferry fetch --no-multipart" "curl, 1 range per request")
commands=("$ferry fetch $url $work/ranges.txt --check $work/www/big.bin"
    "$ferry fetch $url $work/ranges.txt --no-multipart --check $work/www/big.bin"
    "curl -s -K $work/curl.conf")
results=()
for i in "${!names[@]}"; do
    echo "== ${names[$i]}" >&2
    # shellcheck disable=SC2086  # the commands are word lists
    results[i]="$(measure ${commands[$i]})"
done

echo
echo "$range_count ranges of 1..65536 bytes from a $file_mb MiB file, $requested bytes requested; nginx on loopback;"
echo "median wall time of $runs runs; requests, connections and bytes are those of one run"
printf '%-28s %9s %12s %14s %10s %9s %10s\n' "client" "requests" "connections" "bytes received" \
    "recv/req" "seconds" "vs curl"
curl_seconds="$(echo "${results[2]}" | awk '{ print $1 }')"
for i in "${!names[@]}"; do
    read -r seconds requests connections received <<<"${results[$i]}"
    awk -v n="${names[$i]}" -v s="$seconds" -v q="$requests" -v c="$connections" -v r="$received" \
        -v want="$requested" -v base="$curl_seconds" 'BEGIN {
            printf "%-28s %9d %12d %14d %10.4f %9.3f %9.2fx\n", n, q, c, r, r / want, s, base / (s > 0 ? s : 0.001)
        }'
done
echo "(recv/req: body bytes received per byte requested, 1 = no framing; 'vs curl': speed relative to curl, higher is faster)"
