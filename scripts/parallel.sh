# Sourced by the build scripts: how many compile jobs to run. A "-j N" (or "-jN") at the front of
# the arguments wins, then CMAKE_BUILD_PARALLEL_LEVEL, then one job per processor.
# After `parse_jobs "$@"`, $jobs holds the count and $jobs_shift how many arguments it took.
parse_jobs() {
  jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
  jobs_shift=0
  case "${1:-}" in
    -j) [ $# -ge 2 ] || { echo "$(basename "$0"): -j needs a number" >&2; exit 2; }
        jobs="$2"; jobs_shift=2 ;;
    -j*) jobs="${1#-j}"; jobs_shift=1 ;;
  esac
  if [ -z "$jobs" ]; then
    jobs="$(nproc)"
  elif ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): the number of jobs must be a positive number, not '$jobs'" >&2
    exit 2
  fi
}
