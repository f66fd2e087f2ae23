# A game shaped like a real release: one archive of about GAME_MB MB with 60,000 and more stored
# entries, a small deflated one, and a next version in which about 80 % of the bytes changed
# (make_corpus.py game). Figures: analysis of the big archive against unzip -tqq, `ferry update`
# of the 80 % update and the unattended installer (fresh install and update) against curl of the
# new version's archives whole, all served by nginx on loopback. Sourced by run.sh; needs the
# helpers of fig_update.sh (stamped_update, phase_seconds) and fig_install.sh (the demo build).
#
# The figure realgame does the same on a game sized as a real one is (make_corpus.py realgame:
# median about 10 KB, mean about 50 KB, REALGAME_MB MB). For both: with BASELINE_FERRY (a ferry
# tool built from the code to compare with), its `ferry update` runs beside this one's, each run
# of one right after the other's, and both are set against curl of the same run; with GAME_LOAD=N
# the figures are taken while stress-ng keeps N busy processes beside them.

GAME_VERSIONS=(game-1 game-2)

# Publishes both versions under WWW like a maintainer (archives, manifest.iniz) and writes the
# installer configuration for the official server ROOT and the mirrors M1, M2.
publish_game() {
    local www=$1 root=$2 m1=$3 m2=$4 v
    mkdir -p "$www/ferry"
    cat >"$www/ferry/glr_installer.ini" <<INI
[Mirror north]
url=$m1
weight=1

[Mirror south]
url=$m2
weight=1

[Version game-1]
folder=release
manifestUrl=${root}versions/game-1/manifest.iniz
manifestUrl_mirrors=\${MIRROR}versions/game-1/manifest.iniz

[Version game-2]
folder=release
default=
manifestUrl=${root}versions/game-2/manifest.iniz
manifestUrl_mirrors=\${MIRROR}versions/game-2/manifest.iniz
INI
}

# Seconds and peak of RUNS runs of a command in a fresh directory made by PREPARE DIR each time.
# Usage: game_runs LOG_PREFIX PREPARE DIR CMD...   prints "median_seconds peak_kb"
game_runs() {
    local prefix=$1 prepare=$2 dir=$3 i result
    shift 3
    : >"$prefix.samples"
    for ((i = 0; i < RUNS; i++)); do
        "$prepare" "$dir"
        result=$(cd "$dir" && timed_run "$prefix" "$@") || return 1
        echo "$result" >>"$prefix.samples"
    done
    echo "$(cut -d' ' -f1 "$prefix.samples" | median) $(cut -d' ' -f2 "$prefix.samples" | maximum)"
}

# An install directory holding the old version (hard links: nothing writes into an archive in
# place, it is replaced by rename or deleted) and the installer.
game_old_install() {
    rm -rf "$1"
    mkdir -p "$1"
    cp -al "$GAME/game-1/." "$1/"
    rm -f "$1/manifest.iniz"
    cp "$DEMO_BUILD/glr_installer/glr_installer" "$1/glr_installer"
    sync
}

game_fresh_install() {
    rm -rf "$1"
    mkdir -p "$1"
    cp "$DEMO_BUILD/glr_installer/glr_installer" "$1/glr_installer"
    sync
}

game_curl_dir() {
    rm -rf "$1"
    mkdir -p "$1"
    sync
}

figure_game() {
    GAME_SHAPE=game GAME_SIZE=$GAME_MB game_figures 7 8
}

figure_realgame() {
    GAME_SHAPE=realgame GAME_SIZE=$REALGAME_MB game_figures 9 10
}

