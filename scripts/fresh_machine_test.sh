#!/usr/bin/env bash
# Runs the continuous-integration command (.ci/run) as on a fresh Debian 12 machine: in a minimal
# Debian 12 tree (debootstrap minbase plus git, kept between runs; every package the project needs
# is installed by the run itself, and so timed), on a clean clone of HEAD, optionally pinned to some
# CPUs, to see what a small machine takes. Prints the time of each stage and the total.
#
# Usage: scripts/fresh_machine_test.sh [CPUS]   e.g. 0,1 for two cores (default: all)
#
# Environment: GLR_RELEASE_CACHE (where the base tree is kept), GLR_DEBIAN_MIRROR as for
# scripts/release.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/release/common.sh"

[ "$(id -u)" = 0 ] || die "run as root: debootstrap, chroot and the tree's mounts need it"
cpus="${1:-}"
cache="$(release_cache)"
base="$("$here/scripts/release/tree.sh" "$cache" bookworm-bare bookworm ca-certificates git)"

# Each run starts from a copy of the bare tree, so nothing installed by a run is there for the next.
work="$(mktemp -d "$cache/fresh.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp -a "$base/." "$work/"
git clone -q --no-hardlinks "$here" "$work/root/glr"
git -C "$work/root/glr" checkout -q "$(git -C "$here" rev-parse HEAD)"

pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
echo "fresh machine: .ci/run of $(git -C "$here" rev-parse --short HEAD) on ${cpus:-all} CPUs"
start=$SECONDS
code=0
in_tree "$work" "${pin[@]}" env CI=true HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c 'cd /root/glr && .ci/run' || code=$?
echo "fresh machine: .ci/run exited $code after $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
exit "$code"
