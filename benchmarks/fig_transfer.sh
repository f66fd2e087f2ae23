# Transfer copies: a game whose files compress like a real game's (make_corpus.py packable-game:
# one archive of about GAME_MB MB with 60,000 and more stored entries, a small deflated one, and a
# next version with about 80 % of the bytes changed) and the transfer copy of the next version.
# Figures: libdeflate's levels against zlib's 9 (DeflateLevelsBench.cpp); `ferry transfer-copy`
# of the big archive against `pigz -9` of it as one stream, both on all cores; the update with and
# without the copy on loopback against curl fetching the new archives whole; the same two updates
# through benchmarks/relay.py (20 MB/s shared, 50 ms round trips). Sourced by run.sh; needs the
# helpers of fig_update.sh (stamped_update). RELAY_RUNS (default RUNS) sets the relay's runs.

# Received bytes, requests and needed bytes of an update's messages: "received requests needed".
transfer_received() {
    sed -n 's/.*Received \([0-9]*\) bytes in \([0-9]*\) requests for \([0-9]*\) bytes of files.*/\1 \2 \3/p' "$1" |
        tail -n 1
}

# An install directory holding the old version (hard links: an update never writes into an
# archive in place).
transfer_old_root() {
    rm -rf "$1"
    mkdir -p "$1"
    cp -al "$TC_V1/glr_base.pk4" "$TC_V1/glr_extras.pk4" "$1/"
    sync
}

# RUNS_N updates of the old version through BASE_URL, with or without the copy; prints
# "median_seconds peak_kb median_received requests needed".
# Usage: transfer_updates NAME BASE_URL RUNS_N [--provided ...]
transfer_updates() {
    local name=$1 base=$2 runs=$3 i root=$WORK/tc-root prefix=$WORK/log/tc-$1
    shift 3
    : >"$prefix.runs"
    for ((i = 0; i < runs; i++)); do
        transfer_old_root "$root"
        local result
        result=$(stamped_update "$prefix" "$FERRY" update "$root" --target "$TC_V2/manifest.iniz" \
            --provided "$TC_V2/manifest.iniz@${base}versions/tc-2" "$@") || return 1
        echo "$result $(transfer_received "$prefix.err")" >>"$prefix.runs"
        if ((i == 0)); then
            cmp -s "$TC_V2/glr_base.pk4" "$root/glr_base.pk4" && cmp -s "$TC_V2/glr_extras.pk4" "$root/glr_extras.pk4" ||
                { echo "ferry update ($name) left archives that differ from the new version" >&2; return 1; }
        fi
    done
    rm -rf "$root"
    echo "$(cut -d' ' -f1 "$prefix.runs" | median) $(cut -d' ' -f2 "$prefix.runs" | maximum)" \
        "$(cut -d' ' -f3 "$prefix.runs" | median) $(cut -d' ' -f4 "$prefix.runs" | median)" \
        "$(cut -d' ' -f5 "$prefix.runs" | median)"
}

transfer_curl() {
    local url=$1 i dir=$WORK/tc-curl prefix=$WORK/log/tc-curl
    : >"$prefix.samples"
    for ((i = 0; i < RUNS; i++)); do
        rm -rf "$dir"
        mkdir -p "$dir"
        sync
        (cd "$dir" && timed_run "$prefix" curl -s --fail -o glr_base.pk4 "${url}versions/tc-2/glr_base.pk4" \
            -o glr_extras.pk4 "${url}versions/tc-2/glr_extras.pk4") >>"$prefix.samples" || return 1
    done
    rm -rf "$dir"
    echo "$(cut -d' ' -f1 "$prefix.samples" | median) $(cut -d' ' -f2 "$prefix.samples" | maximum)"
}