# Usage: GAME_SHAPE=game|realgame GAME_SIZE=MB game_figures ANALYSIS_FIGURE UPDATE_FIGURE
game_figures() {
    FIG_ANALYSIS=$1 FIG_UPDATE=$2
    mkdir -p "$WORK/log"
    build_demo_installer
    GAME=$WORK/game/www/versions
    local v1=$GAME/game-1 v2=$GAME/game-2 changed stamp="$GAME_SHAPE $GAME_SIZE"
    echo "== $GAME_SHAPE corpus: about $GAME_SIZE MB in one big archive, and its next version" >&2
    # Kept between runs of a WORK directory kept with KEEP_GAME=1: making it takes minutes.
    if [[ -n ${KEEP_GAME:-} && -f $WORK/game/made && $(cat "$WORK/game/made") == "$stamp" ]]; then
        changed=$(cat "$WORK/game/changed")
    else
        rm -rf "$WORK/game"
        changed=$(python3 "$BENCH_DIR/make_corpus.py" "$GAME_SHAPE" "$v1" "$GAME_SIZE" "$v2")
        echo "$changed" >"$WORK/game/changed"
        echo "$stamp" >"$WORK/game/made"
    fi
    local v
    for v in "$v1" "$v2"; do
        "$FERRY" analyze "$v" -o "$v/manifest.iniz" 2>>"$WORK/log/analyze.err" || { tail -5 "$WORK/log/analyze.err" >&2; return 1; }
    done
    "$FERRY" analyze "$v2" -o "$WORK/game-2.ini" 2>>"$WORK/log/analyze.err"
    local big=$v1/glr_base.pk4 big_bytes big_files v2_bytes
    big_bytes=$(stat -c %s "$big")
    big_files=$(unzip -Z1 "$big" | wc -l)
    v2_bytes=$(cat "$v2"/*.pk4 | wc -c)

    local load=
    if [[ -n ${GAME_LOAD:-} ]]; then
        stress-ng --cpu "$GAME_LOAD" --cpu-method matrixprod --quiet &
        load=$!
        sleep 1
    fi
    local status=0
    { game_analysis "$big" "$big_bytes" "$big_files" && game_updates "$v1" "$v2" "$v2_bytes" "$changed"; } || status=$?
    [[ -z $load ]] || { kill "$load"; wait "$load" 2>/dev/null || true; }
    rm -rf "$WORK/game-root" "$WORK/game-curl" "$WORK/game-install" "$WORK/game-2.ini"
    [[ -n ${KEEP_GAME:-} ]] || rm -rf "$WORK/game"
    return "$status"
}

# Under load, the figure's title says so.
game_load_text() {
    [[ -z ${GAME_LOAD:-} ]] || echo ", beside stress-ng --cpu $GAME_LOAD"
}

game_analysis() {
    local big=$1 bytes=$2 files=$3 cores
    cores=$(nproc)
    cat "$big" >/dev/null  # warm the page cache
    local names=("unzip -tqq" "ferry analyze, 1 thread" "ferry analyze, all $cores cores")
    local commands=("unzip -tqq $big" "$FERRY analyze $(dirname "$big") $big --threads 1 -o $WORK/game-a1.ini"
        "$FERRY analyze $(dirname "$big") $big -o $WORK/game-an.ini")
    local i seconds=() peaks=()
    for i in "${!names[@]}"; do
        echo "== ${names[$i]}" >&2
        local s p
        read -r s p < <(measure_runs "$WORK/log/game-analyze-$i" bash -c "${commands[$i]}") || return 1
        seconds[i]=$s
        peaks[i]=$p
    done
    cmp -s "$WORK/game-a1.ini" "$WORK/game-an.ini" || { echo "manifests of 1 thread and all cores differ" >&2; return 1; }
    rm -f "$WORK/game-a1.ini" "$WORK/game-an.ini"
    row "\nFigure %d: analysis of one %s archive of %d MB with %d stored files; median of %d runs, warm cache, load %s%s\n" \
        "$FIG_ANALYSIS" "$GAME_SHAPE" "$((bytes / 1000000))" "$files" "$RUNS" "$(cut -d" " -f1 /proc/loadavg)" \
        "$(game_load_text)"
    row '%-34s %9s %9s %12s %9s\n' command seconds MB/s "vs unzip" "peak MB"
    for i in "${!names[@]}"; do
        row '%-34s %9.2f %9.1f %11.2fx %9.1f\n' "${names[$i]}" "${seconds[$i]}" \
            "$(awk -v b="$bytes" -v s="${seconds[$i]}" 'BEGIN { print b / 1e6 / (s > 0 ? s : 0.005) }')" \
            "$(awk -v u="${seconds[0]}" -v s="${seconds[$i]}" 'BEGIN { print s / (u > 0 ? u : 0.005) }')" \
            "$(awk -v p="${peaks[$i]}" 'BEGIN { print p / 1024 }')"
    done
    local one all
    one=$(awk -v f="${seconds[1]}" -v u="${seconds[0]}" 'BEGIN { print f / u }')
    all=$(awk -v f="${seconds[2]}" -v u="${seconds[0]}" 'BEGIN { print f / u }')
    row '(vs unzip: time relative to unzip -tqq of the same archive, lower is faster)\n'
    row 'Target: all cores within 0.25x of unzip -tqq: %.2fx %s; one thread within 1.2x: %.2fx %s\n' \
        "$all" "$(verdict "$all" le 0.25)" "$one" "$(verdict "$one" le 1.2)"
}

game_updates() {
    local v1=$1 v2=$2 v2_bytes=$3 changed=$4
    local www=$WORK/game/www state=$WORK/game/server ports
    ports=($(python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
[x.bind(("127.0.0.1", 0)) for x in s]
print(" ".join(str(x.getsockname()[1]) for x in s))'))
    local root_url
    root_url=$(sed -n 's/^SERVER_ROOT_URL:STRING=//p' "$DEMO_BUILD/CMakeCache.txt")
    local official=${root_url#http://127.0.0.1:}
    official=${official%/}
    publish_game "$www" "$root_url" "http://127.0.0.1:${ports[0]}/" "http://127.0.0.1:${ports[1]}/"
    "$SOURCE_DIR/scripts/demo/publish.sh" installer "$FERRY" "$DEMO_BUILD/glr_installer/glr_installer" "$www"
    "$SOURCE_DIR/scripts/demo/server.sh" start "$state" "$www" "$official" "${ports[@]}" || return 1
    start_xvfb || { "$SOURCE_DIR/scripts/demo/server.sh" stop "$state"; return 1; }
    local status=0
    game_update_figures "$v1" "$v2" "$v2_bytes" "$changed" "http://127.0.0.1:${ports[0]}/versions/game-2/" || status=$?
    stop_xvfb
    "$SOURCE_DIR/scripts/demo/server.sh" stop "$state"
    return "$status"
}

game_update_figures() {
    local v1=$1 v2=$2 v2_bytes=$3 changed=$4 url=$5 i
    local curl_args=() rel
    for rel in glr_base.pk4 glr_extras.pk4; do curl_args+=(-o "$rel" "$url$rel"); done
    echo "== curl of the new version's archives" >&2
    local curl_s curl_p
    read -r curl_s curl_p < <(game_runs "$WORK/log/game-curl" game_curl_dir "$WORK/game-curl" \
        curl -s --fail "${curl_args[@]}") || return 1
    rm -rf "$WORK/game-curl"

    echo "== ferry update of the old version${BASELINE_FERRY:+, and with the baseline tool}" >&2
    local prefix=$WORK/log/game-update base_prefix=$WORK/log/game-update-baseline root=$WORK/game-root
    : >"$prefix.runs"
    : >"$base_prefix.runs"
    for ((i = 0; i < RUNS; i++)); do
        game_update_run "$prefix" "$FERRY" "$url" "$root" "$v2" || return 1
        [[ -z ${BASELINE_FERRY:-} ]] || game_update_run "$base_prefix" "$BASELINE_FERRY" "$url" "$root" "$v2" || return 1
    done
    local up_s up_p a d r f received
    up_s=$(runs_column "$prefix.runs" 1) up_p=$(runs_column "$prefix.runs" 2)
    a=$(runs_column "$prefix.runs" 3) d=$(runs_column "$prefix.runs" 4)
    r=$(runs_column "$prefix.runs" 5) f=$(runs_column "$prefix.runs" 6)
    received=$(runs_column "$prefix.runs" 7)
    rm -rf "$root"

    echo "== unattended installer: fresh install of the new version" >&2
    local dir=$WORK/game-install fresh_s fresh_p
    read -r fresh_s fresh_p < <(game_runs "$WORK/log/game-fresh" game_fresh_install "$dir" \
        ./glr_installer --unattended) || return 1
    python3 "$SOURCE_DIR/scripts/demo/compare_install.py" "$dir" "$v2" ||
        { echo "the fresh install does not hold the new version's archives" >&2; return 1; }
    echo "== unattended installer: update from the old version" >&2
    local inst_s inst_p
    read -r inst_s inst_p < <(game_runs "$WORK/log/game-installer-update" game_old_install "$dir" \
        ./glr_installer --unattended --version game-2) || return 1
    python3 "$SOURCE_DIR/scripts/demo/compare_install.py" "$dir" "$v2" ||
        { echo "the installer's update does not hold the new version's archives" >&2; return 1; }
    rm -rf "$dir"

    local mb='BEGIN { printf "%.1f", p / 1024 }'
    row '\nFigure %d: the %s update, %d MB of new archives, %.0f %% of their bytes new; median of %d runs, load %s%s\n' \
        "$FIG_UPDATE" "$GAME_SHAPE" "$((v2_bytes / 1000000))" "$(awk -v c="$changed" 'BEGIN { print c * 100 }')" \
        "$RUNS" "$(cut -d' ' -f1 /proc/loadavg)" "$(game_load_text)"
    row '%-46s %9s %9s %9s\n' run seconds "vs curl" "peak MB"
    local ratio='BEGIN { printf "%.2fx", s / (c > 0 ? c : 0.005) }'
    row '%-46s %9.2f %9s %9s\n' "curl of the new archives whole" "$curl_s" "1.00x" "$(awk -v p="$curl_p" "$mb")"
    row '%-46s %9.2f %9s %9s\n' "ferry update from the old version" "$up_s" \
        "$(awk -v s="$up_s" -v c="$curl_s" "$ratio")" "$(awk -v p="$up_p" "$mb")"
    row '%-46s analyse + plan %.2f s, download + verify %.2f s, repack %.2f s, manifest + cleanup %.2f s\n' \
        "  its phases:" "$a" "$d" "$r" "$f"
    game_download_row "  its download phase" "$received" "$d" "$v2_bytes" "$curl_s"
    local base_s=
    if [[ -n ${BASELINE_FERRY:-} ]]; then
        local base_p ba bd br bf brec
        base_s=$(runs_column "$base_prefix.runs" 1) base_p=$(runs_column "$base_prefix.runs" 2)
        ba=$(runs_column "$base_prefix.runs" 3) bd=$(runs_column "$base_prefix.runs" 4)
        br=$(runs_column "$base_prefix.runs" 5) bf=$(runs_column "$base_prefix.runs" 6)
        brec=$(runs_column "$base_prefix.runs" 7)
        row '%-46s %9.2f %9s %9s\n' "baseline ferry update from the old version" "$base_s" \
            "$(awk -v s="$base_s" -v c="$curl_s" "$ratio")" "$(awk -v p="$base_p" "$mb")"
        row '%-46s analyse + plan %.2f s, download + verify %.2f s, repack %.2f s, manifest + cleanup %.2f s\n' \
            "  its phases:" "$ba" "$bd" "$br" "$bf"
        game_download_row "  its download phase" "$brec" "$bd" "$v2_bytes" "$curl_s"
    fi
    row '%-46s %9.2f %9s %9s\n' "installer, fresh install (unattended)" "$fresh_s" \
        "$(awk -v s="$fresh_s" -v c="$curl_s" "$ratio")" "$(awk -v p="$fresh_p" "$mb")"
    row '%-46s %9.2f %9s %9s\n' "installer, update from the old version" "$inst_s" \
        "$(awk -v s="$inst_s" -v c="$curl_s" "$ratio")" "$(awk -v p="$inst_p" "$mb")"
    local up_ratio fresh_ratio share
    up_ratio=$(awk -v s="$up_s" -v c="$curl_s" 'BEGIN { print s / c }')
    fresh_ratio=$(awk -v s="$fresh_s" -v c="$curl_s" 'BEGIN { print s / c }')
    share=$(awk -v b="$received" -v d="$d" -v v="$v2_bytes" -v c="$curl_s" 'BEGIN { print (b / d) / (v / c) }')
    # Beside a CPU load, the targets are looser.
    local up_limit=1.3 fresh_limit=1.15
    [[ -z ${GAME_LOAD:-} ]] || up_limit=1.6 fresh_limit=1.6
    row 'Target: ferry update within %sx of curl: %.2fx %s; fresh install within %sx: %.2fx %s\n' \
        "$up_limit" "$up_ratio" "$(verdict "$up_ratio" le "$up_limit")" "$fresh_limit" "$fresh_ratio" \
        "$(verdict "$fresh_ratio" le "$fresh_limit")"
    row 'Target: download phase at least 0.85 of the throughput of curl: %.2f %s\n' "$share" \
        "$(awk -v s="$share" 'BEGIN { print (s >= 0.85) ? "PASS" : "MISS" }')"
    row 'Target: peak memory at most 150 MB: ferry update %s MB %s, installer update %s MB %s\n' \
        "$(awk -v p="$up_p" "$mb")" "$(verdict "$up_p" le 153600)" "$(awk -v p="$inst_p" "$mb")" \
        "$(verdict "$inst_p" le 153600)"
}

# One `ferry update` of the old version with the tool given; appends "seconds peak analyse download
# repack finish received" to PREFIX.runs. Usage: game_update_run PREFIX FERRY URL ROOT V2
game_update_run() {
    local prefix=$1 ferry=$2 url=$3 root=$4 v2=$5 result
    game_old_install "$root"
    result=$(stamped_update "$prefix" "$ferry" update "$root" --target "$WORK/game-2.ini" \
        --provided "$WORK/game-2.ini@$url") || return 1
    echo "$result $(phase_seconds "$prefix.out" "START" "In place:")" \
        "$(phase_seconds "$prefix.out" "Missing:" "Downloaded ")" \
        "$(phase_seconds "$prefix.out" "Downloaded " "Repacked ")" \
        "$(phase_seconds "$prefix.out" "Repacked " "Update finished:")" \
        "$(grep -ho 'Received [0-9]* bytes in' "$prefix.out" "$prefix.err" | awk '{ print $2; exit }')" >>"$prefix.runs"
    cmp -s "$v2/glr_base.pk4" "$root/glr_base.pk4" && cmp -s "$v2/glr_extras.pk4" "$root/glr_extras.pk4" ||
        { echo "$ferry update left archives that differ from the new version" >&2; return 1; }
}

# "LABEL  MB in S s = MB/s, 0.xx of the MB/s of curl". Usage: game_download_row LABEL BYTES SECONDS CURL_BYTES CURL_S
game_download_row() {
    local text
    text=$(awk -v b="$2" -v s="$3" -v v="$4" -v c="$5" \
        'BEGIN { printf "%.0f MB in %.2f s = %.0f MB/s, %.2f of the %.0f MB/s of curl", b / 1e6, s, b / 1e6 / s, (b / s) / (v / c), v / 1e6 / c }')
    row '%-46s %s\n' "$1" "$text"
}
