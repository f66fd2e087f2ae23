#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for SECONDS of CPU time
# (default 600), several at once (FUZZ_JOBS, default 6 or the number of cores). The corpus grows in
# build-fuzz/corpus/<target> from the seeds of fuzz/make_corpus.py; inputs that crash land in
# build-fuzz/artifacts/<target>/. Prints the CPU time of every target and its crashes.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${1:-600}"
shift || true
all=(FuzzIni FuzzManifestIni FuzzInstallerConfig FuzzIcoImages FuzzMultipart FuzzAssembleParts FuzzZipAnalysis FuzzZipNormalize
     FuzzChecksummedZip FuzzSignature)
targets=("${@:-${all[@]}}")
cores="$(nproc)"
jobs="${FUZZ_JOBS:-$((cores < 6 ? cores : 6))}"

cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLR_SANITIZE=ON -DGLR_FUZZ=ON -DGLR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null
root_url="$(sed -n 's/^SERVER_ROOT_URL:STRING=//p' "$build/CMakeCache.txt")"
python3 "$here/fuzz/make_corpus.py" "$build/corpus-seed" "$root_url"

scratch_base="$([ -d /dev/shm ] && echo /dev/shm || echo "$build")"
export FUZZ_SCRATCH="$scratch_base/ferry_fuzz_scratch_$$"
mkdir -p "$FUZZ_SCRATCH"
trap 'rm -rf "$FUZZ_SCRATCH"' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_target() {
    local target="$1" build="$2" seconds="$3"
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
    # The budget is CPU time, so a loaded machine still gets the full effort. libFuzzer stops at
    # the first crash; the loop starts it again until the budget is used up.
    local cpu=0 left dict=()
    case "$target" in
    FuzzIni | FuzzManifestIni | FuzzInstallerConfig) dict=(-dict="$FUZZ_SOURCES/ini.dict") ;;
    FuzzMultipart) dict=(-dict="$FUZZ_SOURCES/http.dict") ;;
    FuzzZipAnalysis | FuzzZipNormalize | FuzzChecksummedZip) dict=(-dict="$FUZZ_SOURCES/zip.dict") ;;
    esac
    while left="$(awk -v c="$cpu" -v s="$seconds" 'BEGIN{l = s - c; print (l > 0 ? int(l) + 1 : 0)}')"; ((left > 0)); do
        /usr/bin/time -f "%U %S" -o "$build/logs/$target.time" \
            "$build/fuzz/$target" "${dict[@]}" -max_total_time="$left" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
            -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" "$build/corpus-seed/$target" \
            >>"$build/logs/$target.log" 2>&1 || true
        cpu="$(awk -v c="$cpu" '{print c + $1 + $2}' "$build/logs/$target.time")"
    done
    echo "$cpu" >"$build/logs/$target.cpu"
}
export -f run_target
export FUZZ_SOURCES="$here/fuzz"
rm -f "$build"/logs/*.log "$build"/logs/*.cpu
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$build" "$seconds"

echo
printf '%-22s %12s %8s %8s\n' target CPU-minutes corpus crashes
status=0
for target in "${targets[@]}"; do
    crashes=$(find "$build/artifacts/$target" -type f | wc -l)
    corpus=$(find "$build/corpus/$target" -type f | wc -l)
    cpu=$(cat "$build/logs/$target.cpu")
    printf '%-22s %12.1f %8d %8d\n' "$target" "$(awk -v c="$cpu" 'BEGIN{print c / 60}')" "$corpus" "$crashes"
    ((crashes == 0)) || status=1
done
if ((status != 0)); then
    echo "Crashing inputs:"; find "$build/artifacts" -type f
fi
exit "$status"