figure_transfer() {
    mkdir -p "$WORK/log"
    local www=$WORK/tc/www
    TC_V1=$www/versions/tc-1 TC_V2=$www/versions/tc-2
    local copy=$www/transfer/tc-2 changed
    echo "== packable game corpus: about $GAME_MB MB in one big archive, and its next version" >&2
    changed=$(python3 "$BENCH_DIR/make_corpus.py" packable-game "$TC_V1" "$GAME_MB" "$TC_V2")
    local v
    for v in "$TC_V1" "$TC_V2"; do
        "$FERRY" analyze "$v" -o "$v/manifest.iniz" 2>>"$WORK/log/tc-analyze.err" ||
            { tail -5 "$WORK/log/tc-analyze.err" >&2; return 1; }
    done
    local big=$TC_V2/glr_base.pk4 big_bytes big_files
    big_bytes=$(stat -c %s "$big")
    big_files=$(unzip -Z1 "$big" | wc -l)

    row '\nFigure T1: deflating the stored files of the new big archive (first 256 MB), one thread\n'
    "$BUILD/benchmarks/deflate_levels_bench" "$big" 256 | tee -a "$REPORT"

    # The big archive alone, as pigz gets it.
    local alone=$WORK/tc/big-alone
    mkdir -p "$alone"
    ln -f "$big" "$alone/glr_base.pk4"
    cat "$big" >/dev/null
    echo "== ferry transfer-copy and pigz -9 of the big archive" >&2
    local tc_s tc_p pigz_s pigz_p
    read -r tc_s tc_p < <(measure_runs "$WORK/log/tc-make" "$FERRY" transfer-copy "$alone" "$WORK/tc/big-copy") || return 1
    read -r pigz_s pigz_p < <(measure_runs "$WORK/log/tc-pigz" bash -c "pigz -9 -c $big >$WORK/tc/big.gz") || return 1
    local copy_bytes pigz_bytes
    copy_bytes=$(stat -c %s "$WORK/tc/big-copy/glr_base.pk4")
    pigz_bytes=$(stat -c %s "$WORK/tc/big.gz")
    rm -rf "$alone" "$WORK/tc/big-copy" "$WORK/tc/big.gz"
    row "\nFigure T2: compressing the new big archive (%d MB, %d files) on all %d cores; median of %d runs, load %s\n" \
        "$((big_bytes / 1000000))" "$big_files" "$(nproc)" "$RUNS" "$(cut -d" " -f1 /proc/loadavg)"
    row '%-34s %9s %11s %9s\n' command seconds "output MB" "peak MB"
    row '%-34s %9.2f %11.1f %9.1f\n' "pigz -9 (one stream)" "$pigz_s" "$(awk -v b="$pigz_bytes" 'BEGIN { print b / 1e6 }')" \
        "$(awk -v p="$pigz_p" 'BEGIN { print p / 1024 }')"
    row '%-34s %9.2f %11.1f %9.1f\n' "ferry transfer-copy" "$tc_s" "$(awk -v b="$copy_bytes" 'BEGIN { print b / 1e6 }')" \
        "$(awk -v p="$tc_p" 'BEGIN { print p / 1024 }')"
    local tc_ratio
    tc_ratio=$(awk -v t="$tc_s" -v p="$pigz_s" 'BEGIN { print t / p }')
    row 'Target: transfer-copy within 1.5x of pigz -9: %.2fx %s\n' "$tc_ratio" "$(verdict "$tc_ratio" le 1.5)"

    echo "== transfer copy of the new version" >&2
    "$FERRY" transfer-copy "$TC_V2" "$copy" >"$WORK/log/tc-made.out" 2>&1 || { cat "$WORK/log/tc-made.out" >&2; return 1; }
    start_nginx "$www" || return 1
    local status=0
    transfer_update_figures "$changed" "$copy" || status=$?
    stop_nginx
    rm -rf "$WORK/tc"
    return "$status"
}

