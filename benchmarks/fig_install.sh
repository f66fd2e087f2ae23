# Installer runs against the demo update server (scripts/demo.sh) on loopback, with a version of
# about INSTALL_MB MB of archives: a fresh unattended install (wall time and peak memory, against
# curl of the same archives whole) and a second, no-change unattended run (against the full scan
# it must skip, and a raw read of the archives). Sourced by run.sh.

# A Release build of the installer whose official server is on a loopback port that is free now;
# sets DEMO_BUILD. The port is kept in the build while it stays free, so reruns build nothing.
build_demo_installer() {
    DEMO_BUILD=$SOURCE_DIR/build-bench-demo
    local url port
    url=$(sed -n 's/^SERVER_ROOT_URL:STRING=//p' "$DEMO_BUILD/CMakeCache.txt" 2>/dev/null || true)
    port=$(sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' <<<"$url")
    if [[ -z $port ]] || ss -Htln "sport = :$port" | grep -q .; then
        port=$(free_port)
    fi
    echo "== building the installer for http://127.0.0.1:$port/ in $DEMO_BUILD" >&2
    cmake -S "$SOURCE_DIR" -B "$DEMO_BUILD" -DCMAKE_BUILD_TYPE=Release -DGLR_BUILD_TESTS=OFF \
        -DSERVER_ROOT_URL="http://127.0.0.1:$port/" -DFERRY_HASH_BACKEND=auto >/dev/null
    cmake --build "$DEMO_BUILD" -j"$JOBS" --target glr_installer ferry_tool >/dev/null
}

# Runs the rest of the command line on a private Xvfb display: unattended runs show the window.
start_xvfb() {
    local fd number
    exec {fd}<> <(:)
    Xvfb -displayfd "$fd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    read -r -t 30 number <&"$fd" || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$number"
}

stop_xvfb() {
    if [[ -n ${XVFB_PID:-} ]]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        XVFB_PID=
    fi
}

demo() {
    GLR_DEMO_BUILD=$DEMO_BUILD GLR_DEMO_DIR=$WORK/demo GLR_DEMO_SIZE_MB=$DEMO_SIZE_MB "$SOURCE_DIR/scripts/demo.sh" "$@"
}

figure_install() {
    mkdir -p "$WORK/log"
    build_demo_installer
    # The demo game's archives come to about half its contents.
    DEMO_SIZE_MB=$((INSTALL_MB * 2))
    echo "== demo game of $DEMO_SIZE_MB MB of contents per version" >&2
    demo prepare >&2
    demo start >&2
    start_xvfb || { demo stop; return 1; }
    local status=0
    install_figures || status=$?
    stop_xvfb
    demo stop >&2
    return "$status"
}

install_figures() {
    local installer=$DEMO_BUILD/glr_installer/glr_installer www=$WORK/demo/www version
    version=$(awk '/^\[Version /{v=substr($0, 10, length($0) - 10)} /^default=/{print v}' "$www/ferry/glr_installer.ini")
    local archives=() rel
    while read -r rel; do archives+=("$rel"); done < <(cd "$www/versions/$version" &&
        find . -type f \( -name '*.pk4' -o -name '*.zip' \) | sed 's|^\./||' | sort)
    local bytes
    bytes=$(cd "$www/versions/$version" && cat "${archives[@]}" | wc -c)
    local root_url i
    root_url=$(cat "$WORK/demo/server/root_url")

    local dir=$WORK/install fresh=() fresh_peak=0 again=() again_peak=0
    for ((i = 0; i < RUNS; i++)); do
        rm -rf "$dir"
        mkdir -p "$dir"
        cp "$installer" "$dir/glr_installer"
        sync  # the previous run's writes are not this run's to wait for
        local s p
        read -r s p < <(cd "$dir" && timed_run "$WORK/log/install-fresh" ./glr_installer --unattended) || return 1
        fresh+=("$s")
        ((p > fresh_peak)) && fresh_peak=$p
        read -r s p < <(cd "$dir" && timed_run "$WORK/log/install-again" ./glr_installer --unattended) || return 1
        again+=("$s")
        ((p > again_peak)) && again_peak=$p
        if grep -q "Going to analyze" "$WORK/log/install-again.out"; then
            echo "the no-change run analysed the archives" >&2
            return 1
        fi
    done
    python3 "$SOURCE_DIR/scripts/demo/compare_install.py" "$dir" "$www/versions/$version" ||
        { echo "the install directory does not hold the archives of $version" >&2; return 1; }

    local urls=()
    for rel in "${archives[@]}"; do urls+=(-o "$WORK/curl-install/$rel" "${root_url}versions/$version/$rel"); done
    local curl_s curl_p
    read -r curl_s curl_p < <(measure_runs "$WORK/log/install-curl" curl -s --fail --create-dirs "${urls[@]}") || return 1
    rm -rf "$WORK/curl-install"
    local scan_s scan_p cat_s cat_p
    read -r scan_s scan_p < <(measure_runs "$WORK/log/install-scan" "$FERRY" analyze "$dir" --threads 0 -o /dev/null) ||
        return 1
    read -r cat_s cat_p < <(cd "$dir" && measure_runs "$WORK/log/install-cat" cat "${archives[@]}") || return 1

    local fresh_s again_s
    fresh_s=$(printf '%s\n' "${fresh[@]}" | median)
    again_s=$(printf '%s\n' "${again[@]}" | median)
    row '\nFigures 4 and 6: unattended installer runs, version %s of %d MB in %d archives; median of %d runs\n' \
        "$version" "$((bytes / 1000000))" "${#archives[@]}" "$RUNS"
    row '%-44s %9s %9s\n' run seconds "peak MB"
    local mb='BEGIN { printf "%.1f", p / 1024 }'
    row '%-44s %9.2f %9s\n' "fresh install (download, repack, finalize)" "$fresh_s" "$(awk -v p="$fresh_peak" "$mb")"
    row '%-44s %9.2f %9s\n' "curl of the same archives whole" "$curl_s" "$(awk -v p="$curl_p" "$mb")"
    row '%-44s %9.2f %9s\n' "no-change run on the installed version" "$again_s" "$(awk -v p="$again_peak" "$mb")"
    row '%-44s %9.2f %9s\n' "ferry analyze of the install, all cores" "$scan_s" "$(awk -v p="$scan_p" "$mb")"
    row '%-44s %9.2f %9s\n' "cat of the archives" "$cat_s" "$(awk -v p="$cat_p" "$mb")"
    row 'Target: no-change run under 2 s: %.2f s %s (no analysis in its log)\n' "$again_s" "$(verdict "$again_s" lt 2)"
    row 'Target: peak memory of the fresh install under 64 MiB: %.1f MiB %s\n' \
        "$(awk -v p="$fresh_peak" "$mb")" "$(verdict "$fresh_peak" lt 65536)"
}
