#!/usr/bin/env bash
# Starts and stops the demo's nginx: the official server on PORT and one mirror on each MIRROR_PORT,
# all on 127.0.0.1, all serving WWW_DIR. Runtime files (configuration, pid, logs) go to STATE_DIR.
# With DEMO_TLS_DIR set, the official server speaks https with DEMO_TLS_DIR/server.pem and .key.
# Usage: server.sh start STATE_DIR WWW_DIR PORT [MIRROR_PORT...]
#        server.sh stop STATE_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

start() {
  local state="$1" www="$2"
  shift 2
  mkdir -p "$state"
  state="$(cd "$state" && pwd)"
  www="$(cd "$www" && pwd)"
  stop "$state"
  local servers="" port
  local tls=""
  if [ -n "${DEMO_TLS_DIR:-}" ]; then
    tls=" ssl; ssl_certificate $DEMO_TLS_DIR/server.pem; ssl_certificate_key $DEMO_TLS_DIR/server.key"
  fi
  for port in "$@"; do
    servers+="  server { listen 127.0.0.1:$port$tls; root $www; }"$'\n'
    tls=""  # the mirrors stay plain http, as most do
  done
  local user=""
  [ "$(id -u)" -ne 0 ] || user="user root root;"  # the published files belong to whoever built them
  local conf
  conf="$(<"$here/nginx.conf.in")"
  conf="${conf//@STATE@/$state}"
  conf="${conf//@USER@/$user}"
  conf="${conf//@SERVERS@/$servers}"
  printf '%s\n' "$conf" >"$state/nginx.conf"
  : >"$state/access.log"
  # In daemon mode nginx returns once its ports are bound, or fails with the reason.
  if ! nginx -p "$state" -e "$state/error.log" -c "$state/nginx.conf" 2>"$state/start.log"; then
    cat "$state/start.log" "$state/error.log" >&2 2>/dev/null || true
    echo "demo server: nginx failed to start" >&2
    return 1
  fi
}

stop() {
  local state="$1" pid
  [ -s "$state/nginx.pid" ] || return 0
  pid="$(<"$state/nginx.pid")"
  if kill "$pid" 2>/dev/null; then
    timeout 20 tail --pid="$pid" -f /dev/null || echo "demo server: nginx $pid did not stop" >&2
  fi
  rm -f "$state/nginx.pid"
}

case "${1:-}" in
  start) [ $# -ge 4 ] || { sed -n '5,6s/^# //p' "$0" >&2; exit 2; }; shift; start "$@" ;;
  stop) [ $# -eq 2 ] || { sed -n '5,6s/^# //p' "$0" >&2; exit 2; }; stop "$2" ;;
  *) sed -n '5,6s/^# //p' "$0" >&2; exit 2 ;;
esac
