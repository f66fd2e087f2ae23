# Helpers shared by the benchmark scripts; sourced, not run.
# Timings are wall-clock seconds from /usr/bin/time -v; peak memory is its maximum resident set.

# Runs a command once under /usr/bin/time -v with its output in files; prints "seconds peak_kb".
# Usage: timed_run LOG_PREFIX CMD...   (stdout in LOG_PREFIX.out, stderr in LOG_PREFIX.err)
timed_run() {
    local prefix=$1
    shift
    if ! /usr/bin/time -v -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err"; then
        echo "failed: $*" >&2
        tail -20 "$prefix.err" >&2
        return 1
    fi
    local wall rss
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$prefix.time" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$prefix.time")
    echo "$wall $rss"
}

# Median of the numbers on standard input (the lower middle one for an even count).
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'
}

# Largest of the numbers on standard input.
maximum() {
    awk 'BEGIN { m = 0 } { if ($1 > m) m = $1 } END { print m }'
}

# Runs a command RUNS times; prints "median_seconds peak_kb" (peak over all runs).
# Usage: measure_runs LOG_PREFIX CMD...
measure_runs() {
    local prefix=$1
    shift
    local i result
    : >"$prefix.samples"
    for ((i = 0; i < RUNS; i++)); do
        result=$(timed_run "$prefix" "$@") || return 1
        echo "$result" >>"$prefix.samples"
    done
    echo "$(cut -d' ' -f1 "$prefix.samples" | median) $(cut -d' ' -f2 "$prefix.samples" | maximum)"
}

# Prints one formatted row; arguments are printf format then values.
row() {
    # shellcheck disable=SC2059
    printf "$@" | tee -a "$REPORT"
}

# PASS or MISS for "value OP limit", OP one of lt, le.
verdict() {
    awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { ok = (op == "lt") ? (v < l) : (v <= l); print ok ? "PASS" : "MISS" }'
}

# Builds the release tree once per run, with what players get whatever the tree was configured
# with before; sets FERRY and BUILD.
build_release() {
    BUILD=${BUILD_DIR:-$SOURCE_DIR/build-bench}
    echo "== building Release in $BUILD" >&2
    cmake -S "$SOURCE_DIR" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DGLR_BUILD_TESTS=OFF \
        -DFERRY_HASH_BACKEND=auto >/dev/null
    cmake --build "$BUILD" -j"$JOBS" >/dev/null
    FERRY=$BUILD/tools/ferry
}

# A TCP port on loopback that was free a moment ago.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts nginx serving DIR on loopback; sets NGINX_URL, NGINX_PID and NGINX_LOG (the access log:
# "uri<TAB>range<TAB>status<TAB>bytes_sent" per request, headers included in bytes_sent).
start_nginx() {
    local root=$1 dir=$WORK/nginx attempt port
    mkdir -p "$dir"
    NGINX_LOG=$dir/access.log
    for ((attempt = 0; attempt < 5; attempt++)); do
        port=$(free_port)
        cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
$([[ $(id -u) == 0 ]] && echo "user root root;")
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  log_format bench '\$request_uri\t\$http_range\t\$status\t\$bytes_sent';
  access_log $NGINX_LOG bench;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { }
  default_type application/octet-stream;
  keepalive_requests 10000;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
EOF
        nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >/dev/null 2>&1 &
        NGINX_PID=$!
        local i
        for ((i = 0; i < 200; i++)); do
            if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
                NGINX_URL="http://127.0.0.1:$port/"
                : >"$NGINX_LOG"
                return 0
            fi
            kill -0 "$NGINX_PID" 2>/dev/null || break
            sleep 0.05
        done
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
    done
    echo "nginx did not start: $(cat "$dir/error.log")" >&2
    return 1
}

stop_nginx() {
    if [[ -n "${NGINX_PID:-}" ]]; then
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
        NGINX_PID=
    fi
}

# Requests and bytes sent in the access log since the mark; prints "requests bytes".
# Usage: log_mark (remembers the current end), then log_since_mark [URI_REGEX].
log_mark() {
    sync_log
    LOG_MARK=$(wc -l <"$NGINX_LOG")
}
log_since_mark() {
    sync_log
    tail -n +"$((LOG_MARK + 1))" "$NGINX_LOG" |
        awk -F'\t' -v re="${1:-.}" '$1 ~ re { n++; b += $4 } END { printf "%d %d\n", n, b }'
}

# nginx writes the access log line after the response; a request that just ended may lag a little.
sync_log() {
    local size=-1 i
    for ((i = 0; i < 20; i++)); do
        local now
        now=$(stat -c %s "$NGINX_LOG")
        [[ $now == "$size" ]] && return 0
        size=$now
        sleep 0.05
    done
}
