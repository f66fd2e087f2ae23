#!/usr/bin/env bash
# One `ferry update` of the synthetic game (version 1 -> 2) per server setup that mirror
# operators use (nginx, nginx with TLS, apache2, lighttpd, caddy, varnish, squid plain and
# caching, nginx proxy_cache, busybox httpd, python3 http.server), default settings: the way of
# asking each ended with, requests, bytes received against bytes needed, median seconds of RUNS,
# and the time against nginx's row. The tests' build (BUILD_DIR, default build) holds the tools.
#
#   benchmarks/server_setups.sh
#   RUNS=5 BUILD_DIR=build-release benchmarks/server_setups.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"
cmake --build "$build_dir" -j"${JOBS:-4}" --target server_bench ferry_tool >/dev/null
exec "$build_dir/tests/server_bench" "$build_dir/tools/ferry" "${RUNS:-3}"
