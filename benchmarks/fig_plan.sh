# Planning and manifests: a target of PLAN_TARGET files against PLAN_PROVIDED provided files;
# plan, INI write and INI read, each in its own process for its peak memory. Baselines: building
# the manifests in memory alone, and cp / cat of the INI files. Sourced by run.sh.


figure_plan() {
    local bench=$BUILD/benchmarks/plan_bench dir=$WORK/plan
    mkdir -p "$dir" "$WORK/log"
    echo "== plan: $PLAN_TARGET target files against $PLAN_PROVIDED provided" >&2
    local names=("build manifests only" "develop plan" "write both INI files" "cp of the INI files"
        "read both INI files" "cat of the INI files")
    local commands=("$bench generate $PLAN_TARGET $PLAN_PROVIDED"
        "$bench plan $PLAN_TARGET $PLAN_PROVIDED"
        "$bench write $PLAN_TARGET $PLAN_PROVIDED $dir"
        "cp $dir/target.ini $dir/provided.ini $WORK/log/"
        "$bench read $dir"
        "cat $dir/target.ini $dir/provided.ini")
    local stages=(generate plan write - read -)
    local i
    row '\nFigure 5: plan of %d target files against %d provided; median of %d runs\n' "$PLAN_TARGET" "$PLAN_PROVIDED" "$RUNS"
    row '%-24s %10s %10s %9s\n' step "stage s" "process s" "peak MB"
    for i in "${!names[@]}"; do
        local prefix=$WORK/log/plan-$i run stage_times=() process_times=() peak=0
        for ((run = 0; run < RUNS; run++)); do
            local s p
            read -r s p < <(timed_run "$prefix" bash -c "${commands[$i]}") || return 1
            process_times+=("$s")
            ((p > peak)) && peak=$p
            if [[ ${stages[$i]} != - ]]; then
                stage_times+=("$(awk -v st="${stages[$i]}" '$1 == st { print $2 }' "$prefix.out")")
            else
                stage_times+=("$s")
            fi
        done
        row '%-24s %10.3f %10.2f %9.1f\n' "${names[$i]}" "$(printf '%s\n' "${stage_times[@]}" | median)" \
            "$(printf '%s\n' "${process_times[@]}" | median)" "$(awk -v p="$peak" 'BEGIN { print p / 1024 }')"
    done
    row 'INI files: %s MB target, %s MB provided\n' \
        "$(awk -v b="$(stat -c %s "$dir/target.ini")" 'BEGIN { printf "%.1f", b / 1e6 }')" \
        "$(awk -v b="$(stat -c %s "$dir/provided.ini")" 'BEGIN { printf "%.1f", b / 1e6 }')"
    rm -rf "$dir"
}