transfer_update_figures() {
    local changed=$1 copy=$2 url=$NGINX_URL
    echo "== curl of the new version's archives" >&2
    local curl_s curl_p
    read -r curl_s curl_p < <(transfer_curl "$url") || return 1
    echo "== ferry update without and with the transfer copy, loopback" >&2
    local plain with
    plain=$(transfer_updates plain "$url" "$RUNS") || return 1
    with=$(transfer_updates copy "$url" "$RUNS" --provided "$copy/manifest.iniz@${url}transfer/tc-2") || return 1
    local p_s p_p p_r p_q p_n c_s c_p c_r c_q c_n
    read -r p_s p_p p_r p_q p_n <<<"$plain"
    read -r c_s c_p c_r c_q c_n <<<"$with"

    local relay_runs=${RELAY_RUNS:-$RUNS} port_file=$WORK/tc-relay.port relay_pid
    rm -f "$port_file"
    local nginx_port=${url#http://127.0.0.1:}
    python3 "$BENCH_DIR/relay.py" --listen 0 --to "127.0.0.1:${nginx_port%/}" --rtt-ms 50 --rate-mbps 20 \
        --port-file "$port_file" >"$WORK/log/tc-relay.log" 2>&1 &
    relay_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -s $port_file ]] && break
        sleep 0.1
    done
    [[ -s $port_file ]] || { kill "$relay_pid"; echo "relay did not start" >&2; return 1; }
    local relay_url="http://127.0.0.1:$(cat "$port_file")/"
    echo "== the same through the relay (20 MB/s, 50 ms), $relay_runs runs each" >&2
    local rplain rwith status=0
    rplain=$(transfer_updates relay-plain "$relay_url" "$relay_runs") || status=1
    rwith=$(transfer_updates relay-copy "$relay_url" "$relay_runs" \
        --provided "$copy/manifest.iniz@${relay_url}transfer/tc-2") || status=1
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    ((status == 0)) || return 1
    local rp_s rp_p rp_r rp_q rp_n rc_s rc_p rc_r rc_q rc_n
    read -r rp_s rp_p rp_r rp_q rp_n <<<"$rplain"
    read -r rc_s rc_p rc_r rc_q rc_n <<<"$rwith"

    local mb='BEGIN { printf "%.1f", b / 1e6 }'
    row "\nFigure T3: update of the packable game (%s of the bytes changed) from the old version; median of %d runs (relay: %d), load %s\n" \
        "$(awk -v c="$changed" 'BEGIN { printf "%.0f %%", 100 * c }')" "$RUNS" "$relay_runs" "$(cut -d" " -f1 /proc/loadavg)"
    row '%-44s %9s %12s %9s %12s %9s\n' "way" seconds "received MB" requests "needed MB" "peak MB"
    row '%-44s %9.2f %12s %9s %12s %9.1f\n' "curl of the new archives whole, loopback" "$curl_s" "-" 2 "-" \
        "$(awk -v p="$curl_p" 'BEGIN { print p / 1024 }')"
    local line
    for line in "without the copy, loopback|$p_s|$p_r|$p_q|$p_n|$p_p" "with the copy, loopback|$c_s|$c_r|$c_q|$c_n|$c_p" \
        "without the copy, relay 20 MB/s 50 ms|$rp_s|$rp_r|$rp_q|$rp_n|$rp_p" \
        "with the copy, relay 20 MB/s 50 ms|$rc_s|$rc_r|$rc_q|$rc_n|$rc_p"; do
        IFS='|' read -r name s r q n p <<<"$line"
        row '%-44s %9.2f %12s %9s %12s %9.1f\n' "$name" "$s" "$(awk -v b="$r" "$mb")" "$q" "$(awk -v b="$n" "$mb")" \
            "$(awk -v p="$p" 'BEGIN { print p / 1024 }')"
    done
    local bytes_ratio loop_ratio relay_ratio peak_mb
    bytes_ratio=$(awk -v r="$c_r" -v n="$c_n" 'BEGIN { print r / n }')
    loop_ratio=$(awk -v c="$c_s" -v u="$curl_s" 'BEGIN { print c / u }')
    relay_ratio=$(awk -v c="$rc_s" -v p="$rp_s" 'BEGIN { print c / p }')
    peak_mb=$(awk -v a="$c_p" -v b="$rc_p" 'BEGIN { print (a > b ? a : b) / 1024 }')
    row '(needed: local headers and data of the files fetched, from the copy where it is smaller)\n'
    row 'Target: bytes received with the copy within 1.02x of the needed: %.3fx %s\n' "$bytes_ratio" \
        "$(verdict "$bytes_ratio" le 1.02)"
    row 'Target: with the copy on loopback within 1.0x of curl: %.2fx %s\n' "$loop_ratio" "$(verdict "$loop_ratio" le 1.0)"
    row 'Target: with the copy through the relay within 0.6x of without: %.2fx %s\n' "$relay_ratio" \
        "$(verdict "$relay_ratio" le 0.6)"
    row 'Target: peak memory of the update at most 160 MB: %.1f MB %s\n' "$peak_mb" "$(verdict "$peak_mb" le 160)"
}
