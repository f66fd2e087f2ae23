# Download volume and repack time of an update served by nginx on loopback; sourced by run.sh.
#
# Version v1 of about VERSION_MB MB is installed; v2 changes CHANGE_PERCENT % of its files, mostly
# binary assets replaced whole plus a few text files edited in the middle, in separate archives.
# Each part ("binary", "text") is updated on its own (target = that part's changed archives) and
# then the whole version ("all"), by `ferry update` with and without multipart requests, by curl of
# the changed archives whole and by zsync with the old archives as seed. Bytes and requests are
# counted by nginx, headers and the zsync control files included.

# Prints the archives of a part: the changed ones of that kind, or every changed one for "all".
part_archives() {
    if [[ $1 == all ]]; then cut -d' ' -f2 "$WORK/changes"; else awk -v k="$1" '$1 == k { print $2 }' "$WORK/changes"; fi
}

# A fresh install directory for a part: v1's versions of the part's archives, all of v1 for "all".
prepare_root() {
    local part=$1 root=$2 rel
    rm -rf "$root"
    if [[ $part == all ]]; then
        cp -r "$WORK/v1" "$root"
    else
        while read -r rel; do
            mkdir -p "$(dirname "$root/$rel")"
            cp "$WORK/v1/$rel" "$root/$rel"
        done < <(part_archives "$part")
    fi
    # Nothing left to write back when the timed run starts, as for the cp baselines: the repack
    # flushes its archives to disk and would otherwise wait for this copy as well.
    sync
}

# Runs `ferry update` with time stamps on its output lines; prints "seconds peak_kb".
stamped_update() {
    local prefix=$1
    shift
    timed_run "$prefix" bash -c 'echo "$EPOCHREALTIME START"
        stdbuf -oL "$@" | while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done
        exit "${PIPESTATUS[0]}"' update "$@"
}

# Seconds between the first output lines that start with the two texts.
phase_seconds() {
    awk -v a="$2" -v b="$3" 'index($2 " " $3, a) == 1 && !ta { ta = $1 } index($2 " " $3, b) == 1 && !tb { tb = $1 }
        END { printf "%.3f\n", tb - ta }' "$1"
}

# Figures of one way of updating a part, RUNS times: median seconds, peak, requests, bytes sent.
# Usage: update_with_ferry PART NAME [ferry options]; fills FIG_* for the caller.
update_with_ferry() {
    local part=$1 name=$2
    shift 2
    local root=$WORK/root-$part prefix=$WORK/log/update-$part-$name target=$WORK/v2-$part.ini i
    : >"$prefix.runs"
    for ((i = 0; i < RUNS; i++)); do
        prepare_root "$part" "$root"
        log_mark
        local result traffic
        result=$(stamped_update "$prefix" "$FERRY" update "$root" --target "$target" \
            --provided "$target@$NGINX_URL" "$@") || return 1
        traffic=$(log_since_mark)
        local needed analyse download repack finish
        needed=$(awk '$1 == "START" { next } $2 == "To" && $3 == "download:" { print $6 }' "$prefix.out")
        analyse=$(phase_seconds "$prefix.out" "START" "In place:")
        download=$(phase_seconds "$prefix.out" "Missing:" "Downloaded ")
        repack=$(phase_seconds "$prefix.out" "Downloaded " "Repacked ")
        finish=$(phase_seconds "$prefix.out" "Repacked " "Update finished:")
        echo "$result $traffic $needed $analyse $download $repack $finish" >>"$prefix.runs"
        if ((i == 0)); then
            python3 "$BENCH_DIR/make_corpus.py" same "$WORK/v2" "$root" $(part_archives "$part") ||
                { echo "ferry update of part $part left archives that differ from v2" >&2; return 1; }
            cp "$prefix.out" "$prefix.first-out"
        fi
    done
    # Columns: seconds peak requests bytes needed analyse download repack finish.
    local c
    for c in 1 2 3 4 5 6 7 8 9; do
        local values
        values=$(cut -d' ' -f$c "$prefix.runs")
        if ((c == 2)); then maximum <<<"$values"; else median <<<"$values"; fi
    done | paste -sd' ' >"$prefix.median"
}

# The archives the repacker wrote (relative paths), from the "Repacking <temporary name>..." lines
# of its log (standard error, the same in every run); archives downloaded whole and renamed are
# not among them.
written_archives() {
    sed -n "s|^Repacking $2/\(.*\)__repacked__\(.*\)\.\.\.\$|\1\2|p" "$1.err" | sort -u
}

