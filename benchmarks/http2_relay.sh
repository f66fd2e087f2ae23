#!/usr/bin/env bash
# One range per request over HTTP/2 against multipart over HTTP/1.1, on a link like a player's:
# benchmarks/relay.py in front of nginx adds ROUND_TRIP_MS of delay and caps the downstream at
# RATE_MBPS (10^6 bytes per second, shared by all connections). `ferry fetch` asks RANGES
# scattered ranges of 1 to 64 KiB from a FILE_MB file, checked against the file, over https:
#   multipart, HTTP/1.1         the baseline: several ranges per request
#   one range, HTTP/1.1         what the fallback costs without HTTP/2 (four connections)
#   one range, HTTP/2           streams side by side on one connection
#   multipart, HTTP/2           for comparison
# For each: median wall time of RUNS, requests and connections nginx saw, bytes received.
#
#   benchmarks/http2_relay.sh
#   RANGES=300 FILE_MB=64 RUNS=5 ROUND_TRIP_MS=50 RATE_MBPS=20 BUILD_DIR=build benchmarks/http2_relay.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
range_count="${RANGES:-300}"
file_mb="${FILE_MB:-64}"
runs="${RUNS:-5}"
rtt_ms="${ROUND_TRIP_MS:-50}"
rate="${RATE_MBPS:-20}"
build_dir="${BUILD_DIR:-$here/build-release}"
cores="$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/ferry-http2-bench.XXXXXX")"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

if [ ! -x "$build_dir/tools/ferry" ] || [ -z "${BUILD_DIR:-}" ]; then
    echo "== building Release in $build_dir" >&2
    cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DGLR_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build_dir" -j"$((cores < 4 ? cores : 4))" --target ferry_tool >/dev/null
fi
ferry="$build_dir/tools/ferry"

echo "== a $file_mb MiB file, $range_count ranges, a test authority" >&2
mkdir -p "$work/www" "$work/nginx" "$work/tls"
head -c "$((file_mb * 1048576))" /dev/urandom >"$work/www/big.bin"
python3 - "$work" "$range_count" "$((file_mb * 1048576))" <<'PY'
import random, sys

work, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20270104)
slot = size // count
with open(work + "/ranges.txt", "w") as out:
    for i in range(count):
        length = rng.randint(1, 65536)
        begin = i * slot + rng.randrange(slot - length)
        out.write("%d %d\n" % (begin, begin + length))
PY
requested="$(awk '{ s += $2 - $1 } END { print s }' "$work/ranges.txt")"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" -days 2 \
    -subj '/CN=bench authority' 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/tls/ext"
openssl req "${ec[@]}" -keyout "$work/tls/server.key" -out "$work/tls/server.csr" -subj /CN=127.0.0.1 2>/dev/null
openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/tls/ext" -out "$work/tls/server.pem" 2>/dev/null

read -r h1_port h2_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root root;"
tls="ssl_certificate $work/tls/server.pem; ssl_certificate_key $work/tls/server.key; root $work/www;"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format bench '\$connection \$body_bytes_sent \$server_protocol';
  access_log $work/nginx/access.log bench;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { }
  default_type application/octet-stream;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$h1_port ssl; $tls }
  server { listen 127.0.0.1:$h2_port ssl http2; $tls }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
nginx_pid=$!
# Started in this shell, not in a command substitution, so that the clean-up knows their pids.
start_relay() {
    python3 "$here/benchmarks/relay.py" --listen 0 --to "127.0.0.1:$1" --rtt-ms "$rtt_ms" --rate-mbps "$rate" \
        --port-file "$work/relay-$1" >"$work/relay-$1.log" 2>&1 &
    pids+=($!)
}
relay_port() {
    for _ in $(seq 200); do
        [ -s "$work/relay-$1" ] && break
        sleep 0.05
    done
    cat "$work/relay-$1"
}
start_relay "$h1_port"
start_relay "$h2_port"
h1_relay="$(relay_port "$h1_port")"
h2_relay="$(relay_port "$h2_port")"
for port in "$h1_port" "$h2_port"; do
    for _ in $(seq 200); do
        curl -s -o /dev/null --cacert "$work/tls/ca.pem" "https://127.0.0.1:$port/" 2>/dev/null && break
        sleep 0.05
    done
done

# Runs `ferry fetch` RUNS times; prints "median_seconds requests connections received protocol".
measure() {
    local times=() i log="$work/nginx/access.log" out="$work/out.txt" start stop
    for ((i = 0; i < runs; i++)); do
        : >"$log"
        kill -USR1 "$nginx_pid"
        sleep 0.2
        start="$(date +%s.%N)"
        "$ferry" fetch "$@" "$work/ranges.txt" --check "$work/www/big.bin" --ca-file "$work/tls/ca.pem" \
            >"$out" 2>"$work/stderr.log" || {
            echo "failed: ferry fetch $*" >&2
            tail -5 "$work/stderr.log" >&2
            exit 1
        }
        stop="$(date +%s.%N)"
        times+=("$(awk -v a="$start" -v b="$stop" 'BEGIN { print b - a }')")
    done
    sleep 0.3
    local requests connections received protocol median
    requests="$(wc -l <"$log")"
    connections="$(awk '{ print $1 }' "$log" | sort -u | wc -l)"
    protocol="$(awk '{ print $3 }' "$log" | sort -u | paste -sd, -)"
    received="$(awk '$1 == "received" { print $2 }' "$out")"
    median="$(printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')"
    echo "$median $requests $connections $received $protocol"
}

names=("multipart, HTTP/1.1" "one range, HTTP/1.1" "one range, HTTP/2" "multipart, HTTP/2")
args=("https://127.0.0.1:$h1_relay/big.bin" "https://127.0.0.1:$h1_relay/big.bin --no-multipart"
    "https://127.0.0.1:$h2_relay/big.bin --no-multipart" "https://127.0.0.1:$h2_relay/big.bin")
results=()
for i in "${!names[@]}"; do
    echo "== ${names[$i]}" >&2
    # shellcheck disable=SC2086  # word lists
    results[i]="$(measure ${args[$i]})"
done

echo
echo "$range_count ranges of 1..65536 bytes from a $file_mb MiB file, $requested bytes requested; nginx over"
echo "https behind relay.py ($rtt_ms ms round trip, $rate MB/s shared); median wall time of $runs runs"
printf '%-22s %9s %9s %12s %14s %9s %12s\n' "client" "protocol" "requests" "connections" "bytes received" \
    "seconds" "vs baseline"
base="$(echo "${results[0]}" | awk '{ print $1 }')"
for i in "${!names[@]}"; do
    read -r seconds requests connections received protocol <<<"${results[$i]}"
    awk -v n="${names[$i]}" -v s="$seconds" -v q="$requests" -v c="$connections" -v r="$received" \
        -v p="$protocol" -v base="$base" 'BEGIN {
            printf "%-22s %9s %9d %12d %14d %9.3f %11.2fx\n", n, p, q, c, r, s, s / base
        }'
done
echo "(vs baseline: wall time over that of multipart on HTTP/1.1; at most 1.10x is the target for one range on HTTP/2)"
