#!/usr/bin/env bash
# The demo update server: a synthetic Gloamreach in three versions, published like a real release
# and served by nginx on 127.0.0.1 (the official server and three mirrors), and the installer's
# main job run against it.
#
# Usage: scripts/demo.sh prepare   generate and publish the demo game (kept while it is current)
#        scripts/demo.sh start     start the servers and write the installer configuration for them;
#                                  a configuration changed since the demo wrote it is kept, and
#                                  the servers start on the ports it names
#        scripts/demo.sh stop      stop the servers
#        scripts/demo.sh key       make the demo's release key (once) and print its public key;
#                                  once it exists, start signs everything it publishes
#        scripts/demo.sh run       prepare, start, run the installer, stop: with a display the wizard
#                                  opens in a fresh install directory; without one, two unattended
#                                  runs install the default version and update to another one
#
# Environment:
#   GLR_DEMO_BUILD      build directory with tools/ferry and glr_installer (default: build-demo)
#   GLR_DEMO_DIR        where the demo lives (default: GLR_DEMO_BUILD/demo)
#   GLR_DEMO_INSTALLER  installer executable (default: GLR_DEMO_BUILD/glr_installer/glr_installer)
#   GLR_DEMO_PORT       port of the official server; by default the port of the build's
#                       SERVER_ROOT_URL; 0 picks a free one (for tools that take URLs, like ferry)
#   GLR_DEMO_SIZE_MB    size of one version's contents before compression (default 128)
#   GLR_DEMO_UNATTENDED set to 1 to run the unattended steps even with a display
#   GLR_DEMO_TLS        set to 1 to serve the official server over https (the default when the
#                       build's SERVER_ROOT_URL is https://), with a certificate of a test authority
#                       made by openssl in GLR_DEMO_DIR/tls; the installer trusts it through
#                       SSL_CERT_FILE, which `run` sets
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${GLR_DEMO_BUILD:-$here/build-demo}")"
demo="$(realpath -m "${GLR_DEMO_DIR:-$build/demo}")"
installer="${GLR_DEMO_INSTALLER:-$build/glr_installer/glr_installer}"
ferry="$build/tools/ferry"
size_mb="${GLR_DEMO_SIZE_MB:-128}"
www="$demo/www"
state="$demo/server"
release_key="$demo/release-key"
update_version="1.2-beta"
tls_dir="$demo/tls"

die() { echo "demo: $*" >&2; exit 1; }