update_with_curl() {
    local part=$1 prefix=$WORK/log/update-$part-curl i args=()
    local rel
    while read -r rel; do args+=(-o "$WORK/curl-out/$rel" "$NGINX_URL$rel"); done < <(part_archives "$part")
    : >"$prefix.runs"
    for ((i = 0; i < RUNS; i++)); do
        rm -rf "$WORK/curl-out"
        log_mark
        local result
        result=$(timed_run "$prefix" curl -s --fail --create-dirs "${args[@]}") || return 1
        echo "$result $(log_since_mark)" >>"$prefix.runs"
    done
}

update_with_zsync() {
    local part=$1 prefix=$WORK/log/update-$part-zsync i
    part_archives "$part" >"$prefix.list"
    : >"$prefix.runs"
    for ((i = 0; i < RUNS; i++)); do
        rm -rf "$WORK/zsync-out"
        log_mark
        local result
        result=$(timed_run "$prefix" bash -c 'set -e
            while read -r rel; do
                mkdir -p "$(dirname "$3/$rel")"
                zsync -q -i "$2/$rel" -o "$3/$rel" "$4$rel.zsync"
            done <"$1"' zsync "$prefix.list" "$WORK/v1" "$WORK/zsync-out" "$NGINX_URL") || return 1
        echo "$result $(log_since_mark)" >>"$prefix.runs"
        if ((i == 0)); then
            while read -r rel; do
                cmp -s "$WORK/v2/$rel" "$WORK/zsync-out/$rel" || { echo "zsync made a different $rel" >&2; return 1; }
            done <"$prefix.list"
        fi
    done
}

# Median of column C of a .runs file (column 2, the peak, as maximum).
runs_column() {
    if (($2 == 2)); then cut -d' ' -f2 "$1" | maximum; else cut -d' ' -f"$2" "$1" | median; fi
}

figure_update() {
    echo "== update corpus: version of about $VERSION_MB MB, $CHANGE_PERCENT % of its files changed" >&2
    mkdir -p "$WORK/log"
    python3 "$BENCH_DIR/make_corpus.py" version "$WORK/v1" "$VERSION_MB"
    python3 "$BENCH_DIR/make_corpus.py" update "$WORK/v1" "$WORK/v2" "$CHANGE_PERCENT" >"$WORK/changes"
    "$FERRY" analyze "$WORK/v2" -o "$WORK/v2-all.ini" 2>>"$WORK/log/analyze.err" || { tail -5 "$WORK/log/analyze.err" >&2; return 1; }
    local part rel
    for part in binary text; do
        local zips=()
        while read -r rel; do zips+=("$WORK/v2/$rel"); done < <(part_archives "$part")
        "$FERRY" analyze "$WORK/v2" "${zips[@]}" -o "$WORK/v2-$part.ini" 2>>"$WORK/log/analyze.err" || { tail -5 "$WORK/log/analyze.err" >&2; return 1; }
    done
    while read -r rel; do
        (cd "$(dirname "$WORK/v2/$rel")" && zsyncmake -u "$(basename "$rel")" -o "$(basename "$rel").zsync" \
            "$(basename "$rel")" >/dev/null 2>&1)
    done < <(part_archives all)
    start_nginx "$WORK/v2"

    local v1_bytes v1_files changed_files
    v1_bytes=$(find "$WORK/v1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    v1_files=$(find "$WORK/v1" -type f -name '*.pk4' -o -type f -name '*.zip' | xargs -n1 unzip -Z1 | wc -l)
    row '\nFigure 2: update download, v1 of %d MB in %d files, %s %% of the files changed; median of %d runs\n' \
        "$((v1_bytes / 1000000))" "$v1_files" "$CHANGE_PERCENT" "$RUNS"
    row '%-7s %-27s %8s %9s %12s %12s %9s %8s\n' part method seconds requests "bytes recv" "bytes needed" \
        "recv/need" "peak MB"
    for part in binary text all; do
        update_with_ferry "$part" multipart || return 1
        update_with_ferry "$part" no-multipart --no-multipart || return 1
        update_with_curl "$part" || return 1
        update_with_zsync "$part" || return 1
        local needed
        read -r _ _ _ _ needed _ <"$WORK/log/update-$part-multipart.median"
        local method
        for method in multipart no-multipart curl zsync; do
            local file=$WORK/log/update-$part-$method s p n b
            if [[ -f $file.median ]]; then
                read -r s p n b _ <"$file.median"
            else
                s=$(runs_column "$file.runs" 1) p=$(runs_column "$file.runs" 2)
                n=$(runs_column "$file.runs" 3) b=$(runs_column "$file.runs" 4)
            fi
            local label=$method
            [[ $method == multipart || $method == no-multipart ]] && label="ferry update, $method"
            [[ $method == curl ]] && label="curl, archives whole"
            [[ $method == zsync ]] && label="zsync -i old (+control)"
            eval "U_${part}_${method//-/_}=\"$s $b\""
            row '%-7s %-27s %8.2f %9d %12d %12d %8.3fx %8.1f\n' "$part" "$label" "$s" "$n" "$b" "$needed" \
                "$(awk -v b="$b" -v n="$needed" 'BEGIN { print (n > 0 ? b / n : 0) }')" "$(awk -v p="$p" 'BEGIN { print p / 1024 }')"
        done
        local a d r f
        read -r _ _ _ _ _ a d r f <"$WORK/log/update-$part-multipart.median"
        row '%-7s %-27s analyse old archives + plan %.2f s, download + verify %.2f s, repack %.2f s,\n' \
            "$part" "  ferry multipart phases:" "$a" "$d" "$r"
        row '%-7s %-27s manifest + cleanup %.2f s\n' "" "" "$f"
    done
    local m z
    read -r _ _ _ b_all needed_all _ <"$WORK/log/update-all-multipart.median"
    row 'Target: bytes received within 1.02x of needed, multipart on (all): %.3fx %s\n' \
        "$(awk -v b="$b_all" -v n="$needed_all" 'BEGIN { print b / n }')" \
        "$(verdict "$(awk -v b="$b_all" -v n="$needed_all" 'BEGIN { print b / n }')" le 1.02)"
    local as cs ratio
    read -r as _ <<<"$U_all_multipart"
    read -r cs _ <<<"$U_all_curl"
    ratio=$(awk -v a="$as" -v c="$cs" 'BEGIN { print (c > 0 ? a / c : 0) }')
    row 'Target: the whole update (all) within 2x of curl of the changed archives whole: %.2fx %s\n' \
        "$ratio" "$(verdict "$ratio" le 2)"
    read -r ms mb <<<"$U_binary_multipart"
    read -r zs zb <<<"$U_binary_zsync"
    row 'Target: fewer bytes than zsync on the binary part: %d vs %d %s; less wall time: %.2f s vs %.2f s %s\n' \
        "$mb" "$zb" "$(verdict "$mb" lt "$zb")" "$ms" "$zs" "$(verdict "$ms" lt "$zs")"
    stop_nginx
    figure_repack
    rm -rf "$WORK"/v1 "$WORK"/v2 "$WORK"/root-*  # as after the scan figure
}

# Repack of the same update against cp of the bytes it wrote, and of an update whose data is all
# local (every file moved to another archive).
figure_repack() {
    local prefix=$WORK/log/update-all-multipart rel files=() bytes=0
    while read -r rel; do
        files+=("$WORK/v2/$rel")
        bytes=$((bytes + $(stat -c %s "$WORK/v2/$rel")))
    done < <(written_archives "$prefix" "$WORK/root-all")
    # ferry update deletes old archives with the files only they held (it cleans up at its end
    # anyway), so no reduced copies are written.
    local repack finish
    read -r _ _ _ _ _ _ _ repack finish <"$prefix.median"
    # Archives written whole while downloading are only renamed: the repack may write nothing.
    local cp_s=0 cp_sync_s=0
    if ((${#files[@]} > 0)); then
        cp_s=$(cp_seconds "$WORK/log/cp-update" "${files[@]}") || return 1
        cp_sync_s=$(CP_SYNC=1 cp_seconds "$WORK/log/cp-update" "${files[@]}") || return 1
    fi

    python3 "$BENCH_DIR/make_corpus.py" split "$WORK/v1" "$WORK/split"
    "$FERRY" analyze "$WORK/split" -o "$WORK/split.ini" 2>>"$WORK/log/analyze.err" || { tail -5 "$WORK/log/analyze.err" >&2; return 1; }
    local local_prefix=$WORK/log/update-split i local_bytes
    local_bytes=$(find "$WORK/split" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    : >"$local_prefix.runs"
    for ((i = 0; i < RUNS; i++)); do
        rm -rf "$WORK/root-split"
        cp -r "$WORK/v1" "$WORK/root-split"
        sync
        local result
        result=$(stamped_update "$local_prefix" "$FERRY" update "$WORK/root-split" --target "$WORK/split.ini") ||
            return 1
        if ((i == 0)); then
            (cd "$WORK/split" && find . -name '*.pk4' -o -name '*.zip') | xargs python3 "$BENCH_DIR/make_corpus.py" \
                same "$WORK/split" "$WORK/root-split" || return 1
        fi
        echo "$result $(phase_seconds "$local_prefix.out" "Downloaded " "Repacked ")" \
            "$(phase_seconds "$local_prefix.out" "Repacked " "Update finished:")" >>"$local_prefix.runs"
    done
    local local_repack local_finish local_peak local_cp local_cp_sync
    local_repack=$(runs_column "$local_prefix.runs" 3)
    local_finish=$(runs_column "$local_prefix.runs" 4)
    local_peak=$(runs_column "$local_prefix.runs" 2)
    mapfile -t files < <(find "$WORK/split" -type f)
    local_cp=$(cp_seconds "$WORK/log/cp-split" "${files[@]}") || return 1
    local_cp_sync=$(CP_SYNC=1 cp_seconds "$WORK/log/cp-split" "${files[@]}") || return 1
    rm -rf "$WORK/split"

    row '\nFigure 3: repack against cp of the bytes written; median of %d runs\n' "$RUNS"
    row '%-30s %10s %9s %7s %7s %7s %10s %10s %7s\n' case "MB written" "repack s" "cp s" "vs cp" target \
        "cp+sync s" "vs cp+sync" target
    if ((${#files[@]} > 0)); then
        repack_row "the update of figure 2 (all)" "$bytes" "$repack" "$cp_s" "$cp_sync_s"
    else
        row '%-30s %10.1f %9.2f   (nothing repacked: every changed archive was written while downloading)\n' \
            "the update of figure 2 (all)" 0 "$repack"
    fi
    repack_row "all local, every file moved" "$local_bytes" "$local_repack" "$local_cp" "$local_cp_sync"
    row '(MB written: the repacked archives. repack = from the end of the download to the last\n'
    row ' repacked archive under its final name: it also reads every written entry back and hashes it,\n'
    row ' deletes the old archives, and flushes what it wrote to disk before deleting, as cp+sync\n'
    row ' flushes its copies; target: within 1.5x of cp + sync.\n'
    row ' Writing manifest.iniz and cleanup then took %.2f s and %.2f s. All-local update peak %.1f MB)\n' \
        "$finish" "$local_finish" "$(awk -v p="$local_peak" 'BEGIN { print p / 1024 }')"
}

repack_row() {
    local ratio sync_ratio
    ratio=$(awk -v r="$3" -v c="$4" 'BEGIN { print (c > 0 ? r / c : 0) }')
    sync_ratio=$(awk -v r="$3" -v c="$5" 'BEGIN { print (c > 0 ? r / c : 0) }')
    row '%-30s %10.1f %9.2f %7.2f %6.2fx %7s %10.2f %9.2fx %7s\n' "$1" "$(awk -v b="$2" 'BEGIN { print b / 1e6 }')" \
        "$3" "$4" "$ratio" "$(verdict "$ratio" le 1.5)" "$5" "$sync_ratio" "$(verdict "$sync_ratio" le 1.5)"
}

# Median seconds of copying the files with cp into a fresh directory on the same disk; with
# CP_SYNC=1 each copy is also flushed to disk, as the repacker flushes every archive it writes.
cp_seconds() {
    local prefix=$1 i
    shift
    : >"$prefix.samples"
    for ((i = 0; i < RUNS; i++)); do
        rm -rf "$WORK/cp-out"
        mkdir -p "$WORK/cp-out"
        sync
        if [[ ${CP_SYNC:-} == 1 ]]; then
            timed_run "$prefix" bash -c 'cp "$@" && cd "${@: -1}" && sync ./*' cp "$@" "$WORK/cp-out/" \
                >>"$prefix.samples" || return 1
        else
            timed_run "$prefix" cp "$@" "$WORK/cp-out/" >>"$prefix.samples" || return 1
        fi
    done
    rm -rf "$WORK/cp-out"
    cut -d' ' -f1 "$prefix.samples" | median
}
