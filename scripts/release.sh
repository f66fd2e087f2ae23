#!/usr/bin/env bash
# The player's build: writes OUT_DIR/glr_installer, one executable that starts on any x86-64
# Linux desktop since 2020, and OUT_DIR/glr_installer.zip, its self-update archive (published as
# ferry/glr_installer.zip). It is built in a Debian 11 tree (glibc 2.31) made with debootstrap
# and kept between runs, with GLR_STATIC_RELEASE: only glibc and the X11 client libraries are
# shared. The executable must pass scripts/release/check_binary.sh.
#
# Usage: scripts/release.sh [-j N] OUT_DIR [CMAKE_ARGS...]
#   e.g. scripts/release.sh out/demo -DSERVER_ROOT_URL=http://127.0.0.1:18480/
#
# Environment:
#   CMAKE_BUILD_PARALLEL_LEVEL  compile jobs unless -j N is given (default: one per processor, up to 8)
#   GLR_RELEASE_CACHE  where the trees are kept (default ~/.cache/glr_release)
#   GLR_DEBIAN_MIRROR  the Debian mirror for debootstrap (default: the one apt uses here)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/release/common.sh"
source "$here/scripts/release/packages.sh"
source "$here/scripts/parallel.sh"
default_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
parse_jobs "$@"
shift "$jobs_shift"
# Left to itself, the tree's build stays within 8 jobs.
[ "$jobs_shift" != 0 ] || [ -n "$default_jobs" ] || [ "$jobs" -le 8 ] || jobs=8

[ $# -ge 1 ] || { sed -n '8,9s/^# \{0,1\}//p' "$0" >&2; exit 2; }
out="$(realpath -m "$1")"
shift
cache="$(release_cache)"
[ "$(id -u)" = 0 ] || die "run as root: debootstrap, chroot and the tree's mounts need it"
command -v debootstrap >/dev/null || die "debootstrap is missing (scripts/install_packages.sh installs it)"

tree="$("$here/scripts/release/tree.sh" "$cache" bullseye-build bullseye --sources bookworm \
  "${release_build_packages[@]}")"
# One release build at a time in the tree.
exec {lock}>"$cache/bullseye-build.build.lock"
flock "$lock"

# What is linked in statically gets no security update on the player's machine: every release
# takes the tree's packages, and the sources it builds from, with the security archive's fixes.
security="$(debian_security_mirror)"
printf 'deb %s bullseye-security main\ndeb-src %s bookworm-security main\n' "$security" "$security" \
  >"$tree/etc/apt/sources.list.d/security.list"
in_tree "$tree" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -qq && apt-get clean' \
  >"$cache/release-upgrade.log" 2>&1 ||
  { tail -n 20 "$cache/release-upgrade.log" >&2; die "updating the build tree failed; see $cache/release-upgrade.log"; }
install -m 755 "$here/scripts/release/build_tools.sh" "$tree/usr/local/bin/glr_build_tools"
in_tree "$tree" glr_build_tools "$jobs"

# The sources as they are in the work tree, with their times, so that the build is incremental.
rm -rf "$tree/src/glr_installer"
mkdir -p "$tree/src/glr_installer"
tar -C "$here" --exclude='./build*' --exclude=./.git --exclude=./out -cf - . |
  tar -C "$tree/src/glr_installer" -xf -

# Only this run's arguments count: a setting left from an earlier run (such as a demo server's
# URL) must never reach a player's build.
build=/build/release
rm -f "$tree$build/CMakeCache.txt"
# Linked afresh every time: the make files do not track the archives that end the link line,
# and an upgraded one must go in.
rm -f "$tree$build/glr_installer/glr_installer" "$tree$build/tools/ferry"
echo "release: building in the Debian 11 tree ($tree$build)"
in_tree "$tree" env PKG_CONFIG_PATH=/opt/glr/curl/lib/pkgconfig:/opt/glr/nghttp2/lib/pkgconfig \
  /opt/glr/cmake/bin/cmake -S /src/glr_installer -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DGLR_STATIC_RELEASE=ON -DGLR_BUILD_TESTS=OFF "$@" >"$cache/release-configure.log" 2>&1 ||
  { tail -n 30 "$cache/release-configure.log" >&2; die "configuring failed; see $cache/release-configure.log"; }
in_tree "$tree" /opt/glr/cmake/bin/cmake --build "$build" -j"$jobs" --target glr_installer ferry_tool \
  >"$cache/release-build.log" 2>&1 ||
  { grep -m 20 -E 'error|Error' "$cache/release-build.log" >&2; die "the build failed; see $cache/release-build.log"; }

# Made and checked beside OUT_DIR's files and renamed into place: OUT_DIR never holds an
# executable that failed the check, nor an archive of another build.
staging="$out/.release-staging"
rm -rf "$staging"
mkdir -p "$staging"
strip -o "$staging/glr_installer" "$tree$build/glr_installer/glr_installer"
"$here/scripts/release/check_binary.sh" "$staging/glr_installer" ||
  { rm -rf "$staging"; die "the release executable fails the check"; }
"$tree$build/tools/ferry" checksummed pack --entry glr_installer "$staging/glr_installer" "$staging/glr_installer.zip"
mv "$staging/glr_installer" "$out/glr_installer"
mv "$staging/glr_installer.zip" "$out/glr_installer.zip"
rmdir "$staging"
echo "release: $out/glr_installer ($(stat -c %s "$out/glr_installer") bytes, stripped) and its self-update archive $out/glr_installer.zip"