# The official server must be where the installer was built to look.
official_port() {
  if [ -n "${GLR_DEMO_PORT:-}" ]; then
    echo "$GLR_DEMO_PORT"
    return
  fi
  local url
  url="$(sed -n 's/^SERVER_ROOT_URL:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
  if [[ "$url" =~ ^https?://127\.0\.0\.1:([0-9]+)/$ ]]; then
    echo "${BASH_REMATCH[1]}"
  else
    die "the build in $build is not built for the demo server (SERVER_ROOT_URL='$url'); set GLR_DEMO_PORT"
  fi
}

# https for the official server: asked for, or what the build was made to trust.
tls_wanted() {
  [ "${GLR_DEMO_TLS:-0}" = 1 ] && return 0
  grep -q '^SERVER_ROOT_URL:STRING=https://' "$build/CMakeCache.txt" 2>/dev/null
}

# A test authority and a certificate it signed for 127.0.0.1, made once.
make_certificates() {
  [ -f "$tls_dir/server.pem" ] && return 0
  mkdir -p "$tls_dir"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.pem" -days 30 \
    -subj '/CN=Gloamreach demo authority' 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$tls_dir/server.ext"
  openssl req "${ec[@]}" -keyout "$tls_dir/server.key" -out "$tls_dir/server.csr" -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$tls_dir/server.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" -CAcreateserial \
    -days 30 -extfile "$tls_dir/server.ext" -out "$tls_dir/server.pem" 2>/dev/null
}

# Free loopback ports, held open together so that they differ.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

prepare() {
  [ -x "$ferry" ] || die "no ferry tool at $ferry; build first"
  # Made again only when the size, the scripts or the tool that publishes it change.
  local key
  key="$size_mb $(cat "$here/scripts/demo/generate_game.py" "$here/scripts/demo/publish.sh" "$ferry" | sha256sum)"
  if [ "$(cat "$www/.published" 2>/dev/null)" != "$key" ]; then
    echo "Generating the demo game ($size_mb MB of contents per version) in $www/versions"
    rm -rf "$www"
    python3 "$here/scripts/demo/generate_game.py" "$www/versions" --size-mb "$size_mb"
    echo "Publishing: normalizing archives, writing manifests"
    "$here/scripts/demo/publish.sh" archives "$ferry" "$www" 2>"$demo/publish.log" ||
      die "publishing failed: $(cat "$demo/publish.log")"
    printf '%s\n' "$key" >"$www/.published"
  fi
  if [ -x "$installer" ]; then
    "$here/scripts/demo/publish.sh" installer "$ferry" "$installer" "$www"
  fi
}

# The configuration the demo wrote last: its digest, then the official and mirror ports in it.
config_record="$www/ferry/.demo-config"

# Whether the configuration is still the one the demo wrote, byte for byte.
config_is_demos() {
  [ -f "$config_record" ] && [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "$(head -n 1 "$config_record")" ]
}

start() {
  [ -f "$www/.published" ] || die "nothing published in $www; run prepare first"
  local port mirrors ini="$www/ferry/glr_installer.ini"
  port="$(official_port)"
  local scheme=http
  if tls_wanted; then
    make_certificates
    scheme=https
  fi
  if [ -f "$ini" ] && ! config_is_demos "$ini"; then
    # A maintainer's edit (a new version, a raised release number) outlives restarts: the servers
    # come back on the ports the file names instead.
    [ -f "$config_record" ] ||
      die "$ini was not written by the demo; move it away to let the demo write its own"
    read -r -a mirrors < <(sed -n 2p "$config_record")
    [ "$port" = 0 ] || [ "$port" = "${mirrors[0]}" ] ||
      die "$ini, changed since the demo wrote it, names port ${mirrors[0]}, not the build's $port"
    port="${mirrors[0]}"
    mirrors=("${mirrors[@]:1}")
    echo "Keeping $ini, changed since the demo wrote it; serving on the ports it names"
  else
    mirrors=($(free_ports 4))
    [ "$port" != 0 ] || port="${mirrors[3]}"
    "$here/scripts/demo/publish.sh" config "$www" "$scheme://127.0.0.1:$port/" \
      "http://127.0.0.1:${mirrors[0]}/" "http://127.0.0.1:${mirrors[1]}/" "http://127.0.0.1:${mirrors[2]}/"
    printf '%s\n%s\n' "$(sha256sum <"$ini" | cut -d' ' -f1)" "$port ${mirrors[*]:0:3}" >"$config_record"
  fi
  if [ -f "$release_key.sec" ]; then
    "$here/scripts/demo/publish.sh" sign "$ferry" "$release_key.sec" "$www"
  fi
  DEMO_TLS_DIR="$([ "$scheme" = https ] && echo "$tls_dir")" \
    "$here/scripts/demo/server.sh" start "$state" "$www" "$port" "${mirrors[@]:0:3}"
  echo "$scheme://127.0.0.1:$port/" >"$state/root_url"
  echo "Demo server: official $scheme://127.0.0.1:$port/, mirrors on ports ${mirrors[*]:0:3}," \
    "nginx pid $(<"$state/nginx.pid") (log: $state/access.log)"
  if [ "$scheme" = https ]; then
    echo "The official server's certificate is signed by $tls_dir/ca.pem: SSL_CERT_FILE=$tls_dir/ca.pem"
  fi
}

stop() { "$here/scripts/demo/server.sh" stop "$state"; }

key() {
  [ -x "$ferry" ] || die "no ferry tool at $ferry; build first"
  mkdir -p "$demo"
  [ -f "$release_key.sec" ] || "$ferry" keygen "$release_key.sec" "$release_key.pub" >/dev/null
  head -c 64 "$release_key.pub"
  echo
}

default_version() {
  awk '/^\[Version /{v=substr($0, 10, length($0) - 10)} /^default=/{print v}' "$www/ferry/glr_installer.ini"
}

archive_bytes() {
  find "$1" -type f \( -name '*.pk4' -o -name '*.zip' \) -printf '%s\n' | awk '{s += $1} END {print s + 0}'
}

# Runs the installer unattended in the install directory and tells what the step downloaded
# (every byte the servers sent) against the version's full size.
unattended_step() {
  local install="$1" version="$2" logfile="$3"
  shift 3
  local before code=0
  before="$(wc -l <"$state/access.log")"
  (cd "$install" && ./glr_installer --unattended "$@") >"$logfile" 2>&1 || code=$?
  local sent full
  sent="$(tail -n +"$((before + 1))" "$state/access.log" | awk -F'\t' '{s += $3} END {print s + 0}')"
  full="$(archive_bytes "$www/versions/$version")"
  awk -v v="$version" -v s="$sent" -v f="$full" -v c="$code" 'BEGIN {
    printf "  %-9s downloaded %8.2f MB of the version'"'"'s %8.2f MB (%5.1f%%), exit code %d\n",
      v, s / 1048576, f / 1048576, 100 * s / f, c }'
  if [ "$code" -ne 0 ]; then
    echo "  installer output: $logfile" >&2
    tail -n 5 "$logfile" >&2
    return "$code"
  fi
  "$here/scripts/demo/compare_install.py" "$install" "$www/versions/$version" ||
    die "the install directory does not hold exactly the archives of $version"
}

# Unattended runs still show the wizard's window; without a display they get a private one.
with_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
    return
  fi
  local displayfd xvfb number code=0
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 30 number <&"$displayfd" || { kill "$xvfb"; die "Xvfb did not start"; }
  DISPLAY=":$number" "$@" || code=$?
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  return "$code"
}

