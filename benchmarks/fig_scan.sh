# Scan speed: `ferry analyze` of about SCAN_MB MB of archives on one thread and on all cores,
# against `unzip -tqq` over the same archives (inflate + CRC, the least a full check costs) and a
# raw read with `cat`. Warm page cache; sourced by run.sh.

figure_scan() {
    local root=$WORK/scan cores
    cores=$(nproc)
    echo "== scan corpus of about $SCAN_MB MB" >&2
    python3 "$BENCH_DIR/make_corpus.py" scan "$root" "$SCAN_MB"
    mkdir -p "$WORK/log"
    find "$root" -type f \( -name '*.pk4' -o -name '*.zip' \) | sort >"$WORK/scan.list"
    local bytes files
    bytes=$(xargs cat <"$WORK/scan.list" | wc -c)
    files=$(xargs -n1 unzip -Z1 <"$WORK/scan.list" | wc -l)
    xargs cat <"$WORK/scan.list" >/dev/null  # warm the page cache

    local names=("cat (raw read)" "unzip -tqq, 1 process" "unzip -tqq, $cores processes"
        "ferry analyze, 1 thread" "ferry analyze, $cores threads")
    local commands=(
        "xargs cat <$WORK/scan.list >/dev/null"
        "xargs -n1 unzip -tqq <$WORK/scan.list"
        "xargs -P $cores -n1 unzip -tqq <$WORK/scan.list"
        "$FERRY analyze $root --threads 1 -o $WORK/scan-1.ini"
        "$FERRY analyze $root --threads 0 -o $WORK/scan-n.ini")
    local i seconds=() peaks=()
    for i in "${!names[@]}"; do
        echo "== ${names[$i]}" >&2
        local s p
        read -r s p < <(measure_runs "$WORK/log/scan-$i" bash -c "${commands[$i]}") || return 1
        seconds[i]=$s
        peaks[i]=$p
    done
    cmp -s "$WORK/scan-1.ini" "$WORK/scan-n.ini" || { echo "manifests of 1 and $cores threads differ" >&2; return 1; }

    row '\nFigure 1: scan of %d archives, %d files, %d MB; median of %d runs, warm cache\n' \
        "$(wc -l <"$WORK/scan.list")" "$files" "$((bytes / 1000000))" "$RUNS"
    row '%-30s %9s %9s %9s %12s %9s\n' command seconds MB/s "vs cat" "vs unzip 1p" "peak MB"
    for i in "${!names[@]}"; do
        row '%-30s %9.2f %9.1f %8.2fx %11.2fx %9.1f\n' "${names[$i]}" "${seconds[$i]}" \
            "$(awk -v b="$bytes" -v s="${seconds[$i]}" 'BEGIN { print b / 1e6 / (s > 0 ? s : 0.005) }')" \
            "$(awk -v c="${seconds[0]}" -v s="${seconds[$i]}" 'BEGIN { print c / (s > 0 ? s : 0.005) }')" \
            "$(awk -v u="${seconds[1]}" -v s="${seconds[$i]}" 'BEGIN { print u / (s > 0 ? s : 0.005) }')" \
            "$(awk -v p="${peaks[$i]}" 'BEGIN { print p / 1024 }')"
    done
    local ratio
    ratio=$(awk -v f="${seconds[3]}" -v u="${seconds[1]}" 'BEGIN { print f / u }')
    row '(vs columns: speed relative to the baseline, higher is faster)\n'
    row 'Target: one thread within 1.5x of unzip -tqq: %.2fx its time %s\n' "$ratio" "$(verdict "$ratio" le 1.5)"
    # A full page cache slows the writing figures that follow (the kernel reclaims as it writes).
    rm -rf "$root" "$WORK/scan-1.ini" "$WORK/scan-n.ini"
}
