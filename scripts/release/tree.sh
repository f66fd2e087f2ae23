#!/usr/bin/env bash
# Makes a minimal Debian tree with debootstrap, once: CACHE/NAME holds SUITE (minbase) plus the
# packages, and is made again only when the suite, the packages or the way it is made change. A tree in
# the making lives under another name, so an interrupted run never leaves a half tree behind.
# Prints the tree's path.
#
# Usage: scripts/release/tree.sh CACHE NAME SUITE [--sources SUITE]... [PACKAGE...]
#   --sources SUITE  also lists SUITE's source packages (for apt-get source inside the tree)
#
# Environment: GLR_DEBIAN_MIRROR, the Debian mirror (default: the first one this machine's apt
# sources name).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

[ $# -ge 3 ] || { sed -n '7,8s/^# \{0,1\}//p' "$0" >&2; exit 2; }
cache="$1" name="$2" suite="$3"
shift 3
source_suites=()
while [ "${1:-}" = --sources ]; do
  source_suites+=("$2")
  shift 2
done
packages=("$@")

mkdir -p "$cache"
tree="$cache/$name"
# Bump the format when the way a tree is made changes, so that cached trees are made again.
key="format=1 $suite sources=${source_suites[*]} packages=$(printf '%s\n' "${packages[@]}" | sort | tr '\n' ' ')"

exec {lock}>"$cache/$name.lock"
flock "$lock"
if [ "$(cat "$tree/.glr_tree" 2>/dev/null)" = "$key" ]; then
  echo "$tree"
  exit 0
fi

mirror="$(debian_mirror)"
new="$tree.new"
rm -rf "$new"
log="$cache/$name.log"
echo "release: making the $suite tree $tree (log: $log)" >&2
debootstrap --variant=minbase "$suite" "$new" "$mirror" >"$log" 2>&1 ||
  die "debootstrap of $suite failed; see $log"
{
  echo "deb $mirror $suite main"
  for s in "${source_suites[@]}"; do echo "deb-src $mirror $s main"; done
} >"$new/etc/apt/sources.list"
cp /etc/resolv.conf "$new/etc/resolv.conf"
# Nothing in a tree is a service: package scripts must not start any.
printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
chmod +x "$new/usr/sbin/policy-rc.d"
if [ ${#packages[@]} -gt 0 ]; then
  in_tree "$new" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' sh "${packages[@]}" \
    >>"$log" 2>&1 || die "installing packages in the $suite tree failed; see $log"
fi
printf '%s\n' "$key" >"$new/.glr_tree"
rm -rf "$tree"
mv "$new" "$tree"
echo "$tree"