fresh_install_dir() {
  rm -rf "$1"
  mkdir -p "$1"
  # A player drops the one executable into the game directory.
  cp "$installer" "$1/glr_installer"
}

run_unattended() {
  local install="$demo/install" default
  default="$(default_version)"
  fresh_install_dir "$install"
  echo "Unattended runs in $install:"
  echo " 1. install the default version"
  with_display unattended_step "$install" "$default" "$demo/install-1.log"
  echo " 2. update to $update_version with --version $update_version"
  with_display unattended_step "$install" "$update_version" "$demo/install-2.log" --version "$update_version"
  echo "The install directory holds exactly the archives of $update_version; logs: $install/glr_installer_*.log"
}

run_gui() {
  local install="$demo/gui-install"
  fresh_install_dir "$install"
  echo "Opening the installer in $install (close its window to stop the demo server)"
  (cd "$install" && ./glr_installer)
}

run() {
  [ -x "$installer" ] || die "no installer at $installer; build first"
  prepare
  start
  trap stop EXIT
  # The loopback test builds of the installer take their root from here; a shipped build ignores it.
  export GLR_TEST_SERVER_ROOT="$(<"$state/root_url")"
  if [[ "$GLR_TEST_SERVER_ROOT" == https://* ]]; then
    export SSL_CERT_FILE="$tls_dir/ca.pem"
  fi
  if [ -n "${DISPLAY:-}" ] && [ "${GLR_DEMO_UNATTENDED:-0}" != 1 ]; then
    run_gui
  else
    run_unattended
  fi
}

case "${1:-}" in
  prepare | start | stop | run | key) "$1" ;;
  *) sed -n '6,28s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
